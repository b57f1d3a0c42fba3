// Writing an oVirt disk of the stand-in through image transfers against
// `curl -T`, in one run, to the same image I/O service and the same bytes:
//   curl_put       curl -T of the whole file to an upload transfer's URL:
//                  the service's pace
//   upload_mode    the same bytes written through the reader-writer in
//                  upload mode, in 8 MiB calls (one PUT each); "of_curl" is
//                  its throughput over a curl run made just before it
//   cached_mode    the same in cached-upload mode, flush included (the
//                  bytes go into the local cache, then up in 8 MiB runs)
// The disk file is compared with the bytes after each run ("equal" 1).
// The engine's waits (its polls two seconds apart) run on a fake clock, so
// the figures are the data's. Needs root: the engine takes port 443 in a
// network namespace of the benchmark's own. Size: VELMOR_BENCH_BYTES
// (default 2 GiB; the folder needs about three times that); folder:
// VELMOR_BENCH_DIR, else the temporary folder. Target: upload_mode at 75% or
// more of curl_put.
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "bench_folder.hpp"
#include "common/connections/t_curl_client.hpp"
#include "common/webdav/http_client.hpp"
#include "mixed_corpus.hpp"
#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "program_process.hpp"
#include "server/cloud/ovirt_op.hpp"
#include "server/cloud/ovirt_rw.hpp"
#include "server/cloud/ovirt_settings.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t piece = 8 << 20;
const std::string vm = "6f1c2a3b-0d4e-4f5a-8b6c-7d8e9f0a1b2c";
const std::string disk = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

fs::path bench_root() { return bench::bench_root("ovirt"); }
std::uint64_t total() { return bench::bench_bytes(piece); }

fs::path raw_bytes() {
  static fs::path raw = [] {
    fs::path p = bench_root() / "raw.img";
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    for (std::uint64_t i = 0; i < total() / piece; ++i) {
      std::string d = bench::mixed_corpus(piece, 2463534242u ^ static_cast<std::uint32_t>(i * 2654435761u), i * 7);
      out.write(d.data(), static_cast<std::streamsize>(d.size()));
    }
    return p;
  }();
  return raw;
}

// The stand-in with one disk, a token, and the fake clock's pump.
struct platform_under_test {
  platform_under_test() {
    if (!velmor_test::own_network()) return;
    const fs::path pki = bench_root() / "pki";
    fs::create_directories(pki);
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
                            "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                            (pki / "key").string() + "' -out '" + (pki / "cert").string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    apache::thrift::transport::TCurlClient::set_ca_file((pki / "cert").string());
    fs::create_directories(state);
    peer = std::make_unique<velmor_test::port_peer>(std::vector<std::string>{
        std::string(CLOUD_PEERS) + "/ovirt_peer.py", state.string(), "443", (pki / "cert").string(),
        (pki / "key").string()});
    if (peer->port != 443) return;
    std::ifstream c(state / "control_port");
    c >> control;
    post("/seed_disk", "{\"id\":\"" + disk + "\",\"size\":" + std::to_string(total()) + ",\"vm\":\"" + vm + "\"}");
    op = std::make_unique<server::clouds::ovirt_op>(cloud_test::ovirt_settings(), "bench");
    if (!op->authenticate()) return;
    platform::set_program_folder(bench_root() / "program");
    fs::create_directories(bench_root() / "program" / "imagex");
    platform::set_clock(&clock);
    pump = std::thread([this] {
      while (pumping) {
        if (clock.blocked() > 0) clock.advance(std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    ready = true;
  }
  ~platform_under_test() {
    pumping = false;
    if (pump.joinable()) pump.join();
    platform::set_clock(nullptr);
  }
  void post(const std::string& path, const std::string& body) {
    common::http_client http(false);
    long status = 0;
    std::string answer, headers;
    http.post("http://127.0.0.1:" + std::to_string(control) + path, {}, body, status, answer, headers, 0);
  }
  std::string record() const {
    server::clouds::backup_info r;
    r.uuid = disk;
    r.uri = "{\"vm\":\"" + vm + "\",\"name\":\"bench\",\"size\":\"" + std::to_string(total()) + "\"}";
    return r.to_json();
  }
  fs::path file() const { return state / "disks" / disk; }
  fs::path state = bench_root() / "state";
  std::unique_ptr<velmor_test::port_peer> peer;
  int control = 0;
  std::unique_ptr<server::clouds::ovirt_op> op;
  platform::fake_clock clock;
  std::atomic<bool> pumping{true};
  std::thread pump;
  bool ready = false;
};

platform_under_test& cloud() {
  static platform_under_test p;
  return p;
}

void wipe_disk() {
  std::ofstream(cloud().file(), std::ios::binary | std::ios::trunc).close();
  fs::resize_file(cloud().file(), total());
  ::sync();
}

bool equal_to_raw() {
  return std::system(("cmp -s '" + raw_bytes().string() + "' '" + cloud().file().string() + "'").c_str()) == 0;
}

// One curl -T run; its seconds, -1 on failure.
double curl_seconds() {
  auto rw = server::clouds::ovirt_rw::open_upload("127.0.0.1", 443, static_cast<std::string>(cloud().op->token), disk,
                                                  total());
  if (!rw) return -1;
  const std::string url = rw->session().transfer_url();
  wipe_disk();
  auto start = std::chrono::steady_clock::now();
  const std::string cmd = "curl -sS -f -o /dev/null --cacert '" + (bench_root() / "pki" / "cert").string() + "' -T '" +
                          raw_bytes().string() + "' '" + url + "'";
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void curl_put(benchmark::State& state) {
  raw_bytes();
  if (!cloud().ready) {
    state.SkipWithError("no stand-in on port 443 (needs root for a network namespace)");
    return;
  }
  bool equal = true;
  for (auto _ : state) {
    const double seconds = curl_seconds();
    if (seconds < 0) state.SkipWithError("curl failed");
    state.SetIterationTime(std::max(seconds, 0.0));
    equal = equal && equal_to_raw();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total()));
  state.counters["equal"] = equal ? 1 : 0;
}

void through_rw(benchmark::State& state, int mode) {
  raw_bytes();
  if (!cloud().ready) {
    state.SkipWithError("no stand-in on port 443 (needs root for a network namespace)");
    return;
  }
  bool equal = true;
  double ratio_sum = 0;
  for (auto _ : state) {
    const double curl = curl_seconds();
    wipe_disk();
    auto rw = cloud().op->open_volume_snapshot(cloud().record(), mode);
    if (!rw) {
      state.SkipWithError("the disk does not open");
      return;
    }
    std::ifstream in(raw_bytes(), std::ios::binary);
    std::string d(piece, '\0');
    auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < total() / piece; ++i) {
      in.read(d.data(), static_cast<std::streamsize>(piece));
      std::uint32_t written = 0;
      if (!rw->write(i * piece, d, written)) {
        state.SkipWithError("write failed");
        return;
      }
    }
    if (!rw->flush()) {
      state.SkipWithError("flush failed");
      return;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rw.reset();
    state.SetIterationTime(seconds);
    ratio_sum += curl / seconds;
    equal = equal && equal_to_raw();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total()));
  state.counters["equal"] = equal ? 1 : 0;
  state.counters["of_curl"] = ratio_sum / static_cast<double>(state.iterations());
}

void upload_mode(benchmark::State& state) { through_rw(state, 1); }
void cached_mode(benchmark::State& state) { through_rw(state, 2); }

BENCHMARK(curl_put)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(upload_mode)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(cached_mode)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
