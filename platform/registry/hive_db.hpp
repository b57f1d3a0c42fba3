// One registry hive kept in one SQLite database. Keys are rows of a tree by
// id; every operation runs in its own transaction and first checks that the
// key it starts from still exists (ERROR_KEY_DELETED when not). Ids are never
// reused, so a handle to a deleted and recreated key stays stale.
//
// Layout:
//   keys(id, parent, name, fold, class, written)  fold = upper-cased name as
//        UTF-16BE bytes, unique per parent, and the enumeration order;
//        written = last write time as a FILETIME count; the root is id 1.
//   vals(key, seq, name, fold, type, data)  seq = order of first write;
//        data = the Windows bytes of the value.
#pragma once
#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/registry/registry_api.hpp"

namespace platform::registry_detail {

using key_id = std::int64_t;
constexpr key_id root_key = 1;

struct value_record {
  std::wstring name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct key_info {
  std::wstring class_name;
  DWORD subkeys = 0, max_subkey_name = 0, max_class = 0;
  DWORD values = 0, max_value_name = 0, max_value_data = 0;
  std::int64_t written = 0;
};

struct subkey_record {
  std::wstring name, class_name;
  std::int64_t written = 0;
};

class hive_db {
 public:
  // Opens (creating when missing) the database; status tells whether it is usable.
  hive_db(const std::filesystem::path& file, LSTATUS& status);
  ~hive_db();
  hive_db(const hive_db&) = delete;
  hive_db& operator=(const hive_db&) = delete;

  pid_t owner_pid() const { return pid_; }
  // In a process forked from the owner: lets go of the inherited connection
  // (without its lock, which the fork may have left held) so that SQLite's
  // per-file lock records of this process start afresh. A connection the
  // fork caught inside a transaction is left untouched.
  void release_inherited();

  // Finds the key at the path components below base.
  LSTATUS lookup(key_id base, const std::vector<std::wstring>& parts, key_id& out);
  // Opens or creates the key at the path; may_create false refuses to create
  // a missing component with ERROR_ACCESS_DENIED.
  LSTATUS create(key_id base, const std::vector<std::wstring>& parts, const std::wstring& class_name,
                 bool may_create, key_id& out, bool& created);
  // Deletes one key without subkeys (ERROR_ACCESS_DENIED when it has some).
  LSTATUS delete_key(key_id base, const std::vector<std::wstring>& parts);
  // Deletes the key at the path with its subtree; no parts: the contents of base.
  LSTATUS delete_tree(key_id base, const std::vector<std::wstring>& parts);
  LSTATUS set_value(key_id key, const std::wstring& name, DWORD type, const BYTE* data, DWORD size);
  LSTATUS delete_value(key_id key, const std::wstring& name);
  LSTATUS query_value(key_id key, const std::wstring& name, value_record& out);
  LSTATUS enum_key(key_id key, DWORD index, subkey_record& out);
  LSTATUS enum_value(key_id key, DWORD index, value_record& out);
  LSTATUS info(key_id key, key_info& out);
  LSTATUS check_key(key_id key);
  LSTATUS integrity();

  static void set_write_hook(std::function<void(const char*)> hook);

 private:
  class txn;
  sqlite3_stmt* stmt(const char* sql);
  void reset_statements();
  LSTATUS failure(int rc) const;
  LSTATUS exists(key_id key);
  LSTATUS walk(key_id base, const std::vector<std::wstring>& parts, key_id& out);
  LSTATUS find_child(key_id parent, const std::wstring& name, key_id& out);
  LSTATUS touch(key_id key);
  void run_write_hook(const char* operation);

  std::mutex m_;
  sqlite3* db_ = nullptr;
  pid_t pid_;
  std::map<const char*, sqlite3_stmt*> stmts_;
};

// The hive of a predefined root in the current machine root, opened once per
// process (and anew in a forked child).
std::shared_ptr<hive_db> hive_for(HKEY root, LSTATUS& status);
std::shared_ptr<hive_db> hive_at(const std::filesystem::path& file, LSTATUS& status);
void close_hives();

}  // namespace platform::registry_detail
