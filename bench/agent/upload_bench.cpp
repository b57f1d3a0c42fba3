// The log upload of a logs folder (VELMOR_BENCH_BYTES, default 200 MiB:
// log text and incompressible dumps, half each) to an HTTP peer on
// 127.0.0.1, beside the baseline of the same: "zip -qr" of the folder and
// "curl --data-binary" of the archive. Target: at most 1.3 times the
// baseline.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "agent/agent_action.hpp"
#include "agent/normal_mode_agent_action.hpp"
#include "bench_folder.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/registry.hpp"

namespace {

namespace fs = std::filesystem;

struct peer {
  pid_t pid = -1;
  int port = 0;
  explicit peer(const fs::path& out) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::execlp("python3", "python3", UPLOAD_PEER, out.c_str(), "/up=202", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    FILE* f = ::fdopen(fds[0], "r");
    if (f && std::fscanf(f, "%d", &port) != 1) port = 0;
    if (f) std::fclose(f);
  }
  ~peer() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// VELMOR_BENCH_BYTES, 200 MiB when unset.
std::uint64_t bench_total() {
  return std::getenv("VELMOR_BENCH_BYTES") ? bench::bench_bytes(1 << 20) : (200ull << 20);
}

// The agent folder with its logs folder filled once per process.
const fs::path& agent_folder() {
  static fs::path folder = [] {
    fs::path root = bench::bench_root("agent-upload") / "agent";
    fs::create_directories(root / "logs");
    const std::uint64_t total = bench_total();
    std::mt19937_64 random(7);
    std::uint64_t written = 0;
    for (int n = 0; written < total; ++n) {
      std::ofstream out(root / "logs" / ("part" + std::to_string(n) + (n % 2 ? ".dmp" : ".log")), std::ios::binary);
      std::string block(1 << 20, '\0');
      if (n % 2) {
        for (auto& c : block) c = static_cast<char>(random());
      } else {
        std::string line = "2026-12-19 10:00:00.000 (T0008) |R|agent_ac(75) - Run Command : C:\\Velmor\\agent.cmd\n";
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = line[(i + n) % line.size()];
      }
      for (int i = 0; i < 8 && written < total; ++i, written += block.size()) out.write(block.data(), block.size());
    }
    return root;
  }();
  return folder;
}

void bm_agent_upload(benchmark::State& state) {
  const fs::path folder = agent_folder();
  const fs::path received = folder.parent_path() / "received";
  fs::create_directories(received);
  peer p(received);
  agent::set_agent_folder(folder.wstring());
  tessel::trace_log_set_file((folder / "agent.log").wstring());
  for (auto _ : state) {
    state.PauseTiming();
    {
      tessel::windows::registry key(tessel::windows::registry::create);
      key.open(L"Software\\Orvane");
      key[L"CallBacks"].add_multi_string(L"http://127.0.0.1:" + std::to_wstring(p.port) + L"/up");
    }
    state.ResumeTiming();
    agent::upload_logs_to_callbacks();
  }
  state.counters["MiB"] = static_cast<double>(bench_total() >> 20);
}

void bm_zip_and_curl(benchmark::State& state) {
  const fs::path folder = agent_folder();
  const fs::path received = folder.parent_path() / "received";
  fs::create_directories(received);
  peer p(received);
  const fs::path archive = folder.parent_path() / "baseline.zip";
  for (auto _ : state) {
    fs::remove(archive);
    const std::string command = "cd '" + folder.string() + "' && zip -qr '" + archive.string() +
                                "' logs && curl -s -o /dev/null -H 'Content-Type: application/zip' --data-binary @'" +
                                archive.string() + "' http://127.0.0.1:" + std::to_string(p.port) + "/up";
    if (p.port <= 0 || std::system(command.c_str()) != 0) state.SkipWithError(("zip or curl failed: " + command).c_str());
  }
}

BENCHMARK(bm_zip_and_curl)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_agent_upload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
