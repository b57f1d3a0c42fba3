// The console's file chooser: the drives of the machine, a folder's entries
// in their order with the system files left out where they are system
// files, and paths that would leave their volume refused.
#include <gtest/gtest.h>

#include <chrono>

#include "client/program/client_service_handler.hpp"
#include "ntfs_machine.hpp"
#include "refusal.hpp"

namespace {

namespace quill = cloud::quill;
using client::client_service_handler;

class file_listing_test : public velmor_test::ntfs_machine {
 protected:
  std::vector<std::string> names(const std::string& parent) {
    std::vector<quill::filefolder> out;
    h.get_sub_filefolders(out, parent);
    std::vector<std::string> n;
    for (const auto& f : out) n.push_back((f.type == quill::filefolder_type::FOLDER_TYPE ? "+" : "") + f.name);
    return n;
  }
  client_service_handler h{L"", false};
};

TEST_F(file_listing_test, drives_are_the_lettered_volumes_a_snapshot_can_take) {
  add_ntfs_disk(1, {8, 8}, L"C ");  // the second volume has no letter
  auto image = dir / "fat.img";
  velmor_test::make_mbr_image(image, 40 << 20, "label: dos\nlabel-id: 0x77\nstart=2048, size=73728, type=c\n");
  velmor_test::format_range(image, 2048 * 512, 73728ull * 512, "mkfs.vfat -F 32 {}");
  velmor_test::add_image_disk(2, image);
  for (const auto& v : platform::disks::list_volumes())
    if (v.disk_number == 2) {
      ASSERT_TRUE(platform::disks::add_mount_point(L"E:\\", v.name));
    }
  EXPECT_EQ(names(""), std::vector<std::string>{"+C:"});
}

TEST_F(file_listing_test, a_folder_lists_folders_first_by_name_and_leaves_out_system_files_where_they_are) {
  add_ntfs_disk(1, {8}, L"C");
  put(L"C:", L"\\pagefile.sys", "p");
  // A hibernation file ntfs-3g takes for a cleared one (it refuses to write
  // to a volume whose hibernation file it cannot read or that holds one).
  put(L"C:", L"\\hiberfil.sys", std::string(4096, '\0'));
  make_folder(L"C:", L"\\swapfile.sys");
  put(L"C:", L"\\b", "bb");
  make_folder(L"C:", L"\\A");
  put(L"C:", L"\\a.txt", "a");
  put(L"C:", L"\\Windows\\MEMORY.DMP", "m");
  put(L"C:", L"\\Windows\\win.ini", "w");
  put(L"C:", L"\\Temp\\memory.dmp", "m");

  auto root = names("C:");
  EXPECT_EQ(root, names("c:\\"));
  EXPECT_EQ(std::count(root.begin(), root.end(), "pagefile.sys"), 0);
  EXPECT_EQ(std::count(root.begin(), root.end(), "hiberfil.sys"), 0);
  auto at = [&](const std::string& n) { return std::find(root.begin(), root.end(), n) - root.begin(); };
  ASSERT_LT(at("+swapfile.sys"), static_cast<long>(root.size()));
  EXPECT_LT(at("+A"), at("+swapfile.sys"));
  EXPECT_LT(at("+Windows"), at("a.txt"));
  EXPECT_EQ(at("b"), at("a.txt") + 1);
  EXPECT_EQ(names("C:\\Windows"), (std::vector<std::string>{"win.ini"}));
  EXPECT_EQ(names("c:/windows"), (std::vector<std::string>{"win.ini"}));
  EXPECT_EQ(names("C:\\Temp"), (std::vector<std::string>{"memory.dmp"}));

  std::vector<quill::filefolder> out;
  h.get_sub_filefolders(out, "C:\\");
  auto b = std::find_if(out.begin(), out.end(), [](const quill::filefolder& f) { return f.name == "b"; });
  ASSERT_NE(b, out.end());
  EXPECT_EQ(b->size, 2);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::abs(b->last_write_time - now), 120);
}

TEST_F(file_listing_test, paths_that_leave_their_volume_are_refused_and_missing_ones_list_nothing) {
  add_ntfs_disk(1, {8}, L"C");
  put(L"C:", L"\\Data\\x.txt", "x");
  for (const char* hostile : {"C:\\..\\..\\etc", "C:\\Data\\..\\..", "C:\\Data\\.", "..\\Data", "/etc", "\\\\server\\share",
                              "C:Data", "C:\\Data\\x.txt:stream", "relative\\path"}) {
    std::vector<quill::filefolder> out;
    EXPECT_THROW(h.get_sub_filefolders(out, hostile), quill::invalid_operation) << hostile;
  }
  EXPECT_TRUE(names("C:\\nothere").empty());
  EXPECT_TRUE(names("Z:\\").empty());
  EXPECT_TRUE(names("C:\\Data\\x.txt").empty());
  EXPECT_EQ(names("C:\\Data"), (std::vector<std::string>{"x.txt"}));
}

}  // namespace
