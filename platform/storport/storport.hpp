// Storport's virtual miniport model as a miniport sees it, in user space:
// registration (StorPortInitialize), one adapter found through the
// miniport's find callback, a bus scan that keeps a logical-unit extension
// per address whose INQUIRY answers a disk, request blocks that count their
// completions (a second one aborts), the notifications (request complete,
// bus change, timer, WMI event), the data buffer's system address and
// original MDL with an injectable refusal, service requests, and the SCSI
// WMI library calls a miniport dispatches its WMI requests with.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/storport/kernel.hpp"

namespace platform::storport {

using kernel::NTSTATUS;

// Request functions.
enum : std::uint8_t {
  SRB_FUNCTION_EXECUTE_SCSI = 0x00,
  SRB_FUNCTION_IO_CONTROL = 0x02,
  SRB_FUNCTION_SHUTDOWN = 0x07,
  SRB_FUNCTION_RESET_DEVICE = 0x13,
  SRB_FUNCTION_WMI = 0x17,
  SRB_FUNCTION_RESET_LOGICAL_UNIT = 0x20,
  SRB_FUNCTION_POWER = 0x24,
  SRB_FUNCTION_PNP = 0x25,
};
// Request statuses.
enum : std::uint8_t {
  SRB_STATUS_PENDING = 0x00,
  SRB_STATUS_SUCCESS = 0x01,
  SRB_STATUS_ERROR = 0x04,
  SRB_STATUS_BUSY = 0x05,
  SRB_STATUS_INVALID_REQUEST = 0x06,
  SRB_STATUS_NO_DEVICE = 0x08,
  SRB_STATUS_TIMEOUT = 0x09,
  SRB_STATUS_DATA_OVERRUN = 0x12,
  SRB_STATUS_INVALID_LUN = 0x20,
  SRB_STATUS_BAD_FUNCTION = 0x22,
};
// PnP actions and flags.
enum : std::uint8_t { StorStartDevice = 0x0, StorRemoveDevice = 0x2, StorStopDevice = 0x4, StorQueryCapabilities = 0x9 };
constexpr std::uint32_t SRB_PNP_FLAGS_ADAPTER_REQUEST = 0x1;
constexpr std::uint16_t SRB_WMI_FLAGS_ADAPTER_REQUEST = 0x1;
// Device capabilities as a PnP query answers them: a 16-bit version, then
// the flag bits (bit 4 removable, bit 8 surprise removal OK).
struct device_capabilities {
  std::uint16_t version;
  std::uint16_t reserved;
  std::uint32_t flags;
};
constexpr std::uint32_t CAPABILITY_REMOVABLE = 1u << 4, CAPABILITY_SURPRISE_REMOVAL_OK = 1u << 8;

constexpr std::uint32_t STOR_STATUS_SUCCESS = 0, STOR_STATUS_INVALID_PARAMETER = 0xC1000005;

// A memory descriptor of a request's data buffer.
struct mdl {
  void* address = nullptr;
  std::uint32_t length = 0;
  bool mapped = false;  // mapped into system space already (or non-paged pool)
};

// What the WMI data path of a WMI request names, and where the SCSI WMI
// library puts the NTSTATUS of the answer.
struct wmi_data_path {
  std::uint32_t guid_index = 0;
  std::uint32_t instance_index = 0;
  std::uint32_t method_id = 0;
  std::uint32_t input_size = 0;  // methods: the bytes of input at the buffer's start
  NTSTATUS status = 0;           // out
};
// WMI minor functions.
enum : std::uint8_t {
  IRP_MN_QUERY_ALL_DATA = 0,
  IRP_MN_QUERY_SINGLE_INSTANCE = 1,
  IRP_MN_CHANGE_SINGLE_INSTANCE = 2,
  IRP_MN_CHANGE_SINGLE_ITEM = 3,
  IRP_MN_REGINFO = 8,
  IRP_MN_EXECUTE_METHOD = 9,
};

struct scsi_request_block {
  std::uint8_t function = SRB_FUNCTION_EXECUTE_SCSI;
  std::uint8_t srb_status = SRB_STATUS_PENDING;
  std::uint8_t path_id = 0, target_id = 0, lun = 0;
  std::uint8_t cdb_length = 0;
  std::uint8_t cdb[16] = {};
  std::uint32_t data_transfer_length = 0;
  void* data_buffer = nullptr;
  void* srb_extension = nullptr;  // given by the port (its size registered)
  mdl* original_mdl = nullptr;    // set by the port from the data buffer
  // PnP
  std::uint8_t pnp_action = 0;
  std::uint32_t pnp_flags = 0;
  // WMI
  std::uint8_t wmi_sub_function = 0;
  std::uint16_t wmi_flags = 0;
  wmi_data_path* data_path = nullptr;

  // The port's own state.
  std::atomic<int> completions{0};
  std::function<void(scsi_request_block*)> on_complete;
  mdl port_mdl;
  std::uint8_t port_extension[32] = {};
};
using SRB = scsi_request_block;

// A service request (a device control sent to the adapter's device).
constexpr std::uint8_t IRP_MJ_DEVICE_CONTROL = 0x0E, IRP_MJ_READ = 0x03;
struct service_irp {
  std::uint8_t major_function = IRP_MJ_DEVICE_CONTROL;
  std::uint32_t io_control_code = 0;
  void* system_buffer = nullptr;
  std::uint32_t input_length = 0, output_length = 0;
  // Who sent it: the handles it may name and an identity of the sending
  // connection (a process's open of the device).
  kernel::handle_table* handles = nullptr;
  std::uint64_t requestor = 0;
  NTSTATUS status = 0;
  std::uint64_t information = 0;
  int completions = 0;
};

struct port_configuration {
  bool virtual_device = false, wmi_data_provider = false, caches_data = true, scatter_gather = false;
  std::uint32_t alignment_mask = 0, maximum_number_of_targets = 0, number_of_buses = 0;
  std::uint32_t maximum_transfer_length = 0, max_number_of_io = 0, max_ios_per_lun = 0;
  bool full_duplex = false;
};

using hw_initialize_fn = bool (*)(void* ext);
using hw_start_io_fn = bool (*)(void* ext, SRB* srb);
using hw_find_adapter_fn = std::uint32_t (*)(void* ext, void* context, void* bus, void* lower_device,
                                              const char* argument, port_configuration* config, bool* again);
using hw_reset_bus_fn = bool (*)(void* ext, std::uint32_t path_id);
using hw_adapter_control_fn = int (*)(void* ext, int control_type, void* parameters);
using hw_free_adapter_resources_fn = void (*)(void* ext);
using hw_process_service_request_fn = void (*)(void* ext, service_irp* irp);
using hw_timer_fn = void (*)(void* ext);
constexpr std::uint32_t SP_RETURN_FOUND = 1;
// Adapter control types.
enum : int { ScsiQuerySupportedControlTypes = 0, ScsiStopAdapter = 1, ScsiRestartAdapter = 2,
             ScsiSetBootConfig = 3, ScsiSetRunningConfig = 4 };
struct supported_control_types {
  std::uint32_t max_control_type = 0;
  bool* supported = nullptr;  // max_control_type entries
};

struct virtual_initialization_data {
  hw_initialize_fn initialize = nullptr;
  hw_start_io_fn start_io = nullptr;
  hw_find_adapter_fn find_adapter = nullptr;
  hw_reset_bus_fn reset_bus = nullptr;
  hw_adapter_control_fn adapter_control = nullptr;
  hw_free_adapter_resources_fn free_adapter_resources = nullptr;
  hw_process_service_request_fn process_service_request = nullptr;
  std::size_t device_extension_size = 0, unit_extension_size = 0, srb_extension_size = 0;
};

struct driver_object {
  virtual_initialization_data init;
  bool registered = false;
  std::wstring registry_path;  // the service key, "\Registry\Machine\System\CurrentControlSet\Services\<name>"
};

NTSTATUS StorPortInitialize(driver_object* driver, const std::wstring& registry_path,
                            const virtual_initialization_data& init);

// A WMI event as the adapter sent it.
struct wmi_event_record {
  std::string guid;  // empty: no GUID
  std::uint32_t flags = 0;
  std::wstring instance_name;
  std::vector<std::uint8_t> data;
  std::uint8_t path_id = 0;
};

// The adapter the port made for the miniport; its device extension is what
// the miniport's callbacks get.
class adapter {
 public:
  // Finds the adapter: allocates the extension, calls find and initialise.
  explicit adapter(driver_object* driver);
  // Stops the adapter and frees its resources (adapter control stop, then
  // free resources), then the units and the extension.
  ~adapter();
  adapter(const adapter&) = delete;
  adapter& operator=(const adapter&) = delete;

  void* extension() const { return extension_; }
  const port_configuration& configuration() const { return config_; }
  std::uint32_t find_result() const { return find_result_; }

  // Start I/O at dispatch level. The request's data buffer becomes its MDL.
  void start_io(SRB* srb);
  // A service request at passive level; aborts unless it is completed once.
  void service_request(service_irp* irp);
  // Scans the bus: every address with a unit gets an INQUIRY; a unit whose
  // INQUIRY does not answer a disk goes when no request of it is
  // outstanding; an address without a unit gets a new one kept only when
  // its INQUIRY answers a disk. Returns the addresses (slot numbers
  // target * 8 + lun) with units.
  std::vector<int> rescan();
  // Bus changes announced so far; a callback runs on each (from the
  // notifying thread: it must not call back into the miniport).
  std::uint64_t bus_changes() const { return bus_changes_.load(); }
  void on_bus_change(std::function<void()> f);
  std::vector<wmi_event_record> wmi_events();
  bool has_unit(std::uint8_t path, std::uint8_t target, std::uint8_t lun);
  // Tests on a fake clock: whether the timer is due now or its callback is
  // running (once false, what the callback queued is in the work queue).
  bool timer_firing();

  // The port's side of the notifications.
  void complete(SRB* srb);
  void bus_change();
  void request_timer(hw_timer_fn fn, std::uint32_t microseconds);
  void* logical_unit(std::uint8_t path, std::uint8_t target, std::uint8_t lun);
  void add_wmi_event(wmi_event_record record);

  static adapter* from_extension(void* ext);

 private:
  void timer_thread();
  void free_unit_locked(int slot);

  driver_object* driver_;
  void* extension_ = nullptr;
  port_configuration config_;
  std::uint32_t find_result_ = 0;
  std::mutex units_m_;
  std::map<int, void*> units_;
  std::map<int, int> outstanding_;
  // The empty address a scan is asking about, and the scan's thread: the
  // unit made for that question is the scan's alone until the answer says a
  // disk is there, so nobody else takes it for a unit left over.
  int probing_slot_ = -1;
  std::thread::id probing_thread_;
  std::mutex scan_m_;
  std::atomic<std::uint64_t> bus_changes_{0};
  std::mutex notify_m_;
  std::function<void()> bus_change_cb_;
  std::vector<wmi_event_record> events_;
  // timer
  std::mutex timer_m_;
  std::condition_variable timer_cv_;
  hw_timer_fn timer_fn_ = nullptr;
  std::uint64_t timer_due_ = 0;  // tick_ms; 0: none
  std::uint64_t timer_generation_ = 0;
  bool stopping_ = false;
  bool firing_ = false;
  std::thread timer_;
};

// The miniport's calls (StorPortNotification and friends).
void StorPortRequestComplete(void* ext, SRB* srb);
void StorPortBusChangeDetected(void* ext, std::uint8_t path_id);
void StorPortRequestTimerCall(void* ext, hw_timer_fn fn, std::uint32_t microseconds);
void* StorPortGetLogicalUnit(void* ext, std::uint8_t path, std::uint8_t target, std::uint8_t lun);
std::uint32_t StorPortGetSystemAddress(void* ext, SRB* srb, void** address);
std::uint32_t StorPortGetOriginalMdl(void* ext, SRB* srb, mdl** result);
// MmGetSystemAddressForMdlSafe: null when no mapping can be had.
void* map_mdl(mdl* m);
void StorPortCompleteServiceIrp(void* ext, service_irp* irp);
// Tests: the next `successes` calls succeed, then `failures` are refused.
void inject_system_address_refusal(std::int64_t successes, std::int64_t failures = 1);
void inject_original_mdl_refusal(std::int64_t successes, std::int64_t failures = 1);
void inject_mapping_failure(std::int64_t successes, std::int64_t failures = 1);

// The SCSI WMI library.
struct wmi_request_context {
  std::uint8_t minor_function;
  NTSTATUS status;
  std::uint32_t return_size;
  void* buffer;
  std::uint32_t buffer_size;
  bool completed;
};
struct wmi_guid_registration {
  const char* guid;
  std::uint32_t instance_count;
  std::uint32_t flags;
};
using wmi_query_reg_info_fn = std::uint8_t (*)(void* ext, wmi_request_context* rc, const wchar_t** mof_resource);
using wmi_query_data_block_fn = bool (*)(void* ext, wmi_request_context* rc, std::uint32_t guid_index,
                                        std::uint32_t instance_index, std::uint32_t instance_count,
                                        std::uint32_t* instance_lengths, std::uint32_t buffer_available,
                                        std::uint8_t* buffer);
using wmi_set_data_block_fn = bool (*)(void* ext, wmi_request_context* rc, std::uint32_t guid_index,
                                      std::uint32_t instance_index, std::uint32_t buffer_size, std::uint8_t* buffer);
using wmi_execute_method_fn = bool (*)(void* ext, wmi_request_context* rc, std::uint32_t guid_index,
                                      std::uint32_t instance_index, std::uint32_t method_id,
                                      std::uint32_t input_size, std::uint32_t output_size, std::uint8_t* buffer);
struct wmi_lib_context {
  std::uint32_t guid_count;
  const wmi_guid_registration* guids;
  wmi_query_reg_info_fn query_reg_info;
  wmi_query_data_block_fn query_data_block;
  wmi_set_data_block_fn set_data_block;
  void* set_data_item;  // none
  wmi_execute_method_fn execute_method;
  void* function_control;  // none
};
constexpr NTSTATUS STATUS_WMI_INSTANCE_NOT_FOUND = static_cast<NTSTATUS>(0xC0000296);
// Dispatches one WMI request to the callbacks; false when the request is
// left pending. The answer's status and size are in the request context.
bool ScsiPortWmiDispatchFunction(const wmi_lib_context* lib, std::uint8_t minor, void* ext,
                                 wmi_request_context* rc, wmi_data_path* path, std::uint32_t buffer_size,
                                 void* buffer);
void ScsiPortWmiPostProcess(wmi_request_context* rc, NTSTATUS status, std::uint32_t size);
inline NTSTATUS ScsiPortWmiGetReturnStatus(const wmi_request_context* rc) { return rc->status; }
inline std::uint32_t ScsiPortWmiGetReturnSize(const wmi_request_context* rc) { return rc->return_size; }

}  // namespace platform::storport

namespace platform::storport {

// RtlQueryRegistryValues over the registry stand-in: the subkey of the
// driver's service key (its "\Registry\Machine\..." path), direct values,
// no expansion. A missing key fails the query as a whole.
struct registry_query_entry {
  const wchar_t* name;
  bool is_string;  // REG_SZ into `text`, else REG_DWORD into `number`
  std::uint32_t* number;
  std::wstring* text;
  bool found;
};
NTSTATUS RtlQueryRegistryValues(const std::wstring& registry_path, const wchar_t* subkey,
                                std::vector<registry_query_entry>& entries);

// Disks as a driver reaches them: the symbolic links of the enabled disk
// interfaces (from the disk table), the top device object of one (a
// reference), its device number, synchronous reads and writes.
struct disk_device;
std::vector<std::wstring> IoGetDiskInterfaces();
disk_device* open_disk_interface(const std::wstring& link);
void reference_device(disk_device* d);
void dereference_device(disk_device* d);
constexpr std::uint32_t IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x2D1080;
// IOCTL_STORAGE_GET_DEVICE_NUMBER's answer: device type, number, partition.
struct storage_device_number {
  std::uint32_t device_type, device_number, partition_number;
};
NTSTATUS device_control(disk_device* d, std::uint32_t code, const void* in, std::uint32_t in_length, void* out,
                        std::uint32_t out_length);
NTSTATUS device_read(disk_device* d, std::uint64_t offset, void* buffer, std::uint32_t length);
NTSTATUS device_write(disk_device* d, std::uint64_t offset, const void* buffer, std::uint32_t length);
std::int64_t devices_outstanding();

}  // namespace platform::storport

namespace platform::storport {
// StorPortNotification(WMIEvent): the event item of one instance, its data
// copied; `guid` empty for an event without one.
void StorPortNotifyWmiEvent(void* ext, std::uint8_t path_id, const char* guid, std::uint32_t flags,
                            const wchar_t* instance_name, const void* data, std::uint32_t size);
}  // namespace platform::storport
