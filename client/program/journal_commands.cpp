#include "client/program/journal_commands.hpp"

#include <cstring>
#include <cwctype>
#include <iomanip>

#include "client/journal/journal_device.hpp"
#include "client/journal/journal_records.hpp"
#include "client/journal/volume_journal.hpp"
#include "client/records/journal_text.hpp"
#include "client/snapshots/vss_snapshot.hpp"
#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/process/command_line.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/mutex.hpp"
#include "tessel/windows/storage/storage.hpp"
#include "tessel/windows/task_scheduler.hpp"
#include "platform/host_path.hpp"

namespace client {

namespace disks = platform::disks;
namespace driver = platform::journal_driver;
namespace cj = client::journal;
using platform::DWORD;
using tessel::windows::storage;

namespace {

// The volume's id as GUID text; empty when it is none.
std::string volume_guid(const storage::volume_ptr& v) {
  try {
    tessel::guid_ g;
    g = v->id();
    return g.to_string();
  } catch (const tessel::guid_::exception&) {
    return {};
  }
}

std::wstring without_trailing_backslash(std::wstring s) {
  if (!s.empty() && s.back() == L'\\') s.pop_back();
  return s;
}

DWORD command_code(const boost::program_options::variables_map& vm) {
  if (vm.count("check")) return driver::IOCTL_ZKJR_IS_ENABLE;
  if (vm.count("enable")) return driver::IOCTL_ZKJR_ENABLE;
  if (vm.count("disable")) return driver::IOCTL_ZKJR_DISABLE;
  if (vm.count("runtime")) return driver::IOCTL_ZKJR_RUNTIME;
  if (vm.count("checkpoint")) return driver::IOCTL_ZKJR_CHECKPOINT;
  tessel::trace_log(1, L"Invalid Command.");
  return 0;
}

void print_extents(std::ostream& out, const cj::runtime_answer& a) {
  const std::int64_t cluster = a.record.cluster_size;
  out << std::setw(21) << "Start" << std::setw(21) << "Length" << std::setw(21) << "Lcn" << "\n";
  std::int64_t vcn = a.starting_vcn;
  for (const auto& [next, lcn] : a.extents) {
    const auto length = static_cast<std::int32_t>(static_cast<std::uint32_t>((next - vcn) * cluster));
    out << std::setw(21) << vcn * cluster << std::setw(21) << length << std::setw(21) << lcn * cluster << "\n";
    vcn = next;
  }
}

const char* flag(std::uint8_t v) { return v ? "true" : "false"; }

void print_state(std::ostream& out, const driver::journal_state& s, bool runtime_order) {
  if (runtime_order) {
    out << "Journal Id            : " << s.journal_id << "\n"
        << "Journal size          : " << (s.journal_size >> 20) << " MBs\n"
        << "Journal First Key     : " << s.first_key << "\n"
        << "Journal Loop          : " << s.loop << "\n"
        << "Journal Latest Key    : " << s.latest_key << "\n"
        << "Journal Latest Start  : " << s.latest_start << "\n"
        << "Journal Latest Length : " << s.latest_length << "\n";
    return;
  }
  out << "Journal First Key     : " << s.first_key << "\n"
      << "Journal Loop          : " << s.loop << "\n"
      << "Journal Latest Start  : " << s.latest_start << "\n"
      << "Journal Latest Key    : " << s.latest_key << "\n"
      << "Journal Latest Length : " << s.latest_length << "\n"
      << "Journal Id            : " << s.journal_id << "\n"
      << "Journal size          : " << (s.journal_size >> 20) << " MBs\n";
}

// One runtime request with its buffer grown by 120 bytes while the driver
// says it is too short; the bytes returned, 0 on another failure.
DWORD runtime_request(cj::device_handle& device, const std::uint8_t in[20], std::vector<std::uint8_t>& buffer) {
  for (;;) {
    DWORD size = static_cast<DWORD>(buffer.size());
    if (cj::journal_ioctl(device, driver::IOCTL_ZKJR_RUNTIME, in, 20, buffer.data(), size)) return size;
    if (platform::GetLastError() != platform::ERROR_INSUFFICIENT_BUFFER || buffer.size() >= cj::runtime_limit ||
        !cj::resize_zeroed(buffer, buffer.size() + 120))
      return 0;
  }
}

void runtime_dump(cj::device_handle& device, const std::vector<std::string>& targets, bool journal,
                  std::ostream& out) {
  auto local = storage::get_local();
  storage::volume_list volumes = local ? local->get_volumes() : storage::volume_list{};
  for (const auto& target : targets) {
    storage::volume_ptr volume;
    for (const auto& v : volumes)
      if (volume_guid(v) == target) volume = v;
    out << std::string(71, '=') << "\n\n[Volume ID] : " << target << "\n";
    if (volume) {
      out << "Drive Letter : " << platform::wide_to_utf8(volume->drive_letter()) << "\n";
      auto paths = volume->access_paths();
      if (!paths.empty()) {
        out << "Access Paths  : \n";
        for (const auto& p : paths) out << "  " << platform::wide_to_utf8(p) << "\n";
        out << "\n";
      }
    }
    tessel::trace_log(-1, L"Volume Id: %S", target);
    std::uint8_t in[20] = {};
    tessel::guid_ g;
    g = target;
    std::memcpy(in, g.data(), 16);
    auto buffer = cj::make_zeroed_buffer(120);
    DWORD returned = runtime_request(device, in, buffer);
    std::string error;
    auto answer = returned ? cj::read_runtime_answer(buffer, returned, error) : std::nullopt;
    if (!answer) {
      if (!error.empty()) tessel::trace_log(1, L"The runtime answer is refused: %S.", error);
      out << "Runtime info is empty.\n";
      continue;
    }
    const auto& r = answer->record;
    out << "CBT Initialized       : " << flag(r.initialized) << "\n"
        << "CBT Ready             : " << flag(r.ready) << "\n"
        << "CBT Check             : " << flag(r.check) << "\n";
    print_state(out, r.state, true);
    out << "Journal View Size     : " << static_cast<std::int32_t>(r.view_size) << "\n"
        << "Journal View Offset   : " << static_cast<std::int64_t>(r.view_offset) << "\n"
        << "Disk Bytes Per Sector : " << static_cast<std::int32_t>(r.bytes_per_sector) << "\n"
        << "Volume File Area Offset : " << r.file_area_offset << "\n"
        << "File System Cluster Size : " << static_cast<std::int32_t>(r.cluster_size) << "\n";
    if (!journal) continue;
    out << "Runtime Journal File Locations : \n";
    print_extents(out, *answer);
    in[16] = 1;
    buffer.resize(returned);
    DWORD real = runtime_request(device, in, buffer);
    auto located = real ? cj::read_runtime_answer(buffer, real, error) : std::nullopt;
    if (!located) {
      out << "\n";
      continue;
    }
    out << "\nReal Journal File Locations : \n";
    print_extents(out, *located);
    out << "\n";
  }
}

void checkpoint_dump(cj::device_handle& device, std::ostream& out) {
  auto buffer = cj::make_zeroed_buffer(148);
  DWORD size = 0;
  for (;;) {
    size = static_cast<DWORD>(buffer.size());
    if (cj::journal_ioctl(device, driver::IOCTL_ZKJR_CHECKPOINT, nullptr, 0, buffer.data(), size)) break;
    if (platform::GetLastError() != driver::ERROR_NO_SYSTEM_RESOURCES || buffer.size() >= cj::checkpoint_limit ||
        !cj::resize_zeroed(buffer, buffer.size() + 96))
      return;
  }
  std::string error;
  auto states = cj::read_checkpoint_answer(buffer, size, error);
  if (!states) {
    tessel::trace_log(1, L"The checkpoint answer is refused: %S.", error);
    return;
  }
  for (const auto& s : *states) {
    print_state(out, s, false);
    out << "\n";
  }
}

int volume_list_command(cj::device_handle& device, DWORD code, const std::vector<std::string>& targets, int mb,
                        std::ostream& out) {
  auto request = cj::volume_list_request(targets, code == driver::IOCTL_ZKJR_ENABLE ? cj::journal_request_megabytes(mb) : 0);
  auto answer = cj::make_zeroed_buffer(cj::volume_list_answer_size(targets.size()));
  DWORD size = static_cast<DWORD>(answer.size());
  if (!cj::journal_ioctl(device, code, request.data(), static_cast<DWORD>(request.size()), answer.data(), size)) {
    tessel::trace_log(1, L"Failed to send command(0x%08x).", code);
    out << "Failed to send command.\n";
    return 1;
  }
  tessel::trace_log(-1, L"Succeed to send command(0x%08x).", code);
  out << "Succeed to send command.\n";
  std::string error;
  auto entries = cj::read_volume_list_answer(answer, size, error);
  if (!entries) {
    tessel::trace_log(1, L"The answer to command(0x%08x) is refused: %S.", code, error);
    out << "Failed to send command.\n";
    return 1;
  }
  for (const auto& e : *entries) {
    out << "[Volume ID] : " << e.guid << "\n";
    if (e.status < 0) {
      out << "Error : " << e.status << "\n";
      return 1;
    }
    if (code == driver::IOCTL_ZKJR_ENABLE) {
      out << "Journal Id : " << e.journal_id << "\nJournal size : " << e.value << " MBs\n";
    } else if (code == driver::IOCTL_ZKJR_DISABLE) {
      out << "Done : " << ((e.value & 0xFF) ? 1 : 0) << "\n";
    } else {
      out << "Journal Id : " << e.journal_id << "\nEnable : " << ((e.value & 0xFF) ? 1 : 0) << "\n";
    }
    out << "\n";
  }
  return 0;
}

}  // namespace

std::vector<std::string> journal_targets(const boost::program_options::variables_map& vm) {
  std::vector<std::string> targets;
  auto local = storage::get_local();
  if (vm.count("volume")) {
    const std::wstring value = vm["volume"].as<std::wstring>();
    if (value.size() < 5 || value.rfind(L"\\\\?\\", 0) != 0) {
      tessel::trace_log(1, L"Invalid volume path %s.", value);
    } else if (local) {
      // The last volume, in the library's order, one of whose access paths
      // contains the path.
      const std::wstring wanted = without_trailing_backslash(value);
      std::string chosen;
      for (const auto& v : local->get_volumes())
        for (const auto& p : v->access_paths())
          if (p.find(wanted) != std::wstring::npos) chosen = volume_guid(v);
      if (!chosen.empty()) targets.push_back(chosen);
    }
  } else if (vm.count("drive")) {
    const std::wstring value = vm["drive"].as<std::wstring>();
    const wchar_t letter = value.empty() ? 0 : static_cast<wchar_t>(std::towupper(value[0]));
    if (!std::iswalpha(letter)) {
      tessel::trace_log(1, L"Invalid drive letter %s.", value);
    } else if (local) {
      for (const auto& v : local->get_volumes()) {
        auto d = v->drive_letter();
        if (!d.empty() && static_cast<wchar_t>(std::towupper(d[0])) == letter) {
          auto id = volume_guid(v);
          if (!id.empty()) targets.push_back(id);
          break;
        }
      }
    }
  } else if (vm.count("disk")) {
    const int number = vm["disk"].as<int>();
    if (local && number >= 0)
      for (const auto& d : local->get_disks())
        if (d->number() == static_cast<std::uint32_t>(number))
          for (const auto& v : d->get_volumes()) {
            auto id = volume_guid(v);
            if (!id.empty()) targets.push_back(id);
          }
  } else if (vm.count("all")) {
    if (local)
      for (const auto& d : local->get_disks())
        for (const auto& v : d->get_volumes()) {
          if (v->access_paths().empty()) continue;
          auto id = volume_guid(v);
          if (!id.empty()) targets.push_back(id);
        }
  }
  if (targets.empty()) tessel::trace_log(1, L"Invalid target path.");
  return targets;
}

int journal_device_command(const boost::program_options::variables_map& vm, std::ostream& out) {
  const auto targets = journal_targets(vm);
  const DWORD code = command_code(vm);
  tessel::trace_log(-1, L"Command : 0x%08x", code);
  cj::device_handle device = cj::open_journal_device();
  if (device == nullptr || device == disks::INVALID_HANDLE_VALUE) {
    tessel::trace_log(1, L"Failed to CreateFileW(%s), Error(0x%08x).", std::wstring(driver::device_name),
                      platform::GetLastError());
    return 1;
  }
  int rc = 0;
  switch (code) {
    case driver::IOCTL_ZKJR_CHECKPOINT:
      checkpoint_dump(device, out);
      break;
    case driver::IOCTL_ZKJR_RUNTIME:
      runtime_dump(device, targets, vm.count("journal") != 0, out);
      break;
    case driver::IOCTL_ZKJR_ENABLE:
    case driver::IOCTL_ZKJR_DISABLE:
    case driver::IOCTL_ZKJR_IS_ENABLE:
      rc = volume_list_command(device, code, targets, vm["mb"].as<int>(), out);
      break;
    default:
      break;
  }
  disks::CloseHandle(device);
  out.flush();
  return rc;
}

int snapshot_journal_command(const boost::program_options::variables_map& vm, std::ostream& out) {
  tessel::guid_ set;
  const std::wstring value = vm["snapshot"].as<std::wstring>();
  try {
    set = value;
  } catch (const tessel::guid_::exception&) {
    tessel::trace_log(1, L"Invalid snapshot set id %s.", value);
    out << "Invalid snapshot set id " << platform::wide_to_utf8(value) << "." << std::endl;
    return 1;
  }
  const std::wstring program = tessel::windows::get_module_path();
  const std::wstring program_name = platform::wide_name(platform::host_path(program).filename());
  // The name lives in the caller's session, as names without "Global\"
  // do: the local-system run that the task starts is in the services'
  // session, apart from the standard user's run that waits for it, which
  // would otherwise find the name taken and dump nothing.
  const bool local_system = tessel::windows::is_local_system();
  tessel::windows::mutex single((local_system ? L"" : L"Session\\") + program_name + L"snapshot");
  if (!single.try_lock()) {
    std::wstring text = tessel::wformat(L"The application (%s) is already running.", program_name);
    tessel::trace_log(-1, L"%s", text);
    out << platform::wide_to_utf8(text) << std::endl;
    return 0;
  }
  if (local_system) {
    for (const wchar_t* p : {L"SeManageVolumePrivilege", L"SeBackupPrivilege", L"SeRestorePrivilege"})
      tessel::windows::enable_privilege(p);
    vss_snapshot vss;
    vss.init(platform::wide_name(platform::program_folder() / "output"));
    cloud::quill::journals_status status;
    for (const auto& r : vss.query_snapshots()) {
      if (!(r->snapshot_set_id == set)) continue;
      cj::position reached;
      if (cj::volume_journal::read_journal_file(r->snapshot_device_object, reached)) {
        status.journals[reached.id] = reached;
      } else {
        out << "Cannot get journal from : " << platform::wide_to_utf8(r->original_volume_name) << "\n";
        tessel::trace_log(1, L"Cannot get journal from : %s", r->original_volume_name);
      }
    }
    const std::string text = replication::journals_status_to_json(status);
    const std::string base64 = replication::journals_status_to_base64(status);
    out << "Journals : " << text << "\n\n";
    tessel::trace_log(-1, L"Journals : %S", text);
    out << "Base64 Journals : " << base64 << std::endl;
    tessel::trace_log(-1, L"Base64 Journals : %S", base64);
    return 0;
  }
  auto scheduler = tessel::windows::task_scheduler::get();
  if (!scheduler) return 0;
  if (scheduler->get_task(L"snapshot_task")) scheduler->delete_task(L"snapshot_task");
  const std::wstring arguments = L"--snapshot " + platform::process::quote_argument(set.to_wstring()) +
                                 tessel::wformat(L" -l %d", vm["level"].as<int>());
  if (!scheduler->create_task(L"snapshot_task", program, arguments)) return 0;
  scheduler->run_task(L"snapshot_task");
  platform::DWORD exit_code = 0;
  do {
    platform::current_clock().sleep_ms(5000);
  } while (scheduler->is_task_running(L"snapshot_task", exit_code));
  scheduler->delete_task(L"snapshot_task");
  out << (exit_code != 0 ? "Failed to dump snapshot journal info." : "Succeeded dump snapshot journal info.")
      << std::endl;
  return 0;
}

}  // namespace client
