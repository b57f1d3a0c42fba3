#include "common/conversion/disk_convert.hpp"

#include "common/disk/hyperv.hpp"

#include <cwctype>
#include <filesystem>
#include <set>

#include "common/conversion/file_tree.hpp"
#include "common/conversion/temp_drive_letter.hpp"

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

void disk_convert::search_volumes_for_emulator(const wchar_t* image, const wchar_t* start, const wchar_t* each,
                                               bool both) {
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"%s", start);
  std::set<std::uint32_t> job_disks;
  for (const auto& [key, value] : detail.lun_mapping) job_disks.insert(disks.get_target_disk_number(key));
  auto local = tessel::windows::storage::get_local();
  for (const auto& v : local ? local->get_volumes() : tessel::windows::storage::volume_list{}) {
    bool on_job_disk = false;
    // (the map is by plex; each extent names its disk)
    for (const auto& [plex, extents] : v->extents())
      for (const auto& e : extents)
        on_job_disk = on_job_disk || (e.disk_number >= 0 && job_disks.count(static_cast<std::uint32_t>(e.disk_number)) != 0);
    if (on_job_disk) continue;
    std::wstring root;
    for (const auto& path : v->access_paths())
      if (is_drive_letter(path)) {
        root = path;
        break;
      }
    if (root.empty()) continue;
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"%s%s", each, root);
    if (root.back() != L'\\') root += L'\\';
    emulator_path = root + L"emulator\\qemu\\qemu-system-x86_64.exe";
    launcher_image_path = root + image;
    // (through the file layer: the volume's own files)
    if (convert::path_exists(emulator_path) && (!both || convert::path_exists(launcher_image_path))) break;
  }
}

linux_disk_convert::linux_disk_convert(conversion_job& job, const detail_type& detail, conversion_disks& disks)
    : disk_convert(job, detail, disks) {}

}  // namespace conversion
