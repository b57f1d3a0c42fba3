// The image intake's write path against what the disk and LZ4 can do, in
// one run, on the same folder and the same data:
//   flushed_write  new file per block, written and flushed (the disk's pace)
//   lz4_compress   single-thread LZ4 block compression of the data
//   intake_write2  blocks sent by a loopback Thrift client through write2,
//                  LZ4-compressed by the client or stored as sent
//   transport_write2  write2 through the transport, blocks dropped
//   store_write2_plain  write2 in process: the store without the transport
//   intake_write   the same through write (the server compresses)
// Throughput is MB/s of source data accepted and on disk. The folder is
// VELMOR_BENCH_DIR when set, else the temporary folder (use a real disk,
// not tmpfs).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lz4.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>

#include "idl/transport_configuration.hpp"
#include "bench/mixed_corpus.hpp"
#include "intake_stub.hpp"
#include "loopback_intake.hpp"
#include "server/image_store/repository/local_connection_op.hpp"
#include "tessel/common/trace_log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace apache::thrift;

fs::path bench_folder(const char* what) {
  const char* base = std::getenv("VELMOR_BENCH_DIR");
  fs::path p = (base ? fs::path(base) : fs::temp_directory_path()) /
               ("velmor-intake-" + std::string(what) + "-" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

std::string corpus(std::size_t size) { return bench::mixed_corpus(size); }

void flushed_write(benchmark::State& state) {
  std::size_t size = static_cast<std::size_t>(state.range(0));
  std::string data = corpus(size);
  fs::path dir = bench_folder("raw");
  std::uint64_t n = 0;
  for (auto _ : state) {
    fs::path file = dir / ("block-" + std::to_string(n++));
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || ::fsync(fd) != 0)
      state.SkipWithError("write failed");
    ::close(fd);
    if (n % 16 == 0) {
      state.PauseTiming();
      for (std::uint64_t k = n - 16; k < n; ++k) fs::remove(dir / ("block-" + std::to_string(k)));
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  fs::remove_all(dir);
}

void lz4_compress(benchmark::State& state) {
  std::size_t size = static_cast<std::size_t>(state.range(0));
  std::string data = corpus(size);
  std::string out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(size))), '\0');
  int stored = 0;
  for (auto _ : state) {
    stored = LZ4_compress_default(data.data(), out.data(), static_cast<int>(size), static_cast<int>(out.size()));
    benchmark::DoNotOptimize(stored);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["ratio"] = static_cast<double>(stored) / static_cast<double>(size);
}

// An intake that accepts and drops every block: the transport alone.
struct dropping_intake : ::server::test::intake {
  using ::server::test::intake::intake;
  bool drop = false;
  int32_t write2(const std::string& id, const int64_t start, const std::string& buffer, const int32_t n,
                 const bool compressed) override {
    return drop ? n : ::server::test::intake::write2(id, start, buffer, n, compressed);
  }
};

// An intake on a loopback port with one open image, and a client of it.
struct loopback_intake {
  fs::path repo = bench_folder("repo");
  fs::path db = bench_folder("db");
  std::shared_ptr<dropping_intake> handler = std::make_shared<dropping_intake>(
      ::server::connection_op::get_local_op(db.string()), ::server::connection_op::get_local_op(repo.string()));
  ::server::test::loopback_server served{handler};
  std::shared_ptr<transport::TTransport> transport;
  std::unique_ptr<cloud::quill::image_operation_serviceClient> client;
  std::string name = "{0f8fad5b-d9cb-469f-a165-70867728950e}_7c9e6679-7425-40de-944b-e07fc1f90000";
  std::string id;

  loopback_intake() {
    tessel::trace_log_set_level(0);  // a missing local copy at create is expected here
    auto sock = std::make_shared<transport::TSocket>("127.0.0.1", served.port(),
                                                     cloud::quill::transport_configuration());
    transport = std::make_shared<transport::TBufferedTransport>(sock, cloud::quill::transport_configuration());
    client = std::make_unique<cloud::quill::image_operation_serviceClient>(
        std::make_shared<protocol::TBinaryProtocol>(transport));
    transport->open();
    cloud::quill::create_image_info info;
    info.name = name;
    info.base = "{0f8fad5b-d9cb-469f-a165-70867728950e}";
    cloud::quill::connection c;
    c.detail.local.path = repo.string();
    info.connections.insert(c);
    client->create(id, info);
  }
  ~loopback_intake() {
    transport->close();
    fs::remove_all(repo);
    fs::remove_all(db);
  }
  // Removes the block files a reader would have consumed.
  void consume(std::uint64_t from, std::uint64_t to) {
    std::set<std::string> names;
    for (std::uint64_t k = from; k < to; ++k) {
      char n[32];
      std::snprintf(n, sizeof n, "-%08llu", static_cast<unsigned long long>(k));
      names.insert(name + n);
    }
    handler->delete_files(names);
  }
};

template <class Send>
void intake(benchmark::State& state, Send&& send) {
  std::size_t size = static_cast<std::size_t>(state.range(0));
  std::string data = corpus(size);
  loopback_intake intake;
  if (intake.id.empty()) {
    state.SkipWithError("create failed");
    return;
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    if (!send(intake, data)) state.SkipWithError("block refused");
    if (++n % 16 == 0) {
      state.PauseTiming();
      intake.consume(n - 16, n);
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void intake_write2_compressed(benchmark::State& state) {
  std::string packed;
  intake(state, [&](loopback_intake& i, const std::string& data) {
    if (packed.empty()) {  // the client has its block compressed already
      packed.resize(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(data.size()))));
      packed.resize(static_cast<std::size_t>(LZ4_compress_default(data.data(), packed.data(),
                                                                    static_cast<int>(data.size()),
                                                                    static_cast<int>(packed.size()))));
    }
    return i.client->write2(i.id, 0, packed, static_cast<int32_t>(data.size()), true) ==
           static_cast<int32_t>(data.size());
  });
}

void intake_write2_plain(benchmark::State& state) {
  intake(state, [](loopback_intake& i, const std::string& data) {
    return i.client->write2(i.id, 0, data, static_cast<int32_t>(data.size()), false) ==
           static_cast<int32_t>(data.size());
  });
}

// The transport alone: blocks sent through write2 and dropped.
void transport_write2(benchmark::State& state) {
  intake(state, [](loopback_intake& i, const std::string& data) {
    i.handler->drop = true;
    return i.client->write2(i.id, 0, data, static_cast<int32_t>(data.size()), false) ==
           static_cast<int32_t>(data.size());
  });
}

// The store alone: write2 called in process, without the transport.
void store_write2_plain(benchmark::State& state) {
  intake(state, [](loopback_intake& i, const std::string& data) {
    return i.handler->write2(i.id, 0, data, static_cast<int32_t>(data.size()), false) ==
           static_cast<int32_t>(data.size());
  });
}

void intake_write(benchmark::State& state) {
  intake(state, [](loopback_intake& i, const std::string& data) {
    return i.client->write(i.id, 0, data) == static_cast<int32_t>(data.size());
  });
}

}  // namespace

BENCHMARK(flushed_write)->Arg(4 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(lz4_compress)->Arg(4 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(intake_write2_compressed)->Arg(4 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(intake_write2_plain)->Arg(4 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(transport_write2)->Arg(4 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(store_write2_plain)->Arg(4 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(intake_write)->Arg(4 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
