// The I/O path: work items for reads, writes, removals and the watchdog;
// served requests and their exchange with the serving process; the
// disk-backed path behind the header overlay.
#include <atomic>
#include <cstring>
#include <thread>

#include "nimbusport/miniport.hpp"

namespace nimbusport {

using namespace platform::kernel;
using namespace platform::storport;

namespace {
std::atomic<std::uint32_t> g_request_number{0xFFFFFFFE};

void put32(std::uint8_t* b, std::size_t off, std::uint32_t v) { std::memcpy(b + off, &v, 4); }
void put64(std::uint8_t* b, std::size_t off, std::uint64_t v) { std::memcpy(b + off, &v, 8); }
std::uint32_t get32(const std::uint8_t* b, std::size_t off) {
  std::uint32_t v;
  std::memcpy(&v, b + off, 4);
  return v;
}

nimbusport_work* work_of(list_entry* e) { return NIMBUSPORT_RECORD(nimbusport_work, e, link); }
nimbusport_served_request* request_of(list_entry* e) { return NIMBUSPORT_RECORD(nimbusport_served_request, e, link); }

void free_request(nimbusport_served_request* r) { pool_free(r); }

// The mapped data buffer of a request: its original MDL's system address.
// Null when it cannot be had (refused MDL query included).
void* mapped_buffer(nimbusport_adapter* a, SRB* srb) {
  mdl* m = nullptr;
  if (StorPortGetOriginalMdl(a, srb, &m) != STOR_STATUS_SUCCESS || !m) return nullptr;
  return m->mapped ? m->address : map_mdl(m);
}

void lun_work_item(void* device_object, void* context, io_work_item* item);

void add_to_served_units(nimbusport_adapter* a, nimbusport_unit* unit) {
  mutex_scope m(a->served_units_mutex);
  if (!unit->in_served_list && !unit->removing) {
    list_insert_tail(&a->served_units, &unit->link);
    unit->in_served_list = 1;
  }
}

void served_read_write(nimbusport_adapter* a, nimbusport_unit* unit, nimbusport_work* w) {
  w->limit_block = w->first_block + a->max_transfer_blocks;
  {
    mutex_scope pm(unit->pending_mutex);
    // Checked under the pending mutex: a removal takes the lists under it.
    if (unit->removing) {
      fail_srb(a, w->srb);
      free_work(w);
      return;
    }
    if (unit->mode == 1) {
      for (list_entry* e = unit->pending.blink; e != &unit->pending; e = e->blink) {
        if (merge_served_request(unit, w, request_of(e))) return;
      }
    }
    auto* r = static_cast<nimbusport_served_request*>(pool_allocate(sizeof(nimbusport_served_request), pool_tag));
    if (!r) {
      trace(1, L"no memory for a served request");
      fail_srb(a, w->srb);
      free_work(w);
      return;
    }
    r->number = g_request_number.fetch_add(1) + 1;
    list_init(&r->contexts);
    list_insert_tail(&r->contexts, &w->link);
    r->first_block = w->first_block;
    r->end_block = w->end_block;
    r->limit_block = w->limit_block;
    r->length = w->srb->data_transfer_length;
    r->is_write = w->kind == work_write ? 1 : 0;
    list_insert_tail(&unit->pending, &r->link);
    if (unit->event) unit->event->set();
  }
  add_to_served_units(a, unit);
}

void disk_read_write(nimbusport_adapter* a, nimbusport_lun* lun, nimbusport_work* w) {
  SRB* srb = w->srb;
  std::uint64_t offset = w->first_block * 512;
  std::uint32_t length = srb->data_transfer_length;
  std::uint8_t* bounce = length ? static_cast<std::uint8_t*>(pool_allocate(length, pool_tag)) : nullptr;
  auto* data = static_cast<std::uint8_t*>(mapped_buffer(a, srb));
  std::uint8_t status = SRB_STATUS_SUCCESS;
  if (!bounce || !data) {
    status = SRB_STATUS_ERROR;
  } else {
    std::uint32_t in_overlay = 0;
    if (offset < lun->overlay_length) {
      std::uint64_t room = lun->overlay_length - offset;
      in_overlay = room < length ? std::uint32_t(room) : length;
    }
    if (w->kind == work_read) {
      if (in_overlay) std::memcpy(data, lun->overlay + offset, in_overlay);
      if (in_overlay < length) {
        NTSTATUS s = device_read(lun->disk, offset + in_overlay, bounce, length - in_overlay);
        if (nt_success(s))
          std::memcpy(data + in_overlay, bounce, length - in_overlay);
        else
          status = SRB_STATUS_ERROR;
      }
    } else {
      if (in_overlay) std::memcpy(lun->overlay + offset, data, in_overlay);
      if (in_overlay < length) {
        std::memcpy(bounce, data + in_overlay, length - in_overlay);
        if (!nt_success(device_write(lun->disk, offset + in_overlay, bounce, length - in_overlay)))
          status = SRB_STATUS_ERROR;
      }
    }
  }
  if (bounce) pool_free(bounce);
  fail_srb(a, srb, status);
  free_work(w);
}

void watchdog(nimbusport_adapter* a) {
  std::uint32_t increment = query_time_increment();
  std::uint64_t ticks_120 = 1200000000ull / increment, ticks_30 = 300000000ull / increment;
  std::uint64_t now = query_tick_count();
  lun_removal expired;
  {
    // Chosen and claimed under one hold of the LUN lock: a REMOVE_LUN of
    // the same LUN at the same instant either claimed it first (it is
    // skipped) or finds it claimed.
    lock_scope l(a->lun_lock);
    for (list_entry* e = a->luns.blink; e != &a->luns; e = e->blink) {
      auto* lun = NIMBUSPORT_RECORD(nimbusport_lun, e, link);
      if (lun->disk || lun->retired) continue;
      nimbusport_unit* unit = lun->unit;
      bool due = false;
      if (!unit) {
        due = now - lun->created > ticks_30;
      } else if (!unit->removing && now - unit->last_poll.load() > ticks_120) {
        due = true;
      }
      if (due) expired = claim_removal(a, lun);
      if (expired.lun) break;
    }
  }
  // The adapter is going: its end lets every record go.
  if (a->globals == nullptr) return;
  if (expired.lun) {
    trace(2, L"a served disk stopped polling; it is removed");
    finish_removal(a, expired);
    StorPortRequestTimerCall(a, hw_timer, 1000000);
  } else {
    StorPortRequestTimerCall(a, hw_timer, 30000000);
  }
}

void write_back_and_remove(nimbusport_adapter* a, nimbusport_work* w) {
  // The context names the unit, or the LUN when it was not bound then; it
  // may have been bound since.
  nimbusport_unit* unit = nullptr;
  nimbusport_lun* lun = nullptr;
  {
    lock_scope l(a->lun_lock);
    for (list_entry* e = a->luns.flink; e != &a->luns; e = e->flink) {
      auto* candidate = NIMBUSPORT_RECORD(nimbusport_lun, e, link);
      if (candidate == w->unit || candidate->unit == w->unit) {
        lun = candidate;
        unit = candidate->unit;
        if (!unit) lun->retired = 1;
        break;
      }
    }
  }
  if (!lun) return;
  // The unit is marked removing already: the writes under way end before
  // the overlay is written back.
  if (unit)
    while (unit->exchanges.load() != 0) std::this_thread::yield();
  if (lun->disk && lun->overlay_length) {
    NTSTATUS s = device_write(lun->disk, 0, lun->overlay, lun->overlay_length);
    if (!nt_success(s)) trace(1, L"the overlay could not be written back");
  }
  if (unit) {
    free_lun(a, unit);
  } else {
    release_lun_record(a, lun);
    StorPortBusChangeDetected(a, 0);
  }
}

void reset(nimbusport_adapter* a, nimbusport_work* w) {
  list_entry requests;
  list_init(&requests);
  {
    mutex_scope m(a->served_units_mutex);
    for (list_entry* e = a->served_units.flink; e != &a->served_units; e = e->flink) {
      auto* unit = NIMBUSPORT_RECORD(nimbusport_unit, e, link);
      if (unit->TargetId != w->target_id || (!w->whole_target && unit->Lun != w->lun)) continue;
      mutex_scope pm(unit->pending_mutex);
      mutex_scope im(unit->inflight_mutex);
      list_append_all(&requests, &unit->inflight);
      list_append_all(&requests, &unit->pending);
    }
  }
  while (!list_empty(&requests)) {
    auto* r = request_of(list_remove_head(&requests));
    while (!list_empty(&r->contexts)) {
      nimbusport_work* c = work_of(list_remove_head(&r->contexts));
      fail_srb(a, c->srb, w->status);
      free_work(c);
    }
    free_request(r);
  }
}

void lun_work_item(void*, void* context, io_work_item* item) {
  auto* w = static_cast<nimbusport_work*>(context);
  free_work_item(item);
  w->work_item = nullptr;
  nimbusport_adapter* a = w->adapter;
  switch (w->kind) {
    case work_remove:
      free_lun(a, static_cast<nimbusport_unit*>(w->unit));
      free_work(w);
      return;
    case work_write_back_and_remove:
      write_back_and_remove(a, w);
      free_work(w);
      return;
    case work_watchdog:
      watchdog(a);
      free_work(w);
      return;
    case work_reset:
      reset(a, w);
      free_work(w);
      return;
    default:
      break;
  }
  auto* unit = static_cast<nimbusport_unit*>(w->unit);
  nimbusport_lun* lun;
  {
    // Counted as a user of the unit: its removal waits for this to end
    // before it releases the LUN record.
    lock_scope ul(unit->lock);
    lun = unit->removing ? nullptr : unit->lun;
    if (lun) unit->exchanges.fetch_add(1);
  }
  if (!lun) {
    fail_srb(a, w->srb);
    free_work(w);
    return;
  }
  if (!lun->disk)
    served_read_write(a, unit, w);
  else
    disk_read_write(a, lun, w);
  unit->exchanges.fetch_sub(1);
}

}  // namespace

nimbusport_work* allocate_work(nimbusport_adapter* a, std::uint32_t kind) {
  auto* w = static_cast<nimbusport_work*>(pool_allocate(sizeof(nimbusport_work), pool_tag));
  if (!w) return nullptr;
  list_init(&w->link);
  w->adapter = a;
  w->kind = kind;
  return w;
}

void free_work(nimbusport_work* w) {
  if (w->work_item) free_work_item(w->work_item);
  pool_free(w);
}

bool queue_work(nimbusport_work* w) {
  w->work_item = allocate_work_item(w->adapter->driver_object);
  if (!w->work_item) return false;
  queue_work_item(w->work_item, lun_work_item, w);
  return true;
}

void fail_srb(nimbusport_adapter* a, SRB* srb, std::uint8_t status) {
  srb->srb_status = status;
  StorPortRequestComplete(a, srb);
}

void fail_served_requests(nimbusport_adapter* a, list_entry* requests) {
  while (!list_empty(requests)) {
    auto* r = request_of(list_remove_head(requests));
    while (!list_empty(&r->contexts)) {
      nimbusport_work* c = work_of(list_remove_head(&r->contexts));
      fail_srb(a, c->srb);
      free_work(c);
    }
    free_request(r);
  }
}

bool merge_served_request(nimbusport_unit* unit, nimbusport_work* w, nimbusport_served_request* r) {
  if (r->is_write != (w->kind == work_write ? 1u : 0u)) return false;
  if (w->first_block >= r->first_block) {
    if (w->first_block > r->end_block || w->end_block >= r->limit_block) return false;
    list_insert_tail(&r->contexts, &w->link);
    if (w->end_block > r->end_block) r->end_block = w->end_block;
  } else {
    if (w->end_block < r->first_block || w->end_block >= r->limit_block || r->end_block >= w->limit_block)
      return false;
    list_insert_tail(&r->contexts, &w->link);
    r->first_block = w->first_block;
    r->limit_block = w->limit_block;
    if (w->end_block > r->end_block) r->end_block = w->end_block;
  }
  r->length = std::uint32_t((r->end_block - r->first_block) * 512);
  if (unit->event) unit->event->set();
  return true;
}

namespace {
// Fills the exchange with the next request (lists' mutexes held).
void hand_out(nimbusport_adapter* a, nimbusport_unit* unit, nimbusport_served_request* next, std::uint8_t* b,
              service_irp* irp) {
  irp->information = exchange_header_size;
  put32(b, 0, next->number);
  if (!next->is_write) {
    put32(b, 4, kind_read);
    put64(b, 8, next->first_block);
    put32(b, 16, next->length);
    return;
  }
  // A write: its data into the exchange, context by context.
  put32(b, 4, kind_none);
  std::uint64_t smallest = next->end_block, largest = 0;
  put64(b, 8, smallest);
  put32(b, 16, 0);
  bool failed = false, copied = false;
  list_entry contexts;
  list_init(&contexts);
  list_append_all(&contexts, &next->contexts);
  while (!list_empty(&contexts)) {
    nimbusport_work* c = work_of(list_remove_head(&contexts));
    if (!failed) {
      void* data = nullptr;
      if (StorPortGetSystemAddress(a, c->srb, &data) == STOR_STATUS_SUCCESS && data) {
        put32(b, 4, kind_write);
        if (c->first_block < smallest) smallest = c->first_block;
        if (c->end_block > largest) largest = c->end_block;
        std::memcpy(b + exchange_write_data + 512 * (c->first_block - next->first_block), data,
                    c->srb->data_transfer_length);
        list_insert_tail(&next->contexts, &c->link);
        copied = true;
      } else {
        failed = true;
        fail_srb(a, c->srb);
        free_work(c);
      }
    } else if (!queue_work(c)) {  // the rest becomes (or joins) another request
      fail_srb(a, c->srb);
      free_work(c);
    }
  }
  if (!copied) {
    list_remove(&next->link);
    free_request(next);
    put32(b, 4, kind_none);
    return;
  }
  std::uint32_t length = std::uint32_t((largest - smallest) * 512);
  if (smallest > next->first_block)
    std::memmove(b + exchange_write_data, b + exchange_write_data + 512 * (smallest - next->first_block), length);
  next->first_block = smallest;
  next->limit_block = smallest + a->max_transfer_blocks;
  next->end_block = largest;
  next->length = length;
  put64(b, 8, smallest);
  put32(b, 16, length);
  irp->information = exchange_header_size + std::uint64_t(length);
  (void)unit;
}
}  // namespace

NTSTATUS exchange(nimbusport_adapter* a, nimbusport_unit* unit, service_irp* irp) {
  auto* b = static_cast<std::uint8_t*>(irp->system_buffer);
  const std::uint64_t in = irp->input_length, out = irp->output_length;
  const bool completing = get32(b, 0) == NIMBUSPORT_CTL_COMPLETE_AND_GET_REQUEST;
  const std::uint32_t completed_number = get32(b, 16), completed_status = get32(b, 20);

  nimbusport_served_request* completed = nullptr;
  // The read data of the completed request is copied out before the next
  // request's fields overwrite the buffer.
  {
    // Both lists under their mutexes (pending before in-flight): the sizes
    // are checked before anything moves, so a short buffer changes nothing;
    // the next request is handed out before a reset or removal can take it.
    mutex_scope pm(unit->pending_mutex);
    mutex_scope im(unit->inflight_mutex);
    if (completing) {
      for (list_entry* e = unit->inflight.blink; e != &unit->inflight; e = e->blink) {
        if (request_of(e)->number == completed_number) {
          completed = request_of(e);
          break;
        }
      }
    }
    if (completed && !completed->is_write && completed_status == 0 &&
        in < exchange_read_data + std::uint64_t(completed->length))
      return STATUS_BUFFER_TOO_SMALL;
    nimbusport_served_request* next = nullptr;
    if (!unit->removing && !list_empty(&unit->pending)) next = request_of(unit->pending.flink);
    if (next && out < exchange_header_size + (next->is_write ? std::uint64_t(next->length) : 0))
      return STATUS_BUFFER_TOO_SMALL;
    if (completed) {
      list_remove(&completed->link);
      if (!completed->is_write && completed_status == 0) {
        for (list_entry* e = completed->contexts.flink; e != &completed->contexts; e = e->flink) {
          nimbusport_work* c = work_of(e);
          void* data = mapped_buffer(a, c->srb);
          // Remembered in the context: null means the data could not be placed.
          c->limit_block = data ? 1 : 0;
          if (data)
            std::memcpy(data, b + exchange_read_data + 512 * (c->first_block - completed->first_block),
                        c->srb->data_transfer_length);
        }
      }
    }
    irp->information = exchange_header_size;
    if (next) {
      list_remove(&next->link);
      list_insert_tail(&unit->inflight, &next->link);
      hand_out(a, unit, next, b, irp);
    } else {
      put32(b, 4, kind_none);
      if (unit->event) unit->event->reset();
    }
  }

  if (completed) {
    while (!list_empty(&completed->contexts)) {
      nimbusport_work* c = work_of(list_remove_head(&completed->contexts));
      std::uint8_t status = SRB_STATUS_SUCCESS;
      if (completed_status != 0)
        status = SRB_STATUS_ERROR;
      else if (!completed->is_write && c->limit_block == 0)
        status = SRB_STATUS_ERROR;
      fail_srb(a, c->srb, status);
      free_work(c);
    }
    free_request(completed);
  }
  return STATUS_SUCCESS;
}

}  // namespace nimbusport
