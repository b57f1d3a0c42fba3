#include "common/image_format/counted_blocks.hpp"

#include <boost/crc.hpp>

namespace server {

namespace {

std::uint32_t crc32(const char* data, std::size_t size) {
  boost::crc_32_type crc;
  crc.process_bytes(data, size);
  return crc.checksum();
}

void put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t get(const char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

std::string counted_entry(std::uint64_t count) {
  std::string out;
  out.reserve(counted_entry_size);
  put(out, counted_blocks_tag, 4);
  put(out, count, 8);
  put(out, crc32(out.data(), out.size()), 4);
  return out;
}

counted_blocks read_counted_blocks(std::string_view bytes) {
  counted_blocks r;
  for (std::size_t at = 0; bytes.size() - at >= counted_entry_size; at += counted_entry_size) {
    const char* p = bytes.data() + at;
    if (get(p, 4) != counted_blocks_tag || get(p + 12, 4) != crc32(p, 12)) break;
    std::uint64_t count = get(p + 4, 8);
    if (r.any && count < r.count) break;
    r.any = true;
    r.count = count;
    r.whole = at + counted_entry_size;
  }
  return r;
}

}  // namespace server
