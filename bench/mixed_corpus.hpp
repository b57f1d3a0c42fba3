// Data shaped like a used file system, for the benchmarks: text,
// incompressible content and zeroed space in 64 KiB pieces (four, three and
// three of every ten). The seed and the first piece's number vary the bytes.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

inline std::string mixed_corpus(std::size_t size, std::uint32_t seed = 2463534242u, std::size_t first_piece = 0) {
  std::string out;
  out.reserve(size);
  std::uint32_t x = seed == 0 ? 1 : seed;
  std::size_t piece = first_piece;
  while (out.size() < size) {
    std::size_t n = std::min<std::size_t>(65536, size - out.size());
    switch (piece++ % 10) {
      case 0: case 1: case 2: case 3:
        for (std::size_t i = 0; i < n; ++i) out.push_back("name=value; path=/usr/lib/x86_64 0123\n"[(i * 7 + piece) % 38]);
        break;
      case 4: case 5: case 6:
        for (std::size_t i = 0; i < n; ++i) {
          x ^= x << 13, x ^= x >> 17, x ^= x << 5;
          out.push_back(static_cast<char>(x));
        }
        break;
      default:
        out.append(n, '\0');
    }
  }
  return out;
}

}  // namespace bench
