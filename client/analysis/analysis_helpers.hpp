// Small helpers the disk analysis operations share: partition types, the
// disk key's range, path and text forms, registry switches.
#pragma once
#include <cstdint>
#include <cwctype>
#include <string>
#include <vector>

#include "common/disk/disk_uri.hpp"
#include "platform/utf.hpp"
#include "quill_types.h"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace client::detail {

using tessel::windows::storage;
namespace quill = cloud::quill;

inline constexpr std::uint64_t mib = 1048576;
inline const std::string shadow_prefix = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy";
// The type constants are lower case and without braces because same_guid_type normalizes only its
// first argument.
inline const std::wstring efi_type = L"c12a7328-f81f-11d2-ba4b-00a0c93ec93b";
inline const std::wstring ldm_metadata_type = L"5808c8aa-7e8f-42e0-85d2-e1e90434cfb3";
inline const std::wstring ldm_data_type = L"af9b60a0-1431-4f62-bc68-3311714a69ad";
inline const std::wstring msr_type = L"e3c9e316-0b5c-4db8-817d-f92df00215ae";

inline std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return s;
}

// The argument a may come as "{C12A7328-...}" and still equals efi_type; b has to be lower case
// and free of braces already, or nothing matches.
inline bool same_guid_type(const std::wstring& a, const std::wstring& b) {
  std::wstring x = lower(a);
  std::erase_if(x, [](wchar_t c) { return c == L'{' || c == L'}'; });
  return x == b;
}

// A path compared as an access path: lower case, one trailing "\" dropped.
inline std::wstring access_key(const std::wstring& p) {
  // "C:\" and "c:" both become "c:", while a lone "\" is kept so that the key does not turn empty.
  std::wstring k = lower(p);
  if (k.size() > 1 && k.back() == L'\\') k.pop_back();
  return k;
}

// A missing key, a missing value, another value type and zero all read as false, so a switch is
// off until someone sets it.
inline bool registry_flag(const wchar_t* name) {
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (!key.open(L"Software\\Orvane")) return false;
  auto& value = key[name];
  return value.exists() && value.is_dword() && value.to_dword() != 0;
}

[[noreturn]] inline void fail(const std::string& why, std::int32_t code) {
  quill::invalid_operation e;
  e.__set_why(why);
  e.__set_code(code);
  throw e;
}

// Drive letters and mount folders, without the volume GUID path.
inline std::vector<std::wstring> user_paths(std::vector<std::wstring> paths) {
  // The test works on a lowered copy; the paths that remain keep their case and order.
  std::erase_if(paths, [](const std::wstring& p) { return lower(p).rfind(L"\\\\?\\volume{", 0) == 0; });
  return paths;
}

inline std::string narrow(const std::wstring& w) { return platform::wide_to_utf8(w); }
inline std::wstring wide(const std::string& s) { return platform::utf8_to_wide(s); }

struct key_range {
  std::uint64_t start = 0, length = 0;
};
// A key that cannot be parsed gives start 0 and length 0, which the disk analysis treats as the
// whole disk.
inline key_range parse_key(const std::string& key) {
  try {
    disk::disk_uri uri(key);
    return {uri.start, uri.length};
  } catch (const std::exception&) {
    return {};
  }
}

// For disk 3, a key without a length gives "3", a range from the start of the disk "3-1", and a
// range that begins later "3-2".
inline std::string disk_label(storage::disk& d, const key_range& k) {
  const char* suffix = k.length == 0 ? "" : k.start == 0 ? "-1" : "-2";
  return std::to_string(d.number()) + suffix;
}


inline const std::wstring bios_boot_type = L"21686148-6449-6e6f-744e-656564454649";
inline const std::wstring linux_swap_type = L"0657fd6d-a4ab-43c4-84e5-0933c84b4f4f";
inline const std::wstring linux_lvm_type = L"e6d6d379-f507-44c2-a23c-238f2a3df928";
inline const std::wstring recovery_type = L"de94bba4-06d1-4d40-a16a-bfd50179d6ac";

}  // namespace client::detail
