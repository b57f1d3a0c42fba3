#include "platform/process_env.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/utf.hpp"

// What the sanitizers are told to leave alone, for every program and test
// (one definition per process, so all of it stands here).
#if defined(__SANITIZE_THREAD__)
// The RPC library is built without the thread sanitizer, so the reference
// counts of the connections it hands to the worker pool change in code the
// sanitizer does not see: when the library drops the last hold on a
// connection after a worker dropped its own, the deletion looks unordered
// with the worker's last use. Those reports (with the library's server loop
// or its disposal of a connection on the stack) are not races. The pool's
// own handing over of work is checked by its tests, which run without the
// library's server.
// The dynamic loader's own records, made and freed under its load lock
// (the SMB client library loads and unloads its modules while another
// thread's character conversion loads a converter), look unordered too.
// GTK starts font configuration on a thread of its own ("[pango] FcInit")
// while the dialog view's thread builds its first window; the two meet
// inside fontconfig and Pango. GLib hands memory between threads through
// its own futex locks (its slice allocator, the main loop's queues) and
// GObject's type system takes its locks in either order; the sanitizer sees
// none of it, as these libraries are built without it. The file chooser's
// folder listing runs on GLib's own thread pool ("pool-" threads), which
// takes its work (file names, closures) through GLib's queues: the string
// calls and GIO's listing on those threads read what the view's thread made
// before it queued it, and the last reference of an object whose signals
// the view's thread connected may go on such a thread, which then frees the
// object's handlers. GLib's own calls into the C library (its allocations,
// frees and string reads, from functions of its own that carry no symbol
// here) are left unchecked on every thread for the same reason; what this
// system's code reads and writes of that memory is still checked. The same
// holds for the calls GTK and the settings module (dconf, which GIO loads
// for the file chooser) make into the C library themselves: GTK compares
// strings that GLib's worker thread ("gmain") made and handed over through
// the main loop's queues; the settings module sorts and frees its change
// lists on the main loop's thread and on its own writer thread, handing them
// over the same way. Their frames carry no symbols, so only the library of
// the call can be named; a call of this system's code made from inside them
// (a signal handler, a callback) is still checked.
// The C library's time zone code (tzset, mktime, localtime) keeps the
// zone's name under a lock of its own that the sanitizer cannot see: two
// threads that turn times into dates at once (the zip library does, for
// each archive it opens) free and copy that name in turn under the lock.
// A service ends its process at once when it is stopped, with its jobs'
// threads where they are (a job's status reporter that has just seen its job
// interrupted, say): those threads end with the process, so a thread that a
// job's run started and nobody joined yet is no leak.
extern "C" const char* __tsan_default_suppressions() {
  return "race:apache::thrift::server::TServerFramework::serve\n"
         "thread:tessel::scheduler::run_job\n"
         "race:apache::thrift::server::TServerFramework::disposeConnectedClient\n"
         "race:_dl_close_worker\n"
         "race:tzset_internal\n"
         "race:libfontconfig.so.1\n"
         "race:libpango-1.0.so.0\n"
         "race:libpangoft2-1.0.so.0\n"
         "race:g_slice_alloc\n"
         "race:g_slice_alloc0\n"
         "race:g_slice_free1\n"
         "race:g_realloc\n"
         "race:libgio-2.0.so.0\n"
         "race:g_strsplit\n"
         "race:g_strconcat\n"
         "race:g_strdup\n"
         "race:g_str_equal\n"
         "race:g_path_get_basename\n"
         "race:g_closure_unref\n"
         "race:g_signal_handlers_destroy\n"
         "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgtk-3.so.0\n"
         "called_from_lib:libdconfsettings.so\n"
         "deadlock:libfontconfig.so.1\n"
         "deadlock:libpangoft2-1.0.so.0\n"
         "deadlock:g_type_add_interface_static\n";
}
#endif
#if defined(__SANITIZE_THREAD__)
// GLib's reader-writer and recursive locks are the C library's; GLib takes
// them from its own functions, whose calls the suppressions above leave out,
// so the sanitizer did not see GObject's type lock ordering two threads'
// copies of the type tables and reported the copies as racing. Every lock
// and unlock of those two kinds goes through the sanitizer's own handling
// here, called from this code, so that it is seen whoever takes it; and a
// lock taken by one library and given back by another (a type registration
// that gives back GObject's lock from the caller's frame) is seen on both
// sides.
extern "C" {
int __interceptor_pthread_mutex_lock(pthread_mutex_t*);
int __interceptor_pthread_mutex_trylock(pthread_mutex_t*);
int __interceptor_pthread_mutex_unlock(pthread_mutex_t*);
int __interceptor_pthread_rwlock_rdlock(pthread_rwlock_t*);
int __interceptor_pthread_rwlock_tryrdlock(pthread_rwlock_t*);
int __interceptor_pthread_rwlock_wrlock(pthread_rwlock_t*);
int __interceptor_pthread_rwlock_trywrlock(pthread_rwlock_t*);
int __interceptor_pthread_rwlock_unlock(pthread_rwlock_t*);
int pthread_mutex_lock(pthread_mutex_t* m) noexcept { return __interceptor_pthread_mutex_lock(m); }
int pthread_mutex_trylock(pthread_mutex_t* m) noexcept { return __interceptor_pthread_mutex_trylock(m); }
int pthread_mutex_unlock(pthread_mutex_t* m) noexcept { return __interceptor_pthread_mutex_unlock(m); }
int pthread_rwlock_rdlock(pthread_rwlock_t* l) noexcept { return __interceptor_pthread_rwlock_rdlock(l); }
int pthread_rwlock_tryrdlock(pthread_rwlock_t* l) noexcept { return __interceptor_pthread_rwlock_tryrdlock(l); }
int pthread_rwlock_wrlock(pthread_rwlock_t* l) noexcept { return __interceptor_pthread_rwlock_wrlock(l); }
int pthread_rwlock_trywrlock(pthread_rwlock_t* l) noexcept { return __interceptor_pthread_rwlock_trywrlock(l); }
int pthread_rwlock_unlock(pthread_rwlock_t* l) noexcept { return __interceptor_pthread_rwlock_unlock(l); }
}
#endif
#if defined(__SANITIZE_ADDRESS__)
// The SMB client library keeps process-wide state of its own (its settings
// and talloc stack frames, made at the first context's start) for the life
// of the process and never frees it; the contexts made here are freed. The
// leak checker sees those blocks only through the talloc library, which is
// built without frame pointers. GTK's start-up (in the dialog views) keeps
// blocks of the same kind: its accessibility bus connection (D-Bus),
// fontconfig's caches and GLib's own records, made once and held to the
// end; the leak checker's stacks end in those libraries, whose callers it
// cannot unwind, so they are told apart only by the library that allocated.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libtalloc.so\n"
         "leak:libdbus-1.so\n"
         "leak:libfontconfig.so\n"
         "leak:g_malloc\n"
         "leak:g_realloc\n";
}
#endif

namespace platform {

namespace {
std::mutex env_lock;
debug_sink the_sink;
std::filesystem::path root_override;
std::filesystem::path folder_override;
}  // namespace

void OutputDebugStringW(const std::wstring& text) {
  debug_sink sink;
  {
    std::lock_guard g(env_lock);
    sink = the_sink;
  }
  if (sink) {
    sink(text);
    return;
  }
  std::string u = wide_to_utf8(text);
  std::fwrite(u.data(), 1, u.size(), stderr);
  std::fflush(stderr);
}

debug_sink set_debug_sink(debug_sink sink) {
  std::lock_guard g(env_lock);
  debug_sink old = std::move(the_sink);
  the_sink = std::move(sink);
  return old;
}

std::filesystem::path user_state_folder() {
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x) return x;
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".local" / "state";
  return std::filesystem::temp_directory_path();
}

std::filesystem::path machine_root() {
  std::filesystem::path root;
  {
    std::lock_guard g(env_lock);
    root = root_override;
  }
  if (root.empty()) {
    if (const char* v = std::getenv("VELMOR_MACHINE_ROOT"); v && *v)
      root = v;
    else
      root = user_state_folder() / "velmor" / "machine";
  }
  // The machine root holds secrets (the registry keeps session tokens, the
  // protection key lives here): a root made here is its owner's alone.
  std::error_code ec;
  if (std::filesystem::create_directories(root, ec))
    std::filesystem::permissions(root, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  return root;
}

void set_machine_root(const std::filesystem::path& root) {
  std::lock_guard g(env_lock);
  root_override = root;
}

std::filesystem::path program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

std::filesystem::path program_folder() {
  {
    std::lock_guard g(env_lock);
    if (!folder_override.empty()) return folder_override;
  }
  return program_path().parent_path();
}

void set_program_folder(const std::filesystem::path& folder) {
  std::lock_guard g(env_lock);
  folder_override = folder;
}

void init_process_locale() {
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "C.utf8");
}

DWORD GetCurrentThreadId() {
  thread_local DWORD id = static_cast<DWORD>(::syscall(SYS_gettid));
  return id;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

}  // namespace platform
