// universal_rw over a handle to a disk, a volume or a plain file (a volume
// or shadow-copy device of the machine reads its slice, read-only). Reads are
// split into pieces of at most 32 MiB; a failed write is retried once, as
// power-of-two runs of whole sectors; writable handles are unbuffered. A
// read-only handle of a raw file or device takes its long page-aligned reads
// past the page cache, as a disk or shadow-copy device reads on Windows: a
// pass reads each byte of the disk once, and through the cache every page it
// reads would first be taken and cleared by the system.
#pragma once
#include "common/disk/universal_rw.hpp"
#include "platform/raw_io.hpp"

namespace disk {

class direct_io_rw : public universal_rw {
 public:
  static constexpr std::uint32_t max_read_piece = 0x2000000;

  // Opens the target; null on failure (with the error line written).
  static std::shared_ptr<universal_rw> open(const std::wstring& path, bool read_only, bool create = false,
                                            bool buffered = false);
  // Over a handle the caller keeps: the object works on its own duplicate.
  direct_io_rw(const platform::raw_handle& handle, const std::wstring& path);
  ~direct_io_rw() override;

  std::wstring path() const override { return path_; }
  using universal_rw::read;
  using universal_rw::write;
  bool read(std::uint64_t offset, std::uint32_t length, void* buffer, std::uint32_t& bytes_read) override;
  bool write(std::uint64_t offset, const void* buffer, std::uint32_t length, std::uint32_t& bytes_written) override;
  bool read_sectors(std::uint64_t first_sector, std::uint32_t count, void* buffer,
                    std::uint32_t& sectors_read) override;
  bool write_sectors(std::uint64_t first_sector, const void* buffer, std::uint32_t count,
                     std::uint32_t& sectors_written) override;
  std::shared_ptr<universal_rw> clone() override;
  std::uint32_t sector_size() const override { return sector_size_; }
  // Flushes the handle's writes to the device.
  bool flush() override;
  bool reads_back_cheaply() const override { return true; }
  // Only what a read would take through the page cache: a read that goes
  // past it (long, page-aligned) is left alone.
  void will_read(std::uint64_t offset, std::uint32_t length) override;

  // One read call at an offset.
  virtual bool read_once(std::uint64_t offset, std::uint32_t length, void* buffer, std::uint32_t& bytes_read);
  // One write call at an offset; a short count is a failure.
  virtual bool write_once(std::uint64_t offset, const void* buffer, std::uint32_t length,
                          std::uint32_t& bytes_written);

  // Reads of at least this many bytes, at a page-aligned offset, go past the
  // page cache on a read-only handle; shorter ones (a file system's own
  // structures, read again and again) through it.
  static constexpr std::uint32_t direct_read_from = 1u << 20;

  // The bytes per sector a handle reports: its logical sector size when that
  // is at least 512, else 512.
  static std::uint32_t get_sector_size(const platform::raw_handle& handle);

 protected:
  direct_io_rw(platform::raw_handle handle, const std::wstring& path, bool read_only);

 private:
  std::uint32_t sector_size_ = 512;
  platform::raw_handle handle_;
  // A read-only raw file or device opened a second time past the cache, for
  // the long reads (invalid: none).
  platform::raw_handle direct_;
  std::wstring path_;
  bool read_only_ = false;
  bool from_handle_ = false;
  bool unbuffered_ = false;
  // A disk of the machine's disk table ends where its device ends: a write
  // past its size fails instead of growing a backing file (0: no bound).
  std::uint64_t device_size_ = 0;
  // A volume device: its slice of the backing file (length 0: none).
  std::uint64_t slice_offset_ = 0, slice_length_ = 0;
  // A read of `direct_`, in page-aligned pieces; false when a piece failed.
  bool read_direct(std::uint64_t offset, std::uint32_t length, void* buffer, std::uint32_t& bytes_read);
};

// The native path behind a target name: "\\.\PhysicalDriveN" names go
// through the machine's disk table, anything else is a native path.
std::string native_device_path(const std::wstring& path);

}  // namespace disk
