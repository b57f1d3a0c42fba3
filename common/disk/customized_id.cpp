#include "common/disk/customized_id.hpp"

namespace disk {

bool customized_id_offset(std::uint64_t disk_size, std::uint64_t& offset) {
  std::uint64_t sectors = disk_size / customized_id_sector_bytes;
  if (sectors < 41) return false;
  offset = (sectors - 40) * customized_id_sector_bytes;
  return true;
}

bool read_customized_id_sector(universal_rw& rw, std::uint64_t disk_size, std::string& sector) {
  std::uint64_t offset = 0;
  if (!customized_id_offset(disk_size, offset)) return false;
  sector.assign(customized_id_sector_bytes, '\0');
  std::uint32_t got = 0;
  return rw.read(offset, customized_id_sector_bytes, sector.data(), got) && got == customized_id_sector_bytes;
}

tessel::guid_ customized_id_of(const std::string& sector) {
  return tessel::guid_(reinterpret_cast<const unsigned char*>(sector.data()) + customized_id_at);
}

bool write_customized_id_sector(universal_rw& rw, std::uint64_t disk_size, std::string sector,
                                const tessel::guid_& id) {
  std::uint64_t offset = 0;
  if (!customized_id_offset(disk_size, offset) || sector.size() != customized_id_sector_bytes) return false;
  sector.replace(customized_id_at, 16, reinterpret_cast<const char*>(id.data()), 16);
  std::uint32_t written = 0;
  return rw.write(offset, sector.data(), customized_id_sector_bytes, written) &&
         written == customized_id_sector_bytes;
}

}  // namespace disk
