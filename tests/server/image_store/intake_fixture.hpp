// An image intake over a fresh repository folder and db folder, with the
// methods a server answers elsewhere filled in.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "server/image_store/image_operation_service_handler.hpp"
#include "server/image_store/repository/local_connection_op.hpp"
#include "test_support.hpp"

namespace server::test {

class intake : public image_operation_service_handler {
 public:
  using image_operation_service_handler::image_operation_service_handler;
  bool ping() override { return true; }
  void get_service_info(cloud::quill::service_info&) override {}
  void get_machine_id(std::string&) override {}
  bool update_client_job_detail(const std::string&, const cloud::quill::client_job_detail&) override { return false; }
  bool update_client_job_processing_journal(const std::string&, const std::string&, const std::string&) override {
    return false;
  }
  bool update_client_job_complete_journal(const std::string&, const std::string&) override { return false; }
  bool take_checkpoint(const std::string&, const std::string&) override { return false; }
  void get_client_job_create_detail(cloud::quill::create_client_job&, const std::string&) override {}
  void init_baremetal_recovery(std::map<std::string, std::vector<cloud::quill::data_checksum>>&,
                               const cloud::quill::baremetal_recovery_parameter&) override {}
  void read_baremetal_recovery_data(std::string&, const std::string&, const std::string&, const int64_t,
                                    const int32_t) override {}
  void read_baremetal_recovery_data_ex(std::string&, const std::string&, const std::string&, const int64_t,
                                       const int32_t, const std::string&) override {}
  void finish_baremetal_recovery(const cloud::quill::baremetal_recovery_parameter&) override {}
};

inline const std::string job = "{0f8fad5b-d9cb-469f-a165-70867728950e}";
inline std::string image_name(int n = 1) {
  char tail[40];
  std::snprintf(tail, sizeof tail, "7c9e6679-7425-40de-944b-e07fc1f9%04d", n);
  return job + "_" + tail;
}

struct folders {
  velmor_test::temp_dir repo{"repo"};
  velmor_test::temp_dir db{"db"};
  std::shared_ptr<local_connection_op> repo_op() {
    return std::dynamic_pointer_cast<local_connection_op>(connection_op::get_local_op(repo.path().string()));
  }
  std::shared_ptr<connection_op> db_op() { return connection_op::get_local_op(db.path().string()); }
  std::shared_ptr<intake> make(std::shared_ptr<local_connection_op> repository = nullptr) {
    return std::make_shared<intake>(db_op(), repository ? repository : repo_op());
  }
  cloud::quill::create_image_info info(const std::string& name, std::int32_t buffer_size = 0) {
    cloud::quill::create_image_info i;
    i.name = name;
    i.base = job;
    i.size = 1 << 20;
    cloud::quill::connection c;
    c.type = cloud::quill::folder_type::LOCAL_FOLDER;
    c.detail.local.path = repo.path().string();
    i.connections.insert(c);
    i.__set_buffer_size(buffer_size);
    return i;
  }
};

}  // namespace server::test
