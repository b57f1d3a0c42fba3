// The image intake's write path against the disk, in one run, on the same
// folder and the same bytes:
//   dsync_baseline/<block>   the data written by one writer into one file
//                            opened O_DSYNC, one write per block (what
//                            `dd oflag=dsync bs=<block>` does): the disk's pace
//   intake/<block>/<writers>/<plain|compressed>
//                            the data streamed through a loopback intake by 1
//                            or 4 writers (one connection each) into one
//                            image with write2, as sent or compressed by the
//                            client with LZ4 beforehand
//   repository_journal/<blocks>  one rewrite of the repository journal, as the
//                            write path makes it (lock, durable replace), with
//                            0 or 10,000 block files beside it
//   count/<record|whole copy>    counting one more block in the db folder: an
//                            entry appended to the counted-blocks record, or
//                            the whole journal copy replaced
// The data: a disk image made with mkfs.ext4 -d over /usr/share (its data
// extents), a zeroed region and as much random data as brings the whole to
// an LZ4 ratio of about 1.5. Counters: stored_MBps is the bytes that reach
// block files per second (compressed bytes when the client compressed);
// ratio is that over the baseline pass made just before each intake pass
// (the median of five pairs; ratio_min and ratio_max the extremes), since a
// shared disk's pace drifts within a run. The folder is VELMOR_BENCH_DIR when set, else the temporary
// folder (use a real disk, not tmpfs); VELMOR_BENCH_MIB sets the size of the
// file-system part (default 128).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lz4.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "common/image_format/counted_blocks.hpp"
#include "idl/transport_configuration.hpp"
#include "intake_stub.hpp"
#include "loopback_intake.hpp"
#include "platform/durable_file.hpp"
#include "server/image_store/repository/local_connection_op.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace apache::thrift;

constexpr std::size_t MiB = 1 << 20;

fs::path bench_root() {
  const char* base = std::getenv("VELMOR_BENCH_DIR");
  return base ? fs::path(base) : fs::temp_directory_path();
}

fs::path bench_folder(const std::string& what) {
  fs::path p = bench_root() / ("velmor-intake-" + what + "-" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

std::size_t lz4_size(std::string_view data) {
  std::string out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(data.size()))), '\0');
  return static_cast<std::size_t>(
      LZ4_compress_default(data.data(), out.data(), static_cast<int>(data.size()), static_cast<int>(out.size())));
}

// The bench's data, made once per run.
struct corpus {
  std::string bytes;
  std::string error;
  double ratio = 0;  // source bytes over LZ4 bytes, in 4 MiB pieces

  corpus() {
    const std::size_t fs_part = [] {
      const char* m = std::getenv("VELMOR_BENCH_MIB");
      return (m ? static_cast<std::size_t>(std::strtoul(m, nullptr, 10)) : 128) * MiB;
    }();
    fs::path dir = bench_folder("image");
    fs::path image = dir / "usr-share.img";
    std::string make = "truncate -s 1600M '" + image.string() + "' && /usr/sbin/mkfs.ext4 -q -F -E root_owner=0:0 -d /usr/share '" +
                       image.string() + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      error = "mkfs.ext4 -d /usr/share failed";
      fs::remove_all(dir);
      return;
    }
    // The image's data extents (its holes are space never written).
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    off_t at = 0, end = ::lseek(fd, 0, SEEK_END);
    bytes.reserve(fs_part);
    while (fd >= 0 && bytes.size() < fs_part && at < end) {
      off_t data = ::lseek(fd, at, SEEK_DATA);
      if (data < 0) break;
      off_t hole = ::lseek(fd, data, SEEK_HOLE);
      std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(hole - data), fs_part - bytes.size());
      std::size_t old = bytes.size();
      bytes.resize(old + n);
      if (::pread(fd, bytes.data() + old, n, data) != static_cast<ssize_t>(n)) break;
      at = data + static_cast<off_t>(n);
    }
    if (fd >= 0) ::close(fd);
    fs::remove_all(dir);
    const std::size_t zeros = fs_part / 8;
    std::size_t packed = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 4 * MiB)
      packed += lz4_size(std::string_view(bytes).substr(i, 4 * MiB));
    // Random bytes R such that (F + Z + R) / (packed + R) is about 1.5.
    double r = 2.0 * (static_cast<double>(bytes.size() + zeros) - 1.5 * static_cast<double>(packed));
    std::size_t random = std::max<std::size_t>(16 * MiB, static_cast<std::size_t>(std::max(0.0, r)) / MiB * MiB);
    std::mt19937_64 rng(20261218);
    std::size_t old = bytes.size();
    bytes.resize(old + random);
    for (std::size_t i = old; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t x = rng();
      std::memcpy(bytes.data() + i, &x, 8);
    }
    bytes.append(zeros, '\0');
    packed = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 4 * MiB)
      packed += lz4_size(std::string_view(bytes).substr(i, 4 * MiB));
    ratio = static_cast<double>(bytes.size()) / static_cast<double>(packed);
  }

  // The data in blocks of a size, the last one shorter.
  std::vector<std::string_view> blocks(std::size_t size) const {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < bytes.size(); i += size) out.push_back(std::string_view(bytes).substr(i, size));
    return out;
  }
};

const corpus& data() {
  static corpus c;
  return c;
}

// The folder every writer of this run writes in, removed at the end.
fs::path& shared_folder() {
  static fs::path p = [] {
    fs::path made = bench_folder("repo");
    std::atexit([] { fs::remove_all(shared_folder()); });
    return made;
  }();
  return p;
}

// One pass of the baseline over the blocks: one file opened O_DSYNC in the
// shared folder, one write per block; the seconds it took.
double dsync_pass(const std::vector<std::string_view>& blocks, bool& failed) {
  fs::path file = shared_folder() / "baseline";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DSYNC | O_CLOEXEC, 0644);
  auto t0 = std::chrono::steady_clock::now();
  for (auto b : blocks)
    if (fd < 0 || ::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) failed = true;
  auto t1 = std::chrono::steady_clock::now();
  if (fd >= 0) ::close(fd);
  fs::remove(file);
  return std::chrono::duration<double>(t1 - t0).count();
}

void dsync_baseline(benchmark::State& state) {
  const corpus& c = data();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  const auto blocks = c.blocks(static_cast<std::size_t>(state.range(0)));
  double seconds = 0;
  for (auto _ : state) {
    bool failed = false;
    double t = dsync_pass(blocks, failed);
    if (failed) state.SkipWithError("write failed");
    seconds += t;
    state.SetIterationTime(t);
  }
  double rate = static_cast<double>(c.bytes.size()) * static_cast<double>(state.iterations()) / seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(c.bytes.size() * state.iterations()));
  state.counters["stored_MBps"] = rate / 1e6;
  state.counters["lz4_ratio"] = c.ratio;
}

// An intake on a loopback port over the shared folder, with one image.
struct loopback_intake {
  fs::path repo = shared_folder();
  fs::path db = bench_folder("db");
  std::shared_ptr<::server::test::intake> handler = std::make_shared<::server::test::intake>(
      ::server::connection_op::get_local_op(db.string()), ::server::connection_op::get_local_op(repo.string()));
  ::server::test::loopback_server served{handler};
  std::string name = "{0f8fad5b-d9cb-469f-a165-70867728950e}_7c9e6679-7425-40de-944b-e07fc1f90000";
  std::string id;

  struct writer {
    std::shared_ptr<transport::TTransport> transport;
    std::unique_ptr<cloud::quill::image_operation_serviceClient> client;
  };
  writer connect() {
    auto sock =
        std::make_shared<transport::TSocket>("127.0.0.1", served.port(), cloud::quill::transport_configuration());
    writer w;
    w.transport = std::make_shared<transport::TBufferedTransport>(sock, cloud::quill::transport_configuration());
    w.client = std::make_unique<cloud::quill::image_operation_serviceClient>(
        std::make_shared<protocol::TBinaryProtocol>(w.transport));
    w.transport->open();
    return w;
  }

  loopback_intake() {
    tessel::trace_log_set_level(0);
    auto w = connect();
    cloud::quill::create_image_info info;
    info.name = name;
    info.base = "{0f8fad5b-d9cb-469f-a165-70867728950e}";
    cloud::quill::connection c;
    c.detail.local.path = repo.string();
    info.connections.insert(c);
    w.client->create(id, info);
    w.transport->close();
  }
  ~loopback_intake() {
    handler->close(id, false);
    handler->erase_instances({name});
    remove_blocks();
    fs::remove_all(db);
  }
  // Removes the image's files (a reader that took every block).
  void remove_blocks() {
    for (auto& e : fs::directory_iterator(repo))
      if (e.path().filename().string().rfind(name, 0) == 0) fs::remove_all(e.path());
  }
};

// A block as the client sends it: the bytes and the length they stand for.
struct sent_block {
  std::string bytes;
  std::int32_t length;
  bool compressed;
};

std::vector<sent_block> prepare(const std::vector<std::string_view>& blocks, bool compress) {
  std::vector<sent_block> out;
  for (auto b : blocks) {
    sent_block s{std::string(b), static_cast<std::int32_t>(b.size()), false};
    if (compress) {
      std::string packed(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(b.size()))), '\0');
      int n = LZ4_compress_default(b.data(), packed.data(), static_cast<int>(b.size()), static_cast<int>(packed.size()));
      if (n > 0 && static_cast<std::size_t>(n) < b.size()) {
        packed.resize(static_cast<std::size_t>(n));
        s.bytes = std::move(packed);
        s.compressed = true;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

void intake(benchmark::State& state) {
  const corpus& c = data();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  const std::size_t block = static_cast<std::size_t>(state.range(0));
  const int writers = static_cast<int>(state.range(1));
  const bool compress = state.range(2) != 0;
  const auto blocks = prepare(c.blocks(block), compress);
  std::size_t stored = 0;
  for (const auto& b : blocks) stored += b.bytes.size();
  loopback_intake in;
  if (in.id.empty()) return state.SkipWithError("create failed");
  std::vector<loopback_intake::writer> connections;
  for (int w = 0; w < writers; ++w) connections.push_back(in.connect());
  const auto source = c.blocks(block);
  double seconds = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    // The baseline of this pass, just before it: the disk is shared and its
    // pace drifts, so each pass is held against its own.
    state.PauseTiming();
    bool failed_baseline = false;
    const double base = dsync_pass(source, failed_baseline);
    if (failed_baseline) state.SkipWithError("the baseline failed");
    state.ResumeTiming();
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int w = 0; w < writers; ++w)
      pool.emplace_back([&, w] {
        auto& client = *connections[static_cast<std::size_t>(w)].client;
        for (std::size_t i; (i = next++) < blocks.size();) {
          const auto& b = blocks[i];
          if (client.write2(in.id, static_cast<std::int64_t>(i * block), b.bytes, b.length, b.compressed) != b.length)
            failed = true;
        }
      });
    for (auto& t : pool) t.join();
    auto t1 = std::chrono::steady_clock::now();
    if (failed) state.SkipWithError("a block was refused");
    const double t = std::chrono::duration<double>(t1 - t0).count();
    seconds += t;
    state.SetIterationTime(t);
    ratios.push_back((static_cast<double>(stored) / t) / (static_cast<double>(c.bytes.size()) / base));
    state.PauseTiming();
    in.remove_blocks();
    state.ResumeTiming();
  }
  for (auto& w : connections) w.transport->close();
  const double rate = static_cast<double>(stored) * static_cast<double>(state.iterations()) / seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(c.bytes.size() * state.iterations()));
  state.counters["stored_MBps"] = rate / 1e6;
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) {
    state.counters["ratio"] = ratios[ratios.size() / 2];
    state.counters["ratio_min"] = ratios.front();
    state.counters["ratio_max"] = ratios.back();
  }
}

// Empty block files of an image beside its journal.
void fill_folder(const fs::path& dir, const std::string& name, std::int64_t blocks) {
  for (std::int64_t k = 0; k < blocks; ++k) {
    char n[32];
    std::snprintf(n, sizeof n, "-%08lld", static_cast<long long>(k));
    int fd = ::open((dir / (name + n)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
}

void repository_journal(benchmark::State& state) {
  fs::path dir = bench_folder("journal");
  const std::string name = "{0f8fad5b-d9cb-469f-a165-70867728950e}_7c9e6679-7425-40de-944b-e07fc1f90001";
  fill_folder(dir, name, state.range(0));
  auto repo = ::server::connection_op::get_local_op(dir.string());
  ::server::image_journal journal;
  journal.block_count = static_cast<std::uint64_t>(state.range(0));
  for (int t = 0; t < 20; ++t) journal.tags.push_back(static_cast<std::uint64_t>(t) * 500);
  const std::wstring journal_name = tessel::to_wstring(name) + L".journal";
  for (auto _ : state) {
    auto lock = repo->get_lock(journal_name, "c");
    lock->lock();
    if (!repo->write_file(journal_name, journal)) state.SkipWithError("write failed");
    lock->unlock();
    ++journal.block_count;
  }
  fs::remove_all(dir);
}

void count_in_record(benchmark::State& state) {
  fs::path dir = bench_folder("record");
  platform::append_file record;
  if (!record.open(dir / "r.journal.count", 0)) return state.SkipWithError("open failed");
  std::uint64_t n = 0;
  for (auto _ : state)
    if (!record.append(::server::counted_entry(++n))) state.SkipWithError("append failed");
  record.close();
  fs::remove_all(dir);
}

void count_in_whole_copy(benchmark::State& state) {
  fs::path dir = bench_folder("copy");
  auto db = ::server::connection_op::get_local_op(dir.string());
  ::server::image_journal journal;
  for (auto _ : state) {
    ++journal.block_count;
    if (!db->write_file(L"r.journal", journal)) state.SkipWithError("write failed");
  }
  fs::remove_all(dir);
}

void register_all() {
  for (std::int64_t block : {4 * MiB, 32 * MiB}) {
    benchmark::RegisterBenchmark("dsync_baseline", dsync_baseline)
        ->Arg(block)
        ->Iterations(2)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    for (std::int64_t compressed : {0, 1})
      for (std::int64_t writers : {1, 4})
        benchmark::RegisterBenchmark(compressed ? "intake_compressed" : "intake_plain", intake)
            ->Args({block, writers, compressed})
            ->ArgNames({"block", "writers", "compressed"})
            ->Iterations(5)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("repository_journal", repository_journal)
      ->Arg(0)
      ->Arg(10000)
      ->ArgName("blocks")
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("count_in_record", count_in_record)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("count_in_whole_copy", count_in_whole_copy)->Unit(benchmark::kMicrosecond);
}

const bool registered = (register_all(), true);

}  // namespace
