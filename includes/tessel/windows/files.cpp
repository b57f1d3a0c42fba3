#include "tessel/windows/files.hpp"
#include "platform/hex.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <cerrno>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/file_system.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/host/restart.hpp"
#include "platform/host/volumes.hpp"
#include "platform/utf.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"

namespace tessel::windows {

namespace fs = std::filesystem;

namespace {

fs::path native(const std::wstring& path) { return fs::path(platform::wide_to_utf8(path)); }
std::wstring wide(const fs::path& path) { return platform::utf8_to_wide(path.string()); }

std::string random_hex(std::size_t bytes_count) {
  unsigned char buf[16] = {};
  if (RAND_bytes(buf, static_cast<int>(bytes_count)) != 1) {
    // Fall back to a weaker source; names are still created exclusively.
    std::random_device rd;
    for (std::size_t i = 0; i < bytes_count; ++i) buf[i] = static_cast<unsigned char>(rd());
  }
  return platform::hex_string(buf, bytes_count);
}

// Creates the file exclusively; false (with the last error) when it cannot.
bool create_new_file(const fs::path& path) {
  int err = platform::create_new_file(path, 0600);
  if (err != 0) {
    errno = err;
    platform::set_last_error_from_errno();
    return false;
  }
  return true;
}

// A new file or folder "<16 hex digits>.tmp" in the Temp folder beside the
// program, which is created with its parents first (raising when it cannot).
std::wstring new_in_program_temp(bool folder) {
  fs::path temp = native(get_module_folder()) / "Temp";
  fs::create_directories(temp);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = temp / (random_hex(8) + ".tmp");
    int err = folder ? platform::make_directory(candidate, 0700) : create_new_file(candidate) ? 0 : errno;
    if (err == 0) return wide(candidate);
    if (err != EEXIST) {
      errno = err;
      platform::set_last_error_from_errno();
      return {};
    }
  }
  platform::SetLastError(platform::ERROR_FILE_EXISTS);
  return {};
}

bool wildcard_match(const wchar_t* pattern, const wchar_t* name) {
  const wchar_t *star = nullptr, *resume = nullptr;
  while (*name) {
    if (*pattern == L'*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == L'?' || (*pattern && std::towlower(*pattern) == std::towlower(*name))) {
      ++pattern;
      ++name;
    } else if (star) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == L'*') ++pattern;
  return *pattern == 0;
}

struct entry {
  fs::path path;
  std::wstring name;
  bool folder;  // a real folder, not a link to one
  bool link_to_folder;
};

// The entries of a folder in name order without regard to case (the order
// NTFS lists them in); empty when it is no folder.
std::vector<entry> list(const fs::path& folder) {
  std::vector<entry> entries;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    auto link = it->symlink_status(e2);
    bool is_link = fs::is_symlink(link);
    entries.push_back({it->path(), platform::utf8_to_wide(it->path().filename().string()),
                       !is_link && fs::is_directory(link), is_link && fs::is_directory(it->path(), e2)});
  }
  std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) {
    std::wstring x = a.name, y = b.name;
    to_upper(x);
    to_upper(y);
    return x != y ? x < y : a.name < b.name;
  });
  return entries;
}

}  // namespace

std::wstring get_temp_file_name(const std::wstring& prefix, const std::wstring& folder) {
  if (is_winpe()) return new_in_program_temp(false);
  if (folder.empty() || folder.size() > 245) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return {};
  }
  std::wstring head = prefix.substr(0, 3);
  unsigned start = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&start), sizeof start);
  for (unsigned i = 0; i < 0xFFFF; ++i) {
    unsigned unique = (start + i) % 0xFFFF + 1;  // 1 to 0xFFFF
    fs::path candidate = native(folder) / platform::wide_to_utf8(wformat(L"%s%X.tmp", head, unique));
    if (create_new_file(candidate)) return wide(candidate);
    if (platform::GetLastError() != platform::ERROR_ALREADY_EXISTS) return {};
  }
  platform::SetLastError(platform::ERROR_FILE_EXISTS);
  return {};
}

std::wstring get_temp_folder_name(const std::wstring& prefix, const std::wstring& folder) {
  if (is_winpe()) return new_in_program_temp(true);
  std::wstring name = get_temp_file_name(prefix, folder);
  if (name.empty()) return {};
  fs::path path = native(name);
  int err = platform::remove_file(path);
  if (err == 0) err = platform::make_directory(path, 0700);
  if (err != 0) {
    errno = err;
    platform::set_last_error_from_errno();
    return {};
  }
  return name;
}

std::wstring get_temp_folder_name(const std::wstring& prefix) { return get_temp_folder_name(prefix, get_temp_folder()); }

std::wstring get_volume_path_name(const std::wstring& path) {
  std::wstring volume;
  if (!platform::GetVolumePathNameW(path, volume)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"GetVolumePathNameW(%s) error. (%d)", path, platform::GetLastError());
    return {};
  }
  return volume;
}

std::wstring get_volume_name_for_mount_point(const std::wstring& mount_point) {
  std::wstring point = mount_point;
  if (!point.empty() && point.back() != L'/') point += L'/';
  std::wstring volume;
  if (point.empty()) platform::SetLastError(platform::ERROR_INVALID_NAME);
  if (point.empty() || !platform::GetVolumeNameForVolumeMountPointW(point, volume)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"GetVolumeNameForVolumeMountPointW(%s) error. (%d)", mount_point,
                      platform::GetLastError());
    return {};
  }
  return volume;
}

std::vector<std::wstring> get_folders(const std::wstring& folder, bool recursive) {
  std::vector<std::wstring> result;
  for (const auto& e : list(native(folder))) {
    if (!e.folder) continue;
    result.push_back(wide(e.path));
    if (recursive) {
      auto deeper = get_folders(wide(e.path), true);
      result.insert(result.end(), deeper.begin(), deeper.end());
    }
  }
  return result;
}

std::vector<std::wstring> get_files(const std::wstring& folder, const std::wstring& pattern, bool recursive) {
  std::vector<std::wstring> result;
  const std::wstring match = pattern == L"*.*" ? L"*" : pattern;
  auto entries = list(native(folder));
  for (const auto& e : entries)
    if (!e.folder && !e.link_to_folder && wildcard_match(match.c_str(), e.name.c_str())) result.push_back(wide(e.path));
  if (recursive) {
    for (const auto& sub : get_folders(folder, false)) {
      auto deeper = get_files(sub, pattern, true);
      result.insert(result.end(), deeper.begin(), deeper.end());
    }
  }
  return result;
}

namespace {

// copy_directory where either side lies on a volume of the disk table: the
// file layer reads and writes both.
bool copy_directory_by_file_layer(const std::wstring& source, const std::wstring& destination) {
  namespace pf = platform::files;
  constexpr platform::DWORD directory = 0x10;
  pf::file_status st;
  if (pf::status(source, st) != platform::ERROR_SUCCESS || !(st.attributes & directory)) {
    std::cerr << "Source directory " << to_utf8(source) << " does not exist or is not a directory." << std::endl;
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Source directory %s does not exist or is not a directory.", source);
    return false;
  }
  if (platform::DWORD e = pf::create_folder(destination); e != platform::ERROR_SUCCESS) {
    std::cerr << "Unable to create destination directory " << to_utf8(destination) << std::endl;
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Unable to create destination directory %s (%d)", destination, e);
    return false;
  }
  std::vector<pf::file_status> entries;
  if (platform::DWORD e = pf::list(source, entries); e != platform::ERROR_SUCCESS) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Cannot list %s (%d)", source, e);
    return false;
  }
  for (const auto& entry : entries) {
    auto join = [](const std::wstring& folder, const std::wstring& name) {
      const wchar_t separator = platform::files::is_volume_path(folder) ? L'\\' : L'/';
      return !folder.empty() && (folder.back() == L'\\' || folder.back() == L'/') ? folder + name
                                                                               : folder + separator + name;
    };
    const std::wstring from = join(source, entry.name), to = join(destination, entry.name);
    if (entry.attributes & directory) {
      if (!copy_directory_by_file_layer(from, to)) return false;
    } else if (platform::DWORD e = pf::copy_file(from, to); e != platform::ERROR_SUCCESS) {
      std::cerr << "Cannot copy " << to_utf8(from) << std::endl;
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Cannot copy %s to %s (%d)", from, to, e);
      return false;
    }
  }
  return true;
}

}  // namespace

bool copy_directory(const std::wstring& source, const std::wstring& destination) {
  if (platform::files::is_volume_path(source) || platform::files::is_volume_path(destination))
    return copy_directory_by_file_layer(source, destination);
  try {
    fs::path from = native(source), to = native(destination);
    if (!fs::exists(from) || !fs::is_directory(from)) {
      std::cerr << "Source directory " << to_utf8(source) << " does not exist or is not a directory." << std::endl;
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Source directory %s does not exist or is not a directory.", source);
      return false;
    }
    if (fs::exists(fs::symlink_status(to))) {
      std::clog << "Destination directory " << to_utf8(destination) << " already exists." << std::endl;
      trace_log_located(TRACE_LOG_LEVEL_INFO, L"Destination directory %s already exists.", destination);
    } else {
      std::error_code ec;
      fs::create_directories(to, ec);
      if (ec || !fs::is_directory(to)) {
        std::cerr << "Unable to create destination directory " << to_utf8(destination) << std::endl;
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Unable to create destination directory %s", destination);
        return false;
      }
    }
    for (fs::directory_iterator it(from), end; it != end; ++it) {
      fs::path target = to / it->path().filename();
      auto status = it->symlink_status();
      if (fs::is_directory(status)) {
        if (!copy_directory(wide(it->path()), wide(target))) return false;
      } else if (fs::is_symlink(status)) {
        if (fs::exists(fs::symlink_status(target))) fs::remove(target);
        fs::copy_symlink(it->path(), target);
      } else {
        fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing);
      }
    }
    return true;
  } catch (const fs::filesystem_error& e) {
    std::cerr << e.what() << std::endl;
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%S", std::string(e.what()));
    return false;
  }
}

std::wstring read_utf8_text_file(const std::wstring& path) {
  std::string bytes;
  if (!read_binary_file(path, bytes)) return {};
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) text.push_back(bytes[i]);
  return platform::utf8_to_wide(text);
}

std::string read_binary_file(const std::wstring& path) {
  std::string buffer;
  read_binary_file(path, buffer);
  return buffer;
}

bool read_binary_file(const std::wstring& path, std::string& buffer) {
  int err = platform::read_whole_file(native(path), buffer);
  if (err == 0) return true;
  // Opening a folder as a file is refused as access denied.
  if (err == EISDIR) platform::SetLastError(platform::ERROR_ACCESS_DENIED);
  else {
    errno = err;
    platform::set_last_error_from_errno();
  }
  return false;
}

bool write_file(const std::wstring& path, const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  int err = platform::write_whole_file(native(path), out, 0666);
  if (err != 0) {
    errno = err;
    platform::set_last_error_from_errno();
    return false;
  }
  return true;
}

void move_file_replace(const std::wstring& source, const std::wstring& target) {
  fs::path from = native(source), to = native(target);
  if (fs::exists(fs::symlink_status(from)))
    fs::rename(from, to);  // replaces an existing target file in one step
  else
    fs::remove(to);
}

std::uint64_t to_file_time(const boost::posix_time::ptime& time) {
  if (time.is_special()) return 0;
  const boost::posix_time::ptime epoch(boost::gregorian::date(1601, 1, 1));
  if (time < epoch) return 0;
  return static_cast<std::uint64_t>((time - epoch).total_microseconds()) * 10;
}

bool shutdown_system(const std::wstring& message, std::uint32_t timeout_seconds) {
  enable_privilege(L"SeShutdownPrivilege");
  for (int retry = 0;;) {
    if (platform::InitiateSystemShutdownW(message, timeout_seconds, true, true)) return true;
    platform::DWORD error = platform::GetLastError();
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"InitiateSystemShutdown failed (%d).", error);
    if (error == platform::ERROR_NOT_READY && retry < 10) {
      ++retry;
      trace_log(TRACE_LOG_LEVEL_WARNING, L"Retry the call after 15 seconds.(%d)", retry);
      platform::current_clock().sleep_ms(15000);
      continue;
    }
    platform::SetLastError(error);
    return false;
  }
}

}  // namespace tessel::windows
