#include "client/journal/continuous_data_replication.hpp"

#include <atomic>
#include <cstring>

#include "client/analysis/client_disks_op.hpp"
#include "client/analysis/dynamic_volume.hpp"
#include "common/disk/disk_uri.hpp"
#include "platform/disks/partition_table.hpp"
#include "platform/errors.hpp"
#include "platform/utf.hpp"
#include "tessel/windows/mutex.hpp"

namespace client::journal {

namespace disks = platform::disks;
using tessel::windows::storage;

namespace {

std::atomic<bool> usable{false};

constexpr std::uint32_t max_block = 0x400000;

struct scope {
  explicit scope(const wchar_t* name) : name_(name) { trace_log_located(tessel::TRACE_LOG_LEVEL_ENTRY, L"%s", name_); }
  ~scope() { trace_log_located(tessel::TRACE_LOG_LEVEL_ENTRY, L"%s - Exit.", name_); }
  const wchar_t* name_;
};

bool valid(device_handle h) { return h != nullptr && h != disks::INVALID_HANDLE_VALUE; }

// The GUID between the braces of a volume path; false when there is none.
bool volume_guid(const std::wstring& path, platform::GUID& guid) {
  auto open = path.find(L'{'), close = path.rfind(L'}');
  if (open == std::wstring::npos || close == std::wstring::npos || close <= open + 1) return false;
  guid = disks::parse_guid(platform::wide_to_utf8(path.substr(open + 1, close - open - 1)));
  return !disks::is_zero_guid(guid);
}

std::wstring device_path(const std::vector<std::wstring>& access_paths) {
  for (auto& p : access_paths)
    if (p.rfind(L"\\\\?\\", 0) == 0) return p;
  return {};
}

// A volume sent whole: `read` gets the disk analysis of a first pass (no
// journal, nothing excluded) and fills its result with the volume's used
// clusters; false when it gives nothing or fails.
template <class Read>
bool read_whole_volume(const std::wstring& path, Read read) {
  try {
    progress_map none;
    cloud::quill::get_disks_changed_areas_parameters plain;
    client_disks_op op(none, plain, nullptr, max_block, "");
    if (read(op)) return true;
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"The volume %s cannot be read whole.", path);
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"The volume %s cannot be read whole: %S", path,
                      std::string(e.what()));
  } catch (...) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"The volume %s cannot be read whole.", path);
  }
  return false;
}

}  // namespace

void set_journal_usable(bool value) { usable = value; }
bool journal_usable() { return usable; }

continuous_data_replication::continuous_data_replication(bool* repeat, bool no_umap_fallback)
    : repeat_(repeat), no_umap_fallback_(no_umap_fallback) {}

block_map continuous_data_replication::get_changeds(disk_map disks_map, const journal_map& previous,
                                                    journal_map current) {
  scope trace(L"continuous_data_replication::get_changeds");
  tessel::windows::mutex cbj(L"cbj");
  bool locked = cbj.lock();
  blocks_.clear();
  processed_volumes_.clear();
  journals_ = current.empty() ? get_journal_checkpoint() : std::move(current);
  for (auto& [identity, disk] : disks_map)
    if (disk) _get_changed_blocks_tracks(identity, *disk, disks_map, previous);
  if (locked) cbj.unlock();
  return std::move(blocks_);
}

bool continuous_data_replication::inconsistent(const std::wstring& path, std::int64_t id) {
  quiescent_ = false;
  ++inconsistencies_;
  const std::string name = platform::wide_to_utf8(path);
  message_(tessel::TRACE_LOG_LEVEL_ERROR,
           common::record_format("Volume %1% appears corrupted or contains inconsistent data.") % name);
  // The driver's current position of the journal was read before any of
  // the volume is: sent whole from now on, the volume needs nothing the
  // journal lost, and its journal leads on from that position.
  if (id != 0 && journals_.count(id)) {
    message_(tessel::TRACE_LOG_LEVEL_ERROR,
             common::record_format("Volume %1% is sent again in full: its journal no longer tells what changed.") %
                 name);
    return true;
  }
  drop(id);
  return false;
}

void continuous_data_replication::drop(std::int64_t id) {
  if (id != 0)
    journals_.erase(id);
  else
    journals_.clear();  // which journal it was is unknown: no position is trusted
}

std::int64_t continuous_data_replication::journal_id_of(device_handle& device, const std::wstring& path) {
  platform::GUID guid;
  if (!valid(device) || !volume_guid(path, guid)) return 0;
  std::uint8_t in[24] = {};
  std::uint32_t one = 1;
  std::memcpy(in, &one, 4);
  std::memcpy(in + 4, &guid, 16);
  std::uint8_t out[48] = {};
  platform::DWORD size = sizeof out;
  if (!journal_device_ioctl(device, driver::IOCTL_ZKJR_IS_ENABLE, in, sizeof in, out, size)) return 0;
  driver::volume_result r;
  std::memcpy(&r, out + 8, sizeof r);
  return r.status < 0 ? 0 : static_cast<std::int64_t>(r.journal_id);
}

track_ptr continuous_data_replication::track_of(device_handle& device, const std::wstring& path,
                                                const journal_map& previous) {
  auto cached = tracks_.find(path);
  if (cached != tracks_.end()) {
    auto id = static_cast<std::int64_t>(cached->second->journal_id);
    if (previous.count(id) && journals_.count(id)) return cached->second;
  }
  platform::GUID guid;
  if (!volume_guid(path, guid)) return nullptr;
  auto runtime = get_journal_runtime(device, reinterpret_cast<const std::uint8_t*>(&guid));
  auto track = runtime.empty() ? nullptr : changed_blocks_track::from_runtime(runtime, path, no_umap_fallback_);
  if (!track) {
    tracks_.erase(path);
    return nullptr;
  }
  tracks_[path] = track;
  return track;
}

changed_areas continuous_data_replication::_get_journal_changed_blocks(device_handle& device, const std::wstring& path,
                                                                       const journal_map& previous, std::int64_t& resync) {
  resync = 0;
  auto open = path.find(L'{');
  if (open == std::wstring::npos || path.find(L'}', open) == std::wstring::npos) return {};
  auto track = track_of(device, path, previous);
  if (!track) {
    // No runtime record: its changes cannot be read.
    const std::int64_t known = journal_id_of(device, path);
    if (inconsistent(path, known)) resync = known;
    return {};
  }
  auto id = static_cast<std::int64_t>(track->journal_id);
  auto p = previous.find(id);
  auto c = journals_.find(id);
  if (p == previous.end() || c == journals_.end()) {
    if (inconsistent(path, id)) resync = id;
    return {};
  }
  try {
    return track->get_changed_areas(p->second, c->second, repeat_ && *repeat_);
  } catch (const std::exception&) {
    if (inconsistent(path, id)) resync = id;
    return {};
  }
}

void continuous_data_replication::_get_changed_blocks_tracks(const std::string& identity, storage::disk& disk,
                                                             const disk_map& disks_map, const journal_map& previous) {
  if (!journal_usable()) return;
  disk::disk_uri uri(identity);
  // The blocks go under the caller's own text of the identity: the same
  // disk may be named in more than one form.
  const std::string& key = identity;
  auto& list = blocks_[key];
  device_handle device = open_journal_device();
  if (!valid(device)) {
    trace_log_located(1, L"Failed to CreateFileW(%s), Error(0x%08x).", driver::device_name, platform::GetLastError());
    // The disk's volumes cannot be read: nothing of this pass may be
    // taken as the next start.
    inconsistent(platform::utf8_to_wide(key), 0);
    return;
  }
  if (disk.is_dynamic()) {
    for (auto& volume : disk.get_volumes()) {
      std::wstring id = volume->path();
      if (processed_volumes_.count(id)) continue;
      std::wstring path = device_path(volume->access_paths());
      if (path.empty()) continue;
      std::int64_t resync = 0;
      auto areas = _get_journal_changed_blocks(device, path, previous, resync);
      processed_volumes_[id] = true;
      if (resync) {
        // The volume whole, placed on its member disks.
        block_map whole;
        if (read_whole_volume(path, [&](client_disks_op& op) {
              op.get_replication_blocks(whole, disks_map, *volume, platform::wide_to_utf8(path), {}, {}, {});
              return !whole.empty();
            }))
          for (auto& [k, v] : whole) blocks_[k].insert(blocks_[k].end(), v.begin(), v.end());
        else
          drop(resync);  // the next pass tries again
        continue;
      }
      if (areas.empty()) continue;
      try {
        for (auto& [k, v] : dynamic_volume_blocks(disks_map, *volume, areas, max_block, ""))
          blocks_[k].insert(blocks_[k].end(), v.begin(), v.end());
      } catch (const std::exception&) {
        inconsistent(path, 0);
      }
    }
  } else {
    const std::uint64_t window_end = uri.start + uri.length;
    for (auto& partition : disk.get_partitions()) {
      std::uint64_t offset = partition->offset(), end = offset + partition->size();
      bool inside = window_end == 0 || ((uri.start == 0 || end > uri.start) && offset < window_end && end <= window_end);
      if (!inside) continue;
      std::wstring path = device_path(partition->access_paths());
      if (path.empty()) continue;
      std::int64_t resync = 0;
      auto areas = _get_journal_changed_blocks(device, path, previous, resync);
      if (resync) {
        replication_blocks whole;
        if (read_whole_volume(path, [&](client_disks_op& op) {
              op.get_replication_blocks(whole, *partition, platform::wide_to_utf8(path), 0, {}, {}, {});
              return !whole.empty();
            })) {
          // Read from the disk at their disk position, as every other block
          // of the disk is.
          for (auto& b : whole) {
            b->start = b->offset;
            b->source_path.reset();
          }
          list.insert(list.end(), whole.begin(), whole.end());
        } else {
          drop(resync);  // the next pass tries again
        }
        continue;
      }
      // Areas are volume offsets; blocks are read from the disk and placed
      // in its image at the same disk position.
      for (auto& a : areas) {
        auto at = static_cast<std::int64_t>(offset) + a.start;
        list.push_back(std::make_shared<replication_block>(at, a.length, at));
      }
    }
  }
  auto& mine = blocks_[key];
  bool repeat = repeat_ && *repeat_;
  if (uri.start == 0) {
    if (mine.empty() && !repeat) mine.push_back(std::make_shared<replication_block>(0, 4096, 0));
  } else if (mine.empty() && !repeat) {
    mine.push_back(std::make_shared<replication_block>(0, uri.partition_style == 2 ? 0x4800 : 4096, 0));
  } else {
    for (auto& b : mine) b->__set_offset(b->offset - static_cast<std::int64_t>(uri.start) + 0x100000);
  }
  disks::CloseHandle(device);
}

std::vector<std::uint8_t> continuous_data_replication::_get_journal_bitmap(device_handle& device,
                                                                           const std::wstring& path,
                                                                           const journal_map& previous) {
  auto open = path.find(L'{');
  if (open == std::wstring::npos || path.find(L'}', open) == std::wstring::npos) return {};
  auto track = track_of(device, path, previous);
  if (!track) return {};
  auto id = static_cast<std::int64_t>(track->journal_id);
  auto p = previous.find(id);
  auto c = journals_.find(id);
  if (p == previous.end() || c == journals_.end()) return {};
  return track->get_bitmap(p->second, c->second, repeat_ && *repeat_);
}

std::vector<std::uint8_t> continuous_data_replication::get_volume_journal_bitmap(device_handle device,
                                                                                 const std::string& volume_path,
                                                                                 const position& previous,
                                                                                 const journal_map& current) {
  scope trace(L"continuous_data_replication::get_volume_journal_bitmap");
  journal_map one{{previous.id, previous}};
  journals_ = current;
  if (!journals_.count(previous.id)) return {};
  return _get_journal_bitmap(device, platform::utf8_to_wide(volume_path), one);
}

}  // namespace client::journal
