#include "common/conversion/driver_injection.hpp"

#include <filesystem>

#include "common/conversion/file_tree.hpp"
#include "platform/errors.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/utf.hpp"
#include "tessel/common/cabinet.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/files.hpp"
#include "tessel/windows/inf/setup_inf_file.hpp"
#include "tessel/windows/process.hpp"

namespace convert {

namespace {

using tessel::windows::operating_system;
using tessel::windows::setup_inf_file;

const wchar_t* scsi_adapter_class = L"{4d36e97b-e325-11ce-bfc1-08002be10318}";
const wchar_t* hdc_class = L"{4d36e96a-e325-11ce-bfc1-08002be10318}";

std::wstring guid_text(std::wstring text) {
  text = tessel::trim(text);
  if (!text.empty() && text.front() != L'{') text = L"{" + text + L"}";
  return tessel::to_lower(text);
}

// Which way the image gets drivers for adapters and in-box files.
bool legacy_cabinets(const operating_system& os) {
  const auto& v = os.version;
  if (v.dwMajorVersion != 5) return false;
  return v.dwMinorVersion == 0 || v.dwMinorVersion == 2 || (v.dwMinorVersion == 1 && v.wProductType == 1);
}

bool uses_inf_planner(const operating_system& os) {
  if (tessel::windows::is_winpe() && os.system.wProcessorArchitecture == 0) return true;
  if (os.version.dwMajorVersion < 5) return true;
  if (os.version.dwMajorVersion == 6 && os.version.dwMinorVersion == 0) return true;
  return legacy_cabinets(os);
}

std::wstring dism_program() { return tessel::windows::get_system_tool(L"dism.exe"); }

}  // namespace

std::wstring located_system::windows_folder() const { return join_path(system_volume_path, boot_entry.windows_directory); }

std::wstring agent_folder_of(const located_system& system) { return join_path(system.windows_folder(), L"agent"); }

std::wstring agent_architecture_folder(const offline_os_info& facts) {
  const bool x64 = facts.is_x64();
  if (facts.major_version > 5) return x64 ? L"x64" : L"x86";
  return x64 ? L"w2k3_x64" : L"w2k3_x86";
}

native_folder::native_folder(const std::wstring& folder) : path_(folder) {
  if (!platform::files::is_volume_path(folder)) {
    ok_ = is_folder(folder);
    return;
  }
  temporary_ = tessel::windows::get_temp_folder_name(L"drv");
  if (temporary_.empty()) return;
  path_ = join_path(temporary_, L"copy");
  ok_ = copy_tree(folder, path_);
}

native_folder::~native_folder() {
  if (!temporary_.empty()) remove_tree_normal(temporary_);
}

bool run_command(const std::wstring& command_line, std::wstring& output) {
  return tessel::windows::process::exec_console_application_with_timeout(command_line, output, 0xFFFFFFFFull);
}

bool dism_add_driver(const std::wstring& image_root, const std::wstring& driver) {
  std::vector<std::wstring> arguments{L"/Image:" + image_root, L"/Add-Driver", L"/Driver:" + driver};
  if (is_folder(driver)) arguments.push_back(L"/Recurse");
  arguments.push_back(L"/ForceUnsigned");
  const std::wstring command = tessel::windows::process::make_command_line(dism_program(), arguments);
  std::wstring output;
  const bool ok = run_command(command, output);
  if (ok)
    tessel::trace_log(10, L"Execute command(%s) -> result: \n%s", command, output);
  else
    trace_log_located(1, L"Execute command(%s) -> result: \n%s", command, output);
  return ok;
}

bool dism_remove_drivers(const std::wstring& image_root, const std::vector<std::wstring>& names) {
  if (names.empty()) return false;
  std::vector<std::wstring> arguments{L"/Image:" + image_root, L"/Remove-Driver"};
  for (const auto& name : names) {
    if (is_folder(name)) return false;
    arguments.push_back(L"/Driver:" + name);
  }
  const std::wstring command = tessel::windows::process::make_command_line(dism_program(), arguments);
  std::wstring output;
  const bool ok = run_command(command, output);
  if (ok)
    tessel::trace_log(-1, L"Execute command(%s) -> result: \n%s", command, output);
  else
    trace_log_located(1, L"Execute command(%s) -> result: \n%s", command, output);
  return ok;
}

bool restore_driver_file(const located_system& system, const offline_os_info& facts, const std::wstring& name) {
  const std::wstring drivers = join_path(system.windows_folder(), L"system32\\drivers");
  const std::wstring target = join_path(drivers, name);
  if (path_exists(target)) return true;
  const operating_system os = facts.to_operating_system();
  if (!legacy_cabinets(os)) {
    auto found =
        find_files(join_path(system.windows_folder(), L"system32\\DriverStore\\FileRepository"), name, true);
    if (found.empty()) return false;
    if (auto e = platform::files::copy_file(found.front(), target); e != 0) {
      trace_log_located(1, L"Cannot copy %s to %s: %s", found.front(), target, tessel::windows::get_error_message(e));
      return false;
    }
    return true;
  }
  const wchar_t* arch = os.system.wProcessorArchitecture == 9   ? L"amd64"
                        : os.system.wProcessorArchitecture == 6 ? L"ia64"
                                                                : L"i386";
  const std::wstring cabinets = join_path(facts.windows_directory, std::wstring(L"Driver Cache\\") + arch);
  if (!is_folder(cabinets)) return false;
  std::vector<std::wstring> names{L"driver.cab"};
  for (int i = 1; i <= 5; ++i) names.push_back(L"sp" + std::to_wstring(i) + L".cab");
  for (const auto& cab : names) {
    const std::wstring cab_path = join_path(cabinets, cab);
    if (!path_exists(cab_path)) continue;
    // The cabinet reader takes native files: both ends go through a private folder.
    std::wstring folder = tessel::windows::get_temp_folder_name(L"cab");
    if (folder.empty()) return false;
    std::wstring local_cab = join_path(folder, L"cabinet"), extracted = join_path(folder, L"file");
    bool done = false;
    std::string error;
    if (platform::files::copy_file(cab_path, local_cab) == 0 &&
        tessel::archive::extract_cabinet_file(platform::wide_to_utf8(local_cab), platform::wide_to_utf8(name),
                                              platform::wide_to_utf8(extracted), error))
      done = platform::files::copy_file(extracted, target) == 0;
    remove_tree_normal(folder);
    if (done) return true;
  }
  return false;
}

platform::DWORD write_agent_settings(const located_system& system, const std::string& agent_settings) {
  const std::wstring cfg = join_path(agent_folder_of(system), L"agent.cfg");
  if (path_exists(cfg)) {
    platform::files::set_attributes(cfg, 0x80);
    platform::files::remove_tree(cfg);
  }
  return write_file(cfg, agent_settings);
}

void release_and_flush(located_system& system, offline_os_info& facts) {
  facts.hive_editor.reset();
  system.bcd.reset();
  flush_volume(system.boot_volume_path);
  flush_volume(system.system_volume_path);
}

bool stage_agent(located_system& system, offline_os_info& facts, const std::wstring& agent_source,
                 const std::vector<std::wstring>& platform_folders, const std::string& agent_settings) {
  const std::wstring agent = agent_folder_of(system);
  bool result = remove_tree_normal(agent);
  if (result) {
    std::vector<std::wstring> sources{join_path(agent_source, agent_architecture_folder(facts))};
    sources.insert(sources.end(), platform_folders.begin(), platform_folders.end());
    for (const auto& source : sources)
      if (!copy_tree(source, agent)) {
        result = false;
        break;
      }
  }
  if (result && !agent_settings.empty()) result = write_agent_settings(system, agent_settings) == 0;
  release_and_flush(system, facts);
  return result;
}

bool inject_drivers(located_system& system, offline_os_info& facts, const std::wstring& drivers,
                    const std::wstring& agent_source, const std::vector<scsi_adapter>& adapters,
                    const std::string& agent_settings) {
  const std::wstring agent = agent_folder_of(system);
  if (!remove_tree_normal(agent)) {
    trace_log_located(1, L"Cannot empty the agent folder (%s).", agent);
    return false;
  }
  if (!drivers.empty() && path_exists(drivers)) {
    bool result = true;
    if (adapters.empty()) {
      result = copy_tree(drivers, agent);
    } else {
      const operating_system os = facts.to_operating_system();
      native_folder local(drivers);
      if (!local.ok()) return false;
      if (!uses_inf_planner(os)) {
        facts.hive_editor.reset();  // dism needs the hives unloaded
        result = dism_add_driver(system.system_volume_path, local.path());
      } else {
        const auto infs = find_files(local.path(), L"*.inf", true);
        for (const auto& adapter : adapters) {
          for (const auto& inf_path : infs) {
            setup_inf_file inf;
            inf.allow_unsigned = true;  // the drivers folder is the operator's
            if (!inf.load(inf_path)) {
              trace_log_located(1, L"Cannot load the driver package (%s).", inf_path);
              result = false;
              break;
            }
            const std::wstring cls = guid_text(inf.get_class_guid());
            if (cls != scsi_adapter_class && cls != hdc_class) continue;
            auto plan = inf.get_install_info(os, adapter.hardware_ids, adapter.compatible_ids);
            if (!plan) continue;
            auto actions = inf.get_setup_actions(plan, system.windows_folder(), facts.hive_editor.get(), L"");
            for (const auto& action : actions)
              if (!action->apply(facts.hive_editor.get())) {
                result = false;
                break;
              }
            if (!result) break;
          }
          if (!result) break;
        }
        if (result) result = copy_tree(drivers, agent);
      }
    }
    if (!result) return false;
  } else {
    tessel::trace_log(2, L"skip the drivers injection.");
  }
  bool result = true;
  const std::wstring source = join_path(agent_source, agent_architecture_folder(facts));
  if (!copy_tree(source, agent)) {
    trace_log_located(1, L"Failed to copy_directory (%s).", source);
    result = false;
  } else if (!agent_settings.empty()) {
    result = write_agent_settings(system, agent_settings) == 0;
  }
  release_and_flush(system, facts);
  return result;
}

}  // namespace convert
