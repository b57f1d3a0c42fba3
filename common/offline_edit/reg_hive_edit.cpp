#include "common/offline_edit/reg_hive_edit.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/errors.hpp"
#include "platform/files/file_attributes.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/utf.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/mutex.hpp"
#include "platform/host_path.hpp"

namespace offline_edit {

using namespace platform;
namespace fs = std::filesystem;

namespace {

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

bool iequal(const std::wstring& a, const std::wstring& b) { return lower(a) == lower(b); }

bool is_predefined(HKEY key) {
  return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE || key == HKEY_USERS ||
         key == predefined_hkey(0x80000005) /* HKEY_CURRENT_CONFIG */;
}

// The file of that name in the folder (native or on a volume), its name
// compared ignoring case.
std::wstring find_file(const std::wstring& folder, const std::wstring& name) {
  std::vector<platform::files::file_status> entries;
  if (platform::files::list(folder, entries) != ERROR_SUCCESS) return {};
  bool volume = platform::files::is_volume_path(folder);
  for (const auto& e : entries) {
    if (!iequal(e.name, name) || (e.attributes & platform::file_attribute::directory)) continue;
    if (!volume) return platform::wide_name(fs::path(platform::wide_to_utf8(folder)) / platform::wide_to_utf8(e.name));
    return folder + (folder.empty() || folder.back() == L'\\' ? L"" : L"\\") + e.name;
  }
  return {};
}

// A path as it stands quoted in a message: an ampersand before any double
// quote or ampersand inside it.
std::wstring quoted(const std::wstring& path) {
  std::wstring out = L"\"";
  for (wchar_t c : path) {
    if (c == L'"' || c == L'&') out += L'&';
    out += c;
  }
  return out + L"\"";
}

struct hive_entry {
  const wchar_t* name;
  const wchar_t* missing;
};
constexpr hive_entry hive_table[] = {
    {L"system", L"System hive file is not loaded."},     {L"software", L"Software hive file is not loaded."},
    {L"security", L"Security hive file is not loaded."}, {L"sam", L"Sam hive file is not loaded."},
    {L"bcd", L"BCD hive file is not loaded."},
};

}  // namespace

reg_hive_edit::hive_file::hive_file(std::wstring key_name_, std::wstring hive_name_, HKEY key_)
    : key_name(std::move(key_name_)), hive_name(std::move(hive_name_)), key(key_) {}

std::shared_ptr<reg_hive_edit::hive_file> reg_hive_edit::hive_file::load_key(const std::wstring& hive_name,
                                                                             const std::wstring& file) {
  platform::files::file_status status;
  if (platform::files::status(file, status) != ERROR_SUCCESS)
    throw_located_error(exception, tessel::wformat(L"ERROR_FILE_NOT_FOUND(%s).", file), ERROR_FILE_NOT_FOUND);
  tessel::windows::mutex lock(L"hive_file");
  lock.lock();
  struct unlock_at_exit {
    tessel::windows::mutex& m;
    ~unlock_at_exit() { m.unlock(); }
  } unlock{lock};
  for (int n = 0;; ++n) {
    std::wstring key_name = tessel::wformat(L"_%s%08d", hive_name, n);
    HKEY probe = nullptr;
    LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_name.c_str(), 0, KEY_READ, &probe);
    if (st == ERROR_SUCCESS) {
      RegCloseKey(probe);
      continue;
    }
    if (st != ERROR_FILE_NOT_FOUND)
      throw_located_error(exception, tessel::wformat(L"RegOpenKeyExW(HKEY_LOCAL_MACHINE, %s) Error.", key_name), st);
    st = RegLoadKeyW(HKEY_LOCAL_MACHINE, key_name.c_str(), file.c_str());
    if (st != ERROR_SUCCESS)
      throw_located_error(
          exception, tessel::wformat(L"RegLoadKeyW( HKEY_LOCAL_MACHINE, %s, %s ) Error.", key_name, quoted(file)), st);
    HKEY key = nullptr;
    st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_name.c_str(), 0, KEY_READ, &key);
    if (st != ERROR_SUCCESS) {
      RegUnLoadKeyW(HKEY_LOCAL_MACHINE, key_name.c_str());
      throw_located_error(exception, tessel::wformat(L"RegOpenKeyExW(HKEY_LOCAL_MACHINE, %s) Error.", key_name), st);
    }
    return std::shared_ptr<hive_file>(new hive_file(key_name, hive_name, key));
  }
}

LSTATUS reg_hive_edit::hive_file::release(const std::function<void()>& close_handles) {
  if (released) return ERROR_SUCCESS;
  released = true;
  RegFlushKey(key);
  RegCloseKey(key);
  LSTATUS st = RegUnLoadKeyW(HKEY_LOCAL_MACHINE, key_name.c_str());
  if (st == ERROR_SUCCESS) return st;
  trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"RegUnLoadKeyW(HKEY_LOCAL_MACHINE, %s) Error ( 0x%08X ).",
                    key_name, static_cast<unsigned>(st));
  if (close_handles) close_handles();
  st = RegUnLoadKeyW(HKEY_LOCAL_MACHINE, key_name.c_str());
  if (st != ERROR_SUCCESS)
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                      L"RegUnLoadKeyW(HKEY_LOCAL_MACHINE, %s) Error ( 0x%08X ); the hive stays loaded.", key_name,
                      static_cast<unsigned>(st));
  return st;
}

reg_hive_edit::hive_file::~hive_file() { release(); }

reg_hive_edit::reg_hive_edit(const std::wstring& folder) {
  tessel::windows::enable_privilege(L"SeRestorePrivilege");
  tessel::windows::enable_privilege(L"SeBackupPrivilege");
  try {
    auto load = [&](const wchar_t* name) {
      std::wstring file = find_file(folder, name);
      if (!file.empty()) _hives[name] = hive_file::load_key(name, file);
    };
    load(L"system");
    if (_hives.count(L"system")) {
      HKEY select = nullptr;
      std::wstring path = tessel::wformat(L"%s\\Select", _hives[L"system"]->key_name);
      DWORD value = 0, size = sizeof value, type = 0;
      LSTATUS st = open_key(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &select);
      if (st == ERROR_SUCCESS) {
        st = query_value(select, L"Default", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
        close_key(select);
      }
      if (st == ERROR_SUCCESS && value != 0)
        _current_control_set = tessel::wformat(L"ControlSet%03d", static_cast<int>(value));
      else
        SetLastError(static_cast<DWORD>(st));
    }
    load(L"software");
    if (tessel::windows::is_local_system()) {
      load(L"security");
      load(L"sam");
    }
    load(L"bcd");
  } catch (...) {
    release_hives();
    throw;
  }
}

reg_hive_edit::~reg_hive_edit() { release_hives(); }

void reg_hive_edit::close_own_handles() {
  for (HKEY k : _open) RegCloseKey(k);
  _open.clear();
}

// Hives are released in descending order of their names.
void reg_hive_edit::release_hives() {
  for (auto it = _hives.rbegin(); it != _hives.rend(); ++it) it->second->release([this] { close_own_handles(); });
  _hives.clear();
}

std::wstring reg_hive_edit::hive_key_name(const std::wstring& hive_name) const {
  auto it = _hives.find(lower(hive_name));
  return it == _hives.end() ? std::wstring() : it->second->key_name;
}

bool reg_hive_edit::map_offline_key_path(HKEY root, const wchar_t* path, std::wstring& mapped) const {
  mapped = path ? path : L"";
  if (!is_predefined(root)) return true;
  auto refuse = [&] {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                      L"Registry path %s is outside the offline hives; access denied.", mapped);
    return false;
  };
  if (root != HKEY_LOCAL_MACHINE) return refuse();
  std::wstring p = mapped;
  if (!p.empty() && p[0] == L'\\') p.erase(0, 1);
  // First component, second component, and the rest unchanged.
  std::vector<std::wstring> parts;
  std::size_t pos = 0;
  while (parts.size() < 2 && pos < p.size()) {
    std::size_t end = p.find(L'\\', pos);
    if (end == std::wstring::npos) end = p.size();
    if (end > pos) parts.push_back(p.substr(pos, end - pos));
    pos = end + 1;
  }
  if (pos < p.size()) parts.push_back(p.substr(pos));
  if (parts.empty()) return refuse();

  const hive_file* hive = nullptr;
  for (const auto& entry : hive_table) {
    if (!iequal(parts[0], entry.name)) continue;
    auto it = _hives.find(entry.name);
    if (it == _hives.end()) throw_located_error(exception, std::wstring(entry.missing), ERROR_FILE_NOT_FOUND);
    hive = it->second.get();
  }
  if (!hive) {
    // A temporary key of one of this editor's own hives.
    for (const auto& [name, h] : _hives)
      if (iequal(parts[0], h->key_name)) hive = h.get();
  }
  if (!hive) return refuse();
  parts[0] = hive->key_name;
  if (hive->hive_name == L"system" && parts.size() > 1 && iequal(parts[1], L"CurrentControlSet") &&
      !_current_control_set.empty())
    parts[1] = _current_control_set;
  mapped.clear();
  for (std::size_t i = 0; i < parts.size(); ++i) mapped += (i ? L"\\" : L"") + parts[i];
  return true;
}

LSTATUS reg_hive_edit::close_key(HKEY key) {
  _open.erase(key);
  return reg_native_edit::close_key(key);
}

LSTATUS reg_hive_edit::delete_key_ex(HKEY key, const wchar_t* subkey, REGSAM access, DWORD reserved) {
  std::wstring mapped;
  if (!map_offline_key_path(key, subkey, mapped)) return ERROR_ACCESS_DENIED;
  return reg_native_edit::delete_key_ex(key, subkey ? mapped.c_str() : nullptr, access, reserved);
}

LSTATUS reg_hive_edit::delete_key(HKEY key, const wchar_t* subkey) {
  std::wstring mapped;
  if (!map_offline_key_path(key, subkey, mapped)) return ERROR_ACCESS_DENIED;
  return RegDeleteKeyW(key, subkey ? mapped.c_str() : nullptr);
}

LSTATUS reg_hive_edit::create_key(HKEY key, const wchar_t* subkey, DWORD reserved, const wchar_t* class_name,
                                  DWORD options, REGSAM access, const SECURITY_ATTRIBUTES* security, HKEY* result,
                                  DWORD* disposition) {
  if (!subkey) return ERROR_INVALID_PARAMETER;
  std::wstring mapped;
  if (!map_offline_key_path(key, subkey, mapped)) return ERROR_ACCESS_DENIED;
  LSTATUS st = reg_native_edit::create_key(key, mapped.c_str(), reserved, class_name, options, access, security,
                                           result, disposition);
  if (st == ERROR_SUCCESS && result) _open.insert(*result);
  return st;
}

LSTATUS reg_hive_edit::open_key(HKEY key, const wchar_t* subkey, DWORD options, REGSAM access, HKEY* result) {
  std::wstring mapped;
  if (!map_offline_key_path(key, subkey, mapped)) return ERROR_ACCESS_DENIED;
  LSTATUS st = reg_native_edit::open_key(key, subkey ? mapped.c_str() : nullptr, options, access, result);
  if (st == ERROR_SUCCESS && result) _open.insert(*result);
  return st;
}

LSTATUS reg_hive_edit::delete_tree(HKEY key, const wchar_t* subkey) {
  std::wstring mapped;
  if (!map_offline_key_path(key, subkey, mapped)) return ERROR_ACCESS_DENIED;
  return reg_native_edit::delete_tree(key, subkey ? mapped.c_str() : nullptr);
}

}  // namespace offline_edit
