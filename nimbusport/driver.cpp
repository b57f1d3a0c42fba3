// Driver entry, parameters, the driver-wide record and the adapter callbacks.
#include <cstring>
#include <new>

#include "nimbusport/miniport.hpp"
#include "tessel/common/trace_log.hpp"

namespace nimbusport {

using namespace platform::kernel;
using namespace platform::storport;

namespace {
nimbusport_globals* g_globals = nullptr;
std::uint8_t g_bitmap[256];  // the slot bitmap's buffer; 64 bits used
}  // namespace

nimbusport_globals* globals() { return g_globals; }

void trace(int level, const std::wstring& text) { tessel::trace_log(level, L"nimbusport: %s", text.c_str()); }

// ---- recursive spin lock ----
void recursive_spin_lock::init() {
  lock.init();
  saved_irql = 0;
  depth = 0;
  owner = nullptr;
}

void recursive_spin_lock::acquire() {
  void* me = current_thread();
  if (owner.load() == me) {
    depth.fetch_add(1);
    return;
  }
  KIRQL old;
  if (current_irql() < DISPATCH_LEVEL) {
    old = lock.acquire();
  } else {
    lock.acquire_at_dispatch();
    old = current_irql();
  }
  saved_irql = old;
  owner.store(me);
  depth.store(1);
}

void recursive_spin_lock::release() {
  if (owner.load() != current_thread()) return;
  if (depth.fetch_sub(1) != 1) return;
  KIRQL old = saved_irql;
  owner.store(nullptr);
  if (old >= DISPATCH_LEVEL)
    lock.release_from_dispatch();
  else
    lock.release(old);
}

// ---- slot bitmap ----
int take_lowest_free_slot() {
  for (int n = 0; n < max_luns; ++n) {
    if (!(g_bitmap[n / 8] & (1u << (n % 8)))) {
      g_bitmap[n / 8] |= std::uint8_t(1u << (n % 8));
      return n;
    }
  }
  return -1;
}
void clear_slot(int slot) { g_bitmap[slot / 8] &= std::uint8_t(~(1u << (slot % 8))); }
bool slot_taken(int slot) { return g_bitmap[slot / 8] & (1u << (slot % 8)); }

// ---- parameters ----
namespace {
void query_registry_parameters(const std::wstring& registry_path, nimbusport_globals* g) {
  g->InitiatorID = 7;
  g->MaxTransferLengthInMB = 4;
  g->MaxIOsPerLun = 250;
  g->VendorId = u"Orvane      ";
  g->ProductId = u"Virtual disk         ";
  g->ProductRevision = u"1688";
  std::uint32_t initiator = 0, transfer = 0, ios = 0;
  std::wstring vendor, product, revision;
  std::vector<registry_query_entry> entries = {
      {L"InitiatorID", false, &initiator, nullptr, false},
      {L"MaxTransferLengthInMB", false, &transfer, nullptr, false},
      {L"MaxIOsPerLun", false, &ios, nullptr, false},
      {L"VendorId", true, nullptr, &vendor, false},
      {L"ProductId", true, nullptr, &product, false},
      {L"ProductRevision", true, nullptr, &revision, false},
  };
  if (!nt_success(RtlQueryRegistryValues(registry_path, L"Parameters", entries))) return;
  auto u16 = [](const std::wstring& w) {
    std::u16string s;
    for (wchar_t c : w) s.push_back(char16_t(c));
    return s;
  };
  if (entries[0].found) g->InitiatorID = initiator;
  if (entries[1].found) {
    // Unbounded in the key; the port's maximum transfer is 32-bit.
    g->MaxTransferLengthInMB = transfer < 1 ? 1 : transfer > 64 ? 64 : transfer;
  }
  if (entries[2].found) g->MaxIOsPerLun = ios;
  if (entries[3].found) g->VendorId = u16(vendor);
  if (entries[4].found) g->ProductId = u16(product);
  if (entries[5].found) g->ProductRevision = u16(revision);
}

void copy_identity(char* to, std::size_t max, const std::u16string& from) {
  std::size_t n = from.size() < max ? from.size() : max;
  for (std::size_t i = 0; i < n; ++i) to[i] = char(from[i] & 0xFF);
  to[n] = 0;
}
}  // namespace

NTSTATUS driver_entry(driver_object* driver, const std::wstring& registry_path) {
  // The driver-wide record lives as long as the driver: a later adapter
  // finds it again.
  bool fresh = false;
  if (!g_globals) {
    void* p = pool_allocate(sizeof(nimbusport_globals), pool_tag);
    if (!p) return STATUS_INSUFFICIENT_RESOURCES;
    g_globals = new (p) nimbusport_globals();
    g_globals->adapter_lock.init();
    list_init(&g_globals->adapters);
    fresh = true;
  }
  g_globals->driver_object = driver;
  query_registry_parameters(registry_path, g_globals);

  virtual_initialization_data init;
  init.initialize = hw_initialize;
  init.start_io = hw_start_io;
  init.find_adapter = hw_find_adapter;
  init.reset_bus = [](void*, std::uint32_t) { return true; };
  init.adapter_control = hw_adapter_control;
  init.free_adapter_resources = hw_free_adapter_resources;
  init.process_service_request = hw_process_service_request;
  init.device_extension_size = sizeof(nimbusport_adapter);
  init.unit_extension_size = sizeof(nimbusport_unit);
  init.srb_extension_size = 32;
  NTSTATUS status = StorPortInitialize(driver, registry_path, init);
  if (nt_success(status)) {
    std::memset(g_bitmap, 0, sizeof g_bitmap);
  } else if (fresh) {
    g_globals->~nimbusport_globals();
    pool_free(g_globals);
    g_globals = nullptr;
  }
  return status;
}

// The driver's unload: releases the driver-wide record.
void driver_unload() {
  if (!g_globals) return;
  g_globals->~nimbusport_globals();
  pool_free(g_globals);
  g_globals = nullptr;
}

bool hw_initialize(void*) { return true; }

std::uint32_t hw_find_adapter(void* ext, void*, void*, void*, const char*, port_configuration* config, bool* again) {
  auto* a = static_cast<nimbusport_adapter*>(ext);
  nimbusport_globals* g = g_globals;
  a->globals = g;
  a->max_transfer_blocks = g->MaxTransferLengthInMB * 2048;
  list_init(&a->served_units);
  list_init(&a->luns);
  a->lun_lock.init();
  a->served_units_mutex.init();
  a->InitiatorID = std::uint8_t(g->InitiatorID);
  a->driver_object = g->driver_object;
  copy_identity(a->vendor_id, 8, g->VendorId);
  copy_identity(a->product_id, 16, g->ProductId);
  copy_identity(a->product_revision, 4, g->ProductRevision);

  config->virtual_device = true;
  config->wmi_data_provider = true;
  config->alignment_mask = 3;
  config->caches_data = false;
  config->maximum_number_of_targets = 8;
  config->number_of_buses = 1;
  config->maximum_transfer_length = a->max_transfer_blocks * 512;
  config->full_duplex = true;
  config->scatter_gather = true;
  config->max_number_of_io = 1000;
  config->max_ios_per_lun = g->MaxIOsPerLun;

  g->adapter_lock.acquire();
  list_insert_tail(&g->adapters, &a->link);
  g->adapter_count.fetch_add(1);
  g->adapter_lock.release();
  g->control_mutex.init();

  init_wmi_context(a);
  *again = false;
  StorPortRequestTimerCall(ext, hw_timer, 30000000);
  return SP_RETURN_FOUND;
}

int hw_adapter_control(void* ext, int control_type, void* parameters) {
  auto* a = static_cast<nimbusport_adapter*>(ext);
  a->last_control_type = std::uint8_t(control_type);
  if (control_type == ScsiQuerySupportedControlTypes) {
    auto* list = static_cast<supported_control_types*>(parameters);
    if (list)
      for (std::uint32_t t = 0; t <= ScsiSetRunningConfig && t < list->max_control_type; ++t)
        list->supported[t] = true;
  } else if (control_type == ScsiStopAdapter) {
    mutex_scope m(a->served_units_mutex);
    for (list_entry* e = a->served_units.flink; e != &a->served_units; e = e->flink) {
      auto* u = NIMBUSPORT_RECORD(nimbusport_unit, e, link);
      lock_scope l(u->lock);
      u->removing = 1;
    }
  }
  return 0;
}

void hw_free_adapter_resources(void* ext) {
  auto* a = static_cast<nimbusport_adapter*>(ext);
  nimbusport_globals* g = a->globals;
  if (!g) return;
  g->adapter_lock.acquire();
  list_remove(&a->link);
  g->adapter_count.fetch_sub(1);
  g->adapter_lock.release();

  {
    lock_scope l(a->lun_lock);
    for (list_entry* e = a->luns.flink; e != &a->luns; e = e->flink) {
      auto* lun = NIMBUSPORT_RECORD(nimbusport_lun, e, link);
      if (lun->unit) {
        lock_scope ul(lun->unit->lock);
        lun->unit->removing = 1;
      }
    }
  }
  list_entry requests;
  list_init(&requests);
  {
    mutex_scope m(a->served_units_mutex);
    while (!list_empty(&a->served_units)) {
      auto* u = NIMBUSPORT_RECORD(nimbusport_unit, list_remove_head(&a->served_units), link);
      u->in_served_list = 0;
      mutex_scope pm(u->pending_mutex);
      mutex_scope im(u->inflight_mutex);
      list_append_all(&requests, &u->pending);
      list_append_all(&requests, &u->inflight);
    }
  }
  fail_served_requests(a, &requests);

  for (;;) {
    nimbusport_lun* lun = nullptr;
    {
      lock_scope l(a->lun_lock);
      if (!list_empty(&a->luns)) {
        lun = NIMBUSPORT_RECORD(nimbusport_lun, a->luns.flink, link);
        lun->retired = 1;
      }
    }
    if (!lun) break;
    if (lun->unit) {
      lock_scope ul(lun->unit->lock);
      lun->unit->lun = nullptr;
      lun->unit->event = nullptr;
    }
    release_lun_record(a, lun);
  }
  StorPortRequestTimerCall(ext, hw_timer, 0);
  a->globals = nullptr;  // the driver-wide record stays for the driver's life
}

void hw_timer(void* ext) {
  auto* a = static_cast<nimbusport_adapter*>(ext);
  nimbusport_work* w = allocate_work(a, work_watchdog);
  if (!w) {
    trace(1, L"no memory for the watchdog; it stops");
    return;
  }
  if (!queue_work(w)) {
    trace(1, L"no work item for the watchdog; it stops");
    free_work(w);
  }
}

namespace {
void queue_reset(nimbusport_adapter* a, SRB* srb, bool whole_target, std::uint8_t status) {
  nimbusport_work* w = allocate_work(a, work_reset);
  if (!w) {
    trace(1, L"no memory for a reset");
    return;
  }
  w->target_id = srb->target_id;
  w->lun = srb->lun;
  w->whole_target = whole_target;
  w->status = status;
  if (!queue_work(w)) {
    trace(1, L"no work item for a reset");
    free_work(w);
  }
}
}  // namespace

bool hw_start_io(void* ext, SRB* srb) {
  auto* a = static_cast<nimbusport_adapter*>(ext);
  a->srb_count.fetch_add(1);
  bool pending = false;
  std::uint8_t status = SRB_STATUS_INVALID_REQUEST;
  switch (srb->function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
      status = scsi_execute(a, srb, &pending);
      break;
    case SRB_FUNCTION_IO_CONTROL:
      status = SRB_STATUS_INVALID_REQUEST;
      break;
    case SRB_FUNCTION_RESET_DEVICE:
      // The outstanding requests leave the unit's lists before they are
      // completed, each once, at passive level.
      queue_reset(a, srb, true, SRB_STATUS_TIMEOUT);
      status = SRB_STATUS_SUCCESS;
      break;
    case SRB_FUNCTION_RESET_LOGICAL_UNIT:
      queue_reset(a, srb, false, SRB_STATUS_BUSY);
      status = SRB_STATUS_SUCCESS;
      break;
    case SRB_FUNCTION_SHUTDOWN:
    case SRB_FUNCTION_POWER:
      status = SRB_STATUS_SUCCESS;
      break;
    case SRB_FUNCTION_WMI:
      a->wmi_srb_count.fetch_add(1);
      status = handle_wmi_srb(a, srb);
      break;
    case SRB_FUNCTION_PNP:
      if (srb->pnp_action == StorRemoveDevice) {
        status = SRB_STATUS_BAD_FUNCTION;
      } else if (srb->pnp_action == StorQueryCapabilities) {
        if (srb->data_buffer) std::memset(srb->data_buffer, 0, srb->data_transfer_length);
        if (srb->data_buffer && srb->data_transfer_length >= sizeof(device_capabilities)) {
          auto* c = static_cast<device_capabilities*>(srb->data_buffer);
          c->flags |= CAPABILITY_REMOVABLE;
          c->flags &= ~CAPABILITY_SURPRISE_REMOVAL_OK;
        }
        status = SRB_STATUS_SUCCESS;
      } else {
        status = SRB_STATUS_SUCCESS;
      }
      break;
    default:
      trace(2, L"unknown request function " + std::to_wstring(srb->function));
      status = SRB_STATUS_INVALID_REQUEST;
  }
  if (!pending) {
    srb->srb_status = status;
    StorPortRequestComplete(ext, srb);
  }
  return true;
}

void hw_process_service_request(void* ext, service_irp* irp) {
  auto* a = static_cast<nimbusport_adapter*>(ext);
  if (irp->major_function == IRP_MJ_DEVICE_CONTROL) {
    irp->status = dispatch_control_request(a, irp);
  } else {
    irp->status = STATUS_INVALID_DEVICE_REQUEST;
    irp->information = 0;
  }
  StorPortCompleteServiceIrp(ext, irp);
}

}  // namespace nimbusport
