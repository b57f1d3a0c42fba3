// The hooks through which the image intake writes a protection pass's data
// straight to a writing job's targets (direct writing).
#include <algorithm>

#include "server/writing/writing_job.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

namespace quill = cloud::quill;
using tessel::windows::auto_lock;

bool writing_job::writes_in_place(quill::detect_type::type kind) {
  return kind == quill::detect_type::LOCAL_DISK || kind == quill::detect_type::VIRTUAL_DISK ||
         kind == quill::detect_type::CEPH_DISK || kind == quill::detect_type::OPENSTACK_DISK;
}

std::shared_ptr<direct_target_writer> writing_job::open_cdp_writer() {
  tessel::plain_trace_scope scope(L"writing_job::open_cdp_writer");
  auto_lock l(status_lock);
  // A job on its way out gets no writer.
  if (!initialized || canceled || removing || !writes_in_place(kind_detail.detect_type)) return {};
  interrupted = false;
  auto writer = disk_writer::create(*this, kind_detail);
  if (!writer || !writer->initial()) return {};
  for (const auto& key : kind_detail.disks)
    if (!progress.count(key)) progress[key] = std::make_shared<writing_disk>(key);
  save_kind_status();
  return writer;
}

bool writing_job::can_write_directly() {
  quill::writing_job_create_detail detail;
  {
    auto_lock l(status_lock);
    if (!initialized || !writes_in_place(kind_detail.detect_type)) return false;
    detail = kind_detail;
  }
  // The walk starts the cascading jobs it finds (through the owner): it
  // runs without the field lock.
  std::shared_ptr<connection_op> downstream;
  std::list<std::wstring> peers, downstreams;
  std::map<std::wstring, std::wstring> keys;
  collect_cascading_targets(detail.cascadings, downstream, peers, downstreams, keys);
  return keys.empty();
}

bool writing_job::has_no_cascading_target() { return can_write_directly(); }

void writing_job::add_direct_write(const std::string& key, std::uint64_t offset, std::uint64_t length) {
  writing_disk_ptr disk;
  {
    auto_lock l(status_lock);
    auto it = progress.find(key);
    disk = it != progress.end() ? it->second : std::make_shared<writing_disk>(key);
  }
  auto_lock d(disk->lock);
  disk->data += length;
  disk->direct_data += length;
  disk->progress = std::max(disk->progress, offset + length);
}

void writing_job::add_received_data(const std::string& key, std::uint64_t size) {
  writing_disk_ptr disk;
  {
    auto_lock l(status_lock);
    auto it = progress.find(key);
    disk = it != progress.end() ? it->second : std::make_shared<writing_disk>(key);
  }
  {
    auto_lock d(disk->lock);
    disk->transport += size;
  }
  // The disk lock comes after the field lock, which saving takes: the
  // switch is decided and saved without the disk lock.
  bool switched = false;
  {
    auto_lock c(cdp_lock);
    if (!cdp_disk || cdp_disk->id != key) {
      cdp_disk = disk;
      switched = true;
    }
  }
  if (switched) save_kind_status(true);
}

}  // namespace server
