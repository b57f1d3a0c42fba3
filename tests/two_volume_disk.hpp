// A small GPT disk image with an ext4 volume (made by mkfs.ext4 -d from a
// folder) and an NTFS volume (filled by ntfscp), as the source of the
// writing and cascading tests, with a second state in which files changed
// on both volumes, and the checks of a disk written from it: its table
// passes sgdisk -v, the ext4 volume e2fsck -fn, the NTFS volume ntfsfix -n,
// and every file read back from either volume has the sha256 of the file
// put there.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "disk_images.hpp"
#include "test_support.hpp"

namespace velmor_test {

class two_volume_disk {
 public:
  static constexpr std::uint64_t MiB = 1 << 20, KiB = 1 << 10;
  static constexpr std::uint64_t disk_bytes = 24 * MiB;
  static constexpr std::uint64_t ext4_at = MiB, ext4_bytes = 10 * MiB, ntfs_at = 11 * MiB, ntfs_bytes = 10 * MiB;

  // The disk in `folder` ("source.img"), with the files beside it.
  explicit two_volume_disk(const std::filesystem::path& folder)
      : image(folder / "source.img"), files_(folder / "ntfs-files"), tree_(folder / "ext4-tree"), work_(folder) {
    std::filesystem::create_directories(files_);
    std::filesystem::create_directories(tree_ / "sub");
    for (int i = 0; i < 3000; ++i) text_ += "line " + std::to_string(i) + " of the ext4 notes\n";
    write_file(tree_ / "notes.txt", text_);
    write_file(tree_ / "sub" / "data.bin", noise(1536 * KiB, 3));
    write_file(files_ / "blob.bin", noise(1200 * KiB, 5));
    write_file(files_ / "readme.txt", text_.substr(0, 20000));
    make_gpt_image(image, disk_bytes,
                   "-n 1:2048:+10M -t 1:8300 -n 2:" + std::to_string(ntfs_at / 512) + ":+10M -t 2:0700");
    format_range(image, ext4_at, ext4_bytes, "mkfs.ext4 -F -q -d " + velmor_test::quoted(tree_) + " {}");
    format_range(image, ntfs_at, ntfs_bytes,
                 "mkntfs -F -Q -L DATA {} && ntfscp -f {} " + velmor_test::quoted(files_ / "blob.bin") + " blob.bin && ntfscp -f {} " +
                     velmor_test::quoted(files_ / "readme.txt") + " readme.txt");
  }

  // Files change on both volumes: one rewritten and one added on ext4, one
  // replaced and one added on NTFS.
  void change() {
    write_file(tree_ / "notes.txt", text_ + "and a last line\n");
    write_file(tree_ / "added.bin", noise(300 * KiB, 9));
    write_file(files_ / "blob.bin", noise(1200 * KiB, 7));
    write_file(files_ / "more.txt", std::string(50000, 'm'));
    edit_range(ext4_at, ext4_bytes,
               "debugfs -w -R " + velmor_test::quoted("rm /notes.txt") + " {} >/dev/null 2>&1 && debugfs -w -R " +
                   velmor_test::quoted("write " + (tree_ / "notes.txt").string() + " notes.txt") +
                   " {} >/dev/null 2>&1 && debugfs -w -R " +
                   velmor_test::quoted("write " + (tree_ / "added.bin").string() + " added.bin") + " {} >/dev/null 2>&1");
    edit_range(ntfs_at, ntfs_bytes,
               "ntfscp -f {} " + velmor_test::quoted(files_ / "blob.bin") + " blob.bin && ntfscp -f {} " + velmor_test::quoted(files_ / "more.txt") +
                   " more.txt");
    ext4_files_.push_back("added.bin");
    ntfs_files_.push_back("more.txt");
  }

  // The checks of a disk written from this one (its bytes in `written`,
  // which is the file `path`).
  void check(const std::filesystem::path& path, const std::string& written) const {
    std::string out;
    EXPECT_EQ(sh("sgdisk -v " + velmor_test::quoted(path), &out), 0) << out;
    const std::filesystem::path ext4 = work_ / "back.ext4", ntfs = work_ / "back.ntfs", back = work_ / "back.file";
    write_file(ext4, written.substr(ext4_at, ext4_bytes));
    write_file(ntfs, written.substr(ntfs_at, ntfs_bytes));
    EXPECT_EQ(sh("e2fsck -fn " + velmor_test::quoted(ext4), &out), 0) << out;
    EXPECT_EQ(sh("ntfsfix -n " + velmor_test::quoted(ntfs), &out), 0) << out;
    for (const auto& name : ext4_files_) {
      EXPECT_EQ(sh("debugfs -R " + velmor_test::quoted("dump /" + name + " " + back.string()) + " " + velmor_test::quoted(ext4) + " 2>&1", &out), 0)
          << out;
      EXPECT_EQ(sha256_of(back), sha256_of(tree_ / name)) << name;
    }
    for (const auto& name : ntfs_files_) {
      EXPECT_EQ(sh("ntfscat " + velmor_test::quoted(ntfs) + " " + name + " > " + velmor_test::quoted(back), &out), 0) << out;
      EXPECT_EQ(sha256_of(back), sha256_of(files_ / name)) << name;
    }
    std::filesystem::remove(ext4);
    std::filesystem::remove(ntfs);
    std::filesystem::remove(back);
  }

  static std::string sha256_of(const std::filesystem::path& file) { return velmor_test::sha256_of(file); }

  const std::filesystem::path image;

 private:
  // Runs a command on a copy of a byte range of the image ("{}" stands for
  // the copy) and puts the copy back.
  void edit_range(std::uint64_t offset, std::uint64_t length, const std::string& command) const {
    const std::filesystem::path part = image.string() + ".edit";
    std::string cmd = command;
    for (auto at = cmd.find("{}"); at != std::string::npos; at = cmd.find("{}")) cmd.replace(at, 2, velmor_test::quoted(part));
    const std::string sectors = " bs=512 count=" + std::to_string(length / 512);
    std::string out;
    ASSERT_EQ(sh("dd if=" + velmor_test::quoted(image) + " of=" + velmor_test::quoted(part) + sectors + " skip=" + std::to_string(offset / 512) +
                     " status=none && " + cmd + " && dd if=" + velmor_test::quoted(part) + " of=" + velmor_test::quoted(image) + sectors +
                     " seek=" + std::to_string(offset / 512) + " conv=notrunc status=none && rm -f " + velmor_test::quoted(part),
                 &out),
              0)
        << out;
  }

  std::filesystem::path files_, tree_, work_;
  std::string text_;
  std::vector<std::string> ext4_files_{"notes.txt", "sub/data.bin"}, ntfs_files_{"blob.bin", "readme.txt"};
};

}  // namespace velmor_test
