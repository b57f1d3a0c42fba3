// A 256 MiB feature package installed by the package job from a loopback
// HTTP server (download into memory, MD5, unpack, run.cmd), beside the same
// work done by curl -o, md5sum and unzip -q. One run each; the target is the
// job within 1.3 times the tools' time.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../bench_folder.hpp"
#include "bmr/program/bmr_job.hpp"
#include "bmr/program/winpe_service_handler.hpp"
#include "bmr/program/winpe_settings.hpp"

namespace {

namespace fs = std::filesystem;

struct package_server {
  fs::path root = bench::bench_root("bmr-package");
  std::string name;
  int port = 0;
  pid_t pid = -1;

  package_server() {
    fs::create_directories(root / "served");
    const std::string make = "cd '" + root.string() +
                             "' && head -c 268435456 /dev/urandom > payload && echo true > run.cmd && "
                             "zip -q -0 served/pkg.zip payload run.cmd && rm payload && "
                             "md5sum served/pkg.zip | cut -c1-32 > name";
    if (std::system(make.c_str()) != 0) return;
    std::ifstream in(root / "name");
    in >> name;
    port = 20900 + static_cast<int>(::getpid() % 90);
    pid = ::fork();
    if (pid == 0) {
      ::freopen("/dev/null", "w", stderr);
      ::execl("/usr/bin/python3", "python3", "-m", "http.server", std::to_string(port).c_str(), "--bind", "127.0.0.1",
              "--directory", (root / "served").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ~package_server() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/pkg.zip"; }
};

package_server& server() {
  static package_server s;
  return s;
}

void tools_baseline(benchmark::State& state) {
  auto& s = server();
  const std::string run = "cd '" + s.root.string() + "' && rm -rf out && curl -s -o pkg.zip " + s.url() +
                          " && md5sum pkg.zip >/dev/null && unzip -q -o pkg.zip -d out && rm -rf out pkg.zip";
  for (auto _ : state)
    if (std::system(run.c_str()) != 0) state.SkipWithError("the tools failed");
}

void package_job(benchmark::State& state) {
  auto& s = server();
  ::setenv("DAVROOT", (s.root / "davroot").c_str(), 1);
  bmr::winpe_settings settings;
  bmr::winpe_service_handler handler(&settings);
  for (auto _ : state) {
    bmr::bmr_job job(&handler, {s.url()}, s.name, 1);
    job.execute();
    state.PauseTiming();
    std::error_code ec;
    if (!fs::exists(s.root / "davroot" / s.name / "payload", ec)) state.SkipWithError("not installed");
    fs::remove_all(s.root / "davroot", ec);
    handler.set_feature_running(s.name, 2);
    state.ResumeTiming();
  }
}

BENCHMARK(tools_baseline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(package_job)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
