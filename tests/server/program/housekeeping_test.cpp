// The handler's housekeeping passes: which jobs the resume pass re-runs,
// that a re-run is asked for once, that a running job is left alone, and
// which pooled management connections a removing pass lets go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "server/jobs/job_factory.hpp"
#include "server/jobs/server_job_ex.hpp"
#include "server/program/server_service_handler.hpp"
#include "server/protection/physical_reading_job.hpp"
#include "server/recovery/recovery_job.hpp"
#include "server/writing/writing_job.hpp"
#include "test_support.hpp"

namespace {

namespace quill = cloud::quill;
namespace fs = std::filesystem;

// A job whose answers to the resume questions the test sets, and whose run
// waits at a gate while hold is set.
class resume_probe : public server::server_job_ex<quill::recovery_job_create_detail> {
 public:
  resume_probe(server::job_owner* owner, const std::string& id, const quill::create_job_detail& d,
               const std::wstring& extension)
      : server_job_ex(owner, id, d, extension) {}

  void execute() override {
    ++runs;
    std::unique_lock lk(m);
    running = true;
    cv.notify_all();
    cv.wait(lk, [this] { return !hold; });
    running = false;
  }
  void get_job_detail(quill::job_detail&, const boost::posix_time::ptime&) override {}
  bool load_job_status(const std::wstring&) override { return true; }
  bool save_job_status() override { return true; }
  void remove_snapshost_image() override {}
  bool may_be_resumed() override { return may; }
  bool reruns_when_resumed_while_running() const override { return reruns; }
  bool need_to_be_resumed() override {
    ++asked;
    return need;
  }

  bool wait_running() {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(20), [this] { return running; });
  }
  void release() {
    std::lock_guard g(m);
    hold = false;
    cv.notify_all();
  }

  void hold_runs() {
    std::lock_guard g(m);
    hold = true;
  }

  std::atomic<bool> may{false}, need{false}, reruns{false};
  std::atomic<int> asked{0}, runs{0};
  std::mutex m;
  std::condition_variable cv;
  bool running = false, hold = false;
};

// The probe stands in for the reading kind (type 1) and the recovery kind
// (type 5) while the fixture lives; the real kinds come back after it.
class housekeeping : public ::testing::Test {
 protected:
  housekeeping() : dir_("program") { platform::set_program_folder(dir_.path()); }
  ~housekeeping() override {
    server::register_protection_kinds();
    server::register_recovery_kind();
    server::register_writing_kinds();
    platform::set_program_folder({});
  }
  void use_probes() {
    for (auto [type, extension] : {std::pair{1, L".prt"}, std::pair{4, L".wrt"}, std::pair{5, L".prv"}})
      server::server_job_factory::register_kind(
          type, extension,
          [this, ext = std::wstring(extension)](server::job_owner* o, const std::string& id,
                                                const quill::create_job_detail& d) {
            auto p = std::make_shared<resume_probe>(o, id, d, ext);
            made.push_back(p);
            return p;
          });
  }
  static quill::create_job_detail detail(std::int32_t type, const std::string& start, const std::string& group = "",
                                         std::int32_t interval = 0) {
    quill::create_job_detail d;
    d.type = static_cast<quill::job_type::type>(type);
    d.group = group;
    d.management = {"127.0.0.1"};
    d.port = 1;
    quill::job_trigger t;
    t.type = interval ? quill::trigger_type::interval : quill::trigger_type::runonce;
    t.start = start;
    t.interval = interval;
    d.triggers = {t};
    return d;
  }
  static int run_once_triggers(tessel::scheduler& s, const std::wstring& key) {
    int n = 0;
    for (const auto& t : s.get_job_triggers(key)) n += t->get_type_name() == L"run_once_trigger";
    return n;
  }

  velmor_test::temp_dir dir_;
  std::vector<std::shared_ptr<resume_probe>> made;
};

// The pool's entries, seen from a handler of the test.
class pool_handler : public server::server_service_handler {
 public:
  using server_service_handler::server_service_handler;
  bool pooled(const std::string& key) {
    tessel::windows::auto_lock g(jobs_lock);
    return mgmt_ops.count(key) != 0;
  }
};

const char* const reading_id = "2c8e6a1e-1f0b-4d5c-9a3e-6b7c8d9e0f11";
const char* const recovery_id = "2c8e6a1e-1f0b-4d5c-9a3e-6b7c8d9e0f22";
const char* const quiet_id = "2c8e6a1e-1f0b-4d5c-9a3e-6b7c8d9e0f33";

TEST_F(housekeeping, the_resume_pass_reruns_what_asks_for_it_once) {
  server::server_service_handler handler(false);
  use_probes();
  const std::string later = "2099-Jan-01 00:00:00";
  quill::job_detail ignored;
  handler.create_job(ignored, reading_id, detail(1, later));
  handler.create_job(ignored, recovery_id, detail(5, later));
  handler.create_job(ignored, quiet_id, detail(5, later));
  ASSERT_EQ(made.size(), 3u);
  auto& reading = *made[0];
  auto& recovery = *made[1];
  auto& quiet = *made[2];
  auto& s = handler.get_scheduler();
  const std::wstring reading_key = tessel::from_utf8(reading_id) + L".prt";
  const std::wstring recovery_key = tessel::from_utf8(recovery_id) + L".prv";
  const std::wstring quiet_key = tessel::from_utf8(quiet_id) + L".prv";

  // Nobody asks: no resuming job, no extra trigger.
  handler.resume_jobs();
  EXPECT_FALSE(s.is_scheduled(reading_key + L".resuming"));
  EXPECT_EQ(run_once_triggers(s, recovery_key), 0);

  // A reading job that may be resumed is asked on a worker, through a
  // resuming job; a recovery job that needs it gets one run-once trigger,
  // and a later pass while it is still pending adds none.
  reading.may = true;
  recovery.need = true;
  handler.resume_jobs();
  EXPECT_TRUE(s.is_scheduled(reading_key + L".resuming"));
  EXPECT_EQ(reading.asked, 0) << "the reading job is asked by its resuming job, not by the pass";
  EXPECT_EQ(run_once_triggers(s, recovery_key), 1);
  EXPECT_EQ(run_once_triggers(s, quiet_key), 0);
  handler.resume_jobs();
  EXPECT_EQ(run_once_triggers(s, recovery_key), 1);
  EXPECT_EQ(quiet.asked, 3) << "a recovery job is asked at every pass";
}

TEST_F(housekeeping, a_job_the_scheduler_runs_is_left_alone) {
  server::server_service_handler handler(false);
  use_probes();
  quill::job_detail ignored;
  // Due at once.
  handler.create_job(ignored, recovery_id, detail(5, "2000-Jan-01 00:00:00"));
  ASSERT_EQ(made.size(), 1u);
  auto& job = *made[0];
  {
    std::lock_guard g(job.m);
    job.hold = true;
  }
  job.need = true;
  auto& s = handler.get_scheduler();
  s.set_max_running_jobs(4);
  s.run();
  struct releaser {
    resume_probe& job;
    ~releaser() { job.release(); }
  } release_at_end{job};
  ASSERT_TRUE(job.wait_running());
  const std::wstring key = tessel::from_utf8(recovery_id) + L".prv";
  ASSERT_TRUE(s.is_running(key));
  handler.resume_jobs();
  EXPECT_EQ(job.asked, 0);
  EXPECT_EQ(run_once_triggers(s, key), 0);
}

TEST_F(housekeeping, a_removing_pass_lets_go_of_expired_connections_no_job_uses) {
  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  pool_handler handler(false);
  use_probes();
  quill::job_detail ignored;
  handler.create_job(ignored, recovery_id, detail(5, "2099-Jan-01 00:00:00", "group-1"));
  handler.get_management_link("monitor-1", "", detail(5, ""));
  ASSERT_TRUE(handler.pooled("group-1"));
  ASSERT_TRUE(handler.pooled("monitor-1"));

  handler.process_removals();
  EXPECT_TRUE(handler.pooled("monitor-1")) << "not expired yet";
  clock.advance(std::chrono::seconds(31));
  handler.process_removals();
  EXPECT_FALSE(handler.pooled("monitor-1"));
  EXPECT_TRUE(handler.pooled("group-1")) << "a job of the group still uses it";

  // Once the job is removed, its group's connection goes at the next pass
  // after its expiry.
  EXPECT_TRUE(handler.remove_job(recovery_id, quill::job_type::recovery_job));
  handler.process_removals();
  EXPECT_FALSE(handler.pooled("group-1"));
}

// A writing job runs, for the console, when it polls every minute; a resume
// makes it do so. A job created again while its earlier one is still being
// removed is not resumed.
TEST_F(housekeeping, resume_and_running_of_writing_jobs_and_of_jobs_being_removed) {
  server::server_service_handler handler(false);
  use_probes();
  const char* const writing_id = "2c8e6a1e-1f0b-4d5c-9a3e-6b7c8d9e0f44";
  quill::job_detail ignored;
  handler.create_job(ignored, writing_id, detail(4, "2099-Jan-01 00:00:00", "", 60));
  EXPECT_FALSE(handler.is_running_job(writing_id, quill::job_type::writing_job));
  EXPECT_TRUE(handler.resume_job(writing_id, quill::job_type::writing_job));
  EXPECT_TRUE(handler.is_running_job(writing_id, quill::job_type::writing_job));

  handler.create_job(ignored, recovery_id, detail(5, "2099-Jan-01 00:00:00"));
  EXPECT_TRUE(handler.resume_job(recovery_id, quill::job_type::recovery_job));
  EXPECT_TRUE(handler.remove_job(recovery_id, quill::job_type::recovery_job));
  handler.create_job(ignored, recovery_id, detail(5, "2099-Jan-01 00:00:00"));
  EXPECT_FALSE(handler.resume_job(recovery_id, quill::job_type::recovery_job));
}

// A kind that runs again when resumed during a run (the writing kind: the
// console resumes it when it has a snapshot for it) does so as soon as that
// run ends; one that does not is left alone by such a resume.
TEST_F(housekeeping, a_resume_during_a_run_runs_again_after_it_where_the_kind_asks_for_it) {
  for (const bool reruns : {true, false}) {
    SCOPED_TRACE(reruns ? "reruns" : "does not rerun");
    made.clear();
    server::server_service_handler handler(false);
    use_probes();
    const char* const writing_id = "2c8e6a1e-1f0b-4d5c-9a3e-6b7c8d9e0f55";
    quill::job_detail ignored;
    handler.create_job(ignored, writing_id, detail(4, "2099-Jan-01 00:00:00", "", 60));
    ASSERT_EQ(made.size(), 1u);
    auto& job = *made[0];
    job.reruns = reruns;
    job.hold_runs();
    auto& s = handler.get_scheduler();
    EXPECT_TRUE(handler.resume_job(writing_id, quill::job_type::writing_job));
    s.check_triggers();
    ASSERT_TRUE(job.wait_running());
    // The run is past the point where it looks for work: the console's
    // resume comes now.
    EXPECT_TRUE(handler.resume_job(writing_id, quill::job_type::writing_job));
    job.release();
    for (int i = 0; i < 20000 && s.is_running(job.get_id()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(s.is_running(job.get_id()));
    s.check_triggers();
    for (int i = 0; i < 20000 && s.is_pending(job.get_id()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(job.runs, reruns ? 2 : 1);
  }
}

// The server's stop starts no run, whatever is due or asked for: a writing
// job that the stop interrupted, resumed during its run, is not started
// again once that run ends, nor are the other jobs due then, by the pass
// thread or by passes made by hand.
TEST_F(housekeeping, once_the_stop_has_begun_no_job_runs_again) {
  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  server::server_service_handler handler(false);
  use_probes();
  const char* const writing_id = "2c8e6a1e-1f0b-4d5c-9a3e-6b7c8d9e0f66";
  quill::job_detail ignored;
  handler.create_job(ignored, writing_id, detail(4, "2099-Jan-01 00:00:00", "", 60));
  handler.create_job(ignored, recovery_id, detail(5, "2099-Jan-01 00:00:00"));
  ASSERT_EQ(made.size(), 2u);
  auto& writing = *made[0];
  auto& recovery = *made[1];
  writing.reruns = true;
  writing.hold_runs();
  auto& s = handler.get_scheduler();
  s.run();
  EXPECT_TRUE(handler.resume_job(writing_id, quill::job_type::writing_job));
  ASSERT_TRUE(writing.wait_running());
  EXPECT_TRUE(handler.resume_job(writing_id, quill::job_type::writing_job));

  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    handler.terminate();
    stopped = true;
  });
  for (int i = 0; i < 20000 && s.starts_runs(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(s.starts_runs());
  EXPECT_TRUE(handler.resume_job(recovery_id, quill::job_type::recovery_job));
  writing.release();
  // The stop waits on the clock between its looks at the running jobs.
  for (int i = 0; i < 20000 && !stopped; ++i) {
    if (clock.blocked()) clock.advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop.join();
  EXPECT_FALSE(s.is_running(writing.get_id()));
  // An hour of passes, and some by hand.
  for (int i = 0; i < 60; ++i) clock.advance(std::chrono::minutes(1));
  for (int i = 0; i < 3; ++i) s.check_triggers();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(writing.runs, 1);
  EXPECT_EQ(recovery.runs, 0);
  EXPECT_FALSE(s.is_running(writing.get_id()));
  EXPECT_FALSE(s.is_running(recovery.get_id()));
}

}  // namespace
