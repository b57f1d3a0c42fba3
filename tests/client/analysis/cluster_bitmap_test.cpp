// Cluster runs from bitmaps and the bounded bit operations.
#include <gtest/gtest.h>

#include <vector>

#include "client/analysis/cluster_bitmap.hpp"

namespace {

using client::bitmap_view;

// Lowest bit first: cluster 10 is bit 2 of byte 1. The indexes are not checked, so they must stay
// below bytes * 8, which is 64 by default.
std::vector<std::uint8_t> bitmap_of(std::initializer_list<int> used, std::size_t bytes = 8) {
  std::vector<std::uint8_t> b(bytes, 0);
  for (int i : used) b[static_cast<std::size_t>(i) / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  return b;
}

// count and first are in clusters; leading, span, limit and cluster are in bytes. A limit of 0
// means no cut.
struct runs_case {
  const char* name;
  std::vector<std::uint8_t> bits;
  std::uint64_t count, leading, first, span, limit;
  std::uint32_t cluster;
  std::vector<std::pair<std::int64_t, std::int64_t>> areas;  // start, length
};

TEST(bitmap_to_changed_areas, runs_bridges_limits_and_leading_area) {
  const std::uint32_t K4 = 4096;
  std::vector<std::uint8_t> full(64, 0xFF);
  // The span counts from the start of an area: 65536 / 4096 = 16 clusters. With {0, 10} cluster 10
  // comes in time and one area of 11 clusters results; with {0, 20} the area closes at free
  // cluster 16 and shrinks to its one used cluster. In the leading case bit 1 plus first 100 is
  // cluster 101, placed after the leading MiB.
  std::vector<runs_case> cases = {
      {"one cluster", bitmap_of({3}), 64, 0, 0, 65536, 0, K4, {{3 * K4, K4}}},
      {"bridged within the span", bitmap_of({0, 10}), 64, 0, 0, 65536, 0, K4, {{0, 11 * K4}}},
      {"closed past the span", bitmap_of({0, 20}), 64, 0, 0, 65536, 0, K4, {{0, K4}, {20 * K4, K4}}},
      {"span 0 closes at the first free cluster", bitmap_of({0, 1, 3}), 64, 0, 0, 0, 0, K4,
       {{0, 2 * K4}, {3 * K4, K4}}},
      {"cut at the limit", full, 20, 0, 0, 0, 8 * K4, K4, {{0, 8 * K4}, {8 * K4, 8 * K4}, {16 * K4, 4 * K4}}},
      {"long run, whole bytes", full, 512, 0, 0, 65536, 0, K4, {{0, 512 * K4}}},
      {"leading area and first cluster", bitmap_of({1}), 8, 1 << 20, 100, 0, 0, 512,
       {{0, 1 << 20}, {(1 << 20) + 101 * 512, 512}}},
      {"run to the last cluster", bitmap_of({62, 63}), 64, 0, 0, 65536, 0, K4, {{62 * K4, 2 * K4}}},
      {"empty", bitmap_of({}), 64, 0, 0, 65536, 0, K4, {}},
  };
  for (const auto& c : cases) {
    client::changed_areas areas;
    // Starting at 99 shows that total is set and not added to, also for the empty bitmap, where it
    // must become 0.
    std::uint64_t total = 99;
    client::bitmap_to_changed_areas(areas, c.leading, c.bits.data(), c.first, c.count, c.cluster, c.span, c.limit,
                                    total);
    std::vector<std::pair<std::int64_t, std::int64_t>> got;
    std::uint64_t sum = 0;
    for (const auto& a : areas) {
      got.emplace_back(a.start, a.length);
      EXPECT_EQ(a.offset, a.start) << c.name;
      sum += static_cast<std::uint64_t>(a.length);
    }
    EXPECT_EQ(got, c.areas) << c.name;
    EXPECT_EQ(total, sum) << c.name;
  }
}

TEST(bitmap_to_changed_areas, whole_byte_steps_give_the_bit_walk_result) {
  // Random bitmaps, walked with and without bytes that the fast path takes
  // whole: compared with a plain cluster-by-cluster reference. Every other
  // bitmap is long and mostly free, with used bytes at any alignment, for
  // the steps over free space.
  std::srand(7);
  for (int round = 0; round < 200; ++round) {
    const bool sparse = round % 2 == 1;
    std::vector<std::uint8_t> bits(sparse ? 700 : 40);
    for (auto& b : bits) {
      int r = std::rand() % (sparse ? 160 : 4);
      b = r == 0 ? 0 : r == 1 ? 0xFF : static_cast<std::uint8_t>(std::rand());
      if (sparse && r > 2) b = 0;
    }
    // count ends 1 to 20 bits before the end of the buffer, so used bits may follow that must not
    // be reported. The span runs over 0 to 4 clusters, the limit over 0, 12 and 24.
    std::uint64_t count = bits.size() * 8 - 20 + static_cast<std::uint64_t>(round % 20), span = (round % 5) * 4096,
                  limit = (round % 3) * 12 * 4096;
    client::changed_areas got;
    std::uint64_t total = 0;
    client::bitmap_to_changed_areas(got, 0, bits.data(), 0, count, 4096, span, limit, total);
    // Reference walk.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> want;
    bool open = false;
    // h is the first cluster of the open area and l its last used one. A free cluster closes the
    // area once i - h reaches s, and the length l - h + 1 leaves out the free tail. With s = 2 and
    // just cluster 0 used, cluster 2 closes an area of length 1.
    std::uint64_t h = 0, l = 0, s = span / 4096, lim = limit / 4096;
    for (std::uint64_t i = 0; i < count; ++i) {
      bool used = (bits[i / 8] >> (i % 8)) & 1;
      if (used) {
        if (!open) open = true, h = l = i;
        else if (lim && i - h == lim) want.emplace_back(h, lim), h = l = i;
        else l = i;
      } else if (open && i - h >= s) {
        want.emplace_back(h, l - h + 1), open = false;
      }
    }
    if (open) want.emplace_back(h, l - h + 1);
    ASSERT_EQ(got.size(), want.size()) << round;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(static_cast<std::uint64_t>(got[i].start), want[i].first * 4096) << round;
      EXPECT_EQ(static_cast<std::uint64_t>(got[i].length), want[i].second * 4096) << round;
    }
  }
}

TEST(cluster_bits, operations_stay_inside_the_bitmap) {
  std::vector<std::uint8_t> bytes(4, 0xFF);
  bytes.push_back(0xAB);  // a guard byte past the bitmap's 32 clusters
  bitmap_view view{bytes.data(), 32};
  // Of the 1000 clusters asked for, 30 and 31 exist. They are the top two bits of byte 3, so 0xFF
  // becomes 0x3F.
  client::clear_bits(view, 30, 1000);
  EXPECT_EQ(bytes[3], 0x3F);
  EXPECT_EQ(bytes[4], 0xAB);
  client::clear_bits(view, 1ull << 40, 5);
  client::clear_bits(view, 4, 0);
  EXPECT_EQ(bytes[0], 0xFF);
  // Clusters 3 to 12: byte 0 keeps bits 0 to 2 (0x07) and byte 1 keeps bits 5 to 7 (0xE0).
  client::clear_bits(view, 3, 10);
  EXPECT_EQ(bytes[0], 0x07);
  EXPECT_EQ(bytes[1], 0xE0);
  client::set_bits(view, 0, 64);
  EXPECT_EQ(bytes[3], 0xFF);
  EXPECT_EQ(bytes[4], 0xAB);

  std::vector<std::uint8_t> b(2, 0);
  // The range is in bytes: start 4096 and length 8192 are clusters 1 and 2, bits 0x02 and 0x04.
  // The next two calls, one of no length and one at cluster 100 of 16, change nothing.
  client::set_range_bits({b.data(), 16}, 4096, 8192, 4096);
  EXPECT_EQ(b[0], 0x06);
  client::set_range_bits({b.data(), 16}, 0, 0, 4096);
  client::set_range_bits({b.data(), 16}, 4096 * 100, 4096, 4096);
  EXPECT_EQ(b[0], 0x06);
  EXPECT_EQ(b[1], 0x00);
}

}  // namespace
