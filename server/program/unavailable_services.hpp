// The answers of the parts of the server's interfaces that this build does
// not offer yet (x-ray, cloud storage, conversion actions): a service that is not
// available answers with empty results and false, and does nothing (a
// snapshot removal of the block store answers true). The
// server's handler derives from these classes and replaces every method it
// serves.
#pragma once
#include "base_service.h"
#include "common_service.h"
#include "server_service.h"

namespace server {

class unavailable_services : public virtual cloud::quill::server_serviceIf {
 public:
  void get_service_info(::cloud::quill::service_info& /*_return*/) override {}
  void take_xray(std::string& /*_return*/) override {}
  void take_job_xray(std::string& /*_return*/, const std::string& /*job_id*/) override {}
  // azure_blob_operation
  void create_page_blob_from_snapshot(std::string& /*_return*/, const std::string& /*connection_string*/, const std::string& /*container*/, const std::string& /*original_disk_name*/, const std::string& /*target_disk_name*/, const std::string& /*snapshot*/) override {}
  bool is_snapshot_page_blob_ready(const std::string& /*task_id*/) override { return false; }
  bool delete_page_blob(const std::string& /*connection_string*/, const std::string& /*container*/, const std::string& /*disk_name*/) override { return false; }
  bool delete_page_blob_snapshot(const std::string& /*connection_string*/, const std::string& /*container*/, const std::string& /*disk_name*/, const std::string& /*snapshot*/) override { return false; }
  void get_page_blob_snapshots(std::vector< ::cloud::quill::page_blob_snapshot> & /*_return*/, const std::string& /*connection_string*/, const std::string& /*container*/, const std::string& /*disk_name*/) override {}
  bool verify_azure_store_connection_string(const std::string& /*connection_string*/) override { return false; }
  // server_service
  void create_job(::cloud::quill::job_detail& /*_return*/, const std::string& /*job_id*/, const  ::cloud::quill::create_job_detail& /*create_job*/) override {}
  void get_job(::cloud::quill::job_detail& /*_return*/, const std::string& /*job_id*/, const  ::cloud::quill::job_type::type /*type*/) override {}
  bool interrupt_job(const std::string& /*job_id*/, const  ::cloud::quill::job_type::type /*type*/) override { return false; }
  bool resume_job(const std::string& /*job_id*/, const  ::cloud::quill::job_type::type /*type*/) override { return false; }
  bool update_job(const std::string& /*job_id*/, const  ::cloud::quill::create_job_detail& /*job*/) override { return false; }
  bool remove_job(const std::string& /*job_id*/, const  ::cloud::quill::job_type::type /*type*/) override { return false; }
  bool reset_job(const std::string& /*job_id*/, const  ::cloud::quill::job_type::type /*type*/) override { return false; }
  bool is_running_job(const std::string& /*job_id*/, const  ::cloud::quill::job_type::type /*type*/) override { return false; }
  bool shutdown_winpe() override { return false; }
  void execute_curl(::cloud::quill::curl_return& /*_return*/, const  ::cloud::quill::curl_parameters& /*parameters*/) override {}
  void update_checkitems_result(std::map<int8_t, std::vector<std::string> > & /*_return*/, const std::string& /*id*/, const std::map<int8_t, std::map<std::string, int8_t> > & /*results*/) override {}
  void get_rbd_storage_info(::cloud::quill::rbd_storage_info& /*_return*/, const bool /*is_detail*/) override {}
  void get_rbd_snapshots(std::vector< ::cloud::quill::rbd_snapshot> & /*_return*/, const std::string& /*image_id*/) override {}
  void get_all_rbd_checkpoints(std::vector< ::cloud::quill::rbd_snapshot> & /*_return*/, const std::string& /*image_id*/) override {}
  void get_rbd_checkpoints(std::vector< ::cloud::quill::rbd_snapshot> & /*_return*/, const std::string& /*image_id*/, const int64_t /*start*/, const int64_t /*duration*/) override {}
  bool enable_nexarc_checkpoint(const std::string& /*image_id*/, const std::string& /*snapshot_id*/) override { return false; }
  bool disable_nexarc_checkpoint(const std::string& /*snapshot_id*/) override { return false; }
  bool remove_rbd_snapshot(const std::string& /*image_id*/, const std::string& /*snapshot_id*/) override { return true; }
  bool update_setup_iscsi_result(const std::string& /*id*/, const std::vector<std::string> & /*managemet*/, const int32_t /*port*/, const  ::cloud::quill::recovery_job_detail& /*state*/) override { return false; }
  void get_sub_filefolders(std::vector< ::cloud::quill::filefolder> & /*_return*/, const std::string& /*parent*/) override {}
  bool enable_vddk(const std::vector<std::string> & /*urls*/) override { return false; }
};

}  // namespace server
