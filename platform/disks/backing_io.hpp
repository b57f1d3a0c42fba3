// The bytes of a disk of the disk table, whatever holds them: a raw image
// file or block device read with pread/pwrite, or a VHD or VHDX file whose
// disk is read and written through the format code (never the container's
// own bytes). Every raw reader and writer of a disk or of a volume's slice
// goes through here, so an attached virtual disk looks to them like any
// other disk.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/types.hpp"

namespace platform::vdisk {
class disk_file;
}

namespace platform::disks {

enum class backing_format { raw, vhd, vhdx };

const char* format_name(backing_format format);
// "raw", "vhd" or "vhdx" (letter case ignored); false for anything else.
bool parse_backing_format(const std::string& text, backing_format& format);

class backing_io {
 public:
  ~backing_io();
  backing_io(const backing_io&) = delete;
  backing_io& operator=(const backing_io&) = delete;

  // Opens the backing. A virtual disk file must be of the format named
  // (ERROR_BAD_FORMAT otherwise). Null with error set on failure.
  static std::unique_ptr<backing_io> open(const std::filesystem::path& backing, backing_format format, bool writable,
                                          DWORD& error);

  // Reads up to length bytes at a byte offset of the disk; done counts what
  // was there (short only at the end).
  DWORD read(std::uint64_t offset, void* buffer, std::size_t length, std::size_t& done);
  // Writes all length bytes.
  DWORD write(std::uint64_t offset, const void* buffer, std::size_t length);
  DWORD flush();
  // Bytes of the disk (a virtual disk's virtual size).
  DWORD size(std::uint64_t& bytes);
  backing_format format() const { return format_; }

 private:
  backing_io() = default;
  backing_format format_ = backing_format::raw;
  int fd_ = -1;
  std::shared_ptr<vdisk::disk_file> file_;
};

// Size of the disk a backing holds, without keeping it open; false when it
// cannot be read.
bool backing_size(const std::filesystem::path& backing, backing_format format, std::uint64_t& size);

}  // namespace platform::disks
