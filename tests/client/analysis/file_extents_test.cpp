// File extents by path, by id and by folder listing, over an NTFS volume
// filled through libntfs-3g.
#include <gtest/gtest.h>

#include "../../platform/disks/ntfs_fill.hpp"
#include "client/analysis/file_extents.hpp"
#include "platform/process_env.hpp"
#include "test_support.hpp"

namespace pd = platform::disks;
using velmor_test::quoted;
using velmor_test::random_bytes;
using velmor_test::run;

namespace {

// Fills a fresh NTFS image, registers it as shadow copy 5 and asks for the extents of its files
// three ways: by folder listing, by path and by file id. The listing's single hit supplies the
// path for the other two lookups, so the three answers can be compared with each other.
TEST(file_extents, listings_paths_and_ids_give_the_same_extents) {
  velmor_test::temp_dir root("machine"), images("images");
  platform::set_machine_root(root.path());
  auto volume = images.path() / "v.img";
  run("truncate -s 32M " + quoted(volume) + " && mkntfs -q -F -Q " + quoted(volume));
  {
    // The inner scope ends this object's life before the image is registered and read below.
    velmor_test::ntfs_fill fill(volume.string());
    ASSERT_TRUE(fill.make("/SVI", true));
    ASSERT_TRUE(fill.make("/SVI/{a}{3808876b-c176-4e48-b7ae-04046e6cc752}", false, random_bytes(200000, 1)));
    // Four bytes fit inside the file's own record in the NTFS file table, so this file owns no
    // clusters.
    ASSERT_TRUE(fill.make("/SVI/{b}{3808876b-c176-4e48-b7ae-04046e6cc752}", false, "tiny"));
    ASSERT_TRUE(fill.make("/SVI/other", false, random_bytes(100000, 2)));
    ASSERT_TRUE(fill.make("/SVI/sub{3808876b-c176-4e48-b7ae-04046e6cc752}", true));
  }
  // 32 << 20 is the same 32 MiB that truncate gave the image.
  ASSERT_TRUE(pd::add_shadow_copy(5, volume, 0, 32 << 20));
  platform::DWORD error = 0;
  client::file_lookup lookup{pd::volume_files::open(pd::shadow_copy_device(5), error)};
  ASSERT_TRUE(lookup.volume) << error;

  // Only the matching file with clusters: not the resident one, not the folder.
  auto listed = client::get_directory(lookup, L"\\SVI\\", L"*{3808876b-c176-4e48-b7ae-04046e6cc752}");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, L"\\SVI\\{a}{3808876b-c176-4e48-b7ae-04046e6cc752}");
  std::uint64_t clusters = 0;
  for (const auto& e : listed[0].extents) {
    EXPECT_FALSE(client::is_hole(e));
    clusters += static_cast<std::uint64_t>(e.count);
  }
  // Rounding up gives (200000 + 4095) / 4096 = 49 clusters, the last one partly used.
  EXPECT_EQ(clusters, (200000u + 4095) / 4096);

  auto by_path = client::get_by_path(lookup, listed[0].path);
  ASSERT_EQ(by_path.extents.size(), listed[0].extents.size());
  pd::volume_file f;
  ASSERT_EQ(lookup.volume->find(listed[0].path, f), platform::ERROR_SUCCESS);
  auto by_id = client::get_by_file_id(lookup, f.id, L"");
  EXPECT_EQ(by_id.path, listed[0].path);
  EXPECT_EQ(by_id.extents.size(), by_path.extents.size());
  for (std::size_t i = 0; i < by_id.extents.size(); ++i) EXPECT_EQ(by_id.extents[i].lcn, by_path.extents[i].lcn);

  auto resident = client::get_by_path(lookup, L"\\SVI\\{b}{3808876b-c176-4e48-b7ae-04046e6cc752}");
  EXPECT_TRUE(resident.extents.empty());
  // Nonzero attributes tell a file without clusters from a path that does not exist, since both
  // come back with no extents.
  EXPECT_NE(resident.attributes, 0u);
  auto missing = client::get_by_path(lookup, L"\\SVI\\none");
  EXPECT_EQ(missing.attributes, 0u);
  EXPECT_TRUE(client::get_directory(lookup, L"\\nothere", L"*").empty());
  platform::set_machine_root({});
}

}  // namespace
