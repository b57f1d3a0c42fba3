// The factory, the base's small operations and the lifecycle operations.
#include <gtest/gtest.h>

#include <boost/thread/locks.hpp>

#include "job_test_support.hpp"
#include "platform/system_time.hpp"
#include "server/jobs/job_files.hpp"
#include "server/jobs/script_job.hpp"
#include "tessel/common/guid.hpp"
#include "server/jobs/time_text.hpp"
#include "tessel/common/fake_time.hpp"
#include "tessel/common/log_capture.hpp"
#include "tessel/common/scheduler.hpp"
#include "tessel/windows/registry.hpp"

namespace {

using namespace jobs_test;
namespace fs = std::filesystem;
using boost::posix_time::ptime;
using velmor_test::at;

class job_lifecycle : public ::testing::Test {
 protected:
  void SetUp() override { register_probe_kind(); }

  std::shared_ptr<probe_job> make_job(quill::create_job_detail d = detail_of(quill::job_type::recovery_job),
                                      const std::string& id = some_id) {
    return std::dynamic_pointer_cast<probe_job>(server::server_job::create(&owner, id, d));
  }

  program_folder folder;
  fake_owner owner;
};

TEST_F(job_lifecycle, factory_makes_the_registered_kinds_only) {
  for (int type : {0, 2, 11, 12, 99}) {
    auto d = detail_of(static_cast<quill::job_type::type>(type));
    EXPECT_FALSE(server::server_job::create(&owner, some_id, d)) << type;
  }
  EXPECT_FALSE(fs::exists(folder.jobs()));  // nothing was constructed

  auto script = server::server_job::create(&owner, std::string("{") + some_id + "}",
                                           detail_of(quill::job_type::script_job));
  ASSERT_TRUE(std::dynamic_pointer_cast<server::script_job>(script));
  EXPECT_EQ(script->get_job_id(), "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  EXPECT_EQ(script->get_id(), L"3f2504e0-4f89-11d3-9a0c-0305e82c3301.scr");
  EXPECT_EQ(fs::path(script->get_status_path()).filename(), "3f2504e0-4f89-11d3-9a0c-0305e82c3301.scr.status");
  EXPECT_EQ(server::server_job_factory::extension_of(quill::job_type::script_job), L".scr");

  EXPECT_THROW(server::server_job::create(&owner, "not-a-guid", detail_of(quill::job_type::script_job)),
               tessel::guid_::exception);
}

TEST_F(job_lifecycle, jobs_of_one_group_share_one_connection) {
  auto a = make_job(detail_of(quill::job_type::recovery_job, "grp"), "11111111-1111-1111-1111-111111111111");
  auto b = make_job(detail_of(quill::job_type::recovery_job, "grp"), "22222222-2222-2222-2222-222222222222");
  auto c = make_job(detail_of(quill::job_type::recovery_job), "33333333-3333-3333-3333-333333333333");
  auto d = make_job(detail_of(quill::job_type::recovery_job), "44444444-4444-4444-4444-444444444444");
  EXPECT_EQ(a->get_mgmt_op(), b->get_mgmt_op());
  EXPECT_NE(c->get_mgmt_op(), d->get_mgmt_op());
  EXPECT_EQ(c->get_group(), "33333333-3333-3333-3333-333333333333");
  EXPECT_EQ(a->get_group(), "grp");
  EXPECT_EQ(a->get_machine_id(), "machine-1");
}

TEST_F(job_lifecycle, load_rebuilds_the_job_and_its_connection) {
  velmor_test::fake_time clock("2024-04-10 09:00:00");
  auto job = make_job();
  job->kind_detail.replica_id = "r1";
  ASSERT_TRUE(job->save());
  clock.set("2024-04-10 10:00:00");
  auto loaded = server::server_job::load(&owner, job->get_config_path(), job->get_status_path());
  auto probe = std::dynamic_pointer_cast<probe_job>(loaded);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->kind_detail.replica_id, "r1");
  // No status file: no messages, created now, never reported.
  EXPECT_TRUE(probe->get_messages().empty());
  EXPECT_EQ(probe->get_created_time(), at("2024-04-10 10:00:00"));
  EXPECT_TRUE(probe->get_latest_update_time().is_not_a_date_time());
  EXPECT_EQ(owner.link_requests.back(), "3f2504e0-4f89-11d3-9a0c-0305e82c3301|");

  // The management address of the status file reaches the connection.
  probe->create_checkpoint(std::string("comment"));
  ASSERT_TRUE(probe->save_job_status());
  server::server_job::load(&owner, job->get_config_path(), job->get_status_path());
  EXPECT_EQ(owner.link_requests.back(), "3f2504e0-4f89-11d3-9a0c-0305e82c3301|console.test");

  // A file of a kind nobody registered makes no job.
  auto d = detail_of(static_cast<quill::job_type::type>(12));
  boost::property_tree::ptree doc;
  doc.put("job_id", some_id);
  doc.put("create_job_detail", serialize_to_string(d));
  velmor_test::write_file(folder.jobs() / "x.prt", server::job_files::to_json(doc));
  EXPECT_FALSE(server::server_job::load(&owner, (folder.jobs() / "x.prt").wstring(), L""));
}

TEST_F(job_lifecycle, concurrency_follows_the_registry) {
  unsigned cpus = std::thread::hardware_concurrency();
  EXPECT_EQ(make_job()->get_concurrency(), cpus == 0 ? 1u : cpus);
  tessel::windows::registry key(tessel::windows::registry::create);
  ASSERT_TRUE(key.open(L"Software\\Orvane"));
  key[L"HardwareConcurrency"] = platform::DWORD{0};
  EXPECT_EQ(make_job()->get_concurrency(), cpus == 0 ? 1u : cpus);
  key[L"HardwareConcurrency"] = platform::DWORD{3};
  EXPECT_EQ(make_job()->get_concurrency(), 3u);
}

TEST_F(job_lifecycle, triggers_flags_and_addresses) {
  velmor_test::fake_time clock("2024-04-10 09:00:00");
  auto d = detail_of(quill::job_type::recovery_job);
  d.triggers[0].type = quill::trigger_type::interval;
  d.triggers[0].start = "2024-05-01 06:00:00";
  d.triggers[0].interval = 30;
  auto job = make_job(d);
  auto triggers = job->get_triggers();
  ASSERT_EQ(triggers.size(), 1u);
  EXPECT_EQ(triggers[0]->get_start_time(), at("2024-05-01 06:00:00"));
  EXPECT_EQ(make_job()->get_triggers()[0]->get_start_time(), at("2024-04-10 09:00:00"));

  EXPECT_FALSE(job->is_run_once_triggered());
  EXPECT_FALSE(job->may_be_resumed());
  job->set_pending_rerun();
  EXPECT_TRUE(job->may_be_resumed());
  EXPECT_TRUE(job->need_to_be_resumed());

  EXPECT_TRUE(job->has_interval_trigger(30));
  EXPECT_FALSE(job->has_interval_trigger(15));
  job->set_trigger_interval(10);
  EXPECT_TRUE(job->has_interval_trigger(10));
  EXPECT_EQ(owner.calls().back(), "update_scheduled_triggers 3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  job->canceled = true;
  EXPECT_FALSE(job->has_interval_trigger(10));

  // A first trigger that runs once: no change, even with a later interval.
  auto once = detail_of(quill::job_type::recovery_job);
  quill::job_trigger later;
  later.type = quill::trigger_type::interval;
  once.triggers.push_back(later);
  auto other = make_job(once, "55555555-5555-5555-5555-555555555555");
  std::size_t calls = owner.calls().size();
  other->set_trigger_interval(1);
  EXPECT_EQ(owner.calls().size(), calls);

  // Addresses: the connection's host, else the list joined by ";".
  EXPECT_EQ(job->get_management_addresses(), "console.test");
  auto two = detail_of(quill::job_type::recovery_job);
  two.management = {"a.test", "b.test"};
  auto bare = server::server_job_factory::make(quill::job_type::recovery_job, nullptr, some_id, two);
  EXPECT_EQ(bare->get_management_addresses(), "a.test;b.test");
  two.management.clear();
  EXPECT_EQ(server::server_job_factory::make(quill::job_type::recovery_job, nullptr, some_id, two)
                ->get_management_addresses(),
            "");
}

TEST_F(job_lifecycle, time_from_the_console_sets_the_clock_beyond_a_minute) {
  velmor_test::fake_time clock("2024-04-10 09:00:00");
  auto job = make_job();
  const std::int64_t now = 1712739600;  // 2024-04-10 09:00:00
  velmor_test::log_capture log(-1);
  job->set_time_from_management(0);
  job->set_time_from_management(now + 60);
  job->set_time_from_management(now - 60);
  EXPECT_TRUE(platform::recorded_clock_requests().empty());
  EXPECT_EQ(tessel::universal_time_now(), at("2024-04-10 09:00:00"));

  owner.time_synced = true;
  job->set_time_from_management(now + 61);
  EXPECT_TRUE(platform::recorded_clock_requests().empty());
  owner.time_synced = false;

  job->set_time_from_management(now + 61);
  EXPECT_EQ(platform::recorded_clock_requests(), std::vector<std::int64_t>{now + 61});
  EXPECT_EQ(tessel::universal_time_now(), at("2024-04-10 09:01:01"));
  EXPECT_TRUE(log.contains(L"Set time from mgmt. UTC time (2024-Apr-10 09:01:01)"));
}

TEST_F(job_lifecycle, cascading_launch) {
  velmor_test::fake_time clock("2024-04-10 09:00:00");
  auto job = make_job();
  owner.running_jobs = true;
  job->run_cascading_job("66666666-6666-6666-6666-666666666666", "m2");
  EXPECT_EQ(owner.calls(), std::vector<std::string>{"is_running_job 66666666-6666-6666-6666-666666666666"});

  owner.running_jobs = false;
  job->run_cascading_job("66666666-6666-6666-6666-666666666666", "m2");
  EXPECT_EQ(owner.calls().back(), "resume_job 66666666-6666-6666-6666-666666666666");

  owner.unknown_jobs = true;
  job->run_cascading_job("66666666-6666-6666-6666-666666666666", "m2");
  EXPECT_EQ(owner.calls().back(), "create_job 66666666-6666-6666-6666-666666666666");
  ASSERT_EQ(owner.created.size(), 1u);
  const auto& d = owner.created[0];
  EXPECT_EQ(d.type, quill::job_type::cascading_job);
  EXPECT_EQ(d.group, job->get_job_id());
  EXPECT_EQ(d.machine_id, "m2");
  ASSERT_EQ(d.triggers.size(), 1u);
  EXPECT_EQ(d.triggers[0].type, quill::trigger_type::interval);
  EXPECT_EQ(d.triggers[0].interval, 1);
  EXPECT_EQ(d.triggers[0].start, "2024-Apr-10 09:00:00");
  EXPECT_EQ(d.triggers[0].id.size(), 36u);
}

TEST_F(job_lifecycle, update_of_the_create_detail_moves_the_connection_and_saves) {
  auto job = make_job();
  auto d = detail_of(quill::job_type::recovery_job);
  d.management = {"new.test"};
  job->update_create_detail(d);
  EXPECT_EQ(job->get_mgmt_op()->get_host(), "new.test");
  EXPECT_TRUE(fs::exists(job->get_config_path()));
  job->update_job_triggers();
  EXPECT_EQ(owner.calls().back(), "update_job 3f2504e0-4f89-11d3-9a0c-0305e82c3301");
}

TEST_F(job_lifecycle, idle_job_interrupt_resume_and_remove) {
  auto job = make_job();
  velmor_test::log_capture log(-1);
  job->resume();  // neither canceled nor interrupted: nothing
  EXPECT_EQ(job->status_saves, 0);
  job->interrupt();
  EXPECT_EQ(job->status_saves, 1);
  job->interrupt();  // again: the line, no status write
  EXPECT_EQ(job->status_saves, 1);
  EXPECT_EQ(log.count(L"(3f2504e0-4f89-11d3-9a0c-0305e82c3301.prv)Job interrupted."), 2u);
  EXPECT_TRUE(job->is_stopped());
  job->resume();
  EXPECT_EQ(job->status_saves, 2);
  EXPECT_FALSE(job->is_stopped());

  ASSERT_TRUE(job->save());
  const std::string p = job->get_config_path().size() ? fs::path(job->get_config_path()).string() : "";
  const std::string s = fs::path(job->get_status_path()).string();
  for (const char* suffix : {".zip", ".sh", ".list"}) velmor_test::write_file(p + suffix, "x");
  velmor_test::write_file(s + ".tmp", "x");
  job->remove();
  EXPECT_TRUE(job->removing);
  EXPECT_TRUE(fs::is_empty(folder.jobs()));
}

TEST_F(job_lifecycle, a_file_that_cannot_be_deleted_stops_the_deletion) {
  auto job = make_job();
  ASSERT_TRUE(job->save());
  const std::string p = fs::path(job->get_config_path()).string();
  const std::string s = fs::path(job->get_status_path()).string();
  fs::create_directories(p + ".backup/locked");
  velmor_test::write_file(p + ".new", "x");
  velmor_test::write_file(s, "x");
  EXPECT_THROW(job->remove(), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(p));
  EXPECT_TRUE(fs::exists(p + ".new"));
  EXPECT_TRUE(fs::exists(s));
  // The run lock was given back.
  boost::unique_lock<boost::recursive_mutex> lk(job->run_lock, boost::try_to_lock);
  EXPECT_TRUE(lk.owns_lock());
}

TEST_F(job_lifecycle, running_job_is_interrupted_and_removed_without_waiting) {
  auto job = make_job();
  ASSERT_TRUE(job->save());
  ASSERT_TRUE(job->save_job_status());
  int saves = job->status_saves;
  tessel::scheduler sched(2);
  sched.schedule_job(job, job->get_triggers());
  sched.run();
  job->wait_in_run();

  // The calls come back while execute holds the run lock.
  job->interrupt();
  EXPECT_TRUE(job->is_stopped());
  job->resume();
  EXPECT_FALSE(job->is_stopped());
  job->interrupt();
  EXPECT_EQ(job->status_saves, saves);  // the running execute writes its own status
  // The housekeeping's removal asks the job first, then the scheduler: the
  // files of a running job stay until its run has ended.
  job->remove();
  EXPECT_TRUE(fs::exists(job->get_config_path()));
  EXPECT_TRUE(fs::exists(job->get_status_path()));
  sched.remove_job(job->get_id());
  EXPECT_TRUE(fs::exists(job->get_config_path()));
  EXPECT_TRUE(fs::exists(job->get_status_path()));

  job->release();
  for (int i = 0; i < 500 && sched.is_scheduled(job->get_id()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(sched.is_scheduled(job->get_id()));
  EXPECT_FALSE(fs::exists(job->get_config_path()));
  EXPECT_FALSE(fs::exists(job->get_status_path()));
  EXPECT_EQ(job->runs, 1);
}

}  // namespace
