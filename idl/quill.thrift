// The records, enumerations, constants and exceptions that every program of
// Velmor shares. The services that carry them are in quill_services.thrift.
//
// Conventions of this file:
// - fields are declared in id order; gaps in the ids are deliberate;
// - no field is required;
// - a default written here makes the field start with its "is set" flag,
//   so an optional field with a default is always sent;
// - byte fields are i8, enumeration defaults are qualified by their
//   enumeration.

namespace cpp cloud.quill

cpp_include "<idl/secret_string.hpp>"

// -------------------------------------------------------------------------
// Enumerations, in declaration order.
// -------------------------------------------------------------------------

enum machine_type {
  PHYSICAL = 0,
  VIRTUAL = 1,
  OFFLINE = 2
}

enum os_type {
  UNKNOWN_OS = 0,
  WINDOWS_OS = 1,
  LINUX_OS = 2
}

enum architecture_type {
  X86 = 0,
  X64 = 1,
  ARM64 = 2
}

enum firmware_type {
  FIRMWARE_BIOS = 0,
  FIRMWARE_EFI = 1
}

enum virtual_disk_mode {
  DEPENDENT = 0,
  INDEPENDENT_PERSISTENT = 1,
  INDEPENDENT_NON_PERSISTENT = 2
}

enum detect_type {
  LOCAL_DISK = 0,
  AZURE_BLOB = 1,
  VMWARE_VADP = 2,
  VIRTUAL_DISK = 3,
  CEPH_DISK = 4,
  S3_STORAGE = 6,
  OPENSTACK_DISK = 7,
  CLOUD_DISK = 8,
  NBD_DISK = 9
}

enum target_type {
  ANY = 0,
  OPENSTACK = 1,
  XEN = 2,
  AWS = 3,
  ALIYUN = 4,
  TENCENT = 5,
  VMWARE = 6,
  HYPERV = 7,
  GCP = 8,
  AUTO = -1
}

enum manufacturer_type {
  DEFAULT = 0,
  ZSTACK = 1
}

enum recovery_mode {
  MIGRATION_RECOVERY = 0,
  TEST_RECOVERY = 1,
  DISASTER_RECOVERY = 2
}

enum vm_tools_status {
  VM_TOOLS_UNKNOWN = 0,
  VM_TOOLS_OK = 1,
  VM_TOOLS_NOTINSTALLED = 2,
  VM_TOOLS_OLD = 3,
  VM_TOOLS_NOTRUNNING = 4,
  VM_TOOLS_NEEDUPGRADE = 5,
  VM_TOOLS_UNMANAGED = 6,
  VM_TOOLS_NEW = 7,
  VM_TOOLS_BLACKLISTED = 8
}

enum vm_connection_state {
  VM_CONNECT_UNKNOWN = 0,
  VM_CONNECT_CONNECTED = 1,
  VM_CONNECT_DISCONNECTED = 2,
  VM_CONNECT_INACCESSIBLE = 3,
  VM_CONNECT_INVALID = 4,
  VM_CONNECT_ORPHANED = 5
}

enum vm_power_state {
  VM_POWER_UNKNOWN = 0,
  VM_POWER_ON = 1,
  VM_POWER_OFF = 2,
  VM_POWER_SUSPENDED = 3
}

enum host_power_state {
  HOST_POWER_UNKNOWN = 0,
  HOST_POWER_ON = 1,
  HOST_POWER_OFF = 2,
  HOST_POWER_STANDBY = 3
}

enum virtual_connection_type {
  CONNECTION_TYPE_UNKNOWN = 0,
  CONNECTION_TYPE_VCENTER = 1,
  CONNECTION_TYPE_HOST = 2
}

enum vm_controller_type {
  VM_CTRL_ANY = -1,
  VM_CTRL_IDE = 0,
  VM_CTRL_PARA_VIRT_SCSI = 1,
  VM_CTRL_BUS_LOGIC = 2,
  VM_CTRL_LSI_LOGIC = 3,
  VM_CTRL_LSI_LOGIC_SAS = 4
}

enum partition_style {
  PARTITION_UNKNOWN = 0,
  PARTITION_MBR = 1,
  PARTITION_GPT = 2
}

enum bus_type {
  UNKNOWN = 0,
  SCSI = 1,
  ATAPI = 2,
  ATA = 3,
  IEEE_1394 = 4,
  SSA = 5,
  FIBRE_CHANNEL = 6,
  USB = 7,
  RAID = 8,
  iSCSI = 9,
  SAS = 10,
  SATA = 11,
  SD = 12,
  MMC = 13,
  VIRTUAL = 14,
  FILE_BACKED_VIRTUAL = 15,
  STORAGE_SPACES = 16,
  NVMe = 17
}

enum drive_type {
  DRIVE_TYPE_UNKNOWN = 0,
  DRIVE_TYPE_NO_ROOT_PATH = 1,
  DRIVE_TYPE_REMOVABLE = 2,
  DRIVE_TYPE_FIXED = 3,
  DRIVE_TYPE_REMOTE = 4,
  DRIVE_TYPE_CDROM = 5,
  DRIVE_TYPE_RAMDISK = 6
}

enum folder_type {
  LOCAL_FOLDER = 0,
  WEBDAV = 1,
  WEBDAV_EX = 2,
  SMB = 3,
  NFS = 4,
  S3_BUCKET = 5
}

enum trigger_type {
  runonce = 0,
  interval = 1
}

enum replication_mode {
  normal = 0,
  cdr = 1,
  cdp = 2
}

enum job_state {
  job_state_none = 1,
  job_state_initialed = 2,
  job_state_replicating = 4,
  job_state_replicated = 8,
  job_state_converting = 16,
  job_state_recover = 32,
  job_state_resizing = 64,
  job_state_converted = 128,
  job_state_upload_completed = 256,
  job_state_sche_completed = 512,
  job_state_finished = 1024,
  job_state_snapshot_created = 2048,
  job_state_discard = 1073741824
}

enum job_type {
  physical_reading_job = 1,
  virtual_reading_job = 2,
  offline_reading_job = 3,
  writing_job = 4,
  recovery_job = 5,
  cascading_job = 6,
  file_reading_job = 7,
  snapshot_reading_job = 8,
  cloud_reading_job = 9,
  script_job = 10,
  archive_job = 11,
  file_backup_job = 12
}

enum archive_type {
  rclone = 0,
  oci = 1,
  s3 = 2
}

enum virtual_disk_format {
  VHD = 0,
  VHDX = 1
}

enum transport_type {
  RPC = 0,
  RPC_SSL = 1,
  HTTPS = 2
}

enum operation_state {
  OPERATING = 0,
  RUNNING = 1,
  FAILED = 2,
  DISABLED = 3
}

enum switch_action {
  CHECK = 0,
  ENABLE = 1,
  DISABLE = 2
}

enum machine_role {
  UNKNOWN = 0,
  CLIENT = 1,
  SERVER = 2,
  CONTROL = 3,
  REPLICATION_KIT = 4,
  REPLICATION_KIT_DISK = 5,
  OFFLINE_CLIENT = 6
}

enum http_method {
  GET_METHOD = 0,
  POST_METHOD = 1,
  PUT_METHOD = 2,
  HEAD_METHOD = 3,
  DELETE_METHOD = 4,
  PATCH_METHOD = 5,
  OPTIONS_METHOD = 6
}

enum filefolder_type {
  FILE_TYPE = 0,
  FOLDER_TYPE = 1
}

enum day_type {
  DAY_OF_WEEK = 0,
  DAY_OF_MONTH = 1,
  DAT_OF_YEAR = 2
}

enum debug_level {
  DEBUG_LEVEL_NONE = 0,
  DEBUG_LEVEL_ERROR = 1,
  DEBUG_LEVEL_WARNING = 2,
  DEBUG_LEVEL_NOTICE = 3,
  DEBUG_LEVEL_INFO = 4,
  DEBUG_LEVEL_DEBUG = 5,
  DEBUG_LEVEL_INTERNAL = 6,
  DEBUG_LEVEL_INTERNAL_ERROR = 7,
  DEBUG_LEVEL_INTERNAL_WARNING = 8,
  DEBUG_LEVEL_INTERNAL_NOTICE = 9,
  DEBUG_LEVEL_TRACE = 10
}

enum exception_code {
  EXCEPTION_NONE = 0,
  EXCEPTION_GENERAL_ERROR = 1,
  EXCEPTION_JOB_NOT_FOUND = 2,
  EXCEPTION_DUPLICATED_JOB = 3,
  EXCEPTION_IO_READ_ERROR = 4,
  EXCEPTION_IO_WRITE_ERROR = 5,
  EXCEPTION_CONNECTION_FAILED = 6,
  EXCEPTION_OPERATION_RUNNING = 7
}

enum checkitem_type {
  CHECKITEM_FILE = 0,
  CHECKITEM_SERVICE = 1
}

enum check_exception {
  CHECK_EXCEPTION_NONE = 0,
  CHECK_EXCEPTION_FILE_CHANGED = 1,
  CHECK_EXCEPTION_FILE_MISSING = 2,
  CHECK_EXCEPTION_SERVICE_STOPPED = 3,
  CHECK_EXCEPTION_SERVICE_MISSING = 4,
  CHECK_EXCEPTION_DISCONNECT = 5
}

enum ceph_access_type {
  ISCSI = 0,
  FILEMODE = 1,
  BAREMETAL = 2,
  RECOVERY = 3
}

// -------------------------------------------------------------------------
// Type aliases.
// -------------------------------------------------------------------------

// A text that must never show in a printed record (passwords, secrets,
// connection strings, session tokens). On the wire it is a plain string;
// in C++ it prints as a fixed mask.
typedef string (cpp.type = "cloud::quill::secret_string") secret_string

// Fields named after their own enumeration: a member called day_type whose
// type is spelt day_type::type changes the meaning of the name inside the
// generated class, which g++ refuses. The alias keeps member name, wire
// form and printed form unchanged.
typedef day_type day_type_t
typedef os_type os_type_t
typedef detect_type detect_type_t

// -------------------------------------------------------------------------
// Shared constants, in declaration order.
// -------------------------------------------------------------------------

const string server_service_id = "{E414F5D1-5BF0-4E8B-82AC-85C2EB08BEE5}"
const string client_service_id = "{E414F5D2-5BF0-4E8B-82AC-85C2EB08BEE5}"
const string linux_launcher_service_id = "{E414F5D3-5BF0-4E8B-82AC-85C2EB08BEE5}"
const string bmr_service_id = "{E414F5D6-5BF0-4E8B-82AC-85C2EB08BEE5}"

const string agent_display_name = "Velmor Boot Agent"
const string agent_description = "Velmor Boot Agent Service: Execute post-configuration when boot into recovered system"
const string server_display_name = "Velmor"
const string server_description = "Velmor Service: Major service for DR/Migration replication and conversion process"
const string client_display_name = "Ferrow"
const string client_description = "Ferrow Service: Client service for replication connection and data process"
const string management_display_name = "Velmor Management Service"
const string management_description = "Velmor Management Service"

const i32 image_operation_port = 20000
const i32 ssl_port = 20001
const i32 http_port = 20002
const i32 proxy_port = 20003
const i32 reserved_port_20004 = 20004
const i32 client_port = 20005
const i32 linux_launcher_port = 20006
const i32 winpe_port = 20007
const i32 exchange_port = 20010
const i32 reserved_port_20009 = 20009
const i32 reserved_port_20011 = 20011
const i32 reserved_port_20012 = 20012
const i32 https_port = 443
const i32 https_alternate_port = 20443

const string management_path = "/mgmt/"
const string service_path = "/service"
const string exchange_path = "/exchange"

// -------------------------------------------------------------------------
// Exceptions.
// -------------------------------------------------------------------------

exception invalid_operation {
  1: string why,
  2: i32 code = 0,
  3: string format = "",
  4: list<string> arguments
}

exception job_was_canceled {
}

exception job_not_found {
}

exception out_of_space {
}

exception command_empty {
}

exception invalid_session {
}

exception snapshot_taking {
}

// -------------------------------------------------------------------------
// Relay message.
// -------------------------------------------------------------------------

struct reverse_message {
  1: i64 id = 0,
  2: binary data = "",
  3: optional string command_from = ""
}

// -------------------------------------------------------------------------
// Disks, partitions and volumes.
// -------------------------------------------------------------------------

struct partition_info {
  1: string uri = "",
  2: string gpt_type = "",
  3: string guid = "",
  4: i16 mbr_type = 0,
  5: i64 offset = 0,
  6: i32 partition_number = -1,
  7: i64 size = 0,
  8: bool is_active = false,
  9: bool is_boot = false,
  10: bool is_hidden = false,
  11: bool is_offline = false,
  12: bool is_readonly = false,
  13: bool is_system = false,
  14: set<string> access_paths,
  15: string drive_letter = ""
}

struct physical_disk {
  1: string serial_number,
  2: string scsi_address = "",
  3: string customized_id = "",
  4: bool boot_from_disk = false,
  5: bus_type type_of_bus = bus_type.UNKNOWN,
  6: string cluster_owner = "",
  7: bool is_boot = false,
  8: bool is_clustered = false,
  9: bool is_offline = false,
  10: bool is_system = false,
  11: partition_style style_of_partition = partition_style.PARTITION_UNKNOWN,
  12: string guid = "",
  13: i32 signature = 0,
  14: set<partition_info> partitions,
  15: i32 number = -1,
  16: optional bool is_writing_disk = false,
  17: optional string unique_id = "",
  18: optional i16 unique_id_format = 0,
  19: optional string address
}

struct virtual_disk {
  1: string key = "",
  2: vm_controller_type controller_type = vm_controller_type.VM_CTRL_ANY,
  3: bool thin_provisioned = false,
  4: optional virtual_disk_mode mode = virtual_disk_mode.DEPENDENT
}

struct disk_detail {
  1: optional physical_disk p,
  2: optional virtual_disk v
}

struct disk_info {
  1: string uri = "",
  2: string name = "",
  3: i64 size = 0,
  4: machine_type type = machine_type.PHYSICAL,
  5: disk_detail detail
}

struct volume_info {
  1: set<string> access_paths,
  2: string drive_letter = "",
  3: drive_type type_of_drive = drive_type.DRIVE_TYPE_UNKNOWN,
  4: string file_system = "",
  5: string file_system_label = "",
  6: string object_id = "",
  7: string path = "",
  8: i64 size = 0,
  9: i64 size_remaining = 0
}

// -------------------------------------------------------------------------
// Networks and the recovery environment's settings.
// -------------------------------------------------------------------------

struct ip_address {
  1: string address,
  2: string subnet_mask
}

struct network_info {
  1: string adapter_name = "",
  2: string description = "",
  3: list<string> dnss,
  4: list<ip_address> addresses,
  5: list<string> gateways,
  6: bool is_dhcp_v4 = false,
  7: bool is_dhcp_v6 = false,
  8: string mac = ""
}

struct network_settings {
  1: string default_mtu = "",
  2: list<network_info> network_infos
}

struct bmr_settings {
  1: string host_name = "",
  2: string management = "",
  3: string machine_id = "",
  4: string client_id = "",
  5: string digital_id = "",
  6: secret_string session_id = "",
  7: list<network_info> network_infos,
  8: i32 language_index = 0,
  9: optional bool is_keep = true,
  10: optional transport_type mode = transport_type.HTTPS
}

// -------------------------------------------------------------------------
// Machines and snapshots.
// -------------------------------------------------------------------------

struct virtual_network_adapter {
  1: i32 key = 0,
  2: string name = "",
  3: string mac_address = "",
  4: string network = "",
  5: string port_group = "",
  6: string type = "",
  7: bool is_connected = false,
  8: bool is_start_connected = false,
  9: bool is_allow_guest_control = false,
  10: string address_type = "",
  11: list<string> addresses
}

struct virtual_machine_detail {
  1: bool is_template = false,
  2: string path = "",
  3: string config_file = "",
  4: i32 version = 0,
  5: string guest_id = "",
  6: string guest_host_name = "",
  7: string guest_ip = "",
  8: bool has_cdrom = false,
  9: string folder_path = "",
  10: string datacenter_name = "",
  11: bool is_disk_uuid_enabled = false,
  12: string resource_pool_path = "",
  13: list<virtual_network_adapter> network_adapters,
  14: vm_power_state power_state = vm_power_state.VM_POWER_UNKNOWN,
  15: vm_connection_state connection_state = vm_connection_state.VM_CONNECT_UNKNOWN,
  16: vm_tools_status tools_status = vm_tools_status.VM_TOOLS_UNKNOWN,
  17: map<string, string> networks,
  18: string id = ""
}

struct physical_machine_detail {
  1: string id,
  2: string manufacturer = "",
  3: string domain,
  4: string hal = "",
  5: string system_model = "",
  6: string system_root = "",
  7: string workgroup = "",
  8: bool is_winpe = false,
  9: bool is_oem = false,
  10: i16 system_default_ui_language = 1033,
  11: set<volume_info> volumes,
  12: set<network_info> networks,
  13: optional string initiator_name,
  14: optional bool is_traffic_control_enabled = true,
  15: optional string cpu_name
}

struct machine_detail {
  1: optional physical_machine_detail p,
  2: optional virtual_machine_detail v
}

struct machine {
  1: machine_type type = machine_type.PHYSICAL,
  2: string name,
  3: string uuid,
  4: architecture_type architecture,
  5: i16 number_of_cpu,
  6: i64 memory,
  7: os_type_t os_type,
  8: string os_name = "",
  9: firmware_type firmware,
  10: machine_detail detail,
  11: list<disk_info> disks,
  12: bool is_cdr_support = false,
  13: optional machine_role role = machine_role.UNKNOWN,
  14: optional bool is_vmware_support = true,
  15: optional bool is_ceph_support = false,
  16: optional bool is_https = false,
  17: optional transport_type https_mode = transport_type.RPC,
  18: optional string extra,
  19: optional i64 memory_usage = 0,
  20: optional i64 cpu_usage = 0
}

struct snapshot {
  1: string snapshot_set_id = "",
  2: string snapshot_id = "",
  3: string original_volume_name = "",
  4: string snapshot_device_object = "",
  5: string creation_time_stamp = "",
  6: i32 snapshots_count = 0
}

// -------------------------------------------------------------------------
// Virtual infrastructure.
// -------------------------------------------------------------------------

struct virtual_datastore {
  1: string name = "",
  2: string key = "",
  3: i64 capacity = 0,
  4: i64 free = 0,
  5: optional string type = ""
}

struct virtual_host {
  1: string name_ref = "",
  2: string name = "",
  3: list<string> ip_addresses,
  4: string product_name = "",
  5: string version = "",
  6: host_power_state power_state = host_power_state.HOST_POWER_UNKNOWN,
  7: string state = "",
  8: bool in_maintenance_mode = false,
  9: map<string, string> vms,
  10: map<string, string> datastores,
  11: map<string, string> networks,
  12: string datacenter_name = "",
  13: string domain_name = "",
  14: string cluster_key = "",
  15: string full_name = "",
  16: map<string, list<string>> lic_features,
  17: list<string> name_list,
  18: list<string> domain_name_list,
  19: string uuid,
  20: i64 size_of_memory = 0,
  21: i16 number_of_cpu_threads = 0,
  22: optional string initiator_name,
  23: optional map<string, virtual_datastore> datastore_infos,
  24: optional i16 number_of_cpu_cores = 0,
  25: optional i16 number_of_cpu_packages = 0,
  26: optional i64 memory_usage = 0,
  27: optional i32 cpu_Mhz = 0,
  28: optional i32 cpu_Mhz_usage = 0,
  29: optional map<string, vm_power_state> vms_power_state
}

struct virtual_center {
  1: string name,
  2: string version,
  3: set<virtual_host> hosts
}

struct virtual_connection_detail {
  1: optional virtual_host h,
  2: optional virtual_center c
}

struct virtual_connection {
  1: virtual_connection_type connection_type = virtual_connection_type.CONNECTION_TYPE_UNKNOWN,
  2: virtual_connection_detail detail,
  3: map<string, string> vms,
  4: optional map<string, vm_power_state> vms_power_state
}

// -------------------------------------------------------------------------
// Job schedule, history and creation.
// -------------------------------------------------------------------------

struct job_history {
  1: string time = "",
  2: i32 code = 0,
  3: string description = "",
  4: string format = "",
  5: list<string> arguments,
  6: bool is_display = true,
  7: optional string logs
}

struct job_trigger {
  1: string id = "",
  2: trigger_type type = trigger_type.interval,
  3: string start = "",
  4: string finish = "",
  5: i32 interval = 15,
  6: i32 duration = 0,
  7: optional day_type_t day_type = day_type.DAY_OF_WEEK,
  8: optional set<i16> days
}

struct create_job_detail {
  1: job_type type = job_type.physical_reading_job,
  2: list<job_trigger> triggers,
  3: list<string> management,
  4: i32 port = 443,
  5: string machine_id = "",
  6: string group = ""
}

// -------------------------------------------------------------------------
// Repository connections.
// -------------------------------------------------------------------------

struct local_folder {
  1: string path = ""
}

struct remote_folder {
  1: string path = "",
  2: string username = "",
  3: secret_string password = "",
  4: i32 port = 443,
  5: string proxy_host = "",
  6: string proxy_username = "",
  7: secret_string proxy_password = "",
  8: i32 proxy_port = 443,
  9: i32 timeout = 600,
  10: optional i32 region = 0,
  11: optional list<string> paths,
  12: optional string machine
}

struct connection_detail {
  1: local_folder local,
  2: remote_folder remote
}

struct connection {
  1: string id = "",
  2: folder_type type = folder_type.LOCAL_FOLDER,
  3: connection_detail detail
}

// -------------------------------------------------------------------------
// Checksums, data ranges and image names.
// -------------------------------------------------------------------------

struct data_checksum {
  1: i64 start = 0,
  2: i32 length = 0,
  3: string checksum
}

struct disks_checksums {
  1: map<string, list<data_checksum>> checksums
}

struct data_range {
  1: i64 offset = 0,
  2: i64 start = 0,
  3: i64 length = 0,
  4: optional bool deduplicated = false,
  5: optional string checksum
}

struct disk_image_info {
  1: string name = "",
  2: string parent = "",
  3: string base = ""
}

// -------------------------------------------------------------------------
// Client jobs.
// -------------------------------------------------------------------------

// The counters 1 to 4 start at 0 without a declared default.
struct client_progress {
  1: i64 size,
  2: i64 backup_size,
  3: i64 progress,
  4: i64 offset,
  5: list<data_range> completed_blocks,
  6: list<data_range> cdr_blocks,
  7: optional i64 deduplication = 0,
  8: optional list<data_range> checksum_blocks
}

struct create_client_job {
  1: job_type type,
  2: list<connection> connections,
  3: list<string> server,
  4: i32 worker_thread_number = 4,
  5: bool file_system_filter_enable = true,
  6: bool is_compressed_by_client = false,
  7: transport_type transmit_type = transport_type.RPC,
  8: string previous_journals,
  9: string cdr_journals,
  10: list<snapshot> snapshots,
  11: map<string, disk_image_info> disks,
  12: map<string, client_progress> progress,
  13: set<string> excluded_paths,
  14: set<string> resync_paths,
  16: optional i32 network_throughput_throttling = 0,
  17: optional map<string, list<data_checksum>> checksums,
  18: optional map<i8, list<string>> checkitems,
  19: optional i8 checksum_block_size = 16,
  20: optional i32 buffer_size = 0,
  21: optional string initial_journals,
  22: optional bool cdp = false,
  23: optional bool enable_non_cache_mode = false
}

struct get_disks_changed_areas_parameters {
  1: map<string, string> disks,
  2: list<snapshot> snapshots,
  3: set<string> excluded_paths,
  4: set<string> resync_paths,
  5: string previous_journals,
  6: job_type type,
  7: bool file_system_filter_enable = true,
  8: optional string replica_id = "",
  9: optional bool is_reenter = false,
  10: optional i8 checksum_block_size = 16
}

struct client_job_detail {
  1: string id = "",
  2: map<string, client_progress> progress,
  3: os_type_t os_type = os_type.UNKNOWN_OS,
  4: string journal,
  5: job_type type,
  6: job_state state = job_state.job_state_none,
  7: string created_time = "",
  8: string updated_time = "",
  9: list<job_history> histories,
  10: bool is_error = false,
  11: string boot_disk = "",
  12: list<string> system_disks,
  13: optional bool is_cdp = false
}

// -------------------------------------------------------------------------
// Service identity and snapshots.
// -------------------------------------------------------------------------

struct service_info {
  1: string id,
  2: string version,
  3: string path,
  4: string data_path,
  5: optional os_type_t os_type = os_type.UNKNOWN_OS,
  6: optional i64 uptime = 0,
  7: optional i64 timestamp = 0,
  8: optional manufacturer_type manufacturer = manufacturer_type.DEFAULT
}

struct vmware_snapshot {
  1: string id = "",
  2: string name = "",
  3: string datetime = "",
  4: optional bool is_checkpoint = false,
  5: optional string comment = ""
}

struct rbd_snapshot {
  1: string name = "",
  2: string datetime = "",
  3: bool is_checkpoint = false,
  4: optional string comment = ""
}

// -------------------------------------------------------------------------
// Job status.
// -------------------------------------------------------------------------

// The counters 1 to 4 and the image name start empty without a declared
// default.
struct reading_progress {
  1: i64 size,
  2: i64 backup_size,
  3: i64 progress,
  4: i64 offset,
  5: string image_name,
  6: optional i64 deduped_size = 0
}

struct reading_job_detail {
  1: string id = "",
  2: job_state state = job_state.job_state_none,
  3: string created_time = "",
  4: string updated_time = "",
  5: list<job_history> histories,
  6: string snapshot_id = "",
  7: string snapshot_time = "",
  8: string virtual_machine_id = "",
  9: map<string, reading_progress> progress,
  10: string journal_info = "",
  11: bool is_error = false,
  12: string boot_disk = "",
  13: list<string> system_disks,
  14: bool is_pending_rerun = false,
  15: bool is_cdr = false,
  16: list<disk_info> virtual_disk_infos,
  17: set<string> excluded_paths,
  18: optional os_type_t os_type = os_type.UNKNOWN_OS,
  19: optional i32 speed = 0
}

struct writing_progress {
  1: i64 total,
  2: i64 progress,
  3: i64 transport
}

struct writing_job_detail {
  1: string id = "",
  2: job_state state = job_state.job_state_none,
  3: string created_time = "",
  4: string updated_time = "",
  5: list<job_history> histories,
  6: string replica_id = "",
  7: map<string, writing_progress> progress,
  8: string snapshot_id = "",
  9: string machine_id = "",
  10: optional i32 speed = 0,
  11: optional bool is_error = false
}

struct recovery_job_detail {
  1: string id = "",
  2: job_state state = job_state.job_state_none,
  3: string created_time = "",
  4: string updated_time = "",
  5: list<job_history> histories,
  6: string replica_id = "",
  7: string boot_disk = "",
  9: bool is_error = false,
  10: string os_name = "",
  11: architecture_type architecture = architecture_type.X86,
  12: string host_name = "",
  13: string virtual_machine_id = "",
  14: bool is_windows_update = false,
  15: optional i32 port = 0
}

struct script_job_detail {
  1: string id = "",
  2: job_state state = job_state.job_state_none,
  3: string created_time = "",
  4: string updated_time = "",
  5: list<job_history> histories,
  6: string output = "",
  7: bool is_error = false
}

struct archive_progress {
  1: i64 size_of_transferred = 0,
  2: i64 size_of_progress = 0,
  3: i64 files_of_transferred = 0,
  4: i64 files_of_progress = 0,
  5: i64 checks = 0,
  6: i64 checking = 0,
  7: string elapsed_time = ""
}

struct archive_job_detail {
  1: string id = "",
  2: job_state state = job_state.job_state_none,
  3: string created_time = "",
  4: string updated_time = "",
  5: list<job_history> histories,
  6: bool is_error = false,
  7: archive_progress progress
}

struct job_detail {
  1: optional reading_job_detail r,
  2: optional writing_job_detail w,
  3: optional recovery_job_detail v,
  4: optional script_job_detail s,
  5: optional archive_job_detail a
}

// -------------------------------------------------------------------------
// Snapshot taking and image creation.
// -------------------------------------------------------------------------

struct take_snapshots_parameters {
  1: set<string> disks,
  2: string pre_script,
  3: string post_script,
  4: set<string> excluded_paths,
  5: optional string replica_id = "",
  6: optional bool is_reenter = false,
  7: optional bool enable_snapshot = true
}

struct image_file_info {
  1: string name = "",
  2: string base = "",
  3: set<connection> connections
}

struct create_image_info {
  1: string name = "",
  2: string base = "",
  3: string parent = "",
  4: set<connection> connections,
  5: i64 size = 0,
  6: bool cdr = false,
  7: string source = "",
  8: string replica_id = "",
  9: optional i32 buffer_size = 0,
  10: optional bool cdp = false,
  11: optional bool enable_non_cache_mode = false
}

struct page_blob_snapshot {
  1: string id = "",
  2: string datetime = "",
  3: string name = "",
  4: optional bool is_checkpoint = false
}

// -------------------------------------------------------------------------
// Reading job creation.
// -------------------------------------------------------------------------

struct vmware_connection {
  1: string host = "",
  2: string username = "",
  3: secret_string password = ""
}

struct vmware_connection_ex {
  1: string host = "",
  2: string username = "",
  3: secret_string password = "",
  4: string esx = "",
  5: string datastore = "",
  6: string folder_path = ""
}

struct cascading {
  1: i32 level = 0,
  2: string machine_id = "",
  3: connection conn,
  4: map<string, cascading> branches
}

struct reading_job_create_detail {
  1: list<string> addr,
  2: vmware_connection vmware,
  3: job_type type,
  4: string virtual_machine_id = "",
  5: map<string, string> disks,
  6: cascading connections,
  7: list<string> server,
  8: string journal_info = "",
  9: string snapshot_info = "",
  10: bool checksum_verify = false,
  11: transport_type transmit_type = transport_type.RPC,
  12: bool is_paused = false,
  13: i32 worker_thread_number = 0,
  14: bool file_system_filter_enable = true,
  15: bool is_full_replica = false,
  16: bool is_continuous_data_replication = false,
  17: string pre_snapshot_script,
  18: string post_snapshot_script,
  19: bool is_compressed_by_packer = false,
  20: set<string> excluded_paths,
  21: set<string> previous_excluded_paths,
  22: optional map<string, string> checksums,
  23: optional i32 network_throughput_throttling = 0,
  24: optional i32 client_status_update_interval = 15,
  25: optional bool is_pass_through_proxy_mode = true,
  26: optional map<i8, list<string>> checkitems,
  27: optional connection data_source,
  28: optional i32 max_size,
  29: optional i8 checksum_block_size = 16,
  30: optional bool is_hyper_job = false,
  31: optional i32 buffer_size = 0,
  32: optional bool enable_snapshot = true,
  33: optional bool cdp = false,
  34: optional bool is_ready_for_checkpoint = true,
  35: optional string cloud_uuid = "",
  36: optional i64 timestamp = 0,
  37: optional bool initialized_with_vmware_cbt = true,
  38: optional bool retry_protection = false,
  39: optional bool initial_reset_cbt = false,
  40: optional bool enable_non_cache_mode = true,
  41: optional string extra_config = ""
}

// -------------------------------------------------------------------------
// Writing job creation.
// -------------------------------------------------------------------------

struct virtual_network {
  1: string vswitch,
  2: string mac
}

struct virtual_disk_options {
  1: virtual_disk_format type = virtual_disk_format.VHD,
  2: string path,
  3: optional string vm_name,
  5: optional i32 number_of_cpus = 1,
  6: optional i32 number_of_memory_in_mb = 2048,
  7: optional list<virtual_network> networks
}

struct azure_blob_options {
  1: secret_string storage_connection_string,
  2: string path
}

struct vmware_writing_options {
  1: vmware_connection_ex conn,
  2: bool thin_provisioned = true,
  3: optional string virtual_machine_id
}

struct local_disk_writing_options {
  1: bool is_disk_volume = false
}

struct ceph_writing_options {
  1: bool is_disk_volume = false
}

struct openstack_writing_options {
  1: bool is_disk_volume = false
}

struct nbd_disk_options {
  1: string instance_uuid
}

struct writing_options {
  1: optional virtual_disk_options virtual_disk,
  2: optional azure_blob_options azure,
  3: optional vmware_writing_options vmware,
  6: optional local_disk_writing_options local_disk,
  7: optional ceph_writing_options ceph,
  8: optional openstack_writing_options openstack,
  9: optional nbd_disk_options nbd
}

struct writing_job_create_detail {
  1: string replica_id = "",
  2: detect_type_t detect_type = detect_type.LOCAL_DISK,
  3: list<string> disks,
  4: map<string, string> lun_mapping,
  5: map<string, i64> size_of_disks,
  6: list<string> snapshots,
  7: map<string, map<string, string>> snapshot_mapping,
  8: connection conn,
  9: i32 worker_thread_number = 0,
  10: string host_name = "",
  11: bool is_continuous_data_replication = false,
  12: writing_options options,
  13: bool is_paused = false,
  14: cascading cascadings,
  15: string post_snapshot_script,
  16: optional i32 network_throughput_throttling = 0,
  17: optional bool is_cdr_snapshot = true,
  18: optional map<string, string> disks_mapping,
  19: optional map<string, string> snapshot_times,
  20: optional i64 timestamp = 0,
  21: optional map<string, string> cloud_disks_mapping,
  22: optional string cloud_uuid = "",
  23: optional i32 max_cdr_checkpoint_number = 0,
  24: optional i32 max_snapshot_number = 1
}

// -------------------------------------------------------------------------
// Recovery and script job creation.
// -------------------------------------------------------------------------

struct vmware_network {
  1: string connection,
  2: string adapter,
  3: string mac
}

struct vmware_options {
  1: vmware_connection_ex conn,
  2: string virtual_machine_id = "",
  3: string virtual_machine_snapshot = "",
  4: string vm_name,
  5: string guest_id,
  6: firmware_type firmware = firmware_type.FIRMWARE_BIOS,
  7: i32 number_of_cpus = 1,
  8: i32 number_of_memory_in_mb = 1024,
  9: list<vmware_network> networks,
  10: vm_controller_type scsi_controller_type = vm_controller_type.VM_CTRL_LSI_LOGIC_SAS,
  11: bool install_vm_tools = true
}

struct ceph_options {
  1: ceph_access_type type = ceph_access_type.ISCSI,
  2: string server = "",
  3: string iscsi_iqn_name = "",
  4: string username = "",
  5: secret_string password = "",
  6: optional bool deduplicated = false,
  7: optional bool ssl_rpc = false,
  8: optional string vm_id = "",
  9: optional i32 disk_size = 0,
  10: optional bool reconfig = true
}

struct recovery_options {
  1: optional virtual_disk_options virtual_disk,
  4: optional azure_blob_options azure,
  5: optional vmware_options vmware,
  6: optional ceph_options ceph,
  7: optional nbd_disk_options nbd
}

struct recovery_job_create_detail {
  1: string replica_id = "",
  2: detect_type_t detect_type = detect_type.LOCAL_DISK,
  3: map<string, string> lun_mapping,
  4: recovery_mode mode,
  5: string host_name = "",
  6: target_type target = target_type.AUTO,
  7: os_type_t os_type = os_type.WINDOWS_OS,
  8: network_settings networks,
  9: bool skip_system_injection = false,
  10: bool reboot_winpe = false,
  11: set<string> callbacks,
  12: i32 callback_timeout = 30,
  13: recovery_options options,
  14: set<string> pre_scripts,
  15: set<string> post_scripts,
  16: bool gpt_to_mbr = true,
  17: bool is_sysvol_authoritative_restore = false,
  18: bool is_enable_debug = false,
  19: bool is_disable_machine_password_change = false,
  20: bool is_force_normal_boot = false,
  21: string associated_id,
  22: optional bool is_enable_debug_on_successful = false,
  23: optional list<string> disks,
  24: optional bool is_enable_hax = true,
  25: optional string cloud_uuid,
  26: optional bool skip_driver_injection = false,
  27: optional bool remove_virtio_driver_before_injection = false,
  28: optional bool disable_dism_driver_injection = false,
  29: optional firmware_type firmware = firmware_type.FIRMWARE_EFI
}

struct script_job_create_detail {
  1: set<string> scripts
}

// What the management console answers for an archive job's settings. No
// program reads it; it only has to take whatever structure arrives.
struct archive_job_create_detail {
}

// -------------------------------------------------------------------------
// Host operations.
// -------------------------------------------------------------------------

struct delete_snapshot_result {
  1: i32 code = 0,
  2: i32 deleted_snapshots = 0,
  3: string non_deleted_snapshot_id
}

struct curl_parameters {
  1: string uri = "",
  2: list<string> headers = [],
  3: http_method method,
  4: string data,
  5: optional set<string> urls = []
}

struct curl_return {
  1: i32 code = 0,
  2: string headers,
  3: string data
}

struct filefolder {
  1: string name,
  2: filefolder_type type,
  3: i64 size = 0,
  4: i64 last_write_time = 0
}

struct bmr_recovery_job_result {
  1: job_state state = job_state.job_state_none,
  2: bool is_error = false,
  3: string os_name = "",
  4: string architecture = "",
  5: string host_name = "",
  6: bool is_windows_update = false,
  7: list<job_history> histories,
  8: string logs
}

// -------------------------------------------------------------------------
// Monitoring.
// -------------------------------------------------------------------------

struct client_monitor {
  1: list<string> addr,
  2: list<string> server
}

struct vmware_monitor {
  1: string host,
  2: string server,
  3: string username,
  4: secret_string password,
  5: string vm
}

struct monitor_extra {
  1: optional client_monitor client,
  2: optional vmware_monitor vmware
}

struct monitor_settings {
  1: string id = "",
  2: i32 interval = 1,
  3: i32 update_interval = 5,
  4: list<string> management,
  5: i32 port = 443,
  6: optional monitor_extra extra,
  7: optional i64 start = 0
}

struct monitor_result {
  1: i64 time,
  2: double value
}

// -------------------------------------------------------------------------
// Storage, iSCSI and bare-metal recovery.
// -------------------------------------------------------------------------

struct rbd_storage_info {
  1: i64 size = 0,
  2: i64 size_remaining = 0,
  3: string target_initiator,
  4: optional string hostname,
  5: optional string uuid,
  6: optional string cpu,
  7: optional double cpu_idle = 0.0,
  8: optional i64 memory_size = 0,
  9: optional i64 memory_used_size = 0,
  10: optional i64 swap_size = 0,
  11: optional i64 swap_used_size = 0,
  12: optional string pool,
  13: optional i32 number_of_volumes = 0,
  14: optional i32 number_of_snapshots = 0,
  15: optional i64 snapshots_used_size = 0
}

struct iscsi_connection_info {
  1: string id,
  2: string management,
  3: string server,
  4: string target,
  5: string target_initiator,
  6: string username,
  7: secret_string password,
  8: set<string> disks,
  9: string post_script,
  10: optional i32 port = 443
}

struct baremetal_recovery_disk {
  1: string image,
  2: string snapshot,
  3: string name
}

struct baremetal_recovery_parameter {
  1: string id,
  2: list<baremetal_recovery_disk> disks
}

// -------------------------------------------------------------------------
// Records that only the client program fills.
// -------------------------------------------------------------------------

struct storage_info {
  1: list<disk_info> disks,
  2: set<volume_info> volumes
}

struct change_block_tracking_journal {
  1: i64 id = 0,
  2: i64 first_key = 0,
  3: i64 latest_key = 0,
  4: i64 lowest_valid_key = 0,
  5: i64 loop = 0
}

struct journals_status {
  1: map<i64, change_block_tracking_journal> journals,
  2: optional map<string, list<data_checksum>> checksums
}

struct registration_info {
  1: string portal_addr = "",
  2: secret_string code = "",
  3: string version = "",
  4: string path = "",
  5: optional string server = ""
}

struct registration_return {
  1: string message = "",
  2: secret_string session = "",
  3: optional transport_type mode = transport_type.HTTPS
}
