// The LUN table and the control codes.
#include <atomic>
#include <cstring>
#include <thread>
#include <utility>

#include "nimbusport/miniport.hpp"
#include "platform/clock.hpp"

namespace nimbusport {

using namespace platform::kernel;
using namespace platform::storport;

namespace {
std::atomic<std::uint32_t> g_serial{0};

std::uint32_t next_serial() {
  std::uint32_t s;
  do s = g_serial.fetch_add(1) + 1;
  while (s == 0);
  return s;
}

std::uint32_t get32(const std::uint8_t* b, std::size_t off) {
  std::uint32_t v;
  std::memcpy(&v, b + off, 4);
  return v;
}
std::uint64_t get64(const std::uint8_t* b, std::size_t off) {
  std::uint64_t v;
  std::memcpy(&v, b + off, 8);
  return v;
}
void put16(std::uint8_t* b, std::size_t off, std::uint16_t v) { std::memcpy(b + off, &v, 2); }
void put32(std::uint8_t* b, std::size_t off, std::uint32_t v) { std::memcpy(b + off, &v, 4); }
void put64(std::uint8_t* b, std::size_t off, std::uint64_t v) { std::memcpy(b + off, &v, 8); }

// The name field at offset 4: at most 40 UTF-16 characters.
void read_name(const std::uint8_t* b, char16_t (&name)[40]) {
  std::memset(name, 0, sizeof name);
  for (int i = 0; i < 40; ++i) {
    char16_t c = char16_t(b[4 + 2 * i] | b[5 + 2 * i] << 8);
    if (!c) break;
    name[i] = c;
  }
}

// The name in UTF-8 into 40 zero-filled bytes; STATUS_BUFFER_TOO_SMALL when
// it does not fit (a lone surrogate becomes U+FFFD).
NTSTATUS name_to_utf8(const char16_t (&name)[40], std::uint8_t (&out)[40]) {
  std::memset(out, 0, sizeof out);
  std::size_t n = 0;
  auto put = [&](std::uint8_t c) {
    if (n >= sizeof out) return false;
    out[n++] = c;
    return true;
  };
  for (int i = 0; i < 40 && name[i]; ++i) {
    std::uint32_t cp = name[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < 40 && name[i + 1] >= 0xDC00 && name[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (name[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    bool ok;
    if (cp < 0x80) {
      ok = put(std::uint8_t(cp));
    } else if (cp < 0x800) {
      ok = put(std::uint8_t(0xC0 | cp >> 6)) && put(std::uint8_t(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      ok = put(std::uint8_t(0xE0 | cp >> 12)) && put(std::uint8_t(0x80 | ((cp >> 6) & 0x3F))) &&
           put(std::uint8_t(0x80 | (cp & 0x3F)));
    } else {
      ok = put(std::uint8_t(0xF0 | cp >> 18)) && put(std::uint8_t(0x80 | ((cp >> 12) & 0x3F))) &&
           put(std::uint8_t(0x80 | ((cp >> 6) & 0x3F))) && put(std::uint8_t(0x80 | (cp & 0x3F)));
    }
    if (!ok) {
      std::memset(out, 0, sizeof out);
      return STATUS_BUFFER_TOO_SMALL;
    }
  }
  return STATUS_SUCCESS;
}

std::uint64_t lun_handle(const nimbusport_lun* lun) {
  return std::uint64_t(lun->serial) << 32 | std::uint32_t(lun->TargetId * 8 + lun->Lun);
}

NTSTATUS create_lun(nimbusport_adapter* a, const char16_t (&name)[40], std::uint32_t size_mib, event_object* event,
                    const std::uint8_t (&utf8)[40], std::uint8_t mode, disk_device* disk,
                    const std::uint8_t* overlay, std::uint32_t overlay_length, std::uint64_t owner,
                    nimbusport_lun** out) {
  int slot;
  {
    lock_scope l(a->lun_lock);
    slot = take_lowest_free_slot();
  }
  if (slot < 0) return STATUS_INSUFFICIENT_RESOURCES;
  std::uint8_t target = std::uint8_t(slot / 8), lun_number = std::uint8_t(slot % 8);
  if (StorPortGetLogicalUnit(a, 0, target, lun_number)) {
    trace(2, L"slot " + std::to_wstring(slot) + L" still has a logical unit; it stays taken");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  auto give_back = [&] {
    lock_scope l(a->lun_lock);
    clear_slot(slot);
  };
  auto* lun = static_cast<nimbusport_lun*>(pool_allocate(sizeof(nimbusport_lun), pool_tag));
  if (!lun) {
    give_back();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::memcpy(lun->name, name, sizeof lun->name);
  std::memcpy(lun->utf8_name, utf8, sizeof lun->utf8_name);
  lun->size_mib = size_mib;
  lun->PathId = 0;
  lun->TargetId = target;
  lun->Lun = lun_number;
  lun->device_type = 0;
  lun->mode = mode;
  lun->event = event;
  lun->owner = owner;
  if (disk) {
    if (overlay_length == 0) {
      pool_free(lun);
      give_back();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    lun->overlay = static_cast<std::uint8_t*>(pool_allocate(overlay_length, pool_tag));
    if (!lun->overlay) {
      pool_free(lun);
      give_back();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(lun->overlay, overlay, overlay_length);
    lun->overlay_length = overlay_length;
    lun->disk = disk;
  }
  lun->serial = next_serial();
  lun->created = query_tick_count();
  {
    lock_scope l(a->lun_lock);
    list_insert_tail(&a->luns, &lun->link);
    a->lun_count.fetch_add(1);
  }
  StorPortBusChangeDetected(a, 0);
  *out = lun;
  return STATUS_SUCCESS;
}

disk_device* open_disk_by_number(std::uint32_t number) {
  disk_device* found = nullptr;
  for (auto& link : IoGetDiskInterfaces()) {
    disk_device* d = open_disk_interface(link);
    if (!d) continue;
    storage_device_number n{};
    if (nt_success(device_control(d, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &n, sizeof n)) &&
        n.device_number == number) {
      found = d;
      break;
    }
    dereference_device(d);
  }
  return found;
}

// The LUN a handle names, only while the LUN in that slot has that serial.
nimbusport_lun* lun_by_handle(nimbusport_adapter* a, std::uint64_t handle) {
  std::uint32_t slot = std::uint32_t(handle), serial = std::uint32_t(handle >> 32);
  if (slot >= max_luns || serial == 0) return nullptr;
  for (list_entry* e = a->luns.blink; e != &a->luns; e = e->blink) {
    auto* lun = NIMBUSPORT_RECORD(nimbusport_lun, e, link);
    if (std::uint32_t(lun->TargetId * 8 + lun->Lun) == slot && lun->serial == serial) return lun;
  }
  return nullptr;
}

NTSTATUS list_luns(nimbusport_adapter* a, service_irp* irp) {
  auto* b = static_cast<std::uint8_t*>(irp->system_buffer);
  std::uint64_t out_length = irp->output_length;
  std::uint32_t count = 0;
  bool all = true;
  put32(b, 0, 0);
  {
    lock_scope l(a->lun_lock);
    for (list_entry* e = a->luns.blink; e != &a->luns; e = e->blink) {
      auto* lun = NIMBUSPORT_RECORD(nimbusport_lun, e, link);
      std::uint64_t at = list_header_size + std::uint64_t(lun_info_size) * count;
      if (at + lun_info_size > out_length) {
        all = false;
        break;
      }
      std::uint8_t* p = b + at;
      std::memset(p, 0, lun_info_size);
      for (int i = 0; i < 40; ++i) put16(p, 2 * i, lun->name[i]);
      put16(p, 80, 1);
      put16(p, 82, lun->PathId);
      put16(p, 84, lun->TargetId);
      put16(p, 86, lun->Lun);
      put32(p, 88, lun->size_mib);
      p[92] = lun->mode;
      put64(p, 96, lun_handle(lun));
      ++count;
    }
  }
  put32(b, 0, count);
  irp->information = list_header_size + std::uint64_t(lun_info_size) * count;
  return all ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

}  // namespace

bool find_lun_by_name(nimbusport_adapter* a, const char16_t* name, nimbusport_lun** out) {
  lock_scope l(a->lun_lock);
  for (list_entry* e = a->luns.blink; e != &a->luns; e = e->blink) {
    auto* lun = NIMBUSPORT_RECORD(nimbusport_lun, e, link);
    if (std::memcmp(lun->name, name, sizeof lun->name) == 0) {
      if (out) *out = lun;
      return true;
    }
  }
  return false;
}

void release_lun_record(nimbusport_adapter* a, nimbusport_lun* lun) {
  platform::kernel::event_object* event;
  {
    lock_scope l(a->lun_lock);
    lun->retired = 1;
    a->lun_count.fetch_sub(1);
    clear_slot(lun->TargetId * 8 + lun->Lun);
    list_remove(&lun->link);
    event = std::exchange(lun->event, nullptr);
  }
  if (event) {
    event->set();
    event->dereference();
  }
  if (lun->disk) dereference_device(lun->disk);
  if (lun->overlay) pool_free(lun->overlay);
  pool_free(lun);
}

lun_removal claim_removal(nimbusport_adapter*, nimbusport_lun* lun) {
  lun_removal r;
  // Retired: another remover has it, and may have let the record go once
  // the LUN lock is let go.
  if (lun->retired) return r;
  r.lun = lun;
  r.unit = lun->unit;
  if (!r.unit) {
    lun->retired = 1;
    return r;
  }
  lock_scope ul(r.unit->lock);
  if (r.unit->removing) return {};
  r.unit->removing = 1;
  return r;
}

void finish_removal(nimbusport_adapter* a, const lun_removal& r) {
  if (!r.lun) return;
  if (!r.unit) {
    release_lun_record(a, r.lun);
    StorPortBusChangeDetected(a, 0);
    return;
  }
  nimbusport_unit* unit = r.unit;
  nimbusport_work* w = allocate_work(a, work_remove);
  if (!w) {
    trace(1, L"no memory to remove a LUN");
    return;
  }
  w->unit = unit;
  if (!queue_work(w)) {
    trace(1, L"no work item to remove a LUN");
    free_work(w);
  }
}

void free_lun(nimbusport_adapter* a, nimbusport_unit* unit) {
  nimbusport_lun* lun;
  {
    lock_scope ul(unit->lock);
    unit->removing = 1;
    lun = unit->lun;
    unit->lun = nullptr;
    unit->event = nullptr;
  }
  // An exchange call or a read or write that found the unit before it was
  // marked finishes first; later ones see the mark.
  while (unit->exchanges.load() != 0) std::this_thread::yield();
  list_entry requests;
  list_init(&requests);
  {
    // Both lists at once, so that no exchange moves a request between them
    // unseen.
    mutex_scope pm(unit->pending_mutex);
    mutex_scope im(unit->inflight_mutex);
    list_append_all(&requests, &unit->inflight);
    list_append_all(&requests, &unit->pending);
  }
  {
    mutex_scope m(a->served_units_mutex);
    if (unit->in_served_list) {
      list_remove(&unit->link);
      unit->in_served_list = 0;
    }
  }
  fail_served_requests(a, &requests);
  if (!lun) return;
  {
    lock_scope l(a->lun_lock);
    lun->unit = nullptr;
    lun->retired = 1;
  }
  // An exchange call that took the unit from the record just before it was
  // let go (it counts itself under the LUN lock, sees the mark and leaves)
  // ends before the record goes: once it has, the port's next scan finds no
  // LUN at the address and frees the unit, so nothing of the unit is touched
  // from here on.
  while (unit->exchanges.load() != 0) std::this_thread::yield();
  release_lun_record(a, lun);
  StorPortBusChangeDetected(a, 0);
}

NTSTATUS dispatch_control_request(nimbusport_adapter* a, service_irp* irp) {
  irp->information = 0;
  if (irp->io_control_code != IOCTL_MINIPORT_PROCESS_SERVICE_IRP) return STATUS_INVALID_DEVICE_REQUEST;
  if (!irp->system_buffer || irp->input_length < 4) return STATUS_INVALID_PARAMETER;
  auto* b = static_cast<std::uint8_t*>(irp->system_buffer);
  const std::uint64_t in = irp->input_length, out = irp->output_length;
  nimbusport_globals* g = a->globals;
  if (!g) return STATUS_INVALID_DEVICE_STATE;
  std::uint32_t code = get32(b, 0);
  char16_t name[40];
  std::uint8_t utf8[40];
  auto name_ok = [&] {
    read_name(b, name);
    return name[0] != 0;
  };
  switch (code) {
    case NIMBUSPORT_CTL_REMOVE_LUN: {
      if (in < lun_request_size || !name_ok()) return STATUS_INVALID_PARAMETER;
      mutex_scope m(g->control_mutex);
      lun_removal r;
      {
        // Found and claimed under one hold of the LUN lock: the watchdog
        // may remove the same LUN at any instant.
        lock_scope l(a->lun_lock);
        nimbusport_lun* lun;
        if (!find_lun_by_name(a, name, &lun)) return STATUS_OBJECT_NAME_NOT_FOUND;
        r = claim_removal(a, lun);
      }
      finish_removal(a, r);
      return STATUS_SUCCESS;
    }
    case NIMBUSPORT_CTL_LIST_LUNS: {
      if (out < list_header_size + lun_info_size) return STATUS_INVALID_PARAMETER;
      mutex_scope m(g->control_mutex);
      return list_luns(a, irp);
    }
    case NIMBUSPORT_CTL_ATTACH_DISK: {
      if (in < 100) return STATUS_INVALID_PARAMETER;
      std::uint64_t overlay_length = get32(b, 92);
      if (in < 96 + overlay_length || !name_ok()) return STATUS_INVALID_PARAMETER;
      std::uint32_t size_mib = get32(b, 84);
      if (size_mib == 0) return STATUS_INVALID_PARAMETER;
      NTSTATUS s = name_to_utf8(name, utf8);
      if (!nt_success(s)) return s;
      disk_device* disk = open_disk_by_number(get32(b, 88));
      if (!disk) return STATUS_INVALID_PARAMETER;
      mutex_scope m(g->control_mutex);
      if (find_lun_by_name(a, name, nullptr)) {
        dereference_device(disk);
        return STATUS_DEVICE_ALREADY_ATTACHED;
      }
      nimbusport_lun* lun;
      s = create_lun(a, name, size_mib, nullptr, utf8, 0, disk, b + 96, std::uint32_t(overlay_length),
                     irp->requestor, &lun);
      if (!nt_success(s)) dereference_device(disk);
      return s;
    }
    case NIMBUSPORT_CTL_DETACH_DISK: {
      if (in < 88 || !name_ok()) return STATUS_INVALID_PARAMETER;
      bool write_back = b[84] == 1;
      mutex_scope m(g->control_mutex);
      nimbusport_lun* lun;
      if (!find_lun_by_name(a, name, &lun)) return STATUS_OBJECT_NAME_NOT_FOUND;
      if (!lun->disk) return STATUS_OBJECT_TYPE_MISMATCH;
      if (!write_back) {
        lun_removal r;
        {
          lock_scope l(a->lun_lock);
          if (!find_lun_by_name(a, name, &lun)) return STATUS_SUCCESS;
          r = claim_removal(a, lun);
        }
        finish_removal(a, r);
        return STATUS_SUCCESS;
      }
      nimbusport_unit* unit;
      {
        lock_scope l(a->lun_lock);
        unit = lun->unit;
      }
      bool queue = true;
      if (unit) {
        lock_scope ul(unit->lock);
        if (unit->removing) queue = false;  // under way already: only wait
      }
      if (queue) {
        nimbusport_work* w = allocate_work(a, work_write_back_and_remove);
        if (!w) return STATUS_INSUFFICIENT_RESOURCES;
        w->unit = unit ? static_cast<void*>(unit) : static_cast<void*>(lun);
        if (unit) {
          lock_scope ul(unit->lock);
          unit->removing = 1;
        }
        if (!queue_work(w)) {
          free_work(w);
          if (unit) {
            lock_scope ul(unit->lock);
            unit->removing = 0;
          }
          return STATUS_INSUFFICIENT_RESOURCES;
        }
      }
      while (find_lun_by_name(a, name, nullptr)) platform::current_clock().sleep_ms(queue ? 10 : 1000);
      return STATUS_SUCCESS;
    }
    case NIMBUSPORT_CTL_CREATE_SERVED_LUN: {
      if (in < lun_request_size || !name_ok()) return STATUS_INVALID_PARAMETER;
      // The handle must reach its caller.
      if (out < served_lun_reply_size) return STATUS_BUFFER_TOO_SMALL;
      std::uint32_t size_mib = get32(b, 84);
      if (size_mib == 0) return STATUS_INVALID_PARAMETER;
      if (!irp->handles) return STATUS_INVALID_HANDLE;
      NTSTATUS s;
      event_object* event = irp->handles->reference_event(get64(b, 88), s);
      if (!event) return s;
      s = name_to_utf8(name, utf8);
      if (!nt_success(s)) {
        event->dereference();
        return s;
      }
      std::uint8_t mode = b[96];
      mutex_scope m(g->control_mutex);
      if (find_lun_by_name(a, name, nullptr)) {
        event->dereference();
        return STATUS_DEVICE_ALREADY_ATTACHED;
      }
      nimbusport_lun* lun;
      s = create_lun(a, name, size_mib, event, utf8, mode, nullptr, nullptr, 0, irp->requestor, &lun);
      if (!nt_success(s)) {
        event->dereference();
        return s;
      }
      put16(b, 0, lun->PathId);
      put16(b, 2, lun->TargetId);
      put16(b, 4, lun->Lun);
      put32(b, 8, a->max_transfer_blocks * 512);
      put64(b, 16, lun_handle(lun));
      irp->information = served_lun_reply_size;
      return STATUS_SUCCESS;
    }
    case NIMBUSPORT_CTL_GET_REQUEST:
    case NIMBUSPORT_CTL_COMPLETE_AND_GET_REQUEST: {
      if (in < 32) return STATUS_INVALID_PARAMETER;
      nimbusport_unit* unit;
      {
        lock_scope l(a->lun_lock);
        nimbusport_lun* lun = lun_by_handle(a, get64(b, 8));
        // Only the connection that created the LUN serves it.
        if (!lun || lun->owner != irp->requestor) return STATUS_OBJECT_NAME_NOT_FOUND;
        unit = lun->unit;
        if (unit) unit->exchanges.fetch_add(1);
      }
      if (!unit) {
        put32(b, 4, kind_none);
        return STATUS_SUCCESS;
      }
      NTSTATUS s;
      if (unit->removing) {
        s = STATUS_OBJECT_NAME_NOT_FOUND;
      } else {
        unit->last_poll = query_tick_count();
        s = exchange(a, unit, irp);
      }
      unit->exchanges.fetch_sub(1);
      return s;
    }
    case NIMBUSPORT_CTL_PROBE:
      return STATUS_SUCCESS;
    default:
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

}  // namespace nimbusport
