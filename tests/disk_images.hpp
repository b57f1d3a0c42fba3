// Small sparse disk images for the storage tests, made by the test with the
// Debian tools (truncate, sfdisk, sgdisk, mkfs.*), and put into the disk
// table of the test's machine root. Images live in a temporary folder; no
// device of this machine is ever touched.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tessel/common/json_parser.hpp"
#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/disks/disk_table.hpp"
#include "platform/utf.hpp"

namespace velmor_test {

// An MBR disk of 64 MiB: NTFS (active) and FAT32 primaries, an extended
// partition holding a Linux, a dynamic-disk and an NTFS logical partition.
constexpr const char* mbr_with_extended_script =
    "label: dos\nlabel-id: 0x5eed0001\n"
    "start=2048, size=20480, type=7, bootable\n"
    "start=22528, size=8192, type=c\n"
    "start=30720, size=90000, type=f\n"
    "start=32768, size=10000, type=83\n"
    "start=45056, size=8192, type=42\n"
    "start=55296, size=4096, type=7\n";

// Runs a bash script; its exit status.
inline int sh(const std::string& script, std::string* output = nullptr) {
  std::string cmd = "bash -c '" + [&] {
    std::string q;
    for (char c : script) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q;
  }() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

// The sha256 of a file, in hexadecimal (empty when it cannot be read).
inline std::string sha256_of(const std::filesystem::path& file) {
  std::string out;
  if (sh("sha256sum " + quoted(file) + " | cut -c1-64", &out) != 0) return {};
  return out;
}

// A sparse image of the size, partitioned by the sfdisk script (empty: none).
inline void make_mbr_image(const std::filesystem::path& image, std::uint64_t bytes, const std::string& sfdisk_script) {
  std::string out;
  ASSERT_EQ(sh("rm -f " + quoted(image) + " && truncate -s " + std::to_string(bytes) + " " + quoted(image), &out), 0)
      << out;
  if (!sfdisk_script.empty()) {
    ASSERT_EQ(sh("printf '%s' \"" + sfdisk_script + "\" | sfdisk -q --no-reread --no-tell-kernel " + quoted(image), &out), 0)
        << out;
  }
}

// A sparse image partitioned by sgdisk with the arguments.
inline void make_gpt_image(const std::filesystem::path& image, std::uint64_t bytes, const std::string& sgdisk_args) {
  std::string out;
  ASSERT_EQ(sh("rm -f " + quoted(image) + " && truncate -s " + std::to_string(bytes) + " " + quoted(image) +
                   " && sgdisk -o " + sgdisk_args + " " + quoted(image) + " >/dev/null",
               &out),
            0)
      << out;
}

// Formats the byte range of the image: the file system is made in a
// separate file by the command ("{}" stands for that file) and copied in.
inline void format_range(const std::filesystem::path& image, std::uint64_t offset, std::uint64_t length,
                         const std::string& mkfs) {
  std::filesystem::path part = image.string() + ".part";
  std::string cmd = mkfs;
  for (auto at = cmd.find("{}"); at != std::string::npos; at = cmd.find("{}")) cmd.replace(at, 2, quoted(part));
  std::string out;
  ASSERT_EQ(sh("rm -f " + quoted(part) + " && truncate -s " + std::to_string(length) + " " + quoted(part) + " && " +
                   cmd + " >/dev/null && dd if=" + quoted(part) + " of=" + quoted(image) +
                   " bs=512 seek=" + std::to_string(offset / 512) + " conv=notrunc,sparse status=none && rm -f " +
                   quoted(part),
               &out),
            0)
      << out;
}

// Puts the image into the disk table as disk number n.
inline platform::disks::disk_entry add_image_disk(platform::DWORD n, const std::filesystem::path& image) {
  platform::disks::disk_entry d;
  d.number = n;
  d.backing = image;
  d.instance_id = L"SCSI\\DISK&VEN_VELMOR&PROD_VIRTUAL_DISK\\5&1F00&0&00000" + std::to_wstring(n);
  d.serial = "VLM" + std::to_string(1000 + n);
  d.scsi = platform::disks::scsi_address{2, 0, static_cast<platform::BYTE>(n), 0};
  d.ui_number = n + 1;
  EXPECT_TRUE(platform::disks::save_disk(d));
  return d;
}

// One partition as `sfdisk --json` reports it.
struct sfdisk_partition {
  std::uint64_t start = 0, size = 0;  // sectors
  std::string type, uuid, name, attrs;
  bool bootable = false;
};
struct sfdisk_table {
  std::string label, id;
  std::vector<sfdisk_partition> partitions;
};

inline sfdisk_table read_sfdisk_json(const std::filesystem::path& image) {
  std::string out;
  sfdisk_table t;
  if (sh("sfdisk --json " + quoted(image) + " 2>/dev/null", &out) != 0) return t;
  std::istringstream in(out);
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(in, tree);
  auto& pt = tree.get_child("partitiontable");
  t.label = pt.get<std::string>("label", "");
  t.id = pt.get<std::string>("id", "");
  if (auto parts = pt.get_child_optional("partitions")) {
    for (auto& [key, p] : *parts) {
      sfdisk_partition s;
      s.start = p.get<std::uint64_t>("start");
      s.size = p.get<std::uint64_t>("size");
      s.type = p.get<std::string>("type", "");
      s.uuid = p.get<std::string>("uuid", "");
      s.name = p.get<std::string>("name", "");
      s.attrs = p.get<std::string>("attrs", "");
      s.bootable = p.get<bool>("bootable", false);
      t.partitions.push_back(s);
    }
  }
  return t;
}

}  // namespace velmor_test
