// Blocks, areas and disk progress records.
#include <gtest/gtest.h>

#include "client/analysis/replication_block.hpp"

namespace {

// The three block arguments are start, length and offset, in that order. Their distinct values
// would show any two being swapped.
TEST(replication_block, constructors_set_marks_and_order) {
  client::changed_area a(4096, 512);
  EXPECT_EQ(a.offset, 4096);
  // The deduplicated mark is set although only offset and length were passed, while checksum stays
  // unmarked.
  EXPECT_TRUE(a.__isset.deduplicated);
  EXPECT_FALSE(a.__isset.checksum);
  client::replication_block b(100, 200, 300);
  EXPECT_EQ(b.start, 100);
  EXPECT_EQ(b.length, 200);
  EXPECT_EQ(b.offset, 300);
  EXPECT_FALSE(b.source_path);
  EXPECT_FALSE(b.checksum_required);
  // Both blocks share start and length, so only the offsets 9 and 2 can decide the order.
  client::replication_blocks list{std::make_shared<client::replication_block>(0, 1, 9),
                                  std::make_shared<client::replication_block>(0, 1, 2)};
  client::sort_by_offset(list);
  EXPECT_EQ(list[0]->offset, 2);
}

TEST(client_job_progress, built_from_the_job_configuration) {
  cloud::quill::client_progress p;
  p.size = 1000;
  p.backup_size = 800;
  p.offset = 200;
  cloud::quill::data_range r1, r2;
  r1.offset = r1.start = 0;
  r1.length = 100;
  r2.offset = 100;
  // Unlike r1, this range has a start that differs from its offset, so mixing up the two would
  // show.
  r2.start = 5000;
  r2.length = 100;
  // The Thrift setter also marks the optional field as set, which a plain assignment would not do.
  r2.__set_checksum("0123");
  p.completed_blocks = {r1, r2};
  p.cdr_blocks = {r1};
  client::client_job_progress progress(p);
  EXPECT_EQ(progress.size, 1000u);
  EXPECT_EQ(progress.backup, 800u);
  ASSERT_EQ(progress.completeds.size(), 2u);
  EXPECT_EQ(progress.completeds[1]->start, 5000);
  EXPECT_EQ(progress.completeds[1]->checksum, "0123");
  for (const auto& b : progress.completeds) {
    EXPECT_EQ(b->index, 0u);
    EXPECT_FALSE(b->source_path);
    EXPECT_FALSE(b->checksum_required);
  }
  EXPECT_TRUE(progress.checksums.empty());
  // Offset 200 of size 1000 is unfinished, whereas a default-built record counts as complete.
  EXPECT_FALSE(progress.complete());
  EXPECT_TRUE(client::client_job_progress().complete());
}

}  // namespace
