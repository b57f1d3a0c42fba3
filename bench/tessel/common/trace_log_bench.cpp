// The trace log sits on every hot path: a line below the current level must
// cost next to nothing, and a written line is dominated by the file open.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/utf.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/trace_log.hpp"

static void disabled_line(benchmark::State& state) {
  tessel::trace_log_set_level(2);
  std::wstring name = L"\\\\.\\PhysicalDrive0";
  for (auto _ : state) tessel::trace_log(10, L"read %s at %I64u length %u", name, std::uint64_t{4096}, 65536u);
}
BENCHMARK(disabled_line);

static void format_line(benchmark::State& state) {
  std::wstring name = L"\\\\.\\PhysicalDrive0";
  for (auto _ : state)
    benchmark::DoNotOptimize(tessel::wformat(L"read %s at %I64u length %u", name, std::uint64_t{4096}, 65536u));
}
BENCHMARK(format_line);

static void written_line(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("velmor-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  tessel::trace_log_set_file(platform::utf8_to_wide((dir / "bench.log").string()));
  std::uint64_t i = 0;
  for (auto _ : state) tessel::trace_log(2, L"chunk %I64u written", i++);
  tessel::trace_log_set_file(L"");
  std::filesystem::remove_all(dir);
}
BENCHMARK(written_line);
