#include "platform/files/pending_renames.hpp"

#include <mutex>

#include "platform/errors.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/utf.hpp"

namespace platform::files {

namespace {

constexpr const wchar_t* prefix = L"\\??\\";

std::wstring strip(const std::wstring& item) {
  return item.rfind(prefix, 0) == 0 ? item.substr(4) : item;
}

// The items of a REG_MULTI_SZ value, empty items included (the value's
// final empty string ends it).
std::vector<std::wstring> split_items(const std::vector<BYTE>& data) {
  std::wstring text = utf16le_to_wide(data.data(), data.size() & ~std::size_t{1});
  std::vector<std::wstring> items;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find(L'\0', begin);
    if (end == std::wstring::npos) end = text.size();
    items.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  // A pair's empty target followed by the terminator reads as two empty
  // items at the end; keep the list in pairs.
  while (items.size() % 2 == 1 && !items.empty() && items.back().empty()) items.pop_back();
  return items;
}

LSTATUS read_items(HKEY key, std::vector<std::wstring>& items) {
  DWORD type = 0, size = 0;
  LSTATUS s = RegQueryValueExW(key, pending_renames_value, nullptr, &type, nullptr, &size);
  if (s == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (s != ERROR_SUCCESS) return s;
  std::vector<BYTE> data(size);
  s = RegQueryValueExW(key, pending_renames_value, nullptr, &type, data.data(), &size);
  if (s != ERROR_SUCCESS) return s;
  data.resize(size);
  if (type == REG_MULTI_SZ) items = split_items(data);
  return ERROR_SUCCESS;
}

std::mutex pending_lock;
unsigned refusals = 0;  // under pending_lock
DWORD refusal_error = ERROR_SUCCESS;

}  // namespace

BOOL MoveFileExW(const std::wstring& existing, const std::wstring& new_name, DWORD flags) {
  if (!(flags & MOVEFILE_DELAY_UNTIL_REBOOT) || existing.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE_;
  }
  std::lock_guard<std::mutex> guard(pending_lock);
  if (refusals > 0) {
    --refusals;
    SetLastError(refusal_error);
    return FALSE_;
  }
  HKEY key = nullptr;
  LSTATUS s = RegCreateKeyExW(HKEY_LOCAL_MACHINE, session_manager_key, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
  if (s != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(s));
    return FALSE_;
  }
  std::vector<std::wstring> items;
  s = read_items(key, items);
  if (s == ERROR_SUCCESS) {
    items.push_back(prefix + existing);
    items.push_back(new_name.empty() ? std::wstring() : prefix + new_name);
    std::wstring text;
    for (const auto& item : items) {
      text += item;
      text.push_back(L'\0');
    }
    text.push_back(L'\0');
    auto data = wide_to_utf16le(text);
    s = RegSetValueExW(key, pending_renames_value, 0, REG_MULTI_SZ, data.data(), static_cast<DWORD>(data.size()));
  }
  RegCloseKey(key);
  if (s != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(s));
    return FALSE_;
  }
  return TRUE_;
}

void refuse_pending_renames(unsigned count, DWORD error) {
  std::lock_guard<std::mutex> guard(pending_lock);
  refusals = count;
  refusal_error = error;
}

std::vector<pending_rename> pending_renames() {
  std::vector<pending_rename> result;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, session_manager_key, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return result;
  std::vector<std::wstring> items;
  read_items(key, items);
  RegCloseKey(key);
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) result.push_back({strip(items[i]), strip(items[i + 1])});
  return result;
}

}  // namespace platform::files
