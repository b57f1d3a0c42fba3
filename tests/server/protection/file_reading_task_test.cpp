// The chunk queue and the workers of a shared-folder pass over an exported
// folder, writing into a recording image writer: every changed byte
// travels exactly once in records of at most 32 MiB, units are set only
// for chunks that reached the image (or were found unchanged), pieces the
// target already holds stay out, a file that does not open is never
// marked as copied, a failed write stops the pass, and a full buffer is
// waited out.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "fake_time.hpp"
#include "share_pass_fixture.hpp"
#include "tessel/common/digest.hpp"

namespace {

using namespace velmor_test::share_pass;

// Adds nothing of its own to the fixture: the image, the records, the progress counters and the
// helpers used below are inherited.
struct file_reading_task_test : share_pass_test {};

TEST(file_chunk_queue, units_and_chunks) {
  // Each bit of the map stands for one 32 MiB unit, lowest bit first, and a range counts as copied
  // only when each unit it touches is set. With "\x02" only unit 1 is set, so 31 MiB + 2 MiB fails
  // on unit 0. Offset 8 * 32 MiB is unit 8, the lowest bit of the second byte.
  struct {
    // Maps holding a zero byte are built with an explicit length. From a plain literal, "\x00\x01"
    // would end at the zero and become an empty map.
    std::string umap;
    std::uint64_t offset, length;
    bool replicated;
  } cases[] = {
      {"\x01", 0, 1, true},
      {"\x01", 10 * MiB, 20 * MiB, true},
      {"\x01", 0, 32 * MiB + 1, false},
      {"\x02", 32 * MiB, 32 * MiB, true},
      {"\x02", 31 * MiB, 2 * MiB, false},
      {std::string("\xff\x00", 2), 8 * 32 * MiB, 1, false},
      {std::string("\x00\x01", 2), 8 * 32 * MiB, 1, true},
      {"\xff", 8 * 32 * MiB, 1, false},  // beyond the bitmap
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_range_replicated(c.umap, c.offset, c.length), c.replicated) << c.offset << "+" << c.length;

  file_reading_progress progress;
  file_reading_context context(nullptr, &progress);
  auto f = std::make_shared<file_record>();
  f->size = 70 * MiB;
  f->umap.assign(unit_bitmap_size(f->size), '\0');
  // 70 MiB is cut into 32 + 32 + 6, so the last chunk starts at 64 MiB and is shorter than a unit.
  EXPECT_EQ(context.queue_file(f), 3u);
  ASSERT_EQ(context.chunks.size(), 3u);
  EXPECT_EQ(context.chunks[2]->offset, 64 * MiB);
  EXPECT_EQ(context.chunks[2]->length, 6 * MiB);
  EXPECT_EQ(context.chunks[2]->index, 2u);
  auto g = std::make_shared<file_record>();
  g->size = 70 * MiB;
  // 0x05 is binary 101, which leaves only unit 1, at 32 MiB, to be queued. Its index is 3 because
  // numbering runs on through the whole context: the first file took 0 to 2.
  g->umap = "\x05";  // units 0 and 2 copied
  EXPECT_EQ(context.queue_file(g), 1u);
  EXPECT_EQ(context.chunks.back()->offset, 32 * MiB);
  EXPECT_EQ(context.chunks.back()->index, 3u);
  // A record of size zero queues no chunk, yet its bitmap still takes one byte. Eight units of 32
  // MiB fill a byte, so 256 MiB needs one and a single byte more starts a second.
  auto empty = std::make_shared<file_record>();
  EXPECT_EQ(context.queue_file(empty), 0u);
  EXPECT_EQ(unit_bitmap_size(0), 1u);
  EXPECT_EQ(unit_bitmap_size(256 * MiB), 1u);
  EXPECT_EQ(unit_bitmap_size(256 * MiB + 1), 2u);
}

TEST_F(file_reading_task_test, every_changed_byte_travels_once_and_units_follow) {
  add_file("big.bin", 70 * MiB, 1);
  for (int i = 1; i <= 3; ++i) add_file("f" + std::to_string(i), 10 * MiB, 10 + i);
  // The size is no multiple of a unit, so this file ends in a chunk of 1 MiB + 5 bytes.
  add_file("odd.bin", 33 * MiB + 5, 20);
  progress.backup = 70 * MiB + 30 * MiB + 33 * MiB + 5;
  auto c = context();
  // Four workers share one queue, so the order and grouping of records can differ between runs.
  // The checks below therefore look at the rebuilt bytes and the final state, not at the record
  // layout.
  run(*c, 4);
  rebuilt image_view(*image);
  for (const auto& [name, bytes] : contents) {
    // Digests are compared instead of the contents, so a mismatch prints two short strings and not
    // many megabytes.
    EXPECT_EQ(tessel::md5_hex(image_view.data[name]), tessel::md5_hex(bytes)) << name;
    const auto& t = image_view.times[name];
    // The times hold a count for each byte of the file. All of them must be exactly 1: a chunk
    // taken by two workers would still rebuild the right data, and only this count would show it.
    EXPECT_EQ(std::count(t.begin(), t.end(), 1), static_cast<std::ptrdiff_t>(bytes.size())) << name;
  }
  for (auto size : image_view.record_sizes) EXPECT_LE(size, 32 * MiB);
  for (const auto& f : files) {
    // The bitmap in the record and the stored one are checked apart, since setting a unit in
    // memory alone would leave the stored map behind.
    EXPECT_TRUE(is_range_replicated(f->umap, 0, f->size)) << f->path;
    EXPECT_EQ(stored_umap(f->path), f->umap) << f->path;
  }
  // A finished chunk has to leave both the queue and the in-flight set; one left in either would
  // be work that is neither done nor reported.
  EXPECT_TRUE(c->chunks.empty());
  EXPECT_TRUE(c->chunks_in_flight.empty());
  EXPECT_TRUE(c->unopened_chunks.empty());
  EXPECT_TRUE(c->failed_chunks.empty());
  EXPECT_FALSE(c->stop);
  EXPECT_EQ(progress.progress, 133 * MiB + 5);
  EXPECT_EQ(progress.deduplication, 0u);
}

// A single worker makes the grouping predictable. 3 * 10 MiB = 30 MiB fits within one 32 MiB
// record, while whole.bin fills a record by itself.
TEST_F(file_reading_task_test, one_worker_shapes_its_records) {
  for (int i = 1; i <= 3; ++i) add_file("f" + std::to_string(i), 10 * MiB, i);
  add_file("whole.bin", 32 * MiB, 9);
  auto c = context();
  run(*c, 1);
  rebuilt view(*image);
  // Three small files travel together; the whole chunk alone at -2.
  ASSERT_EQ(view.files_blocks.size(), 1u);
  EXPECT_EQ(view.files_blocks[0], (std::vector<std::string>{"f1", "f2", "f3"}));
  EXPECT_EQ(view.single_blocks, 1);
  EXPECT_EQ(image->records.size(), 2u);
}

TEST_F(file_reading_task_test, pieces_the_target_holds_stay_out) {
  auto half = add_file("half.bin", 32 * MiB, 3);
  auto none = add_file("none.bin", 32 * MiB, 4);
  auto odd = add_file("odd.bin", 32 * MiB, 5);
  const auto& h = contents["half.bin"];
  // Checksums are keyed by the offset of the piece. The first 16 MiB carry their true digest and
  // the second a digest that does not match, so only the second piece has to travel.
  half->checksums[0] = std::make_shared<chunk_checksum>(chunk_checksum{0, 16 * MiB, tessel::md5_hex(h.substr(0, 16 * MiB))});
  half->checksums[16 * MiB] = std::make_shared<chunk_checksum>(chunk_checksum{16 * MiB, 16 * MiB, std::string(32, '0')});
  // Checksums present but not matching: the whole chunk changed.
  none->checksums[0] = std::make_shared<chunk_checksum>(chunk_checksum{0, 16 * MiB, std::string(32, '1')});
  // The right digest under the wrong length counts as changed.
  const auto& o = contents["odd.bin"];
  odd->checksums[0] = std::make_shared<chunk_checksum>(chunk_checksum{0, 8 * MiB, tessel::md5_hex(o.substr(0, 16 * MiB))});
  progress.backup = 96 * MiB;
  auto c = context();
  run(*c, 1);
  rebuilt view(*image);
  const auto& t = view.times["half.bin"];
  // A count of 0 proves that the matching piece was never written, which comparing the data could
  // not show.
  EXPECT_EQ(std::count(t.begin(), t.begin() + 16 * MiB, 0), static_cast<std::ptrdiff_t>(16 * MiB));
  EXPECT_EQ(std::count(t.begin() + 16 * MiB, t.end(), 1), static_cast<std::ptrdiff_t>(16 * MiB));
  EXPECT_EQ(view.data["half.bin"].substr(16 * MiB), h.substr(16 * MiB));
  EXPECT_EQ(view.data["none.bin"], contents["none.bin"]);
  EXPECT_EQ(view.data["odd.bin"], contents["odd.bin"]);
  // The unchanged piece moves from one total to the other: backup falls from 96 to 96 - 16 = 80
  // MiB and deduplication rises to 16. Progress then ends level with the reduced backup.
  EXPECT_EQ(progress.deduplication, 16 * MiB);
  EXPECT_EQ(progress.backup, 80 * MiB);
  EXPECT_EQ(progress.progress, 80 * MiB);
  // The half found unchanged is in the image all the same.
  EXPECT_TRUE(is_range_replicated(half->umap, 0, 32 * MiB));
}

TEST_F(file_reading_task_test, a_file_that_does_not_open_is_never_marked_copied) {
  add_file("a.txt", 3 * MiB, 1);
  auto gone = add_file("gone.txt", 5 * MiB, 2);
  add_file("b.txt", 4 * MiB, 3);
  // The file goes after its record was made, so the pass meets a listed file that it cannot open.
  fs::remove(exported.path() / "gone.txt");
  auto c = context();
  run(*c, 1);
  ASSERT_EQ(c->unopened_chunks.size(), 1u);
  EXPECT_EQ(c->unopened_chunks.begin()->first, gone.get());
  EXPECT_TRUE(c->chunks_in_flight.empty());
  EXPECT_EQ(gone->umap, std::string(1, '\0'));
  EXPECT_EQ(stored_umap("gone.txt"), std::string(1, '\0'));
  EXPECT_EQ(stored_umap("a.txt"), "\x01");
  // This file was added after the missing one: a failed open does not end the pass as a failed
  // write does. Progress counts 3 + 4 = 7 MiB and leaves out the 5 MiB that were never read.
  EXPECT_EQ(stored_umap("b.txt"), "\x01");
  rebuilt view(*image);
  EXPECT_EQ(view.data.count("gone.txt"), 0u);
  EXPECT_EQ(progress.progress, 7 * MiB);
}

TEST_F(file_reading_task_test, a_failed_write_stops_the_pass_and_marks_nothing) {
  add_file("a.txt", 3 * MiB, 1);
  add_file("b.txt", 40 * MiB, 2);
  // With zero records allowed, the very first write is refused.
  image->refuse_after = 0;
  auto c = context();
  run(*c, 2);
  EXPECT_TRUE(c->stop);
  EXPECT_FALSE(c->failed_chunks.empty());
  for (const auto& f : files) {
    EXPECT_FALSE(is_range_replicated(f->umap, 0, 1)) << f->path;
    // b.txt spans two units, 32 + 8 MiB, and the zero byte shows that neither was set.
    EXPECT_EQ(stored_umap(f->path), std::string(1, '\0')) << f->path;
  }
  EXPECT_EQ(progress.progress, 0u);
}

TEST_F(file_reading_task_test, a_full_buffer_is_waited_out_and_written_once) {
  velmor_test::fake_time time{"2026-01-05 10:00:00"};
  add_file("a.txt", 2 * MiB, 1);
  image->out_of_space = 1;
  image->buffer_free = false;
  auto c = context();
  std::thread worker([&] { run(*c, 1); });
  // The clock may move only once the worker is blocked on it; time advanced earlier would not wake
  // a wait that has not begun.
  ASSERT_TRUE(time.clock.wait_for_blocked(1));
  time.clock.advance(std::chrono::seconds(5));
  // The buffer is still full at the first wake-up, so the worker must start a second wait. Holding
  // on for it proves that the worker looked again and did not write or give up.
  ASSERT_TRUE(time.clock.wait_for_waits_started(2));
  image->buffer_free = true;
  time.clock.advance(std::chrono::seconds(5));
  worker.join();
  EXPECT_EQ(image->records.size(), 1u);
  EXPECT_EQ(stored_umap("a.txt"), "\x01");
}

TEST_F(file_reading_task_test, a_stop_while_waiting_for_buffer_leaves_without_writing) {
  velmor_test::fake_time time{"2026-01-05 10:00:00"};
  add_file("a.txt", 2 * MiB, 1);
  image->out_of_space = 1;
  image->buffer_free = false;
  std::atomic<bool> stop{false};
  auto c = context();
  // The flag is read by the worker while this thread sets it, hence the atomic. The buffer never
  // becomes free in this test, so the stop callback is the only way out of the wait.
  std::thread worker([&] { run(*c, 1, [&] { return stop.load(); }); });
  ASSERT_TRUE(time.clock.wait_for_blocked(1));
  stop = true;
  time.clock.advance(std::chrono::seconds(5));
  worker.join();
  EXPECT_TRUE(image->records.empty());
  EXPECT_TRUE(c->stop);
  EXPECT_EQ(stored_umap("a.txt"), std::string(1, '\0'));
}

}  // namespace
