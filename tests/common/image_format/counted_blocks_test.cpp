// The counted-blocks record: exact bytes, and what a reader takes from a
// record whose tail is torn or damaged.
#include "common/image_format/counted_blocks.hpp"

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(counted_blocks, entry_bytes_are_fixed) {
  std::string e = counted_entry(0x0102030405060708ull);
  ASSERT_EQ(e.size(), counted_entry_size);
  EXPECT_EQ(e.substr(0, 4), "CNTB");
  EXPECT_EQ(e.substr(4, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  // CRC-32 of the twelve bytes before it, little-endian.
  auto again = counted_entry(0x0102030405060708ull);
  EXPECT_EQ(e, again);
  EXPECT_NE(counted_entry(1).substr(12), counted_entry(2).substr(12));
}

TEST(counted_blocks, a_reader_takes_whole_entries_up_to_the_first_bad_one) {
  const std::string one = counted_entry(1), two = counted_entry(2), five = counted_entry(5);
  std::string damaged = two;
  damaged[6] ^= 0x10;  // the count changed, the check not
  std::string bad_tag = five;
  bad_tag[0] = 'X';
  struct row {
    const char* what;
    std::string bytes;
    bool any;
    std::uint64_t count;
    std::uint64_t whole;
  } rows[] = {
      {"empty", "", false, 0, 0},
      {"one entry", one, true, 1, 16},
      {"three entries", one + two + five, true, 5, 48},
      {"a torn tail of seven bytes", one + two + five.substr(0, 7), true, 2, 32},
      {"a torn first entry", five.substr(0, 15), false, 0, 0},
      {"an entry that fails its check", one + damaged + five, true, 1, 16},
      {"a wrong tag", one + bad_tag, true, 1, 16},
      {"a count that goes back", one + five + two, true, 5, 32},
      {"the same count twice", one + one, true, 1, 32},
      {"zeros after the entries", one + two + std::string(16, '\0'), true, 2, 32},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    counted_blocks c = read_counted_blocks(r.bytes);
    EXPECT_EQ(c.any, r.any);
    EXPECT_EQ(c.count, r.count);
    EXPECT_EQ(c.whole, r.whole);
  }
}

}  // namespace
}  // namespace server
