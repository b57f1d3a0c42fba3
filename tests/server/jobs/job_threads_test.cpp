// Threads that meet on one job: recording and merging messages, reports,
// status writes, lifecycle calls and the status updater, all at once
// (bounded; run under the thread sanitizer too).
#include <gtest/gtest.h>

#include "job_test_support.hpp"
#include "tessel/common/fake_time.hpp"

namespace {

using namespace jobs_test;
using boost::posix_time::seconds;

TEST(job_threads, messages_reports_status_and_lifecycle_at_once) {
  velmor_test::fake_time clock("2024-04-10 09:00:00");
  clock_pump pump(clock.clock, std::chrono::milliseconds(500));
  program_folder folder;
  fake_owner owner;
  register_probe_kind();
  auto job = std::dynamic_pointer_cast<probe_job>(
      server::server_job::create(&owner, some_id, detail_of(quill::job_type::recovery_job)));
  ASSERT_TRUE(job);
  job->start_status_updater();

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 30; ++i) job->record_message(4, server::message_format("server %1%", {std::to_string(i)}));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 30; ++i) {
      quill::job_history h;
      h.time = "2024-Apr-10 08:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i);
      h.description = "client " + std::to_string(i % 7);
      job->merge_client_messages({h}, seconds(0));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 30; ++i) job->update();
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 15; ++i) EXPECT_TRUE(job->save_job_status());
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 30; ++i) {
      job->interrupt();
      job->resume();
      job->get_triggers();
      job->get_management_addresses();
    }
  });
  for (auto& t : threads) t.join();
  job->stop_status_updater();

  auto list = job->get_messages();
  EXPECT_LE(list.size(), server::server_job::max_messages);
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LE(list[i - 1].time, list[i].time);
  // The last status file holds a whole document.
  auto again = std::dynamic_pointer_cast<probe_job>(
      server::server_job_factory::make(quill::job_type::recovery_job, &owner, "3f2504e0-4f89-11d3-9a0c-0305e82c3301",
                                       detail_of(quill::job_type::recovery_job)));
  EXPECT_TRUE(again->load_job_status(job->get_status_path()));
}

}  // namespace
