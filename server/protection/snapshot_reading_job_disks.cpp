// The snapshot protection job's disks: the pass's volumes found among this
// machine's disks (or its snapshots opened as block devices), the areas to
// copy, the target's checksums, and the copy of every disk.
#include <filesystem>
#include <set>

#include "common/disk/direct_io_rw.hpp"
#include "server/image_store/image_name.hpp"
#include "common/disk/disk_infos.hpp"
#include "common/disk/disk_uri.hpp"
#include "common/disk/linux_scan.hpp"
#include "platform/clock.hpp"
#include "server/jobs/job_records.hpp"
#include "server/protection/job_states.hpp"
#include "server/protection/snapshot_reading_job.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/registry.hpp"
#include "platform/host_path.hpp"

namespace server {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
using tessel::windows::auto_lock;
using tessel::windows::storage;
using namespace job_states;

namespace {

// A DWORD under Software\Orvane; the default when missing or 0.
std::int32_t dword_setting(const wchar_t* name, std::int32_t fallback) {
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (!key.open(L"Software\\Orvane")) return fallback;
  auto& v = key[name];
  if (!v.exists() || !v.is_dword()) return fallback;
  auto n = static_cast<std::int32_t>(v.to_dword());
  return n != 0 ? n : fallback;
}

disk::extent_list to_extents(const snapshot_reading_job::area_list& areas) {
  disk::extent_list out;
  for (const auto& [s, l] : areas) out.push_back(disk::extent{s, l});
  return out;
}

snapshot_reading_job::area_list to_areas(const disk::extent_list& list) {
  snapshot_reading_job::area_list out;
  for (const auto& e : list) out.emplace_back(e.start, e.length);
  return out;
}

}  // namespace

storage::disk_ptr snapshot_reading_job::match_attached_disk(const storage::disk_list& disks,
                                                            const std::string& identity,
                                                            const std::set<std::uint32_t>& taken) {
  const disk::disk_uri_ex wanted(identity);
  for (const auto& d : disks) {
    if (!d) continue;
    try {
      // A placeholder serial that this machine's own disk also reports must
      // never take the system offline.
      if (d->is_boot() || d->is_system()) continue;
      if (taken.count(d->number())) continue;
      if (disk::disk_uri_ex(*d) == wanted) return d;
    } catch (const std::exception& e) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"A disk could not be asked: %S", e.what());
    }
  }
  return nullptr;
}

void snapshot_reading_job::attach_snapshot_disks(const std::shared_ptr<clouds::cloud_op>& op) {
  tessel::plain_trace_scope scope(L"snapshot_reading_job::attach_snapshot_disks");
  const auto detail = get_reading_detail();
  std::map<std::string, std::shared_ptr<disk::universal_rw>> readers;
  std::map<std::wstring, std::string> keys_by_path;
  disk::disk_map sources;
  std::map<std::wstring, area_list> connector_areas;
  bool vadp;
  key_map snaps, volumes;
  storage_maker make_storage;
  disk_opener open_disk;
  {
    auto_lock l(status_lock);
    vadp = is_vadp_support;
    snaps = snapshots;
    volumes = snapshot_disks;
    make_storage = storage_maker_;
    open_disk = disk_opener_;
  }
  auto size_of = [&](const std::string& key) -> std::uint64_t {
    auto_lock l(status_lock);
    auto p = record_of(key);
    auto_lock g(p->lock);
    return p->size;
  };
  auto enter = [&](const std::string& key, std::shared_ptr<disk::universal_rw> rw, std::uint64_t size) {
    keys_by_path[rw->path()] = key;
    sources[rw->path()] = disk::disk_entry{rw, size};
    readers[key] = std::move(rw);
  };
  auto end = [&] {
    release_checksum_dbs();
    save_kind_status();
  };

  if (vadp) {
    for (const auto& [key, volume] : detail.disks) {
      auto rw = op->open_volume_snapshot(snaps[key], 0);
      if (!rw) break;
      enter(key, rw, size_of(key));
    }
    if (readers.size() < detail.disks.size()) {
      set_error();
      record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Unable to open network block device(s) used for cloud replication.");
      return end();
    }
  } else {
    record_message(tessel::TRACE_LOG_LEVEL_INFO, "Attaching disk(s) created from snapshot.");
    key_map attached = attach_snapshot_volumes(op, volumes);
    if (attached.empty()) {
      record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Unable to attach snapshot disk(s).");
      detach_snapshot_volumes(op, volumes);
      return end();
    }
    tessel::windows::com_init com;
    std::int32_t r = dword_setting(L"CloudClientRetryCount", 5);
    bool failed = false;
    std::set<std::uint32_t> taken;
    while (!is_stopped()) {
      if (readers.size() == attached.size() || r < 0) break;
      std::shared_ptr<storage> back;
      try {
        if (make_storage) back = make_storage(r == 0);
        else back = r > 0 ? storage::get(L"", L"", L"") : storage::get_local();
      } catch (const std::exception& e) {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"No disk back-end: %S", e.what());
      }
      if (back) {
        storage::disk_list disks;
        try {
          disks = back->get_disks();
        } catch (const std::exception& e) {
          tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"No disk list: %S", e.what());
        }
        failed = false;
        for (const auto& [key, identity] : attached) {
          if (is_stopped()) break;
          if (readers.count(key)) continue;
          std::shared_ptr<disk::universal_rw> rw;
          if (auto d = match_attached_disk(disks, identity, taken)) {
            d->offline();
            const std::uint32_t number = d->number();
            rw = open_disk ? open_disk(number)
                           : disk::direct_io_rw::open(tessel::wformat(L"\\\\.\\PhysicalDrive%d", static_cast<int>(number)), true);
            if (rw) {
              taken.insert(number);
              std::uint64_t size = 0;
              try {
                size = d->size();
              } catch (const std::exception&) {
              }
              enter(key, rw, size ? size : size_of(key));
              continue;
            }
            // A matched disk that does not open counts as not found.
          }
          if (r != 0) {
            key_map one{{key, volumes[key]}};
            if (detach_snapshot_volumes(op, one)) {
              platform::current_clock().sleep_ms(30000);
              auto again = attach_snapshot_volumes(op, one);
              if (!again.empty()) attached[key] = again.begin()->second;
            }
          } else {
            record_message(tessel::TRACE_LOG_LEVEL_ERROR, message_format("Unable to find source disk %1%.", {key}));
            failed = true;
          }
          break;
        }
      }
      platform::current_clock().sleep_ms(1000);
      --r;
    }
    if (failed || readers.size() < attached.size()) return end();
  }
  if (is_stopped()) return end();

  // Areas to copy.
  const bool changed_blocks = op->verify();
  std::shared_ptr<checksum_db> previous;
  {
    std::error_code ec;
    fs::path db(platform::host_path(checksum_db_path));
    if (fs::exists(db, ec) && fs::file_size(db, ec) > 0) previous = checksum_db::open(db.string());
  }
  bool verify_checksums;
  {
    auto_lock l(status_lock);
    previous_checksum_db = previous;
    verify_checksums = changed_blocks ? previous_snapshots.empty() : !previous;
  }
  std::error_code ec;
  const bool filter = detail.file_system_filter_enable &&
                      !fs::exists(platform::host_path(tessel::windows::get_module_folder()) / "file_system_filter_disable", ec);
  disk::disks_op layout(filter, max_chunk_size, min_excluded_size);
  disk::extent_map final_areas;
  if (changed_blocks) {
    disk::extent_map reported;
    for (const auto& [key, volume] : detail.disks) {
      std::string base;
      {
        auto_lock l(status_lock);
        auto it = previous_snapshots.find(key);
        if (!vadp && it != previous_snapshots.end()) base = it->second;
        else if (op->get_cloud_type() == "AWS" && it != previous_snapshots.end()) base = it->second;
      }
      if (!base.empty()) {
        auto status = op->get_snapshot_status(op->get_snapshot_id(base));
        if (status != "available" && status != "backing-up" && status != "restoring") base.clear();
      }
      auto& rw = readers[key];
      clouds::changed_ranges ranges;
      if (op->get_changed_blocks(volume_name(op, volume), rw, base, snaps[key], ranges)) verify_checksums = true;
      connector_areas[rw->path()] = area_list(ranges.begin(), ranges.end());
      reported[rw->path()] = to_extents(connector_areas[rw->path()]);
    }
    final_areas = layout.calculate_changed_areas(sources, reported);
  } else {
    final_areas = layout.final_changed_area(sources);
  }
  std::map<std::wstring, std::shared_ptr<disk::universal_rw>> by_path;
  for (const auto& [key, rw] : readers) by_path[rw->path()] = rw;
  auto found_linux = disk::scan_linux_volumes(by_path);
  {
    auto_lock l(status_lock);
    guest_os_type = static_cast<std::int32_t>(layout.get_os_type());
    linux_volumes = found_linux;
  }

  // Sizes, boot and system disks, layouts.
  bool sized = true;
  {
    std::vector<std::string> system;
    std::string boot_key;
    {
      auto_lock l(status_lock);
      system_disks.clear();
      boot_key = boot;
    }
    for (const auto& [key, volume] : detail.disks) {
      virtual_reading_progress_ptr p;
      {
        auto_lock l(status_lock);
        p = record_of(key);
      }
      std::string name;
      std::uint64_t backup;
      {
        auto_lock l(status_lock);
        name = p->name;
        auto_lock g(p->lock);
        if (p->offset == p->size && p->size != 0) continue;
        backup = p->backup_size;
      }
      auto& rw = readers[key];
      const auto path = rw->path();
      area_list settled = to_areas(final_areas[path]);
      bool is_boot = false, is_system = false;
      if (!calculate_disk_backup_size(name, rw, layout, connector_areas[path], settled, backup, is_boot, is_system)) {
        set_error();
        sized = false;
        break;
      }
      {
        auto_lock g(p->lock);
        p->backup_size = backup;
      }
      connector_areas[path] = settled;
      if (is_boot) {
        if (guest_os_type == 1) {
          if (boot_key.empty() && is_system) {
            boot_key = key;
            system.push_back(key);
          }
        } else {
          system.push_back(key);
          if (boot_key.empty()) boot_key = key;
          for (const auto& [lv, paths] : found_linux) {
            if (!paths.count(path)) continue;
            for (const auto& other : paths) {
              auto k = keys_by_path.find(other);
              if (k != keys_by_path.end() &&
                  std::find(system.begin(), system.end(), k->second) == system.end())
                system.push_back(k->second);
            }
          }
        }
      }
    }
    if (sized) {
      std::map<std::string, std::uint64_t> sizes;
      for (const auto& [key, rw] : readers) sizes[key] = size_of(key);
      auto infos = disk::get_disk_infos(readers, sizes, system);
      {
        auto_lock l(status_lock);
        boot = boot_key;
        system_disks = system;
        disk_infos = infos;
      }
      save_kind_status();
    }
  }
  if (!sized) return end();

  // Copy.
  if (verify_checksums && !request_target_checksums(keys_by_path, connector_areas)) return end();
  quill::disks_checksums previous_sums;
  const std::wstring file = get_checksums_file();
  if (!file.empty()) {
    try {
      previous_sums = read_disks_checksums(file);
    } catch (const std::exception& e) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot read the checksums file: %S", e.what());
    }
  }
  run_cascading_jobs(detail.connections);
  if (!changed_blocks) {
    auto current = checksum_db::open(platform::host_path(new_checksum_db_path).string());
    auto_lock l(status_lock);
    current_checksum_db = current;
  }
  bool all = true;
  for (const auto& [key, volume] : detail.disks) {
    auto& rw = readers[key];
    virtual_reading_progress_ptr p;
    {
      auto_lock l(status_lock);
      p = record_of(key);
    }
    auto& sums = previous_sums.checksums[key];
    if (!replicate_disk(rw, connector_areas[rw->path()], sums, p)) {
      set_error();
      all = false;
      break;
    }
  }
  if (all) {
    auto_lock l(status_lock);
    if (disk_progress.size() == detail.disks.size()) {
      state = st_replicated;
      disk_infos.clear();
      linux_volumes.clear();
    }
  }
  end();
}

bool snapshot_reading_job::request_target_checksums(const std::map<std::wstring, std::string>& keys_by_path,
                                                    const std::map<std::wstring, area_list>& areas_by_path) {
  const std::string request_name = checksum_request_name(server_job_id, get_snapshot_id());
  const std::wstring request = tessel::from_utf8(request_name);
  const std::wstring result = tessel::from_utf8(checksum_result_name(request_name));
  if (is_waiting_checksum_result()) return read_checksum_result(request, result);
  if (!get_checksums_file().empty() || !get_reading_detail().checksum_verify) return true;
  quill::disks_checksums ask;
  for (const auto& [path, areas] : areas_by_path) {
    auto k = keys_by_path.find(path);
    auto& list = ask.checksums[k == keys_by_path.end() ? std::string() : k->second];
    for (const auto& [start, length] : areas) {
      if (start == 0) continue;
      quill::data_checksum c;
      c.start = static_cast<std::int64_t>(start);
      c.length = static_cast<std::int32_t>(length);
      list.push_back(c);
    }
  }
  if (!request_checksums(ask, request)) return false;
  if (is_waiting_checksum_result()) return read_checksum_result(request, result);
  return true;
}

}  // namespace server
