// Construction defaults of every record: which fields start with their "is
// set" flag, what a fresh record prints, and which fields it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>

#include "record_table.hpp"

namespace {

using idl_test::all_records;
using idl_test::find_record;

struct defaults_row {
  const char* record;
  std::set<std::string> starts_set;   // the fields whose flag a fresh record has
  std::vector<std::string> printed;   // fragments of the fresh record's text form
};

// The "is set" state and the non-zero defaults of each record after
// construction, as the record descriptions give them.
const std::vector<defaults_row>& rows() {
  static const std::vector<defaults_row> table = {
      // Exceptions.
      {"invalid_operation", {"code", "format"}, {"invalid_operation(why=, code=0, format=, arguments=[])"}},
      {"job_was_canceled", {}, {"job_was_canceled()"}},
      {"job_not_found", {}, {"job_not_found()"}},
      {"out_of_space", {}, {"out_of_space()"}},
      {"command_empty", {}, {"command_empty()"}},
      {"invalid_session", {}, {"invalid_session()"}},
      {"snapshot_taking", {}, {"snapshot_taking()"}},
      // Relay message.
      {"reverse_message", {"id", "data", "command_from"}, {"reverse_message(id=0, data=, command_from=)"}},
      // Disks, partitions, volumes.
      {"partition_info",
       {"uri", "gpt_type", "guid", "mbr_type", "offset", "partition_number", "size", "is_active", "is_boot",
        "is_hidden", "is_offline", "is_readonly", "is_system", "drive_letter"},
       {"partition_number=-1", "access_paths={}"}},
      {"physical_disk",
       {"scsi_address", "customized_id", "boot_from_disk", "type_of_bus", "cluster_owner", "is_boot", "is_clustered",
        "is_offline", "is_system", "style_of_partition", "guid", "signature", "number", "is_writing_disk", "unique_id",
        "unique_id_format"},
       {"type_of_bus=UNKNOWN", "style_of_partition=PARTITION_UNKNOWN", "number=-1", "is_writing_disk=0",
        "address=<null>"}},
      {"virtual_disk",
       {"key", "controller_type", "thin_provisioned", "mode"},
       {"controller_type=VM_CTRL_ANY", "mode=DEPENDENT"}},
      {"disk_detail", {}, {"disk_detail(p=<null>, v=<null>)"}},
      {"disk_info", {"uri", "name", "size", "type"}, {"type=PHYSICAL", "detail=disk_detail(p=<null>, v=<null>)"}},
      {"volume_info",
       {"drive_letter", "type_of_drive", "file_system", "file_system_label", "object_id", "path", "size",
        "size_remaining"},
       {"type_of_drive=DRIVE_TYPE_UNKNOWN"}},
      // Networks and the recovery environment's settings.
      {"ip_address", {}, {"ip_address(address=, subnet_mask=)"}},
      {"network_info", {"adapter_name", "description", "is_dhcp_v4", "is_dhcp_v6", "mac"}, {"dnss=[]"}},
      {"network_settings", {"default_mtu"}, {"network_settings(default_mtu=, network_infos=[])"}},
      {"bmr_settings",
       {"host_name", "management", "machine_id", "client_id", "digital_id", "session_id", "language_index", "is_keep",
        "mode"},
       {"is_keep=1", "mode=HTTPS"}},
      // Machines and snapshots.
      {"virtual_network_adapter",
       {"key", "name", "mac_address", "network", "port_group", "type", "is_connected", "is_start_connected",
        "is_allow_guest_control", "address_type"},
       {}},
      {"virtual_machine_detail",
       {"is_template", "path", "config_file", "version", "guest_id", "guest_host_name", "guest_ip", "has_cdrom",
        "folder_path", "datacenter_name", "is_disk_uuid_enabled", "resource_pool_path", "power_state",
        "connection_state", "tools_status", "id"},
       {"power_state=VM_POWER_UNKNOWN", "connection_state=VM_CONNECT_UNKNOWN", "tools_status=VM_TOOLS_UNKNOWN"}},
      {"physical_machine_detail",
       {"manufacturer", "hal", "system_model", "system_root", "workgroup", "is_winpe", "is_oem",
        "system_default_ui_language", "is_traffic_control_enabled"},
       {"system_default_ui_language=1033", "initiator_name=<null>", "is_traffic_control_enabled=1",
        "cpu_name=<null>"}},
      {"machine_detail", {}, {"machine_detail(p=<null>, v=<null>)"}},
      {"machine",
       {"type", "os_name", "is_cdr_support", "role", "is_vmware_support", "is_ceph_support", "is_https", "https_mode",
        "memory_usage", "cpu_usage"},
       {"type=PHYSICAL", "architecture=X86", "os_type=UNKNOWN_OS", "firmware=FIRMWARE_BIOS", "role=UNKNOWN",
        "is_vmware_support=1", "https_mode=RPC", "extra=<null>"}},
      {"snapshot",
       {"snapshot_set_id", "snapshot_id", "original_volume_name", "snapshot_device_object", "creation_time_stamp",
        "snapshots_count"},
       {}},
      // Virtual infrastructure.
      {"virtual_datastore", {"name", "key", "capacity", "free", "type"}, {"type=)"}},
      {"virtual_host",
       {"name_ref", "name", "product_name", "version", "power_state", "state", "in_maintenance_mode",
        "datacenter_name", "domain_name", "cluster_key", "full_name", "size_of_memory", "number_of_cpu_threads",
        "number_of_cpu_cores", "number_of_cpu_packages", "memory_usage", "cpu_Mhz", "cpu_Mhz_usage"},
       {"power_state=HOST_POWER_UNKNOWN", "initiator_name=<null>", "datastore_infos=<null>",
        "vms_power_state=<null>"}},
      {"virtual_center", {}, {"virtual_center(name=, version=, hosts={})"}},
      {"virtual_connection_detail", {}, {"virtual_connection_detail(h=<null>, c=<null>)"}},
      {"virtual_connection", {"connection_type"}, {"connection_type=CONNECTION_TYPE_UNKNOWN", "vms_power_state=<null>"}},
      // Job schedule, history and creation.
      {"job_history", {"time", "code", "description", "format", "is_display"}, {"is_display=1", "logs=<null>"}},
      {"job_trigger",
       {"id", "type", "start", "finish", "interval", "duration", "day_type"},
       {"job_trigger(id=, type=interval, start=, finish=, interval=15, duration=0, day_type=DAY_OF_WEEK, "
        "days=<null>)"}},
      {"create_job_detail", {"type", "port", "machine_id", "group"}, {"type=physical_reading_job", "port=443"}},
      // Repository connections.
      {"local_folder", {"path"}, {}},
      {"remote_folder",
       {"path", "username", "password", "port", "proxy_host", "proxy_username", "proxy_password", "proxy_port",
        "timeout", "region"},
       {"port=443", "proxy_port=443", "timeout=600", "region=0", "paths=<null>", "machine=<null>"}},
      {"connection_detail", {}, {}},
      {"connection", {"id", "type"}, {"type=LOCAL_FOLDER"}},
      // Checksums, data ranges, image names.
      {"data_checksum", {"start", "length"}, {"data_checksum(start=0, length=0, checksum=)"}},
      {"disks_checksums", {}, {"disks_checksums(checksums={})"}},
      {"data_range", {"offset", "start", "length", "deduplicated"}, {"deduplicated=0", "checksum=<null>"}},
      {"disk_image_info", {"name", "parent", "base"}, {}},
      // Client jobs.
      {"client_progress", {"deduplication"}, {"size=0", "deduplication=0", "checksum_blocks=<null>"}},
      {"create_client_job",
       {"worker_thread_number", "file_system_filter_enable", "is_compressed_by_client", "transmit_type",
        "network_throughput_throttling", "checksum_block_size", "buffer_size", "cdp", "enable_non_cache_mode"},
       {"type=0", "worker_thread_number=4", "file_system_filter_enable=1", "transmit_type=RPC", "checksums=<null>",
        "checkitems=<null>", std::string("checksum_block_size=") + char(16), "initial_journals=<null>", "cdp=0",
        "enable_non_cache_mode=0"}},
      {"get_disks_changed_areas_parameters",
       {"file_system_filter_enable", "replica_id", "is_reenter", "checksum_block_size"},
       {"type=0", "file_system_filter_enable=1", std::string("checksum_block_size=") + char(16)}},
      {"client_job_detail",
       {"id", "os_type", "state", "created_time", "updated_time", "is_error", "boot_disk", "is_cdp"},
       {"os_type=UNKNOWN_OS", "type=0", "state=job_state_none", "is_cdp=0"}},
      // Service identity and snapshots.
      {"service_info", {"os_type", "uptime", "timestamp", "manufacturer"}, {"os_type=UNKNOWN_OS", "manufacturer=DEFAULT"}},
      {"vmware_snapshot", {"id", "name", "datetime", "is_checkpoint", "comment"}, {"is_checkpoint=0"}},
      {"rbd_snapshot", {"name", "datetime", "is_checkpoint", "comment"}, {}},
      // Job status.
      {"reading_progress", {"deduped_size"}, {"deduped_size=0"}},
      {"reading_job_detail",
       {"id", "state", "created_time", "updated_time", "snapshot_id", "snapshot_time", "virtual_machine_id",
        "journal_info", "is_error", "boot_disk", "is_pending_rerun", "is_cdr", "os_type", "speed"},
       {"state=job_state_none", "histories=[]", "progress={}", "excluded_paths={}", "os_type=UNKNOWN_OS",
        "speed=0"}},
      {"writing_progress", {}, {"writing_progress(total=0, progress=0, transport=0)"}},
      {"writing_job_detail",
       {"id", "state", "created_time", "updated_time", "replica_id", "snapshot_id", "machine_id", "speed", "is_error"},
       {"state=job_state_none", "speed=0", "is_error=0"}},
      {"recovery_job_detail",
       {"id", "state", "created_time", "updated_time", "replica_id", "boot_disk", "is_error", "os_name",
        "architecture", "host_name", "virtual_machine_id", "is_windows_update", "port"},
       {"architecture=X86", "port=0"}},
      {"script_job_detail", {"id", "state", "created_time", "updated_time", "output", "is_error"}, {}},
      {"archive_progress",
       {"size_of_transferred", "size_of_progress", "files_of_transferred", "files_of_progress", "checks", "checking",
        "elapsed_time"},
       {}},
      {"archive_job_detail", {"id", "state", "created_time", "updated_time", "is_error"}, {"state=job_state_none"}},
      {"job_detail", {}, {"job_detail(r=<null>, w=<null>, v=<null>, s=<null>, a=<null>)"}},
      // Snapshot taking and image creation.
      {"take_snapshots_parameters", {"replica_id", "is_reenter", "enable_snapshot"}, {"enable_snapshot=1"}},
      {"image_file_info", {"name", "base"}, {}},
      {"create_image_info",
       {"name", "base", "parent", "size", "cdr", "source", "replica_id", "buffer_size", "cdp", "enable_non_cache_mode"},
       {}},
      {"page_blob_snapshot", {"id", "datetime", "name", "is_checkpoint"}, {}},
      // Reading job creation.
      {"vmware_connection", {"host", "username", "password"}, {}},
      {"vmware_connection_ex", {"host", "username", "password", "esx", "datastore", "folder_path"}, {}},
      {"cascading", {"level", "machine_id"}, {}},
      {"reading_job_create_detail",
       {"virtual_machine_id", "journal_info", "snapshot_info", "checksum_verify", "transmit_type", "is_paused",
        "worker_thread_number", "file_system_filter_enable", "is_full_replica", "is_continuous_data_replication",
        "is_compressed_by_packer", "network_throughput_throttling", "client_status_update_interval",
        "is_pass_through_proxy_mode", "checksum_block_size", "is_hyper_job", "buffer_size", "enable_snapshot", "cdp",
        "is_ready_for_checkpoint", "cloud_uuid", "timestamp", "initialized_with_vmware_cbt", "retry_protection",
        "initial_reset_cbt", "enable_non_cache_mode", "extra_config"},
       {"type=0", "transmit_type=RPC", "file_system_filter_enable=1", "checksums=<null>",
        "client_status_update_interval=15", "is_pass_through_proxy_mode=1", "checkitems=<null>",
        "data_source=<null>", "max_size=<null>", "enable_snapshot=1", "is_ready_for_checkpoint=1",
        "initialized_with_vmware_cbt=1", "enable_non_cache_mode=1"}},
      // Writing job creation.
      {"virtual_network", {}, {}},
      {"virtual_disk_options",
       {"type", "number_of_cpus", "number_of_memory_in_mb"},
       {"type=VHD", "vm_name=<null>", "number_of_cpus=1", "number_of_memory_in_mb=2048", "networks=<null>"}},
      {"azure_blob_options", {}, {}},
      {"vmware_writing_options", {"thin_provisioned"}, {"thin_provisioned=1", "virtual_machine_id=<null>"}},
      {"local_disk_writing_options", {"is_disk_volume"}, {}},
      {"ceph_writing_options", {"is_disk_volume"}, {}},
      {"openstack_writing_options", {"is_disk_volume"}, {}},
      {"nbd_disk_options", {}, {}},
      {"writing_options",
       {},
       {"writing_options(virtual_disk=<null>, azure=<null>, vmware=<null>, local_disk=<null>, ceph=<null>, "
        "openstack=<null>, nbd=<null>)"}},
      {"writing_job_create_detail",
       {"replica_id", "detect_type", "worker_thread_number", "host_name", "is_continuous_data_replication",
        "is_paused", "network_throughput_throttling", "is_cdr_snapshot", "timestamp", "cloud_uuid",
        "max_cdr_checkpoint_number", "max_snapshot_number"},
       {"detect_type=LOCAL_DISK", "is_cdr_snapshot=1", "disks_mapping=<null>", "snapshot_times=<null>",
        "cloud_disks_mapping=<null>", "max_snapshot_number=1"}},
      // Recovery and script job creation.
      {"vmware_network", {}, {}},
      {"vmware_options",
       {"virtual_machine_id", "virtual_machine_snapshot", "firmware", "number_of_cpus", "number_of_memory_in_mb",
        "scsi_controller_type", "install_vm_tools"},
       {"firmware=FIRMWARE_BIOS", "number_of_cpus=1", "number_of_memory_in_mb=1024",
        "scsi_controller_type=VM_CTRL_LSI_LOGIC_SAS", "install_vm_tools=1"}},
      {"ceph_options",
       {"type", "server", "iscsi_iqn_name", "username", "password", "deduplicated", "ssl_rpc", "vm_id", "disk_size",
        "reconfig"},
       {"type=ISCSI", "reconfig=1"}},
      {"recovery_options",
       {},
       {"recovery_options(virtual_disk=<null>, azure=<null>, vmware=<null>, ceph=<null>, nbd=<null>)"}},
      {"recovery_job_create_detail",
       {"replica_id", "detect_type", "host_name", "target", "os_type", "skip_system_injection", "reboot_winpe",
        "callback_timeout", "gpt_to_mbr", "is_sysvol_authoritative_restore", "is_enable_debug",
        "is_disable_machine_password_change", "is_force_normal_boot", "is_enable_debug_on_successful",
        "is_enable_hax", "skip_driver_injection", "remove_virtio_driver_before_injection",
        "disable_dism_driver_injection", "firmware"},
       {"detect_type=LOCAL_DISK", "mode=MIGRATION_RECOVERY", "target=AUTO", "os_type=WINDOWS_OS",
        "callback_timeout=30", "gpt_to_mbr=1", "disks=<null>", "is_enable_hax=1", "cloud_uuid=<null>",
        "firmware=FIRMWARE_EFI"}},
      {"script_job_create_detail", {}, {"script_job_create_detail(scripts={})"}},
      {"archive_job_create_detail", {}, {"archive_job_create_detail()"}},
      // Host operations.
      {"delete_snapshot_result", {"code", "deleted_snapshots"}, {}},
      {"curl_parameters", {"uri", "headers", "urls"}, {"headers=[]", "method=GET_METHOD", "urls={}"}},
      {"curl_return", {"code"}, {"curl_return(code=0, headers=, data=)"}},
      {"filefolder", {"size", "last_write_time"}, {"type=FILE_TYPE"}},
      {"bmr_recovery_job_result",
       {"state", "is_error", "os_name", "architecture", "host_name", "is_windows_update"},
       {"state=job_state_none", "histories=[]"}},
      // Monitoring.
      {"client_monitor", {}, {}},
      {"vmware_monitor", {}, {}},
      {"monitor_extra", {}, {"monitor_extra(client=<null>, vmware=<null>)"}},
      {"monitor_settings",
       {"id", "interval", "update_interval", "port", "start"},
       {"interval=1", "update_interval=5", "port=443", "extra=<null>", "start=0"}},
      {"monitor_result", {}, {"monitor_result(time=0, value=0)"}},
      // Storage, iSCSI, bare metal.
      {"rbd_storage_info",
       {"size", "size_remaining", "cpu_idle", "memory_size", "memory_used_size", "swap_size", "swap_used_size",
        "number_of_volumes", "number_of_snapshots", "snapshots_used_size"},
       {"hostname=<null>", "uuid=<null>", "cpu=<null>", "cpu_idle=0", "pool=<null>"}},
      {"iscsi_connection_info", {"port"}, {"disks={}", "port=443"}},
      {"baremetal_recovery_disk", {}, {}},
      {"baremetal_recovery_parameter", {}, {}},
      // Client-only records.
      {"storage_info", {}, {"storage_info(disks=[], volumes={})"}},
      {"change_block_tracking_journal", {"id", "first_key", "latest_key", "lowest_valid_key", "loop"}, {}},
      {"journals_status", {}, {"journals_status(journals={}, checksums=<null>)"}},
      {"registration_info", {"portal_addr", "code", "version", "path", "server"}, {"server=)"}},
      {"registration_return", {"message", "session", "mode"}, {"mode=HTTPS"}},
  };
  return table;
}

TEST(RecordDefaults, TableCoversEveryRecordOfTheDefinition) {
  std::set<std::string> in_table;
  for (const auto& row : rows()) {
    EXPECT_TRUE(in_table.insert(row.record).second) << "twice in the table: " << row.record;
    EXPECT_NE(find_record(row.record), nullptr) << "not in the definition: " << row.record;
  }
  for (const auto& kind : all_records()) EXPECT_TRUE(in_table.count(kind.name)) << "no row for " << kind.name;
}

TEST(RecordDefaults, FlagsAndPrintedDefaultsOfFreshRecords) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.record);
    const auto* kind = find_record(row.record);
    ASSERT_NE(kind, nullptr);
    for (const auto& name : row.starts_set)
      EXPECT_NE(std::find(kind->fields.begin(), kind->fields.end(), name), kind->fields.end()) << "no field " << name;
    auto flags = kind->fresh_isset();
    ASSERT_EQ(flags.size(), kind->fields.size());
    for (size_t i = 0; i < flags.size(); ++i)
      EXPECT_EQ(flags[i], row.starts_set.count(kind->fields[i]) == 1) << "flag of " << kind->fields[i];
    auto text = kind->fresh_text();
    for (const auto& fragment : row.printed) EXPECT_NE(text.find(fragment), std::string::npos) << fragment << " in " << text;
  }
}

// The field ids that a record's binary form carries, in order.
std::vector<int> written_ids(const std::string& binary) {
  auto buffer = idl_test::memory_buffer(binary);
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  std::string name;
  protocol.readStructBegin(name);
  std::vector<int> ids;
  while (true) {
    apache::thrift::protocol::TType type;
    int16_t id = 0;
    protocol.readFieldBegin(name, type, id);
    if (type == apache::thrift::protocol::T_STOP) break;
    ids.push_back(id);
    protocol.skip(type);
    protocol.readFieldEnd();
  }
  return ids;
}

// A fresh record writes every field of default requiredness and the optional
// fields that start set (those with a default), in id order.
TEST(RecordDefaults, FreshRecordsWriteDefaultFieldsAndFlaggedOptionalOnes) {
  for (const auto& kind : all_records()) {
    SCOPED_TRACE(kind.name);
    auto flags = kind.fresh_isset();
    std::vector<int> expected;
    for (size_t i = 0; i < kind.fields.size(); ++i)
      if (!kind.optional[i] || flags[i]) expected.push_back(kind.field_ids[i]);
    EXPECT_EQ(written_ids(kind.fresh_binary()), expected);
  }
}

// Fields the definition leaves out of the id sequence are never written and,
// when a peer sends them, skipped.
TEST(RecordDefaults, UnusedIdsStayUnused) {
  struct gap {
    const char* record;
    std::vector<int> ids;
  };
  const std::vector<gap> gaps = {{"create_client_job", {15}},
                                 {"recovery_job_detail", {8}},
                                 {"virtual_disk_options", {4}},
                                 {"writing_options", {4, 5}},
                                 {"recovery_options", {2, 3}}};
  for (const auto& g : gaps) {
    const auto* kind = find_record(g.record);
    ASSERT_NE(kind, nullptr);
    for (int id : g.ids)
      EXPECT_EQ(std::find(kind->field_ids.begin(), kind->field_ids.end(), id), kind->field_ids.end())
          << g.record << " declares " << id;
  }
}

}  // namespace
