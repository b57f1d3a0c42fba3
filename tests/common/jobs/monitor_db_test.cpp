// The monitoring database: its schema and rows as the sqlite3 tool reads
// them, counter ids across reopening, truncation, the range edges, the
// retention by "MonitorHours", and a batch that outlives a killed writer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/jobs/monitor_db.hpp"
#include "fake_time.hpp"
#include "platform/process_env.hpp"
#include "tessel/windows/registry.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using common::monitor_db;
using common::monitor_samples;

cloud::quill::monitor_result sample(std::int64_t t, double v) {
  cloud::quill::monitor_result r;
  r.time = t;
  r.value = v;
  return r;
}

// What the sqlite3 tool prints for a statement on the file.
std::string sqlite3(const fs::path& db, const std::string& statement) {
  // Both the path and the statement sit inside single shell quotes, so neither may contain a
  // single quote itself. Standard error is merged in, so a complaint from the tool turns up in the
  // string a test compares.
  std::string cmd = "sqlite3 '" + db.string() + "' '" + statement + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

struct monitor_db_test : ::testing::Test {
  velmor_test::temp_dir root{"machine"}, dir{"db"};
  // 2024-04-10 09:00:00 UTC
  velmor_test::fake_time time{"2024-04-10 09:00:00"};
  // The same instant as the fake clock above, in epoch seconds. The two must change together,
  // because the retention test places its rows relative to this value while the database takes its
  // cut-off from the clock.
  const std::int64_t now = 1712739600;
  fs::path path() const { return dir.path() / "monitor.db"; }
  void SetUp() override { platform::set_machine_root(root.path()); }
  void TearDown() override { platform::set_machine_root({}); }
};

TEST_F(monitor_db_test, schema_and_rows_as_the_sqlite3_tool_reads_them) {
  auto db = monitor_db::open(path().string());
  ASSERT_TRUE(db);
  monitor_samples s;
  // The values tell truncation from its neighbours: rounding would give 38 for 37.8, and rounding
  // or flooring would give -3 for -2.7, where 37 and -2 are expected.
  s["Memory"]["Memory"]["Usage(MB)"] = {sample(now, 37.8), sample(now + 1, 0.4), sample(now + 2, -2.7)};
  ASSERT_TRUE(db->store(s));
  db->flush();
  std::string schema = sqlite3(path(), ".schema");
  // SQLite keeps the text of a CREATE statement much as it was written, so the match depends on
  // spacing and quoting too. It starts at the table name and leaves the words before it open.
  EXPECT_NE(schema.find("\"counters\" (\"id\" INTEGER PRIMARY KEY NOT NULL UNIQUE DEFAULT 0, \"object\" VARCHAR(1) NOT "
                        "NULL DEFAULT \"\",\"instance\" VARCHAR(1) NOT NULL DEFAULT \"\",\"counter\" VARCHAR(1) NOT "
                        "NULL DEFAULT \"\")"),
            std::string::npos)
      << schema;
  // An INTEGER column in SQLite still stores 37.8 as a real, so the column type alone does not
  // truncate. That is why the query further down also asks for typeof(value).
  EXPECT_NE(schema.find("\"data\" (\"id\" INTEGER NOT NULL, \"time\" INTEGER NOT NULL,\"value\" INTEGER NOT NULL)"),
            std::string::npos)
      << schema;
  EXPECT_NE(schema.find("ON \"data\" (\"time\")"), std::string::npos) << schema;
  // Truncated toward zero, as integers.
  EXPECT_EQ(sqlite3(path(), "SELECT value, typeof(value) FROM data ORDER BY time"),
            "37|integer\n0|integer\n-2|integer\n");
  EXPECT_EQ(sqlite3(path(), "SELECT object, instance, counter FROM counters"), "Memory|Memory|Usage(MB)\n");
}

TEST_F(monitor_db_test, counter_ids_survive_reopening_and_instances_get_their_own) {
  {
    // The inner block drops this handle before the file is opened again, so the ids expected later
    // have to come from the file and not from memory.
    auto db = monitor_db::open(path().string());
    ASSERT_TRUE(db);
    monitor_samples s;
    s["CPU"]["0"]["Utilization(%)"] = {sample(now, 5)};
    s["CPU"]["1"]["Utilization(%)"] = {sample(now, 6)};
    ASSERT_TRUE(db->store(s));
  }
  const std::string ids = sqlite3(path(), "SELECT id, instance FROM counters ORDER BY id");
  EXPECT_EQ(ids, "1|0\n2|1\n");
  auto db = monitor_db::open(path().string());
  ASSERT_TRUE(db);
  monitor_samples s;
  // One known counter and one new one: CPU "1" must find its old id 2, and Memory must get 3, the
  // next after the highest id on file, not start again at 1.
  s["CPU"]["1"]["Utilization(%)"] = {sample(now + 1, 7)};
  s["Memory"]["Memory"]["Usage(MB)"] = {sample(now + 1, 100)};
  ASSERT_TRUE(db->store(s));
  EXPECT_EQ(sqlite3(path(), "SELECT id, instance FROM counters ORDER BY id"), "1|0\n2|1\n3|Memory\n");
  EXPECT_EQ(sqlite3(path(), "SELECT id, time, value FROM data WHERE time = " + std::to_string(now + 1) + " ORDER BY id"),
            "2|" + std::to_string(now + 1) + "|7\n3|" + std::to_string(now + 1) + "|100\n");
  // From now with a span of 1 covers both batches, so CPU "1" has a sample from before and one
  // from after the reopening, while CPU "0" has just the first.
  auto back = db->get_data(now, 1);
  ASSERT_EQ(back["CPU"]["1"]["Utilization(%)"].size(), 2u);
  EXPECT_EQ(back["CPU"]["0"]["Utilization(%)"].size(), 1u);
}

TEST_F(monitor_db_test, range_includes_both_edges) {
  auto db = monitor_db::open(path().string());
  ASSERT_TRUE(db);
  monitor_samples s;
  for (int i = 0; i < 10; ++i) s["Memory"]["Memory"]["Usage(MB)"].push_back(sample(now + i, i));
  ASSERT_TRUE(db->store(s));
  // The last second counted is from + span: now + 2 with span 3 takes in seconds 2, 3, 4 and 5,
  // hence four rows, and a span of 0 still finds one. In the last case now + INT64_MAX does not
  // fit in 64 bits, and the range must still reach all ten rows.
  struct {
    std::int64_t from, span;
    std::size_t count;
  } cases[] = {{now + 2, 3, 4}, {now, 0, 1}, {now + 9, 100, 1}, {now + 10, 5, 0}, {now - 5, 4, 0},
               {now, INT64_MAX, 10}};
  for (const auto& c : cases) {
    auto back = db->get_data(c.from, c.span);
    std::size_t n = back.empty() ? 0 : back["Memory"]["Memory"]["Usage(MB)"].size();
    EXPECT_EQ(n, c.count) << c.from - now << " + " << c.span;
  }
  EXPECT_TRUE(monitor_db::open(":memory:")->get_data(0, INT64_MAX).empty());
}

TEST_F(monitor_db_test, retention_follows_monitor_hours) {
  // Just a non-zero DWORD counts as a setting. A missing value, a zero and a string each fall back
  // to 1080 hours, which is 45 days.
  struct {
    const char* name;
    std::function<void(tessel::windows::registry&)> set;
    std::int64_t hours;
  } cases[] = {
      {"missing", [](auto&) {}, 1080},
      {"two hours", [](auto& k) { k[L"MonitorHours"] = platform::DWORD(2); }, 2},
      {"zero", [](auto& k) { k[L"MonitorHours"] = platform::DWORD(0); }, 1080},
      {"a string", [](auto& k) { k[L"MonitorHours"] = std::wstring(L"2"); }, 1080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      tessel::windows::registry key(tessel::windows::registry::create);
      ASSERT_TRUE(key.open(L"Software\\Orvane"));
      // The machine root lasts for the whole test, so the value left by the case before has to go
      // first.
      key[L"MonitorHours"].remove();
      c.set(key);
    }
    EXPECT_EQ(monitor_db::retention_hours(), c.hours);
    // Each case starts from a new file, otherwise rows kept by the case before would show up in
    // the query. On the first pass there is nothing to remove, which is no error.
    fs::remove(path());
    auto db = monitor_db::open(path().string());
    ASSERT_TRUE(db);
    monitor_samples s;
    // For two hours these are now - 7201, now - 7200 and now. The row exactly on the cut-off stays
    // and the one a second older goes.
    s["Memory"]["Memory"]["Usage(MB)"] = {sample(now - c.hours * 3600 - 1, 1), sample(now - c.hours * 3600, 2),
                                          sample(now, 3)};
    ASSERT_TRUE(db->store(s));
    // The next store, even an empty one, drops what is older than the cut-off.
    ASSERT_TRUE(db->store({}));
    db->flush();
    EXPECT_EQ(sqlite3(path(), "SELECT value FROM data ORDER BY time"), "2\n3\n");
  }
}

TEST_F(monitor_db_test, a_stored_batch_outlives_a_killed_writer) {
  // The child works on a copy of this process. SIGKILL lets no destructor or exit handler run, so
  // whatever the database would write only on closing is lost, and the parent sees just what
  // store() and flush() put into the file.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = monitor_db::open(path().string());
    monitor_samples s;
    s["Disk"]["0 C:"]["Disk Read(MB/s)"] = {sample(now, 12.9)};
    bool ok = db && db->store(s);
    if (db) db->flush();
    // _exit() keeps the child from running on into the parent's test code. A status of 3 is a
    // normal exit, so the WIFSIGNALED check in the parent then fails and prints it.
    if (!ok) ::_exit(3);
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(sqlite3(path(), "SELECT c.object, c.instance, c.counter, d.value FROM data d JOIN counters c ON c.id = d.id"),
            "Disk|0 C:|Disk Read(MB/s)|12\n");
  auto db = monitor_db::open(path().string());
  ASSERT_TRUE(db);
  EXPECT_EQ(db->get_data(now, 0)["Disk"]["0 C:"]["Disk Read(MB/s)"].size(), 1u);
}

TEST_F(monitor_db_test, a_path_that_cannot_be_opened_gives_no_database) {
  // SQLite creates a missing file but not a missing directory.
  EXPECT_FALSE(monitor_db::open((dir.path() / "missing" / "monitor.db").string()));
  // SQLite does not read a file when it opens it, so a bad header shows up only at the first
  // statement. open() therefore has to touch the content before it can report failure.
  velmor_test::write_file(dir.path() / "not-a-db", std::string(4096, 'x'));
  EXPECT_FALSE(monitor_db::open((dir.path() / "not-a-db").string()));
}

}  // namespace
