#include "platform/process_env.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/utf.hpp"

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
