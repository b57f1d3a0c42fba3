// The snapshot route: the journal file a snapshot froze gives the position
// of the checkpoint taken with it, and the clusters written since the
// previous snapshot. The previous replica plus the used clusters that the
// journal marks equals the new snapshot on every used cluster.
#include "client/journal/volume_journal.hpp"
#include "../../tessel/common/log_capture.hpp"
#include "journal_fixture.hpp"
#include "platform/disks/volume_files.hpp"

namespace journal_test {

class snapshot_journal : public journaled_volume {
 protected:
  // Freezes the volume's bytes as shadow copy n.
  std::wstring snapshot(platform::DWORD n) {
    auto file = images_.path() / ("snap" + std::to_string(n));
    std::ofstream(file, std::ios::binary) << volume_bytes();
    EXPECT_TRUE(pd::add_shadow_copy(n, file, 0, length_));
    return pd::shadow_copy_device(n);
  }

  std::vector<std::uint8_t> used_clusters(const std::wstring& device) {
    platform::DWORD error = 0;
    auto files = pd::volume_files::open(device, error);
    std::vector<std::uint8_t> all(16 + length_ / cluster_ / 8 + 8);
    platform::DWORD got = 0;
    EXPECT_EQ(files->get_volume_bitmap(0, all.data(), static_cast<platform::DWORD>(all.size()), &got),
              platform::ERROR_SUCCESS);
    all.resize(got);
    return all;
  }
};

TEST_F(snapshot_journal, snapshot_journal_gives_checkpoint_and_changed_clusters) {
  jd::settings s;
  s.journal_bytes = 64 * 4096;
  make(4096, s);
  change([&](velmor_test::ntfs_fill& f) { ASSERT_TRUE(f.make("/keep", false, random_bytes(500000, 1))); });
  auto first = snapshot(1);
  cj::position at_first;
  ASSERT_TRUE(cj::volume_journal::read_journal_file(first, at_first));
  EXPECT_EQ(at_first, checkpoint());
  std::string replica = read_range(images_.path() / "snap1", 0, length_);

  change([&](velmor_test::ntfs_fill& f) {
    ASSERT_TRUE(f.make("/new", false, random_bytes(300000, 2)));
    ASSERT_TRUE(f.append("/keep", random_bytes(5000, 3), 4096));
    ASSERT_TRUE(f.remove("/keep"));
  });
  auto second = snapshot(2);
  cj::position at_second;
  ASSERT_TRUE(cj::volume_journal::read_journal_file(second, at_second));
  EXPECT_EQ(at_second, checkpoint());

  cj::volume_journal vj(cj::journal_map{{at_first.id, at_first}});
  ASSERT_TRUE(vj.open({guid_}, 1));
  EXPECT_TRUE(vj.is_volume_journal_enabled("\\\\?\\Volume{" + guid_ + "}\\"));
  EXPECT_EQ(vj.get_volume_journal(guid_), at_first);
  auto journal = vj.get_volume_changed_bitmap(0, platform::wide_to_utf8(second), cluster_, at_first);
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(vj.journals.at(at_second.id), at_second);

  auto used = used_clusters(second);
  auto mask = used;
  cj::mask_with_journal(mask, journal);
  std::string now = read_range(images_.path() / "snap2", 0, length_);
  std::string rebuilt = replica;
  std::size_t sent = 0;
  for (std::uint64_t k = 0; k < length_ / cluster_; ++k)
    if ((mask[16 + k / 8] >> (k % 8)) & 1) {
      std::memcpy(rebuilt.data() + k * cluster_, now.data() + k * cluster_, cluster_);
      ++sent;
    }
  EXPECT_GT(sent, 0u);
  for (std::uint64_t k = 0; k < length_ / cluster_; ++k)
    if ((used[16 + k / 8] >> (k % 8)) & 1) {
      ASSERT_EQ(rebuilt.compare(k * cluster_, cluster_, now, k * cluster_, cluster_), 0) << "cluster " << k;
    }

  // No journal file on a snapshot: nothing to read.
  EXPECT_FALSE(cj::volume_journal::read_journal_file(L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy9", at_first));
}

// A snapshot of a volume the driver does not follow holds no journal file:
// nothing to read, and nothing wrong (the pass goes by the used clusters),
// so nothing at the programs' default level, which writes warnings.
TEST_F(snapshot_journal, a_snapshot_without_a_journal_file_is_said_at_information_level) {
  make(4096, jd::settings{}, false, 40 * MiB, false);
  const auto device = snapshot(1);
  cj::position reached;
  velmor_test::log_capture log(tessel::TRACE_LOG_LEVEL_INFO);
  EXPECT_FALSE(cj::volume_journal::read_journal_file(device, reached));
  EXPECT_EQ(log.count(L"Journal file does not exist: " + device), 1u);
  for (const auto& line : log.lines()) EXPECT_NE(line.find(L"|I|"), std::wstring::npos) << line;
}

}  // namespace journal_test

#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "client/journal/journaled_disks_op.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace journal_test {

// The analysis with the journal: the volume bitmap of the pass's snapshot
// keeps only the used clusters the snapshot's journal recorded since the
// previous pass; without a previous position every used cluster stays.
TEST_F(snapshot_journal, analysis_masks_the_snapshot_bitmap_with_its_journal) {
  jd::settings s;
  s.journal_bytes = 64 * 4096;
  make(4096, s);
  auto first = snapshot(1);
  cj::position at_first;
  ASSERT_TRUE(cj::volume_journal::read_journal_file(first, at_first));
  change([&](velmor_test::ntfs_fill& f) { ASSERT_TRUE(f.make("/n", false, random_bytes(200000, 4))); });
  auto second = platform::wide_to_utf8(snapshot(2));

  cloud::quill::journals_status status;
  status.journals[at_first.id] = at_first;
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TJSONProtocol protocol(buffer);
  status.write(&protocol);
  cloud::quill::get_disks_changed_areas_parameters request;
  request.previous_journals = buffer->getBufferAsString();

  cj::set_journal_usable(true);
  client::progress_map progress;
  cj::journaled_disks_op op(progress, request, tessel::windows::storage::get_local(), 16 << 20, "", 1);
  ASSERT_TRUE(op.journal_mode());
  client::volume_bitmap masked, whole;
  op.get_volume_bitmap(masked, second, at_first, {}, {});
  EXPECT_TRUE(masked.journal_used);
  EXPECT_FALSE(op.checksum_replication());
  // No previous position: the journal cannot narrow anything; the pass
  // sends every used cluster and compares checksums.
  op.get_volume_bitmap(whole, second, cj::position{}, {}, {});
  cj::set_journal_usable(false);
  EXPECT_TRUE(op.checksum_replication());
  auto truth = used_clusters(pd::shadow_copy_device(2));
  ASSERT_GE(whole.buffer.size(), truth.size());
  EXPECT_TRUE(std::equal(truth.begin(), truth.end(), whole.buffer.begin()));
  std::size_t kept = 0, used = 0;
  for (std::size_t i = 16; i < whole.buffer.size(); ++i) {
    EXPECT_EQ(masked.buffer[i] & ~whole.buffer[i], 0);
    kept += static_cast<std::size_t>(__builtin_popcount(masked.buffer[i]));
    used += static_cast<std::size_t>(__builtin_popcount(whole.buffer[i]));
  }
  EXPECT_GT(kept, 200000u / 4096);
  EXPECT_LT(kept, used);
  EXPECT_EQ(op.journals().journals.count(at_first.id), 1u);
}

}  // namespace journal_test

#include "client/journal/umap_job.hpp"

namespace journal_test {

// Between two snapshots the ring went past the first one's position; the
// map files the job kept on the volume fill the gap.
TEST_F(snapshot_journal, map_files_fill_the_gap_between_snapshots) {
  jd::settings s;
  s.journal_bytes = 8 * 4096;
  s.split_length = 4096;
  make(4096, s);
  cj::set_journal_usable(true);
  cj::umap_job job;
  job.execute();
  auto first = snapshot(1);
  cj::position at_first;
  ASSERT_TRUE(cj::volume_journal::read_journal_file(first, at_first));
  std::string replica = read_range(images_.path() / "snap1", 0, length_);
  for (int round = 0; round < 6; ++round) {
    change([&](velmor_test::ntfs_fill& f) { ASSERT_TRUE(f.make("/g" + std::to_string(round), false, random_bytes(3 * MiB, round))); });
    job.execute();
  }
  auto second = snapshot(2);
  cj::position at_second;
  ASSERT_TRUE(cj::volume_journal::read_journal_file(second, at_second));
  ASSERT_GE(at_second.loop, at_first.loop + 2);

  cloud::quill::get_disks_changed_areas_parameters request;
  cloud::quill::snapshot snap;
  snap.snapshot_device_object = platform::wide_to_utf8(second);
  snap.original_volume_name = platform::wide_to_utf8(volume_);
  request.snapshots.push_back(snap);
  client::progress_map progress;
  cj::journaled_disks_op op(progress, request, tessel::windows::storage::get_local(), 16 << 20, "", 1);
  client::volume_bitmap masked;
  op.get_volume_bitmap(masked, snap.snapshot_device_object, at_first, {}, {});
  cj::set_journal_usable(false);
  ASSERT_TRUE(masked.journal_used);

  auto used = used_clusters(second);
  std::string now = read_range(images_.path() / "snap2", 0, length_);
  for (std::uint64_t k = 0; k < length_ / cluster_; ++k)
    if ((masked.buffer[16 + k / 8] >> (k % 8)) & 1) std::memcpy(replica.data() + k * cluster_, now.data() + k * cluster_, cluster_);
  for (std::uint64_t k = 0; k < length_ / cluster_; ++k)
    if ((used[16 + k / 8] >> (k % 8)) & 1) {
      ASSERT_EQ(replica.compare(k * cluster_, cluster_, now, k * cluster_, cluster_), 0) << "cluster " << k;
    }
}

}  // namespace journal_test
