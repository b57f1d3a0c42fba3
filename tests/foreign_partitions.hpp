// Partitions that no Windows volume of the machine stands for, as a disk
// protected whole holds them beside its NTFS volume: ext4, XFS and FAT32
// made by their mkfs tools and filled with a few files (nothing is
// mounted), and one of a type no reader knows, full of random bytes. The
// XFS one is smaller than its tool's usual 300 MB floor, as the file
// system's own test suites make it. Everything is sparse.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "disk_images.hpp"
#include "test_support.hpp"

namespace velmor_test {

struct foreign_partition {
  std::string kind;  // "ext4", "xfs", "fat32" or "random"
  std::uint64_t bytes = 0;
  // Where the table put it (bytes), once made.
  std::uint64_t offset = 0;
};

inline std::vector<foreign_partition> foreign_partitions() {
  constexpr std::uint64_t MiB = 1 << 20;
  return {{"ext4", 24 * MiB}, {"xfs", 64 * MiB}, {"fat32", 40 * MiB}, {"random", 4 * MiB}};
}

// The sgdisk arguments that add them, numbered from `first`, each after
// the one before.
inline std::string foreign_layout(const std::vector<foreign_partition>& parts, int first) {
  std::string out;
  int n = first;
  for (const auto& p : parts) {
    const std::string type = p.kind == "fat32"    ? "0700"
                             : p.kind == "random" ? "6a3c2b1e-9d4f-4e57-b1a2-3c4d5e6f7081"
                                                  : "8300";
    out += " -n " + std::to_string(n) + ":0:+" + std::to_string(p.bytes >> 20) + "M -t " + std::to_string(n) + ":" +
           type;
    ++n;
  }
  return out;
}

// The file systems made in the partitions of the table from index `first`
// (0-based, in table order) on, their offsets noted; their files come from
// the folder `files` (made here: a few files of noise, one in a folder).
inline void fill_foreign_partitions(const std::filesystem::path& image, std::vector<foreign_partition>& parts,
                                    std::size_t first, const std::filesystem::path& files) {
  std::filesystem::create_directories(files / "sub");
  write_file(files / "a.bin", noise(300000, 21));
  write_file(files / "b.txt", "a small file of the partition\n");
  write_file(files / "sub" / "c.bin", noise(70000, 22));
  write_file(files / "proto", "/dev/null\n0 0\nd--755 0 0\na.bin ---644 0 0 " + (files / "a.bin").string() +
                                  "\nb.txt ---644 0 0 " + (files / "b.txt").string() + "\nsub d--755 0 0\nc.bin ---644 0 0 " +
                                  (files / "sub" / "c.bin").string() + "\n$\n$\n");
  auto t = read_sfdisk_json(image);
  ASSERT_GE(t.partitions.size(), first + parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto& p = parts[i];
    p.offset = t.partitions[first + i].start * 512;
    const std::uint64_t length = t.partitions[first + i].size * 512;
    std::string mkfs;
    if (p.kind == "ext4") mkfs = "mkfs.ext4 -q -F -d " + quoted(files) + " {}";
    if (p.kind == "xfs")
      mkfs = "TEST_DIR=1 TEST_DEV=1 QA_CHECK_FS=1 mkfs.xfs -q -f -p " + quoted(files / "proto") + " {}";
    if (p.kind == "fat32") mkfs = "mkfs.fat -F 32 {} && mcopy -s -i {} " + quoted(files / "a.bin") + " " +
                                  quoted(files / "b.txt") + " " + quoted(files / "sub") + " ::/";
    if (p.kind == "random")
      mkfs = "head -c " + std::to_string(length) + " /dev/urandom | dd of={} conv=notrunc status=none";
    format_range(image, p.offset, length, mkfs);
  }
}

// The file system's own check of a partition's bytes in a file, changing
// nothing: 0 when clean (a random partition has none).
inline int check_foreign(const foreign_partition& p, const std::filesystem::path& bytes, std::string* out) {
  if (p.kind == "ext4") return sh("e2fsck -fn " + quoted(bytes), out);
  if (p.kind == "xfs") return sh("xfs_repair -n -f " + quoted(bytes), out);
  if (p.kind == "fat32") return sh("fsck.fat -n " + quoted(bytes), out);
  return 0;
}

}  // namespace velmor_test
