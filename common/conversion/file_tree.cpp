#include "common/conversion/file_tree.hpp"

#include <unistd.h>

#include <algorithm>
#include <cwctype>

#include "common/conversion/offline_os_info.hpp"
#include "common/conversion/temp_drive_letter.hpp"
#include "platform/errors.hpp"
#include "platform/files/file_attributes.hpp"
#include "platform/files/file_layer.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace convert {

namespace {

namespace files = platform::files;

bool matches(const wchar_t* pattern, const wchar_t* name) {
  if (*pattern == 0) return *name == 0;
  if (*pattern == L'*') return matches(pattern + 1, name) || (*name && matches(pattern, name + 1));
  if (*name == 0) return false;
  if (*pattern != L'?' && std::towlower(*pattern) != std::towlower(*name)) return false;
  return matches(pattern + 1, name + 1);
}

bool folder_entry(const files::file_status& s) { return (s.attributes & platform::file_attribute::directory) != 0; }

}  // namespace

bool path_exists(const std::wstring& path) {
  files::file_status s;
  return !path.empty() && files::status(path, s) == platform::ERROR_SUCCESS;
}

bool is_folder(const std::wstring& path) {
  files::file_status s;
  return !path.empty() && files::status(path, s) == platform::ERROR_SUCCESS && folder_entry(s);
}

bool copy_tree(const std::wstring& source, const std::wstring& destination) {
  if (!is_folder(source)) {
    trace_log_located(1, L"Source directory %s does not exist or is not a directory.", source);
    return false;
  }
  if (is_folder(destination)) {
    tessel::trace_log(4, L"Destination directory %s already exists.", destination);
  } else if (files::create_folder(destination) != platform::ERROR_SUCCESS) {
    trace_log_located(1, L"Unable to create destination directory %s", destination);
    return false;
  }
  std::vector<files::file_status> entries;
  if (auto e = files::list(source, entries); e != 0) {
    trace_log_located(1, L"Cannot list the folder %s (%u).", source, e);
    return false;
  }
  for (const auto& entry : entries) {
    const std::wstring from = join_path(source, entry.name), to = join_path(destination, entry.name);
    if (folder_entry(entry)) {
      if (!copy_tree(from, to)) return false;
      continue;
    }
    files::file_status there;
    if (files::status(to, there) == 0 && (there.attributes & platform::file_attribute::readonly))
      files::set_attributes(to, platform::file_attribute::normal);
    if (auto e = files::copy_file(from, to); e != 0) {
      trace_log_located(1, L"Cannot copy %s to %s (%u).", from, to, e);
      return false;
    }
  }
  return true;
}

bool remove_tree_normal(const std::wstring& folder) {
  if (!path_exists(folder)) return true;
  for (const auto& file : find_files(folder, L"*", true)) files::set_attributes(file, platform::file_attribute::normal);
  files::remove_tree(folder);
  return !path_exists(folder);
}

std::vector<std::wstring> find_files(const std::wstring& folder, const std::wstring& pattern, bool recursive) {
  std::vector<std::wstring> found, folders;
  std::vector<files::file_status> entries;
  if (files::list(folder, entries) != 0) return found;
  std::sort(entries.begin(), entries.end(), [](const files::file_status& a, const files::file_status& b) {
    std::wstring x = a.name, y = b.name;
    for (auto& c : x) c = static_cast<wchar_t>(std::towlower(c));
    for (auto& c : y) c = static_cast<wchar_t>(std::towlower(c));
    return x < y;
  });
  for (const auto& entry : entries) {
    if (folder_entry(entry))
      folders.push_back(join_path(folder, entry.name));
    else if (matches(pattern.c_str(), entry.name.c_str()))
      found.push_back(join_path(folder, entry.name));
  }
  if (recursive)
    for (const auto& sub : folders) {
      auto inner = find_files(sub, pattern, true);
      found.insert(found.end(), inner.begin(), inner.end());
    }
  return found;
}

std::wstring child_of(const std::wstring& folder, const std::wstring& name) {
  std::vector<files::file_status> entries;
  if (files::list(folder, entries) == 0)
    for (const auto& e : entries)
      if (tessel::iequals(e.name, name)) return join_path(folder, e.name);
  return join_path(folder, name);
}

platform::DWORD write_file(const std::wstring& path, const std::string& bytes) {
  files::set_attributes(path, platform::file_attribute::normal);
  return files::replace_file(path, bytes);
}

void flush_volume(const std::wstring& root) {
  if (root.empty()) return;
  ::sync();
  conversion::dismount_volume(root);
}

}  // namespace convert
