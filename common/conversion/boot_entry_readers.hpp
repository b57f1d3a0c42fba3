// Reading the default boot entry of an offline Windows system from its
// boot.ini or its boot store. Neither reader writes anything; each fills
// only the fields of the case it meets.
//
// Boot store layout read here: BCD\Objects\{id}\Elements\<type>\Element;
// the OS device element 21000001 is (little-endian) 16 bytes not read, the
// device type at 16 (6 partition, 5 boot device, 8 a 30-byte located
// device), the data length at 24, the partition GUID (GPT) or byte offset
// (MBR) at 32, the partition style at 52 (0 GPT), the disk GUID (GPT) or
// signature (MBR) at 56; a partition device is 88 bytes.
#pragma once
#include <cstdint>
#include <string>

#include "common/conversion/boot_entry.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace conversion {

// The default entry of boot.ini names a partition of the boot disk: true,
// with the disk's signature and the partition's offset. The windows folder
// is set (lower case) once the text names a partition, found or not.
bool read_boot_ini_default_entry(const std::wstring& boot_ini, const tessel::windows::storage::disk_ptr& disk,
                                 boot_entry& entry);
// The store file "BCD" in the folder: true when the default entry's OS
// device is understood. The hive editor's exceptions pass through.
bool read_bcd_default_entry(const std::wstring& folder, boot_entry& entry);
// Whether the store "BCD" in the folder starts the system from the MBR
// partition (the disk's signature, the partition's byte offset) as the
// change to BIOS start leaves it: the boot manager on the boot device
// without a path, the default entry's application and OS devices that
// partition, and its loader (when named) not a firmware loader (".efi").
bool bcd_points_at_mbr_partition(const std::wstring& folder, std::uint32_t signature, std::uint64_t offset);

}  // namespace conversion
