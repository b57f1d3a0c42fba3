// The image writer over Thrift RPC on TCP or TLS: one connection per
// candidate address; the first that opens stays the writer's for its life.
#pragma once
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "client/replication/image_writer.hpp"
#include "common/connections/service_op.hpp"
#include "image_operation_service.h"
#include "quill_constants.h"
#include "tessel/windows/critical_section.hpp"

namespace client::replication {

class image_operation_rpc_rw : public virtual connect_operation, public virtual image_operation_rw {
 public:
  using connection = cloud::quill::thrift_connect<cloud::quill::image_operation_serviceClient>;

  // Opens nothing. A port of 0 takes the port table's.
  image_operation_rpc_rw(const std::vector<std::string>& addresses, bool tls, const std::string& image_id,
                         std::int32_t port = 0);
  ~image_operation_rpc_rw();

  bool connect() override;
  bool create(const cloud::quill::create_image_info& image) override;
  bool open(const std::set<cloud::quill::connection>& connections, const std::string& base_name,
            const std::string& name) override;
  bool write(std::int64_t start, const std::string& buffer, std::int32_t& result) override;
  bool write2(std::int64_t start, const std::string& buffer, std::int32_t number_of_bytes_to_write, bool is_compressed,
              std::int32_t& result) override;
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

  // The address the writer settled on; empty before.
  std::string current_address() const;

 private:
  bool open_connection(connection& c);
  // The current connection, opened; null when none opens.
  connection* acquire();
  template <class Call>
  bool run(const wchar_t* name, bool report, int passes, Call call);

  std::list<std::shared_ptr<connection>> connections_;
  std::shared_ptr<connection> current_;
  bool tls_;
  std::vector<std::string> addresses_;
  std::int32_t port_;
  std::wstring certificate_folder_;
  std::uint32_t send_limit_ = 0;
  tessel::windows::critical_section report_lock_;
};

}  // namespace client::replication
