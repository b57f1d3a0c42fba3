#include "common/conversion/disk_convert.hpp"

#include "common/disk/hyperv.hpp"

#include <cwctype>

#include "platform/errors.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/wmi.hpp"

namespace conversion {

namespace quill = cloud::quill;

namespace {

std::wstring lower(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}

}  // namespace

std::shared_ptr<disk_convert> disk_convert::create(conversion_job& job, const detail_type& detail,
                                                   conversion_disks& disks) {
  switch (detail.os_type) {
    case quill::os_type::WINDOWS_OS:
      return std::make_shared<windows_disk_convert>(job, detail, disks);
    case quill::os_type::LINUX_OS:
      return std::make_shared<linux_disk_convert>(job, detail, disks);
    case quill::os_type::UNKNOWN_OS:
      // Cloud disks are not converted.
      if (detail.detect_type == quill::detect_type::CLOUD_DISK)
        return std::make_shared<disk_convert>(job, detail, disks);
      break;
    default:
      break;
  }
  trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Invalid OS type.");
  return nullptr;
}

disk_convert::disk_convert(conversion_job& job, const detail_type& detail, conversion_disks& disks)
    : job(job), detail(detail), disks(disks) {
  // Only "not found" means outside Windows PE: a key that exists but cannot
  // be read still marks the environment.
  is_winpe = tessel::windows::winpe_key_status() != platform::ERROR_FILE_NOT_FOUND;
  {
    tessel::windows::com_init com;
    tessel::windows::wmi_services wmi;
    wmi.connect(L"CIMV2", L".", L"", L"");
    auto system = wmi.query_wmi_object(L"Win32_ComputerSystem");
    manufacturer = lower(static_cast<std::wstring>(system[L"Manufacturer"]));
    model = lower(static_cast<std::wstring>(system[L"Model"]));
    auto bios = wmi.query_wmi_object(L"Win32_BIOS");
    bios_version = lower(static_cast<std::wstring>(bios[L"SMBIOSBIOSVersion"]));
  }
  {
    // A Hyper-V role with a virtual switch makes this a Hyper-V host.
    tessel::windows::com_init com;
    auto hv = disk::hyperv::get();
    is_hyperv_host = hv && !hv->get_virtual_switches().empty();
  }
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (key.open(L"Software\\Orvane")) {
    auto& value = key[L"ConvertTimeout"];
    if (value.exists() && value.is_dword() && value.to_dword() > convert_timeout) convert_timeout = value.to_dword();
  }
}

windows_disk_convert::windows_disk_convert(conversion_job& job, const detail_type& detail, conversion_disks& disks)
    : disk_convert(job, detail, disks) {
  context.interrupted = [this] { return this->job.is_interrupted(); };
}

linux_disk_convert::linux_disk_convert(conversion_job& job, const detail_type& detail, conversion_disks& disks)
    : disk_convert(job, detail, disks) {}

bool linux_disk_convert::locate() {
  trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"The Linux converter cannot locate a system in this build.");
  return false;
}

bool linux_disk_convert::convert() {
  trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"The Linux converter cannot convert a system in this build.");
  return false;
}

}  // namespace conversion
