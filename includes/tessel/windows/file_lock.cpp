#include "tessel/windows/file_lock.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/file_system.hpp"
#include "platform/utf.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace tessel::windows {

namespace {

// CreateDirectoryW: 0 on success, else the errno (EEXIST when it exists).
int make_directory(const std::wstring& path) { return platform::make_directory(platform::wide_to_utf8(path)); }

// The error CreateDirectoryW reports: a missing parent is "path not found".
platform::DWORD directory_error(int err) {
  return err == ENOENT ? platform::ERROR_PATH_NOT_FOUND : platform::win32_from_errno(err);
}

bool remove_directory(const std::wstring& path) { return platform::remove_directory(platform::wide_to_utf8(path)) == 0; }

bool exists(const std::wstring& path) { return platform::entry_exists(platform::wide_to_utf8(path)); }

// A name beside the lock directory for a folder of this process only.
std::wstring private_name(const std::wstring& lock_path, const wchar_t* what) {
  static std::atomic<unsigned> counter{0};
  const auto slash = lock_path.find_last_of(L'/');
  const std::wstring folder = slash == std::wstring::npos ? std::wstring() : lock_path.substr(0, slash + 1);
  return folder + wformat(L".%s-%d-%u", what, static_cast<int>(::getpid()), ++counter);
}

// Makes the lock directory with the owner's directory already inside it:
// the pair is made aside and renamed into place, so that no instant (and no
// process killed at it) leaves a lock without its owner, which no later
// locker of that owner could take. 0, or EEXIST when the lock is held;
// anything else (no room for the pair, a file system that cannot rename
// so) is EAGAIN: the lock directory is then made alone, as without owner.
int make_owned_directory(const std::wstring& lock_path, const std::wstring& owner_path) {
  const std::wstring aside = private_name(lock_path, L"lock");
  if (make_directory(aside) != 0) return EAGAIN;
  int err = make_directory(aside + owner_path.substr(lock_path.size()));
  if (err == 0) err = platform::rename_no_replace(platform::wide_to_utf8(aside), platform::wide_to_utf8(lock_path));
  if (err != 0) {
    remove_directory(aside + owner_path.substr(lock_path.size()));
    remove_directory(aside);
  }
  return err == 0 || err == EEXIST ? err : EAGAIN;
}

bool is_single_component(const std::wstring& name) {
  return name != L"." && name != L".." && name.find_first_of(L"/\\") == std::wstring::npos &&
         name.find(L'\0') == std::wstring::npos;
}

}  // namespace

file_lock_ex::file_lock_ex(std::wstring path, std::string owner) : lock_path(std::move(path) + L".lock") {
  if (owner.empty()) return;
  std::wstring name = from_utf8(owner);
  // The owner names a directory inside the lock directory, never elsewhere.
  if (name.empty() || !is_single_component(name))
    throw_located(lock_able::exception, wformat(L"Invalid lock owner (%s).", name));
  owner_path = lock_path + L"/" + name;
}

file_lock_ex::~file_lock_ex() { unlock(); }

bool file_lock_ex::lock() {
  if (locked) return true;
  std::int32_t left = attempts;
  bool first = true;
  for (;;) {
    int err = owned_attempt();
    if (err == 0) {
      locked = true;
      break;
    }
    if (err != EEXIST) {
      // Only an existing directory is a held lock; anything else (a missing
      // folder, no access) will not pass by waiting.
      platform::DWORD code = directory_error(err);
      platform::SetLastError(code);
      throw_located_error(lock_able::exception, wformat(L"Can't create lock file (%s).", lock_path),
                          platform::HRESULT_FROM_WIN32(code));
    }
    if (first && !owner_path.empty() && exists(owner_path)) {
      owner_marked = true;
      locked = true;
      break;
    }
    first = false;
    if (cancel_signal()) throw_located(lock_able::exception, wformat(L"Cancelled lock file (%s).", lock_path));
    if (left == 0) throw_located(lock_able::exception, wformat(L"Lock file (%s) time out.", lock_path));
    platform::current_clock().sleep_ms(100);
    --left;
  }
  if (!owner_marked && !owner_path.empty()) owner_marked = make_directory(owner_path) == 0;
  return locked;
}

int file_lock_ex::owned_attempt() {
  if (!owner_path.empty()) {
    int err = make_owned_directory(lock_path, owner_path);
    if (err == 0) owner_marked = true;
    if (err != EAGAIN) return err;
  }
  return make_directory(lock_path);
}

bool file_lock_ex::try_lock() {
  if (locked) return true;
  int err = owned_attempt();
  locked = err == 0;
  if (!owner_path.empty()) {
    if (locked) {
      if (!owner_marked) owner_marked = make_directory(owner_path) == 0;
    } else if (err == EEXIST && exists(owner_path)) {
      owner_marked = true;
      locked = true;
    }
  }
  if (err != 0 && err != EEXIST) {
    platform::SetLastError(directory_error(err));
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't create lock file (%s).", lock_path);
  }
  return locked;
}

bool file_lock_ex::unlock() {
  if (!locked) return true;
  if (owner_marked && !owner_path.empty()) {
    // Out of the way at once, then taken apart: never a lock left without
    // its owner.
    const std::wstring aside = private_name(lock_path, L"unlocked");
    const std::wstring aside_owner = aside + owner_path.substr(lock_path.size());
    if (platform::rename_no_replace(platform::wide_to_utf8(lock_path), platform::wide_to_utf8(aside)) == 0) {
      remove_directory(aside_owner);
      if (remove_directory(aside)) {
        owner_marked = false;
        locked = false;
        return true;
      }
      // Other entries in it: the lock stays held, as it was.
      make_directory(aside_owner);
      platform::rename_no_replace(platform::wide_to_utf8(aside), platform::wide_to_utf8(lock_path));
      return false;
    }
    owner_marked = !remove_directory(owner_path);
  }
  locked = !remove_directory(lock_path);
  return !locked;
}

}  // namespace tessel::windows
