#include "platform/pe/version_resource.hpp"

#include <algorithm>
#include <cwctype>

#include "platform/errors.hpp"
#include "platform/pe/pe_image.hpp"
#include "platform/utf.hpp"

namespace platform {

namespace {

std::size_t align4(std::size_t n) { return (n + 3) & ~static_cast<std::size_t>(3); }
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// One parsed node of the tree; every range lies inside the block.
struct node {
  std::size_t start = 0, end = 0;  // the node itself
  std::wstring key;
  bool text = false;
  std::size_t value = 0, value_bytes = 0;
  std::size_t children = 0;  // first child
};

bool parse_node(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t limit, node& n) {
  if (at + 6 > limit) return false;
  std::size_t length = get16(b.data() + at);
  if (length < 6 || length > limit - at) return false;
  n.start = at;
  n.end = at + length;
  std::size_t value_length = get16(b.data() + at + 2);
  n.text = get16(b.data() + at + 4) == 1;
  std::size_t p = at + 6;
  std::u16string key;
  for (;; p += 2) {
    if (p + 2 > n.end) return false;
    char16_t c = get16(b.data() + p);
    if (c == 0) break;
    key.push_back(c);
  }
  n.key = utf16_to_wide(key);
  p = at + align4(p + 2 - at);
  n.value = std::min(p, n.end);
  std::size_t bytes = n.text ? 2 * value_length : value_length;
  n.value_bytes = std::min(bytes, n.end - n.value);
  n.children = std::min(n.value + align4(n.value_bytes), n.end);
  return true;
}

bool same_key(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

// The child of parent with the key.
bool find_child(const std::vector<std::uint8_t>& b, const node& parent, const std::wstring& key, node& out) {
  std::size_t at = parent.children;
  while (at + 6 <= parent.end) {
    node child;
    if (!parse_node(b, at, parent.end, child)) return false;
    if (same_key(child.key, key)) {
      out = child;
      return true;
    }
    at = align4(child.end);
  }
  return false;
}

// Appends one node with its children; returns nothing, fixes its length.
void append_node(std::vector<std::uint8_t>& b, const std::wstring& key, bool text, const std::vector<std::uint8_t>& value,
                 std::size_t value_length, const std::vector<std::vector<std::uint8_t>>& children) {
  std::size_t start = b.size();
  b.resize(start + 6);
  b[start + 2] = static_cast<std::uint8_t>(value_length);
  b[start + 3] = static_cast<std::uint8_t>(value_length >> 8);
  b[start + 4] = text ? 1 : 0;
  auto k = wide_to_utf16le(key);
  b.insert(b.end(), k.begin(), k.end());
  b.push_back(0);
  b.push_back(0);
  b.resize(start + align4(b.size() - start));
  b.insert(b.end(), value.begin(), value.end());
  for (const auto& c : children) {
    b.resize(start + align4(b.size() - start));
    b.insert(b.end(), c.begin(), c.end());
  }
  std::size_t length = b.size() - start;
  b[start] = static_cast<std::uint8_t>(length);
  b[start + 1] = static_cast<std::uint8_t>(length >> 8);
}

std::vector<std::uint8_t> make_node(const std::wstring& key, bool text, const std::vector<std::uint8_t>& value,
                                    std::size_t value_length, const std::vector<std::vector<std::uint8_t>>& children) {
  std::vector<std::uint8_t> b;
  append_node(b, key, text, value, value_length, children);
  return b;
}

}  // namespace

std::vector<std::uint8_t> build_version_block(const version_resource& r) {
  std::vector<std::vector<std::uint8_t>> top;
  if (!r.tables.empty()) {
    std::vector<std::vector<std::uint8_t>> tables;
    for (const auto& t : r.tables) {
      std::vector<std::vector<std::uint8_t>> strings;
      for (const auto& [name, text] : t.values) {
        auto v = wide_to_utf16le(text);
        v.push_back(0);
        v.push_back(0);
        strings.push_back(make_node(name, true, v, v.size() / 2, {}));
      }
      tables.push_back(make_node(t.key, true, {}, 0, strings));
    }
    top.push_back(make_node(L"StringFileInfo", true, {}, 0, tables));
  }
  if (!r.translations.empty()) {
    std::vector<std::uint8_t> v;
    for (auto [language, code_page] : r.translations) {
      v.push_back(static_cast<std::uint8_t>(language));
      v.push_back(static_cast<std::uint8_t>(language >> 8));
      v.push_back(static_cast<std::uint8_t>(code_page));
      v.push_back(static_cast<std::uint8_t>(code_page >> 8));
    }
    top.push_back(make_node(L"VarFileInfo", true, {}, 0, {make_node(L"Translation", false, v, v.size(), {})}));
  }
  std::vector<std::uint8_t> fixed(sizeof(VS_FIXEDFILEINFO));
  const DWORD* words = &r.fixed.dwSignature;
  for (std::size_t i = 0; i < 13; ++i)
    for (int j = 0; j < 4; ++j) fixed[4 * i + j] = static_cast<std::uint8_t>(words[i] >> (8 * j));
  return make_node(L"VS_VERSION_INFO", false, fixed, fixed.size(), top);
}

DWORD GetFileVersionInfoSizeW(const std::wstring& file) {
  std::vector<std::uint8_t> data;
  DWORD e = read_pe_resource(std::filesystem::path(wide_to_utf8(file)), RT_VERSION, data);
  if (e == ERROR_SUCCESS && data.empty()) e = ERROR_RESOURCE_TYPE_NOT_FOUND;
  if (e != ERROR_SUCCESS) {
    SetLastError(e);
    return 0;
  }
  return static_cast<DWORD>(data.size());
}

BOOL GetFileVersionInfoW(const std::wstring& file, DWORD size, std::vector<std::uint8_t>& block) {
  std::vector<std::uint8_t> data;
  DWORD e = read_pe_resource(std::filesystem::path(wide_to_utf8(file)), RT_VERSION, data);
  if (e != ERROR_SUCCESS) {
    SetLastError(e);
    return FALSE_;
  }
  if (data.size() > size) data.resize(size);
  block = std::move(data);
  return TRUE_;
}

BOOL VerQueryValueW(const std::vector<std::uint8_t>& block, const std::wstring& sub_block, const std::uint8_t** value,
                    UINT* length) {
  node n;
  bool found = parse_node(block, 0, block.size(), n);
  std::size_t from = 0;
  while (found && from < sub_block.size()) {
    std::size_t to = sub_block.find(L'\\', from);
    if (to == std::wstring::npos) to = sub_block.size();
    if (to > from) found = find_child(block, n, sub_block.substr(from, to - from), n);
    from = to + 1;
  }
  if (!found || n.value_bytes == 0) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE_;
  }
  *value = block.data() + n.value;
  *length = static_cast<UINT>(n.text ? n.value_bytes / 2 : n.value_bytes);
  return TRUE_;
}

}  // namespace platform
