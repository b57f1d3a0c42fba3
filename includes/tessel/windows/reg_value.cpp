// Registry values: the memory copy, writing through the key's editor, the
// readings and the multi-string edits.
#include <cstring>
#include <cwctype>
#include <limits>
#include <stdexcept>

#include "platform/utf.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/windows/registry.hpp"

namespace tessel::windows {

using namespace platform;

namespace {

// UTF-16LE text of size bytes up to its first NUL character.
std::wstring text_of(const void* data, std::size_t size) {
  const auto* b = static_cast<const std::uint8_t*>(data);
  std::size_t units = size / 2, n = 0;
  while (n < units && (b[2 * n] || b[2 * n + 1])) ++n;
  return utf16le_to_wide(b, n * 2);
}

bytes utf16z(const std::wstring& text) {
  auto le = wide_to_utf16le(text);
  bytes out(le.begin(), le.end());
  out.push_back(0);
  out.push_back(0);
  return out;
}

bool digit_value(wchar_t c, unsigned base, unsigned& value) {
  if (c >= L'0' && c <= L'9')
    value = static_cast<unsigned>(c - L'0');
  else if (c >= L'a' && c <= L'z')
    value = static_cast<unsigned>(c - L'a') + 10;
  else if (c >= L'A' && c <= L'Z')
    value = static_cast<unsigned>(c - L'A') + 10;
  else
    return false;
  return value < base;
}

// The C library's wcstoul with base 0, as on Windows (unsigned long is
// 32-bit there): white space, a sign, "0x" hexadecimal, a leading 0 octal;
// overflow gives 0xFFFFFFFF; a minus negates the value modulo 2^32.
DWORD parse_ulong(const std::wstring& t) {
  std::size_t i = 0;
  while (i < t.size() && std::iswspace(static_cast<wint_t>(t[i]))) ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == L'+' || t[i] == L'-')) negative = t[i++] == L'-';
  unsigned base = 10;
  unsigned d = 0;
  if (i < t.size() && t[i] == L'0') {
    base = 8;
    if (i + 2 < t.size() && (t[i + 1] == L'x' || t[i + 1] == L'X') && digit_value(t[i + 2], 16, d)) {
      base = 16;
      i += 2;
    }
  }
  std::uint64_t value = 0;
  bool overflow = false;
  for (; i < t.size() && digit_value(t[i], base, d); ++i) {
    value = value * base + d;
    if (value > 0xFFFFFFFFull) overflow = true, value = 0xFFFFFFFFull;
  }
  if (overflow) return 0xFFFFFFFFu;
  return negative ? static_cast<DWORD>(0 - value) : static_cast<DWORD>(value);
}

// wcstoll with base 10: white space, a sign, digits; overflow saturates.
std::int64_t parse_longlong(const std::wstring& t) {
  std::size_t i = 0;
  while (i < t.size() && std::iswspace(static_cast<wint_t>(t[i]))) ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == L'+' || t[i] == L'-')) negative = t[i++] == L'-';
  std::uint64_t limit = negative ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                 : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t value = 0;
  unsigned d = 0;
  for (; i < t.size() && digit_value(t[i], 10, d); ++i) {
    if (value > (limit - d) / 10) {
      return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    value = value * 10 + d;
  }
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

}  // namespace

std::vector<std::wstring> reg_value::parse_multi_string(const void* data, std::size_t size) {
  std::vector<std::wstring> items;
  const auto* b = static_cast<const std::uint8_t*>(data);
  std::size_t units = b ? size / 2 : 0;
  auto unit = [&](std::size_t i) { return static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8)); };
  std::size_t pos = 0;
  while (pos < units) {
    std::size_t end = pos;
    while (end < units && unit(end) != 0) ++end;
    if (end == pos) break;  // an empty string ends the list
    items.push_back(utf16le_to_wide(b + 2 * pos, (end - pos) * 2));
    pos = end + 1;
  }
  return items;
}

bytes reg_value::encode_multi_string(const std::vector<std::wstring>& items) {
  bytes out;
  for (const auto& item : items) {
    if (item.empty()) continue;
    bytes z = utf16z(item);
    out.insert(out.end(), z.begin(), z.end());
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

reg_value::reg_value(registry& key, const std::wstring& name) : _name(name), _parent(key) {}

reg_value::~reg_value() = default;

DWORD reg_value::set(DWORD type, const void* data, DWORD size) {
  bool loading = (_parent._flags & registry::loading) != 0;
  if (!loading && (_parent._flags & registry::read_only)) return ERROR_ACCESS_DENIED;
  if (!data) size = 0;
  _type = type;
  _binary.assign(data, size);
  if (type == REG_SZ || type == REG_EXPAND_SZ)
    _text = text_of(data, size);
  else if (type == REG_MULTI_SZ)
    _items = parse_multi_string(data, size);
  if (loading) {
    _exists = true;
    return ERROR_SUCCESS;
  }
  _exists = false;
  if (!_parent.ensure_opened()) return ERROR_INVALID_HANDLE;
  DWORD status = static_cast<DWORD>(
      _parent._editor.set_value(_parent._hkey, _name.c_str(), 0, type, static_cast<const BYTE*>(data), size));
  if (status == ERROR_SUCCESS) _exists = true;
  return status;
}

reg_value& reg_value::set_string(const wchar_t* text) {
  bytes z = utf16z(text ? text : L"");
  set(REG_SZ, z.data(), static_cast<DWORD>(z.size()));
  return *this;
}

reg_value& reg_value::set_string(const std::string& text) { return set_string(to_wstring(text).c_str()); }

DWORD reg_value::set_expand_string(const wchar_t* text) {
  bytes z = utf16z(text ? text : L"");
  if (z.size() > _MAX_REG_VALUE) return ERROR_INVALID_PARAMETER;
  return set(REG_EXPAND_SZ, z.data(), static_cast<DWORD>(z.size()));
}

reg_value& reg_value::set_dword(DWORD value) {
  std::uint8_t le[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                        static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  set(REG_DWORD, le, 4);
  return *this;
}

reg_value& reg_value::set_binary(const bytes& data) {
  set(REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
  return *this;
}

bytes reg_value::raw_data() const {
  // The bytes always follow the last set; a value made only in memory from
  // its text or items has them encoded here.
  if (!_binary.empty() || _type == REG_NONE || _type == REG_BINARY) return _binary;
  if (_type == REG_SZ || _type == REG_EXPAND_SZ) return utf16z(_text);
  if (_type == REG_MULTI_SZ) return encode_multi_string(_items);
  return _binary;
}

reg_value& reg_value::operator=(const reg_value& other) {
  if (this == &other) return *this;
  bytes raw = other.raw_data();
  _name = other._name;
  set(other._type, raw.data(), static_cast<DWORD>(raw.size()));
  return *this;
}

bool reg_value::remove() {
  if (_parent._flags & registry::loading) {
    _exists = false;
    return false;
  }
  if ((_parent._flags & registry::read_only) || !_parent.ensure_opened()) return false;
  LSTATUS status = _parent._editor.delete_value(_parent._hkey, _name.c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return false;
  _exists = false;
  return true;
}

DWORD reg_value::to_dword() const {
  switch (_type) {
    case REG_DWORD:
      if (_binary.size() != 4) return 0;
      return static_cast<DWORD>(_binary[0]) | static_cast<DWORD>(_binary[1]) << 8 |
             static_cast<DWORD>(_binary[2]) << 16 | static_cast<DWORD>(_binary[3]) << 24;
    case REG_SZ:
    case REG_EXPAND_SZ: return parse_ulong(_text);
    case REG_BINARY: return _binary.empty() ? 0 : parse_ulong(text_of(_binary.data(), _binary.size()));
    default: return 0;
  }
}

std::int64_t reg_value::to_qword() const {
  switch (_type) {
    case REG_QWORD: {
      if (_binary.size() != 8) return 0;
      std::uint64_t v = 0;
      for (int i = 7; i >= 0; --i) v = v << 8 | _binary[static_cast<std::size_t>(i)];
      return static_cast<std::int64_t>(v);
    }
    case REG_SZ:
    case REG_EXPAND_SZ: return parse_longlong(_text);
    case REG_BINARY: return _binary.empty() ? 0 : parse_longlong(text_of(_binary.data(), _binary.size()));
    default: return 0;
  }
}

reg_value::operator std::string() const { return to_string(_text); }

const wchar_t* reg_value::get_multi_string_item(std::size_t index) const {
  if (_type != REG_MULTI_SZ || index >= _items.size()) return nullptr;
  return _items[index].c_str();
}

std::size_t reg_value::multi_string_length() const {
  std::size_t n = 1;
  for (const auto& item : _items)
    if (!item.empty()) n += item.size() + 1;
  return n;
}

wchar_t* reg_value::get_multi_string(wchar_t* buffer, std::size_t capacity) const {
  if (!buffer || capacity < multi_string_length()) throw std::length_error("multi-string buffer too small");
  std::size_t at = 0;
  if (!(_exists && _type != REG_MULTI_SZ)) {
    for (const auto& item : _items) {
      if (item.empty()) continue;
      std::memcpy(buffer + at, item.c_str(), (item.size() + 1) * sizeof(wchar_t));
      at += item.size() + 1;
    }
  }
  buffer[at] = L'\0';
  return buffer;
}

DWORD reg_value::write_list(const std::vector<std::wstring>& items) {
  bytes data = encode_multi_string(items);
  return set(REG_MULTI_SZ, data.data(), static_cast<DWORD>(data.size()));
}

DWORD reg_value::set_multi_string_item(std::size_t index, const std::wstring& text) {
  if (_exists && _type != REG_MULTI_SZ) return ERROR_INVALID_DATATYPE;
  std::vector<std::wstring> items = _type == REG_MULTI_SZ ? _items : std::vector<std::wstring>();
  if (index > items.size()) return ERROR_INVALID_PARAMETER;
  if (index == items.size())
    items.push_back(text);
  else
    items[index] = text;
  return write_list(items);
}

DWORD reg_value::remove_multi_string(const std::wstring& text) {
  if (_exists && _type != REG_MULTI_SZ) return ERROR_INVALID_DATATYPE;
  std::vector<std::wstring> items = _type == REG_MULTI_SZ ? _items : std::vector<std::wstring>();
  for (std::size_t i = items.size(); i-- > 0;)
    if (iequals(items[i], text)) items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
  return write_list(items);
}

DWORD reg_value::clear_multi_string() {
  if (!_exists) return ERROR_SUCCESS;
  std::uint8_t nul[2] = {0, 0};
  return set(REG_MULTI_SZ, nul, 2);
}

}  // namespace tessel::windows
