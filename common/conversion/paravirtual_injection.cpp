// The paravirtual storage drivers (viostor, vioscsi) into an offline
// Windows, by its own INF planner (offline mode) or by dism; the other
// virtio drivers staged for the boot agent.
#include <cstdio>
#include <cwctype>
#include <map>
#include <memory>

#include "common/conversion/file_tree.hpp"
#include "common/conversion/platform_injection.hpp"
#include "common/conversion/registry_edits.hpp"
#include "platform/files/file_layer.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/files.hpp"
#include "tessel/windows/inf/setup_inf_file.hpp"
#include "tessel/windows/mutex.hpp"

namespace convert {

namespace {

using tessel::windows::operating_system;
using tessel::windows::setup_inf_file;

bool is_32_bit(const offline_os_info& os) { return os.pe_machine != 0x8664 && os.pe_machine != 0x200; }

bool newer_than_this_machine(const offline_os_info& os) {
  const operating_system here;
  if (os.major_version != here.version.dwMajorVersion) return os.major_version > here.version.dwMajorVersion;
  return os.minor_version > here.version.dwMinorVersion;
}

std::wstring file_name(const std::wstring& path) { return path.substr(path.find_last_of(L"\\/") + 1); }

// An INF of the image (which may lie on a volume), loaded from a private
// native copy; false when it does not load.
bool load_image_inf(const std::wstring& path, setup_inf_file& inf, std::wstring& scratch) {
  if (!platform::files::is_volume_path(path)) return inf.load(path);
  if (scratch.empty()) scratch = tessel::windows::get_temp_folder_name(L"inf");
  if (scratch.empty()) return false;
  const std::wstring copy = join_path(scratch, file_name(path));
  return platform::files::copy_file(path, copy) == 0 && inf.load(copy);
}

struct copy_item {
  std::wstring destination;
  std::wstring source;
};

// A temporary driver folder is held, while its run uses it, by a mutex
// named after its path (a killed run's mutex is abandoned, so free).
std::wstring temporary_folder_mutex(const std::wstring& folder) {
  std::uint64_t fnv = 1469598103934665603ull;
  for (wchar_t c : folder) fnv = (fnv ^ static_cast<std::uint64_t>(c)) * 1099511628211ull;
  wchar_t name[48];
  std::swprintf(name, 48, L"driver_folder_%016llx", static_cast<unsigned long long>(fnv));
  return name;
}

// A name get_temp_folder_name gives with the prefix "tmp": "tmp", hex
// digits, ".tmp".
bool temporary_folder_name(const std::wstring& name) {
  if (name.size() < 8 || name.size() > 20 || name.compare(0, 3, L"tmp") != 0 ||
      name.compare(name.size() - 4, 4, L".tmp") != 0)
    return false;
  for (std::size_t i = 3; i + 4 < name.size(); ++i)
    if (!std::iswxdigit(static_cast<wint_t>(name[i]))) return false;
  return true;
}

// A new temporary driver folder in the folder (empty: the temporary
// folder), held by this run; beside it, the folders of that kind no run
// holds (left by runs killed while they used them) go.
std::wstring take_temporary_folder(const std::wstring& parent, std::unique_ptr<tessel::windows::mutex>& held) {
  std::wstring made;
  // A folder is held from before it is looked at: a run that finds it
  // gone (taken for a left one in that instant) takes another.
  for (int attempt = 0; attempt < 3 && made.empty(); ++attempt) {
    made = parent.empty() ? tessel::windows::get_temp_folder_name(L"tmp")
                          : tessel::windows::get_temp_folder_name(L"tmp", parent);
    if (made.empty()) return made;
    held = std::make_unique<tessel::windows::mutex>(temporary_folder_mutex(made));
    if (!held->try_lock() || !is_folder(made)) {
      held.reset();
      made.clear();
    }
  }
  if (made.empty()) return made;
  for (const auto& left : tessel::windows::get_folders(made.substr(0, made.find_last_of(L"\\/")), false)) {
    if (file_name(left) == file_name(made) || !temporary_folder_name(file_name(left))) continue;
    tessel::windows::mutex owner(temporary_folder_mutex(left));
    if (!owner.try_lock()) continue;
    remove_tree_normal(left);
    tessel::trace_log(-1, L"The temporary driver folder (%s) of a run that was stopped is removed.", left);
    owner.unlock();
  }
  return made;
}

}  // namespace

const std::vector<std::wstring>& virtio_start_reg_lines() {
  static const std::vector<std::wstring> lines{
      L"[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\vioscsi\\StartOverride]",
      L"[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\viostor\\StartOverride]",
      L"[@HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\vioscsi]",
      L"\"Start\"=dword:00000000",
      L"[@HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\viostor]",
      L"\"Start\"=dword:00000000",
  };
  return lines;
}

bool inject_virtio_drivers(located_system& system, offline_os_info& os, const std::wstring& drivers_path,
                           const std::wstring& agent_source, const std::string& agent_settings, bool remove_before,
                           bool disable_dism, bool aliyun) {
  if (os.hive_editor) offline_edit::reg_edit_ex(*os.hive_editor).apply(virtio_start_reg_lines());
  const std::wstring package = child_of(drivers_path, L"virtio-win");
  if (!is_folder(package)) return false;
  auto folder_name = [&](const wchar_t* plain, const wchar_t* variant) {
    return aliyun && is_folder(child_of(package, variant)) ? std::wstring(variant) : std::wstring(plain);
  };
  const std::wstring viostor = folder_name(L"viostor", L"viostor_aliyun");
  const std::wstring vioscsi = folder_name(L"vioscsi", L"vioscsi_aliyun");
  const std::wstring sub = os.driver_subpath();
  system.bcd.reset();

  const bool workstation = os.product_type == 1;
  const bool offline_mode = disable_dism || (tessel::windows::is_winpe() && is_32_bit(os)) ||
                            (os.major_version == 5 && os.minor_version == 2 && !workstation) ||
                            (os.major_version == 6 && os.minor_version == 0) || newer_than_this_machine(os);
  const std::wstring windows = system.windows_folder();
  // The packages the image held before the conversion: those an earlier,
  // killed run added are not taken for the image's own.
  const auto installed = recorded_driver_packages(os, find_files(child_of(windows, L"inf"), L"oem*.inf", false));
  const operating_system target = os.to_operating_system();
  const std::wstring viostor_id = L"PCI\\VEN_1AF4&DEV_1001&SUBSYS_00021AF4&REV_00";
  const std::wstring vioscsi_id = os.major_version > 5 ? L"PCI\\VEN_1AF4&DEV_1004&SUBSYS_00081AF4&REV_00"
                                                       : L"PCI\\VEN_1AF4&DEV_1004&SUBSYS_00081AF4";
  const std::map<std::wstring, std::wstring> storage{
      {viostor_id, child_of(join_path(join_path(package, viostor), sub), L"VIOSTOR.INF")},
      {vioscsi_id, child_of(join_path(join_path(package, vioscsi), sub), L"vioscsi.INF")},
  };
  std::map<std::wstring, bool> ready;
  std::vector<std::wstring> removals;
  std::wstring scratch;
  struct scratch_guard {
    std::wstring& folder;
    ~scratch_guard() {
      if (!folder.empty()) remove_tree_normal(folder);
    }
  } guard{scratch};

  for (const auto& [id, inf_file] : storage) {
    if (!path_exists(inf_file)) continue;
    ready[id] = false;
    for (const auto& path : installed) {
      setup_inf_file inf;
      inf.allow_unsigned = true;
      if (!load_image_inf(path, inf, scratch)) continue;
      auto plan = inf.get_install_info(target, {id}, {});
      if (!plan) continue;
      if (!offline_mode && remove_before) {
        removals.push_back(file_name(path));
      } else {
        ready[id] = true;
        auto actions = inf.get_setup_actions(plan, windows, os.hive_editor.get(), L"");
        for (const auto& action : actions) {
          auto* service = dynamic_cast<setup_inf_file::setup_action_service*>(action.get());
          if (!service) continue;
          if (!service->service_name.empty() && !service->exists(os.hive_editor.get())) {
            ready[id] = false;
            tessel::trace_log(2, L"'%s' driver is not ready (%s). Try to repair it.", service->service_name, path);
          }
          break;
        }
      }
      break;
    }
    if (ready[id] || !offline_mode) continue;
    setup_inf_file inf;
    inf.allow_unsigned = true;
    native_folder local(inf_file.substr(0, inf_file.find_last_of(L"\\/")));
    if (!local.ok() || !inf.load(join_path(local.path(), file_name(inf_file)))) {
      trace_log_located(1, L"Cannot load the driver package (%s).", inf_file);
      return false;
    }
    auto plan = inf.get_install_info(target, {}, {});
    if (!plan) continue;
    for (const auto& action : inf.get_setup_actions(plan, windows, os.hive_editor.get(), L""))
      if (!action->apply(os.hive_editor.get())) return false;
  }

  os.hive_editor.reset();
  const std::wstring agent = agent_folder_of(system);
  remove_tree_normal(agent);

  const bool both_ready = ready[viostor_id] && ready[vioscsi_id];
  const bool to_agent = offline_mode || both_ready;
  auto in = [&](const std::wstring& name) { return join_path(child_of(package, name), sub); };
  std::vector<copy_item> items{{L"Balloon", in(L"Balloon")},
                               {L"NetKVM", in(L"NetKVM")},
                               {L"qemupciserial", child_of(package, L"qemupciserial")},
                               {L"vioserial", in(L"vioserial")}};
  if (to_agent || !ready[viostor_id]) items.push_back({L"viostor", in(viostor)});
  if (is_folder(in(vioscsi)) && (to_agent || !ready[vioscsi_id])) items.push_back({L"vioscsi", in(vioscsi)});
  if (os.major_version > 5) items.push_back({L"viorng", in(L"viorng")});
  const bool vioinput = os.major_version > 6 || (os.major_version == 6 && os.minor_version >= 1);

  if (to_agent) {
    if (vioinput) items.push_back({L"vioinput", in(L"vioinput")});
    for (const auto& item : items)
      if (!copy_tree(item.source, join_path(agent, item.destination))) {
        trace_log_located(1, L"Failed to copy_directory (%s).", item.source);
        return false;
      }
  } else {
    std::unique_ptr<tessel::windows::mutex> held;
    const std::wstring temporary =
        take_temporary_folder(platform::files::is_volume_path(drivers_path) ? std::wstring() : drivers_path, held);
    if (temporary.empty()) {
      trace_log_located(1, L"Failed to create temp dirver directory under (%s).", drivers_path);
      return false;
    }
    bool copied = true;
    for (const auto& item : items)
      if (!copy_tree(item.source, join_path(temporary, item.destination))) {
        trace_log_located(1, L"Failed to copy_directory (%s).", item.source);
        copied = false;
        break;
      }
    if (copied && vioinput && !copy_tree(in(L"vioinput"), join_path(agent, L"vioinput"))) {
      trace_log_located(1, L"Failed to copy_directory (%s).", in(L"vioinput"));
      copied = false;
    }
    bool added = false;
    if (copied) {
      if (!removals.empty()) dism_remove_drivers(system.system_volume_path, removals);
      added = dism_add_driver(system.system_volume_path, temporary);
    }
    remove_tree_normal(temporary);
    if (!added) return false;
  }

  const std::wstring source = join_path(agent_source, agent_architecture_folder(os));
  if (!copy_tree(source, agent)) {
    trace_log_located(1, L"Failed to copy_directory (%s).", source);
    return false;
  }
  if (!agent_settings.empty() && write_agent_settings(system, agent_settings) != 0) return false;
  release_and_flush(system, os);
  return true;
}

}  // namespace convert
