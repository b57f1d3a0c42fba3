// The writing pass against `dd`, in one run, on the same folder and the same
// bytes:
//   dd_direct_fsync  dd of the raw disk bytes onto a disk image
//                    (bs=4M oflag=direct conv=fsync,notrunc): the disk's pace
//   writing_pass     a stored image of those bytes (one block file per 4 MiB
//                    range, as a first protection pass leaves them) written
//                    onto another disk image of the machine's disk table by
//                    a writing job's run: the time is the disk's data pass,
//                    from opening the target to the image's erasure, its
//                    flushes and purges included, less the pause the job
//                    makes after each message it records (a second; two in
//                    each pass): "pauses_s" gives them; "run_s" is the whole
//                    run (finding the target, the target snapshot, every
//                    pause), in seconds. Before each pass, dd writes the same
//                    bytes as above; "of_dd" is the pass's throughput over
//                    that dd's, so that a disk shared with other work is
//                    measured at the same moment for both
// Throughput is MB/s of disk bytes on the target; the target is compared
// with the raw bytes after each run ("equal" 1). The data is text,
// incompressible content and zeroed space in 64 KiB pieces. Size:
// VELMOR_BENCH_BYTES (default 2 GiB; the folder needs about three times
// that); folder: VELMOR_BENCH_DIR when set, else
// the temporary folder (use a real disk, not tmpfs). Target: writing_pass at
// 80% or more of dd_direct_fsync.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>

#include "bench/bench_folder.hpp"
#include "bench/mixed_corpus.hpp"
#include "common/image_format/image_records.hpp"
#include "job_test_support.hpp"
#include "platform/disks/disk_table.hpp"
#include "server/image_store/repository/connection_op.hpp"
#include "server/writing/writing_job.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace {

namespace fs = std::filesystem;
namespace quill = cloud::quill;

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t range_size = 4 * MiB;
const char* const job_id = "5b0c1d2e-3f4a-4b5c-8d6e-7f8091a2b3c4";
const std::string key = "disk-bench";

std::uint64_t bench_bytes() { return bench::bench_bytes(range_size); }

fs::path bench_root() { return bench::bench_root("writing"); }

// One 4 MiB range of the disk.
std::string range_bytes(std::uint64_t index) {
  return bench::mixed_corpus(range_size, 2463534242u ^ static_cast<std::uint32_t>(index * 2654435761u), index * 7);
}

// The raw disk bytes, made once.
fs::path raw_disk() {
  static fs::path raw = [] {
    fs::path p = bench_root() / "raw.img";
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    for (std::uint64_t i = 0; i < bench_bytes() / range_size; ++i) {
      std::string d = range_bytes(i);
      out.write(d.data(), static_cast<std::streamsize>(d.size()));
    }
    out.flush();
    return p;
  }();
  return raw;
}

void blank(const fs::path& target) {
  fs::remove(target);
  std::ofstream(target).close();
  fs::resize_file(target, bench_bytes());
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  return std::system(("cmp -s '" + a.string() + "' '" + b.string() + "'").c_str()) == 0;
}

// dd of the raw bytes onto a blank target; its seconds (negative when dd
// failed).
double dd_seconds(const fs::path& target) {
  blank(target);
  ::sync();
  auto start = std::chrono::steady_clock::now();
  std::string cmd = "dd if='" + raw_disk().string() + "' of='" + target.string() +
                    "' bs=4M oflag=direct conv=fsync,notrunc status=none";
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void dd_direct_fsync(benchmark::State& state) {
  const fs::path raw = raw_disk(), target = bench_root() / "dd-target.img";
  bool equal = true;
  for (auto _ : state) {
    const double seconds = dd_seconds(target);
    if (seconds < 0) state.SkipWithError("dd failed");
    state.SetIterationTime(std::max(seconds, 0.0));
    equal = equal && same_bytes(raw, target);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes()));
  state.counters["equal"] = equal ? 1 : 0;
  fs::remove(target);
}

class bench_console : public jobs_test::fake_console {
 public:
  void get_writing_job_create_detail(quill::writing_job_create_detail& r, const std::string&,
                                     const std::string&) override {
    r = writing;
  }
  bool check_snapshots(const std::string&, const std::string&) override { return taken; }
  bool take_snapshots(const std::string&, const std::string&) override { return taken = true; }
  quill::writing_job_create_detail writing;
  std::atomic<bool> taken{false};
};

// Stores the raw bytes as one image: one block file per range.
void store_image(server::connection_op& repo, const std::string& name) {
  server::image_file image;
  image.name = tessel::from_utf8(name);
  image.base = tessel::from_utf8(key);
  image.source = L"bench disk";
  image.size = bench_bytes();
  image.closed = true;
  const std::uint64_t count = bench_bytes() / range_size;
  std::ifstream in(raw_disk(), std::ios::binary);
  std::string d(range_size, '\0');
  for (std::uint64_t i = 0; i < count; ++i) {
    in.read(d.data(), static_cast<std::streamsize>(range_size));
    auto block = server::image_block::from_data(i * range_size, d);
    repo.write_file(image.get_block_name(i), *block);
  }
  server::image_journal journal;
  journal.name = image.name + L".journal";
  journal.block_count = count;
  repo.write_file(image.name + L".journal", journal);
  repo.write_file(image.name, image);
}

// The job, timing its data passes.
class timed_job : public server::writing_job {
 public:
  timed_job(server::job_owner* owner, const quill::create_job_detail& detail)
      : writing_job(owner, job_id, detail) {
    set_management_link(owner->get_management_link(get_group(), std::string(), get_create_detail()));
  }
  void _execute(const std::string& source_image, std::shared_ptr<server::connection_op>& source,
                const server::writing_disk_ptr& disk, server::disk_writer& writer, bool any_canceled,
                const std::shared_ptr<server::connection_op>& downstream, const std::list<std::wstring>& peers,
                const std::list<std::wstring>& downstreams) override {
    auto start = std::chrono::steady_clock::now();
    in_pass = true;
    writing_job::_execute(source_image, source, disk, writer, any_canceled, downstream, peers, downstreams);
    in_pass = false;
    pass_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  void record_message(std::int32_t level, const server::message_format& message) override {
    auto start = std::chrono::steady_clock::now();
    writing_job::record_message(level, message);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (in_pass) pause_seconds += s;
  }
  double pass_seconds = 0, pause_seconds = 0;
  bool in_pass = false;
};

void writing_pass(benchmark::State& state) {
  const fs::path root = bench_root(), repo_dir = root / "repo", target = root / "pass-target.img";
  platform::set_machine_root(root / "machine");
  platform::set_program_folder(root / "program");
  server::register_writing_kinds();
  platform::disks::disk_entry disk;
  disk.number = 1;
  disk.backing = target;
  disk.instance_id = L"SCSI\\DISK&VEN_VELMOR&PROD_VIRTUAL_DISK\\5&1F00&0&000001";
  disk.serial = "VLM1001";
  disk.ui_number = 2;
  platform::disks::save_disk(disk);
  auto console = std::make_shared<bench_console>();
  jobs_test::fake_owner owner;
  owner.console = console;
  bool equal = true;
  int run = 0;
  double run_seconds = 0, pause_seconds = 0, dd_total = 0, pass_total = 0;
  for (auto _ : state) {
    fs::remove_all(repo_dir);
    fs::remove_all(root / "program" / "jobs");
    fs::create_directories(repo_dir);
    auto repo = server::connection_op::get_local_op(repo_dir.string());
    const std::string image = "img-" + std::to_string(run++);
    store_image(*repo, image);
    blank(target);
    quill::writing_job_create_detail d;
    d.detect_type = quill::detect_type::LOCAL_DISK;
    d.disks = {key};
    d.lun_mapping[key] = R"({"serial_number":"VLM1001"})";
    d.size_of_disks[key] = static_cast<std::int64_t>(bench_bytes());
    d.snapshots = {"s1"};
    d.snapshot_mapping["s1"][key] = image;
    d.conn.type = quill::folder_type::LOCAL_FOLDER;
    d.conn.detail.local.path = repo_dir.string();
    d.worker_thread_number = static_cast<std::int32_t>(state.range(0));
    console->writing = d;
    console->taken = false;
    auto job = std::make_shared<timed_job>(&owner, jobs_test::detail_of(quill::job_type::writing_job));
    job->iteration_wait_seconds = 0;
    job->ready_wait_seconds = 0;
    job->retry_pause_ms = 10;
    const double dd = dd_seconds(root / "dd-target.img");
    fs::remove(root / "dd-target.img");
    ::sync();
    auto start = std::chrono::steady_clock::now();
    job->execute();
    run_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double pass = job->pass_seconds - job->pause_seconds;
    pause_seconds += job->pause_seconds;
    dd_total += dd;
    pass_total += pass;
    state.SetIterationTime(pass);
    if ((job->get_state() & 0x7FFFFFFF) != quill::job_state::job_state_finished) state.SkipWithError("the pass did not finish");
    equal = equal && same_bytes(raw_disk(), target);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes()));
  state.counters["equal"] = equal ? 1 : 0;
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["run_s"] = run_seconds / n;
  state.counters["pauses_s"] = pause_seconds / n;
  state.counters["of_dd"] = pass_total > 0 ? dd_total / pass_total : 0;
  fs::remove(target);
  fs::remove_all(repo_dir);
}

struct quiet_trace {
  quiet_trace() { tessel::trace_log_set_level(tessel::TRACE_LOG_LEVEL_ERROR); }
} quiet;

BENCHMARK(dd_direct_fsync)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(writing_pass)->Arg(4)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
