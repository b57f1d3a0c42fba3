// A first pass of a shared-folder job against the image intake's own pace,
// in one run, on the same folder and the same bytes:
//   intake/<writers>   the files' bytes written into one image by 4 threads
//                      calling the intake directly, 32 MiB per write (the
//                      pace of the write path with nothing to read)
//   first_pass/<workers>  the pass's scan of a local folder exported as
//                      "nas01:/export", then its waves of workers reading the
//                      files and writing them as file records into a new
//                      image of the same intake
// Counters: MBps is the files' bytes per second; ratio (of the pass) is its
// pace over the intake pass made just before it (the median of the pairs;
// ratio_min and ratio_max the extremes), since a shared disk's pace drifts
// within a run. The files: VELMOR_BENCH_BYTES in all (default 2 GiB), in
// files of 256 MiB of noise; the folder is VELMOR_BENCH_DIR, else the
// temporary folder (use a real disk, not tmpfs).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "../../bench_folder.hpp"
#include "common/connections/image_operation_rw.hpp"
#include "intake_stub.hpp"
#include "platform/net/wnet.hpp"
#include "platform/process_env.hpp"
#include "server/image_store/repository/local_connection_op.hpp"
#include "server/protection/file_pass.hpp"
#include "server/protection/share_scan.hpp"
#include "tessel/common/trace_log.hpp"

namespace {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t file_bytes = 256 * MiB;
const std::string base = "{0f8fad5b-d9cb-469f-a165-70867728950e}";

// The shared folder: files of noise, made once per run.
struct share_files {
  fs::path folder = bench::bench_root("share") / "export";
  std::vector<fs::path> files;
  std::uint64_t bytes = 0;
  share_files() {
    tessel::trace_log_set_level(0);
    fs::create_directories(folder);
    const std::uint64_t total = bench::bench_bytes(file_bytes);
    std::mt19937_64 rng(20261218);
    std::string buffer(8 * MiB, '\0');
    for (std::uint64_t made = 0; made < total; made += file_bytes) {
      fs::path f = folder / ("file" + std::to_string(files.size()) + ".bin");
      std::ofstream out(f, std::ios::binary);
      for (std::uint64_t at = 0; at < file_bytes; at += buffer.size()) {
        for (std::size_t i = 0; i + 8 <= buffer.size(); i += 8) {
          std::uint64_t x = rng();
          std::memcpy(&buffer[i], &x, 8);
        }
        out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      }
      files.push_back(f);
      bytes += file_bytes;
    }
    platform::set_machine_root(bench::bench_root("share") / "machine");
    platform::wnet_add_server(L"\\\\nas01", L"NFS Network", L"", L"");
    platform::wnet_add_nfs_export(L"nas01:/export", folder);
  }
};

const share_files& share() {
  static share_files s;
  return s;
}

// An intake over a repository and db folder of the run, emptied per pass.
struct image_store {
  fs::path repo = bench::bench_root("share") / "repo";
  fs::path db = bench::bench_root("share") / "db";
  std::shared_ptr<server::test::intake> handler;
  quill::connection conn;
  int images = 0;
  image_store() {
    fs::create_directories(repo);
    fs::create_directories(db);
    handler = std::make_shared<server::test::intake>(server::connection_op::get_local_op(db.string()),
                                                     server::connection_op::get_local_op(repo.string()));
    conn.type = quill::folder_type::LOCAL_FOLDER;
    conn.detail.local.path = repo.string();
  }
  std::shared_ptr<quill::image_operation_rw> create() {
    char name[48];
    std::snprintf(name, sizeof name, "7c9e6679-7425-40de-944b-e07fc1f9%04d", ++images);
    quill::create_image_info info;
    info.name = base + "_" + name;
    info.base = base;
    info.size = -1;
    info.connections = {conn};
    return quill::image_operation_rw::create(handler.get(), info);
  }
  void clear() {
    for (auto& e : fs::directory_iterator(repo)) fs::remove_all(e.path());
  }
};

// The files' bytes straight into the intake: 4 threads, 32 MiB per write.
double intake_pass(image_store& store, bool& failed) {
  const auto& s = share();
  auto writer = store.create();
  if (!writer) {
    failed = true;
    return 1;
  }
  std::vector<std::pair<fs::path, std::uint64_t>> pieces;
  for (const auto& f : s.files)
    for (std::uint64_t at = 0; at < file_bytes; at += server::file_chunk_size) pieces.emplace_back(f, at);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> bad{false};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  std::uint64_t position = 0;
  std::mutex m;
  for (int w = 0; w < 4; ++w)
    pool.emplace_back([&] {
      auto mine = writer->clone();
      std::string buffer(server::file_chunk_size, '\0');
      for (std::size_t i; (i = next++) < pieces.size();) {
        std::ifstream in(pieces[i].first, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(pieces[i].second));
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        std::int64_t at;
        {
          std::lock_guard g(m);
          at = static_cast<std::int64_t>(position);
          position += buffer.size();
        }
        std::int32_t sent = 0;
        try {
          if (!mine->write(at, buffer, sent)) bad = true;
        } catch (const std::exception&) {
          // (Out of space: the run reports the failure and its folder goes.)
          bad = true;
        }
      }
    });
  for (auto& t : pool) t.join();
  if (!writer->close(false, false)) bad = true;
  auto t1 = std::chrono::steady_clock::now();
  failed = bad;
  store.clear();
  return std::chrono::duration<double>(t1 - t0).count();
}

// The job's first pass: the scan into a fresh pass database, then the
// waves writing every file into a new image.
double first_pass(image_store& store, std::uint32_t workers, bool& failed) {
  const fs::path dbfile = bench::bench_root("share") / "pass.db";
  fs::remove(dbfile);
  quill::reading_job_create_detail detail;
  quill::connection source;
  source.detail.remote.path = "nas01:/export";
  detail.__set_data_source(source);
  detail.worker_thread_number = static_cast<std::int32_t>(workers);
  server::file_reading_progress progress;
  auto t0 = std::chrono::steady_clock::now();
  server::nas_file_op nas(detail);
  failed = !nas.connect();
  auto scan = server::scan_share(nas, nullptr, dbfile, server::share_exclusions());
  auto writer = store.create();
  if (failed || scan.outcome != server::scan_outcome::pass || !writer) {
    failed = true;
    return 1;
  }
  server::checksum_db::file_infos files;
  scan.snapshot->get_file_infos(files);
  auto settings = server::file_pass_settings::from(detail);
  settings.pause_ms = 10;
  server::file_pass pass(detail, progress, scan.snapshot, nas, writer, settings);
  if (!pass.run(files) || !writer->close(false, false)) failed = true;
  auto t1 = std::chrono::steady_clock::now();
  scan.snapshot->close();
  fs::remove(dbfile);
  store.clear();
  return std::chrono::duration<double>(t1 - t0).count();
}

void intake(benchmark::State& state) {
  const auto& s = share();
  image_store store;
  double seconds = 0;
  for (auto _ : state) {
    bool failed = false;
    double t = intake_pass(store, failed);
    if (failed) state.SkipWithError("the intake refused a write");
    seconds += t;
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(s.bytes * state.iterations()));
  state.counters["MBps"] = static_cast<double>(s.bytes) * static_cast<double>(state.iterations()) / seconds / 1e6;
}

void pass(benchmark::State& state) {
  const auto& s = share();
  image_store store;
  double seconds = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    state.PauseTiming();
    bool failed = false;
    const double base_seconds = intake_pass(store, failed);
    if (failed) state.SkipWithError("the intake refused a write");
    state.ResumeTiming();
    double t = first_pass(store, static_cast<std::uint32_t>(state.range(0)), failed);
    if (failed) state.SkipWithError("the pass failed");
    seconds += t;
    state.SetIterationTime(t);
    ratios.push_back(base_seconds / t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(s.bytes * state.iterations()));
  state.counters["MBps"] = static_cast<double>(s.bytes) * static_cast<double>(state.iterations()) / seconds / 1e6;
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) {
    state.counters["ratio"] = ratios[ratios.size() / 2];
    state.counters["ratio_min"] = ratios.front();
    state.counters["ratio_max"] = ratios.back();
  }
}

}  // namespace

BENCHMARK(intake)->Name("intake/4")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(pass)->Name("first_pass")->Arg(4)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
