// Writing a volume of the OpenStack stand-in through its attachment against
// `dd`, in one run, on the same folder and the same bytes:
//   dd_direct_fsync  dd of the bytes into the stand-in's volume file
//                    (bs=4M oflag=direct conv=fsync,notrunc): the disk's pace
//   attached_write   the same bytes written through the attached disk's
//                    universal_rw (direct_io_rw over the machine's disk
//                    table entry the attachment made), in the writing job's
//                    page-aligned 4 MiB pieces read from the same file dd
//                    reads, then
//                    flushed; "of_dd" is its throughput
//                    over a dd run made just before it
// The volume is compared with the bytes after each run ("equal" 1). Data:
// text, incompressible content and zeroed space in 64 KiB pieces. Size:
// VELMOR_BENCH_BYTES (default 2 GiB; the folder needs about twice that);
// folder: VELMOR_BENCH_DIR, else the temporary folder. Target: attached_write
// at 90% or more of dd_direct_fsync.
#include <benchmark/benchmark.h>

#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <fstream>

#include "bench_folder.hpp"
#include "common/disk/aligned_buffer.hpp"
#include "common/disk/direct_io_rw.hpp"
#include "common/webdav/http_client.hpp"
#include "mixed_corpus.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/process_env.hpp"
#include "program_process.hpp"
#include "server/cloud/openstack_cloud_op.hpp"
#include "tessel/windows/registry.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t piece = 4 << 20;
const std::string volume = "bench-volume-0000000001";

std::string piece_bytes(std::uint64_t index) {
  return bench::mixed_corpus(piece, 2463534242u ^ static_cast<std::uint32_t>(index * 2654435761u), index * 7);
}

fs::path bench_root() { return bench::bench_root("cloud"); }

fs::path raw_bytes() {
  static fs::path raw = [] {
    fs::path p = bench_root() / "raw.img";
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    for (std::uint64_t i = 0; i < bench::bench_bytes(piece) / piece; ++i) {
      std::string d = piece_bytes(i);
      out.write(d.data(), static_cast<std::streamsize>(d.size()));
    }
    return p;
  }();
  return raw;
}

// The stand-in with one volume attached to the appliance; its disk path.
struct platform_under_test {
  platform_under_test() {
    platform::set_machine_root(bench_root() / "machine");
    fs::create_directories(state);
    {
      tessel::windows::registry key(tessel::windows::registry::create);
      if (key.open(L"Software\\Orvane")) key[L"AllowPlainCloudCredentials"] = static_cast<std::uint32_t>(1);
    }
    peer = std::make_unique<velmor_test::port_peer>(std::vector<std::string>{
        std::string(CLOUD_PEERS) + "/openstack_peer.py", state.string(), (bench_root() / "machine").string(),
        "appliance"});
    std::ifstream c(state / "control_port");
    int control = 0;
    c >> control;
    const std::uint64_t gib = (bench::bench_bytes(piece) + (1ull << 30) - 1) >> 30;
    common::http_client http(false);
    long status = 0;
    std::string answer, headers;
    http.post("http://127.0.0.1:" + std::to_string(control) + "/seed", {},
              "{\"id\": \"" + volume + "\", \"size_gib\": " + std::to_string(gib) + "}", status, answer, headers, 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(peer->port);
    boost::property_tree::ptree s;
    s.put("CloudType", "OpenStack");
    s.put("cloud_username", "admin");
    s.put("cloud_password", "secret");
    s.put("project_name", "Default");
    s.put("project_id", "p1");
    s.put("Endpoints.identity", base + "/identity");
    s.put("Endpoints.volumev3", base + "/volume/v3/p1");
    s.put("Endpoints.compute", base + "/compute/v2.1");
    server::clouds::openstack_cloud_op c2(s);
    std::string device;
    if (!c2.authenticate() || !c2.attach_volume("appliance", volume, device)) return;
    for (const auto& d : platform::disks::list_disks())
      if (d.serial == volume.substr(0, 20)) disk = L"\\\\.\\PhysicalDrive" + std::to_wstring(d.number);
  }
  fs::path state = bench_root() / "state";
  fs::path file() const { return state / "volumes" / volume; }
  std::unique_ptr<velmor_test::port_peer> peer;
  std::wstring disk;
};

platform_under_test& cloud() {
  static platform_under_test p;
  return p;
}

bool equal_to_raw() {
  return std::system(("cmp -s -n " + std::to_string(bench::bench_bytes(piece)) + " '" + raw_bytes().string() + "' '" +
                      cloud().file().string() + "'")
                         .c_str()) == 0;
}

double dd_seconds() {
  ::sync();
  auto start = std::chrono::steady_clock::now();
  std::string cmd = "dd if='" + raw_bytes().string() + "' of='" + cloud().file().string() +
                    "' bs=4M oflag=direct conv=fsync,notrunc status=none";
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void dd_direct_fsync(benchmark::State& state) {
  raw_bytes();
  bool equal = true;
  for (auto _ : state) {
    const double seconds = dd_seconds();
    if (seconds < 0) state.SkipWithError("dd failed");
    state.SetIterationTime(std::max(seconds, 0.0));
    equal = equal && equal_to_raw();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench::bench_bytes(piece)));
  state.counters["equal"] = equal ? 1 : 0;
}

void attached_write(benchmark::State& state) {
  raw_bytes();
  if (cloud().disk.empty()) {
    state.SkipWithError("no attached disk");
    return;
  }
  const std::uint64_t n = bench::bench_bytes(piece) / piece;
  bool equal = true;
  double ratio_sum = 0;
  for (auto _ : state) {
    const double dd = dd_seconds();
    ::sync();
    auto start = std::chrono::steady_clock::now();
    auto rw = disk::direct_io_rw::open(cloud().disk, false);
    if (!rw) {
      state.SkipWithError("the attached disk does not open");
      return;
    }
    // The writing job hands the disk page-aligned pieces (its tasks' aligned
    // buffers); so does this run, or every piece would take the aligned copy.
    std::ifstream in(raw_bytes(), std::ios::binary);
    disk::aligned_buffer buffer;
    char* d = buffer.room(piece);
    for (std::uint64_t i = 0; i < n; ++i) {
      in.read(d, static_cast<std::streamsize>(piece));
      std::uint32_t written = 0;
      if (!rw->write(i * piece, d, static_cast<std::uint32_t>(piece), written)) {
        state.SkipWithError("write failed");
        return;
      }
    }
    rw->flush();
    rw.reset();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    ratio_sum += dd / seconds;
    equal = equal && equal_to_raw();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench::bench_bytes(piece)));
  state.counters["equal"] = equal ? 1 : 0;
  state.counters["of_dd"] = ratio_sum / static_cast<double>(state.iterations());
}

BENCHMARK(dd_direct_fsync)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(attached_write)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
