#include "common/offline_edit/reg_edit_ex.hpp"

#include <cwctype>
#include <stdexcept>

#include "platform/errors.hpp"
#include "platform/utf.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/trace_log.hpp"

namespace offline_edit {

using namespace platform;

namespace {

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

bool iequal(const std::wstring& a, const std::wstring& b) { return lower(a) == lower(b); }

std::wstring trim(const std::wstring& s, const wchar_t* chars = L" \t\f\v\r\n") {
  std::size_t b = s.find_first_not_of(chars);
  if (b == std::wstring::npos) return {};
  std::size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// The text read as a hexadecimal number from its last character back: a
// character outside 0-9 and a-f (either case) counts as the digit 0, and
// the sum wraps at 32 bits, so only the last eight characters count.
DWORD hex_to_int(const std::wstring& text) {
  static const std::wstring digits = L"0123456789abcdef";
  DWORD value = 0, weight = 1;
  for (auto c = text.rbegin(); c != text.rend(); ++c) {
    const std::size_t d = digits.find(static_cast<wchar_t>(std::towlower(*c)));
    value += static_cast<DWORD>(d == std::wstring::npos ? 0 : d) * weight;
    weight <<= 4;
  }
  return value;
}

[[noreturn]] void malformed(const wchar_t* what, const std::wstring& line) {
  throw std::out_of_range("registry text: " + wide_to_utf8(what) + ": " + wide_to_utf8(line));
}

std::vector<BYTE> utf16z(const std::wstring& text) {
  std::vector<BYTE> bytes = wide_to_utf16le(text);
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

// The items of REG_MULTI_SZ data, up to the first empty one.
std::vector<std::wstring> multi_sz_items(const std::vector<BYTE>& data) {
  std::wstring all = utf16le_to_wide(data.data(), data.size() & ~std::size_t(1));
  std::vector<std::wstring> items;
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t end = all.find(L'\0', pos);
    if (end == std::wstring::npos) end = all.size();
    if (end == pos) break;
    items.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  return items;
}

std::vector<BYTE> multi_sz_bytes(const std::vector<std::wstring>& items) {
  std::vector<BYTE> out;
  for (const auto& item : items) {
    auto b = utf16z(item);
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Values read back for a multi-string edit are bounded: the largest value
// the text format is expected to edit is far below this.
constexpr DWORD max_multi_sz = 16u << 20;

struct pending_value {
  std::wstring name, text;
  DWORD type = REG_NONE;
};

}  // namespace

struct reg_edit_ex::state {
  HKEY key = nullptr;
  LSTATUS status = ERROR_SUCCESS;
  pending_value pending;
  bool continuing = false;
  std::wstring written_path, numbered_path;  // key substitution
  std::wstring old_tail, new_tail;           // data substitution
};

reg_edit_ex::reg_edit_ex(tessel::windows::reg_edit_base& editor_) : editor(editor_) {}

HKEY reg_edit_ex::root_key(const std::wstring& name) const {
  static const std::pair<const wchar_t*, HKEY> roots[] = {
      {L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
      {L"HKEY_CURRENT_CONFIG", predefined_hkey(0x80000005)},
      {L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
      {L"HKCU", HKEY_CURRENT_USER},
      {L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
      {L"HKLM", HKEY_LOCAL_MACHINE},
      {L"HKEY_USERS", HKEY_USERS},
      {L"HKU", HKEY_USERS},
  };
  for (const auto& [n, k] : roots)
    if (iequal(name, n)) return k;
  return nullptr;
}

DWORD reg_edit_ex::value_type(const std::wstring& name) {
  static const std::pair<const wchar_t*, DWORD> types[] = {
      {L"hex(0)", REG_NONE},
      {L"hex(1)", REG_SZ},
      {L"hex(2)", REG_EXPAND_SZ},
      {L"hex(3)", REG_BINARY},
      {L"hex", REG_BINARY},
      {L"hex(4)", REG_DWORD},
      {L"dword", REG_DWORD},
      {L"hex(5)", REG_DWORD_BIG_ENDIAN},
      {L"hex(6)", REG_LINK},
      {L"hex(7)", REG_MULTI_SZ},
      {L"hex(8)", REG_RESOURCE_LIST},
      {L"hex(9)", REG_FULL_RESOURCE_DESCRIPTOR},
      {L"hex(10)", REG_RESOURCE_REQUIREMENTS_LIST},
      {L"hex(b)", REG_QWORD},
  };
  for (const auto& [n, t] : types)
    if (iequal(name, n)) return t;
  return REG_NONE;
}

std::wstring reg_edit_ex::unescape(const std::wstring& text) {
  std::wstring out;
  for (std::size_t pos = 0;;) {
    const std::size_t slash = text.find(L'\\', pos);
    if (slash == std::wstring::npos || (slash + 1 < text.size() && text[slash + 1] != L'\\'))
      return out + text.substr(pos);
    if (slash + 1 == text.size()) malformed(L"a string ends in a single backslash", text);
    out += text.substr(pos, slash + 1 - pos);
    pos = slash + 2;
  }
}

LSTATUS reg_edit_ex::apply(const std::wstring& text) {
  std::vector<std::wstring> lines;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = text.find(L'\n', pos);
    lines.push_back(text.substr(pos, end == std::wstring::npos ? std::wstring::npos : end - pos));
    if (end == std::wstring::npos) break;
    pos = end + 1;
  }
  return apply(lines);
}

LSTATUS reg_edit_ex::apply(const std::vector<std::wstring>& texts) {
  state s;
  auto log_status = [&](const std::wstring& line) {
    if (s.status != ERROR_SUCCESS)
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : Error ( 0x%08X )", line, static_cast<unsigned>(s.status));
  };
  try {
    for (const auto& text : texts) {
      std::size_t pos = 0;
      while (pos <= text.size()) {
        std::size_t end = text.find_first_of(L"\r\n", pos);
        if (end == std::wstring::npos) end = text.size();
        const std::wstring line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty()) continue;
        const bool is_key_line = line.front() == L'[' && line.back() == L']';
        const bool is_value_line = !is_key_line && line.find(L'=') != std::wstring::npos;
        if (s.continuing && (is_key_line || is_value_line)) {
          // A continued value cut short by another line: it is not written.
          s.continuing = false;
          if (s.key) {
            s.status = ERROR_INVALID_DATA;
            log_status(L"(continued value \"" + s.pending.name + L"\" not ended)");
          }
        }
        if (is_key_line) {
          key_line(s, line);
        } else if (is_value_line) {
          value_line(s, line);
        } else if (s.continuing && s.key) {
          if (line.back() == L'\\') {
            s.pending.text += line.substr(0, line.size() - 1);
          } else {
            s.pending.text += line;
            s.continuing = false;
            s.status = set_hex_value(s, s.pending.type, s.pending.name, s.pending.text);
          }
        }
        log_status(line);
      }
    }
  } catch (...) {
    if (s.key) editor.close_key(s.key);
    throw;
  }
  if (s.continuing && s.key) {
    s.status = ERROR_INVALID_DATA;
    log_status(L"(continued value \"" + s.pending.name + L"\" not ended)");
  }
  if (s.key) {
    s.status = editor.close_key(s.key);
    s.key = nullptr;
  }
  return s.status;
}

bool reg_edit_ex::next_numbered_path(HKEY root, const std::wstring& path, std::wstring& numbered) {
  std::size_t slash = path.rfind(L'\\');
  std::wstring parent = slash == std::wstring::npos ? path : path.substr(0, slash);
  std::wstring leaf = slash == std::wstring::npos ? path : path.substr(slash + 1);
  HKEY key = nullptr;
  if (editor.open_key(root, parent.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD largest = 0, count = 0;
  LSTATUS st = ERROR_SUCCESS;
  for (DWORD index = 0;; ++index) {
    wchar_t name[260];
    DWORD length = 260;
    st = editor.enum_key(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (st != ERROR_SUCCESS) break;
    DWORD number = 0;
    for (DWORD i = 0; i < length && name[i] >= L'0' && name[i] <= L'9'; ++i) number = number * 10 + (name[i] - L'0');
    largest = std::max(largest, number);
    ++count;
  }
  editor.close_key(key);
  if (st != ERROR_NO_MORE_ITEMS) return false;
  DWORD next = count ? largest + 1 : 0;
  std::wstring digits = std::to_wstring(next);
  if (digits.size() < leaf.size()) digits.insert(0, leaf.size() - digits.size(), L'0');
  numbered = parent + L"\\" + digits;
  return true;
}

LSTATUS reg_edit_ex::key_line(state& s, const std::wstring& line) {
  enum { plain, numbered, open_only, remove } kind;
  std::size_t start = 1;
  wchar_t c = line.size() > 2 ? line[1] : L'\0';
  auto h_at = [&](std::size_t i, bool upper_only) {
    return line.size() > i + 1 && (line[i] == L'H' || (!upper_only && line[i] == L'h'));
  };
  if (c == L'H' || c == L'h') {
    kind = plain;
  } else if (c == L'+' && h_at(2, false)) {
    kind = plain, start = 2;
  } else if (c == L'*' && h_at(2, false)) {
    kind = numbered, start = 2;
  } else if (c == L'@' && h_at(2, false)) {
    kind = open_only, start = 2;
  } else if (c == L'-' && h_at(2, true)) {
    kind = remove, start = 2;
  } else {
    return s.status;
  }
  std::wstring path = line.substr(start, line.size() - 1 - start);
  std::size_t slash = path.find(L'\\');
  HKEY root = root_key(path.substr(0, slash));
  std::wstring subkey = slash == std::wstring::npos ? std::wstring() : path.substr(slash + 1);

  if (kind == numbered) {
    std::wstring next;
    if (next_numbered_path(root, subkey, next)) {
      s.written_path = subkey;
      s.numbered_path = next;
      auto last_two = [](const std::wstring& p, std::wstring& tail) {
        std::size_t last = p.rfind(L'\\');
        if (last == std::wstring::npos || last == 0) return false;
        std::size_t before = p.rfind(L'\\', last - 1);
        std::wstring second = p.substr(before == std::wstring::npos ? 0 : before + 1,
                                       last - (before == std::wstring::npos ? 0 : before + 1));
        if (second.size() < 2 || second.front() != L'{' || second.back() != L'}') return false;
        tail = second + p.substr(last);
        return true;
      };
      std::wstring old_tail, new_tail;
      if (last_two(subkey, old_tail) && last_two(next, new_tail)) {
        s.old_tail = old_tail;
        s.new_tail = new_tail;
      }
      subkey = next;
    } else {
      s.written_path.clear();
      s.numbered_path.clear();
    }
  } else if (kind != remove && !s.written_path.empty()) {
    std::size_t at = subkey.find(s.written_path);
    if (at != std::wstring::npos) subkey.replace(at, s.written_path.size(), s.numbered_path);
  }

  // The key counts as closed only when its close succeeds.
  if (s.key && editor.close_key(s.key) == ERROR_SUCCESS) s.key = nullptr;
  if (kind == remove) {
    const LSTATUS st = editor.delete_tree(root, subkey.c_str());
    s.key = nullptr;
    s.status = st == ERROR_FILE_NOT_FOUND ? LSTATUS(ERROR_SUCCESS) : st;
    return s.status;
  }
  HKEY key = nullptr;
  LSTATUS st;
  if (kind == open_only) {
    st = editor.open_key(root, subkey.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (st == ERROR_FILE_NOT_FOUND) {
      // Only opened when it exists: the lines below it are parsed, not written.
      key = nullptr;
      st = ERROR_SUCCESS;
    }
  } else {
    st = editor.create_key(root, subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  }
  s.key = st == ERROR_SUCCESS ? key : nullptr;
  s.status = st;
  return s.status;
}

LSTATUS reg_edit_ex::value_line(state& s, const std::wstring& line) {
  // The name: empty (the default value) after "@", else what stands
  // between the line's first character and the one before "=", as written.
  const std::size_t eq = line.find(L'=');
  std::wstring name;
  if (eq >= 2 && line[eq - 1] != L'@') name = line.substr(1, eq - 2);
  const std::wstring data = line.substr(eq + 1);
  if (data.empty()) malformed(L"nothing after \"=\"", line);
  const std::size_t colon = data.find(L':');
  const bool hex_form = data[0] != L'"' && colon != std::wstring::npos;
  const std::wstring type_name = hex_form ? data.substr(0, colon) : std::wstring();
  const std::wstring text = hex_form ? data.substr(colon + 1) : std::wstring();
  const DWORD type = hex_form ? value_type(type_name) : REG_NONE;

  if (s.key) {
    if (hex_form && type == REG_MULTI_SZ && !text.empty() && (text[0] == L'+' || text[0] == L'-' || text[0] == L'"')) {
      const bool quoted = text[0] == L'"';
      if (text.size() < (quoted ? 2u : 3u)) malformed(L"a multi-string item without its quotes", line);
      const std::wstring item = unescape(quoted ? text.substr(1, text.size() - 2) : text.substr(2, text.size() - 3));
      s.status = multi_sz_item(s, name, item, text[0] != L'-');
      return s.status;
    }
    s.status = ERROR_SUCCESS;
  }

  if (!hex_form) {
    const bool remove = data == L"-";
    std::wstring value = remove ? std::wstring() : unescape(data.size() < 2 ? std::wstring() : data.substr(1, data.size() - 2));
    if (!s.key) return s.status;
    if (remove) {
      DWORD size = 0;
      if (editor.query_value(s.key, name.c_str(), nullptr, nullptr, nullptr, &size) != ERROR_FILE_NOT_FOUND)
        s.status = editor.delete_value(s.key, name.c_str());
      return s.status;
    }
    if (!s.old_tail.empty()) {
      const std::size_t at = value.find(s.old_tail);
      if (at != std::wstring::npos) value.replace(at, s.old_tail.size(), s.new_tail);
    }
    const auto bytes = utf16z(value);
    s.status = editor.set_value(s.key, name.c_str(), 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
    return s.status;
  }

  s.pending = pending_value{name, text, type};
  if (!text.empty() && text.back() == L'\\') {
    s.pending.text.pop_back();
    s.continuing = true;
    return s.status;
  }
  if (s.key) s.status = set_hex_value(s, type, name, text);
  return s.status;
}

LSTATUS reg_edit_ex::set_hex_value(state& s, DWORD type, const std::wstring& name, const std::wstring& text) {
  if (type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN) {
    const DWORD value = hex_to_int(text);
    return editor.set_value(s.key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(&value), sizeof value);
  }
  std::vector<BYTE> bytes;
  for (std::size_t pos = 0; !text.empty() && pos <= text.size();) {
    std::size_t end = text.find(L',', pos);
    if (end == std::wstring::npos) end = text.size();
    bytes.push_back(static_cast<BYTE>(hex_to_int(text.substr(pos, end - pos)) & 0xFF));
    pos = end + 1;
  }
  return editor.set_value(s.key, name.c_str(), 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
}

LSTATUS reg_edit_ex::multi_sz_item(state& s, const std::wstring& name, const std::wstring& item, bool add) {
  DWORD type = 0, size = 0;
  LSTATUS st = editor.query_value(s.key, name.c_str(), nullptr, &type, nullptr, &size);
  std::vector<std::wstring> items;
  if (st == ERROR_FILE_NOT_FOUND) {
    if (!add) return ERROR_SUCCESS;
  } else if (st != ERROR_SUCCESS) {
    return add ? LSTATUS(ERROR_OUTOFMEMORY) : LSTATUS(ERROR_SUCCESS);
  } else if (type != REG_MULTI_SZ) {
    return add ? LSTATUS(ERROR_INVALID_DATATYPE) : LSTATUS(ERROR_SUCCESS);
  } else {
    if (size > max_multi_sz) return ERROR_INVALID_DATA;
    std::vector<BYTE> data(size);
    st = editor.query_value(s.key, name.c_str(), nullptr, &type, data.data(), &size);
    if (st != ERROR_SUCCESS) return st;
    data.resize(std::min<std::size_t>(size, data.size()));
    items = multi_sz_items(data);
  }
  std::erase_if(items, [&](const std::wstring& i) { return iequal(i, item); });
  if (add) items.insert(items.begin(), item);
  if (items.empty()) return editor.delete_value(s.key, name.c_str());
  auto bytes = multi_sz_bytes(items);
  return editor.set_value(s.key, name.c_str(), 0, REG_MULTI_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
}

}  // namespace offline_edit
