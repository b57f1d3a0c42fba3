// SCSI command emulation: what the disk class driver sees of each LUN.
#include <cstring>

#include "nimbusport/miniport.hpp"

namespace nimbusport {

using namespace platform::kernel;
using namespace platform::storport;

namespace {

std::uint8_t* data_of(SRB* srb) { return static_cast<std::uint8_t*>(srb->data_buffer); }

void zero_data(SRB* srb) {
  if (srb->data_buffer && srb->data_transfer_length) std::memset(srb->data_buffer, 0, srb->data_transfer_length);
}

// Writes bytes at an offset, nothing beyond the buffer's length.
void put_bytes(SRB* srb, std::uint32_t offset, const void* bytes, std::uint32_t n) {
  if (!srb->data_buffer || offset >= srb->data_transfer_length) return;
  if (n > srb->data_transfer_length - offset) n = srb->data_transfer_length - offset;
  std::memcpy(data_of(srb) + offset, bytes, n);
}
void put_byte(SRB* srb, std::uint32_t offset, std::uint8_t v) { put_bytes(srb, offset, &v, 1); }
void put_be(SRB* srb, std::uint32_t offset, std::uint64_t v, int size) {
  std::uint8_t b[8];
  for (int i = 0; i < size; ++i) b[i] = std::uint8_t(v >> (8 * (size - 1 - i)));
  put_bytes(srb, offset, b, std::uint32_t(size));
}

// The LUN at an address (newest first), with lun_lock held by the caller.
nimbusport_lun* lun_at(nimbusport_adapter* a, std::uint8_t path, std::uint8_t target, std::uint8_t lun_number) {
  for (list_entry* e = a->luns.blink; e != &a->luns; e = e->blink) {
    auto* lun = NIMBUSPORT_RECORD(nimbusport_lun, e, link);
    if (lun->PathId == path && lun->TargetId == target && lun->Lun == lun_number) return lun;
  }
  return nullptr;
}

void bind_unit(nimbusport_lun* lun, nimbusport_unit* unit) {
  unit->lun = lun;
  unit->TargetId = lun->TargetId;
  unit->Lun = lun->Lun;
  unit->mode = lun->mode;
  unit->event = lun->event;
  // size_mib x 2048 blocks of 512 bytes (size 0 is refused at creation).
  unit->last_lba = std::uint64_t(lun->size_mib) * 2048 - 1;
  std::memcpy(unit->name, lun->name, sizeof unit->name);
  unit->last_poll = query_tick_count();
  unit->pending_mutex.init();
  unit->inflight_mutex.init();
  list_init(&unit->pending);
  list_init(&unit->inflight);
  list_init(&unit->link);
  unit->lock.init();
  unit->in_served_list = 0;
  unit->exchanges = 0;
  unit->flags.fetch_or(1);
  lun->unit = unit;
}

std::uint8_t scsi_inquiry_vpd(SRB* srb, const std::uint8_t (&utf8_name)[40]) {
  if (srb->data_transfer_length == 0) return SRB_STATUS_DATA_OVERRUN;
  zero_data(srb);
  std::uint8_t* d = data_of(srb);
  switch (srb->cdb[2]) {
    case 0x00:
      if (srb->data_transfer_length < 12) return SRB_STATUS_DATA_OVERRUN;
      d[1] = 0x00;
      d[3] = 8;
      d[4] = 0x80;
      d[5] = 0x83;
      srb->data_transfer_length = 12;
      return SRB_STATUS_SUCCESS;
    case 0x80:
      if (srb->data_transfer_length < 44) return SRB_STATUS_DATA_OVERRUN;
      d[1] = 0x80;
      d[3] = 40;
      std::memcpy(d + 4, utf8_name, 40);
      srb->data_transfer_length = 44;
      return SRB_STATUS_SUCCESS;
    case 0x83: {
      if (srb->data_transfer_length < 40) return SRB_STATUS_DATA_OVERRUN;
      std::uint8_t length = 0;
      while (length < 28 && utf8_name[length]) ++length;
      d[1] = 0x83;
      d[3] = std::uint8_t(4 + length);
      d[4] = 2;  // code set ASCII, protocol 0
      d[5] = 3;  // designator type 3, association 0
      d[7] = length;
      std::memcpy(d + 8, utf8_name, length);
      srb->data_transfer_length = 40;
      return SRB_STATUS_SUCCESS;
    }
    default:
      srb->data_transfer_length = 0;
      return SRB_STATUS_INVALID_REQUEST;
  }
}

std::uint8_t scsi_inquiry(nimbusport_adapter* a, SRB* srb) {
  zero_data(srb);
  lock_scope l(a->lun_lock);
  nimbusport_lun* lun = lun_at(a, srb->path_id, srb->target_id, srb->lun);
  if (!lun) {
    srb->data_transfer_length = 0;
    return SRB_STATUS_INVALID_LUN;
  }
  std::uint8_t status;
  if (srb->cdb[1] & 1) {
    status = scsi_inquiry_vpd(srb, lun->utf8_name);
  } else {
    put_byte(srb, 0, lun->device_type & 0x1F);
    put_byte(srb, 7, 0x02);  // command queueing
    put_bytes(srb, 8, a->vendor_id, 8);
    put_bytes(srb, 16, a->product_id, 16);
    put_bytes(srb, 32, a->product_revision, 4);
    if (srb->data_transfer_length > 36) srb->data_transfer_length = 36;
    status = SRB_STATUS_SUCCESS;
  }
  if (lun->device_type == 0 && !lun->unit && !lun->retired) {
    auto* unit = static_cast<nimbusport_unit*>(StorPortGetLogicalUnit(a, srb->path_id, srb->target_id, srb->lun));
    if (unit && !unit->bound()) bind_unit(lun, unit);
  }
  return status;
}

std::uint8_t scsi_read_capacity(nimbusport_unit* unit, SRB* srb) {
  zero_data(srb);
  std::uint64_t last = unit->bound() ? unit->last_lba : 0;
  if (srb->cdb[0] == 0x25) {
    put_be(srb, 0, last > 0xFFFFFFFEull ? 0xFFFFFFFFull : last, 4);
    put_be(srb, 4, 512, 4);
  } else {
    put_be(srb, 0, last, 8);
    put_be(srb, 8, 512, 4);
    // byte 14: thin provisioning bits 6 and 7 stay clear (zeroed)
  }
  return SRB_STATUS_SUCCESS;
}

std::uint8_t scsi_report_luns(nimbusport_adapter* a, SRB* srb) {
  if (!a->wmi_events_sent.exchange(1)) send_adapter_events(a);
  zero_data(srb);
  lock_scope l(a->lun_lock);
  std::uint32_t n = 0;
  for (list_entry* e = a->luns.flink; e != &a->luns; e = e->flink) {
    auto* lun = NIMBUSPORT_RECORD(nimbusport_lun, e, link);
    if (lun->PathId == srb->path_id && lun->TargetId == srb->target_id) ++n;
  }
  put_be(srb, 0, 8 * n, 4);
  if (std::uint64_t(srb->data_transfer_length) < 8 + 8ull * n) return SRB_STATUS_DATA_OVERRUN;
  std::uint32_t at = 8;
  for (list_entry* e = a->luns.blink; e != &a->luns; e = e->blink) {
    auto* lun = NIMBUSPORT_RECORD(nimbusport_lun, e, link);
    if (lun->PathId != srb->path_id || lun->TargetId != srb->target_id) continue;
    put_byte(srb, at + 1, lun->Lun);
    at += 8;
  }
  return SRB_STATUS_SUCCESS;
}

std::uint8_t scsi_read_write(nimbusport_adapter* a, nimbusport_unit* unit, SRB* srb, bool write, bool* pending) {
  std::uint64_t first = 0;
  bool ten = srb->cdb[0] == 0x28 || srb->cdb[0] == 0x2A;
  for (int i = 0; i < (ten ? 4 : 8); ++i) first = first << 8 | srb->cdb[2 + i];
  // Whole blocks only: a partial block would reach past the exchange.
  if (srb->data_transfer_length % 512) return SRB_STATUS_INVALID_REQUEST;
  std::uint64_t count = srb->data_transfer_length / 512;
  std::uint64_t blocks = unit->bound() ? unit->last_lba + 1 : 0;
  if (count > blocks || first > blocks - count) return SRB_STATUS_INVALID_REQUEST;
  if (unit->removing || !unit->bound()) return SRB_STATUS_ERROR;
  nimbusport_work* w = allocate_work(a, write ? work_write : work_read);
  if (!w) {
    trace(1, L"no memory to queue a read or write");
    return SRB_STATUS_ERROR;
  }
  w->unit = unit;
  w->srb = srb;
  w->first_block = first;
  w->end_block = first + count;
  *pending = true;
  if (!queue_work(w)) {
    *pending = false;
    trace(1, L"no work item to queue a read or write");
    free_work(w);
    return SRB_STATUS_ERROR;
  }
  return SRB_STATUS_PENDING;
}

}  // namespace

std::uint8_t scsi_execute(nimbusport_adapter* a, SRB* srb, bool* pending) {
  auto* unit = static_cast<nimbusport_unit*>(StorPortGetLogicalUnit(a, srb->path_id, srb->target_id, srb->lun));
  if (!unit) return SRB_STATUS_NO_DEVICE;
  switch (srb->cdb[0]) {
    case 0x12:
      return scsi_inquiry(a, srb);
    case 0x1A:
      zero_data(srb);
      return SRB_STATUS_SUCCESS;
    case 0x00:
    case 0x1B:
    case 0x2F:
    case 0x35:
      return SRB_STATUS_SUCCESS;
    case 0x25:
    case 0x9E:
      return scsi_read_capacity(unit, srb);
    case 0x28:
    case 0x88:
      return scsi_read_write(a, unit, srb, false, pending);
    case 0x2A:
    case 0x8A:
      return scsi_read_write(a, unit, srb, true, pending);
    case 0xA0:
      return scsi_report_luns(a, srb);
    default:
      return SRB_STATUS_INVALID_REQUEST;
  }
}

}  // namespace nimbusport
