// VHDX files: fixed, dynamic and differencing. All fields little-endian;
// checksums are CRC-32C over the structure with the checksum field zero.
//
//   0       "vhdxfile", creator (UTF-16LE, 512 bytes)
//   64 KiB  header 1; 128 KiB header 2 (4 KiB each): +0 "head" +4 checksum
//           +8 sequence u64 +16 file write id +32 data write id +48 log id
//           +64 log version u16 (0) +66 version u16 (1) +68 log length u32
//           +72 log offset u64. The valid header with the larger sequence
//           is current; an update rewrites the other one first.
//   192 KiB region table 1; 256 KiB region table 2 (64 KiB each): +0 "regi"
//           +4 checksum +8 entry count u32; from +16 entries of 32 bytes: id,
//           file offset u64, length u32, flags u32 (bit 0 required).
//   regions the block table and the metadata, 1 MiB aligned.
// Metadata region: +0 "metadata" +10 entry count u16; from +32 entries of
// 32 bytes: item id, offset u32 (from the region start), length u32, flags
// u32 (1 user, 2 virtual disk, 4 required). Items: file parameters (block
// size u32, flags u32: 1 leave blocks allocated, 2 has parent), virtual
// disk size u64, virtual disk id, logical and physical sector size u32, and
// for a differencing file the parent locator (type id, u16 reserved, u16
// count, then count entries of key offset u32, value offset u32, key length
// u16, value length u16, offsets from the item's start, UTF-16LE texts).
// Block table: u64 entries, state in bits 0-2, file offset (1 MiB units) in
// bits 20-63. Each chunk of 2^23 logical sectors has chunk-ratio payload
// entries followed by one sector bitmap entry; the bitmap block (1 MiB) has
// one bit per logical sector of the chunk, least significant bit first.
// Payload states: 0 absent, 1 undefined, 2 zero, 3 unmapped, 6 present,
// 7 partly present (sectors whose bit is clear read from the parent).
//
// Log (a circular area named by the header): entries of 4 KiB sectors.
// Entry header: +0 "loge" +4 checksum (whole entry) +8 length u32 +12 tail
// u32 +16 sequence u64 +24 descriptor count u32 +32 log id +48 flushed file
// offset u64 +56 last file offset u64; descriptors of 32 bytes from +64:
// "zero" (+8 length u64, +16 file offset, +24 sequence) or "desc" (+4 the
// sector's last 4 bytes, +8 its first 8 bytes, +16 file offset, +24
// sequence); then one data sector per "desc": "data", sequence high u32,
// 4084 bytes, sequence low u32.
//
// Crash order: a new block's data is written first; its table entry is
// kept in memory (reads and writes of this process use it at once) until
// the next flush, or until entries of 64 table sectors are waiting, or the
// file is closed. Then the data is flushed, the changed table sectors go
// into the log as one entry, which is flushed, then into place, which is
// flushed, and the log entry is erased after. A crash before that leaves
// the new blocks' space unused and the blocks as they were; after it, an
// entry left by a crash is replayed when the file is next opened for
// writing; an open for reading applies it in memory and leaves the file as
// it is. While entries wait, this process keeps the allocation lock, so
// that no other process gives the same block space of its own meanwhile.
// An open for writing gives back the space past the last block the table
// names (new blocks of a writer killed before their entries were in place).
//
// Nothing the file announces is trusted before it is checked against the
// file: the log and the regions lie inside it and clear of each other, a
// log entry is read in bounded pieces and its descriptors change only what
// the file holds, and every block named by the table lies past the
// structures and clear of every other block.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "platform/errors.hpp"
#include "platform/utf.hpp"
#include "platform/virtual_disk/image_layer.hpp"

namespace platform::vdisk {
namespace {

constexpr std::uint64_t KiB = 1024, MiB = 1024 * 1024;
constexpr std::uint64_t max_virtual_size = 64ull << 40;
constexpr std::uint32_t default_block_size = 32u << 20;
constexpr std::uint32_t default_differencing_block_size = 2u << 20;

constexpr GUID bat_region{0x2DC27766, 0xF623, 0x4200, {0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08}};
constexpr GUID metadata_region{0x8B7CA206, 0x4790, 0x4B9A, {0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E}};
constexpr GUID file_parameters_item{0xCAA16737, 0xFA36, 0x4D43, {0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B}};
constexpr GUID virtual_size_item{0x2FA54224, 0xCD1B, 0x4876, {0xB2, 0x11, 0x5D, 0xBE, 0xD8, 0x3B, 0xF4, 0xB8}};
constexpr GUID disk_id_item{0xBECA12AB, 0xB2E6, 0x4523, {0x93, 0xEF, 0xC3, 0x09, 0xE0, 0x00, 0xC7, 0x46}};
constexpr GUID logical_sector_item{0x8141BF1D, 0xA96F, 0x4709, {0xBA, 0x47, 0xF2, 0x33, 0xA8, 0xFA, 0xAB, 0x5F}};
constexpr GUID physical_sector_item{0xCDA348C7, 0x445D, 0x4471, {0x9C, 0xC9, 0xE9, 0x88, 0x52, 0x51, 0xC5, 0x56}};
constexpr GUID parent_locator_item{0xA8D35F2D, 0xB30B, 0x454D, {0xAB, 0xF7, 0xD3, 0xD8, 0x48, 0x34, 0xAB, 0x0C}};
constexpr GUID vhdx_locator_type{0xB04AEFB7, 0xD19E, 0x4A81, {0xB7, 0x89, 0x25, 0xB8, 0xE9, 0x44, 0x59, 0x13}};

enum : std::uint64_t {
  BLOCK_NOT_PRESENT = 0,
  BLOCK_UNDEFINED = 1,
  BLOCK_ZERO = 2,
  BLOCK_UNMAPPED = 3,
  BLOCK_FULLY_PRESENT = 6,
  BLOCK_PARTIALLY_PRESENT = 7,
};

std::uint32_t crc_table[256];
std::once_flag crc_once;

// The running CRC-32C of more bytes: start from 0xFFFFFFFF, and the final
// value is the last one with all bits flipped.
#if defined(__x86_64__)
// The processor's CRC-32C instruction, eight bytes at a time.
__attribute__((target("sse4.2"))) std::uint32_t crc32c_hardware(std::uint32_t c, const std::uint8_t* p,
                                                                 std::size_t n) {
  std::uint64_t c64 = c;
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c64 = __builtin_ia32_crc32di(c64, v);
  }
  c = static_cast<std::uint32_t>(c64);
  for (; n > 0; --n, ++p) c = __builtin_ia32_crc32qi(c, *p);
  return c;
}
#endif

std::uint32_t crc32c_update(std::uint32_t c, const std::uint8_t* p, std::size_t n) {
#if defined(__x86_64__)
  static const bool hardware = __builtin_cpu_supports("sse4.2");
  if (hardware) return crc32c_hardware(c, p, n);
#endif
  std::call_once(crc_once, [] {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      crc_table[i] = c;
    }
  });
  for (std::size_t i = 0; i < n; ++i) c = crc_table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c;
}

std::uint32_t crc32c(const std::uint8_t* p, std::size_t n) { return crc32c_update(0xFFFFFFFFu, p, n) ^ 0xFFFFFFFFu; }

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t le64(const std::uint8_t* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
  put32(p, static_cast<std::uint32_t>(v));
  put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
GUID get_guid(const std::uint8_t* p) { return guid_from_bytes(p); }
void put_guid(std::uint8_t* p, const GUID& g) { guid_to_bytes(g, p); }

bool checksum_ok(std::vector<std::uint8_t>& b, std::size_t at = 4) {
  std::uint32_t stored = le32(b.data() + at);
  put32(b.data() + at, 0);
  bool ok = crc32c(b.data(), b.size()) == stored;
  put32(b.data() + at, stored);
  return ok;
}
void seal(std::uint8_t* b, std::size_t size, std::size_t at = 4) {
  put32(b + at, 0);
  put32(b + at, crc32c(b, size));
}

std::uint64_t round_up(std::uint64_t v, std::uint64_t to) { return (v + to - 1) / to * to; }
bool power_of_two(std::uint64_t v) { return v && (v & (v - 1)) == 0; }

std::wstring guid_braced(const GUID& g) { return guid_text(g); }
bool parse_guid(const std::wstring& text, GUID& g) {
  std::wstring t = text;
  if (t.size() == 38 && t.front() == L'{' && t.back() == L'}') t = t.substr(1, 36);
  if (t.size() != 36) return false;
  std::uint8_t raw[16];
  auto hexv = [](wchar_t c) -> int {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
  };
  int n = 0;
  std::uint8_t bytes[16];
  for (std::size_t i = 0; i < t.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != L'-') return false;
      ++i;
      continue;
    }
    int a = hexv(t[i]), b = hexv(t[i + 1]);
    if (a < 0 || b < 0) return false;
    bytes[n++] = static_cast<std::uint8_t>(a << 4 | b);
    i += 2;
  }
  // Text order is Data1 (big-endian digits), Data2, Data3, Data4.
  g.Data1 = static_cast<std::uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
  g.Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  g.Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(g.Data4, bytes + 8, 8);
  (void)raw;
  return true;
}

struct header {
  std::uint64_t sequence = 0;
  GUID file_write{}, data_write{}, log{};
  std::uint32_t log_length = 0;
  std::uint64_t log_offset = 0;
};

void build_header(std::uint8_t* b, const header& h) {
  std::memset(b, 0, 4096);
  std::memcpy(b, "head", 4);
  put64(b + 8, h.sequence);
  put_guid(b + 16, h.file_write);
  put_guid(b + 32, h.data_write);
  put_guid(b + 48, h.log);
  put16(b + 64, 0);
  put16(b + 66, 1);
  put32(b + 68, h.log_length);
  put64(b + 72, h.log_offset);
  seal(b, 4096);
}

// Reads both headers; which is current (0 or 1), -1 when neither is valid.
int read_headers(int fd, header& current) {
  int best = -1;
  for (int i = 0; i < 2; ++i) {
    std::vector<std::uint8_t> b(4096);
    if (read_at(fd, (64 + 64 * i) * KiB, b.data(), b.size()) != 0) continue;
    if (std::memcmp(b.data(), "head", 4) != 0 || !checksum_ok(b)) continue;
    header h;
    h.sequence = le64(b.data() + 8);
    h.file_write = get_guid(b.data() + 16);
    h.data_write = get_guid(b.data() + 32);
    h.log = get_guid(b.data() + 48);
    if (le16(b.data() + 66) != 1) continue;
    h.log_length = le32(b.data() + 68);
    h.log_offset = le64(b.data() + 72);
    if (best < 0 || h.sequence > current.sequence) {
      current = h;
      best = i;
    }
  }
  return best;
}

// Writes the header twice, the slot that is not current first, so that a
// crash at any instant leaves one valid header.
DWORD write_headers(int fd, header& h) {
  header now;
  int current = read_headers(fd, now);
  std::uint64_t sequence = current < 0 ? h.sequence : std::max(now.sequence, h.sequence);
  int slot = current == 0 ? 1 : 0;
  std::uint8_t b[4096];
  for (int round = 0; round < 2; ++round) {
    h.sequence = ++sequence;
    build_header(b, h);
    if (DWORD e = write_at(fd, (64 + 64 * slot) * KiB, b, sizeof b)) return e;
    if (DWORD e = sync_file(fd)) return e;
    slot ^= 1;
  }
  return ERROR_SUCCESS;
}

// A byte range of the file.
struct span {
  std::uint64_t at = 0, length = 0;
  std::uint64_t end() const { return at + length; }
};
bool overlaps(const span& a, const span& b) { return a.at < b.end() && b.at < a.end(); }

// What a log replay changes, kept in memory for a file that may not be
// written: reads of the file see it as if the log had been put in place.
class log_overlay {
 public:
  bool empty() const { return sectors_.empty() && zeros_.empty(); }
  void sector(std::uint64_t at, const std::uint8_t* bytes) { sectors_[at].assign(bytes, bytes + 4096); }
  void zero(std::uint64_t at, std::uint64_t length) {
    sectors_.erase(sectors_.lower_bound(at), sectors_.lower_bound(at + length));
    zeros_.push_back({at, length});
  }
  // Zeros first, then sectors: a sector logged after a zero range has
  // already removed the sectors it covers.
  void apply(std::uint64_t at, std::uint8_t* buffer, std::size_t length) const {
    const span want{at, length};
    for (const auto& z : zeros_) {
      if (!overlaps(want, z)) continue;
      std::uint64_t from = std::max(at, z.at), to = std::min(want.end(), z.end());
      std::memset(buffer + (from - at), 0, to - from);
    }
    for (auto it = sectors_.lower_bound(at >= 4096 ? at - 4095 : 0); it != sectors_.end() && it->first < want.end();
         ++it) {
      const span s{it->first, 4096};
      if (!overlaps(want, s)) continue;
      std::uint64_t from = std::max(at, s.at), to = std::min(want.end(), s.end());
      std::memcpy(buffer + (from - at), it->second.data() + (from - s.at), to - from);
    }
  }
  // Puts it in place, in the same order.
  DWORD write_to(int fd) const {
    for (const auto& z : zeros_)
      if (DWORD e = zero_range(fd, z.at, z.length)) return e;
    for (const auto& [at, bytes] : sectors_)
      if (DWORD e = write_at(fd, at, bytes.data(), bytes.size())) return e;
    return ERROR_SUCCESS;
  }

 private:
  std::map<std::uint64_t, std::vector<std::uint8_t>> sectors_;
  std::vector<span> zeros_;
};

struct log_entry {
  std::uint64_t offset = 0;  // inside the log
  std::uint32_t length = 0, tail = 0, count = 0;
  std::uint64_t sequence = 0, flushed = 0, last = 0;
};

std::uint64_t descriptor_sectors(std::uint32_t count) { return round_up(64 + 32ull * count, 4096) / 4096; }

// Reads log entries at offsets of the log, each offset once, checking each
// in pieces of at most 1 MiB. What all reads together may cost is bounded
// by a few times the log's size: a log whose entries claim more than that
// is damaged, not worth the time.
class log_scan {
 public:
  log_scan(int fd, const header& h) : fd_(fd), h_(h), budget_(4ull * h.log_length) {}
  bool exhausted() const { return exhausted_; }

  const std::optional<log_entry>& at(std::uint64_t offset) {
    auto it = seen_.find(offset);
    if (it != seen_.end()) return it->second;
    std::optional<log_entry> e;
    log_entry candidate;
    if (check(offset, candidate)) e = candidate;
    return seen_.emplace(offset, e).first->second;
  }

  DWORD descriptors(const log_entry& e, std::vector<std::uint8_t>& out) {
    out.resize(descriptor_sectors(e.count) * 4096);
    return read_at(fd_, h_.log_offset + e.offset, out.data(), out.size());
  }

 private:
  bool check(std::uint64_t at, log_entry& e) {
    std::uint8_t head[64];
    if (read_at(fd_, h_.log_offset + at, head, 64) != 0) return false;
    if (std::memcmp(head, "loge", 4) != 0) return false;
    const std::uint32_t length = le32(head + 8);
    if (length < 4096 || length % 4096 != 0 || length > h_.log_length - at) return false;
    if (!(get_guid(head + 32) == h_.log)) return false;
    e.offset = at;
    e.length = length;
    e.tail = le32(head + 12);
    e.sequence = le64(head + 16);
    e.count = le32(head + 24);
    e.flushed = le64(head + 48);
    e.last = le64(head + 56);
    if (e.tail >= h_.log_length || e.tail % 4096 != 0 || e.sequence == 0) return false;
    const std::uint64_t heads = descriptor_sectors(e.count);
    if (heads * 4096 > length) return false;
    if (spent_ + length > budget_) {
      exhausted_ = true;
      return false;
    }
    spent_ += length;
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(heads * 4096));
    if (read_at(fd_, h_.log_offset + at, piece.data(), piece.size()) != 0) return false;
    std::uint64_t data_sectors = 0;
    for (std::uint32_t i = 0; i < e.count; ++i) {
      const std::uint8_t* d = piece.data() + 64 + 32 * i;
      if (le64(d + 24) != e.sequence) return false;
      if (std::memcmp(d, "desc", 4) == 0)
        ++data_sectors;
      else if (std::memcmp(d, "zero", 4) != 0)
        return false;
    }
    if ((heads + data_sectors) * 4096 > length) return false;
    const std::uint32_t stored = le32(piece.data() + 4);
    put32(piece.data() + 4, 0);
    std::uint32_t crc = crc32c_update(0xFFFFFFFFu, piece.data(), piece.size());
    // The data sectors and whatever follows them, a piece at a time.
    piece.resize(MiB);
    for (std::uint64_t done = heads * 4096; done < length;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(MiB, length - done));
      if (read_at(fd_, h_.log_offset + at + done, piece.data(), n) != 0) return false;
      for (std::uint64_t s = done; s < done + n; s += 4096) {
        const std::uint64_t k = s / 4096 - heads;
        if (k >= data_sectors) break;
        const std::uint8_t* sector = piece.data() + (s - done);
        if (std::memcmp(sector, "data", 4) != 0) return false;
        if ((static_cast<std::uint64_t>(le32(sector + 4)) << 32 | le32(sector + 4092)) != e.sequence) return false;
      }
      crc = crc32c_update(crc, piece.data(), n);
      done += n;
    }
    return (crc ^ 0xFFFFFFFFu) == stored;
  }

  int fd_;
  const header& h_;
  std::uint64_t budget_, spent_ = 0;
  bool exhausted_ = false;
  std::map<std::uint64_t, std::optional<log_entry>> seen_;
};

// The present table entries of one read of the table, in order.
constexpr std::size_t table_piece = MiB;
// Table sectors one log entry changes at most: an entry of 65 sectors fits
// the smallest log (1 MiB).
constexpr std::size_t max_logged_sectors = 64;

class vhdx_layer : public image_layer {
 public:
  vhdx_layer(int fd, bool writable) : fd_(fd), writable_(writable) {}

  DWORD load() {
    std::uint8_t sig[8];
    if (DWORD e = read_at(fd_, 0, sig, 8)) return e == ERROR_FILE_CORRUPT ? ERROR_BAD_FORMAT : e;
    if (std::memcmp(sig, "vhdxfile", 8) != 0) return ERROR_BAD_FORMAT;
    if (read_headers(fd_, header_) < 0) return ERROR_FILE_CORRUPT;
    std::uint64_t size = 0;
    if (DWORD e = file_size(fd_, size)) return e;
    if (DWORD e = load_regions(size)) return e;
    if (DWORD e = replay_log(size)) return e;
    if (DWORD e = file_size(fd_, size)) return e;
    if (DWORD e = load_metadata(meta_.at, meta_.length)) return e;
    if (bat_entries() > bat_.length / 8) return ERROR_FILE_CORRUPT;
    if (DWORD e = check_table(size)) return e;
    if (DWORD e = finish_replay()) return e;
    if (DWORD e = reclaim_space(size)) return e;
    info_.device_id = DEVICE_VHDX;
    info_.physical_size = size;
    info_.subtype = has_parent_ ? SUBTYPE_DIFFERENCING : SUBTYPE_DYNAMIC;
    // Fixed: the file keeps every block allocated (a dynamic file whose
    // blocks all happen to be written is still dynamic).
    if (!has_parent_ && leave_allocated_) info_.subtype = SUBTYPE_FIXED;
    return ERROR_SUCCESS;
  }

  const file_info& info() const override { return info_; }
  bool writes_refused() const override { return write_refused_; }
  GUID linkage() const override { return header_.data_write; }
  // The parent's data write identifier changes with the parent's first
  // write: a parent written after this file was made no longer matches.
  DWORD check_parent(const image_layer& parent) const override {
    return parent.info().device_id == DEVICE_VHDX && parent.linkage() == info_.parent_identifier
               ? ERROR_SUCCESS
               : ERROR_VHD_CHILD_PARENT_ID_MISMATCH;
  }

  // Pieces of fully present blocks that follow each other in the file are
  // read together, in one read of the file.
  DWORD read(std::uint64_t offset, std::uint8_t* buffer, std::size_t length, parent_reader* parent) override {
    std::uint64_t run_at = 0;
    std::uint8_t* run_buffer = nullptr;
    std::size_t run_length = 0;
    auto read_run = [&]() -> DWORD {
      if (run_length == 0) return ERROR_SUCCESS;
      DWORD e = data_read(run_at, run_buffer, run_length);
      run_length = 0;
      return e;
    };
    DWORD e = for_each_block_piece(offset, buffer, length, block_size_,
                                   [&](std::uint64_t block, std::uint32_t in_block, std::uint8_t* bytes,
                                       std::size_t piece) -> DWORD {
                                     std::uint64_t entry;
                                     if (DWORD e = entry_of(payload_index(block), entry)) return e;
                                     if ((entry & 7) == BLOCK_FULLY_PRESENT) {
                                       const std::uint64_t at = (entry & ~0xFFFFFull) + in_block;
                                       if (run_length > 0 && run_at + run_length == at) {
                                         run_length += piece;
                                         return ERROR_SUCCESS;
                                       }
                                       if (DWORD e = read_run()) return e;
                                       run_at = at;
                                       run_buffer = bytes;
                                       run_length = piece;
                                       return ERROR_SUCCESS;
                                     }
                                     if (DWORD e = read_run()) return e;
                                     return read_block(block, in_block, bytes, piece, parent);
                                   });
    if (e) return e;
    return read_run();
  }

  DWORD write(std::uint64_t offset, const std::uint8_t* buffer, std::size_t length,
              parent_reader* parent) override {
    if (!writable_ || dead_) return ERROR_ACCESS_DENIED;
    if (write_refused_) return ERROR_FILE_CORRUPT;
    if (DWORD e = begin_writing()) return e;
    return for_each_block_piece(offset, buffer, length, block_size_,
                                [&](std::uint64_t block, std::uint32_t in_block, auto* bytes, std::size_t piece) {
                                  return write_block(block, in_block, bytes, piece, parent);
                                });
  }

  DWORD flush() override {
    if (dead_) return ERROR_ACCESS_DENIED;
    if (!writable_) return ERROR_SUCCESS;
    std::lock_guard<std::mutex> g(alloc_mutex_);
    return pending_.empty() ? sync_file(fd_) : commit_entries();
  }

  DWORD close() override {
    if (dead_ || !writable_) return ERROR_SUCCESS;
    std::lock_guard<std::mutex> g(alloc_mutex_);
    return pending_.empty() ? ERROR_SUCCESS : commit_entries();
  }

  DWORD allocated_ranges(std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) override {
    // The table as the file holds it: waiting entries are put in place first.
    if (writable_ && !dead_) {
      std::lock_guard<std::mutex> g(alloc_mutex_);
      if (!pending_.empty())
        if (DWORD e = commit_entries()) return e;
    }
    return scan_table([&](std::uint64_t index, std::uint64_t entry) -> DWORD {
      if (index % (chunk_ratio_ + 1) == chunk_ratio_) return ERROR_SUCCESS;  // a sector bitmap
      const std::uint64_t state = entry & 7;
      const bool held = state == BLOCK_FULLY_PRESENT || state == BLOCK_PARTIALLY_PRESENT ||
                        (has_parent_ && state == BLOCK_ZERO);
      const std::uint64_t block = index - index / (chunk_ratio_ + 1);
      if (!held || block >= blocks_) return ERROR_SUCCESS;
      const std::uint64_t start = block * block_size_;
      ranges.emplace_back(start, std::min<std::uint64_t>(block_size_, virtual_size_ - start));
      return ERROR_SUCCESS;
    });
  }

 private:
  // Reads of the file's own bytes, as the log left them.
  DWORD file_read(std::uint64_t at, void* buffer, std::size_t length) {
    if (DWORD e = read_at(fd_, at, buffer, length)) return e;
    if (!overlay_.empty()) overlay_.apply(at, static_cast<std::uint8_t*>(buffer), length);
    return ERROR_SUCCESS;
  }
  // The same for a block's data, whose holes are not read.
  DWORD data_read(std::uint64_t at, void* buffer, std::size_t length) {
    std::size_t done = 0;
    if (int e = read_data(fd_, at, buffer, length, done)) return win32_from_errno(e);
    if (done != length) return ERROR_FILE_CORRUPT;
    if (!overlay_.empty()) overlay_.apply(at, static_cast<std::uint8_t*>(buffer), length);
    return ERROR_SUCCESS;
  }

  // The region table, and where the log is: every region 1 MiB aligned,
  // past the headers, inside the file and clear of the others, whether or
  // not a log is pending (the first new block writes its entry there).
  DWORD load_regions(std::uint64_t size) {
    std::vector<std::uint8_t> r(64 * KiB);
    bool found = false;
    for (std::uint64_t at : {192 * KiB, 256 * KiB}) {
      if (read_at(fd_, at, r.data(), r.size()) != 0) continue;
      if (std::memcmp(r.data(), "regi", 4) == 0 && checksum_ok(r) && le32(r.data() + 8) <= 2047) {
        found = true;
        break;
      }
    }
    if (!found) return ERROR_FILE_CORRUPT;
    for (std::uint32_t i = 0; i < le32(r.data() + 8); ++i) {
      const std::uint8_t* e = r.data() + 16 + 32 * i;
      GUID id = get_guid(e);
      const span s{le64(e + 16), le32(e + 24)};
      if (id == bat_region)
        bat_ = s;
      else if (id == metadata_region)
        meta_ = s;
      else if (le32(e + 28) & 1)
        return ERROR_NOT_SUPPORTED;
    }
    log_ = {header_.log_offset, header_.log_length};
    auto inside = [&](const span& s) {
      return s.at >= MiB && s.at % MiB == 0 && s.length > 0 && s.at <= size && s.length <= size - s.at;
    };
    if (!inside(bat_) || !inside(meta_) || meta_.length > 16 * MiB) return ERROR_FILE_CORRUPT;
    if (!inside(log_) || log_.length % MiB != 0) return ERROR_FILE_CORRUPT;
    if (overlaps(bat_, meta_) || overlaps(log_, bat_) || overlaps(log_, meta_)) return ERROR_FILE_CORRUPT;
    data_start_ = round_up(std::max({log_.end(), bat_.end(), meta_.end()}), MiB);
    return ERROR_SUCCESS;
  }

  // Whether a range of the file is one of its own structures.
  bool in_structures(const span& s) const {
    return s.at < MiB || overlaps(s, log_) || overlaps(s, bat_) || overlaps(s, meta_);
  }

  // Finds the newest complete sequence of log entries and lays it over the
  // file in memory; every descriptor is checked first. Only once the whole
  // file has been checked as the log leaves it does a writable open put it
  // in place (finish_replay).
  DWORD replay_log(std::uint64_t size) {
    if (guid_is_zero(header_.log)) return ERROR_SUCCESS;
    log_scan scan(fd_, header_);
    std::vector<log_entry> best;
    for (std::uint64_t at = 0; at < header_.log_length; at += 4096) {
      const auto& head = scan.at(at);
      if (scan.exhausted()) return ERROR_FILE_CORRUPT;
      if (!head || (!best.empty() && head->sequence <= best.back().sequence)) continue;
      // Walk from its tail to it, each entry the next in sequence, never
      // more than the log holds.
      std::vector<log_entry> chain;
      std::uint64_t pos = head->tail, walked = 0;
      bool ok = false;
      while (walked < header_.log_length) {
        const auto& e = scan.at(pos);
        if (scan.exhausted()) return ERROR_FILE_CORRUPT;
        if (!e || (!chain.empty() && e->sequence != chain.back().sequence + 1)) break;
        chain.push_back(*e);
        walked += e->length;
        if (pos == head->offset) {
          ok = e->sequence == head->sequence;
          break;
        }
        pos = (pos + e->length) % header_.log_length;
      }
      if (ok) best = std::move(chain);
    }
    if (best.empty()) {
      // A log id without entries: nothing was left half done, and nothing
      // needs rewriting (the id stays, as every writer leaves it).
      return ERROR_SUCCESS;
    }
    struct change {
      bool zero;
      std::uint64_t target, length, data_at;
      std::uint8_t first[8], last[4];  // a logged sector's first 8 and last 4 bytes
    };
    std::vector<change> changes;
    for (const auto& e : best) {
      // The file must hold what the entry says it held; a replay never grows it.
      if (e.flushed > size || e.last > size) return ERROR_FILE_CORRUPT;
      std::vector<std::uint8_t> d;
      if (DWORD err = scan.descriptors(e, d)) return err;
      std::uint64_t k = 0;
      const std::uint64_t heads = descriptor_sectors(e.count);
      for (std::uint32_t i = 0; i < e.count; ++i) {
        const std::uint8_t* p = d.data() + 64 + 32 * i;
        change c;
        c.zero = std::memcmp(p, "zero", 4) == 0;
        c.target = le64(p + 16);
        c.length = c.zero ? le64(p + 8) : 4096;
        c.data_at = c.zero ? 0 : header_.log_offset + e.offset + (heads + k++) * 4096;
        std::memcpy(c.first, p + 8, 8);
        std::memcpy(c.last, p + 4, 4);
        const span s{c.target, c.length};
        if (c.target < MiB || c.target % 4096 != 0 || c.length == 0 || c.length % 4096 != 0 || c.target > size ||
            c.length > size - c.target || overlaps(s, log_))
          return ERROR_FILE_CORRUPT;
        // Zero ranges are for data: a structure changes a sector at a time.
        if (c.zero && in_structures(s)) return ERROR_FILE_CORRUPT;
        changes.push_back(c);
      }
    }
    std::uint8_t stored[4096], sector[4096];
    for (const auto& c : changes) {
      if (c.zero) {
        overlay_.zero(c.target, c.length);
        continue;
      }
      if (DWORD err = read_at(fd_, c.data_at, stored, sizeof stored)) return err;
      std::memcpy(sector + 8, stored + 8, 4084);
      std::memcpy(sector, c.first, 8);
      std::memcpy(sector + 4092, c.last, 4);
      overlay_.sector(c.target, sector);
    }
    retire_log_ = true;
    return ERROR_SUCCESS;
  }

  // An open for writing, after the log is in place, when no other writer
  // keeps the allocation lock (one that does may have new blocks whose
  // entries wait): the space past the regions and the last block any table
  // entry points to goes (entries this reader passes over count too; one
  // that points past the end keeps the file whole). It can only hold new
  // blocks of a writer killed before their entries were in place.
  DWORD reclaim_space(std::uint64_t& size) {
    // Nothing past what the table named when it was checked: no lock, and
    // no second reading of the table.
    if (!writable_ || write_refused_ || size <= std::max(data_start_, used_end_)) return ERROR_SUCCESS;
    if (!allocation_lock::try_take(fd_)) return ERROR_SUCCESS;
    struct unlock {
      int fd;
      ~unlock() { allocation_lock::release(fd); }
    } held{fd_};
    if (DWORD e = file_size(fd_, size)) return e;
    std::uint64_t end = data_start_;
    if (DWORD e = scan_table([&](std::uint64_t index, std::uint64_t entry) -> DWORD {
          if ((entry & ~0xFFFFFull) != 0) end = std::max(end, space_of(index, entry).end());
          return ERROR_SUCCESS;
        }))
      return e;
    if (size <= end) return ERROR_SUCCESS;
    if (::ftruncate(fd_, static_cast<off_t>(end)) != 0) return win32_from_errno(errno);
    size = end;
    return ERROR_SUCCESS;
  }

  // After every check passed on the file as the log leaves it: a writable
  // open puts the log in place and retires it.
  DWORD finish_replay() {
    if (!retire_log_ || !writable_ || write_refused_) return ERROR_SUCCESS;
    if (!overlay_.empty()) {
      if (DWORD e = overlay_.write_to(fd_)) return e;
      if (DWORD e = sync_file(fd_)) return e;
      overlay_ = log_overlay();
    }
    header_.log = GUID{};
    if (DWORD e = write_headers(fd_, header_)) return e;
    retire_log_ = false;
    return ERROR_SUCCESS;
  }
  DWORD load_metadata(std::uint64_t at, std::uint64_t length) {
    std::vector<std::uint8_t> m(length);
    if (DWORD e = file_read(at, m.data(), m.size())) return e;
    if (std::memcmp(m.data(), "metadata", 8) != 0) return ERROR_FILE_CORRUPT;
    std::uint16_t count = le16(m.data() + 10);
    if (count > 2047 || 32 + 32ull * count > length) return ERROR_FILE_CORRUPT;
    info_.parent_paths.clear();
    bool have_params = false, have_size = false, have_logical = false, have_physical = false;
    for (std::uint16_t i = 0; i < count; ++i) {
      const std::uint8_t* e = m.data() + 32 + 32 * i;
      GUID id = get_guid(e);
      std::uint32_t off = le32(e + 16), len = le32(e + 20), flags = le32(e + 24);
      if (len == 0) continue;
      if (off < 64 * KiB || off > length || len > length - off) return ERROR_FILE_CORRUPT;
      const std::uint8_t* v = m.data() + off;
      if (id == file_parameters_item && len >= 8) {
        block_size_ = le32(v);
        has_parent_ = le32(v + 4) & 2;
        leave_allocated_ = le32(v + 4) & 1;
        have_params = true;
      } else if (id == virtual_size_item && len >= 8) {
        virtual_size_ = le64(v);
        have_size = true;
      } else if (id == disk_id_item && len >= 16) {
        info_.identifier = get_guid(v);
      } else if (id == logical_sector_item && len >= 4) {
        info_.logical_sector_size = le32(v);
        have_logical = true;
      } else if (id == physical_sector_item && len >= 4) {
        info_.physical_sector_size = le32(v);
        have_physical = true;
      } else if (id == parent_locator_item) {
        if (DWORD err = load_locator(v, len)) return err;
      } else if (flags & 4) {
        return ERROR_NOT_SUPPORTED;
      }
    }
    if (!have_params || !have_size || !have_logical || !have_physical) return ERROR_FILE_CORRUPT;
    std::uint32_t lss = info_.logical_sector_size;
    if ((lss != 512 && lss != 4096) || (info_.physical_sector_size != 512 && info_.physical_sector_size != 4096))
      return ERROR_FILE_CORRUPT;
    if (!power_of_two(block_size_) || block_size_ < MiB || block_size_ > 256 * MiB) return ERROR_FILE_CORRUPT;
    if (virtual_size_ == 0 || virtual_size_ % lss != 0 || virtual_size_ > max_virtual_size) return ERROR_FILE_CORRUPT;
    info_.block_size = block_size_;
    info_.virtual_size = virtual_size_;
    chunk_ratio_ = ((1ull << 23) * lss) / block_size_;
    blocks_ = (virtual_size_ + block_size_ - 1) / block_size_;
    if (has_parent_ && guid_is_zero(info_.parent_identifier) && info_.parent_paths.empty()) return ERROR_FILE_CORRUPT;
    return ERROR_SUCCESS;
  }

  DWORD load_locator(const std::uint8_t* v, std::uint32_t len) {
    if (len < 20 || !(get_guid(v) == vhdx_locator_type)) return ERROR_NOT_SUPPORTED;
    std::uint16_t count = le16(v + 18);
    if (20 + 12ull * count > len) return ERROR_FILE_CORRUPT;
    std::wstring absolute, volume, relative;
    for (std::uint16_t i = 0; i < count; ++i) {
      const std::uint8_t* e = v + 20 + 12 * i;
      std::uint32_t ko = le32(e), vo = le32(e + 4);
      std::uint16_t kl = le16(e + 8), vl = le16(e + 10);
      if (ko > len || kl > len - ko || vo > len || vl > len - vo) return ERROR_FILE_CORRUPT;
      std::wstring key = utf16le_to_wide(v + ko, kl & ~1u), value = name_from_utf16le(v + vo, vl & ~1u);
      if (key == L"parent_linkage") {
        GUID g;
        if (parse_guid(value, g)) info_.parent_identifier = g;
      } else if (key == L"absolute_win32_path") {
        absolute = value;
      } else if (key == L"volume_path") {
        volume = value;
      } else if (key == L"relative_path") {
        relative = value;
      }
    }
    for (auto* p : {&absolute, &volume, &relative})
      if (!p->empty()) info_.parent_paths.push_back(*p);
    return ERROR_SUCCESS;
  }

  std::uint64_t bat_entries() const {
    if (has_parent_) {
      std::uint64_t chunks = (blocks_ + chunk_ratio_ - 1) / chunk_ratio_;
      return chunks * (chunk_ratio_ + 1);
    }
    return blocks_ + (blocks_ - 1) / chunk_ratio_;
  }
  std::uint64_t payload_index(std::uint64_t block) const { return block + block / chunk_ratio_; }
  std::uint64_t bitmap_index(std::uint64_t block) const {
    return block / chunk_ratio_ * (chunk_ratio_ + 1) + chunk_ratio_;
  }

  // Calls fn(index, entry) for every non-zero table entry, reading the table
  // a piece at a time and passing over the parts of it the file holds no
  // data for (an empty sparse table costs nothing).
  template <class Fn>
  DWORD scan_table(Fn&& fn) {
    const std::uint64_t entries = bat_entries();
    std::vector<std::uint8_t> raw(table_piece);
    for (std::uint64_t first = 0; first < entries; first += table_piece / 8) {
      const std::uint64_t count = std::min<std::uint64_t>(table_piece / 8, entries - first);
      const std::uint64_t at = bat_.at + 8 * first;
      if (overlay_.empty() && is_hole(fd_, at, 8 * count)) continue;
      if (DWORD e = file_read(at, raw.data(), static_cast<std::size_t>(8 * count))) return e;
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t entry = le64(raw.data() + 8 * i);
        if (entry == 0) continue;
        if (DWORD e = fn(first + i, entry)) return e;
      }
    }
    return ERROR_SUCCESS;
  }

  bool is_bitmap_index(std::uint64_t index) const { return index % (chunk_ratio_ + 1) == chunk_ratio_; }
  bool names_space(std::uint64_t index, std::uint64_t entry) const {
    const std::uint64_t state = entry & 7;
    return is_bitmap_index(index) ? state == BLOCK_FULLY_PRESENT && has_parent_
                                  : state == BLOCK_FULLY_PRESENT || state == BLOCK_PARTIALLY_PRESENT;
  }
  span space_of(std::uint64_t index, std::uint64_t entry) const {
    return {entry & ~0xFFFFFull, is_bitmap_index(index) ? MiB : block_size_};
  }

  // Every entry that names space must name its own: past the headers,
  // clear of the log, the metadata and the table, and of every other entry
  // (one sorted pass). A file that breaks this is refused; one whose blocks
  // run past its end (a file cut short) reads what it still holds but takes
  // no writes. Only entries inside the file are kept, so memory follows the
  // file's size, not the table's.
  DWORD check_table(std::uint64_t size) {
    std::vector<std::pair<span, std::uint64_t>> used;  // space, entry
    const std::uint64_t most = size / MiB + 1;
    DWORD e = scan_table([&](std::uint64_t index, std::uint64_t entry) -> DWORD {
      if (!names_space(index, entry)) return ERROR_SUCCESS;
      const span s = space_of(index, entry);
      if (in_structures(s)) return ERROR_FILE_CORRUPT;
      if (s.end() > size) {
        write_refused_ = true;
        return ERROR_SUCCESS;
      }
      if (used.size() >= most) return ERROR_FILE_CORRUPT;  // more blocks than the file has room for
      used.push_back({s, entry});
      used_end_ = std::max(used_end_, s.end());
      present_[index] = entry;
      return ERROR_SUCCESS;
    });
    if (e) return e;
    std::sort(used.begin(), used.end(), [](const auto& a, const auto& b) { return a.first.at < b.first.at; });
    for (std::size_t i = 1; i < used.size(); ++i)
      if (used[i].first.at < used[i - 1].first.end()) return ERROR_FILE_CORRUPT;
    return ERROR_SUCCESS;
  }

  // The entry: a known present one, else read from the file (another
  // process may have allocated the block since); a newly present entry is
  // checked against the file's structures before it is used.
  DWORD entry_of(std::uint64_t index, std::uint64_t& entry) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      auto it = present_.find(index);
      if (it != present_.end()) {
        entry = it->second;
        return ERROR_SUCCESS;
      }
    }
    std::uint8_t raw[8];
    if (DWORD e = file_read(bat_.at + 8 * index, raw, 8)) return e;
    entry = le64(raw);
    if (!names_space(index, entry)) return ERROR_SUCCESS;
    const span s = space_of(index, entry);
    std::uint64_t size = 0;
    if (DWORD e = file_size(fd_, size)) return e;
    if (in_structures(s) || s.end() > size) return ERROR_FILE_CORRUPT;
    std::lock_guard<std::mutex> g(mutex_);
    present_[index] = entry;
    return ERROR_SUCCESS;
  }

  bool reads_parent(std::uint64_t state) const {
    return has_parent_ && (state == BLOCK_NOT_PRESENT || state == BLOCK_UNDEFINED || state == BLOCK_UNMAPPED);
  }

  DWORD read_block(std::uint64_t block, std::uint32_t in_block, std::uint8_t* buffer, std::size_t length,
                   parent_reader* parent) {
    std::uint64_t disk_offset = block * block_size_ + in_block;
    std::uint64_t entry;
    if (DWORD e = entry_of(payload_index(block), entry)) return e;
    std::uint64_t state = entry & 7;
    const std::uint64_t at = entry & ~0xFFFFFull;
    if (state == BLOCK_FULLY_PRESENT) return data_read(at + in_block, buffer, length);
    if (state == BLOCK_PARTIALLY_PRESENT) {
      if (!has_parent_) return ERROR_FILE_CORRUPT;
      std::vector<std::uint8_t> bits;
      std::uint64_t first, bitmap_at;
      if (DWORD e = read_bits(block, in_block, length, bits, first, bitmap_at)) return e;
      std::uint32_t lss = info_.logical_sector_size;
      std::size_t done = 0;
      auto bit = [&](std::uint64_t s) { return (bits[(s - first) / 8 + 0] >> ((s - first) % 8)) & 1; };
      std::uint64_t sector0 = (block % chunk_ratio_) * (block_size_ / lss);
      while (done < length) {
        std::uint64_t s = sector0 + (in_block + done) / lss;
        bool present = bit(s);
        std::size_t run = std::min<std::size_t>(length - done, lss - (in_block + done) % lss);
        while (done + run < length && bit(sector0 + (in_block + done + run) / lss) == present)
          run = std::min<std::size_t>(length - done, run + lss);
        DWORD e = present ? data_read(at + in_block + done, buffer + done, run)
                          : parent->read_parent(disk_offset + done, buffer + done, run);
        if (e) return e;
        done += run;
      }
      return ERROR_SUCCESS;
    }
    if (reads_parent(state)) return parent->read_parent(disk_offset, buffer, length);
    std::memset(buffer, 0, length);
    return ERROR_SUCCESS;
  }

  // The bitmap bits of a range of a block, as bytes starting at the bit of
  // sector `first` (rounded down to a multiple of 8) of the chunk.
  DWORD read_bits(std::uint64_t block, std::uint32_t in_block, std::size_t length, std::vector<std::uint8_t>& bits,
                  std::uint64_t& first, std::uint64_t& bitmap_at) {
    std::uint64_t entry;
    if (DWORD e = entry_of(bitmap_index(block), entry)) return e;
    if ((entry & 7) != BLOCK_FULLY_PRESENT) return ERROR_FILE_CORRUPT;
    const std::uint64_t at = entry & ~0xFFFFFull;
    std::uint32_t lss = info_.logical_sector_size;
    std::uint64_t s0 = (block % chunk_ratio_) * (block_size_ / lss) + in_block / lss;
    std::uint64_t s1 = (block % chunk_ratio_) * (block_size_ / lss) + (in_block + length + lss - 1) / lss;
    first = s0 / 8 * 8;
    bits.resize((s1 - first + 7) / 8);
    bitmap_at = at;
    return file_read(at + first / 8, bits.data(), bits.size());
  }

  // The first write of this process: new write identifiers, so that
  // children of this file can tell it changed.
  DWORD begin_writing() {
    if (writing_) return ERROR_SUCCESS;
    std::lock_guard<std::mutex> g(alloc_mutex_);
    if (writing_) return ERROR_SUCCESS;
    allocation_lock file_lock(fd_, lock_kept_);
    if (read_headers(fd_, header_) < 0) return ERROR_FILE_CORRUPT;
    // Another process may have moved the log since this one checked it.
    if (header_.log_offset != log_.at || header_.log_length != log_.length) return ERROR_FILE_CORRUPT;
    header_.file_write = random_guid();
    header_.data_write = random_guid();
    if (guid_is_zero(header_.log)) header_.log = random_guid();
    if (DWORD e = write_headers(fd_, header_)) return e;
    writing_ = true;
    return ERROR_SUCCESS;
  }

  // Block data: runs of zeros stay holes, except in a fixed file, which
  // keeps its space.
  DWORD write_data(std::uint64_t at, const std::uint8_t* buffer, std::size_t length) {
    DWORD e = leave_allocated_ ? write_at(fd_, at, buffer, length) : write_sparse(fd_, at, buffer, length);
    // Every 16 MiB written, the disk is asked to start writing back what
    // waits (without waiting for it), so that a flush finds little left.
    const std::uint64_t before = written_.fetch_add(length);
    if (!e && (before + length) / (16 * MiB) != before / (16 * MiB))
      ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    return e;
  }

  DWORD write_block(std::uint64_t block, std::uint32_t in_block, const std::uint8_t* buffer, std::size_t length,
                    parent_reader* parent) {
    std::uint64_t index = payload_index(block);
    std::uint64_t entry;
    if (DWORD e = entry_of(index, entry)) return e;
    std::uint64_t state = entry & 7;
    if (state != BLOCK_FULLY_PRESENT && state != BLOCK_PARTIALLY_PRESENT) {
      // A block that reads zeros already stays as it is for zeros.
      if (!reads_parent(state) && all_zero(buffer, length)) return ERROR_SUCCESS;
      std::lock_guard<std::mutex> g(alloc_mutex_);
      allocation_lock file_lock(fd_, lock_kept_);
      if (DWORD e = entry_of(index, entry)) return e;
      state = entry & 7;
      if (state != BLOCK_FULLY_PRESENT && state != BLOCK_PARTIALLY_PRESENT) {
        if (DWORD e = allocate(block, state, in_block, buffer, length, parent)) return e;
        // The entry waits: the lock stays with this process until it is in place.
        if (!pending_.empty() && !lock_kept_) {
          file_lock.keep();
          lock_kept_ = true;
        }
        return ERROR_SUCCESS;
      }
    }
    const std::uint64_t at = entry & ~0xFFFFFull;
    if (DWORD e = write_data(at + in_block, buffer, length)) return e;
    if (state == BLOCK_FULLY_PRESENT) return ERROR_SUCCESS;
    // Partly present: the sectors written are now this file's.
    std::lock_guard<std::mutex> g(alloc_mutex_);
    allocation_lock file_lock(fd_, lock_kept_);
    std::vector<std::uint8_t> bits;
    std::uint64_t first, bitmap_at;
    if (DWORD e = read_bits(block, in_block, length, bits, first, bitmap_at)) return e;
    std::uint32_t lss = info_.logical_sector_size;
    std::uint64_t sector0 = (block % chunk_ratio_) * (block_size_ / lss);
    for (std::uint64_t s = sector0 + in_block / lss; s < sector0 + (in_block + length + lss - 1) / lss; ++s)
      bits[(s - first) / 8] |= static_cast<std::uint8_t>(1u << ((s - first) % 8));
    return write_at(fd_, bitmap_at + first / 8, bits.data(), bits.size());
  }

  // Under both locks: one new block past the end of the file and of its
  // structures, holding what the block read before (the parent's data, or
  // zeros, which need no copy: new space reads zeros) with the bytes
  // written; its table entry waits for the next commit (the data is flushed
  // before the entry is logged). Only the block written is given space.
  DWORD allocate(std::uint64_t block, std::uint64_t state, std::uint32_t in_block, const std::uint8_t* buffer,
                 std::size_t length, parent_reader* parent) {
    std::uint64_t size = 0;
    if (DWORD e = file_size(fd_, size)) return e;
    const std::uint64_t at = round_up(std::max(size, data_start_), MiB);
    const std::uint64_t file_end = at + block_size_;
    if (::ftruncate(fd_, static_cast<off_t>(file_end)) != 0) return win32_from_errno(errno);
    const std::uint64_t block_start = block * block_size_;
    const std::uint64_t block_length = std::min<std::uint64_t>(block_size_, virtual_size_ - block_start);
    const bool from_parent = reads_parent(state);
    if (from_parent) {
      // The parent's block a piece at a time, the bytes written laid over it.
      std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(block_length, 4 * MiB)));
      for (std::uint64_t done = 0; done < block_length;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), block_length - done));
        if (DWORD e = parent->read_parent(block_start + done, piece.data(), n)) return e;
        const std::uint64_t from = std::max<std::uint64_t>(done, in_block);
        const std::uint64_t to = std::min<std::uint64_t>(done + n, in_block + length);
        if (from < to) std::memcpy(piece.data() + (from - done), buffer + (from - in_block), to - from);
        if (DWORD e = write_data(at + done, piece.data(), n)) return e;
        done += n;
      }
    } else if (length > 0) {
      if (DWORD e = write_data(at + in_block, buffer, length)) return e;
    }
    const std::uint64_t index = payload_index(block), entry = at | BLOCK_FULLY_PRESENT;
    {
      std::lock_guard<std::mutex> g(mutex_);
      present_[index] = entry;
    }
    pending_[index] = entry;
    pending_sectors_.insert(table_sector(index));
    return pending_sectors_.size() >= max_logged_sectors ? commit_entries() : ERROR_SUCCESS;
  }

  std::uint64_t table_sector(std::uint64_t index) const { return bat_.at + (8 * index) / 4096 * 4096; }

  // Under alloc_mutex_: the waiting table entries into place through the
  // log, as one entry of every table sector they change (each sector as it
  // is in the file now, with the entries changed). The blocks' data is made
  // durable first, and the sectors in place before the entry is erased.
  DWORD commit_entries() {
    if (DWORD e = commit_logged()) {
      if (e == ERROR_OPERATION_ABORTED) {
        // Stopped as if killed: the lock goes as it would with the process.
        if (lock_kept_) allocation_lock::release(fd_);
        lock_kept_ = false;
      }
      return e;
    }
    pending_.clear();
    pending_sectors_.clear();
    if (lock_kept_) allocation_lock::release(fd_);
    lock_kept_ = false;
    return ERROR_SUCCESS;
  }

  DWORD commit_logged() {
    allocation_lock file_lock(fd_, lock_kept_);
    std::uint64_t file_end = 0;
    if (DWORD e = file_size(fd_, file_end)) return e;
    std::vector<std::uint64_t> sectors(pending_sectors_.begin(), pending_sectors_.end());
    std::vector<std::uint8_t> changed(sectors.size() * 4096);
    for (std::size_t i = 0; i < sectors.size(); ++i)
      if (DWORD e = read_at(fd_, sectors[i], changed.data() + 4096 * i, 4096)) return e;
    for (const auto& [index, entry] : pending_) {
      const std::size_t i = static_cast<std::size_t>(
          std::lower_bound(sectors.begin(), sectors.end(), table_sector(index)) - sectors.begin());
      put64(changed.data() + 4096 * i + (8 * index) % 4096, entry);
    }
    if (read_headers(fd_, header_) < 0) return ERROR_FILE_CORRUPT;
    if (header_.log_offset != log_.at || header_.log_length != log_.length) return ERROR_FILE_CORRUPT;
    if (guid_is_zero(header_.log)) {
      header_.log = random_guid();
      if (DWORD e = write_headers(fd_, header_)) return e;
    }
    // The blocks the entries name hold their data before the log names them.
    if (DWORD e = sync_file(fd_)) return e;
    const std::uint64_t heads = descriptor_sectors(static_cast<std::uint32_t>(sectors.size()));
    const std::uint64_t length = (heads + sectors.size()) * 4096;
    std::vector<std::uint8_t> log(static_cast<std::size_t>(length), 0);
    std::uint8_t* h = log.data();
    const std::uint64_t sequence = ++log_sequence_;
    std::memcpy(h, "loge", 4);
    put32(h + 8, static_cast<std::uint32_t>(length));
    put32(h + 12, 0);
    put64(h + 16, sequence);
    put32(h + 24, static_cast<std::uint32_t>(sectors.size()));
    put_guid(h + 32, header_.log);
    put64(h + 48, file_end);
    put64(h + 56, file_end);
    for (std::size_t i = 0; i < sectors.size(); ++i) {
      const std::uint8_t* sector = changed.data() + 4096 * i;
      std::uint8_t* d = h + 64 + 32 * i;
      std::memcpy(d, "desc", 4);
      std::memcpy(d + 4, sector + 4092, 4);
      std::memcpy(d + 8, sector, 8);
      put64(d + 16, sectors[i]);
      put64(d + 24, sequence);
      std::uint8_t* s = log.data() + (heads + i) * 4096;
      std::memcpy(s, "data", 4);
      put32(s + 4, static_cast<std::uint32_t>(sequence >> 32));
      std::memcpy(s + 8, sector + 8, 4084);
      put32(s + 4092, static_cast<std::uint32_t>(sequence));
    }
    seal(log.data(), log.size());
    if (DWORD e = write_at(fd_, header_.log_offset, log.data(), log.size())) return e;
    if (DWORD e = sync_file(fd_)) return e;
    if (take_stop_after_log_write()) {
      dead_ = true;
      return ERROR_OPERATION_ABORTED;
    }
    for (std::size_t i = 0; i < sectors.size(); ++i)
      if (DWORD e = write_at(fd_, sectors[i], changed.data() + 4096 * i, 4096)) return e;
    // The sectors are in place and durable before the log entry is erased
    // (a replay of it would only write the same sectors again).
    if (DWORD e = sync_file(fd_)) return e;
    std::uint8_t zeros[4096] = {};
    return write_at(fd_, header_.log_offset, zeros, sizeof zeros);
  }

  int fd_;
  bool writable_;
  bool dead_ = false;
  // The file may be read but not written: some of its blocks lie past its end.
  bool write_refused_ = false;
  header header_;
  file_info info_;
  span log_, bat_, meta_;
  std::uint64_t data_start_ = 0;  // where blocks may start: past every region
  std::uint64_t used_end_ = 0;    // past every block the table named at open
  std::uint64_t virtual_size_ = 0, chunk_ratio_ = 1, blocks_ = 0;
  std::uint32_t block_size_ = 0;
  bool has_parent_ = false;
  bool leave_allocated_ = false;  // the file parameters' "leave blocks allocated": a fixed file
  std::atomic<bool> writing_{false};
  bool retire_log_ = false;  // the log was read and may be put in place and retired
  std::uint64_t log_sequence_ = 0;
  log_overlay overlay_;
  std::mutex mutex_;        // present_
  std::mutex alloc_mutex_;  // allocations, bitmaps, headers, the waiting entries
  // Table entries of new blocks not yet in the file's table (also in
  // present_), the table sectors they change, and whether this descriptor
  // keeps the allocation lock meanwhile.
  std::map<std::uint64_t, std::uint64_t> pending_;
  std::set<std::uint64_t> pending_sectors_;
  bool lock_kept_ = false;
  std::atomic<std::uint64_t> written_{0};  // bytes of block data written, for the write-back
  // The table entries known to name space in the file (a block's data or a
  // chunk's sector bitmap), by index: the others are read from the file.
  std::unordered_map<std::uint64_t, std::uint64_t> present_;
};

void put_item(std::vector<std::uint8_t>& m, int slot, const GUID& id, std::uint32_t offset, std::uint32_t length,
              std::uint32_t flags) {
  std::uint8_t* e = m.data() + 32 + 32 * slot;
  put_guid(e, id);
  put32(e + 16, offset);
  put32(e + 20, length);
  put32(e + 24, flags);
}

}  // namespace

bool looks_like_vhdx(int fd) {
  std::uint8_t sig[8];
  return read_at(fd, 0, sig, 8) == 0 && std::memcmp(sig, "vhdxfile", 8) == 0;
}

DWORD open_vhdx(int fd, bool writable, std::unique_ptr<image_layer>& out) {
  auto layer = std::make_unique<vhdx_layer>(fd, writable);
  if (DWORD e = layer->load()) return e;
  out = std::move(layer);
  return ERROR_SUCCESS;
}

DWORD create_vhdx(int fd, const create_parameters& p, const parent_facts* parent) {
  std::uint32_t lss = p.logical_sector_size ? p.logical_sector_size : 512;
  std::uint32_t pss = p.physical_sector_size ? p.physical_sector_size : lss;
  std::uint64_t size = p.size;
  if (parent) {
    if (size == 0) size = parent->info.virtual_size;
    if (!p.logical_sector_size) lss = parent->info.logical_sector_size;
    if (!p.physical_sector_size) pss = parent->info.physical_sector_size;
  }
  std::uint32_t block = p.block_size ? p.block_size : parent ? default_differencing_block_size : default_block_size;
  if ((lss != 512 && lss != 4096) || (pss != 512 && pss != 4096)) return ERROR_INVALID_PARAMETER;
  if (!power_of_two(block) || block < MiB || block > 256 * MiB) return ERROR_INVALID_PARAMETER;
  if (size == 0 || size % lss != 0 || size > max_virtual_size) return ERROR_INVALID_PARAMETER;
  if (parent && size != parent->info.virtual_size) return ERROR_INVALID_PARAMETER;
  std::uint64_t chunk_ratio = ((1ull << 23) * lss) / block;
  std::uint64_t blocks = (size + block - 1) / block;
  std::uint64_t entries = parent ? (blocks + chunk_ratio - 1) / chunk_ratio * (chunk_ratio + 1)
                                 : blocks + (blocks - 1) / chunk_ratio;
  std::uint64_t bat_length = round_up(entries * 8, MiB);
  if (bat_length > 0xFFF00000ull) return ERROR_INVALID_PARAMETER;
  const std::uint64_t log_at = MiB, meta_at = 2 * MiB, bat_at = 3 * MiB;

  std::vector<std::uint8_t> start(meta_at + MiB, 0);  // up to the end of the metadata region
  std::memcpy(start.data(), "vhdxfile", 8);
  auto creator = wide_to_utf16le(L"Velmor");
  std::memcpy(start.data() + 8, creator.data(), creator.size());
  header h;
  h.sequence = 0;
  h.file_write = random_guid();
  h.data_write = random_guid();
  h.log_length = MiB;
  h.log_offset = log_at;
  for (int i = 0; i < 2; ++i) {
    h.sequence = static_cast<std::uint64_t>(i + 1);
    build_header(start.data() + (64 + 64 * i) * KiB, h);
  }
  for (int i = 0; i < 2; ++i) {
    std::uint8_t* r = start.data() + (192 + 64 * i) * KiB;
    std::memcpy(r, "regi", 4);
    put32(r + 8, 2);
    put_guid(r + 16, bat_region);
    put64(r + 32, bat_at);
    put32(r + 40, static_cast<std::uint32_t>(bat_length));
    put32(r + 44, 1);
    put_guid(r + 48, metadata_region);
    put64(r + 64, meta_at);
    put32(r + 72, static_cast<std::uint32_t>(MiB));
    put32(r + 76, 1);
    seal(r, 64 * KiB);
  }
  std::vector<std::uint8_t> m(MiB, 0);
  std::memcpy(m.data(), "metadata", 8);
  std::uint32_t at = 64 * KiB;
  int slot = 0;
  put32(m.data() + at, block);
  put32(m.data() + at + 4, parent ? 2u : p.fixed ? 1u : 0u);
  put_item(m, slot++, file_parameters_item, at, 8, 4);
  at += 8;
  put64(m.data() + at, size);
  put_item(m, slot++, virtual_size_item, at, 8, 6);
  at += 8;
  put_guid(m.data() + at, guid_is_zero(p.id) ? random_guid() : p.id);
  put_item(m, slot++, disk_id_item, at, 16, 6);
  at += 16;
  put32(m.data() + at, lss);
  put_item(m, slot++, logical_sector_item, at, 4, 6);
  at += 4;
  put32(m.data() + at, pss);
  put_item(m, slot++, physical_sector_item, at, 4, 6);
  at += 4;
  if (parent) {
    std::vector<std::pair<std::wstring, std::wstring>> pairs{{L"parent_linkage", guid_braced(parent->linkage)}};
    if (!parent->relative.empty()) pairs.emplace_back(L"relative_path", parent->relative);
    pairs.emplace_back(L"absolute_win32_path", parent->absolute);
    std::vector<std::uint8_t> item(20 + 12 * pairs.size(), 0);
    put_guid(item.data(), vhdx_locator_type);
    put16(item.data() + 18, static_cast<std::uint16_t>(pairs.size()));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      auto key = wide_to_utf16le(pairs[i].first), value = name_to_utf16le(pairs[i].second);
      if (value.size() > 0xFFFF) return ERROR_INVALID_PARAMETER;
      std::uint8_t* e = item.data() + 20 + 12 * i;
      put32(e, static_cast<std::uint32_t>(item.size()));
      put16(e + 8, static_cast<std::uint16_t>(key.size()));
      item.insert(item.end(), key.begin(), key.end());
      e = item.data() + 20 + 12 * i;
      put32(e + 4, static_cast<std::uint32_t>(item.size()));
      put16(e + 10, static_cast<std::uint16_t>(value.size()));
      item.insert(item.end(), value.begin(), value.end());
    }
    if (at + item.size() > MiB) return ERROR_INVALID_PARAMETER;
    std::memcpy(m.data() + at, item.data(), item.size());
    put_item(m, slot++, parent_locator_item, at, static_cast<std::uint32_t>(item.size()), 4);
  }
  put16(m.data() + 10, static_cast<std::uint16_t>(slot));
  std::memcpy(start.data() + meta_at, m.data(), m.size());
  (void)log_at;

  // The table is zeros (all absent) but for a fixed file; zeros are holes.
  std::uint64_t end = bat_at + bat_length;
  const bool fixed = p.fixed && !parent;
  if (fixed) end += blocks * block;
  if (::ftruncate(fd, static_cast<off_t>(end)) != 0) return win32_from_errno(errno);
  if (DWORD e = write_sparse(fd, 0, start.data(), start.size())) return e;
  if (fixed) {
    const std::uint64_t data_at = bat_at + bat_length;
    std::vector<std::uint8_t> piece(MiB);
    for (std::uint64_t first = 0; first < entries; first += MiB / 8) {
      const std::uint64_t count = std::min<std::uint64_t>(MiB / 8, entries - first);
      std::fill(piece.begin(), piece.end(), 0);
      for (std::uint64_t i = first; i < first + count; ++i) {
        if (i % (chunk_ratio + 1) == chunk_ratio) continue;  // a sector bitmap entry
        const std::uint64_t b = i - i / (chunk_ratio + 1);
        put64(piece.data() + 8 * (i - first), (data_at + b * block) | BLOCK_FULLY_PRESENT);
      }
      if (DWORD e = write_at(fd, bat_at + 8 * first, piece.data(), static_cast<std::size_t>(8 * count))) return e;
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace platform::vdisk
