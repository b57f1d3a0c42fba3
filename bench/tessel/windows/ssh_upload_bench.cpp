// A 256 MiB post-script package sent to the same OpenSSH server on
// 127.0.0.1, in one run, two ways:
//   upload_scp          OpenSSH's scp (its SCP protocol, key login): the
//                       baseline
//   upload_ssh_client   ssh_client::upload_file (password login, as the
//                       Linux conversion sends the package); "of_scp" is its
//                       throughput over an scp upload made just before it
// Each upload is checked (size and bytes) before it counts. Needs root,
// sshd and unshare (skipped otherwise). Folder: VELMOR_BENCH_DIR, else the
// temporary folder. Target: upload_ssh_client at 80% or more of upload_scp.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../../bench_folder.hpp"
#include "peers/sshd_server.hpp"
#include "tessel/windows/ssh_client.hpp"

namespace {

namespace fs = std::filesystem;
using velmor_test::peers::sshd_server;
constexpr std::uint64_t package_bytes = 256ull << 20;

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

struct upload_target {
  upload_target() {
    if (!sshd_server::available()) {
      why = "needs root, sshd and unshare";
      return;
    }
    root = bench::bench_root("ssh-upload");
    fs::create_directories(root / "home");
    velmor_test::peers::sshd_server_options o;
    o.root_home = root / "home";
    server = std::make_unique<sshd_server>(o);
    package = root / "post_script.tar.gz";
    // Incompressible bytes, as a packed package is.
    std::mt19937_64 random(11);
    std::vector<std::uint64_t> block((1 << 20) / 8);
    std::ofstream out(package, std::ios::binary);
    for (std::uint64_t done = 0; done < package_bytes; done += 1 << 20) {
      for (auto& w : block) w = random();
      out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
    out.close();
    tessel::windows::ssh_options options;
    options.pinned_host_key = server->host_public_key();
    client = tessel::windows::ssh_client::connect("127.0.0.1", "root", server->password(), server->port(), options);
    if (!client) why = "no login to the server";
  }
  // Seconds taken by one scp upload, or a negative number on failure.
  double scp_once(const fs::path& to) {
    const std::string command = "scp -O -q -B -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -i " +
                                q(server->client_private_key()) + " -P " + std::to_string(server->port()) + " " +
                                q(package) + " root@127.0.0.1:" + q(to) + " 2>/dev/null";
    const auto began = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return rc == 0 && same(to) ? s : -1;
  }
  double client_once(const fs::path& to) {
    const auto began = std::chrono::steady_clock::now();
    const bool ok = client->upload_file(to.string(), 0644, package.wstring());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return ok && same(to) ? s : -1;
  }
  bool same(const fs::path& copy) {
    std::error_code ec;
    if (fs::file_size(copy, ec) != package_bytes) return false;
    const bool equal = std::system(("cmp -s " + q(package) + " " + q(copy)).c_str()) == 0;
    fs::remove(copy, ec);
    return equal;
  }

  std::string why;
  fs::path root, package;
  std::unique_ptr<sshd_server> server;
  std::shared_ptr<tessel::windows::ssh_client> client;
};

upload_target& target() {
  static upload_target t;
  return t;
}

void upload_scp(benchmark::State& state) {
  auto& t = target();
  if (!t.why.empty()) return state.SkipWithError(t.why.c_str());
  for (auto _ : state) {
    const double s = t.scp_once(t.root / "scp.bin");
    if (s < 0) return state.SkipWithError("scp failed or its copy differs");
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_bytes));
}

void upload_ssh_client(benchmark::State& state) {
  auto& t = target();
  if (!t.why.empty()) return state.SkipWithError(t.why.c_str());
  double mine = 0, theirs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double base = t.scp_once(t.root / "scp.bin");
    state.ResumeTiming();
    const double s = t.client_once(t.root / "client.bin");
    if (s < 0 || base < 0) return state.SkipWithError("an upload failed or its copy differs");
    state.SetIterationTime(s);
    mine += s;
    theirs += base;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_bytes));
  state.counters["of_scp"] = mine > 0 ? theirs / mine : 0;
}

BENCHMARK(upload_scp)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(upload_ssh_client)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
