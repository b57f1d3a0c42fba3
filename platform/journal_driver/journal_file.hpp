// The journal file of the driver stand-in inside an NTFS volume.
#pragma once
#include <cstdint>
#include <string>

#include "platform/disks/volume_files.hpp"

namespace platform::journal_driver {

// Makes "System Volume Information\w10.journal" (and the folder) on the
// NTFS volume of the slice with `bytes` allocated bytes, the first of them
// `header`, the rest 0; in `fragments` chunks with free clusters between.
bool create_journal_file(const disks::volume_slice& slice, std::uint64_t bytes, std::uint32_t cluster_size,
                         std::uint32_t fragments, const std::string& header);

}  // namespace platform::journal_driver
