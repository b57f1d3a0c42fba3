// Disk records of a snapshot pass (partition style, identity and the
// partitions that hold a readable file system) and the boot-disk test.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "common/disk/universal_rw.hpp"
#include "quill_types.h"

namespace disk {

// One record per disk that has at least one partition with a readable file
// system, in the map's order. A size missing from the size map reads as 0.
std::vector<cloud::quill::disk_info> get_disk_infos(const std::map<std::string, universal_rw_ptr>& disks,
                                                    std::map<std::string, std::uint64_t>& sizes,
                                                    const std::vector<std::string>& system_disks);

// Whether a disk carries boot code: an active MBR entry (primary or
// logical), an EFI System or a BIOS boot partition.
bool is_boot_disk(universal_rw_ptr disk);

}  // namespace disk
