// Direct mode of the image intake: an image whose header asks for it is not
// stored as block files; its data go straight to the target disk of the
// writing job named by its replica id. One target writer serves all images
// of a job: it is active while such an image is open and idle after the
// image closed, until the job takes it back or lets it go.
//
// The first part of a boot target (the disk the running system starts
// from) never reaches the disk: it is kept, whole, in the header file of
// the jobs folder.
#include <algorithm>
#include <cstring>
#include <limits>

#include "common/disk/aligned_buffer.hpp"
#include "common/disk/partition_table.hpp"
#include "common/image_format/image_records.hpp"
#include "common/image_format/record_io.hpp"
#include "server/image_store/image_operation_service_handler.hpp"
#include "server/image_store/read_imagex.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

using tessel::TRACE_LOG_LEVEL_ERROR;
using tessel::windows::auto_lock;

namespace {

// The protected start of a boot target when no header file holds it yet.
constexpr std::uint64_t default_header_length = 0x100000;
// A header file that claims more than this is not ours.
constexpr std::uint64_t max_header_length = 16 * default_header_length;

const char* const nil_checkpoint_id = "00000000-0000-0000-0000-000000000000";

std::shared_ptr<data_block> default_boot_header() {
  auto header = std::make_shared<data_block>(0);
  header->data.assign(default_header_length, '\0');
  header->length = default_header_length;
  return header;
}

}  // namespace

std::string image_operation_service_handler::direct_job_id(const image_instance& instance) {
  return instance.image_file ? tessel::to_utf8(instance.image_file->replica_id) : std::string();
}

void image_operation_service_handler::end_direct_gpt(const image_instance& instance) {
  if (!instance.target_rw || instance.boot_header || !instance.image_file) return;
  disk::end_gpt_at_target_end(*instance.target_rw, instance.image_file->size, instance.target_size,
                              tessel::from_utf8(direct_job_id(instance)));
}

void image_operation_service_handler::set_jobs_folder(std::shared_ptr<connection_op> jobs) {
  std::lock_guard g(job_targets_lock);
  jobs_op = std::move(jobs);
}

bool image_operation_service_handler::has_job_target(const std::string& job_id) {
  std::lock_guard g(job_targets_lock);
  return active_job_targets.count(job_id) != 0;
}

void image_operation_service_handler::release_job_target(const std::string& job_id) {
  std::lock_guard g(job_targets_lock);
  active_job_targets.erase(job_id);
  idle_job_targets.erase(job_id);
}

void image_operation_service_handler::idle_job_target(const image_instance& instance) {
  std::string j = direct_job_id(instance);
  std::lock_guard g(job_targets_lock);
  auto it = active_job_targets.find(j);
  if (it == active_job_targets.end()) return;
  idle_job_targets.emplace(j, it->second);  // an idle entry already there stays
  active_job_targets.erase(it);
}

std::string image_operation_service_handler::open_direct_target(const std::shared_ptr<image_instance>& instance) {
  tessel::plain_trace_scope trace(L"image_operation_service_handler::open_direct_target");
  if (instance->job && instance->target && instance->target_rw) return instance->id;
  const std::string j = direct_job_id(*instance);
  instance->job = find_direct_job(j);
  if (!instance->job) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"No writing job %s takes the direct-mode image %s.",
                      tessel::from_utf8(j), tessel::from_utf8(instance->name));
    return {};
  }
  {
    std::lock_guard g(job_targets_lock);
    auto active = active_job_targets.find(j);
    if (active != active_job_targets.end()) {
      instance->target = active->second;
    } else if (auto idle = idle_job_targets.find(j); idle != idle_job_targets.end()) {
      active_job_targets[j] = idle->second;
      instance->target = idle->second;
    }
  }
  if (!instance->target) {
    // Another open image of the same job already has the writer (the
    // targets are only set under instances_lock, which is held here).
    for (const auto& [name, other] : instances)
      if (other != instance && other->target && other->job == instance->job) {
        instance->target = other->target;
        std::lock_guard g(job_targets_lock);
        active_job_targets[j] = instance->target;
        break;
      }
  }
  if (!instance->target) {
    instance->target = instance->job->open_cdp_writer();
    if (instance->target) {
      std::lock_guard g(job_targets_lock);
      active_job_targets[j] = instance->target;
    }
  }
  if (!instance->target) return {};
  instance->target_rw = instance->target->open(instance->base, false);
  if (!instance->target_rw) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The target of disk %s cannot be opened.", tessel::from_utf8(instance->base));
    return {};
  }
  instance->target_size = instance->target->get_target_size(instance->base);
  if (instance->target->is_boot_target(instance->base)) {
    {
      std::lock_guard g(job_targets_lock);
      if (!jobs_op) jobs_op = read_imagex::jobs_connection();
      instance->jobs_op = jobs_op;
    }
    auto header = read_imagex::read_boot_disk_header(instance->jobs_op);
    // Only a header of ours is taken: it starts the disk and holds what it
    // protects.
    if (header && header->offset == 0 && header->length != 0 && header->length <= max_header_length &&
        header->data.size() <= header->length) {
      header->data.resize(static_cast<std::size_t>(header->length), '\0');
      instance->boot_header = header;
    } else {
      instance->boot_header = default_boot_header();
    }
  }
  return instance->id;
}

namespace {

// Whether a range may be written to the target: a writer, some data, no
// more than a block, nothing past the target's end (on a boot target in the
// recovery environment the end is where the environment's own partitions
// begin).
bool fits_target(const disk::universal_rw_ptr& rw, std::uint64_t size, std::uint64_t offset, std::string_view data) {
  if (!rw || data.empty() || data.size() > max_block_length) return false;
  const std::uint64_t end = offset + data.size();
  if (end < offset || (size != 0 && end > size)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR,
                      L"Out of disk size : target disk (%s). (replicated data boundary: %llu > disk size %llu)",
                      rw->path(), end, size);
    return false;
  }
  return true;
}

std::uint32_t write_failed(const disk::universal_rw_ptr& rw, std::uint64_t offset, std::uint64_t length) {
  trace_log_located(TRACE_LOG_LEVEL_ERROR,
                    L"Failed to write protected data into target disk (%s). (start: %llu, length: %llu)", rw->path(),
                    offset, length);
  return 0;
}

// A range is compared with what a local target holds, a chunk at a time
// read back into one buffer, and only its pieces that differ are written: an
// incremental pass sends whole checksum blocks of which a few pieces changed,
// and reading a block back costs less than writing it. A chunk that differs
// in every piece (a blank target, a block rewritten whole) ends the
// comparison: the rest of the range is written as it is.
constexpr std::uint32_t compare_piece = 64 * 1024;
constexpr std::uint32_t compare_chunk = 1 << 20;

bool write_differing(disk::universal_rw& rw, std::uint64_t offset, std::string_view data) {
  const auto write = [&](std::size_t at, std::size_t n) {
    std::uint32_t done = 0;
    return rw.write(offset + at, data.data() + at, static_cast<std::uint32_t>(n), done) && done == n;
  };
  // (one buffer per connection's thread, kept from call to call)
  thread_local disk::aligned_buffer held;
  char* back = held.room(compare_chunk);
  std::size_t at = 0;
  while (back && at < data.size()) {
    const std::size_t n = std::min<std::size_t>(compare_chunk, data.size() - at);
    std::uint32_t got = 0;
    if (!rw.read(offset + at, static_cast<std::uint32_t>(n), back, got)) got = 0;
    std::size_t run = n, differing = 0;  // (run: where the pieces to write began, n when none)
    for (std::size_t p = 0; p < n; p += compare_piece) {
      const std::size_t m = std::min<std::size_t>(compare_piece, n - p);
      const bool held_already = p + m <= got && std::memcmp(back + p, data.data() + at + p, m) == 0;
      if (!held_already) {
        ++differing;
        if (run == n) run = p;
      } else if (run != n) {
        if (!write(at + run, p - run)) return false;
        run = n;
      }
    }
    if (run != n && !write(at + run, n - run)) return false;
    at += n;
    if (differing == (n + compare_piece - 1) / compare_piece) break;
  }
  return at >= data.size() || write(at, data.size() - at);
}

}  // namespace

std::uint32_t image_operation_service_handler::write_target_data(const target_place& place, std::uint64_t offset,
                                                                  std::string_view data) {
  if (!fits_target(place.rw, place.size, offset, data)) return 0;
  const std::uint64_t length = data.size();
  std::uint32_t done = 0;
  const bool written = place.rw->reads_back_cheaply() && length >= 2 * compare_piece
                           ? write_differing(*place.rw, offset, data)
                           : place.rw->write(offset, data.data(), static_cast<std::uint32_t>(length), done) &&
                                 done == length;
  if (!written) return write_failed(place.rw, offset, length);
  if (place.job) place.job->add_direct_write(place.base, offset, length);
  return static_cast<std::uint32_t>(length);
}

std::uint32_t image_operation_service_handler::write_protected_data(image_instance& instance, std::uint64_t offset,
                                                                    std::string_view data) {
  if (!instance.boot_header || offset >= instance.boot_header->length) return 0;
  if (!fits_target(instance.target_rw, instance.target_size, offset, data)) return 0;
  const std::uint64_t length = data.size();
  const std::uint64_t end = offset + length;
  // The header changes as a copy that replaces it once the file holds it.
  const std::uint64_t inside = std::min(end, instance.boot_header->length) - offset;
  auto header = std::make_shared<data_block>(*instance.boot_header);
  header->data.replace(static_cast<std::size_t>(offset), static_cast<std::size_t>(inside),
                       data.substr(0, static_cast<std::size_t>(inside)));
  if (inside < length) {
    std::uint32_t done = 0;
    auto rest = data.substr(static_cast<std::size_t>(inside));
    if (!instance.target_rw->write(offset + inside, rest.data(), static_cast<std::uint32_t>(rest.size()), done) ||
        done != rest.size())
      return write_failed(instance.target_rw, offset, length);
  }
  if (!read_imagex::save_boot_disk_header(instance.jobs_op, header))
    return write_failed(instance.target_rw, offset, length);
  instance.boot_header = header;
  if (instance.job) instance.job->add_direct_write(instance.base, offset, length);
  return static_cast<std::uint32_t>(length);
}

int32_t image_operation_service_handler::write_direct(const std::shared_ptr<image_instance>& instance, int64_t start,
                                                      const std::string& buffer, int32_t length, bool compressed) {
  tessel::plain_trace_scope trace(L"image_operation_service_handler::write_direct");
  if (buffer.empty() || length <= 0) return 0;
  // Decoded before the instance lock, so that writes decode in parallel.
  std::string expanded;
  std::string_view data = buffer;
  if (compressed) {
    try {
      expanded = lz4_expand(buffer, static_cast<std::uint32_t>(length));
    } catch (const record_error& e) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Refused a direct write to %s: %s", tessel::from_utf8(instance->name),
                        tessel::from_utf8(e.what()));
      return 0;
    }
    data = expanded;
  }
  std::vector<block_range_view> ranges;
  if (static_cast<std::uint64_t>(start) != packed_list_start) {
    ranges.push_back({static_cast<std::uint64_t>(start), static_cast<std::uint32_t>(data.size()), data});
  } else {
    try {
      ranges = read_packed_block_views(data);
    } catch (const record_error& e) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Refused a direct write to %s: %s", tessel::from_utf8(instance->name),
                        tessel::from_utf8(e.what()));
      return 0;
    }
  }
  std::uint64_t written = 0;
  bool failed = false;
  // The ranges inside the boot header change it whole, one write at a time
  // per image, under the image's lock. The others go to the target after
  // it, so that the workers' writes to one disk overlap; they count as in
  // flight, and the image's close and the intake's stop wait for them.
  target_place place;
  std::vector<const block_range_view*> outside;
  {
    auto_lock il(instance->lock);
    if (stopping) return 0;
    place = {instance->target_rw, instance->target_size, instance->job, instance->base};
    for (const auto& r : ranges) {
      if (!(instance->boot_header && r.start < instance->boot_header->length)) {
        outside.push_back(&r);
        continue;
      }
      std::uint32_t n = write_protected_data(*instance, r.start, r.data);
      if (n == 0) {
        failed = true;
        break;
      }
      written += n;
    }
    if (!failed && !outside.empty()) {
      std::lock_guard q(instance->queue.m);
      ++instance->queue.direct_writes;
    }
  }
  if (!failed && !outside.empty()) {
    for (const auto* r : outside) {
      std::uint32_t n = write_target_data(place, r->start, r->data);
      if (n == 0) {
        failed = true;
        break;
      }
      written += n;
    }
    {
      std::lock_guard q(instance->queue.m);
      --instance->queue.direct_writes;
    }
    instance->queue.cv.notify_all();
  }
  if (failed || written == 0 || written > static_cast<std::uint64_t>(std::numeric_limits<int32_t>::max())) return 0;
  if (place.job) place.job->add_received_data(place.base, buffer.size());
  return static_cast<int32_t>(written);
}

bool image_operation_service_handler::take_checkpoint(const std::string& job_id, const std::string& comment) {
  tessel::plain_trace_scope trace(L"image_operation_service_handler::take_checkpoint");
  auto_lock guard(instances_lock);
  std::shared_ptr<direct_target_writer> target;
  {
    std::lock_guard g(job_targets_lock);
    auto it = active_job_targets.find(job_id);
    if (it == active_job_targets.end()) return false;
    target = it->second;
  }
  // The job's images have their data on the disks: a table the disks
  // outgrew is made whole before the checkpoint is taken.
  for (const auto& [name, instance] : instances)
    if (instance->target == target) {
      auto_lock il(instance->lock);
      std::unique_lock l(instance->queue.m);
      instance->queue.cv.wait(l, [&] { return instance->queue.direct_writes == 0; });
      end_direct_gpt(*instance);
    }
  // The writer may ask its job (whose locks come before job_targets_lock).
  return target->finish(nil_checkpoint_id, true, comment);
}

}  // namespace server
