// The parser over hand-made journal files in memory, the two sinks and the
// merging of changed areas.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "client/journal/changed_blocks_track.hpp"
#include "client/journal/journal_parser.hpp"

namespace cj = client::journal;

namespace {

constexpr std::uint32_t c = 512;

// A journal of `slots` slots: records {offset, key, length} by slot.
class memory_journal : public cj::IJournalReader {
 public:
  memory_journal(std::uint32_t first_key, std::uint32_t loop, std::uint32_t latest, std::uint32_t slots)
      : bytes(c + 16 * slots, '\0') {
    put32(0, first_key);
    put32(4, loop);
    put32(16, latest);
    put32(32, static_cast<std::uint32_t>(bytes.size()));
    std::memcpy(bytes.data() + 40, "zkjr", 4);
  }
  void record(std::uint32_t slot, std::uint64_t offset, std::uint32_t key, std::uint32_t length) {
    std::size_t at = c + 16 * slot;
    std::memcpy(bytes.data() + at, &offset, 8);
    put32(at + 8, key);
    put32(at + 12, length);
  }
  void trailer(std::uint32_t slot, std::uint32_t key, std::uint64_t id) {
    std::size_t at = c + 16 * slot;
    std::memset(bytes.data() + at, 0, 36);
    put32(at + 8, key);
    std::memcpy(bytes.data() + at + 16, &id, 8);
    put32(at + 24, key ^ 0x80000000u);
    std::memcpy(bytes.data() + at + 32, "zkjr", 4);
  }
  bool read(std::uint64_t position, std::uint32_t count, std::uint8_t* buffer, std::uint32_t& done) override {
    done = 0;
    if (position > bytes.size()) return false;
    done = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, bytes.size() - position));
    std::memcpy(buffer, bytes.data() + position, done);
    return true;
  }
  void put32(std::size_t at, std::uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }
  std::string bytes;
};

cj::position pos(std::int64_t id, std::int64_t first, std::int64_t latest, std::int64_t loop) {
  cj::position p;
  p.__set_id(id);
  p.__set_first_key(first);
  p.__set_latest_key(latest);
  p.__set_lowest_valid_key(first);
  p.__set_loop(loop);
  return p;
}

std::vector<std::pair<std::int64_t, std::int64_t>> spans(const client::changed_areas& a) {
  std::vector<std::pair<std::int64_t, std::int64_t>> s;
  for (auto& x : a) s.emplace_back(x.start, x.length);
  return s;
}

// Keys 100.. in slots 99.. of loop 0 (first key 1), trailer after the last.
memory_journal keys_100_to(std::uint32_t last) {
  memory_journal j(1, 0, last + 1, 256);
  for (std::uint32_t k = 100; k <= last; ++k) j.record(k - 1, k * 4096ull, k, 4096);
  j.trailer(last, last + 1, 77);
  return j;
}

}  // namespace

TEST(journal_parser, target_range_repeat_and_gaps) {
  auto j = keys_100_to(105);
  cj::position out;
  bool found = false;
  auto target = pos(77, 1, 105, 0);
  cj::changed_area_sink sink(0);
  ASSERT_TRUE(cj::parse_journal(j, pos(77, 1, 100, 0), &target, c, out, found, false, &sink));
  EXPECT_TRUE(found);
  // 100 to 105, the target record twice.
  ASSERT_EQ(sink.areas.size(), 7u);
  EXPECT_EQ(sink.areas.front().start, 100 * 4096);
  EXPECT_EQ(sink.areas.back().start, 105 * 4096);
  EXPECT_EQ(spans(cj::final_changed_area(sink.areas)), (decltype(spans({})){{100 * 4096, 6 * 4096}}));

  cj::changed_area_sink repeat(0);
  ASSERT_TRUE(cj::parse_journal(j, pos(77, 1, 100, 0), &target, c, out, found, true, &repeat));
  EXPECT_EQ(repeat.areas.front().start, 101 * 4096);

  // A gap in the keys ends the scan out of scope.
  j.record(102, 103 * 4096ull, 103, 4096);  // key 103 where 102 belongs... (slot 102 is key 103's)
  j.record(101, 0, 104, 4096);              // key 104 after 101
  cj::changed_area_sink gap(0);
  EXPECT_FALSE(cj::parse_journal(j, pos(77, 1, 100, 0), &target, c, out, found, false, &gap));
  EXPECT_FALSE(found);

  // Another journal id, an empty previous position.
  auto other = pos(78, 1, 105, 0);
  EXPECT_FALSE(cj::parse_journal(j, pos(77, 1, 100, 0), &other, c, out, found, false, nullptr));
  EXPECT_FALSE(cj::parse_journal(j, cj::position{}, &target, c, out, found, false, nullptr));
}

TEST(journal_parser, previous_loop_walk_ends_at_the_first_key_of_the_file) {
  // The previous position is in the last loop: the walk reads this loop up
  // to its trailer, jumps back to the previous latest key and follows the
  // old loop's keys; the record with this loop's first key is the last one
  // taken, even when a damaged ring goes on with consecutive keys after it.
  memory_journal j(1000, 1, 1005, 256);
  for (std::uint32_t s = 0; s < 5; ++s) j.record(s, (1000 + s) * 4096ull, 1000 + s, 4096);
  j.trailer(5, 1005, 77);
  // The old loop's records, shifted by ten slots: key 999 is not the last.
  for (std::uint32_t s = 8; s < 256; ++s) j.record(s, (5000 + 754 + s) * 4096ull, 754 + s, 4096);
  cj::position out;
  bool found = false;
  cj::changed_area_sink sink(0);
  ASSERT_TRUE(cj::parse_journal(j, pos(77, 1000 - 256, 900, 0), nullptr, c, out, found, false, &sink));
  EXPECT_TRUE(found);
  std::set<std::int64_t> starts;
  for (const auto& a : sink.areas) starts.insert(a.start);
  for (std::uint32_t k = 1000; k < 1005; ++k) EXPECT_TRUE(starts.count(k * 4096ll)) << k;
  for (std::uint32_t k = 900; k <= 1000; ++k) EXPECT_TRUE(starts.count((5000 + k) * 4096ll)) << k;
  for (std::uint32_t k = 1001; k < 1010; ++k) EXPECT_FALSE(starts.count((5000 + k) * 4096ll)) << k;
  EXPECT_EQ(sink.areas.size(), 106u);
  // The walk jumped from the trailer to the block of the previous latest
  // key (slot 128 on): the old records before it were never read.
  EXPECT_EQ(out.lowest_valid_key, 754 + 128);
  EXPECT_EQ(out.latest_key, 1005);
}

TEST(journal_parser, position_alone_from_the_header_and_trailer) {
  auto j = keys_100_to(140);
  cj::position out;
  bool found = true;
  ASSERT_TRUE(cj::parse_journal(j, cj::position{}, nullptr, c, out, found, true, nullptr));
  EXPECT_FALSE(found);
  EXPECT_EQ(out.id, 77);
  EXPECT_EQ(out.latest_key, 141);
  EXPECT_EQ(out.first_key, 1);
  EXPECT_EQ(out.loop, 0);
}

TEST(journal_parser, malformed_files_fail_cleanly) {
  struct bad {
    const char* what;
    std::function<void(memory_journal&)> damage;
    std::uint32_t cluster;
  };
  std::vector<bad> cases = {
      {"no tag", [](memory_journal& j) { j.bytes[40] = 'x'; }, c},
      {"cluster size 0", [](memory_journal&) {}, 0},
      {"cluster size beyond any file system", [](memory_journal&) {}, 0x80000000u},
      {"end below two clusters", [](memory_journal& j) { j.put32(32, c + 16); }, c},
      {"end past the file", [](memory_journal& j) { j.put32(32, 0x7FFFFFFF); }, c},
      {"short header", [](memory_journal& j) { j.bytes.resize(40); }, c},
  };
  for (auto& k : cases) {
    auto j = keys_100_to(105);
    k.damage(j);
    cj::position out;
    bool found = false;
    auto target = pos(77, 1, 250, 0);  // never met: the scan reads to the end
    cj::changed_area_sink sink(0);
    EXPECT_FALSE(cj::parse_journal(j, pos(77, 1, 100, 0), &target, k.cluster, out, found, false, &sink)) << k.what;
  }
}

TEST(journal_parser, bitmap_marks_clip_at_the_volume_end_with_64_bit_lengths) {
  const std::uint64_t volume = 10 * 4096 + 100, base = 0;
  auto bitmap = cj::new_journal_bitmap(volume, 4096);
  ASSERT_EQ(bitmap.size(), 24u + 2u);
  cj::mark_journal_area(bitmap, 4096, volume, base, 8 * 4096, 5ull << 32);  // past the end, > 4 GiB
  EXPECT_EQ(bitmap[16], 0x00);
  EXPECT_EQ(bitmap[17], 0x03);  // clusters 8 and 9
  cj::mark_journal_area(bitmap, 4096, volume, base, volume + 1, 4096);  // beyond: nothing
  cj::mark_journal_area(bitmap, 4096, volume, base, 0, 1);
  EXPECT_EQ(bitmap[16], 0x01);
  // A base: offsets count from the volume start, clusters from the base.
  auto shifted = cj::new_journal_bitmap(volume, 4096);
  cj::mark_journal_area(shifted, 4096, volume, 8192, 8192 + 4096, 4096);
  EXPECT_EQ(shifted[16], 0x02);
  EXPECT_TRUE(cj::new_journal_bitmap(volume, 0).empty());
  EXPECT_TRUE(cj::new_journal_bitmap(0xFFFFFFFFull * 8 * 4096, 4096).empty());
}

TEST(journal_parser, record_runs_mark_what_single_records_mark) {
  // Runs of records handed over at once give the bitmap that one call per
  // record gives: records inside one cluster, across clusters, at and past
  // the volume end, below the base, empty, up to the bitmap's last byte.
  std::srand(11);
  for (const std::uint32_t cluster : {512u, 4096u, 3000u}) {
    for (const std::uint64_t base : {0ull, 8192ull}) {
      const std::uint64_t volume = 997ull * cluster + 300;
      std::vector<std::uint8_t> records;
      for (int i = 0; i < 3000; ++i) {
        std::uint64_t offset = static_cast<std::uint64_t>(std::rand()) % (volume + 2 * cluster);
        if (i % 3 == 0) offset = offset / cluster * cluster;  // whole clusters, as most are
        std::uint32_t length = i % 7 == 0 ? 0 : i % 5 == 0 ? 3 * cluster + 17 : cluster;
        if (i % 11 == 0) length = static_cast<std::uint32_t>(std::rand()) % cluster + 1;
        std::uint8_t r[16];
        std::uint32_t key = static_cast<std::uint32_t>(i);
        std::memcpy(r, &offset, 8);
        std::memcpy(r + 8, &key, 4);
        std::memcpy(r + 12, &length, 4);
        records.insert(records.end(), r, r + 16);
      }
      auto one_by_one = cj::new_journal_bitmap(volume, cluster), runs = one_by_one;
      cj::journal_area_marker single(one_by_one, cluster, volume, base), batch(runs, cluster, volume, base);
      for (std::size_t at = 0; at < records.size(); at += 16) {
        std::uint64_t offset;
        std::uint32_t length;
        std::memcpy(&offset, records.data() + at, 8);
        std::memcpy(&length, records.data() + at + 12, 4);
        single.add(offset, length);
      }
      for (std::size_t at = 0, n = 1; at < records.size(); at += 16 * n, n = n % 97 + 1)
        batch.add_records(records.data() + at, std::min(n, (records.size() - at) / 16));
      EXPECT_EQ(runs, one_by_one) << cluster << " " << base;
    }
  }
}

TEST(journal_parser, final_changed_area_merges_and_cuts) {
  using S = std::vector<std::pair<std::int64_t, std::int64_t>>;
  struct row {
    S in, out;
  };
  std::vector<row> rows = {
      {{{0, 4096}, {4096, 4096}}, {{0, 8192}}},
      {{{0x200000, 0x300000}, {0, 0x300000}}, {{0, 0x400000}, {0x400000, 0x100000}}},
      {{{100, 100}, {150, 30}}, {{100, 100}}},
      {{{0, 0x500000}}, {{0, 0x500000}}},
      {{{10, 5}, {0, 5}}, {{0, 5}, {10, 5}}},
  };
  for (auto& r : rows) {
    client::changed_areas in;
    for (auto& [s, l] : r.in) in.emplace_back(s, l);
    auto out = cj::final_changed_area(in);
    EXPECT_EQ(spans(out), r.out);
    for (auto& a : out) EXPECT_EQ(a.offset, a.start);
  }
}
