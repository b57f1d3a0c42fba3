// Damaged hives for the tests, made from a sound one by patching its bytes
// where its own links say a key's records are: a key's subkey list made to
// lead back to the key, a list entry pointing outside the hive, counts far
// past what the lists hold, base-block and cell sizes that disagree with
// the file, value data elsewhere, a file cut short. The sound hive is
// written by hivexregedit.
#pragma once
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace velmor_test {

class hive_patch {
 public:
  explicit hive_patch(std::string bytes) : b_(std::move(bytes)) {}
  const std::string& bytes() const { return b_; }

  // The key record's cell offset (relative to the first hive bin, as the
  // hive's links are) at the backslash-separated path below the root; 0
  // when there is no such key.
  std::uint32_t key(const std::string& path) const {
    std::uint32_t nk = u32(0x24);
    std::size_t from = 0;
    while (nk && from < path.size()) {
      std::size_t end = path.find('\\', from);
      if (end == std::string::npos) end = path.size();
      const std::string part = path.substr(from, end - from);
      from = end + 1;
      if (part.empty()) continue;
      std::uint32_t found = 0;
      for (std::uint32_t child : children(nk))
        if (iequal(name(child), part)) found = child;
      nk = found;
    }
    return nk;
  }
  // Where in the bytes entry i of the key's subkey list keeps its offset.
  std::size_t subkey_entry(std::uint32_t nk, std::size_t i) const {
    const std::size_t list = data(u32(data(nk) + 0x1C));
    const std::string sig = b_.substr(list, 2);
    return list + 4 + (sig == "li" ? 4 : 8) * i;
  }
  void set_subkey_entry(std::uint32_t nk, std::size_t i, std::uint32_t to) { put32(subkey_entry(nk, i), to); }
  void set_subkey_count(std::uint32_t nk, std::uint32_t count) { put32(data(nk) + 0x14, count); }
  void set_value_count(std::uint32_t nk, std::uint32_t count) { put32(data(nk) + 0x24, count); }
  std::uint32_t parent(std::uint32_t nk) const { return u32(data(nk) + 0x10); }

  // The base block's fields: the root cell (0x24) and the size of the bins
  // (0x28). A field set keeps the block's checksum right, so that only the
  // field itself is wrong.
  std::uint32_t bins_size() const { return u32(0x28); }
  void set_base_field(std::size_t at, std::uint32_t v) {
    put32(at, v);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 0x1FC; i += 4) sum ^= u32(i);
    put32(0x1FC, sum);
  }
  // A cell's size field (negative while the cell is in use).
  std::int32_t cell_size(std::uint32_t cell) const { return static_cast<std::int32_t>(u32(4096 + std::size_t{cell})); }
  void set_cell_size(std::uint32_t cell, std::int32_t size) { put32(4096 + std::size_t{cell}, static_cast<std::uint32_t>(size)); }
  // The value record of that name of the key; 0 when there is none.
  std::uint32_t value(std::uint32_t nk, const std::string& wanted) const {
    const std::uint32_t count = u32(data(nk) + 0x24);
    if (count == 0) return 0;
    const std::size_t list = data(u32(data(nk) + 0x28));
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t vk = u32(list + 4 * std::size_t{i});
      const std::size_t at = data(vk);
      if (iequal(b_.substr(at + 0x14, u16(at + 2)), wanted)) return vk;
    }
    return 0;
  }
  // Where the value's data lies (its data longer than four bytes).
  void set_value_data(std::uint32_t vk, std::uint32_t to) { put32(data(vk) + 8, to); }
  void truncate(std::size_t size) { b_.resize(size); }

 private:
  // The byte where a cell's contents start (after its size).
  static std::size_t data(std::uint32_t cell) { return 4096 + std::size_t{cell} + 4; }
  std::uint32_t u32(std::size_t at) const {
    std::uint32_t v = 0;
    std::memcpy(&v, b_.data() + at, 4);
    return v;
  }
  std::uint16_t u16(std::size_t at) const {
    std::uint16_t v = 0;
    std::memcpy(&v, b_.data() + at, 2);
    return v;
  }
  void put32(std::size_t at, std::uint32_t v) { std::memcpy(&b_[at], &v, 4); }
  static bool iequal(const std::string& a, const std::string& c) {
    if (a.size() != c.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(c[i]))) return false;
    return true;
  }
  std::string name(std::uint32_t nk) const {
    const std::size_t at = data(nk);
    const std::size_t length = u16(at + 0x48);
    if (u16(at + 2) & 0x20) return b_.substr(at + 0x4C, length);
    std::string ascii;
    for (std::size_t i = 0; i + 1 < length; i += 2) ascii.push_back(b_[at + 0x4C + i]);
    return ascii;
  }
  std::vector<std::uint32_t> children(std::uint32_t nk) const {
    std::vector<std::uint32_t> out;
    if (u32(data(nk) + 0x14) == 0) return out;
    list_into(u32(data(nk) + 0x1C), out);
    return out;
  }
  void list_into(std::uint32_t cell, std::vector<std::uint32_t>& out) const {
    const std::size_t at = data(cell);
    const std::string sig = b_.substr(at, 2);
    const std::size_t count = u16(at + 2);
    for (std::size_t i = 0; i < count; ++i) {
      if (sig == "lf" || sig == "lh") out.push_back(u32(at + 4 + 8 * i));
      if (sig == "li") out.push_back(u32(at + 4 + 4 * i));
      if (sig == "ri") list_into(u32(at + 4 + 4 * i), out);
    }
  }

  std::string b_;
};

}  // namespace velmor_test
