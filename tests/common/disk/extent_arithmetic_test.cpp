// Subtracting excluded ranges, cutting into chunks and finding free gaps.
#include <gtest/gtest.h>

#include "common/disk/disks_op.hpp"

namespace {

using disk::extent_list;

TEST(extent_arithmetic, subtraction_and_cutting) {
  struct row {
    const char* what;
    std::uint64_t max_chunk;
    extent_list areas, excluded, expected;
  };
  const row rows[] = {
      {"nothing to do", 100, {}, {{0, 10}}, {}},
      {"no exclusions: cut and sorted", 100, {{500, 250}, {0, 10}}, {}, {{0, 10}, {500, 100}, {600, 100}, {700, 50}}},
      {"ends where an exclusion starts", 1000, {{0, 100}}, {{100, 50}}, {{0, 100}}},
      {"overlaps an exclusion's start", 1000, {{0, 120}}, {{100, 50}}, {{0, 100}}},
      {"a ten-byte piece between two exclusions", 1000, {{0, 300}}, {{0, 100}, {110, 190}}, {{100, 10}}},
      {"exclusion inside, tail kept", 1000, {{0, 300}}, {{100, 50}}, {{0, 100}, {150, 150}}},
      {"two chunks exactly", 0x2000000, {{0, 0x4000000}}, {}, {{0, 0x2000000}, {0x2000000, 0x2000000}}},
      {"one byte more, a third chunk", 0x2000000, {{0, 0x4000001}}, {},
       {{0, 0x2000000}, {0x2000000, 0x2000000}, {0x4000000, 1}}},
      // Exclusions given out of order and nested still cover what they cover.
      {"nested and unsorted exclusions", 1000, {{0, 1000}}, {{500, 10}, {100, 600}, {120, 10}}, {{0, 100}, {700, 300}}},
      // Areas out of order are each cut against the exclusions that cover them.
      {"areas out of order", 1000, {{900, 100}, {0, 200}}, {{50, 10}, {950, 10}},
       {{0, 50}, {60, 140}, {900, 50}, {960, 40}}},
  };
  for (const auto& r : rows) {
    disk::disks_op op(true, r.max_chunk, 0x10000);
    EXPECT_EQ(op.final_changed_area(r.areas, r.excluded), r.expected) << r.what;
  }
}

TEST(extent_arithmetic, free_gaps) {
  struct row {
    const char* what;
    extent_list used;
    std::uint64_t size;
    extent_list expected;
  };
  const row rows[] = {
      {"nothing used", {}, 1 << 20, {}},
      {"gap one short of the minimum", {{0, 100}, {100 + 0xFFFF, 100}}, 200 + 0xFFFF, {}},
      {"gap of the minimum", {{0, 100}, {100 + 0x10000, 100}}, 0x10000 + 200, {{100, 0x10000}}},
      {"space before the first range is no gap", {{0x100000, 100}}, 0x100000 + 100, {}},
      {"space after the last range is", {{0, 100}}, 0x20000, {{100, 0x20000 - 100}}},
      // A range inside an earlier, longer one must not open a false gap
      // (LVM ranges are appended after the partition's own).
      {"range nested in a longer one", {{0, 0x100000}, {0x40000, 0x1000}}, 0x100000, {}},
      {"unsorted ranges", {{0x80000, 0x80000}, {0, 0x80000}}, 0x100000, {}},
  };
  for (const auto& r : rows) {
    disk::disks_op op(true, 0x2000000, 0x10000);
    EXPECT_EQ(op.get_excluded_extents(r.used, r.size), r.expected) << r.what;
  }
}

}  // namespace
