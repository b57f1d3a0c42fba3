// The services of Velmor. Most of them extend base_service, directly or
// through the chain that server_service heads:
//
//   server_service > client_service_operation > azure_blob_operation >
//   hyperv_operation > vmware_operation > client_service_proxy >
//   client_service_operation_proxy > common_service > base_service
//
// image_operation_service, register_service, winpe_service and client_service
// extend base_service or common_service beside that chain; management_service and
// exchange_service belong to the management console and extend nothing.
// Methods are listed in their declaration order, which fixes the order of
// the generated interfaces and processor tables.

include "quill.thrift"

namespace cpp cloud.quill

service base_service {
  bool ping(),
  quill.service_info get_service_info(),
  string get_machine_id()
}

// Served by the recovery program inside Windows PE.
service winpe_service extends base_service {
  quill.operation_state option(1: set<string> urls, 2: string feature, 3: quill.switch_action operation)
    throws (1: quill.invalid_operation ouch),
  string create_recovery_job(1: quill.recovery_job_create_detail detail)
    throws (1: quill.invalid_operation ouch),
  quill.bmr_recovery_job_result get_recovery_job_result(1: string id)
    throws (1: quill.invalid_operation ouch),
  string register_to_management(1: string management, 2: string code)
}

// The image intake of a server.
service image_operation_service extends base_service {
  string create(1: quill.create_image_info image)
    throws (1: quill.invalid_operation ouch),
  string open(1: set<quill.connection> connections, 2: string base_name, 3: string name)
    throws (1: quill.invalid_operation ouch),
  i32 write(1: string image_id, 2: i64 start, 3: binary buffer)
    throws (1: quill.invalid_operation ouch, 2: quill.out_of_space out),
  i32 write2(1: string image_id, 2: i64 start, 3: binary buffer, 4: i32 number_of_bytes_to_write, 5: bool is_compressed)
    throws (1: quill.invalid_operation ouch, 2: quill.out_of_space out),
  bool close(1: string image_id, 2: bool is_canceled)
    throws (1: quill.invalid_operation ouch),
  bool close2(1: string image_id, 2: bool is_canceled, 3: bool is_checkpoint)
    throws (1: quill.invalid_operation ouch),
  bool close3(1: string image_id, 2: bool is_canceled, 3: bool is_checkpoint, 4: string comment)
    throws (1: quill.invalid_operation ouch),
  bool is_buffer_free(1: string image_id)
    throws (1: quill.invalid_operation ouch),
  bool tag(1: string image_id)
    throws (1: quill.invalid_operation ouch),
  bool update_client_job_detail(1: string job_id, 2: quill.client_job_detail detail)
    throws (1: quill.invalid_operation ouch),
  bool update_client_job_processing_journal(1: string job_id, 2: string initial_journal, 3: string cdr_journal)
    throws (1: quill.invalid_operation ouch),
  bool update_client_job_complete_journal(1: string job_id, 2: string journal)
    throws (1: quill.invalid_operation ouch),
  bool take_checkpoint(1: string job_id, 2: string comment)
    throws (1: quill.invalid_operation ouch),
  quill.create_client_job get_client_job_create_detail(1: string job_id)
    throws (1: quill.invalid_operation ouch),
  bool write_file(1: string name, 2: binary buffer)
    throws (1: quill.invalid_operation ouch, 2: quill.out_of_space out),
  binary read_file(1: string name)
    throws (1: quill.invalid_operation ouch),
  bool delete_file(1: string name)
    throws (1: quill.invalid_operation ouch),
  bool delete_files(1: set<string> files)
    throws (1: quill.invalid_operation ouch),
  bool is_file_ready(1: string name)
    throws (1: quill.invalid_operation ouch),
  map<string, list<quill.data_checksum>> init_baremetal_recovery(1: quill.baremetal_recovery_parameter disks)
    throws (1: quill.invalid_operation ouch),
  binary read_baremetal_recovery_data(1: string id, 2: string disk, 3: i64 start, 4: i32 length)
    throws (1: quill.invalid_operation ouch),
  binary read_baremetal_recovery_data_ex(1: string id, 2: string disk, 3: i64 start, 4: i32 length, 5: string checksum)
    throws (1: quill.invalid_operation ouch),
  void finish_baremetal_recovery(1: quill.baremetal_recovery_parameter disks)
    throws (1: quill.invalid_operation ouch)
}

// Installs this server's registration with a management server: its
// address and the PEM texts of the TLS key and certificate. Implemented by
// the server's handler object only; no listener serves it.
service register_service extends base_service {
  bool apply_registration(1: string server, 2: string key, 3: string certificate)
}

// Host operations that every serving program offers.
service common_service extends base_service {
  quill.machine get_host_info(1: bool is_detail)
    throws (1: quill.invalid_operation ouch),
  set<quill.service_info> get_services()
    throws (1: quill.invalid_operation ouch),
  set<quill.disk_info> enumerate_disks(1: bool only_new_disk)
    throws (1: quill.invalid_operation ouch),
  binary take_xray()
    throws (1: quill.invalid_operation ouch),
  binary take_job_xray(1: string job_id)
    throws (1: quill.invalid_operation ouch),
  bool unregister()
    throws (1: quill.invalid_operation ouch),
  bool update_registration(1: string server)
    throws (1: quill.invalid_operation ouch),
  void terminate(),
  void set_debug_level(1: i32 level)
    throws (1: quill.invalid_operation ouch),
  i32 get_debug_level()
    throws (1: quill.invalid_operation ouch),
  void start_monitor(1: quill.monitor_settings monitor)
    throws (1: quill.invalid_operation ouch),
  void setup_iscsi_connection(1: quill.iscsi_connection_info info)
    throws (1: quill.invalid_operation ouch),
  void remove_iscsi_connection(1: quill.iscsi_connection_info info)
    throws (1: quill.invalid_operation ouch),
  void switch_https_mode(1: i32 mode)
    throws (1: quill.invalid_operation ouch)
}

// The source-side service of a protected machine.
service client_service extends common_service {
  list<quill.snapshot> take_snapshots(1: quill.take_snapshots_parameters parameters)
    throws (1: quill.invalid_operation ouch, 2: quill.snapshot_taking snap),
  quill.delete_snapshot_result delete_snapshot_set(1: string snapshot_set_id)
    throws (1: quill.invalid_operation ouch),
  map<string, list<quill.snapshot>> get_all_snapshots()
    throws (1: quill.invalid_operation ouch),
  quill.client_job_detail create_job(1: string job_id, 2: quill.create_client_job create_job)
    throws (1: quill.invalid_operation ouch),
  quill.client_job_detail get_job(1: string job_id, 2: string previous_updated_time)
    throws (1: quill.invalid_operation ouch),
  bool interrupt_job(1: string job_id)
    throws (1: quill.invalid_operation ouch),
  bool resume_job(1: string job_id)
    throws (1: quill.invalid_operation ouch),
  bool remove_job(1: string job_id)
    throws (1: quill.invalid_operation ouch),
  bool is_running_job(1: string job_id)
    throws (1: quill.invalid_operation ouch),
  bool verify_client_to_server(1: string server, 2: i32 type)
    throws (1: quill.invalid_operation ouch),
  map<string, list<quill.data_checksum>> get_disks_changed_areas(1: quill.get_disks_changed_areas_parameters parameters)
    throws (1: quill.invalid_operation ouch),
  quill.machine get_host_info2(1: bool is_detail, 2: bool split_boot_disk)
    throws (1: quill.invalid_operation ouch),
  list<quill.filefolder> get_sub_filefolders(1: string parent)
    throws (1: quill.invalid_operation ouch),
  void erase_all_snapshots()
    throws (1: quill.invalid_operation ouch),
  void register_https(1: string mgmt, 2: string code, 3: string server)
    throws (1: quill.invalid_operation ouch),
  void restart_service()
    throws (1: quill.invalid_operation ouch),
  bool add_network_throttling(1: list<string> dests, 2: i32 port, 3: i32 throttling)
    throws (1: quill.invalid_operation ouch),
  bool remove_network_throttling(1: list<string> dests, 2: i32 port)
    throws (1: quill.invalid_operation ouch),
  bool erase_all_network_throttling()
    throws (1: quill.invalid_operation ouch),
  map<string, string> list_network_throttling()
    throws (1: quill.invalid_operation ouch)
}

// Operations on a client machine reached through a management session.
service client_service_operation_proxy extends common_service {
  quill.service_info get_client_service_info_p(1: string session, 2: string addr)
    throws (1: quill.invalid_operation ouch),
  quill.machine get_client_host_detail_p(1: string session, 2: string addr, 3: bool is_detail)
    throws (1: quill.invalid_operation ouch),
  quill.machine get_client_host_detail2_p(1: string session, 2: string addr, 3: bool is_detail, 4: bool split_boot_disk)
    throws (1: quill.invalid_operation ouch),
  binary take_client_xray_p(1: string session, 2: string addr)
    throws (1: quill.invalid_operation ouch),
  bool verify_client_to_server_p(1: string session, 2: string addr, 3: string server, 4: quill.transport_type type)
    throws (1: quill.invalid_operation ouch),
  list<quill.filefolder> get_client_sub_filefolders_p(1: string session, 2: string addr, 3: string parent)
    throws (1: quill.invalid_operation ouch),
  void set_client_debug_level_p(1: string session, 2: string addr, 3: quill.debug_level level)
    throws (1: quill.invalid_operation ouch),
  quill.debug_level get_client_debug_level_p(1: string session, 2: string addr)
    throws (1: quill.invalid_operation ouch),
  void erase_all_client_snapshots_p(1: string session, 2: string addr)
    throws (1: quill.invalid_operation ouch),
  quill.delete_snapshot_result delete_snapshot_set_p(1: string session, 2: string addr, 3: string snapshot_set_id)
    throws (1: quill.invalid_operation ouch),
  map<string, list<quill.snapshot>> get_all_snapshots_p(1: string session, 2: string addr)
    throws (1: quill.invalid_operation ouch),
  void setup_client_iscsi_connection_p(1: string session, 2: string addr, 3: quill.iscsi_connection_info info)
    throws (1: quill.invalid_operation ouch),
  void remove_client_iscsi_connection_p(1: string session, 2: string addr, 3: quill.iscsi_connection_info info)
    throws (1: quill.invalid_operation ouch),
  void switch_client_https_mode_p(1: string session, 2: string addr, 3: quill.transport_type mode)
    throws (1: quill.invalid_operation ouch),
  void register_client_https_p(1: string session, 2: string addr, 3: string mgmt, 4: string code, 5: string server)
    throws (1: quill.invalid_operation ouch),
  void restart_client_service_p(1: string session, 2: string addr)
    throws (1: quill.invalid_operation ouch),
  bool add_client_network_throttling_p(1: string session, 2: string addr, 3: list<string> dests, 4: i32 port, 5: i32 throttling)
    throws (1: quill.invalid_operation ouch),
  bool remove_client_network_throttling_p(1: string session, 2: string addr, 3: list<string> dests, 4: i32 port)
    throws (1: quill.invalid_operation ouch),
  bool erase_all_client_network_throttling_p(1: string session, 2: string addr)
    throws (1: quill.invalid_operation ouch),
  map<string, string> list_client_network_throttling_p(1: string session, 2: string addr)
    throws (1: quill.invalid_operation ouch)
}

// Client operations relayed to the controller host of the management console.
service client_service_proxy extends client_service_operation_proxy {
  list<quill.snapshot> take_snapshots_p(1: string session, 2: string addr, 3: quill.take_snapshots_parameters parameters)
    throws (1: quill.invalid_operation ouch, 2: quill.snapshot_taking snap),
  quill.client_job_detail create_client_job_p(1: string session, 2: string addr, 3: string job_id, 4: quill.create_client_job create_job)
    throws (1: quill.invalid_operation ouch),
  quill.client_job_detail get_client_job_p(1: string session, 2: string addr, 3: string job_id, 4: string previous_updated_time)
    throws (1: quill.invalid_operation ouch),
  bool interrupt_client_job_p(1: string session, 2: string addr, 3: string job_id)
    throws (1: quill.invalid_operation ouch),
  bool resume_client_job_p(1: string session, 2: string addr, 3: string job_id)
    throws (1: quill.invalid_operation ouch),
  bool remove_client_job_p(1: string session, 2: string addr, 3: string job_id)
    throws (1: quill.invalid_operation ouch),
  bool is_running_client_job_p(1: string session, 2: string addr, 3: string job_id)
    throws (1: quill.invalid_operation ouch),
  set<quill.disk_info> enumerate_client_disks_p(1: string session, 2: string addr)
    throws (1: quill.invalid_operation ouch),
  map<string, list<quill.data_checksum>> get_disks_changed_areas_p(1: string session, 2: string addr, 3: quill.get_disks_changed_areas_parameters parameters)
    throws (1: quill.invalid_operation ouch)
}

service vmware_operation extends client_service_proxy {
  quill.virtual_connection get_virtual_connection(1: string host, 2: string username, 3: string password)
    throws (1: quill.invalid_operation ouch),
  quill.virtual_connection verify_virtual_connection(1: string host, 2: string username, 3: string password)
    throws (1: quill.invalid_operation ouch),
  map<string, string> get_host_list(1: string host, 2: string username, 3: string password)
    throws (1: quill.invalid_operation ouch),
  map<string, string> get_all_virtual_machines(1: string host, 2: string username, 3: string password)
    throws (1: quill.invalid_operation ouch),
  quill.virtual_host get_virtual_host_detail(1: string host, 2: string username, 3: string password, 4: string host_key)
    throws (1: quill.invalid_operation ouch),
  quill.machine get_virtual_machine_detail(1: string host, 2: string username, 3: string password, 4: string machine_id)
    throws (1: quill.invalid_operation ouch),
  bool power_off_virtual_machine(1: string host, 2: string username, 3: string password, 4: string machine_id)
    throws (1: quill.invalid_operation ouch),
  bool shutdown_virtual_machine(1: string host, 2: string username, 3: string password, 4: string machine_id)
    throws (1: quill.invalid_operation ouch),
  bool remove_virtual_machine(1: string host, 2: string username, 3: string password, 4: string machine_id)
    throws (1: quill.invalid_operation ouch),
  bool reset_virtual_machine(1: string host, 2: string username, 3: string password, 4: string machine_id)
    throws (1: quill.invalid_operation ouch),
  list<quill.vmware_snapshot> get_virtual_machine_snapshots(1: string host, 2: string username, 3: string password, 4: string machine_id)
    throws (1: quill.invalid_operation ouch),
  bool remove_virtual_machine_snapshot(1: string host, 2: string username, 3: string password, 4: string machine_id, 5: string snapshot_id)
    throws (1: quill.invalid_operation ouch),
  list<string> get_datacenter_folder_list(1: string host, 2: string username, 3: string password, 4: string datacenter)
    throws (1: quill.invalid_operation ouch),
  string get_virtual_machine_boot_disk(1: string host, 2: string username, 3: string password, 4: string machine_id)
    throws (1: quill.invalid_operation ouch)
}

service hyperv_operation extends vmware_operation {
  map<string, string> hv_get_all_virtual_machine()
    throws (1: quill.invalid_operation ouch),
  map<string, string> hv_get_network_switchs()
    throws (1: quill.invalid_operation ouch),
  bool hv_power_off_virtual_machine(1: string machine_id)
    throws (1: quill.invalid_operation ouch),
  bool hv_shutdown_virtual_machine(1: string machine_id)
    throws (1: quill.invalid_operation ouch),
  bool hv_remove_virtual_machine(1: string machine_id)
    throws (1: quill.invalid_operation ouch),
  quill.machine hv_get_virtual_machine_detail(1: string machine_id)
    throws (1: quill.invalid_operation ouch)
}

service azure_blob_operation extends hyperv_operation {
  string create_page_blob_from_snapshot(1: string connection_string, 2: string container, 3: string original_disk_name, 4: string target_disk_name, 5: string snapshot)
    throws (1: quill.invalid_operation ouch),
  bool is_snapshot_page_blob_ready(1: string task_id)
    throws (1: quill.invalid_operation ouch),
  bool delete_page_blob(1: string connection_string, 2: string container, 3: string disk_name)
    throws (1: quill.invalid_operation ouch),
  bool delete_page_blob_snapshot(1: string connection_string, 2: string container, 3: string disk_name, 4: string snapshot)
    throws (1: quill.invalid_operation ouch),
  list<quill.page_blob_snapshot> get_page_blob_snapshots(1: string connection_string, 2: string container, 3: string disk_name)
    throws (1: quill.invalid_operation ouch),
  bool verify_azure_store_connection_string(1: string connection_string)
    throws (1: quill.invalid_operation ouch)
}

// Operations on a client machine that the server reaches directly.
service client_service_operation extends azure_blob_operation {
  quill.machine get_client_host_detail(1: string host, 2: bool is_detail)
    throws (1: quill.invalid_operation ouch),
  quill.machine get_client_host_detail2(1: string host, 2: bool is_detail, 3: bool split_boot_disk)
    throws (1: quill.invalid_operation ouch),
  quill.service_info get_client_service_info(1: string host)
    throws (1: quill.invalid_operation ouch),
  binary take_client_xray(1: string host)
    throws (1: quill.invalid_operation ouch),
  bool verify_client_to_server(1: string host, 2: string server, 3: quill.transport_type type)
    throws (1: quill.invalid_operation ouch),
  list<quill.filefolder> get_client_sub_filefolders(1: string host, 2: string parent)
    throws (1: quill.invalid_operation ouch),
  void set_client_debug_level(1: string host, 2: quill.debug_level level)
    throws (1: quill.invalid_operation ouch),
  quill.debug_level get_client_debug_level(1: string host)
    throws (1: quill.invalid_operation ouch),
  void erase_all_client_snapshots(1: string host)
    throws (1: quill.invalid_operation ouch),
  quill.delete_snapshot_result delete_snapshot_set(1: string host, 2: string snapshot_set_id)
    throws (1: quill.invalid_operation ouch),
  map<string, list<quill.snapshot>> get_all_snapshots(1: string host)
    throws (1: quill.invalid_operation ouch),
  void setup_client_iscsi_connection(1: string host, 2: quill.iscsi_connection_info info)
    throws (1: quill.invalid_operation ouch),
  void remove_client_iscsi_connection(1: string host, 2: quill.iscsi_connection_info info)
    throws (1: quill.invalid_operation ouch),
  void register_client_https(1: string host, 2: string mgmt, 3: string code, 4: string server)
    throws (1: quill.invalid_operation ouch),
  void restart_client_service(1: string host)
    throws (1: quill.invalid_operation ouch),
  bool add_client_network_throttling(1: string host, 2: list<string> dests, 3: i32 port, 4: i32 throttling)
    throws (1: quill.invalid_operation ouch),
  bool remove_client_network_throttling(1: string host, 2: list<string> dests, 3: i32 port)
    throws (1: quill.invalid_operation ouch),
  bool erase_all_client_network_throttling(1: string host)
    throws (1: quill.invalid_operation ouch),
  map<string, string> list_client_network_throttling(1: string host)
    throws (1: quill.invalid_operation ouch),
  bool remove_client_job(1: string host, 2: string job_id)
    throws (1: quill.invalid_operation ouch)
}

// The control interface of the server.
service server_service extends client_service_operation {
  quill.job_detail create_job(1: string job_id, 2: quill.create_job_detail create_job)
    throws (1: quill.invalid_operation ouch),
  quill.job_detail get_job(1: string job_id, 2: quill.job_type type)
    throws (1: quill.invalid_operation ouch),
  bool interrupt_job(1: string job_id, 2: quill.job_type type)
    throws (1: quill.invalid_operation ouch),
  bool resume_job(1: string job_id, 2: quill.job_type type)
    throws (1: quill.invalid_operation ouch),
  bool update_job(1: string job_id, 2: quill.create_job_detail job)
    throws (1: quill.invalid_operation ouch),
  bool remove_job(1: string job_id, 2: quill.job_type type)
    throws (1: quill.invalid_operation ouch),
  bool reset_job(1: string job_id, 2: quill.job_type type)
    throws (1: quill.invalid_operation ouch),
  bool is_running_job(1: string job_id, 2: quill.job_type type)
    throws (1: quill.invalid_operation ouch),
  bool create_mutex(1: string session, 3: i16 timeout)
    throws (1: quill.invalid_operation ouch),
  bool release_mutex(1: string session)
    throws (1: quill.invalid_operation ouch),
  bool remove_image_files(1: set<quill.image_file_info> images)
    throws (1: quill.invalid_operation ouch),
  bool test_connection(1: quill.connection conn)
    throws (1: quill.invalid_operation ouch),
  bool verify_management(1: string management, 2: i32 port)
    throws (1: quill.invalid_operation ouch),
  bool set_customized_id(1: string disk_addr, 2: string disk_id)
    throws (1: quill.invalid_operation ouch),
  bool is_disk_ready(1: string disk_addr)
    throws (1: quill.invalid_operation ouch),
  bool shutdown_winpe()
    throws (1: quill.invalid_operation ouch),
  quill.curl_return execute_curl(1: quill.curl_parameters parameters)
    throws (1: quill.invalid_operation ouch),
  bool update_monitor_results(1: string id, 2: list<string> managemet, 3: i32 port, 4: i64 update_time, 5: map<string, map<string, map<string, list<quill.monitor_result>>>> results)
    throws (1: quill.invalid_operation ouch),
  map<i8, list<string>> update_checkitems_result(1: string id, 2: map<i8, map<string, i8>> results)
    throws (1: quill.invalid_operation ouch),
  list<quill.filefolder> get_storage_sub_filefolders(1: quill.connection conn, 2: string parent)
    throws (1: quill.invalid_operation ouch),
  quill.rbd_storage_info get_rbd_storage_info(1: bool is_detail)
    throws (1: quill.invalid_operation ouch),
  list<quill.rbd_snapshot> get_rbd_snapshots(1: string image_id)
    throws (1: quill.invalid_operation ouch),
  list<quill.rbd_snapshot> get_all_rbd_checkpoints(1: string image_id)
    throws (1: quill.invalid_operation ouch),
  list<quill.rbd_snapshot> get_rbd_checkpoints(1: string image_id, 2: i64 start, 3: i64 duration)
    throws (1: quill.invalid_operation ouch),
  bool enable_nexarc_checkpoint(1: string image_id, 2: string snapshot_id)
    throws (1: quill.invalid_operation ouch),
  bool disable_nexarc_checkpoint(1: string snapshot_id)
    throws (1: quill.invalid_operation ouch),
  bool remove_rbd_snapshot(1: string image_id, 2: string snapshot_id)
    throws (1: quill.invalid_operation ouch),
  bool update_setup_iscsi_result(1: string id, 2: list<string> managemet, 3: i32 port, 4: quill.recovery_job_detail state)
    throws (1: quill.invalid_operation ouch),
  list<quill.filefolder> get_sub_filefolders(1: string parent)
    throws (1: quill.invalid_operation ouch),
  bool add_network_throttling(1: list<string> dests, 2: i32 port, 3: i32 throttling)
    throws (1: quill.invalid_operation ouch),
  bool remove_network_throttling(1: list<string> dests, 2: i32 port)
    throws (1: quill.invalid_operation ouch),
  bool erase_all_network_throttling()
    throws (1: quill.invalid_operation ouch),
  map<string, string> list_network_throttling()
    throws (1: quill.invalid_operation ouch),
  map<string, map<string, map<string, list<quill.monitor_result>>>> get_monitor_data(1: i64 start, 2: i64 duration)
    throws (1: quill.invalid_operation ouch),
  void stop_monitor(1: string id)
    throws (1: quill.invalid_operation ouch),
  bool is_monitor_running(1: string id)
    throws (1: quill.invalid_operation ouch),
  bool enable_vddk(1: list<string> urls)
    throws (1: quill.invalid_operation ouch)
}

// The management console's interface; the system only calls it.
service management_service {
  quill.service_info get_service_info(),
  quill.reading_job_create_detail get_reading_job_create_detail(1: string session_id, 2: string job_id)
    throws (1: quill.invalid_operation ouch, 2: quill.job_not_found missing),
  void update_reading_job_state(1: string session_id, 2: quill.reading_job_detail state)
    throws (1: quill.invalid_operation ouch),
  bool is_reading_job_alive(1: string session_id, 2: string job_id)
    throws (1: quill.invalid_operation ouch),
  bool is_job_alive(1: string session_id, 2: string job_id, 3: i32 type)
    throws (1: quill.invalid_operation ouch),
  quill.writing_job_create_detail get_writing_job_create_detail(1: string session_id, 2: string job_id)
    throws (1: quill.invalid_operation ouch, 2: quill.job_not_found missing),
  void update_writing_job_state(1: string session_id, 2: quill.writing_job_detail state)
    throws (1: quill.invalid_operation ouch),
  void update_cascading_job_state(1: string session_id, 2: quill.writing_job_detail state)
    throws (1: quill.invalid_operation ouch),
  bool take_snapshots(1: string session_id, 2: string snapshot_id)
    throws (1: quill.invalid_operation ouch),
  bool create_checkpoint(1: string session_id, 2: string snapshot_id)
    throws (1: quill.invalid_operation ouch),
  bool create_checkpoint2(1: string session_id, 2: string snapshot_id, 3: string comment)
    throws (1: quill.invalid_operation ouch),
  bool create_checkpoint_ex(1: string session_id, 2: string replica_id, 3: string comment)
    throws (1: quill.invalid_operation ouch),
  bool check_snapshots(1: string session_id, 2: string snapshot_id)
    throws (1: quill.invalid_operation ouch),
  bool discard_snapshots(1: string session_id, 2: string snapshot_id)
    throws (1: quill.invalid_operation ouch),
  bool close_snapshots(1: string session_id, 2: string snapshot_id, 3: i32 type)
    throws (1: quill.invalid_operation ouch),
  quill.recovery_job_create_detail get_recovery_job_create_detail(1: string session_id, 2: string job_id)
    throws (1: quill.invalid_operation ouch, 2: quill.job_not_found missing),
  void update_recovery_job_state(1: string session_id, 2: quill.recovery_job_detail state)
    throws (1: quill.invalid_operation ouch),
  bool is_recovery_image_ready(1: string session_id, 2: string job_id)
    throws (1: quill.invalid_operation ouch),
  string get_cloud_info(1: string session_id, 2: string cloud_uuid)
    throws (1: quill.invalid_operation ouch),
  quill.registration_return register_server(1: string session_id, 2: quill.registration_info server_info, 3: quill.machine machine_info)
    throws (1: quill.invalid_operation ouch),
  quill.registration_return register_client(1: string session_id, 2: quill.registration_info client_info, 3: quill.machine machine_info)
    throws (1: quill.invalid_operation ouch),
  bool check_running_task(1: string task_id, 2: string parameters)
    throws (1: quill.invalid_operation ouch),
  bool update_monitor_results(1: string id, 2: i64 update_time, 3: map<string, map<string, map<string, list<quill.monitor_result>>>> results)
    throws (1: quill.invalid_operation ouch),
  void update_checkitems_result(1: string session_id, 2: string id, 3: map<i8, map<string, i8>> results)
    throws (1: quill.invalid_operation ouch),
  void upload_debug_info(1: string session_id, 2: string id, 3: binary logs)
    throws (1: quill.invalid_operation ouch),
  quill.script_job_create_detail get_script_job_create_detail(1: string session_id, 2: string job_id)
    throws (1: quill.invalid_operation ouch, 2: quill.job_not_found missing),
  void update_script_job_state(1: string session_id, 2: quill.script_job_detail state)
    throws (1: quill.invalid_operation ouch),
  quill.archive_job_create_detail get_archive_job_create_detail(1: string session_id, 2: string job_id)
    throws (1: quill.invalid_operation ouch, 2: quill.job_not_found missing),
  void update_archive_job_state(1: string session_id, 2: quill.archive_job_detail state)
    throws (1: quill.invalid_operation ouch)
}

// The exchange relay of the management console, polled in pulling mode.
service exchange_service {
  quill.service_info get_service_info(),
  string generate_session(1: string addr)
    throws (1: quill.invalid_operation ouch),
  quill.reverse_message receive(1: string session, 2: string addr, 3: string name)
    throws (1: quill.invalid_operation ouch, 2: quill.command_empty empty, 3: quill.invalid_session expired),
  bool response(1: string session, 2: string addr, 3: quill.reverse_message response)
    throws (1: quill.invalid_operation ouch, 2: quill.command_empty empty, 3: quill.invalid_session expired)
}
