// What a virtual disk format offers the file layer (virtual_disk_file.cpp):
// one open file of a chain. A format reads and writes its own blocks and
// asks the parent chain, through the file layer, for what it does not hold.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/virtual_disk/virtual_disk_file.hpp"

namespace platform::vdisk {

// The parent chain as a format sees it: reads of the disk below.
class parent_reader {
 public:
  virtual ~parent_reader() = default;
  // Reads exactly length bytes at offset (zeros past the parent's end).
  virtual DWORD read_parent(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) = 0;
};

class image_layer {
 public:
  virtual ~image_layer() = default;
  virtual const file_info& info() const = 0;
  // Reads [offset, offset + length), inside the disk. Where the file holds no
  // data a differencing file reads parent (never null for one), any other
  // file zeros.
  virtual DWORD read(std::uint64_t offset, std::uint8_t* buffer, std::size_t length, parent_reader* parent) = 0;
  // Writes whole logical sectors inside the disk.
  virtual DWORD write(std::uint64_t offset, const std::uint8_t* buffer, std::size_t length,
                      parent_reader* parent) = 0;
  // Puts whatever the layer still holds for the file in place and makes
  // the file's data durable.
  virtual DWORD flush() = 0;
  // Before the file is closed without a flush: what the layer still holds
  // for the file is put in place (not necessarily durable).
  virtual DWORD close() { return ERROR_SUCCESS; }
  // The byte ranges of the disk for which the file holds data (whole blocks
  // are fine: a range may also cover sectors that read from the parent).
  virtual DWORD allocated_ranges(std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) = 0;
  // Whether the file can be read but must not be written (some of its
  // blocks lie past its end: it was cut short).
  virtual bool writes_refused() const { return false; }
  // A differencing file: whether the parent opened is the one it was made
  // over, as the format records it (ERROR_SUCCESS, or the mismatch's error).
  virtual DWORD check_parent(const image_layer& parent) const = 0;
  // What a new differencing file records of this one as its parent.
  virtual GUID linkage() const = 0;
  virtual DWORD timestamp() const { return 0; }
};

// What a new differencing file records of its parent.
struct parent_facts {
  file_info info;
  GUID linkage{};                // VHDX: the parent's data write identifier; VHD: its identifier
  DWORD vhd_timestamp = 0;       // VHD parents: the footer's time stamp
  std::wstring absolute;  // the parent's absolute path
  std::wstring relative;  // the parent's path relative to the child's folder (empty: none)
};

// fd is open for reading (and writing when writable); the layer does not own
// it. A layer opened without writable never writes to the file.
DWORD open_vhd(int fd, bool writable, std::unique_ptr<image_layer>& out);
DWORD open_vhdx(int fd, bool writable, std::unique_ptr<image_layer>& out);
// Writes a new file into the empty file fd.
DWORD create_vhd(int fd, const create_parameters& parameters, const parent_facts* parent);
DWORD create_vhdx(int fd, const create_parameters& parameters, const parent_facts* parent);
// Signatures: "conectix" at the end (or start) of a VHD, "vhdxfile" at the
// start of a VHDX.
bool looks_like_vhdx(int fd);

// Helpers the formats share.

// Walks [offset, offset + length) a block at a time, handing fn the block
// number, the offset inside it, the piece's bytes and its length; stops at
// the first error fn returns.
template <class Byte, class Fn>
DWORD for_each_block_piece(std::uint64_t offset, Byte* buffer, std::size_t length, std::uint64_t block_size, Fn&& fn) {
  while (length > 0) {
    const std::uint64_t block = offset / block_size;
    const std::uint32_t in_block = static_cast<std::uint32_t>(offset % block_size);
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, block_size - in_block));
    if (DWORD e = fn(block, in_block, buffer, piece)) return e;
    offset += piece;
    buffer += piece;
    length -= piece;
  }
  return 0;
}
DWORD read_at(int fd, std::uint64_t offset, void* buffer, std::size_t length);   // exact, else ERROR_FILE_CORRUPT
DWORD write_at(int fd, std::uint64_t offset, const void* buffer, std::size_t length);
DWORD sync_file(int fd);
DWORD file_size(int fd, std::uint64_t& size);
bool all_zero(const std::uint8_t* p, std::size_t n);
// Whether the file holds no data in the range (a hole, or past its end).
bool is_hole(int fd, std::uint64_t offset, std::uint64_t length);
// Reads a block's data like read_fully (done < length: the file ended):
// where the file holds a hole the buffer gets zeros without the hole being
// read (nor pages of zeros made for it in the page cache). On a thread
// inside a read_ahead_scope the data is only asked of the disk, to fill
// the page cache, and the buffer is left as it is.
int read_data(int fd, std::uint64_t offset, void* buffer, std::size_t length, std::size_t& done);
bool only_reading_ahead();
class read_ahead_scope {
 public:
  read_ahead_scope();
  ~read_ahead_scope();
  read_ahead_scope(const read_ahead_scope&) = delete;
  read_ahead_scope& operator=(const read_ahead_scope&) = delete;
};
// Makes the range read zeros: a hole where the file system makes one,
// written zeros elsewhere; never past the file's end.
DWORD zero_range(int fd, std::uint64_t offset, std::uint64_t length);
// Writes bytes whose whole 4 KiB sectors of zeros (of the file's offsets)
// become holes instead of written zeros: left alone where the file holds
// nothing there already, punched out where it does.
DWORD write_sparse(int fd, std::uint64_t offset, const std::uint8_t* buffer, std::size_t length);
// The exclusive allocation lock on byte 1 of the file, across processes.
// already_held: this descriptor holds it already (kept, below), and this
// object neither takes nor lets it go.
class allocation_lock {
 public:
  explicit allocation_lock(int fd, bool already_held = false);
  ~allocation_lock();
  allocation_lock(const allocation_lock&) = delete;
  allocation_lock& operator=(const allocation_lock&) = delete;
  // The lock stays held past this object, until release(fd).
  void keep() { held_ = false; }
  // Takes the lock for the descriptor unless another holds it (false).
  static bool try_take(int fd);
  static void release(int fd);

 private:
  int fd_;
  bool held_ = false;
};
// Names as the formats hold them, in UTF-16LE: a lone surrogate stays one
// (Windows names may hold them), unlike the general text transforms.
std::wstring name_from_utf16le(const std::uint8_t* data, std::size_t size);  // an odd last byte ignored
std::vector<std::uint8_t> name_to_utf16le(std::wstring_view name);
GUID random_guid();
bool guid_is_zero(const GUID& g);
// GUID <-> the 16 bytes of its little-endian (Windows) layout, and the
// big-endian bytes of a VHD identifier (the same 16 bytes read in order).
void guid_to_bytes(const GUID& g, std::uint8_t* out);
GUID guid_from_bytes(const std::uint8_t* in);

// Tests: whether the next log write stops there (and clears the request).
bool take_stop_after_log_write();

}  // namespace platform::vdisk
