#include "agent/driver_packages.hpp"

#include <filesystem>

#include "agent/agent_action.hpp"
#include "agent/safe_mode_agent_action.hpp"
#include "common/conversion/registry_edits.hpp"
#include "common/drivers/driver_install_errors.hpp"
#include "platform/errors.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/setupapi/device_tree.hpp"
#include "platform/setupapi/difx.hpp"
#include "tessel/common/digest.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/certificates.hpp"
#include "tessel/windows/files.hpp"
#include "tessel/windows/inf/setup_inf_file.hpp"
#include "tessel/windows/registry.hpp"
#include "platform/host_path.hpp"

namespace agent {

namespace difx = platform::difx;
namespace fs = std::filesystem;
using tessel::TRACE_LOG_LEVEL_ALWAYS;
using tessel::TRACE_LOG_LEVEL_ERROR;
using tessel::TRACE_LOG_LEVEL_INFO;
using tessel::TRACE_LOG_LEVEL_WARNING;
using tessel::windows::registry;

namespace {

bool is_storage_class(std::wstring guid) {
  tessel::to_lower(guid);
  return guid == L"{4d36e96a-e325-11ce-bfc1-08002be10318}" || guid == L"{4d36e97b-e325-11ce-bfc1-08002be10318}";
}

std::wstring staging_folder() {
  fs::path log = platform::host_path(tessel::trace_log_get_file());
  return platform::wide_name(log.parent_path());
}

// Copies every sub-key of the source, with all its values and sub-keys,
// into the target (the target's own values stay).
bool copy_subkeys(tessel::windows::reg_edit_base& editor, const std::wstring& source, const std::wstring& target) {
  registry from(editor, registry::read_only);
  if (!from.open(source) || !from.refresh_subkeys()) return false;
  for (std::size_t i = 0; i < from.subkey_count(); ++i) {
    const std::wstring name = from.subkey(static_cast<int>(i)).get_key_name();
    if (!convert::copy_registry_key(editor, platform::HKEY_LOCAL_MACHINE, source + L"\\" + name, target + L"\\" + name, 32))
      return false;
  }
  return true;
}

}  // namespace

std::wstring difx_error_text(std::uint32_t code) { return drivers::driver_install_error_text(code); }

bool install_driver_package(const std::wstring& inf_path, bool force) {
  tessel::windows::setup_inf_file inf;
  if (!inf.load(inf_path)) return false;
  bool trust_added = false;
  for (;;) {
    if (is_storage_class(inf.get_class_guid())) {
      platform::DWORD flags = difx::DRIVER_PACKAGE_SILENT | difx::DRIVER_PACKAGE_ONLY_IF_DEVICE_PRESENT |
                              difx::DRIVER_PACKAGE_LEGACY_MODE | (force ? difx::DRIVER_PACKAGE_FORCE : 0);
      platform::BOOL reboot = 0;
      platform::DWORD result = difx::DriverPackageInstallW(inf_path.c_str(), flags, nullptr, &reboot);
      if (result != 0)
        trace_log_located(TRACE_LOG_LEVEL_WARNING, L"Install Driver (%s) - Result (0x%08X - %s)\n", inf_path.c_str(),
                          result, difx_error_text(result).c_str());
      if (!difx::SetupCopyOEMInfW(inf_path.c_str(), nullptr, 0, 0)) {
        trace_log_located(TRACE_LOG_LEVEL_WARNING, L"SetupCopyOEMInf (%s) - Result (0x%08X)", inf_path.c_str(),
                          platform::GetLastError());
      } else {
        tessel::windows::operating_system system;
        tessel::windows::reg_native_edit live;
        merge_driver_database_entries(inf, system, platform::wide_name(platform::windows_folder()), live);
      }
      if (result == 0) {
        trace_log_located(TRACE_LOG_LEVEL_INFO, L"Succeeded to install Driver (%s).", inf_path.c_str());
        return true;
      }
    }
    const platform::DWORD result =
        difx::DriverPackagePreinstallW(inf_path.c_str(), difx::DRIVER_PACKAGE_SILENT | difx::DRIVER_PACKAGE_LEGACY_MODE);
    if (result == 0) {
      trace_log_located(TRACE_LOG_LEVEL_INFO, L"Succeeded to preInstall driver (%s).", inf_path.c_str());
      return true;
    }
    bool added = false;
    if (result == difx::ERROR_AUTHENTICODE_TRUST_NOT_ESTABLISHED && !trust_added) {
      const std::wstring catalog = platform::wide_name(platform::host_path(inf_path).parent_path() / platform::host_path(inf.get_catalog_file()));
      // Only a signer whose chain reaches a root of this machine: these
      // packages come from many vendors, none of them pinned.
      if (!inf.get_catalog_file().empty() && tessel::windows::add_trusted_publisher(catalog)) {
        added = true;
        trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Added trusted certificate(%s).", catalog.c_str());
      }
    }
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Unable to preInstall driver (%s) : (0x%08X - %s)", inf_path.c_str(),
                      result, difx_error_text(result).c_str());
    if (!added) return false;
    trust_added = true;
  }
}

void merge_driver_database_entries(const tessel::windows::setup_inf_file& inf,
                                   const tessel::windows::operating_system& system, const std::wstring& windows_folder,
                                   tessel::windows::reg_edit_base& editor) {
  const auto& v = system.version;
  if (v.dwPlatformId != 2 || !(v.dwMajorVersion > 6 || (v.dwMajorVersion == 6 && v.dwMinorVersion > 1))) return;
  const std::string digest = tessel::md5_hex(tessel::windows::read_binary_file(inf.path));
  std::wstring published;
  for (const auto& f : tessel::windows::get_files(platform::wide_name(platform::host_path(windows_folder) / "inf"), L"oem*.inf", false))
    if (tessel::md5_hex(tessel::windows::read_binary_file(f)) == digest) published = platform::wide_name(platform::host_path(f).filename());
  if (published.empty()) return;
  std::wstring active;
  {
    registry infs(editor, registry::read_only);
    if (!infs.open(L"SYSTEM\\DriverDatabase\\DriverInfFiles\\" + published)) return;
    auto& value = infs[L"Active"];
    if (!value.exists()) return;
    active = static_cast<std::wstring>(value);
  }
  std::wstring name = platform::wide_name(platform::host_path(inf.path).filename());
  tessel::to_lower(name);
  const std::wstring computed = tessel::windows::setup_inf_file::driver_database_package_name(
      name, system.get_architecture(), inf.get_driver_version(), inf.driver_date);
  const std::wstring registered_path = L"SYSTEM\\DriverDatabase\\DriverPackages\\" + active;
  const std::wstring computed_path = L"SYSTEM\\DriverDatabase\\DriverPackages\\" + computed;
  if (computed_path == registered_path) return;
  registry registered(editor);
  registry injected(editor);
  if (!registered.open(registered_path) || !injected.open(computed_path)) return;
  if (!copy_subkeys(editor, computed_path, registered_path)) return;
  std::wstring inf_files = static_cast<std::wstring>(injected[L""]);
  if (!inf_files.empty()) editor.delete_tree(platform::HKEY_LOCAL_MACHINE, (L"SYSTEM\\DriverDatabase\\DriverInfFiles\\" + inf_files).c_str());
  editor.delete_tree(platform::HKEY_LOCAL_MACHINE, computed_path.c_str());
}

namespace {

// The failed packages' tool and its files beside them, and its run at the
// next logon.
void stage_for_dpinst(const std::wstring& staging) {
  for (const wchar_t* name : {L"dpinst.xml", L"dpinst.exe", L"dpinst.cmd"}) {
    const fs::path from = platform::host_path(agent_file(name));
    const fs::path to = platform::host_path(staging) / platform::host_path(name);
    std::error_code ec;
    if (!fs::exists(from) || fs::equivalent(from, to, ec)) continue;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);  // a failure reaches the caller
  }
  if (!fs::exists(platform::host_path(agent_file(L"dpinst.exe")))) return;
  tessel::windows::operating_system system;
  if (system.version.dwMajorVersion < 6) {
    registry policy;
    if (policy.open(L"Software\\Policies\\Microsoft\\Windows\\DeviceInstall\\Settings"))
      policy[L"SuppressNewHWUI"].set_dword(1);
    registry plug;
    if (plug.open(L"SYSTEM\\CurrentControlSet\\Services\\PlugPlay\\Parameters")) plug[L"SuppressUI"].set_dword(1);
  }
  registry run_once;
  if (run_once.open(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce")) {
    const std::wstring command = fs::exists(platform::host_path(agent_file(L"dpinst.cmd")))
                                     ? L"cmd.exe /c \"" + staging + L"\\dpinst.cmd\""
                                     : L"cmd.exe /c \"" + staging + L"\\dpinst.exe\" /sa /se /sw /sh /lm /c";
    run_once[L"dpinst"].set_string(command.c_str());
  }
}

}  // namespace

void install_driver_packages(const std::function<bool(const std::wstring&, bool)>& install) {
  if (run_agent_script(L"run.cmd")) return;
  const auto infs = tessel::windows::get_files(agent_folder(), L"*.inf", true);
  if (infs.empty()) return;
  const std::wstring staging = staging_folder();
  bool failed = false;
  for (const auto& inf : infs) {
    if (install(inf, is_driver_package_force())) continue;
    const fs::path folder = platform::host_path(inf).parent_path();
    tessel::windows::copy_directory(platform::wide_name(folder), platform::wide_name(platform::host_path(staging) / folder.filename()));
    failed = true;
  }
  if (failed) stage_for_dpinst(staging);
  // The disks are found again through the storage drivers now installed.
  std::vector<std::wstring> disks;
  if (const platform::DWORD e =
          platform::devices::reenumerate_interface_devices(L"", L"{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}", disks))
    trace_log_located(TRACE_LOG_LEVEL_WARNING, L"Unable to re-enumerate the disks (0x%08X).", e);
}

}  // namespace agent
