#include "server/protection/checksum_db.hpp"

#include <sqlite3.h>

#include <cctype>

#include "tessel/common/trace_log.hpp"

namespace server {

using tessel::trace_log;
using tessel::windows::auto_lock;

namespace {

// Files of earlier passes are opened again: the declarations never change.
const char* const schema =
    "CREATE TABLE IF NOT EXISTS \"file_infos\" (\"id\" INTEGER PRIMARY KEY NOT NULL UNIQUE DEFAULT 0, "
    "\"path\" VARCHAR(1) NOT NULL UNIQUE DEFAULT \"\", \"type\" INTEGER NOT NULL DEFAULT 0, "
    "\"created\" INTEGER NOT NULL DEFAULT 0, \"modified\" INTEGER NOT NULL DEFAULT 0, "
    "\"size\" INTEGER NOT NULL DEFAULT 0, \"progress\" INTEGER NOT NULL DEFAULT 0, "
    "\"umap\" VARCHAR(1) NOT NULL DEFAULT \"\");"
    "CREATE TABLE IF NOT EXISTS \"checksums\" (\"id\" INTEGER NOT NULL, \"start\" INTEGER NOT NULL, "
    "\"length\" INTEGER NOT NULL, \"value\" TEXT NOT NULL, PRIMARY KEY(\"id\", \"start\", \"length\"));";

// Copies the column, since SQLite's pointer is good only until the next step or reset. The length
// comes from SQLite, so zero bytes inside a umap survive; NULL and empty values both give an empty
// string.
std::string column_bytes(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  int n = sqlite3_column_bytes(s, i);
  return p && n > 0 ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

// The explicit length keeps zero bytes inside the value, and SQLITE_TRANSIENT makes SQLite take
// its own copy. An empty string is bound as empty text, not NULL, which the NOT NULL columns would
// reject.
void bind_bytes(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// Resets the statement on every way out of an operation.
struct reset_on_exit {
  sqlite3_stmt* s;
  // A statement left on a row would keep its transaction open and refuse new bindings. Users
  // declare this object after the lock guard, so it is destroyed first and the reset still happens
  // under the lock.
  ~reset_on_exit() {
    sqlite3_clear_bindings(s);
    sqlite3_reset(s);
  }
};

// Compares byte by byte, so "A1f" equals "a1F" but not "a1f0". The casts are needed because
// tolower is undefined for negative char values.
bool equal_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

std::shared_ptr<checksum_db> checksum_db::open(const std::string& path) {
  auto db = std::make_shared<checksum_db>();
  // On failure the last reference goes away here, and the destructor closes whatever had been
  // opened or prepared.
  if (!db->open_file(path)) return nullptr;
  return db;
}

checksum_db::~checksum_db() { close(); }

// Needs the recursive lock, as close() and initialize() take it again. SQLite can hand back a
// handle even when opening fails; it stays in db until the next close().
bool checksum_db::open_file(const std::string& path) {
  auto_lock g(lock);
  close();
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_PRIVATECACHE,
                      nullptr) != SQLITE_OK)
    return false;
  return initialize();
}

// Expects the statement pointers to be null, as close() leaves them, because preparing overwrites
// them. A failure part way keeps what was prepared for close() to release.
bool checksum_db::initialize() {
  auto_lock g(lock);
  if (!db) return false;
  auto failed = [this] {
    trace_log(1, L"Can't initialize database: %S", sqlite3_errmsg(db));
    return false;
  };
  // Takes effect only while the database is still empty, so it has to come before the tables are
  // created.
  if (sqlite3_exec(db, "PRAGMA encoding = \"UTF-8\"", nullptr, nullptr, nullptr) != SQLITE_OK) return failed();
  // With count_changes a successful INSERT, UPDATE or DELETE answers SQLITE_ROW on its first step;
  // without it, insert_file_info() would get SQLITE_DONE and report false for a stored row.
  // synchronous = OFF trades durability on power loss for speed.
  for (const char* pragma : {"PRAGMA synchronous = OFF", "PRAGMA cache_size = 8000", "PRAGMA count_changes = 1"})
    sqlite3_exec(db, pragma, nullptr, nullptr, nullptr);
  if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) return failed();
  struct {
    const char* text;
    sqlite3_stmt** stmt;
  } statements[] = {
      {"SELECT * FROM file_infos", &select_all},
      {"INSERT INTO file_infos (path, type, created, modified, size, progress, umap) VALUES(?1, ?2, ?3, ?4, ?5, "
       "?6, ?7)",
       &insert},
      {"UPDATE file_infos SET modified = ?2, size = ?3, progress = ?4, umap=?5 WHERE id = ?1", &update},
      {"UPDATE file_infos SET umap = ?2 WHERE id = ?1", &update_umap_stmt},
      {"DELETE FROM file_infos WHERE id = ?1", &remove},
      {"INSERT INTO checksums (id, start, length, value) VALUES(?1, ?2, ?3, ?4)", &insert_checksum_stmt},
      {"SELECT value FROM checksums WHERE id = ?1 AND start = ?2 AND length = ?3", &select_checksum},
  };
  // Preparing checks table and column names, so the schema must have been run by now.
  for (auto& s : statements)
    if (sqlite3_prepare_v2(db, s.text, -1, s.stmt, nullptr) != SQLITE_OK) return failed();
  trace_log(5, L"Initialized database successfully");
  return true;
}

// Finalizes the statements before the connection. Setting each pointer to null makes a second call
// harmless and turns later operations into plain failures.
void checksum_db::close() {
  auto_lock g(lock);
  for (sqlite3_stmt** s : {&select_all, &insert, &update, &update_umap_stmt, &remove, &insert_checksum_stmt,
                           &select_checksum}) {
    if (*s) sqlite3_finalize(*s);
    *s = nullptr;
  }
  if (db) sqlite3_close_v2(db);
  db = nullptr;
}

// Column numbers follow the order in the schema, from 0 for id to 7 for umap, because the
// statement selects *. On a read error infos still holds the rows read so far, so the result must
// be checked before using it.
bool checksum_db::get_file_infos(file_infos& infos) {
  auto_lock g(lock);
  infos.clear();
  if (!select_all) return false;
  reset_on_exit r{select_all};
  int rc;
  while ((rc = sqlite3_step(select_all)) == SQLITE_ROW) {
    auto f = std::make_shared<file_record>();
    f->id = sqlite3_column_int64(select_all, 0);
    f->path = column_bytes(select_all, 1);
    f->type = sqlite3_column_int64(select_all, 2);
    f->created = sqlite3_column_int64(select_all, 3);
    f->modified = sqlite3_column_int64(select_all, 4);
    // Sizes are stored as signed 64-bit integers; the cast back restores the value that insert or
    // update had converted.
    f->size = static_cast<std::uint64_t>(sqlite3_column_int64(select_all, 5));
    f->progress = sqlite3_column_int64(select_all, 6);
    f->umap = column_bytes(select_all, 7);
    infos[f->path] = f;
  }
  if (rc != SQLITE_DONE) {
    trace_log(1, L"ERROR reading data: %S", sqlite3_errmsg(db));
    return false;
  }
  return true;
}

// The statement names no id, so SQLite picks one. A path already stored breaks the UNIQUE rule,
// which is logged and answered with false, and info.id stays as it was.
bool checksum_db::insert_file_info(file_record& info) {
  auto_lock g(lock);
  if (!insert) return false;
  reset_on_exit r{insert};
  bind_bytes(insert, 1, info.path);
  sqlite3_bind_int64(insert, 2, info.type);
  sqlite3_bind_int64(insert, 3, info.created);
  sqlite3_bind_int64(insert, 4, info.modified);
  sqlite3_bind_int64(insert, 5, static_cast<std::int64_t>(info.size));
  sqlite3_bind_int64(insert, 6, info.progress);
  bind_bytes(insert, 7, info.umap);
  int rc = sqlite3_step(insert);
  if (rc == SQLITE_ROW) {
    // id is an INTEGER PRIMARY KEY and thus the rowid itself. Read under the same lock as the
    // insert, it can't belong to another thread's row.
    info.id = sqlite3_last_insert_rowid(db);
    return true;
  }
  if (rc != SQLITE_DONE) trace_log(1, L"ERROR inserting data: %S", sqlite3_errmsg(db));
  return false;
}

// Finds the row by id; path, type and created keep their stored values. An id without a row still
// gives true, as the statement succeeds with a count of 0.
bool checksum_db::update_file_info(const file_record& info) {
  auto_lock g(lock);
  if (!update) return false;
  reset_on_exit r{update};
  sqlite3_bind_int64(update, 1, info.id);
  sqlite3_bind_int64(update, 2, info.modified);
  sqlite3_bind_int64(update, 3, static_cast<std::int64_t>(info.size));
  sqlite3_bind_int64(update, 4, info.progress);
  bind_bytes(update, 5, info.umap);
  int rc = sqlite3_step(update);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return true;
  trace_log(1, L"ERROR update data: %S", sqlite3_errmsg(db));
  return false;
}

bool checksum_db::update_umap(const file_record& info) {
  auto_lock g(lock);
  if (!update_umap_stmt) return false;
  reset_on_exit r{update_umap_stmt};
  sqlite3_bind_int64(update_umap_stmt, 1, info.id);
  bind_bytes(update_umap_stmt, 2, info.umap);
  int rc = sqlite3_step(update_umap_stmt);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return true;
  trace_log(1, L"ERROR update umap: %S", sqlite3_errmsg(db));
  return false;
}

bool checksum_db::remove_file_info(std::int64_t id) {
  auto_lock g(lock);
  if (!remove) return false;
  reset_on_exit r{remove};
  sqlite3_bind_int64(remove, 1, id);
  int rc = sqlite3_step(remove);
  // The row carries the number of deleted rows, which isn't looked at: 0 and 1 both count as
  // success.
  if (rc == SQLITE_ROW) return true;
  trace_log(1, L"ERROR remove data: %S", sqlite3_errmsg(db));
  return false;
}

// The key is id, start and length together, so the same start with another length is a separate
// entry.
bool checksum_db::insert_checksum(std::int64_t id, std::int64_t start, std::int64_t length, std::string value) {
  auto_lock g(lock);
  if (!insert_checksum_stmt) return false;
  reset_on_exit r{insert_checksum_stmt};
  sqlite3_bind_int64(insert_checksum_stmt, 1, id);
  sqlite3_bind_int64(insert_checksum_stmt, 2, start);
  sqlite3_bind_int64(insert_checksum_stmt, 3, length);
  bind_bytes(insert_checksum_stmt, 4, value);
  int rc = sqlite3_step(insert_checksum_stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) trace_log(1, L"ERROR inserting data: %S", sqlite3_errmsg(db));
  return false;
}

bool checksum_db::verify_checksum(std::int64_t id, std::int64_t start, std::int64_t length, std::string value) {
  auto_lock g(lock);
  if (!select_checksum) return false;
  reset_on_exit r{select_checksum};
  sqlite3_bind_int64(select_checksum, 1, id);
  sqlite3_bind_int64(select_checksum, 2, start);
  sqlite3_bind_int64(select_checksum, 3, length);
  // An unknown block gives false, just like a differing checksum.
  if (sqlite3_step(select_checksum) != SQLITE_ROW) return false;
  return equal_ignoring_case(column_bytes(select_checksum, 0), value);
}

void checksum_db::flush() {
  auto_lock g(lock);
  if (!db) return;
  // Written out first, so that the pages are clean and the next call can free them.
  sqlite3_db_cacheflush(db);
  sqlite3_db_release_memory(db);
}

}  // namespace server
