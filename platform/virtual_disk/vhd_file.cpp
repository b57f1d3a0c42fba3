// VHD files: fixed, dynamic and differencing. All fields are big-endian.
//
// Footer, 512 bytes, at the end of every file (and a copy at offset 0 of a
// dynamic or differencing file):
//   +0 "conectix"  +8 features u32 (2)  +12 version u32 (0x00010000)
//   +16 data offset u64 (the dynamic header; all ones for a fixed file)
//   +24 time stamp u32 (seconds since 2000-01-01 UTC)  +28 creator "win "
//   +32 creator version u32  +36 creator host "Wi2k"  +40 original size u64
//   +48 current size u64 (bytes of the disk; the geometry is not used for
//   the size)  +56 cylinders u16, heads u8, sectors u8  +60 type u32
//   (2 fixed, 3 dynamic, 4 differencing)  +64 checksum u32 (one's complement
//   of the byte sum with this field zero)  +68 identifier (16)
//   +84 saved state u8, then zeros.
// Dynamic header, 1024 bytes:
//   +0 "cxsparse"  +8 all ones  +16 block table offset u64  +24 version u32
//   +28 table entries u32  +32 block size u32  +36 checksum u32
//   +40 parent identifier (16)  +56 parent time stamp u32  +64 parent name
//   (UTF-16BE, 512 bytes)  +576 eight parent locators of 24 bytes: platform
//   code u32 ("W2ku" absolute, "W2ru" relative, UTF-16LE paths), data space
//   u32 (bytes), data length u32, reserved u32, data offset u64.
// Block table: one u32 per block, the block's first sector in the file, all
// ones when the block is absent. A block is its sector bitmap (one bit per
// sector, most significant bit first, padded to 512 bytes) and its data.
// A set bit means the sector is in this file; a clear bit reads zero, or in
// a differencing file the parent's sector.
//
// Crash order of an allocation: the footer is written at the new end first,
// then the block; its table entry is kept in memory (reads and writes of
// this process use it at once) until the next flush, or until entries of
// many blocks are waiting, or the file is closed. Then the blocks' data is
// flushed, and only then are the entries written (and flushed, for a
// flush): a file cut at any instant ends with a valid footer and its table
// points only to whole blocks. While entries wait, this process keeps the
// allocation lock, so that no other process gives the same space meanwhile.
// New blocks go past the last block and structure the file names, whether
// or not the footer at the end survived. At open every block named must
// lie clear of the structures and of every other block; an open for
// writing gives back the space past the last of them (new blocks of a
// writer killed before their entries were written) and moves the footer
// there.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/errors.hpp"
#include "platform/utf.hpp"
#include "platform/virtual_disk/image_layer.hpp"

namespace platform::vdisk {
namespace {

constexpr std::uint32_t unused_entry = 0xFFFFFFFF;
constexpr std::uint64_t max_vhd_size = 2040ull << 30;
constexpr std::uint32_t default_block_size = 2u << 20;
constexpr std::uint32_t code_w2ku = 0x57326B75, code_w2ru = 0x57327275;
constexpr std::uint32_t vhd_epoch = 946684800;  // 2000-01-01 in Unix seconds

std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return static_cast<std::uint64_t>(be32(p)) << 32 | be32(p + 4); }
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
void put64(std::uint8_t* p, std::uint64_t v) {
  put32(p, static_cast<std::uint32_t>(v >> 32));
  put32(p + 4, static_cast<std::uint32_t>(v));
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

std::uint32_t vhd_checksum(const std::uint8_t* p, std::size_t size, std::size_t checksum_at) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < size; ++i)
    if (i < checksum_at || i >= checksum_at + 4) sum += p[i];
  return ~sum;
}

// The CHS geometry the format derives from a size.
void geometry(std::uint64_t size, std::uint16_t& cylinders, std::uint8_t& heads, std::uint8_t& sectors) {
  std::uint64_t total = std::min<std::uint64_t>(size / 512, 65535ull * 16 * 255);
  std::uint64_t spt, h, cth;
  if (total >= 65535ull * 16 * 63) {
    spt = 255;
    h = 16;
    cth = total / spt;
  } else {
    spt = 17;
    cth = total / spt;
    h = std::max<std::uint64_t>((cth + 1023) / 1024, 4);
    if (cth >= h * 1024 || h > 16) {
      spt = 31;
      h = 16;
      cth = total / spt;
    }
    if (cth >= h * 1024) {
      spt = 63;
      h = 16;
      cth = total / spt;
    }
  }
  cylinders = static_cast<std::uint16_t>(std::min<std::uint64_t>(cth / h, 65535));
  heads = static_cast<std::uint8_t>(h);
  sectors = static_cast<std::uint8_t>(spt);
}

void build_footer(std::uint8_t* f, std::uint64_t size, std::uint32_t type, std::uint64_t data_offset,
                  const std::uint8_t* id, std::uint32_t timestamp) {
  std::memset(f, 0, 512);
  std::memcpy(f, "conectix", 8);
  put32(f + 8, 2);
  put32(f + 12, 0x00010000);
  put64(f + 16, data_offset);
  put32(f + 24, timestamp);
  std::memcpy(f + 28, "win ", 4);
  put32(f + 32, 0x000a0000);
  put32(f + 36, 0x5769326B);  // "Wi2k"
  put64(f + 40, size);
  put64(f + 48, size);
  std::uint16_t c;
  std::uint8_t h, s;
  geometry(size, c, h, s);
  put16(f + 56, c);
  f[58] = h;
  f[59] = s;
  put32(f + 60, type);
  std::memcpy(f + 68, id, 16);
  put32(f + 64, vhd_checksum(f, 512, 64));
}

bool footer_valid(const std::uint8_t* f) {
  return std::memcmp(f, "conectix", 8) == 0 && be32(f + 64) == vhd_checksum(f, 512, 64);
}

std::uint32_t now_timestamp() {
  auto t = static_cast<std::uint64_t>(std::time(nullptr));
  return t > vhd_epoch ? static_cast<std::uint32_t>(t - vhd_epoch) : 0;
}

std::uint64_t round_up(std::uint64_t v, std::uint64_t to) { return (v + to - 1) / to * to; }

std::uint32_t bitmap_bytes(std::uint32_t block_size) { return ((block_size / 512 + 7) / 8 + 511) / 512 * 512; }

bool bit(const std::vector<std::uint8_t>& bitmap, std::uint32_t sector) {
  return (bitmap[sector / 8] >> (7 - sector % 8)) & 1;
}

// A byte range of the file.
struct span {
  std::uint64_t at = 0, length = 0;
  std::uint64_t end() const { return at + length; }
};
bool overlaps(const span& a, const span& b) { return a.at < b.end() && b.at < a.end(); }

constexpr std::size_t table_piece = 1u << 20;
// New blocks whose entries may wait for the next flush.
constexpr std::size_t max_waiting_entries = 1024;

class vhd_layer : public image_layer {
 public:
  vhd_layer(int fd, bool writable) : fd_(fd), writable_(writable) {}

  DWORD load() {
    std::uint64_t size = 0;
    if (DWORD e = file_size(fd_, size)) return e;
    if (size < 512) return ERROR_BAD_FORMAT;
    std::uint8_t f[512];
    if (DWORD e = read_at(fd_, size / 512 * 512 - 512, f, 512)) return e;
    bool at_end = footer_valid(f);
    if (!at_end) {
      // A dynamic file keeps a copy of its footer at the start.
      if (DWORD e = read_at(fd_, 0, f, 512)) return e;
      if (!footer_valid(f)) return std::memcmp(f, "conectix", 8) == 0 ? ERROR_FILE_CORRUPT : ERROR_BAD_FORMAT;
    }
    std::memcpy(footer_, f, 512);
    type_ = be32(f + 60);
    size_ = be64(f + 48);
    if (type_ < 2 || type_ > 4) return ERROR_NOT_SUPPORTED;
    if (size_ == 0 || size_ % 512 != 0 || size_ > max_vhd_size) return ERROR_FILE_CORRUPT;
    info_.device_id = DEVICE_VHD;
    info_.subtype = type_;
    info_.identifier = guid_from_bytes(f + 68);
    info_.physical_size = size;
    info_.virtual_size = size_;
    info_.logical_sector_size = info_.physical_sector_size = 512;
    timestamp_ = be32(f + 24);
    if (type_ == 2) {
      if (!at_end || size < size_ + 512) return ERROR_FILE_CORRUPT;
      return ERROR_SUCCESS;
    }
    std::uint64_t header_at = be64(f + 16);
    if (header_at < 512 || header_at > size || size - header_at < 1024) return ERROR_FILE_CORRUPT;
    std::uint8_t h[1024];
    if (DWORD e = read_at(fd_, header_at, h, 1024)) return e;
    if (std::memcmp(h, "cxsparse", 8) != 0 || be32(h + 36) != vhd_checksum(h, 1024, 36)) return ERROR_FILE_CORRUPT;
    block_size_ = be32(h + 32);
    if (block_size_ < 512 || block_size_ > (256u << 20) || (block_size_ & (block_size_ - 1)) != 0)
      return ERROR_FILE_CORRUPT;
    info_.block_size = block_size_;
    bitmap_size_ = bitmap_bytes(block_size_);
    blocks_ = (size_ + block_size_ - 1) / block_size_;
    std::uint32_t entries = be32(h + 28);
    table_at_ = be64(h + 16);
    if (entries < blocks_ || table_at_ > size || (size - table_at_) / 4 < blocks_) return ERROR_FILE_CORRUPT;
    // The file's own structures: the footer's copy, the dynamic header, the
    // table, the parent locators' data and the footer at the end.
    structures_ = {{0, 512}, {header_at, 1024}, {table_at_, (blocks_ * 4 + 511) / 512 * 512}};
    if (at_end) structures_.push_back({size / 512 * 512 - 512, 512});
    if (overlaps(structures_[1], structures_[2])) return ERROR_FILE_CORRUPT;
    if (type_ == 4) {
      info_.parent_identifier = guid_from_bytes(h + 40);
      parent_timestamp_ = be32(h + 56);
      // Locations: absolute first, then relative, then the name.
      std::vector<std::wstring> absolute, relative;
      for (int i = 0; i < 8; ++i) {
        const std::uint8_t* l = h + 576 + 24 * i;
        std::uint32_t code = be32(l), space = be32(l + 4), length = be32(l + 8);
        std::uint64_t at = be64(l + 16);
        if ((code != code_w2ku && code != code_w2ru) || length == 0 || length > 65536 || at > size ||
            size - at < length)
          continue;
        structures_.push_back({at, std::max<std::uint64_t>(std::min<std::uint64_t>(space, 65536), length)});
        std::vector<std::uint8_t> text(length);
        if (read_at(fd_, at, text.data(), length) != 0) continue;
        std::wstring p = name_from_utf16le(text.data(), length & ~1u);
        while (!p.empty() && p.back() == L'\0') p.pop_back();
        if (p.empty()) continue;
        (code == code_w2ku ? absolute : relative).push_back(p);
      }
      std::u16string name;
      for (int i = 0; i < 256; ++i) {
        char16_t c = static_cast<char16_t>(be16(h + 64 + 2 * i));
        if (c == 0) break;
        name.push_back(c);
      }
      for (auto& p : absolute) info_.parent_paths.push_back(p);
      for (auto& p : relative) info_.parent_paths.push_back(p);
      if (!name.empty()) info_.parent_paths.push_back(name_from_utf16(name));
    }
    for (const auto& s : structures_)
      if (s.at != size / 512 * 512 - 512 || !at_end) data_end_ = std::max(data_end_, s.end());
    structures_end_ = data_end_;
    at_end_ = at_end;
    return check_table(size, at_end);
  }

  const file_info& info() const override { return info_; }
  bool writes_refused() const override { return write_refused_; }
  GUID linkage() const override { return info_.identifier; }
  DWORD timestamp() const override { return timestamp_; }
  // The parent's identifier, and its time stamp, which changes with its
  // first write: a parent written after this file was made no longer matches.
  DWORD check_parent(const image_layer& parent) const override {
    if (parent.info().device_id != DEVICE_VHD || !(parent.linkage() == info_.parent_identifier))
      return ERROR_VHD_CHILD_PARENT_ID_MISMATCH;
    if (parent.timestamp() != parent_timestamp_) return ERROR_VHD_CHILD_PARENT_TIMESTAMP_MISMATCH;
    return ERROR_SUCCESS;
  }

  DWORD read(std::uint64_t offset, std::uint8_t* buffer, std::size_t length, parent_reader* parent) override {
    if (type_ == 2) return read_at(fd_, offset, buffer, length);
    return for_each_block_piece(offset, buffer, length, block_size_,
                                [&](std::uint64_t block, std::uint32_t in_block, auto* bytes, std::size_t piece) {
                                  return read_block(block, in_block, bytes, piece, parent);
                                });
  }

  DWORD write(std::uint64_t offset, const std::uint8_t* buffer, std::size_t length, parent_reader*) override {
    if (!writable_) return ERROR_ACCESS_DENIED;
    if (write_refused_) return ERROR_FILE_CORRUPT;
    if (DWORD e = begin_writing()) return e;
    if (type_ == 2) return write_at(fd_, offset, buffer, length);
    return for_each_block_piece(offset, buffer, length, block_size_,
                                [&](std::uint64_t block, std::uint32_t in_block, auto* bytes, std::size_t piece) {
                                  return write_block(block, in_block, bytes, piece);
                                });
  }

  DWORD flush() override {
    if (!writable_) return ERROR_SUCCESS;
    std::lock_guard<std::mutex> g(alloc_mutex_);
    if (DWORD e = commit_entries()) return e;
    return sync_file(fd_);
  }

  DWORD close() override {
    if (!writable_) return ERROR_SUCCESS;
    std::lock_guard<std::mutex> g(alloc_mutex_);
    return commit_entries();
  }

  // An open for writing, when no other writer keeps the allocation lock
  // (one that does may have new blocks whose entries wait): the space past
  // the last structure and block the table names goes, and the footer
  // moves to the new end, written there before the file is cut.
  DWORD reclaim_space() {
    if (!writable_ || write_refused_ || type_ == 2) return ERROR_SUCCESS;
    // Nothing past what the table named when it was checked (and the
    // footer): no lock, and no second reading of the table.
    if (info_.physical_size <= data_end_ + 512) return ERROR_SUCCESS;
    if (!allocation_lock::try_take(fd_)) return ERROR_SUCCESS;
    struct unlock {
      int fd;
      ~unlock() { allocation_lock::release(fd); }
    } held{fd_};
    std::uint64_t size = 0;
    if (DWORD e = file_size(fd_, size)) return e;
    std::uint64_t end = structures_end_;
    if (DWORD e = scan_table([&](std::uint64_t, std::uint32_t entry) -> DWORD {
          end = std::max(end, space_of(entry).end());
          return ERROR_SUCCESS;
        }))
      return e;
    if (size <= end + 512) return ERROR_SUCCESS;
    if (DWORD e = write_at(fd_, end, footer_, 512)) return e;
    if (DWORD e = sync_file(fd_)) return e;
    if (::ftruncate(fd_, static_cast<off_t>(end + 512)) != 0) return win32_from_errno(errno);
    if (at_end_) structures_.erase(structures_.begin() + 3);
    structures_.insert(structures_.begin() + 3, span{end, 512});
    at_end_ = true;
    data_end_ = end;
    info_.physical_size = end + 512;
    return ERROR_SUCCESS;
  }

  DWORD allocated_ranges(std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) override {
    // The table as the file holds it: waiting entries are put in place first.
    if (writable_) {
      std::lock_guard<std::mutex> g(alloc_mutex_);
      if (DWORD e = commit_entries()) return e;
    }
    if (type_ == 2) {
      ranges.emplace_back(0, size_);
      return ERROR_SUCCESS;
    }
    return scan_table([&](std::uint64_t block, std::uint32_t) -> DWORD {
      std::uint64_t start = block * block_size_;
      ranges.emplace_back(start, std::min<std::uint64_t>(block_size_, size_ - start));
      return ERROR_SUCCESS;
    });
  }

 private:
  // Calls fn(block, entry) for every block the table names, reading the
  // table a piece at a time.
  template <class Fn>
  DWORD scan_table(Fn&& fn) {
    std::vector<std::uint8_t> raw(table_piece);
    for (std::uint64_t first = 0; first < blocks_; first += table_piece / 4) {
      const std::uint64_t count = std::min<std::uint64_t>(table_piece / 4, blocks_ - first);
      if (DWORD e = read_at(fd_, table_at_ + 4 * first, raw.data(), static_cast<std::size_t>(4 * count))) return e;
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint32_t entry = be32(raw.data() + 4 * i);
        if (entry == unused_entry) continue;
        if (DWORD e = fn(first + i, entry)) return e;
      }
    }
    return ERROR_SUCCESS;
  }

  span space_of(std::uint32_t entry) const {
    return {static_cast<std::uint64_t>(entry) * 512, static_cast<std::uint64_t>(bitmap_size_) + block_size_};
  }
  bool in_structures(const span& s) const {
    for (const auto& t : structures_)
      if (overlaps(s, t)) return true;
    return false;
  }

  // Every block the table names lies clear of the file's structures and of
  // every other block (one sorted pass); a file that breaks this is
  // refused. Blocks past the end of the file (a file cut short) leave it
  // readable but not writable. Only the blocks inside the file are kept.
  DWORD check_table(std::uint64_t size, bool at_end) {
    const std::uint64_t limit = at_end ? size / 512 * 512 - 512 : size;
    const std::uint64_t most = limit / (bitmap_size_ + block_size_) + 1;
    std::vector<span> used;
    DWORD e = scan_table([&](std::uint64_t block, std::uint32_t entry) -> DWORD {
      const span s = space_of(entry);
      if (in_structures(s)) return ERROR_FILE_CORRUPT;
      if (s.end() > limit) {
        // The block's bitmap at least must be there to read it.
        write_refused_ = true;
        if (s.at + bitmap_size_ > size) return ERROR_SUCCESS;
      }
      if (used.size() >= most) return ERROR_FILE_CORRUPT;  // more blocks than the file has room for
      used.push_back(s);
      present_[block] = {entry, false};
      data_end_ = std::max(data_end_, s.end());
      return ERROR_SUCCESS;
    });
    if (e) return e;
    std::sort(used.begin(), used.end(), [](const span& a, const span& b) { return a.at < b.at; });
    for (std::size_t i = 1; i < used.size(); ++i)
      if (used[i].at < used[i - 1].end()) return ERROR_FILE_CORRUPT;
    return ERROR_SUCCESS;
  }

  // The table entry of a block: a known one, else read from the file
  // (another process may have allocated it since), checked before use.
  DWORD entry_of(std::uint64_t block, std::uint32_t& entry, bool* full = nullptr) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      auto it = present_.find(block);
      if (it != present_.end()) {
        entry = it->second.first;
        if (full) *full = it->second.second;
        return ERROR_SUCCESS;
      }
    }
    if (full) *full = false;
    std::uint8_t raw[4];
    if (DWORD e = read_at(fd_, table_at_ + 4 * block, raw, 4)) return e;
    entry = be32(raw);
    if (entry == unused_entry) return ERROR_SUCCESS;
    std::uint64_t size = 0;
    if (DWORD e = file_size(fd_, size)) return e;
    const span s = space_of(entry);
    if (in_structures(s) || s.at + bitmap_size_ > size) return ERROR_FILE_CORRUPT;
    std::lock_guard<std::mutex> g(mutex_);
    present_.emplace(block, std::pair<std::uint32_t, bool>{entry, false});
    return ERROR_SUCCESS;
  }

  DWORD read_block(std::uint64_t block, std::uint32_t in_block, std::uint8_t* buffer, std::size_t length,
                   parent_reader* parent) {
    std::uint64_t disk_offset = block * block_size_ + in_block;
    std::uint32_t entry;
    bool full = false;
    if (DWORD e = entry_of(block, entry, &full)) return e;
    if (entry == unused_entry) {
      if (type_ == 4) return parent->read_parent(disk_offset, buffer, length);
      std::memset(buffer, 0, length);
      return ERROR_SUCCESS;
    }
    const std::uint64_t at = static_cast<std::uint64_t>(entry) * 512;
    std::uint64_t data = at + bitmap_size_;
    if (only_reading_ahead()) {
      // The bitmap and the data are asked of the disk together, neither
      // waited for (the buffer is left as it is); a child's parent is read
      // ahead over the whole piece.
      std::size_t n = 0;
      (void)read_data(fd_, at, buffer, bitmap_size_, n);
      (void)read_data(fd_, data + in_block, buffer, length, n);
      return type_ == 4 ? parent->read_parent(disk_offset, buffer, length) : ERROR_SUCCESS;
    }
    std::vector<std::uint8_t> bitmap;
    if (!full) {
      bitmap.resize(bitmap_size_);
      if (DWORD e = read_at(fd_, at, bitmap.data(), bitmap_size_)) return e;
      std::uint32_t sectors = block_size_ / 512;
      bool all = true;
      for (std::uint32_t s = 0; s < sectors && all; ++s) all = bit(bitmap, s);
      if (all) {
        std::lock_guard<std::mutex> g(mutex_);
        present_[block].second = full = true;
      }
    }
    if (full) return read_file_data(data + in_block, buffer, length);
    // Runs of sectors with the same bit.
    std::size_t done = 0;
    while (done < length) {
      std::uint32_t pos = in_block + static_cast<std::uint32_t>(done);
      bool present = bit(bitmap, pos / 512);
      std::size_t run = std::min<std::size_t>(length - done, (pos / 512 + 1) * 512 - pos);
      while (done + run < length && bit(bitmap, static_cast<std::uint32_t>((pos + run) / 512)) == present)
        run = std::min<std::size_t>(length - done, run + 512);
      DWORD e = ERROR_SUCCESS;
      if (present)
        e = read_file_data(data + pos, buffer + done, run);
      else if (type_ == 4)
        e = parent->read_parent(disk_offset + done, buffer + done, run);
      else
        std::memset(buffer + done, 0, run);
      if (e) return e;
      done += run;
    }
    return ERROR_SUCCESS;
  }

  // Block data may end before the block does (a last block cut short by
  // another writer); what is missing reads zero.
  DWORD read_file_data(std::uint64_t at, std::uint8_t* buffer, std::size_t length) {
    std::size_t done = 0;
    if (int e = read_data(fd_, at, buffer, length, done)) return win32_from_errno(e);
    std::memset(buffer + done, 0, length - done);
    return ERROR_SUCCESS;
  }

  static void set_bits(std::vector<std::uint8_t>& bitmap, std::uint32_t in_block, std::size_t length) {
    for (std::uint64_t s = in_block / 512; s < (in_block + length + 511) / 512; ++s)
      bitmap[s / 8] |= static_cast<std::uint8_t>(0x80 >> (s % 8));
  }

  // Where the footer goes: the file's last sector when it holds the
  // footer, else past the last block and structure the file names (the
  // footer at the end was lost: the last sector is a block's data).
  DWORD footer_place(std::uint64_t& at) {
    std::uint64_t size = 0;
    if (DWORD e = file_size(fd_, size)) return e;
    std::uint8_t f[512];
    bool footer = size >= 512 && read_at(fd_, size / 512 * 512 - 512, f, 512) == 0 && footer_valid(f);
    at = footer ? size / 512 * 512 - 512 : (size + 511) / 512 * 512;
    at = std::max(at, data_end_);
    return ERROR_SUCCESS;
  }

  // The first write of this process gives the footer a new time stamp, so
  // that children of this file can tell it changed; a footer lost at the
  // end is written back.
  DWORD begin_writing() {
    if (writing_) return ERROR_SUCCESS;
    std::lock_guard<std::mutex> g(alloc_mutex_);
    if (writing_) return ERROR_SUCCESS;
    allocation_lock file_lock(fd_, lock_kept_);
    std::uint64_t at = 0;
    if (type_ == 2) {
      at = size_;
    } else if (DWORD e = footer_place(at)) {
      return e;
    }
    std::uint8_t now[512];
    if (read_at(fd_, at, now, 512) == 0 && footer_valid(now)) timestamp_ = std::max(timestamp_, be32(now + 24));
    timestamp_ = std::max(now_timestamp(), timestamp_ + 1);
    put32(footer_ + 24, timestamp_);
    put32(footer_ + 64, vhd_checksum(footer_, 512, 64));
    if (DWORD e = write_at(fd_, at, footer_, 512)) return e;
    if (type_ != 2)
      if (DWORD e = write_at(fd_, 0, footer_, 512)) return e;
    if (DWORD e = sync_file(fd_)) return e;
    writing_ = true;
    return ERROR_SUCCESS;
  }

  DWORD write_block(std::uint64_t block, std::uint32_t in_block, const std::uint8_t* buffer, std::size_t length) {
    std::uint32_t entry;
    bool full = false;
    if (DWORD e = entry_of(block, entry, &full)) return e;
    if (entry == unused_entry) {
      // An absent block of a dynamic file reads zeros: zeros need no block.
      if (type_ == 3 && all_zero(buffer, length)) return ERROR_SUCCESS;
      std::lock_guard<std::mutex> g(alloc_mutex_);
      allocation_lock file_lock(fd_, lock_kept_);
      // Read again under the lock: another writer may have allocated it.
      if (DWORD e = entry_of(block, entry, &full)) return e;
      if (entry == unused_entry) {
        if (DWORD e = allocate(block, in_block, buffer, length)) return e;
        // The entry waits: the lock stays with this process until it is in place.
        if (!pending_.empty() && !lock_kept_) {
          file_lock.keep();
          lock_kept_ = true;
        }
        return ERROR_SUCCESS;
      }
    }
    const std::uint64_t at = static_cast<std::uint64_t>(entry) * 512;
    if (DWORD e = write_sparse(fd_, at + bitmap_size_ + in_block, buffer, length)) return e;
    if (full) return ERROR_SUCCESS;
    // The sectors written are now this file's: their bits follow the data.
    std::lock_guard<std::mutex> g(alloc_mutex_);
    allocation_lock file_lock(fd_, lock_kept_);
    std::vector<std::uint8_t> bitmap(bitmap_size_);
    if (DWORD e = read_at(fd_, at, bitmap.data(), bitmap_size_)) return e;
    std::vector<std::uint8_t> before = bitmap;
    set_bits(bitmap, in_block, length);
    if (bitmap == before) return ERROR_SUCCESS;
    return write_at(fd_, at, bitmap.data(), bitmap_size_);
  }

  // Under both locks: a new block where the footer goes (past the last
  // block and structure), its data starting on a 4 KiB boundary of the
  // file (so that a sector written is one page, and zero sectors can be
  // holes), the footer after it.
  DWORD allocate(std::uint64_t block, std::uint32_t in_block, const std::uint8_t* buffer, std::size_t length) {
    std::uint64_t footer_at = 0;
    if (DWORD e = footer_place(footer_at)) return e;
    const std::uint64_t at = round_up(footer_at + bitmap_size_, 4096) - bitmap_size_;
    if (at / 512 >= unused_entry) return ERROR_DISK_FULL;
    std::uint64_t end = at + bitmap_size_ + block_size_;
    if (DWORD e = write_at(fd_, end, footer_, 512)) return e;
    // The old footer's place, when the block starts after it, reads zeros.
    if (at > footer_at) {
      const std::vector<std::uint8_t> gap(at - footer_at, 0);
      if (DWORD e = write_at(fd_, footer_at, gap.data(), gap.size())) return e;
    }
    std::vector<std::uint8_t> bitmap(bitmap_size_, 0);
    if (type_ == 4)
      set_bits(bitmap, in_block, length);
    else
      std::fill(bitmap.begin(), bitmap.end(), 0xFF);
    // The bitmap, and the bytes written; data not written reads
    // zero (a hole past the old end).
    if (DWORD e = write_at(fd_, at, bitmap.data(), bitmap_size_)) return e;
    if (DWORD e = write_sparse(fd_, at + bitmap_size_ + in_block, buffer, length)) return e;
    {
      std::lock_guard<std::mutex> g(mutex_);
      present_[block] = {static_cast<std::uint32_t>(at / 512), type_ != 4};
      data_end_ = std::max(data_end_, end);
    }
    pending_[block] = static_cast<std::uint32_t>(at / 512);
    return pending_.size() >= max_waiting_entries ? commit_entries() : ERROR_SUCCESS;
  }

  // Under alloc_mutex_: the waiting entries into the table, once the data
  // of their blocks is durable; neighbouring entries in one write. The
  // allocation lock goes with them.
  DWORD commit_entries() {
    if (pending_.empty()) return ERROR_SUCCESS;
    if (DWORD e = sync_file(fd_)) return e;
    std::vector<std::uint8_t> run;
    std::uint64_t first = 0;
    auto write_run = [&]() -> DWORD {
      if (run.empty()) return ERROR_SUCCESS;
      DWORD e = write_at(fd_, table_at_ + 4 * first, run.data(), run.size());
      run.clear();
      return e;
    };
    for (const auto& [block, entry] : pending_) {
      if (!run.empty() && block != first + run.size() / 4)
        if (DWORD e = write_run()) return e;
      if (run.empty()) first = block;
      std::uint8_t raw[4];
      put32(raw, entry);
      run.insert(run.end(), raw, raw + 4);
    }
    if (DWORD e = write_run()) return e;
    pending_.clear();
    if (lock_kept_) allocation_lock::release(fd_);
    lock_kept_ = false;
    return ERROR_SUCCESS;
  }

  int fd_;
  bool writable_;
  bool write_refused_ = false;  // some blocks lie past the file's end
  std::atomic<bool> writing_{false};
  file_info info_;
  std::uint8_t footer_[512]{};
  std::uint32_t type_ = 0, timestamp_ = 0, parent_timestamp_ = 0;
  std::uint64_t size_ = 0, blocks_ = 0;
  std::uint32_t block_size_ = 0, bitmap_size_ = 0;
  std::uint64_t table_at_ = 0;
  std::vector<span> structures_;
  std::uint64_t data_end_ = 0;  // past every structure and block the file names
  std::uint64_t structures_end_ = 0;  // past every structure but the footer at the end
  bool at_end_ = false;               // the footer at the end is valid (structures_[3])
  // Entries of new blocks not yet in the file's table (also in present_),
  // and whether this descriptor keeps the allocation lock meanwhile.
  std::map<std::uint64_t, std::uint32_t> pending_;
  bool lock_kept_ = false;
  std::mutex mutex_;            // present_
  std::mutex alloc_mutex_;      // allocations and bitmap updates in this process
  // The blocks the table names, by block: the entry, and whether the
  // block's bitmap is known to be all ones. Absent blocks are read from
  // the file.
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, bool>> present_;
};

}  // namespace

DWORD open_vhd(int fd, bool writable, std::unique_ptr<image_layer>& out) {
  auto layer = std::make_unique<vhd_layer>(fd, writable);
  if (DWORD e = layer->load()) return e;
  if (DWORD e = layer->reclaim_space()) return e;
  out = std::move(layer);
  return ERROR_SUCCESS;
}

DWORD create_vhd(int fd, const create_parameters& p, const parent_facts* parent) {
  std::uint64_t size = parent ? parent->info.virtual_size : p.size;
  if (size == 0 || size % 512 != 0 || size > max_vhd_size) return ERROR_INVALID_PARAMETER;
  if (p.logical_sector_size != 0 && p.logical_sector_size != 512) return ERROR_INVALID_PARAMETER;
  std::uint32_t block = p.block_size ? p.block_size : default_block_size;
  if (block < 512 || block > (256u << 20) || (block & (block - 1)) != 0) return ERROR_INVALID_PARAMETER;
  std::uint8_t id[16];
  guid_to_bytes(guid_is_zero(p.id) ? random_guid() : p.id, id);
  std::uint32_t stamp = now_timestamp();
  std::uint8_t footer[512];
  if (p.fixed && !parent) {
    build_footer(footer, size, 2, ~0ull, id, stamp);
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return win32_from_errno(errno);
    return write_at(fd, size, footer, 512);
  }
  std::uint32_t type = parent ? 4 : 3;
  build_footer(footer, size, type, 512, id, stamp);
  std::uint64_t blocks = (size + block - 1) / block;
  std::uint64_t table_bytes = (blocks * 4 + 511) / 512 * 512;
  std::uint64_t table_at = 1536;
  std::vector<std::uint8_t> header(1024, 0);
  std::memcpy(header.data(), "cxsparse", 8);
  put64(header.data() + 8, ~0ull);
  put64(header.data() + 16, table_at);
  put32(header.data() + 24, 0x00010000);
  put32(header.data() + 28, static_cast<std::uint32_t>(blocks));
  put32(header.data() + 32, block);
  std::uint64_t end = table_at + table_bytes;
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> locator_data;
  if (parent) {
    std::uint8_t pid[16];
    guid_to_bytes(parent->linkage, pid);
    std::memcpy(header.data() + 40, pid, 16);
    put32(header.data() + 56, parent->vhd_timestamp);
    std::u16string name = name_to_utf16(parent->absolute);
    for (std::size_t i = 0; i < name.size() && i < 255; ++i) put16(header.data() + 64 + 2 * i, name[i]);
    int slot = 0;
    for (auto [code, path] : {std::pair{code_w2ku, parent->absolute}, std::pair{code_w2ru, parent->relative}}) {
      if (path.empty()) continue;
      auto text = name_to_utf16le(path);
      std::uint32_t space = static_cast<std::uint32_t>((text.size() + 511) / 512 * 512);
      std::uint8_t* l = header.data() + 576 + 24 * slot++;
      put32(l, code);
      put32(l + 4, space);
      put32(l + 8, static_cast<std::uint32_t>(text.size()));
      put64(l + 16, end);
      text.resize(space, 0);
      locator_data.emplace_back(end, std::move(text));
      end += space;
    }
  }
  put32(header.data() + 36, vhd_checksum(header.data(), 1024, 36));
  if (DWORD e = write_at(fd, 0, footer, 512)) return e;
  if (DWORD e = write_at(fd, 512, header.data(), header.size())) return e;
  std::vector<std::uint8_t> table(static_cast<std::size_t>(std::min<std::uint64_t>(table_bytes, table_piece)), 0xFF);
  for (std::uint64_t done = 0; done < table_bytes;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(table.size(), table_bytes - done));
    if (DWORD e = write_at(fd, table_at + done, table.data(), n)) return e;
    done += n;
  }
  for (auto& [at, bytes] : locator_data)
    if (DWORD e = write_at(fd, at, bytes.data(), bytes.size())) return e;
  return write_at(fd, end, footer, 512);
}

}  // namespace platform::vdisk
