#include "common/offline_edit/reg_edit_ex.hpp"

#include <cwctype>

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

int hex_digit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// A number of min..max hexadecimal digits and nothing else.
bool parse_hex(const std::wstring& text, std::size_t min, std::size_t max, DWORD& value) {
  if (text.size() < min || text.size() > max) return false;
  value = 0;
  for (wchar_t c : text) {
    int d = hex_digit(c);
    if (d < 0) return false;
    value = value << 4 | static_cast<DWORD>(d);
  }
  return true;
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
  bool number_form = false;
};

}  // namespace

struct reg_edit_ex::state {
  HKEY key = nullptr;
  LSTATUS status = ERROR_SUCCESS;
  LSTATUS first_failure = ERROR_SUCCESS;
  pending_value pending;
  bool continuing = false;
  std::wstring written_path, numbered_path;  // key substitution
  std::wstring old_tail, new_tail;           // data substitution

  void set(LSTATUS st) {
    status = st;
    if (st != ERROR_SUCCESS && first_failure == ERROR_SUCCESS) first_failure = st;
  }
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

bool reg_edit_ex::value_type(const std::wstring& name, DWORD& type) {
  std::wstring n = lower(name);
  if (n == L"hex") {
    type = REG_BINARY;
    return true;
  }
  if (n == L"dword") {
    type = REG_DWORD;
    return true;
  }
  if (n.size() > 5 && n.compare(0, 4, L"hex(") == 0 && n.back() == L')')
    return parse_hex(n.substr(4, n.size() - 5), 1, 8, type);
  return false;
}

bool reg_edit_ex::unescape(const std::wstring& text, std::wstring& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    wchar_t c = text[i];
    if (c == L'\\') {
      if (i + 1 == text.size()) return false;
      if (text[i + 1] == L'\\' || text[i + 1] == L'"') {
        out += text[++i];
        continue;
      }
    }
    out += c;
  }
  return true;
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
  try {
    for (const auto& text : texts) {
      std::size_t pos = 0;
      while (pos <= text.size()) {
        std::size_t end = text.find_first_of(L"\r\n", pos);
        if (end == std::wstring::npos) end = text.size();
        std::wstring line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == L';') continue;
        bool is_key_line = line.front() == L'[' && line.back() == L']';
        bool is_value_line = !is_key_line && line.find(L'=') != std::wstring::npos;
        if (s.continuing && (is_key_line || is_value_line)) {
          // A continued value cut short: it is not written.
          s.continuing = false;
          s.set(ERROR_INVALID_DATA);
          trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : Error ( 0x%08X )",
                            L"(continued value \"" + s.pending.name + L"\" not ended)",
                            static_cast<unsigned>(ERROR_INVALID_DATA));
        }
        if (is_key_line) {
          key_line(s, line);
        } else if (is_value_line) {
          value_line(s, line);
        } else if (s.continuing) {
          if (line.back() == L'\\') {
            s.pending.text += line.substr(0, line.size() - 1);
          } else {
            s.pending.text += line;
            s.continuing = false;
            if (s.key)
              s.set(set_hex_value(s, s.pending.type, s.pending.name, s.pending.text, s.pending.number_form));
          }
        }
        if (s.status != ERROR_SUCCESS)
          trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : Error ( 0x%08X )", line,
                            static_cast<unsigned>(s.status));
      }
    }
  } catch (...) {
    if (s.key) editor.close_key(s.key);
    throw;
  }
  if (s.continuing) {
    s.set(ERROR_INVALID_DATA);
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : Error ( 0x%08X )",
                      L"(continued value \"" + s.pending.name + L"\" not ended)",
                      static_cast<unsigned>(ERROR_INVALID_DATA));
  }
  if (s.key) {
    LSTATUS st = editor.close_key(s.key);
    s.key = nullptr;
    if (st != ERROR_SUCCESS) s.set(st);
  }
  return s.first_failure;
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

  if (s.key) {
    LSTATUS st = editor.close_key(s.key);
    s.key = nullptr;
    if (st != ERROR_SUCCESS) s.set(st);
  }
  if (kind == remove) {
    LSTATUS st = editor.delete_tree(root, subkey.c_str());
    s.set(st == ERROR_FILE_NOT_FOUND ? LSTATUS(ERROR_SUCCESS) : st);
    return s.status;
  }
  HKEY key = nullptr;
  LSTATUS st;
  if (kind == open_only) {
    st = editor.open_key(root, subkey.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (st == ERROR_FILE_NOT_FOUND) {
      s.set(ERROR_SUCCESS);
      return s.status;
    }
  } else {
    st = editor.create_key(root, subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  }
  if (st == ERROR_SUCCESS) s.key = key;
  s.set(st);
  return s.status;
}

LSTATUS reg_edit_ex::value_line(state& s, const std::wstring& line) {
  // The name: @ for the default value, else a quoted name with \\ and \" escapes.
  std::wstring name;
  std::size_t eq;
  if (line[0] == L'@') {
    eq = line.find_first_not_of(L" \t", 1);
    if (eq == std::wstring::npos || line[eq] != L'=') {
      s.set(ERROR_INVALID_DATA);
      return s.status;
    }
  } else {
    std::size_t close = std::wstring::npos;
    if (line[0] == L'"') {
      for (std::size_t i = 1; i < line.size(); ++i) {
        if (line[i] == L'\\' && i + 1 < line.size()) {
          ++i;
        } else if (line[i] == L'"') {
          close = i;
          break;
        }
      }
    }
    eq = close == std::wstring::npos ? std::wstring::npos : line.find_first_not_of(L" \t", close + 1);
    if (eq == std::wstring::npos || line[eq] != L'=' || !unescape(line.substr(1, close - 1), name)) {
      s.set(ERROR_INVALID_DATA);
      return s.status;
    }
  }
  std::wstring data = trim(line.substr(eq + 1), L" \t");
  if (data.empty()) {
    s.set(ERROR_INVALID_DATA);
    return s.status;
  }

  std::size_t colon = data.find(L':');
  bool hex_form = data[0] != L'"' && colon != std::wstring::npos;
  DWORD type = REG_NONE;
  std::wstring type_name = hex_form ? data.substr(0, colon) : std::wstring();
  std::wstring text = hex_form ? data.substr(colon + 1) : std::wstring();
  bool known_type = hex_form && value_type(type_name, type);

  if (s.key) {
    if (known_type && type == REG_MULTI_SZ && !text.empty()) {
      std::wstring item;
      bool quoted = false;
      bool add = text[0] != L'-';
      if ((text[0] == L'+' || text[0] == L'-') && text.size() >= 3 && text[1] == L'"' && text.back() == L'"')
        quoted = unescape(text.substr(2, text.size() - 3), item);
      else if (text[0] == L'"' && text.size() >= 2 && text.back() == L'"')
        quoted = unescape(text.substr(1, text.size() - 2), item);
      if (quoted) {
        s.set(multi_sz_item(s, name, item, add));
        return s.status;
      }
    }
    s.status = ERROR_SUCCESS;
  }

  if (!hex_form) {
    if (data == L"-") {
      if (!s.key) return s.status;
      DWORD size = 0;
      LSTATUS st = editor.query_value(s.key, name.c_str(), nullptr, nullptr, nullptr, &size);
      s.set(st == ERROR_FILE_NOT_FOUND ? LSTATUS(ERROR_SUCCESS) : editor.delete_value(s.key, name.c_str()));
      return s.status;
    }
    std::wstring value;
    if (data.size() < 2 || data[0] != L'"' || data.back() != L'"' || !unescape(data.substr(1, data.size() - 2), value)) {
      s.set(ERROR_INVALID_DATA);
      return s.status;
    }
    if (!s.key) return s.status;
    if (!s.old_tail.empty()) {
      std::size_t at = value.find(s.old_tail);
      if (at != std::wstring::npos) value.replace(at, s.old_tail.size(), s.new_tail);
    }
    auto bytes = utf16z(value);
    s.set(editor.set_value(s.key, name.c_str(), 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size())));
    return s.status;
  }

  s.pending = pending_value{name, text, type, iequal(type_name, L"dword")};
  if (!text.empty() && text.back() == L'\\') {
    s.pending.text.pop_back();
    s.continuing = true;
    return s.status;
  }
  if (s.key) s.set(set_hex_value(s, type, name, text, s.pending.number_form));
  return s.status;
}

LSTATUS reg_edit_ex::set_hex_value(state& s, DWORD type, const std::wstring& name, const std::wstring& text,
                                   bool number_form) {
  if (number_form) {
    DWORD value = 0;
    if (!parse_hex(trim(text, L" \t"), 1, 8, value)) return ERROR_INVALID_DATA;
    return editor.set_value(s.key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  }
  std::vector<BYTE> bytes;
  std::wstring all = trim(text, L" \t");
  std::size_t pos = 0;
  while (!all.empty() && pos <= all.size()) {
    std::size_t end = all.find(L',', pos);
    if (end == std::wstring::npos) end = all.size();
    DWORD byte = 0;
    if (!parse_hex(trim(all.substr(pos, end - pos), L" \t"), 1, 2, byte)) return ERROR_INVALID_DATA;
    bytes.push_back(static_cast<BYTE>(byte));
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
