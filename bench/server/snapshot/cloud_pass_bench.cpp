// An incremental cloud protection pass against a plain copy of the same
// bytes, in one run:
//   cloud_pass    the cloud job's second pass over a volume (platform with
//                 changed blocks: they are the scattered areas written
//                 since the first pass), 4 workers, LZ4, filter off, into
//                 the in-process intake; from the snapshot's taking to its
//                 rotation
//   plain_copy    a plain program reading the same areas from the pass's
//                 snapshot file and writing them into the repository's file
//                 system as 32 MiB files, each flushed
// The job runs on a clock that follows real time while any of its threads
// works and jumps to the next deadline as soon as every thread of the pass
// waits on it: the pass's fixed pauses (a minute before the volume is made,
// the attach, the polls, the monitor's turns) cost no real time, the job's
// own work all of it.
// Counters: MBps is the changed bytes per second; pass_ratio (on the
// plain copy) the pass's pace over the plain copy's, copy_ratio the same of
// the copy alone (first to last write of the intake), job_ratio the same
// of the pass less the platform's own time answering it; saves_per_s the
// status saves of the pass per second; pass_fake_s the clock's seconds of
// the whole pass, skipped_s those it jumped over (the pauses), fake_s those
// of the copy;
// before_copy_s and after_copy_s the real seconds of the pass before the
// intake's first write and after its last, platform_s those of the
// platform answering the pass's snapshot and volume calls.
// The platform answers as a cloud's block storage does: a snapshot is
// copy-on-write (a second name of the volume file; the volume gets a copy of
// its own only when the bench next writes it, between passes) and a delete
// returns at once (the file goes to a trash folder emptied between passes),
// so the platform's own copying and freeing costs the pass nothing (the
// file system here discards freed blocks as a file is removed, seconds for
// a volume). The pass and the plain copy both read the snapshot cold: its
// pages are dropped from the cache before each.
// VELMOR_BENCH_TRACE sets the trace level (default 0).
// The volume: VELMOR_BENCH_BYTES (default 2 GiB), sparse; the
// changed areas: VELMOR_BENCH_AREAS (default 20,000), one in each equal
// slot of the volume at a random place, VELMOR_BENCH_CHANGED_PERCENT
// (default 10) of the volume in all, each between half and one and a half
// of their mean, in 4 KiB; VELMOR_BENCH_AREA_MIN / _MAX (bytes) set the
// size range instead.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>

#include "../../bench_folder.hpp"
#include "../../mixed_corpus.hpp"
#include "server/protection/cloud_reading_job.hpp"
#include "snapshot_job_fixture.hpp"
#include "tessel/common/trace_log.hpp"

namespace {

using namespace snapshot_test;
constexpr std::uint64_t page = 4096;

std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Real time plus the waits jumped over. The pass's threads are the one
// that called watch() and those the process made since, less the job's
// status reporter; when every one of them sleeps or waits on this clock,
// and all stay so for a moment (a waiter whose condition came true leaves
// at once), the time moves to the nearest deadline. The reporter (a
// thread beside the pass, known by the condition it waits on) keeps real
// time: in a server its report and volume flush every 15 s overlap the
// pass's pauses, and jumps would run them in step with the pass, which
// then waits for them.
class idle_skipping_clock final : public platform::clock {
 public:
  idle_skipping_clock() : skipper_([this] { skip_loop(); }) {}
  ~idle_skipping_clock() override {
    {
      std::lock_guard g(m_);
      done_ = true;
    }
    changed_.notify_all();
    skipper_.join();
  }
  std::chrono::system_clock::time_point utc_now() override {
    return wall_ + std::chrono::milliseconds(tick_ms() - 1000);
  }
  std::uint64_t tick_ms() override {
    std::lock_guard g(m_);
    return tick();
  }
  void sleep_ms(std::uint64_t ms) override {
    std::unique_lock g(m_);
    const std::uint64_t deadline = tick() + ms;
    const auto at = enter(deadline);
    while (tick() < deadline) changed_.wait_for(g, std::chrono::milliseconds(deadline - tick()));
    leave(at);
  }
  bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, std::uint64_t deadline,
                  const std::function<bool()>& pred) override {
    bool beside = false;
    std::uint64_t left = 0;
    {
      std::lock_guard g(m_);
      beside = &cv == beside_;
      if (beside) {
        others_.insert(static_cast<pid_t>(::gettid()));
        left = deadline > tick() ? deadline - tick() : 0;
      }
    }
    if (beside) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(left);
      while (!pred())
        if (cv.wait_until(lk, until) == std::cv_status::timeout) return pred();
      return true;
    }
    waiter_list::iterator at;
    {
      std::lock_guard g(m_);
      at = enter(deadline);
    }
    bool result = false;
    for (;;) {
      if (pred()) {
        result = true;
        break;
      }
      const std::uint64_t now = tick_ms();
      if (now >= deadline) break;
      // The caller's own code notifies cv; a jump cannot reach it, so the
      // wait is cut into short real slices.
      cv.wait_for(lk, std::chrono::milliseconds(std::min<std::uint64_t>(1, deadline - now)));
    }
    std::lock_guard g(m_);
    leave(at);
    return result;
  }
  // Moves the time on at once.
  void advance(std::chrono::milliseconds d) {
    {
      std::lock_guard g(m_);
      skipped_ += static_cast<std::uint64_t>(d.count());
    }
    changed_.notify_all();
  }
  // From now on the calling thread and those the process makes are the
  // pass's.
  void watch() {
    auto before = threads();
    std::lock_guard g(m_);
    others_ = std::move(before);
    others_.erase(static_cast<pid_t>(::gettid()));
    watching_ = true;
    jumped_ = 0;
  }
  // Waits on this condition are those of a thread beside the pass.
  void set_beside(const std::condition_variable* cv) {
    std::lock_guard g(m_);
    beside_ = cv;
  }
  // Milliseconds jumped over since watch().
  std::uint64_t jumped_ms() {
    std::lock_guard g(m_);
    return jumped_;
  }

 private:
  using waiter_list = std::multimap<std::uint64_t, pid_t>;  // deadline, thread
  static std::set<pid_t> threads() {
    std::set<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/task", ec))
      out.insert(static_cast<pid_t>(std::atoi(e.path().filename().c_str())));
    return out;
  }
  std::uint64_t tick() const {
    return 1000 + skipped_ +
           static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start_)
                                          .count());
  }
  waiter_list::iterator enter(std::uint64_t deadline) {
    ++started_;
    return waiters_.emplace(deadline, static_cast<pid_t>(::gettid()));
  }
  void leave(waiter_list::iterator at) {
    waiters_.erase(at);
    ++started_;
  }
  // True when every thread of the pass waits on this clock.
  bool idle() {
    const auto now = threads();
    std::lock_guard g(m_);
    if (!watching_) return false;
    std::set<pid_t> waiting;
    for (const auto& [deadline, tid] : waiters_) waiting.insert(tid);
    for (pid_t t : now)
      if (!others_.count(t) && !waiting.count(t) && t != skipper_tid_) return false;
    return true;
  }
  void skip_loop() {
    {
      std::lock_guard g(m_);
      skipper_tid_ = static_cast<pid_t>(::gettid());
    }
    std::uint64_t seen = ~0ull;
    int calm = 0;
    std::unique_lock g(m_);
    while (!done_) {
      g.unlock();
      const bool quiet = idle();
      g.lock();
      if (!quiet || started_ != seen) {
        seen = started_;
        calm = 0;
      } else if (++calm >= 3 && !waiters_.empty()) {
        const std::uint64_t next = waiters_.begin()->first, now = tick();
        if (next > now) {
          skipped_ += next - now;
          jumped_ += next - now;
          changed_.notify_all();
        }
        calm = 0;
      }
      changed_.wait_for(g, std::chrono::microseconds(200));
    }
  }

  std::mutex m_;
  std::condition_variable changed_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  const std::chrono::system_clock::time_point wall_ = velmor_test::to_time_point(velmor_test::at("2024-04-10 09:00:00"));
  std::uint64_t skipped_ = 0, jumped_ = 0, started_ = 0;
  waiter_list waiters_;
  std::set<pid_t> others_;
  pid_t skipper_tid_ = 0;
  const std::condition_variable* beside_ = nullptr;
  bool watching_ = false, done_ = false;
  std::thread skipper_;
};

// Snapshots share the volume's file until the volume is next written; a
// volume made from one is a second name of its file (the pass only reads
// it); the changed blocks against a base are the areas written since.
class bench_cloud : public memory_cloud {
 public:
  using memory_cloud::memory_cloud;
  std::string create_snapshot(std::string volume, std::string name, std::string, metadata_map meta) override {
    std::lock_guard g(m);
    if (!volumes.count(volume)) return {};
    const timed t(spent);
    const std::string id = "cs-" + std::to_string(++made_);
    std::error_code ec;
    fs::create_hard_link(volume_file(volume), snapshot_file(id), ec);
    if (ec) return {};
    cloud_snapshot_info s;
    s.id = id;
    s.volume_id = volume;
    s.size = volumes[volume].size;
    s.name = name;
    s.status = "available";
    s.snapshot_id = meta["SnapshotId"];
    s.snapshot_time = meta["SnapshotTime"];
    snapshots[id] = {volume, s};
    return id;
  }
  bool delete_snapshot(std::string id) override {
    std::lock_guard g(m);
    const timed t(spent);
    if (snapshots.erase(id)) throw_away(snapshot_file(id));
    return true;
  }
  std::string create_volume_from_snapshot(std::string snap, std::string name, std::uint64_t size, std::string,
                                          metadata_map, std::string) override {
    std::lock_guard g(m);
    if (!snapshots.count(snap)) return {};
    const timed t(spent);
    const std::string id = "vol-made-" + std::to_string(++made_);
    fs::create_hard_link(snapshot_file(snap), volume_file(id));
    volumes[id] = {size, "available", name};
    return id;
  }
  bool delete_volume(std::string id) override {
    std::lock_guard g(m);
    const timed t(spent);
    ++delete_calls;
    if (volumes.erase(id)) throw_away(volume_file(id));
    return true;
  }
  bool get_changed_blocks(std::string, std::shared_ptr<disk::universal_rw>&, std::string base, std::string target,
                          changed_ranges& ranges) override {
    std::lock_guard g(m);
    if (base.empty() || !snapshots.count(base)) {
      ranges.emplace_back(0, snapshots[target].info.size);
      return true;
    }
    for (const auto& a : changed) ranges.emplace_back(a.first, a.second);
    return false;
  }
  // The copy-on-write of a volume about to be written: a file of its own
  // while a snapshot still shares it.
  void unshare(const std::string& volume) {
    std::lock_guard g(m);
    const fs::path file = volume_file(volume), copy = file.string() + ".own";
    if (fs::hard_link_count(file) < 2) return;
    if (velmor_test::sh("cp --sparse=always " + velmor_test::quoted(file) + " " + velmor_test::quoted(copy)) != 0)
      throw std::runtime_error("the volume's copy failed");
    fs::rename(copy, file);
  }
  // Frees what the deletes left.
  void empty_trash() {
    std::lock_guard g(m);
    std::error_code ec;
    fs::remove_all(trash(), ec);
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> changed;
  // Real seconds the platform spent answering snapshot and volume calls.
  double spent = 0;

 private:
  struct timed {
    explicit timed(double& into) : into_(into) {}
    ~timed() { into_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count(); }
    double& into_;
    std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
  };
  fs::path trash() const { return volume_file("x").parent_path().parent_path() / "trash"; }
  void throw_away(const fs::path& file) {
    fs::create_directories(trash());
    std::error_code ec;
    fs::rename(file, trash() / std::to_string(++thrown_), ec);
  }
  int made_ = 0, thrown_ = 0;
};

// Drops a file's pages from the cache, as a snapshot on the platform's
// storage is read from its disks.
void drop_cached(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

class counting_job : public server::cloud_reading_job {
 public:
  using cloud_reading_job::cloud_reading_job;
  bool save_status(boost::property_tree::ptree& tree) override {
    ++saves;
    return cloud_reading_job::save_status(tree);
  }
  const std::condition_variable* reporter_condition() const { return &updater_condition; }
  std::atomic<std::uint64_t> saves{0};
};

// The job's surroundings of the unit tests, set up once for the run.
class rig : public snapshot_job {
 public:
  rig() {
    tessel::trace_log_set_level(static_cast<int>(setting("VELMOR_BENCH_TRACE", 0)));
    SetUp();
    ::platform::set_clock(&time);
    bytes = bench::bench_bytes(MiB);
    platform = std::make_shared<bench_cloud>(platform_root.path() / "bench", owner.get_machine_id());
    platform->changed_blocks = true;
    cloud = platform;
    const fs::path volume = platform->volume_file("vol-bench");
    std::ofstream(volume, std::ios::binary).close();
    fs::resize_file(volume, bytes);
    platform->volumes["vol-bench"] = {bytes, "available", "vol bench"};
    plan_areas();
  }
  ~rig() override {
    job.reset();
    cloud.reset();
    platform.reset();
    ::platform::set_clock(nullptr);
    TearDown();
  }
  void TestBody() override {}
  using snapshot_job::make_job;
  using snapshot_job::intake;

  void plan_areas() {
    const std::uint64_t n = std::max<std::uint64_t>(1, setting("VELMOR_BENCH_AREAS", 20000));
    const std::uint64_t mean = std::max<std::uint64_t>(page, bytes * setting("VELMOR_BENCH_CHANGED_PERCENT", 10) / 100 / n);
    const std::uint64_t lo = setting("VELMOR_BENCH_AREA_MIN", mean / 2), hi = setting("VELMOR_BENCH_AREA_MAX", mean * 3 / 2);
    const std::uint64_t slot = bytes / n / page * page;
    std::mt19937_64 gen(20);
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint64_t size = std::uniform_int_distribution<std::uint64_t>(lo, std::max(lo, hi))(gen);
      size = std::clamp<std::uint64_t>(size / page * page, page, slot);
      const std::uint64_t at = i * slot + std::uniform_int_distribution<std::uint64_t>(0, (slot - size) / page)(gen) * page;
      platform->changed.emplace_back(at, size);
      changed_bytes += size;
    }
  }
  // The areas get new bytes of text, noise and zeros.
  void write_areas() {
    platform->unshare("vol-bench");
    const int fd = ::open(platform->volume_file("vol-bench").c_str(), O_WRONLY);
    std::uint32_t seed = 7;
    std::string corpus = bench::mixed_corpus(32 * MiB, seed);
    std::uint64_t used = 0;
    for (const auto& [at, size] : platform->changed) {
      if (used + size > corpus.size()) {
        corpus = bench::mixed_corpus(32 * MiB, ++seed);
        used = 0;
      }
      if (::pwrite(fd, corpus.data() + used, size, static_cast<off_t>(at)) != static_cast<ssize_t>(size))
        throw std::runtime_error("write failed");
      used += size;
    }
    ::fsync(fd);
    ::close(fd);
  }
  quill::reading_job_create_detail cloud_kind() {
    auto k = kind({{disk_a, "vol-bench"}});
    k.type = quill::job_type::cloud_reading_job;
    k.virtual_machine_id = "vm-bench";
    return k;
  }
  fs::path repository() const { return f.repo.path(); }

  idle_skipping_clock time;
  std::shared_ptr<bench_cloud> platform;
  std::uint64_t bytes = 0, changed_bytes = 0;
  std::shared_ptr<probe_of<counting_job>> job;
  std::string base_file;  // the snapshot the second pass read
};

rig& the_rig() {
  static rig r;
  return r;
}

void report(benchmark::State& state, double seconds) {
  state.counters["MBps"] = static_cast<double>(the_rig().changed_bytes) / MiB / seconds;
  state.counters["changed_MiB"] = static_cast<double>(the_rig().changed_bytes) / MiB;
  state.counters["areas"] = static_cast<double>(the_rig().platform->changed.size());
}
double pass_seconds = 0, copy_seconds = 0, job_seconds = 0;

void cloud_pass(benchmark::State& state) {
  auto& r = the_rig();
  for (auto _ : state) {
    state.PauseTiming();
    r.job = r.make_job<counting_job>(r.cloud_kind());
    r.time.set_beside(r.job->reporter_condition());
    r.time.watch();
    r.job->run();  // the first, full pass over the sparse volume
    if (r.job->get_state() != st_sche_completed) state.SkipWithError("the first pass failed");
    r.write_areas();
    r.time.advance(std::chrono::minutes(5));
    r.platform->empty_trash();
    drop_cached(r.platform->volume_file("vol-bench"));
    const std::uint64_t saves = r.job->saves;
    const double platform_before = r.platform->spent;
    using steady = std::chrono::steady_clock;
    std::atomic<std::int64_t> first{0}, last{0};
    std::atomic<std::int64_t> fake_first{0}, fake_last{0};
    r.intake->on_write = [&] {
      const std::int64_t now = steady::now().time_since_epoch().count();
      const std::int64_t fake = static_cast<std::int64_t>(r.time.tick_ms());
      std::int64_t none = 0;
      if (first.compare_exchange_strong(none, now)) fake_first = fake;
      last = now;
      fake_last = fake;
    };
    r.time.watch();
    state.ResumeTiming();
    const std::uint64_t fake0 = r.time.tick_ms();
    auto t0 = std::chrono::steady_clock::now();
    r.job->run();
    const auto t1 = std::chrono::steady_clock::now();
    pass_seconds = std::chrono::duration<double>(t1 - t0).count();
    if (r.job->get_state() != st_sche_completed) state.SkipWithError("the incremental pass failed");
    r.intake->on_write = nullptr;
    state.counters["pass_fake_s"] = static_cast<double>(r.time.tick_ms() - fake0) / 1000;
    state.counters["skipped_s"] = static_cast<double>(r.time.jumped_ms()) / 1000;
    job_seconds = pass_seconds - (r.platform->spent - platform_before);
    state.counters["job_MBps"] = static_cast<double>(r.changed_bytes) / MiB / job_seconds;
    report(state, pass_seconds);
    copy_seconds = std::chrono::duration<double>(steady::duration(last - first)).count();
    state.counters["copy_MBps"] = static_cast<double>(r.changed_bytes) / MiB / copy_seconds;
    state.counters["fake_s"] = static_cast<double>(fake_last - fake_first) / 1000;
    // Real seconds of the pass before its first write (the platform's
    // snapshot in it) and after its last.
    state.counters["before_copy_s"] =
        std::chrono::duration<double>(steady::time_point(steady::duration(first.load())) - t0).count();
    state.counters["after_copy_s"] =
        std::chrono::duration<double>(t1 - steady::time_point(steady::duration(last.load()))).count();
    state.counters["platform_s"] = r.platform->spent - platform_before;
    state.counters["saves_per_s"] = static_cast<double>(r.job->saves - saves) / pass_seconds;
    const auto base = r.job->get_previous_snapshots();
    if (base.size() == 1) r.base_file = r.platform->snapshot_file(base.begin()->second).string();
  }
}

void plain_copy(benchmark::State& state) {
  auto& r = the_rig();
  if (r.base_file.empty()) {
    state.SkipWithError("no snapshot of a copied pass");
    return;
  }
  const fs::path folder = r.repository() / "plain";
  for (auto _ : state) {
    fs::create_directories(folder);
    r.platform->empty_trash();
    drop_cached(r.base_file);
    auto t0 = std::chrono::steady_clock::now();
    const int in = ::open(r.base_file.c_str(), O_RDONLY);
    std::string buffer(32 * MiB, '\0');
    std::uint64_t used = 0;
    int files = 0;
    auto flush = [&] {
      const fs::path p = folder / std::to_string(files++);
      FILE* out = std::fopen(p.c_str(), "wb");
      std::fwrite(buffer.data(), 1, used, out);
      std::fflush(out);
      ::fsync(fileno(out));
      std::fclose(out);
      used = 0;
    };
    for (const auto& [at, size] : r.platform->changed) {
      for (std::uint64_t done = 0; done < size;) {
        const std::uint64_t n = std::min(size - done, buffer.size() - used);
        if (::pread(in, buffer.data() + used, n, static_cast<off_t>(at + done)) != static_cast<ssize_t>(n)) {
          state.SkipWithError("read failed");
          return;
        }
        used += n;
        done += n;
        if (used == buffer.size()) flush();
      }
    }
    if (used) flush();
    ::close(in);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report(state, s);
    state.counters["pass_ratio"] = pass_seconds > 0 ? s / pass_seconds : 0;
    state.counters["job_ratio"] = job_seconds > 0 ? s / job_seconds : 0;
    state.counters["copy_ratio"] = copy_seconds > 0 ? s / copy_seconds : 0;
    fs::remove_all(folder);
  }
}

BENCHMARK(cloud_pass)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(plain_copy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
