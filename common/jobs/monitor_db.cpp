#include "common/jobs/monitor_db.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cmath>

#include "platform/clock.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/registry.hpp"

namespace common {

using tessel::trace_log;
using tessel::windows::auto_lock;

namespace {

// The integer primary key is SQLite's row id, so an insert without an id gets a fresh one and
// sqlite3_last_insert_rowid returns it. SQLite does not enforce the length in VARCHAR(1), so
// longer names are stored whole.
const char* const schema =
    "CREATE TABLE IF NOT EXISTS \"counters\" (\"id\" INTEGER PRIMARY KEY NOT NULL UNIQUE DEFAULT 0, \"object\" "
    "VARCHAR(1) NOT NULL DEFAULT \"\",\"instance\" VARCHAR(1) NOT NULL DEFAULT \"\",\"counter\" VARCHAR(1) NOT NULL "
    "DEFAULT \"\");CREATE TABLE IF NOT EXISTS \"data\" (\"id\" INTEGER NOT NULL, \"time\" INTEGER NOT NULL,\"value\" "
    "INTEGER NOT NULL);";
// The retention delete runs at every store and the range query at every
// read: both go by time.
const char* const time_index = "CREATE INDEX IF NOT EXISTS \"data_time\" ON \"data\" (\"time\");";

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(platform::current_clock().utc_now().time_since_epoch())
      .count();
}

std::string column_text(sqlite3_stmt* s, int i) {
  // The text is fetched before its byte count, because the fetch may convert the value and change
  // its length. A NULL column gives an empty string.
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
           : std::string();
}

// A double as a 64-bit integer, truncated toward zero; out-of-range and NaN
// values are clamped rather than left undefined.
std::int64_t truncate(double v) {
  // Tested first, since NaN fails both comparisons below and would reach the cast. The bounds lie
  // just inside the 64-bit range of about 9.223e18; ordinary values lose their fraction, so 99.9
  // is stored as 99.
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::shared_ptr<monitor_db> monitor_db::open(const std::string& path) {
  auto db = std::make_shared<monitor_db>();
  if (!db->open_path(path)) return nullptr;
  return db;
}

monitor_db::~monitor_db() { close(); }

bool monitor_db::open_path(const std::string& path) {
  // Held across close and initialize; close takes the same lock again, so it must be one its owner
  // can re-enter.
  auto_lock g(lock);
  close();
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_PRIVATECACHE,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it has to be closed as well.
    close();
    return false;
  }
  if (initialize()) return true;
  close();
  return false;
}

bool monitor_db::initialize() {
  if (sqlite3_exec(db, "PRAGMA encoding = \"UTF-8\"", nullptr, nullptr, nullptr) != SQLITE_OK) {
    trace_log(1, L"Can't initialize database: %S", sqlite3_errmsg(db));
    return false;
  }
  // With count_changes on, an INSERT or DELETE yields one row with its count, which is why the
  // helpers below take SQLITE_ROW as success. It must be set before the statements are prepared.
  // With synchronous off, SQLite does not wait for the disk, so a power loss can damage the file.
  for (const char* pragma : {"PRAGMA synchronous = OFF", "PRAGMA shrink_memory", "PRAGMA count_changes = 1",
                             "PRAGMA auto_vacuum = FULL"})
    sqlite3_exec(db, pragma, nullptr, nullptr, nullptr);
  auto failed = [this] {
    trace_log(1, L"Can't initialize database: %S", sqlite3_errmsg(db));
    return false;
  };
  if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) return failed();
  if (sqlite3_exec(db, time_index, nullptr, nullptr, nullptr) != SQLITE_OK) return failed();
  struct {
    const char* text;
    sqlite3_stmt** stmt;
  } statements[] = {
      {"INSERT INTO counters (object, instance, counter) VALUES(?1, ?2, ?3)", &insert_counter},
      {"SELECT * FROM counters", &list_counters},
      {"DELETE FROM data WHERE time < ?1", &remove},
      {"INSERT INTO data (id, time, value) VALUES(?1, ?2, ?3)", &insert_sample},
      {"SELECT counters.object, counters.instance, counters.counter, data.time, data.value FROM data INNER JOIN "
       "counters ON counters.id = data.id WHERE data.time >= ?1 AND data.time <= ?2",
       &range},
  };
  // Runs after the schema, because preparing fails while a named table is missing. When one fails,
  // open_path calls close, which finalizes those already prepared.
  for (auto& s : statements)
    if (sqlite3_prepare_v2(db, s.text, -1, s.stmt, nullptr) != SQLITE_OK) return failed();
  trace_log(5, L"Initialized database successfully");
  load_counters();
  return true;
}

void monitor_db::load_counters() {
  while (sqlite3_step(list_counters) == SQLITE_ROW)
    counter_ids[column_text(list_counters, 1)][column_text(list_counters, 2)][column_text(list_counters, 3)] =
        sqlite3_column_int64(list_counters, 0);
  sqlite3_reset(list_counters);
}

// Adds a row for the three names and records its id in counter_ids. The id is read straight after
// the step, before another insert on this connection can change it.
bool monitor_db::add_counter(const std::string& object, const std::string& instance, const std::string& counter) {
  sqlite3_bind_text(insert_counter, 1, object.data(), static_cast<int>(object.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(insert_counter, 2, instance.data(), static_cast<int>(instance.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(insert_counter, 3, counter.data(), static_cast<int>(counter.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(insert_counter);
  bool ok = false;
  if (rc == SQLITE_ROW) {
    counter_ids[object][instance][counter] = sqlite3_last_insert_rowid(db);
    ok = true;
  } else if (rc != SQLITE_DONE) {
    trace_log(1, L"ERROR inserting data: %S", sqlite3_errmsg(db));
  }
  // Without the reset the next bind on this statement would be refused.
  sqlite3_reset(insert_counter);
  return ok;
}

bool monitor_db::add_sample(std::int64_t id, std::int64_t time, std::int64_t value) {
  sqlite3_bind_int64(insert_sample, 1, id);
  sqlite3_bind_int64(insert_sample, 2, time);
  sqlite3_bind_int64(insert_sample, 3, value);
  int rc = sqlite3_step(insert_sample);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE)
    trace_log(1, L"ERROR inserting data: %S index (%llu) time (%llu)", sqlite3_errmsg(db),
              static_cast<unsigned long long>(id), static_cast<unsigned long long>(time));
  sqlite3_reset(insert_sample);
  return rc == SQLITE_ROW;
}

// The limit is exclusive: a sample taken exactly at time stays. A delete that matches nothing
// still yields its count row and so counts as success.
bool monitor_db::remove_before(std::int64_t time) {
  sqlite3_bind_int64(remove, 1, time);
  int rc = sqlite3_step(remove);
  if (rc != SQLITE_ROW) trace_log(1, L"ERROR remove data: %S", sqlite3_errmsg(db));
  sqlite3_reset(remove);
  return rc == SQLITE_ROW;
}

std::uint32_t monitor_db::retention_hours() {
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (key.open(L"Software\\Orvane")) {
    auto& v = key[L"MonitorHours"];
    if (v.exists() && v.is_dword() && v.to_dword() != 0) return v.to_dword();
  }
  return 1080;
}

bool monitor_db::store(const monitor_samples& samples) {
  auto_lock g(lock);
  if (!db) return false;
  // Widened before multiplying, so that a large hour count cannot wrap in 32 bits; the default of
  // 1080 hours gives 3,888,000 seconds. The result is ignored: a failed cleanup does not keep the
  // batch from being stored.
  remove_before(now_seconds() - static_cast<std::int64_t>(retention_hours()) * 3600);
  // One transaction per batch: one journal write instead of one per row.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  bool ok = true;
  for (const auto& [object, instances] : samples) {
    for (const auto& [instance, counters] : instances) {
      for (const auto& [counter, results] : counters) {
        // Looks up with find at each level, because operator[] would leave an entry with id 0 for
        // an unknown counter, and later batches would take it for a real id.
        auto* id = [&]() -> std::int64_t* {
          auto o = counter_ids.find(object);
          if (o == counter_ids.end()) return nullptr;
          auto i = o->second.find(instance);
          if (i == o->second.end()) return nullptr;
          auto c = i->second.find(counter);
          return c == i->second.end() ? nullptr : &c->second;
        }();
        if (!id) {
          if (!add_counter(object, instance, counter)) {
            ok = false;
            break;
          }
          id = &counter_ids[object][instance][counter];
        }
        for (const auto& r : results)
          if (!add_sample(*id, r.time, truncate(r.value))) {
            ok = false;
            break;
          }
        if (!ok) break;
      }
      if (!ok) break;
    }
    if (!ok) break;
  }
  // Runs after a failure too: an open transaction would make the next BEGIN fail, and a rollback
  // would take back counter rows whose ids counter_ids already holds.
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return ok;
}

monitor_samples monitor_db::get_data(std::int64_t from, std::int64_t span) {
  auto_lock g(lock);
  monitor_samples result;
  if (!db) return result;
  std::int64_t to = 0;
  // Clamps the end of the range instead of wrapping: from 10 with the largest span gives
  // INT64_MAX, so the query reaches to the newest sample.
  if (__builtin_add_overflow(from, span, &to)) to = span > 0 ? INT64_MAX : INT64_MIN;
  sqlite3_bind_int64(range, 1, from);
  sqlite3_bind_int64(range, 2, to);
  // The query names no order, so callers must not count on samples sorted by time. The join leaves
  // out samples whose id has no counter row.
  while (sqlite3_step(range) == SQLITE_ROW) {
    cloud::quill::monitor_result r;
    r.time = sqlite3_column_int64(range, 3);
    r.value = static_cast<double>(sqlite3_column_int64(range, 4));
    result[column_text(range, 0)][column_text(range, 1)][column_text(range, 2)].push_back(r);
  }
  sqlite3_reset(range);
  return result;
}

void monitor_db::flush() {
  auto_lock g(lock);
  if (!db) return;
  sqlite3_db_cacheflush(db);
  sqlite3_db_release_memory(db);
}

void monitor_db::close() {
  auto_lock g(lock);
  if (!db) return;
  sqlite3_db_cacheflush(db);
  // The statements go before the connection, since sqlite3_close_v2 keeps a connection alive while
  // statements remain. Finalizing null does nothing, which covers a set-up that stopped halfway.
  for (auto** s : {&insert_counter, &list_counters, &remove, &insert_sample, &range}) {
    sqlite3_finalize(*s);
    *s = nullptr;
  }
  sqlite3_close_v2(db);
  db = nullptr;
}

}  // namespace common
