#include "platform/sync/named_mutex.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"

namespace platform::sync {

namespace {

constexpr std::uint32_t segment_magic = 0x584D5456;  // "VTMX"

// The shared part: what every process maps.
struct segment {
  std::uint32_t magic;
  std::uint32_t reserved;
  pthread_mutex_t mutex;
  // The owning thread (0: none) and its hold count, kept beside the mutex so
  // that a release by another thread is refused without touching it.
  std::atomic<std::int32_t> owner;
  std::int32_t depth;
};
static_assert(std::atomic<std::int32_t>::is_always_lock_free, "shared between processes");

}  // namespace

// One per mutex object and process; a named one is shared by every handle
// of the process and lives while it has handles or this process owns it.
struct mutex_record {
  std::string path;  // empty for a private mutex
  int fd = -1;
  segment* seg = nullptr;
  int handles = 1;
  std::atomic<long> holds{0};
};

namespace {

struct record_table {
  std::mutex lock;
  std::map<std::string, mutex_record*> by_path;
};

record_table& table() {
  static record_table* t = new record_table;  // outlives every static handle
  return *t;
}

bool init_mutex(pthread_mutex_t* m, bool shared) {
  pthread_mutexattr_t a;
  if (pthread_mutexattr_init(&a) != 0) return false;
  bool ok = pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_setpshared(&a, shared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE) == 0 &&
            pthread_mutex_init(m, &a) == 0;
  pthread_mutexattr_destroy(&a);
  return ok;
}

// File name of a mutex name: letters, digits, '-', '_' and inner '.' as they
// are, every other byte of the UTF-8 form as %XX; long names end in a hash.
std::string escape_name(const std::wstring& name) {
  std::string utf8 = wide_to_utf8(name);
  std::string out;
  static const char hex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || (c == '.' && i > 0);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (out.size() > 200) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : utf8) h = (h ^ c) * 1099511628211ull;
    out.resize(180);
    out += '~';
    for (int shift = 60; shift >= 0; shift -= 4) out += hex[(h >> shift) & 15];
  }
  return out;
}

int flock_retry(int fd, int op) {
  for (;;) {
    if (::flock(fd, op) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool fail(int err) {
  SetLastError(win32_from_errno(err));
  return false;
}

// Opens the file of a named mutex and maps it. Returns false with the last
// error set on failure; *fresh tells whether this opener started the mutex.
bool open_segment(const std::string& path, int* fd_out, segment** seg_out, bool* fresh_out) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    if (attempt > 0) sched_yield();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail(errno);
    // Nobody else holds the name open: the mutex starts afresh.
    bool fresh = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!fresh) {
      if (int err = flock_retry(fd, LOCK_SH)) {
        ::close(fd);
        return fail(err);
      }
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    // The last holder removed the file meanwhile, or its creator has not
    // finished (or died before it did): start over.
    if (st.st_nlink == 0 || (!fresh && st.st_size < static_cast<off_t>(sizeof(segment)))) {
      ::close(fd);
      continue;
    }
    // The segment's blocks are taken before it is mapped: a full disk is then
    // an error here, never a bus error at the first store to the mapping.
    if (fresh) {
      int err = ::posix_fallocate(fd, 0, sizeof(segment));
      if (err == EOPNOTSUPP || err == EINVAL) err = ::ftruncate(fd, sizeof(segment)) == 0 ? 0 : errno;
      if (err != 0) {
        ::close(fd);
        return fail(err);
      }
    }
    void* p = ::mmap(nullptr, sizeof(segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    auto* seg = static_cast<segment*>(p);
    bool usable = true;
    if (fresh) {
      seg->magic = 0;
      seg->owner.store(0);
      seg->depth = 0;
      if (!init_mutex(&seg->mutex, true)) {
        ::munmap(p, sizeof(segment));
        ::close(fd);
        return fail(EINVAL);
      }
      seg->magic = segment_magic;
      flock_retry(fd, LOCK_SH);
      usable = ::fstat(fd, &st) == 0 && st.st_nlink != 0;
    } else {
      usable = seg->magic == segment_magic;
    }
    if (!usable) {
      ::munmap(p, sizeof(segment));
      ::close(fd);
      continue;
    }
    *fd_out = fd;
    *seg_out = seg;
    *fresh_out = fresh;
    return true;
  }
  SetLastError(ERROR_BUSY);
  return false;
}

}  // namespace

std::unique_ptr<named_mutex> named_mutex::open(const std::wstring& name) {
  if (name.empty()) {
    auto* rec = new mutex_record;
    rec->seg = new segment{};
    rec->seg->owner.store(0);
    if (!init_mutex(&rec->seg->mutex, false)) {
      delete rec->seg;
      delete rec;
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return std::unique_ptr<named_mutex>(new named_mutex(rec));
  }

  std::filesystem::path folder = machine_root() / "objects" / "mutex";
  std::string path = (folder / escape_name(name)).string();
  record_table& t = table();
  std::lock_guard g(t.lock);
  auto it = t.by_path.find(path);
  if (it != t.by_path.end()) {
    ++it->second->handles;
    SetLastError(ERROR_ALREADY_EXISTS);
    return std::unique_ptr<named_mutex>(new named_mutex(it->second));
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    SetLastError(win32_from_errno(ec.value()));
    return nullptr;
  }
  int fd;
  segment* seg;
  bool fresh;
  if (!open_segment(path, &fd, &seg, &fresh)) return nullptr;
  auto* rec = new mutex_record;
  rec->path = path;
  rec->fd = fd;
  rec->seg = seg;
  t.by_path.emplace(path, rec);
  SetLastError(fresh ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return std::unique_ptr<named_mutex>(new named_mutex(rec));
}

named_mutex::~named_mutex() {
  mutex_record* rec = record_;
  if (rec->path.empty()) {
    // Private: no other handle can exist. An owner may still hold it.
    if (rec->holds.load() == 0) {
      pthread_mutex_destroy(&rec->seg->mutex);
      delete rec->seg;
      delete rec;
    }
    return;
  }
  record_table& t = table();
  std::lock_guard g(t.lock);
  if (--rec->handles > 0 || rec->holds.load() > 0) return;
  t.by_path.erase(rec->path);
  ::munmap(rec->seg, sizeof(segment));
  // The last holder on the machine removes the file.
  if (::flock(rec->fd, LOCK_EX | LOCK_NB) == 0) ::unlink(rec->path.c_str());
  ::close(rec->fd);
  delete rec;
}

DWORD named_mutex::wait(DWORD milliseconds) {
  pthread_mutex_t* m = &record_->seg->mutex;
  int r;
  if (milliseconds == 0) {
    r = pthread_mutex_trylock(m);
  } else if (milliseconds == INFINITE) {
    r = pthread_mutex_lock(m);
  } else {
    // In slices of real time, counted on the process clock.
    clock& c = current_clock();
    std::uint64_t deadline = c.tick_ms() + milliseconds;
    for (;;) {
      r = pthread_mutex_trylock(m);
      if (r != EBUSY) break;
      std::uint64_t now = c.tick_ms();
      if (now >= deadline) {
        r = ETIMEDOUT;
        break;
      }
      std::uint64_t slice = deadline - now < 50 ? deadline - now : 50;
      timespec until;
      ::clock_gettime(CLOCK_REALTIME, &until);
      until.tv_nsec += static_cast<long>(slice * 1000000);
      until.tv_sec += until.tv_nsec / 1000000000;
      until.tv_nsec %= 1000000000;
      r = pthread_mutex_timedlock(m, &until);
      if (r != ETIMEDOUT) break;
    }
  }
  segment* seg = record_->seg;
  switch (r) {
    case 0:
      seg->owner.store(static_cast<std::int32_t>(::gettid()));
      ++seg->depth;
      ++record_->holds;
      return WAIT_OBJECT_0;
    case EOWNERDEAD:
      pthread_mutex_consistent(m);
      seg->owner.store(static_cast<std::int32_t>(::gettid()));
      seg->depth = 1;
      ++record_->holds;
      return WAIT_ABANDONED;
    case EBUSY:
    case ETIMEDOUT:
      return WAIT_TIMEOUT;
    default:
      SetLastError(win32_from_errno(r));
      return WAIT_FAILED;
  }
}

bool named_mutex::release() {
  segment* seg = record_->seg;
  if (seg->owner.load() != static_cast<std::int32_t>(::gettid())) {
    SetLastError(ERROR_NOT_OWNER);
    return false;
  }
  if (--seg->depth == 0) seg->owner.store(0);
  int r = pthread_mutex_unlock(&seg->mutex);
  if (r != 0) {
    SetLastError(r == EPERM ? ERROR_NOT_OWNER : win32_from_errno(r));
    return false;
  }
  --record_->holds;
  return true;
}

}  // namespace platform::sync
