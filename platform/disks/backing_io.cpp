/*
 * Gives raw images, block devices and VHD or VHDX files one interface of byte offsets on a disk.
 * An open object holds either a descriptor in fd_ (raw) or a format object in file_, and each call
 * picks its path by testing file_. Results are Win32 codes on both paths, so errno values are
 * converted before they leave. The free backing_size follows the same split for callers that need
 * just the size.
 */
#include "platform/disks/backing_io.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <linux/fs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/disks/disk_table.hpp"
#include "platform/file_system.hpp"
#include "platform/errors.hpp"
#include "platform/virtual_disk/virtual_disk_file.hpp"

namespace platform::disks {

const char* format_name(backing_format format) {
  switch (format) {
    case backing_format::vhd:
      return "vhd";
    case backing_format::vhdx:
      return "vhdx";
    case backing_format::raw:
      break;
  }
  return "raw";
}

bool parse_backing_format(const std::string& text, backing_format& format) {
  std::string l = text;
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // An unknown word returns false before format is assigned, so the caller's value stays as it
  // was.
  if (l == "raw") format = backing_format::raw;
  else if (l == "vhd") format = backing_format::vhd;
  else if (l == "vhdx") format = backing_format::vhdx;
  else return false;
  return true;
}

backing_io::~backing_io() {
  // file_ needs no step here, as the shared pointer drops its own reference; fd_ is still -1 for
  // virtual disks and for a raw open that failed.
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<backing_io> backing_io::open(const std::filesystem::path& backing, backing_format format, bool writable,
                                             DWORD& error) {
  std::unique_ptr<backing_io> io(new backing_io);
  io->format_ = format;
  error = ERROR_SUCCESS;
  if (format == backing_format::raw) {
    io->fd_ = ::open(backing.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (io->fd_ < 0) {
      error = win32_from_errno(errno);
      return nullptr;
    }
    return io;
  }
  // A non-zero code is an error here, as ERROR_SUCCESS is 0.
  if (DWORD e = vdisk::disk_file::open(backing, writable, io->file_)) {
    error = e;
    return nullptr;
  }
  // The table names the format: a file of the other one is not this disk.
  const DWORD want = format == backing_format::vhdx ? vdisk::DEVICE_VHDX : vdisk::DEVICE_VHD;
  if (io->file_->info().device_id != want) {
    error = ERROR_BAD_FORMAT;
    return nullptr;
  }
  return io;
}

DWORD backing_io::read(std::uint64_t offset, void* buffer, std::size_t length, std::size_t& done) {
  done = 0;
  // Must come first: with file_ set, fd_ is -1 and the raw path below would work on no descriptor.
  if (file_) return file_->read(offset, buffer, length, done);
  int e = read_fully(fd_, offset, buffer, length, done);
  return e == 0 ? ERROR_SUCCESS : win32_from_errno(e);
}

DWORD backing_io::write(std::uint64_t offset, const void* buffer, std::size_t length) {
  if (file_) return file_->write(offset, buffer, length);
  // Needed by write_fully but not handed on; callers learn of a partial write through the error
  // alone.
  std::size_t done = 0;
  int e = write_fully(fd_, offset, buffer, length, done);
  return e == 0 ? ERROR_SUCCESS : win32_from_errno(e);
}

DWORD backing_io::flush() {
  if (file_) return file_->flush();
  return ::fsync(fd_) == 0 ? ERROR_SUCCESS : win32_from_errno(errno);
}

DWORD backing_io::size(std::uint64_t& bytes) {
  if (file_) {
    bytes = file_->info().virtual_size;
    return ERROR_SUCCESS;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return win32_from_errno(errno);
  // fstat gives no usable st_size for a block device, so the kernel is asked for its length in
  // bytes.
  if (S_ISBLK(st.st_mode)) {
    std::uint64_t n = 0;
    if (::ioctl(fd_, BLKGETSIZE64, &n) != 0) return win32_from_errno(errno);
    bytes = n;
    return ERROR_SUCCESS;
  }
  bytes = static_cast<std::uint64_t>(st.st_size);
  return ERROR_SUCCESS;
}

bool backing_size(const std::filesystem::path& backing, backing_format format, std::uint64_t& size) {
  // Calls the two-argument overload declared elsewhere, not itself.
  if (format == backing_format::raw) return backing_size(backing, size);
  vdisk::file_info info;
  if (vdisk::get_info(backing, info) != ERROR_SUCCESS) return false;
  const DWORD want = format == backing_format::vhdx ? vdisk::DEVICE_VHDX : vdisk::DEVICE_VHD;
  // Same format check as in open, so a size is not reported for a file that open would refuse.
  if (info.device_id != want) return false;
  size = info.virtual_size;
  return true;
}

}  // namespace platform::disks
