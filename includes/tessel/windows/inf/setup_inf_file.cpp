#include "tessel/windows/inf/setup_inf_file.hpp"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cwctype>

#include "platform/setupapi/profile_reader.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/windows/files.hpp"
#include "platform/host_path.hpp"

namespace tessel::windows {
namespace {

// Text substituted for a dirid token, and the folder below the system root.
struct dirid_entry {
  std::int32_t dirid;
  const wchar_t* token_text;
  const wchar_t* folder;
};
constexpr dirid_entry dirids[] = {
    {10, L"\\SystemRoot", L""},
    {11, L"\\SystemRoot\\System32", L"System32"},
    {12, L"\\SystemRoot\\System32\\Drivers", L"System32\\Drivers"},
    {17, L"\\SystemRoot\\INF", L"INF"},
    {18, L"\\SystemRoot\\Help", L"Help"},
    {20, L"\\SystemRoot\\Fonts", L"Fonts"},
    {50, L"\\SystemRoot\\System", L"System"},
};

// Expansion passes over one text; a text needing more is cut there.
constexpr int max_expansion_steps = 4096;

std::vector<std::wstring> profile_list(const std::function<std::uint32_t(wchar_t*, std::uint32_t)>& query) {
  std::vector<std::wstring> items;
  std::uint32_t size = 1024;
  std::vector<wchar_t> buffer;
  std::uint32_t count = 0;
  for (;;) {
    try {
      buffer.assign(size, 0);
    } catch (const std::bad_alloc&) {
      return items;
    }
    count = query(buffer.data(), size);
    if (count == 0) return items;
    if (count != size - 2) break;
    if (count > (1u << 28)) return items;
    size = count * 2;
  }
  std::size_t at = 0;
  while (at < count && buffer[at] != 0) {
    std::wstring item(buffer.data() + at);
    at += item.size() + 1;
    items.push_back(item);
  }
  return items;
}

}  // namespace

bool inf_less::operator()(const std::wstring& a, const std::wstring& b) const {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto x = std::towlower(a[i]), y = std::towlower(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::int64_t inf_decimal(const std::wstring& text) {
  std::size_t i = 0;
  while (i < text.size() && std::iswspace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    if (value > 0xFFFFFFFFll) value = 0xFFFFFFFFll;
  }
  return negative ? -value : value;
}

std::uint32_t inf_number(const std::wstring& text) {
  std::size_t i = 0;
  while (i < text.size() && std::iswspace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
  unsigned base = 10;
  if (i + 1 < text.size() && text[i] == L'0' && (text[i + 1] == L'x' || text[i + 1] == L'X')) {
    base = 16;
    i += 2;
  } else if (i < text.size() && text[i] == L'0') {
    base = 8;
  }
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    unsigned digit;
    wchar_t c = text[i];
    if (c >= L'0' && c <= L'9')
      digit = c - L'0';
    else if (c >= L'a' && c <= L'f')
      digit = c - L'a' + 10;
    else if (c >= L'A' && c <= L'F')
      digit = c - L'A' + 10;
    else
      break;
    if (digit >= base) break;
    value = value * base + digit;
    if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull;
  }
  auto result = static_cast<std::uint32_t>(value);
  return negative ? static_cast<std::uint32_t>(0u - result) : result;
}

bool is_plain_inf_file_name(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  for (wchar_t c : name)
    if (c == L'\\' || c == L'/' || c == L':' || c == 0) return false;
  return true;
}

std::optional<std::filesystem::path> confined_inf_path(const std::filesystem::path& base, const std::wstring& relative) {
  std::filesystem::path result = base;
  for (const auto& part : split_core(relative, L"\\/", 0, false)) {
    if (part.empty() || part == L".") continue;
    if (part == L".." || part.find(L':') != std::wstring::npos) return std::nullopt;
    result /= platform::host_path(part);
  }
  return result;
}

std::wstring strip_inf_comment(const std::wstring& line) {
  bool quoted = false;
  std::size_t end = line.size();
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == L'"')
      quoted = !quoted;
    else if (line[i] == L';' && !quoted) {
      end = i;
      break;
    }
  }
  return trim_left(trim_right(line.substr(0, end)));
}

inf_table parse_key_values(const std::vector<std::wstring>& lines) {
  inf_table table;
  for (const auto& line : lines) {
    auto eq = line.find(L'=');
    if (eq == std::wstring::npos) continue;
    table.insert_or_assign(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
  }
  return table;
}

std::optional<inf_source_disk> parse_source_disk_name(const std::wstring& line) {
  auto items = split(line, L"=", 0, true);
  if (items.size() < 2) return std::nullopt;
  inf_source_disk disk;
  disk.disk_id = static_cast<std::int32_t>(inf_decimal(items[0]));
  auto fields = split(items[1], L",", 7, true);
  std::uint32_t flags = 0;
  if (fields.size() > 1) disk.tag_or_cab_file = trim(fields[1]);
  if (fields.size() > 3) disk.path = trim(fields[3]);
  if (fields.size() > 4) flags = inf_number(fields[4]);
  auto dot = disk.tag_or_cab_file.find(L'.');
  disk.is_cabinet = (dot != std::wstring::npos && iequals(disk.tag_or_cab_file.substr(dot + 1), L"cab")) || flags == 16;
  return disk;
}

std::optional<inf_source_file> parse_source_disk_file(const std::wstring& line) {
  auto items = split(line, L"=", 0, true);
  if (items.size() < 2) return std::nullopt;
  inf_source_file file;
  file.file_name = items[0];
  auto fields = split(items[1], L",", 4, true);
  if (!fields.empty()) file.disk_id = static_cast<std::int32_t>(inf_decimal(fields[0]));
  if (fields.size() > 1) file.subdirectory = trim(fields[1]);
  return file;
}

std::optional<inf_destination_dir> parse_destination_dir(const std::wstring& line) {
  auto items = split(line, L"=", 0, true);
  if (items.size() < 2) return std::nullopt;
  inf_destination_dir dir;
  dir.key = items[0];
  auto fields = split(items[1], L",", 3, true);
  if (!fields.empty()) dir.dirid = static_cast<std::int32_t>(inf_decimal(fields[0]));
  if (fields.size() > 1) dir.subdirectory = trim(fields[1]);
  return dir;
}

setup_inf_file::setup_inf_file() = default;
setup_inf_file::~setup_inf_file() = default;

std::vector<std::wstring> setup_inf_file::get_section_names() const {
  return profile_list(
      [&](wchar_t* b, std::uint32_t n) { return platform::GetPrivateProfileSectionNamesW(b, n, path.c_str()); });
}

std::vector<std::wstring> setup_inf_file::get_section_lines(const std::wstring& section) const {
  auto raw = profile_list([&](wchar_t* b, std::uint32_t n) {
    return platform::GetPrivateProfileSectionW(section.c_str(), b, n, path.c_str());
  });
  std::vector<std::wstring> lines;
  std::wstring pending;
  bool continuing = false;
  for (const auto& r : raw) {
    std::wstring line = strip_inf_comment(r);
    if (line.empty()) continue;
    if (continuing)
      pending += line;
    else
      pending = line;
    if (!pending.empty() && pending.back() == L'\\') {
      pending.pop_back();
      continuing = true;
    } else {
      lines.push_back(pending);
      pending.clear();
      continuing = false;
    }
  }
  return lines;
}

bool setup_inf_file::load(const std::wstring& file) {
  path.clear();
  driver_version_text.clear();
  driver_date = boost::posix_time::ptime();
  version.clear();
  strings.clear();
  sections.clear();
  if (file.empty()) return false;
  std::error_code ec;
  auto status = std::filesystem::status(platform::host_path(file), ec);
  if (status.type() == std::filesystem::file_type::not_found || status.type() == std::filesystem::file_type::none)
    return false;
  path = file;
  strings = parse_key_values(get_section_lines(L"strings"));
  version = parse_key_values(get_section_lines(L"version"));
  auto parts = split(get_driver_ver(), L",", 2, true);
  if (parts.size() == 2) driver_version_text = parts[1];
  if (!parts.empty()) {
    int month = 0, day = 0, year = 0;
    driver_date = boost::posix_time::ptime(boost::gregorian::date(1601, 1, 1));
    if (std::swscanf(parts[0].c_str(), L"%d/%d/%d", &month, &day, &year) == 3) {
      try {
        driver_date = boost::posix_time::ptime(boost::gregorian::date(year, month, day));
      } catch (const std::exception&) {
        // An impossible date reads as the file-time origin.
      }
    }
  }
  for (const auto& name : get_section_names()) sections[name] = get_section_lines(name);
  return !version.empty();
}

static std::wstring table_text(const inf_table& table, const wchar_t* key) {
  auto it = table.find(key);
  return it == table.end() ? std::wstring() : it->second;
}

std::wstring setup_inf_file::get_class_guid() const { return table_text(version, L"ClassGuid"); }
std::wstring setup_inf_file::get_driver_ver() const { return table_text(version, L"DriverVer"); }
std::wstring setup_inf_file::get_catalog_file() const { return table_text(version, L"CatalogFile"); }
std::wstring setup_inf_file::get_provider() const {
  auto it = version.find(L"Provider");
  return it == version.end() ? std::wstring() : expand_string(strings, it->second);
}

std::uint64_t setup_inf_file::get_driver_version() const {
  if (driver_version_text.empty()) return 0;
  auto items = split(driver_version_text, L".", 5, true);
  std::uint64_t result = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint64_t part = i < items.size() ? static_cast<std::uint16_t>(inf_decimal(items[i])) : 0;
    result |= part << (48 - 16 * i);
  }
  return result;
}

bool setup_inf_file::has_section(const std::wstring& section) const { return sections.count(section) != 0; }

const std::vector<std::wstring>& setup_inf_file::lines_of(const std::wstring& section) const {
  static const std::vector<std::wstring> none;
  auto it = sections.find(section);
  return it == sections.end() ? none : it->second;
}

std::wstring setup_inf_file::expand_string(const inf_table& table, const std::wstring& text) {
  std::wstring result;
  std::size_t at = 0;
  for (int step = 0; step < max_expansion_steps; ++step) {
    auto first = text.find(L'%', at);
    if (first == std::wstring::npos) return result + text.substr(at);
    if (first + 1 < text.size() && text[first + 1] == L'%') {
      result += text.substr(at, first + 1 - at);
      at = first + 2;
      continue;
    }
    result += text.substr(at, first - at);
    auto second = text.find(L'%', first + 1);
    if (second == std::wstring::npos) return result;
    std::wstring token = text.substr(first + 1, second - first - 1);
    bool done = false;
    for (const auto& d : dirids)
      if (token == std::to_wstring(d.dirid)) {
        result += d.token_text;
        done = true;
      }
    if (!done) {
      auto it = table.find(token);
      if (it != table.end())
        result += it->second;
      else
        result += L"%" + token + L"%";
    }
    at = second + 1;
  }
  return result;
}

std::wstring setup_inf_file::expand_value(const inf_table& table, const std::wstring& text) {
  inf_table unquoted;
  for (const auto& [key, value] : table) unquoted.emplace(key, trim(value));
  return trim(expand_string(unquoted, text));
}

std::vector<std::wstring> setup_inf_file::expand_list(const inf_table& table, const std::vector<std::wstring>& texts) {
  std::vector<std::wstring> result;
  for (const auto& t : texts) result.push_back(expand_value(table, t));
  return result;
}

std::map<std::int32_t, inf_source_disk> setup_inf_file::get_source_disks_names(const std::wstring& decoration) const {
  std::map<std::int32_t, inf_source_disk> result;
  auto read = [&](const std::wstring& name) {
    for (const auto& line : get_section_lines(name))
      if (auto disk = parse_source_disk_name(line)) result[disk->disk_id] = *disk;
  };
  if (!decoration.empty()) read(L"SourceDisksNames." + decoration);
  if (result.empty()) read(L"SourceDisksNames");
  return result;
}

std::map<std::wstring, inf_source_file, inf_less> setup_inf_file::get_source_disks_files(
    const std::wstring& decoration) const {
  std::map<std::wstring, inf_source_file, inf_less> result;
  auto read = [&](const std::wstring& name) {
    for (const auto& line : get_section_lines(name))
      if (auto file = parse_source_disk_file(line)) result.insert_or_assign(file->file_name, *file);
  };
  if (!decoration.empty()) read(L"SourceDisksFiles." + decoration);
  if (result.empty()) read(L"SourceDisksFiles");
  return result;
}

std::map<std::wstring, inf_destination_dir, inf_less> setup_inf_file::get_destination_dirs() const {
  std::map<std::wstring, inf_destination_dir, inf_less> result;
  for (const auto& line : get_section_lines(L"DestinationDirs"))
    if (auto dir = parse_destination_dir(line))
      if (!dir->key.empty() && dir->dirid > 0) result.insert_or_assign(dir->key, *dir);
  return result;
}

std::wstring setup_inf_file::dirid_folder(std::int32_t dirid) {
  for (const auto& d : dirids)
    if (d.dirid == dirid) return d.folder;
  return {};
}

}  // namespace tessel::windows
