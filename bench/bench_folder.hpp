// What the disk benchmarks share: their size (VELMOR_BENCH_BYTES, default
// 2 GiB, in whole pieces of a size) and their folder (VELMOR_BENCH_DIR, else
// the temporary folder), which goes with the process since it holds several
// GiB.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace bench {

inline std::uint64_t bench_bytes(std::uint64_t piece) {
  const char* v = std::getenv("VELMOR_BENCH_BYTES");
  std::uint64_t n = v ? std::strtoull(v, nullptr, 10) : (2048ull << 20);
  return std::max<std::uint64_t>(piece, n / piece * piece);
}

// The folder "velmor-<name>-<pid>", made empty at the first call.
inline std::filesystem::path bench_root(const std::string& name) {
  struct remover {
    std::filesystem::path root;
    ~remover() {
      std::error_code ec;
      if (!root.empty()) std::filesystem::remove_all(root, ec);
    }
  };
  static remover gone;
  static std::filesystem::path root = [&] {
    const char* base = std::getenv("VELMOR_BENCH_DIR");
    std::filesystem::path p = (base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
                              ("velmor-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    gone.root = p;
    return p;
  }();
  return root;
}

}  // namespace bench
