#include "platform/files/file_layer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/disks/disk_bytes.hpp"
#include "platform/disks/volume_files.hpp"
#include "platform/durable_file.hpp"
#include "platform/errors.hpp"
#include "platform/file_system.hpp"
#include "platform/files/fat_volume.hpp"
#include "platform/files/file_attributes.hpp"
#include "platform/utf.hpp"
#include "platform/host_path.hpp"

namespace platform::files {

namespace fs = std::filesystem;
using disks::volume_files;

namespace {

constexpr DWORD settable = file_attribute::readonly | file_attribute::hidden | file_attribute::system |
                           file_attribute::archive;

fs::path native(const std::wstring& path) { return fs::path(wide_to_utf8(path)); }

// A volume path: the device, the path on it (from "\"), and the volume's
// lock held for the call.
struct on_volume {
  std::wstring device, relative;
  disks::volume_slice slice;
  int lock_fd = -1;
  ~on_volume() {
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

bool split(const std::wstring& path, std::wstring& device, std::wstring& relative) {
  if (path.empty() || path[0] == L'/') return false;
  if (!disks::split_volume_path(path, device, relative)) return false;
  // Folded separators: "E:\a\\b\" is "\a\b".
  std::wstring clean;
  for (wchar_t c : relative) {
    if (c == L'/') c = L'\\';
    if (c == L'\\' && !clean.empty() && clean.back() == L'\\') continue;
    clean += c;
  }
  if (clean.size() > 1 && clean.back() == L'\\') clean.pop_back();
  relative = clean.empty() ? L"\\" : clean;
  return true;
}

// Opens a volume path for one call; false with the error.
bool take(const std::wstring& path, bool exclusive, on_volume& v, DWORD& error) {
  if (!split(path, v.device, v.relative)) {
    error = ERROR_BAD_PATHNAME;
    return false;
  }
  v.lock_fd = disks::lock_volume(v.device, exclusive, v.slice, error);
  // A drive or volume that no volume answers: its path is not there.
  if (v.lock_fd < 0 && error == ERROR_FILE_NOT_FOUND) error = ERROR_PATH_NOT_FOUND;
  return v.lock_fd >= 0;
}

// The first bytes of the volume tell NTFS from FAT.
bool is_ntfs(const disks::volume_slice& slice) {
  DWORD error = 0;
  auto io = disks::backing_io::open(slice.backing, slice.format, false, error);
  if (!io) return false;
  char boot[11] = {};
  std::size_t got = 0;
  return io->read(slice.offset, boot, sizeof boot, got) == ERROR_SUCCESS && got == sizeof boot &&
         std::memcmp(boot + 3, "NTFS    ", 8) == 0;
}

// ---- FAT ---------------------------------------------------------------

// The FAT volume of a path taken for the call.
std::unique_ptr<fat_volume> fat_of(const on_volume& v, bool writable, DWORD& error) {
  return fat_volume::open(v.slice, writable, error);
}

// ---- the calls ---------------------------------------------------------

DWORD native_error() { return win32_from_errno(errno); }

// Whether name is a temporary that temporary_name gave for leaf:
// "<leaf>.<digits>-<digits>.tmp", letter case ignored.
bool temporary_of(const std::wstring& name, const std::wstring& leaf) {
  const std::wstring folded = disks::fold_name(name), base = disks::fold_name(leaf) + L".";
  if (folded.size() < base.size() + 7 || folded.compare(0, base.size(), base) != 0 ||
      folded.compare(folded.size() - 4, 4, L".tmp") != 0)
    return false;
  const std::wstring middle = folded.substr(base.size(), folded.size() - base.size() - 4);
  const auto dash = middle.find(L'-');
  auto digits = [](const std::wstring& t) {
    return !t.empty() && t.find_first_not_of(L"0123456789") == std::wstring::npos;
  };
  return dash != std::wstring::npos && digits(middle.substr(0, dash)) && digits(middle.substr(dash + 1));
}

// The temporaries of a file that writers killed between writing one and
// renaming it over the file left beside it. Both steps run under the
// volume's lock, which the caller holds: any found now is such a one.
void remove_left_temporaries(volume_files& files, const std::wstring& relative) {
  const auto slash = relative.find_last_of(L'\\');
  const std::wstring folder = slash == 0 ? L"\\" : relative.substr(0, slash), leaf = relative.substr(slash + 1);
  std::vector<disks::volume_file> entries;
  if (files.list(folder, entries) != ERROR_SUCCESS) return;
  for (const auto& e : entries)
    if (!(e.attributes & disks::FILE_ATTRIBUTE_DIRECTORY) && temporary_of(e.name, leaf))
      files.remove((folder == L"\\" ? L"" : folder) + L"\\" + e.name);
}

std::atomic<unsigned> temporary_counter{0};

}  // namespace

bool is_volume_path(const std::wstring& path) {
  std::wstring device, relative;
  return split(path, device, relative);
}

std::wstring temporary_name(const std::wstring& path) {
  return path + L"." + std::to_wstring(::getpid()) + L"-" + std::to_wstring(temporary_counter++) + L".tmp";
}

DWORD status(const std::wstring& path, file_status& out) {
  if (!is_volume_path(path)) {
    struct stat st {};
    if (::stat(native(path).c_str(), &st) != 0) return native_error();
    out.name = platform::wide_name(native(path).filename());
    out.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
    out.attributes = GetFileAttributesW(path.c_str());
    return out.attributes == INVALID_FILE_ATTRIBUTES ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
  }
  on_volume v;
  DWORD error = 0;
  if (!take(path, false, v, error)) return error;
  if (!is_ntfs(v.slice)) {
    auto fat = fat_of(v, false, error);
    return fat ? fat->status(v.relative, out) : error;
  }
  auto files = disks::volume_files::open(v.device, error);
  if (!files) return error;
  disks::volume_file f;
  if (DWORD e = files->find(v.relative, f)) return e;
  out = {f.attributes, f.size, f.name};
  return ERROR_SUCCESS;
}

DWORD list(const std::wstring& folder, std::vector<file_status>& entries) {
  entries.clear();
  if (!is_volume_path(folder)) {
    std::error_code ec;
    auto it = fs::directory_iterator(native(folder), ec);
    if (ec) return ec.value() == ENOTDIR ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return win32_from_errno(ec.value());
      file_status s;
      if (status(platform::wide_name(it->path()), s) == ERROR_SUCCESS) entries.push_back(std::move(s));
    }
    return ERROR_SUCCESS;
  }
  on_volume v;
  DWORD error = 0;
  if (!take(folder, false, v, error)) return error;
  if (!is_ntfs(v.slice)) {
    auto fat = fat_of(v, false, error);
    return fat ? fat->list(v.relative, entries) : error;
  }
  auto files = disks::volume_files::open(v.device, error);
  if (!files) return error;
  std::vector<disks::volume_file> found;
  if (DWORD e = files->list(v.relative, found)) return e;
  for (auto& f : found) entries.push_back({f.attributes, f.size, f.name});
  return ERROR_SUCCESS;
}

DWORD read_file(const std::wstring& path, std::string& bytes, std::uint64_t max_bytes) {
  bytes.clear();
  if (!is_volume_path(path)) {
    std::error_code ec;
    auto size = fs::file_size(native(path), ec);
    if (ec) return ec.value() == EISDIR ? ERROR_ACCESS_DENIED : win32_from_errno(ec.value());
    if (size > max_bytes) return ERROR_FILE_TOO_LARGE;
    int e = read_whole_file(native(path), bytes);
    return e ? win32_from_errno(e) : ERROR_SUCCESS;
  }
  on_volume v;
  DWORD error = 0;
  if (!take(path, false, v, error)) return error;
  if (!is_ntfs(v.slice)) {
    auto fat = fat_of(v, false, error);
    return fat ? fat->read(v.relative, bytes, max_bytes) : error;
  }
  auto files = disks::volume_files::open(v.device, error);
  if (!files) return error;
  disks::volume_file f;
  if (DWORD e = files->find(v.relative, f)) return e;
  if (f.attributes & disks::FILE_ATTRIBUTE_DIRECTORY) return ERROR_ACCESS_DENIED;
  return files->read_file(v.relative, bytes, max_bytes);
}

DWORD replace_file(const std::wstring& path, const std::string& bytes, unsigned permissions) {
  if (!is_volume_path(path)) {
    if (!replace_file_contents(native(path), bytes, replace_options{{}, permissions, true}))
      return errno ? native_error() : ERROR_WRITE_FAULT;
    return ERROR_SUCCESS;
  }
  on_volume v;
  DWORD error = 0;
  if (!split(path, v.device, v.relative)) return ERROR_BAD_PATHNAME;
  if (v.relative == L"\\") return ERROR_ACCESS_DENIED;
  std::wstring temporary = temporary_name(v.relative);
  auto slice = disks::resolve_volume_device(v.device);
  if (!slice) return ERROR_PATH_NOT_FOUND;
  if (!is_ntfs(*slice)) {
    if (!take(path, true, v, error)) return error;
    auto fat = fat_of(v, true, error);
    return fat ? fat->replace(v.relative, bytes) : error;
  }
  auto files = disks::volume_files::open_for_writing(v.device, error);
  if (!files) return error;
  disks::volume_file there;
  if (files->find(v.relative, there) == ERROR_SUCCESS && (there.attributes & disks::FILE_ATTRIBUTE_DIRECTORY))
    return ERROR_ACCESS_DENIED;
  remove_left_temporaries(*files, v.relative);
  if (DWORD e = files->write_file(temporary, bytes)) {
    files->remove(temporary);
    return e;
  }
  if (DWORD e = files->rename(temporary, v.relative)) {
    files->remove(temporary);
    return e;
  }
  return ERROR_SUCCESS;
}

DWORD copy_file(const std::wstring& from, const std::wstring& to) {
  std::string bytes;
  if (DWORD e = read_file(from, bytes)) return e;
  return replace_file(to, bytes);
}

DWORD rename(const std::wstring& from, const std::wstring& to) {
  bool volume_from = is_volume_path(from), volume_to = is_volume_path(to);
  if (!volume_from && !volume_to) {
    if (::rename(native(from).c_str(), native(to).c_str()) != 0) return native_error();
    return ERROR_SUCCESS;
  }
  on_volume v, w;
  if (!volume_from || !volume_to || !split(from, v.device, v.relative) || !split(to, w.device, w.relative))
    return ERROR_NOT_SAME_DEVICE;
  auto a = disks::resolve_volume_device(v.device), b = disks::resolve_volume_device(w.device);
  if (!a || !b) return ERROR_PATH_NOT_FOUND;
  if (a->backing != b->backing || a->offset != b->offset) return ERROR_NOT_SAME_DEVICE;
  DWORD error = 0;
  if (!is_ntfs(*a)) {
    if (!take(from, true, v, error)) return error;
    auto fat = fat_of(v, true, error);
    return fat ? fat->rename(v.relative, w.relative) : error;
  }
  auto files = disks::volume_files::open_for_writing(v.device, error);
  if (!files) return error;
  return files->rename(v.relative, w.relative);
}

DWORD remove_tree(const std::wstring& path) {
  if (!is_volume_path(path)) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(native(path), ec))) return ERROR_FILE_NOT_FOUND;
    fs::remove_all(native(path), ec);
    return ec ? win32_from_errno(ec.value()) : ERROR_SUCCESS;
  }
  on_volume v;
  DWORD error = 0;
  if (!split(path, v.device, v.relative)) return ERROR_BAD_PATHNAME;
  if (v.relative == L"\\") return ERROR_ACCESS_DENIED;
  auto slice = disks::resolve_volume_device(v.device);
  if (!slice) return ERROR_PATH_NOT_FOUND;
  if (!is_ntfs(*slice)) {
    if (!take(path, true, v, error)) return error;
    auto fat = fat_of(v, true, error);
    return fat ? fat->remove_tree(v.relative) : error;
  }
  auto files = disks::volume_files::open_for_writing(v.device, error);
  if (!files) return error;
  // Depth first: what a folder holds goes before the folder.
  std::function<DWORD(const std::wstring&)> drop = [&](const std::wstring& at) -> DWORD {
    disks::volume_file f;
    if (DWORD e = files->find(at, f)) return e;
    if (f.attributes & disks::FILE_ATTRIBUTE_DIRECTORY) {
      std::vector<disks::volume_file> inside;
      if (DWORD e = files->list(at, inside)) return e;
      for (auto& i : inside)
        if (DWORD e = drop(at + L"\\" + i.name)) return e;
    }
    return files->remove(at);
  };
  return drop(v.relative);
}

DWORD create_folder(const std::wstring& path) {
  file_status s;
  if (status(path, s) == ERROR_SUCCESS)
    return (s.attributes & file_attribute::directory) ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
  if (!is_volume_path(path)) {
    std::error_code ec;
    fs::create_directories(native(path), ec);
    return ec ? win32_from_errno(ec.value()) : ERROR_SUCCESS;
  }
  on_volume v;
  if (!split(path, v.device, v.relative)) return ERROR_BAD_PATHNAME;
  if (v.relative == L"\\") return ERROR_SUCCESS;
  // The parent first, each call holding the volume on its own.
  auto slash = v.relative.find_last_of(L'\\');
  if (slash != 0 && slash != std::wstring::npos) {
    std::wstring parent = path.substr(0, path.size() - (v.relative.size() - slash));
    if (DWORD e = create_folder(parent)) return e;
  }
  auto slice = disks::resolve_volume_device(v.device);
  if (!slice) return ERROR_PATH_NOT_FOUND;
  DWORD error = 0;
  if (!is_ntfs(*slice)) {
    if (!take(path, true, v, error)) return error;
    auto fat = fat_of(v, true, error);
    return fat ? fat->create_folder(v.relative) : error;
  }
  auto files = disks::volume_files::open_for_writing(v.device, error);
  if (!files) return error;
  return files->create_folder(v.relative);
}

DWORD get_attributes(const std::wstring& path, DWORD& attributes) {
  file_status s;
  if (DWORD e = status(path, s)) return e;
  attributes = s.attributes;
  return ERROR_SUCCESS;
}

DWORD set_attributes(const std::wstring& path, DWORD attributes) {
  if (attributes == file_attribute::normal) attributes = 0;
  if (!is_volume_path(path)) {
    if (!SetFileAttributesW(path.c_str(), attributes ? attributes : file_attribute::normal)) return GetLastError();
    return ERROR_SUCCESS;
  }
  on_volume v;
  DWORD error = 0;
  if (!split(path, v.device, v.relative)) return ERROR_BAD_PATHNAME;
  auto slice = disks::resolve_volume_device(v.device);
  if (!slice) return ERROR_PATH_NOT_FOUND;
  if (!is_ntfs(*slice)) {
    if (!take(path, true, v, error)) return error;
    auto fat = fat_of(v, true, error);
    return fat ? fat->set_attributes(v.relative, attributes & settable) : error;
  }
  auto files = disks::volume_files::open_for_writing(v.device, error);
  if (!files) return error;
  return files->set_attributes(v.relative, attributes & settable);
}

}  // namespace platform::files
