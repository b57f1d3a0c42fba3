// A raw disk image of mixed data written into a new dynamic VHDX, in one
// run, two ways:
//   qemu_img_convert  qemu-img convert -f raw -O vhdx -o subformat=dynamic,
//                     then sync of the new file: the baseline
//   vhdx_rw           the file made by create_virtual_disk and written in
//                     4 MiB ranges through the hidden attachment's
//                     reader-writer (what the virtual disk writer hands the
//                     writing job), by 1 or 4 threads on clones, then flushed
// Throughput is MB/s of disk bytes; each result is checked with
// qemu-img compare ("equal" 1). Size: VELMOR_BENCH_BYTES (default 2 GiB);
// folder: VELMOR_BENCH_DIR, else the temporary folder (use a real disk).
// Target: vhdx_rw at least as fast as qemu_img_convert.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/bench_folder.hpp"
#include "bench/mixed_corpus.hpp"
#include "common/disk/vhdx.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t range_size = 4 * MiB;

std::uint64_t bench_bytes() { return bench::bench_bytes(range_size); }

fs::path bench_root() { return bench::bench_root("vhdx"); }

fs::path raw_disk() {
  static fs::path raw = [] {
    fs::path p = bench_root() / "raw.img";
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    for (std::uint64_t i = 0; i < bench_bytes() / range_size; ++i) {
      std::string d = bench::mixed_corpus(range_size, 2463534242u ^ static_cast<std::uint32_t>(i * 2654435761u), i * 7);
      out.write(d.data(), static_cast<std::streamsize>(d.size()));
    }
    out.flush();
    return p;
  }();
  return raw;
}

bool equal_to_raw(const fs::path& vhdx) {
  return std::system(("qemu-img compare -q -f raw -F vhdx '" + raw_disk().string() + "' '" + vhdx.string() + "'").c_str()) == 0;
}

void qemu_img_convert(benchmark::State& state) {
  const fs::path raw = raw_disk(), out = bench_root() / "qemu.vhdx";
  bool equal = true;
  for (auto _ : state) {
    fs::remove(out);
    ::sync();
    auto start = std::chrono::steady_clock::now();
    const std::string cmd = "qemu-img convert -f raw -O vhdx -o subformat=dynamic '" + raw.string() + "' '" +
                            out.string() + "' && sync '" + out.string() + "'";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("qemu-img failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    equal = equal && equal_to_raw(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes()));
  state.counters["equal"] = equal ? 1 : 0;
  fs::remove(out);
}

void vhdx_rw(benchmark::State& state) {
  const fs::path raw = raw_disk(), out = bench_root() / "ours.vhdx";
  const int threads = static_cast<int>(state.range(0));
  const std::uint64_t ranges = bench_bytes() / range_size;
  bool equal = true;
  for (auto _ : state) {
    fs::remove(out);
    ::sync();
    auto start = std::chrono::steady_clock::now();
    if (disk::create_virtual_disk(tessel::from_utf8(out.string()), bench_bytes(), 0, 512, 512, L"") != 0) {
      state.SkipWithError("create failed");
      break;
    }
    auto rw = disk::attach_virtual_disk_hidden(tessel::from_utf8(out.string()), false);
    if (!rw) {
      state.SkipWithError("open failed");
      break;
    }
    std::atomic<bool> ok{true};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t, mine = t == 0 ? rw : rw->clone()] {
        std::ifstream in(raw, std::ios::binary);
        std::string d(range_size, '\0');
        for (std::uint64_t i = static_cast<std::uint64_t>(t); i < ranges; i += static_cast<std::uint64_t>(threads)) {
          in.seekg(static_cast<std::streamoff>(i * range_size));
          in.read(d.data(), static_cast<std::streamsize>(range_size));
          std::uint32_t n = 0;
          if (!mine || !mine->write(i * range_size, d.data(), static_cast<std::uint32_t>(range_size), n)) ok = false;
        }
      });
    }
    for (auto& w : workers) w.join();
    if (!rw->flush()) ok = false;
    rw.reset();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ok) state.SkipWithError("a write failed");
    equal = equal && equal_to_raw(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes()));
  state.counters["equal"] = equal ? 1 : 0;
  fs::remove(out);
}

struct quiet_trace {
  quiet_trace() { tessel::trace_log_set_level(tessel::TRACE_LOG_LEVEL_ERROR); }
} quiet;

BENCHMARK(qemu_img_convert)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(vhdx_rw)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
