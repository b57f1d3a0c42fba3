// What the RPC and the HTTPS writers share: every operation that is one call
// to the intake, made through the writer's own `run` (which acquires its
// connection and applies the call rules of writer_call.hpp). A writer adds
// how it connects, how it closes an image, clones and limits its sends.
#pragma once
#include <functional>
#include <string>

#include "client/replication/image_writer.hpp"
#include "image_operation_service.h"

namespace client::replication {

class intake_writer : public virtual connect_operation, public virtual image_operation_rw {
 public:
  using client_type = cloud::quill::image_operation_serviceClient;

  bool connect() override;
  bool create(const cloud::quill::create_image_info& image) override;
  bool open(const std::set<cloud::quill::connection>& connections, const std::string& base_name,
            const std::string& name) override;
  bool write(std::int64_t start, const std::string& buffer, std::int32_t& result) override;
  bool write2(std::int64_t start, const std::string& buffer, std::int32_t number_of_bytes_to_write, bool is_compressed,
              std::int32_t& result) override;
  bool is_buffer_free() override;
  bool tag() override;
  bool update_client_job_detail(const std::string& job_id, const cloud::quill::client_job_detail& detail) override;
  bool get_client_job_create_detail(cloud::quill::create_client_job& out, const std::string& job_id) override;
  bool update_client_job_processing_journal(const std::string& job_id, const std::string& initial_journal,
                                            const std::string& cdr_journal) override;
  bool update_client_job_complete_journal(const std::string& job_id, const std::string& journal) override;
  bool take_checkpoint(const std::string& job_id, const std::string& comment) override;

 protected:
  // One call under the writer's rules, traced as the operation's name; the
  // report operations hold the report lock. `passes` is writer_detail::pass.
  virtual bool run(const wchar_t* name, bool report, int passes, const std::function<bool(client_type&)>& call) = 0;
  // Whether an unknown get_client_job_create_detail leaves the connection open.
  virtual bool keeps_open_on_unknown_create_detail() const = 0;
};

}  // namespace client::replication
