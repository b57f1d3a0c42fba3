// The image intake with the methods a server answers elsewhere filled in,
// for tests and benchmarks of the intake alone.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "server/image_store/image_operation_service_handler.hpp"

namespace server::test {

// The fixture builds this class with std::make_shared, so no pure virtual method may be left: one
// added to the base needs an override here.
class intake : public image_operation_service_handler {
 public:
  using image_operation_service_handler::image_operation_service_handler;
  // A constant, not a health check: it stays true even after terminate().
  bool ping() override { return true; }
  void get_service_info(cloud::quill::service_info&) override {}
  void get_machine_id(std::string&) override {}
  // The update methods drop their arguments and answer false, so no caller takes the update for a
  // stored one.
  bool update_client_job_detail(const std::string&, const cloud::quill::client_job_detail&) override { return false; }
  bool update_client_job_processing_journal(const std::string&, const std::string&, const std::string&) override {
    return false;
  }
  bool update_client_job_complete_journal(const std::string&, const std::string&) override { return false; }
  void get_client_job_create_detail(cloud::quill::create_client_job&, const std::string&) override {}
  // Adds no entry to the map; checksums the caller put there stay.
  void init_baremetal_recovery(std::map<std::string, std::vector<cloud::quill::data_checksum>>&,
                               const cloud::quill::baremetal_recovery_parameter&) override {}
  // The output string is not cleared, so a reused one still holds its earlier bytes.
  void read_baremetal_recovery_data(std::string&, const std::string&, const std::string&, const int64_t,
                                    const int32_t) override {}
  void read_baremetal_recovery_data_ex(std::string&, const std::string&, const std::string&, const int64_t,
                                       const int32_t, const std::string&) override {}
  void finish_baremetal_recovery(const cloud::quill::baremetal_recovery_parameter&) override {}
};

}  // namespace server::test
