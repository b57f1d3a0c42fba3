// The proof scans of a port without login over a first call of nearly
// 64 KiB (a list of empty records; chunks of a byte each), given all at once
// and given a byte at a time as a trickling peer sends it. A byte at a time
// should cost in proportion to the bytes (a scan that goes on for each), not
// a scan of all that came for every byte.
#include <benchmark/benchmark.h>

#include <string>

#include "common/services/first_call_scan.hpp"

namespace {

using namespace cloud::quill;

constexpr std::size_t room = 64 * 1024;

std::string records() {
  return std::string("\x80\x01\x00\x01\x00\x00\x00\x01w\x00\x00\x00\x07\x0f\x00\x01\x0c\x00\x00\xfd\xe8", 21) +
         std::string(65000, '\0') + std::string(1, '\0');
}

std::string chunks() {
  std::string h = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  while (h.size() < 65000) h += "1\r\nX\r\n";
  return h + "0\r\n\r\n";
}

template <class Scan>
void given(benchmark::State& state, const std::string& call, std::size_t piece, Scan scan) {
  for (auto _ : state) {
    std::string bytes;
    bytes.reserve(call.size());
    auto scanner = scan();
    for (std::size_t at = 0; at < call.size(); at += piece) {
      bytes.append(call, at, piece);
      benchmark::DoNotOptimize(scanner(bytes));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * call.size()));
}

auto binary = [] {
  return [s = binary_call_scanner(room)](const std::string& b) mutable { return s.scan(b) == call_scan::whole; };
};
auto http = [] { return [s = http_request_scanner()](const std::string& b) mutable { return s.whole(b); }; };

void records_at_once(benchmark::State& state) { given(state, records(), room, binary); }
void records_a_byte_at_a_time(benchmark::State& state) { given(state, records(), 1, binary); }
void chunks_at_once(benchmark::State& state) { given(state, chunks(), room, http); }
void chunks_a_byte_at_a_time(benchmark::State& state) { given(state, chunks(), 1, http); }

BENCHMARK(records_at_once);
BENCHMARK(records_a_byte_at_a_time);
BENCHMARK(chunks_at_once);
BENCHMARK(chunks_a_byte_at_a_time);

}  // namespace
