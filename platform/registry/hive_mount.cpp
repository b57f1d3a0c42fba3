#include "platform/registry/hive_mount.hpp"

#include <fcntl.h>
#include <hivex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/disks/disk_table.hpp"
#include "platform/disks/volume_files.hpp"
#include "platform/durable_file.hpp"
#include "platform/file_system.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/hive_template.hpp"
#include "platform/utf.hpp"
#include "platform/host_path.hpp"

namespace platform::registry_detail {

namespace fs = std::filesystem;

namespace {

std::mutex hook_lock;

// The deepest path of keys below a hive's root that Windows creates.
constexpr std::size_t max_key_depth = 512;

// Every key and value reachable from the hive's root, each key entered
// once: a key met again (a subkey list leading back to a key on the way
// or elsewhere in the tree), a path deeper than max_key_depth, a subkey or
// value list the library refuses (an entry outside the hive or not a key,
// a count other than what the list holds) or a value longer than the hive
// make the hive damaged. Walked at load, before anything reads or edits it.
bool whole_tree(hive_h* h, std::uint64_t hive_bytes) {
  const hive_node_h root = hivex_root(h);
  if (!root) return false;
  std::unordered_set<hive_node_h> entered{root};
  std::vector<std::pair<hive_node_h, std::size_t>> todo{{root, 0}};
  while (!todo.empty()) {
    const auto [node, depth] = todo.back();
    todo.pop_back();
    hive_value_h* values = hivex_node_values(h, node);
    if (!values) return false;
    bool sound = true;
    for (std::size_t i = 0; sound && values[i]; ++i) {
      hive_type type;
      std::size_t length = 0;
      sound = hivex_value_type(h, values[i], &type, &length) == 0 && length <= hive_bytes;
      // The data itself is read once, so that a data cell outside the hive
      // or cut short is found now rather than by the edit that reads it.
      if (sound && length > 4) {
        std::size_t got = 0;
        char* data = hivex_value_value(h, values[i], &type, &got);
        sound = data != nullptr;
        std::free(data);
      }
    }
    std::free(values);
    if (!sound) return false;
    hive_node_h* children = hivex_node_children(h, node);
    if (!children) return false;
    for (std::size_t i = 0; sound && children[i]; ++i) {
      sound = depth < max_key_depth && entered.insert(children[i]).second;
      todo.emplace_back(children[i], depth + 1);
    }
    std::free(children);
    if (!sound) return false;
  }
  return true;
}
std::function<void()> write_back_hook;

std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The hive's layout as its base block and its bins tell it, checked on the
// file's bytes before the library reads them (the library trusts the base
// block's size of the bins, and grows the hive from its end): the size of
// the bins (at 0x28) a non-zero multiple of 4 KiB that the file holds (a
// file may be longer), the root cell (at 0x24) inside the bins, each bin a
// header "hbin" giving its own offset and a size of whole 4 KiB pages that
// ends within the bins, and each bin's cells a chain of sizes (multiples of
// 8) that ends exactly at the bin's end.
bool sound_layout(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0x2000) {
    ::close(fd);
    return false;
  }
  const std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);
  void* mapped = ::mmap(nullptr, file_size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return false;
  const auto* b = static_cast<const unsigned char*>(mapped);
  auto check = [&]() {
    const std::uint64_t bins = le32(b + 0x28), root = le32(b + 0x24);
    if (bins == 0 || bins % 0x1000 != 0 || 0x1000 + bins > file_size) return false;
    if (root + 4 > bins) return false;
    bool root_cell_found = false;
    for (std::uint64_t at = 0; at < bins;) {
      const unsigned char* bin = b + 0x1000 + at;
      if (bins - at < 0x1000 || std::memcmp(bin, "hbin", 4) != 0 || le32(bin + 4) != at) return false;
      const std::uint64_t size = le32(bin + 8);
      if (size == 0 || size % 0x1000 != 0 || size > bins - at) return false;
      for (std::uint64_t cell = 0x20; cell < size;) {
        if (size - cell < 8) return false;
        const std::int32_t raw = static_cast<std::int32_t>(le32(bin + cell));
        const std::uint64_t length = raw < 0 ? std::uint64_t(-std::int64_t(raw)) : std::uint64_t(raw);
        if (length < 8 || length % 8 != 0 || length > size - cell) return false;
        if (at + cell == root) root_cell_found = raw < 0;
        cell += length;
      }
      at += size;
    }
    return root_cell_found;
  };
  const bool sound = check();
  ::munmap(mapped, file_size);
  return sound;
}

std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

bool iequal(const std::wstring& a, const std::wstring& b) { return upper(a) == upper(b); }

fs::path mounts_folder() { return machine_root() / "registry" / "mounts"; }

std::wstring root_tag(HKEY root) { return root == HKEY_USERS ? L"HKU" : L"HKLM"; }

// The record name keeps to characters that are safe in a file name.
std::string record_stem(HKEY root, const std::wstring& name) {
  std::string out = wide_to_utf8(root_tag(root)) + "-";
  for (unsigned char c : wide_to_utf8(upper(name))) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.' || c >= 0x80) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Takes an exclusive lock on a lock file, making it when missing. 0 when
// locked (fd kept), EWOULDBLOCK when another holder has it, else an errno.
// The file is checked to still be the one at the path after locking, so a
// holder that removes its file while others wait cannot hand out two locks.
int take_lock(const fs::path& path, int& fd) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(fd);
      fd = -1;
      return e == EWOULDBLOCK ? EWOULDBLOCK : e;
    }
    struct stat a {}, b {};
    if (::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev)
      return 0;
    ::close(fd);
    fd = -1;
  }
  return EAGAIN;
}

// Removes a lock file while holding its lock, then lets the lock go.
void drop_lock(const fs::path& path, int& fd) {
  if (fd < 0) return;
  std::error_code ec;
  fs::remove(path, ec);
  ::close(fd);
  fd = -1;
}

// A base block from its first 512 bytes; false when it is no valid one.
bool parse_base_block(const unsigned char* b, std::size_t size, std::uint32_t& primary, std::uint32_t& secondary) {
  if (size < 512 || std::memcmp(b, "regf", 4) != 0) return false;
  if (hive_template::base_block_checksum(b) != le32(b + 0x1FC)) return false;
  primary = le32(b + 4);
  secondary = le32(b + 8);
  return true;
}

bool read_base_block(const fs::path& file, std::uint32_t& primary, std::uint32_t& secondary) {
  unsigned char b[512];
  std::ifstream in(file, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(b), sizeof b)) return false;
  return parse_base_block(b, sizeof b, primary, secondary);
}

// The same check for a hive on a volume, through the file layer.
LSTATUS check_clean_on_volume(const std::wstring& file, const std::string& bytes) {
  std::uint32_t primary = 0, secondary = 0;
  if (!parse_base_block(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), primary, secondary))
    return ERROR_BADDB;
  if (primary != secondary) return ERROR_REGISTRY_CORRUPT;
  auto slash = file.find_last_of(L'\\');
  std::wstring folder = file.substr(0, slash + 1), base = upper(file.substr(slash + 1));
  std::vector<files::file_status> entries;
  if (files::list(folder, entries) != ERROR_SUCCESS) return ERROR_SUCCESS;
  for (const auto& e : entries) {
    std::wstring n = upper(e.name);
    if (n != base + L".LOG1" && n != base + L".LOG2" && n != base + L".LOG") continue;
    std::string log;
    std::uint32_t lp = 0, ls = 0;
    if (files::read_file(folder + e.name, log) == ERROR_SUCCESS &&
        parse_base_block(reinterpret_cast<const unsigned char*>(log.data()), log.size(), lp, ls) &&
        std::max(lp, ls) > primary)
      return ERROR_REGISTRY_CORRUPT;
  }
  return ERROR_SUCCESS;
}

// Temporaries that a killed write-back left beside a hive on a volume:
// "<hive>.<pid>-<n>.tmp". Called with the hive file's lock held.
void remove_volume_temporaries(const std::wstring& file) {
  auto slash = file.find_last_of(L'\\');
  std::wstring folder = file.substr(0, slash + 1), base = upper(file.substr(slash + 1)) + L".";
  std::vector<files::file_status> entries;
  if (files::list(folder, entries) != ERROR_SUCCESS) return;
  for (const auto& e : entries) {
    std::wstring n = upper(e.name);
    if (n.size() > base.size() + 4 && n.rfind(base, 0) == 0 && n.substr(n.size() - 4) == L".TMP")
      files::remove_tree(folder + e.name);
  }
}

// ERROR_SUCCESS for a hive whose base block is sound and whose changes are
// all in the file; ERROR_REGISTRY_CORRUPT for one with pending log data.
LSTATUS check_clean(const fs::path& file) {
  std::uint32_t primary = 0, secondary = 0;
  if (!read_base_block(file, primary, secondary)) return ERROR_BADDB;
  if (primary != secondary) return ERROR_REGISTRY_CORRUPT;
  std::error_code ec;
  std::wstring base = upper(platform::wide_name(file.filename()));
  for (auto it = fs::directory_iterator(file.parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::wstring n = upper(platform::wide_name(it->path().filename()));
    if (n != base + L".LOG1" && n != base + L".LOG2" && n != base + L".LOG") continue;
    std::uint32_t lp = 0, ls = 0;
    if (read_base_block(it->path(), lp, ls) && std::max(lp, ls) > primary) return ERROR_REGISTRY_CORRUPT;
  }
  return ERROR_SUCCESS;
}

LSTATUS from_errno(int e, LSTATUS fallback = ERROR_BADDB) {
  return e ? static_cast<LSTATUS>(win32_from_errno(e)) : fallback;
}

// Copies a file, owner-only; false with errno set on failure.
bool copy_private(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    errno = e;
    return false;
  }
  ::fchmod(out, 0600);
  char buf[1 << 16];
  bool ok = true;
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  int e = errno;
  ::close(in);
  ::close(out);
  errno = e;
  return ok;
}

std::uint64_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

std::string utf8(const std::wstring& s) { return wide_to_utf8(s); }

struct mount_key {
  HKEY root;
  std::wstring name;  // upper case
  bool operator<(const mount_key& o) const {
    return root != o.root ? reinterpret_cast<std::intptr_t>(root) < reinterpret_cast<std::intptr_t>(o.root)
                          : name < o.name;
  }
};

}  // namespace

class mount_table {
 public:
  std::mutex m;
  std::map<mount_key, std::shared_ptr<mounted_hive>> own;    // loaded by this process
  std::map<mount_key, std::shared_ptr<mounted_hive>> views;  // other processes' mounts
  pid_t pid = ::getpid();

  void after_fork() {
    // A child inherits neither the loader's locks nor its right to write back.
    if (pid == ::getpid()) return;
    pid = ::getpid();
    for (auto& [k, m] : own) {
      if (m->h_) hivex_close(m->h_);
      m->h_ = nullptr;
      if (m->record_fd_ >= 0) ::close(m->record_fd_);
      if (m->file_lock_fd_ >= 0) ::close(m->file_lock_fd_);
      m->record_fd_ = m->file_lock_fd_ = -1;
    }
    own.clear();
    views.clear();
  }

  static LSTATUS open_hive(mounted_hive& m, bool write) {
    if (!sound_layout(m.copy_)) return ERROR_REGISTRY_CORRUPT;
    m.h_ = hivex_open(m.copy_.c_str(), write ? HIVEX_OPEN_WRITE : 0);
    if (!m.h_) return from_errno(errno);
    std::error_code size_error;
    if (!whole_tree(m.h_, fs::file_size(m.copy_, size_error))) {
      hivex_close(m.h_);
      m.h_ = nullptr;
      return ERROR_REGISTRY_CORRUPT;
    }
    m.copy_inode_ = inode_of(m.copy_);
    if (write) {
      std::error_code ec;
      m.live_ = fs::file_size(m.copy_, ec);
      m.written_ = 0;
    }
    return ERROR_SUCCESS;
  }

  LSTATUS load(HKEY root, const std::wstring& name, const std::wstring& file) {
    std::lock_guard g(m);
    after_fork();
    mount_key key{root, upper(name)};
    if (own.count(key)) return ERROR_ALREADY_EXISTS;
    std::error_code ec;
    fs::path canonical;
    std::wstring on_volume;  // the hive's path on a volume, else empty
    std::string volume_bytes;
    if (files::is_volume_path(file)) {
      // The file's identity: its volume's name and its path there, in one case.
      std::wstring device, relative;
      if (!disks::split_volume_path(file, device, relative)) return ERROR_BAD_PATHNAME;
      auto volume = disks::resolve_volume(device);
      if (!volume) volume = disks::resolve_volume(device + L"\\");
      files::file_status st;
      if (!volume || files::status(file, st) != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;
      if (st.attributes & disks::FILE_ATTRIBUTE_DIRECTORY) return ERROR_FILE_NOT_FOUND;
      on_volume = file;
      canonical = fs::path(utf8(upper(volume->name + relative.substr(1))));
    } else {
      fs::path source = fs::absolute(platform::host_path(file), ec);
      if (ec) return ERROR_BAD_PATHNAME;
      if (!fs::is_regular_file(source, ec)) return ERROR_FILE_NOT_FOUND;
      canonical = fs::canonical(source, ec);
      if (ec) return ERROR_FILE_NOT_FOUND;
    }
    fs::create_directories(mounts_folder(), ec);
    ::chmod(mounts_folder().c_str(), 0700);

    auto mh = std::shared_ptr<mounted_hive>(new mounted_hive());
    mh->name_ = name;
    mh->source_ = canonical;
    mh->on_volume_ = on_volume;
    mh->writable_ = true;
    std::string stem = record_stem(root, name);
    mh->record_ = mounts_folder() / (stem + ".mount");
    mh->copy_ = mounts_folder() / (stem + ".hive");
    // One lock per hive file, named after a digest of its path.
    std::uint64_t fnv = 1469598103934665603ull;
    for (unsigned char c : canonical.string()) fnv = (fnv ^ c) * 1099511628211ull;
    char lock_name[40];
    std::snprintf(lock_name, sizeof lock_name, "file-%016llx.lock", static_cast<unsigned long long>(fnv));
    mh->file_lock_ = mounts_folder() / lock_name;

    int e = take_lock(mh->record_, mh->record_fd_);
    if (e == EWOULDBLOCK) return ERROR_ALREADY_EXISTS;
    if (e) return from_errno(e);
    e = take_lock(mh->file_lock_, mh->file_lock_fd_);
    if (e) {
      drop_lock(mh->record_, mh->record_fd_);
      return e == EWOULDBLOCK ? LSTATUS(ERROR_SHARING_VIOLATION) : from_errno(e);
    }
    auto undo = [&](LSTATUS st) {
      if (mh->h_) hivex_close(mh->h_);
      mh->h_ = nullptr;
      fs::remove(mh->copy_, ec);
      drop_lock(mh->file_lock_, mh->file_lock_fd_);
      drop_lock(mh->record_, mh->record_fd_);
      return st;
    };
    LSTATUS st = ERROR_SUCCESS;
    if (on_volume.empty()) {
      if ((st = check_clean(canonical)) != ERROR_SUCCESS) return undo(st);
      // A write-back cut short by a killed loader leaves its temporary beside the hive.
      remove_stale_temporaries(canonical.parent_path());
      if (!copy_private(canonical, mh->copy_)) return undo(from_errno(errno));
    } else {
      if (DWORD e = files::read_file(on_volume, volume_bytes)) return undo(static_cast<LSTATUS>(e));
      if ((st = check_clean_on_volume(on_volume, volume_bytes)) != ERROR_SUCCESS) return undo(st);
      remove_volume_temporaries(on_volume);
      if (!replace_file_contents(mh->copy_, volume_bytes, replace_options{{}, 0600, false}))
        return undo(from_errno(errno));
    }
    // The record names the loader and the hive file, for people and other processes.
    std::string text = std::to_string(::getpid()) + "\n" + canonical.string() + "\n";
    if (::ftruncate(mh->record_fd_, 0) != 0 || ::pwrite(mh->record_fd_, text.data(), text.size(), 0) < 0)
      return undo(from_errno(errno));
    if ((st = open_hive(*mh, true)) != ERROR_SUCCESS) return undo(st);
    own[key] = mh;
    return ERROR_SUCCESS;
  }

  std::shared_ptr<mounted_hive> find(HKEY root, const std::wstring& name) {
    std::lock_guard g(m);
    after_fork();
    mount_key key{root, upper(name)};
    if (auto it = own.find(key); it != own.end()) return it->second;
    std::string stem = record_stem(root, name);
    fs::path record = mounts_folder() / (stem + ".mount");
    std::error_code ec;
    if (!fs::exists(record, ec)) {
      views.erase(key);
      return nullptr;
    }
    // A record that can be locked has lost its loader: drop it.
    int fd = -1;
    int e = take_lock(record, fd);
    if (e == 0) {
      fs::remove(mounts_folder() / (stem + ".hive"), ec);
      std::ifstream in(record);
      drop_lock(record, fd);
      views.erase(key);
      return nullptr;
    }
    if (e != EWOULDBLOCK) return nullptr;
    if (auto it = views.find(key); it != views.end()) return it->second;
    auto mh = std::shared_ptr<mounted_hive>(new mounted_hive());
    mh->name_ = name;
    mh->copy_ = mounts_folder() / (stem + ".hive");
    mh->record_ = record;
    if (open_hive(*mh, false) != ERROR_SUCCESS) return nullptr;
    views[key] = mh;
    return mh;
  }

  LSTATUS unload(HKEY root, const std::wstring& name, bool in_use) {
    std::shared_ptr<mounted_hive> mh;
    {
      std::lock_guard g(m);
      after_fork();
      mount_key key{root, upper(name)};
      auto it = own.find(key);
      if (it == own.end()) {
        // Another process's mount cannot be unloaded from here.
        std::error_code ec;
        return fs::exists(mounts_folder() / (record_stem(root, name) + ".mount"), ec) ? ERROR_ACCESS_DENIED
                                                                                       : ERROR_FILE_NOT_FOUND;
      }
      if (in_use) return ERROR_ACCESS_DENIED;
      mh = it->second;
      std::lock_guard hg(mh->m_);
      LSTATUS st = mh->flush_locked();
      if (st != ERROR_SUCCESS) return st;
      own.erase(it);
    }
    std::lock_guard hg(mh->m_);
    if (mh->h_) hivex_close(mh->h_);
    mh->h_ = nullptr;
    std::error_code ec;
    fs::remove(mh->copy_, ec);
    fs::remove(mh->copy_.string() + ".new", ec);
    drop_lock(mh->file_lock_, mh->file_lock_fd_);
    drop_lock(mh->record_, mh->record_fd_);
    mh->writable_ = false;
    return ERROR_SUCCESS;
  }

  void close_all() {
    std::lock_guard g(m);
    for (auto& [k, mh] : own) {
      std::lock_guard hg(mh->m_);
      if (mh->h_) hivex_close(mh->h_);
      mh->h_ = nullptr;
      std::error_code ec;
      fs::remove(mh->copy_, ec);
      drop_lock(mh->file_lock_, mh->file_lock_fd_);
      drop_lock(mh->record_, mh->record_fd_);
      mh->writable_ = false;
    }
    own.clear();
    views.clear();
  }
};

namespace {
mount_table& table() {
  static mount_table* t = new mount_table();
  return *t;
}
}  // namespace

mounted_hive::~mounted_hive() {
  if (h_) hivex_close(h_);
  if (record_fd_ >= 0) ::close(record_fd_);
  if (file_lock_fd_ >= 0) ::close(file_lock_fd_);
}

void mounted_hive::set_write_back_hook(std::function<void()> hook) {
  std::lock_guard g(hook_lock);
  write_back_hook = std::move(hook);
}

// A view of another process's mount follows its flushes: the loader renames
// a new copy in place, so a changed inode means new contents.
LSTATUS mounted_hive::reopen_if_changed() {
  if (writable_) return h_ ? LSTATUS(ERROR_SUCCESS) : LSTATUS(ERROR_KEY_DELETED);
  std::uint64_t ino = inode_of(copy_);
  if (ino == 0) return ERROR_KEY_DELETED;
  if (h_ && ino == copy_inode_) return ERROR_SUCCESS;
  if (h_) hivex_close(h_);
  h_ = nullptr;
  return mount_table::open_hive(*this, false);
}

std::uint64_t mounted_hive::find(const path_t& path, LSTATUS& status) {
  status = reopen_if_changed();
  if (status != ERROR_SUCCESS) return 0;
  hive_node_h node = hivex_root(h_);
  if (!node) {
    status = ERROR_BADDB;
    return 0;
  }
  for (const auto& part : path) {
    errno = 0;
    hive_node_h child = hivex_node_get_child(h_, node, utf8(part).c_str());
    if (!child) {
      status = errno ? from_errno(errno) : LSTATUS(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    node = child;
  }
  status = ERROR_SUCCESS;
  return node;
}

LSTATUS mounted_hive::lookup(const path_t& path) {
  std::lock_guard g(m_);
  LSTATUS st;
  find(path, st);
  return st;
}

namespace {

constexpr std::uint64_t MiB = 1ull << 20;

// What a hive's keys and values take in cells, near enough: a key record
// with its name and list entries, a value record with its name and data.
std::uint64_t value_bytes(hive_h* h, hive_value_h v) {
  hive_type t{};
  std::size_t len = 0;
  std::uint64_t name = hivex_value_key_len(h, v);
  if (hivex_value_type(h, v, &t, &len) != 0) len = 0;
  return 32 + name + (len > 4 ? len + 8 + len / 16344 * 8 : 0);
}
std::uint64_t node_bytes(hive_h* h, hive_node_h node, int depth = 0) {
  std::uint64_t total = 96 + hivex_node_name_len(h, node);
  if (depth > 512) return total;
  if (hive_value_h* vals = hivex_node_values(h, node)) {
    for (std::size_t i = 0; vals[i]; ++i) total += 4 + value_bytes(h, vals[i]);
    std::free(vals);
  }
  if (hive_node_h* children = hivex_node_children(h, node)) {
    for (std::size_t i = 0; children[i]; ++i) total += 8 + node_bytes(h, children[i], depth + 1);
    std::free(children);
  }
  return total;
}

// Copies the values and subkeys of from (in src) to to (in dst).
bool copy_node(hive_h* src, hive_node_h from, hive_h* dst, hive_node_h to, int depth = 0) {
  if (depth > 512) return false;
  hive_value_h* vals = hivex_node_values(src, from);
  if (!vals) return false;
  struct held {
    std::string key;
    hive_type type{};
    std::string data;
  };
  std::vector<held> kept;
  bool ok = true;
  for (std::size_t i = 0; ok && vals[i]; ++i) {
    char* k = hivex_value_key(src, vals[i]);
    held v;
    std::size_t len = 0;
    char* d = k ? hivex_value_value(src, vals[i], &v.type, &len) : nullptr;
    ok = k && d;
    if (ok) {
      v.key = k;
      v.data.assign(d, len);
      kept.push_back(std::move(v));
    }
    std::free(k);
    std::free(d);
  }
  std::free(vals);
  if (!ok) return false;
  if (!kept.empty()) {
    std::vector<hive_set_value> set;
    for (auto& v : kept) set.push_back(hive_set_value{v.key.data(), v.type, v.data.size(), v.data.data()});
    if (hivex_node_set_values(dst, to, set.size(), set.data(), 0) != 0) return false;
  }
  hive_node_h* children = hivex_node_children(src, from);
  if (!children) return false;
  for (std::size_t i = 0; ok && children[i]; ++i) {
    char* name = hivex_node_name(src, children[i]);
    hive_node_h added = name ? hivex_node_add_child(dst, to, name) : 0;
    std::free(name);
    ok = added && copy_node(src, children[i], dst, added, depth + 1);
  }
  std::free(children);
  return ok;
}

}  // namespace

LSTATUS mounted_hive::create(const path_t& path, bool may_create, bool& created) {
  std::lock_guard g(m_);
  created = false;
  LSTATUS st = reopen_if_changed();
  if (st != ERROR_SUCCESS) return st;
  hive_node_h node = hivex_root(h_);
  for (const auto& part : path) {
    errno = 0;
    hive_node_h child = hivex_node_get_child(h_, node, utf8(part).c_str());
    if (!child && errno) return from_errno(errno);
    if (!child) {
      if (!may_create || !writable_) return ERROR_ACCESS_DENIED;
      child = hivex_node_add_child(h_, node, utf8(part).c_str());
      if (!child) return from_errno(errno, ERROR_REGISTRY_IO_FAILED);
      dirty_ = created = true;
    }
    node = child;
  }
  return ERROR_SUCCESS;
}

LSTATUS mounted_hive::delete_key(const path_t& path) {
  std::lock_guard g(m_);
  LSTATUS st;
  hive_node_h node = find(path, st);
  if (!node) return st;
  if (!writable_ || path.empty() || hivex_node_nr_children(h_, node) > 0) return ERROR_ACCESS_DENIED;
  if (hivex_node_delete_child(h_, node) != 0) return from_errno(errno, ERROR_REGISTRY_IO_FAILED);
  dirty_ = true;
  return ERROR_SUCCESS;
}

LSTATUS mounted_hive::delete_tree(const path_t& path, bool keep_key) {
  std::lock_guard g(m_);
  LSTATUS st;
  hive_node_h node = find(path, st);
  if (!node) return st;
  if (!writable_) return ERROR_ACCESS_DENIED;
  if (!keep_key && !path.empty()) {
    if (hivex_node_delete_child(h_, node) != 0) return from_errno(errno, ERROR_REGISTRY_IO_FAILED);
    dirty_ = true;
    return ERROR_SUCCESS;
  }
  // The key stays: its subkeys and values go.
  while (true) {
    hive_node_h* children = hivex_node_children(h_, node);
    if (!children) return from_errno(errno, ERROR_REGISTRY_IO_FAILED);
    hive_node_h first = children[0];
    std::free(children);
    if (!first) break;
    if (hivex_node_delete_child(h_, first) != 0) return from_errno(errno, ERROR_REGISTRY_IO_FAILED);
    dirty_ = true;
  }
  if (hivex_node_nr_values(h_, node) > 0) {
    if (hivex_node_set_values(h_, node, 0, nullptr, 0) != 0) return from_errno(errno, ERROR_REGISTRY_IO_FAILED);
    dirty_ = true;
  }
  return ERROR_SUCCESS;
}

LSTATUS mounted_hive::set_value(const path_t& path, const std::wstring& name, DWORD type, const BYTE* data,
                                DWORD size) {
  std::lock_guard g(m_);
  LSTATUS st;
  hive_node_h node = find(path, st);
  if (!node) return st;
  if (!writable_) return ERROR_ACCESS_DENIED;
  std::string key = utf8(name);
  std::vector<char> bytes(data, data + size);
  hive_set_value v{key.data(), static_cast<hive_type>(type), bytes.size(), bytes.data()};
  if (hivex_node_set_value(h_, node, &v, 0) != 0) return from_errno(errno, ERROR_REGISTRY_IO_FAILED);
  dirty_ = true;
  // The key's values were all written anew.
  std::uint64_t rewritten = 0;
  if (hive_value_h* vals = hivex_node_values(h_, node)) {
    for (std::size_t i = 0; vals[i]; ++i) rewritten += value_bytes(h_, vals[i]);
    std::free(vals);
  }
  rewrote(rewritten);
  return ERROR_SUCCESS;
}

LSTATUS mounted_hive::delete_value(const path_t& path, const std::wstring& name) {
  std::lock_guard g(m_);
  LSTATUS st;
  hive_node_h node = find(path, st);
  if (!node) return st;
  hive_value_h* vals = hivex_node_values(h_, node);
  if (!vals) return from_errno(errno);
  struct kept {
    std::string key;
    hive_type type;
    std::vector<char> data;
  };
  std::vector<kept> rest;
  bool found = false;
  for (std::size_t i = 0; vals[i]; ++i) {
    char* k = hivex_value_key(h_, vals[i]);
    hive_type t{};
    std::size_t len = 0;
    char* d = k ? hivex_value_value(h_, vals[i], &t, &len) : nullptr;
    if (!k || !d) {
      std::free(k);
      std::free(vals);
      return from_errno(errno);
    }
    std::string key = k;
    std::free(k);
    if (!found && iequal(utf8_to_wide(key), name)) {
      found = true;
    } else {
      rest.push_back(kept{key, t, std::vector<char>(d, d + len)});
    }
    std::free(d);
  }
  std::free(vals);
  if (!found) return ERROR_FILE_NOT_FOUND;
  if (!writable_) return ERROR_ACCESS_DENIED;
  std::vector<hive_set_value> set;
  for (auto& r : rest) set.push_back(hive_set_value{r.key.data(), r.type, r.data.size(), r.data.data()});
  if (hivex_node_set_values(h_, node, set.size(), set.data(), 0) != 0) return from_errno(errno, ERROR_REGISTRY_IO_FAILED);
  dirty_ = true;
  std::uint64_t rewritten = 0;
  for (auto& r : rest) rewritten += 32 + r.key.size() + r.data.size();
  rewrote(rewritten);
  return ERROR_SUCCESS;
}

namespace {
LSTATUS read_value(hive_h* h, hive_value_h v, value_record& out) {
  char* k = hivex_value_key(h, v);
  if (!k) return from_errno(errno);
  out.name = utf8_to_wide(k);
  std::free(k);
  hive_type t{};
  std::size_t len = 0;
  char* d = hivex_value_value(h, v, &t, &len);
  if (!d) return from_errno(errno);
  out.type = static_cast<DWORD>(t);
  out.data.assign(reinterpret_cast<BYTE*>(d), reinterpret_cast<BYTE*>(d) + len);
  std::free(d);
  return ERROR_SUCCESS;
}
}  // namespace

LSTATUS mounted_hive::compact_locked() {
  if (!h_ || !writable_) return ERROR_SUCCESS;
  std::string root_name = "ROOT";
  if (char* n = hivex_node_name(h_, hivex_root(h_))) {
    std::string name = n;
    std::free(n);
    if (!name.empty() && name.size() <= 255 &&
        std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7F; }))
      root_name = name;
  }
  fs::path fresh = copy_.string() + ".compact";
  if (!hive_template::write(fresh, root_name)) return from_errno(errno, ERROR_REGISTRY_IO_FAILED);
  ::chmod(fresh.c_str(), 0600);
  hive_h* dst = hivex_open(fresh.c_str(), HIVEX_OPEN_WRITE);
  std::error_code ec;
  fs::remove(fresh, ec);  // opened for writing, the library holds the whole file in memory
  if (!dst) return from_errno(errno, ERROR_REGISTRY_IO_FAILED);
  if (!copy_node(h_, hivex_root(h_), dst, hivex_root(dst))) {
    int e = errno;
    hivex_close(dst);
    return from_errno(e, ERROR_REGISTRY_IO_FAILED);
  }
  hivex_close(h_);
  h_ = dst;
  live_ = node_bytes(h_, hivex_root(h_));
  written_ = 0;
  return ERROR_SUCCESS;
}

void mounted_hive::rewrote(std::uint64_t bytes) {
  written_ += bytes;
  if (written_ > std::max<std::uint64_t>(2 * live_, 16 * MiB)) compact_locked();
}

LSTATUS mounted_hive::query_value(const path_t& path, const std::wstring& name, value_record& out) {
  std::lock_guard g(m_);
  LSTATUS st;
  hive_node_h node = find(path, st);
  if (!node) return st;
  errno = 0;
  hive_value_h v = hivex_node_get_value(h_, node, utf8(name).c_str());
  if (!v) return errno ? from_errno(errno) : LSTATUS(ERROR_FILE_NOT_FOUND);
  return read_value(h_, v, out);
}

// The index-th entry of a zero-ended list that hivex allocated (0 past its
// end), the list freed; false when hivex gave no list.
template <class Handle>
bool nth_of(Handle* list, DWORD index, Handle& out) {
  if (!list) return false;
  std::size_t n = 0;
  while (list[n]) ++n;
  out = index < n ? list[index] : 0;
  std::free(list);
  return true;
}

LSTATUS mounted_hive::enum_key(const path_t& path, DWORD index, subkey_record& out) {
  std::lock_guard g(m_);
  LSTATUS st;
  hive_node_h node = find(path, st);
  if (!node) return st;
  hive_node_h child = 0;
  if (!nth_of(hivex_node_children(h_, node), index, child)) return from_errno(errno);
  if (!child) return ERROR_NO_MORE_ITEMS;
  char* name = hivex_node_name(h_, child);
  if (!name) return from_errno(errno);
  out.name = utf8_to_wide(name);
  std::free(name);
  out.class_name.clear();
  out.written = hivex_node_timestamp(h_, child);
  return ERROR_SUCCESS;
}

LSTATUS mounted_hive::enum_value(const path_t& path, DWORD index, value_record& out) {
  std::lock_guard g(m_);
  LSTATUS st;
  hive_node_h node = find(path, st);
  if (!node) return st;
  hive_value_h v = 0;
  if (!nth_of(hivex_node_values(h_, node), index, v)) return from_errno(errno);
  if (!v) return ERROR_NO_MORE_ITEMS;
  return read_value(h_, v, out);
}

LSTATUS mounted_hive::info(const path_t& path, key_info& out) {
  std::lock_guard g(m_);
  LSTATUS st;
  hive_node_h node = find(path, st);
  if (!node) return st;
  out = key_info{};
  hive_node_h* children = hivex_node_children(h_, node);
  if (!children) return from_errno(errno);
  for (std::size_t i = 0; children[i]; ++i) {
    char* name = hivex_node_name(h_, children[i]);
    if (name) {
      out.max_subkey_name = std::max<DWORD>(out.max_subkey_name, static_cast<DWORD>(utf8_to_wide(name).size()));
      std::free(name);
    }
    ++out.subkeys;
  }
  std::free(children);
  hive_value_h* vals = hivex_node_values(h_, node);
  if (!vals) return from_errno(errno);
  for (std::size_t i = 0; vals[i]; ++i) {
    value_record r;
    if (read_value(h_, vals[i], r) == ERROR_SUCCESS) {
      out.max_value_name = std::max<DWORD>(out.max_value_name, static_cast<DWORD>(r.name.size()));
      out.max_value_data = std::max<DWORD>(out.max_value_data, static_cast<DWORD>(r.data.size()));
    }
    ++out.values;
  }
  std::free(vals);
  out.written = hivex_node_timestamp(h_, node);
  return ERROR_SUCCESS;
}

LSTATUS mounted_hive::flush() {
  std::lock_guard g(m_);
  return flush_locked();
}

// Commits the hive once to a new copy, writes that beside the hive file and
// renames it over the file (old or new, never torn), then puts the new copy
// in place for other processes' views.
LSTATUS mounted_hive::flush_locked() {
  if (!writable_) return h_ ? LSTATUS(ERROR_SUCCESS) : LSTATUS(ERROR_KEY_DELETED);
  if (!dirty_) return ERROR_SUCCESS;
  fs::path fresh = copy_.string() + ".new";
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return from_errno(errno);
  ::close(fd);
  if (hivex_commit(h_, fresh.c_str(), 0) != 0) return from_errno(errno, ERROR_REGISTRY_IO_FAILED);
  // A hive far larger than what it holds is written as a compact copy.
  std::error_code size_ec;
  std::uint64_t committed = fs::file_size(fresh, size_ec);
  if (!size_ec && committed > 4 * MiB && committed > node_bytes(h_, hivex_root(h_)) * 3 / 2 + MiB &&
      compact_locked() == ERROR_SUCCESS && hivex_commit(h_, fresh.c_str(), 0) != 0)
    return from_errno(errno, ERROR_REGISTRY_IO_FAILED);
  auto run_hook = [] {
    std::function<void()> hook;
    {
      std::lock_guard hg(hook_lock);
      hook = write_back_hook;
    }
    if (hook) hook();
  };
  if (!on_volume_.empty()) {
    // On a volume the file layer writes beside the hive and renames over it.
    std::string bytes;
    if (int e = read_whole_file(fresh, bytes)) return from_errno(e, ERROR_REGISTRY_IO_FAILED);
    run_hook();
    if (DWORD e = files::replace_file(on_volume_, bytes)) return static_cast<LSTATUS>(e);
  } else {
    std::ifstream in(fresh, std::ios::binary);
    durable_file out(source_, replace_options{{}, 0600, true});
    if (!out.is_open()) return from_errno(out.error(), ERROR_REGISTRY_IO_FAILED);
    std::vector<char> buf(1 << 20);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      if (in.gcount() > 0 && !out.write(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount()))))
        return from_errno(out.error(), ERROR_REGISTRY_IO_FAILED);
    }
    if (!in.eof()) return ERROR_READ_FAULT;
    if (!out.flush()) return from_errno(out.error(), ERROR_REGISTRY_IO_FAILED);
    run_hook();
    if (!out.commit()) return from_errno(out.error(), ERROR_REGISTRY_IO_FAILED);
  }
  std::error_code ec;
  fs::rename(fresh, copy_, ec);
  if (ec) return from_errno(ec.value(), ERROR_REGISTRY_IO_FAILED);
  copy_inode_ = inode_of(copy_);
  dirty_ = false;
  return ERROR_SUCCESS;
}

std::shared_ptr<mounted_hive> find_mount(HKEY root, const std::wstring& name) { return table().find(root, name); }

LSTATUS load_mount(HKEY root, const std::wstring& name, const std::wstring& file) {
  return table().load(root, name, file);
}

LSTATUS unload_mount(HKEY root, const std::wstring& name, bool in_use) {
  return table().unload(root, name, in_use);
}

void close_mounts() { table().close_all(); }

}  // namespace platform::registry_detail
