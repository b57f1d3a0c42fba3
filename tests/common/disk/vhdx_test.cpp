// The virtual disk operations and the hidden attachment's reader-writer,
// checked against qemu-img, qemu-io and vhdiinfo.
#include "common/disk/vhdx.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <random>
#include <thread>

#include "platform/disks/disk_table.hpp"
#include "platform/errors.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/virtual_disk/attach.hpp"
#include "platform/virtual_disk/virtual_disk_file.hpp"
#include "tessel/common/strings.hpp"
#include "disk_images.hpp"
#include "name_cases.hpp"
#include "platform/host_path.hpp"
#include "test_support.hpp"

namespace {

constexpr std::uint64_t MiB = 1ull << 20;
std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

int sh(const std::string& script, std::string* output = nullptr) {
  auto [status, out] = disk_test::run_status(script);
  if (output) *output = out;
  return status;
}

// Disk 0 of the machine: a raw image, so attached files number from 1.
void add_raw_disk(const std::filesystem::path& image) {
  velmor_test::write_file(image, std::string(1 << 20, '\0'));
  platform::disks::disk_entry d;
  d.number = 0;
  d.backing = image;
  ASSERT_TRUE(platform::disks::save_disk(d));
}

std::wstring w(const std::filesystem::path& p) { return tessel::from_utf8(p.string()); }

std::string qemu_format(const std::filesystem::path& file) { return file.extension() == ".vhdx" ? "vhdx" : "vpc"; }

std::string qemu_raw(const std::filesystem::path& file) {
  std::filesystem::path raw = file.string() + ".raw";
  std::string log;
  EXPECT_EQ(sh("qemu-img convert -f " + qemu_format(file) + " -O raw " + quoted(file) + " " + quoted(raw), &log), 0)
      << log;
  std::string bytes = velmor_test::read_file(raw);
  std::filesystem::remove(raw);
  return bytes;
}

std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace

// Files made by create_virtual_disk with the writers' sizes are named and
// sized right by qemu-img (VHDX checked clean); random writes through the
// reader-writer and clones on threads convert to the bytes written over
// zeros; a qemu-io pattern reads back through the reader-writer.
TEST(VirtualDiskOperations, CreatedFilesAreWhatQemuReads) {
  velmor_test::temp_dir dir;
  struct kind {
    const char* name;
    std::uint64_t size;
    std::uint32_t block;
  };
  for (const kind& k : {kind{"a.vhdx", 48 * MiB + 4096, 0}, kind{"b.vhd", 40 * MiB, 0}, kind{"c.vhdx", 32 * MiB, 1 * MiB}}) {
    SCOPED_TRACE(k.name);
    const auto file = dir / k.name;
    ASSERT_EQ(disk::create_virtual_disk(w(file), k.size, k.block, 512, 512, L""), 0u);
    std::string log;
    ASSERT_EQ(sh("qemu-img info -f " + qemu_format(file) + " --output=json " + quoted(file), &log), 0) << log;
    EXPECT_NE(log.find(std::string("\"format\": \"") + qemu_format(file) + "\""), std::string::npos) << log;
    disk::virtual_disk_info info;
    ASSERT_EQ(disk::get_virtual_disk_info(w(file), info), 0u);
    EXPECT_GE(info.virtual_size, k.size);
    EXPECT_NE(log.find("\"virtual-size\": " + std::to_string(info.virtual_size)), std::string::npos) << log;
    EXPECT_EQ(info.provider_subtype, 3u);
    EXPECT_EQ(info.device_id, file.extension() == ".vhdx" ? 3u : 2u);
    EXPECT_TRUE(info.parent_paths.empty());
    EXPECT_EQ(info.parent_identifier, platform::GUID{});

    auto rw = disk::attach_virtual_disk_hidden(w(file), false);
    ASSERT_TRUE(rw);
    EXPECT_EQ(rw->sector_size(), 512u);
    std::string expected(info.virtual_size, '\0');
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<disk::universal_rw>> clones;
    for (int t = 0; t < 4; ++t) clones.push_back(t == 0 ? rw : rw->clone());
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937_64 rng(77 + t);
        // Each thread its own quarter of the disk, so the result is defined.
        const std::uint64_t quarter = info.virtual_size / 4;
        for (int i = 0; i < 40; ++i) {
          std::uint32_t len = static_cast<std::uint32_t>(1 + rng() % (300 * 1024));
          std::uint64_t at = quarter * t + rng() % (quarter - len);
          std::string data = random_bytes(rng, len);
          std::uint32_t done = 0;
          ASSERT_TRUE(clones[t]->write(at, data.data(), len, done));
          ASSERT_EQ(done, len);
          // (Into the thread's own bytes: replace would also set the
          // string's length, which the other threads share.)
          std::memcpy(expected.data() + at, data.data(), len);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(disk::merge_virtual_disk(w(file)), platform::ERROR_SHARING_VIOLATION);  // open here
    ASSERT_TRUE(rw->flush());
    clones.clear();
    rw.reset();
    EXPECT_EQ(disk::merge_virtual_disk(w(file)), platform::ERROR_INVALID_PARAMETER);  // no parent
    if (file.extension() == ".vhdx") {
      EXPECT_EQ(sh("qemu-img check -f vhdx " + quoted(file), &log), 0) << log;
    }
    EXPECT_TRUE(qemu_raw(file) == expected);
    disk::virtual_disk_info after;
    ASSERT_EQ(disk::get_virtual_disk_info(w(file), after), 0u);
    EXPECT_EQ(after.provider_subtype, 3u);  // written all over, still dynamic

    // qemu-io writes, we read.
    ASSERT_EQ(sh("qemu-io -f " + qemu_format(file) + " -c 'write -P 0x5a 1234567 77777' " + quoted(file), &log), 0)
        << log;
    rw = disk::attach_virtual_disk_hidden(w(file), true);
    ASSERT_TRUE(rw);
    std::string back;
    ASSERT_TRUE(rw->read(1234567 - 10, 77777 + 20, back));
    EXPECT_EQ(back.substr(10, 77777), std::string(77777, '\x5a'));
    EXPECT_EQ(back.substr(0, 10), expected.substr(1234567 - 10, 10));
    std::uint32_t n = 0;
    EXPECT_FALSE(rw->write(0, "x", 1, n));  // read-only
    EXPECT_TRUE(rw->clone());
    // A read across the end is short and still a success.
    std::string tail(8192, '\0');
    std::uint32_t got = 0;
    EXPECT_TRUE(rw->read(info.virtual_size - 4096, 8192, tail.data(), got));
    EXPECT_EQ(got, 4096u);
  }
}

// On a 4K-sector VHDX the sector operations and sector_size agree: a caller
// turning bytes into sectors by sector_size reaches the byte it meant.
TEST(VirtualDiskOperations, SectorSizeIsTheFilesLogicalSectorSize) {
  velmor_test::temp_dir dir;
  const auto file = dir / "4k.vhdx";
  ASSERT_EQ(disk::create_virtual_disk(w(file), 16 * MiB, 1 * MiB, 4096, 4096, L""), 0u);
  auto rw = disk::attach_virtual_disk_hidden(w(file), false);
  ASSERT_TRUE(rw);
  ASSERT_EQ(rw->sector_size(), 4096u);
  std::string sector(4096, 'q');
  std::uint32_t n = 0;
  const std::uint64_t byte_offset = 3 * MiB + 8192;
  ASSERT_TRUE(rw->write_sectors(byte_offset / rw->sector_size(), sector.data(), 1, n));
  EXPECT_EQ(n, 1u);
  std::string back;
  ASSERT_TRUE(rw->read(byte_offset, 4096, back));
  EXPECT_EQ(back, sector);
  // ".iso" files, and files that are no virtual disk, give nothing.
  EXPECT_FALSE(disk::attach_virtual_disk_hidden(w(dir / "a.ISO"), false));
  velmor_test::write_file(dir / "junk.vhdx", std::string(1 << 20, 'j'));
  EXPECT_FALSE(disk::attach_virtual_disk_hidden(w(dir / "junk.vhdx"), false));
  EXPECT_EQ(disk::attach_virtual_disk(w(dir / "a.IsO")), 50u);
}

// On a system older than Windows 8 every new file is a VHD, whatever its
// extension, with the logical sector size as its physical one; the hidden
// attachment gives nothing there.
TEST(VirtualDiskOperations, OnAnOlderSystemEveryNewFileIsAVhd) {
  velmor_test::temp_dir dir;
  platform::host_profile p;
  p.major = 6;
  p.minor = 1;
  p.build = 7601;
  p.kernel32_version = {6, 1, 7601, 1};
  ASSERT_TRUE(platform::save_host_profile(p));
  struct reset {
    ~reset() { platform::reset_host_profile(); }
  } back;
  ASSERT_FALSE(disk::is_windows_8_or_later());
  for (const char* name : {"old.vhdx", "old.vhd"}) {
    SCOPED_TRACE(name);
    const auto file = dir / name;
    ASSERT_EQ(disk::create_virtual_disk(w(file), 24 * MiB, 0, 512, 4096, L""), 0u);
    std::string log;
    ASSERT_EQ(sh("qemu-img info --output=json " + quoted(file), &log), 0) << log;
    EXPECT_NE(log.find("\"format\": \"vpc\""), std::string::npos) << log;
    disk::virtual_disk_info info;
    ASSERT_EQ(disk::get_virtual_disk_info(w(file), info), 0u);
    EXPECT_EQ(info.device_id, 2u);
    EXPECT_GE(info.virtual_size, 24 * MiB);
    EXPECT_EQ(info.physical_sector_size, info.sector_size);
    EXPECT_FALSE(disk::attach_virtual_disk_hidden(w(file), false));
  }
  platform::reset_host_profile();
  EXPECT_TRUE(disk::is_windows_8_or_later());
  const auto file = dir / "new.vhdx";
  ASSERT_EQ(disk::create_virtual_disk(w(file), 24 * MiB, 0, 512, 4096, L""), 0u);
  disk::virtual_disk_info info;
  ASSERT_EQ(disk::get_virtual_disk_info(w(file), info), 0u);
  EXPECT_EQ(info.device_id, 3u);
  EXPECT_EQ(info.physical_sector_size, 4096u);
}

// An ISO image made by genisoimage reads as a fixed disk of 2048-byte
// sectors, device ISO, the size of the file, whatever the extension's case;
// a ".iso" that holds no ISO volume, or none at all, fails.
TEST(VirtualDiskOperations, AnIsoFileAnswersItsInformation) {
  namespace fs = std::filesystem;
  velmor_test::temp_dir dir;
  fs::create_directories(dir / "content");
  velmor_test::write_file(dir / "content" / "readme.txt", "an image of files\n");
  const fs::path iso = dir / "disc.ISO";
  std::string log;
  ASSERT_EQ(sh("genisoimage -quiet -V DISC -o " + quoted(iso) + " " +
                                quoted(dir / "content"),
                            &log),
            0)
      << log;
  disk::virtual_disk_info info;
  ASSERT_EQ(disk::get_virtual_disk_info(w(iso), info), 0u);
  EXPECT_EQ(info.path, w(iso));
  EXPECT_EQ(info.device_id, 1u);
  EXPECT_EQ(info.provider_subtype, 2u);
  EXPECT_EQ(info.virtual_size, fs::file_size(iso));
  EXPECT_EQ(info.physical_size, fs::file_size(iso));
  EXPECT_EQ(info.sector_size, 2048u);
  EXPECT_TRUE(info.parent_paths.empty());
  EXPECT_EQ(disk::attach_virtual_disk(w(iso)), 50u);
  EXPECT_FALSE(disk::attach_virtual_disk_hidden(w(iso), true));
  velmor_test::write_file(dir / "fake.iso", std::string(64 * 1024, 'x'));
  disk::virtual_disk_info none;
  EXPECT_NE(disk::get_virtual_disk_info(w(dir / "fake.iso"), none), 0u);
  EXPECT_NE(disk::get_virtual_disk_info(w(dir / "missing.iso"), none), 0u);
  EXPECT_EQ(none.device_id, 0u);
}

// A delta over a base reads as the base with its changes; vhdiinfo names
// its parent; it cannot be merged while it is open or attached, and once
// merged the base passes qemu-img and holds the changes.
TEST(VirtualDiskOperations, DifferencingFileMergesIntoItsParent) {
  for (const char* ext : {".vhdx", ".vhd"}) {
    SCOPED_TRACE(ext);
    velmor_test::temp_dir dir;
    const auto base = dir / (std::string("base") + ext);
    const auto delta = dir / (std::string("base.delta") + ext);
    ASSERT_EQ(disk::create_virtual_disk(w(base), 24 * MiB, 0, 512, 512, L""), 0u);
    std::mt19937_64 rng(5);
    std::string expected(24 * MiB, '\0');
    {
      auto rw = disk::attach_virtual_disk_hidden(w(base), false);
      ASSERT_TRUE(rw);
      std::string data = random_bytes(rng, 3 * MiB);
      std::uint32_t n = 0;
      ASSERT_TRUE(rw->write(1 * MiB, data.data(), static_cast<std::uint32_t>(data.size()), n));
      expected.replace(1 * MiB, data.size(), data);
    }
    disk::virtual_disk_info base_info;
    ASSERT_EQ(disk::get_virtual_disk_info(w(base), base_info), 0u);
    ASSERT_EQ(disk::create_virtual_disk(w(delta), base_info.virtual_size, base_info.block_size, 512, 512, w(base)), 0u);
    disk::virtual_disk_info info;
    ASSERT_EQ(disk::get_virtual_disk_info(w(delta), info), 0u);
    EXPECT_EQ(info.provider_subtype, 4u);
    EXPECT_EQ(info.virtual_size, base_info.virtual_size);
    ASSERT_FALSE(info.parent_paths.empty());
    EXPECT_NE(info.parent_identifier, platform::GUID{});
    std::string log;
    ASSERT_EQ(sh("vhdiinfo " + quoted(delta), &log), 0) << log;
    EXPECT_NE(log.find("Differential"), std::string::npos) << log;
    EXPECT_NE(log.find("base" + std::string(ext)), std::string::npos) << log;

    auto rw = disk::attach_virtual_disk_hidden(w(delta), false);
    ASSERT_TRUE(rw);
    std::string change = random_bytes(rng, 700 * 1024);
    std::uint32_t n = 0;
    ASSERT_TRUE(rw->write(3 * MiB + 333, change.data(), static_cast<std::uint32_t>(change.size()), n));
    expected.replace(3 * MiB + 333, change.size(), change);
    std::string whole;
    ASSERT_TRUE(rw->read(0, 24 * MiB, whole));
    EXPECT_TRUE(whole == expected);
    EXPECT_EQ(disk::merge_virtual_disk(w(delta)), platform::ERROR_SHARING_VIOLATION);
    rw.reset();
    ASSERT_EQ(disk::attach_virtual_disk(w(delta)), 0u);
    EXPECT_EQ(disk::merge_virtual_disk(w(delta)), platform::ERROR_SHARING_VIOLATION);
    ASSERT_EQ(disk::detach_virtual_disk(w(delta)), 0u);
    ASSERT_EQ(disk::merge_virtual_disk(w(delta)), 0u);
    if (std::string(ext) == ".vhdx") {
      EXPECT_EQ(sh("qemu-img check -f vhdx " + quoted(base), &log), 0) << log;
    }
    EXPECT_TRUE(qemu_raw(base).substr(0, 24 * MiB) == expected);
  }
}

// Attached files answer their disk's number and physical path; a file that
// is not attached answers an error and leaves the caller's value alone, and
// no stale number is reported for it.
TEST(VirtualDiskOperations, NumbersOfAttachedFiles) {
  velmor_test::temp_dir dir;
  const auto a = dir / "a.vhdx", b = dir / "b.vhd", c = dir / "c.vhdx";
  for (const auto& f : {a, b, c}) ASSERT_EQ(disk::create_virtual_disk(w(f), 8 * MiB, 0, 512, 512, L""), 0u);
  std::vector<std::wstring> paths;
  EXPECT_EQ(disk::get_all_attached_virtual_disk_physical_paths(paths), 0u);
  EXPECT_TRUE(paths.empty());
  int number = 42;
  EXPECT_NE(disk::get_virtual_disk_number(w(a), number), 0u);
  EXPECT_EQ(number, 42);
  std::wstring physical = L"unchanged";
  EXPECT_EQ(disk::get_virtual_disk_physical_path(w(a), physical), platform::vdisk::ERROR_DEV_NOT_EXIST);
  EXPECT_EQ(physical, L"unchanged");

  add_raw_disk(dir / "raw.img");
  ASSERT_EQ(disk::attach_virtual_disk(w(a)), 0u);
  ASSERT_EQ(disk::attach_virtual_disk(w(b)), 0u);
  ASSERT_EQ(disk::get_virtual_disk_physical_path(w(b), physical), 0u);
  EXPECT_EQ(physical, L"\\\\.\\PhysicalDrive2");
  ASSERT_EQ(disk::get_virtual_disk_number(w(a), number), 0u);
  EXPECT_EQ(number, 1);
  std::vector<int> numbers;
  ASSERT_EQ(disk::get_attached_virtual_disk_numbers(numbers), 0u);
  EXPECT_EQ(numbers, (std::vector<int>{1, 2}));
  ASSERT_EQ(disk::detach_virtual_disk(w(a)), 0u);
  numbers.clear();
  ASSERT_EQ(disk::get_attached_virtual_disk_numbers(numbers), 0u);
  EXPECT_EQ(numbers, (std::vector<int>{2}));
  EXPECT_NE(disk::detach_virtual_disk(w(c)), 0u);
  ASSERT_EQ(disk::detach_virtual_disk(w(b)), 0u);
}

// Names from outside (a chooser, a share, a registry value) as the file's
// own name and as its parent's, through every operation: each works or
// answers an error code, the process goes on, nothing is left half made,
// and a parent's name read back from its child names the parent.
TEST(VirtualDiskOperations, NamesOfEveryKindAsFileAndParent) {
  const auto names = velmor_test::name_cases();
  for (const char* ext : {".vhdx", ".vhd"}) {
    for (const auto& n : names) {
      for (bool as_parent : {true, false}) {
        SCOPED_TRACE(std::string(ext) + " " + n.label + (as_parent ? " as parent" : " as file"));
        velmor_test::temp_dir dir("vnames");
        const std::wstring folder = platform::wide_name(dir.path());
        const std::wstring wext = tessel::from_utf8(ext);
        const std::wstring named = folder + L"/" + n.stem + wext;
        const std::wstring parent = as_parent ? named : folder + L"/base" + wext;
        const std::wstring child = as_parent ? folder + L"/c" + wext : named;
        ASSERT_EQ(disk::create_virtual_disk(parent, 8 * MiB, 0, 512, 512, L""), 0u);
        std::string expected(8 * MiB, '\0');
        std::mt19937_64 rng(3);
        {
          auto rw = disk::attach_virtual_disk_hidden(parent, false);
          ASSERT_TRUE(rw);
          std::string data = random_bytes(rng, 64 * 1024);
          std::uint32_t done = 0;
          ASSERT_TRUE(rw->write(MiB, data.data(), static_cast<std::uint32_t>(data.size()), done));
          expected.replace(MiB, data.size(), data);
        }
        ASSERT_EQ(disk::create_virtual_disk(child, 8 * MiB, 0, 512, 512, parent), 0u);
        disk::virtual_disk_info info;
        ASSERT_EQ(disk::get_virtual_disk_info(child, info), 0u);
        EXPECT_EQ(info.provider_subtype, 4u);
        ASSERT_FALSE(info.parent_paths.empty());
        EXPECT_EQ(info.parent_paths.front(), parent) << "the parent's name did not come back as it went";
        for (bool read_only : {true, false}) {
          auto rw = disk::attach_virtual_disk_hidden(child, read_only);
          ASSERT_TRUE(rw);
          std::string whole;
          ASSERT_TRUE(rw->read(0, 8 * MiB, whole));
          EXPECT_TRUE(whole == expected);
          if (!read_only) {
            std::string data = random_bytes(rng, 4096);
            std::uint32_t done = 0;
            ASSERT_TRUE(rw->write(5 * MiB, data.data(), 4096, done));
            expected.replace(5 * MiB, data.size(), data);
          }
        }
        const std::uint32_t merged = disk::merge_virtual_disk(child);
        if (as_parent || n.room_beside) {
          EXPECT_EQ(merged, 0u);
          // qemu-img reads the merged parent (into a file of a short name).
          const auto host = platform::host_path(parent), raw = dir / "check.raw";
          std::string log;
          EXPECT_EQ(sh("qemu-img convert -f " + qemu_format(host) + " -O raw " + quoted(host) + " " + quoted(raw), &log), 0)
              << log;
          EXPECT_TRUE(velmor_test::read_file(raw).substr(0, 8 * MiB) == expected);
        } else {
          // The note a merge leaves first cannot be named: nothing changes.
          EXPECT_EQ(merged, platform::ERROR_FILENAME_EXCED_RANGE);
          auto rw = disk::attach_virtual_disk_hidden(child, true);
          ASSERT_TRUE(rw);
          std::string whole;
          ASSERT_TRUE(rw->read(0, 8 * MiB, whole));
          EXPECT_TRUE(whole == expected);
        }
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
          EXPECT_EQ(e.path().filename().string().find(".creating"), std::string::npos) << "left half made";
      }
    }
  }
}
