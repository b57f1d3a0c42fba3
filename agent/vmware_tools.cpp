#include "agent/vmware_tools.hpp"

#include <filesystem>

#include "agent/agent_action.hpp"
#include "agent/vmware_removal.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/disks/disk_records.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/errors.hpp"
#include "platform/files/file_layer.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/file_version_info.hpp"
#include "tessel/windows/files.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/service.hpp"
#include "platform/host_path.hpp"

namespace agent {

namespace disks = platform::disks;
namespace files = platform::files;
namespace fs = std::filesystem;
using tessel::TRACE_LOG_LEVEL_ALWAYS;
using tessel::TRACE_LOG_LEVEL_ERROR;

namespace {

platform::DWORD hresult_from_win32(platform::DWORD code) {
  if (static_cast<std::int32_t>(code) <= 0) return code;
  return (code & 0xFFFF) | 0x80070000u;
}

bool exists_on(const std::wstring& path) {
  files::file_status s;
  return files::status(path, s) == 0;
}

// A program on a volume, copied to a native temporary folder of its own so
// that the process runner can start it; the folder goes with the object.
class program_copy {
 public:
  program_copy(const std::wstring& path, const std::wstring& name)
      : folder_(tessel::windows::get_temp_folder_name(L"vmt")) {
    if (folder_.empty()) throw std::runtime_error("no temporary folder");
    path_ = platform::wide_name(platform::host_path(folder_) / platform::host_path(name));
    if (platform::DWORD e = files::copy_file(path, path_))
      throw std::runtime_error("cannot copy " + tessel::to_utf8(path) + " (" + std::to_string(e) + ")");
    std::error_code ec;
    fs::permissions(platform::host_path(path_), fs::perms::owner_exec, fs::perm_options::add, ec);
  }
  ~program_copy() { files::remove_tree(folder_); }
  program_copy(const program_copy&) = delete;
  program_copy& operator=(const program_copy&) = delete;
  const std::wstring& path() const { return path_; }

 private:
  std::wstring folder_, path_;
};

}  // namespace

bool eject_cdrom(const std::wstring& drive) {
  const std::wstring path = std::wstring(L"\\\\.\\") + drive.substr(0, 1) + L":";
  auto fail = [](const wchar_t* what, const std::wstring& subject) {
    platform::DWORD e = platform::GetLastError();
    std::wstring text = tessel::windows::get_error_message(e);
    if (subject.empty())
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"DeviceIoControl( %s ) : %s(0x%08X)", what, text.c_str(),
                        hresult_from_win32(e));
    else
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"CreateFile(%s) : %s(0x%08X)", subject.c_str(), text.c_str(),
                        hresult_from_win32(e));
    return false;
  };
  auto h = disks::CreateFileW(path, disks::GENERIC_READ, disks::FILE_SHARE_READ | disks::FILE_SHARE_WRITE,
                              disks::OPEN_EXISTING, 0);
  if (h == nullptr || h == disks::INVALID_HANDLE_VALUE) return fail(L"", path);
  struct closer {
    disks::HANDLE h;
    ~closer() { disks::CloseHandle(h); }
  } close_device{h};
  platform::DWORD returned = 0;
  if (!disks::DeviceIoControl(h, disks::FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned))
    return fail(L"FSCTL_LOCK_VOLUME", L"");
  if (!disks::DeviceIoControl(h, disks::FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned))
    return fail(L"FSCTL_DISMOUNT_VOLUME", L"");
  if (!disks::DeviceIoControl(h, disks::IOCTL_STORAGE_EJECT_MEDIA, nullptr, 0, nullptr, 0, &returned))
    return fail(L"IOCTL_STORAGE_EJECT_MEDIA", L"");
  return true;
}

int install_vmware_tools(const tessel::windows::operating_system& system) {
  int result = 0;
  try {
    tessel::windows::com_init com;
    if (machine_manufacturer().find(L"vmware") == std::wstring::npos) return 0;
    const platform::DWORD letters = disks::GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
      if (!(letters & (1u << i))) continue;
      const std::wstring drive = std::wstring(1, static_cast<wchar_t>(L'A' + i)) + L":";
      if (disks::GetDriveTypeW(drive + L"\\") != disks::DRIVE_CDROM) continue;
      if (!exists_on(drive + L"\\Program Files\\VMware\\VMware Tools") || !exists_on(drive + L"\\Setup64.exe") ||
          !exists_on(drive + L"\\Setup.exe"))
        continue;
      trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"VMWare Tools is ready on '%s'.", drive.c_str());
      try {
        auto msiserver = tessel::windows::service::get_service(L"msiserver");
        msiserver.start();
        auto version = tessel::windows::file_version_info::get_file_version_info(
            program_copy(drive + L"\\Setup.exe", L"Setup.exe").path());
        const unsigned major = version.product_version_ms >> 16;
        const std::wstring installer =
            system.system.wProcessorArchitecture == platform::PROCESSOR_ARCHITECTURE_AMD64 ? L"Setup64.exe" : L"Setup.exe";
        const std::wstring command = drive + L"\\" + installer +
                                     (major >= 9 ? L" /S /v\"/qn REBOOT=R\"" : L" /S /v\"/qn REBOOT=ReallySuppress\"");
        // The installer itself runs from a native copy; the log names the disc.
        const program_copy local(drive + L"\\" + installer, installer);
        const std::wstring run =
            tessel::windows::process::quote_argument(local.path()) + command.substr(drive.size() + 1 + installer.size());
        std::wstring output;
        tessel::windows::process::exec_console_application_with_timeout(run, output, UINT64_MAX);
        result = static_cast<int>(platform::GetLastError());
        trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"%s - result: (%d)\n%s ", command.c_str(), result, output.c_str());
        eject_cdrom(drive);
        break;
      } catch (...) {
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to start service (msiserver).");
      }
    }
  } catch (...) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", current_exception_text().c_str());
  }
  return result;
}

}  // namespace agent
