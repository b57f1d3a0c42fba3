// Passes of continuous data replication over MBR and GPT disk images: the
// old disk image plus the blocks of get_changeds, read from the live disk,
// equals the new disk image; volumes whose changes cannot be read are
// reported and their positions dropped.
#include "client/journal/continuous_data_replication.hpp"
#include "common/disk/disk_uri.hpp"
#include "journal_fixture.hpp"
#include "platform/disks/partition_table.hpp"
#include "tessel/common/digest.hpp"
#include <chrono>
#include <fstream>
#include <thread>
#include "tessel/windows/storage/storage.hpp"

namespace journal_test {

namespace {

struct pass_result {
  client::block_map blocks;
  cj::journal_map journals;
  bool quiescent = true;
  std::vector<std::string> messages;
};

// A GPT of 4 MiB Linux partitions at these MiB, written in place into the
// image of `bytes` bytes in sectors of `sector`.
void write_gpt(const std::filesystem::path& image, std::uint64_t bytes, std::uint32_t sector,
               const std::vector<std::uint64_t>& at_mib) {
  pd::partition_table t;
  t.style = pd::table_style::gpt;
  t.disk_id = pd::parse_guid("5e1f0c2a-3b4d-4c6e-8f70-91a2b3c4d5e6");
  t.max_entries = 128;
  for (std::size_t i = 0; i < at_mib.size(); ++i) {
    pd::table_entry e;
    e.offset = at_mib[i] * MiB;
    e.length = 4 * MiB;
    e.number = static_cast<std::uint32_t>(i + 1);
    e.type = pd::parse_guid("0fc63daf-8483-4772-8e79-3d69d8477de4");
    e.id = pd::parse_guid("7d2e4f60-1a2b-4c3d-9e8f-00000000000" + std::to_string(i + 1));
    t.entries.push_back(e);
  }
  pd::sector_writes writes;
  std::string error;
  ASSERT_TRUE(pd::build_table_sectors(t, bytes, sector, {}, writes, error)) << error;
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  for (const auto& [at, data] : writes) {
    f.seekp(static_cast<std::streamoff>(at));
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
}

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
  pass_result pass_of_one_run(const cj::journal_map& previous, bool repeat = false, client::disk_map map = {}) {
    if (!run_) run_ = std::make_unique<cj::continuous_data_replication>(&run_repeat_, false);
    run_repeat_ = repeat;
    pass_result r;
    r.blocks = run_->get_changeds(map.empty() ? disks() : map, previous, {});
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

// At rest each plain call of a run lists the least block, 4 KiB at the
// disk's start, and nothing of the table areas whose sums the replica
// holds, call after call, the replica (each block sent as it reads then)
// staying the disk; a change of the table area (bytes of the boot code in
// its first sector) is listed at the next call. First bytes that change while that
// block is on its way and change back before a call that lists a change of
// the volume (and so no such block): the block sent other bytes than the
// table held, so that call lists the table again.
TEST_P(replication_passes, at_rest_the_table_is_listed_only_once_it_changed) {
  jd::settings s;
  s.journal_bytes = 32 * 4096;
  make(4096, s, GetParam());
  auto previous = cj::get_journal_checkpoint();
  std::string replica = disk_bytes();
  auto call = [&] {
    auto r = pass_of_one_run(previous);
    previous = r.journals;
    EXPECT_EQ(r.blocks.size(), 1u);
    return r.blocks.empty() ? client::replication_blocks{} : r.blocks.begin()->second;
  };
  auto listed = [](const client::replication_blocks& blocks) {
    std::string t;
    for (const auto& b : blocks) t += " " + std::to_string(b->offset) + "+" + std::to_string(b->length);
    return t;
  };
  const std::string least = " 0+4096";
  auto poke = [&](const char* bytes) {
    std::fstream f(image_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.write(bytes, 4);
  };
  // (The first call lists the table areas: the run holds no sums of them.)
  replica = apply_blocks(replica, call());
  for (int n = 0; n < 4; ++n) {
    const auto blocks = call();
    EXPECT_EQ(listed(blocks), least) << "call " << n << " at rest";
    replica = apply_blocks(replica, blocks);
  }
  EXPECT_TRUE(replica == disk_bytes());
  poke("\x12\x34\x56\x78");
  const auto changed = call();
  EXPECT_NE(listed(changed), least) << "the changed table was not listed";
  replica = apply_blocks(replica, changed);
  EXPECT_TRUE(replica == disk_bytes()) << "the changed table did not arrive";
  const auto on_its_way = call();
  EXPECT_EQ(listed(on_its_way), least);
  poke("\x9a\xbc\xde\xf0");
  replica = apply_blocks(replica, on_its_way);
  poke("\x12\x34\x56\x78");
  change([&](velmor_test::ntfs_fill& f) { ASSERT_TRUE(f.make("/later", false, random_bytes(20000, 5))); });
  replica = apply_blocks(replica, call());
  EXPECT_TRUE(replica == disk_bytes()) << "what the least block sent over the table was taken for the table";
  EXPECT_EQ(listed(call()), least);
}

INSTANTIATE_TEST_SUITE_P(styles, replication_passes, ::testing::Values(false, true));

// A GPT disk of 512-byte and of 4 KiB sectors whose table gains a
// partition between two calls of one run: the second call, with the repeat
// flag, lists the whole primary table area (protective MBR, header, entry
// array, in the disk's sectors) and the backup array and header at the
// disk's end, so that what the first call's blocks gave plus these is the
// disk as it is now. A third call lists nothing.
TEST_F(replication_passes, a_changed_table_is_listed_whole_in_the_disks_sector_size) {
  jd::install();
  for (const std::uint32_t sector : {512u, 4096u}) {
    SCOPED_TRACE("sector size " + std::to_string(sector));
    image_ = images_.path() / ("table-" + std::to_string(sector) + ".img");
    const std::uint64_t bytes = 24 * MiB;
    velmor_test::write_file(image_, std::string(bytes, '\0'));
    auto write_table = [&](const std::vector<std::uint64_t>& at_mib) { write_gpt(image_, bytes, sector, at_mib); };
    write_table({1});
    auto entry = velmor_test::add_image_disk(0, image_);
    entry.logical_sector_size = sector;
    ASSERT_TRUE(pd::save_disk(entry));
    run_.reset();
    auto first = pass_of_one_run({});
    ASSERT_EQ(first.blocks.size(), 1u);
    std::string replica = apply_blocks(std::string(bytes, '\0'), first.blocks.begin()->second);
    write_table({1, 8});
    auto second = pass_of_one_run({}, true);
    ASSERT_EQ(second.blocks.size(), 1u);
    const auto& listed = second.blocks.begin()->second;
    bool head = false, tail = false;
    for (const auto& b : listed) {
      head = head || (b->offset == 0 && b->length >= 6 * static_cast<std::int64_t>(sector) && b->length % sector == 0);
      tail = tail || (b->offset + b->length == static_cast<std::int64_t>(bytes) && b->length % sector == 0 &&
                      b->length >= 5 * static_cast<std::int64_t>(sector));
    }
    EXPECT_TRUE(head) << "the primary table area was not listed whole";
    EXPECT_TRUE(tail) << "the backup table was not listed";
    replica = apply_blocks(replica, listed);
    EXPECT_TRUE(replica == disk_bytes()) << "the table change did not arrive whole";
    auto third = pass_of_one_run({}, true);
    ASSERT_EQ(third.blocks.size(), 1u);
    EXPECT_TRUE(third.blocks.begin()->second.empty());
    pd::remove_disk(0);
  }
}

// The same for a disk key that starts part-way into the disk (the second
// part of a split disk, to the disk's end, or a middle part): its image
// holds the disk's primary table area at its start and the disk from the
// key's start on at 1 MiB. A partition added inside the key's range between
// two calls: the second call, with the repeat flag, lists the whole primary
// table area once at the image's start and, for the key that reaches the
// disk's end, the backup table at its end, nothing outside the key's range,
// so the image then holds the disk's table as it is now. A third call
// lists nothing.
TEST_F(replication_passes, a_changed_table_reaches_a_key_that_starts_part_way) {
  jd::install();
  image_ = images_.path() / "window.img";
  const std::uint64_t bytes = 24 * MiB, from = 8 * MiB, head = 34 * 512;
  for (const std::uint64_t to : {bytes, 20 * MiB}) {
    SCOPED_TRACE("key to MiB " + std::to_string(to / MiB));
    velmor_test::write_file(image_, std::string(bytes, '\0'));
    write_gpt(image_, bytes, 512, {1});
    ASSERT_FALSE(HasFatalFailure());
    velmor_test::add_image_disk(0, image_);
    auto local = tessel::windows::storage::get_local()->get_disk(0);
    ASSERT_TRUE(local);
    disk::disk_uri part(*local);
    part.start = from;
    part.length = to - from;
    const client::disk_map window{{part.to_string(), local}};
    // The key's image as its first pass left it.
    auto image_of = [&](const std::string& disk) {
      std::string image(MiB + to - from, '\0');
      image.replace(0, head, disk, 0, head);
      image.replace(MiB, to - from, disk, from, to - from);
      return image;
    };
    std::string replica = image_of(disk_bytes());
    run_.reset();
    auto first = pass_of_one_run({}, false, window);
    ASSERT_EQ(first.blocks.size(), 1u);
    replica = apply_blocks(replica, first.blocks.begin()->second);
    write_gpt(image_, bytes, 512, {1, 12});
    auto second = pass_of_one_run({}, true, window);
    ASSERT_EQ(second.blocks.size(), 1u);
    const auto& listed = second.blocks.begin()->second;
    int at_start = 0;
    bool at_end = false;
    for (const auto& b : listed) {
      at_start += b->offset == 0 && b->start == 0 && b->length >= static_cast<std::int64_t>(head);
      at_end = at_end || (b->offset + b->length == static_cast<std::int64_t>(replica.size()) &&
                          b->start + b->length == static_cast<std::int64_t>(bytes));
      EXPECT_TRUE(b->start == 0 || (b->start >= static_cast<std::int64_t>(from) &&
                                    b->start + b->length <= static_cast<std::int64_t>(to)))
          << "listed outside the key's range: " << b->start << " " << b->length;
    }
    EXPECT_EQ(at_start, 1) << "the primary table area was not listed once at the image's start";
    EXPECT_EQ(at_end, to == bytes) << "the backup table listed, or not, against the key's range";
    replica = apply_blocks(replica, listed);
    const std::string now = image_of(disk_bytes());
    EXPECT_TRUE(replica.compare(0, head, now, 0, head) == 0) << "the primary table did not arrive";
    EXPECT_TRUE(replica.compare(MiB, to - from, now, MiB, to - from) == 0) << "the key's range differs";
    auto third = pass_of_one_run({}, true, window);
    ASSERT_EQ(third.blocks.size(), 1u);
    EXPECT_TRUE(third.blocks.begin()->second.empty());
    pd::remove_disk(0);
  }
}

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

// An ext4 partition, which no journal follows, is compared from the disk.
// Once a compare found the replica holding all of it, a call reads it
// again only when its change marks move: a write through its file system
// (its used-block map then differs) is listed at the next call, while
// bytes changed in place behind the file system's back wait for the
// periodic compare, 30 seconds after the last one at the soonest. The
// replica then equals the disk.
TEST_F(replication_passes, an_ext4_partition_is_read_again_when_its_marks_move) {
  jd::install();
  image_ = images_.path() / "ext4.img";
  velmor_test::make_gpt_image(image_, 40 * MiB, "-n 1:2048:+16M -t 1:8300");
  velmor_test::format_range(image_, MiB, 16 * MiB, "mkfs.ext4 -q -F {}");
  velmor_test::add_image_disk(0, image_);
  cj::continuous_data_replication::forget_compares();
  run_.reset();
  auto first = pass_of_one_run({});
  ASSERT_EQ(first.blocks.size(), 1u);
  std::string replica = apply_blocks(std::string(40 * MiB, '\0'), first.blocks.begin()->second);
  EXPECT_TRUE(replica == disk_bytes());
  // The compare that finds the replica holding it all, then calls at rest.
  const auto compared = std::chrono::steady_clock::now();
  for (int call = 0; call < 2; ++call) {
    auto again = pass_of_one_run({}, true);
    ASSERT_EQ(again.blocks.size(), 1u);
    EXPECT_TRUE(again.blocks.begin()->second.empty()) << "call " << call << " listed what did not change";
  }
  // Bytes of a used piece past the head changed in place: no mark moves.
  std::uint64_t inside = 0;
  for (const auto& b : first.blocks.begin()->second)
    if (static_cast<std::uint64_t>(b->start) >= MiB + MiB && static_cast<std::uint64_t>(b->start) < 17 * MiB) {
      inside = static_cast<std::uint64_t>(b->start);
      break;
    }
  ASSERT_NE(inside, 0u) << "no used piece past the partition's first MiB";
  {
    std::fstream f(image_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(inside + 100));
    f.write("changed in place", 16);
  }
  auto unseen = pass_of_one_run({}, true);
  EXPECT_TRUE(unseen.blocks.begin()->second.empty()) << "a call read the partition again with no mark moved";
  std::this_thread::sleep_until(compared + std::chrono::seconds(31));
  auto seen = pass_of_one_run({}, true);
  ASSERT_FALSE(seen.blocks.begin()->second.empty()) << "the periodic compare did not find the change";
  replica = apply_blocks(replica, seen.blocks.begin()->second);
  EXPECT_TRUE(replica == disk_bytes());
  auto settled = pass_of_one_run({}, true);
  EXPECT_TRUE(settled.blocks.begin()->second.empty()) << "the compare after the change was sent listed it again";
  // A file written through the file system: its blocks are listed at once.
  velmor_test::write_file(images_.path() / "new.bin", random_bytes(600000, 9));
  const auto part = images_.path() / "p1.part";
  ASSERT_EQ(sh("dd if=" + quoted(image_) + " of=" + quoted(part) + " bs=1M skip=1 count=16 status=none && debugfs -w -R " +
               "\"write " + (images_.path() / "new.bin").string() + " new.bin\" " + quoted(part) +
               " >/dev/null 2>&1 && dd if=" + quoted(part) + " of=" + quoted(image_) +
               " bs=1M seek=1 conv=notrunc status=none"),
            0);
  auto written = pass_of_one_run({}, true);
  ASSERT_FALSE(written.blocks.begin()->second.empty()) << "a write through the file system was not listed";
  replica = apply_blocks(replica, written.blocks.begin()->second);
  EXPECT_TRUE(replica == disk_bytes()) << "the write did not arrive whole";
  pd::remove_disk(0);
}

// A disk that cannot be read keeps each call's pass from being current;
// the third call in a row that cannot read it ends the job with the
// reason. One that reads again starts the count afresh.
TEST_F(replication_passes, a_disk_that_cannot_be_read_three_calls_in_a_row_ends_the_job) {
  jd::install();
  image_ = images_.path() / "gone.img";
  velmor_test::make_gpt_image(image_, 24 * MiB, "-n 1:2048:+4M -t 1:8300");
  velmor_test::add_image_disk(0, image_);
  const auto map = disks();
  const auto away = images_.path() / "away.img";
  std::filesystem::rename(image_, away);
  for (int call = 1; call <= 2; ++call) {
    auto r = pass_of_one_run({}, false, map);
    EXPECT_FALSE(r.quiescent) << "call " << call;
  }
  try {
    pass_of_one_run({}, false, map);
    ADD_FAILURE() << "the third call in a row went on";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Disk 0 cannot be read"), std::string::npos) << e.what();
  }
  std::filesystem::rename(away, image_);
  run_.reset();
  EXPECT_NO_THROW(pass_of_one_run({}, false, map));
  std::filesystem::rename(image_, away);
  for (int call = 1; call <= 2; ++call) EXPECT_NO_THROW(pass_of_one_run({}, false, map)) << "call " << call;
  std::filesystem::rename(away, image_);
  pd::remove_disk(0);
}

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
  // Nothing changed: the head of the key's image as its first pass put it
  // there, and the backup table inside the key's range at the disk's end,
  // which a new run does not know the replica to hold.
  const std::int64_t disk_end = static_cast<std::int64_t>(length_ + 4 * MiB);
  auto is_table = [&](const client::replication_block_ptr& b) {
    return (b->start == 0 && b->offset == 0 && b->length == 0x4800) ||
           (b->start >= disk_end - static_cast<std::int64_t>(MiB) && b->start + b->length == disk_end &&
            b->offset == b->start - 0x80000 + 0x100000);
  };
  ASSERT_EQ(none.begin()->second.size(), 2u);
  for (auto& b : none.begin()->second) EXPECT_TRUE(is_table(b)) << b->start << " " << b->length << " " << b->offset;

  change([&](velmor_test::ntfs_fill& f) { ASSERT_TRUE(f.make("/w", false, random_bytes(200000, 8))); });
  cj::continuous_data_replication cdr(&repeat, false);
  auto blocks = cdr.get_changeds(windowed, previous, {});
  ASSERT_FALSE(blocks.begin()->second.empty());
  for (auto& b : blocks.begin()->second) {
    if (is_table(b)) continue;
    EXPECT_GE(b->start, static_cast<std::int64_t>(offset_));
    EXPECT_EQ(b->offset, b->start - 0x80000 + 0x100000);
  }
}

}  // namespace journal_test
