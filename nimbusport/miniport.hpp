// The virtual storage miniport: one virtual SCSI adapter with up to 64
// disks, each backed by a disk of this machine behind a header overlay or
// served by a user-mode process through the adapter's control codes.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/storport/kernel.hpp"
#include "platform/storport/storport.hpp"

namespace nimbusport {

using platform::kernel::NTSTATUS;
using platform::storport::SRB;

constexpr std::uint32_t pool_tag = platform::kernel::make_tag("CVDA");
constexpr std::uint32_t IOCTL_MINIPORT_PROCESS_SERVICE_IRP = 0x4D038;
constexpr int max_luns = 64;

// Control codes.
enum : std::uint32_t {
  NIMBUSPORT_CTL_REMOVE_LUN = 0xFCDAB00C,
  NIMBUSPORT_CTL_LIST_LUNS = 0xFCDAB010,
  NIMBUSPORT_CTL_ATTACH_DISK = 0xFCDAB01C,
  NIMBUSPORT_CTL_DETACH_DISK = 0xFCDAB020,
  NIMBUSPORT_CTL_CREATE_SERVED_LUN = 0xFCDAF008,
  NIMBUSPORT_CTL_GET_REQUEST = 0xFCDAF014,
  NIMBUSPORT_CTL_COMPLETE_AND_GET_REQUEST = 0xFCDAF018,
  NIMBUSPORT_CTL_PROBE = 0xFCFFF000,
};
// Record sizes and offsets.
constexpr std::uint32_t lun_request_size = 104, served_lun_reply_size = 24, lun_info_size = 104;
constexpr std::uint32_t list_header_size = 8, exchange_header_size = 24, exchange_read_data = 28,
                        exchange_write_data = 20;
constexpr std::uint32_t kind_none = 0, kind_read = 16, kind_write = 32;

// Doubly linked lists threaded through their records.
struct list_entry {
  list_entry* flink;
  list_entry* blink;
};
inline void list_init(list_entry* h) { h->flink = h->blink = h; }
inline bool list_empty(const list_entry* h) { return h->flink == h; }
inline void list_insert_tail(list_entry* h, list_entry* e) {
  e->flink = h;
  e->blink = h->blink;
  h->blink->flink = e;
  h->blink = e;
}
inline void list_remove(list_entry* e) {
  e->blink->flink = e->flink;
  e->flink->blink = e->blink;
  e->flink = e->blink = e;
}
inline list_entry* list_remove_head(list_entry* h) {
  list_entry* e = h->flink;
  list_remove(e);
  return e;
}
// Moves every entry of `from` to the end of `to`.
inline void list_append_all(list_entry* to, list_entry* from) {
  while (!list_empty(from)) list_insert_tail(to, list_remove_head(from));
}
template <class T>
T* record_of(list_entry* e, std::size_t offset) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(e) - offset);
}
#define NIMBUSPORT_RECORD(type, entry, member) ::nimbusport::record_of<type>((entry), offsetof(type, member))

// A spin lock its holder may take again.
struct recursive_spin_lock {
  platform::kernel::spin_lock lock;
  std::uint8_t saved_irql;
  std::atomic<std::int32_t> depth;
  std::atomic<void*> owner;
  void init();
  void acquire();
  void release();
};
struct lock_scope {
  explicit lock_scope(recursive_spin_lock& l) : l_(l) { l_.acquire(); }
  ~lock_scope() { l_.release(); }
  recursive_spin_lock& l_;
};
struct mutex_scope {
  explicit mutex_scope(platform::kernel::guarded_mutex& m) : m_(m) { m_.acquire(); }
  ~mutex_scope() { m_.release(); }
  platform::kernel::guarded_mutex& m_;
};

struct nimbusport_adapter;

struct nimbusport_globals {
  std::u16string VendorId, ProductId, ProductRevision;
  std::uint32_t InitiatorID, MaxTransferLengthInMB, MaxIOsPerLun;
  recursive_spin_lock adapter_lock;
  list_entry adapters;
  platform::storport::driver_object* driver_object;
  std::atomic<std::int32_t> adapter_count;
  platform::kernel::guarded_mutex control_mutex;
};

struct nimbusport_unit;

struct nimbusport_lun {
  list_entry link;
  std::uint8_t device_type;
  std::uint8_t PathId, TargetId, Lun;
  char16_t name[40];
  std::uint8_t utf8_name[40];
  std::uint32_t size_mib;
  std::uint64_t created;
  std::uint8_t mode;
  platform::kernel::event_object* event;
  nimbusport_unit* unit;
  platform::storport::disk_device* disk;
  std::uint32_t overlay_length;
  std::uint8_t* overlay;
  std::uint32_t serial;
  std::uint64_t owner;  // the connection that created it
  // Set under lun_lock once the record's removal is decided: an inquiry
  // binds no unit to it from then on, so none is left pointing at it when
  // it is freed.
  std::uint8_t retired;
};

struct nimbusport_unit {
  list_entry link;
  std::atomic<std::uint32_t> flags;  // bit 0: bound
  std::uint64_t last_lba;
  std::atomic<std::uint8_t> removing;
  std::uint8_t TargetId, Lun;
  char16_t name[40];
  recursive_spin_lock lock;
  platform::kernel::guarded_mutex pending_mutex;
  list_entry pending;
  platform::kernel::guarded_mutex inflight_mutex;
  list_entry inflight;
  std::atomic<std::uint64_t> last_poll;
  platform::kernel::event_object* event;
  nimbusport_lun* lun;
  std::uint8_t in_served_list;
  std::uint8_t mode;
  std::atomic<std::int32_t> exchanges;  // exchange calls and reads and writes under way
  bool bound() const { return flags.load() & 1; }
};

enum work_kind : std::uint32_t {
  work_read = 0,
  work_write = 1,
  work_watchdog = 2,
  work_remove = 3,
  work_write_back_and_remove = 4,
  work_reset = 5,  // fails the queued served requests of a target or unit
};

struct nimbusport_work {
  list_entry link;
  platform::kernel::io_work_item* work_item;
  nimbusport_adapter* adapter;
  void* unit;  // nimbusport_unit, or the nimbusport_lun for kind 4 of an unbound LUN
  SRB* srb;
  std::uint32_t kind;
  std::uint64_t first_block, end_block, limit_block;
  // kind 5
  std::uint8_t target_id, lun;
  bool whole_target;
  std::uint8_t status;
};

struct nimbusport_served_request {
  list_entry link;
  list_entry contexts;
  std::uint32_t number;
  std::uint32_t is_write;
  std::uint64_t first_block, end_block, limit_block;
  std::uint32_t length;
};

struct nimbusport_adapter {
  list_entry link;
  platform::kernel::guarded_mutex served_units_mutex;
  list_entry served_units;
  nimbusport_globals* globals;
  platform::storport::driver_object* driver_object;
  recursive_spin_lock lun_lock;
  list_entry luns;
  platform::storport::wmi_lib_context wmi_context;
  std::atomic<std::uint32_t> srb_count, wmi_srb_count;
  std::atomic<std::int32_t> lun_count;
  std::uint8_t InitiatorID;
  std::uint8_t last_control_type;
  char vendor_id[9], product_id[17], product_revision[5];
  std::atomic<std::uint8_t> wmi_events_sent;
  std::uint32_t max_transfer_blocks;
};

// Driver entry and adapter callbacks.
NTSTATUS driver_entry(platform::storport::driver_object* driver, const std::wstring& registry_path);
// The driver's unload: releases the driver-wide record.
void driver_unload();
// The driver-wide record (tests); null before the first entry.
nimbusport_globals* globals();
bool hw_initialize(void* ext);
bool hw_start_io(void* ext, SRB* srb);
std::uint32_t hw_find_adapter(void* ext, void* context, void* bus, void* lower, const char* argument,
                              platform::storport::port_configuration* config, bool* again);
int hw_adapter_control(void* ext, int control_type, void* parameters);
void hw_free_adapter_resources(void* ext);
void hw_timer(void* ext);
void hw_process_service_request(void* ext, platform::storport::service_irp* irp);

// LUN table.
NTSTATUS dispatch_control_request(nimbusport_adapter* a, platform::storport::service_irp* irp);
bool find_lun_by_name(nimbusport_adapter* a, const char16_t* name, nimbusport_lun** out);
// A LUN's removal in two steps, so that of two removers of one LUN (a
// control request, the watchdog) exactly one goes on: claim_removal, under
// the LUN lock, marks the LUN (retired when unbound, its unit removing when
// bound) and names it, or names nothing when a removal is under way
// already; finish_removal, with no lock held, releases the unbound record
// or queues the unit's removal.
struct lun_removal {
  nimbusport_lun* lun = nullptr;
  nimbusport_unit* unit = nullptr;
};
lun_removal claim_removal(nimbusport_adapter* a, nimbusport_lun* lun);
void finish_removal(nimbusport_adapter* a, const lun_removal& r);
void free_lun(nimbusport_adapter* a, nimbusport_unit* unit);
// Releases an unbound LUN record: event, slot, list, disk, overlay.
void release_lun_record(nimbusport_adapter* a, nimbusport_lun* lun);

// SCSI.
std::uint8_t scsi_execute(nimbusport_adapter* a, SRB* srb, bool* pending);

// I/O path.
nimbusport_work* allocate_work(nimbusport_adapter* a, std::uint32_t kind);
void free_work(nimbusport_work* w);
// Queues the context to the delayed work queue; false (context kept) when
// no work item can be had.
bool queue_work(nimbusport_work* w);
void fail_srb(nimbusport_adapter* a, SRB* srb, std::uint8_t status = platform::storport::SRB_STATUS_ERROR);
// Fails the SCSI requests of every served request in the list and frees them.
void fail_served_requests(nimbusport_adapter* a, list_entry* requests);
NTSTATUS exchange(nimbusport_adapter* a, nimbusport_unit* unit, platform::storport::service_irp* irp);
// Whether adding `w` would grow `r` within its limits; merges when so.
bool merge_served_request(nimbusport_unit* unit, nimbusport_work* w, nimbusport_served_request* r);

// WMI.
void init_wmi_context(nimbusport_adapter* a);
// SRB_STATUS_SUCCESS for the adapter's requests, SRB_STATUS_NO_DEVICE else.
std::uint8_t handle_wmi_srb(nimbusport_adapter* a, SRB* srb);
void send_adapter_events(nimbusport_adapter* a);

// Slot bitmap (driver-wide).
int take_lowest_free_slot();
void clear_slot(int slot);
bool slot_taken(int slot);

// Tracing to the trace log.
void trace(int level, const std::wstring& text);

}  // namespace nimbusport
