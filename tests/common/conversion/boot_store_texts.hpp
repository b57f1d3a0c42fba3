// Boot stores for the replicas, as registry text for the hive maker: the
// replica's store with its default entry's OS device, and the readers of
// what sgdisk prints about a partition.
#pragma once
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/conversion/partition_tables.hpp"
#include "disk_images.hpp"
#include "replica_disks.hpp"

namespace velmor_test {

inline std::string hex_bytes(const std::string& bytes) {
  std::string out;
  char b[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(bytes[i]));
    out += (i ? "," : "") + std::string(b);
  }
  return out;
}

// The OS device element of a partition: GPT by GUIDs, MBR by offset and signature.
inline std::string os_device(bool gpt, const conversion::guid_bytes& partition, const conversion::guid_bytes& disk,
                             std::uint64_t offset, std::uint32_t signature) {
  std::string d(88, '\0');
  d[16] = 6;
  d[24] = 72;
  if (gpt) {
    std::memcpy(d.data() + 32, partition.data(), 16);
    std::memcpy(d.data() + 56, disk.data(), 16);
  } else {
    for (int i = 0; i < 8; ++i) d[32 + i] = static_cast<char>(offset >> (8 * i));
    d[52] = 1;
    for (int i = 0; i < 4; ++i) d[56 + i] = static_cast<char>(signature >> (8 * i));
  }
  return d;
}

// The replica's store with the default entry's OS device and folder.
inline std::string store_text(const std::string& device) {
  const std::string entry = "[\\Objects\\{e1}";
  return replica_store_text() + entry + "\\Elements\\21000001]\n\"Element\"=hex:" + hex_bytes(device) + "\n\n" +
         entry + "\\Elements\\22000002]\n\"Element\"=\"\\\\Windows\"\n\n";
}

inline std::string sgdisk_field(const std::filesystem::path& image, int partition, const std::string& field) {
  std::string out;
  EXPECT_EQ(sh("sgdisk -i " + std::to_string(partition) + " " + quoted(image), &out), 0) << out;
  auto at = out.find(field + ": ");
  if (at == std::string::npos) return {};
  at += field.size() + 2;
  return out.substr(at, out.find_first_of(" \n", at) - at);
}

inline std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace velmor_test
