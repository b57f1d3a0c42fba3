// A raw disk image written into a new dynamic VHDX and a new dynamic VHD,
// and each read back into a raw image, in one run, ours against qemu-img,
// over two shapes of data:
//   pieces64k  text, incompressible content and zeros in 64 KiB pieces (four,
//              three and three of every ten): a used file system
//   pieces1m   the same three in 1 MiB pieces, a third each: larger runs,
//              which suit qemu-img's own copying
// For each shape and format (vhdx, vhd):
//   qemu_img_convert      qemu-img convert -f raw -O vhdx -o subformat=dynamic
//                         (vpc, subformat=dynamic for a VHD), then a flush of
//                         the new file: the baseline for writing
//   rw                    the file made by create_virtual_disk and written in
//                         4 MiB ranges through the hidden attachment's
//                         reader-writer (what the virtual disk writer hands
//                         the writing job), by 1 or 4 threads on clones, then
//                         flushed
//   read                  our file read in 4 MiB ranges through a read-only
//                         attachment into a raw file (zeros left as holes, as
//                         qemu-img does), then flushed, in turns with the
//                         baseline for reading: qemu-img convert of our file
//                         to raw, then a flush of the raw file (the time of
//                         ours is the benchmark's, both are its counters)
//   Before each run of either reader the bench's file system is synced and
//   the file read leaves the page cache, so both read it from the disk,
//   alone on it, whatever ran before.
//   ratios                each of ours as a ratio to its baseline of this
//                         run, medians of three runs: time (lower is better)
//                         and, for writing, the file's allocated bytes
// Only the benchmark's own files are flushed; files are deleted after the
// timed part. Throughput is MB/s of disk bytes; each result is checked with
// qemu-img compare or cmp ("equal" 1). Size: VELMOR_BENCH_BYTES (default 2
// GiB); folder: VELMOR_BENCH_DIR, else the temporary folder (use a real
// disk). Targets: time ratios at most 1.0, allocated ratio at most 1.05.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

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

const char* const shapes[] = {"pieces64k", "pieces1m"};
const char* const formats[] = {"vhdx", "vhd"};

// Seconds of each run and allocated bytes of each benchmark, for the ratios.
std::map<std::string, std::vector<double>>& seconds() {
  static std::map<std::string, std::vector<double>> m;
  return m;
}
std::map<std::string, double>& allocated() {
  static std::map<std::string, double> m;
  return m;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool flush_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The file's pages leave the page cache (written back first), so that each
// reader of it starts from the disk alike, whatever ran before.
bool drop_cached(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  return ok;
}

std::uint64_t allocated_bytes(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

// 1 MiB pieces: zeros, random bytes and text in turn.
std::string large_pieces(std::size_t size, std::uint64_t first_piece, std::uint32_t seed) {
  std::string out;
  out.reserve(size);
  std::uint32_t x = seed | 1;
  for (std::uint64_t piece = first_piece; out.size() < size; ++piece) {
    const std::size_t n = std::min<std::size_t>(MiB, size - out.size());
    switch (piece % 3) {
      case 0: out.append(n, '\0'); break;
      case 1:
        for (std::size_t i = 0; i < n; ++i) {
          x ^= x << 13, x ^= x >> 17, x ^= x << 5;
          out.push_back(static_cast<char>(x));
        }
        break;
      default:
        for (std::size_t i = 0; i < n; ++i) out.push_back("name=value; path=/usr/lib/x86_64 0123\n"[(i * 7 + piece) % 38]);
    }
  }
  return out;
}

fs::path raw_disk(int shape) {
  static fs::path raws[2];
  if (raws[shape].empty()) {
    fs::path p = bench_root() / (std::string("raw-") + shapes[shape] + ".img");
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    for (std::uint64_t i = 0; i < bench_bytes() / range_size; ++i) {
      const auto seed = 2463534242u ^ static_cast<std::uint32_t>(i * 2654435761u);
      std::string d = shape == 0 ? bench::mixed_corpus(range_size, seed, i * 7)
                                 : large_pieces(range_size, i * (range_size / MiB), seed);
      out.write(d.data(), static_cast<std::streamsize>(d.size()));
    }
    out.close();
    flush_file(p);
    raws[shape] = p;
  }
  return raws[shape];
}

std::string qemu_format(int format) { return format == 0 ? "vhdx" : "vpc"; }

bool equal_to_raw(int shape, int format, const fs::path& file) {
  return std::system(("qemu-img compare -q -f raw -F " + qemu_format(format) + " '" + raw_disk(shape).string() +
                      "' '" + file.string() + "'")
                         .c_str()) == 0;
}

// A fresh name per run; the files are deleted once the benchmark is done.
fs::path output(const std::string& name, std::int64_t run, const std::string& extension) {
  return bench_root() / (name + "-" + std::to_string(run) + extension);
}

std::string key(const std::string& what, int shape, int format) {
  return what + "/" + shapes[shape] + "/" + formats[format];
}

// Writes the raw disk into a new file through our reader-writer.
bool write_ours(int shape, int format, const fs::path& out, int threads) {
  // A dynamic VHD holds at most a little under 2040 GiB; both hold this size.
  if (disk::create_virtual_disk(tessel::from_utf8(out.string()), bench_bytes(), 0, 512, 512, L"") != 0) return false;
  auto rw = disk::attach_virtual_disk_hidden(tessel::from_utf8(out.string()), false);
  if (!rw) return false;
  (void)format;
  const std::uint64_t ranges = bench_bytes() / range_size;
  std::atomic<bool> ok{true};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t, mine = t == 0 ? rw : rw->clone()] {
      std::ifstream in(raw_disk(shape), std::ios::binary);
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
void timed_runs(benchmark::State& state, const std::string& name, const std::string& extension,
                bool count_allocated, Work&& work, Check&& check) {
  bool equal = true;
  std::uint64_t bytes = 0;
  std::int64_t run = 0;
  auto& times = seconds()[name];
  times.clear();
  for (auto _ : state) {
    std::string prefix = name;
    std::replace(prefix.begin(), prefix.end(), '/', '-');
    const fs::path out = output(prefix, run++, extension);
    auto start = std::chrono::steady_clock::now();
    if (!work(out)) state.SkipWithError("the run failed");
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(t);
    times.push_back(t);
    if (count_allocated) bytes = allocated_bytes(out);
    equal = equal && check(out);
    fs::remove(out);
  }
  if (bytes) allocated()[name] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes()));
  if (bytes) state.counters["allocated_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["equal"] = equal ? 1 : 0;
}

void qemu_img_convert(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0)), format = static_cast<int>(state.range(1));
  (void)raw_disk(shape);  // made before the clock starts
  timed_runs(
      state, key("qemu_img_convert", shape, format), format == 0 ? ".vhdx" : ".vhd", true,
      [&](const fs::path& out) {
        const std::string cmd = "qemu-img convert -f raw -O " + qemu_format(format) + " -o subformat=dynamic '" +
                                raw_disk(shape).string() + "' '" + out.string() + "'";
        return std::system(cmd.c_str()) == 0 && flush_file(out);
      },
      [&](const fs::path& out) { return equal_to_raw(shape, format, out); });
}

void rw(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0)), format = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  (void)raw_disk(shape);
  timed_runs(
      state, key("rw" + std::to_string(threads), shape, format), format == 0 ? ".vhdx" : ".vhd", true,
      [&](const fs::path& out) { return write_ours(shape, format, out, threads); },
      [&](const fs::path& out) { return equal_to_raw(shape, format, out); });
}

// The file both readers read: ours, written once per shape and format.
fs::path written(int shape, int format) {
  static std::map<std::pair<int, int>, fs::path> files;
  auto& p = files[{shape, format}];
  if (p.empty()) {
    fs::path out = bench_root() / (std::string("source-") + shapes[shape] + (format == 0 ? ".vhdx" : ".vhd"));
    if (write_ours(shape, format, out, 1)) p = out;
  }
  return p;
}

bool raw_equal(int shape, const fs::path& raw) {
  return std::system(("cmp -s '" + raw_disk(shape).string() + "' '" + raw.string() + "'").c_str()) == 0;
}

bool read_qemu_img(int format, const fs::path& in, const fs::path& out) {
  const std::string cmd =
      "qemu-img convert -f " + qemu_format(format) + " -O raw '" + in.string() + "' '" + out.string() + "'";
  return std::system(cmd.c_str()) == 0 && flush_file(out);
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

// Before each timed read: what was written to the bench's file system so
// far (the file read, the outputs of the runs before and their deletion) is
// on the disk, and the file read has left the page cache, so that neither
// reader shares the disk with the writing before it.
bool settle(const fs::path& read) {
  int fd = ::open(bench_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::syncfs(fd) == 0;
  ::close(fd);
  return ok && drop_cached(read);
}

// Both readers of one file in turns, each run of each from the same state
// (settle), the one that goes first changing from run to run: what the
// machine does beside them falls on both alike.
void read(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0)), format = static_cast<int>(state.range(1));
  const fs::path in = written(shape, format);  // made before the clock starts
  auto& theirs = seconds()[key("qemu_img_convert_raw", shape, format)];
  auto& ours = seconds()[key("read", shape, format)];
  theirs.clear();
  ours.clear();
  bool equal = !in.empty();
  std::int64_t run = 0;
  for (auto _ : state) {
    double mine = 0;
    for (int turn = 0; turn < 2 && equal; ++turn) {
      const bool qemu = (turn == 0) == (run % 2 == 0);
      const fs::path out = output(std::string(qemu ? "qemu" : "ours") + "-read", run, ".raw");
      if (!settle(in)) state.SkipWithError("the disk could not be settled");
      const auto start = std::chrono::steady_clock::now();
      if (!(qemu ? read_qemu_img(format, in, out) : read_ours(in, out))) state.SkipWithError("the run failed");
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      (qemu ? theirs : ours).push_back(t);
      if (!qemu) mine = t;
      equal = equal && raw_equal(shape, out);
      fs::remove(out);
    }
    ++run;
    state.SetIterationTime(mine);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes()));
  state.counters["qemu_img_ms"] = median(theirs) * 1000;
  state.counters["ours_ms"] = median(ours) * 1000;
  state.counters["equal"] = equal ? 1 : 0;
}

// Each of ours against its baseline of this run: medians of the runs.
void ratios(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(seconds().size());
  auto time_ratio = [](const std::string& ours, const std::string& base) {
    const double b = median(seconds()[base]);
    return b > 0 ? median(seconds()[ours]) / b : 0.0;
  };
  auto size_ratio = [](const std::string& ours, const std::string& base) {
    auto& m = allocated();
    return m.count(ours) && m.count(base) && m[base] > 0 ? m[ours] / m[base] : 0.0;
  };
  for (int shape = 0; shape < 2; ++shape)
    for (int format = 0; format < 2; ++format) {
      const std::string tag = std::string(formats[format]) + "_" + shapes[shape];
      const std::string base = key("qemu_img_convert", shape, format);
      state.counters["write_1t_" + tag] = time_ratio(key("rw1", shape, format), base);
      state.counters["write_4t_" + tag] = time_ratio(key("rw4", shape, format), base);
      state.counters["allocated_" + tag] = size_ratio(key("rw1", shape, format), base);
      state.counters["read_" + tag] = time_ratio(key("read", shape, format), key("qemu_img_convert_raw", shape, format));
    }
}

struct quiet_trace {
  quiet_trace() { tessel::trace_log_set_level(tessel::TRACE_LOG_LEVEL_ERROR); }
} quiet;

// Arguments: shape (0 pieces64k, 1 pieces1m), format (0 vhdx, 1 vhd)[, threads].
void shapes_and_formats(benchmark::internal::Benchmark* b) {
  for (int shape = 0; shape < 2; ++shape)
    for (int format = 0; format < 2; ++format) b->Args({shape, format});
}
void with_threads(benchmark::internal::Benchmark* b) {
  for (int shape = 0; shape < 2; ++shape)
    for (int format = 0; format < 2; ++format)
      for (int threads : {1, 4}) b->Args({shape, format, threads});
}

BENCHMARK(qemu_img_convert)->Apply(shapes_and_formats)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(rw)->Apply(with_threads)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(read)->Apply(shapes_and_formats)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ratios)->Iterations(1);

}  // namespace
