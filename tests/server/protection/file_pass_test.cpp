// The waves of a shared-folder pass over an exported folder: every file
// reaches the image; a file that never opens is skipped in the last wave
// and marked changed; a file gone before its chunks were copied is
// dropped with its record; a file that shrank after its batch failed comes
// back cut to its new size, and every byte still counted is written.
#include "server/protection/file_pass.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/clock.hpp"
#include "share_pass_fixture.hpp"
#include "tessel/common/digest.hpp"

namespace {

using namespace velmor_test::share_pass;

struct file_pass_test : share_pass_test {
  std::vector<std::pair<int, std::string>> messages;
  std::unique_ptr<nas_file_op> share;
  bool pass(std::uint32_t workers, std::function<bool()> stop = nullptr, file_pass_settings settings = {}) {
    share = std::make_unique<nas_file_op>(detail);
    EXPECT_TRUE(share->connect());
    settings.workers = workers;
    settings.pause_ms = 0;
    file_pass p(detail, progress, db, *share, std::make_shared<recording_writer>(image), settings);
    p.message = [&](int level, const std::string& text) { messages.emplace_back(level, text); };
    if (stop) p.is_stopping = stop;
    checksum_db::file_infos infos;
    EXPECT_TRUE(db->get_file_infos(infos));
    bool done = p.run(infos);
    return done;
  }
  std::map<std::string, file_record> rows() {
    checksum_db::file_infos infos;
    EXPECT_TRUE(db->get_file_infos(infos));
    std::map<std::string, file_record> out;
    for (auto& [k, v] : infos) out[k] = *v;
    return out;
  }
  std::uint64_t total() const {
    std::uint64_t t = 0;
    for (const auto& f : files) t += f->size;
    return t;
  }
};

TEST_F(file_pass_test, a_file_that_never_opens_is_skipped_in_the_last_wave_and_marked_changed) {
  add_file("a.bin", 10 * MiB, 1);
  add_file("big.bin", 70 * MiB, 2);
  add_file("blocked.bin", 5 * MiB, 3);
  // Something that cannot be read as a file stands where it was.
  fs::remove(exported.path() / "blocked.bin");
  fs::create_directory(exported.path() / "blocked.bin");
  progress.backup = total();
  ASSERT_TRUE(pass(4));
  rebuilt view(*image);
  EXPECT_EQ(tessel::md5_hex(view.data["a.bin"]), tessel::md5_hex(contents["a.bin"]));
  EXPECT_EQ(tessel::md5_hex(view.data["big.bin"]), tessel::md5_hex(contents["big.bin"]));
  EXPECT_EQ(view.data.count("blocked.bin"), 0u);
  auto r = rows();
  EXPECT_EQ(r["blocked.bin"].modified, 0);
  EXPECT_EQ(r["blocked.bin"].created, 0);
  EXPECT_EQ(r["blocked.bin"].umap, std::string(1, '\0'));
  EXPECT_EQ(r["big.bin"].umap, "\x07");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], (std::pair<int, std::string>{2, "File blocked.bin is in use, protection skipped."}));
  EXPECT_EQ(progress.progress, 80 * MiB);
  // The skipped file was not sent, and no checksum found it held.
  EXPECT_EQ(progress.deduplication, 0u);
  EXPECT_EQ(progress.backup, 80 * MiB);
}

TEST_F(file_pass_test, a_file_gone_before_it_was_copied_is_dropped_with_its_record) {
  add_file("a.bin", 3 * MiB, 1);
  add_file("gone.bin", 40 * MiB, 2);
  fs::remove(exported.path() / "gone.bin");
  progress.backup = total();
  ASSERT_TRUE(pass(2));
  auto r = rows();
  EXPECT_EQ(r.count("gone.bin"), 0u);
  EXPECT_EQ(r.count("a.bin"), 1u);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(progress.deduplication, 0u);
  EXPECT_EQ(progress.backup, 3 * MiB);
  EXPECT_EQ(progress.progress, 3 * MiB);
}

TEST_F(file_pass_test, a_file_that_shrank_after_its_batch_failed_comes_back_cut) {
  add_file("s.bin", 100 * MiB, 1);
  add_file("t.bin", 4 * MiB, 2);
  progress.backup = total();
  const std::uint64_t initial = progress.backup;
  bool refused = false;
  image->accept = [&](std::int64_t, const std::string& bytes) {
    if (refused || bytes.find("s.bin") == std::string::npos) return true;
    refused = true;
    fs::resize_file(exported.path() / "s.bin", 40 * MiB);
    return false;
  };
  ASSERT_TRUE(pass(2));
  EXPECT_TRUE(refused);
  rebuilt view(*image);
  const auto& s = view.data["s.bin"];
  ASSERT_GE(s.size(), 40 * MiB);
  EXPECT_EQ(tessel::md5_hex(s.substr(0, 40 * MiB)), tessel::md5_hex(contents["s.bin"].substr(0, 40 * MiB)));
  const auto& t = view.times["s.bin"];
  EXPECT_EQ(std::count(t.begin(), t.begin() + 40 * MiB, 1), static_cast<std::ptrdiff_t>(40 * MiB));
  auto r = rows();
  EXPECT_EQ(r["s.bin"].size, 40 * MiB);
  EXPECT_TRUE(is_range_replicated(r["s.bin"].umap, 0, 40 * MiB));
  // Every byte still counted was written once; what was dropped is counted
  // as not sent, and not as deduplicated.
  EXPECT_EQ(progress.progress, progress.backup);
  EXPECT_EQ(progress.deduplication, 0u);
  EXPECT_LE(progress.backup, initial - 32 * MiB);
}

// After a wave ended by a failed write, the next wave has one worker fewer
// and gets one back every ResumeThreadTime wake-ups of its watch while it
// has fewer than W workers and fewer than the chunks still queued, and only
// while the resume allowance lasts. Each file is more than half of what one
// record carries, so a worker holds one file at a time, and every write
// waits at the image until the test lets it go: the first wave's four
// workers hold four files and are all refused (every file comes back), the
// second wave's three hold three and leave the rest queued while the test
// moves the watch's clock one wake-up at a time.
TEST_F(file_pass_test, a_worker_comes_back_after_a_failed_wave_while_the_allowance_lasts) {
  constexpr std::uint64_t size = 16 * MiB + 64 * 1024;
  constexpr int file_count = 9;
  for (int i = 0; i < file_count; ++i) add_hole("f" + std::to_string(i) + ".bin", size);
  struct wave_case {
    std::uint32_t allowance;
    int queued;  // files the pass queues; the others are wholly in the image
    int back;    // workers that come back in the second wave
    const char* what;
  };
  const wave_case cases[] = {
      {10, 9, 1, "six files wait behind three workers: one comes back, and no fifth"},
      {10, 7, 1, "four files wait behind three workers: one comes back"},
      {1, 9, 0, "the failed wave took the only resume allowed"},
      {10, 6, 0, "three files wait behind three workers: none comes back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    image = std::make_shared<recorded>();
    image->keep = false;
    progress.progress = progress.deduplication = progress.backup = 0;
    for (int i = 0; i < file_count; ++i) {
      auto& f = *files[static_cast<std::size_t>(i)];
      f.umap.assign(unit_bitmap_size(f.size), '\0');
      f.progress = 0;
      if (i < c.queued) {
        progress.backup += f.size;
      } else {
        set_replicated(f.umap, 0, f.size);
        f.progress = static_cast<std::int64_t>(f.size);
      }
      ASSERT_TRUE(db->update_file_info(f));
    }
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    bool open = false;
    // The first four writes are the first wave's: each waits until all four
    // workers hold their file, and is refused. The later ones wait until the
    // test opens the gate.
    image->arriving = [&] {
      std::unique_lock<std::mutex> g(m);
      const bool first_wave = ++arrived <= 4;
      cv.notify_all();
      cv.wait(g, [&] { return open || (first_wave && arrived >= 4); });
      return !first_wave;
    };
    auto arrivals = [&](int n) {
      std::unique_lock<std::mutex> g(m);
      return cv.wait_for(g, std::chrono::seconds(60), [&] { return arrived >= n; });
    };
    platform::fake_clock clock;
    platform::scoped_clock use(clock);
    file_pass_settings settings;
    settings.resume_count = c.allowance;
    settings.resume_time = 3;
    settings.watch_ms = 1000;
    bool done = false;
    std::thread runner([&] { done = pass(4, nullptr, settings); });
    // However the checks end, the writes go on and the pass ends.
    auto let_go = [&] {
      {
        std::lock_guard<std::mutex> g(m);
        open = true;
      }
      cv.notify_all();
      if (runner.joinable()) runner.join();
    };
    struct at_exit {
      std::function<void()> run;
      ~at_exit() { run(); }
    } ending{let_go};
    // One wake-up of the watch: its wait times out and it waits again.
    auto wake = [&] {
      const auto started = clock.waits_started();
      clock.advance(std::chrono::milliseconds(settings.watch_ms));
      return clock.wait_for_waits_started(started + 1);
    };

    ASSERT_TRUE(arrivals(4)) << "four workers, each holding a file";
    ASSERT_TRUE(arrivals(4 + 3)) << "three workers of the second wave, each holding a file";
    EXPECT_EQ(image->clones, 3 + 2);
    ASSERT_TRUE(clock.wait_for_blocked(1)) << "the second wave's watch waits";
    for (int i = 1; i < 3; ++i) ASSERT_TRUE(wake());
    EXPECT_EQ(image->clones, 3 + 2) << "no worker before the third wake-up";
    ASSERT_TRUE(wake());
    ASSERT_EQ(image->clones, 3 + 2 + c.back) << "the third wake-up";
    if (c.back) {
      ASSERT_TRUE(arrivals(4 + 3 + 1)) << "the worker that came back holds a file";
    }
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(wake());
    EXPECT_EQ(image->clones, 3 + 2 + c.back) << "no fifth worker, and none for no file";

    let_go();
    EXPECT_TRUE(done);
    EXPECT_EQ(image->clones, 3 + 2 + c.back);
    // Nothing of the refused wave stuck: each queued file was written once
    // in the second.
    EXPECT_EQ(arrived, 4 + c.queued);
    EXPECT_EQ(progress.progress, static_cast<std::uint64_t>(c.queued) * size);
    EXPECT_EQ(progress.backup, progress.progress);
    for (const auto& [path, row] : rows()) EXPECT_TRUE(is_range_replicated(row.umap, 0, size)) << path;
  }
}

TEST_F(file_pass_test, a_stopped_pass_leaves_its_chunks) {
  add_file("a.bin", 40 * MiB, 1);
  std::atomic<bool> stop{true};
  EXPECT_FALSE(pass(4, [&] { return stop.load(); }));
  EXPECT_TRUE(image->records.empty());
  EXPECT_EQ(rows()["a.bin"].umap, std::string(1, '\0'));
}

}  // namespace
