// The customized id of a disk: a GUID the console gives a disk so that it
// can find it again, kept on the disk itself. It lives in the 512-byte
// sector number (disk size / 512) - 40, bytes 496 to 511, in the GUID's
// in-memory layout (Data1, Data2, Data3 little-endian, then Data4); the rest
// of that sector belongs to whoever else uses it and is kept as it is.
#pragma once
#include <cstdint>
#include <string>

#include "common/disk/universal_rw.hpp"
#include "tessel/common/guid.hpp"

namespace disk {

constexpr std::uint32_t customized_id_sector_bytes = 512;
constexpr std::uint32_t customized_id_at = 496;

// Byte offset of the sector; false for a disk too small to have it.
bool customized_id_offset(std::uint64_t disk_size, std::uint64_t& offset);
// Reads the whole sector; false when it cannot be read in full.
bool read_customized_id_sector(universal_rw& rw, std::uint64_t disk_size, std::string& sector);
// The GUID a sector read by the above holds.
tessel::guid_ customized_id_of(const std::string& sector);
// Puts the GUID into the sector and writes the sector back; false when the
// write fails.
bool write_customized_id_sector(universal_rw& rw, std::uint64_t disk_size, std::string sector,
                                const tessel::guid_& id);

}  // namespace disk
