// replicate_disk of a mixed-data disk image into an intake that discards
// what it receives, over loopback TCP and TLS, beside what bounds it, in one
// run on the same image:
//   disk_read         the image read sequentially in block-size pieces
//   lz4_workers       LZ4 of the data by as many threads as workers
//   loopback_write2   write2 of block-size buffers by as many writers, TCP
//   replicate_disk    the whole disk through the job's workers (TCP, TLS)
// Throughput is MB/s of disk data. The image is VELMOR_BENCH_BYTES bytes
// (default 2 GiB) in VELMOR_BENCH_DIR (default the temporary folder).
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <unistd.h>

#include <thrift/processor/TMultiplexedProcessor.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "client/replication/client_job.hpp"
#include "client/replication/image_operation_rpc_rw.hpp"
#include "common/connections/ssl_socket_factory.hpp"
#include "common/disk/direct_io_rw.hpp"
#include "image_operation_service.h"
#include "loopback_listener.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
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

// The image: 64 KiB pieces of text, random bytes and zeros.
const fs::path& image() {
  static fs::path path = [] {
    const char* base = std::getenv("VELMOR_BENCH_DIR");
    fs::path folder = (base ? fs::path(base) : fs::temp_directory_path()) / ("velmor-replicate-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    fs::path p = folder / "disk.img";
    std::ofstream out(p, std::ios::binary);
    std::mt19937_64 rng(1);
    std::string piece(65536, '\0');
    for (std::uint64_t at = 0; at < image_bytes(); at += piece.size()) {
      switch (rng() % 3) {
        case 0:
          for (auto& c : piece) c = static_cast<char>(rng());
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

struct owner : job_owner {
  std::string get_machine_id() override { return "bench"; }
  bool is_registered() override { return false; }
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

void disk_read(benchmark::State& state) {
  auto rw = disk::direct_io_rw::open(image().wstring(), true);
  std::string buffer(block, '\0');
  for (auto _ : state) {
    for (std::uint64_t at = 0; at < image_bytes(); at += block) {
      std::uint32_t got = 0;
      rw->read(at, block, buffer.data(), got);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image_bytes()));
}

void lz4_workers(benchmark::State& state) {
  std::string data(block, '\0');
  {
    auto rw = disk::direct_io_rw::open(image().wstring(), true);
    std::uint32_t got = 0;
    rw->read(0, block, data.data(), got);
  }
  const std::uint64_t rounds = image_bytes() / block / workers;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < workers; ++t)
      threads.emplace_back([&] {
        std::string out(block, '\0');
        for (std::uint64_t i = 0; i < rounds; ++i)
          benchmark::DoNotOptimize(LZ4_compress_default(data.data(), out.data(), block, block));
      });
    for (auto& t : threads) t.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rounds * workers * block));
}

void loopback_write2(benchmark::State& state) {
  velmor_test::loopback_listener l(std::make_shared<cloud::quill::image_operation_serviceProcessor>(
      std::make_shared<discarding>()));
  std::string data(block, 'x');
  const std::uint64_t rounds = image_bytes() / block / workers;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < workers; ++t)
      threads.emplace_back([&] {
        image_operation_rpc_rw w({"127.0.0.1"}, false, "image", l.port());
        std::int32_t r = 0;
        for (std::uint64_t i = 0; i < rounds; ++i) w.write2(-1, data, static_cast<std::int32_t>(block), false, r);
      });
    for (auto& t : threads) t.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rounds * workers * block));
}

void replicate(benchmark::State& state, bool tls) {
  tessel::trace_log_set_level(0);
  const fs::path program = image().parent_path() / (tls ? "program-tls" : "program");
  fs::create_directories(program);
  platform::set_program_folder(program);
  fs::path keys = image().parent_path() / "keys";
  std::shared_ptr<apache::thrift::TProcessor> processor =
      std::make_shared<cloud::quill::image_operation_serviceProcessor>(std::make_shared<discarding>());
  std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> factory;
  if (tls) {
    velmor_test::tls_key_pair pair;
    pair.write(keys);
    pair.write(program);
    auto mux = std::make_shared<apache::thrift::TMultiplexedProcessor>();
    mux->registerProcessor("image_operation", processor);
    processor = mux;
    factory = cloud::quill::make_listener_ssl_factory(platform::utf8_to_wide(keys.string()));
  }
  velmor_test::loopback_listener l(processor, factory);
  owner me;
  cloud::quill::create_client_job r;
  r.type = cloud::quill::job_type::type(1);
  r.server = {"127.0.0.1"};
  r.worker_thread_number = workers;
  r.is_compressed_by_client = true;
  r.transmit_type = tls ? cloud::quill::transport_type::RPC_SSL : cloud::quill::transport_type::RPC;
  r.__set_checksum_block_size(block_mib);
  r.disks["disk-0"].name = "image";
  for (auto _ : state) {
    auto job = std::make_shared<bench_job>(me, L"0f8fad5b-d9cb-469f-a165-70867728950e", r);
    job->port = l.port();
    client_job_progress p;
    p.size = image_bytes();
    std::vector<replication_block_ptr> blocks;
    for (std::uint64_t at = 0; at < image_bytes(); at += block)
      blocks.push_back(std::make_shared<replication_block>(at, std::min<std::uint64_t>(block, image_bytes() - at), at));
    if (!job->replicate_disk(0, image_bytes(), blocks, {}, p)) state.SkipWithError("replicate_disk failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image_bytes()));
}

void replicate_disk_tcp(benchmark::State& state) { replicate(state, false); }
void replicate_disk_tls(benchmark::State& state) { replicate(state, true); }

BENCHMARK(disk_read)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(lz4_workers)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(loopback_write2)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(replicate_disk_tcp)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(replicate_disk_tls)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
