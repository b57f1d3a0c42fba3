#include "common/conversion/system_conversion.hpp"

#include <filesystem>

#include "common/conversion/driver_injection.hpp"
#include "common/conversion/file_tree.hpp"
#include "common/conversion/identity.hpp"
#include "common/conversion/platform_injection.hpp"
#include "common/conversion/registry_edits.hpp"
#include "common/offline_edit/boot_ini_edit.hpp"
#include "common/offline_edit/reg_edit_ex.hpp"
#include "platform/errors.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/utf.hpp"
#include "tessel/common/archive.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/files.hpp"
#include "tessel/windows/registry.hpp"

namespace convert {

namespace {

using tessel::windows::registry;
constexpr platform::DWORD write_mode = 0;
const wchar_t* journal_driver = L"zkjr";

void remove_journal_filter(const offline_os_info& facts) {
  auto& editor = *facts.hive_editor;
  {
    registry cls(editor, write_mode);
    if (cls.open(L"SYSTEM\\CurrentControlSet\\Control\\Class\\{71a27cdd-812a-11d0-bec7-08002be2092f}")) {
      auto& filters = cls[L"UpperFilters"];
      for (const auto& item : std::vector<std::wstring>(filters.multi_string_items()))
        if (tessel::iequals(item, journal_driver)) {
          trace_log_located(2, L"Disable Driver due to %s.sys file is missing.", journal_driver);
          filters.remove_multi_string(journal_driver);
          if (filters.multi_string_count() == 0) filters.remove();
          break;
        }
    }
  }
  for (const std::wstring& key : {std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + journal_driver,
                                 std::wstring(L"SYSTEM\\CurrentControlSet\\Control\\WMI\\Autologger\\Trace_cbj")}) {
    registry k(editor, write_mode);
    if (k.open(key)) k.delete_key();
  }
}

void write_identity_values(const offline_os_info& facts, const conversion_options& options, bool normal_boot) {
  auto& editor = *facts.hive_editor;
  registry key(editor, registry::create);
  if (!key.open(L"Software\\Orvane")) return;
  key[L"ForceNormalBoot"] = normal_boot ? 1u : 0u;
  key[L"Machine"].remove();
  const std::string current = key[L"Client"];
  if (options.new_client_id.empty()) {
    key[L"Client"].remove();
    key[L"DigitalId"].remove();
  } else if (options.new_client_id != current) {
    key[L"Client"].remove();
    key[L"DigitalId"].remove();
    std::string second_key;
    registry crypto(editor, registry::read_only);
    if (crypto.open(L"SOFTWARE\\Microsoft\\Cryptography") && crypto[L"MachineGuid"].exists())
      second_key = platform::wide_to_utf8(static_cast<std::wstring>(crypto[L"MachineGuid"]));
    else
      second_key = platform::wide_to_utf8(facts.computer_name);
    const std::string value = encode_new_client(options.new_client_id, second_key);
    if (!value.empty()) key[L"NewClient"] = platform::utf8_to_wide(value);
  }
  for (const wchar_t* name : {L"MgmtAddr", L"SessionId", L"AllowMultiple"}) key[name].remove();
  if (!options.callbacks.empty()) {
    // The list is rebuilt whole: a second run gives the same items.
    if (key[L"CallBacks"].exists()) key[L"CallBacks"].remove();
    std::vector<std::wstring> items;
    for (const auto& c : options.callbacks)
      if (!c.empty()) items.push_back(platform::utf8_to_wide(c));
    const tessel::bytes data = tessel::windows::reg_value::encode_multi_string(items);
    key[L"CallBacks"].set(platform::REG_MULTI_SZ, data.data(), static_cast<platform::DWORD>(data.size()));
    key[L"CallBackTimeOut"] = options.callback_timeout;
  } else if (key[L"CallBacks"].exists()) {
    key[L"CallBacks"].remove();
    key[L"CallBackTimeOut"].remove();
  }
}

// The value's strings as Windows keeps them: NUL-terminated, empty ones
// included (the target of a deletion), the list closed by one more NUL.
std::vector<std::wstring> rename_items(const tessel::bytes& raw) {
  std::vector<std::wstring> items;
  std::wstring current;
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    const wchar_t c = static_cast<wchar_t>(raw[i] | raw[i + 1] << 8);
    if (c != 0) {
      current += c;
      continue;
    }
    items.push_back(current);
    current.clear();
  }
  if (!current.empty()) items.push_back(current);
  if (!items.empty() && items.back().empty()) items.pop_back();
  return items;
}

tessel::bytes rename_bytes(const std::vector<std::wstring>& items) {
  tessel::bytes out;
  for (const auto& item : items) {
    for (auto b : platform::wide_to_utf16le(item)) out.push_back(b);
    out.push_back(0);
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Renames that would touch the agent's folder are dropped with their
// partner (source and target), so the other pairs stay pairs.
void drop_agent_renames(const offline_os_info& facts) {
  registry key(*facts.hive_editor, write_mode);
  if (!key.open(L"SYSTEM\\CurrentControlSet\\Control\\Session Manager")) return;
  auto& renames = key[L"PendingFileRenameOperations"];
  if (!renames.exists() || !renames.is_multi_string()) return;
  const std::wstring prefix = L"\\??\\" + facts.system_root + L"\\agent";
  auto under_agent = [&](const std::wstring& item) { return tessel::iequals(item.substr(0, prefix.size()), prefix); };
  const auto items = rename_items(renames.get_binary());
  std::vector<std::wstring> kept;
  for (std::size_t i = 0; i < items.size(); i += 2) {
    const bool pair = i + 1 < items.size();
    if (under_agent(items[i]) || (pair && under_agent(items[i + 1]))) continue;
    kept.push_back(items[i]);
    if (pair) kept.push_back(items[i + 1]);
  }
  if (kept.size() == items.size()) return;
  if (kept.empty()) {
    renames.remove();
    return;
  }
  const tessel::bytes data = rename_bytes(kept);
  renames.set(platform::REG_MULTI_SZ, data.data(), static_cast<platform::DWORD>(data.size()));
}

void fix_xen_filters(const offline_os_info& facts, conversion_kind kind) {
  auto& editor = *facts.hive_editor;
  const std::wstring classes = L"SYSTEM\\CurrentControlSet\\Control\\Class\\";
  registry xenfilt(editor, write_mode);
  if (xenfilt.open(L"SYSTEM\\CurrentControlSet\\Services\\xenfilt") && xenfilt[L"Start"].exists()) {
    for (const wchar_t* guid : {L"{4d36e96a-e325-11ce-bfc1-08002be10318}", L"{4d36e97d-e325-11ce-bfc1-08002be10318}"}) {
      registry cls(editor, write_mode);
      if (!cls.open(classes + guid)) continue;
      if (cls[L"UpperFilters"].exists()) cls[L"UpperFilters"].remove_multi_string(L"XENFILT");
      if (kind == conversion_kind::xen) cls[L"UpperFilters"].add_multi_string(L"XENFILT");
    }
  }
  registry xenpci(editor, write_mode);
  if (xenpci.open(L"SYSTEM\\CurrentControlSet\\Services\\XenPci") && xenpci[L"Start"].exists() &&
      kind != conversion_kind::xen) {
    for (const wchar_t* guid : {L"{4d36e97b-e325-11ce-bfc1-08002be10318}", L"{4d36e96a-e325-11ce-bfc1-08002be10318}",
                                L"{4d36e972-e325-11ce-bfc1-08002be10318}"}) {
      registry cls(editor, write_mode);
      if (cls.open(classes + guid) && cls[L"UpperFilters"].exists())
        cls[L"UpperFilters"].remove_multi_string(L"XenPci");
    }
  }
}

void import_jobs_hive(const offline_os_info& facts, const std::wstring& program) {
  const std::wstring file = join_path(join_path(program, L"jobs"), L"jobs.hive");
  if (!path_exists(file)) return;
  const std::wstring text = tessel::to_wstring(read_file_bytes(file));
  tessel::trace_log(-1, L"Try to import jobs.hive.");
  offline_edit::reg_edit_ex applier(*facts.hive_editor);
  if (apply_registry_text(applier, text) != 0) trace_log_located(1, L"Failed to import jobs.hive.");
}

// The post-script package into {agent}\PostScript: unpacked (names
// confined) into a private folder first, then copied into the image.
void unpack_post_script(const located_system& system, const std::string& package) {
  auto archive = tessel::archive::unzip::open(std::filesystem::path(package));
  if (!archive) return;
  tessel::trace_log(-1, L"Decompress post script.");
  const std::wstring scratch = tessel::windows::get_temp_folder_name(L"pst");
  bool ok = !scratch.empty();
  if (ok) {
    std::vector<std::filesystem::path> written;
    ok = archive->extract_all(std::filesystem::path(platform::wide_to_utf8(scratch)), written) &&
         copy_tree(scratch, join_path(agent_folder_of(system), L"PostScript"));
    remove_tree_normal(scratch);
  }
  if (!ok) trace_log_located(1, L"Cannot decompress post script.");
}

bool journal_driver_missing(const offline_os_info& facts) {
  platform::files::file_status journal;
  return platform::files::status(join_path(facts.windows_directory, L"System32\\drivers\\zkjr.sys"), journal) != 0;
}

// What a finished conversion leaves in the agent's folder, last of the
// system's changes: the kind it converted for. A later run of that kind
// leaves the registry and the drivers as they are (the boot settings it
// sets again are the ones they have). A run that was stopped before has
// none: the injection empties the folder first.
const wchar_t* const finished_record = L"conversion.done";

bool finished_before(const located_system& system, conversion_kind kind) {
  std::string text;
  if (platform::files::read_file(join_path(agent_folder_of(system), finished_record), text, 4096) != 0) return false;
  return platform::utf8_to_wide(text) == conversion_kind_name(kind);
}

bool inject(located_system& system, offline_os_info& facts, const conversion_options& options,
            const std::wstring& drivers_path, const std::wstring& agent_source) {
  const auto& json = options.network_settings_json;
  if (options.skip_driver_injection) {
    tessel::trace_log(-1, L"Driver injection skipped");
    return inject_drivers(system, facts, L"", agent_source, options.scsi_adapters, json);
  }
  tessel::trace_log(-1, L"Starting driver injection for conversion");
  const bool remove = options.remove_virtio_driver_before_injection, no_dism = options.disable_dism_driver_injection;
  switch (options.kind) {
    case conversion_kind::openstack:
      return inject_virtio_drivers(system, facts, drivers_path, agent_source, json, remove, no_dism, false);
    case conversion_kind::aliyun:
      return inject_virtio_drivers(system, facts, drivers_path, agent_source, json, remove, no_dism, true);
    case conversion_kind::xen: return inject_xen_drivers(system, facts, drivers_path, agent_source, json);
    case conversion_kind::aws: return inject_aws_drivers(system, facts, drivers_path, agent_source, json);
    case conversion_kind::vmware:
      return inject_vmware_drivers(system, facts, drivers_path, agent_source, options.scsi_adapters, json);
    case conversion_kind::hyperv: return inject_hyperv_drivers(system, facts, drivers_path, agent_source, json);
    case conversion_kind::qemu:
      return inject_qemu_drivers(system, facts, drivers_path, agent_source, json, remove, no_dism);
    default: {
      const std::wstring folder =
          options.drivers_root.empty() ? std::wstring() : join_path(options.drivers_root, facts.driver_subpath());
      return inject_drivers(system, facts, folder, agent_source, options.scsi_adapters, json);
    }
  }
}

}  // namespace

bool registry_steps(const offline_os_info& facts, const conversion_options& options, bool normal_boot,
                    bool locate_device) {
  if (!facts.hive_editor) return false;
  if (journal_driver_missing(facts)) remove_journal_filter(facts);
  if (options.disable_machine_password_change) disable_machine_password_change(facts);
  set_dc_restore_flags(facts, options.sysvol_authoritative_restore);
  remove_last_alive_stamp(facts);
  set_service_start_types(facts, options.service_start);
  write_identity_values(facts, options, normal_boot);
  auto& editor = *facts.hive_editor;
  const auto root = platform::HKEY_LOCAL_MACHINE;
  // A backup is taken once, over the system as this conversion found it: a
  // run killed after its edits were written leaves the backups with them
  // (the hive is written whole), and a rerun keeps those rather than take
  // them again over the system it had begun to change.
  auto backup = [&](const std::wstring& source, const std::wstring& target, int depth) {
    registry earlier(editor, registry::read_only);
    if (earlier.open(target)) {
      tessel::trace_log(-1, L"The backup (%s) of an earlier run is kept.", target);
      return true;
    }
    if (!copy_registry_key(editor, root, source, target, depth)) return false;
    if (target == L"SYSTEM\\CurrentControlSet\\Services_") record_driver_packages(facts);
    return true;
  };
  const bool agent_added =
      add_service(facts, L"VelmorAgent", L"VelmorAgent", L"%SystemRoot%\\agent\\agent.exe") &&
      backup(L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot", L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot_", 2) &&
      backup(L"SYSTEM\\CurrentControlSet\\Services", L"SYSTEM\\CurrentControlSet\\Services_", 1) &&
      (locate_device || backup(L"SYSTEM\\MountedDevices", L"SYSTEM\\MountedDevices_", 0));
  if (!agent_added) {
    tessel::trace_log(-1, L"Failed to add conversion agent service");
    return false;
  }
  tessel::trace_log(-1, L"Succeeded in adding conversion agent service");
  drop_agent_renames(facts);
  fix_xen_filters(facts, options.kind);
  import_jobs_hive(facts, tessel::windows::get_module_folder());
  return true;
}

bool convert_system(located_system& system, const conversion_options& options) {
  const std::wstring program = tessel::windows::get_module_folder();
  const std::wstring drivers_path =
      !options.drivers_root.empty() && path_exists(options.drivers_root) ? options.drivers_root : program;
  tessel::trace_log(-1, L"Current Driver Path: (%s)", drivers_path);
  bool result = false;
  auto final_line = [&] {
    tessel::trace_log(-1, L"%s to convert the disk (%d). (conversion type = %s)", result ? L"Succeeded" : L"Failed",
                      static_cast<int>(system.boot_disk), conversion_kind_name(options.kind));
    return result;
  };
  if ((!system.uses_boot_ini && !system.bcd) || system.system_volume_path.empty()) return final_line();
  try {
    offline_os_info facts = get_offline_os_info(system.windows_folder());
    if (facts.computer_name.empty()) {
      trace_log_located(1, L"Can't get the computer name from disk image.");
      return final_line();
    }
    system.computer_name = facts.computer_name;
    system.update_pending = facts.update_pending;
    system.os = facts.to_operating_system();

    bool normal_boot = options.force_normal_boot;
    if (facts.evaluation) {
      normal_boot = true;
      trace_log_located(2, L"EVAL license image.");
    } else if (system.boot_entry.locate_device) {
      normal_boot = true;
      trace_log_located(2, L"Is template image.");
    }

    const bool journal_missing = journal_driver_missing(facts);
    if (journal_missing && system.bcd) {
      system.bcd->remove_driver_disabled_boot_entry(L"Disable Orvane Driver");
      system.bcd->remove_driver_disabled_boot_entry(L"Disable Orvane Driver");
    }

    if (normal_boot) {
      tessel::trace_log(-1, L"Force normal boot.");
    } else {
      const bool is_dc = facts.is_domain_controller();
      const bool done = system.uses_boot_ini ? offline_edit::set_boot_ini_safe_mode(system.boot_config_path, is_dc)
                                             : system.bcd->set_safe_mode(true, is_dc);
      tessel::trace_log(-1, L"Enable safe mode (Is DC == %s).", is_dc ? L"true" : L"false");
      if (!done) {
        trace_log_located(1, L"Failed to enable safe mode.");
        return final_line();
      }
    }
    if (!system.uses_boot_ini && system.bcd) {
      system.bcd->set_boot_status_policy_option(true, 2);
      system.bcd->set_detect_hal_option(true);
      if (options.enable_debug) system.bcd->set_debug_settings(true, true);
    } else if (system.uses_boot_ini && options.enable_debug) {
      offline_edit::set_boot_ini_debug(system.boot_config_path);
    }

    if (finished_before(system, options.kind)) {
      tessel::trace_log(-1, L"The system is converted for %s already: its registry and drivers are left as they are.",
                        conversion_kind_name(options.kind));
      result = true;
    } else {
      if (!registry_steps(facts, options, normal_boot, system.boot_entry.locate_device)) return final_line();

      const std::wstring arch_folder = agent_architecture_folder(facts);
      const std::wstring agent_source = is_folder(join_path(program, arch_folder)) ? program : drivers_path;

      result = inject(system, facts, options, drivers_path, agent_source);
      tessel::trace_log(-1, L"%s driver injection for %s conversion", result ? L"Succeeded" : L"Failed",
                        conversion_kind_name(options.kind));
      if (result && !options.post_script_path.empty()) unpack_post_script(system, options.post_script_path);
      if (result && write_file(join_path(agent_folder_of(system), finished_record),
                               platform::wide_to_utf8(conversion_kind_name(options.kind))) != 0) {
        trace_log_located(1, L"Cannot write (%s).", join_path(agent_folder_of(system), finished_record));
        result = false;
      }
    }
    if (result) {
      if (system.steps.repair_geometry && options.sectors_per_track && options.tracks_per_cylinder)
        result = system.steps.repair_geometry(options.tracks_per_cylinder, options.sectors_per_track);
    }
    facts.hive_editor.reset();
    system.bcd.reset();
    if (system.steps.release_disks) system.steps.release_disks();
    if (!system.system_disk && result && system.steps.repair_disk_identity)
      result = system.steps.repair_disk_identity();
  } catch (const boost::exception& e) {
    trace_log_located(1, L"%s", tessel::get_diagnostic_message(&e));
    result = false;
  } catch (const std::exception& e) {
    trace_log_located(1, L"%S", e.what());
    result = false;
  } catch (...) {
    trace_log_located(1, L"Unknown exception");
    result = false;
  }
  return final_line();
}

}  // namespace convert
