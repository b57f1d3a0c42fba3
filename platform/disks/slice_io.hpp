// Byte access to a volume's slice of a disk through its open backing: what the NTFS library's device operations read, write and
// seek with. Offsets count from the start of the slice.
#pragma once
#include <cstdint>

#include "platform/disks/volume_files.hpp"

namespace platform::disks {

// Reads up to count bytes at offset; a read past the slice's end returns
// what is there. -1 with errno set for a negative offset or count (EINVAL)
// or a read that fails before any byte.
std::int64_t slice_read(backing_io& io, const volume_slice& slice, void* buffer, std::int64_t count, std::int64_t offset);

// Writes count bytes at offset, which the caller has checked against the
// slice; what was written, -1 when a write fails before any byte.
std::int64_t slice_write(backing_io& io, const volume_slice& slice, const void* buffer, std::int64_t count,
                         std::int64_t offset);

// Moves position as lseek would within the slice (SEEK_END counts from its
// end); -1 with EINVAL, position unchanged, for a place before its start.
std::int64_t slice_seek(const volume_slice& slice, std::int64_t& position, std::int64_t offset, int whence);

}  // namespace platform::disks
