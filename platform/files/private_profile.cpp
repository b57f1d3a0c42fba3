#include "platform/files/private_profile.hpp"

#include <cwctype>
#include <string>
#include <vector>

#include "platform/code_page.hpp"
#include "platform/durable_file.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/errors.hpp"
#include "platform/file_system.hpp"
#include "platform/files/file_attributes.hpp"
#include "platform/utf.hpp"

namespace platform {

namespace {

// One line of the file: its bytes without the line end, and the line end.
struct line {
  std::string bytes, end;
};

std::vector<line> split_lines(const std::string& bytes) {
  std::vector<line> lines;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t nl = bytes.find('\n', pos);
    std::size_t stop = nl == std::string::npos ? bytes.size() : nl;
    std::size_t text_end = stop > pos && bytes[stop - 1] == '\r' ? stop - 1 : stop;
    lines.push_back(line{bytes.substr(pos, text_end - pos), bytes.substr(text_end, nl == std::string::npos ? stop - text_end : stop + 1 - text_end)});
    pos = nl == std::string::npos ? bytes.size() : nl + 1;
  }
  return lines;
}

std::wstring decode(const std::string& bytes) {
  std::wstring out;
  code_page_to_wide(CP_ACP, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out);
  return out;
}

std::wstring trim(const std::wstring& s) {
  std::size_t b = s.find_first_not_of(L" \t");
  if (b == std::wstring::npos) return {};
  return s.substr(b, s.find_last_not_of(L" \t") - b + 1);
}

bool iequal(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

// A section header's name; false for other lines.
bool section_name(const std::wstring& text, std::wstring& name) {
  std::wstring t = trim(text);
  if (t.empty() || t[0] != L'[') return false;
  std::size_t close = t.find(L']');
  name = trim(t.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1));
  return true;
}

// A key line's key and value; false for lines without "=".
bool key_value(const std::wstring& text, std::wstring& key, std::wstring& value) {
  std::size_t eq = text.find(L'=');
  if (eq == std::wstring::npos) return false;
  key = trim(text.substr(0, eq));
  value = trim(text.substr(eq + 1));
  return true;
}

// Where a key stands: the line of the section header, the line of the key
// (npos when missing) and the last non-empty line of the section.
struct place {
  std::size_t section = std::string::npos, key = std::string::npos, last = std::string::npos;
};

place locate(const std::vector<line>& lines, const std::wstring& section, const std::wstring& key) {
  place p;
  bool inside = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::wstring text = decode(lines[i].bytes), name, k, v;
    if (section_name(text, name)) {
      if (inside) break;
      if (iequal(name, section)) {
        inside = true;
        p.section = p.last = i;
      }
      continue;
    }
    if (!inside) continue;
    if (!trim(text).empty()) p.last = i;
    if (key_value(text, k, v) && iequal(k, key)) {
      p.key = i;
      break;
    }
  }
  return p;
}

int read_profile(const wchar_t* file, std::string& bytes) {
  if (!files::is_volume_path(file)) return read_whole_file(std::filesystem::path(wide_to_utf8(file)), bytes);
  DWORD e = files::read_file(file, bytes, 1u << 24);
  if (e == ERROR_FILE_NOT_FOUND) return ENOENT;
  return e == ERROR_SUCCESS ? 0 : EIO;
}

}  // namespace

DWORD GetPrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* default_value,
                               wchar_t* buffer, DWORD size, const wchar_t* file) {
  if (!buffer || size == 0) return 0;
  buffer[0] = L'\0';
  if (!section || !key || !file) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring result = default_value ? trim(default_value) : std::wstring();
  std::string bytes;
  int e = read_profile(file, bytes);
  if (e == 0) {
    auto lines = split_lines(bytes);
    place p = locate(lines, section, key);
    std::wstring k;
    if (p.key != std::string::npos && key_value(decode(lines[p.key].bytes), k, result)) {
      if (result.size() >= 2 && (result.front() == L'"' || result.front() == L'\'') && result.back() == result.front())
        result = result.substr(1, result.size() - 2);
      SetLastError(ERROR_SUCCESS);
    } else {
      SetLastError(ERROR_FILE_NOT_FOUND);
    }
  } else {
    SetLastError(win32_from_errno(e));
  }
  std::size_t n = std::min<std::size_t>(result.size(), size - 1);
  result.copy(buffer, n);
  buffer[n] = L'\0';
  if (n < result.size()) SetLastError(ERROR_MORE_DATA);
  return static_cast<DWORD>(n);
}

BOOL WritePrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                                const wchar_t* file) {
  if (!section || !key || !file) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE_;
  }
  std::filesystem::path path(wide_to_utf8(file));
  std::string bytes;
  int e = read_profile(file, bytes);
  if (e != 0 && e != ENOENT) {
    SetLastError(win32_from_errno(e));
    return FALSE_;
  }
  DWORD attributes = e == 0 ? GetFileAttributesW(file) : INVALID_FILE_ATTRIBUTES;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & file_attribute::readonly)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE_;
  }
  auto encode = [](const std::wstring& text, std::string& out) {
    std::vector<std::uint8_t> b;
    if (!wide_to_code_page(CP_ACP, text, b)) return false;
    out.assign(b.begin(), b.end());
    return true;
  };
  auto lines = split_lines(bytes);
  std::string eol = !lines.empty() && lines.front().end == "\n" ? "\n" : "\r\n";
  place p = locate(lines, section, key);
  std::string new_line;
  if (value && !encode(std::wstring(key) + L"=" + value, new_line)) return FALSE_;
  if (p.key != std::string::npos) {
    if (value)
      lines[p.key].bytes = new_line;
    else
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(p.key));
  } else if (value) {
    if (p.section != std::string::npos) {
      if (lines[p.last].end.empty()) lines[p.last].end = eol;
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(p.last + 1), line{new_line, eol});
    } else {
      std::string header;
      if (!encode(L"[" + std::wstring(section) + L"]", header)) return FALSE_;
      if (!lines.empty() && lines.back().end.empty()) lines.back().end = eol;
      lines.push_back(line{header, eol});
      lines.push_back(line{new_line, eol});
    }
  } else {
    return TRUE_;  // nothing to delete
  }
  std::string out;
  for (const auto& l : lines) out += l.bytes + l.end;
  if (files::is_volume_path(file)) {
    if (DWORD e = files::replace_file(file, out)) {
      SetLastError(e);
      return FALSE_;
    }
  } else {
    durable_file f(path, replace_options{{}, 0644, true});
    if (!f.is_open() || !f.write(out) || !f.commit()) {
      SetLastError(win32_from_errno(f.error()));
      return FALSE_;
    }
  }
  // The swap made a new file: give it the old one's attributes back.
  if (attributes != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(file, attributes);
  return TRUE_;
}

}  // namespace platform
