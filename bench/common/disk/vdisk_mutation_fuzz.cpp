// Mutation fuzzer of the VHD and VHDX code, run by hand (no part of the test
// run), best under the address sanitizer:
//
//   vdisk_mutation_fuzz [variants] [seed]
//
// Seeds are small files this code writes (dynamic, fixed and differencing,
// both formats) and, where qemu-img is found, files qemu-img writes. Each
// variant is a seed with a few of its structure bytes changed (flipped bits,
// fields set to edge values, copied ranges, a cut end); a child process gets
// its information, opens it for reading (the file must stay unchanged),
// reads the whole disk, opens it for writing, writes, flushes, and merges a
// differencing file into a copy of its parent. A child that ends by a signal
// or a sanitizer's report, or takes longer than 20 s, is a finding; its
// variant is kept in the work folder. Folder: VELMOR_FUZZ_DIR, else the
// temporary folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/virtual_disk/virtual_disk_file.hpp"

namespace {

namespace fs = std::filesystem;
namespace vd = platform::vdisk;
constexpr std::uint64_t MiB = 1ull << 20;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct seed {
  fs::path file;
  fs::path parent;  // a differencing file's parent, beside it
};

void fill(const fs::path& file, std::uint64_t at, std::size_t length, std::uint32_t value) {
  std::shared_ptr<vd::disk_file> f;
  if (vd::disk_file::open(file, true, f)) return;
  std::mt19937 rng(value);
  std::string d(length, '\0');
  for (std::size_t i = 0; i < d.size(); i += 4) d[i] = static_cast<char>(rng());
  f->write(at, d.data(), d.size());
  f->flush();
}

std::vector<seed> make_seeds(const fs::path& dir) {
  std::vector<seed> seeds;
  for (const char* ext : {".vhd", ".vhdx"}) {
    for (int kind = 0; kind < 3; ++kind) {
      const fs::path base = dir / (std::string("seed-base") + std::to_string(kind) + ext);
      vd::create_parameters p;
      p.size = 6 * MiB;
      p.block_size = MiB;
      p.fixed = kind == 1;
      if (vd::create(base, p)) continue;
      fill(base, MiB / 2, 3 * MiB, 7 + kind);
      if (kind < 2) {
        seeds.push_back({base, {}});
        continue;
      }
      const fs::path child = dir / (std::string("seed-child") + ext);
      vd::create_parameters c;
      c.parent = base;
      if (vd::create(child, c)) continue;
      fill(child, 2 * MiB + 4096, 8192, 99);
      seeds.push_back({child, base});
    }
  }
  if (std::system("qemu-img --version >/dev/null 2>&1") == 0) {
    for (auto [format, options, name] : {std::tuple{"vpc", "subformat=dynamic", "seed-qemu.vhd"},
                                         std::tuple{"vhdx", "subformat=dynamic,block_size=1M", "seed-qemu.vhdx"}}) {
      const fs::path f = dir / name;
      const std::string cmd = std::string("qemu-img create -q -f ") + format + " -o " + options + " '" + f.string() +
                              "' 6M && qemu-io -f " + format + " -c 'write -P 0x5a 1M 1M' '" + f.string() +
                              "' >/dev/null";
      if (std::system(cmd.c_str()) == 0) seeds.push_back({f, {}});
    }
  }
  return seeds;
}

// Offsets worth changing: where the formats keep their structures.
std::uint64_t structure_offset(std::mt19937_64& rng, std::uint64_t size, bool vhdx) {
  if (vhdx) {
    static const std::uint64_t starts[] = {0, 64 << 10, 128 << 10, 192 << 10, 256 << 10, MiB, 2 * MiB, 3 * MiB};
    const std::uint64_t at = starts[rng() % 8] + (rng() % 2 ? rng() % 512 : rng() % 65536);
    return at % size;
  }
  switch (rng() % 4) {
    case 0: return rng() % 512;                                  // the footer's copy
    case 1: return 512 + rng() % 1024;                            // the dynamic header
    case 2: return (1536 + rng() % 4096) % size;                  // the table and locators
    default: return size - 1 - rng() % std::min<std::uint64_t>(size, 512);  // the footer
  }
}

std::string mutate(std::string bytes, std::mt19937_64& rng, bool vhdx) {
  const int changes = 1 + static_cast<int>(rng() % 4);
  for (int c = 0; c < changes && !bytes.empty(); ++c) {
    const std::uint64_t at = structure_offset(rng, bytes.size(), vhdx);
    switch (rng() % 6) {
      case 0: bytes[at] = static_cast<char>(bytes[at] ^ (1 << (rng() % 8))); break;
      case 1: bytes[at] = static_cast<char>(rng()); break;
      case 2: {
        // A field set to an edge value.
        static const std::uint64_t edges[] = {0, 1, 0x7FFFFFFF, 0xFFFFFFFF, 0x80000000, ~0ull, 1ull << 40, 4096};
        const std::uint64_t v = edges[rng() % 8];
        const std::size_t width = rng() % 2 ? 4 : 8;
        for (std::size_t k = 0; k < width && at + k < bytes.size(); ++k)
          bytes[at + k] = static_cast<char>(v >> (8 * (rng() % 2 ? k : width - 1 - k)));
        break;
      }
      case 3: {
        // A range copied over another.
        const std::uint64_t from = structure_offset(rng, bytes.size(), vhdx);
        const std::size_t n = std::min<std::size_t>({64, bytes.size() - at, bytes.size() - from});
        std::memmove(bytes.data() + at, bytes.data() + from, n);
        break;
      }
      case 4:
        if (rng() % 4 == 0) bytes.resize(bytes.size() - std::min<std::uint64_t>(bytes.size(), rng() % (2 * MiB)));
        break;
      default:
        // A UTF-16 unit of a name turned into a non-ASCII letter, a lone
        // surrogate or a NUL.
        if (at + 1 < bytes.size()) {
          static const std::uint16_t units[] = {0x00EB, 0xD800, 0xDC00, 0x0000, 0x4E2D, 0xFFFF};
          const std::uint16_t u = units[rng() % 6];
          bytes[at] = static_cast<char>(vhdx ? u & 0xFF : u >> 8);
          bytes[at + 1] = static_cast<char>(vhdx ? u >> 8 : u & 0xFF);
        }
    }
  }
  return bytes;
}

// In the child: every call, each answering an error code or success.
[[noreturn]] void exercise(const fs::path& file, const fs::path& parent_copy) {
  vd::file_info info;
  vd::get_info(file, info);
  const std::string before = read_all(file);
  {
    std::shared_ptr<vd::disk_file> f;
    if (vd::disk_file::open(file, false, f) == 0) {
      std::vector<char> buffer(MiB);
      const std::uint64_t size = std::min<std::uint64_t>(f->info().virtual_size, 64 * MiB);
      for (std::uint64_t at = 0; at < size; at += buffer.size()) {
        std::size_t done = 0;
        if (f->read(at, buffer.data(), buffer.size(), done)) break;
      }
      char sector[512] = {1};
      if (f->write(0, sector, sizeof sector) == 0) _exit(11);  // written through a read-only handle
    }
  }
  if (read_all(file) != before) _exit(12);  // a read-only open changed the file
  {
    std::shared_ptr<vd::disk_file> f;
    if (vd::disk_file::open(file, true, f) == 0) {
      std::string d(70000, 'w');
      const std::uint64_t size = f->info().virtual_size;
      const std::uint64_t last = size > d.size() ? size - d.size() : 0;
      for (std::uint64_t at : {std::uint64_t{0}, size / 3, last}) f->write(at, d.data(), d.size());
      f->flush();
    }
  }
  if (!parent_copy.empty()) vd::merge_into_parent(file);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int variants = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::uint64_t seed_value = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  const char* root = std::getenv("VELMOR_FUZZ_DIR");
  const fs::path dir = fs::path(root ? root : fs::temp_directory_path().string()) /
                       ("vdisk-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto seeds = make_seeds(dir);
  if (seeds.empty()) {
    std::fprintf(stderr, "no seeds\n");
    return 2;
  }
  std::mt19937_64 rng(seed_value);
  int findings = 0, refused = 0;
  for (int v = 0; v < variants; ++v) {
    const seed& s = seeds[rng() % seeds.size()];
    const bool vhdx = s.file.extension() == ".vhdx";
    const fs::path work = dir / ("work-" + std::to_string(v));
    fs::create_directories(work);
    const fs::path file = work / s.file.filename();
    write_all(file, mutate(read_all(s.file), rng, vhdx));
    fs::path parent_copy;
    if (!s.parent.empty()) {
      parent_copy = work / s.parent.filename();
      fs::copy_file(s.parent, parent_copy);
      // The child names its parent by its absolute path too: the copy
      // beside it is found by the relative one.
    }
    vd::file_info probe;
    if (vd::get_info(file, probe) != 0) ++refused;
    const pid_t child = ::fork();
    if (child == 0) exercise(file, parent_copy);
    int status = 0;
    bool hung = true;
    for (int waited = 0; waited < 2000; ++waited) {
      if (::waitpid(child, &status, WNOHANG) == child) {
        hung = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (hung) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    const bool bad = hung || WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
    if (bad) {
      ++findings;
      std::printf("variant %d (%s): %s %d, kept in %s\n", v, s.file.filename().c_str(),
                  hung ? "hung" : WIFSIGNALED(status) ? "signal" : "exit", hung ? 0
                  : WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status), work.c_str());
    } else {
      fs::remove_all(work);
    }
  }
  std::printf("%d variants, %d refused by get_info, %d findings\n", variants, refused, findings);
  if (findings == 0) fs::remove_all(dir);
  return findings == 0 ? 0 : 1;
}
