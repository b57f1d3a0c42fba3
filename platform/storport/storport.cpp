/*
 * Drives a miniport through the callbacks it registered and answers the calls it makes back.
 * StorPortInitialize stores the callbacks, the adapter's constructor runs find and initialise, and
 * start_io hands each request over at dispatch level. Notifications from the miniport name their
 * adapter by its device extension, which from_extension maps back to the object. Units, timer
 * state and notifications have separate mutexes, released before callbacks run so that these can
 * call back in. The rest stands apart from the adapter: WMI dispatch, registry queries and
 * reference-counted disk devices.
 */
#include "platform/storport/storport.hpp"

#include <cstring>
#include <memory>

#include "platform/clock.hpp"
#include "platform/disks/backing_io.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/registry/registry_api.hpp"

namespace platform::storport {

using namespace kernel;

NTSTATUS StorPortInitialize(driver_object* driver, const std::wstring& registry_path,
                            const virtual_initialization_data& init) {
  // These three callbacks are required; adapter_control and free_adapter_resources may stay null,
  // as the destructor tests them before calling.
  if (!driver || !init.find_adapter || !init.start_io || !init.initialize) return STATUS_INVALID_PARAMETER;
  driver->init = init;
  driver->registry_path = registry_path;
  driver->registered = true;
  return STATUS_SUCCESS;
}

namespace {
std::mutex adapters_m;
std::map<void*, adapter*>& adapters() {
  static auto* m = new std::map<void*, adapter*>;
  return *m;
}
struct injection {
  std::mutex m;
  std::int64_t successes = -1, failures = 0;
  bool take() {
    std::lock_guard lk(m);
    return kernel::take_injected(successes, failures);
  }
  void set(std::int64_t s, std::int64_t f) {
    std::lock_guard lk(m);
    successes = s;
    failures = f;
  }
};
injection system_address_refusal, original_mdl_refusal, mapping_failure;
constexpr std::uint32_t port_tag = make_tag("Port");
}  // namespace

adapter::adapter(driver_object* driver) : driver_(driver) {
  if (!driver->registered) bug_check("adapter of an unregistered driver");
  extension_ = pool_allocate(driver->init.device_extension_size, port_tag);
  if (!extension_) bug_check("no memory for the device extension");
  {
    // Registered before find_adapter runs, because from_extension aborts on an unknown extension
    // and the miniport may call back from inside find or initialise.
    std::lock_guard lk(adapters_m);
    adapters()[extension_] = this;
  }
  // The timer thread reads extension_, so it starts after the allocation, yet before the callbacks
  // that may arm a timer.
  timer_ = std::thread([this] { timer_thread(); });
  bool again = false;
  find_result_ = driver->init.find_adapter(extension_, nullptr, nullptr, nullptr, "", &config_, &again);
  KIRQL old = raise_irql(DISPATCH_LEVEL);
  driver->init.initialize(extension_);
  lower_irql(old);
}

// Teardown order matters. The miniport is told to stop first, then the timer thread is joined so
// that no timer callback can queue more work, then the work queue drains. Freeing the resources
// may queue work again, hence the second wait. Units and extension go last, with the extension
// still registered until then, since work routines may use both. wait_work_idle covers the whole
// process's queue, not just this adapter's items.
adapter::~adapter() {
  if (driver_->init.adapter_control) {
    driver_->init.adapter_control(extension_, ScsiStopAdapter, nullptr);
  }
  {
    std::lock_guard lk(timer_m_);
    stopping_ = true;
    timer_cv_.notify_all();
  }
  timer_.join();
  wait_work_idle();
  if (driver_->init.free_adapter_resources) driver_->init.free_adapter_resources(extension_);
  wait_work_idle();
  {
    std::lock_guard lk(units_m_);
    for (auto& [slot, u] : units_) pool_free(u);
    units_.clear();
  }
  {
    std::lock_guard lk(adapters_m);
    adapters().erase(extension_);
  }
  pool_free(extension_);
}

adapter* adapter::from_extension(void* ext) {
  std::lock_guard lk(adapters_m);
  auto it = adapters().find(ext);
  if (it == adapters().end()) bug_check("call with an extension that is no adapter's");
  return it->second;
}

void adapter::start_io(SRB* srb) {
  srb->completions = 0;
  srb->srb_status = SRB_STATUS_PENDING;
  srb->port_mdl = mdl{srb->data_buffer, srb->data_transfer_length, false};
  srb->original_mdl = srb->data_buffer ? &srb->port_mdl : nullptr;
  srb->srb_extension = srb->port_extension;
  // Counted before the miniport sees the request, since it may complete inside start_io. Slots run
  // from 0 to 63: target 2, lun 3 is 2 * 8 + 3 = 19.
  if (srb->path_id == 0 && srb->target_id < 8 && srb->lun < 8) {
    std::lock_guard lk(units_m_);
    ++outstanding_[srb->target_id * 8 + srb->lun];
  }
  KIRQL old = raise_irql(DISPATCH_LEVEL);
  // The request may be completed, and its owner may have reused it, by the time this returns, so
  // srb isn't touched afterwards.
  driver_->init.start_io(extension_, srb);
  lower_irql(old);
}

void adapter::complete(SRB* srb) {
  if (srb->completions.fetch_add(1) != 0) bug_check("request completed twice");
  if (srb->srb_status == SRB_STATUS_PENDING) bug_check("request completed with status pending");
  // Uses the same address fields as start_io, so they must not change while the request is with
  // the miniport.
  if (srb->path_id == 0 && srb->target_id < 8 && srb->lun < 8) {
    std::lock_guard lk(units_m_);
    --outstanding_[srb->target_id * 8 + srb->lun];
  }
  // Comes last: the callback may let the owner destroy the request, and rescan relies on the count
  // being down before it wakes.
  if (srb->on_complete) srb->on_complete(srb);
}

void adapter::service_request(service_irp* irp) {
  if (current_irql() != PASSIVE_LEVEL) bug_check("service request above passive level");
  irp->completions = 0;
  driver_->init.process_service_request(extension_, irp);
  // Checked as soon as the callback returns, so a miniport can't leave a service request pending.
  if (irp->completions != 1) bug_check("service request not completed exactly once");
}

bool adapter::has_unit(std::uint8_t path, std::uint8_t target, std::uint8_t lun) {
  return logical_unit(path, target, lun) != nullptr;
}

void* adapter::logical_unit(std::uint8_t path, std::uint8_t target, std::uint8_t lun) {
  if (path != 0 || target >= 8 || lun >= 8) return nullptr;
  std::lock_guard lk(units_m_);
  const int slot = target * 8 + lun;
  if (slot == probing_slot_ && std::this_thread::get_id() != probing_thread_) return nullptr;
  auto it = units_.find(slot);
  return it == units_.end() ? nullptr : it->second;
}

std::vector<int> adapter::rescan() {
  std::lock_guard scan(scan_m_);
  std::vector<int> present;
  for (int slot = 0; slot < 64; ++slot) {
    bool made = false;
    {
      std::lock_guard lk(units_m_);
      if (!units_.count(slot)) {
        void* u = pool_allocate(driver_->init.unit_extension_size, port_tag);
        if (!u) continue;
        units_[slot] = u;
        made = true;
        probing_slot_ = slot;
        probing_thread_ = std::this_thread::get_id();
      }
    }
    std::uint8_t data[36] = {};
    SRB srb;
    srb.function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.target_id = std::uint8_t(slot / 8);
    srb.lun = std::uint8_t(slot % 8);
    srb.cdb_length = 6;
    srb.cdb[0] = 0x12;
    srb.cdb[4] = sizeof data;
    srb.data_buffer = data;
    srb.data_transfer_length = sizeof data;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    srb.on_complete = [&](SRB*) {
      // Notifying under the lock keeps the waiting scan from returning and destroying cv while
      // notify_all still uses it.
      std::lock_guard lk(m);
      done = true;
      cv.notify_all();
    };
    start_io(&srb);
    {
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return done; });
    }
    // The low five bits of byte 0 are the device type and the top three the qualifier, both 0 for
    // a connected disk. An answer of 0x7F gives type 0x1F and qualifier 3, so it isn't taken for a
    // disk.
    bool disk = srb.srb_status == SRB_STATUS_SUCCESS && (data[0] & 0x1F) == 0 && (data[0] >> 5) == 0;
    // Ending the probe and settling the unit's fate share one lock hold, so other threads don't
    // see a new unit that is about to be freed. The scan's own INQUIRY has already left
    // outstanding_, so a count above 0 belongs to other requests.
    std::lock_guard lk(units_m_);
    if (made) probing_slot_ = -1;
    if (disk) {
      present.push_back(slot);
    } else if (outstanding_[slot] == 0) {
      free_unit_locked(slot);
    }  // else it stays until its requests are done, and goes at a later scan
  }
  return present;
}

void adapter::free_unit_locked(int slot) {
  auto it = units_.find(slot);
  if (it == units_.end()) return;
  pool_free(it->second);
  units_.erase(it);
}

void adapter::on_bus_change(std::function<void()> f) {
  std::lock_guard lk(notify_m_);
  bus_change_cb_ = std::move(f);
}

void adapter::bus_change() {
  bus_changes_.fetch_add(1);
  std::function<void()> cb;
  {
    std::lock_guard lk(notify_m_);
    // Copied so that the callback runs without notify_m_ and may itself call on_bus_change or
    // wmi_events.
    cb = bus_change_cb_;
  }
  if (cb) cb();
}

std::vector<wmi_event_record> adapter::wmi_events() {
  std::lock_guard lk(notify_m_);
  return events_;
}

void adapter::add_wmi_event(wmi_event_record record) {
  std::lock_guard lk(notify_m_);
  events_.push_back(std::move(record));
}

void adapter::request_timer(hw_timer_fn fn, std::uint32_t microseconds) {
  std::lock_guard lk(timer_m_);
  // A new generation makes the timer thread drop the deadline it is waiting for, whether this call
  // rearms or cancels. A callback already running isn't stopped.
  ++timer_generation_;
  if (microseconds == 0) {
    timer_fn_ = nullptr;
    timer_due_ = 0;
  } else {
    timer_fn_ = fn;
    // Rounded up to whole milliseconds so that a fraction isn't lost: 1500 gives (1500 + 999) /
    // 1000 = 2.
    timer_due_ = current_clock().tick_ms() + (microseconds + 999) / 1000;
  }
  timer_cv_.notify_all();
}

bool adapter::timer_firing() {
  std::lock_guard lk(timer_m_);
  return firing_ || (timer_fn_ && timer_due_ <= current_clock().tick_ms());
}

void adapter::timer_thread() {
  std::unique_lock lk(timer_m_);
  while (!stopping_) {
    if (!timer_fn_) {
      timer_cv_.wait(lk, [&] { return stopping_ || timer_fn_ != nullptr; });
      continue;
    }
    std::uint64_t generation = timer_generation_, due = timer_due_;
    current_clock().wait_until(lk, timer_cv_, due,
                               [&] { return stopping_ || timer_generation_ != generation; });
    if (stopping_ || timer_generation_ != generation) continue;
    if (current_clock().tick_ms() < due) continue;
    hw_timer_fn fn = timer_fn_;
    // Disarmed before the call: the timer fires once, and a rearm made by the callback must
    // survive.
    timer_fn_ = nullptr;
    timer_due_ = 0;
    firing_ = true;
    // Released because the callback may call request_timer, which takes timer_m_.
    lk.unlock();
    KIRQL old = raise_irql(DISPATCH_LEVEL);
    fn(extension_);
    lower_irql(old);
    lk.lock();
    firing_ = false;
  }
}

void StorPortRequestComplete(void* ext, SRB* srb) { adapter::from_extension(ext)->complete(srb); }
void StorPortBusChangeDetected(void* ext, std::uint8_t) { adapter::from_extension(ext)->bus_change(); }
void StorPortRequestTimerCall(void* ext, hw_timer_fn fn, std::uint32_t microseconds) {
  adapter::from_extension(ext)->request_timer(fn, microseconds);
}
void* StorPortGetLogicalUnit(void* ext, std::uint8_t path, std::uint8_t target, std::uint8_t lun) {
  return adapter::from_extension(ext)->logical_unit(path, target, lun);
}

std::uint32_t StorPortGetSystemAddress(void*, SRB* srb, void** address) {
  // take() runs first, so a call for a request without a buffer uses up an injection count too.
  if (system_address_refusal.take() || !srb->data_buffer) {
    *address = nullptr;
    return STOR_STATUS_INVALID_PARAMETER;
  }
  *address = srb->data_buffer;
  return STOR_STATUS_SUCCESS;
}

std::uint32_t StorPortGetOriginalMdl(void*, SRB* srb, mdl** result) {
  if (original_mdl_refusal.take() || !srb->original_mdl) {
    *result = nullptr;
    return STOR_STATUS_INVALID_PARAMETER;
  }
  *result = srb->original_mdl;
  return STOR_STATUS_SUCCESS;
}

void* map_mdl(mdl* m) {
  // The null test comes first here, so a null mdl uses up no injection count.
  if (!m || mapping_failure.take()) return nullptr;
  return m->address;
}

void StorPortCompleteServiceIrp(void*, service_irp* irp) { ++irp->completions; }

void inject_system_address_refusal(std::int64_t s, std::int64_t f) { system_address_refusal.set(s, f); }
void inject_original_mdl_refusal(std::int64_t s, std::int64_t f) { original_mdl_refusal.set(s, f); }
void inject_mapping_failure(std::int64_t s, std::int64_t f) { mapping_failure.set(s, f); }

// ---- SCSI WMI library ----
void ScsiPortWmiPostProcess(wmi_request_context* rc, NTSTATUS status, std::uint32_t size) {
  rc->status = status;
  rc->return_size = size;
  rc->completed = true;
}

// Resets rc, checks the path's indexes against the registration, then calls the callback for the
// minor function. The callback returns true for a request left pending, so the result is inverted
// on return. Requests refused here are completed with an error status in rc and return true,
// without reaching the miniport.
bool ScsiPortWmiDispatchFunction(const wmi_lib_context* lib, std::uint8_t minor, void* ext,
                                 wmi_request_context* rc, wmi_data_path* path, std::uint32_t buffer_size,
                                 void* buffer) {
  *rc = wmi_request_context{minor, STATUS_SUCCESS, 0, buffer, buffer_size, false};
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  // Registration queries need no path, so they are answered before path is looked at.
  if (minor == IRP_MN_REGINFO) {
    const wchar_t* mof = nullptr;
    lib->query_reg_info(ext, rc, &mof);
    ScsiPortWmiPostProcess(rc, STATUS_SUCCESS, 0);
    return true;
  }
  if (!path || path->guid_index >= lib->guid_count) {
    ScsiPortWmiPostProcess(rc, STATUS_WMI_GUID_NOT_FOUND, 0);
    return true;
  }
  if (path->instance_index >= lib->guids[path->guid_index].instance_count) {
    ScsiPortWmiPostProcess(rc, STATUS_WMI_INSTANCE_NOT_FOUND, 0);
    return true;
  }
  bool pending = false;
  switch (minor) {
    case IRP_MN_QUERY_ALL_DATA:
    case IRP_MN_QUERY_SINGLE_INSTANCE: {
      std::uint32_t length = 0;
      pending = lib->query_data_block(ext, rc, path->guid_index, path->instance_index, 1, &length, buffer_size,
                                      bytes);
      break;
    }
    case IRP_MN_CHANGE_SINGLE_INSTANCE:
      if (!lib->set_data_block) {
        ScsiPortWmiPostProcess(rc, STATUS_INVALID_DEVICE_REQUEST, 0);
        return true;
      }
      pending = lib->set_data_block(ext, rc, path->guid_index, path->instance_index, buffer_size, bytes);
      break;
    case IRP_MN_EXECUTE_METHOD:
      if (!lib->execute_method) {
        ScsiPortWmiPostProcess(rc, STATUS_INVALID_DEVICE_REQUEST, 0);
        return true;
      }
      pending = lib->execute_method(ext, rc, path->guid_index, path->instance_index, path->method_id,
                                    path->input_size, buffer_size, bytes);
      break;
    default:
      ScsiPortWmiPostProcess(rc, STATUS_INVALID_DEVICE_REQUEST, 0);
      return true;
  }
  if (path) path->status = rc->status;
  return !pending;
}

// ---- registry ----
NTSTATUS RtlQueryRegistryValues(const std::wstring& registry_path, const wchar_t* subkey,
                                std::vector<registry_query_entry>& entries) {
  // What follows the prefix is relative to HKEY_LOCAL_MACHINE: "\Registry\Machine\System\X" with
  // subkey "Y" opens "System\X\Y". The match is case-sensitive.
  static const std::wstring prefix = L"\\Registry\\Machine\\";
  if (registry_path.size() < prefix.size() ||
      registry_path.compare(0, prefix.size(), prefix) != 0)
    return STATUS_OBJECT_NAME_NOT_FOUND;
  std::wstring path = registry_path.substr(prefix.size()) + L"\\" + subkey;
  HKEY key = nullptr;
  // On this failure the entries are left as they were, so found has meaning only after
  // STATUS_SUCCESS.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  for (auto& e : entries) {
    // A missing value or a type that doesn't fit leaves found false and the target untouched; the
    // query still succeeds.
    e.found = false;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, e.name, nullptr, &type, nullptr, &size) != 0) continue;
    std::vector<BYTE> data(size + 2);
    if (RegQueryValueExW(key, e.name, nullptr, &type, data.data(), &size) != 0) continue;
    if (!e.is_string && type == REG_DWORD && size == 4) {
      std::memcpy(e.number, data.data(), 4);
      e.found = true;
    } else if (e.is_string && (type == REG_SZ || type == REG_EXPAND_SZ)) {
      std::u16string text;
      // Joins little-endian byte pairs, so 0x41 0x00 gives 0x0041. It stops at the first null
      // unit, and an odd last byte is dropped.
      for (DWORD i = 0; i + 1 < size; i += 2) {
        char16_t c = char16_t(data[i] | data[i + 1] << 8);
        if (!c) break;
        text.push_back(c);
      }
      e.text->assign(text.begin(), text.end());
      e.found = true;
    }
  }
  RegCloseKey(key);
  return STATUS_SUCCESS;
}

// ---- disks ----
struct disk_device {
  std::atomic<int> refs{1};
  DWORD number = 0;
  std::unique_ptr<disks::backing_io> io;
};

namespace {
std::atomic<std::int64_t> device_count{0};
}

std::vector<std::wstring> IoGetDiskInterfaces() {
  std::vector<std::wstring> links;
  for (auto& d : disks::list_disks()) {
    if (d.cdrom || d.offline) continue;  // enabled disk devices only
    // A disk without a device instance is reached by its number's link.
    links.push_back(d.instance_id.empty() ? L"\\\\.\\PhysicalDrive" + std::to_wstring(d.number)
                                          : disks::disk_interface_path(d));
  }
  return links;
}

disk_device* open_disk_interface(const std::wstring& link) {
  auto entry = disks::resolve_disk_name(link);
  if (!entry) return nullptr;
  DWORD error = 0;
  auto io = disks::backing_io::open(entry->backing, entry->format, !entry->read_only, error);
  if (!io) return nullptr;
  auto* d = new disk_device;
  d->number = entry->number;
  d->io = std::move(io);
  device_count.fetch_add(1);
  return d;
}

void reference_device(disk_device* d) { d->refs.fetch_add(1); }

void dereference_device(disk_device* d) {
  if (d->refs.fetch_sub(1) == 1) {
    // Deleted before the count drops, so once devices_outstanding shows the drop, the backing io
    // is gone.
    delete d;
    device_count.fetch_sub(1);
  }
}

std::int64_t devices_outstanding() { return device_count.load(); }

NTSTATUS device_control(disk_device* d, std::uint32_t code, const void*, std::uint32_t, void* out,
                        std::uint32_t out_length) {
  if (current_irql() != PASSIVE_LEVEL) bug_check("synchronous request above passive level");
  if (code != IOCTL_STORAGE_GET_DEVICE_NUMBER) return STATUS_INVALID_DEVICE_REQUEST;
  if (out_length < sizeof(storage_device_number)) return STATUS_BUFFER_TOO_SMALL;
  storage_device_number n{7 /* FILE_DEVICE_DISK */, d->number, 0};
  std::memcpy(out, &n, sizeof n);
  return STATUS_SUCCESS;
}

NTSTATUS device_read(disk_device* d, std::uint64_t offset, void* buffer, std::uint32_t length) {
  if (current_irql() != PASSIVE_LEVEL) bug_check("synchronous request above passive level");
  std::size_t done = 0;
  // A short read is a failure too, though buffer may then hold part of the data.
  if (d->io->read(offset, buffer, length, done) != 0 || done != length) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

NTSTATUS device_write(disk_device* d, std::uint64_t offset, const void* buffer, std::uint32_t length) {
  if (current_irql() != PASSIVE_LEVEL) bug_check("synchronous request above passive level");
  if (d->io->write(offset, buffer, length) != 0) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

}  // namespace platform::storport

namespace platform::storport {
void StorPortNotifyWmiEvent(void* ext, std::uint8_t path_id, const char* guid, std::uint32_t flags,
                            const wchar_t* instance_name, const void* data, std::uint32_t size) {
  // Everything is copied into the record, so the caller's strings and data may go once this
  // returns. data must have size bytes; null text becomes an empty string.
  wmi_event_record r;
  r.guid = guid ? guid : "";
  r.flags = flags;
  r.instance_name = instance_name ? instance_name : L"";
  auto* b = static_cast<const std::uint8_t*>(data);
  r.data.assign(b, b + size);
  r.path_id = path_id;
  adapter::from_extension(ext)->add_wmi_event(std::move(r));
}
}  // namespace platform::storport
