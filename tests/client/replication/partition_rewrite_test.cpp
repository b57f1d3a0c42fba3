// The first block of a disk region rewritten as a disk of its own, read
// back by sfdisk; crafted tables that point outside the block.
#include <gtest/gtest.h>

#include "tessel/common/json_parser.hpp"
#include <cstring>
#include <random>

#include "client/replication/replication_task.hpp"
#include "disk_images.hpp"
#include "test_support.hpp"

namespace client::replication::test {
namespace {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
constexpr std::uint64_t mib = 1 << 20;

struct part {
  std::uint64_t start;  // sectors
  std::uint64_t size;
};

// The region's image: the rewritten first MiB, zeros after it.
std::vector<part> region_table(const fs::path& disk, std::uint64_t r, std::uint64_t l, const fs::path& out,
                               std::string* label = nullptr) {
  std::string first = velmor_test::read_file(disk).substr(0, mib);
  rewrite_partition_table(r, l, first);
  velmor_test::write_file(out, first);
  fs::resize_file(out, l);
  std::string json;
  EXPECT_EQ(velmor_test::sh("sfdisk --json " + velmor_test::quoted(out) + " 2>/dev/null", &json), 0) << json;
  pt::ptree tree;
  std::istringstream s(json);
  pt::read_json(s, tree);
  if (label) *label = tree.get<std::string>("partitiontable.label");
  std::vector<part> parts;
  if (auto list = tree.get_child_optional("partitiontable.partitions"))
    for (const auto& [k, p] : *list) parts.push_back({p.get<std::uint64_t>("start"), p.get<std::uint64_t>("size")});
  return parts;
}

TEST(partition_rewrite, regions_of_mbr_and_gpt_disks_read_back_by_sfdisk) {
  velmor_test::temp_dir dir("pt");
  const std::string layout = "start=2048, size=32768\nstart=34816, size=32768\nstart=67584, size=30720\n";
  for (const char* label : {"dos", "gpt"}) {
    SCOPED_TRACE(label);
    const fs::path disk = dir / (std::string(label) + ".img");
    velmor_test::make_mbr_image(disk, 64 * mib, std::string("label: ") + label + "\n" + layout);
    // The second region starts where partition 2 starts: 2 and 3 move to 1 MiB.
    std::string seen;
    auto second = region_table(disk, 34816 * 512, 64 * mib - 34816 * 512, dir / "second.img", &seen);
    EXPECT_EQ(seen, label);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].start, 2048u);
    EXPECT_EQ(second[0].size, 32768u);
    EXPECT_EQ(second[1].start, 2048u + 32768u);
    // The first region keeps only the partitions that start inside it.
    auto first = region_table(disk, 0, 34816 * 512, dir / "first.img");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].start, 2048u);
  }
}

TEST(partition_rewrite, an_mbr_entry_far_below_the_region_is_cleared_not_wrapped) {
  std::string b(mib, '\0');
  b[510] = 0x55;
  b[511] = static_cast<char>(0xAA);
  auto entry = [&](int i, std::uint32_t first, std::uint32_t count) {
    std::memcpy(&b[446 + 16 * i + 8], &first, 4);
    std::memcpy(&b[446 + 16 * i + 12], &count, 4);
  };
  entry(0, 2048, 100000);   // an extended container over the region's start
  entry(1, 204800, 2048);   // inside the region
  rewrite_partition_table(100 * mib, 100 * mib, b);
  std::uint32_t first0, first1;
  std::memcpy(&first0, &b[446 + 8], 4);
  std::memcpy(&first1, &b[446 + 16 + 8], 4);
  EXPECT_EQ(first0, 0u);
  EXPECT_EQ(first1, 2048u);
}

TEST(partition_rewrite, crafted_gpt_headers_leave_the_block_untouched) {
  velmor_test::temp_dir dir("pt");
  const fs::path disk = dir / "gpt.img";
  velmor_test::make_mbr_image(disk, 16 * mib, "label: gpt\nstart=2048, size=4096\n");
  const std::string good = velmor_test::read_file(disk).substr(0, mib);
  struct field {
    const char* what;
    std::size_t at;
    std::uint64_t value;
    int width;
  };
  for (field f : {field{"header size 0", 512 + 12, 0, 4}, field{"header size 4096", 512 + 12, 4096, 4},
                  field{"entry lba beyond", 512 + 72, 1u << 30, 8}, field{"entry lba 0", 512 + 72, 0, 8},
                  field{"entry count huge", 512 + 80, 0xffffffffu, 4}, field{"entry size 0", 512 + 84, 0, 4},
                  field{"entry size 129", 512 + 84, 129, 4}, field{"entry size huge", 512 + 84, 0x80000000u, 4}}) {
    std::string b = good;
    std::memcpy(&b[f.at], &f.value, f.width);
    const std::string before = b;
    rewrite_partition_table(4 * mib, 8 * mib, b);
    EXPECT_EQ(b, before) << f.what;
  }
  // A block too short for the table is left alone too.
  std::string shorter = good.substr(0, 1024);
  rewrite_partition_table(4 * mib, 8 * mib, shorter);
  EXPECT_EQ(shorter, good.substr(0, 1024));
}

}  // namespace
}  // namespace client::replication::test

namespace client::replication::test {
namespace {

// Random header and entry fields over a real GPT and MBR block: the rewrite
// stays inside the bytes (run it under the sanitizers) and keeps their size.
TEST(partition_rewrite, random_fields_stay_inside_the_block) {
  velmor_test::temp_dir dir("pt");
  std::mt19937_64 rng(2024);
  for (const char* label : {"gpt", "dos"}) {
    const fs::path disk = dir / (std::string(label) + ".img");
    velmor_test::make_mbr_image(disk, 16 * mib, std::string("label: ") + label + "\nstart=2048, size=4096\n");
    const std::string good = velmor_test::read_file(disk).substr(0, 64 * 1024);
    const std::size_t fields[] = {512 + 12, 512 + 72, 512 + 80, 512 + 84, 1024 + 32, 1024 + 40, 446 + 8, 446 + 12,
                                  462 + 8, 462 + 12};
    for (int round = 0; round < 2000; ++round) {
      std::string b = good;
      for (int k = 0; k < 3; ++k) {
        const std::size_t at = fields[rng() % std::size(fields)];
        const std::uint64_t v = rng() % 4 == 0 ? rng() : rng() % 4096;
        std::memcpy(&b[at], &v, rng() % 2 ? 4 : 8);
      }
      const std::uint64_t r = rng() % 3 == 0 ? 0 : (rng() % 64) * mib;
      rewrite_partition_table(r, (1 + rng() % 64) * mib, b);
      ASSERT_EQ(b.size(), good.size());
    }
  }
}

}  // namespace
}  // namespace client::replication::test
