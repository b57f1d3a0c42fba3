// The setup actions: one file copy, one registry value or key, one service
// with its entries. Every failure to do what the action stands for makes
// apply return false, so that a plan stops before it reports a driver
// installed that is not there.
#include <cwctype>
#include <system_error>

#include "platform/errors.hpp"
#include "platform/files/file_attributes.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/utf.hpp"
#include "tessel/common/cabinet.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/file_version_info.hpp"
#include "tessel/windows/files.hpp"
#include "tessel/windows/inf/setup_inf_file.hpp"

namespace tessel::windows {
namespace {

using platform::ERROR_INVALID_DATATYPE;
using platform::ERROR_SUCCESS;

using action_file = setup_inf_file::setup_action_file;
using action_registry = setup_inf_file::setup_action_registry;
using action_entry = setup_inf_file::setup_action_service_entry;
using action_service = setup_inf_file::setup_action_service;

constexpr std::uint32_t FLG_ADDREG_BINVALUETYPE = 0x00000001;
constexpr std::uint32_t FLG_ADDREG_NOCLOBBER = 0x00000002;
constexpr std::uint32_t FLG_ADDREG_DELVAL = 0x00000004;
constexpr std::uint32_t FLG_ADDREG_APPEND = 0x00000008;
constexpr std::uint32_t FLG_ADDREG_KEYONLY = 0x00000010;
constexpr std::uint32_t FLG_ADDREG_OVERWRITEONLY = 0x00000020;
constexpr std::uint32_t FLG_ADDREG_KEYONLY_COMMON = 0x00002000;
constexpr std::uint32_t FLG_DELREG_MULTI_SZ_DELSTRING = 0x00018002;
constexpr std::uint32_t FLG_ADDREG_TYPE_MASK = 0xFFFF0000 | FLG_ADDREG_BINVALUETYPE;
constexpr std::uint32_t FLG_ADDREG_TYPE_SZ = 0x00000000;
constexpr std::uint32_t FLG_ADDREG_TYPE_MULTI_SZ = 0x00010000;
constexpr std::uint32_t FLG_ADDREG_TYPE_EXPAND_SZ = 0x00020000;
constexpr std::uint32_t FLG_ADDREG_TYPE_DWORD = 0x00010001;
constexpr std::uint32_t FLG_ADDREG_TYPE_NONE = 0x00020001;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

std::filesystem::path native(const std::wstring& text) { return std::filesystem::path(platform::wide_to_utf8(text)); }

// Targets may lie on a volume of the disk table: every file operation goes
// through the file layer, which takes native and volume paths alike.
std::wstring join_path(const std::wstring& folder, const std::wstring& name) {
  if (folder.empty()) return name;
  if (platform::files::is_volume_path(folder)) {
    std::wstring out = folder;
    if (out.back() != L'\\' && out.back() != L'/') out += L'\\';
    return out + name;
  }
  return platform::utf8_to_wide((native(folder) / native(name)).string());
}

bool file_exists(const std::wstring& path) {
  platform::files::file_status s;
  return platform::files::status(path, s) == ERROR_SUCCESS;
}

DWORD file_attributes(const std::wstring& path) {
  DWORD attributes = 0;
  if (platform::files::get_attributes(path, attributes) != ERROR_SUCCESS) return 0;
  return (attributes & FILE_ATTRIBUTE_READONLY) ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
}

bool set_file_attributes(const std::wstring& path, DWORD attributes) {
  return platform::files::set_attributes(path, attributes) == ERROR_SUCCESS;
}

// The bytes written as two-digit hexadecimal numbers separated by ",".
tessel::bytes parse_binary(const std::wstring& text) {
  tessel::bytes data;
  for (const auto& item : split(text, L",", 0, false)) {
    if (item.empty()) continue;
    data.push_back(static_cast<std::uint8_t>(std::wcstoul(item.c_str(), nullptr, 16) & 0xFF));
  }
  return data;
}

std::wstring joined(const std::vector<std::wstring>& values) {
  std::wstring text;
  for (std::size_t i = 0; i < values.size(); ++i) text += (i ? L"," : L"") + values[i];
  return text;
}

DWORD write_text(reg_value& v, DWORD type, const std::wstring& text) {
  auto data = platform::wide_to_utf16le(text);
  data.push_back(0);
  data.push_back(0);
  return v.set(type, data.data(), static_cast<DWORD>(data.size()));
}

DWORD write_dword(reg_value& v, DWORD number) { return v.set(platform::REG_DWORD, &number, sizeof number); }

// A list item: appended after every equal item (any case) is removed, or,
// without append, the only item.
DWORD append_item(reg_value& v, const std::wstring& item, bool append) {
  if (v.exists() && !v.is_multi_string()) {
    if (append) return ERROR_INVALID_DATATYPE;
    auto data = reg_value::encode_multi_string({item});
    return v.set(platform::REG_MULTI_SZ, data.data(), static_cast<DWORD>(data.size()));
  }
  if (v.exists()) {
    DWORD status = append ? v.remove_multi_string(item) : v.clear_multi_string();
    if (status != ERROR_SUCCESS) return status;
  }
  return v.add_multi_string(item);
}

bool ok(DWORD status) {
  if (status == ERROR_SUCCESS) return true;
  platform::SetLastError(status);
  return false;
}

}  // namespace

// ---- files ----

bool action_file::check(reg_edit_base*) { return !refused && !target_name.empty() && !target_folder.empty(); }

bool action_file::exists(reg_edit_base*) { return !refused && file_exists(join_path(target_folder, target_name)); }

bool action_file::remove(reg_edit_base*) {
  if (refused) return false;
  auto target = join_path(target_folder, target_name);
  if (!file_exists(target)) return true;
  set_file_attributes(target, FILE_ATTRIBUTE_NORMAL);
  return platform::files::remove_tree(target) == ERROR_SUCCESS;
}

bool setup_inf_file::is_newer_file_version(const std::wstring& source, const std::wstring& target) {
  auto dot = target.rfind(L'.');
  auto slash = target.find_last_of(L"\\/");
  std::wstring extension =
      (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) ? L"" : target.substr(dot + 1);
  bool versioned = false;
  for (const wchar_t* e : {L"exe", L"dll", L"sys", L"ocx"}) versioned |= iequals(extension, e);
  if (!versioned || !file_exists(target)) return true;
  auto read = [](const std::wstring& file) {
    try {
      if (platform::files::is_volume_path(file)) {
        // The version reader takes native files: read a private copy.
        std::string bytes;
        if (platform::files::read_file(file, bytes, 1ull << 28) != ERROR_SUCCESS) return file_version_info{};
        std::wstring folder = get_temp_folder_name(L"ver");
        if (folder.empty()) return file_version_info{};
        std::wstring copy = folder + L"/file";
        file_version_info info;
        if (platform::files::replace_file(copy, bytes) == ERROR_SUCCESS) {
          try {
            info = file_version_info::get_file_version_info(copy);
          } catch (const std::exception&) {
          }
        }
        platform::files::remove_tree(folder);
        return info;
      }
      return file_version_info::get_file_version_info(file);
    } catch (const std::exception&) {
      return file_version_info{};
    }
  };
  auto s = read(source), t = read(target);
  auto product = [](const file_version_info& v) {
    return (std::uint64_t(v.product_version_ms) << 32) | v.product_version_ls;
  };
  auto file = [](const file_version_info& v) { return (std::uint64_t(v.file_version_ms) << 32) | v.file_version_ls; };
  if (product(t) != product(s)) return product(t) < product(s);
  return file(t) < file(s);
}

bool action_file::apply(reg_edit_base*) {
  if (refused) {
    trace_log(TRACE_LOG_LEVEL_ERROR, L"The package names a file outside its folders (%s).", target_name);
    return false;
  }
  std::wstring target = join_path(target_folder, target_name);
  std::wstring source = join_path(source_folder, source_name);
  bool target_exists = !target_folder.empty() && file_exists(target);
  if (((copy_flags & COPYFLG_REPLACEONLY) && !target_exists) || ((copy_flags & COPYFLG_NO_OVERWRITE) && target_exists))
    return true;
  DWORD attributes = 0;
  if (target_exists) {
    attributes = file_attributes(target);
    set_file_attributes(target, FILE_ATTRIBUTE_NORMAL);
  }
  bool result = false;
  if (system_file) {
    trace_log(TRACE_LOG_LEVEL_INFO, L"Need to extract the system driver file (%s).", source);
    // The system's own copy must already be there.
    result = target_exists;
  } else if (in_cabinet) {
    trace_log(TRACE_LOG_LEVEL_INFO, L"Need to extract driver file (%s) in cab file(%s) to (%s).", source_name,
              source_folder, target);
    // Extracted into a private folder first, so that its version can be
    // compared and an existing target is replaced in one step.
    std::wstring folder = get_temp_folder_name(L"cab");
    auto staged = native(folder) / "part";
    std::string error;
    if (folder.empty()) {
      trace_log(TRACE_LOG_LEVEL_ERROR, L"No folder for the driver file (%s) of cab file(%s).", source_name,
                source_folder);
    } else if (!archive::extract_cabinet_file(native(source_folder), platform::wide_to_utf8(source_name), staged,
                                              error)) {
      trace_log(TRACE_LOG_LEVEL_ERROR, L"Failed to extract driver file (%s) from cab file(%s) with %S.", source_name,
                source_folder, error);
    } else if (!is_newer_file_version(platform::utf8_to_wide(staged.string()), target)) {
      trace_log(TRACE_LOG_LEVEL_INFO, L"Skip to copy file from (%s) to (%s).", source_folder, target);
      result = true;
    } else {
      DWORD e = platform::files::copy_file(platform::utf8_to_wide(staged.string()), target);
      result = e == ERROR_SUCCESS;
      if (result)
        trace_log(TRACE_LOG_LEVEL_INFO, L"Succeeded to copy file from (%s) to (%s).", source_folder, target);
      else
        trace_log(TRACE_LOG_LEVEL_ERROR, L"Failed to copy file from (%s) to (%s) with %u.", source_folder, target, e);
    }
    if (!folder.empty()) platform::files::remove_tree(folder);
  } else if (!source_folder.empty() && !target_folder.empty() && !target_name.empty()) {
    trace_log(TRACE_LOG_LEVEL_DEBUG, L"Copy file from (%s) to (%s).", source, target);
    if (is_newer_file_version(source, target)) {
      DWORD e = platform::files::copy_file(source, target);
      if (e == ERROR_SUCCESS) {
        trace_log(TRACE_LOG_LEVEL_INFO, L"Succeeded to copy file from (%s) to (%s).", source, target);
        result = true;
      } else if (e == platform::ERROR_ACCESS_DENIED) {
        trace_log(TRACE_LOG_LEVEL_ERROR, L"Permission is denied to copy file from (%s) to (%s).", source, target);
      } else {
        trace_log(TRACE_LOG_LEVEL_ERROR, L"Failed to copy file from (%s) to (%s) with %s.", source, target,
                  get_error_message(e));
      }
    } else {
      trace_log(TRACE_LOG_LEVEL_INFO, L"Skip to copy file from (%s) to (%s).", source, target);
      result = true;
    }
  } else {
    trace_log(TRACE_LOG_LEVEL_ERROR, L"The package lists no source for the file (%s).", target_name);
  }
  if (attributes != 0) set_file_attributes(target, attributes);
  return result;
}

// ---- registry values ----

bool action_registry::check(reg_edit_base*) { return root != nullptr; }

bool action_registry::apply(reg_edit_base* editor) {
  bool open_only = remove_action || (flags & (FLG_ADDREG_OVERWRITEONLY | FLG_ADDREG_DELVAL));
  if (!check(editor)) return true;
  registry key(*editor, open_only ? DWORD(0) : DWORD(registry::create));
  if (!key.open(key_path, root)) {
    if (open_only) return true;
    trace_log(TRACE_LOG_LEVEL_ERROR, L"Open/Create registry Path (%s\\%s) failed (%d).", root_name, key_path,
              platform::GetLastError());
    return false;
  }
  trace_log(TRACE_LOG_LEVEL_INFO, L"%s Key (%s\\%s): Value Name (%s), Value(%s).",
            std::wstring(remove_action ? L"Remove" : L"Add"), root_name, key_path, value_name, value);
  if (remove_action) {
    if (flags & FLG_ADDREG_KEYONLY_COMMON) return key.delete_key();
    if (flags & FLG_DELREG_MULTI_SZ_DELSTRING) {
      auto& v = key[value_name];
      if (v.exists() && v.is_multi_string()) return ok(v.remove_multi_string(value));
    }
    return true;
  }
  if (flags & (FLG_ADDREG_KEYONLY_COMMON | FLG_ADDREG_KEYONLY)) return true;
  auto& v = key[value_name];
  if (flags & FLG_ADDREG_DELVAL) return value_name.empty() ? key.delete_key() : v.remove();
  if (((flags & FLG_ADDREG_OVERWRITEONLY) && !v.exists()) || ((flags & FLG_ADDREG_NOCLOBBER) && v.exists()))
    return true;
  switch (flags & FLG_ADDREG_TYPE_MASK) {
    case FLG_ADDREG_TYPE_SZ:
      return ok(write_text(v, platform::REG_SZ, value));
    case FLG_ADDREG_TYPE_EXPAND_SZ:
      return ok(write_text(v, platform::REG_EXPAND_SZ, value));
    case FLG_ADDREG_TYPE_DWORD:
      return ok(write_dword(v, inf_number(value)));
    case FLG_ADDREG_TYPE_NONE:
      return ok(v.set(platform::REG_NONE, nullptr, 0));
    case FLG_ADDREG_TYPE_MULTI_SZ:
      return ok(append_item(v, value, (flags & FLG_ADDREG_APPEND) != 0));
    default: {
      auto data = parse_binary(value);
      if (data.empty()) return true;
      return ok(v.set(platform::REG_BINARY, data.data(), static_cast<DWORD>(data.size())));
    }
  }
}

bool action_registry::exists(reg_edit_base* editor) {
  if (!check(editor)) return false;
  registry key(*editor, registry::read_only);
  if (!key.open(key_path, root)) return false;
  return value_name.empty() || key[value_name].exists();
}

bool action_registry::remove(reg_edit_base* editor) {
  if (!check(editor) || remove_action) return true;
  registry key(*editor, 0);
  if (!key.open(key_path, root)) return true;
  auto& v = key[value_name];
  return v.exists() ? v.remove() : true;
}

// ---- services ----

bool action_service::check(reg_edit_base*) { return !service_name.empty(); }

namespace {

template <class F>
bool for_each_entry(const std::vector<std::shared_ptr<action_entry>>& entries, F call) {
  if (entries.empty()) return false;
  for (const auto& e : entries)
    if (!call(*e)) return false;
  return true;
}

// The registry value an entry writes, its type and its no-clobber flag.
struct entry_row {
  const wchar_t* entry;
  const wchar_t* value;
  DWORD type;
  std::uint32_t no_clobber;
};
constexpr entry_row entry_rows[] = {
    {L"DisplayName", L"DisplayName", platform::REG_SZ, 0x00000008},
    {L"Description", L"Description", platform::REG_SZ, 0x00000100},
    {L"ServiceType", L"Type", platform::REG_DWORD, 0},
    {L"StartType", L"Start", platform::REG_DWORD, 0x00000010},
    {L"ErrorControl", L"ErrorControl", platform::REG_DWORD, 0x00000020},
    {L"ServiceBinary", L"ImagePath", platform::REG_EXPAND_SZ, 0},
    {L"StartName", L"ObjectName", platform::REG_SZ, 0},
    {L"LoadOrderGroup", L"Group", platform::REG_SZ, 0x00000040},
};
constexpr std::uint32_t SPSVCINST_NOCLOBBER_DEPENDENCIES = 0x00000080;

// The list value a dependency item goes to ("+" names a group) and the item.
std::pair<const wchar_t*, std::wstring> dependency(const std::wstring& item) {
  bool group = item[0] == L'+';
  return {group ? L"DependOnGroup" : L"DependOnService", group ? item.substr(1) : item};
}

bool has_item(const reg_value& v, const std::wstring& name) {
  if (!v.exists() || !v.is_multi_string()) return false;
  for (const auto& i : v.multi_string_items())
    if (iequals(i, name)) return true;
  return false;
}

const entry_row* find_row(const std::wstring& name) {
  for (const auto& r : entry_rows)
    if (iequals(name, r.entry)) return &r;
  return nullptr;
}
}  // namespace

bool action_service::apply(reg_edit_base* editor) {
  return for_each_entry(entries, [&](action_entry& e) { return e.apply(editor); });
}
bool action_service::exists(reg_edit_base* editor) {
  return for_each_entry(entries, [&](action_entry& e) { return e.exists(editor); });
}
bool action_service::remove(reg_edit_base* editor) {
  return for_each_entry(entries, [&](action_entry& e) { return e.remove(editor); });
}

bool action_entry::check(reg_edit_base*) { return !entry_name.empty(); }

bool action_entry::apply(reg_edit_base* editor) {
  registry key(*editor, registry::create);
  if (!key.open(service_key)) {
    trace_log(TRACE_LOG_LEVEL_ERROR, L"Open/Create Service Path (%s) failed (%d).", service_key,
              platform::GetLastError());
    return false;
  }
  std::wstring first = values.empty() ? std::wstring() : values.front();
  bool result = true;
  if (const entry_row* row = find_row(entry_name)) {
    auto& v = key[row->value];
    if (!(row->no_clobber && (flags & row->no_clobber) && v.exists()))
      result = ok(row->type == platform::REG_DWORD ? write_dword(v, inf_number(first)) : write_text(v, row->type, first));
  } else if (iequals(entry_name, L"Dependencies")) {
    for (const auto& item : values) {
      if (item.empty()) continue;
      auto [value_name, name] = dependency(item);
      auto& v = key[value_name];
      if (has_item(v, name) && (flags & SPSVCINST_NOCLOBBER_DEPENDENCIES)) continue;
      result = result && ok(append_item(v, name, true));
    }
  }
  trace_log(TRACE_LOG_LEVEL_INFO, L"Service Path (%s) : add Entry(%s), value(%s).", service_key, entry_name,
            joined(values));
  return result;
}

bool action_entry::exists(reg_edit_base* editor) {
  registry key(*editor, registry::read_only);
  if (!key.open(service_key)) return false;
  bool result = false;
  if (const entry_row* row = find_row(entry_name)) {
    result = key[row->value].exists();
  } else if (iequals(entry_name, L"Dependencies")) {
    result = true;
    for (const auto& item : values) {
      if (item.empty()) continue;
      auto [value_name, name] = dependency(item);
      result = result && has_item(key[value_name], name);
    }
  } else if (iequals(entry_name, L"Security")) {
    result = true;
  }
  trace_log(TRACE_LOG_LEVEL_INFO, L"Service Path (%s): Entry(%s) %s existed, Value(%s).", service_key, entry_name,
            std::wstring(result ? L"" : L"not"), joined(values));
  return result;
}

bool action_entry::remove(reg_edit_base* editor) {
  registry key(*editor, 0);
  if (!key.open(service_key)) return true;
  return key.delete_key();
}

}  // namespace tessel::windows
