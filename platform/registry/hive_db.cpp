/*
 * Stores a registry hive as rows of an SQLite database and carries out the key and value
 * operations on it. An operation builds a txn, which takes the hive's mutex and begins a
 * transaction, then checks the starting key or walks a path from it and runs cached statements. A
 * change ends in commit_change(); any earlier return lets the txn's destructor roll everything
 * back. SQLite result codes become Win32 codes in sqlite_failure(). A process-wide map shares one
 * hive_db per file path and replaces an entry that came through a fork.
 */
#include "platform/registry/hive_db.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <chrono>
#include <cwctype>

#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"

namespace platform::registry_detail {

namespace {

// How long a statement waits for another connection's lock. When it runs out SQLite answers
// SQLITE_BUSY, which sqlite_failure() reports as ERROR_REGISTRY_IO_FAILED.
constexpr int busy_timeout_ms = 30000;
// The start of 1970 as a FILETIME, in 100 ns ticks since the start of 1601.
constexpr std::int64_t filetime_unix_epoch = 116444736000000000LL;

// Guards write_hook, which all hives of the process share. It is separate from the mutex of a
// hive.
std::mutex hook_lock;
std::function<void(const char*)> write_hook;

std::wstring column_text(sqlite3_stmt* s, int i) {
  // The text is fetched before its length: this call may convert the column to UTF-8, and
  // sqlite3_column_bytes() then counts the bytes of that form. The result is a copy, so it
  // outlives the statement's row.
  const unsigned char* t = sqlite3_column_text(s, i);
  int n = sqlite3_column_bytes(s, i);
  return t ? utf8_to_wide(std::string_view(reinterpret_cast<const char*>(t), static_cast<std::size_t>(n)))
           : std::wstring();
}

std::vector<BYTE> column_blob(sqlite3_stmt* s, int i) {
  const void* b = sqlite3_column_blob(s, i);
  int n = sqlite3_column_bytes(s, i);
  // SQLite gives a null pointer for a blob of no bytes, so empty data and NULL both come out as an
  // empty vector.
  if (!b || n <= 0) return {};
  const BYTE* p = static_cast<const BYTE*>(b);
  return std::vector<BYTE>(p, p + n);
}

// A value row's columns: name, type, data.
void read_value(sqlite3_stmt* s, value_record& out) {
  out.name = column_text(s, 0);
  out.type = static_cast<DWORD>(sqlite3_column_int64(s, 1));
  out.data = column_blob(s, 2);
}

// The case table names are compared with. It must not follow the process's
// locale: the comparison form is stored, and every process sharing a hive has
// to fold a name the same way.
locale_t fold_locale() {
  // Made once, on first use, and kept for the life of the process. The second spelling is tried
  // where the system does not know the first.
  static const locale_t l = [] {
    locale_t c = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!c) c = ::newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return c;
  }();
  return l;
}

// The comparison form of a name: upper-cased, as UTF-16 big-endian bytes, so
// that byte order is the order of UTF-16 code units.
std::string fold(const std::wstring& name) {
  // "Run" becomes "RUN" and then the bytes 00 52 00 55 00 4E, the same as for "run" or "RUN".
  // These bytes are stored and compared, so a change to this function would make existing rows
  // impossible to find.
  std::wstring upper(name);
  const locale_t l = fold_locale();
  for (wchar_t& c : upper)
    c = static_cast<wchar_t>(l ? ::towupper_l(static_cast<wint_t>(c), l) : std::towupper(static_cast<wint_t>(c)));
  std::u16string u = wide_to_utf16(upper);
  std::string out;
  out.reserve(u.size() * 2);
  for (char16_t c : u) {
    // SQLite compares blobs byte by byte, so the high byte must come first. U+0041 gives 00 41 and
    // sorts before U+0100, which gives 01 00; with the low byte first they would be 41 00 and 00
    // 01, in the wrong order.
    out.push_back(static_cast<char>(c >> 8));
    out.push_back(static_cast<char>(c & 0xFF));
  }
  return out;
}

std::int64_t filetime_now() {
  auto since = current_clock().utc_now().time_since_epoch();
  // A microsecond is ten ticks of 100 ns: one second after the start of 1970 adds 1,000,000 * 10 =
  // 10,000,000 to the epoch constant.
  return filetime_unix_epoch + std::chrono::duration_cast<std::chrono::microseconds>(since).count() * 10;
}

// The registry's answer to an SQLite result code that is not a success.
LSTATUS sqlite_failure(int rc) {
  // The primary code is the low byte of an extended one, so both kinds are mapped alike: 1032
  // (0x408) gives 8, SQLITE_READONLY, and so ERROR_ACCESS_DENIED.
  switch (rc & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return ERROR_BADDB;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_NOMEM: return ERROR_OUTOFMEMORY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    default: return ERROR_REGISTRY_IO_FAILED;
  }
}

// Statement parameters: a number, a name as text, a name in its comparison
// form, value data.
struct folded {
  // Only a reference, so a folded must not outlive the name it was made from; the callers build it
  // inside the call to step().
  const std::wstring& name;
};

struct blob {
  const BYTE* data;
  DWORD size;
};

// DWORD arguments come here too and are widened without a sign: 0xFFFFFFFF is stored as
// 4294967295, and read_value() casts it back to the same DWORD.
void bind_arg(sqlite3_stmt* s, int i, std::int64_t number) { sqlite3_bind_int64(s, i, number); }

void bind_arg(sqlite3_stmt* s, int i, const std::wstring& text) {
  std::string u = wide_to_utf8(text);
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, which is needed because u is gone when
  // this returns, before the statement is stepped.
  sqlite3_bind_text(s, i, u.data(), static_cast<int>(u.size()), SQLITE_TRANSIENT);
}

void bind_arg(sqlite3_stmt* s, int i, folded name) {
  std::string f = fold(name.name);
  // A value may have an empty name (a key's default value). It is bound as a blob of no bytes and
  // not as NULL, which the fold column refuses and which fold=?2 would not match.
  if (f.empty())
    sqlite3_bind_zeroblob(s, i, 0);
  else
    sqlite3_bind_blob(s, i, f.data(), static_cast<int>(f.size()), SQLITE_TRANSIENT);
}

void bind_arg(sqlite3_stmt* s, int i, blob b) {
  // Data of size 0 may come with a null pointer. sqlite3_bind_blob() would turn that into NULL,
  // and the data column is NOT NULL.
  if (b.size == 0)
    sqlite3_bind_zeroblob(s, i, 0);
  else
    sqlite3_bind_blob(s, i, b.data, static_cast<int>(b.size), SQLITE_TRANSIENT);
}

// Binds args to ?1, ?2, ... of s and steps it once. A statement that could
// not be prepared (s null) answers with the connection's error instead.
template <typename... Args>
int step(sqlite3* db, sqlite3_stmt* s, const Args&... args) {
  if (!s) return sqlite3_errcode(db);
  // The comma fold runs from left to right and raises i before each bind, so the first argument
  // goes to ?1. The order of arguments in a call must therefore follow the numbers in the SQL
  // text.
  int i = 0;
  (bind_arg(s, ++i, args), ...);
  return sqlite3_step(s);
}

// A step that should find a row: ERROR_SUCCESS on one, none when there is none.
LSTATUS row_status(int rc, LSTATUS none) {
  // The caller chooses what a missing row means: ERROR_FILE_NOT_FOUND for a name,
  // ERROR_KEY_DELETED for an id, ERROR_NO_MORE_ITEMS for an index.
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  if (rc == SQLITE_DONE) return none;
  return sqlite_failure(rc);
}

// A step that should run its statement to the end.
LSTATUS done_status(int rc) { return rc == SQLITE_DONE ? LSTATUS(ERROR_SUCCESS) : sqlite_failure(rc); }

// AUTOINCREMENT is what keeps ids from being reused. UNIQUE(parent, fold) makes names unique
// without regard to case and also serves as the index for finding and listing subkeys. No foreign
// key ties vals to keys, so whoever deletes a key row must delete its values too.
const char* const schema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER,"
    " name TEXT NOT NULL,"
    " fold BLOB NOT NULL,"
    " class TEXT NOT NULL DEFAULT '',"
    " written INTEGER NOT NULL,"
    " UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals("
    " key INTEGER NOT NULL,"
    " seq INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " fold BLOB NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY(key, fold));"
    "CREATE INDEX IF NOT EXISTS vals_order ON vals(key, seq);";

const char* const sql_exists = "SELECT 1 FROM keys WHERE id=?1";
const char* const sql_child = "SELECT id FROM keys WHERE parent=?1 AND fold=?2";
const char* const sql_insert_key = "INSERT INTO keys(parent,name,fold,class,written) VALUES(?1,?2,?3,?4,?5)";
const char* const sql_has_children = "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1";
const char* const sql_delete_key = "DELETE FROM keys WHERE id=?1";
const char* const sql_delete_key_values = "DELETE FROM vals WHERE key=?1";
// The recursion starts at the children of ?1, so the key ?1 itself is not in the set and its own
// values stay. delete_tree() deals with those separately.
const char* const sql_delete_subtree_values =
    "WITH RECURSIVE sub(id) AS (SELECT id FROM keys WHERE parent=?1 UNION ALL "
    "SELECT k.id FROM keys k JOIN sub ON k.parent=sub.id) DELETE FROM vals WHERE key IN (SELECT id FROM sub)";
const char* const sql_delete_subtree_keys =
    "WITH RECURSIVE sub(id) AS (SELECT id FROM keys WHERE parent=?1 UNION ALL "
    "SELECT k.id FROM keys k JOIN sub ON k.parent=sub.id) DELETE FROM keys WHERE id IN (SELECT id FROM sub)";
const char* const sql_touch = "UPDATE keys SET written=?2 WHERE id=?1";
const char* const sql_value_exists = "SELECT 1 FROM vals WHERE key=?1 AND fold=?2";
// Only type and data change: an overwritten value keeps the spelling of its name and its place in
// the enumeration from the first write.
const char* const sql_update_value = "UPDATE vals SET type=?3, data=?4 WHERE key=?1 AND fold=?2";
// The new seq is one above the key's highest: with 1, 2 and 4 present it is 5, and for a key
// without values it is 1. The write transaction around it keeps two writers from taking the same
// number.
const char* const sql_insert_value =
    "INSERT INTO vals(key,seq,name,fold,type,data) "
    "VALUES(?1,(SELECT COALESCE(MAX(seq),0)+1 FROM vals WHERE key=?1),?2,?3,?4,?5)";
const char* const sql_delete_value = "DELETE FROM vals WHERE key=?1 AND fold=?2";
const char* const sql_query_value = "SELECT name,type,data FROM vals WHERE key=?1 AND fold=?2";
const char* const sql_enum_key = "SELECT name,class,written FROM keys WHERE parent=?1 ORDER BY fold LIMIT 1 OFFSET ?2";
const char* const sql_enum_value = "SELECT name,type,data FROM vals WHERE key=?1 ORDER BY seq LIMIT 1 OFFSET ?2";
const char* const sql_key_row = "SELECT class,written FROM keys WHERE id=?1";
// max() over no rows is NULL, which COALESCE turns into 0. length() counts characters for text
// and, in the query for values, bytes for the data blob.
const char* const sql_key_counts =
    "SELECT count(*), COALESCE(max(length(name)),0), COALESCE(max(length(class)),0) FROM keys WHERE parent=?1";
const char* const sql_value_counts =
    "SELECT count(*), COALESCE(max(length(name)),0), COALESCE(max(length(data)),0) FROM vals WHERE key=?1";

}  // namespace

// One transaction, begun and ended under the hive's lock; rolled back unless
// committed.
class hive_db::txn {
 public:
  txn(hive_db& h, bool write) : h_(h), lock_(h.m_) {
    // A write takes SQLite's write lock at the start. A plain BEGIN would start as a reader, and
    // its later step up to writing could be refused at once if another process had committed in
    // between.
    rc_ = sqlite3_exec(h_.db_, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
    open_ = rc_ == SQLITE_OK;
  }
  ~txn() {
    // Runs while lock_ is still held, as members are destroyed after this body. open_ is false
    // after a commit or a failed BEGIN, and then there is nothing to roll back.
    h_.reset_statements();
    if (open_) sqlite3_exec(h_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  int begin_rc() const { return rc_; }

  // ERROR_SUCCESS once the transaction has begun and key still exists.
  LSTATUS begun_on(key_id key) { return rc_ == SQLITE_OK ? h_.exists(key) : sqlite_failure(rc_); }
  // The same for the key at the path components below base, found into out.
  LSTATUS begun_on(key_id base, const std::vector<std::wstring>& parts, key_id& out) {
    return rc_ == SQLITE_OK ? h_.walk(base, parts, out) : sqlite_failure(rc_);
  }

  // Once begun on key: steps sql with args bound. ERROR_SUCCESS with s on
  // the row found, none when there is no row.
  template <typename... Args>
  LSTATUS row_on(key_id key, LSTATUS none, sqlite3_stmt*& s, const char* sql, const Args&... args) {
    LSTATUS st = begun_on(key);
    if (st != ERROR_SUCCESS) return st;
    // The row belongs to the cached statement and lasts only until the same SQL is asked for again
    // or the transaction ends, so callers copy the columns out while the txn is alive.
    s = h_.stmt(sql);
    return row_status(step(h_.db_, s, args...), none);
  }

  int commit() {
    // A statement left on a row would keep this connection's read snapshot
    // open past the transaction.
    h_.reset_statements();
    int rc = sqlite3_exec(h_.db_, "COMMIT", nullptr, nullptr, nullptr);
    // After a failed COMMIT open_ stays true, so the destructor rolls the change back.
    if (rc == SQLITE_OK) open_ = false;
    return rc;
  }
  // Commits a change once the write hook has seen it.
  LSTATUS commit_change(const char* operation) {
    // The hook runs with the change made but not committed and with the hive's mutex held. It must
    // not call into the same hive, whose mutex is not recursive. If it throws, the change is
    // rolled back.
    h_.run_write_hook(operation);
    int rc = commit();
    return rc == SQLITE_OK ? LSTATUS(ERROR_SUCCESS) : sqlite_failure(rc);
  }

 private:
  hive_db& h_;
  // Declared after h_ and before rc_, so the mutex is taken before the constructor's body begins
  // the transaction.
  std::lock_guard<std::mutex> lock_;
  int rc_;
  bool open_;
};

hive_db::hive_db(const std::filesystem::path& file, LSTATUS& status) : pid_(::getpid()) {
  // Values may be secrets (session tokens): the hives are their owner's only.
  std::error_code ec;
  // Errors here are not reported by themselves: if the directory is missing, opening the database
  // fails and sets status.
  std::filesystem::create_directories(file.parent_path(), ec);
  std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  // NOMUTEX switches off SQLite's own locking for this connection, so m_ must be held wherever db_
  // or a statement is used once the object is shared.
  int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // SQLite usually hands out a connection even when opening fails; db_ keeps it and the destructor
  // closes it.
  if (rc != SQLITE_OK) {
    status = failure(rc);
    return;
  }
  sqlite3_extended_result_codes(db_, 0);
  sqlite3_busy_timeout(db_, busy_timeout_ms);
  // Switching a new database to WAL needs it alone and is answered busy at
  // once, busy time-out or not, while another process does the same: the
  // processes that open the hive set it up one at a time.
  const std::filesystem::path lock_file = std::filesystem::path(file) += ".setup";
  // The lock file is the hive's path with ".setup" added, such as HKLM.sqlite.setup, and it stays
  // in place afterwards. Deleting it could let two processes hold locks on two different files of
  // that name.
  int lock_fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd >= 0) {
    while (::flock(lock_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // WAL mode is recorded in the database, but synchronous belongs to the connection and has to be
  // set on each open. FULL syncs the log at each commit.
  rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    // This scope ends before the setup lock is released, so a failed setup is rolled back while
    // other processes still wait.
    txn t(*this, true);
    rc = t.begin_rc();
    if (rc == SQLITE_OK) rc = sqlite3_exec(db_, schema, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      // OR IGNORE leaves an existing root row and its write time alone. The root's parent is NULL,
      // which UNIQUE does not treat as equal to another NULL, so it is the fixed id 1 that keeps
      // the root single.
      rc = sqlite3_prepare_v2(db_,
                              "INSERT OR IGNORE INTO keys(id,parent,name,fold,class,written) "
                              "VALUES(1,NULL,'',x'','',?1)",
                              -1, &s, nullptr);
      if (rc == SQLITE_OK) {
        sqlite3_bind_int64(s, 1, filetime_now());
        rc = sqlite3_step(s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db_);
      }
      sqlite3_finalize(s);
    }
    if (rc == SQLITE_OK) rc = t.commit();
  }
  if (lock_fd >= 0) ::close(lock_fd);  // releases the lock
  status = rc == SQLITE_OK ? LSTATUS(ERROR_SUCCESS) : failure(rc);
}

hive_db::~hive_db() {
  // Statements go first: sqlite3_close() refuses to close a connection that still has some.
  for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
  if (db_) sqlite3_close(db_);
}

void hive_db::release_inherited() {
  // Autocommit is off between BEGIN and the end of a transaction, which is how one caught by the
  // fork is recognised. A second call finds db_ null and does nothing.
  if (!db_ || !sqlite3_get_autocommit(db_)) return;
  for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
  stmts_.clear();
  sqlite3_close(db_);
  db_ = nullptr;
}

LSTATUS hive_db::failure(int rc) const { return sqlite_failure(rc); }

sqlite3_stmt* hive_db::stmt(const char* sql) {
  // The cache compares the address of the text and not its characters, so callers pass the sql_
  // constants. The cache owns the statement; it is handed out reset and without the arguments of
  // its last use.
  auto it = stmts_.find(sql);
  sqlite3_stmt* s = nullptr;
  if (it != stmts_.end()) {
    s = it->second;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return s;
  }
  // A failure is not cached, so the next call tries again. step() takes the null result and reads
  // the error from the connection.
  if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) return nullptr;
  stmts_[sql] = s;
  return s;
}

void hive_db::reset_statements() {
  for (auto& [sql, s] : stmts_) sqlite3_reset(s);
}

void hive_db::set_write_hook(std::function<void(const char*)> hook) {
  std::lock_guard g(hook_lock);
  write_hook = std::move(hook);
}

void hive_db::run_write_hook(const char* operation) {
  // The hook is copied and called outside hook_lock, so a hook may itself call set_write_hook().
  std::function<void(const char*)> hook;
  {
    std::lock_guard g(hook_lock);
    hook = write_hook;
  }
  if (hook) hook(operation);
}

LSTATUS hive_db::exists(key_id key) { return row_status(step(db_, stmt(sql_exists), key), ERROR_KEY_DELETED); }

LSTATUS hive_db::find_child(key_id parent, const std::wstring& name, key_id& out) {
  sqlite3_stmt* s = stmt(sql_child);
  LSTATUS st = row_status(step(db_, s, parent, folded{name}), ERROR_FILE_NOT_FOUND);
  if (st == ERROR_SUCCESS) out = sqlite3_column_int64(s, 0);
  return st;
}

LSTATUS hive_db::walk(key_id base, const std::vector<std::wstring>& parts, key_id& out) {
  LSTATUS st = exists(base);
  if (st != ERROR_SUCCESS) return st;
  key_id at = base;
  for (const auto& p : parts) {
    // at is both the parent and the result. That works because the parent is passed by value and
    // the result is written only when a row was found. With no parts, walk() gives base itself.
    st = find_child(at, p, at);
    if (st != ERROR_SUCCESS) return st;
  }
  out = at;
  return ERROR_SUCCESS;
}

// An UPDATE that matches no row also ends in SQLITE_DONE, so success does not prove that the key
// exists; callers check that earlier in the same transaction.
LSTATUS hive_db::touch(key_id key) { return done_status(step(db_, stmt(sql_touch), key, filetime_now())); }

LSTATUS hive_db::check_key(key_id key) {
  txn t(*this, false);
  return t.begun_on(key);
}

LSTATUS hive_db::lookup(key_id base, const std::vector<std::wstring>& parts, key_id& out) {
  txn t(*this, false);
  return t.begun_on(base, parts, out);
}

LSTATUS hive_db::create(key_id base, const std::vector<std::wstring>& parts, const std::wstring& class_name,
                        bool may_create, key_id& out, bool& created) {
  created = false;
  txn t(*this, true);
  LSTATUS st = t.begun_on(base);
  if (st != ERROR_SUCCESS) return st;
  key_id at = base;
  // Missing components are made on the way down in one transaction, so either the whole path
  // appears or none of it. For A\B\C with only A present, B and C are inserted and class_name goes
  // to C alone.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    key_id child = 0;
    st = find_child(at, parts[i], child);
    if (st == ERROR_FILE_NOT_FOUND) {
      if (!may_create) return ERROR_ACCESS_DENIED;
      const bool last = i + 1 == parts.size();
      st = done_status(step(db_, stmt(sql_insert_key), at, parts[i], folded{parts[i]},
                            last ? class_name : std::wstring(), filetime_now()));
      if (st != ERROR_SUCCESS) return st;
      // id is an INTEGER PRIMARY KEY and so the same as the rowid. This must be read before
      // another insert on the connection.
      child = sqlite3_last_insert_rowid(db_);
      created = true;
    } else if (st != ERROR_SUCCESS) {
      return st;
    }
    at = child;
  }
  // When every component already existed there is nothing to commit, the hook is not called and
  // the transaction is simply dropped.
  if (created && (st = t.commit_change("create_key")) != ERROR_SUCCESS) {
    created = false;
    return st;
  }
  out = at;
  return ERROR_SUCCESS;
}

LSTATUS hive_db::delete_key(key_id base, const std::vector<std::wstring>& parts) {
  txn t(*this, true);
  key_id target = 0;
  LSTATUS st = t.begun_on(base, parts, target);
  if (st != ERROR_SUCCESS) return st;
  if (target == root_key) return ERROR_ACCESS_DENIED;
  int rc = step(db_, stmt(sql_has_children), target);
  if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
  // SQLITE_DONE means no subkey was found; any other code at this point is an error.
  if ((st = done_status(rc)) != ERROR_SUCCESS) return st;
  for (const char* sql : {sql_delete_key_values, sql_delete_key})
    if ((st = done_status(step(db_, stmt(sql), target))) != ERROR_SUCCESS) return st;
  return t.commit_change("delete_key");
}

LSTATUS hive_db::delete_tree(key_id base, const std::vector<std::wstring>& parts) {
  txn t(*this, true);
  key_id target = 0;
  LSTATUS st = t.begun_on(base, parts, target);
  if (st != ERROR_SUCCESS) return st;
  // No parts means that only the contents of base are to go, which is allowed for the root too.
  bool whole = !parts.empty();
  if (whole && target == root_key) return ERROR_ACCESS_DENIED;
  // The values of the subtree must go before its keys: the recursive query finds the subtree
  // through the key rows, and without them the values would be left behind with no owner.
  for (const char* sql : {sql_delete_subtree_values, sql_delete_subtree_keys, sql_delete_key_values})
    if ((st = done_status(step(db_, stmt(sql), target))) != ERROR_SUCCESS) return st;
  // The key itself goes too, unless only its contents were named.
  st = whole ? done_status(step(db_, stmt(sql_delete_key), target)) : touch(target);
  if (st != ERROR_SUCCESS) return st;
  return t.commit_change("delete_tree");
}

LSTATUS hive_db::set_value(key_id key, const std::wstring& name, DWORD type, const BYTE* data, DWORD size) {
  txn t(*this, true);
  LSTATUS st = t.begun_on(key);
  if (st != ERROR_SUCCESS) return st;
  // The write lock is already held, so the answer still holds when the row is updated or inserted
  // below.
  int rc = step(db_, stmt(sql_value_exists), key, folded{name});
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return failure(rc);
  const blob bytes{data, size};
  if (rc == SQLITE_ROW)
    rc = step(db_, stmt(sql_update_value), key, folded{name}, type, bytes);
  else
    rc = step(db_, stmt(sql_insert_value), key, name, folded{name}, type, bytes);
  if ((st = done_status(rc)) != ERROR_SUCCESS) return st;
  if ((st = touch(key)) != ERROR_SUCCESS) return st;
  return t.commit_change("set_value");
}

LSTATUS hive_db::delete_value(key_id key, const std::wstring& name) {
  txn t(*this, true);
  LSTATUS st = t.begun_on(key);
  if (st != ERROR_SUCCESS) return st;
  if ((st = done_status(step(db_, stmt(sql_delete_value), key, folded{name}))) != ERROR_SUCCESS) return st;
  // Must be read before touch(), whose UPDATE would replace the count. Returning here rolls back,
  // so the key's write time does not change.
  if (sqlite3_changes(db_) == 0) return ERROR_FILE_NOT_FOUND;
  if ((st = touch(key)) != ERROR_SUCCESS) return st;
  return t.commit_change("delete_value");
}

LSTATUS hive_db::query_value(key_id key, const std::wstring& name, value_record& out) {
  txn t(*this, false);
  sqlite3_stmt* s = nullptr;
  LSTATUS st = t.row_on(key, ERROR_FILE_NOT_FOUND, s, sql_query_value, key, folded{name});
  if (st == ERROR_SUCCESS) read_value(s, out);
  return st;
}

LSTATUS hive_db::enum_key(key_id key, DWORD index, subkey_record& out) {
  txn t(*this, false);
  sqlite3_stmt* s = nullptr;
  // index counts in fold order: with three subkeys 0 to 2 succeed and 3 gives ERROR_NO_MORE_ITEMS.
  // Each call has its own transaction, so deleting subkey 0 between calls moves the others down by
  // one.
  LSTATUS st = t.row_on(key, ERROR_NO_MORE_ITEMS, s, sql_enum_key, key, index);
  if (st != ERROR_SUCCESS) return st;
  out.name = column_text(s, 0);
  out.class_name = column_text(s, 1);
  out.written = sqlite3_column_int64(s, 2);
  return ERROR_SUCCESS;
}

LSTATUS hive_db::enum_value(key_id key, DWORD index, value_record& out) {
  txn t(*this, false);
  sqlite3_stmt* s = nullptr;
  LSTATUS st = t.row_on(key, ERROR_NO_MORE_ITEMS, s, sql_enum_value, key, index);
  if (st == ERROR_SUCCESS) read_value(s, out);
  return st;
}

LSTATUS hive_db::info(key_id key, key_info& out) {
  // One read transaction covers the three queries, so the counts and the key's row belong to the
  // same state of the hive. The row query also shows whether the key still exists.
  txn t(*this, false);
  if (t.begin_rc() != SQLITE_OK) return failure(t.begin_rc());
  sqlite3_stmt* s = stmt(sql_key_row);
  LSTATUS st = row_status(step(db_, s, key), ERROR_KEY_DELETED);
  if (st != ERROR_SUCCESS) return st;
  out.class_name = column_text(s, 0);
  out.written = sqlite3_column_int64(s, 1);
  // A count query's one row: how many, the longest name, the longest class
  // or data. (An aggregate always gives its row.)
  auto counts = [&](const char* sql, DWORD& how_many, DWORD& longest_name, DWORD& longest_other) {
    sqlite3_stmt* c = stmt(sql);
    LSTATUS cs = row_status(step(db_, c, key), ERROR_REGISTRY_IO_FAILED);
    if (cs == ERROR_SUCCESS) {
      how_many = static_cast<DWORD>(sqlite3_column_int64(c, 0));
      longest_name = static_cast<DWORD>(sqlite3_column_int64(c, 1));
      longest_other = static_cast<DWORD>(sqlite3_column_int64(c, 2));
    }
    return cs;
  };
  if ((st = counts(sql_key_counts, out.subkeys, out.max_subkey_name, out.max_class)) != ERROR_SUCCESS) return st;
  return counts(sql_value_counts, out.values, out.max_value_name, out.max_value_data);
}

LSTATUS hive_db::integrity() {
  std::lock_guard g(m_);
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, "PRAGMA integrity_check", -1, &s, nullptr);
  if (rc != SQLITE_OK) return failure(rc);
  bool ok = false;
  rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(s, 0);
    // A sound database gives the single row "ok"; otherwise the rows describe problems, and the
    // first is enough to tell.
    ok = t && std::string(reinterpret_cast<const char*>(t)) == "ok";
  }
  sqlite3_finalize(s);
  if (rc != SQLITE_ROW) return failure(rc);
  return ok ? ERROR_SUCCESS : ERROR_BADDB;
}

namespace {

std::mutex hives_lock;
// Keyed by the path as it was given, so callers should spell a hive's path the same way each time
// to share its connection.
std::map<std::string, std::shared_ptr<hive_db>> hives;

}  // namespace

std::shared_ptr<hive_db> hive_at(const std::filesystem::path& file, LSTATUS& status) {
  // Held while a hive is opened as well, so two threads that ask for the same file get one
  // connection; other lookups wait meanwhile.
  std::lock_guard g(hives_lock);
  auto it = hives.find(file.string());
  if (it != hives.end()) {
    if (it->second->owner_pid() == ::getpid()) {
      status = ERROR_SUCCESS;
      return it->second;
    }
    // A connection inherited through fork is not used here: this process
    // opens its own. The object itself is never destroyed in this process.
    it->second->release_inherited();
    // This extra reference is left allocated on purpose: it keeps the count above zero, so the
    // destructor cannot run in the child, where the mutex or a transaction may have been caught in
    // use.
    new std::shared_ptr<hive_db>(std::move(it->second));
    hives.erase(it);
  }
  auto h = std::make_shared<hive_db>(file, status);
  // A hive that failed to open is not kept, so the next call tries afresh.
  if (status != ERROR_SUCCESS) return nullptr;
  hives[file.string()] = h;
  return h;
}

std::shared_ptr<hive_db> hive_for(HKEY root, LSTATUS& status) {
  std::filesystem::path file = registry_store::hive_path(root);
  if (file.empty()) {
    status = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  return hive_at(file, status);
}

void close_hives() {
  // Erasing drops only the map's reference: a hive that a caller still holds stays open until that
  // caller lets go, while a new request opens another connection.
  std::lock_guard g(hives_lock);
  for (auto it = hives.begin(); it != hives.end();) {
    if (it->second->owner_pid() != ::getpid()) {
      it->second->release_inherited();
      new std::shared_ptr<hive_db>(std::move(it->second));
    }
    it = hives.erase(it);
  }
}

}  // namespace platform::registry_detail

namespace platform::registry_store {

std::filesystem::path hive_path(HKEY root) {
  // machine_root() is asked on each call, so a changed root leads to other files. The empty path
  // for any other key is what hive_for() turns into ERROR_INVALID_HANDLE.
  if (root == HKEY_CLASSES_ROOT) return machine_root() / "registry" / "HKCR.sqlite";
  if (root == HKEY_CURRENT_USER) return machine_root() / "registry" / "HKCU.sqlite";
  if (root == HKEY_LOCAL_MACHINE) return machine_root() / "registry" / "HKLM.sqlite";
  if (root == HKEY_USERS) return machine_root() / "registry" / "HKU.sqlite";
  return {};
}

}  // namespace platform::registry_store
