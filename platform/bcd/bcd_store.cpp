#include "platform/bcd/bcd_store.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwctype>

#include "platform/disks/disk_table.hpp"
#include "platform/disks/partition_table.hpp"
#include "platform/host/host_identity.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/hive_template.hpp"
#include "platform/utf.hpp"
#include "platform/host_path.hpp"

namespace platform::bcd {

namespace {

std::atomic<unsigned> next_store{0};

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

std::wstring element_path(const std::wstring& id, DWORD type) {
  wchar_t hex[9];
  std::swprintf(hex, 9, L"%08X", type);
  return L"Objects\\" + id + L"\\Elements\\" + hex;
}

void put(std::vector<BYTE>& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<BYTE>(v >> (8 * i));
}

std::vector<BYTE> device_frame(std::uint64_t type) {
  std::vector<BYTE> b(88, 0);
  put(b, 16, type, 8);
  put(b, 24, 72, 8);
  return b;
}

}  // namespace

std::unique_ptr<store> store::open(const std::wstring& file, DWORD& status) {
  std::filesystem::path path = file.empty() ? machine_root() / "Boot" / "BCD" : std::filesystem::path(wide_to_utf8(file));
  std::error_code ec;
  if (file.empty() && !std::filesystem::exists(path, ec)) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (!hive_template::write(path)) {
      status = ERROR_WRITE_FAULT;
      return nullptr;
    }
  }
  enable_thread_privilege(L"SeRestorePrivilege");
  enable_thread_privilege(L"SeBackupPrivilege");
  std::unique_ptr<store> s(new store());
  s->key_name = L"_bcdstore" + std::to_wstring(::getpid()) + L"_" + std::to_wstring(next_store++);
  // A store on a volume is loaded by its volume path, through the file layer.
  std::wstring load_path = file.empty() ? platform::wide_name(path) : file;
  status = RegLoadKeyW(HKEY_LOCAL_MACHINE, s->key_name.c_str(), load_path.c_str());
  if (status != ERROR_SUCCESS) return nullptr;
  status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, s->key_name.c_str(), 0, KEY_ALL_ACCESS, &s->root);
  if (status != ERROR_SUCCESS) {
    RegUnLoadKeyW(HKEY_LOCAL_MACHINE, s->key_name.c_str());
    return nullptr;
  }
  return s;
}

store::~store() {
  if (!root) return;
  RegFlushKey(root);
  RegCloseKey(root);
  RegUnLoadKeyW(HKEY_LOCAL_MACHINE, key_name.c_str());
}

DWORD store::flush() { return static_cast<DWORD>(RegFlushKey(root)); }

DWORD store::get(const std::wstring& id, DWORD type, DWORD& reg_type, std::vector<BYTE>& data) {
  HKEY k = nullptr;
  LSTATUS st = RegOpenKeyExW(root, element_path(id, type).c_str(), 0, KEY_READ, &k);
  if (st != ERROR_SUCCESS) return static_cast<DWORD>(st);
  DWORD size = 0;
  st = RegQueryValueExW(k, L"Element", nullptr, &reg_type, nullptr, &size);
  if (st == ERROR_SUCCESS) {
    data.resize(size);
    st = RegQueryValueExW(k, L"Element", nullptr, &reg_type, data.data(), &size);
    data.resize(std::min<std::size_t>(size, data.size()));
  }
  RegCloseKey(k);
  return static_cast<DWORD>(st);
}

DWORD store::resolve(const std::wstring& name, std::wstring& id) {
  std::wstring n = lower(name);
  if (n == L"{bootmgr}") {
    id = boot_manager_id;
    return ERROR_SUCCESS;
  }
  if (n == L"{dbgsettings}") {
    id = debugger_settings_id;
    return ERROR_SUCCESS;
  }
  if (n == L"{default}") {
    DWORD type = 0;
    std::vector<BYTE> data;
    std::wstring text;
    if (get(boot_manager_id, 0x23000003, type, data) == ERROR_SUCCESS && type == REG_SZ)
      text = utf16le_to_wide(data.data(), data.size() & ~std::size_t(1));
    else if (get(boot_manager_id, 0x24000001, type, data) == ERROR_SUCCESS && type == REG_MULTI_SZ)
      text = utf16le_to_wide(data.data(), data.size() & ~std::size_t(1));
    text = text.substr(0, text.find(L'\0'));
    if (text.empty()) return ERROR_FILE_NOT_FOUND;
    id = text;
    return ERROR_SUCCESS;
  }
  if (n.size() < 3 || n.front() != L'{' || n.back() != L'}' || n.find(L'\\') != std::wstring::npos)
    return ERROR_INVALID_PARAMETER;
  id = name;
  return ERROR_SUCCESS;
}

DWORD store::set(const std::wstring& id, DWORD type, DWORD format, DWORD reg_type, const std::vector<BYTE>& data) {
  if (element_format(type) != format) return ERROR_INVALID_DATATYPE;
  HKEY object = nullptr;
  LSTATUS st = RegOpenKeyExW(root, (L"Objects\\" + id).c_str(), 0, KEY_READ, &object);
  if (st != ERROR_SUCCESS) return static_cast<DWORD>(st);
  RegCloseKey(object);
  HKEY k = nullptr;
  st = RegCreateKeyExW(root, element_path(id, type).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (st != ERROR_SUCCESS) return static_cast<DWORD>(st);
  st = RegSetValueExW(k, L"Element", 0, reg_type, data.data(), static_cast<DWORD>(data.size()));
  RegCloseKey(k);
  return static_cast<DWORD>(st);
}

DWORD store::set_integer(const std::wstring& id, DWORD type, std::uint64_t value) {
  std::vector<BYTE> b(8);
  put(b, 0, value, 8);
  return set(id, type, 5, REG_BINARY, b);
}

DWORD store::set_boolean(const std::wstring& id, DWORD type, bool value) {
  return set(id, type, 6, REG_BINARY, std::vector<BYTE>{static_cast<BYTE>(value ? 1 : 0)});
}

DWORD store::set_string(const std::wstring& id, DWORD type, const std::wstring& text) {
  std::vector<BYTE> b = wide_to_utf16le(text);
  b.push_back(0);
  b.push_back(0);
  return set(id, type, 2, REG_SZ, b);
}

DWORD store::set_device(const std::wstring& id, DWORD type, const std::vector<BYTE>& device) {
  return set(id, type, 1, REG_BINARY, device);
}

DWORD store::set_object(const std::wstring& id, DWORD type, const std::wstring& object_id) {
  std::vector<BYTE> b = wide_to_utf16le(object_id);
  b.push_back(0);
  b.push_back(0);
  return set(id, type, 3, REG_SZ, b);
}

DWORD store::set_object_list(const std::wstring& id, DWORD type, const std::vector<std::wstring>& ids) {
  std::vector<BYTE> b;
  for (const auto& i : ids) {
    auto part = wide_to_utf16le(i);
    b.insert(b.end(), part.begin(), part.end());
    b.push_back(0);
    b.push_back(0);
  }
  b.push_back(0);
  b.push_back(0);
  return set(id, type, 4, REG_MULTI_SZ, b);
}

DWORD store::object_type(const std::wstring& id, DWORD& type) {
  if (id.empty() || id.find(L'\\') != std::wstring::npos) return ERROR_FILE_NOT_FOUND;
  HKEY k = nullptr;
  LSTATUS st = RegOpenKeyExW(root, (L"Objects\\" + id + L"\\Description").c_str(), 0, KEY_READ, &k);
  if (st != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;
  DWORD reg_type = 0, size = sizeof type;
  st = RegQueryValueExW(k, L"Type", nullptr, &reg_type, reinterpret_cast<BYTE*>(&type), &size);
  RegCloseKey(k);
  if (st == ERROR_SUCCESS && (reg_type != REG_DWORD || size != sizeof type)) st = ERROR_BADDB;
  return static_cast<DWORD>(st);
}

namespace {

// Copies every value and subkey of one key into another (made when missing).
LSTATUS copy_tree(HKEY from, HKEY to) {
  for (DWORD i = 0;; ++i) {
    wchar_t name[16384];
    DWORD name_length = 16384, type = 0, size = 0;
    LSTATUS st = RegEnumValueW(from, i, name, &name_length, nullptr, &type, nullptr, &size);
    if (st == ERROR_NO_MORE_ITEMS) break;
    if (st != ERROR_SUCCESS && st != ERROR_MORE_DATA) return st;
    std::vector<BYTE> data(size);
    name_length = 16384;
    st = RegEnumValueW(from, i, name, &name_length, nullptr, &type, data.data(), &size);
    if (st != ERROR_SUCCESS) return st;
    if ((st = RegSetValueExW(to, name, 0, type, data.data(), size)) != ERROR_SUCCESS) return st;
  }
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD name_length = 256;
    LSTATUS st = RegEnumKeyExW(from, i, name, &name_length, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) break;
    if (st != ERROR_SUCCESS) return st;
    HKEY a = nullptr, b = nullptr;
    if ((st = RegOpenKeyExW(from, name, 0, KEY_READ, &a)) != ERROR_SUCCESS) return st;
    st = RegCreateKeyExW(to, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &b, nullptr);
    if (st == ERROR_SUCCESS) st = copy_tree(a, b);
    RegCloseKey(a);
    if (b) RegCloseKey(b);
    if (st != ERROR_SUCCESS) return st;
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD store::copy_object(const std::wstring& source_id, const std::wstring& new_id) {
  DWORD type = 0;
  if (DWORD e = object_type(source_id, type)) return e;
  if (new_id.empty() || new_id.find(L'\\') != std::wstring::npos) return ERROR_INVALID_PARAMETER;
  if (object_type(new_id, type) == ERROR_SUCCESS) return ERROR_ALREADY_EXISTS;
  HKEY from = nullptr, to = nullptr;
  LSTATUS st = RegOpenKeyExW(root, (L"Objects\\" + source_id).c_str(), 0, KEY_READ, &from);
  if (st != ERROR_SUCCESS) return static_cast<DWORD>(st);
  st = RegCreateKeyExW(root, (L"Objects\\" + new_id).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &to, nullptr);
  if (st == ERROR_SUCCESS) st = copy_tree(from, to);
  RegCloseKey(from);
  if (to) RegCloseKey(to);
  // A copy that could not be made whole is not left half made.
  if (st != ERROR_SUCCESS) RegDeleteTreeW(root, (L"Objects\\" + new_id).c_str());
  return static_cast<DWORD>(st);
}

DWORD store::delete_object(const std::wstring& id) {
  DWORD type = 0;
  if (DWORD e = object_type(id, type)) return e;
  return static_cast<DWORD>(RegDeleteTreeW(root, (L"Objects\\" + id).c_str()));
}

std::wstring new_object_id() {
  GUID g{};
  std::FILE* f = std::fopen("/dev/urandom", "rb");
  if (f) {
    if (std::fread(&g, sizeof g, 1, f) != 1) g = GUID{};
    std::fclose(f);
  }
  // A version 4 GUID.
  g.Data3 = static_cast<decltype(g.Data3)>((g.Data3 & 0x0FFF) | 0x4000);
  g.Data4[0] = static_cast<BYTE>((g.Data4[0] & 0x3F) | 0x80);
  return L"{" + utf8_to_wide(disks::guid_string(g)) + L"}";
}

DWORD store::remove(const std::wstring& id, DWORD type) {
  return static_cast<DWORD>(RegDeleteTreeW(root, element_path(id, type).c_str()));
}

std::vector<BYTE> boot_device() { return device_frame(5); }

bool partition_device(const std::wstring& nt_device, std::vector<BYTE>& element) {
  const std::wstring prefix = L"\\device\\harddiskvolume";
  std::wstring n = lower(nt_device);
  if (n.rfind(prefix, 0) != 0 || n.size() == prefix.size() || n.size() > prefix.size() + 4) return false;
  std::size_t index = 0;
  for (std::size_t i = prefix.size(); i < n.size(); ++i) {
    if (n[i] < L'0' || n[i] > L'9') return false;
    index = index * 10 + static_cast<std::size_t>(n[i] - L'0');
  }
  auto volumes = disks::list_volumes();
  if (index == 0 || index > volumes.size()) return false;
  const auto& v = volumes[index - 1];
  auto disk = disks::find_disk(v.disk_number);
  disks::partition_table table;
  std::string error;
  if (!disk || !disks::read_disk_table(*disk, table, error)) return false;
  for (const auto& e : table.entries) {
    if (e.number == 0 || e.offset != v.offset) continue;
    element = device_frame(6);
    if (table.style == disks::table_style::gpt) {
      std::memcpy(&element[32], &e.id, 16);
      std::memcpy(&element[56], &table.disk_id, 16);
    } else {
      put(element, 32, e.offset, 8);
      put(element, 52, 1, 4);
      put(element, 56, table.signature, 4);
    }
    return true;
  }
  return false;
}

}  // namespace platform::bcd
