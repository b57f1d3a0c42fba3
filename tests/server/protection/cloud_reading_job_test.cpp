// The cloud protection job and the snapshot job's life outside its runs,
// over an in-process platform that takes snapshots itself (each reads
// "creating" for a while), refuses what a test tells it to, and backs up
// a whole machine with change tracking; on a fake clock. Whole passes
// (the chains replay to the volumes, the platform keeps exactly the
// expected snapshots), the failure paths that must keep the last copied
// base, the resume tests, and removal and reset of both kinds.
#include <gtest/gtest.h>

#include <regex>

#include "server/protection/cloud_reading_job.hpp"
#include "snapshot_job_fixture.hpp"
#include "tessel/common/trigger.hpp"

namespace {

using namespace snapshot_test;
using boost::posix_time::ptime;
using cloud_probe = probe_of<server::cloud_reading_job>;

// The platform of snapshot_platform.hpp, taking snapshots itself and
// backing up a whole machine with change tracking.
class taking_cloud : public memory_cloud {
 public:
  using memory_cloud::memory_cloud;

  struct request {
    std::string volume, name, description;
    metadata_map meta;
  };

  std::string create_snapshot(std::string volume, std::string name, std::string description,
                              metadata_map meta) override {
    std::lock_guard g(m);
    requests.push_back({volume, name, description, meta});
    if (refuse_snapshot_of.count(volume) || !volumes.count(volume)) return {};
    std::string id = "cs-" + std::to_string(++taken_);
    fs::copy_file(volume_file(volume), snapshot_file(id));
    cloud_snapshot_info s;
    s.id = id;
    s.volume_id = volume;
    s.size = volumes[volume].size;
    s.name = name;
    s.status = "creating";
    s.snapshot_id = meta["SnapshotId"];
    s.snapshot_time = meta["SnapshotTime"];
    snapshots[id] = {volume, s};
    creating_left[id] = creating_polls;
    return id;
  }
  std::string get_snapshot_status(std::string id) override {
    std::lock_guard g(m);
    ++status_calls;
    if (!snapshots.count(id)) return {};
    auto& s = snapshots[id].info;
    if (s.status == "creating" && !stuck && creating_left[id]-- <= 0) s.status = made_state;
    return s.status;
  }
  bool delete_snapshot(std::string id) override {
    std::lock_guard g(m);
    deleted.push_back(id);
    if (refuse_snapshot_deletes > 0) {
      --refuse_snapshot_deletes;
      return false;
    }
    // A snapshot the platform no longer knows counts as deleted.
    if (snapshots.erase(id)) fs::remove(snapshot_file(id));
    return true;
  }
  bool delete_volume(std::string id) override {
    {
      std::lock_guard g(m);
      if (refuse_volume_deletes > 0) {
        --refuse_volume_deletes;
        return false;
      }
    }
    return memory_cloud::delete_volume(id);
  }

  // --- Change tracking: each backup freezes a copy of every disk ---
  bool supports_change_tracking() override { return tracking; }
  bool use_change_tracking(std::string) override { return tracking; }
  bool is_change_tracking_ready(std::string) override { return tracking_ready; }
  std::map<std::string, std::string> begin_backup(std::string, std::string previous, disk_map& disks) override {
    std::lock_guard g(m);
    begun_with.push_back(previous);
    if (refuse_backups > 0) {
      --refuse_backups;
      return {};
    }
    const auto before = backup_info::from_json(previous);
    const std::string id = "bk-" + std::to_string(++taken_);
    std::map<std::string, std::string> out;
    for (const auto& [key, volume] : disks) {
      backup_info b;
      b.uri = (root() / (id + "_" + key)).string();
      fs::copy_file(volume_file(volume), b.uri);
      b.uuid = id;
      b.cbt = before.uuid;
      b.cbt_info = key;
      b.is_full = before.uuid.empty();
      out[key] = b.to_json();
    }
    return out;
  }
  bool end_backup(std::string, std::string text) override {
    std::lock_guard g(m);
    ended.push_back(text);
    drop_backups(backup_info::from_json(text).uuid + "_");
    return true;
  }
  bool remove_change_tracking(std::string) override {
    std::lock_guard g(m);
    ++tracking_removed;
    drop_backups("bk-");
    return true;
  }
  std::shared_ptr<disk::universal_rw> open_volume_snapshot(std::string text, int) override {
    const auto b = backup_info::from_json(text);
    return b.uri.empty() || refuse_opens ? nullptr : disk::direct_io_rw::open(fs::path(b.uri).wstring(), true);
  }
  bool get_changed_blocks(std::string image, std::shared_ptr<disk::universal_rw>& rw, std::string base,
                          std::string target, changed_ranges& ranges) override {
    {
      std::lock_guard g(m);
      bases.push_back(base);
    }
    if (!tracking) return memory_cloud::get_changed_blocks(image, rw, base, target, ranges);
    std::lock_guard g(m);
    const auto b = backup_info::from_json(target);
    const std::string now = read_all(b.uri);
    const fs::path before = root() / (b.cbt + "_" + b.cbt_info);
    if (b.cbt.empty() || !fs::exists(before)) {
      ranges.emplace_back(0, now.size());
      return true;
    }
    const std::string old = read_all(before);
    for (std::uint64_t at = 0; at < now.size(); at += 64 * KiB) {
      std::uint64_t n = std::min<std::uint64_t>(64 * KiB, now.size() - at);
      if (old.compare(at, n, now, at, n) != 0) ranges.emplace_back(at, n);
    }
    return false;
  }

  // What the platform holds of the job.
  std::set<std::string> job_snapshots() {
    std::lock_guard g(m);
    std::set<std::string> out;
    for (const auto& [id, s] : snapshots)
      if (id.rfind("cs-", 0) == 0) out.insert(id);
    return out;
  }
  std::set<std::string> job_volumes() {
    std::lock_guard g(m);
    std::set<std::string> out;
    for (const auto& [id, v] : volumes)
      if (id.rfind("vol-made-", 0) == 0) out.insert(id);
    return out;
  }
  std::set<std::string> backups() {
    std::lock_guard g(m);
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(root()))
      if (e.path().filename().string().rfind("bk-", 0) == 0) out.insert(e.path().filename().string().substr(0, 4));
    return out;
  }
  std::size_t deletes_of(const std::string& id) {
    std::lock_guard g(m);
    return static_cast<std::size_t>(std::count(deleted.begin(), deleted.end(), id));
  }

  std::vector<request> requests;
  std::vector<std::string> deleted, begun_with, ended, bases;
  std::set<std::string> refuse_snapshot_of;
  std::map<std::string, int> creating_left;
  std::string made_state = "available";
  // Read by the tests while a pass runs.
  std::atomic<int> status_calls{0}, refuse_snapshot_deletes{0}, refuse_volume_deletes{0};
  std::atomic<bool> stuck{false}, refuse_opens{false};
  int creating_polls = 0, refuse_backups = 0, tracking_removed = 0;
  bool tracking = false, tracking_ready = true;

 private:
  fs::path root() { return snapshot_file("").parent_path(); }
  void drop_backups(const std::string& prefix) {
    for (const auto& e : fs::directory_iterator(root()))
      if (e.path().filename().string().rfind(prefix, 0) == 0) fs::remove(e.path());
  }
  int taken_ = 0;
};

class cloud_job : public snapshot_job {
 protected:
  void SetUp() override {
    snapshot_job::SetUp();
    cloud = stand_in;
  }
  // A fresh platform in a folder of its own.
  void new_platform(const std::string& name) {
    stand_in = std::make_shared<taking_cloud>(platform_root.path() / name, owner.get_machine_id());
    cloud = stand_in;
  }
  quill::reading_job_create_detail cloud_kind(std::map<std::string, std::string> disks) {
    auto k = kind(std::move(disks));
    k.type = quill::job_type::cloud_reading_job;
    k.virtual_machine_id = "vm-1";
    return k;
  }
  // The job, with the images it asks to remove recorded.
  template <class Job>
  std::shared_ptr<probe_of<Job>> make(const quill::reading_job_create_detail& k) {
    auto j = make_job<Job>(k);
    j->set_image_store(intake.get(), [this](const std::set<quill::image_file_info>& images) {
      std::lock_guard g(removed_lock);
      for (const auto& i : images) removed.insert(i.name);
      return true;
    });
    return j;
  }
  std::shared_ptr<cloud_probe> make_cloud(const quill::reading_job_create_detail& k) {
    return make<server::cloud_reading_job>(k);
  }
  // Each disk's chain (oldest first) replays to the volume's bytes.
  void expect_chains_equal(const std::map<std::string, std::vector<std::string>>& chains,
                           const std::map<std::string, std::string>& disks) {
    for (const auto& [key, volume] : disks) {
      std::string copy;
      for (const auto& image : chains.at(key)) ASSERT_TRUE(replay_onto(image, copy)) << image;
      EXPECT_TRUE(copy == read_all(stand_in->volume_file(volume))) << key;
    }
  }
  template <class Job>
  void add_outputs(probe_of<Job>& j, std::map<std::string, std::vector<std::string>>& chains) {
    for (const auto& [key, d] : j.get_disks()) chains[key].push_back(d.output);
  }
  void change(const std::string& volume, std::uint64_t at, unsigned seed) {
    write_at(stand_in->volume_file(volume), at, noise(64 * KiB, seed));
  }

  std::shared_ptr<taking_cloud> stand_in =
      std::make_shared<taking_cloud>(platform_root.path(), owner.get_machine_id());
  std::mutex removed_lock;
  std::set<std::string> removed;
  const std::map<std::string, std::string> two{{disk_a, "vol-a"}, {disk_b, "vol-b"}};
};

// ---------------------------------------------------------------------------
// Taking, waiting for and closing the snapshots

TEST_F(cloud_job, time_texts_leave_out_a_zero_fraction) {
  const ptime t(boost::gregorian::date(2024, 3, 5), boost::posix_time::time_duration(14, 3, 7) +
                                                         boost::posix_time::microseconds(250000));
  const ptime whole(boost::gregorian::date(2024, 3, 5), boost::posix_time::time_duration(14, 3, 7));
  EXPECT_EQ(server::cloud_reading_job::snapshot_time_text(t), "20240305T140307.250000");
  EXPECT_EQ(server::cloud_reading_job::stamp_text(t), "2024-Mar-05 14:03:07.250000");
  EXPECT_EQ(server::cloud_reading_job::snapshot_time_text(whole), "20240305T140307");
  EXPECT_EQ(server::cloud_reading_job::stamp_text(whole), "2024-Mar-05 14:03:07");
}

TEST_F(cloud_job, each_pass_takes_waits_for_copies_and_deletes_its_snapshots_and_the_chain_replays) {
  stand_in->seed("vol-a", noise(2 * MiB, 21));
  stand_in->seed("vol-b", noise(1 * MiB, 22) + std::string(1 * MiB, '\0'));
  stand_in->creating_polls = 3;
  auto j = make_cloud(cloud_kind(two));
  j->run();
  ASSERT_EQ(j->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*j));

  // One snapshot per disk, named and marked for the job.
  ASSERT_EQ(stand_in->requests.size(), 2u);
  const std::string time = stand_in->requests[0].meta["SnapshotTime"];
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{8}T\d{6}(\.\d{6})?)"))) << time;
  const std::string set = stand_in->requests[0].meta["SnapshotId"];
  EXPECT_TRUE(std::regex_match(set, std::regex(R"([0-9a-fA-F]{8}-([0-9a-fA-F]{4}-){3}[0-9a-fA-F]{12})"))) << set;
  for (const auto& r : stand_in->requests) {
    const std::string key = r.volume == "vol-a" ? disk_a : disk_b;
    EXPECT_EQ(r.name, "snap-" + key + "_" + time);
    EXPECT_EQ(r.description, "Snapshot Created By Orvane Service @ " + time + " UTC");
    EXPECT_EQ(r.meta, (metadata_map{{"JobUUID", job_id}, {"SnapshotId", set}, {"Mgmt", "console.test"},
                                    {"SnapshotTime", time}}));
  }
  // The pass waited through "creating" (three polls of each).
  EXPECT_GE(stand_in->status_calls, 2 * 4);
  // After the close nothing of the job is left, and no snapshot was asked
  // to go twice.
  EXPECT_TRUE(stand_in->job_snapshots().empty());
  EXPECT_TRUE(stand_in->job_volumes().empty());
  EXPECT_EQ(stand_in->attachments[stand_in->machine].size(), 1u);
  std::map<std::string, std::vector<std::string>> chains;
  add_outputs(*j, chains);
  expect_chains_equal(chains, two);

  // A second object reads the closed pass back.
  auto again = make_cloud(cloud_kind(two));
  ASSERT_TRUE(again->load_kind_status(j->get_status_path()));
  EXPECT_TRUE(again->get_snapshots().empty());
  EXPECT_TRUE(again->get_previous_snapshots().empty());
  EXPECT_EQ(again->get_disks()[disk_a].output, chains[disk_a].back());

  // The next pass after a change.
  change("vol-a", 512 * KiB, 23);
  clock.advance(boost::posix_time::minutes(5));
  j->run();
  ASSERT_EQ(j->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*j));
  EXPECT_EQ(stand_in->requests.size(), 4u);
  EXPECT_NE(stand_in->requests[2].meta["SnapshotId"], set);
  add_outputs(*j, chains);
  EXPECT_EQ(j->get_disks()[disk_a].parent, chains[disk_a][0]);
  expect_chains_equal(chains, two);
  EXPECT_TRUE(stand_in->job_snapshots().empty());
  EXPECT_TRUE(stand_in->job_volumes().empty());
  for (const auto& id : stand_in->deleted) EXPECT_EQ(stand_in->deletes_of(id), 1u) << id;
  EXPECT_EQ(stand_in->deleted.size(), 4u);
}

TEST_F(cloud_job, an_opening_that_cannot_get_its_snapshots_takes_nothing_and_leaves_nothing) {
  struct row {
    const char* name;
    std::function<void(taking_cloud&)> fault;
    std::map<std::string, std::string> disks;
    const char* message;
    bool interrupt;
  };
  const std::vector<row> rows{
      {"stuck in creating until interrupted", [](taking_cloud& c) { c.stuck = true; }, two,
       "Failed to create snapshot on virtual machine vm-1.", true},
      {"made in an error state", [](taking_cloud& c) { c.made_state = "error"; }, two,
       "Failed to create snapshot on virtual machine vm-1.", false},
      {"the second disk's snapshot refused", [](taking_cloud& c) { c.refuse_snapshot_of = {"vol-b"}; }, two,
       "Failed to create snapshot on virtual machine vm-1.", false},
      {"a volume the platform does not know", [](taking_cloud&) {}, {{disk_a, "vol-a"}, {disk_b, "vol-gone"}},
       "Unable to find disk(s) from source machine.", false},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    new_platform("p" + std::to_string(n++));
    stand_in->seed("vol-a", noise(1 * MiB, 31));
    stand_in->seed("vol-b", noise(1 * MiB, 32));
    stand_in->creating_polls = 2;
    r.fault(*stand_in);
    auto j = make_cloud(cloud_kind(r.disks));
    std::thread stopper;
    if (r.interrupt) {
      stopper = std::thread([&] {
        while (stand_in->status_calls < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        j->interrupt();
      });
    }
    j->run();
    if (stopper.joinable()) stopper.join();
    EXPECT_TRUE(j->get_state() & server::reading_job::error_bit);
    EXPECT_TRUE(has(messages(*j), r.message)) << ::testing::PrintToString(messages(*j));
    if (std::string(r.name) == "a volume the platform does not know") {
      EXPECT_TRUE(stand_in->requests.empty());
    }
    if (r.interrupt) {
      EXPECT_GE(stand_in->status_calls, 10);
    }
    EXPECT_EQ(stand_in->create_calls, 0);
    EXPECT_TRUE(stand_in->job_snapshots().empty());
    EXPECT_TRUE(j->get_snapshots().empty());
    EXPECT_TRUE(j->get_snapshot_id().empty());
    j->remove();
  }
}

// A reader whose every read fails, with a path of its own.
struct failing_disk : failing_reader {
  explicit failing_disk(std::wstring p) : p_(std::move(p)) {}
  std::wstring path() const override { return p_; }
  std::wstring p_;
};

TEST_F(cloud_job, with_changed_blocks_a_failed_pass_deletes_only_its_own_and_the_last_copied_set_stays_the_base) {
  stand_in->changed_blocks = true;
  stand_in->seed("vol-a", noise(2 * MiB, 41));
  stand_in->seed("vol-b", noise(2 * MiB, 42));
  auto j = make_cloud(cloud_kind(two));
  j->run();
  ASSERT_EQ(j->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*j));
  std::map<std::string, std::vector<std::string>> chains;
  add_outputs(*j, chains);
  // The pass's snapshots are the next pass's base; the console sees them.
  const auto base = j->get_previous_snapshots();
  ASSERT_EQ(base.size(), 2u);
  EXPECT_EQ(stand_in->job_snapshots(), (std::set<std::string>{base.at(disk_a), base.at(disk_b)}));
  // The report of the closed pass carries them.
  std::string journal;
  for (const auto& r : owner.console->reading_reports())
    if (!r.journal_info.empty()) journal = r.journal_info;
  EXPECT_EQ(server::snapshot_reading_job::decode_cbt_map(journal), base);

  struct row {
    const char* name;
    std::function<void()> fault;
    std::int32_t state_after;  // 0: the error bit
  };
  std::atomic<bool> failing{false};
  j->set_disk_opener([&](std::uint32_t n) -> std::shared_ptr<disk::universal_rw> {
    if (failing) return std::make_shared<failing_disk>(L"failing-" + std::to_wstring(n));
    return stand_in->open_number(n);
  });
  const std::vector<row> rows{
      {"read failures", [&] { failing = true; }, st_none},
      {"a volume creation refused", [&] { stand_in->create_failures = 6; }, 0},
      {"the second disk's snapshot refused", [&] { stand_in->refuse_snapshot_of = {"vol-b"}; }, 0},
      // Rolled back, but the volume removal refused once: settled by the next run.
      {"read failures and a volume removal refused", [&] {
         failing = true;
         stand_in->refuse_volume_deletes = 1;
       }, st_discard},
  };
  unsigned seed = 50;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    change("vol-a", 256 * KiB, ++seed);
    clock.advance(boost::posix_time::minutes(5));
    r.fault();
    j->run();
    failing = false;
    stand_in->create_failures = 0;
    stand_in->refuse_snapshot_of.clear();
    if (r.state_after) {
      EXPECT_EQ(j->get_state() & ~server::reading_job::error_bit, r.state_after);
    } else {
      EXPECT_TRUE(j->get_state() & server::reading_job::error_bit);
    }
    // The last copied set stays; the failed pass's own are gone (a discard
    // left unsettled keeps them, and its volumes, for the next run).
    const auto held = stand_in->job_snapshots();
    EXPECT_EQ(j->get_previous_snapshots(), base);
    EXPECT_TRUE(held.count(base.at(disk_a)) && held.count(base.at(disk_b)));
    if (r.state_after != st_discard) {
      EXPECT_EQ(held.size(), 2u);
      EXPECT_TRUE(stand_in->job_volumes().empty());
    }
  }
  EXPECT_FALSE(stand_in->job_volumes().empty());

  // The next pass settles the discard, asks for changes against the base
  // and its chain replays to the volumes.
  const std::size_t asked = stand_in->bases.size();
  const std::size_t batches = intake->batches().size();
  j->run();
  ASSERT_EQ(j->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*j));
  EXPECT_EQ(std::vector<std::string>(stand_in->bases.begin() + asked, stand_in->bases.end()),
            (std::vector<std::string>{base.at(disk_a), base.at(disk_b)}));
  EXPECT_EQ(batch_data_bytes(batches), 64 * KiB) << "only the changed piece goes";
  add_outputs(*j, chains);
  expect_chains_equal(chains, two);
  EXPECT_TRUE(stand_in->job_volumes().empty());
  const auto now = j->get_previous_snapshots();
  EXPECT_EQ(stand_in->job_snapshots(), (std::set<std::string>{now.at(disk_a), now.at(disk_b)}));
  for (const auto& [key, id] : base) EXPECT_EQ(stand_in->deletes_of(id), 1u);
}

TEST_F(cloud_job, change_tracking_backups_follow_the_last_one_and_end_the_one_no_longer_needed) {
  stand_in->changed_blocks = true;
  stand_in->tracking = true;
  stand_in->seed("vol-a", noise(2 * MiB, 61));
  stand_in->seed("vol-b", noise(1 * MiB, 62));
  auto k = cloud_kind(two);
  auto j = make_cloud(k);
  std::map<std::string, std::vector<std::string>> chains;
  auto pass = [&](const char* name) {
    SCOPED_TRACE(name);
    j->run();
    ASSERT_EQ(j->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*j));
    add_outputs(*j, chains);
    expect_chains_equal(chains, two);
  };
  pass("first");
  ASSERT_EQ(stand_in->begun_with, (std::vector<std::string>{""}));
  EXPECT_EQ(stand_in->create_calls, 0) << "no volume is made for a machine backup";
  EXPECT_TRUE(stand_in->requests.empty());
  const auto first = j->get_previous_snapshots();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(stand_in->backups(), (std::set<std::string>{"bk-1"}));

  change("vol-a", 1 * MiB, 63);
  std::size_t batches = intake->batches().size();
  pass("second");
  ASSERT_EQ(stand_in->begun_with.size(), 2u);
  EXPECT_EQ(stand_in->begun_with[1], first.begin()->second);
  EXPECT_EQ(stand_in->ended.back(), first.begin()->second) << "the backup no longer needed";
  EXPECT_EQ(batch_data_bytes(batches), 64 * KiB);
  EXPECT_EQ(stand_in->backups(), (std::set<std::string>{"bk-2"}));

  // A pass whose disks cannot be read once its backup began ends only its
  // own backup: the last copied one stays the base of the next.
  const auto second = j->get_previous_snapshots();
  change("vol-a", 0, 65);
  stand_in->refuse_opens = true;
  j->run();
  stand_in->refuse_opens = false;
  EXPECT_NE(j->get_state(), st_sche_completed);
  EXPECT_EQ(j->get_previous_snapshots(), second);
  EXPECT_TRUE(j->get_snapshots().empty());
  EXPECT_EQ(stand_in->backups(), (std::set<std::string>{"bk-2"}));
  ASSERT_EQ(stand_in->begun_with.size(), 3u);
  EXPECT_EQ(backup_info::from_json(stand_in->ended.back()).uuid, "bk-3");
  batches = intake->batches().size();
  pass("after the failed one");
  EXPECT_EQ(stand_in->begun_with.back(), second.begin()->second);
  EXPECT_EQ(batch_data_bytes(batches), 64 * KiB);
  EXPECT_EQ(stand_in->backups(), (std::set<std::string>{"bk-4"}));

  // No backup: change tracking starts over and the pass after is full.
  stand_in->refuse_backups = 1;
  j->run();
  EXPECT_TRUE(has(messages(*j), "Failed to create snapshot on virtual machine vm-1."));
  EXPECT_EQ(stand_in->tracking_removed, 1);
  EXPECT_TRUE(j->get_previous_snapshots().empty());
  change("vol-b", 0, 64);
  batches = intake->batches().size();
  pass("after the lost backup");
  EXPECT_EQ(stand_in->begun_with.back(), "");
  EXPECT_EQ(batch_data_bytes(batches), 3 * MiB);

  // A full copy begins without a base too.
  k.is_full_replica = true;
  j->set_kind_detail(k);
  owner.console->reading_detail = k;
  pass("full");
  EXPECT_EQ(stand_in->begun_with.back(), "");
}

// A server that stops at an instant leaves its status file as it was then,
// and nothing it would have done after: here the file is copied at the
// instant, the old object is stopped while the platform refuses what it
// still tries, and a new object takes the copied file as a restarted
// server would.
// A base snapshot the platform refuses to delete is not forgotten: every
// snapshot of the job left on the platform is one the job still names.
TEST_F(cloud_job, a_base_snapshot_that_cannot_be_deleted_is_not_forgotten) {
  stand_in->seed("vol-a", noise(1 * MiB, 93));
  stand_in->seed("vol-b", noise(1 * MiB, 94));
  auto j = make_cloud(cloud_kind(two));
  j->run();
  ASSERT_EQ(j->get_state(), st_sche_completed);
  stand_in->refuse_snapshot_deletes = 1;
  j->set_pending_rerun();
  j->run();
  std::set<std::string> known;
  for (const auto& [key, id] : j->get_previous_snapshots()) known.insert(id);
  for (const auto& [key, id] : j->get_snapshots()) known.insert(id);
  for (const auto& id : stand_in->job_snapshots()) EXPECT_TRUE(known.count(id)) << id;
}

TEST_F(cloud_job, a_server_stopped_while_its_snapshots_are_made_or_at_a_close_leaves_none_behind) {
  stand_in->seed("vol-a", noise(1 * MiB, 91));
  stand_in->seed("vol-b", noise(1 * MiB, 92));
  const fs::path crash = platform_root.path() / "status-at-the-stop";
  auto restart = [&] {
    auto j = make_cloud(cloud_kind(two));
    fs::copy_file(crash, j->get_status_path(), fs::copy_options::overwrite_existing);
    EXPECT_TRUE(j->load_kind_status(j->get_status_path()));
    return j;
  };
  {
    SCOPED_TRACE("while the platform makes the snapshots");
    stand_in->stuck = true;
    auto j = make_cloud(cloud_kind(two));
    std::thread run([&] { j->run(); });
    while (stand_in->status_calls < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fs::copy_file(j->get_status_path(), crash);
    const auto taken = stand_in->job_snapshots();
    ASSERT_EQ(taken.size(), 2u);
    stand_in->refuse_snapshot_deletes = 1000;
    j->interrupt();
    run.join();
    j.reset();
    stand_in->refuse_snapshot_deletes = 0;
    stand_in->stuck = false;
    const std::size_t asked = stand_in->deleted.size();
    auto again = restart();
    again->run();
    ASSERT_EQ(again->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*again));
    EXPECT_TRUE(stand_in->job_snapshots().empty()) << "the snapshots of the stopped opening are deleted";
    for (const auto& id : taken) {
      EXPECT_EQ(std::count(stand_in->deleted.begin() + asked, stand_in->deleted.end(), id), 1) << id;
    }
    again->remove();
  }
  {
    SCOPED_TRACE("at the close of a pass with changed blocks");
    stand_in->changed_blocks = true;
    auto j = make_cloud(cloud_kind(two));
    j->run();
    ASSERT_EQ(j->get_state(), st_sche_completed);
    const auto base = j->get_previous_snapshots();
    std::map<std::string, std::vector<std::string>> chains;
    add_outputs(*j, chains);
    // The next pass is copied but its close refused: the file says so.
    change("vol-a", 0, 93);
    stand_in->refuse_volume_deletes = 1000;
    j->run();
    ASSERT_EQ(j->get_state(), st_replicated);
    add_outputs(*j, chains);
    const auto copied = j->get_snapshots();
    stand_in->refuse_volume_deletes = 0;
    // Stopped before the close reached the file: the new object closes the
    // pass itself. Stopped after: it finds the pass closed.
    fs::copy_file(j->get_status_path(), crash, fs::copy_options::overwrite_existing);
    j->need_to_be_resumed();
    ASSERT_EQ(j->get_state(), st_sche_completed);
    const fs::path closed = platform_root.path() / "status-after-the-close";
    fs::copy_file(j->get_status_path(), closed);
    for (const bool saved : {false, true}) {
      SCOPED_TRACE(saved ? "after the save" : "before the save");
      if (saved) fs::copy_file(closed, crash, fs::copy_options::overwrite_existing);
      const std::size_t asked = stand_in->deleted.size();
      auto again = restart();
      again->need_to_be_resumed();
      EXPECT_EQ(again->get_state(), st_sche_completed);
      EXPECT_EQ(again->get_previous_snapshots(), copied);
      EXPECT_EQ(stand_in->job_snapshots(), (std::set<std::string>{copied.at(disk_a), copied.at(disk_b)}));
      // Only a close that never reached the file asks again (the platform
      // knows those snapshots no more).
      EXPECT_EQ(stand_in->deleted.size() - asked, saved ? 0u : 2u);
    }
    expect_chains_equal(chains, two);
    for (const auto& [key, id] : base) EXPECT_FALSE(stand_in->job_snapshots().count(id));
  }
}

// ---------------------------------------------------------------------------
// Outside a run: resume tests, removal and reset

TEST_F(cloud_job, a_copy_left_half_done_is_offered_after_300_seconds_and_the_console_asked_every_900) {
  auto j = make_job(kind({{disk_a, "vol-a"}}));
  j->state = st_replicating;
  const auto asked = [&] { return owner.console->count("get_reading_job_create_detail"); };
  // Freshly loaded: the quick test says yes, the resuming job's first look
  // only starts the clock.
  EXPECT_TRUE(j->may_be_resumed());
  EXPECT_EQ(asked(), 1u);
  EXPECT_FALSE(j->need_to_be_resumed());
  EXPECT_FALSE(j->may_be_resumed());
  clock.advance(boost::posix_time::seconds(299));
  EXPECT_FALSE(j->need_to_be_resumed());
  EXPECT_FALSE(j->may_be_resumed());
  clock.advance(boost::posix_time::seconds(1));
  EXPECT_TRUE(j->may_be_resumed());
  EXPECT_TRUE(j->need_to_be_resumed());
  EXPECT_FALSE(j->need_to_be_resumed()) << "the look restarts the clock";
  EXPECT_EQ(asked(), 1u);
  clock.advance(boost::posix_time::seconds(600));
  j->may_be_resumed();
  EXPECT_EQ(asked(), 2u);
  // A job between passes only when asked to run again.
  j->state = st_none;
  EXPECT_FALSE(j->may_be_resumed());
  EXPECT_FALSE(j->need_to_be_resumed());
  j->set_pending_rerun();
  EXPECT_TRUE(j->may_be_resumed());
  EXPECT_TRUE(j->need_to_be_resumed());
}

TEST_F(cloud_job, a_copied_pass_is_closed_by_the_resume_test_once_its_volumes_go_and_the_close_is_saved) {
  auto check = [&](auto j, bool cloud9) {
    stand_in->refuse_volume_deletes = 1000;
    j->run();
    ASSERT_EQ(j->get_state(), st_replicated) << "copied, not closed";
    const fs::path status = j->get_status_path();
    const fs::path db = status.parent_path() / (std::string(job_id) + ".db");
    const fs::path fresh = status.parent_path() / (std::string(job_id) + ".new");
    EXPECT_TRUE(fs::exists(fresh));
    // The resume test tries the close and keeps the pass while it fails.
    EXPECT_FALSE(j->need_to_be_resumed());
    EXPECT_EQ(j->get_state(), st_replicated);
    EXPECT_FALSE(stand_in->job_volumes().empty());
    stand_in->refuse_volume_deletes = 0;
    EXPECT_FALSE(j->need_to_be_resumed());
    EXPECT_EQ(j->get_state(), st_sche_completed);
    EXPECT_TRUE(stand_in->job_volumes().empty());
    EXPECT_TRUE(fs::exists(db));
    EXPECT_FALSE(fs::exists(fresh));
    if (cloud9) {
      EXPECT_TRUE(stand_in->job_snapshots().empty());
    }
    // The close is in the file, as another reader sees it.
    std::string st;
    ASSERT_EQ(velmor_test::sh("unzip -p " + velmor_test::quoted(status.string()) + " | jq -r .state", &st), 0);
    EXPECT_EQ(st, std::to_string(st_sche_completed) + "\n");
    auto again = make_cloud(j->get_reading_detail());
    ASSERT_TRUE(again->load_kind_status(status.wstring()));
    EXPECT_EQ(again->get_previous_snapshots(), j->get_previous_snapshots());
    j->remove();
  };
  for (const bool cloud9 : {false, true}) {
    SCOPED_TRACE(cloud9 ? "cloud job" : "snapshot job");
    new_platform(cloud9 ? "p9" : "p8");
    stand_in->seed("vol-a", noise(1 * MiB, 71));
    stand_in->take("vol-a", "set-1", "20240410T090000");
    if (cloud9) check(make_cloud(cloud_kind({{disk_a, "vol-a"}})), true);
    else check(make<server::snapshot_reading_job>(kind({{disk_a, "vol-a"}})), false);
  }
}

// A resume that comes while a copied pass is still open asks for that pass
// (the console resumes a job it sees unfinished). Once the resume test has
// closed the pass, neither the next looks nor the run the resume asked for
// at once open another: no second snapshot is taken, none is left. A
// resume after the close, and a run of the schedule, take the next pass.
TEST_F(cloud_job, a_resume_asked_for_while_the_pass_is_open_is_answered_by_its_close) {
  stand_in->seed("vol-a", noise(1 * MiB, 95));
  auto j = make_cloud(cloud_kind({{disk_a, "vol-a"}}));
  const auto at_once = [] { return std::make_shared<tessel::run_once_trigger>(tessel::due_at_once()); };
  stand_in->refuse_volume_deletes = 1000;
  j->run();
  ASSERT_EQ(j->get_state(), st_replicated) << "copied, not closed";
  ASSERT_EQ(stand_in->requests.size(), 1u);
  j->set_pending_rerun();
  stand_in->refuse_volume_deletes = 0;
  EXPECT_FALSE(j->need_to_be_resumed());
  ASSERT_EQ(j->get_state(), st_sche_completed);
  EXPECT_TRUE(stand_in->job_snapshots().empty());
  // The looks of the next half hour ask for no run.
  for (int i = 0; i < 6; ++i) {
    clock.advance(boost::posix_time::minutes(5));
    EXPECT_FALSE(j->may_be_resumed()) << i;
    EXPECT_FALSE(j->need_to_be_resumed()) << i;
  }
  // The run that the resume asked for at once.
  j->set_current_trigger(at_once());
  j->run();
  EXPECT_EQ(stand_in->requests.size(), 1u) << "a second snapshot for the same resume";
  EXPECT_TRUE(stand_in->job_snapshots().empty());
  EXPECT_TRUE(stand_in->job_volumes().empty());
  EXPECT_EQ(j->get_state(), st_sche_completed);
  // A resume after the close: one new pass, closed, nothing left.
  j->set_pending_rerun();
  EXPECT_TRUE(j->may_be_resumed());
  j->run();
  EXPECT_EQ(stand_in->requests.size(), 2u);
  EXPECT_EQ(j->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*j));
  EXPECT_FALSE(j->may_be_resumed()) << "the pass answered the resume";
  // A run of the schedule takes its pass as ever.
  clock.advance(boost::posix_time::minutes(5));
  j->set_current_trigger(nullptr);
  j->run();
  EXPECT_EQ(stand_in->requests.size(), 3u);
  EXPECT_EQ(j->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*j));
  EXPECT_TRUE(stand_in->job_snapshots().empty());
  EXPECT_TRUE(stand_in->job_volumes().empty());
  for (const auto& id : stand_in->deleted) EXPECT_EQ(stand_in->deletes_of(id), 1u) << id;
}

TEST_F(cloud_job, with_the_run_lock_held_elsewhere_the_four_operations_do_nothing) {
  stand_in->seed("vol-a", noise(1 * MiB, 81));
  auto check = [&](auto j) {
    j->state = st_replicated;
    {
      tessel::windows::auto_lock l(j->field_lock());
      j->snapshot_disks = {{disk_a, "vol-a"}};
      j->snapshots = {{disk_a, "cs-1"}};
    }
    std::atomic<bool> held{false}, release{false};
    std::thread other([&] {
      std::lock_guard<boost::recursive_mutex> g(j->run_lock);
      held = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 50; ++i) {
      EXPECT_FALSE(j->may_be_resumed());
      EXPECT_FALSE(j->need_to_be_resumed());
      EXPECT_FALSE(j->prepare_for_job_removing());
      j->reset();
    }
    EXPECT_EQ(j->get_state(), st_replicated);
    EXPECT_EQ(j->get_snapshot_disks().size(), 1u);
    EXPECT_EQ(j->get_snapshots().size(), 1u);
    EXPECT_TRUE(stand_in->deleted.empty());
    EXPECT_EQ(stand_in->delete_calls, 0);
    release = true;
    other.join();
    EXPECT_TRUE(j->may_be_resumed()) << "free again";
  };
  check(make<server::snapshot_reading_job>(kind({{disk_a, "vol-a"}})));
  check(make_cloud(cloud_kind({{disk_a, "vol-a"}})));
}

TEST_F(cloud_job, removal_and_reset_leave_nothing_of_the_job_on_the_platform_or_in_the_repository) {
  // when: "mid-pass", "between passes", "volume vanished" or "never ready".
  auto check = [&](auto j, bool cloud9, const std::string& when, bool remove) {
    {
      std::lock_guard g(removed_lock);
      removed.clear();
    }
    std::set<std::string> images;
    auto keep_images = [&] {
      for (const auto& [key, d] : j->get_disks())
        for (const auto& i : {d.output, d.parent})
          if (!i.empty()) images.insert(i);
    };
    if (when == "between passes" || when == "volume vanished") {
      j->run();
      ASSERT_EQ(j->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*j));
      keep_images();
      if (cloud9) {
        EXPECT_EQ(stand_in->job_snapshots().size(), 2u);
      }
    }
    if (when == "volume vanished") {
      // A pass that finds a volume gone clears the source's readiness.
      stand_in->volumes.erase("vol-b");
      j->run();
      ASSERT_FALSE(j->is_source_ready());
    }
    if (when == "mid-pass") {
      // Volumes made, then the attachment refused: the pass stays open.
      stand_in->refuse_attach = true;
      j->run();
      stand_in->refuse_attach = false;
      ASSERT_EQ(j->get_state(), st_replicating) << ::testing::PrintToString(messages(*j));
      ASSERT_FALSE(stand_in->job_volumes().empty());
      if (cloud9) {
        ASSERT_EQ(stand_in->job_snapshots().size(), 2u);
      }
      keep_images();
      // A copy stopped midway leaves blocks finished beyond its offset.
      tessel::windows::auto_lock l(j->field_lock());
      ASSERT_EQ(j->disk_progress.size(), 2u);
      for (auto& [key, p] : j->disk_progress) {
        tessel::windows::auto_lock g(p->lock);
        p->offset = 64 * KiB;
        p->completed_blocks.push_back(std::make_shared<server::replication_block>(3, 256 * KiB, 64 * KiB));
      }
    }
    // A checksums file of the pass.
    const fs::path sums = platform_root.path() / "sums.chk";
    std::ofstream(sums) << "x";
    j->set_checksums_file(sums.wstring());
    const std::size_t calls = stand_in->deleted.size() + stand_in->delete_calls;
    if (remove) {
      EXPECT_TRUE(j->prepare_for_job_removing());
    } else {
      j->reset();
      EXPECT_EQ(j->get_state(), st_none);
      EXPECT_TRUE(j->get_snapshot_id().empty());
      for (const auto& [key, d] : j->get_disks()) {
        EXPECT_EQ(d.completed, 0u);
        EXPECT_EQ(d.offset, 0u);
        EXPECT_TRUE(d.output.empty() && d.parent.empty());
      }
      // Type 8 only forgets the checksums file; the cloud job deletes it.
      EXPECT_EQ(fs::exists(sums), !cloud9);
      EXPECT_TRUE(j->get_checksums_file().empty());
    }
    if (when == "never ready") {
      EXPECT_EQ(stand_in->deleted.size() + stand_in->delete_calls, calls);
    }
    EXPECT_TRUE(stand_in->job_snapshots().empty());
    EXPECT_TRUE(stand_in->job_volumes().empty());
    EXPECT_EQ(stand_in->attachments[stand_in->machine].size(), 1u);
    {
      std::lock_guard g(removed_lock);
      for (const auto& i : images) EXPECT_TRUE(removed.count(i)) << i;
    }
    if (when != "never ready") {
      // What is left, as another reader of the file sees it.
      auto again = make_cloud(j->get_reading_detail());
      ASSERT_TRUE(again->load_kind_status(j->get_status_path()));
      if (cloud9) {
        EXPECT_TRUE(again->get_snapshots().empty());
        EXPECT_TRUE(again->get_previous_snapshots().empty());
      }
      for (const auto& [key, d] : again->get_disks()) EXPECT_EQ(d.completed, 0u);
    }
    std::error_code ec;
    fs::remove(sums, ec);
    j->remove();
  };
  int n = 0;
  auto row = [&](bool cloud9, const std::string& when, bool remove) {
    SCOPED_TRACE(std::string(cloud9 ? "cloud job " : "snapshot job ") + when + (remove ? ", removed" : ", reset"));
    new_platform("r" + std::to_string(n++));
    stand_in->changed_blocks = true;  // the cloud job keeps its base between passes
    stand_in->seed("vol-a", noise(1 * MiB, 90 + n));
    stand_in->seed("vol-b", noise(1 * MiB, 120 + n));
    stand_in->take("vol-a", "set-1", "20240410T090000");
    stand_in->take("vol-b", "set-1", "20240410T090000");
    if (cloud9) check(make_cloud(cloud_kind(two)), true, when, remove);
    else check(make<server::snapshot_reading_job>(kind(two)), false, when, remove);
  };
  for (bool cloud9 : {false, true})
    for (const char* when : {"mid-pass", "between passes"})
      for (bool remove : {true, false}) row(cloud9, when, remove);
  for (bool cloud9 : {false, true})
    for (bool remove : {true, false}) row(cloud9, "volume vanished", remove);
  row(false, "never ready", true);
  row(true, "never ready", true);
}

TEST_F(cloud_job, a_snapshot_job_reset_whose_volumes_cannot_be_removed_still_resets_the_pass) {
  stand_in->seed("vol-a", noise(1 * MiB, 140));
  stand_in->seed("vol-b", noise(1 * MiB, 141));
  stand_in->take("vol-a", "set-1", "20240410T090000");
  stand_in->take("vol-b", "set-1", "20240410T090000");
  auto j = make<server::snapshot_reading_job>(kind(two));
  stand_in->refuse_attach = true;
  j->run();
  stand_in->refuse_attach = false;
  ASSERT_EQ(j->get_state(), st_replicating) << ::testing::PrintToString(messages(*j));
  const auto made = stand_in->job_volumes();
  ASSERT_EQ(made.size(), 2u);
  std::set<std::string> images;
  for (const auto& [key, d] : j->get_disks()) images.insert(d.output);
  stand_in->refuse_volume_deletes = 1000;
  j->reset();
  // The volumes stay on the platform, but the reset went on.
  EXPECT_EQ(stand_in->job_volumes(), made);
  EXPECT_EQ(j->get_state(), st_none);
  EXPECT_TRUE(j->get_snapshot_id().empty());
  {
    std::lock_guard g(removed_lock);
    for (const auto& i : images) EXPECT_TRUE(removed.count(i)) << i;
  }
  auto again = make<server::snapshot_reading_job>(kind(two));
  ASSERT_TRUE(again->load_kind_status(j->get_status_path()));
  for (const auto& [key, d] : again->get_disks()) EXPECT_TRUE(d.output.empty() && d.offset == 0) << key;
  stand_in->refuse_volume_deletes = 0;
  j->remove();
}

}  // namespace
