// Turning a matched model into the ordered setup actions that install the
// driver into a target system (its system root folder and its registry).
// Planning reads the target but writes nothing.
#include <algorithm>
#include <cwctype>

#include "platform/files/file_attributes.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/utf.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/files.hpp"
#include "tessel/windows/inf/setup_inf_file.hpp"

namespace tessel::windows {
namespace {

using action_file = setup_inf_file::setup_action_file;
using action_registry = setup_inf_file::setup_action_registry;
using action_entry = setup_inf_file::setup_action_service_entry;
using action_service = setup_inf_file::setup_action_service;
using action_list = setup_inf_file::action_list;

constexpr std::uint32_t FLG_SZ = 0, FLG_BINARY = 0x00000001, FLG_DWORD = 0x00010001, FLG_NONE = 0x00020001,
                        FLG_MULTI_SZ_APPEND = 0x00010008;
const std::wstring services_prefix = L"SYSTEM\\CurrentControlSet\\services";

std::filesystem::path native(const std::wstring& text) { return std::filesystem::path(platform::wide_to_utf8(text)); }
std::wstring wide(const std::filesystem::path& p) { return platform::utf8_to_wide(p.string()); }

std::wstring lower(std::wstring text) { return to_lower(text); }

// The names in a folder (native or on a volume), through the file layer.
std::vector<platform::files::file_status> list_folder(const std::filesystem::path& folder) {
  std::vector<platform::files::file_status> entries;
  platform::files::list(wide(folder), entries);
  return entries;
}

bool is_folder(const platform::files::file_status& s) {
  return (s.attributes & platform::file_attribute::directory) != 0;
}

// Each existing component found without regard to case (an image mounted
// from another system keeps its own letter case); missing ones as written.
// The base may be a native path or a path on a volume.
std::filesystem::path resolve_folder(const std::filesystem::path& base, const std::filesystem::path& relative) {
  std::filesystem::path result = base;
  for (const auto& part : relative) {
    std::filesystem::path chosen = result / part;
    platform::files::file_status st;
    if (platform::files::status(wide(chosen), st) != platform::ERROR_SUCCESS) {
      std::wstring want = platform::utf8_to_wide(part.string());
      for (const auto& entry : list_folder(result))
        if (iequals(entry.name, want)) {
          chosen = result / native(entry.name);
          break;
        }
    }
    result = chosen;
  }
  return result;
}

std::shared_ptr<action_registry> machine_value(const std::wstring& key, const std::wstring& name, std::uint32_t flags,
                                               const std::wstring& value) {
  auto a = std::make_shared<action_registry>();
  a->root = platform::HKEY_LOCAL_MACHINE;
  a->root_name = L"HKEY_LOCAL_MACHINE";
  a->key_path = key;
  a->value_name = name;
  a->flags = flags;
  a->value = value;
  return a;
}

bool contains_ci(const std::wstring& text, const std::wstring& part) {
  return lower(text).find(lower(part)) != std::wstring::npos;
}

std::wstring hex_bytes(const std::vector<std::uint8_t>& data) {
  std::wstring text;
  wchar_t buffer[4];
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::swprintf(buffer, 4, L"%02x", data[i]);
    if (i) text += L",";
    text += buffer;
  }
  return text;
}

void put_le(std::vector<std::uint8_t>& data, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The "oem%d.inf" number of a name; 0 when it does not scan.
int oem_number(const std::wstring& name) {
  std::wstring n = lower(name);
  int number = 0;
  wchar_t rest[8] = {};
  if (std::swscanf(n.c_str(), L"oem%d.in%1lc", &number, rest) == 2 && n.size() > 4 &&
      n.compare(n.size() - 4, 4, L".inf") == 0)
    return number;
  return 0;
}

}  // namespace

HKEY setup_inf_file::registry_root(const std::wstring& root_text) {
  struct row {
    const wchar_t* text;
    std::uint32_t key;
  } rows[] = {{L"HKEY_CLASSES_ROOT", 0x80000000},  {L"HKEY_CURRENT_CONFIG", 0x80000005},
              {L"HKEY_CURRENT_USER", 0x80000001},  {L"HKCU", 0x80000001},
              {L"HKEY_LOCAL_MACHINE", 0x80000002}, {L"HKLM", 0x80000002},
              {L"HKEY_USERS", 0x80000003},         {L"HKU", 0x80000003}};
  for (const auto& r : rows)
    if (iequals(root_text, r.text)) return platform::predefined_hkey(r.key);
  return nullptr;
}

bool setup_inf_file::setup_action_order(const std::shared_ptr<setup_action>& a, const std::shared_ptr<setup_action>& b) {
  auto ra = std::dynamic_pointer_cast<setup_action_registry>(a);
  auto rb = std::dynamic_pointer_cast<setup_action_registry>(b);
  return ra && rb && ra->key_path.size() < rb->key_path.size();
}

void setup_inf_file::stable_order_actions(action_list& actions) {
  // Only registry actions move, among the places registry actions hold, so
  // the relation is a strict weak ordering on what is sorted.
  std::vector<std::size_t> places;
  action_list registry_actions;
  for (std::size_t i = 0; i < actions.size(); ++i)
    if (std::dynamic_pointer_cast<setup_action_registry>(actions[i])) {
      places.push_back(i);
      registry_actions.push_back(actions[i]);
    }
  std::stable_sort(registry_actions.begin(), registry_actions.end(), setup_action_order);
  for (std::size_t i = 0; i < places.size(); ++i) actions[places[i]] = registry_actions[i];
}

action_list setup_inf_file::get_registry_actions(const std::vector<std::wstring>& section_names,
                                                 const std::wstring& relative_key, bool remove) const {
  action_list result;
  for (const auto& section : section_names)
    for (const auto& line : lines_of(section)) {
      auto items = expand_list(strings, split(line, L",", 5, true));
      auto a = std::make_shared<action_registry>();
      if (!items.empty()) a->root_name = items[0];
      if (items.size() > 1) a->key_path = items[1];
      if (items.size() > 2) a->value_name = items[2];
      if (items.size() > 3) a->flags = inf_number(items[3]);
      if (items.size() > 4) a->value = items[4];
      if (iequals(a->root_name, L"HKR") && !relative_key.empty()) {
        a->root_name = L"HKEY_LOCAL_MACHINE";
        a->key_path = relative_key + L"\\" + a->key_path;
      }
      a->root = registry_root(a->root_name);
      a->remove_action = remove;
      result.push_back(a);
    }
  return result;
}

action_list setup_inf_file::get_service_actions(const std::vector<std::wstring>& values) const {
  action_list result;
  auto fields = expand_list(strings, values);
  auto field = [&](std::size_t i) { return i < fields.size() ? fields[i] : std::wstring(); };
  auto service = std::make_shared<action_service>();
  service->service_name = field(0);
  service->flags = inf_number(field(1));
  std::wstring guid = get_class_guid();
  service->class_guid = to_upper(guid);
  result.push_back(service);
  std::wstring install_section = field(2), event_section = field(3);
  std::wstring log_type = fields.size() > 4 ? fields[4] : L"System";
  std::wstring event_name = field(5).empty() ? service->service_name : field(5);
  std::wstring service_key = services_prefix + L"\\" + service->service_name;
  for (const auto& line : lines_of(install_section)) {
    auto sides = split(line, L"=", 2, true);
    if (sides.empty()) continue;
    auto list = sides.size() > 1 ? split(sides[1], L",", 0, true) : std::vector<std::wstring>{};
    const auto& key = sides[0];
    if (iequals(key, L"AddReg") || iequals(key, L"DelReg")) {
      auto more = get_registry_actions(list, service_key, iequals(key, L"DelReg"));
      result.insert(result.end(), more.begin(), more.end());
    } else if (!iequals(key, L"BitReg")) {
      auto entry = std::make_shared<action_entry>();
      entry->entry_name = key;
      entry->service_key = service_key;
      entry->flags = service->flags;
      entry->values = expand_list(strings, list);
      if (iequals(key, L"StartType")) service->start_type = inf_number(entry->values.empty() ? L"" : entry->values[0]);
      service->entries.push_back(entry);
    }
  }
  std::wstring event_key = services_prefix + L"\\EventLog\\" + log_type + L"\\" + event_name;
  if (!event_section.empty() && has_section(event_section))
    for (const auto& line : lines_of(event_section)) {
      auto sides = split(line, L"=", 2, true);
      if (sides.size() < 2 || !(iequals(sides[0], L"AddReg") || iequals(sides[0], L"DelReg"))) continue;
      auto more = get_registry_actions(split(sides[1], L",", 0, true), event_key, iequals(sides[0], L"DelReg"));
      result.insert(result.end(), more.begin(), more.end());
    }
  return result;
}

action_list setup_inf_file::get_file_actions(const std::vector<std::wstring>& values, const std::wstring& system_root,
                                             const std::wstring& architecture) const {
  action_list result;
  auto disks = get_source_disks_names(architecture);
  auto files = get_source_disks_files(architecture);
  auto dirs = get_destination_dirs();
  inf_destination_dir default_dir;
  if (auto it = dirs.find(L"DefaultDestDir"); it != dirs.end()) default_dir = it->second;
  const std::filesystem::path root = native(system_root);
  const std::filesystem::path package = native(path).parent_path();

  auto target_of = [&](const inf_destination_dir& dir) -> std::optional<std::filesystem::path> {
    auto below = confined_inf_path({}, dirid_folder(dir.dirid) + L"\\" + dir.subdirectory);
    if (!below) return std::nullopt;
    return resolve_folder(root, *below);
  };
  auto make = [&](const std::wstring& target_name, const std::wstring& source_name, std::uint32_t flags,
                  const inf_destination_dir& dir, bool single) {
    auto a = std::make_shared<action_file>();
    a->target_name = target_name;
    a->source_name = source_name;
    a->copy_flags = flags;
    auto target = target_of(dir);
    if (!is_plain_inf_file_name(target_name) || !is_plain_inf_file_name(source_name) || !target) {
      trace_log(TRACE_LOG_LEVEL_ERROR, L"The package (%s) names a file outside its folders (%s, %s).", path,
                source_name, target_name);
      a->refused = true;
      return a;
    }
    a->target_folder = wide(*target);
    auto listed = files.find(source_name);
    if (listed == files.end() && single) {
      a->system_file = true;
      a->source_folder = system_root;
      return a;
    }
    inf_source_file file;
    if (listed != files.end()) file = listed->second;
    auto disk = disks.find(file.disk_id);
    if (disk == disks.end()) return a;
    std::optional<std::filesystem::path> source;
    if (disk->second.is_cabinet) {
      a->in_cabinet = true;
      source = confined_inf_path(package, disk->second.tag_or_cab_file);
    } else {
      source = confined_inf_path(package, disk->second.path + L"\\" + file.subdirectory);
    }
    if (!source) {
      trace_log(TRACE_LOG_LEVEL_ERROR, L"The package (%s) names a source outside its folder (%s).", path, source_name);
      a->refused = true;
      return a;
    }
    a->source_folder = wide(*source);
    return a;
  };

  for (const auto& value : values) {
    if (value.empty()) continue;
    if (value[0] == L'@') {
      std::wstring name = value.substr(1);
      result.push_back(make(name, name, 0, default_dir, true));
      continue;
    }
    auto dir_it = dirs.find(value);
    const inf_destination_dir& dir = dir_it == dirs.end() ? default_dir : dir_it->second;
    for (const auto& line : lines_of(value)) {
      auto fields = split(line, L",", 5, true);
      if (fields.empty()) continue;
      std::wstring target_name = trim(fields[0]);
      std::wstring source_name = fields.size() > 1 && !trim(fields[1]).empty() ? trim(fields[1]) : target_name;
      std::uint32_t flags = fields.size() > 3 ? inf_number(fields[3]) : 0;
      result.push_back(make(target_name, source_name, flags, dir, false));
    }
  }
  return result;
}

std::vector<std::shared_ptr<setup_inf_file>> setup_inf_file::get_include_files(const std::vector<std::wstring>& names,
                                                                               const std::wstring& system_root) {
  std::vector<std::shared_ptr<setup_inf_file>> result;
  const std::filesystem::path root = native(system_root);
  auto repository = resolve_folder(root, std::filesystem::path("System32") / "DriverStore" / "FileRepository");
  auto inf_folder = resolve_folder(root, "inf");
  for (const auto& name : names) {
    if (!is_plain_inf_file_name(name)) {
      trace_log(TRACE_LOG_LEVEL_ERROR, L"The included file name (%s) is refused.", name);
      continue;
    }
    // Breadth first: the files of a folder before those of its subfolders.
    std::optional<std::filesystem::path> found;
    std::vector<std::filesystem::path> folders{repository};
    for (std::size_t i = 0; i < folders.size() && !found; ++i) {
      std::vector<std::filesystem::path> subfolders;
      for (const auto& entry : list_folder(folders[i])) {
        if (entry.attributes & 0x400u) continue;
        if (is_folder(entry))
          subfolders.push_back(folders[i] / native(entry.name));
        else if (!found && iequals(entry.name, name))
          found = folders[i] / native(entry.name);
      }
      folders.insert(folders.end(), subfolders.begin(), subfolders.end());
    }
    if (!found) {
      for (const auto& entry : list_folder(inf_folder))
        if (!is_folder(entry) && iequals(entry.name, name)) {
          found = inf_folder / native(entry.name);
          break;
        }
    }
    if (!found) continue;
    auto file = std::make_shared<setup_inf_file>();
    if (file->load(wide(*found))) result.push_back(file);
  }
  return result;
}

action_list setup_inf_file::get_needs_actions(const std::vector<std::shared_ptr<setup_inf_file>>& files,
                                              const std::vector<std::wstring>& section_names,
                                              const std::wstring& system_root, const std::wstring& architecture) {
  action_list result;
  for (const auto& file : files)
    for (const auto& section : section_names)
      if (file->has_section(section)) {
        auto more = file->get_directive_actions(section, system_root, architecture, L"");
        result.insert(result.end(), more.begin(), more.end());
      }
  return result;
}

action_list setup_inf_file::get_directive_actions(const std::wstring& section, const std::wstring& system_root,
                                                  const std::wstring& architecture,
                                                  const std::wstring& relative_key) const {
  action_list result;
  if (!has_section(section)) return result;
  std::vector<std::shared_ptr<setup_inf_file>> included;
  for (const auto& line : lines_of(section)) {
    auto sides = split(line, L"=", 2, true);
    if (sides.size() < 2) continue;
    auto values = split(sides[1], L",", 0, true);
    const auto& directive = sides[0];
    action_list more;
    if (iequals(directive, L"CopyFiles"))
      more = get_file_actions(values, system_root, architecture);
    else if (iequals(directive, L"AddReg"))
      more = get_registry_actions(values, relative_key, false);
    else if (iequals(directive, L"DelReg"))
      more = get_registry_actions(values, relative_key, true);
    else if (iequals(directive, L"Include"))
      included = get_include_files(values, system_root);
    else if (iequals(directive, L"Needs"))
      more = get_needs_actions(included, values, system_root, architecture);
    else if (iequals(directive, L"AddService"))
      more = get_service_actions(values);
    result.insert(result.end(), more.begin(), more.end());
  }
  return result;
}

action_list setup_inf_file::get_section_actions(const std::wstring& section, const std::wstring& system_root,
                                                const std::wstring& architecture, const std::wstring& hardware_key,
                                                const std::wstring& driver_key) const {
  action_list result;
  auto add = [&](const std::wstring& name, const std::wstring& key) {
    auto more = get_directive_actions(name, system_root, architecture, key);
    result.insert(result.end(), more.begin(), more.end());
  };
  add(section, driver_key);
  add(section + L".Services", L"");
  add(section + L".HW", hardware_key);
  add(section + L".CoInstallers", driver_key);
  for (const wchar_t* suffix : {L".LogConfigOverride", L".Interfaces", L".WMI", L".FactDef"}) add(section + suffix, L"");
  return result;
}

action_list setup_inf_file::get_setup_actions(const std::shared_ptr<match_device_info>& match,
                                              const std::wstring& system_root, reg_edit_base* editor,
                                              const std::wstring& instance_id) const {
  action_list result;
  if (!match || editor == nullptr) return result;
  const std::wstring class_guid = get_class_guid();
  const std::wstring hardware_key =
      instance_id.empty() ? L"" : L"SYSTEM\\CurrentControlSet\\Enum\\" + instance_id + L"\\Device Parameters";

  // The driver key: the class subkey already serving this id, else the next.
  std::wstring driver_key;
  {
    const std::wstring class_key = L"SYSTEM\\CurrentControlSet\\Control\\Class\\" + class_guid;
    registry key(*editor, registry::read_only);
    if (key.open(class_key)) {
      key.refresh_subkeys();
      int highest = -1;
      for (std::size_t i = 0; i < key.subkey_count() && driver_key.empty(); ++i) {
        auto& sub = key.subkey(static_cast<int>(i));
        highest = std::max(highest, static_cast<int>(inf_decimal(sub.get_key_name())));
        if (match->hardware_id.empty()) continue;
        auto& id = sub[L"MatchingDeviceId"];
        if (id.exists() && id.is_string() && iequals(std::wstring(id), match->hardware_id))
          driver_key = class_key + L"\\" + sub.get_key_name();
      }
      if (driver_key.empty() && !instance_id.empty()) {
        wchar_t number[16];
        std::swprintf(number, 16, L"%04d", highest + 1);
        driver_key = class_key + L"\\" + number;
      }
    }
  }

  // The package's identity in the driver database.
  std::wstring oem_name, inf_name, package_id;
  if (match->uses_driver_database) {
    int highest = 0;
    registry infs(*editor, registry::read_only);
    if (infs.open(L"SYSTEM\\DriverDatabase\\DriverInfFiles")) {
      infs.refresh_subkeys();
      for (std::size_t i = 0; i < infs.subkey_count(); ++i)
        highest = std::max(highest, oem_number(infs.subkey(static_cast<int>(i)).get_key_name()));
    }
    for (const auto& entry : list_folder(resolve_folder(native(system_root), "inf")))
      highest = std::max(highest, oem_number(entry.name));
    oem_name = L"oem" + std::to_wstring(highest + 1) + L".inf";
    inf_name = lower(wide(native(path).filename()));
    package_id = driver_database_package_name(inf_name, match->architecture, match->driver_version, driver_date);
  }

  for (const auto& model : match->models) {
    std::wstring section;
    for (const std::wstring& candidate :
         {model.install_section + L".nt" + match->architecture, model.install_section + L".nt", model.install_section})
      if (has_section(candidate)) {
        section = candidate;
        break;
      }
    if (section.empty()) continue;
    std::vector<std::wstring> ids;
    if (!match->hardware_id.empty()) {
      ids.push_back(match->hardware_id);
    } else {
      ids.push_back(model.hardware_id);
      ids.insert(ids.end(), model.compatible_ids.begin(), model.compatible_ids.end());
    }
    // Lower-case section names keep the exact case the INF gave them.
    for (const auto& [name, lines] : sections)
      if (iequals(name, section)) section = name;
    action_list actions = get_section_actions(section, system_root, match->architecture, hardware_key, driver_key);

    if (match->uses_driver_database) {
      const std::wstring package = L"SYSTEM\\DriverDatabase\\DriverPackages\\" + package_id;
      const std::wstring configuration = package + L"\\Configurations\\" + section;
      action_list mirrors;
      for (const auto& action : actions) {
        if (auto service = std::dynamic_pointer_cast<action_service>(action)) {
          mirrors.push_back(machine_value(configuration, L"Service", FLG_SZ, service->service_name));
          mirrors.push_back(machine_value(configuration, L"ConfigFlags", FLG_DWORD, L"0x00000000"));
        } else if (auto reg = std::dynamic_pointer_cast<action_registry>(action)) {
          std::shared_ptr<action_registry> copy;
          if (contains_ci(reg->key_path, services_prefix) && !contains_ci(reg->key_path, services_prefix + L"\\EventLog")) {
            auto at = lower(reg->key_path).find(lower(services_prefix));
            copy = machine_value(configuration + L"\\Services" + reg->key_path.substr(at + services_prefix.size()),
                                 reg->value_name, reg->flags, reg->value);
          } else if (reg->root_name == L"HKR") {
            copy = machine_value(configuration + L"\\Device\\" + reg->key_path, reg->value_name, reg->flags, reg->value);
          }
          if (copy) mirrors.push_back(copy);
        }
      }
      actions.insert(actions.end(), mirrors.begin(), mirrors.end());
      auto string_token = [&](const std::wstring& text) {
        for (const auto& [key, value] : strings)
          if (value == text) {
            actions.push_back(machine_value(package + L"\\Strings", lower(key), FLG_SZ, value));
            return L"%" + lower(key) + L"%";
          }
        return text;
      };
      for (const auto& id : ids) {
        const std::wstring descriptor = package + L"\\Descriptors\\" + id;
        actions.push_back(machine_value(descriptor, L"Configuration", FLG_SZ, section));
        if (!model.description.empty())
          actions.push_back(machine_value(descriptor, L"Description", FLG_SZ, string_token(model.description)));
        if (!match->manufacturer.empty())
          actions.push_back(machine_value(descriptor, L"Manufacturer", FLG_SZ, string_token(match->manufacturer)));
      }
      const std::wstring inf_key = L"SYSTEM\\DriverDatabase\\DriverInfFiles\\" + oem_name;
      actions.push_back(machine_value(inf_key, L"", FLG_MULTI_SZ_APPEND, package_id));
      actions.push_back(machine_value(inf_key, L"Active", FLG_SZ, package_id));
      actions.push_back(machine_value(inf_key, L"Configurations", FLG_MULTI_SZ_APPEND, section));
      for (const auto& id : ids)
        actions.push_back(machine_value(L"SYSTEM\\DriverDatabase\\DeviceIds\\" + id, oem_name, FLG_BINARY, L"01,ff,00,00"));
      actions.push_back(machine_value(L"SYSTEM\\DriverDatabase\\DeviceIds\\" + class_guid, oem_name, FLG_NONE, L""));
      actions.push_back(machine_value(package, L"", FLG_SZ, oem_name));
      actions.push_back(machine_value(package, L"InfName", FLG_SZ, inf_name));
      actions.push_back(machine_value(package, L"Provider", FLG_SZ, get_provider()));
      if (match->is_signed) {
        actions.push_back(machine_value(package, L"SignerName", FLG_SZ, match->signer_name));
        actions.push_back(machine_value(package, L"SignerScore", FLG_DWORD, std::to_wstring(std::int32_t(match->signer_score))));
      }
      std::vector<std::uint8_t> record;
      put_le(record, 0x0009FF00, 8);
      std::uint8_t guid[16] = {};
      try {
        auto parsed = guid_from_string(class_guid);
        std::copy(parsed.data(), parsed.data() + 16, guid);
      } catch (const std::exception&) {
        // An unreadable class GUID is recorded as zeros.
      }
      record.insert(record.end(), guid, guid + 16);
      put_le(record, to_file_time(driver_date), 8);
      put_le(record, match->driver_version, 8);
      put_le(record, 0, 8);
      actions.push_back(machine_value(package, L"Version", FLG_BINARY, hex_bytes(record)));
    } else {
      for (const auto& action : actions) {
        auto service = std::dynamic_pointer_cast<action_service>(action);
        if (!service || !(service->flags & action_service::SPSVCINST_ASSOCSERVICE)) continue;
        action_list critical;
        for (auto id : ids) {
          std::replace(id.begin(), id.end(), L'\\', L'#');
          const std::wstring key = L"SYSTEM\\CurrentControlSet\\Control\\CriticalDeviceDatabase\\" + id;
          critical.push_back(machine_value(key, L"Service", FLG_SZ, service->service_name));
          critical.push_back(machine_value(key, L"ClassGUID", FLG_SZ, service->class_guid));
        }
        actions.insert(actions.end(), critical.begin(), critical.end());
        break;
      }
    }
    result.insert(result.end(), actions.begin(), actions.end());
  }
  stable_order_actions(result);
  return result;
}

std::wstring setup_inf_file::driver_database_package_name(const std::wstring& inf_file_name,
                                                         const std::wstring& architecture,
                                                         std::uint64_t driver_version,
                                                         const boost::posix_time::ptime& driver_date) {
  std::uint64_t file_time = to_file_time(driver_date);
  std::uint64_t mixed = driver_version * (file_time >> 32) + (file_time & 0xFFFFFFFFu);
  wchar_t number[20];
  std::swprintf(number, 20, L"%016llx", static_cast<unsigned long long>(mixed));
  std::wstring name = inf_file_name + L"_" + architecture + L"_" + number;
  for (auto& c : name) c = static_cast<wchar_t>(std::towlower(c));
  return name;
}

}  // namespace tessel::windows
