#include "platform/files/file_layer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "platform/disks/volume_files.hpp"
#include "platform/durable_file.hpp"
#include "platform/errors.hpp"
#include "platform/file_system.hpp"
#include "platform/files/file_attributes.hpp"
#include "platform/process/child_process.hpp"
#include "platform/utf.hpp"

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

// ---- FAT through mtools ------------------------------------------------

std::string mtools_image(const disks::volume_slice& slice) {
  return slice.backing.string() + "@@" + std::to_string(slice.offset);
}

std::wstring mtools_path(const std::wstring& relative) {
  std::wstring out = L"::";
  for (wchar_t c : relative) out += c == L'\\' ? L'/' : c;
  return out;
}

// Runs an mtools program on the volume: its exit code, or -1 when it could
// not be started; its standard output in out.
int mtool(const disks::volume_slice& slice, const wchar_t* program, std::vector<std::wstring> arguments,
          std::string* out = nullptr) {
  std::vector<std::wstring> argv{program, L"-i", utf8_to_wide(mtools_image(slice))};
  for (auto& a : arguments) argv.push_back(std::move(a));
  process::spawn_options options;
  options.capture_stdout = true;
  // No user configuration, no check of the geometry against a drive,
  // names in UTF-8.
  options.environment = {"MTOOLSRC=/dev/null", "MTOOLS_SKIP_CHECK=1", "LC_ALL=C.UTF-8"};
  process::child_process child;
  if (child.spawn(argv, options) != ERROR_SUCCESS) return -1;
  std::string text;
  std::vector<char> chunk(1 << 20);
  char* buf = chunk.data();
  const std::size_t size = chunk.size();
  while (true) {
    long n = child.read_available(buf, size);
    if (n < 0) break;
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (child.has_exited()) {
      while ((n = child.read_available(buf, size)) > 0) text.append(buf, static_cast<std::size_t>(n));
      break;
    }
    // The pipe holds little: come back soon, so the writer is not held up.
    ::usleep(50);
  }
  child.wait();
  if (out) *out = std::move(text);
  return static_cast<int>(child.exit_code());
}

bool same_name(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
  return true;
}

std::wstring parent_of(const std::wstring& relative) {
  auto slash = relative.find_last_of(L'\\');
  return slash == 0 || slash == std::wstring::npos ? L"\\" : relative.substr(0, slash);
}
std::wstring leaf_of(const std::wstring& relative) { return relative.substr(relative.find_last_of(L'\\') + 1); }

DWORD fat_list(const on_volume& v, const std::wstring& folder, std::vector<file_status>& entries) {
  std::string text;
  std::wstring where = mtools_path(folder);
  if (where.back() != L'/') where += L'/';
  if (mtool(v.slice, L"mdir", {L"-a", L"-b", where}, &text) != 0) return ERROR_PATH_NOT_FOUND;
  entries.clear();
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.empty()) continue;
    file_status s;
    if (line.back() == '/') {
      line.pop_back();
      s.attributes = file_attribute::directory;
    }
    std::wstring name = utf8_to_wide(line.substr(line.find_last_of('/') + 1));
    if (name.empty() || name == L"." || name == L"..") continue;
    s.name = name;
    entries.push_back(std::move(s));
  }
  // A file named as a folder answers with itself.
  if (entries.size() == 1 && !(entries[0].attributes & file_attribute::directory) && folder != L"\\" &&
      same_name(entries[0].name, leaf_of(folder)) && text.find(wide_to_utf8(where)) == std::string::npos)
    return ERROR_DIRECTORY;
  return ERROR_SUCCESS;
}

DWORD fat_attributes(const on_volume& v, const std::wstring& relative, DWORD& attributes) {
  std::string text;
  if (mtool(v.slice, L"mattrib", {mtools_path(relative)}, &text) != 0) return ERROR_FILE_NOT_FOUND;
  std::string flags = text.substr(0, text.find("::"));
  attributes = 0;
  if (flags.find('R') != std::string::npos) attributes |= file_attribute::readonly;
  if (flags.find('H') != std::string::npos) attributes |= file_attribute::hidden;
  if (flags.find('S') != std::string::npos) attributes |= file_attribute::system;
  if (flags.find('A') != std::string::npos) attributes |= file_attribute::archive;
  return ERROR_SUCCESS;
}

DWORD fat_status(const on_volume& v, file_status& out) {
  if (v.relative == L"\\") {
    out = {file_attribute::directory, 0, L""};
    return ERROR_SUCCESS;
  }
  std::vector<file_status> entries;
  if (DWORD e = fat_list(v, parent_of(v.relative), entries)) return e == ERROR_DIRECTORY ? ERROR_PATH_NOT_FOUND : e;
  std::wstring leaf = leaf_of(v.relative);
  for (auto& e : entries) {
    if (!same_name(e.name, leaf)) continue;
    out = e;
    DWORD attributes = 0;
    if (fat_attributes(v, v.relative, attributes) == ERROR_SUCCESS) out.attributes |= attributes;
    if (!out.attributes) out.attributes = file_attribute::normal;
    return ERROR_SUCCESS;
  }
  return ERROR_FILE_NOT_FOUND;
}

DWORD fat_read(const on_volume& v, std::string& bytes, std::uint64_t max_bytes) {
  // mtype without conversion hands the bytes over a pipe.
  if (mtool(v.slice, L"mtype", {mtools_path(v.relative)}, &bytes) != 0) {
    bytes.clear();
    // Why it could not be read: missing, a folder, or unreadable.
    file_status s;
    if (DWORD e = fat_status(v, s)) return e;
    return (s.attributes & file_attribute::directory) ? ERROR_ACCESS_DENIED : ERROR_READ_FAULT;
  }
  if (bytes.size() > max_bytes) {
    bytes.clear();
    return ERROR_FILE_TOO_LARGE;
  }
  return ERROR_SUCCESS;
}

DWORD fat_put(const on_volume& v, const std::wstring& relative, const std::string& bytes) {
  // mcopy reads the bytes from a memory file of this process, by its /proc name.
  int fd = ::memfd_create("velmor-fat", MFD_CLOEXEC);
  if (fd < 0) return win32_from_errno(errno);
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_at_end{fd};
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ERROR_WRITE_FAULT;
    done += static_cast<std::size_t>(n);
  }
  std::wstring source = L"/proc/" + std::to_wstring(::getpid()) + L"/fd/" + std::to_wstring(fd);
  if (mtool(v.slice, L"mcopy", {L"-n", L"-o", L"-D", L"o", source, mtools_path(relative)}) != 0)
    return ERROR_WRITE_FAULT;
  return ERROR_SUCCESS;
}

DWORD fat_rename(const on_volume& v, const std::wstring& from, const std::wstring& to) {
  on_volume probe;
  probe.slice = v.slice;
  probe.relative = from;
  file_status s;
  if (DWORD e = fat_status(probe, s)) return e;
  probe.relative = to;
  file_status there;
  if (fat_status(probe, there) == ERROR_SUCCESS) {
    if (there.attributes & file_attribute::directory) return ERROR_ACCESS_DENIED;
    // A read-only file of the new name is replaced, as a rename would.
    if (there.attributes & file_attribute::readonly) mtool(v.slice, L"mattrib", {L"-r", mtools_path(to)});
  }
  if (mtool(v.slice, L"mren", {L"-D", L"o", mtools_path(from), mtools_path(to)}) != 0) return ERROR_WRITE_FAULT;
  return ERROR_SUCCESS;
}

// ---- the calls ---------------------------------------------------------

DWORD native_error() { return win32_from_errno(errno); }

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
    out.name = native(path).filename().wstring();
    out.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
    out.attributes = GetFileAttributesW(path.c_str());
    return out.attributes == INVALID_FILE_ATTRIBUTES ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
  }
  on_volume v;
  DWORD error = 0;
  if (!take(path, false, v, error)) return error;
  if (!is_ntfs(v.slice)) return fat_status(v, out);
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
      if (status(it->path().wstring(), s) == ERROR_SUCCESS) entries.push_back(std::move(s));
    }
    return ERROR_SUCCESS;
  }
  on_volume v;
  DWORD error = 0;
  if (!take(folder, false, v, error)) return error;
  if (!is_ntfs(v.slice)) return fat_list(v, v.relative, entries);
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
  if (!is_ntfs(v.slice)) return fat_read(v, bytes, max_bytes);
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
    // A folder of that name is not replaced (a rename would move the file into it).
    std::string listing;
    if (mtool(v.slice, L"mdir", {L"-a", L"-b", mtools_path(v.relative)}, &listing) == 0) {
      while (!listing.empty() && (listing.back() == '\n' || listing.back() == '\r')) listing.pop_back();
      if (!same_name(utf8_to_wide(listing), mtools_path(v.relative))) return ERROR_ACCESS_DENIED;
    }
    if (DWORD e = fat_put(v, temporary, bytes)) {
      mtool(v.slice, L"mdel", {mtools_path(temporary)});
      return e;
    }
    // The new data goes over the old name in one rename; a folder or a
    // read-only file of that name is looked at only when that fails.
    if (mtool(v.slice, L"mren", {L"-D", L"o", mtools_path(temporary), mtools_path(v.relative)}) != 0) {
      DWORD e = fat_rename(v, temporary, v.relative);
      if (e) mtool(v.slice, L"mdel", {mtools_path(temporary)});
      return e;
    }
    return ERROR_SUCCESS;
  }
  auto files = disks::volume_files::open_for_writing(v.device, error);
  if (!files) return error;
  disks::volume_file there;
  if (files->find(v.relative, there) == ERROR_SUCCESS && (there.attributes & disks::FILE_ATTRIBUTE_DIRECTORY))
    return ERROR_ACCESS_DENIED;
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
    return fat_rename(v, v.relative, w.relative);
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
    file_status s;
    if (DWORD e = fat_status(v, s)) return e;
    bool folder = s.attributes & file_attribute::directory;
    if (s.attributes & file_attribute::readonly) mtool(v.slice, L"mattrib", {L"-r", mtools_path(v.relative)});
    if (mtool(v.slice, folder ? L"mdeltree" : L"mdel", {mtools_path(v.relative)}) != 0) return ERROR_WRITE_FAULT;
    return ERROR_SUCCESS;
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
    return mtool(v.slice, L"mmd", {mtools_path(v.relative)}) == 0 ? ERROR_SUCCESS : ERROR_CANNOT_MAKE;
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
    file_status s;
    if (DWORD e = fat_status(v, s)) return e;
    auto flag = [&](DWORD bit, wchar_t letter) {
      return std::wstring(attributes & bit ? L"+" : L"-") + letter;
    };
    if (mtool(v.slice, L"mattrib",
              {flag(file_attribute::readonly, L'r'), flag(file_attribute::hidden, L'h'),
               flag(file_attribute::system, L's'), flag(file_attribute::archive, L'a'), mtools_path(v.relative)}) != 0)
      return ERROR_WRITE_FAULT;
    return ERROR_SUCCESS;
  }
  auto files = disks::volume_files::open_for_writing(v.device, error);
  if (!files) return error;
  return files->set_attributes(v.relative, attributes & settable);
}

}  // namespace platform::files
