// What continuous replication costs on a partition that no journal
// follows: a GPT disk image with one ext4 partition (VELMOR_BENCH_EXT4_MIB,
// default 2048 MiB) holding files of noise (VELMOR_BENCH_FILES_MIB, default
// 1024 MiB), compared from the disk by checksums.
//
// - compare: a call that reads and sums every used piece (as the first look
//   at the partition does, and any look whose change marks moved);
// - uncached_read: the same pieces read with O_DIRECT, bypassing the page
//   cache (the target: compare no dearer than this);
// - warm_read: the same pieces read through the page cache;
// - call_at_rest: a call once the last compare found the replica holding
//   all of it and nothing marks a change;
// - idle: a continuous job waiting for changes (a call every 500 ms) for
//   VELMOR_BENCH_IDLE_SECONDS (default 20), its CPU per second of wall time
//   in the counter "cpu_per_second" (the target: below 0.05); /0 compares
//   at every call as a job did before the change marks, /1 as now.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "../../bench_folder.hpp"
#include "client/journal/continuous_data_replication.hpp"
#include "common/disk/disk_uri.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/journal_driver/journal_driver.hpp"
#include "platform/process_env.hpp"
#include "tessel/common/digest.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace {

namespace fs = std::filesystem;
namespace cj = client::journal;
constexpr std::uint64_t MiB = 1 << 20;

std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

int run(const std::string& command) { return std::system(command.c_str()); }

// The machine: the disk image as disk 0, the journal driver present (it
// follows no volume of this disk).
struct machine {
  fs::path root, image;
  std::uint64_t partition_offset = MiB, partition_bytes = 0;
  std::string key;
  client::disk_map disks;
  bool ready = false;

  machine() {
    root = bench::bench_root("compare-bench");
    image = root / "disk.img";
    partition_bytes = setting("VELMOR_BENCH_EXT4_MIB", 2048) * MiB;
    const std::uint64_t files = setting("VELMOR_BENCH_FILES_MIB", 1024) * MiB;
    const fs::path content = root / "files";
    fs::create_directories(content);
    // Files of noise of 64 MiB each (the last shorter).
    std::mt19937_64 random(7);
    std::string chunk(MiB, '\0');
    for (std::uint64_t made = 0, n = 0; made < files; ++n) {
      std::ofstream out(content / ("f" + std::to_string(n) + ".bin"), std::ios::binary);
      for (std::uint64_t i = 0; i < 64 && made < files; ++i, made += MiB) {
        for (std::size_t w = 0; w + 8 <= chunk.size(); w += 8) {
          const std::uint64_t r = random();
          std::memcpy(chunk.data() + w, &r, 8);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
    }
    const fs::path part = root / "ext4.part";
    const std::string q = "'" + image.string() + "'", p = "'" + part.string() + "'";
    if (run("truncate -s " + std::to_string(partition_bytes + 2 * MiB) + " " + q + " && sgdisk -o -n 1:2048:+" +
            std::to_string(partition_bytes / MiB) + "M -t 1:8300 " + q + " >/dev/null && truncate -s " +
            std::to_string(partition_bytes) + " " + p + " && mkfs.ext4 -q -F -d '" + content.string() + "' " + p +
            " >/dev/null && dd if=" + p + " of=" + q + " bs=1M seek=1 conv=notrunc,sparse status=none") != 0)
      return;
    fs::remove(part);
    fs::remove_all(content);
    platform::set_machine_root(root / "machine");
    platform::disks::disk_entry d;
    d.number = 0;
    d.backing = image;
    d.instance_id = L"SCSI\\DISK&VEN_VELMOR&PROD_VIRTUAL_DISK\\5&1F00&0&000000";
    d.serial = "VLM1000";
    if (!platform::disks::save_disk(d)) return;
    platform::journal_driver::install();
    cj::set_journal_usable(true);
    auto local = tessel::windows::storage::get_local();
    auto disk = local ? local->get_disk(0) : nullptr;
    if (!disk) return;
    key = disk::disk_uri(*disk).to_string();
    disks[key] = disk;
    ready = true;
  }
};

machine& the_machine() {
  static machine m;
  return m;
}

// The pieces a compare reads (all of them listed when the replica holds no
// sum of any), and a run that holds the sums of all of them.
struct compared {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
  std::vector<cloud::quill::data_checksum> sums;
};

compared& pieces_of_the_partition() {
  static compared c = [] {
    compared out;
    auto& m = the_machine();
    if (!m.ready) return out;
    bool repeat = false;
    cj::continuous_data_replication cdr(&repeat, false);
    auto blocks = cdr.get_changeds(m.disks, {}, {});
    for (auto& b : blocks[m.key]) {
      if (static_cast<std::uint64_t>(b->start) < m.partition_offset) continue;
      out.pieces.emplace_back(static_cast<std::uint64_t>(b->start), static_cast<std::uint64_t>(b->length));
    }
    // The sums the replica would hold once they are sent: a second call
    // after the workers left their sums in the blocks.
    std::string data;
    int fd = ::open(m.image.c_str(), O_RDONLY | O_CLOEXEC);
    for (auto& b : blocks[m.key]) {
      data.resize(static_cast<std::size_t>(b->length));
      if (::pread(fd, data.data(), data.size(), static_cast<off_t>(b->start)) != static_cast<ssize_t>(data.size()))
        continue;
      tessel::md5 digest;
      digest.update(data.data(), static_cast<std::uint32_t>(data.size()));
      digest.finalize();
      b->__set_checksum(digest.hex_digest());
    }
    ::close(fd);
    cdr.get_changeds(m.disks, {}, {});
    out.sums = cdr.replica_sums(m.key);
    return out;
  }();
  return c;
}

void compare(benchmark::State& state) {
  auto& m = the_machine();
  auto& c = pieces_of_the_partition();
  if (!m.ready || c.pieces.empty()) {
    state.SkipWithError("cannot make the disk");
    return;
  }
  std::uint64_t bytes = 0;
  for (auto& [at, length] : c.pieces) bytes += length;
  for (auto _ : state) {
    cj::continuous_data_replication::forget_compares();
    bool repeat = false;
    cj::continuous_data_replication cdr(&repeat, false);
    cdr.hold_replica_sums(m.key, c.sums);
    auto blocks = cdr.get_changeds(m.disks, {}, {});
    benchmark::DoNotOptimize(blocks);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(compare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void read_pieces(benchmark::State& state, bool direct) {
  auto& m = the_machine();
  auto& c = pieces_of_the_partition();
  if (!m.ready || c.pieces.empty()) {
    state.SkipWithError("cannot make the disk");
    return;
  }
  void* buffer = nullptr;
  if (posix_memalign(&buffer, 4096, MiB) != 0) return;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    int fd = ::open(m.image.c_str(), O_RDONLY | O_CLOEXEC | (direct ? O_DIRECT : 0));
    if (fd < 0) {
      state.SkipWithError("cannot open the disk");
      break;
    }
    for (auto& [at, length] : c.pieces)
      for (std::uint64_t done = 0; done < length;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(MiB, length - done));
        const ssize_t got = ::pread(fd, buffer, n, static_cast<off_t>(at + done));
        if (got <= 0) break;
        done += static_cast<std::uint64_t>(got);
        bytes += static_cast<std::uint64_t>(got);
      }
    ::close(fd);
  }
  std::free(buffer);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
void uncached_read(benchmark::State& state) { read_pieces(state, true); }
void warm_read(benchmark::State& state) { read_pieces(state, false); }
BENCHMARK(uncached_read)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(warm_read)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void call_at_rest(benchmark::State& state) {
  auto& m = the_machine();
  auto& c = pieces_of_the_partition();
  if (!m.ready || c.pieces.empty()) {
    state.SkipWithError("cannot make the disk");
    return;
  }
  bool repeat = true;
  cj::continuous_data_replication cdr(&repeat, false);
  cdr.hold_replica_sums(m.key, c.sums);
  cdr.get_changeds(m.disks, {}, {});  // the compare that finds the replica holding it all
  for (auto _ : state) {
    auto blocks = cdr.get_changeds(m.disks, {}, {});
    benchmark::DoNotOptimize(blocks);
  }
}
BENCHMARK(call_at_rest)->Unit(benchmark::kMillisecond)->UseRealTime();

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void idle(benchmark::State& state) {
  auto& m = the_machine();
  auto& c = pieces_of_the_partition();
  if (!m.ready || c.pieces.empty()) {
    state.SkipWithError("cannot make the disk");
    return;
  }
  const bool marks = state.range(0) != 0;
  const auto seconds = std::chrono::seconds(setting("VELMOR_BENCH_IDLE_SECONDS", 20));
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    bool repeat = true;
    cj::continuous_data_replication::forget_compares();
    cj::continuous_data_replication cdr(&repeat, false);
    cdr.hold_replica_sums(m.key, c.sums);
    cdr.get_changeds(m.disks, {}, {});  // the first look compares all of it
    const double cpu_before = cpu_seconds();
    const auto began = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - began < seconds) {
      if (!marks) cj::continuous_data_replication::forget_compares();
      auto blocks = cdr.get_changeds(m.disks, {}, {});
      benchmark::DoNotOptimize(blocks);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    cpu += cpu_seconds() - cpu_before;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  }
  state.counters["cpu_per_second"] = wall > 0 ? cpu / wall : 0;
}
BENCHMARK(idle)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
