// Passes of continuous data replication over MBR and GPT disk images: the
// old disk image plus the blocks of get_changeds, read from the live disk,
// equals the new disk image; volumes whose changes cannot be read are
// reported and their positions dropped.
#include "client/journal/continuous_data_replication.hpp"
#include "common/disk/disk_uri.hpp"
#include "journal_fixture.hpp"
#include "tessel/common/digest.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace journal_test {

namespace {

struct pass_result {
  client::block_map blocks;
  cj::journal_map journals;
  bool quiescent = true;
  std::vector<std::string> messages;
};

}  // namespace

class replication_passes : public usable_journal, public ::testing::WithParamInterface<bool> {
 protected:
  client::disk_map disks() {
    client::disk_map map;
    auto local = tessel::windows::storage::get_local();
    for (auto& d : local->get_disks()) map[disk::disk_uri(*d).to_string()] = d;
    return map;
  }

  pass_result pass(const cj::journal_map& previous, bool repeat = false) {
    bool flag = repeat;
    cj::continuous_data_replication cdr(&flag, false);
    pass_result r;
    cdr.message().connect([&](tessel::TRACE_LOG_LEVEL, const common::record_format& f) { r.messages.push_back(f.str()); });
    r.blocks = cdr.get_changeds(disks(), previous, {});
    r.journals = cdr.journals();
    r.quiescent = cdr.quiescent();
    return r;
  }
  // The same through one object for the whole test, as one run of a job
  // uses it: what it compares from the disk is listed again until the
  // blocks are sent (apply_blocks).
  pass_result pass_of_one_run(const cj::journal_map& previous, bool repeat = false) {
    if (!run_) run_ = std::make_unique<cj::continuous_data_replication>(&run_repeat_, false);
    run_repeat_ = repeat;
    pass_result r;
    r.blocks = run_->get_changeds(disks(), previous, {});
    r.journals = run_->journals();
    r.quiescent = run_->quiescent();
    return r;
  }
  bool run_repeat_ = false;
  std::unique_ptr<cj::continuous_data_replication> run_;

  std::string disk_bytes() { return read_range(image_, 0, std::filesystem::file_size(image_)); }

  // The blocks sent: each read from the disk now, and its sum left in it
  // when it carries one, as a worker does.
  std::string apply_blocks(std::string old, const client::replication_blocks& blocks) {
    for (auto& b : blocks) {
      auto now = read_range(image_, static_cast<std::uint64_t>(b->start), static_cast<std::uint64_t>(b->length));
      EXPECT_LE(static_cast<std::size_t>(b->offset + b->length), old.size());
      std::memcpy(old.data() + b->offset, now.data(), now.size());
      if (!b->checksum.empty()) {
        tessel::md5 digest;
        digest.update(now.data(), static_cast<std::uint32_t>(now.size()));
        digest.finalize();
        b->__set_checksum(digest.hex_digest());
      }
    }
    return old;
  }
};

TEST_P(replication_passes, old_disk_plus_blocks_equals_new_disk) {
  jd::settings s;
  s.journal_bytes = 32 * 4096;
  s.split_length = 64 * 1024;
  make(4096, s, GetParam());
  auto previous = cj::get_journal_checkpoint();  // where the first pass left off
  ASSERT_EQ(previous.size(), 1u);
  for (int round = 0; round < 4; ++round) {
    std::string before = disk_bytes();
    change([&](velmor_test::ntfs_fill& f) {
      ASSERT_TRUE(f.make("/r" + std::to_string(round), false, random_bytes(400000, round)));
      if (round > 0) {
        ASSERT_TRUE(f.remove("/r" + std::to_string(round - 1)));
      }
    });
    auto r = pass_of_one_run(previous);
    EXPECT_TRUE(r.quiescent);
    ASSERT_EQ(r.blocks.size(), 1u);
    auto& blocks = r.blocks.begin()->second;
    EXPECT_GT(blocks.size(), 1u);
    EXPECT_TRUE(apply_blocks(before, blocks) == disk_bytes()) << "round " << round;
    // Read again as a continuous pass does, with the record of the previous
    // latest key taken as sent: the changes recorded after that position
    // are all there.
    auto repeated = pass_of_one_run(previous, true);
    ASSERT_EQ(repeated.blocks.size(), 1u);
    EXPECT_TRUE(apply_blocks(before, repeated.blocks.begin()->second) == disk_bytes()) << "repeat, round " << round;
    previous = r.journals;
  }
  // Nothing changed since what was sent: the repeat pass sends nothing, a
  // plain pass one block.
  auto again = pass_of_one_run(previous, true);
  EXPECT_TRUE(again.blocks.begin()->second.empty());
  auto plain = pass_of_one_run(previous);
  EXPECT_EQ(plain.blocks.begin()->second.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(styles, replication_passes, ::testing::Values(false, true));

// A volume whose journal cannot tell what changed is reported and sent
// whole: the old disk plus the blocks equals the new disk, and its journal
// leads on from the driver's current position, so the next pass reads only
// what changes after it. Without the device nothing of the pass is kept.
TEST_F(replication_passes, unreadable_changes_are_reported_and_the_volume_sent_whole) {
  jd::settings s;
  s.journal_bytes = 8 * 4096;
  s.split_length = 4096;
  make(4096, s);
  auto sent_whole = [&](const pass_result& r, const std::string& before, const char* what) {
    EXPECT_FALSE(r.quiescent) << what;
    ASSERT_EQ(r.messages.size(), 2u) << what;
    EXPECT_NE(r.messages[0].find("appears corrupted or contains inconsistent data"), std::string::npos) << what;
    EXPECT_NE(r.messages[1].find("is sent again in full"), std::string::npos) << what;
    ASSERT_EQ(r.blocks.size(), 1u) << what;
    EXPECT_TRUE(apply_blocks(before, r.blocks.begin()->second) == disk_bytes()) << what;
    EXPECT_EQ(r.journals, cj::get_journal_checkpoint()) << what << ": the journal leads on from where it is now";
  };
  auto previous = cj::get_journal_checkpoint();
  // The ring overran the previous position and there are no map files.
  std::string before = disk_bytes();
  change([&](velmor_test::ntfs_fill& f) { ASSERT_TRUE(f.make("/big", false, random_bytes(12 * MiB, 2))); });
  auto r = pass(previous);
  sent_whole(r, before, "overrun");
  // The next pass from there reads only what changed since.
  before = disk_bytes();
  change([&](velmor_test::ntfs_fill& f) { ASSERT_TRUE(f.make("/small", false, random_bytes(20000, 3))); });
  auto next = pass(r.journals);
  EXPECT_TRUE(next.quiescent);
  EXPECT_TRUE(next.messages.empty());
  std::uint64_t bytes = 0;
  for (const auto& b : next.blocks.begin()->second) bytes += static_cast<std::uint64_t>(b->length);
  EXPECT_LT(bytes, 4 * MiB) << "the pass after the resync read the volume whole again";
  EXPECT_TRUE(apply_blocks(before, next.blocks.begin()->second) == disk_bytes());

  // RUNTIME refused.
  previous = cj::get_journal_checkpoint();
  jd::fail_runtime(true);
  before = disk_bytes();
  r = pass(previous);
  sent_whole(r, before, "runtime refused");
  jd::fail_runtime(false);

  // A recreated journal: the old id is gone, the new one kept.
  ASSERT_TRUE(jd::recreate(guid_));
  before = disk_bytes();
  r = pass(previous);
  EXPECT_EQ(r.journals.count(previous.begin()->first), 0u);
  sent_whole(r, before, "recreated");

  // No device: nothing of the pass is kept.
  previous = cj::get_journal_checkpoint();
  jd::uninstall();
  r = pass(previous);
  EXPECT_FALSE(r.quiescent);
  EXPECT_TRUE(r.journals.empty());
}

}  // namespace journal_test

namespace journal_test {

// A disk protected as a window (its identity's start and length): blocks
// move by 1 MiB - start in the image; a window without changes still gets
// its table area, 0x4800 bytes on GPT.
TEST_F(replication_passes, window_shift_and_minimum_content) {
  jd::settings s;
  s.journal_bytes = 32 * 4096;
  make(4096, s, true);
  auto previous = cj::get_journal_checkpoint();
  auto all = disks();
  ASSERT_EQ(all.size(), 1u);
  disk::disk_uri uri(all.begin()->first);
  uri.start = 0x80000;
  uri.length = 64 * MiB;
  client::disk_map windowed{{uri.to_string(), all.begin()->second}};

  bool repeat = false;
  cj::continuous_data_replication quiet(&repeat, false);
  auto none = quiet.get_changeds(windowed, previous, {});
  ASSERT_EQ(none.size(), 1u);
  ASSERT_EQ(none.begin()->second.size(), 1u);
  EXPECT_EQ(none.begin()->second[0]->length, 0x4800);
  EXPECT_EQ(none.begin()->second[0]->offset, 0);

  change([&](velmor_test::ntfs_fill& f) { ASSERT_TRUE(f.make("/w", false, random_bytes(200000, 8))); });
  cj::continuous_data_replication cdr(&repeat, false);
  auto blocks = cdr.get_changeds(windowed, previous, {});
  ASSERT_FALSE(blocks.begin()->second.empty());
  for (auto& b : blocks.begin()->second) {
    EXPECT_GE(b->start, static_cast<std::int64_t>(offset_));
    EXPECT_EQ(b->offset, b->start - 0x80000 + 0x100000);
  }
}

}  // namespace journal_test
