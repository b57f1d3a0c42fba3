// Little- and big-endian fields of on-disk records, read from byte buffers.
// Callers check that the field lies inside the buffer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/disks/disk_bytes.hpp"

namespace disk {

using platform::disks::le16;
using platform::disks::le32;
using platform::disks::le64;
inline std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t be32(const unsigned char* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}
inline std::uint64_t be64(const unsigned char* p) {
  return (static_cast<std::uint64_t>(be32(p)) << 32) | be32(p + 4);
}
inline bool power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }
inline const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace disk
