#include "platform/registry/hive_template.hpp"

#include <cstring>
#include <fstream>

namespace platform::hive_template {

namespace {

void put16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(std::string& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// 2020-01-01 as a FILETIME count, so that the bytes do not depend on the clock.
constexpr std::uint64_t fixed_time = 132223104000000000ull;

constexpr std::size_t bin = 0x1000;
constexpr std::uint32_t root_cell = 0x20;
constexpr std::uint32_t sk_cell = 0x78;
constexpr std::uint32_t free_cell = 0xE0;

}  // namespace

std::uint32_t base_block_checksum(const unsigned char* block) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 508; i += 4) {
    std::uint32_t v;
    std::memcpy(&v, block + i, 4);
    sum ^= v;
  }
  return sum;
}

std::string bytes(const std::string& root_name) {
  std::string name = root_name.substr(0, 255);
  std::string b(size, '\0');
  // Base block.
  std::memcpy(&b[0], "regf", 4);
  put32(b, 0x04, 1);
  put32(b, 0x08, 1);
  put64(b, 0x0C, fixed_time);
  put32(b, 0x14, 1);
  put32(b, 0x18, 3);
  put32(b, 0x1C, 0);
  put32(b, 0x20, 1);
  put32(b, 0x24, root_cell);
  put32(b, 0x28, 0x1000);
  put32(b, 0x2C, 1);
  put32(b, 0x1FC, base_block_checksum(reinterpret_cast<const unsigned char*>(b.data())));

  // Bin header.
  std::memcpy(&b[bin], "hbin", 4);
  put32(b, bin + 0x04, 0);
  put32(b, bin + 0x08, 0x1000);
  put64(b, bin + 0x14, fixed_time);

  // Root key.
  std::size_t nk = bin + root_cell;
  put32(b, nk, static_cast<std::uint32_t>(-static_cast<std::int32_t>(sk_cell - root_cell)));
  std::memcpy(&b[nk + 4], "nk", 2);
  put16(b, nk + 0x06, 0x2C);  // hive entry, no delete, compressed name
  put64(b, nk + 0x08, fixed_time);
  put32(b, nk + 0x14, 0xFFFFFFFF);  // parent: none
  put32(b, nk + 0x18, 0);           // subkeys
  put32(b, nk + 0x1C, 0);           // volatile subkeys
  put32(b, nk + 0x20, 0xFFFFFFFF);  // subkey list
  put32(b, nk + 0x24, 0xFFFFFFFF);  // volatile subkey list
  put32(b, nk + 0x28, 0);           // values
  put32(b, nk + 0x2C, 0xFFFFFFFF);  // value list
  put32(b, nk + 0x30, sk_cell);     // security
  put32(b, nk + 0x34, 0xFFFFFFFF);  // class name
  put16(b, nk + 0x4C, static_cast<std::uint16_t>(name.size()));
  std::memcpy(&b[nk + 0x50], name.data(), std::min<std::size_t>(name.size(), sk_cell - root_cell - 0x50));

  // Security cell with a self-relative descriptor.
  static const unsigned char descriptor[] = {
      1, 0, 0x04, 0x80, 20, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0, 48, 0, 0, 0,  // header
      1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0,                  // S-1-5-32-544
      1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0,                                  // S-1-5-18
      2, 0, 28, 0, 1, 0, 0, 0,                                              // ACL, one entry
      0, 0x03, 20, 0, 0x3F, 0, 0x0F, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,  // allow Everyone
  };
  std::size_t sk = bin + sk_cell;
  put32(b, sk, static_cast<std::uint32_t>(-static_cast<std::int32_t>(free_cell - sk_cell)));
  std::memcpy(&b[sk + 4], "sk", 2);
  put32(b, sk + 0x08, sk_cell);
  put32(b, sk + 0x0C, sk_cell);
  put32(b, sk + 0x10, 1);
  put32(b, sk + 0x14, sizeof descriptor);
  std::memcpy(&b[sk + 0x18], descriptor, sizeof descriptor);

  // The rest of the bin is free.
  put32(b, bin + free_cell, 0x1000 - free_cell);
  return b;
}

bool write(const std::filesystem::path& file, const std::string& root_name) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::string b = bytes(root_name);
  out.write(b.data(), static_cast<std::streamsize>(b.size()));
  out.close();
  return static_cast<bool>(out);
}

}  // namespace platform::hive_template
