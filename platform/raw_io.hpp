// Raw file and device access for the disk readers and writers: a file or
// block device opened the way a Windows disk handle is (read-only or
// read-write, existing or created, buffered or not), positional transfers
// and the logical sector size. Failures set the thread's last error to the
// Win32 number that Windows would report.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/power_cut.hpp"
#include "platform/types.hpp"

namespace platform {

namespace disks {
class backing_io;
enum class backing_format;
}  // namespace disks

class raw_handle {
 public:
  raw_handle() = default;
  ~raw_handle();
  raw_handle(const raw_handle&) = delete;
  raw_handle& operator=(const raw_handle&) = delete;
  raw_handle(raw_handle&& other) noexcept : fd_(other.fd_), io_(std::move(other.io_)), disk_(other.disk_) {
    other.fd_ = -1;
  }
  raw_handle& operator=(raw_handle&& other) noexcept;

  // Opens a native path. `create` makes a missing file (never with
  // read_only); `unbuffered` bypasses the page cache, which makes the device
  // insist on sector-aligned offsets, lengths and buffers.
  static raw_handle open(const std::string& native_path, bool read_only, bool create, bool unbuffered);
  // The disk a disk-table backing holds, in its format: a virtual disk file
  // is read and written through the format code, a raw one as open() would.
  static raw_handle open_backing(const std::filesystem::path& backing, disks::backing_format format, bool read_only);
  // An independent handle on the same open file, with the same access.
  raw_handle duplicate() const;

  bool valid() const { return fd_ >= 0 || io_ != nullptr; }
  // One positional transfer; retried across interruptions and short counts
  // until the length is done, the end of the file is met, or an error stops it.
  bool read_at(std::uint64_t offset, void* buffer, DWORD length, DWORD* done) const;
  bool write_at(std::uint64_t offset, const void* buffer, DWORD length, DWORD* done) const;
  // Has the system start reading these bytes into its cache (a buffered
  // file or device; nothing for a virtual disk's bytes). Nothing fails.
  void will_read(std::uint64_t offset, std::uint64_t length) const;
  bool flush() const;
  // The logical sector size of a block device; 0 for anything else.
  DWORD logical_sector_size() const;
  void close();

 private:
  explicit raw_handle(int fd) : fd_(fd) {}
  int fd_ = -1;
  // A virtual disk's bytes (then fd_ is -1); duplicates share it.
  std::shared_ptr<disks::backing_io> io_;
  // The disk of the table whose backing a writing handle holds, where that
  // disk may refuse writes (disk_table.hpp); -1 otherwise.
  std::int64_t disk_ = -1;
};

// Lets the machine take in what was just written to its block devices (a
// new partition table and the device events it raises) before anything looks
// at them: waits until the device manager has handled its queue, at most
// `at_most_ms`, and the whole time where no device manager answers.
void settle_block_devices(DWORD at_most_ms);

// The raw handles' part of a test's power cut (power_cut.hpp drives it).
// While armed, every write through a raw_handle first keeps the bytes it
// overwrites, per file; a flush of any handle on the file makes them
// durable (forgets them). cut() puts back, newest first, every write that no
// flush made durable, and makes every later write and flush fail with
// ERROR_NOT_READY until the tracking is armed again. The observer, when set,
// is told of every write before it happens (with the native path).
namespace raw_cut {
void arm(power_cut::write_observer observer);
void disarm();
// The number of writes undone.
std::size_t cut();
bool is_cut();
}  // namespace raw_cut

}  // namespace platform
