// A reader-writer over an export of a network block device server, through
// libnbd: "nbd://host:port/name" over TCP only (no Unix socket, no local
// file, no TLS credential files, no user name), a port from 1 to 65535.
// Reads and writes are cut at the export's largest request (the commands of
// one write go out together, runs of zero units as write-zeroes where the
// export offers them); a write past the end fails before anything is sent; writes go to the export in place (no
// cache of our own), and flush asks the export to make them durable where it
// offers that. A clone opens a connection of its own, so that clones work in
// parallel; releasing a reader-writer closes its connection.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/disk/universal_rw.hpp"

struct nbd_handle;

namespace disk {

class nbd_rw final : public universal_rw {
 public:
  // Empty, after one error line, when the uri is not a usable nbd:// one or
  // the export cannot be reached. A read-only reader-writer refuses every
  // write; a writable one over an export that only reads is not opened.
  static std::shared_ptr<nbd_rw> open(const std::string& uri, bool writable);
  // True for "nbd://host:port/name" as above (the name may be empty); the
  // reason otherwise.
  static bool usable_uri(const std::string& uri, std::string& why);

  ~nbd_rw() override;
  nbd_rw(const nbd_rw&) = delete;
  nbd_rw& operator=(const nbd_rw&) = delete;

  std::wstring path() const override;
  bool read(std::uint64_t offset, std::uint32_t length, void* buffer, std::uint32_t& bytes_read) override;
  using universal_rw::read;
  bool write(std::uint64_t offset, const void* buffer, std::uint32_t length, std::uint32_t& bytes_written) override;
  using universal_rw::write;
  bool read_sectors(std::uint64_t first_sector, std::uint32_t count, void* buffer, std::uint32_t& sectors_read) override;
  bool write_sectors(std::uint64_t first_sector, const void* buffer, std::uint32_t count,
                     std::uint32_t& sectors_written) override;
  std::shared_ptr<universal_rw> clone() override;
  bool flush() override;

  std::uint64_t size() const { return size_; }
  std::uint32_t max_request() const { return max_request_; }
  bool writable() const { return writable_; }

 private:
  nbd_rw(nbd_handle* h, std::string uri, bool writable);

  nbd_handle* h_;
  std::string uri_;
  bool writable_;
  std::uint64_t size_ = 0;
  std::uint32_t max_request_ = 0;
  bool can_flush_ = false;
  bool can_zero_ = false;
};

}  // namespace disk
