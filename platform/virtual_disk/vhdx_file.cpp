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
// Crash order: a new block's data is written and flushed first; the block
// table sector that points to it goes into the log, which is flushed, and
// only then into place; the log entry is erased after. An entry left by a
// crash is replayed when the file is next opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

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

std::uint32_t crc32c(const std::uint8_t* p, std::size_t n) {
  std::call_once(crc_once, [] {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      crc_table[i] = c;
    }
  });
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) c = crc_table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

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

struct log_entry {
  std::uint64_t offset = 0;  // inside the log
  std::uint32_t length = 0, tail = 0;
  std::uint64_t sequence = 0, flushed = 0, last = 0;
  std::vector<std::uint8_t> bytes;
};

// Reads and checks the entry at a log offset.
bool read_entry(int fd, const header& h, std::uint64_t at, log_entry& e) {
  std::uint8_t head[64];
  if (read_at(fd, h.log_offset + at, head, 64) != 0) return false;
  if (std::memcmp(head, "loge", 4) != 0) return false;
  std::uint32_t length = le32(head + 8);
  if (length < 4096 || length % 4096 != 0 || length > h.log_length - at) return false;
  if (!(get_guid(head + 32) == h.log)) return false;
  std::uint32_t count = le32(head + 24);
  std::uint64_t descriptor_sectors = round_up(64 + 32ull * count, 4096) / 4096;
  if (count > length / 32) return false;
  e.bytes.resize(length);
  if (read_at(fd, h.log_offset + at, e.bytes.data(), length) != 0) return false;
  if (!checksum_ok(e.bytes)) return false;
  e.offset = at;
  e.length = length;
  e.tail = le32(head + 12);
  e.sequence = le64(head + 16);
  e.flushed = le64(head + 48);
  e.last = le64(head + 56);
  std::uint64_t data_sectors = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* d = e.bytes.data() + 64 + 32 * i;
    if (le64(d + 24) != e.sequence) return false;
    if (std::memcmp(d, "desc", 4) == 0) {
      ++data_sectors;
    } else if (std::memcmp(d, "zero", 4) != 0) {
      return false;
    }
  }
  if ((descriptor_sectors + data_sectors) * 4096 > length) return false;
  std::uint64_t k = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* d = e.bytes.data() + 64 + 32 * i;
    if (std::memcmp(d, "desc", 4) != 0) continue;
    const std::uint8_t* s = e.bytes.data() + (descriptor_sectors + k++) * 4096;
    if (std::memcmp(s, "data", 4) != 0) return false;
    std::uint64_t seq = static_cast<std::uint64_t>(le32(s + 4)) << 32 | le32(s + 4092);
    if (seq != e.sequence) return false;
  }
  return e.tail < h.log_length && e.tail % 4096 == 0 && e.sequence != 0;
}

// Finds the newest complete sequence of entries and writes it into the
// file, then retires the log. Nothing to do when the log id is zero.
DWORD replay_log(int fd, bool writable, header& h) {
  if (guid_is_zero(h.log)) return ERROR_SUCCESS;
  if (h.log_length == 0 || h.log_length % MiB != 0 || h.log_offset % MiB != 0 || h.log_offset < MiB)
    return ERROR_FILE_CORRUPT;
  std::vector<log_entry> best;
  for (std::uint64_t at = 0; at < h.log_length; at += 4096) {
    log_entry head;
    if (!read_entry(fd, h, at, head)) continue;
    if (!best.empty() && head.sequence <= best.back().sequence) continue;
    // Walk from its tail to it, each entry the next in sequence.
    std::vector<log_entry> chain;
    std::uint64_t pos = head.tail;
    bool ok = false;
    for (int steps = 0; steps < 4096; ++steps) {
      log_entry e;
      if (!read_entry(fd, h, pos, e)) break;
      if (!chain.empty() && e.sequence != chain.back().sequence + 1) break;
      chain.push_back(std::move(e));
      if (pos == head.offset) {
        ok = chain.back().sequence == head.sequence;
        break;
      }
      pos = (pos + chain.back().length) % h.log_length;
    }
    if (ok) best = std::move(chain);
  }
  if (best.empty()) {
    // A log id without entries: nothing was left half done.
    if (!writable) return ERROR_SUCCESS;
    h.log = GUID{};
    return write_headers(fd, h);
  }
  if (!writable) return ERROR_ACCESS_DENIED;
  std::uint64_t size = 0;
  if (DWORD e = file_size(fd, size)) return e;
  std::uint64_t limit = std::max(size, best.back().last);
  if (limit > max_virtual_size * 2) return ERROR_FILE_CORRUPT;
  for (auto& e : best) {
    std::uint32_t count = le32(e.bytes.data() + 24);
    std::uint64_t descriptor_sectors = round_up(64 + 32ull * count, 4096) / 4096, k = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* d = e.bytes.data() + 64 + 32 * i;
      std::uint64_t target = le64(d + 16);
      // The log may only change what lies past the headers and region tables.
      if (target < MiB || target % 4096 != 0 || target > limit) return ERROR_FILE_CORRUPT;
      if (std::memcmp(d, "desc", 4) == 0) {
        std::uint8_t sector[4096];
        const std::uint8_t* s = e.bytes.data() + (descriptor_sectors + k++) * 4096;
        std::memcpy(sector, d + 8, 8);
        std::memcpy(sector + 8, s + 8, 4084);
        std::memcpy(sector + 4092, d + 4, 4);
        if (DWORD err = write_at(fd, target, sector, 4096)) return err;
      } else {
        std::uint64_t length = le64(d + 8);
        if (length % 4096 != 0 || length > limit - target) return ERROR_FILE_CORRUPT;
        std::vector<std::uint8_t> zeros(std::min<std::uint64_t>(length, MiB), 0);
        for (std::uint64_t done = 0; done < length; done += zeros.size())
          if (DWORD err = write_at(fd, target + done, zeros.data(), std::min<std::uint64_t>(zeros.size(), length - done)))
            return err;
      }
    }
  }
  if (size < best.back().last && ::ftruncate(fd, static_cast<off_t>(best.back().last)) != 0)
    return win32_from_errno(errno);
  if (DWORD e = sync_file(fd)) return e;
  h.log = GUID{};
  return write_headers(fd, h);
}

class vhdx_layer : public image_layer {
 public:
  vhdx_layer(int fd, bool writable) : fd_(fd), writable_(writable) {}

  DWORD load() {
    std::uint8_t sig[8];
    if (DWORD e = read_at(fd_, 0, sig, 8)) return e == ERROR_FILE_CORRUPT ? ERROR_BAD_FORMAT : e;
    if (std::memcmp(sig, "vhdxfile", 8) != 0) return ERROR_BAD_FORMAT;
    if (read_headers(fd_, header_) < 0) return ERROR_FILE_CORRUPT;
    if (DWORD e = replay_log(fd_, writable_, header_)) return e;
    std::uint64_t size = 0;
    if (DWORD e = file_size(fd_, size)) return e;
    // Region table: the first valid copy.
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
    std::uint64_t bat_at = 0, bat_length = 0, meta_at = 0, meta_length = 0;
    for (std::uint32_t i = 0; i < le32(r.data() + 8); ++i) {
      const std::uint8_t* e = r.data() + 16 + 32 * i;
      GUID id = get_guid(e);
      std::uint64_t at = le64(e + 16);
      std::uint32_t length = le32(e + 24);
      if (id == bat_region) {
        bat_at = at;
        bat_length = length;
      } else if (id == metadata_region) {
        meta_at = at;
        meta_length = length;
      } else if (le32(e + 28) & 1) {
        return ERROR_NOT_SUPPORTED;
      }
    }
    auto inside = [&](std::uint64_t at, std::uint64_t length) {
      return at >= MiB && at % MiB == 0 && length > 0 && at <= size && length <= size - at;
    };
    if (!inside(bat_at, bat_length) || !inside(meta_at, meta_length) || meta_length > 16 * MiB)
      return ERROR_FILE_CORRUPT;
    bat_at_ = bat_at;
    if (DWORD e = load_metadata(meta_at, meta_length)) return e;
    std::uint64_t entries = bat_entries();
    if (entries > bat_length / 8) return ERROR_FILE_CORRUPT;
    bat_.resize(entries);
    std::vector<std::uint8_t> raw(entries * 8);
    if (DWORD e = read_at(fd_, bat_at_, raw.data(), raw.size())) return e;
    for (std::uint64_t i = 0; i < entries; ++i) bat_[i] = le64(raw.data() + 8 * i);
    info_.device_id = DEVICE_VHDX;
    info_.physical_size = size;
    info_.subtype = has_parent_ ? SUBTYPE_DIFFERENCING : SUBTYPE_DYNAMIC;
    // Fixed: the file keeps every block allocated (a dynamic file whose
    // blocks all happen to be written is still dynamic).
    if (!has_parent_ && leave_allocated_) info_.subtype = SUBTYPE_FIXED;
    return ERROR_SUCCESS;
  }

  const file_info& info() const override { return info_; }
  GUID data_write_id() const { return header_.data_write; }

  DWORD read(std::uint64_t offset, std::uint8_t* buffer, std::size_t length, parent_reader* parent) override {
    return for_each_block_piece(offset, buffer, length, block_size_,
                                [&](std::uint64_t block, std::uint32_t in_block, auto* bytes, std::size_t piece) {
                                  return read_block(block, in_block, bytes, piece, parent);
                                });
  }

  DWORD write(std::uint64_t offset, const std::uint8_t* buffer, std::size_t length,
              parent_reader* parent) override {
    if (!writable_ || dead_) return ERROR_ACCESS_DENIED;
    if (DWORD e = begin_writing()) return e;
    return for_each_block_piece(offset, buffer, length, block_size_,
                                [&](std::uint64_t block, std::uint32_t in_block, auto* bytes, std::size_t piece) {
                                  return write_block(block, in_block, bytes, piece, parent);
                                });
  }

  DWORD flush() override { return dead_ ? ERROR_ACCESS_DENIED : sync_file(fd_); }

  DWORD allocated_ranges(std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) override {
    for (std::uint64_t b = 0; b < blocks_; ++b) {
      std::uint64_t e;
      if (DWORD err = entry_of(payload_index(b), e)) return err;
      std::uint64_t state = e & 7;
      bool held = state == BLOCK_FULLY_PRESENT || state == BLOCK_PARTIALLY_PRESENT ||
                  (has_parent_ && state == BLOCK_ZERO);
      if (!held) continue;
      std::uint64_t start = b * block_size_;
      ranges.emplace_back(start, std::min<std::uint64_t>(block_size_, virtual_size_ - start));
    }
    return ERROR_SUCCESS;
  }

 private:
  DWORD load_metadata(std::uint64_t at, std::uint64_t length) {
    std::vector<std::uint8_t> m(length);
    if (DWORD e = read_at(fd_, at, m.data(), m.size())) return e;
    if (std::memcmp(m.data(), "metadata", 8) != 0) return ERROR_FILE_CORRUPT;
    std::uint16_t count = le16(m.data() + 10);
    if (count > 2047 || 32 + 32ull * count > length) return ERROR_FILE_CORRUPT;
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
      std::wstring key = utf16le_to_wide(v + ko, kl & ~1u), value = utf16le_to_wide(v + vo, vl & ~1u);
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

  // The cached entry, read again from the file while the block holds no
  // data (another process may have allocated it since).
  DWORD entry_of(std::uint64_t index, std::uint64_t& entry) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      entry = bat_[index];
    }
    std::uint64_t state = entry & 7;
    if (state == BLOCK_FULLY_PRESENT || state == BLOCK_PARTIALLY_PRESENT) return ERROR_SUCCESS;
    std::uint8_t raw[8];
    if (DWORD e = read_at(fd_, bat_at_ + 8 * index, raw, 8)) return e;
    entry = le64(raw);
    std::lock_guard<std::mutex> g(mutex_);
    bat_[index] = entry;
    return ERROR_SUCCESS;
  }

  DWORD block_offset(std::uint64_t entry, std::uint64_t length, std::uint64_t& at) {
    at = entry & ~0xFFFFFull;
    std::uint64_t size = 0;
    if (DWORD e = file_size(fd_, size)) return e;
    if (at < MiB || at > size || length > size - at) return ERROR_FILE_CORRUPT;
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
    if (state == BLOCK_FULLY_PRESENT) {
      std::uint64_t at;
      if (DWORD e = block_offset(entry, block_size_, at)) return e;
      return read_at(fd_, at + in_block, buffer, length);
    }
    if (state == BLOCK_PARTIALLY_PRESENT) {
      if (!has_parent_) return ERROR_FILE_CORRUPT;
      std::uint64_t at;
      if (DWORD e = block_offset(entry, block_size_, at)) return e;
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
        DWORD e = present ? read_at(fd_, at + in_block + done, buffer + done, run)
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
    std::uint64_t at;
    if (DWORD e = block_offset(entry, MiB, at)) return e;
    std::uint32_t lss = info_.logical_sector_size;
    std::uint64_t s0 = (block % chunk_ratio_) * (block_size_ / lss) + in_block / lss;
    std::uint64_t s1 = (block % chunk_ratio_) * (block_size_ / lss) + (in_block + length + lss - 1) / lss;
    first = s0 / 8 * 8;
    bits.resize((s1 - first + 7) / 8);
    bitmap_at = at;
    return read_at(fd_, at + first / 8, bits.data(), bits.size());
  }

  // The first write of this process: new write identifiers, so that
  // children of this file can tell it changed.
  DWORD begin_writing() {
    std::lock_guard<std::mutex> g(alloc_mutex_);
    if (writing_) return ERROR_SUCCESS;
    allocation_lock file_lock(fd_);
    if (read_headers(fd_, header_) < 0) return ERROR_FILE_CORRUPT;
    header_.file_write = random_guid();
    header_.data_write = random_guid();
    if (guid_is_zero(header_.log)) header_.log = random_guid();
    if (DWORD e = write_headers(fd_, header_)) return e;
    writing_ = true;
    return ERROR_SUCCESS;
  }

  DWORD write_block(std::uint64_t block, std::uint32_t in_block, const std::uint8_t* buffer, std::size_t length,
                    parent_reader* parent) {
    std::uint64_t index = payload_index(block);
    std::uint64_t entry;
    if (DWORD e = entry_of(index, entry)) return e;
    std::uint64_t state = entry & 7;
    if (state != BLOCK_FULLY_PRESENT && state != BLOCK_PARTIALLY_PRESENT) {
      std::lock_guard<std::mutex> g(alloc_mutex_);
      allocation_lock file_lock(fd_);
      if (DWORD e = entry_of(index, entry)) return e;
      state = entry & 7;
      if (state != BLOCK_FULLY_PRESENT && state != BLOCK_PARTIALLY_PRESENT)
        return allocate(block, state, in_block, buffer, length, parent);
    }
    std::uint64_t at;
    if (DWORD e = block_offset(entry, block_size_, at)) return e;
    if (DWORD e = write_at(fd_, at + in_block, buffer, length)) return e;
    if (state == BLOCK_FULLY_PRESENT) return ERROR_SUCCESS;
    // Partly present: the sectors written are now this file's.
    std::lock_guard<std::mutex> g(alloc_mutex_);
    allocation_lock file_lock(fd_);
    std::vector<std::uint8_t> bits;
    std::uint64_t first, bitmap_at;
    if (DWORD e = read_bits(block, in_block, length, bits, first, bitmap_at)) return e;
    std::uint32_t lss = info_.logical_sector_size;
    std::uint64_t sector0 = (block % chunk_ratio_) * (block_size_ / lss);
    for (std::uint64_t s = sector0 + in_block / lss; s < sector0 + (in_block + length + lss - 1) / lss; ++s)
      bits[(s - first) / 8] |= static_cast<std::uint8_t>(1u << ((s - first) % 8));
    return write_at(fd_, bitmap_at + first / 8, bits.data(), bits.size());
  }

  // Under both locks: a whole new block at the end of the file, filled
  // with what the block read before (the parent's data, or zeros) and the
  // bytes written, then the table entry through the log. Blocks that read
  // zeros need no copy: the following ones of the same table sector that are
  // absent too are given their space in the same step (unwritten space of
  // the file reads zeros, as they do now), so that a stream of writes pays
  // for one log entry per batch rather than per block.
  DWORD allocate(std::uint64_t block, std::uint64_t state, std::uint32_t in_block, const std::uint8_t* buffer,
                 std::size_t length, parent_reader* parent) {
    std::uint64_t size = 0;
    if (DWORD e = file_size(fd_, size)) return e;
    std::uint64_t at = round_up(size, MiB);
    std::uint64_t block_start = block * block_size_;
    std::uint64_t block_length = std::min<std::uint64_t>(block_size_, virtual_size_ - block_start);
    const bool from_parent = reads_parent(state);
    if (from_parent) {
      std::vector<std::uint8_t> whole(block_length);
      if (DWORD e = parent->read_parent(block_start, whole.data(), whole.size())) return e;
      std::memcpy(whole.data() + in_block, buffer, length);
      if (DWORD e = write_at(fd_, at, whole.data(), whole.size())) return e;
    } else if (length > 0) {
      if (DWORD e = write_at(fd_, at + in_block, buffer, length)) return e;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> entries{{payload_index(block), at | BLOCK_FULLY_PRESENT}};
    const std::uint64_t sector = 8 * payload_index(block) / 4096;
    for (std::uint64_t next = block + 1; !from_parent && next < blocks_ && entries.size() < batch_blocks; ++next) {
      const std::uint64_t index = payload_index(next);
      std::uint64_t entry;
      if (8 * index / 4096 != sector || entry_of(index, entry) != 0) break;
      const std::uint64_t next_state = entry & 7;
      if (next_state == BLOCK_FULLY_PRESENT || next_state == BLOCK_PARTIALLY_PRESENT || reads_parent(next_state)) break;
      entries.push_back({index, (at + entries.size() * block_size_) | BLOCK_FULLY_PRESENT});
    }
    const std::uint64_t file_end = at + entries.size() * block_size_;
    if (::ftruncate(fd_, static_cast<off_t>(file_end)) != 0) return win32_from_errno(errno);
    // A copy of the parent must be on disk before an entry points at it; new
    // space reads zeros whether or not the bytes written reached the disk,
    // and the log's flush below carries them.
    if (from_parent)
      if (DWORD e = sync_file(fd_)) return e;
    return update_entries(entries, file_end);
  }

  // Changes table entries of one 4 KiB table sector through the log: the
  // sector as it is in the file now, with the entries changed.
  DWORD update_entries(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& entries, std::uint64_t file_end) {
    std::uint64_t sector_at = bat_at_ + (8 * entries.front().first) / 4096 * 4096;
    std::uint8_t sector[4096];
    if (DWORD e = read_at(fd_, sector_at, sector, 4096)) return e;
    for (const auto& [index, entry] : entries) put64(sector + (8 * index) % 4096, entry);
    if (read_headers(fd_, header_) < 0) return ERROR_FILE_CORRUPT;
    if (guid_is_zero(header_.log)) {
      header_.log = random_guid();
      if (DWORD e = write_headers(fd_, header_)) return e;
    }
    std::vector<std::uint8_t> log(8192, 0);
    std::uint8_t* h = log.data();
    std::memcpy(h, "loge", 4);
    put32(h + 8, 8192);
    put32(h + 12, 0);
    put64(h + 16, ++log_sequence_);
    put32(h + 24, 1);
    put_guid(h + 32, header_.log);
    put64(h + 48, file_end);
    put64(h + 56, file_end);
    std::uint8_t* d = h + 64;
    std::memcpy(d, "desc", 4);
    std::memcpy(d + 4, sector + 4092, 4);
    std::memcpy(d + 8, sector, 8);
    put64(d + 16, sector_at);
    put64(d + 24, log_sequence_);
    std::uint8_t* s = log.data() + 4096;
    std::memcpy(s, "data", 4);
    put32(s + 4, static_cast<std::uint32_t>(log_sequence_ >> 32));
    std::memcpy(s + 8, sector + 8, 4084);
    put32(s + 4092, static_cast<std::uint32_t>(log_sequence_));
    seal(log.data(), log.size());
    if (DWORD e = write_at(fd_, header_.log_offset, log.data(), log.size())) return e;
    if (DWORD e = sync_file(fd_)) return e;
    if (take_stop_after_log_write()) {
      dead_ = true;
      return ERROR_OPERATION_ABORTED;
    }
    if (DWORD e = write_at(fd_, sector_at, sector, 4096)) return e;
    // The entry is in place: the log entry is erased (a replay of it would
    // only write the same sector again).
    std::uint8_t zeros[4096] = {};
    if (DWORD e = write_at(fd_, header_.log_offset, zeros, sizeof zeros)) return e;
    std::lock_guard<std::mutex> g(mutex_);
    for (std::uint64_t i = 0; i < 512; ++i) {
      std::uint64_t k = (sector_at - bat_at_) / 8 + i;
      if (k < bat_.size()) bat_[k] = le64(sector + 8 * i);
    }
    return ERROR_SUCCESS;
  }

  int fd_;
  bool writable_;
  bool dead_ = false;
  header header_;
  file_info info_;
  std::uint64_t bat_at_ = 0, virtual_size_ = 0, chunk_ratio_ = 1, blocks_ = 0;
  std::uint32_t block_size_ = 0;
  // Blocks given their space together when a stream of writes reaches them.
  static constexpr std::size_t batch_blocks = 32;
  bool has_parent_ = false;
  bool leave_allocated_ = false;  // the file parameters' "leave blocks allocated": a fixed file
  bool writing_ = false;
  std::uint64_t log_sequence_ = 0;
  std::mutex mutex_;        // bat_
  std::mutex alloc_mutex_;  // allocations, bitmaps, headers
  std::vector<std::uint64_t> bat_;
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

GUID vhdx_data_write_id(const image_layer& layer) {
  auto* v = dynamic_cast<const vhdx_layer*>(&layer);
  return v ? v->data_write_id() : GUID{};
}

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
    if (!parent->relative.empty()) pairs.emplace_back(L"relative_path", parent->relative.wstring());
    pairs.emplace_back(L"absolute_win32_path", parent->absolute.wstring());
    std::vector<std::uint8_t> item(20 + 12 * pairs.size(), 0);
    put_guid(item.data(), vhdx_locator_type);
    put16(item.data() + 18, static_cast<std::uint16_t>(pairs.size()));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      auto key = wide_to_utf16le(pairs[i].first), value = wide_to_utf16le(pairs[i].second);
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

  std::vector<std::uint8_t> bat(bat_length, 0);
  std::uint64_t end = bat_at + bat_length;
  if (p.fixed && !parent) {
    std::uint64_t data_at = end;
    for (std::uint64_t b = 0; b < blocks; ++b)
      put64(bat.data() + 8 * (b + b / chunk_ratio), (data_at + b * block) | BLOCK_FULLY_PRESENT);
    end = data_at + blocks * block;
  }
  if (DWORD e = write_at(fd, 0, start.data(), start.size())) return e;
  if (DWORD e = write_at(fd, bat_at, bat.data(), bat.size())) return e;
  if (::ftruncate(fd, static_cast<off_t>(end)) != 0) return win32_from_errno(errno);
  return ERROR_SUCCESS;
}

}  // namespace platform::vdisk
