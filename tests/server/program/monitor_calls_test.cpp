// The server's monitoring calls: a local monitoring job with its file and
// the shared database, ids that cannot name a file, keys of other jobs,
// concurrent starts, the database kept while another monitoring job runs,
// reloading at start, and relays to clients that do not answer.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/jobs/monitor_job.hpp"
#include "host_fixtures.hpp"
#include "server/program/server_service_handler.hpp"
#include "tessel/common/trigger.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
using server::server_service_handler;
using velmor_test::machine;

quill::monitor_settings local(const std::string& id) {
  quill::monitor_settings s;
  s.id = id;
  return s;
}

// A job of another kind under a key of its own.
class other_job : public tessel::removeable_job {
 public:
  explicit other_job(std::wstring id) : removeable_job(std::move(id), L"00000000-0000-0000-0000-000000000000") {}
  void execute() override {}
  void interrupt() override {}
  void remove() override { removed = true; }
  std::atomic<bool> removed{false};
};

std::shared_ptr<tessel::trigger> far_trigger() {
  return std::make_shared<tessel::run_once_trigger>(boost::posix_time::time_from_string("2100-01-01 00:00:00"));
}

TEST(server_monitor, start_and_stop_a_local_monitoring) {
  machine m;
  server_service_handler handler(false);
  common::monitor_samples none;
  handler.get_monitor_data(none, 0, INT64_MAX);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(handler.is_monitor_running("m1"));
  handler.start_monitor(local("m1"));
  EXPECT_TRUE(handler.is_monitor_running("m1"));
  EXPECT_TRUE(fs::exists(m.program() / "jobs" / "m1.mjob"));
  EXPECT_TRUE(fs::exists(m.program() / "db" / "monitor.db"));
  ASSERT_TRUE(handler.monitor_database());
  // A second start of the same id changes nothing.
  auto db = handler.monitor_database();
  handler.start_monitor(local("m1"));
  EXPECT_EQ(handler.monitor_database(), db);
  // A stop of an id that is not scheduled leaves everything alone.
  handler.stop_monitor("other");
  EXPECT_TRUE(fs::exists(m.program() / "db" / "monitor.db"));
  handler.stop_monitor("m1");
  EXPECT_FALSE(handler.is_monitor_running("m1"));
  EXPECT_FALSE(fs::exists(m.program() / "jobs" / "m1.mjob"));
  EXPECT_FALSE(fs::exists(m.program() / "db" / "monitor.db"));
  EXPECT_FALSE(handler.monitor_database());
}

TEST(server_monitor, the_database_stays_while_another_monitoring_runs) {
  machine m;
  server_service_handler handler(false);
  handler.start_monitor(local("a"));
  handler.start_monitor(local("b"));
  auto db = handler.monitor_database();
  handler.stop_monitor("a");
  EXPECT_EQ(handler.monitor_database(), db);
  EXPECT_TRUE(fs::exists(m.program() / "db" / "monitor.db"));
  EXPECT_TRUE(handler.is_monitor_running("b"));
  handler.stop_monitor("b");
  EXPECT_FALSE(handler.monitor_database());
  EXPECT_FALSE(fs::exists(m.program() / "db" / "monitor.db"));
}

TEST(server_monitor, ids_outside_the_jobs_folder_and_keys_of_other_jobs_change_nothing) {
  machine m;
  server_service_handler handler(false);
  for (const char* id : {"../x", "..\\..\\x", "..", "", "C:x", "a/b"}) {
    try {
      handler.start_monitor(local(id));
      ADD_FAILURE() << id;
    } catch (const quill::invalid_operation& e) {
      EXPECT_EQ(e.code, 1) << id;
    }
  }
  EXPECT_FALSE(fs::exists(m.program() / "x.mjob"));
  EXPECT_FALSE(fs::exists(m.program().parent_path() / "x.mjob"));
  EXPECT_FALSE(handler.monitor_database());
  // A protection job's key: neither reported, nor replaced, nor removed.
  const std::wstring key = L"0b7e5a0c-5a54-4c2e-9a38-1c4b6d6e7f80.prt";
  auto job = std::make_shared<other_job>(key);
  handler.get_scheduler().schedule_job(job, far_trigger());
  const std::string id = tessel::to_utf8(key);
  EXPECT_FALSE(handler.is_monitor_running(id));
  handler.start_monitor(local(id));
  EXPECT_EQ(handler.get_scheduler().get_job(key), job);
  handler.stop_monitor(id);
  EXPECT_TRUE(handler.get_scheduler().is_scheduled(key));
  EXPECT_FALSE(job->removed);
  handler.get_scheduler().remove_job(key);
}

// A start for a key the scheduler holds already (this monitoring, or a job
// of another kind) saves no configuration and builds no job.
TEST(server_monitor, a_second_start_of_a_held_key_saves_nothing_and_builds_no_job) {
  machine m;
  server_service_handler handler(false);
  struct row {
    std::string id;
    bool held_by_other_kind;
  } rows[] = {{"m1", false}, {"0b7e5a0c-5a54-4c2e-9a38-1c4b6d6e7f80.prt", true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.id);
    const std::wstring key = tessel::from_utf8(r.id);
    const fs::path file = m.program() / "jobs" / (r.id + ".mjob");
    if (r.held_by_other_kind) {
      handler.get_scheduler().schedule_job(std::make_shared<other_job>(key), far_trigger());
    } else {
      auto first = local(r.id);
      first.interval = 1;
      handler.start_monitor(first);
      ASSERT_TRUE(fs::exists(file));
    }
    auto job = handler.get_scheduler().get_job(key);
    const std::string saved = fs::exists(file) ? velmor_test::read_file(file) : "";
    auto again = local(r.id);
    again.interval = 77;
    handler.start_monitor(again);
    EXPECT_EQ(handler.get_scheduler().get_job(key), job);
    EXPECT_EQ(fs::exists(file), !r.held_by_other_kind);
    if (fs::exists(file)) {
      EXPECT_EQ(velmor_test::read_file(file), saved);
    }
    handler.get_scheduler().remove_job(key);
  }
}

TEST(server_monitor, concurrent_starts_of_one_id_schedule_one_job) {
  machine m;
  server_service_handler handler(false);
  for (int round = 0; round < 20; ++round) {
    const std::string id = "race-" + std::to_string(round);
    std::atomic<int> ready{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 6; ++i)
      callers.emplace_back([&] {
        ++ready;
        while (ready < 6) std::this_thread::yield();
        handler.start_monitor(local(id));
      });
    for (auto& t : callers) t.join();
    int jobs = 0;
    for (auto& j : handler.get_scheduler().get_jobs_by_owner(L"00000000-0000-0000-0000-000000000000"))
      if (j->get_id() == tessel::from_utf8(id)) ++jobs;
    EXPECT_EQ(jobs, 1) << id;
  }
  // Starts and stops of other ids meanwhile leave the pointer whole.
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        const std::string id = "churn-" + std::to_string(i);
        handler.start_monitor(local(id));
        common::monitor_samples data;
        handler.get_monitor_data(data, 0, 10);
        handler.stop_monitor(id);
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_TRUE(handler.monitor_database());  // the race-* jobs still hold it
}

TEST(server_monitor, a_job_file_that_cannot_be_written_schedules_nothing) {
  machine m;
  server_service_handler handler(false);
  fs::create_directories(m.program() / "jobs" / "blocked.mjob" / "inside");
  try {
    handler.start_monitor(local("blocked"));
    ADD_FAILURE() << "no exception";
  } catch (const quill::invalid_operation& e) {
    EXPECT_NE(e.why.find("cannot be saved"), std::string::npos) << e.why;
  }
  EXPECT_FALSE(handler.get_scheduler().is_scheduled(L"blocked"));
}

TEST(server_monitor, monitoring_jobs_are_reloaded_with_the_database) {
  machine m;
  {
    server_service_handler handler(false);
    handler.start_monitor(local("kept"));
  }
  server_service_handler handler(false);
  EXPECT_FALSE(handler.monitor_database());
  handler.load_jobs();
  EXPECT_TRUE(handler.is_monitor_running("kept"));
  ASSERT_TRUE(handler.monitor_database());
  auto job = std::dynamic_pointer_cast<common::monitor_job>(handler.get_scheduler().get_job(L"kept"));
  ASSERT_TRUE(job);
  // Without a database the run would end the job and delete its file.
  EXPECT_TRUE(fs::exists(m.program() / "jobs" / "kept.mjob"));
  handler.stop_monitor("kept");
}

TEST(server_monitor, windows_pe_keeps_the_samples_in_memory) {
  machine m;
  ASSERT_TRUE(velmor_test::enter_winpe());
  server_service_handler handler(false);
  handler.start_monitor(local("pe"));
  EXPECT_TRUE(handler.monitor_database());
  EXPECT_FALSE(fs::exists(m.program() / "db" / "monitor.db"));
  handler.stop_monitor("pe");
  EXPECT_FALSE(handler.monitor_database());
}

TEST(server_monitor, no_listed_client_answers) {
  machine m;
  server_service_handler handler(false);
  handler.source_port = 1;  // nothing listens there
  auto s = local("c");
  s.__isset.extra = true;
  s.extra.__isset.client = true;
  s.extra.client.addr = {"127.0.0.1", "127.0.0.1"};
  try {
    handler.start_monitor(s);
    ADD_FAILURE() << "no exception";
  } catch (const quill::invalid_operation& e) {
    EXPECT_EQ(e.code, quill::exception_code::EXCEPTION_CONNECTION_FAILED);
    EXPECT_EQ(e.why, "Client service is not ready");
  }
  EXPECT_FALSE(handler.get_scheduler().is_scheduled(L"c"));
}

}  // namespace
