#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <thread>
#include <filesystem>

#include "platform/errors.hpp"
#include "platform/process/command_line.hpp"
#include "platform/process_env.hpp"
#include "platform/task_scheduler/task_store.hpp"
#include "platform/utf.hpp"
#include "program_process.hpp"
#include "test_support.hpp"
#include "tessel/windows/task_scheduler.hpp"

using tessel::windows::task_scheduler;
namespace tasks = platform::tasks;
namespace fs = std::filesystem;

namespace {

class scheduled_tasks : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_machine_root(root_.path());
    scheduler_ = task_scheduler::get();
    ASSERT_TRUE(scheduler_);
  }
  void TearDown() override { platform::set_machine_root({}); }

  static std::wstring script(const std::wstring& text) {
    return platform::process::quote_argument(L"-c") + L" " + platform::process::quote_argument(text);
  }
  static bool wait_for_end(const std::wstring& name) { return tasks::wait_for_runs(name, std::chrono::seconds(20)); }

  velmor_test::temp_dir root_{"tasks"};
  std::shared_ptr<task_scheduler> scheduler_;
};

}  // namespace

TEST_F(scheduled_tasks, a_task_runs_when_asked_and_reports_its_exit_code) {
  velmor_test::temp_dir work("taskrun");
  const std::wstring gate = platform::utf8_to_wide((work / "go").string());
  auto t = scheduler_->create_task(L"Convert", L"/bin/sh",
                                   script(L"while [ ! -e \"$0\" ]; do sleep 0.02; done; exit 7") + L" " +
                                       platform::process::quote_argument(gate));
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->is_running());
  EXPECT_TRUE(t->is_scheduled());
  EXPECT_EQ(t->get_status(), tasks::SCHED_S_TASK_HAS_NOT_RUN);

  // Existing names are refused and the existing task stays as it was.
  EXPECT_FALSE(scheduler_->create_task(L"Convert", L"/bin/false", L""));
  std::shared_ptr<tasks::work_item> stored;
  ASSERT_EQ(tasks::task_store().Activate(L"Convert", stored), platform::S_OK);
  EXPECT_EQ(stored->application(), L"/bin/sh");
  EXPECT_EQ(stored->account(), L"");  // the local system account

  ASSERT_TRUE(scheduler_->run_task(L"Convert"));
  platform::DWORD code = 0;
  EXPECT_TRUE(scheduler_->is_task_running(L"Convert", code));
  EXPECT_TRUE(scheduler_->is_task_running(L"Convert"));
  velmor_test::write_file(work / "go", "");
  ASSERT_TRUE(wait_for_end(L"Convert"));
  EXPECT_FALSE(scheduler_->is_task_running(L"Convert", code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(scheduler_->get_task(L"Convert")->get_status(), tasks::SCHED_S_TASK_READY);

  EXPECT_TRUE(scheduler_->delete_task(L"Convert"));
  EXPECT_FALSE(scheduler_->delete_task(L"Convert"));
  EXPECT_FALSE(scheduler_->get_task(L"Convert"));
  code = 0;
  EXPECT_FALSE(scheduler_->is_task_running(L"Convert", code));
  EXPECT_EQ(code, 0xFFFFFFFFu);
  EXPECT_FALSE(scheduler_->run_task(L"Convert"));
}

TEST_F(scheduled_tasks, a_created_task_never_starts_by_itself) {
  ASSERT_TRUE(scheduler_->create_task(L"Conversion", L"/bin/true", L""));
  std::shared_ptr<tasks::work_item> stored;
  ASSERT_EQ(tasks::task_store().Activate(L"Conversion", stored), platform::S_OK);
  auto triggers = stored->triggers();
  ASSERT_EQ(triggers.size(), 1u);
  EXPECT_EQ(triggers[0].TriggerType, tasks::TASK_EVENT_TRIGGER_AT_SYSTEMSTART);
  EXPECT_EQ(triggers[0].wBeginYear, 1999);
  EXPECT_EQ(triggers[0].wBeginMonth, 1);
  EXPECT_EQ(triggers[0].wBeginDay, 1);

  // Nothing fires the at-start trigger but a machine start, which only a
  // test simulates: then ours starts with any other at-start task.
  EXPECT_EQ(scheduler_->get_task(L"Conversion")->get_status(), tasks::SCHED_S_TASK_HAS_NOT_RUN);
  tasks::task_store store;
  std::shared_ptr<tasks::work_item> boot;
  ASSERT_EQ(store.NewWorkItem(L"AtBoot", boot), platform::S_OK);
  tasks::TASK_TRIGGER at_start{};
  at_start.cbTriggerSize = sizeof at_start;
  at_start.TriggerType = tasks::TASK_EVENT_TRIGGER_AT_SYSTEMSTART;
  ASSERT_EQ(boot->CreateTrigger(at_start, nullptr), platform::S_OK);
  boot->SetApplicationName(L"/bin/true");
  ASSERT_EQ(boot->Save(), platform::S_OK);

  auto started = tasks::simulate_boot();
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::wstring>{L"AtBoot", L"Conversion"}));
  ASSERT_TRUE(wait_for_end(L"AtBoot"));
  ASSERT_TRUE(wait_for_end(L"Conversion"));
  EXPECT_EQ(scheduler_->get_task(L"Conversion")->get_status(), tasks::SCHED_S_TASK_READY);
}

// The process that started a run ends before the run does: another process
// never reads the run as a success it cannot know of.
TEST_F(scheduled_tasks, a_run_whose_starter_ended_does_not_read_as_success) {
  velmor_test::temp_dir work("orphan");
  const std::wstring gate = platform::utf8_to_wide((work / "go").string());
  ASSERT_TRUE(scheduler_->create_task(L"Orphan", L"/bin/sh",
                                      script(L"while [ ! -e \"$0\" ]; do sleep 0.02; done; exit 3") + L" " +
                                          platform::process::quote_argument(gate)));
  pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) _exit(scheduler_->run_task(L"Orphan") ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The starter is gone; now the run may end.
  velmor_test::write_file(work / "go", "");

  platform::DWORD code = 0;
  bool ended = false;
  for (int i = 0; i < 2000 && !ended; ++i) {
    ended = !scheduler_->is_task_running(L"Orphan", code);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ended);
  EXPECT_NE(code, 0u);
  EXPECT_EQ(code, static_cast<platform::DWORD>(platform::ERROR_PROCESS_ABORTED));
  EXPECT_EQ(scheduler_->get_task(L"Orphan")->get_status(), tasks::SCHED_S_TASK_READY);
  // A new run is not refused as already running, and its watcher records
  // the real exit code.
  ASSERT_TRUE(scheduler_->run_task(L"Orphan"));
  ASSERT_TRUE(wait_for_end(L"Orphan"));
  EXPECT_FALSE(scheduler_->is_task_running(L"Orphan", code));
  EXPECT_EQ(code, 3u);
}

TEST_F(scheduled_tasks, listing_and_unreadable_status) {
  for (int i = 1; i <= 7; ++i) ASSERT_TRUE(scheduler_->create_task(L"t" + std::to_wstring(i), L"/bin/true", L""));
  auto all = scheduler_->get_tasks();
  EXPECT_EQ(all.size(), 7u);
  for (const auto& t : all) EXPECT_TRUE(t->is_scheduled());

  // A task whose status cannot be read: status 1, not running, scheduled.
  auto t = scheduler_->get_task(L"t1");
  ASSERT_TRUE(t);
  ASSERT_TRUE(scheduler_->delete_task(L"t1"));
  EXPECT_EQ(t->get_status(), 1);
  EXPECT_FALSE(t->is_running());
  EXPECT_TRUE(t->is_scheduled());
  EXPECT_EQ(t->get_exit_code(), 0xFFFFFFFFu);
}

// Started by the test below in a process of its own: starts runs that end at
// once and returns, so that their watching threads record the ends while the
// process exits.
TEST(scheduled_tasks_child, DISABLED_starts_runs_and_exits) {
  const char* root = std::getenv("VELMOR_TEST_TASKS_ROOT");
  ASSERT_NE(root, nullptr);
  platform::set_machine_root(root);
  auto scheduler = task_scheduler::get();
  ASSERT_TRUE(scheduler);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(scheduler->run_task(L"Quick" + std::to_wstring(i)));
}

// A process that ends while its runs' watchers still record them ends
// cleanly (a watcher touches nothing that the process's exit destroys), and
// the store it leaves reads back whole in another process.
TEST_F(scheduled_tasks, a_starter_that_exits_while_its_watchers_record_ends_cleanly) {
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(scheduler_->create_task(L"Quick" + std::to_wstring(i), L"/bin/true", L""));
  velmor_test::temp_dir work("starter");
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 8; ++i) {
      platform::DWORD code = 0;
      for (int wait = 0; wait < 2000 && scheduler_->is_task_running(L"Quick" + std::to_wstring(i), code); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto output = work / ("child" + std::to_string(round) + ".txt");
    EXPECT_EQ(velmor_test::run_own_test("scheduled_tasks_child.DISABLED_starts_runs_and_exits", output, root_.path(),
                                        {{"VELMOR_TEST_TASKS_ROOT", root_.path().string()}}),
              0)
        << velmor_test::read_file(output);
  }
  EXPECT_EQ(scheduler_->get_tasks().size(), 8u);
  for (int i = 0; i < 8; ++i) {
    const std::wstring name = L"Quick" + std::to_wstring(i);
    platform::DWORD code = 0;
    bool ended = false;
    for (int wait = 0; wait < 2000 && !ended; ++wait) {
      ended = !scheduler_->is_task_running(name, code);
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended) << i;
    // Recorded by its watcher, or counted as failed when the exit came first.
    EXPECT_TRUE(code == 0 || code == static_cast<platform::DWORD>(platform::ERROR_PROCESS_ABORTED)) << i << " " << code;
  }
}
