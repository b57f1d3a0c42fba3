// A machine of its own for the tests of files on volumes: a fresh machine
// root and program folder, and small sparse disk images with NTFS volumes
// made by mkntfs, lettered in the disk table. Files are put on and read
// from the volumes through the platform's volume file access.
#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "disk_images.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/disks/volume_files.hpp"
#include "platform/process_env.hpp"
#include "test_support.hpp"

namespace velmor_test {

class ntfs_machine : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_machine_root(dir / "machine");
    platform::set_program_folder(dir / "program");
    std::filesystem::create_directories(dir / "program");
  }
  void TearDown() override {
    platform::set_program_folder({});
    platform::set_machine_root({});
  }

  // Disk n: an MBR image with one NTFS volume per size (MiB); returns the
  // volume names. Each volume gets the next letter of `letters` (a blank:
  // none).
  std::vector<std::wstring> add_ntfs_disk(platform::DWORD n, const std::vector<int>& mib, const std::wstring& letters,
                                          bool offline = false) {
    auto image = dir / ("disk" + std::to_string(n) + ".img");
    std::string script = "label: dos\nlabel-id: 0x" + std::to_string(40 + n) + "\n";
    std::uint64_t start = 2048, total = 2048;
    for (int m : mib) {
      script += "start=" + std::to_string(start) + ", size=" + std::to_string(m * 2048) + ", type=7\n";
      start += static_cast<std::uint64_t>(m) * 2048;
    }
    total = start + 2048;
    make_mbr_image(image, total * 512, script);
    start = 2048;
    for (int m : mib) {
      format_range(image, start * 512, static_cast<std::uint64_t>(m) * 2048 * 512, "mkntfs -F -Q -L V {}");
      start += static_cast<std::uint64_t>(m) * 2048;
    }
    auto entry = add_image_disk(n, image);
    std::vector<std::wstring> names;
    for (const auto& v : platform::disks::list_volumes())
      if (v.disk_number == n) names.push_back(v.name);
    EXPECT_EQ(names.size(), mib.size());
    for (std::size_t i = 0; i < names.size() && i < letters.size(); ++i)
      if (letters[i] != L' ') {
        EXPECT_TRUE(platform::disks::add_mount_point(std::wstring(1, letters[i]) + L":\\", names[i]));
      }
    if (offline) {
      entry.offline = true;
      EXPECT_TRUE(platform::disks::save_disk(entry));
    }
    return names;
  }

  // Writes a file (its folders made) on the volume of the device.
  static void put(const std::wstring& device, const std::wstring& path, const std::string& bytes) {
    platform::DWORD e = 0;
    auto files = platform::disks::volume_files::open_for_writing(device, e);
    ASSERT_TRUE(files) << e;
    std::wstring folder;
    for (std::size_t at = path.find(L'\\', 1); at != std::wstring::npos; at = path.find(L'\\', at + 1))
      files->create_folder(path.substr(0, at));
    ASSERT_EQ(files->write_file(path, bytes), 0u);
  }
  static void make_folder(const std::wstring& device, const std::wstring& path) {
    platform::DWORD e = 0;
    auto files = platform::disks::volume_files::open_for_writing(device, e);
    ASSERT_TRUE(files) << e;
    for (std::size_t at = path.find(L'\\', 1);; at = path.find(L'\\', at + 1)) {
      files->create_folder(at == std::wstring::npos ? path : path.substr(0, at));
      if (at == std::wstring::npos) break;
    }
  }
  // The file's bytes, or nothing when it is not there.
  static std::optional<std::string> get(const std::wstring& device, const std::wstring& path) {
    platform::DWORD e = 0;
    auto files = platform::disks::volume_files::open(device, e);
    if (!files) return std::nullopt;
    std::string bytes;
    if (files->read_file(path, bytes) != 0) return std::nullopt;
    return bytes;
  }
  static bool exists(const std::wstring& device, const std::wstring& path) {
    platform::DWORD e = 0;
    auto files = platform::disks::volume_files::open(device, e);
    platform::disks::volume_file f;
    return files && files->find(path, f) == 0;
  }

  temp_dir dir{"ntfs-machine"};
};

}  // namespace velmor_test
