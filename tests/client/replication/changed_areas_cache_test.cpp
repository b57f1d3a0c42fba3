// The changed-areas cache read back by a job: merging, checksum ranges,
// files of another snapshot set or damaged, and ids that are no GUID.
#include <gtest/gtest.h>

#include "tessel/common/json_parser.hpp"

#include "client/replication/job_files.hpp"
#include "replication_fixture.hpp"

namespace client::replication::test {
namespace {

namespace pt = boost::property_tree;

const std::string set_id = "5b1f6a8e-2c3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr std::int64_t L = 1 << 20;

pt::ptree cache_tree(const std::string& snapshot) {
  pt::ptree t;
  t.put("snapshot", snapshot);
  t.put("boot_disk", "disk-0");
  t.put("journals", "");
  pt::ptree disks;
  disks.push_back({"", pt::ptree("disk-0")});
  t.add_child("system_disks", disks);
  t.put("guest_os_type", 9);
  pt::ptree ranges, one, range, list;
  range.put("o", 4096);
  range.put("l", 8192);
  list.push_back({"", range});
  one.put("disk", "disk-0");
  one.add_child("ranges", list);
  ranges.push_back({"", one});
  t.add_child("checksum_journal_ranges", ranges);
  auto block = [](std::int64_t start, std::int64_t length, std::int64_t offset) {
    pt::ptree b;
    b.put("o", start);
    b.put("l", length);
    b.put("t", offset);
    return b;
  };
  pt::ptree results, disk, parts, part1, part2, blocks1, blocks2;
  // Out of order on purpose: merging sorts a part by offset first.
  blocks1.push_back({"", block(100 * L + L, L, L)});
  blocks1.push_back({"", block(100 * L, L, 0)});
  part1.put("path", "");
  part1.add_child("blocks", blocks1);
  blocks2.push_back({"", block(0, L, 2 * L)});
  part2.put("path", "/files/big.vhd");
  part2.add_child("blocks", blocks2);
  parts.push_back({"", part1});
  parts.push_back({"", part2});
  disk.put("disk", "disk-0");
  disk.add_child("parts", parts);
  results.push_back({"", disk});
  t.add_child("results", results);
  return t;
}

struct cache_test : ::testing::Test {
  program_folder program;
  owner me;
  fs::path path = program.dir.path() / "cache" / set_id;
  void write(const pt::ptree& t) {
    fs::create_directories(path.parent_path());
    std::ostringstream s;
    pt::write_json(s, t, false);
    ASSERT_TRUE(save_archive(path, ".txt", s.str()));
  }
  std::shared_ptr<client_job> job(std::int8_t block_mib, bool checksums = false) {
    auto r = request("/repo", 1, false, block_mib);
    if (checksums) r.__set_checksums({{"base", {}}});
    return std::dynamic_pointer_cast<client_job>(create_replication_job(me, job_guid, r));
  }
};

TEST_F(cache_test, blocks_merge_up_to_the_block_size_within_a_part) {
  write(cache_tree(set_id));
  struct row {
    std::int8_t block_mib;
    bool checksums;
    std::size_t blocks;
  };
  for (row r : {row{2, false, 2}, row{1, false, 3}, row{2, true, 3}}) {
    auto j = job(r.block_mib, r.checksums);
    std::map<std::string, std::vector<replication_block_ptr>> blocks;
    ASSERT_TRUE(j->load_changed_areas_cache(set_id, blocks));
    auto& list = blocks["disk-0"];
    ASSERT_EQ(list.size(), r.blocks);
    EXPECT_EQ(list.front()->offset, 0);
    EXPECT_EQ(list.front()->start, 100 * L);
    EXPECT_EQ(list.front()->length, r.blocks == 2 ? 2 * L : L);
    EXPECT_FALSE(list.front()->source_path);
    ASSERT_TRUE(list.back()->source_path);
    EXPECT_EQ(*list.back()->source_path, "/files/big.vhd");
    EXPECT_EQ(j->boot, "disk-0");
    EXPECT_EQ(j->guest_os, 9);
    ASSERT_EQ(j->checksum_ranges["disk-0"].size(), 1u);
    EXPECT_EQ(j->checksum_ranges["disk-0"][0].offset, 4096);
    EXPECT_EQ(j->checksum_ranges["disk-0"][0].start, 4096);
    EXPECT_EQ(j->checksum_ranges["disk-0"][0].length, 8192);
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  }
  // The id in braces and capitals names the same file.
  std::string upper = "{" + set_id + "}";
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::map<std::string, std::vector<replication_block_ptr>> blocks;
  EXPECT_TRUE(job(2)->load_changed_areas_cache(upper, blocks));
}

// Only blocks that follow each other both in the image and in their source
// merge: a gap in the source, or another part, keeps them apart.
TEST_F(cache_test, blocks_apart_in_their_source_or_of_two_parts_stay_apart) {
  auto t = cache_tree(set_id);
  auto block = [](std::int64_t start, std::int64_t offset) {
    pt::ptree b;
    b.put("o", start);
    b.put("l", L);
    b.put("t", offset);
    return b;
  };
  auto part = [](const char* path, std::vector<pt::ptree> list) {
    pt::ptree p, blocks;
    for (auto& b : list) blocks.push_back({"", b});
    p.put("path", path);
    p.add_child("blocks", blocks);
    return p;
  };
  pt::ptree parts, disk, results;
  parts.push_back({"", part("", {block(0, 0), block(2 * L, L)})});          // a gap in the source
  parts.push_back({"", part("/a.vhd", {block(0, 2 * L)})});                 // follows in both,
  parts.push_back({"", part("/b.vhd", {block(L, 3 * L)})});                 // but another part
  disk.put("disk", "disk-1");
  disk.add_child("parts", parts);
  results.push_back({"", disk});
  t.put_child("results", results);
  write(t);
  std::map<std::string, std::vector<replication_block_ptr>> blocks;
  ASSERT_TRUE(job(16)->load_changed_areas_cache(set_id, blocks));
  const auto& list = blocks["disk-1"];
  ASSERT_EQ(list.size(), 4u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]->offset, static_cast<std::int64_t>(i) * L);
    EXPECT_EQ(list[i]->length, L);
  }
}

TEST_F(cache_test, other_sets_damaged_files_and_ids_that_are_no_guid) {
  std::map<std::string, std::vector<replication_block_ptr>> blocks;
  write(cache_tree("7c9e6679-7425-40de-944b-e07fc1f90ae7"));
  EXPECT_FALSE(job(1)->load_changed_areas_cache(set_id, blocks));
  EXPECT_FALSE(fs::exists(path));

  auto t = cache_tree(set_id);
  t.erase("results");
  write(t);
  EXPECT_FALSE(job(1)->load_changed_areas_cache(set_id, blocks));
  EXPECT_FALSE(fs::exists(path));

  velmor_test::write_file(path, "not an archive");
  EXPECT_FALSE(job(1)->load_changed_areas_cache(set_id, blocks));
  EXPECT_TRUE(fs::exists(path));

  // A path in place of the id touches nothing.
  fs::create_directories(program.dir.path() / "jobs");
  const fs::path victim = program.dir.path() / "jobs" / "victim.src";
  velmor_test::write_file(victim, "keep");
  for (const char* id : {"../jobs/victim.src", "..\\jobs\\victim.src", "", "00000000-0000-0000-0000-000000000000"})
    EXPECT_FALSE(job(1)->load_changed_areas_cache(id, blocks)) << id;
  EXPECT_TRUE(fs::exists(victim));
}

}  // namespace
}  // namespace client::replication::test
