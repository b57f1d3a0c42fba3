// The image writer over HTTPS: each call to the intake is one POST to
// "/service" of the server. The connection picks its address itself (the
// writer's host first, then the candidates in order) and keeps it.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "client/replication/image_writer.hpp"
#include "common/connections/mgmt_op.hpp"
#include "image_operation_service.h"
#include "tessel/windows/critical_section.hpp"

namespace client::replication {

// The HTTPS connection of the image intake.
class http_image_op : public cloud::quill::http_op_base<cloud::quill::image_operation_serviceClient> {
 public:
  http_image_op(const std::vector<std::string>& addresses, std::string& host, std::int32_t port);
  // Also hands the limit to the transport in use.
  void set_send_limit(std::int32_t limit) override;
};

class image_operation_https_rw : public virtual connect_operation, public virtual image_operation_rw {
 public:
  // Opens nothing.
  image_operation_https_rw(const std::vector<std::string>& addresses, const std::string& host, std::int32_t port,
                           const std::string& image_id);
  ~image_operation_https_rw();

  bool connect() override;
  bool create(const cloud::quill::create_image_info& image) override;
  bool open(const std::set<cloud::quill::connection>& connections, const std::string& base_name,
            const std::string& name) override;
  bool write(std::int64_t start, const std::string& buffer, std::int32_t& result) override;
  bool write2(std::int64_t start, const std::string& buffer, std::int32_t number_of_bytes_to_write, bool is_compressed,
              std::int32_t& result) override;
  // One attempt: close3 with the comment for a checkpoint, else close2.
  bool close(bool is_canceled, bool is_checkpoint, const std::string& comment) override;
  bool is_buffer_free() override;
  bool tag() override;
  std::shared_ptr<image_operation_rw> clone() override;
  void set_send_limit(std::uint32_t limit) override;
  bool update_client_job_detail(const std::string& job_id, const cloud::quill::client_job_detail& detail) override;
  bool get_client_job_create_detail(cloud::quill::create_client_job& out, const std::string& job_id) override;
  bool update_client_job_processing_journal(const std::string& job_id, const std::string& initial_journal,
                                            const std::string& cdr_journal) override;
  bool update_client_job_complete_journal(const std::string& job_id, const std::string& journal) override;
  bool take_checkpoint(const std::string& job_id, const std::string& comment) override;

  const std::string& current_host() const { return host_; }

 private:
  cloud::quill::image_operation_serviceClient* acquire();
  template <class Call>
  bool run(const wchar_t* name, bool report, int passes, Call call);

  std::string host_;
  std::vector<std::string> addresses_;
  std::int32_t port_;
  http_image_op connection_;
  tessel::windows::critical_section report_lock_;
};

}  // namespace client::replication
