#include "common/disk/direct_io_rw.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>

#include "common/disk/aligned_buffer.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/disks/volume_files.hpp"
#include "platform/errors.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace disk {

namespace {
// ERROR_SECTOR_NOT_FOUND: what a disk answers for a transfer past its end.
constexpr platform::DWORD sector_not_found = 27;
}  // namespace

std::string native_device_path(const std::wstring& path) {
  // "\\.\PhysicalDriveN" and disk interface paths name disks of the
  // machine's disk table; the table gives their backing file or device.
  if (auto backing = platform::disks::disk_backing_path(path); !backing.empty()) return backing.string();
  return tessel::to_utf8(path);
}

namespace {
// Whether a native path is a block device that backs no disk of the table:
// such a device is a disk of this machine that the system was not given.
bool foreign_block_device(const std::string& native) {
  std::error_code ec;
  if (!std::filesystem::is_block_file(native, ec)) return false;
  const auto target = std::filesystem::weakly_canonical(native, ec);
  for (const auto& d : platform::disks::list_disks())
    if (std::filesystem::weakly_canonical(d.backing, ec) == target) return false;
  return true;
}
}  // namespace

std::uint32_t direct_io_rw::get_sector_size(const platform::raw_handle& handle) {
  std::uint32_t size = handle.logical_sector_size();
  return size >= 512 ? size : 512;
}

direct_io_rw::direct_io_rw(platform::raw_handle handle, const std::wstring& path, bool read_only)
    : handle_(std::move(handle)), path_(path), read_only_(read_only) {
  sector_size_ = get_sector_size(handle_);
}

direct_io_rw::direct_io_rw(const platform::raw_handle& handle, const std::wstring& path)
    : handle_(handle.duplicate()), path_(path), read_only_(false), from_handle_(true) {
  sector_size_ = get_sector_size(handle);
}

direct_io_rw::~direct_io_rw() {
  // A reader wrote nothing to flush; its flush would only wait for every
  // other writer's pages of the file (a handle opened for reading cannot
  // flush on Windows).
  if (handle_.valid() && !read_only_) handle_.flush();
}

std::shared_ptr<universal_rw> direct_io_rw::open(const std::wstring& path, bool read_only, bool create,
                                                 bool buffered) {
  const bool creating = create && !read_only;
  const bool unbuffered = !read_only && !buffered;
  std::string native = native_device_path(path);
  // A volume or shadow-copy device of the machine reads its slice of the
  // disk image (or the snapshot's copy), read-only.
  std::optional<platform::disks::volume_slice> slice;
  if (native == tessel::to_utf8(path) && !std::filesystem::exists(native))
    slice = platform::disks::resolve_volume_device(path);
  platform::raw_handle handle;
  // The file a raw handle reads, for a second open past the cache.
  std::string raw_file;
  const auto disk = platform::disks::resolve_disk_name(path);
  if (slice && !read_only) platform::SetLastError(platform::ERROR_ACCESS_DENIED);
  else if (slice) {
    handle = platform::raw_handle::open_backing(slice->backing, slice->format, true);
    if (slice->format == platform::disks::backing_format::raw) raw_file = slice->backing.string();
  }
  else if (disk && disk->format != platform::disks::backing_format::raw)
    handle = platform::raw_handle::open_backing(disk->backing, disk->format, read_only);
  else if (!read_only && foreign_block_device(native)) platform::SetLastError(platform::ERROR_ACCESS_DENIED);
  else {
    handle = platform::raw_handle::open(native, read_only, creating, unbuffered);
    raw_file = native;
  }
  if (!handle.valid()) {
    const std::uint32_t error = platform::GetLastError();
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L" (%s) error = %u", path, error);
    return nullptr;
  }
  auto rw = std::shared_ptr<direct_io_rw>(new direct_io_rw(std::move(handle), path, read_only));
  if (slice) {
    rw->slice_offset_ = slice->offset;
    rw->slice_length_ = slice->length;
  }
  // A disk of the table reports the sector size the table gives it, as its
  // geometry control would.
  if (disk) {
    if (disk->logical_sector_size >= 512) rw->sector_size_ = disk->logical_sector_size;
    std::uint64_t size = 0;
    if (platform::disks::disk_entry_size(*disk, size)) rw->device_size_ = size;
  }
  rw->unbuffered_ = unbuffered;
  // Without direct I/O (tmpfs) the second handle is buffered: it then reads
  // as the first would.
  if (read_only && !raw_file.empty()) rw->direct_ = platform::raw_handle::open(raw_file, true, false, true);
  return rw;
}

std::shared_ptr<universal_rw> direct_io_rw::clone() {
  if (from_handle_) return std::make_shared<direct_io_rw>(handle_, path_);
  return open(path_, read_only_);
}

namespace {
// The pieces of a read past the cache go through this thread's own buffer
// (kept, so that its pages are touched once), unless the caller's buffer is
// aligned itself.
constexpr std::uint32_t direct_piece = 4u << 20;
}  // namespace

bool direct_io_rw::read_direct(std::uint64_t offset, std::uint32_t length, void* buffer, std::uint32_t& bytes_read) {
  static thread_local aligned_buffer bounce;
  auto* out = static_cast<char*>(buffer);
  bytes_read = 0;
  while (bytes_read < length) {
    const std::uint32_t want = std::min(length - bytes_read, direct_piece);
    // Whole pages: the end of the file or of the caller's length cuts it.
    const std::uint32_t whole = (want + aligned_buffer::alignment - 1) / aligned_buffer::alignment *
                                static_cast<std::uint32_t>(aligned_buffer::alignment);
    char* at = out + bytes_read;
    const bool in_place = whole == want && reinterpret_cast<std::uintptr_t>(at) % aligned_buffer::alignment == 0;
    char* into = in_place ? at : bounce.room(direct_piece);
    if (!into) return false;
    platform::DWORD got = 0;
    if (!direct_.read_at(offset + bytes_read, into, whole, &got)) return false;
    got = std::min<platform::DWORD>(got, want);
    if (!in_place) std::memcpy(at, into, got);
    bytes_read += got;
    if (got < want) break;
  }
  return true;
}

bool direct_io_rw::read_once(std::uint64_t offset, std::uint32_t length, void* buffer, std::uint32_t& bytes_read) {
  bytes_read = 0;
  if (slice_length_ != 0) {
    // Nothing past the end of the slice.
    if (offset >= slice_length_) return true;
    length = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, slice_length_ - offset));
    offset += slice_offset_;
  }
  // A device that refuses the transfer past the cache (an end that is not
  // page-aligned, an alignment it does not take) reads it through the cache.
  if (direct_.valid() && length >= direct_read_from && offset % aligned_buffer::alignment == 0 &&
      read_direct(offset, length, buffer, bytes_read))
    return true;
  bytes_read = 0;
  // An unbuffered handle takes only buffers aligned to the page: others go
  // through an aligned copy.
  aligned_buffer bounce;
  void* into = buffer;
  if (unbuffered_ && reinterpret_cast<std::uintptr_t>(buffer) % aligned_buffer::alignment != 0) {
    into = bounce.room(length);
    if (!into) {
      platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
  }
  bool read_ok = handle_.read_at(offset, into, length, &bytes_read);
  if (read_ok && bounce.data()) std::memcpy(buffer, bounce.data(), bytes_read);
  if (!read_ok) {
    const std::uint32_t error = platform::GetLastError();
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                      L" ReadFile(%s) failed: error = %s (%u), number_of_bytes_to_read = %lu, start = %llu", path_,
                      platform::error_text(error), error, length, offset);
    return false;
  }
  if (bytes_read != length)
    trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"Partial read: read=%u, expected=%u", bytes_read, length);
  return true;
}

void direct_io_rw::will_read(std::uint64_t offset, std::uint32_t length) {
  if (unbuffered_ || length == 0) return;
  if (slice_length_ != 0) {
    if (offset >= slice_length_) return;
    length = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, slice_length_ - offset));
    offset += slice_offset_;
  }
  if (direct_.valid() && length >= direct_read_from && offset % aligned_buffer::alignment == 0) return;
  handle_.will_read(offset, length);
}

bool direct_io_rw::read(std::uint64_t offset, std::uint32_t length, void* buffer, std::uint32_t& bytes_read) {
  if (length <= max_read_piece) return read_once(offset, length, buffer, bytes_read);
  bytes_read = 0;
  auto* p = static_cast<unsigned char*>(buffer);
  std::uint32_t remaining = length;
  while (remaining != 0) {
    std::uint32_t piece = std::min(remaining, max_read_piece);
    std::uint32_t got = 0;
    if (!read_once(offset + bytes_read, piece, p + bytes_read, got)) return false;
    // A piece that delivers nothing is the end of the target: what was read
    // stands as a short read.
    if (got == 0) break;
    bytes_read += got;
    remaining -= got;
  }
  return true;
}

bool direct_io_rw::write_once(std::uint64_t offset, const void* buffer, std::uint32_t length,
                              std::uint32_t& bytes_written) {
  bytes_written = 0;
  bool refused = false;
  if (read_only_) {
    platform::SetLastError(platform::ERROR_ACCESS_DENIED);
    refused = true;
  } else if (device_size_ != 0 && (offset > device_size_ || length > device_size_ - offset)) {
    platform::SetLastError(sector_not_found);
    refused = true;
  }
  // An unbuffered handle takes only buffers aligned to the page: others go
  // through an aligned copy.
  aligned_buffer bounce;
  if (!refused && unbuffered_ && reinterpret_cast<std::uintptr_t>(buffer) % aligned_buffer::alignment != 0) {
    if (char* copy = bounce.room(length)) {
      std::memcpy(copy, buffer, length);
      buffer = copy;
    } else {
      platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
      refused = true;
    }
  }
  if (refused || !handle_.write_at(offset, buffer, length, &bytes_written)) {
    const std::uint32_t error = platform::GetLastError();
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"WriteFile failed: error= %s (%u), offset=%llu, size=%u",
                      platform::error_text(error), error, offset, length);
    return false;
  }
  if (bytes_written != length) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Partial write: wrote=%u, expected=%u", bytes_written, length);
    return false;
  }
  return true;
}

bool direct_io_rw::write(std::uint64_t offset, const void* buffer, std::uint32_t length,
                         std::uint32_t& bytes_written) {
  if (write_once(offset, buffer, length, bytes_written)) return true;
  const std::uint32_t sectors = length / sector_size_;
  // The retry covers whole sectors only, in power-of-two runs from the
  // largest; a count that is zero or already a power of two is not retried.
  if (sectors == 0 || (sectors & (sectors - 1)) == 0) return false;
  trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"Divided write package : (%llu, %u), (%s) ", offset, length,
                    path_);
  bytes_written = 0;
  const auto* p = static_cast<const unsigned char*>(buffer);
  for (int bit = 31; bit >= 0; --bit) {
    const std::uint32_t piece = sectors & (1u << bit);
    if (piece == 0) continue;
    std::uint32_t n = 0;
    if (!write_once(offset + bytes_written, p + bytes_written, piece * sector_size_, n)) {
      bytes_written += n;
      return false;
    }
    bytes_written += n;
  }
  return true;
}

bool direct_io_rw::flush() {
  if (read_only_) return true;
  if (!handle_.flush()) {
    const std::uint32_t error = platform::GetLastError();
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"FlushFileBuffers(%s) failed: error= %s (%u)", path_,
                      platform::error_text(error), error);
    return false;
  }
  return true;
}

bool direct_io_rw::read_sectors(std::uint64_t first_sector, std::uint32_t count, void* buffer,
                                std::uint32_t& sectors_read) {
  std::uint32_t bytes = 0;
  bool ok = read(first_sector * sector_size_, count * sector_size_, buffer, bytes);
  sectors_read = bytes / sector_size_;
  return ok;
}

bool direct_io_rw::write_sectors(std::uint64_t first_sector, const void* buffer, std::uint32_t count,
                                 std::uint32_t& sectors_written) {
  std::uint32_t bytes = 0;
  bool ok = write(first_sector * sector_size_, buffer, count * sector_size_, bytes);
  sectors_written = bytes / sector_size_;
  return ok;
}

}  // namespace disk
