// Dynamic volumes: ranges placed on the member disks by the volume's
// extents (spanned, mirrored, striped layouts) and by asking each cluster
// its disk position; both give the same blocks where both apply.
#include <gtest/gtest.h>

#include "../../disk_images.hpp"
#include "client/analysis/dynamic_volume.hpp"
#include "common/disk/disk_uri.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/process_env.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/storage/storage_factory.hpp"
#include "tessel/windows/storage/vds_storage.hpp"
#include "test_support.hpp"

#include <optional>

namespace pd = platform::disks;
using tessel::windows::storage;
using tessel::windows::volume_extent;

namespace {

constexpr std::uint64_t MiB = 1 << 20;

class dynamic_volume : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_machine_root(root_.path());
    for (platform::DWORD n : {0u, 1u}) {
      auto image = images_.path() / ("d" + std::to_string(n) + ".img");
      velmor_test::make_mbr_image(image, 64 * MiB,
                                  n == 0 ? "label: dos\nstart=2048, size=65536, type=7\n" : "label: dos\n");
      if (n == 0) velmor_test::format_range(image, 2048 * 512, 65536 * 512, "mkntfs -q -F -Q {}");
      velmor_test::add_image_disk(n, image);
    }
    storage_ = storage::get_local();
    for (const auto& d : storage_->get_disks()) disks_[disk::disk_uri(*d).to_string()] = d;
    for (const auto& [key, d] : disks_) key_[d->number()] = key;
  }
  void TearDown() override { platform::set_machine_root({}); }

  using triple = std::tuple<std::int64_t, std::int64_t, std::int64_t>;  // start, length, offset
  std::map<std::uint32_t, std::vector<triple>> flatten(const client::block_map& m) {
    std::map<std::uint32_t, std::vector<triple>> out;
    for (const auto& [key, list] : m)
      for (const auto& b : list) out[disks_.at(key)->number()].emplace_back(b->start, b->length, b->offset);
    return out;
  }

  velmor_test::temp_dir root_{"machine"}, images_{"images"};
  std::shared_ptr<storage> storage_;
  client::disk_map disks_;
  std::map<std::uint32_t, std::string> key_;
};

TEST_F(dynamic_volume, spanned_mirrored_and_striped_extents) {
  client::changed_areas ranges{{0, 3 * MiB}, {5 * MiB, 2 * MiB}};
  struct layout {
    const char* name;
    std::map<std::uint32_t, std::vector<volume_extent>> plexes;
    std::map<std::uint32_t, std::vector<triple>> want;
  };
  const std::int64_t M = MiB;
  std::vector<layout> layouts = {
      {"spanned",
       {{0, {{0, 0, 10 * MiB, 4 * MiB}, {1, 4 * MiB, 20 * MiB, 4 * MiB}}}},
       {{0, {{0, 3 * M, 10 * M}}}, {1, {{5 * M, 2 * M, 21 * M}}}}},
      {"crossing",
       {{0, {{0, 0, 10 * MiB, 2 * MiB}, {1, 2 * MiB, 30 * MiB, 6 * MiB}}}},
       {{0, {{0, 2 * M, 10 * M}}}, {1, {{2 * M, 1 * M, 30 * M}, {5 * M, 2 * M, 33 * M}}}}},
      {"mirrored",
       {{0, {{0, 0, 1 * MiB, 8 * MiB}}}, {1, {{1, 0, 2 * MiB, 8 * MiB}}}},
       {{0, {{0, 3 * M, 1 * M}, {5 * M, 2 * M, 6 * M}}}, {1, {{0, 3 * M, 2 * M}, {5 * M, 2 * M, 7 * M}}}}},
      {"striped in 1 MiB stripes",
       {{0,
         {{0, 0, 4 * MiB, MiB}, {1, MiB, 4 * MiB, MiB}, {0, 2 * MiB, 5 * MiB, MiB}, {1, 3 * MiB, 5 * MiB, MiB},
          {0, 4 * MiB, 6 * MiB, MiB}, {1, 5 * MiB, 6 * MiB, MiB}, {0, 6 * MiB, 7 * MiB, MiB}}}},
       {{0, {{0, M, 4 * M}, {2 * M, M, 5 * M}, {6 * M, M, 7 * M}}}, {1, {{M, M, 4 * M}, {5 * M, M, 6 * M}}}}},
      {"extent on a disk not replicated", {{0, {{7, 0, 0, 8 * MiB}}}}, {}},
  };
  for (const auto& l : layouts) EXPECT_EQ(flatten(client::map_by_extents(disks_, l.plexes, ranges)), l.want) << l.name;
}

TEST_F(dynamic_volume, cluster_mapping_gives_the_extent_blocks_and_failures_fail_the_volume) {
  auto volume = storage_->get_volumes(0).at(0);
  const std::wstring device = volume->path().substr(0, volume->path().size() - 1);
  client::changed_areas ranges{{0, 10 * MiB}, {12 * MiB, 4096 * 3}};
  // The volume's one extent, as the partition table places it (the local
  // back-end reports extents only through the volume service).
  std::map<std::uint32_t, std::vector<volume_extent>> plex{{0, {{0, 0, MiB, volume->size()}}}};
  auto by_extents = client::map_by_extents(disks_, plex, ranges);
  // Blocks of at most 4 MiB: 4, 4, 2 MiB, then the short range.
  auto by_clusters = client::map_by_clusters(disks_, device, ranges, 4 * MiB);
  auto flat = flatten(by_clusters);
  ASSERT_EQ(flat[0].size(), 4u);
  EXPECT_EQ(std::get<1>(flat[0][0]), static_cast<std::int64_t>(4 * MiB));
  EXPECT_EQ(std::get<1>(flat[0][2]), static_cast<std::int64_t>(2 * MiB));
  // Unsplit, the cluster mapping merges into the extent mapping's blocks.
  EXPECT_EQ(flatten(client::map_by_clusters(disks_, device, ranges, 0xFFFFFFFFu)), flatten(by_extents));
  // The source path decides where blocks are read.
  auto read_there = client::dynamic_volume_blocks(disks_, *volume, ranges, 4 * MiB, "\\\\?\\snap");
  for (const auto& b : read_there.at(key_[0])) {
    ASSERT_TRUE(b->source_path);
    EXPECT_EQ(*b->source_path, "\\\\?\\snap");
  }
  auto read_here = client::dynamic_volume_blocks(disks_, *volume, ranges, 4 * MiB, "");
  for (const auto& b : read_here.at(key_[0]))
    EXPECT_EQ(b->start, b->offset);
  // A range past the volume's end cannot be placed: the mapping fails.
  client::changed_areas beyond{{0, 4096}, {static_cast<std::int64_t>(32 * MiB), 4096}};
  EXPECT_THROW(client::map_by_clusters(disks_, device, beyond, 4 * MiB), cloud::quill::invalid_operation);
}

// The volume service's extents place the ranges unless the machine's
// DisableVDSExtents says not to ask it: then each cluster is asked its
// position, and the blocks are cut at the largest block size. A range of
// 10 MiB is one block by the extents and three (4, 4, 2 MiB) by clusters.
TEST_F(dynamic_volume, disable_vds_extents_places_the_ranges_by_clusters) {
  // The disks through the volume service, which knows the volume's extents.
  tessel::windows::com_init com;
  const auto parts = tessel::windows::get_storage_factory_parts();
  tessel::windows::install_vds_storage();
  ::setenv("VDS_STORAGE", "1", 1);
  auto local = storage::get_local();
  ::unsetenv("VDS_STORAGE");
  tessel::windows::set_storage_factory_parts(parts);
  auto volume = local->get_volumes(0).at(0);
  ASSERT_FALSE(volume->extents().empty()) << "the volume service gives the volume's extents";
  const client::changed_areas ranges{{0, 10 * MiB}};
  auto lengths = [&] {
    std::vector<std::int64_t> out;
    auto placed = flatten(client::dynamic_volume_blocks(disks_, *volume, ranges, 4 * MiB, ""));
    for (const auto& [start, length, offset] : placed[0]) out.push_back(length);
    return out;
  };
  const std::int64_t M = MiB;
  struct row {
    const char* name;
    std::optional<platform::DWORD> disable;
    std::vector<std::int64_t> want;
  } rows[] = {
      {"not set", std::nullopt, {10 * M}},
      {"0", platform::DWORD{0}, {10 * M}},
      {"1", platform::DWORD{1}, {4 * M, 4 * M, 2 * M}},
  };
  for (const auto& r : rows) {
    {
      tessel::windows::registry key(tessel::windows::registry::create);
      ASSERT_TRUE(key.open(L"Software\\Orvane"));
      if (r.disable)
        key[L"DisableVDSExtents"] = *r.disable;
      else if (key[L"DisableVDSExtents"].exists())
        key[L"DisableVDSExtents"].remove();
    }
    EXPECT_EQ(lengths(), r.want) << r.name;
  }
}

}  // namespace
