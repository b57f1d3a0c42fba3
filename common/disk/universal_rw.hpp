// The one interface through which raw bytes of a disk-like target (a disk, a
// volume, an image file, a logical volume) are read and written at byte
// offsets. true means the transfer was carried out (the count may be short
// for a read); false means it failed, with the count of what was done.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace disk {

class universal_rw {
 public:
  virtual ~universal_rw() = default;

  virtual std::wstring path() const = 0;
  virtual bool read(std::uint64_t offset, std::uint32_t length, void* buffer, std::uint32_t& bytes_read) = 0;
  // Reads into the string, which ends at the bytes read. When the read fails
  // and the IgnoreSectorReadError setting is on, the length is read sector
  // by sector and unreadable sectors are left zero.
  virtual bool read(std::uint64_t offset, std::uint32_t length, std::string& data);
  virtual bool write(std::uint64_t offset, const void* buffer, std::uint32_t length, std::uint32_t& bytes_written) = 0;
  virtual bool write(std::uint64_t offset, const std::string& data, std::uint32_t& bytes_written);
  virtual bool read_sectors(std::uint64_t first_sector, std::uint32_t count, void* buffer,
                            std::uint32_t& sectors_read) = 0;
  virtual bool write_sectors(std::uint64_t first_sector, const void* buffer, std::uint32_t count,
                             std::uint32_t& sectors_written) = 0;
  virtual std::shared_ptr<universal_rw> clone() = 0;
  virtual std::uint32_t sector_size() const { return 512; }
  // Makes every write done so far durable on the target. A reader-writer
  // that keeps no write in a cache of its own and sits on nothing that does
  // has nothing to do; those that do override it.
  virtual bool flush() { return true; }
  // Whether reading back what the target holds costs less than writing it
  // again (a disk or file of this machine, not one across a network), so
  // that a writer may leave alone the bytes the target already holds.
  virtual bool reads_back_cheaply() const { return false; }
  // Says that these bytes are to be read soon: a reader whose reads go
  // through a cache starts taking them in, so that reads of scattered
  // pieces wait for the device together rather than one after another. No
  // read depends on it; those without such a cache do nothing.
  virtual void will_read(std::uint64_t offset, std::uint32_t length) {
    (void)offset;
    (void)length;
  }
};

using universal_rw_ptr = std::shared_ptr<universal_rw>;

// Whether the setting that turns failed reads into zero-filled sectors is
// on (a non-zero REG_DWORD IgnoreSectorReadError under Software\Orvane).
bool ignore_sector_read_error();

// The client program's read rule: a failed byte-string read is a failure,
// whatever IgnoreSectorReadError says (the client's replication worker
// applies that setting itself, block by block, on its own reads). The
// client turns it on at its start.
void use_client_read_rules(bool on);

// Reads exactly `length` bytes; false when the read fails or is short.
bool read_exact(universal_rw& rw, std::uint64_t offset, std::uint32_t length, void* buffer);

}  // namespace disk
