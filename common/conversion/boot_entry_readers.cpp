#include "common/conversion/boot_entry_readers.hpp"

#include <cstring>
#include <cwctype>
#include <optional>
#include <vector>

#include "common/offline_edit/reg_hive_edit.hpp"
#include "platform/files/private_profile.hpp"
#include "platform/utf.hpp"
#include "tessel/common/trace_log.hpp"

namespace conversion {

using namespace platform;

namespace {

const wchar_t* const boot_manager = L"{9dea862c-5cdd-4e70-acc1-f32b344d4795}";

std::uint64_t le64(const std::vector<BYTE>& d, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | d[at + static_cast<std::size_t>(i)];
  return v;
}

// The "Element" value of an element key: its type and bytes; none when the
// key or the value is missing.
struct element {
  DWORD type = 0;
  std::vector<BYTE> data;
};

std::optional<element> read_element(offline_edit::reg_hive_edit& editor, const std::wstring& key) {
  HKEY k = nullptr;
  if (editor.open_key(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
  element e;
  DWORD size = 0;
  LSTATUS st = editor.query_value(k, L"Element", nullptr, &e.type, nullptr, &size);
  if (st == ERROR_SUCCESS && size > (1u << 20)) st = ERROR_INVALID_DATA;  // no element is that large
  if (st == ERROR_SUCCESS) {
    e.data.resize(size);
    st = editor.query_value(k, L"Element", nullptr, &e.type, e.data.data(), &size);
    e.data.resize(std::min<std::size_t>(size, e.data.size()));
  }
  editor.close_key(k);
  if (st != ERROR_SUCCESS) return std::nullopt;
  return e;
}

// Whether the element key exists at all.
bool element_key_opens(offline_edit::reg_hive_edit& editor, const std::wstring& key) {
  HKEY k = nullptr;
  if (editor.open_key(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  editor.close_key(k);
  return true;
}

std::wstring utf16_text(const std::vector<BYTE>& data) {
  std::wstring text = utf16le_to_wide(data.data(), data.size() & ~std::size_t(1));
  std::size_t end = text.find(L'\0');
  return end == std::wstring::npos ? text : text.substr(0, end);
}

const std::wstring objects_key = L"BCD\\Objects\\";

// The default entry's id: the boot manager's default, else the first of its
// display order; empty when neither is there.
std::wstring default_entry_id(offline_edit::reg_hive_edit& editor) {
  const std::wstring manager = objects_key + boot_manager + L"\\Elements\\";
  std::wstring id;
  if (element_key_opens(editor, manager + L"23000003")) {
    auto e = read_element(editor, manager + L"23000003");
    if (e && (e->type == REG_SZ || e->type == REG_EXPAND_SZ)) id = utf16_text(e->data);
  } else if (auto e = read_element(editor, manager + L"24000001"); e && e->type == REG_MULTI_SZ) {
    id = utf16_text(e->data);
  }
  return id;
}

}  // namespace

bool bcd_points_at_mbr_partition(const std::wstring& folder, std::uint32_t signature, std::uint64_t offset) {
  offline_edit::reg_hive_edit editor(folder);
  const std::wstring manager = objects_key + boot_manager + L"\\Elements\\";
  const std::wstring id = default_entry_id(editor);
  if (id.empty()) return false;
  const std::wstring entry = objects_key + id + L"\\Elements\\";
  // The boot manager starts from the boot device and names no path.
  auto manager_device = read_element(editor, manager + L"11000001");
  if (element_key_opens(editor, manager + L"12000002") || !manager_device || manager_device->data.size() < 32 ||
      le64(manager_device->data, 16) != 5)
    return false;
  // The entry's application and OS devices are the partition.
  for (const wchar_t* type : {L"11000001", L"21000001"}) {
    auto device = read_element(editor, entry + type);
    if (!device || device->data.size() < 88) return false;
    const auto& d = device->data;
    std::uint32_t style = 0;
    std::memcpy(&style, &d[52], 4);
    if (le64(d, 16) != 6 || le64(d, 24) != 72 || style == 0 || le64(d, 32) != offset ||
        (le64(d, 56) & 0xFFFFFFFFu) != signature)
      return false;
  }
  // Its loader is not the firmware's.
  auto loader = read_element(editor, entry + L"12000002");
  if (!loader) return true;
  std::wstring path = utf16_text(loader->data);
  for (auto& c : path) c = static_cast<wchar_t>(std::towlower(c));
  return path.size() < 4 || path.compare(path.size() - 4, 4, L".efi") != 0;
}

bool read_boot_ini_default_entry(const std::wstring& boot_ini, const tessel::windows::storage::disk_ptr& disk,
                                 boot_entry& entry) {
  wchar_t buffer[128];
  DWORD n = GetPrivateProfileStringW(L"boot loader", L"default", L"", buffer, 128, boot_ini.c_str());
  if (n == 0) return false;
  std::wstring text(buffer, n);
  for (auto& c : text)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  std::size_t at = text.find(L"partition(");
  if (at == std::wstring::npos) return false;
  std::uint32_t number = 0;
  bool digits = false;
  for (std::size_t i = at + 10; i < text.size() && text[i] >= L'0' && text[i] <= L'9' && number < 100000; ++i) {
    number = number * 10 + static_cast<std::uint32_t>(text[i] - L'0');
    digits = true;
  }
  std::size_t slash = text.find(L'\\');
  entry.windows_directory = slash == std::wstring::npos ? std::wstring() : text.substr(slash + 1);
  if (!digits || !disk) return false;
  for (const auto& partition : disk->get_partitions()) {
    if (partition && partition->partition_number() == number) {
      entry.is_mbr = true;
      entry.mbr_signature = disk->signature();
      entry.partition_offset = partition->offset();
      return true;
    }
  }
  return false;
}

bool read_bcd_default_entry(const std::wstring& folder, boot_entry& entry) {
  offline_edit::reg_hive_edit editor(folder);
  const std::wstring objects = L"BCD\\Objects\\";
  const std::wstring id = default_entry_id(editor);
  if (id.empty()) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot find default boot entry.");
    return false;
  }
  const std::wstring elements = objects + id + L"\\Elements";
  if (!element_key_opens(editor, elements)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot open default boot entry.");
    return false;
  }
  auto device = read_element(editor, elements + L"\\21000001");
  if (!device) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot find 21000001 element from boot entry.");
    return false;
  }
  auto root = read_element(editor, elements + L"\\22000002");
  if (!root) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot find 22000002 element from boot entry.");
    return false;
  }
  std::wstring directory = utf16_text(root->data);
  if (!directory.empty() && directory[0] == L'\\') directory.erase(0, 1);
  entry.windows_directory = directory;
  const auto& d = device->data;
  if (d.empty()) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"21000001 element is empty.");
    return false;
  }
  // Too short to hold its type and length, or a partition device cut
  // short: nothing past the data is read.
  std::uint64_t type = d.size() >= 32 ? le64(d, 16) : 0;
  std::uint64_t length = d.size() >= 32 ? le64(d, 24) : 0;
  if (type == 6 && length == 72 && d.size() >= 88) {
    std::uint32_t style = 0;
    std::memcpy(&style, &d[52], 4);
    entry.is_mbr = style != 0;
    if (entry.is_mbr) {
      entry.partition_offset = le64(d, 32);
      entry.mbr_signature = static_cast<std::uint32_t>(le64(d, 56) & 0xFFFFFFFFu);
    } else {
      std::memcpy(entry.disk_guid.data(), &d[56], 16);
      std::memcpy(entry.partition_guid.data(), &d[32], 16);
    }
    return true;
  }
  if (type == 5 && length == 72 && d.size() >= 32) {
    entry.boot_device = true;
    return true;
  }
  if (type == 8 && length == 30) {
    entry.locate_device = true;
    trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Recovery from windows template.");
    return true;
  }
  trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unexpected device type (0x%08X).",
                    static_cast<unsigned>(type));
  return false;
}

}  // namespace conversion
