// Offline hive files loaded into the registry (RegLoadKeyW): a hive file of
// another Windows installation appears as a key directly below
// HKEY_LOCAL_MACHINE or HKEY_USERS until it is unloaded.
//
// A load copies the file (native, or on a volume through the file layer) to
// <machine root>/registry/mounts (owner-only: the
// SAM and SECURITY hives hold secrets) and edits that copy in memory through
// libhivex. Flushing or unloading commits the changes once and writes them
// back beside the hive file, then renames over it, so that the file is
// always either the old or the new hive. Keys are held by path, since the
// library's node handles change as the hive changes.
//
// Other processes see the mount through its record in the same folder
// (<ROOT>-<NAME>.mount, locked by the loader while it lives): they can open
// its keys, read-only, as of the loader's last flush. A record whose loader
// died is dropped on the next look. Each hive file can be loaded once at a
// time on the machine (a lock file per file; ERROR_SHARING_VIOLATION).
//
// A hive whose newest changes sit in its transaction logs (sequence numbers
// that differ, or a .LOG1/.LOG2 beside it with a newer valid base block) is
// refused with ERROR_REGISTRY_CORRUPT; logs are never replayed.
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/registry/hive_db.hpp"

struct hive_h;

namespace platform::registry_detail {

class mounted_hive {
 public:
  using path_t = std::vector<std::wstring>;

  ~mounted_hive();
  mounted_hive(const mounted_hive&) = delete;
  mounted_hive& operator=(const mounted_hive&) = delete;

  const std::wstring& name() const { return name_; }
  bool writable() const { return writable_; }

  LSTATUS lookup(const path_t& path);
  LSTATUS create(const path_t& path, bool may_create, bool& created);
  LSTATUS delete_key(const path_t& path);
  // No components below the mount's root: the contents of the key at path.
  LSTATUS delete_tree(const path_t& path, bool keep_key);
  LSTATUS set_value(const path_t& path, const std::wstring& name, DWORD type, const BYTE* data, DWORD size);
  LSTATUS delete_value(const path_t& path, const std::wstring& name);
  LSTATUS query_value(const path_t& path, const std::wstring& name, value_record& out);
  LSTATUS enum_key(const path_t& path, DWORD index, subkey_record& out);
  LSTATUS enum_value(const path_t& path, DWORD index, value_record& out);
  LSTATUS info(const path_t& path, key_info& out);
  // Writes the changes back to the hive file (nothing when there are none).
  LSTATUS flush();

  // For fault injection in crash tests: called after the new hive is
  // written beside the file and before it is renamed over it.
  static void set_write_back_hook(std::function<void()> hook);

 private:
  friend class mount_table;
  mounted_hive() = default;
  std::uint64_t find(const path_t& path, LSTATUS& status);
  LSTATUS reopen_if_changed();
  LSTATUS flush_locked();
  // The library never reuses a freed cell and rewrites all of a key's
  // values for each value set, so a hive edited at length grows far past
  // what it holds. A compact copy: a fresh hive from the template rebuilt
  // key by key, each key's values set in one step, put in place of the
  // edited one. Kept: every key, its values (names, types, bytes). Not
  // kept (the library has no call that writes them): class names, key
  // times, and each key's own security (keys take the template root's).
  // A flush writes a compact copy when the committed hive is over 1.5
  // times its live bytes and 1 MiB.
  LSTATUS compact_locked();
  // Counts a change that rewrote bytes; compacts once they pass twice the
  // hive's live size (at least 16 MiB), so the edited hive stays bounded
  // in memory between flushes.
  void rewrote(std::uint64_t bytes);

  std::mutex m_;
  ::hive_h* h_ = nullptr;
  std::wstring name_;
  std::filesystem::path source_, copy_, record_;
  std::wstring on_volume_;  // the hive's path on a volume; empty for a native file
  bool writable_ = false;
  bool dirty_ = false;
  int record_fd_ = -1, file_lock_fd_ = -1;
  std::filesystem::path file_lock_;
  std::uint64_t copy_inode_ = 0;
  std::uint64_t live_ = 0;     // the hive's live bytes when opened or last compacted
  std::uint64_t written_ = 0;  // bytes rewritten since then
};

// The mount of that name below a root (HKEY_LOCAL_MACHINE or HKEY_USERS):
// this process's own, or a view of another live process's; null when none.
std::shared_ptr<mounted_hive> find_mount(HKEY root, const std::wstring& name);
// file: a native path or a path on a volume of the disk table ("E:\...",
// "\\?\Volume{...}\..."), read and written back through the file layer.
LSTATUS load_mount(HKEY root, const std::wstring& name, const std::wstring& file);
// in_use: handles of this process still open on the mount's keys.
LSTATUS unload_mount(HKEY root, const std::wstring& name, bool in_use);
// Drops this process's views of other processes' mounts, and forgets (without
// writing back) its own mounts, as a process end would.
void close_mounts();

}  // namespace platform::registry_detail
