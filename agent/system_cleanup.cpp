#include "agent/system_cleanup.hpp"

#include <filesystem>

#include "common/conversion/identity.hpp"
#include "common/offline_edit/bcd_edit.hpp"
#include "common/offline_edit/boot_ini_edit.hpp"
#include "platform/clock.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/errors.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/journal_driver/journal_driver.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/files.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/protected_data.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/storage/storage.hpp"
#include "platform/host_path.hpp"

namespace agent {

namespace disks = platform::disks;
namespace fs = std::filesystem;
using tessel::TRACE_LOG_LEVEL_ALWAYS;
using tessel::TRACE_LOG_LEVEL_ERROR;
using tessel::TRACE_LOG_LEVEL_WARNING;
using tessel::windows::registry;
using tessel::windows::storage;

namespace {

void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Whether a volume has a drive letter or a mount folder. The storage
// back-ends list a volume's own GUID path ("\\?\Volume{...}\") among its
// access paths as well; that one alone does not count.
bool has_letter_or_mount_folder(const std::vector<std::wstring>& access_paths) {
  for (const auto& p : access_paths) {
    const bool volume_path = p.rfind(L"\\\\?\\Volume{", 0) == 0 && p.find(L"}\\") == p.size() - 2;
    if (!p.empty() && !volume_path) return true;
  }
  return false;
}

}  // namespace

journal_disable_buffers make_journal_disable_buffers(const std::vector<tessel::guid_>& volumes) {
  const std::size_t n = volumes.size();
  journal_disable_buffers b{std::string(24 + 20 * n, '\0'), std::string(48 + 40 * n, '\0')};
  put32(b.in, 0, static_cast<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i)
    std::copy(volumes[i].data(), volumes[i].data() + 16, b.in.begin() + static_cast<std::ptrdiff_t>(4 + 20 * i));
  return b;
}

void disable_volume_journals() {
  const std::wstring device = platform::journal_driver::device_name;
  auto handle = disks::CreateFileW(device, 0, disks::FILE_SHARE_READ | disks::FILE_SHARE_WRITE, disks::OPEN_EXISTING, 0);
  if (handle == nullptr || handle == disks::INVALID_HANDLE_VALUE) {
    trace_log_located(TRACE_LOG_LEVEL_WARNING, L"Failed to CreateFileW(%s), Error(0x%08x).", device.c_str(),
                      platform::GetLastError());
    return;
  }
  struct closer {
    disks::HANDLE h;
    ~closer() { disks::CloseHandle(h); }
  } close_device{handle};
  tessel::windows::com_init com;
  std::vector<tessel::guid_> ids;
  auto local = storage::get(L"", L"", L"");
  if (local) {
    for (const auto& disk : local->get_disks()) {
      for (const auto& volume : disk->get_volumes()) {
        if (!has_letter_or_mount_folder(volume->access_paths())) continue;
        tessel::guid_ g;
        g = volume->id();
        ids.push_back(g);
      }
    }
  }
  if (ids.empty()) return;
  auto buffers = make_journal_disable_buffers(ids);
  platform::DWORD returned = 0;
  if (disks::DeviceIoControl(handle, platform::journal_driver::IOCTL_ZKJR_DISABLE, buffers.in.data(),
                             static_cast<platform::DWORD>(buffers.in.size()), buffers.out.data(),
                             static_cast<platform::DWORD>(buffers.out.size()), &returned))
    trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Succeeded to disable volume journals.");
  else
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to DeviceIoControl(IOCTL_ZKJR_DISABLE), Error(0x%08x).",
                      platform::GetLastError());
}

void remove_client_jobs_folder() {
  registry key;
  if (!key.open(L"Software\\Orvane\\Ferrow")) return;
  auto& path = key[L"Path"];
  if (!path.exists()) return;
  const std::wstring folder = path;
  if (folder.empty()) return;
  fs::remove_all(platform::host_path(folder) / "jobs");  // a file-system error reaches the caller
}

namespace {

void restart_after_failure() {
  trace_log_located(TRACE_LOG_LEVEL_ALWAYS,
                    L"Got some problems to disable safe mode boot up. Try to recovery it by restart the system.");
  if (tessel::windows::shutdown_system(L"agent - auto system reboot.", 15)) {
    trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"System shutdown succeeded.");
  } else {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"System shutdown failed (%d).", platform::GetLastError());
    trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"shutdown -r -f -t 15");
    tessel::windows::process::start(L"shutdown -r -f -t 15");
  }
}

bool clear_boot_ini() {
  auto local = storage::get_local();
  if (!local) return false;
  for (const auto& disk : local->get_disks()) {
    if (disk->partition_style() != 1) continue;
    for (const auto& part : disk->get_partitions()) {
      auto paths = part->access_paths();
      if (!part->is_active() || paths.empty()) continue;
      std::wstring candidate = paths.front();
      if (!candidate.empty() && candidate.back() != L'\\') candidate += L'\\';
      candidate += L"boot.ini";
      platform::files::file_status s;
      if (platform::files::status(candidate, s) != 0) continue;
      return offline_edit::set_boot_ini_safe_mode(candidate, false, false);
    }
  }
  return false;
}

}  // namespace

bool remove_safe_boot(const tessel::windows::operating_system& system) {
  tessel::windows::com_init com;
  if (system.version.dwPlatformId == 2 && system.version.dwMajorVersion > 5) {
    offline_edit::bcd_edit store(L"");
    const bool dc = system.version.wProductType == platform::VER_NT_DOMAIN_CONTROLLER;
    bool removed = store.set_safe_mode(false, dc);
    if (removed) store.set_boot_status_policy_option(false, 2);
    return removed;
  }
  for (int attempt = 1; attempt <= 3; ++attempt) {
    bool done = false;
    try {
      done = clear_boot_ini();
    } catch (...) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", tessel::get_diagnostic_message(std::current_exception()).c_str());
    }
    if (done) return true;
    if (attempt == 3) restart_after_failure();
    platform::current_clock().sleep_ms(10000);
  }
  return false;
}

void reset_client_identity() {
  registry key;
  if (!key.open(L"Software\\Orvane")) return;
  auto& stored = key[L"NewClient"];
  if (!stored.exists()) return;
  std::string second_key = tessel::to_utf8(tessel::windows::get_computer_name());
  {
    registry crypto(registry::read_only);
    if (crypto.open(L"SOFTWARE\\Microsoft\\Cryptography")) {
      auto& guid = crypto[L"MachineGuid"];
      if (guid.exists()) second_key = tessel::to_string(static_cast<std::wstring>(guid));
    }
  }
  const std::string identity = convert::unscramble_identity(tessel::to_string(static_cast<std::wstring>(stored)), second_key);
  // The identity is a GUID text; the bytes of a value that does not decode
  // (another machine's key, a damaged value) are not one, and would
  // overwrite a working identity.
  std::string text = identity.substr(0, identity.find('\0'));
  bool valid = text.size() == 36;
  if (valid) {
    try {
      tessel::guid_ check;
      check = text;
    } catch (...) {
      valid = false;
    }
  }
  if (valid) {
    key[L"Client"].set_string(tessel::from_utf8(text).c_str());
    auto protected_bytes = tessel::windows::protected_data::protect(tessel::bytes(text.begin(), text.end()), true, L"");
    key[L"DigitalId"].set_binary(protected_bytes);
  } else {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The new client identity does not decode; the identity is kept.");
  }
  key[L"NewClient"].remove();
}

}  // namespace agent
