// The Linux converter's locate step and the choices it hands to the
// launcher's tool: the conversion type and the launcher's version test.
#include <cwctype>
#include <filesystem>
#include <sstream>

#include "common/conversion/disk_convert.hpp"
#include "common/conversion/file_tree.hpp"
#include "common/disk/direct_io_rw.hpp"
#include "common/disk/disk_infos.hpp"
#include "platform/errors.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/utf.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/devices/hardware_device.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/registry.hpp"
#include "platform/host_path.hpp"

namespace conversion {

namespace {

namespace fs = std::filesystem;
namespace quill = cloud::quill;

// Through the file layer: a path on a lettered volume names its files.
bool exists(const std::wstring& path) { return convert::path_exists(path); }

bool contains(const std::wstring& text, const wchar_t* what) { return text.find(what) != std::wstring::npos; }

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return s;
}

// The service name (lower case) of the first local SCSI adapter that is one
// of names; empty when none.
std::wstring scsi_adapter_service(std::initializer_list<const wchar_t*> names) {
  for (const auto& d : tessel::windows::get_devices(L"", L"SCSIAdapter")) {
    if (!d) continue;
    const auto service = lower(d->service_name);
    for (const auto* n : names)
      if (service == n) return service;
  }
  return {};
}

}  // namespace

std::uint64_t parse_version(const std::string& text) {
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    std::uint64_t n = 0;
    if (at != std::string::npos && at <= text.size()) {
      const auto dot = text.find('.', at);
      const std::string piece = text.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
      std::size_t i = 0;
      while (i < piece.size() && std::isspace(static_cast<unsigned char>(piece[i]))) ++i;
      for (; i < piece.size() && std::isdigit(static_cast<unsigned char>(piece[i])); ++i)
        n = (n * 10 + static_cast<unsigned>(piece[i] - '0')) & 0xFFFFFFFFFFFFull;
      at = dot == std::string::npos ? std::string::npos : dot + 1;
    }
    value |= (n & 0xFFFF) << (48 - 16 * part);
  }
  return value;
}

std::uint32_t linux_conversion_type_code(const std::string& text) {
  static const std::pair<const char*, std::uint32_t> codes[] = {
      {"OpenStack", 1},      {"Xen", 2},           {"VMWare", 4}, {"Microsoft", 5}, {"VMWare_LSI_SAS", 7},
      {"VMWare_LSI_Parallel", 8}, {"VMWare_Paravirtual", 9}};
  for (const auto& [name, code] : codes)
    if (text == name) return code;
  return 0;
}

linux_conversion_type linux_disk_convert::detect_linux_conversion_type() const {
  linux_conversion_type t;
  using target = quill::target_type;
  if (detail.target != target::AUTO) {
    switch (detail.target) {
      case target::OPENSTACK:
        t.text = "OpenStack";
        break;
      case target::XEN:
      case target::AWS:
        t.text = "Xen";
        break;
      case target::ALIYUN:
      case target::TENCENT:
        t.text = "OpenStack";
        t.disable_selinux = true;
        break;
      case target::VMWARE:
        switch (detail.options.vmware.scsi_controller_type) {
          case quill::vm_controller_type::VM_CTRL_PARA_VIRT_SCSI:
            t.text = "VMWare_Paravirtual";
            break;
          case quill::vm_controller_type::VM_CTRL_LSI_LOGIC:
            t.text = "VMWare_LSI_Parallel";
            break;
          case quill::vm_controller_type::VM_CTRL_LSI_LOGIC_SAS:
            t.text = "VMWare_LSI_SAS";
            break;
          default:
            t.text = "VMWare";
        }
        break;
      case target::HYPERV:
        t.text = "Microsoft";
        break;
      case target::GCP:
        t.text = "OpenStack";
        t.google_cloud_support = true;
        break;
      default:
        break;
    }
  } else {
    const auto& m = manufacturer;
    if (detail.detect_type == quill::detect_type::VIRTUAL_DISK && is_hyperv_host) {
      t.text = "Microsoft";
    } else if (contains(m, L"vmware")) {
      t.text = "VMWare";
      if (is_winpe) {
        const auto s = scsi_adapter_service({L"lsi_sas", L"lsi_scsi", L"pvscsi"});
        if (s == L"lsi_sas") t.text = "VMWare_LSI_SAS";
        if (s == L"lsi_scsi") t.text = "VMWare_LSI_Parallel";
        if (s == L"pvscsi") t.text = "VMWare_Paravirtual";
      }
    } else if (contains(m, L"microsoft")) {
      t.text = "Microsoft";
    } else if (contains(m, L"openstack") || contains(model, L"openstack") || contains(m, L"bochs") ||
               contains(m, L"sangfor") || contains(m, L"qemu")) {
      t.text = "OpenStack";
    } else if (contains(m, L"alibaba") || contains(m, L"tencent") ||
               (contains(m, L"smdbmds") && contains(model, L"kvm"))) {
      t.text = "OpenStack";
      t.disable_selinux = true;
    } else if (contains(m, L"google")) {
      t.text = "OpenStack";
      t.google_cloud_support = true;
    } else if (contains(m, L"amazon") || contains(bios_version, L"amazon") || contains(m, L"xen")) {
      t.text = "Xen";
    } else if (contains(model, L"kvm") || contains(model, L"inspur") ||
               (is_winpe && !scsi_adapter_service({L"viostor", L"vioscsi"}).empty())) {
      t.text = "OpenStack";
    }
  }
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (key.open(L"Software\\Orvane")) {
    auto& v = key[L"DisableSelinux"];
    if (v.exists() && v.is_dword() && v.to_dword() != 0) t.disable_selinux = true;
  }
  return t;
}

bool linux_disk_convert::locate() {
  const fs::path module(platform::host_path(tessel::windows::get_module_folder()));
  emulator_path = platform::wide_name(module / "emulator" / "qemu" / "qemu-system-x86_64.exe");
  launcher_image_path = platform::wide_name(module / "emulator" / "linux_conv.img");
  if (is_winpe && !exists(emulator_path))
    search_volumes_for_emulator(L"emulator\\linux_conv.img", L"Looking for linux emulator....",
                                L"Looking for linux emulator in volume: ", true);
  if (!exists(emulator_path)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Qemu emulater %s does not exist.", emulator_path);
    return false;
  }
  if (!exists(launcher_image_path)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Linux Launcher image %s does not exist.", launcher_image_path);
    return false;
  }
  // Through the file layer (the launcher may lie on a lettered volume),
  // at most 1 MiB: a missing, unreadable or larger file reads as empty.
  const auto slash = launcher_image_path.find_last_of(L"\\/");
  std::string version;
  if (platform::files::read_file((slash == std::wstring::npos ? std::wstring() : launcher_image_path.substr(0, slash + 1)) +
                                     L"version.txt",
                                 version, 1u << 20) != platform::ERROR_SUCCESS)
    version.clear();
  std::istringstream words(version);
  std::string word, last;
  while (words >> word) last = word;
  if (!last.empty()) supports_replica_id = version_greater(parse_version(last), parse_version("1.0.217"));
  auto facts = job.get_system_facts();
  for (const auto& [key, value] : detail.lun_mapping) {
    const std::uint32_t n = disks.get_target_disk_number(key);
    if (n == conversion_disks::no_disk) {
      // Never handed to the emulator as a drive of its own number.
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unable to find target disk %s.", platform::utf8_to_wide(key));
      return false;
    }
    auto rw = disk::direct_io_rw::open(tessel::wformat(L"\\\\.\\PhysicalDrive%d", static_cast<int>(n)), true);
    if (facts.boot.empty() && rw && disk::is_boot_disk(rw)) {
      facts.boot = key;
      job.set_system_facts(facts);
    }
    emulator_disks[key] = n;
  }
  return true;
}

}  // namespace conversion
