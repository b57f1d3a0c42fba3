#include "common/conversion/temp_drive_letter.hpp"

#include <cwctype>
#include <filesystem>

#include "platform/clock.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/disks/disk_records.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/errors.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/drive_letters.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/mutex.hpp"
#include "tessel/windows/process.hpp"
#include "platform/host_path.hpp"

namespace conversion {

namespace pd = platform::disks;

namespace {

template <class Char>
bool drive_letter_text(const std::basic_string<Char>& text, bool (*alpha)(Char)) {
  auto at = [&](std::size_t i) -> Char { return i < text.size() ? text[i] : Char(0); };
  if (!alpha(at(0)) || at(1) != Char(':')) return false;
  if (at(2) == Char(0)) return true;
  return at(2) == Char('\\') && at(3) == Char(0);
}

struct mutex_hold {
  tessel::windows::mutex m;
  explicit mutex_hold(const wchar_t* name) : m(name) { m.lock(); }
  ~mutex_hold() { m.unlock(); }
};

// The letter's DOS definition, when it has one of its own.
std::wstring dos_target(const std::wstring& device) {
  wchar_t buffer[260];
  const auto n = pd::QueryDosDeviceW(device.c_str(), buffer, 260);
  return n ? std::wstring(buffer) : std::wstring();
}

}  // namespace

bool is_drive_letter(std::wstring text) {
  return drive_letter_text<wchar_t>(text, [](wchar_t c) { return c != 0 && std::iswalpha(static_cast<wint_t>(c)) != 0; });
}

bool is_drive_letter(std::string text) {
  return drive_letter_text<char>(text, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

void release_drive_letter(const std::wstring& letter_root) {
  if (letter_root.size() < 2) return;
  const std::wstring device = letter_root.substr(0, 2);
  // A raw definition is removed by its current target; a mount point (which
  // answers the volume's device name, no definition of its own) by its root.
  const std::wstring target = dos_target(device);
  if (!target.empty())
    pd::DefineDosDeviceW(pd::DDD_RAW_TARGET_PATH | pd::DDD_REMOVE_DEFINITION | pd::DDD_EXACT_MATCH_ON_REMOVE,
                         device.c_str(), target.c_str());
  pd::DeleteVolumeMountPointW(device + L"\\");
}

temp_drive_letter::~temp_drive_letter() {
  if (letter.empty()) return;
  dismount_volume(letter);
  release_drive_letter(letter);
  letter.clear();
  volume_path.clear();
}

void check_volume_at(const std::wstring& letter_root) {
  const std::wstring command = tessel::windows::process::make_command_line(
      tessel::windows::get_system_tool(L"chkdsk.exe"), {L"/f", L"/x", std::wstring(1, letter_root[0]) + L":"});
  const auto result = tessel::windows::process::run_logged(command, 300);
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Run Command '%s' - result: \n%s", command, result.output);
}

temp_drive_letter_ptr mount_temp_drive_letter(std::wstring volume_path) {
  mutex_hold hold(mount_mutex_name);
  const std::wstring root = tessel::windows::find_next_available_drive();
  if (root.empty()) return nullptr;
  const std::wstring device = root.substr(0, 2);
  wchar_t buffer[260];
  if (pd::QueryDosDeviceW(device.c_str(), buffer, 260) != 0) return nullptr;
  const bool mount_point = volume_path.rfind(L"\\\\?\\", 0) == 0;
  if (mount_point) {
    std::wstring name = volume_path;
    if (name.empty() || name.back() != L'\\') name += L'\\';
    if (!pd::SetVolumeMountPointW(root, name)) return nullptr;
  } else if (!pd::DefineDosDeviceW(pd::DDD_RAW_TARGET_PATH, device.c_str(), volume_path.c_str())) {
    return nullptr;
  }
  std::wstring file_system;
  if (!pd::GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, &file_system, 10)) {
    const auto error = platform::GetLastError();
    trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"Failed to get volume information (%s) : %s (%d)", root,
                      tessel::windows::get_error_message(error), static_cast<int>(error));
  } else if (tessel::iequals(file_system, L"RAW")) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"File system of %s is %s", root, file_system);
  } else {
    auto mounted = std::make_shared<temp_drive_letter>(root);
    mounted->volume_path = volume_path;
    check_volume_at(root);
    return mounted;
  }
  // Undo: the letter's mapping as it now stands, whichever kind it is.
  release_drive_letter(root);
  return nullptr;
}

temp_drive_letter_ptr mount_harddisk_partition(int disk, int partition) {
  return mount_temp_drive_letter(tessel::wformat(L"\\Device\\Harddisk%d\\Partition%d", disk, partition));
}

bool dismount_volume(std::wstring path) {
  if (path.empty()) return false;
  std::wstring device;
  auto at = [&](std::size_t i) { return i < path.size() ? path[i] : L'\0'; };
  if (is_drive_letter(path)) {
    device = tessel::wformat(L"\\\\.\\%c:", path[0]);
  } else if (at(0) == L'\\' || at(1) == L'\\' || at(3) == L'\\' || at(2) == L'?') {
    device = path;
    if (!device.empty() && device.back() == L'\\') device.pop_back();
  } else {
    std::wstring folder = path;
    if (folder.back() != L'\\') folder += L'\\';
    std::wstring name;
    if (pd::GetVolumeNameForVolumeMountPointW(folder, name) && !name.empty()) device = name.substr(0, name.size() - 1);
  }
  if (device.empty()) return false;
  pd::HANDLE h = pd::CreateFileW(device, pd::GENERIC_WRITE, pd::FILE_SHARE_READ | pd::FILE_SHARE_WRITE, pd::OPEN_EXISTING);
  if (h == pd::INVALID_HANDLE_VALUE || h == nullptr) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to open volume (%s) handle : error (%d).", path,
                      static_cast<int>(platform::GetLastError()));
    return false;
  }
  struct closer {
    pd::HANDLE h;
    ~closer() { pd::CloseHandle(h); }
  } close{h};
  platform::DWORD r = 0;
  if (!pd::DeviceIoControl(h, pd::FSCTL_IS_VOLUME_MOUNTED, nullptr, 0, nullptr, 0, &r)) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Volume(%s) filesystem already dismounted.", path);
    return false;
  }
  if (!pd::FlushFileBuffers(h))
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Flush Volume(%s) file buffers failed. error: (%d).", path,
                      static_cast<int>(platform::GetLastError()));
  platform::current_clock().sleep_ms(1000);
  bool dismounted;
  if (pd::DeviceIoControl(h, pd::FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &r)) {
    dismounted = pd::DeviceIoControl(h, pd::FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &r);
    const auto error = platform::GetLastError();
    pd::DeviceIoControl(h, pd::FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &r);
    platform::SetLastError(error);
  } else {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Lock volume(%s) failed. error: (%d).", path,
                      static_cast<int>(platform::GetLastError()));
    dismounted = pd::DeviceIoControl(h, pd::FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &r);
  }
  if (!dismounted) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Dismount volume(%s) failed. error: (%d).", path,
                      static_cast<int>(platform::GetLastError()));
    return false;
  }
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Volume(%s) filesystem dismounted.", path);
  return true;
}

}  // namespace conversion
