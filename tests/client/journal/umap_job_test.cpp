// The map-file job between replication passes: the ring wraps past the
// previous pass's position, and the map files the job kept fill the gap.
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "client/journal/continuous_data_replication.hpp"
#include "client/journal/umap_file.hpp"
#include "client/journal/umap_job.hpp"
#include "common/disk/disk_uri.hpp"
#include "journal_fixture.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace journal_test {

class umap_job_runs : public usable_journal {
 protected:
  void configure_small_ring() {
    jd::settings s;
    s.journal_bytes = 8 * 4096;  // 2,047 slots
    s.split_length = 4096;
    make(4096, s);
  }

  client::changed_areas areas_since(const cj::position& previous, bool no_fallback = false) {
    return track(no_fallback)->get_changed_areas(previous, checkpoint(), false);
  }
};

TEST_F(umap_job_runs, map_files_fill_what_the_ring_overwrote) {
  configure_small_ring();
  cj::umap_job job;
  job.execute();  // the chain begins at the journal's first key
  auto h0 = cj::read_header(cj::read_umap_file(cj::umap_path(volume_, 0)));
  EXPECT_EQ(h0.journal_size, 8u * 4096);
  auto previous = checkpoint();
  std::string before = volume_bytes();
  for (int round = 0; round < 8; ++round) {
    change([&](velmor_test::ntfs_fill& f) { ASSERT_TRUE(f.make("/u" + std::to_string(round), false, random_bytes(3 * MiB, round))); });
    job.execute();
  }
  change([&](velmor_test::ntfs_fill& f) { ASSERT_TRUE(f.make("/last", false, random_bytes(200000, 99))); });
  auto now = checkpoint();
  ASSERT_GE(now.loop, previous.loop + 2);  // the ring went past the previous position

  // Without the map files the journal alone cannot answer.
  EXPECT_THROW(areas_since(previous, true), std::runtime_error);
  auto areas = areas_since(previous);
  EXPECT_TRUE(apply(before, areas) == volume_bytes());
  // The map files' resolution is coarser than a cluster: more is sent than changed, never less.
  std::uint64_t sent = 0;
  for (auto& a : areas) sent += static_cast<std::uint64_t>(a.length);
  EXPECT_LE(sent, length_);

  // A recreated journal starts a new chain at its first key.
  ASSERT_TRUE(jd::recreate(guid_));
  job.execute();
  auto h = cj::read_header(cj::read_umap_file(cj::umap_path(volume_, 0)));
  EXPECT_EQ(static_cast<std::int64_t>(h.journal_id), checkpoint().id);
  EXPECT_FALSE(std::filesystem::exists(cj::umap_path(volume_, 1)));
}

// A job killed at any point leaves a chain that loads, and the next pass is
// exact or reports the volume.
TEST_F(umap_job_runs, killed_job_leaves_a_loadable_chain) {
  configure_small_ring();
  cj::umap_job job;
  job.execute();
  auto previous = checkpoint();
  std::string before = volume_bytes();
  for (int round = 0; round < 4; ++round) {
    change([&](velmor_test::ntfs_fill& f) { ASSERT_TRUE(f.make("/k" + std::to_string(round), false, random_bytes(2 * MiB, round))); });
    pid_t child = ::fork();
    if (child == 0) {
      cj::umap_job inner;
      inner.execute();
      ::_exit(0);
    }
    ::usleep(static_cast<useconds_t>(2000 + 7000 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_NO_THROW(cj::load_umap_files(volume_));
  }
  job.execute();
  client::changed_areas areas;
  try {
    areas = areas_since(previous);
  } catch (const std::runtime_error&) {
    return;  // reported: the pass does not succeed short
  }
  EXPECT_TRUE(apply(before, areas) == volume_bytes());
}

}  // namespace journal_test

namespace journal_test {

// The job in one process and replication passes whose fallback loads the
// map files in another, at once: both take the locks in one order, so
// neither ever waits for more than the other's current run.
TEST_F(umap_job_runs, job_and_fallback_passes_in_two_processes_never_wait_on_each_other) {
  configure_small_ring();
  cj::umap_job job;
  job.execute();
  auto previous = checkpoint();
  for (int round = 0; round < 3; ++round) {
    change([&](velmor_test::ntfs_fill& f) { ASSERT_TRUE(f.make("/t" + std::to_string(round), false, random_bytes(3 * MiB, round))); });
    job.execute();
  }
  pid_t child = ::fork();
  if (child == 0) {
    for (int i = 0; i < 15; ++i) {
      cj::umap_job inner;
      inner.execute();
    }
    ::_exit(0);
  }
  client::disk_map disks;
  for (auto& d : tessel::windows::storage::get_local()->get_disks()) disks[disk::disk_uri(*d).to_string()] = d;
  cj::journal_map before{{previous.id, previous}};
  int exact = 0;
  for (int i = 0; i < 15; ++i) {
    bool repeat = false;
    cj::continuous_data_replication cdr(&repeat, false);
    auto blocks = cdr.get_changeds(disks, before, {});
    exact += cdr.quiescent() ? 1 : 0;
  }
  EXPECT_EQ(exact, 15);  // every pass found the map files whole
  // The job ends on its own; a wait that never ends fails here.
  int status = 0;
  for (int waited = 0; waited < 600 && ::waitpid(child, &status, WNOHANG) == 0; ++waited) ::usleep(100000);
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the job did not finish";
  }
  EXPECT_TRUE(WIFEXITED(status));
}

}  // namespace journal_test

#include "tessel/windows/registry.hpp"

namespace journal_test {

// The number of kept files comes from the registry, never below 30; a new
// local day rotates the files and the new file begins where the old ended.
TEST_F(umap_job_runs, kept_files_and_daily_rotation) {
  configure_small_ring();
  tessel::windows::registry key(tessel::windows::registry::create);
  ASSERT_TRUE(key.open(L"Software\\Orvane"));
  cj::umap_job job;
  key[L"UMapNumber"] = platform::DWORD{10};
  job.execute();
  EXPECT_EQ(job.UMapNumber, 30u);
  key[L"UMapNumber"] = platform::DWORD{45};
  job.execute();
  EXPECT_EQ(job.UMapNumber, 45u);

  auto file0 = cj::umap_path(volume_, 0);
  auto first = cj::read_header(cj::read_umap_file(file0));
  change([&](velmor_test::ntfs_fill& f) { ASSERT_TRUE(f.make("/d", false, random_bytes(100000, 1))); });
  job.execute();  // the same day: the file grows, its creation stays
  auto grown = cj::read_header(cj::read_umap_file(file0));
  EXPECT_EQ(grown.created_time, first.created_time);
  EXPECT_NE(grown.latest_key, first.latest_key);
  EXPECT_FALSE(std::filesystem::exists(cj::umap_path(volume_, 1)));

  // Yesterday's file: rotated, and the new file starts at its end.
  auto image = cj::read_umap_file(file0);
  grown.day_time -= 86400;
  cj::write_header(image, grown);
  ASSERT_TRUE(cj::write_umap_file(file0, image));
  job.execute();
  auto older = cj::read_header(cj::read_umap_file(cj::umap_path(volume_, 1)));
  auto fresh = cj::read_header(cj::read_umap_file(file0));
  EXPECT_EQ(older.latest_key, grown.latest_key);
  EXPECT_EQ(fresh.start_latest_key, grown.latest_key);
  EXPECT_EQ(fresh.start_loop, grown.loop);
  EXPECT_EQ(cj::load_umap_files(volume_).size(), 2u);
}

}  // namespace journal_test
