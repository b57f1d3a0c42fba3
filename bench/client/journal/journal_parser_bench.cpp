// The journal parser over a full ring of 16 MiB (4 KiB clusters): reading
// the changes since a position takes time in proportion to the records
// since it (compare /changes:1048000 with /changes:104800, target at
// least five times faster), and a full-ring parse beside plain cluster
// reads of the same bytes (target: at least half their speed).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/journal/journal_parser.hpp"

namespace {

// Builds one synthetic ring of 16-byte records in memory and times the parser over it through two
// readers. The memory reader serves the runs that vary how far back the previous position lies, so
// no system call is in their times. The file reader serves both the full-ring parse and the plain
// reads, which makes their byte rates comparable. Both readers are statics made on first use and
// fetched before the timed loops, so building the ring is not measured.
constexpr std::uint32_t cluster = 4096;
// Counts 16-byte slots after the header cluster: 1048576 - 256 = 1048320, which with the header
// makes exactly 16 MiB.
constexpr std::uint32_t slots = (16u << 20) / 16 - cluster / 16;

class memory_journal : public client::journal::IJournalReader {
 public:
  memory_journal() : bytes(cluster + 16ull * slots, '\0') {
    auto put = [&](std::size_t at, std::uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); };
    put(0, 1);
    put(4, 0);
    put(16, slots - 2);
    put(32, static_cast<std::uint32_t>(bytes.size()));
    std::memcpy(bytes.data() + 40, "zkjr", 4);
    // Slot s holds key s + 1, so keys run from 1 to slots - 3 = 1048317 and the last three slots
    // stay zero. The positions parsed up to must not pass that key.
    for (std::uint32_t s = 0; s + 3 < slots; ++s) {
      // Offsets wrap every 100000 records, which keeps each area inside the 100000 clusters that
      // full_ring_parse's bitmap covers.
      std::uint64_t offset = (s % 100000) * 4096ull;
      std::uint32_t key = s + 1, length = 4096;
      std::memcpy(bytes.data() + cluster + 16ull * s, &offset, 8);
      put(cluster + 16ull * s + 8, key);
      put(cluster + 16ull * s + 12, length);
    }
  }
  bool read(std::uint64_t position, std::uint32_t count, std::uint8_t* buffer, std::uint32_t& done) override {
    // A read across the end is cut short, and one at or past it succeeds with done = 0.
    done = position >= bytes.size() ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(count, bytes.size() - position));
    std::memcpy(buffer, bytes.data() + position, done);
    return true;
  }
  std::string bytes;
};

memory_journal& journal() {
  static memory_journal j;
  return j;
}

// The same ring in a file, read with one pread per request.
class file_journal : public client::journal::IJournalReader {
 public:
  file_journal() {
    auto path = std::filesystem::temp_directory_path() / "velmor-journal-bench.bin";
    // The temporary stream is destroyed at the end of this statement, so the bytes are flushed
    // before the file is opened for reading.
    std::ofstream(path, std::ios::binary) << journal().bytes;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    size = journal().bytes.size();
  }
  bool read(std::uint64_t position, std::uint32_t count, std::uint8_t* buffer, std::uint32_t& done) override {
    ssize_t n = ::pread(fd, buffer, count, static_cast<off_t>(position));
    done = n < 0 ? 0 : static_cast<std::uint32_t>(n);
    return n >= 0;
  }
  int fd = -1;
  std::uint64_t size = 0;
};

file_journal& file() {
  static file_journal f;
  return f;
}

client::journal::position pos(std::int64_t latest) {
  client::journal::position p;
  p.__set_id(9);
  p.__set_first_key(1);
  p.__set_latest_key(latest);
  p.__set_loop(0);
  return p;
}

void changes(benchmark::State& state) {
  auto& j = journal();
  auto target = pos(slots - 4);
  // For 104800 the previous key is 1048316 - 104800 = 943516. An argument above 1048315 would put
  // it below the first key, 1.
  auto previous = pos(slots - 4 - state.range(0));
  for (auto _ : state) {
    client::journal::changed_area_sink sink(0);
    client::journal::position out;
    bool found = false;
    benchmark::DoNotOptimize(client::journal::parse_journal(j, previous, &target, cluster, out, found, false, &sink));
    benchmark::DoNotOptimize(sink.areas.data());
  }
}
BENCHMARK(changes)->Arg(1048000)->Arg(104800)->Unit(benchmark::kMillisecond);

void full_ring_parse(benchmark::State& state) {
  auto& j = file();
  auto target = pos(slots - 4);
  auto previous = pos(1);
  for (auto _ : state) {
    // One bit per cluster after 24 leading bytes; the count stored at byte 8 must match the 100000
    // used for the marker's size.
    std::vector<std::uint8_t> bitmap(24 + 100000 / 8 + 1);
    std::int64_t count = 100000;
    std::memcpy(bitmap.data() + 8, &count, 8);
    client::journal::journal_area_marker marker(bitmap, 4096, 100000ull * 4096, 0);
    client::journal::position out;
    bool found = false;
    benchmark::DoNotOptimize(client::journal::parse_journal(j, previous, &target, cluster, out, found, false, &marker));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(j.size));
}
BENCHMARK(full_ring_parse)->Unit(benchmark::kMillisecond);

void plain_reads(benchmark::State& state) {
  auto& j = file();
  std::vector<std::uint8_t> buffer(cluster);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint64_t at = 0; at < j.size; at += cluster) {
      std::uint32_t done = 0;
      j.read(at, cluster, buffer.data(), done);
      // Using a byte of each read keeps the result live; done / 2 is at most 2048, inside the
      // buffer even when nothing was read.
      sum += buffer[done / 2];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(j.size));
}
BENCHMARK(plain_reads)->Unit(benchmark::kMillisecond);

}  // namespace
