// The copy of a snapshot disk against the paces that bound it, in one run,
// on the same bytes:
//   md5_read      the disk read in 32 MiB pieces with the MD5 of each, in one
//                 thread (what the copy's context lock serialises)
//   lz4/4         the same pieces compressed by 4 threads
//   repository    the same bytes written into the repository folder as
//                 32 MiB files, each flushed
//   pass/4        the job's copy of the disk (4 workers, LZ4, the areas the
//                 layout readers give with the file-system filter off) into
//                 a new image of the in-process intake
// Counters: MBps is the disk's bytes per second; ratio (of the pass) is its
// pace over the slowest of the three before it. The disk: VELMOR_BENCH_BYTES
// (default 2 GiB) of text, noise and zeros, in the machine root's disk table
// as the stand-in's attached volumes are, read through the physical drive.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "../../bench_folder.hpp"
#include "../../mixed_corpus.hpp"
#include "common/disk/direct_io_rw.hpp"
#include "common/disk/disks_op.hpp"
#include "intake_stub.hpp"
#include "job_test_support.hpp"
#include "platform/clock.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/process_env.hpp"
#include "server/image_store/repository/local_connection_op.hpp"
#include "server/protection/snapshot_reading_job.hpp"
#include "tessel/common/digest.hpp"
#include "tessel/common/trace_log.hpp"

namespace {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
constexpr std::uint64_t MiB = 1 << 20;
const std::string base = "{0f8fad5b-d9cb-469f-a165-70867728950e}";

struct disk_file {
  fs::path root = bench::bench_root("snapshot");
  fs::path machine = root / "machine", disk = root / "volume.img", repo = root / "repo", db = root / "db";
  std::uint64_t bytes = bench::bench_bytes(32 * MiB);
  disk_file() {
    tessel::trace_log_set_level(0);
    for (const auto& f : {machine, repo, db}) fs::create_directories(f);
    std::ofstream out(disk, std::ios::binary);
    for (std::uint64_t at = 0; at < bytes; at += 32 * MiB) {
      std::string piece = bench::mixed_corpus(32 * MiB, static_cast<std::uint32_t>(at / MiB + 1), at / 65536);
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    platform::set_machine_root(machine);
    platform::disks::disk_entry e;
    e.number = 1;
    e.backing = disk;
    e.serial = "vol-bench";
    platform::disks::save_disk(e);
  }
  std::shared_ptr<disk::universal_rw> reader() { return disk::direct_io_rw::open(L"\\\\.\\PhysicalDrive1", true); }
};

disk_file& files() {
  static disk_file f;
  return f;
}

double slowest = 0;  // MB/s of the slowest bound so far
void bound(benchmark::State& state, double seconds) {
  const double mbps = static_cast<double>(files().bytes) / MiB / seconds;
  state.counters["MBps"] = mbps;
  slowest = slowest == 0 ? mbps : std::min(slowest, mbps);
}

void md5_read(benchmark::State& state) {
  auto rw = files().reader();
  std::string buffer(32 * MiB, '\0');
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t at = 0; at < files().bytes; at += buffer.size()) {
      std::uint32_t got = 0;
      rw->read(at, static_cast<std::uint32_t>(buffer.size()), buffer.data(), got);
      tessel::md5 d;
      d.update(buffer.data(), got);
      d.finalize();
      benchmark::DoNotOptimize(d.hex_digest());
    }
    bound(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

void lz4_threads(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::atomic<std::uint64_t> next{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&] {
        auto rw = files().reader();
        std::string in(32 * MiB, '\0'), out(LZ4_compressBound(32 * MiB), '\0');
        for (std::uint64_t at; (at = next.fetch_add(32 * MiB)) < files().bytes;) {
          std::uint32_t got = 0;
          rw->read(at, static_cast<std::uint32_t>(in.size()), in.data(), got);
          benchmark::DoNotOptimize(LZ4_compress_default(in.data(), out.data(), static_cast<int>(got),
                                                        static_cast<int>(out.size())));
        }
      });
    for (auto& t : threads) t.join();
    bound(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

void repository(benchmark::State& state) {
  auto rw = files().reader();
  std::string buffer(32 * MiB, '\0');
  const fs::path folder = files().repo / "raw";
  for (auto _ : state) {
    fs::create_directories(folder);
    auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t at = 0; at < files().bytes; at += buffer.size()) {
      std::uint32_t got = 0;
      rw->read(at, static_cast<std::uint32_t>(buffer.size()), buffer.data(), got);
      const fs::path f = folder / std::to_string(at / buffer.size());
      FILE* out = std::fopen(f.c_str(), "wb");
      std::fwrite(buffer.data(), 1, got, out);
      std::fflush(out);
      ::fsync(fileno(out));
      std::fclose(out);
    }
    bound(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    fs::remove_all(folder);
  }
}

void pass(benchmark::State& state) {
  auto& f = files();
  jobs_test::fake_owner owner;
  auto d = jobs_test::detail_of(quill::job_type::snapshot_reading_job);
  quill::reading_job_create_detail k;
  k.disks[base] = "vol-bench";
  k.connections.conn.type = quill::folder_type::LOCAL_FOLDER;
  k.connections.conn.detail.local.path = f.repo.string();
  k.worker_thread_number = static_cast<std::int32_t>(state.range(0));
  k.is_compressed_by_packer = true;
  k.file_system_filter_enable = false;
  int round = 0;
  for (auto _ : state) {
    server::test::intake intake(server::connection_op::get_local_op(f.db.string()),
                                std::dynamic_pointer_cast<server::local_connection_op>(
                                    server::connection_op::get_local_op(f.repo.string())));
    server::snapshot_reading_job job(&owner, "5d3c2b1a-0f9e-4d8c-b7a6-95847362514" + std::to_string(round++), d);
    job.set_kind_detail(k);
    job.set_image_store(&intake, [](const std::set<quill::image_file_info>&) { return true; });
    auto rw = f.reader();
    auto p = std::make_shared<server::virtual_reading_progress>();
    p->key = p->base = base;
    p->name = "vol-bench";
    p->size = f.bytes;
    p->output = base + "_7c9e6679-7425-40de-944b-e07fc1f9000" + std::to_string(round);
    disk::disks_op layout(false, server::snapshot_reading_job::max_chunk_size,
                          server::snapshot_reading_job::min_excluded_size);
    disk::disk_map sources{{rw->path(), {rw, f.bytes}}};
    auto areas = layout.final_changed_area(sources)[rw->path()];
    server::snapshot_reading_job::area_list list;
    for (const auto& e : areas) list.emplace_back(e.start, e.length);
    std::vector<quill::data_checksum> none;
    auto t0 = std::chrono::steady_clock::now();
    if (!job.replicate_disk(rw, list, none, p)) state.SkipWithError("the copy failed");
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double mbps = static_cast<double>(f.bytes) / MiB / s;
    state.counters["MBps"] = mbps;
    state.counters["ratio"] = slowest > 0 ? mbps / slowest : 0;
    intake.terminate();
    for (const auto& e : fs::directory_iterator(f.repo))
      if (e.path().filename().string().rfind(base, 0) == 0) fs::remove_all(e.path());
  }
}

BENCHMARK(md5_read)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(lz4_threads)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(repository)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(pass)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
