// The target side of a writing job: snapshots and checkpoints, the command
// file run after them, the cascade around this server, and the preparation
// of the machine whose disks are written.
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

namespace server {

namespace quill = cloud::quill;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Snapshots and checkpoints

bool writing_job::has_cloud_target() {
  auto detail = get_writing_detail();
  return !detail.cloud_uuid.empty() && detail.cloud_uuid != recovery_kit && detail.cloud_uuid != machine_id;
}

bool writing_job::take_snapshot(const std::string& snapshot) {
  // No cloud connector is built into this server: a platform's checkpoints
  // are not pruned here.
  return server_job::take_snapshot(snapshot);
}

bool writing_job::create_checkpoint(const std::string& checkpoint_text) {
  return create_cloud_checkpoint(tessel::guid_::create().to_string(), checkpoint_text);
}

bool writing_job::create_checkpoint(const std::string& snapshot, const std::string& checkpoint_text) {
  if (!create_cloud_checkpoint(snapshot, checkpoint_text)) return false;
  return close_snapshot(snapshot, true);
}

bool writing_job::create_cloud_checkpoint(const std::string&, const std::string&) {
  if (get_writing_detail().cloud_uuid.empty()) return true;
  // No connector answers for the platform: a job whose targets are on a
  // platform has no checkpoint taken there, and says so.
  return !has_cloud_target();
}

void writing_job::run_command_file(bool is_checkpoint, const std::string& text) {
  try {
    fs::path command = fs::path(jobs_folder()) / (server_job_id + ".cmd");
    std::error_code ec;
    if (!fs::exists(command, ec)) return;
    // Each part reaches the script as one argument, whatever it holds.
    std::wstring line = tessel::windows::process::make_command_line(
        L"/bin/sh", {command.wstring(), tessel::from_utf8(get_current_snapshot()),
                     is_checkpoint ? L"checkpoint" : L"snapshot", tessel::from_utf8(text)});
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Command: %s", line);
    std::wstring output;
    bool ok = tessel::windows::process::exec_console_application_with_timeout(line, output, 0xFFFFFFFFull);
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Result: %s\n%s", ok ? L"true" : L"false", output);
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
