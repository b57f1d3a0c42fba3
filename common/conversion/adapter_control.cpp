#include "common/conversion/adapter_control.hpp"

namespace conversion {
namespace {

namespace pd = platform::disks;
constexpr platform::DWORD IOCTL_MINIPORT_PROCESS_SERVICE_IRP = 0x0004D038;
constexpr platform::DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

}  // namespace

adapter_control::adapter_control(const std::wstring& path)
    : handle_(pd::CreateFileW(path, pd::GENERIC_READ | pd::GENERIC_WRITE, 0, pd::OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED)) {}

adapter_control::~adapter_control() {
  if (ok()) pd::CloseHandle(handle_);
}

bool adapter_control::ok() const { return handle_ != pd::INVALID_HANDLE_VALUE && handle_ != nullptr; }

bool adapter_control::send(const std::string& request) const {
  if (!ok()) return false;
  platform::DWORD returned = 0;
  return pd::DeviceIoControl(handle_, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, request.data(),
                             static_cast<platform::DWORD>(request.size()), nullptr, 0, &returned);
}

bool adapter_control::probe() const {
  if (!ok()) return false;
  std::uint32_t code = adapter_probe_code;
  platform::DWORD returned = 0;
  return pd::DeviceIoControl(handle_, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, &code, sizeof code, &code, sizeof code,
                             &returned);
}

}  // namespace conversion
