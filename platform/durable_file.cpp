#include "platform/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "platform/file_system.hpp"
#include "platform/power_cut.hpp"
#include "platform/process/procfs.hpp"

namespace platform {

namespace {
std::atomic<replace_observer> observer{nullptr};

void notify(replace_step step, const std::filesystem::path& target) {
  if (auto f = observer.load(std::memory_order_acquire)) f(step, target);
}

// Eight hexadecimal digits for a text (FNV-1a).
std::string short_tag(const std::string& text) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  char out[9];
  std::snprintf(out, sizeof out, "%08x", h);
  return out;
}

std::string first_line(const char* file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// What names this process in its temporary files.
struct writer_identity {
  std::string machine, boot;
  DWORD pid = 0;
  std::uint64_t start = 0;
  std::string tag;
};

writer_identity identify_self() {
  writer_identity w;
  std::string machine = first_line("/etc/machine-id");
  if (machine.empty()) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) machine = host;
  }
  w.machine = short_tag(machine);
  w.boot = short_tag(first_line("/proc/sys/kernel/random/boot_id"));
  w.pid = static_cast<DWORD>(::getpid());
  if (!process::read_start_time(w.pid, w.start)) w.start = 0;
  w.tag = w.machine + "-" + w.boot + "-" + std::to_string(w.pid) + "-" + std::to_string(w.start);
  return w;
}

// The identity of this process; made anew in a child after fork.
const writer_identity& self() {
  static std::mutex m;
  static writer_identity* current = nullptr;
  std::lock_guard g(m);
  if (!current || current->pid != static_cast<DWORD>(::getpid())) {
    // Never freed: the names of earlier identities may still be in use by
    // callers of the parent's copy.
    current = new writer_identity(identify_self());
  }
  return *current;
}

std::filesystem::path temporary_beside(const std::filesystem::path& target, const char* kind) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path p = target;
  p += std::string(kind) + self().tag + "." + std::to_string(counter++);
  return p;
}

bool all_digits(const std::string& s) {
  return !s.empty() && s.size() <= 20 && s.find_first_not_of("0123456789") == std::string::npos;
}
bool all_hex(const std::string& s) { return s.size() == 8 && s.find_first_not_of("0123456789abcdef") == std::string::npos; }

bool parse_writer(const std::string& writer, writer_identity& w);

// The writer named by a temporary file's name; false when the name is not one.
bool parse_temporary(const std::string& name, writer_identity& w) {
  // <target>.<kind>.<machine>-<boot>-<pid>-<start>.<n>
  std::size_t n_dot = name.rfind('.');
  if (n_dot == std::string::npos || n_dot == 0 || !all_digits(name.substr(n_dot + 1))) return false;
  std::size_t writer_dot = name.rfind('.', n_dot - 1);
  if (writer_dot == std::string::npos || writer_dot < 5) return false;
  std::string kind = name.substr(writer_dot - 4, 5);
  if (kind != ".tmp." && kind != ".bak.") return false;
  if (writer_dot - 4 == 0) return false;  // no target
  return parse_writer(name.substr(writer_dot + 1, n_dot - writer_dot - 1), w);
}

// The writer named by its tag; false when the text is not one.
bool parse_writer(const std::string& writer, writer_identity& w) {
  std::size_t a = writer.find('-'), b = a == std::string::npos ? a : writer.find('-', a + 1),
              c = b == std::string::npos ? b : writer.find('-', b + 1);
  if (c == std::string::npos || writer.find('-', c + 1) != std::string::npos) return false;
  w.machine = writer.substr(0, a);
  w.boot = writer.substr(a + 1, b - a - 1);
  std::string pid = writer.substr(b + 1, c - b - 1), start = writer.substr(c + 1);
  if (!all_hex(w.machine) || !all_hex(w.boot) || !all_digits(pid) || !all_digits(start)) return false;
  try {
    unsigned long long p = std::stoull(pid);
    if (p == 0 || p > 0xFFFFFFFFull) return false;
    w.pid = static_cast<DWORD>(p);
    w.start = std::stoull(start);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Whether the writer of a temporary file is known to run no longer.
bool writer_gone(const writer_identity& w) {
  const writer_identity& me = self();
  if (w.machine != me.machine) return false;  // another machine's: not ours to judge
  if (w.boot != me.boot) return true;         // an earlier boot of this machine
  if (w.pid == me.pid && w.start == me.start) return false;
  return !process::is_alive(w.pid, w.start);
}

// A second name, and a rename, that the power-cut hook sees.
bool linked(const std::filesystem::path& from, const std::filesystem::path& link) {
  power_cut::guard g;
  if (g.refused()) {
    errno = EIO;
    return false;
  }
  if (::link(from.c_str(), link.c_str()) != 0) return false;
  power_cut::linked(link);
  return true;
}

// Whether both names are there and name the same file.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa{}, sb{};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool renamed(const std::filesystem::path& from, const std::filesystem::path& to) {
  power_cut::guard g;
  if (g.refused()) {
    errno = EIO;
    return false;
  }
  power_cut::before_rename(from, to);
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  int e = errno;
  power_cut::rename_failed();
  errno = e;
  return false;
}

// One flush of a folder's entries, now.
bool flush_folder_now(const std::filesystem::path& dir) {
  power_cut::guard g;
  if (g.refused()) return false;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  if (ok) power_cut::folder_flushed(dir);
  return ok;
}

// The writers of one folder waiting for its entries to reach the disk. A
// batch gathers those who asked while the previous flush ran; the first of
// them to find no flush running makes the one flush of the batch.
struct folder_flushes {
  struct batch {
    bool done = false;
    bool ok = false;
  };
  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<batch> waiting;
  bool running = false;

  bool flush(const std::filesystem::path& dir) {
    std::unique_lock l(m);
    if (!waiting) waiting = std::make_shared<batch>();
    std::shared_ptr<batch> mine = waiting;
    while (!mine->done) {
      if (running) {
        cv.wait(l);
        continue;
      }
      running = true;
      waiting.reset();  // who asks from now on waits for the next flush
      l.unlock();
      bool ok = flush_folder_now(dir);
      l.lock();
      mine->ok = ok;
      mine->done = true;
      running = false;
      cv.notify_all();
    }
    return mine->ok;
  }
};

folder_flushes& flushes_of(const std::filesystem::path& dir) {
  // Never destroyed: detached threads may flush while the process ends.
  static std::mutex m;
  static auto* all = new std::map<std::filesystem::path, std::unique_ptr<folder_flushes>>;
  std::lock_guard g(m);
  auto& entry = (*all)[dir];
  if (!entry) entry = std::make_unique<folder_flushes>();
  return *entry;
}

bool flush_folder(const std::filesystem::path& file) {
  return flush_folder_entries(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."));
}
}  // namespace

bool flush_folder_entries(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(folder.empty() ? "." : folder, ec).lexically_normal();
  if (ec) return flush_folder_now(folder.empty() ? "." : folder);
  if (!dir.has_filename() && dir.has_parent_path() && dir != dir.root_path()) dir = dir.parent_path();
  return flushes_of(dir).flush(dir);
}

void set_replace_observer(replace_observer f) { observer.store(f, std::memory_order_release); }

const std::string& process_writer_tag() { return self().tag; }

bool writer_tag_gone(const std::string& tag) {
  writer_identity w;
  return parse_writer(tag, w) && writer_gone(w);
}

bool is_replacement_temporary(const std::string& name) {
  writer_identity w;
  return parse_temporary(name, w);
}

std::size_t remove_stale_temporaries(const std::filesystem::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    writer_identity w;
    if (!parse_temporary(it->path().filename().string(), w) || !writer_gone(w)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

void remove_stale_temporaries_once(const std::filesystem::path& folder) {
  // Never destroyed: detached threads may replace files while the process ends.
  static std::mutex m;
  static std::set<std::filesystem::path>* swept = new std::set<std::filesystem::path>;
  static pid_t swept_by = 0;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(folder.empty() ? "." : folder, ec).lexically_normal();
  if (ec) return;
  {
    std::lock_guard g(m);
    // A child made by fork is a process of its own: it sweeps anew.
    if (swept_by != ::getpid()) {
      swept->clear();
      swept_by = ::getpid();
    }
    if (swept->count(key)) return;
  }
  // A folder that cannot be read yet (not made yet) is tried again later.
  if (!std::filesystem::is_directory(key, ec)) return;
  remove_stale_temporaries(key);
  std::lock_guard g(m);
  swept->insert(key);
}

durable_file::durable_file(std::filesystem::path target, replace_options options)
    : target_(std::move(target)), options_(std::move(options)) {
  // What earlier processes killed in the middle of a replacement here left.
  remove_stale_temporaries_once(target_.has_parent_path() ? target_.parent_path() : std::filesystem::path("."));
  if (!options_.backup.empty() && options_.backup.parent_path() != target_.parent_path())
    remove_stale_temporaries_once(options_.backup.has_parent_path() ? options_.backup.parent_path()
                                                                    : std::filesystem::path("."));
  temp_ = temporary_beside(target_, ".tmp.");
  mode_t mode = static_cast<mode_t>(options_.permissions & 07777);
  struct stat st{};
  if (options_.keep_permissions && ::stat(target_.c_str(), &st) == 0) mode = st.st_mode & 07777;
  {
    power_cut::guard g;
    if (g.refused()) {
      error_ = EIO;
      return;
    }
    fd_ = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    power_cut::created(fd_, temp_);
  }
  // The process mask must not widen or narrow what the caller asked for.
  if (::fchmod(fd_, mode) != 0) fail(errno);
}

durable_file::~durable_file() { discard(); }

bool durable_file::fail(int error) {
  if (error_ == 0) error_ = error;
  return false;
}

bool durable_file::write_at(std::uint64_t offset, const void* data, std::size_t size) {
  if (fd_ < 0) return fail(EBADF);
  power_cut::guard g;
  if (g.refused()) return fail(EIO);
  power_cut::before_change(fd_);
  std::size_t done = 0;
  if (int e = write_fully(fd_, offset, data, size, done)) return fail(e);
  if (offset + size > end_) end_ = offset + size;
  flushed_ = false;
  return true;
}

bool durable_file::write(std::string_view bytes) { return write_at(end_, bytes.data(), bytes.size()); }

bool durable_file::truncate(std::uint64_t size) {
  if (fd_ < 0) return fail(EBADF);
  power_cut::guard g;
  if (g.refused()) return fail(EIO);
  power_cut::before_change(fd_);
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail(errno);
  end_ = size;
  flushed_ = false;
  return true;
}

void durable_file::start_writeback(std::uint64_t offset, std::uint64_t size) {
  if (fd_ < 0 || error_ != 0 || size == 0) return;
  power_cut::guard g;
  if (g.refused()) return;
  (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
}

bool durable_file::flush() {
  if (fd_ < 0 || error_ != 0) return fail(error_ ? error_ : EBADF);
  if (flushed_) return true;
  notify(replace_step::written, target_);
  {
    power_cut::guard g;
    if (g.refused()) return fail(EIO);
    if (::fsync(fd_) != 0) return fail(errno);
    power_cut::flushed(fd_);
  }
  flushed_ = true;
  notify(replace_step::flushed, target_);
  return true;
}

bool durable_file::commit() {
  int e = 0;
  if (!flush()) {
    e = error_;
    discard();
    return fail(e);
  }
  if (::close(fd_) != 0) {
    e = errno;
    fd_ = -1;
    discard();
    return fail(e);
  }
  fd_ = -1;
  if (!options_.backup.empty()) {
    // A second name for the old file, renamed over the old backup: the backup
    // path holds either the older backup or the file being replaced.
    const std::filesystem::path link = temporary_beside(options_.backup, ".bak.");
    if (same_file(target_, options_.backup)) {
      // A replacement killed after it kept its backup left the backup naming
      // the file being replaced: it is kept already. (A rename of one name
      // over another of the same file does nothing, and would leave the
      // second name beside them, a third name of the file.)
    } else if (linked(target_, link)) {
      if (!renamed(link, options_.backup)) {
        e = errno;
        ::unlink(link.c_str());
        discard();
        return fail(e);
      }
      flush_folder(options_.backup);
    } else if (errno != ENOENT) {
      e = errno;
      discard();
      return fail(e);
    }
    notify(replace_step::backup_kept, target_);
  }
  if (!renamed(temp_, target_)) {
    e = errno;
    discard();
    return fail(e);
  }
  temp_.clear();
  notify(replace_step::swapped, target_);
  // The swap is done, but it is not durable before its folder entry is: a
  // folder that cannot be flushed is reported, with the new file in place.
  if (!flush_folder(target_)) return fail(EIO);
  return true;
}

void durable_file::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) {
    power_cut::guard g;
    if (!g.refused()) {
      power_cut::before_unlink(temp_);
      ::unlink(temp_.c_str());
    }
  }
  temp_.clear();
}

append_file::~append_file() { close(); }

bool append_file::fail(int error) {
  error_ = error;
  return false;
}

void append_file::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  end_ = 0;
}

bool append_file::open(const std::filesystem::path& path, std::uint64_t keep) {
  close();
  error_ = 0;
  path_ = path;
  bool made = false;
  {
    power_cut::guard g;
    if (g.refused()) return fail(EIO);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
      made = true;
      power_cut::created(fd_, path);
    } else if (errno == EEXIST) {
      fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd_ < 0) return fail(errno);
    struct stat st{};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      int e = errno ? errno : EINVAL;
      close();
      return fail(e);
    }
    end_ = static_cast<std::uint64_t>(st.st_size);
    if (end_ > keep) {
      // A torn or unreadable tail: gone before anything follows it.
      power_cut::before_change(fd_);
      if (::ftruncate(fd_, static_cast<off_t>(keep)) != 0 || ::fdatasync(fd_) != 0) {
        int e = errno;
        close();
        return fail(e);
      }
      power_cut::flushed(fd_);
      end_ = keep;
    }
  }
  if (made && !flush_folder(path)) {
    int e = errno;
    close();
    return fail(e ? e : EIO);
  }
  return true;
}

bool append_file::append(std::string_view bytes) {
  if (fd_ < 0) return fail(EBADF);
  notify(replace_step::appending, path_);
  power_cut::guard g;
  if (g.refused()) return fail(EIO);
  power_cut::before_change(fd_);
  std::size_t done = 0;
  int e = write_fully(fd_, end_, bytes.data(), bytes.size(), done);
  if (e == 0 && ::fdatasync(fd_) != 0) e = errno;
  if (e != 0) {
    // Nothing half written stays behind the entries that stand.
    if (::ftruncate(fd_, static_cast<off_t>(end_)) == 0) ::fdatasync(fd_);
    return fail(e);
  }
  power_cut::flushed(fd_);
  end_ += bytes.size();
  return true;
}

bool append_file::clear() {
  if (fd_ < 0) return fail(EBADF);
  power_cut::guard g;
  if (g.refused()) return fail(EIO);
  power_cut::before_change(fd_);
  if (::ftruncate(fd_, 0) != 0 || ::fdatasync(fd_) != 0) return fail(errno);
  power_cut::flushed(fd_);
  end_ = 0;
  return true;
}

bool replace_file_contents(const std::filesystem::path& path, std::string_view bytes, const replace_options& options) {
  durable_file file(path, options);
  return file.write(bytes) && file.commit();
}

bool last_replacement::read_stamp(const std::filesystem::path& file, stamp& out) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  out.device = st.st_dev;
  out.inode = st.st_ino;
  out.size = static_cast<unsigned long long>(st.st_size);
  out.change_s = st.st_ctim.tv_sec;
  out.change_ns = st.st_ctim.tv_nsec;
  return true;
}

bool last_replacement::same(const std::filesystem::path& file, std::string_view text) const {
  if (!known_ || file != file_ || text != text_) return false;
  stamp now;
  return read_stamp(file, now) && now == stamp_;
}

void last_replacement::remember(const std::filesystem::path& file, std::string text) {
  known_ = read_stamp(file, stamp_);
  file_ = file;
  text_ = std::move(text);
}

void last_replacement::forget() {
  known_ = false;
  text_.clear();
}

}  // namespace platform
