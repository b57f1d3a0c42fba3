// Changed areas and the order of areas and blocks.
#include <gtest/gtest.h>

#include "client/records/changed_area.hpp"

namespace {

TEST(changed_area, constructors_set_marks_and_order) {
  client::changed_area a(4096, 512);
  EXPECT_EQ(a.offset, 4096);
  EXPECT_TRUE(a.__isset.deduplicated);
  EXPECT_FALSE(a.__isset.checksum);
  client::replication_block b(100, 200, 300);
  EXPECT_EQ(b.start, 100);
  EXPECT_EQ(b.length, 200);
  EXPECT_EQ(b.offset, 300);
  EXPECT_FALSE(b.source_path);
  EXPECT_FALSE(b.checksum_required);
  client::replication_blocks list{std::make_shared<client::replication_block>(0, 1, 9),
                                  std::make_shared<client::replication_block>(0, 1, 2)};
  client::sort_by_offset(list);
  EXPECT_EQ(list[0]->offset, 2);
}

}  // namespace
