// The job's files read and written by an independent Python peer.
#include <gtest/gtest.h>

#include "python_peer.hpp"
#include "replication_fixture.hpp"

namespace client::replication::test {
namespace {

struct job_files_peer : ::testing::Test {
  program_folder program;
  owner me;
  // The cast gives the tests the paths, progress and messages of client_job. No job is executed
  // here, only its files are saved and loaded.
  std::shared_ptr<client_job> make(cloud::quill::create_client_job r = request("/repo", 4, true)) {
    return std::dynamic_pointer_cast<client_job>(create_replication_job(me, job_guid, r));
  }
};

TEST_F(job_files_peer, python_reads_what_the_job_writes) {
  auto r = request("/repo", 4, true);
  cloud::quill::connection webdav;
  webdav.type = cloud::quill::folder_type::WEBDAV;
  webdav.detail.remote.username = "alice";
  webdav.detail.remote.password = std::string("pw");
  r.connections.push_back(webdav);
  auto job = make(r);
  job->save_config();
  auto p = std::make_shared<client_job_progress>();
  p->size = 10;
  // Start, length and offset get three different values, so a mix-up of the fields can be told
  // apart in the file.
  p->completeds.push_back(std::make_shared<replication_block>(1, 2, 3));
  job->progress["disk-0"] = p;
  common::record_format m("Reading data from disk %1%.");
  m % 0;
  auto h = std::make_shared<history_record>();
  h->time = job->created_time;
  // The record carries the finished text as well as the template and its arguments, so all three
  // forms reach the status file.
  h->desc = m.str();
  h->fmt = m.get_text();
  h->args = m.get_arguments();
  job->messages.push_back(h);
  // Comes after the progress and the message are filled in, because the peer sees only what this
  // call writes.
  job->save_status();
  auto status = idl_test::run_python_peer("job_files_peer.py", {"check-status", platform::wide_to_utf8(job->status_path)});
  EXPECT_EQ(status.exit_code, 0) << status.output;
  auto config = idl_test::run_python_peer("job_files_peer.py", {"check-config", platform::wide_to_utf8(job->config_path)});
  EXPECT_EQ(config.exit_code, 0) << config.output;
}

// The other direction: the peer writes to the path the job chose, and the job loads it. The 16 is
// the block size in MiB, which the merge at the end relies on.
TEST_F(job_files_peer, the_job_reads_what_python_writes) {
  auto job = make(request("/repo", 4, true, 16));
  auto written = idl_test::run_python_peer("job_files_peer.py", {"write-status", platform::wide_to_utf8(job->status_path)});
  ASSERT_EQ(written.exit_code, 0) << written.output;
  ASSERT_TRUE(job->load_status(job->status_path));
  EXPECT_TRUE(job->canceled);
  EXPECT_FALSE(job->interrupted);
  // The state read as a signed 32-bit number: -2147483648 + 4, the bits 0x80000004. The top bit
  // has to survive the trip through a negative number.
  EXPECT_EQ(static_cast<std::int32_t>(job->state.load()), -2147483644);
  EXPECT_EQ(time_text(job->created_time), "2026-Dec-17 22:43:46.000123");
  EXPECT_TRUE(job->latest_update_time.is_not_a_date_time());
  EXPECT_TRUE(job->system_disks.empty());
  EXPECT_EQ(job->guest_os, 5);
  // Stops the test if the disk is missing, since operator[] below would insert a null pointer and
  // then follow it.
  ASSERT_EQ(job->progress.count("disk-0"), 1u);
  EXPECT_EQ(job->progress["disk-0"]->completeds.size(), 1u);
  EXPECT_TRUE(job->progress["disk-0"]->checksums.empty());
  ASSERT_EQ(job->messages.size(), 1u);
  EXPECT_EQ(job->messages[0]->args, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(job->messages[0]->display);

  const std::string set = "5b1f6a8e-2c3d-4e5f-8a9b-0c1d2e3f4a5b";
  // The cache file is named by the set's id inside this folder, and the job is later given only
  // the id to find it.
  fs::create_directories(program.dir.path() / "cache");
  auto cache = idl_test::run_python_peer("job_files_peer.py",
                                         {"write-cache", (program.dir.path() / "cache" / set).string(), set});
  ASSERT_EQ(cache.exit_code, 0) << cache.output;
  std::map<std::string, std::vector<replication_block_ptr>> blocks;
  ASSERT_TRUE(job->load_changed_areas_cache(set, blocks));
  ASSERT_EQ(blocks["disk-0"].size(), 1u);  // merged: 2 MiB within 16 MiB blocks
  EXPECT_EQ(blocks["disk-0"][0]->length, 2 << 20);
  // Was 5 after the status was loaded: reading the cache replaces the job's guest_os with the
  // value stored there.
  EXPECT_EQ(job->guest_os, 3);
}

}  // namespace
}  // namespace client::replication::test
