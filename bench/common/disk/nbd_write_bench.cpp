// Mixed data written into a qemu-nbd export of a sparse file, in one run,
// two ways on the same export and the same bytes:
//   nbd_qemu_img_convert  qemu-img convert -n of the raw bytes into the export
//                     (qemu's own client): the baseline
//   nbd_rw_write      the same bytes through nbd_rw, four clones at once in
//                     8 MiB calls read from the same file, each clone
//                     flushed, then the first; "of_qemu" is its throughput
//                     over a qemu-img run made just before it
// The export's file is compared with the bytes after each run ("equal" 1).
// Size: VELMOR_BENCH_BYTES (default 2 GiB); folder: VELMOR_BENCH_DIR, else
// the temporary folder. Target: nbd_rw_write at 70% or more of
// nbd_qemu_img_convert.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "bench/bench_folder.hpp"
#include "bench/mixed_corpus.hpp"
#include "common/disk/nbd_rw.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t piece = 8 << 20;

fs::path root() { return bench::bench_root("nbd"); }
std::uint64_t total() { return bench::bench_bytes(piece); }

fs::path raw_bytes() {
  static fs::path raw = [] {
    fs::path p = root() / "raw.img";
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    for (std::uint64_t i = 0; i < total() / piece; ++i) {
      std::string d = bench::mixed_corpus(piece, 2463534242u ^ static_cast<std::uint32_t>(i * 2654435761u), i * 128);
      out.write(d.data(), static_cast<std::streamsize>(d.size()));
    }
    return p;
  }();
  return raw;
}

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// qemu-nbd over the target file for the whole run.
struct export_under_test {
  export_under_test() {
    {
      std::ofstream(target, std::ios::binary | std::ios::trunc);
    }
    fs::resize_file(target, total());
    port = free_port();
    pid = ::fork();
    if (pid == 0) {
      const std::string p = std::to_string(port);
      ::execl("/usr/bin/qemu-nbd", "qemu-nbd", "-f", "raw", "-x", "disk", "-b", "127.0.0.1", "-p", p.c_str(), "-t",
              "-e", "8", target.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~export_under_test() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string uri() const { return "nbd://127.0.0.1:" + std::to_string(port) + "/disk"; }
  fs::path target = root() / "target.img";
  int port = 0;
  pid_t pid = -1;
};

export_under_test& target() {
  static export_under_test e;
  return e;
}

bool equal_to_raw() {
  return std::system(("cmp -s '" + raw_bytes().string() + "' '" + target().target.string() + "'").c_str()) == 0;
}

void clear_target() {
  // Fresh sparse space under the same export, so both ways start alike.
  ::truncate(target().target.c_str(), 0);
  ::truncate(target().target.c_str(), static_cast<off_t>(total()));
  ::sync();
}

double qemu_seconds() {
  clear_target();
  auto start = std::chrono::steady_clock::now();
  const std::string cmd = "qemu-img convert -n -f raw -O raw '" + raw_bytes().string() + "' '" + target().uri() + "'";
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double nbd_rw_seconds() {
  clear_target();
  auto start = std::chrono::steady_clock::now();
  auto first = disk::nbd_rw::open(target().uri(), true);
  if (!first) return -1;
  std::vector<std::future<bool>> workers;
  for (int w = 0; w < 4; ++w) {
    auto rw = first->clone();
    if (!rw) return -1;
    workers.push_back(std::async(std::launch::async, [rw, w] {
      const int in = ::open(raw_bytes().c_str(), O_RDONLY);
      if (in < 0) return false;
      std::string d(piece, '\0');
      bool ok = true;
      for (std::uint64_t i = w; ok && i < total() / piece; i += 4) {
        ok = ::pread(in, d.data(), piece, static_cast<off_t>(i * piece)) == static_cast<ssize_t>(piece);
        std::uint32_t done = 0;
        ok = ok && rw->write(i * piece, d, done);
      }
      ::close(in);
      return ok && rw->flush();
    }));
  }
  bool ok = true;
  for (auto& w : workers) ok = w.get() && ok;
  ok = ok && first->flush();
  first.reset();
  if (!ok) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void nbd_qemu_img_convert(benchmark::State& state) {
  raw_bytes();
  if (!accepts(target().port)) {
    state.SkipWithError("qemu-nbd did not start");
    return;
  }
  bool equal = true;
  for (auto _ : state) {
    const double seconds = qemu_seconds();
    if (seconds < 0) state.SkipWithError("qemu-img failed");
    state.SetIterationTime(std::max(seconds, 0.0));
    equal = equal && equal_to_raw();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total()));
  state.counters["equal"] = equal ? 1 : 0;
}

void nbd_rw_write(benchmark::State& state) {
  raw_bytes();
  if (!accepts(target().port)) {
    state.SkipWithError("qemu-nbd did not start");
    return;
  }
  bool equal = true;
  double ratio_sum = 0;
  for (auto _ : state) {
    const double qemu = qemu_seconds();
    const double seconds = nbd_rw_seconds();
    if (seconds < 0 || qemu < 0) {
      state.SkipWithError("a write failed");
      return;
    }
    state.SetIterationTime(seconds);
    ratio_sum += qemu / seconds;
    equal = equal && equal_to_raw();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total()));
  state.counters["equal"] = equal ? 1 : 0;
  state.counters["of_qemu"] = ratio_sum / static_cast<double>(state.iterations());
}

BENCHMARK(nbd_qemu_img_convert)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(nbd_rw_write)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
