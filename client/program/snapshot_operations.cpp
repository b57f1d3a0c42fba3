// The snapshot calls of the client service: taking a snapshot set of the
// requested disks' volumes on a thread of its own (the caller comes back for
// the result when the set takes longer than a call may wait), deleting a
// set, and listing every snapshot of the machine.
#include <thrift/transport/TTransportException.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "client/analysis/snapshot_settings.hpp"
#include "client/jobs/volume_items.hpp"
#include "client/journal/enable_journals.hpp"
#include "client/program/client_service_handler.hpp"
#include "common/disk/disk_uri.hpp"
#include "tessel/windows/storage/storage.hpp"
#include "idl/t_serialize_transport.hpp"
#include "platform/clock.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/durable_file.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/service.hpp"
#include "platform/host_path.hpp"

namespace client {

namespace quill = cloud::quill;
namespace fs = std::filesystem;
using tessel::trace_log;

namespace {

// The volumes of the local disks whose identity equals a requested one, in
// the order of the requested disks, then of the disk list, then of each
// disk's volumes; each volume once.
std::vector<std::pair<std::wstring, std::wstring>> volumes_of_disks(const std::set<std::string>& disks) {
  std::vector<std::pair<std::wstring, std::wstring>> out;
  auto storage = tessel::windows::storage::storage::get_local();
  if (!storage) return out;
  auto local = storage->get_disks();
  std::set<std::wstring> taken;
  for (const auto& text : disks) {
    disk::disk_uri wanted(text);
    for (const auto& d : local) {
      if (!(disk::disk_uri(*d) == wanted)) continue;
      for (const auto& v : d->get_volumes()) {
        const std::wstring fs = v->file_system();
        if (fs != L"NTFS" && fs != L"ReFS" && fs != L"CSVFS") continue;
        const std::wstring path = v->path();
        if (!taken.insert(path).second) continue;
        // "\\?\Volume{GUID}\" gives its GUID.
        std::wstring guid;
        auto open = path.find(L'{'), close = path.find(L'}');
        if (open != std::wstring::npos && close != std::wstring::npos && close > open)
          guid = path.substr(open + 1, close - open - 1);
        out.push_back({path, guid});
      }
    }
  }
  return out;
}

// The time of the clock, UTC, as a record's creation time.
std::string time_now_text() {
  return boost::posix_time::to_simple_string(
      boost::posix_time::from_time_t(std::chrono::system_clock::to_time_t(platform::current_clock().utc_now())));
}

// Whether every requested disk is a local disk (and one at least is
// requested).
bool all_disks_present(const std::set<std::string>& disks) {
  auto storage = tessel::windows::storage::storage::get_local();
  if (!storage || disks.empty()) return false;
  const auto local = storage->get_disks();
  for (const auto& text : disks) {
    bool found = false;
    try {
      const disk::disk_uri wanted(text);
      for (const auto& d : local) found = found || disk::disk_uri(*d) == wanted;
    } catch (const std::exception&) {
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

client_service_handler::volume_gatherer client_service_handler::gather_volumes = volumes_of_disks;
std::uint64_t client_service_handler::snapshot_wait_ms = 540000;

namespace {

const wchar_t* const qemu_provider = L"QEMU Guest Agent VSS Provider";

fs::path program_file(const char* name) { return platform::program_folder() / name; }

// Text written through a text-mode stream: each line feed stored as CR LF.
void write_text(const fs::path& file, const std::string& text) {
  std::string bytes;
  for (char c : text) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("Cannot write " + file.string());
}

// Writes the script and runs it; its output.
std::wstring run_script(const char* file, const std::string& script) {
  write_text(program_file(file), script);
  return tessel::windows::process::run_logged(L"\"" + platform::wide_name(program_file(file)) + L"\"", UINT64_MAX)
      .output;
}

std::uint32_t setting(const wchar_t* name, std::uint32_t fallback) {
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (key.open(L"Software\\Orvane") && key[name].exists() && key[name].is_dword()) return key[name].to_dword();
  return fallback;
}

// The recovery environment: its key opens, or opening fails for another
// reason than its absence.
bool in_winpe() { return tessel::windows::is_winpe(); }

void stop_qemu_provider() {
  try {
    if (tessel::windows::service::exists(qemu_provider)) tessel::windows::service::get_service(qemu_provider).stop();
  } catch (const std::exception&) {
  }
}


// The excluded paths of each volume, by its GUID path (letter case
// folded): a path's volume is the one whose mount point holds it, the line
// the rest of the path from that mount point, lower case, with backslashes.
// Paths on no volume of this machine are dropped.
std::map<std::wstring, std::set<std::wstring>> excluded_lists(const std::set<std::string>& excluded_paths) {
  std::map<std::wstring, std::set<std::wstring>> out;
  for (const auto& text : excluded_paths) {
    std::wstring path = tessel::from_utf8(text);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    tessel::to_lower(path);
    auto at = locate_on_volume(path);
    if (!at) continue;
    std::wstring name = volume_name_of(at->device);
    if (!name.empty()) out[tessel::to_lower(name)].insert(at->relative);
  }
  return out;
}

// The machine's disks and volumes as the common host description has them,
// in "storage.json" of the Windows folder, on the system volume (so that a
// snapshot of it carries the layout of its moment).
void write_storage_layout(server::common_service_handler& handler) {
  quill::machine m;
  handler.get_storage_info(m);
  quill::storage_info info;
  info.disks = m.disks;
  info.volumes = m.detail.p.volumes;
  const std::string text = serialize_to_string(info);
  const std::wstring drive = platform::disks::system_drive();
  if (auto at = drive.empty() ? std::nullopt : locate_on_volume(drive + L":\\Windows\\storage.json")) {
    auto files = open_volume_for_writing(at->device);
    write_volume_file(*files, at->relative, text);
    return;
  }
  // No system volume in the disk table: the machine's Windows folder.
  if (!platform::replace_file_contents(platform::windows_folder() / "storage.json", text))
    throw std::runtime_error("storage.json cannot be written");
}

// What a snapshot thread and the call that started it share.
struct snapshot_run {
  std::mutex lock;
  std::condition_variable done_changed;
  bool done = false;
};

}  // namespace

void client_service_handler::take_snapshots(std::vector<quill::snapshot>& _return,
                                            const quill::take_snapshots_parameters& parameters) {
  tessel::windows::auto_lock g(snapshot_lock);
  const bool disabled = setting(L"DisableVSSSupport", 0) != 0;
  if (disabled || (parameters.__isset.enable_snapshot && !parameters.enable_snapshot)) {
    tessel::windows::com_init com;
    if (gather_volumes) {
      std::vector<std::string> guids;
      for (const auto& v : gather_volumes(parameters.disks)) guids.push_back(platform::wide_to_utf8(v.second));
      if (!guids.empty()) journal::enable_journals(guids);
    }
    quill::snapshot s;
    s.snapshot_set_id = tessel::guid_::create().to_string();
    s.snapshot_id = tessel::guid_().to_string();
    s.original_volume_name = "vss_disabled";
    s.snapshot_device_object = "vss_disabled";
    s.creation_time_stamp = time_now_text();
    s.snapshots_count = 0;
    _return = {s};
    std::error_code ec;
    fs::remove(program_file("pre_script.cmd"), ec);
    fs::remove(program_file("post_script.cmd"), ec);
    if (!parameters.pre_script.empty()) write_text(program_file("pre_script.cmd"), parameters.pre_script);
    if (!parameters.post_script.empty()) write_text(program_file("post_script.cmd"), parameters.post_script);
    return;
  }
  if (!parameters.is_reenter) {
    auto run = std::make_shared<snapshot_run>();
    {
      std::lock_guard l(snapshot_threads_lock);
      ++snapshot_threads;
    }
    std::thread([this, run, copy = parameters] {
      _take_snapshots(copy);
      {
        std::lock_guard l(run->lock);
        run->done = true;
        run->done_changed.notify_all();
      }
      std::lock_guard l(snapshot_threads_lock);
      --snapshot_threads;
      snapshot_threads_changed.notify_all();
    }).detach();
    std::unique_lock l(run->lock);
    if (!platform::current_clock().wait_for(l, run->done_changed, snapshot_wait_ms, [&] { return run->done; }))
      throw apache::thrift::transport::TTransportException(apache::thrift::transport::TTransportException::TIMED_OUT,
                                                           "Taking snapshot.");
  }
  boost::unique_lock<boost::recursive_mutex> taken(snapshot_in_progress, boost::try_to_lock);
  if (taken.owns_lock()) {
    // Each replica gets the results of its own last run only; a run that
    // took nothing is an error, not an empty success.
    auto it = snapshot_results.find(parameters.replica_id);
    if (it == snapshot_results.end() || it->second.empty())
      raise_invalid_operation("No snapshot was taken of the requested disks.");
    _return = it->second;
    return;
  }
  std::string taker;
  {
    std::lock_guard l(snapshot_taker_lock);
    taker = snapshot_taker;
  }
  if (taker == parameters.replica_id) throw quill::snapshot_taking();
  raise_invalid_operation(taker + " is taking snapshots by another server.");
}

void client_service_handler::_take_snapshots(quill::take_snapshots_parameters parameters) {
  if (parameters.is_reenter) return;
  boost::unique_lock<boost::recursive_mutex> working(snapshot_in_progress, boost::try_to_lock);
  if (!working.owns_lock()) return;
  try {
    tessel::windows::com_init com;
    {
      std::lock_guard l(snapshot_taker_lock);
      snapshot_taker = parameters.replica_id;
    }
    auto& results = snapshot_results[parameters.replica_id];
    results.clear();
    if (!parameters.pre_script.empty())
      trace_log(-1, L"Pre Snapshot Script result : %s", run_script("pre_script.cmd", parameters.pre_script).c_str());
    std::vector<std::pair<std::wstring, std::wstring>> volumes;
    if (gather_volumes) volumes = gather_volumes(parameters.disks);
    if (!volumes.empty()) {
      std::vector<std::wstring> paths;
      for (const auto& v : volumes) paths.push_back(v.first);
      // The lists of what a volume's copy is not to carry travel inside the
      // snapshot: written now, removed from the live volumes after it.
      auto lists = excluded_lists(parameters.excluded_paths);
      for (const auto& path : paths) {
        std::wstring key = path;
        auto it = lists.find(tessel::to_lower(key));
        write_excluded_list(path, it == lists.end() ? std::set<std::wstring>() : it->second);
      }
      {
        // The storage back-end of the host calls is shared with them.
        tessel::windows::auto_lock g(info_lock);
        write_storage_layout(*this);
      }
      // The moment of the snapshot, local time, kept beside the program.
      write_text(program_file("snapshot.txt"),
                 boost::posix_time::to_simple_string(boost::posix_time::microsec_clock::local_time()));
      std::vector<std::string> guids;
      for (const auto& v : volumes) guids.push_back(platform::wide_to_utf8(v.second));
      journal::enable_journals(guids);
      std::uint32_t attempts = setting(L"RetryVSSSnapshot", 5);
      if (attempts < 3) attempts = 5;
      std::uint32_t pause = setting(L"SnapshotTimeout", 0);
      if (pause >= 10) platform::current_clock().sleep_ms(static_cast<std::uint64_t>(pause) * 60000);
      if (!in_winpe()) {
        snapshot.init(platform::wide_name(platform::program_folder() / "output"));
        for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
          results.clear();
          auto taken = snapshot.take_snapshot(paths);
          if (taken.size() == paths.size()) {
            for (const auto& r : taken) results.push_back(to_snapshot_record(*r));
            break;
          }
          trace_log(attempt == attempts ? 1 : 2, L"Failed to taking snapshot(s) (volumes.size() != snapshots.size())");
          if (!taken.empty()) {
            quill::delete_snapshot_result ignored;
            delete_snapshot_set(ignored, taken.front()->snapshot_set_id.to_string());
          }
          if (attempt < attempts) platform::current_clock().sleep_ms(5000);
        }
        for (const auto& path : paths) remove_excluded_list(path);
      }
    } else if (all_disks_present(parameters.disks)) {
      // No volume of these disks takes a snapshot (Linux partitions only,
      // or the only NTFS volume gone): the pass reads every partition from
      // the disk itself, as it reads such partitions beside a volume.
      trace_log(2, L"No volume of the requested disks takes a snapshot: their partitions are read from the disks.");
      results.push_back(empty_snapshot_set(time_now_text()));
    }
    if (!parameters.post_script.empty())
      trace_log(-1, L"Post Snapshot Script result : %s", run_script("post_script.cmd", parameters.post_script).c_str());
    if (!parameters.replica_id.empty() && !results.empty()) {
      std::string previous;
      {
        tessel::windows::registry key;
        std::wstring name = tessel::from_utf8(parameters.replica_id);
        if (key.open(L"Software\\Orvane") && key[name].exists() && key[name].is_string()) {
          previous = tessel::to_utf8(key[name]);
          key[name] = tessel::from_utf8(results.front().snapshot_set_id);
        }
      }
      if (!previous.empty()) {
        tessel::guid_ previous_set;
        previous_set = previous;
        for (const auto& r : snapshot.query_snapshots()) {
          if (!(r->snapshot_set_id == previous_set)) continue;
          stop_qemu_provider();
          std::int32_t deleted = 0;
          tessel::guid_ left;
          snapshot.delete_snapshot_set(previous_set.to_wstring(), deleted, left);
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    trace_log(1, L"The snapshot run ended early: %S", e.what());
  } catch (...) {
    trace_log(1, L"The snapshot run ended early.");
  }
}

void client_service_handler::delete_snapshot_set(quill::delete_snapshot_result& _return,
                                                 const std::string& snapshot_set_id) {
  tessel::windows::auto_lock g(snapshot_lock);
  tessel::windows::com_init com;
  // The id names a file: it is read as a GUID first and only its canonical
  // text is used, so no text of the caller reaches a path.
  tessel::guid_ set;
  set = snapshot_set_id;
  std::error_code ec;
  fs::remove(platform::program_folder() / "cache" / set.to_string(), ec);
  if (ec) throw std::filesystem::filesystem_error("Cannot remove the cached areas", ec);
  _return.code = 0;
  _return.deleted_snapshots = 0;
  _return.non_deleted_snapshot_id.clear();
  // A list left on a volume (a thread that ended early, Windows PE) goes
  // with the set: the first snapshot-capable volume of every disk.
  if (auto storage = tessel::windows::storage::storage::get_local()) {
    for (const auto& d : storage->get_disks())
      for (const auto& v : d->get_volumes()) {
        const std::wstring fs = v->file_system();
        if (fs != L"NTFS" && fs != L"ReFS" && fs != L"CSVFS") continue;
        try {
          remove_excluded_list(v->path());
        } catch (const std::exception& e) {
          trace_log(1, L"%S", e.what());
        }
        break;
      }
  }
  if (in_winpe()) return;
  snapshot.init(platform::wide_name(platform::program_folder() / "output"));
  for (int attempt = 1; attempt <= 5; ++attempt) {
    bool provider_stopped = false;
    try {
      if (tessel::windows::service::exists(qemu_provider))
        provider_stopped = tessel::windows::service::get_service(qemu_provider).stop();
    } catch (const std::exception&) {
    }
    std::int32_t deleted = 0;
    tessel::guid_ left;
    _return.code = snapshot.delete_snapshot_set(set.to_wstring(), deleted, left);
    _return.deleted_snapshots = deleted;
    if (_return.code == 0 && left == tessel::guid_()) {
      _return.non_deleted_snapshot_id.clear();
      break;
    }
    _return.non_deleted_snapshot_id = left.to_string();
    // The pause is for the attempt after it: without one (a set already
    // gone, a provider that was not stopped) the answer goes back at once.
    if (!provider_stopped || attempt == 5) break;
    platform::current_clock().sleep_ms(1000);
  }
}

void client_service_handler::get_all_snapshots(std::map<std::string, std::vector<quill::snapshot>>& _return) {
  tessel::windows::auto_lock g(snapshot_lock);
  tessel::windows::com_init com;
  if (in_winpe()) return;
  snapshot.init(platform::wide_name(platform::program_folder() / "output"));
  for (const auto& r : snapshot.query_snapshots()) {
    auto s = to_snapshot_record(*r);
    _return[s.snapshot_set_id].push_back(s);
    trace_log(-1, L"Snapshot : volume(%S), snapshot id(%S), snapshot set id(%S), created time(%S) ",
              s.original_volume_name.c_str(), s.snapshot_id.c_str(), s.snapshot_set_id.c_str(),
              s.creation_time_stamp.c_str());
  }
}

void client_service_handler::erase_all_snapshots() {
  tessel::windows::auto_lock g(jobs_lock);
  if (in_winpe()) return;
  tessel::windows::com_init com;
  snapshot.init(platform::wide_name(platform::program_folder() / "output"));
  int passes = 5;
  bool stopped = false;
  do {
    try {
      if (tessel::windows::service::exists(qemu_provider) &&
          tessel::windows::service::get_service(qemu_provider).stop())
        stopped = true;
    } catch (const std::exception&) {
    }
    auto all = snapshot.query_snapshots();
    if (all.empty()) break;
    for (const auto& r : all) {
      trace_log(-1, L"Erasing snapshot set id (%s).", r->snapshot_set_id.to_wstring().c_str());
      std::int32_t deleted = 0;
      tessel::guid_ left;
      snapshot.delete_snapshot_set(r->snapshot_set_id.to_wstring(), deleted, left);
    }
    platform::current_clock().sleep_ms(1000);
    --passes;
  } while (stopped && passes > 0);
}

}  // namespace client
