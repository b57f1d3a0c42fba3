#include "common/conversion/registry_edits.hpp"

#include <algorithm>

#include "common/conversion/file_tree.hpp"
#include "tessel/common/strings.hpp"

#include "tessel/common/format.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/registry.hpp"

namespace convert {

namespace {

using tessel::windows::registry;
constexpr platform::DWORD write_mode = 0;  // an existing key, read and write

}  // namespace

void set_dc_restore_flags(const offline_os_info& facts, bool authoritative) {
  if (facts.product_type != 2 || !facts.hive_editor) return;
  auto& editor = *facts.hive_editor;
  {
    registry key(editor, write_mode);
    if (key.open(L"System\\CurrentControlSet\\Services\\NTDS\\Parameters")) key[L"Database restored from backup"] = 1u;
  }
  bool frs = false;
  {
    registry ntfrs(editor, write_mode);
    // "Backup/Restore" is one key name: the path is opened whole.
    const std::wstring startup_path =
        L"System\\CurrentControlSet\\Services\\NtFrs\\Parameters\\Backup/Restore\\Process at Startup";
    registry startup(editor, registry::read_only);
    if (ntfrs.open(L"System\\CurrentControlSet\\Services\\NtFrs") && ntfrs[L"Start"].to_dword() == 2 &&
        startup.open(startup_path)) {
      frs = true;
      registry writable(editor, write_mode);
      if (writable.open(startup_path)) writable[L"BurFlags"] = authoritative ? 0xD4u : 0xD2u;
    }
  }
  if (frs || facts.major_version < 6) return;
  registry dfsr(editor, write_mode);
  if (!dfsr.open(L"System\\CurrentControlSet\\Services\\DFSR") || dfsr[L"Start"].to_dword() != 2) return;
  if (auto* restore = dfsr.open_subkey(L"Restore", true); restore && restore->exists())
    (*restore)[L"SYSVOL"] = std::wstring(authoritative ? L"authoritative" : L"non-authoritative");
  registry backup(editor, write_mode);
  if (!backup.open(L"System\\CurrentControlSet\\Control\\BackupRestore")) return;
  const std::wstring id = tessel::guid_::create().to_wstring();
  if (auto* state = backup.open_subkey(L"SystemStateRestore", true); state && state->exists())
    (*state)[L"LastRestoreId"] = id;
}

void disable_machine_password_change(const offline_os_info& facts) {
  if (facts.product_type == 2 || !facts.hive_editor) return;
  registry key(*facts.hive_editor, write_mode);
  if (key.open(L"System\\CurrentControlSet\\Services\\Netlogon\\Parameters")) key[L"DisablePasswordChange"] = 1u;
}

void remove_last_alive_stamp(const offline_os_info& facts) {
  if (!facts.hive_editor) return;
  registry key(*facts.hive_editor, write_mode);
  if (key.open(L"Software\\Microsoft\\Windows\\CurrentVersion\\Reliability")) key[L"LastAliveStamp"].remove();
}

void set_service_start_types(const offline_os_info& facts, const std::map<std::wstring, std::uint32_t>& services) {
  if (!facts.hive_editor) return;
  for (const auto& [name, start] : services) {
    if (name.empty()) continue;
    registry key(*facts.hive_editor, write_mode);
    if (key.open(L"System\\CurrentControlSet\\services\\" + name)) key[L"Start"] = static_cast<platform::DWORD>(start);
  }
}

bool add_service(const offline_os_info& facts, const std::wstring& name, const std::wstring& display_name,
                 const std::wstring& image_path) {
  if (!facts.hive_editor) return false;
  const std::wstring service_path = tessel::wformat(L"System\\CurrentControlSet\\services\\%s", name);
  registry key(*facts.hive_editor, registry::create);
  if (!key.open(service_path)) {
    trace_log_located(1, L"Can't open the registry key path (%s)", service_path);
    return false;
  }
  key[L"DisplayName"] = display_name;
  key[L"ObjectName"] = std::wstring(L"LocalSystem");
  key[L"ErrorControl"] = 1u;
  key[L"Start"] = 2u;
  key[L"Type"] = 16u;
  key[L"ImagePath"].set_expand_string(image_path.c_str());
  const std::wstring safe_path = tessel::wformat(L"System\\CurrentControlSet\\Control\\SafeBoot\\Network\\%s", name);
  registry safe(*facts.hive_editor, registry::create);
  if (!safe.open(safe_path)) {
    trace_log_located(1, L"Can't open the registry key path (%s)", safe_path);
    return false;
  }
  safe[L""] = std::wstring(L"Service");
  return true;
}

bool copy_registry_key(tessel::windows::reg_edit_base& editor, platform::HKEY root, const std::wstring& source,
                       const std::wstring& target, int depth) {
  registry from(editor, registry::read_only);
  if (!from.open(source, root)) {
    trace_log_located(1, L"Can't open the source registry key path (%s)", source);
    return false;
  }
  registry to(editor, registry::create);
  if (!to.open(target, root)) {
    trace_log_located(1, L"Can't open/create the target registry key path (%s)", target);
    return false;
  }
  if (depth > 0) {
    from.refresh_subkeys();
    for (std::size_t i = 0; i < from.subkey_count(); ++i) {
      // The child's own name, which may hold a slash ("Backup/Restore").
      const std::wstring child = from.subkey(static_cast<int>(i)).get_key_path();
      const std::wstring name = from.subkey(static_cast<int>(i)).get_key_name();
      if (!copy_registry_key(editor, root, child, tessel::wformat(L"%s\\%s", target, name), depth - 1)) return false;
    }
  }
  // Every value as it stands: its type and bytes, replacing the target's.
  from.refresh_values();
  for (std::size_t i = 0; i < from.value_count(); ++i) {
    const auto& value = from[static_cast<int>(i)];
    const tessel::bytes data = value.get_binary();
    to[value.name()].set(value.type(), data.data(), static_cast<platform::DWORD>(data.size()));
  }
  return true;
}

namespace {
const wchar_t* const services_backup = L"SYSTEM\\CurrentControlSet\\Services_";
const wchar_t* const packages_value = L"DriverPackages";
std::wstring file_name_of(const std::wstring& path) { return path.substr(path.find_last_of(L"\\/") + 1); }
}  // namespace

void record_driver_packages(const offline_os_info& facts) {
  if (!facts.hive_editor) return;
  std::vector<std::wstring> names;
  for (const auto& path : find_files(join_path(facts.windows_directory, L"inf"), L"oem*.inf", false))
    names.push_back(file_name_of(path));
  registry key(*facts.hive_editor, write_mode);
  if (!key.open(services_backup)) return;
  const tessel::bytes data = tessel::windows::reg_value::encode_multi_string(names);
  key[packages_value].set(platform::REG_MULTI_SZ, data.data(), static_cast<platform::DWORD>(data.size()));
}

std::vector<std::wstring> recorded_driver_packages(const offline_os_info& facts, const std::vector<std::wstring>& found) {
  if (!facts.hive_editor) return found;
  registry key(*facts.hive_editor, registry::read_only);
  if (!key.open(services_backup) || !key[packages_value].exists() || !key[packages_value].is_multi_string()) return found;
  const auto recorded = key[packages_value].multi_string_items();
  std::vector<std::wstring> kept;
  for (const auto& path : found)
    if (std::any_of(recorded.begin(), recorded.end(),
                    [&](const std::wstring& name) { return tessel::iequals(name, file_name_of(path)); }))
      kept.push_back(path);
  return kept;
}

}  // namespace convert
