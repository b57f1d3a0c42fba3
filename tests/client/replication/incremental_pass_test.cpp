// Incremental passes of a continuous data replication job: an NTFS disk
// under the journal driver stand-in, its files changed between passes, each
// pass starting from the journal positions the server handed back after
// the pass before (the Base64 text of the finished detail), sent through
// the disk workers into the image intake on loopback. What a pass sends
// follows what changed, and the replica is the disk again.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../journal/journal_fixture.hpp"
#include "common/disk/disk_uri.hpp"
#include "replication_fixture.hpp"

namespace client::replication::test {
namespace {

struct incremental_pass : journal_test::usable_journal, server::test::folders {
  program_folder program;
  owner me;
  std::shared_ptr<server::test::intake> intake = server::test::folders::make();
  server::test::loopback_server server{intake};

  std::string disk_bytes() { return journal_test::read_range(image_, 0, fs::file_size(image_)); }

  // A one-volume disk under the journal whose job's snapshot of the volume
  // is gone while the machine has another of the set. The device object
  // names the live volume, whose journal file stands in for the snapshot's.
  // The request, and the disk's key in it.
  std::pair<cloud::quill::create_client_job, std::string> vanished_snapshot_request() {
    journal_test::jd::settings s;
    s.journal_bytes = 64 * 4096;
    journal_test::usable_journal::make(4096, s, true);
    auto disk = tessel::windows::storage::get_local()->get_disk(0);
    EXPECT_TRUE(disk);
    if (!disk) return {};
    const std::string key = disk::disk_uri(*disk).to_string();
    const std::string volume = platform::wide_to_utf8(volume_);
    auto r = request(repo.path().string(), 1, false);
    r.disks[key] = r.disks.at("disk-0");
    r.disks.erase("disk-0");
    r.snapshots = {snapshot_record("gone", volume, volume)};
    me.sets[snapshot_set_guid] = {snapshot_record("other", "\\\\?\\Volume{other}\\", "x")};
    return {r, key};
  }

  // One pass into image n, from the positions of `journals` (Base64 text);
  // the finished job.
  std::shared_ptr<file_disk_job> pass(int n, const std::string& journals) {
    auto disk = tessel::windows::storage::get_local()->get_disk(0);
    EXPECT_TRUE(disk);
    auto r = request(repo.path().string(), 2, true);
    auto info = r.disks.at("disk-0");
    info.name = server::test::image_name(n);
    r.disks.clear();
    r.disks[disk::disk_uri(*disk).to_string()] = info;
    r.snapshots = {snapshot_record("", "cdr", "cdr")};
    r.previous_journals = journals;
    auto job = std::make_shared<file_disk_job>(me, platform::utf8_to_wide(job_guid), r);
    job->port = server.port();
    job->disks[0] = image_;
    job->execute();
    return job;
  }
};

TEST_F(incremental_pass, each_pass_sends_what_changed_since_the_last_one) {
  journal_test::jd::settings s;
  s.journal_bytes = 256 * 4096;
  s.split_length = 64 * 1024;
  journal_test::usable_journal::make(4096, s, true);
  // Where the full copy of the disk left off: the replica holds these bytes.
  cloud::quill::journals_status start;
  start.__set_journals(journal_test::cj::get_journal_checkpoint());
  ASSERT_EQ(start.journals.size(), 1u);
  std::string replica = disk_bytes();
  std::string journals = journals_status_to_base64(start);

  std::uint64_t sent_before = 0;
  int n = 1;
  for (std::size_t size : {std::size_t(300000), std::size_t(3000000)}) {
    SCOPED_TRACE(size);
    change([&](velmor_test::ntfs_fill& f) {
      ASSERT_TRUE(f.make("/f" + std::to_string(n), false, journal_test::random_bytes(size, n)));
    });
    auto job = pass(n, journals);
    ASSERT_EQ(job->state.load(), static_cast<std::uint32_t>(cloud::quill::job_state::job_state_finished));
    const auto& p = *job->progress.begin()->second;
    EXPECT_TRUE(p.closed);
    // What was sent is the change and a little metadata of the volume.
    EXPECT_GE(p.progress, size);
    EXPECT_LE(p.progress, size + 2 * journal_test::MiB);
    if (sent_before) {
      EXPECT_GE(p.progress, 5 * sent_before);
    }
    sent_before = p.progress;
    // The pass's blocks over the replica give the disk as it is now.
    const std::string now = disk_bytes();
    replica = replay(repo.path(), server::test::image_name(n), now.size(), &replica);
    EXPECT_TRUE(replica == now);
    // The server hands the finished detail's journal back for the next pass.
    journals = job->get_client_job_detail().journal;
    ASSERT_FALSE(journals.empty());
    ++n;
  }
  // Nothing changed: the next pass sends no more than the disk's table area.
  auto idle = pass(n, journals);
  EXPECT_EQ(idle->state.load(), static_cast<std::uint32_t>(cloud::quill::job_state::job_state_finished));
  EXPECT_LE(idle->progress.begin()->second->progress, 0x10000u);
  EXPECT_TRUE(replay(repo.path(), server::test::image_name(n), replica.size(), &replica) == disk_bytes());
}

TEST_F(incremental_pass, a_vanished_snapshot_is_accepted_only_below_the_resume_offset) {
  const auto [r, key] = vanished_snapshot_request();
  ASSERT_FALSE(key.empty());
  // The volume ends at 1 MiB + 40 MiB on the disk.
  const std::uint64_t end = offset_ + length_;
  struct row {
    const char* name;
    bool has_progress;
    std::uint64_t offset;
    std::uint64_t size;
    bool accepted;
  };
  const row rows[] = {
      {"no progress", false, 0, 0, false},
      {"resume inside the volume", true, 8 * journal_test::MiB, end + journal_test::MiB, false},
      {"resume at the volume's end", true, end, end + journal_test::MiB, false},
      // The machine's own listing knows no extents of the volume (the map
      // is empty without a disk-service object): its end is unknown, so the
      // snapshot is still needed.
      {"resume past the volume, extents unknown", true, end + 4096, end + journal_test::MiB, false},
      {"disk complete", true, end + journal_test::MiB, end + journal_test::MiB, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    file_disk_job job(me, platform::utf8_to_wide(job_guid), r);
    if (row.has_progress) {
      auto p = std::make_shared<client_job_progress>();
      p->offset = row.offset;
      p->size = row.size;
      job.progress[key] = p;
    }
    EXPECT_EQ(job.check_snapshots(), row.accepted);
    if (row.accepted) {
      EXPECT_EQ(job.state.load() & (job_state_error | job_state_discard), 0u);
      // The journal position of the snapshotted volume is recorded.
      auto j = journal_test::jd::journal(guid_);
      ASSERT_TRUE(j);
      EXPECT_EQ(job.journals.journals.count(static_cast<std::int64_t>(j->id)), 1u);
    } else {
      EXPECT_EQ(job.state.load() & (job_state_error | job_state_discard), job_state_error | job_state_discard);
      ASSERT_FALSE(job.messages.empty());
      EXPECT_EQ(job.messages.back()->desc, "Failed to read snapshot gone.");
    }
  }
}

// The service's threads read the job's reports while the pass records
// where the snapshot's journal stood (a race the thread sanitizer saw).
TEST_F(incremental_pass, the_journal_position_is_recorded_while_the_reports_are_read) {
  const auto [r, key] = vanished_snapshot_request();
  ASSERT_FALSE(key.empty());
  const std::uint64_t end = offset_ + length_ + journal_test::MiB;
  auto j = journal_test::jd::journal(guid_);
  ASSERT_TRUE(j);
  for (int round = 0; round < 20; ++round) {
    file_disk_job job(me, platform::utf8_to_wide(job_guid), r);
    auto p = std::make_shared<client_job_progress>();
    p->offset = end;
    p->size = end;
    job.progress[key] = p;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done) (void)job.get_client_job_detail();
    });
    const bool accepted = job.check_snapshots();
    done = true;
    reader.join();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(job.journals.journals.count(static_cast<std::int64_t>(j->id)), 1u);
  }
}

TEST_F(incremental_pass, volumes_and_disks_flush_through_the_disk_table) {
  journal_test::jd::settings s;
  s.journal_bytes = 64 * 4096;
  journal_test::usable_journal::make(4096, s, true);
  std::wstring device = volume_;
  if (!device.empty() && device.back() == L'\\') device.pop_back();
  EXPECT_TRUE(flush_file(device));
  EXPECT_TRUE(flush_file(L"\\\\.\\PhysicalDrive0"));
  EXPECT_FALSE(flush_file(L"\\\\.\\PhysicalDrive7"));
  // The root folder of a volume is no device.
  EXPECT_FALSE(flush_file(device + L"\\"));
}

}  // namespace
}  // namespace client::replication::test
