#include "common/disk/customized_id.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace disk {

namespace {

// Unbuffered handles take only buffers aligned to the page.
struct aligned_sector {
  aligned_sector() : bytes(static_cast<char*>(std::aligned_alloc(4096, 4096))) {}
  ~aligned_sector() { std::free(bytes); }
  aligned_sector(const aligned_sector&) = delete;
  aligned_sector& operator=(const aligned_sector&) = delete;
  char* bytes;
};

}  // namespace

bool customized_id_offset(std::uint64_t disk_size, std::uint64_t& offset) {
  std::uint64_t sectors = disk_size / customized_id_sector_bytes;
  if (sectors < 41) return false;
  offset = (sectors - 40) * customized_id_sector_bytes;
  return true;
}

bool read_customized_id_sector(universal_rw& rw, std::uint64_t disk_size, std::string& sector) {
  std::uint64_t offset = 0;
  if (!customized_id_offset(disk_size, offset)) return false;
  aligned_sector buffer;
  if (!buffer.bytes) return false;
  std::uint32_t got = 0;
  if (!rw.read(offset, customized_id_sector_bytes, buffer.bytes, got) || got != customized_id_sector_bytes) return false;
  sector.assign(buffer.bytes, customized_id_sector_bytes);
  return true;
}

tessel::guid_ customized_id_of(const std::string& sector) {
  return tessel::guid_(reinterpret_cast<const unsigned char*>(sector.data()) + customized_id_at);
}

bool write_customized_id_sector(universal_rw& rw, std::uint64_t disk_size, std::string sector,
                                const tessel::guid_& id) {
  std::uint64_t offset = 0;
  if (!customized_id_offset(disk_size, offset) || sector.size() != customized_id_sector_bytes) return false;
  sector.replace(customized_id_at, 16, reinterpret_cast<const char*>(id.data()), 16);
  aligned_sector buffer;
  if (!buffer.bytes) return false;
  std::memcpy(buffer.bytes, sector.data(), customized_id_sector_bytes);
  std::uint32_t written = 0;
  return rw.write(offset, buffer.bytes, customized_id_sector_bytes, written) && written == customized_id_sector_bytes;
}

}  // namespace disk
