// The target side of a writing job: snapshots and checkpoints, the command
// file run after them, the cascade around this server, and the preparation
// of the machine whose disks are written.
#include "server/cloud/cloud_op.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <ctime>
#include <cwctype>
#include <filesystem>

#include "common/disk/direct_io_rw.hpp"
#include "platform/clock.hpp"
#include "server/jobs/job_files.hpp"
#include "server/writing/writing_job.hpp"
#include "server_service.h"
#include "tessel/common/format.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/storage/storage.hpp"
#include "platform/host_path.hpp"

namespace server {

namespace quill = cloud::quill;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Snapshots and checkpoints

std::shared_ptr<clouds::cloud_op> writing_job::get_cloud(const std::string& cloud_uuid) {
  if (cloud_uuid.empty()) return nullptr;
  auto link = get_mgmt_op();
  return link ? clouds::cloud_op::get(*link, cloud_uuid) : nullptr;
}

bool writing_job::has_cloud_target() {
  auto detail = get_writing_detail();
  return !detail.cloud_uuid.empty() && detail.cloud_uuid != recovery_kit && detail.cloud_uuid != machine_id;
}

namespace {

// "2024-Mar-05 14:03:07.250000" of a UTC time (the fraction only when it
// is not zero).
std::string time_text(std::chrono::system_clock::time_point t) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  long fraction = static_cast<long>(micros % 1000000);
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%s-%02d %02d:%02d:%02d", tm.tm_year + 1900, months[tm.tm_mon], tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buffer;
  if (fraction) {
    std::snprintf(buffer, sizeof buffer, ".%06ld", fraction);
    out += buffer;
  }
  return out;
}

// A time text read back; the smallest time for one that does not read.
boost::posix_time::ptime parsed_time(const std::string& text) {
  try {
    return boost::posix_time::time_from_string(text);
  } catch (const std::exception&) {
    return boost::posix_time::ptime(boost::posix_time::min_date_time);
  }
}

void sort_snapshots_newest_first(std::list<std::shared_ptr<clouds::cloud_snapshot_info>>& list) {
  list.sort([](const auto& a, const auto& b) { return parsed_time(a->snapshot_time) > parsed_time(b->snapshot_time); });
}

std::shared_ptr<clouds::cloud_snapshot_info> find_checkpoint_by_snapshot_id(
    const std::list<std::shared_ptr<clouds::cloud_snapshot_info>>& list, const std::string& snapshot) {
  for (const auto& s : list)
    if (s->snapshot_id == snapshot) return s;
  return nullptr;
}

// Deletes the listed checkpoints of each volume past the number kept; the
// count starts at first.
void prune(clouds::cloud_op& connector, clouds::snapshot_list& listing, std::int32_t keep, std::int32_t first) {
  for (auto& [volume, list] : listing) {
    sort_snapshots_newest_first(list);
    std::int32_t counter = first;
    for (const auto& s : list) {
      if (!s->is_checkpoint) continue;
      ++counter;
      if (counter > keep) connector.delete_snapshot(s->id);
    }
  }
}

std::vector<std::string> checkpoint_volumes(const quill::writing_job_create_detail& detail) {
  std::vector<std::string> volumes;
  for (const auto& [key, volume] : detail.cloud_disks_mapping) volumes.push_back(volume);
  return volumes;
}

}  // namespace

bool writing_job::take_snapshot(const std::string& snapshot) {
  auto detail = get_writing_detail();
  if (!detail.cloud_uuid.empty()) {
    try {
      auto connector = get_cloud(detail.cloud_uuid);
      if (connector && connector->authenticate()) {
        auto listing = connector->list_snapshots(checkpoint_volumes(detail), true);
        prune(*connector, listing, detail.max_cdr_checkpoint_number, 0);
      }
    } catch (const std::exception& e) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Checkpoint pruning failed: %S", std::string(e.what()));
    }
  }
  return server_job::take_snapshot(snapshot);
}

bool writing_job::create_checkpoint(const std::string& checkpoint_text) {
  return create_cloud_checkpoint(tessel::guid_::create().to_string(), checkpoint_text);
}

bool writing_job::create_checkpoint(const std::string& snapshot, const std::string& checkpoint_text) {
  if (!create_cloud_checkpoint(snapshot, checkpoint_text)) return false;
  return close_snapshot(snapshot, true);
}

bool writing_job::create_cloud_checkpoint(const std::string& snapshot, const std::string& checkpoint_text) {
  auto detail = get_writing_detail();
  if (detail.cloud_uuid.empty()) return true;
  auto connector = get_cloud(detail.cloud_uuid);
  if (!connector) return true;
  if (!connector->authenticate()) return false;
  const std::string now = time_text(platform::current_clock().utc_now());
  clouds::metadata_map metadata{{"JobUUID", server_job_id},
                                {"SnapshotId", snapshot},
                                {"Mgmt", mgmt_addr},
                                {"IsCheckPoint", "true"},
                                {"SnapshotType", "Normal"},
                                {"Quiescent", checkpoint_text.find("{\"quiescent\":false}") != std::string::npos
                                                  ? "false"
                                                  : "true"}};
  auto time = detail.snapshot_times.find(snapshot);
  metadata["SnapshotTime"] = time != detail.snapshot_times.end() ? time->second : now;

  std::vector<std::string> volumes = checkpoint_volumes(detail);
  auto listing = connector->list_snapshots(volumes, true);
  std::map<std::string, std::string> created;
  bool ok = true;
  if (detail.max_cdr_checkpoint_number >= 1) {
    if (time != detail.snapshot_times.end()) {
      // A retried checkpoint: the volumes that have one already wait for it.
      std::erase_if(volumes, [&](const std::string& v) { return listing.count(v) && !listing[v].empty(); });
      for (const auto& [volume, list] : listing) {
        if (list.empty()) continue;
        if (auto found = find_checkpoint_by_snapshot_id(list, snapshot))
          created[volume] = found->id;
        else
          volumes.push_back(volume);
      }
    }
    for (const auto& volume : volumes) {
      auto [name, size] = connector->get_volume_info(volume);
      if (size == 0) {
        ok = false;
        break;
      }
      std::string base = name.substr(0, name.find('@'));
      std::string description = "Checkpoint Created By Orvane Service @ " + metadata["SnapshotTime"] + " UTC";
      std::string id = connector->create_snapshot(volume, base + "@" + now, description, metadata);
      if (id.empty()) {
        ok = false;
        break;
      }
      created[volume] = id;
    }
  }
  prune(*connector, listing, detail.max_cdr_checkpoint_number, detail.max_cdr_checkpoint_number > 0 ? 1 : 0);
  if (!ok) return false;
  return wait_for_checkpoints(*connector, created);
}

bool writing_job::wait_for_checkpoints(clouds::cloud_op& connector, const std::map<std::string, std::string>& checkpoints) {
  auto it = checkpoints.begin();
  while (it != checkpoints.end()) {
    const std::string status = connector.get_snapshot_status(it->second);
    if (status == "creating") {
      if (interrupted) return false;
      platform::current_clock().sleep_ms(checkpoint_poll_ms);
      it = checkpoints.begin();
      continue;
    }
    if (status != "available" && status != "backing-up" && status != "restoring") return false;
    ++it;
  }
  return !interrupted;
}

void writing_job::run_command_file(bool is_checkpoint, const std::string& text) {
  try {
    fs::path command = platform::host_path(jobs_folder()) / (server_job_id + ".cmd");
    std::error_code ec;
    if (!fs::exists(command, ec)) return;
    // Each part reaches the script as one argument, whatever it holds.
    std::wstring line = tessel::windows::process::make_command_line(
        L"/bin/sh", {platform::wide_name(command), tessel::from_utf8(get_current_snapshot()),
                     is_checkpoint ? L"checkpoint" : L"snapshot", tessel::from_utf8(text)});
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Command: %s", line);
    const auto result = tessel::windows::process::run_logged(line, 0xFFFFFFFFull);
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Result: %s\n%s", result.ok ? L"true" : L"false", result.output);
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
  } catch (...) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unknown exception");
  }
}

bool writing_job::remove_snapshost_image(const std::string& base, const std::string& name) {
  auto* calls = dynamic_cast<quill::server_serviceIf*>(owner);
  bool result = true;
  if (calls && !name.empty()) {
    quill::image_file_info info;
    info.name = name;
    info.base = base;
    info.connections = {get_writing_detail().conn};
    result = calls->remove_image_files({info});
  }
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_DEBUG, L"%s - Exit.", L"writing_job::remove_snapshost_image");
  return result;
}

// ---------------------------------------------------------------------------
// The cascade

void writing_job::collect_cascading_targets(const quill::cascading& node, std::shared_ptr<connection_op>& downstream,
                                            std::list<std::wstring>& peers, std::list<std::wstring>& downstreams,
                                            std::map<std::wstring, std::wstring>& keys) {
  auto detail = get_writing_detail();
  const bool has_snapshots = !detail.snapshots.empty();
  const bool local = detail.conn.type == quill::folder_type::LOCAL_FOLDER;
  if (node.level != 0 && node.machine_id == machine_id) {
    for (const auto& [key, child] : node.branches) {
      downstreams.push_back(tessel::from_utf8(child.machine_id));
      keys[tessel::from_utf8(key)] = tessel::from_utf8(child.machine_id);
      if (has_snapshots) run_cascading_job(key, child.machine_id);
    }
    if (!local && !downstreams.empty()) downstream = repository_op(node.branches.begin()->second.conn, 1);
    return;
  }
  for (const auto& [key, child] : node.branches) {
    collect_cascading_targets(child, downstream, peers, downstreams, keys);
    if (!downstreams.empty()) break;
  }
  if (node.branches.count(server_job_id) && !local) {
    for (const auto& [key, child] : node.branches) {
      if (child.machine_id == machine_id) continue;
      peers.push_back(tessel::from_utf8(child.machine_id));
      keys[tessel::from_utf8(key)] = tessel::from_utf8(child.machine_id);
      if (has_snapshots) run_cascading_job(key, child.machine_id);
    }
    if (node.level != 0 && !node.machine_id.empty() && !node.conn.id.empty())
      peers.push_back(tessel::from_utf8(node.machine_id));
  }
}

void writing_job::interrupt_other_jobs() {
  std::shared_ptr<connection_op> downstream;
  std::list<std::wstring> peers, downstreams;
  std::map<std::wstring, std::wstring> keys;
  collect_cascading_targets(get_writing_detail().cascadings, downstream, peers, downstreams, keys);
  interrupt_scheduled_jobs(keys);
}

void writing_job::remove_cascading_jobs() {
  if (!owner) return;
  for (const auto& j : owner->get_scheduled_jobs(tessel::from_utf8(server_job_id))) {
    auto* sibling = dynamic_cast<server_job*>(j.get());
    if (!sibling || sibling == this || sibling->get_create_detail().type != quill::job_type::cascading_job) continue;
    sibling->interrupt();
    owner->remove_job(sibling->get_job_id(), quill::job_type::cascading_job);
  }
}

// ---------------------------------------------------------------------------
// The machine whose disks are written

void writing_job::clean_disk_headers() {
  if (!tessel::windows::is_winpe()) return;
  try {
    tessel::windows::com_init com;
    auto local = tessel::windows::storage::get_local();
    if (!local) return;
    auto disks = local->get_disks();
    std::wstring windows = tessel::windows::get_windows_folder();
    if (windows.empty()) return;
    for (const auto& d : disks) {
      if (!d->is_boot()) continue;
      for (const auto& p : d->get_partitions()) {
        std::wstring letter = p->drive_letter();
        if (letter.empty()) continue;
        if (std::towlower(static_cast<wint_t>(letter[0])) == std::towlower(static_cast<wint_t>(windows[0]))) {
          boot_disk_path = tessel::wformat(L"\\\\.\\PhysicalDrive%d", d->number());
          break;
        }
      }
    }
    if (!boot_disk_path.empty()) return;
    for (const auto& d : disks) {
      auto volumes = d->get_volumes();
      if (volumes.size() != 1 || volumes.front()->file_system_label() != L"WINPE") continue;
      std::wstring path = tessel::wformat(L"\\\\.\\PhysicalDrive%d", d->number());
      auto rw = disk::direct_io_rw::open(path, false, false, false);
      if (!rw) continue;
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Clean Disk Header (%s)", path);
      std::string zeros(rw->sector_size(), '\0');
      std::uint32_t done = 0;
      if (rw->write(0, zeros.data(), static_cast<std::uint32_t>(zeros.size()), done) && rw->flush())
        platform::current_clock().sleep_ms(1000);
    }
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
  }
}

void writing_job::set_disk_policy() {
  struct policy {
    const wchar_t* key;
    const wchar_t* value;
    platform::DWORD data;
  };
  for (const policy& p : {policy{L"System\\CurrentControlSet\\Services\\mountmgr", L"NoAutoMount", 1},
                          policy{L"System\\CurrentControlSet\\Services\\partmgr\\Parameters", L"SanPolicy", 3}}) {
    tessel::windows::registry key;
    if (key.open(p.key)) key[p.value] = p.data;
  }
}

}  // namespace server
