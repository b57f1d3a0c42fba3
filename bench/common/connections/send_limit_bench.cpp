// The send limit over a real loopback connection: the rate of one large
// write with a limit set (it should be within a few percent of the limit),
// and the rate without one and under the limit (no pause at all). The
// counter "limit_ratio" is the measured rate divided by the limit.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <thrift/transport/TServerSocket.h>

#include "common/connections/t_socket2.hpp"

namespace {

// Reads and drops everything sent to it.
class drain {
 public:
  drain() : server_("127.0.0.1", 0) {
    server_.listen();
    thread_ = std::thread([this] {
      try {
        auto peer = server_.accept();
        uint8_t buf[1 << 16];
        while (peer->read(buf, sizeof(buf)) > 0) {
        }
      } catch (...) {
      }
    });
  }
  ~drain() {
    thread_.join();
    server_.close();
  }
  int port() { return server_.getPort(); }

 private:
  apache::thrift::transport::TServerSocket server_;
  std::thread thread_;
};

void limited_write(benchmark::State& state) {
  const auto limit = static_cast<std::uint32_t>(state.range(0));  // bytes per millisecond
  const auto size = static_cast<std::uint32_t>(state.range(1));
  drain d;
  cloud::quill::TSocket2 socket("127.0.0.1", d.port());
  socket.open();
  socket.set_send_limit(limit);
  std::string data(size, 'x');
  double seconds = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    socket.write(reinterpret_cast<const uint8_t*>(data.data()), size);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bytes += size;
  }
  socket.close();
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  if (limit > 0) state.counters["limit_ratio"] = (static_cast<double>(bytes) / seconds) / (limit * 1000.0);
}

}  // namespace

// 20 MB/s and 100 MB/s limits on 8 MiB writes; no limit; a limit far above
// what one write of 64 KiB needs.
BENCHMARK(limited_write)->Args({20'000, 8 << 20})->Args({100'000, 8 << 20})->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(limited_write)->Args({0, 8 << 20})->Unit(benchmark::kMillisecond);
BENCHMARK(limited_write)->Args({1'000'000, 64 << 10})->Unit(benchmark::kMicrosecond);
