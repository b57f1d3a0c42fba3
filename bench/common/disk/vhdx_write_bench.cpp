// A raw disk image of mixed data (a third of it zeros) written into a new
// dynamic VHDX, and a VHDX read back into a raw image, in one run, ours
// against qemu-img:
//   qemu_img_convert      qemu-img convert -f raw -O vhdx -o subformat=dynamic,
//                         then a flush of the new file: the baseline
//   vhdx_rw               the file made by create_virtual_disk and written in
//                         4 MiB ranges through the hidden attachment's
//                         reader-writer (what the virtual disk writer hands
//                         the writing job), by 1 or 4 threads on clones, then
//                         flushed
//   qemu_img_convert_raw  qemu-img convert -f vhdx -O raw of our file, then
//                         a flush of the raw file: the baseline for reading
//   vhdx_read             our file read in 4 MiB ranges through a read-only
//                         attachment into a raw file (zeros left as holes, as
//                         qemu-img does), then flushed
//   ratios                each of ours as a ratio to its baseline of this
//                         run: time (lower is better) and, for writing, the
//                         file's allocated bytes
// Only the benchmark's own files are flushed; files are deleted after the
// timed part. Throughput is MB/s of disk bytes; each result is checked with
// qemu-img compare ("equal" 1). Size: VELMOR_BENCH_BYTES (default 2 GiB);
// folder: VELMOR_BENCH_DIR, else the temporary folder (use a real disk).
// Targets: time ratios at most 1.0, allocated ratio at most 1.05.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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

// Seconds per run and allocated bytes of each benchmark, for the ratios.
std::map<std::string, double>& seconds() {
  static std::map<std::string, double> m;
  return m;
}
std::map<std::string, double>& allocated() {
  static std::map<std::string, double> m;
  return m;
}

bool flush_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

std::uint64_t allocated_bytes(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

fs::path raw_disk() {
  static fs::path raw = [] {
    fs::path p = bench_root() / "raw.img";
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    for (std::uint64_t i = 0; i < bench_bytes() / range_size; ++i) {
      std::string d = bench::mixed_corpus(range_size, 2463534242u ^ static_cast<std::uint32_t>(i * 2654435761u), i * 7);
      out.write(d.data(), static_cast<std::streamsize>(d.size()));
    }
    out.close();
    flush_file(p);
    return p;
  }();
  return raw;
}

bool equal_to_raw(const fs::path& vhdx) {
  return std::system(("qemu-img compare -q -f raw -F vhdx '" + raw_disk().string() + "' '" + vhdx.string() + "'").c_str()) == 0;
}

// A fresh name per run; the files are deleted once the benchmark is done.
fs::path output(const std::string& name, std::int64_t run) {
  return bench_root() / (name + "-" + std::to_string(run) + (name.find("raw") != std::string::npos ? ".raw" : ".vhdx"));
}

void record(const std::string& name, benchmark::State& state, double total, std::uint64_t bytes_allocated) {
  seconds()[name] = total / static_cast<double>(state.iterations());
  if (bytes_allocated) allocated()[name] = static_cast<double>(bytes_allocated);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes()));
  if (bytes_allocated) state.counters["allocated_MB"] = static_cast<double>(bytes_allocated) / 1e6;
}

// Writes the raw disk into a new VHDX through our reader-writer.
bool write_ours(const fs::path& out, int threads) {
  if (disk::create_virtual_disk(tessel::from_utf8(out.string()), bench_bytes(), 0, 512, 512, L"") != 0) return false;
  auto rw = disk::attach_virtual_disk_hidden(tessel::from_utf8(out.string()), false);
  if (!rw) return false;
  const std::uint64_t ranges = bench_bytes() / range_size;
  std::atomic<bool> ok{true};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t, mine = t == 0 ? rw : rw->clone()] {
      std::ifstream in(raw_disk(), std::ios::binary);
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
  return ok;
}

// Runs work(out) into a fresh output per iteration, timing it; check(out)
// after the timed part; the output is deleted then.
template <class Work, class Check>
void timed_runs(benchmark::State& state, const std::string& name, const std::string& prefix, bool count_allocated,
                Work&& work, Check&& check) {
  // The raw disk is made before the clock starts.
  (void)raw_disk();
  bool equal = true;
  double total = 0;
  std::uint64_t bytes = 0;
  std::int64_t run = 0;
  for (auto _ : state) {
    const fs::path out = output(prefix, run++);
    auto start = std::chrono::steady_clock::now();
    if (!work(out)) state.SkipWithError("the run failed");
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(t);
    total += t;
    if (count_allocated) bytes = allocated_bytes(out);
    equal = equal && check(out);
    fs::remove(out);
  }
  record(name, state, total, bytes);
  state.counters["equal"] = equal ? 1 : 0;
}

void qemu_img_convert(benchmark::State& state) {
  timed_runs(
      state, "qemu_img_convert", "qemu", true,
      [](const fs::path& out) {
        const std::string cmd = "qemu-img convert -f raw -O vhdx -o subformat=dynamic '" + raw_disk().string() +
                                "' '" + out.string() + "'";
        return std::system(cmd.c_str()) == 0 && flush_file(out);
      },
      equal_to_raw);
}

void vhdx_rw(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  timed_runs(
      state, "vhdx_rw/" + std::to_string(threads), "ours" + std::to_string(threads), true,
      [&](const fs::path& out) { return write_ours(out, threads); }, equal_to_raw);
}

// The VHDX both readers read: ours, written once.
fs::path written_vhdx() {
  static fs::path p = [] {
    fs::path out = bench_root() / "source.vhdx";
    if (!write_ours(out, 1)) return fs::path();
    return out;
  }();
  return p;
}

bool raw_equal(const fs::path& raw) {
  return std::system(("cmp -s '" + raw_disk().string() + "' '" + raw.string() + "'").c_str()) == 0;
}

void qemu_img_convert_raw(benchmark::State& state) {
  (void)written_vhdx();  // made before the clock starts
  timed_runs(
      state, "qemu_img_convert_raw", "qemu-raw", false,
      [](const fs::path& out) {
        const std::string cmd =
            "qemu-img convert -f vhdx -O raw '" + written_vhdx().string() + "' '" + out.string() + "'";
        return !written_vhdx().empty() && std::system(cmd.c_str()) == 0 && flush_file(out);
      },
      raw_equal);
}

// Our file into a raw file: 4 MiB reads, zero runs of 64 KiB left as holes,
// each run of data pieces written at once (as qemu-img writes its runs).
bool read_ours(const fs::path& in, const fs::path& out) {
  static const std::string zeros(64 * 1024, '\0');
  auto rw = disk::attach_virtual_disk_hidden(tessel::from_utf8(in.string()), true);
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = rw && fd >= 0 && ::ftruncate(fd, static_cast<off_t>(bench_bytes())) == 0;
  std::string d(range_size, '\0');
  for (std::uint64_t at = 0; ok && at < bench_bytes(); at += range_size) {
    std::uint32_t n = 0;
    ok = rw->read(at, static_cast<std::uint32_t>(range_size), d.data(), n) && n == range_size;
    for (std::uint64_t p = 0; ok && p < range_size;) {
      std::uint64_t end = p;
      while (end < range_size && std::memcmp(d.data() + end, zeros.data(), zeros.size()) != 0) end += zeros.size();
      if (end > p)
        ok = ::pwrite(fd, d.data() + p, end - p, static_cast<off_t>(at + p)) == static_cast<ssize_t>(end - p);
      p = end + zeros.size();
    }
  }
  ok = ok && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

void vhdx_read(benchmark::State& state) {
  (void)written_vhdx();
  timed_runs(
      state, "vhdx_read", "ours-raw", false,
      [](const fs::path& out) { return !written_vhdx().empty() && read_ours(written_vhdx(), out); }, raw_equal);
}

// Each of ours against its baseline of this run.
void ratios(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(seconds().size());
  auto ratio = [](std::map<std::string, double>& m, const std::string& ours, const std::string& base) {
    return m.count(ours) && m.count(base) && m[base] > 0 ? m[ours] / m[base] : 0.0;
  };
  state.counters["write_time_1t"] = ratio(seconds(), "vhdx_rw/1", "qemu_img_convert");
  state.counters["write_time_4t"] = ratio(seconds(), "vhdx_rw/4", "qemu_img_convert");
  state.counters["allocated_1t"] = ratio(allocated(), "vhdx_rw/1", "qemu_img_convert");
  state.counters["allocated_4t"] = ratio(allocated(), "vhdx_rw/4", "qemu_img_convert");
  state.counters["read_time"] = ratio(seconds(), "vhdx_read", "qemu_img_convert_raw");
}

struct quiet_trace {
  quiet_trace() { tessel::trace_log_set_level(tessel::TRACE_LOG_LEVEL_ERROR); }
} quiet;

BENCHMARK(qemu_img_convert)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(vhdx_rw)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(qemu_img_convert_raw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(vhdx_read)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(ratios)->Iterations(1);

}  // namespace
