#include "platform/setupapi/profile_reader.hpp"

#include <cwctype>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/file_system.hpp"
#include "platform/utf.hpp"

namespace platform {
namespace {

constexpr std::size_t max_profile_file = 64u << 20;

struct profile_section {
  std::wstring name;
  std::vector<std::wstring> lines;
};

std::wstring strip_blanks(const std::wstring& text) {
  const wchar_t* blanks = L" \t\f\v\r\n";
  auto first = text.find_first_not_of(blanks);
  if (first == std::wstring::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool same_name(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

// False (with the last error set) when the file cannot be read.
bool read_profile(const wchar_t* path, std::vector<profile_section>& sections) {
  if (path == nullptr || *path == 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  std::string bytes;
  int err = read_whole_file(std::filesystem::path(wide_to_utf8(path)), bytes);
  if (err != 0) {
    SetLastError(win32_from_errno(err));
    return false;
  }
  if (bytes.size() > max_profile_file) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  std::wstring text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE)
    text = utf16le_to_wide(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 2, bytes.size() - 2);
  else {
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    if (is_valid_utf8(bytes))
      text = utf8_to_wide(bytes);
    else
      for (unsigned char c : bytes) text.push_back(static_cast<wchar_t>(c));  // Latin-1 fallback
  }
  profile_section* current = nullptr;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = strip_blanks(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    if (line[0] == L'[') {
      auto close = line.find(L']');
      std::wstring name = strip_blanks(line.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1));
      current = nullptr;
      for (auto& s : sections)
        if (same_name(s.name, name)) current = &s;
      if (current == nullptr) {
        sections.push_back({name, {}});
        current = &sections.back();
      }
      continue;
    }
    if (line[0] == L';' || current == nullptr) continue;
    current->lines.push_back(line);
  }
  return true;
}

std::uint32_t deliver(const std::vector<std::wstring>& items, wchar_t* buffer, std::uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  if (size < 2) {
    buffer[0] = 0;
    return 0;
  }
  std::uint32_t at = 0;
  for (const auto& item : items) {
    if (at + item.size() + 1 > size - 1) {
      // Truncated: fill what fits and end the list.
      std::uint32_t room = size - 2 - at;
      for (std::uint32_t i = 0; i < room; ++i) buffer[at + i] = item[i];
      buffer[size - 2] = 0;
      buffer[size - 1] = 0;
      return size - 2;
    }
    for (wchar_t c : item) buffer[at++] = c;
    buffer[at++] = 0;
  }
  buffer[at] = 0;
  return at;
}

}  // namespace

std::uint32_t GetPrivateProfileSectionW(const wchar_t* section, wchar_t* buffer, std::uint32_t size,
                                        const wchar_t* path) {
  std::vector<profile_section> sections;
  if (!read_profile(path, sections) || section == nullptr) return deliver({}, buffer, size);
  for (const auto& s : sections)
    if (same_name(s.name, section)) return deliver(s.lines, buffer, size);
  return deliver({}, buffer, size);
}

std::uint32_t GetPrivateProfileSectionNamesW(wchar_t* buffer, std::uint32_t size, const wchar_t* path) {
  std::vector<profile_section> sections;
  if (!read_profile(path, sections)) return deliver({}, buffer, size);
  std::vector<std::wstring> names;
  for (const auto& s : sections) names.push_back(s.name);
  return deliver(names, buffer, size);
}

}  // namespace platform
