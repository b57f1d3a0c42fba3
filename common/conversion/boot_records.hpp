// Repairs of a boot disk's records at the end of a conversion: the CHS
// addresses of the active MBR entries for the target geometry, the geometry
// in the boot volume's FAT or NTFS boot sector, the MBR disk signature the
// boot configuration names, and the GPT head as it was found.
//
// MBR: signature at 440, entries at 446 + 16 i (boot 0x80 at +0, start CHS
// at +1..3, type at +4 (0xEE protective), end CHS at +5..7, first LBA at +8,
// count at +12), 0x55 0xAA at 510; a GPT disk has "EFI PART" at 512. Boot
// sector: "NTFS" at 3, sectors per track at 24, heads at 26 (16-bit LE),
// "FAT" at 54 (FAT12/16) or 82 (FAT32). Sectors are 512 bytes.
//
// Raw writes are tried five times, ten seconds apart on the system's clock;
// each pause is an interruption point (interrupted answering true ends the
// repair with false, no further attempt).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace conversion {

struct disk_geometry {
  std::uint32_t tracks_per_cylinder = 255;  // heads
  std::uint32_t sectors_per_track = 63;
};

using interruption = std::function<bool()>;

// The three CHS bytes (head; sector with cylinder bits 8-9 in bits 6-7;
// cylinder bits 0-7) of sector lba; past the CHS limit 1023/H-1/S.
std::array<std::uint8_t, 3> chs_address(std::uint32_t lba, const disk_geometry& geometry);

// True when the disk is GPT (nothing written) or sector 0 was written.
bool update_mbr_partition_records(std::uint32_t disk_number, const disk_geometry& geometry,
                                  const interruption& interrupted = {});
// True when the disk is GPT, the signature matched or sector 0 was written.
bool update_mbr_signature(std::uint32_t disk_number, std::uint32_t signature, const interruption& interrupted = {});
// volume: "X:", "X:\" or a device path. False only when the volume cannot
// be opened or its boot sector read or written; a skipped repair (unknown
// file system, refused lock or dismount) is logged and true.
bool update_boot_sector_geometry(const std::wstring& volume, const disk_geometry& geometry);
// Writes head (the saved first 0x4400 bytes) back at offset 0 of the disk
// and refreshes its properties; an empty head is skipped (true).
bool write_disk_head(std::uint32_t disk_number, const std::string& head, const interruption& interrupted = {});

}  // namespace conversion
