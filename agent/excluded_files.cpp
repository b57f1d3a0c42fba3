#include "agent/excluded_files.hpp"

#include <algorithm>
#include <vector>

#include "common/disk/volume_paths.hpp"
#include "platform/errors.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/files/pending_renames.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace agent {

namespace files = platform::files;
using tessel::TRACE_LOG_LEVEL_ALWAYS;
using tessel::TRACE_LOG_LEVEL_WARNING;

namespace {

constexpr platform::DWORD directory_attribute = 0x10, reparse_attribute = 0x400, normal_attribute = 0x80;

bool delay_delete(const std::wstring& path) {
  return files::MoveFileExW(path, L"", files::MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
}

// The files and folders below a folder; the contents of a link are never
// walked (the link itself is a folder entry to remove).
void collect(const std::wstring& folder, wchar_t separator, std::vector<std::wstring>& found_files,
             std::vector<std::wstring>& found_folders) {
  std::vector<files::file_status> entries;
  if (files::list(folder, entries) != 0) return;
  for (const auto& e : entries) {
    const std::wstring path = folder + separator + e.name;
    if (!(e.attributes & directory_attribute)) {
      found_files.push_back(path);
    } else {
      found_folders.push_back(path);
      if (!(e.attributes & reparse_attribute)) collect(path, separator, found_files, found_folders);
    }
  }
}

bool remove_one(const std::wstring& path) {
  files::set_attributes(path, normal_attribute);
  return files::remove_tree(path) == 0;
}

}  // namespace

void remove_excluded_files(const std::wstring& volume_path, const std::wstring& file_system) {
  if (file_system.empty() || volume_path.empty()) return;
  // A volume of the disk table takes backslashes; a native root (a volume
  // mounted here) slashes.
  const wchar_t separator = files::is_volume_path(volume_path) ? L'\\' : L'/';
  std::wstring root = volume_path;
  if (root.back() != L'\\' && root.back() != L'/') root += separator;
  const std::wstring list_path = root + L".excluded";
  files::file_status list_status;
  if (files::status(list_path, list_status) != 0) return;
  std::string bytes;
  if (platform::DWORD e = files::read_file(list_path, bytes, 16u << 20))
    throw std::runtime_error("the list " + tessel::to_utf8(list_path) + " cannot be read (" + std::to_string(e) + ")");
  const std::wstring text = tessel::from_utf8(bytes);
  std::vector<std::wstring> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find_first_of(L"\r\n", begin);
    if (end == std::wstring::npos) end = text.size();
    if (end > begin) lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  for (const auto& raw : lines) {
    const std::wstring entry = tessel::trim_right(tessel::trim_left(raw));
    if (entry.empty()) continue;
    // Entries are relative to the root, with or without their leading
    // separator.
    auto relative = disk::excluded_item_path(entry[0] == L'\\' || entry[0] == L'/' ? entry : L"\\" + entry);
    if (!relative) {
      trace_log_located(TRACE_LOG_LEVEL_WARNING, L"Refused excluded entry (%s): it leaves the volume.", entry.c_str());
      continue;
    }
    std::wstring inside = relative->substr(1);
    if (separator != L'\\') std::replace(inside.begin(), inside.end(), L'\\', separator);
    const std::wstring target = root + inside;
    files::file_status s;
    if (files::status(target, s) != 0) continue;
    if ((s.attributes & directory_attribute) && !(s.attributes & reparse_attribute)) {
      trace_log_located(TRACE_LOG_LEVEL_WARNING, L"Remove subfolders and files from excluded folder (%s).",
                        target.c_str());
      std::vector<std::wstring> found_files, found_folders;
      collect(target, separator, found_files, found_folders);
      for (const auto& f : found_files)
        if (!remove_one(f)) delay_delete(f);
      std::stable_sort(found_folders.begin(), found_folders.end(),
                       [](const std::wstring& a, const std::wstring& b) { return a.size() > b.size(); });
      for (const auto& f : found_folders)
        if (!remove_one(f)) delay_delete(f);
    }
    if (remove_one(target)) {
      trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Excluded file (%s) was removed.", target.c_str());
    } else if (delay_delete(target)) {
      trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Will remove excluded file (%s) until next reboot.", target.c_str());
    } else {
      trace_log_located(TRACE_LOG_LEVEL_WARNING, L"Unable to remove excluded file (%s).", target.c_str());
    }
  }
  if (!remove_one(list_path)) delay_delete(list_path);
}

}  // namespace agent
