// One batch (twelve counters, five samples each) stored into a monitoring
// database that holds 45 days of twelve counters, beside the same batch
// into an empty one. The retention delete runs at every store, so a full
// database must cost about what an empty one does (target: within 2x).
// The full database holds one sample a minute per counter (777,600 rows);
// MONITOR_BENCH_EVERY_SECOND=1 fills one a second (46,656,000 rows, as the
// job stores them; about 1.5 GB and minutes to build).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/jobs/monitor_db.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int counters = 12;
constexpr std::int64_t retention = 1080 * 3600;

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

common::monitor_samples batch(std::int64_t t) {
  common::monitor_samples s;
  for (int c = 0; c < counters; ++c)
    for (int i = 0; i < 5; ++i) {
      cloud::quill::monitor_result r;
      r.time = t + i;
      r.value = 37.8 + c;
      s["CPU"][std::to_string(c)]["Utilization(%)"].push_back(r);
    }
  return s;
}

// The files of this run, removed at exit.
struct cleanup {
  std::vector<fs::path> files;
  ~cleanup() {
    std::error_code ec;
    for (const auto& f : files) fs::remove(f, ec);
  }
} made;

fs::path fresh(const char* name) {
  fs::path p = fs::temp_directory_path() / (std::string("velmor-monitor-bench-") + name + "-" + std::to_string(::getpid()));
  fs::remove(p);
  made.files.push_back(p);
  return p;
}

// A database with the counters and samples from 45 days back until now.
fs::path full_database() {
  static fs::path path;
  if (!path.empty()) return path;
  path = fresh("full");
  {
    auto db = common::monitor_db::open(path.string());
    db->store(batch(now()));  // makes the counters
  }
  const char* every = std::getenv("MONITOR_BENCH_EVERY_SECOND");
  const std::int64_t step = every && std::string(every) == "1" ? 1 : 60;
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA synchronous = OFF; BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO data (id, time, value) VALUES(?1, ?2, ?3)", -1, &insert, nullptr);
  const std::int64_t end = now(), start = end - retention + 600;
  for (std::int64_t t = start; t < end; t += step)
    for (int c = 1; c <= counters; ++c) {
      sqlite3_bind_int64(insert, 1, c);
      sqlite3_bind_int64(insert, 2, t);
      sqlite3_bind_int64(insert, 3, 40);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return path;
}

void store(benchmark::State& state, const fs::path& path) {
  auto db = common::monitor_db::open(path.string());
  std::int64_t t = now();
  for (auto _ : state) {
    bool ok = db->store(batch(t));
    db->flush();
    benchmark::DoNotOptimize(ok);
    t += 5;
  }
  state.SetItemsProcessed(state.iterations() * counters * 5);
}

void BM_store_into_empty_database(benchmark::State& state) {
  static fs::path path = fresh("empty");
  store(state, path);
}

void BM_store_into_45_days(benchmark::State& state) { store(state, full_database()); }

BENCHMARK(BM_store_into_empty_database)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_store_into_45_days)->Unit(benchmark::kMicrosecond);

}  // namespace
