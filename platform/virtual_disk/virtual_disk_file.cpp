#include "platform/virtual_disk/virtual_disk_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/disks/disk_table.hpp"
#include "platform/durable_file.hpp"
#include "platform/errors.hpp"
#include "platform/file_system.hpp"
#include "platform/host_path.hpp"
#include "platform/utf.hpp"
#include "platform/virtual_disk/image_layer.hpp"

namespace platform::vdisk {

namespace {

std::atomic<bool> stop_after_log{false};
std::atomic<bool> stop_merge{false};
constexpr int max_chain_depth = 32;

// OFD locks: byte 0 shared while a file is open, byte 1 exclusive while a
// block is allocated.
bool ofd_lock(int fd, short type, off_t byte, bool wait) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = byte;
  l.l_len = 1;
  while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &l) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool iequals_ext(const std::filesystem::path& p, const std::string& ext) {
  std::string e = p.extension().string();
  if (e.size() != ext.size()) return false;
  for (std::size_t i = 0; i < e.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(e[i])) != ext[i]) return false;
  return true;
}

}  // namespace

// The shared state of one open file in this process.
class image_state : public parent_reader {
 public:
  ~image_state() override {
    stop_reading_ahead();
    if (layer_ && fd_writable_) layer_->close();
    if (fd_ >= 0) ::close(fd_);
  }

  DWORD read_parent(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) override {
    std::size_t done = 0;
    if (DWORD e = read(offset, buffer, length, done)) return e;
    std::memset(buffer + done, 0, length - done);
    return ERROR_SUCCESS;
  }

  DWORD read(std::uint64_t offset, std::uint8_t* buffer, std::size_t length, std::size_t& done) {
    done = 0;
    std::uint64_t size = layer_->info().virtual_size;
    if (offset >= size) return ERROR_SUCCESS;
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size - offset));
    if (DWORD e = layer_->read(offset, buffer, length, parent_.get())) return e;
    done = length;
    return ERROR_SUCCESS;
  }

  DWORD write(std::uint64_t offset, const std::uint8_t* buffer, std::size_t length) {
    if (!fd_writable_) return ERROR_ACCESS_DENIED;
    std::uint64_t size = layer_->info().virtual_size;
    if (offset > size || length > size - offset) return ERROR_SECTOR_NOT_FOUND;
    if (length == 0) return ERROR_SUCCESS;
    std::uint32_t s = layer_->info().logical_sector_size;
    if (offset % s == 0 && length % s == 0) {
      DWORD e = layer_->write(offset, buffer, length, parent_.get());
      if (e == ERROR_OPERATION_ABORTED) forget();
      return e;
    }
    // Whole sectors around a write that does not cover them.
    std::uint64_t first = offset / s * s, end = (offset + length + s - 1) / s * s;
    std::vector<std::uint8_t> whole(end - first);
    std::size_t done = 0;
    if (DWORD e = read(first, whole.data(), whole.size(), done)) return e;
    std::memcpy(whole.data() + (offset - first), buffer, length);
    DWORD e = layer_->write(first, whole.data(), whole.size(), parent_.get());
    if (e == ERROR_OPERATION_ABORTED) forget();
    return e;
  }

  DWORD flush() {
    DWORD e = layer_->flush();
    if (e == ERROR_OPERATION_ABORTED) forget();
    return e;
  }

  // A state opened for reading only never writes to the file (its
  // descriptor is read-only); a writable open of a file that this process
  // holds only for reading gets a state of its own.
  static DWORD open(const std::filesystem::path& path, int depth, bool writable, std::shared_ptr<image_state>& out);
  static std::shared_ptr<image_state> find(dev_t dev, ino_t ino);

  const file_info& info() const { return info_; }
  const std::filesystem::path& path() const { return path_; }
  bool fd_writable() const { return fd_writable_; }
  image_layer& layer() { return *layer_; }
  std::shared_ptr<image_state> parent() const { return parent_; }

  // Drops this state from the process's table (a writer that stopped as if
  // killed): the next open reads the file anew.
  void forget();

  // A file open for reading only, read in ranges of 1 MiB or more that
  // follow each other: while the caller handles one range, a thread of this
  // state asks the disk for the data of what follows (the next two ranges
  // of the same length, at least 32 MiB), so that its reads from the disk
  // are done, or under way, when it is asked for. Only the page cache is
  // warmed (the file's holes are not even read): every read still reads
  // the file as it is at that moment.
  void read_ahead_after(std::uint64_t offset, std::size_t length);

 private:
  void read_ahead_loop();
  void stop_reading_ahead();

  int fd_ = -1;
  bool fd_writable_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::filesystem::path path_;
  std::unique_ptr<image_layer> layer_;
  std::shared_ptr<image_state> parent_;
  file_info info_;
  // Reading ahead: where the last read ended, what is still to be read
  // ahead ([ahead_at_, ahead_end_), in pieces of ahead_piece_), and the
  // thread, started by the first range that follows another.
  struct ahead_thread {
    std::condition_variable wake;
    std::thread thread;
    pid_t pid = 0;  // of the process that started it
  };
  std::mutex ahead_mutex_;
  std::unique_ptr<ahead_thread> ahead_;  // set once, under ahead_mutex_
  bool ahead_stop_ = false;
  bool kernel_ahead_off_ = false;
  std::uint64_t last_end_ = UINT64_MAX;
  std::uint64_t ahead_at_ = 0, ahead_end_ = 0;
  std::size_t ahead_piece_ = 0;
};

void image_state::read_ahead_after(std::uint64_t offset, std::size_t length) {
  constexpr std::size_t least = 1u << 20, most = 16u << 20, deep = 32u << 20;
  std::lock_guard<std::mutex> g(ahead_mutex_);
  const bool follows = offset == last_end_;
  last_end_ = offset + length;
  // While the thread reads ahead, the kernel's own read-ahead of the file
  // is off: it would read the holes (pages of zeros for nothing), and far
  // past a hole whenever a present block's start lies near enough.
  const bool ours = follows && length >= least;
  if (ours != kernel_ahead_off_) {
    (void)::posix_fadvise(fd_, 0, 0, ours ? POSIX_FADV_RANDOM : POSIX_FADV_NORMAL);
    kernel_ahead_off_ = ours;
  }
  const std::uint64_t size = info_.virtual_size;
  if (!ours || last_end_ >= size || ahead_stop_) return;
  // Two ranges ahead of the caller, 32 MiB at least (the thread does not
  // wait for the disk, so several of its requests are under way at once);
  // what the caller has read already is not read again.
  ahead_piece_ = std::min(length, most);
  ahead_at_ = std::max(ahead_at_, last_end_);
  ahead_end_ = std::min<std::uint64_t>(size, last_end_ + std::max<std::uint64_t>(2 * ahead_piece_, deep));
  if (ahead_at_ >= ahead_end_) return;
  if (!ahead_) {
    ahead_ = std::make_unique<ahead_thread>();
    ahead_->pid = ::getpid();
    ahead_->thread = std::thread([this] { read_ahead_loop(); });
  }
  ahead_->wake.notify_one();
}

void image_state::read_ahead_loop() {
  std::vector<std::uint8_t> scratch;
  std::unique_lock<std::mutex> l(ahead_mutex_);
  for (;;) {
    ahead_->wake.wait(l, [&] { return ahead_stop_ || ahead_at_ < ahead_end_; });
    if (ahead_stop_) return;
    const std::uint64_t at = ahead_at_;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(ahead_piece_, ahead_end_ - at));
    ahead_at_ += n;
    l.unlock();
    scratch.resize(n);
    // The data is only asked of the disk; an error shows again in the
    // caller's read.
    read_ahead_scope only_ahead;
    (void)layer_->read(at, scratch.data(), n, parent_.get());
    l.lock();
  }
}

void image_state::stop_reading_ahead() {
  if (!ahead_) return;
  // A forked process holds a copy of the state but not its thread: the
  // copy's thread handle and the condition that thread waits on are left
  // as they are, untouched (destroying the condition would wait for the
  // thread, and the handle names a thread of another process).
  if (ahead_->pid != ::getpid()) {
    static auto& forked_copies = *new std::vector<ahead_thread*>;
    forked_copies.push_back(ahead_.release());
    return;
  }
  {
    std::lock_guard<std::mutex> g(ahead_mutex_);
    ahead_stop_ = true;
  }
  ahead_->wake.notify_one();
  ahead_->thread.join();
}

namespace {
std::mutex registry_mutex;
std::map<std::pair<dev_t, ino_t>, std::weak_ptr<image_state>>& registry() {
  static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<image_state>> r;
  return r;
}
}  // namespace

void image_state::forget() {
  std::lock_guard<std::mutex> g(registry_mutex);
  auto it = registry().find({dev_, ino_});
  if (it != registry().end() && it->second.lock().get() == this) registry().erase(it);
}

namespace {
std::mutex folders_mutex;
std::vector<std::filesystem::path>& extra_parent_folders() {
  static std::vector<std::filesystem::path> folders;
  return folders;
}

std::filesystem::path canonical_or_absolute(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(p, ec);
  return ec ? std::filesystem::absolute(p, ec).lexically_normal() : c;
}

// Whether a parent location lies inside the child's folder or a folder the
// process allowed (links resolved first).
bool parent_allowed(const std::filesystem::path& parent, const std::filesystem::path& child_folder) {
  std::vector<std::filesystem::path> folders{canonical_or_absolute(child_folder)};
  {
    std::lock_guard<std::mutex> g(folders_mutex);
    for (const auto& f : extra_parent_folders()) folders.push_back(f);
  }
  const auto target = canonical_or_absolute(parent);
  for (const auto& folder : folders) {
    const auto rel = target.lexically_relative(folder);
    if (!rel.empty() && rel.is_relative() && *rel.begin() != ".." && rel != ".") return true;
  }
  return false;
}

// A merge changes the parent, so that the child no longer matches it by the
// format's own records; until the merge is done the child holds data the
// parent lacks. Before the first write into the parent, the merge leaves a
// note beside the child naming that parent: while the note is there, the
// child opens over it (reading through the child is still the disk as the
// child had it) and the merge can be run again. The note goes when the merge
// is done, or with the child.
std::filesystem::path merge_note(const std::filesystem::path& child) {
  std::filesystem::path note = child;
  note += ".merging";
  return note;
}

bool merge_note_names(const std::filesystem::path& child, const std::filesystem::path& parent) {
  int fd = ::open(merge_note(child).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[4096];
  std::size_t have = 0;
  for (;;) {
    ssize_t n = ::read(fd, text + have, sizeof text - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have == sizeof text) break;
  }
  ::close(fd);
  if (have == 0 || have == sizeof text || text[have - 1] != '\n') return false;
  return std::filesystem::path(std::string(text, have - 1)) == canonical_or_absolute(parent);
}

DWORD remove_merge_note(const std::filesystem::path& child) {
  if (::unlink(merge_note(child).c_str()) != 0) return errno == ENOENT ? ERROR_SUCCESS : win32_from_errno(errno);
  int dir = ::open(child.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return win32_from_errno(errno);
  const int synced = ::fsync(dir);
  ::close(dir);
  return synced == 0 ? ERROR_SUCCESS : win32_from_errno(errno);
}

DWORD write_merge_note(const std::filesystem::path& child, const std::filesystem::path& parent) {
  if (merge_note_names(child, parent)) return ERROR_SUCCESS;
  replace_options options;
  options.permissions = 0600;
  if (!replace_file_contents(merge_note(child), canonical_or_absolute(parent).string() + "\n", options))
    return errno ? win32_from_errno(errno) : ERROR_WRITE_FAULT;
  return ERROR_SUCCESS;
}
}  // namespace

DWORD image_state::open(const std::filesystem::path& given, int depth, bool writable,
                        std::shared_ptr<image_state>& out) {
  if (depth > max_chain_depth) return ERROR_FILE_CORRUPT;
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(given, ec);
  if (ec) return ERROR_INVALID_NAME;
  std::lock_guard<std::mutex> g(registry_mutex);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return win32_from_errno(errno);
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  auto& r = registry();
  auto it = r.find({st.st_dev, st.st_ino});
  if (it != r.end()) {
    auto s = it->second.lock();
    if (s && (!writable || s->fd_writable_)) {
      out = s;
      return ERROR_SUCCESS;
    }
    if (!s) r.erase(it);
  }
  auto s = std::make_shared<image_state>();
  s->path_ = path;
  s->fd_ = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (s->fd_ < 0) return win32_from_errno(errno);
  s->fd_writable_ = writable;
  if (::fstat(s->fd_, &st) != 0) return win32_from_errno(errno);
  s->dev_ = st.st_dev;
  s->ino_ = st.st_ino;
  ofd_lock(s->fd_, F_RDLCK, 0, true);
  DWORD e = looks_like_vhdx(s->fd_) ? open_vhdx(s->fd_, writable, s->layer_) : open_vhd(s->fd_, writable, s->layer_);
  if (e) return e;
  if (writable && s->layer_->writes_refused()) return ERROR_FILE_CORRUPT;
  s->info_ = s->layer_->info();
  if (s->info_.subtype == SUBTYPE_DIFFERENCING) {
    DWORD pe = ERROR_PATH_NOT_FOUND;
    // Each file once: the locations most often name one file, and trying it
    // again after it failed would cost as much again at every level.
    std::vector<std::pair<dev_t, ino_t>> tried;
    for (const auto& candidate : s->info_.parent_paths) {
      std::wstring text = candidate;
      std::replace(text.begin(), text.end(), L'\\', L'/');
      std::filesystem::path p;
      if (!host_path(text, p)) {
        // No host file can bear this name.
        if (pe == ERROR_PATH_NOT_FOUND) pe = ERROR_INVALID_NAME;
        continue;
      }
      if (p.is_relative()) p = path.parent_path() / p;
      struct stat found {};
      if (::stat(p.c_str(), &found) != 0) continue;
      if (std::find(tried.begin(), tried.end(), std::pair{found.st_dev, found.st_ino}) != tried.end()) continue;
      tried.emplace_back(found.st_dev, found.st_ino);
      if (!parent_allowed(p, path.parent_path())) {
        pe = ERROR_VHD_PARENT_VHD_ACCESS_DENIED;
        continue;
      }
      // Opening the parent takes the table's lock again.
      registry_mutex.unlock();
      std::shared_ptr<image_state> parent;
      DWORD opened = open(p, depth + 1, false, parent);
      registry_mutex.lock();
      if (opened != ERROR_SUCCESS) {
        pe = opened;
        continue;
      }
      if (parent->info().virtual_size != s->info_.virtual_size) {
        pe = ERROR_FILE_CORRUPT;
        continue;
      }
      if (DWORD mismatch = s->layer_->check_parent(parent->layer()); mismatch && !merge_note_names(path, p)) {
        pe = mismatch;
        continue;
      }
      s->parent_ = parent;
      break;
    }
    if (!s->parent_) return pe;
  }
  // Another thread may have opened it meanwhile (the lock was let go for
  // the parent): keep the first.
  auto again = r.find({s->dev_, s->ino_});
  if (again != r.end()) {
    if (auto other = again->second.lock(); other && (!writable || other->fd_writable_)) {
      out = other;
      return ERROR_SUCCESS;
    }
  }
  r[{s->dev_, s->ino_}] = s;
  out = s;
  return ERROR_SUCCESS;
}

disk_file::~disk_file() = default;

DWORD disk_file::open(const std::filesystem::path& path, bool writable, std::shared_ptr<disk_file>& out) {
  std::shared_ptr<image_state> state;
  if (DWORD e = image_state::open(path, 0, writable, state)) return e;
  out.reset(new disk_file(state, writable));
  return ERROR_SUCCESS;
}

const file_info& disk_file::info() const { return state_->info(); }
const std::filesystem::path& disk_file::path() const { return state_->path(); }

DWORD disk_file::read(std::uint64_t offset, void* buffer, std::size_t length, std::size_t& done) {
  DWORD e = state_->read(offset, static_cast<std::uint8_t*>(buffer), length, done);
  if (e == ERROR_SUCCESS && !state_->fd_writable()) state_->read_ahead_after(offset, done);
  return e;
}

DWORD disk_file::write(std::uint64_t offset, const void* buffer, std::size_t length) {
  if (!writable_) return ERROR_ACCESS_DENIED;
  return state_->write(offset, static_cast<const std::uint8_t*>(buffer), length);
}

DWORD disk_file::flush() { return state_->flush(); }

bool is_vhdx_path(const std::filesystem::path& path) { return iequals_ext(path, ".vhdx"); }

DWORD create(const std::filesystem::path& given, const create_parameters& parameters) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(given, ec);
  if (ec || path.filename().empty()) return ERROR_INVALID_NAME;
  if (std::filesystem::exists(path, ec)) return ERROR_FILE_EXISTS;
  bool vhdx = parameters.device_id == 0 ? is_vhdx_path(path) : parameters.device_id == DEVICE_VHDX;
  parent_facts facts;
  std::shared_ptr<image_state> parent;
  if (!parameters.parent.empty()) {
    if (DWORD e = image_state::open(parameters.parent, 0, false, parent)) return e;
    if ((parent->info().device_id == DEVICE_VHDX) != vhdx) return ERROR_NOT_SUPPORTED;
    // What an open of the new file would refuse is not made: a parent it
    // may not follow, or a chain deeper than it follows.
    if (!parent_allowed(parent->path(), path.parent_path())) return ERROR_VHD_PARENT_VHD_ACCESS_DENIED;
    int depth = 1;
    for (auto above = parent->parent(); above; above = above->parent()) ++depth;
    if (depth > max_chain_depth) return ERROR_FILE_CORRUPT;
    facts.info = parent->info();
    // The file records its parent's names as text: a host name that is no
    // text cannot be recorded.
    const std::filesystem::path relative = parent->path().lexically_relative(path.parent_path());
    if (!wide_name(parent->path(), facts.absolute) || !wide_name(relative, facts.relative)) return ERROR_INVALID_NAME;
    facts.linkage = parent->layer().linkage();
    facts.vhd_timestamp = parent->layer().timestamp();
  }
  // Written under a temporary name and put in place whole.
  std::filesystem::path temp = path;
  temp += ".creating." + std::to_string(::getpid());
  if (temp.filename().native().size() > NAME_MAX) {
    // A name near the longest a file may have: a short one of this process.
    static std::atomic<unsigned> serial{0};
    temp = path.parent_path() / (".vdisk.creating." + std::to_string(::getpid()) + "." + std::to_string(++serial));
  }
  int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return win32_from_errno(errno);
  DWORD e = vhdx ? create_vhdx(fd, parameters, parent ? &facts : nullptr)
                 : create_vhd(fd, parameters, parent ? &facts : nullptr);
  if (!e) e = sync_file(fd);
  ::close(fd);
  // A merge note left by a child removed by other means must not speak for
  // this new file.
  if (!e && ::unlink(merge_note(path).c_str()) != 0 && errno != ENOENT && errno != ENAMETOOLONG)
    e = win32_from_errno(errno);
  if (!e && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0)
    e = errno == EEXIST ? ERROR_FILE_EXISTS : win32_from_errno(errno);
  if (e) {
    ::unlink(temp.c_str());
    return e;
  }
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return ERROR_SUCCESS;
}

DWORD get_info(const std::filesystem::path& path, file_info& info) {
  std::shared_ptr<image_state> state;
  if (DWORD e = image_state::open(path, 0, false, state)) return e;
  info = state->info();
  struct stat st {};
  if (::stat(state->path().c_str(), &st) == 0) info.physical_size = static_cast<std::uint64_t>(st.st_size);
  return ERROR_SUCCESS;
}

bool in_use(const std::filesystem::path& given) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::weakly_canonical(given, ec);
  if (ec) path = given;
  for (const auto& disk : disks::list_disks()) {
    std::filesystem::path backing = std::filesystem::weakly_canonical(disk.backing, ec);
    if (!ec && backing == path) return true;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 1;
  bool used = ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
  ::close(fd);
  return used;
}

DWORD remove_file(const std::filesystem::path& path) {
  if (in_use(path)) return ERROR_SHARING_VIOLATION;
  if (::unlink(path.c_str()) != 0) return win32_from_errno(errno);
  ::unlink(merge_note(path).c_str());
  return ERROR_SUCCESS;
}

DWORD merge_into_parent(const std::filesystem::path& child_path) {
  if (in_use(child_path)) return ERROR_SHARING_VIOLATION;
  file_info child_info;
  {
    // Which parent: read without keeping the file open.
    std::shared_ptr<image_state> probe;
    if (DWORD e = image_state::open(child_path, 0, false, probe)) return e;
    if (!probe->parent()) return ERROR_INVALID_PARAMETER;
    std::filesystem::path parent_path = probe->parent()->path();
    probe.reset();
    if (in_use(parent_path)) return ERROR_SHARING_VIOLATION;
  }
  std::shared_ptr<image_state> child;
  if (DWORD e = image_state::open(child_path, 0, false, child)) return e;
  // The parent the child was checked against, opened for writing.
  std::shared_ptr<image_state> parent;
  if (DWORD e = image_state::open(child->parent()->path(), 0, true, parent)) return e;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  if (DWORD e = child->layer().allocated_ranges(ranges)) return e;
  if (DWORD e = write_merge_note(child->path(), parent->path())) return e;
  std::vector<std::uint8_t> buffer(4u << 20);
  for (auto [start, length] : ranges) {
    for (std::uint64_t done = 0; done < length;) {
      std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
      std::size_t got = 0;
      if (DWORD e = child->read(start + done, buffer.data(), piece, got)) return e;
      if (got != piece) return ERROR_FILE_CORRUPT;
      if (DWORD e = parent->write(start + done, buffer.data(), piece)) return e;
      if (stop_merge.exchange(false)) ::raise(SIGKILL);
      done += piece;
    }
  }
  if (DWORD e = parent->flush()) return e;
  // Done: the note goes, so that the child, which no longer matches its
  // parent, is refused again (a later write to the parent must never be
  // read through it, nor overwritten by merging it again).
  return remove_merge_note(child->path());
}

void allow_parent_folder(const std::filesystem::path& folder) {
  auto c = canonical_or_absolute(folder);
  std::lock_guard<std::mutex> g(folders_mutex);
  if (std::find(extra_parent_folders().begin(), extra_parent_folders().end(), c) == extra_parent_folders().end())
    extra_parent_folders().push_back(c);
}

void test_stop_after_next_log_write() { stop_after_log = true; }
void test_kill_merge_after_first_write() { stop_merge = true; }
bool take_stop_after_log_write() { return stop_after_log.exchange(false); }

// Helpers of the formats.

DWORD read_at(int fd, std::uint64_t offset, void* buffer, std::size_t length) {
  std::size_t done = 0;
  if (int e = read_fully(fd, offset, buffer, length, done)) return win32_from_errno(e);
  return done == length ? ERROR_SUCCESS : ERROR_FILE_CORRUPT;
}

DWORD write_at(int fd, std::uint64_t offset, const void* buffer, std::size_t length) {
  std::size_t done = 0;
  int e = write_fully(fd, offset, buffer, length, done);
  return e == 0 ? ERROR_SUCCESS : win32_from_errno(e);
}

DWORD sync_file(int fd) { return ::fdatasync(fd) == 0 ? ERROR_SUCCESS : win32_from_errno(errno); }

bool all_zero(const std::uint8_t* p, std::size_t n) { return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0); }

bool is_hole(int fd, std::uint64_t offset, std::uint64_t length) {
  off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  if (data < 0) return errno == ENXIO;
  return static_cast<std::uint64_t>(data) >= offset + length;
}

namespace {
thread_local bool reading_ahead = false;
}  // namespace

bool only_reading_ahead() { return reading_ahead; }
read_ahead_scope::read_ahead_scope() { reading_ahead = true; }
read_ahead_scope::~read_ahead_scope() { reading_ahead = false; }

int read_data(int fd, std::uint64_t offset, void* buffer, std::size_t length, std::size_t& done) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  const std::uint64_t end = offset + length;
  std::uint64_t at = offset;
  done = 0;
  while (at < end) {
    // A hole up to the next data: zeros. No data after `at` (ENXIO: a
    // hole up to the end, or the end itself) and a file system that cannot
    // tell: the rest is read as it is.
    const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    const off_t hole = data < 0 ? -1 : ::lseek(fd, data, SEEK_HOLE);
    if (data < 0 || hole < 0) break;
    const std::uint64_t from = std::min<std::uint64_t>(static_cast<std::uint64_t>(data), end);
    if (from > at && !reading_ahead) std::memset(p + (at - offset), 0, from - at);
    at = from;
    if (at >= end) break;
    const std::uint64_t to = std::min<std::uint64_t>(std::max<std::uint64_t>(static_cast<std::uint64_t>(hole), at + 1), end);
    if (reading_ahead) {
      // Asked of the disk in pieces that the kernel takes whole (it reads
      // at most its read-ahead size per call), without waiting for them.
      constexpr std::uint64_t piece = 128 * 1024;
      for (std::uint64_t a = at; a < to; a += piece)
        (void)::readahead(fd, static_cast<off64_t>(a), static_cast<std::size_t>(std::min(piece, to - a)));
    } else {
      std::size_t n = 0;
      if (int e = read_fully(fd, at, p + (at - offset), static_cast<std::size_t>(to - at), n)) return e;
      if (n < to - at) {
        done = static_cast<std::size_t>(at - offset) + n;
        return 0;
      }
    }
    at = to;
  }
  done = static_cast<std::size_t>(at - offset);
  if (at >= end || reading_ahead) {
    done = length;
    return 0;
  }
  std::size_t n = 0;
  int e = read_fully(fd, at, p + (at - offset), static_cast<std::size_t>(end - at), n);
  done += n;
  return e;
}

DWORD zero_range(int fd, std::uint64_t offset, std::uint64_t length) {
  if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) == 0)
    return ERROR_SUCCESS;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return win32_from_errno(errno);
  std::uint64_t size = 0;
  if (DWORD e = file_size(fd, size)) return e;
  if (offset >= size) return ERROR_SUCCESS;
  length = std::min(length, size - offset);
  std::vector<std::uint8_t> zeros(static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 20)), 0);
  for (std::uint64_t done = 0; done < length;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), length - done));
    if (DWORD e = write_at(fd, offset + done, zeros.data(), n)) return e;
    done += n;
  }
  return ERROR_SUCCESS;
}

DWORD write_sparse(int fd, std::uint64_t offset, const std::uint8_t* buffer, std::size_t length) {
  constexpr std::uint64_t sector = 4096;
  // Whether the piece at i (up to the next sector boundary of the file) is a
  // whole sector of zeros; its length in n.
  auto zero_piece = [&](std::size_t i, std::size_t& n) {
    const std::uint64_t at = offset + i;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(length - i, sector - at % sector));
    return at % sector == 0 && n == sector && all_zero(buffer + i, n);
  };
  for (std::size_t i = 0; i < length;) {
    std::size_t n = 0;
    const bool zero = zero_piece(i, n);
    std::size_t j = i + n;
    while (j < length) {
      std::size_t m = 0;
      if (zero_piece(j, m) != zero) break;
      j += m;
    }
    DWORD e = ERROR_SUCCESS;
    if (!zero)
      e = write_at(fd, offset + i, buffer + i, j - i);
    else if (!is_hole(fd, offset + i, j - i))
      e = zero_range(fd, offset + i, j - i);
    if (e) return e;
    i = j;
  }
  return ERROR_SUCCESS;
}

DWORD file_size(int fd, std::uint64_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return win32_from_errno(errno);
  size = static_cast<std::uint64_t>(st.st_size);
  return ERROR_SUCCESS;
}

allocation_lock::allocation_lock(int fd, bool already_held) : fd_(fd) {
  if (!already_held) held_ = ofd_lock(fd_, F_WRLCK, 1, true);
}
allocation_lock::~allocation_lock() {
  if (held_) release(fd_);
}
void allocation_lock::release(int fd) { ofd_lock(fd, F_UNLCK, 1, false); }
bool allocation_lock::try_take(int fd) { return ofd_lock(fd, F_WRLCK, 1, false); }

GUID random_guid() {
  static std::mutex m;
  static std::random_device device;
  std::uint8_t b[16];
  {
    std::lock_guard<std::mutex> g(m);
    for (int i = 0; i < 16; i += 4) {
      std::uint32_t v = device();
      std::memcpy(b + i, &v, 4);
    }
  }
  b[7] = static_cast<std::uint8_t>((b[7] & 0x0F) | 0x40);  // version 4 (Data3's high byte)
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return guid_from_bytes(b);
}

bool guid_is_zero(const GUID& g) { return g == GUID{}; }

std::wstring name_from_utf16le(const std::uint8_t* data, std::size_t size) {
  std::u16string units(size / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  return name_from_utf16(units);
}

std::vector<std::uint8_t> name_to_utf16le(std::wstring_view name) {
  const std::u16string units = name_to_utf16(name);
  std::vector<std::uint8_t> out(units.size() * 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    out[2 * i] = static_cast<std::uint8_t>(units[i] & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(units[i] >> 8);
  }
  return out;
}

void guid_to_bytes(const GUID& g, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(g.Data1 >> (8 * i));
  out[4] = static_cast<std::uint8_t>(g.Data2);
  out[5] = static_cast<std::uint8_t>(g.Data2 >> 8);
  out[6] = static_cast<std::uint8_t>(g.Data3);
  out[7] = static_cast<std::uint8_t>(g.Data3 >> 8);
  std::memcpy(out + 8, g.Data4, 8);
}

GUID guid_from_bytes(const std::uint8_t* in) {
  GUID g{};
  g.Data1 = static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
            static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
  g.Data2 = static_cast<std::uint16_t>(in[4] | in[5] << 8);
  g.Data3 = static_cast<std::uint16_t>(in[6] | in[7] << 8);
  std::memcpy(g.Data4, in + 8, 8);
  return g;
}

}  // namespace platform::vdisk
