// replicate_disk of a mixed-data disk image into an intake that discards
// what it receives, over loopback TCP and TLS, beside what bounds it, in one
// run on the same image:
//   disk_read         the image read sequentially in block-size pieces
//   lz4_workers       LZ4 of the data by as many threads as workers
//   loopback_write2   write2 of block-size buffers by as many writers, TCP
//                     (and over TLS, for comparison)
//   replicate_disk    the whole disk through the job's workers (TCP, TLS)
//   replicate_disk_stored  the same over TCP into the server's own intake,
//                     which stores every block in a repository folder beside
//                     the image: ratio is its rate over replicate_disk_tcp's
//                     in the same run (1 when storing costs nothing)
//   replicate_disk_known_sums  a next pass of the disk whose blocks' sums
//                     the server knows, 1% changed: every block read and
//                     summed, the changed ones sent; ratio is its rate over
//                     disk_read's
//   replication_pass  a whole pass of a job over the image as a disk of the
//                     machine (a GPT over the mixed data), over TCP: disk
//                     table, reporting thread, workers, closing; its ranges
//                     are the whole disk (the analysis is not run)
// Throughput is MB/s of disk data. The image is VELMOR_BENCH_BYTES bytes
// (default 2 GiB) in VELMOR_BENCH_DIR (default the temporary folder); it is
// removed at the end.
//
// replicate_disk's time leaves out the pauses the job takes on purpose (the
// second after each job message): a clock that counts them is installed, and
// the pauses are shown as `paused_s`.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <unistd.h>

#include <thrift/processor/TMultiplexedProcessor.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "client/replication/client_job.hpp"
#include "client/replication/image_operation_rpc_rw.hpp"
#include "common/connections/ssl_socket_factory.hpp"
#include "common/disk/direct_io_rw.hpp"
#include "common/disk/disk_uri.hpp"
#include "platform/disks/disk_table.hpp"
#include "image_operation_service.h"
#include "loopback_listener.hpp"
#include "intake_stub.hpp"
#include "loopback_intake.hpp"
#include "server/image_store/repository/local_connection_op.hpp"
#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "tessel/common/digest.hpp"
#include "tessel/common/trace_log.hpp"
#include "tls_keys.hpp"

namespace {

namespace fs = std::filesystem;
using namespace client::replication;

constexpr int workers = 4;
constexpr std::int8_t block_mib = 32;
constexpr std::uint32_t block = static_cast<std::uint32_t>(block_mib) << 20;

std::uint64_t image_bytes() {
  const char* v = std::getenv("VELMOR_BENCH_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : (2ull << 30);
}

// The bench's folder, removed when the program ends.
struct bench_folder {
  fs::path path;
  bench_folder() {
    const char* base = std::getenv("VELMOR_BENCH_DIR");
    path = (base ? fs::path(base) : fs::temp_directory_path()) / ("velmor-replicate-" + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~bench_folder() {
    platform::set_machine_root({});
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// The image: 64 KiB pieces of text, random bytes and zeros.
const fs::path& image() {
  static bench_folder folder;
  static fs::path path = [] {
    fs::path p = folder.path / "disk.img";
    std::ofstream out(p, std::ios::binary);
    std::mt19937_64 rng(1);
    std::string piece(65536, '\0');
    for (std::uint64_t at = 0; at < image_bytes(); at += piece.size()) {
      switch (rng() % 3) {
        case 0:
          for (std::size_t i = 0; i < piece.size(); i += 8) {
            const std::uint64_t r = rng();
            std::memcpy(piece.data() + i, &r, 8);
          }
          break;
        case 1:
          for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = "the quick brown fox "[i % 20];
          break;
        default:
          std::fill(piece.begin(), piece.end(), '\0');
      }
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    return p;
  }();
  return path;
}

// An intake that takes everything and keeps nothing.
struct discarding : cloud::quill::image_operation_serviceNull {
  void get_service_info(cloud::quill::service_info& out) override { out.id = "bench"; }
  void create(std::string& out, const cloud::quill::create_image_info&) override { out = "image"; }
  int32_t write(const std::string&, const int64_t, const std::string& b) override { return static_cast<int32_t>(b.size()); }
  int32_t write2(const std::string&, const int64_t, const std::string& b, const int32_t n, const bool) override {
    return n ? n : static_cast<int32_t>(b.size());
  }
  bool close3(const std::string&, const bool, const bool, const std::string&) override { return true; }
  bool is_buffer_free(const std::string&) override { return true; }
};

// The snapshot a pass reads through, which the machine still has.
cloud::quill::snapshot bench_snapshot() {
  cloud::quill::snapshot s;
  s.snapshot_set_id = "6b1d2c3e-4f50-4a61-8b72-93a4b5c6d7e8";
  s.snapshot_id = "a1b2c3d4-0000-4000-8000-000000000001";
  s.original_volume_name = "\\\\?\\Volume{bench}\\";
  s.snapshot_device_object = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1";
  return s;
}

struct owner : job_owner {
  std::string get_machine_id() override { return "bench"; }
  bool is_registered() override { return false; }
  void get_all_snapshots(std::map<std::string, std::vector<cloud::quill::snapshot>>& out) override {
    const auto s = bench_snapshot();
    out = {{s.snapshot_set_id, {s}}};
  }
};

class bench_job : public client_job {
 public:
  using client_job::client_job;
  int port = 0;
  connect_parameters make_connect_parameters() override {
    auto c = client_job::make_connect_parameters();
    c.rpc_port = port;
    return c;
  }
  std::shared_ptr<disk::universal_rw> open_disk(std::uint32_t) override {
    return disk::direct_io_rw::open(image().wstring(), true);
  }
};

// The machine's clock, counting the time slept.
class counting_clock final : public platform::clock {
 public:
  std::chrono::system_clock::time_point utc_now() override { return real_.utc_now(); }
  std::uint64_t tick_ms() override { return real_.tick_ms(); }
  // Only the sleeps of the thread that runs the job are counted: those of
  // other threads do not hold it up.
  void sleep_ms(std::uint64_t ms) override {
    const auto from = std::chrono::steady_clock::now();
    real_.sleep_ms(ms);
    if (std::this_thread::get_id() == runner)
      slept_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - from).count();
  }
  bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, std::uint64_t deadline_tick,
                  const std::function<bool()>& pred) override {
    return real_.wait_until(lk, cv, deadline_tick, pred);
  }
  std::atomic<std::int64_t> slept_ns{0};
  std::thread::id runner = std::this_thread::get_id();

 private:
  platform::system_clock real_;
};

// The rates of this run's passes and of the disk read (bytes/s), by kind.
std::map<std::string, double>& rates() {
  static std::map<std::string, double> r;
  return r;
}

void disk_read(benchmark::State& state) {
  auto rw = disk::direct_io_rw::open(image().wstring(), true);
  std::string buffer(block, '\0');
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (std::uint64_t at = 0; at < image_bytes(); at += block) {
      std::uint32_t got = 0;
      rw->read(at, block, buffer.data(), got);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image_bytes()));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (seconds > 0) rates()["disk_read"] = static_cast<double>(state.iterations() * image_bytes()) / seconds;
}

// Each thread compresses blocks of the image (its own two, read before the
// clock runs) as many times as the image has blocks per worker.
void lz4_workers(benchmark::State& state) {
  constexpr int kept = 2;
  std::vector<std::string> data(workers * kept, std::string(block, '\0'));
  {
    auto rw = disk::direct_io_rw::open(image().wstring(), true);
    const std::uint64_t blocks = std::max<std::uint64_t>(1, image_bytes() / block);
    for (std::size_t i = 0; i < data.size(); ++i) {
      std::uint32_t got = 0;
      rw->read((i % blocks) * block, block, data[i].data(), got);
    }
  }
  const std::uint64_t rounds = image_bytes() / block / workers;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < workers; ++t)
      threads.emplace_back([&, t] {
        std::string out(block, '\0');
        for (std::uint64_t i = 0; i < rounds; ++i)
          benchmark::DoNotOptimize(
              LZ4_compress_default(data[t * kept + i % kept].data(), out.data(), block, block));
      });
    for (auto& t : threads) t.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rounds * workers * block));
}

// The discarding intake on loopback, plain or over TLS with a test key pair
// (the program folder, where writers find their keys, is set for it).
struct bench_intake {
  std::unique_ptr<velmor_test::loopback_listener> listener;
  explicit bench_intake(bool tls) {
    const fs::path program = image().parent_path() / (tls ? "program-tls" : "program");
    fs::create_directories(program);
    platform::set_program_folder(program);
    std::shared_ptr<apache::thrift::TProcessor> processor =
        std::make_shared<cloud::quill::image_operation_serviceProcessor>(std::make_shared<discarding>());
    std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> factory;
    if (tls) {
      const fs::path keys = image().parent_path() / "keys";
      velmor_test::tls_key_pair pair;
      pair.write(keys);
      pair.write(program);
      auto mux = std::make_shared<apache::thrift::TMultiplexedProcessor>();
      mux->registerProcessor("image_operation", processor);
      processor = mux;
      factory = cloud::quill::make_listener_ssl_factory(platform::utf8_to_wide(keys.string()));
    }
    listener = std::make_unique<velmor_test::loopback_listener>(processor, factory);
  }
  int port() const { return listener->port(); }
};

void loopback_write2(benchmark::State& state, bool tls) {
  bench_intake intake(tls);
  std::string data(block, 'x');
  const std::uint64_t rounds = image_bytes() / block / workers;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < workers; ++t)
      threads.emplace_back([&] {
        image_operation_rpc_rw w({"127.0.0.1"}, tls, "image", intake.port());
        std::int32_t r = 0;
        for (std::uint64_t i = 0; i < rounds; ++i) w.write2(-1, data, static_cast<std::int32_t>(block), false, r);
      });
    for (auto& t : threads) t.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rounds * workers * block));
}

void loopback_write2_tcp(benchmark::State& state) { loopback_write2(state, false); }
void loopback_write2_tls(benchmark::State& state) { loopback_write2(state, true); }

// The job of the bench: its workers, 32 MiB blocks, LZ4, one disk sent to
// the image "image".
cloud::quill::create_client_job bench_request(bool tls, const std::string& disk_key) {
  cloud::quill::create_client_job r;
  r.type = cloud::quill::job_type::type(1);
  r.server = {"127.0.0.1"};
  r.worker_thread_number = workers;
  r.is_compressed_by_client = true;
  r.transmit_type = tls ? cloud::quill::transport_type::RPC_SSL : cloud::quill::transport_type::RPC;
  r.__set_checksum_block_size(block_mib);
  r.disks[disk_key].name = "image";
  return r;
}

std::vector<replication_block_ptr> whole_disk_blocks(std::uint64_t size) {
  std::vector<replication_block_ptr> blocks;
  for (std::uint64_t at = 0; at < size; at += block)
    blocks.push_back(std::make_shared<replication_block>(at, std::min<std::uint64_t>(block, size - at), at));
  return blocks;
}

// The server's own intake over a repository folder beside the image: the
// disk's bytes stored block by block, not dropped.
struct storing_intake {
  fs::path repo = image().parent_path() / "repository";
  fs::path db = image().parent_path() / "db";
  std::shared_ptr<::server::test::intake> handler;
  std::unique_ptr<::server::test::loopback_server> served;
  storing_intake() {
    fs::create_directories(repo);
    fs::create_directories(db);
    const fs::path program = image().parent_path() / "program";
    fs::create_directories(program);
    platform::set_program_folder(program);
    handler = std::make_shared<::server::test::intake>(::server::connection_op::get_local_op(db.string()),
                                                       ::server::connection_op::get_local_op(repo.string()));
    served = std::make_unique<::server::test::loopback_server>(handler);
  }
  ~storing_intake() {
    served.reset();
    handler.reset();
    std::error_code ignored;
    fs::remove_all(repo, ignored);
    fs::remove_all(db, ignored);
  }
  int port() const { return served->port(); }
  // Forgets the image and removes its files, as a reader that took every
  // block would leave the repository.
  void clear(const std::string& name) {
    handler->erase_instances({name});
    for (auto& e : fs::directory_iterator(repo))
      if (e.path().filename().string().rfind(name, 0) == 0) fs::remove_all(e.path());
  }
};

constexpr const char* stored_base = "{0f8fad5b-d9cb-469f-a165-70867728950e}";
constexpr const char* stored_name = "{0f8fad5b-d9cb-469f-a165-70867728950e}_7c9e6679-7425-40de-944b-e07fc1f90000";


// The whole disk through the job's workers into the intake on the port;
// between passes `between` runs with the clock stopped.
void replicate_into(benchmark::State& state, int port, cloud::quill::create_client_job r,
                    const std::function<void()>& between, const std::string& kind,
                    const std::vector<cloud::quill::data_checksum>& known = {}) {
  tessel::trace_log_set_level(0);
  owner me;
  counting_clock clock;
  platform::scoped_clock installed(clock);
  std::int64_t paused_ns = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto job = std::make_shared<bench_job>(me, L"0f8fad5b-d9cb-469f-a165-70867728950e", r);
    job->port = port;
    client_job_progress p;
    p.size = image_bytes();
    p.base = stored_base;
    p.out = stored_name;
    auto blocks = whole_disk_blocks(image_bytes());
    const std::int64_t slept_before = clock.slept_ns;
    const auto from = std::chrono::steady_clock::now();
    if (!job->replicate_disk(0, image_bytes(), blocks, known, p)) state.SkipWithError("replicate_disk failed");
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - from);
    const std::int64_t paused = clock.slept_ns - slept_before;
    paused_ns += paused;
    const double pass = static_cast<double>(took.count() - paused) / 1e9;
    seconds += pass;
    state.SetIterationTime(pass);
    if (between) between();
  }
  state.counters["paused_s"] = static_cast<double>(paused_ns) / 1e9;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image_bytes()));
  const double rate = seconds > 0 ? static_cast<double>(state.iterations() * image_bytes()) / seconds : 0;
  rates()[kind] = rate;
  if (kind != "discarded" && rates().count("discarded") && rates()["discarded"] > 0)
    state.counters["ratio"] = rate / rates()["discarded"];
}

void replicate(benchmark::State& state, bool tls) {
  bench_intake intake(tls);
  replicate_into(state, intake.port(), bench_request(tls, "disk-0"), {}, tls ? "discarded_tls" : "discarded");
}

void replicate_disk_tcp(benchmark::State& state) { replicate(state, false); }
void replicate_disk_tls(benchmark::State& state) { replicate(state, true); }

void replicate_disk_stored(benchmark::State& state) {
  storing_intake intake;
  auto r = bench_request(false, "disk-0");
  cloud::quill::connection c;
  c.detail.local.path = intake.repo.string();
  r.connections.push_back(c);
  replicate_into(state, intake.port(), r, [&] { intake.clear(stored_name); }, "stored");
}

// A next pass over the disk whose blocks' sums the server knows, all but
// one in a hundred unchanged: the workers read and sum the whole disk and
// send the changed blocks. Its ratio is its pace over disk_read's.
void replicate_disk_known_sums(benchmark::State& state) {
  std::vector<cloud::quill::data_checksum> known;
  {
    auto rw = disk::direct_io_rw::open(image().wstring(), true);
    std::string buffer(block, '\0');
    for (std::uint64_t at = 0, n = 0; at < image_bytes(); at += block, ++n) {
      std::uint32_t got = 0;
      const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(block, image_bytes() - at));
      rw->read(at, length, buffer.data(), got);
      cloud::quill::data_checksum c;
      c.start = static_cast<std::int64_t>(at);
      c.length = length;
      c.checksum = n % 100 == 50 ? std::string(32, '0') : tessel::md5_hex(buffer.substr(0, got));
      known.push_back(c);
    }
  }
  bench_intake intake(false);
  replicate_into(state, intake.port(), bench_request(false, "disk-0"), {}, "known_sums", known);
  if (rates().count("disk_read") && rates()["disk_read"] > 0)
    state.counters["ratio"] = rates()["known_sums"] / rates()["disk_read"];
}

// The image as disk 0 of a machine whose root is in the bench's folder, with
// a GPT of one partition over the mixed data. The disk's identity; empty when
// it could not be made.
std::string machine_disk() {
  static std::string key = [] {
    const std::string partition = "sgdisk -o -n 1:2048:0 -t 1:8300 '" + image().string() + "' >/dev/null 2>&1";
    if (std::system(partition.c_str()) != 0) return std::string();
    const fs::path root = image().parent_path() / "machine";
    fs::create_directories(root);
    platform::set_machine_root(root);
    platform::disks::disk_entry d;
    d.number = 0;
    d.backing = image();
    d.instance_id = L"SCSI\\DISK&VEN_VELMOR&PROD_VIRTUAL_DISK\\5&1F00&0&000000";
    d.serial = "VLM1000";
    d.scsi = platform::disks::scsi_address{2, 0, 0, 0};
    d.ui_number = 1;
    if (!platform::disks::save_disk(d)) return std::string();
    auto disk = tessel::windows::storage::get_local()->get_disk(0);
    return disk ? disk::disk_uri(*disk).to_string() : std::string();
  }();
  return key;
}

// A pass whose ranges are every block of each disk: the analysis finds used
// areas only in the volumes of a snapshot set, which the bench has not.
class whole_disk_job : public bench_job {
 public:
  using bench_job::bench_job;
  std::map<std::string, std::vector<replication_block_ptr>> get_replication_blocks(
      std::shared_ptr<tessel::windows::storage>,
      const std::map<std::string, tessel::windows::storage::disk_ptr>& disks) override {
    std::map<std::string, std::vector<replication_block_ptr>> out;
    for (const auto& [key, disk] : disks) out[key] = whole_disk_blocks(disk->size());
    return out;
  }
};

void replication_pass(benchmark::State& state) {
  tessel::trace_log_set_level(0);
  const std::string key = machine_disk();
  if (key.empty()) {
    state.SkipWithError("the image could not be made a disk of the machine");
    return;
  }
  bench_intake intake(false);
  owner me;
  auto r = bench_request(false, key);
  r.snapshots = {bench_snapshot()};
  counting_clock clock;
  platform::scoped_clock installed(clock);
  std::int64_t paused_ns = 0;
  std::uint64_t sent = 0;
  for (auto _ : state) {
    auto job = std::make_shared<whole_disk_job>(me, L"0f8fad5b-d9cb-469f-a165-70867728950e", r);
    job->port = intake.port();
    const std::int64_t slept_before = clock.slept_ns;
    const auto from = std::chrono::steady_clock::now();
    job->execute();
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - from);
    if (!(job->state.load() & cloud::quill::job_state::job_state_finished) || !job->progress.count(key)) {
      std::string told = "the pass did not finish:";
      for (const auto& m : job->messages) told += " " + m->desc;
      state.SkipWithError(told.c_str());
      break;
    }
    sent += job->progress.at(key)->progress;
    const std::int64_t paused = clock.slept_ns - slept_before;
    paused_ns += paused;
    state.SetIterationTime(static_cast<double>(took.count() - paused) / 1e9);
  }
  state.counters["paused_s"] = static_cast<double>(paused_ns) / 1e9;
  state.counters["sent_GiB"] = static_cast<double>(sent) / (1ull << 30);
  state.SetBytesProcessed(static_cast<std::int64_t>(sent));
}

BENCHMARK(disk_read)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(lz4_workers)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(loopback_write2_tcp)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(loopback_write2_tls)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(replicate_disk_tcp)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(replicate_disk_tls)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(replicate_disk_stored)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(replicate_disk_known_sums)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(replication_pass)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace
