// The store of the monitoring samples: one SQLite database ("db/monitor.db"
// beside the program, ":memory:" in Windows PE) shared by every monitoring
// job of the process. Samples are stored in batches, kept for "MonitorHours"
// hours (default 45 days) and read back by time range.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quill_types.h"
#include "tessel/windows/critical_section.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace common {

// object -> instance -> counter label -> samples in the order taken.
using monitor_samples =
    std::map<std::string, std::map<std::string, std::map<std::string, std::vector<cloud::quill::monitor_result>>>>;

class monitor_db {
 public:
  // The database at a UTF-8 path; empty when it cannot be opened or set up.
  static std::shared_ptr<monitor_db> open(const std::string& path);

  monitor_db() = default;
  monitor_db(const monitor_db&) = delete;
  monitor_db& operator=(const monitor_db&) = delete;
  ~monitor_db();

  // Drops samples older than the retention, then stores the batch; false at
  // the first failed insert (what was stored before it stays).
  bool store(const monitor_samples& samples);
  // Every sample with from <= time <= from + span.
  monitor_samples get_data(std::int64_t from, std::int64_t span);
  // Pushes dirty pages to the file and gives back spare memory.
  void flush();
  void close();

  // The retention in hours: "MonitorHours" (REG_DWORD, not 0), else 1080.
  static std::uint32_t retention_hours();

 private:
  bool open_path(const std::string& path);
  bool initialize();
  void load_counters();
  bool add_counter(const std::string& object, const std::string& instance, const std::string& counter);
  bool add_sample(std::int64_t id, std::int64_t time, std::int64_t value);
  bool remove_before(std::int64_t time);

  tessel::windows::critical_section lock;
  sqlite3* db = nullptr;
  sqlite3_stmt* insert_sample = nullptr;
  sqlite3_stmt* range = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_stmt* insert_counter = nullptr;
  sqlite3_stmt* list_counters = nullptr;
  std::map<std::string, std::map<std::string, std::map<std::string, std::int64_t>>> counter_ids;
};

}  // namespace common
