// The registry editors: the base with its tree deletion, and the live editor.
#include <vector>

#include "tessel/windows/registry.hpp"

namespace tessel::windows {

using namespace platform;

constinit reg_native_edit native_editor{0};

void reg_edit_base::copy(const reg_edit_base&) {}

reg_edit_base& reg_edit_base::operator=(const reg_edit_base& other) {
  if (this != &other) copy(other);
  return *this;
}

LSTATUS reg_edit_base::delete_tree_through_editor(HKEY key, const wchar_t* subkey, REGSAM view) {
  constexpr REGSAM access = DELETE_ACCESS | KEY_ENUMERATE_SUB_KEYS | KEY_SET_VALUE | KEY_QUERY_VALUE;
  HKEY child = nullptr;
  LSTATUS status = open_key(key, subkey, 0, access, &child);
  if (status != ERROR_SUCCESS) return status;
  wchar_t name[260];
  while (true) {
    DWORD length = 260;
    status = enum_key(child, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) {
      status = ERROR_SUCCESS;
      break;
    }
    if (status != ERROR_SUCCESS) break;
    status = delete_tree(child, name);
    if (status != ERROR_SUCCESS) break;
  }
  if (status == ERROR_SUCCESS) {
    if (subkey && *subkey) {
      status = delete_key_ex(key, subkey, view, 0);
    } else {
      std::vector<wchar_t> value_name(REG_MAX_VALUE_NAME + 1);
      while (true) {
        DWORD length = static_cast<DWORD>(value_name.size());
        status = enum_value(child, 0, value_name.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) {
          status = ERROR_SUCCESS;
          break;
        }
        if (status != ERROR_SUCCESS) break;
        status = delete_value(child, value_name.data());
        if (status != ERROR_SUCCESS) break;
      }
    }
  }
  close_key(child);
  return status;
}

LSTATUS reg_native_edit::close_key(HKEY key) { return RegCloseKey(key); }

LSTATUS reg_native_edit::delete_key_ex(HKEY key, const wchar_t* subkey, REGSAM, DWORD) {
  // The key deletion with a view exists for 32-bit processes on 64-bit
  // Windows; this process is 64-bit, so it is never under WOW64.
  return RegDeleteKeyW(key, subkey);
}

LSTATUS reg_native_edit::delete_key(HKEY key, const wchar_t* subkey) { return RegDeleteKeyW(key, subkey); }

LSTATUS reg_native_edit::create_key(HKEY key, const wchar_t* subkey, DWORD reserved, const wchar_t* class_name,
                                    DWORD options, REGSAM access, const SECURITY_ATTRIBUTES* security, HKEY* result,
                                    DWORD* disposition) {
  if (_force_view_64 & 1) access |= KEY_WOW64_64KEY;
  return RegCreateKeyExW(key, subkey, reserved, class_name, options, access, security, result, disposition);
}

LSTATUS reg_native_edit::open_key(HKEY key, const wchar_t* subkey, DWORD options, REGSAM access, HKEY* result) {
  if (_force_view_64 & 1) access |= KEY_WOW64_64KEY;
  return RegOpenKeyExW(key, subkey, options, access, result);
}

LSTATUS reg_native_edit::delete_value(HKEY key, const wchar_t* value_name) {
  return RegDeleteValueW(key, value_name);
}

LSTATUS reg_native_edit::delete_tree(HKEY key, const wchar_t* subkey) { return RegDeleteTreeW(key, subkey); }

LSTATUS reg_native_edit::enum_key(HKEY key, DWORD index, wchar_t* name, DWORD* name_length, DWORD* reserved,
                                  wchar_t* class_name, DWORD* class_length, FILETIME* last_write) {
  return RegEnumKeyExW(key, index, name, name_length, reserved, class_name, class_length, last_write);
}

LSTATUS reg_native_edit::enum_value(HKEY key, DWORD index, wchar_t* name, DWORD* name_length, DWORD* reserved,
                                    DWORD* type, BYTE* data, DWORD* data_length) {
  return RegEnumValueW(key, index, name, name_length, reserved, type, data, data_length);
}

LSTATUS reg_native_edit::query_value(HKEY key, const wchar_t* value_name, DWORD* reserved, DWORD* type, BYTE* data,
                                     DWORD* data_length) {
  return RegQueryValueExW(key, value_name, reserved, type, data, data_length);
}

LSTATUS reg_native_edit::set_value(HKEY key, const wchar_t* value_name, DWORD reserved, DWORD type, const BYTE* data,
                                   DWORD size) {
  return RegSetValueExW(key, value_name, reserved, type, data, size);
}

LSTATUS reg_native_edit::query_info_key(HKEY key, wchar_t* class_name, DWORD* class_length, DWORD* reserved,
                                        DWORD* subkeys, DWORD* max_subkey_length, DWORD* max_class_length,
                                        DWORD* values, DWORD* max_value_name_length, DWORD* max_value_length,
                                        DWORD* security_descriptor, FILETIME* last_write) {
  return RegQueryInfoKeyW(key, class_name, class_length, reserved, subkeys, max_subkey_length, max_class_length,
                          values, max_value_name_length, max_value_length, security_descriptor, last_write);
}

LSTATUS reg_native_edit::flush_key(HKEY key) { return RegFlushKey(key); }

}  // namespace tessel::windows
