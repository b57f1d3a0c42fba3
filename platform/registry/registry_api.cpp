#include "platform/registry/registry_api.hpp"

#include <cstring>
#include <cwchar>
#include <mutex>
#include <unordered_map>

#include "platform/registry/hive_db.hpp"
#include "platform/registry/hive_mount.hpp"
#include "platform/host/host_identity.hpp"

namespace platform {

using registry_detail::hive_db;
using registry_detail::key_id;
using registry_detail::mounted_hive;

namespace {

constexpr REGSAM generic_read = 0x80000000u;
constexpr REGSAM generic_write = 0x40000000u;
constexpr REGSAM generic_execute = 0x20000000u;
constexpr REGSAM generic_all = 0x10000000u;

// An open key: the hive file, the key's id in it and the rights it was opened
// with; for a key of a loaded hive file, the mount and the path below its root.
struct open_key {
  std::filesystem::path hive;
  key_id key = 0;
  REGSAM access = 0;
  std::shared_ptr<mounted_hive> mount;
  std::vector<std::wstring> path;
};

std::mutex handles_lock;
std::unordered_map<std::uintptr_t, open_key> handles;
std::uintptr_t next_handle = 0x1000;

bool is_predefined(HKEY key) {
  return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE || key == HKEY_USERS;
}

REGSAM effective_access(REGSAM access) {
  if (access & (MAXIMUM_ALLOWED | generic_all)) return KEY_ALL_ACCESS;
  REGSAM a = access & ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY);
  if (access & (generic_read | generic_execute)) a |= KEY_READ;
  if (access & generic_write) a |= KEY_WRITE;
  return a;
}

LSTATUS resolve(HKEY key, open_key& out) {
  if (is_predefined(key)) {
    out.hive = registry_store::hive_path(key);
    out.key = registry_detail::root_key;
    out.access = KEY_ALL_ACCESS;
    return ERROR_SUCCESS;
  }
  std::lock_guard g(handles_lock);
  auto it = handles.find(reinterpret_cast<std::uintptr_t>(key));
  if (it == handles.end()) return ERROR_INVALID_HANDLE;
  out = it->second;
  return ERROR_SUCCESS;
}

// A handle resolved to its open key, with the key's hive opened and, for the
// calls that take one, the subkey path split into components.
struct key_ref {
  open_key ok;
  std::shared_ptr<hive_db> hive;
  std::vector<std::wstring> parts;
};

// Resolves a handle and opens its hive. A handle opened without all of the
// rights `needed` is refused.
LSTATUS resolve_hive(HKEY key, key_ref& ref, REGSAM needed = 0) {
  LSTATUS st = resolve(key, ref.ok);
  if (st != ERROR_SUCCESS) return st;
  if (ref.ok.mount)
    return (ref.ok.access & needed) == needed ? LSTATUS(ERROR_SUCCESS) : LSTATUS(ERROR_ACCESS_DENIED);
  ref.hive = registry_detail::hive_at(ref.ok.hive, st);
  if (st != ERROR_SUCCESS) return st;
  return (ref.ok.access & needed) == needed ? LSTATUS(ERROR_SUCCESS) : LSTATUS(ERROR_ACCESS_DENIED);
}

HKEY new_handle(const open_key& ok) {
  std::lock_guard g(handles_lock);
  std::uintptr_t h = next_handle;
  next_handle += 4;
  handles[h] = ok;
  return reinterpret_cast<HKEY>(h);
}

// Splits a key path at backslashes. A leading backslash or an empty component
// inside the path is refused; one trailing backslash is allowed.
LSTATUS split_path(const wchar_t* path, std::vector<std::wstring>& parts) {
  parts.clear();
  if (!path || !*path) return ERROR_SUCCESS;
  std::wstring p(path);
  if (p[0] == L'\\') return ERROR_BAD_PATHNAME;
  if (p.back() == L'\\') p.pop_back();
  std::size_t start = 0;
  while (true) {
    std::size_t end = p.find(L'\\', start);
    std::wstring part = p.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    if (part.size() > REG_MAX_KEY_NAME) return ERROR_INVALID_PARAMETER;
    parts.push_back(std::move(part));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

// Resolves a handle, opens its hive and splits the subkey path below it. A
// call that names the handle's own key (no path) needs the rights self_needs
// on the handle.
LSTATUS resolve_path(HKEY key, const wchar_t* subkey, key_ref& ref, REGSAM self_needs = 0) {
  LSTATUS st = resolve_hive(key, ref);
  if (st == ERROR_SUCCESS) st = split_path(subkey, ref.parts);
  if (st != ERROR_SUCCESS) return st;
  // A path below HKEY_LOCAL_MACHINE or HKEY_USERS whose first component is a
  // loaded hive file's name goes into that hive.
  if ((key == HKEY_LOCAL_MACHINE || key == HKEY_USERS) && !ref.parts.empty()) {
    if (auto m = registry_detail::find_mount(key, ref.parts.front())) {
      ref.ok.mount = std::move(m);
      ref.ok.path.clear();
      ref.parts.erase(ref.parts.begin());
    }
  }
  if (ref.ok.mount) {
    std::vector<std::wstring> full = ref.ok.path;
    full.insert(full.end(), ref.parts.begin(), ref.parts.end());
    ref.parts = std::move(full);
  }
  return ref.parts.empty() && (ref.ok.access & self_needs) != self_needs ? LSTATUS(ERROR_ACCESS_DENIED)
                                                                          : LSTATUS(ERROR_SUCCESS);
}

// Resolves a handle for a change to the key's values. One opened without
// KEY_SET_VALUE is refused, once the key is known to still exist.
LSTATUS resolve_for_change(HKEY key, key_ref& ref) {
  LSTATUS st = resolve_hive(key, ref);
  if (st != ERROR_SUCCESS || (ref.ok.access & KEY_SET_VALUE)) return st;
  if (ref.ok.mount) {
    st = ref.ok.mount->lookup(ref.ok.path);
    return st == ERROR_SUCCESS ? LSTATUS(ERROR_ACCESS_DENIED) : st;
  }
  st = ref.hive->check_key(ref.ok.key);
  return st == ERROR_SUCCESS ? LSTATUS(ERROR_ACCESS_DENIED) : st;
}

FILETIME to_filetime(std::int64_t t) {
  return FILETIME{static_cast<DWORD>(static_cast<std::uint64_t>(t) & 0xFFFFFFFFu),
                  static_cast<DWORD>(static_cast<std::uint64_t>(t) >> 32)};
}

// Copies text with its terminator into a caller buffer whose capacity is
// *length characters; *length becomes the characters stored.
LSTATUS copy_name(const std::wstring& text, wchar_t* buffer, DWORD* length) {
  if (!buffer || !length) return ERROR_INVALID_PARAMETER;
  if (text.size() + 1 > *length) return ERROR_MORE_DATA;
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  *length = static_cast<DWORD>(text.size());
  return ERROR_SUCCESS;
}

// Hands value data out the Windows way: size always reported, the bytes
// copied only when they fit.
LSTATUS copy_data(const std::vector<BYTE>& data, BYTE* buffer, DWORD* length) {
  if (buffer && !length) return ERROR_INVALID_PARAMETER;
  if (!length) return ERROR_SUCCESS;
  DWORD capacity = *length;
  *length = static_cast<DWORD>(data.size());
  if (!buffer) return ERROR_SUCCESS;
  if (data.size() > capacity) return ERROR_MORE_DATA;
  if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
  return ERROR_SUCCESS;
}

std::wstring value_name(const wchar_t* name) { return name ? std::wstring(name) : std::wstring(); }

}  // namespace

LSTATUS RegOpenKeyExW(HKEY key, const wchar_t* subkey, DWORD, REGSAM access, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  key_ref ref;
  LSTATUS st = resolve_path(key, subkey, ref);
  if (st == ERROR_SUCCESS && ref.ok.mount) {
    st = ref.ok.mount->lookup(ref.parts);
    if (st == ERROR_SUCCESS) *result = new_handle(open_key{{}, 0, effective_access(access), ref.ok.mount, ref.parts});
    return st;
  }
  key_id found = 0;
  if (st == ERROR_SUCCESS) st = ref.hive->lookup(ref.ok.key, ref.parts, found);
  if (st != ERROR_SUCCESS) return st;
  *result = new_handle(open_key{ref.ok.hive, found, effective_access(access), nullptr, {}});
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY key, const wchar_t* subkey, DWORD, const wchar_t* class_name, DWORD, REGSAM access,
                        const SECURITY_ATTRIBUTES*, PHKEY result, DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  key_ref ref;
  LSTATUS st = resolve_path(key, subkey, ref);
  key_id found = 0;
  bool created = false;
  if (st == ERROR_SUCCESS && ref.ok.mount) {
    st = ref.ok.mount->create(ref.parts, (ref.ok.access & KEY_CREATE_SUB_KEY) != 0, created);
    if (st != ERROR_SUCCESS) return st;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = new_handle(open_key{{}, 0, effective_access(access), ref.ok.mount, ref.parts});
    return ERROR_SUCCESS;
  }
  if (st == ERROR_SUCCESS)
    st = ref.hive->create(ref.ok.key, ref.parts, class_name ? class_name : L"",
                          (ref.ok.access & KEY_CREATE_SUB_KEY) != 0, found, created);
  if (st != ERROR_SUCCESS) return st;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = new_handle(open_key{ref.ok.hive, found, effective_access(access), nullptr, {}});
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  if (is_predefined(key)) return ERROR_SUCCESS;
  std::lock_guard g(handles_lock);
  return handles.erase(reinterpret_cast<std::uintptr_t>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegDeleteKeyW(HKEY key, const wchar_t* subkey) {
  key_ref ref;
  LSTATUS st = resolve_path(key, subkey, ref, DELETE_ACCESS);
  if (st == ERROR_SUCCESS && ref.ok.mount) return ref.ok.mount->delete_key(ref.parts);
  return st == ERROR_SUCCESS ? ref.hive->delete_key(ref.ok.key, ref.parts) : st;
}

LSTATUS RegDeleteKeyExW(HKEY key, const wchar_t* subkey, REGSAM, DWORD reserved) {
  if (reserved != 0) return ERROR_INVALID_PARAMETER;
  return RegDeleteKeyW(key, subkey);
}

LSTATUS RegDeleteTreeW(HKEY key, const wchar_t* subkey) {
  constexpr REGSAM needed = DELETE_ACCESS | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE;
  key_ref ref;
  LSTATUS st = resolve_path(key, subkey, ref, needed);
  if (st == ERROR_SUCCESS && ref.ok.mount)
    return ref.ok.mount->delete_tree(ref.parts, ref.parts.size() == ref.ok.path.size());
  return st == ERROR_SUCCESS ? ref.hive->delete_tree(ref.ok.key, ref.parts) : st;
}

LSTATUS RegDeleteValueW(HKEY key, const wchar_t* name) {
  key_ref ref;
  LSTATUS st = resolve_for_change(key, ref);
  if (st == ERROR_SUCCESS && ref.ok.mount) return ref.ok.mount->delete_value(ref.ok.path, value_name(name));
  return st == ERROR_SUCCESS ? ref.hive->delete_value(ref.ok.key, value_name(name)) : st;
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* name_length, DWORD*, wchar_t* class_name,
                      DWORD* class_length, FILETIME* last_write) {
  key_ref ref;
  registry_detail::subkey_record rec;
  LSTATUS st = resolve_hive(key, ref, KEY_ENUMERATE_SUB_KEYS);
  if (st == ERROR_SUCCESS)
    st = ref.ok.mount ? ref.ok.mount->enum_key(ref.ok.path, index, rec) : ref.hive->enum_key(ref.ok.key, index, rec);
  if (st != ERROR_SUCCESS) return st;
  if ((st = copy_name(rec.name, name, name_length)) != ERROR_SUCCESS) return st;
  if (class_name && (st = copy_name(rec.class_name, class_name, class_length)) != ERROR_SUCCESS) return st;
  if (!class_name && class_length) *class_length = static_cast<DWORD>(rec.class_name.size());
  if (last_write) *last_write = to_filetime(rec.written);
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, wchar_t* name, DWORD* name_length, DWORD*, DWORD* type, BYTE* data,
                      DWORD* data_length) {
  key_ref ref;
  registry_detail::value_record rec;
  LSTATUS st = resolve_hive(key, ref, KEY_QUERY_VALUE);
  if (st == ERROR_SUCCESS)
    st = ref.ok.mount ? ref.ok.mount->enum_value(ref.ok.path, index, rec)
                      : ref.hive->enum_value(ref.ok.key, index, rec);
  if (st == ERROR_SUCCESS) st = copy_name(rec.name, name, name_length);
  if (st != ERROR_SUCCESS) return st;
  if (type) *type = rec.type;
  return copy_data(rec.data, data, data_length);
}

LSTATUS RegQueryValueExW(HKEY key, const wchar_t* name, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* data_length) {
  if (reserved) return ERROR_INVALID_PARAMETER;
  if (data && !data_length) return ERROR_INVALID_PARAMETER;
  key_ref ref;
  registry_detail::value_record rec;
  LSTATUS st = resolve_hive(key, ref, KEY_QUERY_VALUE);
  if (st == ERROR_SUCCESS)
    st = ref.ok.mount ? ref.ok.mount->query_value(ref.ok.path, value_name(name), rec)
                      : ref.hive->query_value(ref.ok.key, value_name(name), rec);
  if (st != ERROR_SUCCESS) return st;
  if (type) *type = rec.type;
  return copy_data(rec.data, data, data_length);
}

LSTATUS RegSetValueExW(HKEY key, const wchar_t* name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  if (!data && size) return ERROR_NOACCESS;
  std::wstring n = value_name(name);
  if (n.size() > REG_MAX_VALUE_NAME) return ERROR_INVALID_PARAMETER;
  key_ref ref;
  LSTATUS st = resolve_for_change(key, ref);
  if (st == ERROR_SUCCESS && ref.ok.mount) return ref.ok.mount->set_value(ref.ok.path, n, type, data, size);
  return st == ERROR_SUCCESS ? ref.hive->set_value(ref.ok.key, n, type, data, size) : st;
}

LSTATUS RegQueryInfoKeyW(HKEY key, wchar_t* class_name, DWORD* class_length, DWORD*, DWORD* subkeys,
                         DWORD* max_subkey_length, DWORD* max_class_length, DWORD* values,
                         DWORD* max_value_name_length, DWORD* max_value_length, DWORD* security_descriptor,
                         FILETIME* last_write) {
  key_ref ref;
  registry_detail::key_info info;
  LSTATUS st = resolve_hive(key, ref, KEY_QUERY_VALUE);
  if (st == ERROR_SUCCESS) st = ref.ok.mount ? ref.ok.mount->info(ref.ok.path, info) : ref.hive->info(ref.ok.key, info);
  if (st != ERROR_SUCCESS) return st;
  if (class_name && (st = copy_name(info.class_name, class_name, class_length)) != ERROR_SUCCESS) return st;
  if (!class_name && class_length) *class_length = static_cast<DWORD>(info.class_name.size());
  if (subkeys) *subkeys = info.subkeys;
  if (max_subkey_length) *max_subkey_length = info.max_subkey_name;
  if (max_class_length) *max_class_length = info.max_class;
  if (values) *values = info.values;
  if (max_value_name_length) *max_value_name_length = info.max_value_name;
  if (max_value_length) *max_value_length = info.max_value_data;
  if (security_descriptor) *security_descriptor = 0;
  if (last_write) *last_write = to_filetime(info.written);
  return ERROR_SUCCESS;
}

LSTATUS RegFlushKey(HKEY key) {
  key_ref ref;
  LSTATUS st = resolve_hive(key, ref);
  if (st == ERROR_SUCCESS && ref.ok.mount) {
    st = ref.ok.mount->lookup(ref.ok.path);
    return st == ERROR_SUCCESS ? ref.ok.mount->flush() : st;
  }
  // Every write is committed durably when it returns; only check the key.
  return st == ERROR_SUCCESS ? ref.hive->check_key(ref.ok.key) : st;
}

namespace {

// A hive's name below its root: one non-empty component.
LSTATUS check_mount_name(HKEY key, const wchar_t* subkey) {
  if (key != HKEY_LOCAL_MACHINE && key != HKEY_USERS) return ERROR_INVALID_PARAMETER;
  if (!subkey || !*subkey || std::wcschr(subkey, L'\\') || std::wcslen(subkey) > REG_MAX_KEY_NAME)
    return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegLoadKeyW(HKEY key, const wchar_t* subkey, const wchar_t* file) {
  LSTATUS st = check_mount_name(key, subkey);
  if (st != ERROR_SUCCESS) return st;
  if (!file || !*file) return ERROR_INVALID_PARAMETER;
  if (!thread_privilege_enabled(L"SeRestorePrivilege") || !thread_privilege_enabled(L"SeBackupPrivilege"))
    return ERROR_PRIVILEGE_NOT_HELD;
  return registry_detail::load_mount(key, subkey, std::wstring(file));
}

LSTATUS RegUnLoadKeyW(HKEY key, const wchar_t* subkey) {
  LSTATUS st = check_mount_name(key, subkey);
  if (st != ERROR_SUCCESS) return st;
  if (!thread_privilege_enabled(L"SeRestorePrivilege") || !thread_privilege_enabled(L"SeBackupPrivilege"))
    return ERROR_PRIVILEGE_NOT_HELD;
  auto mount = registry_detail::find_mount(key, subkey);
  bool in_use = false;
  if (mount) {
    std::lock_guard g(handles_lock);
    for (const auto& [h, ok] : handles)
      if (ok.mount == mount) in_use = true;
  }
  return registry_detail::unload_mount(key, subkey, in_use);
}

namespace registry_store {

LSTATUS check_hive(HKEY root) {
  LSTATUS st = ERROR_SUCCESS;
  auto hive = registry_detail::hive_for(root, st);
  if (!hive) return st;
  return hive->integrity();
}

void set_write_hook(std::function<void(const char*)> hook) { hive_db::set_write_hook(std::move(hook)); }

void close_all() {
  registry_detail::close_hives();
  registry_detail::close_mounts();
}

}  // namespace registry_store

}  // namespace platform
