// The snapshot protection job over an in-process platform and a real image
// intake, on a fake clock: whole passes (the image replays to the snapshot,
// the platform keeps no volume of the pass, a second job object reads the
// status back), the changed-block pass, the target's checksums, the choice
// of snapshots and device names, the search for attached disks (never this
// machine's own), the copy's cycles, batches and resume rules, and the
// roll-back of a failed pass.
#include <gtest/gtest.h>
#include "direct_writer.hpp"
#include "idl/t_serialize_transport.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/common/log_capture.hpp"
#include "snapshot_job_fixture.hpp"

namespace {

using namespace snapshot_test;
// ---------------------------------------------------------------------------
// Whole passes

TEST_F(snapshot_job, a_pass_copies_the_set_and_leaves_no_volume_and_a_second_object_reads_it_back) {
  // Two areas: the 32 MiB piece at 0 and the rest.
  const std::string bytes = noise(3 * MiB, 1) + std::string(37 * MiB, '\0');
  cloud->seed("vol-a", bytes);
  cloud->take("vol-a", "set-1", "20240410T090000");
  auto j = make_job(kind({{disk_a, "vol-a"}}));
  j->run();
  EXPECT_EQ(j->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*j));
  auto list = messages(*j);
  for (auto m : {"Initiating protection process.", "Creating virtual disk(s) from snapshot.",
                 "Attaching disk(s) created from snapshot.", "Reading data from disk", "read completed"})
    EXPECT_TRUE(has(list, m)) << m;
  EXPECT_EQ(cloud->volumes.size(), 2u) << "only the protected volume and the machine's own stay";
  EXPECT_EQ(cloud->attachments[cloud->machine].size(), 1u);
  EXPECT_EQ(cloud->made_metadata["JobUUID"], job_id);
  EXPECT_EQ(cloud->made_metadata["SnapshotId"], "set-1");
  auto disks = j->get_disks();
  ASSERT_EQ(disks.size(), 1u);
  std::string copy;
  ASSERT_TRUE(replay_onto(disks[disk_a].output, copy));
  EXPECT_TRUE(copy == bytes);
  EXPECT_EQ(disks[disk_a].offset, bytes.size());
  EXPECT_EQ(disks[disk_a].progress, bytes.size());

  // A second object reads the same status.
  auto again = make_job(kind({{disk_a, "vol-a"}}));
  ASSERT_TRUE(again->load_kind_status(j->get_status_path()));
  EXPECT_EQ(again->get_previous_snapshots(), j->get_previous_snapshots());
  EXPECT_EQ(again->get_disks()[disk_a].output, disks[disk_a].output);
  EXPECT_EQ(again->get_disks()[disk_a].offset, bytes.size());

  // The status file as an outside tool reads it: the kind keys in order,
  // every value a string.
  const std::string status = velmor_test::quoted(fs::path(j->get_status_path()).string());
  std::string keys, types;
  ASSERT_EQ(velmor_test::sh("unzip -p " + status + " | jq -r 'keys_unsorted[]' | head -16 | paste -sd,", &keys), 0);
  EXPECT_EQ(keys,
            "previous_snapshot_disks,snapshot_disks,previous_snapshots,snapshots,progress,boot_disk,system_disks,"
            "is_source_ready,snapshot_time_stamp,snapshot_info,source_snapshot,guest_os_type,"
            "waiting_checksum_result,checksums_file,is_vadp_support,disk_infos\n");
  ASSERT_EQ(velmor_test::sh("unzip -p " + status + " | jq -c '[.. | scalars | type] | unique'", &types), 0);
  EXPECT_EQ(types, "[\"string\"]\n");
  std::string snaps;
  ASSERT_EQ(velmor_test::sh("unzip -p " + status + " | jq -c .previous_snapshots", &snaps), 0);
  EXPECT_EQ(snaps, "{\"" + disk_a + "\":\"" + j->get_previous_snapshots()[disk_a] + "\"}\n");
  // The base's readiness and snapshot under this kind's own keys.
  std::string base;
  ASSERT_EQ(velmor_test::sh("unzip -p " + status + " | jq -r '.is_source_ready, .snapshot_info'", &base), 0);
  ASSERT_FALSE(j->get_snapshot_id().empty());
  EXPECT_EQ(base, "true\n" + j->get_snapshot_id() + "\n");

  // No newer snapshot: every run says so and opens nothing.
  for (int run = 0; run < 2; ++run) {
    j->run();
    EXPECT_EQ(j->get_state(), st_none);
    EXPECT_TRUE(has(messages(*j), "there there's no new snapshot from the previous protection."));
  }
  EXPECT_EQ(cloud->volumes.size(), 2u);

  // A new set of the same bytes: the previous pass's database vouches for
  // every piece but the one at 0, which always goes.
  cloud->take("vol-a", "set-2", "20240410T100000");
  j->run();
  ASSERT_EQ(j->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*j));
  auto second = j->get_disks()[disk_a];
  EXPECT_EQ(second.deduplication, 8 * MiB);
  EXPECT_EQ(second.progress, 32 * MiB);
  EXPECT_TRUE(has(messages(*j), "(Deduped size 8388608)"));
  copy.clear();
  ASSERT_TRUE(replay_onto(disks[disk_a].output, copy));
  ASSERT_TRUE(replay_onto(second.output, copy));
  EXPECT_TRUE(copy == bytes);
}

TEST_F(snapshot_job, the_changed_block_pass_stores_only_the_differing_pieces_and_the_chain_replays) {
  cloud->changed_blocks = true;
  std::string bytes = noise(2 * MiB, 2);
  cloud->seed("vol-a", bytes);
  cloud->take("vol-a", "set-1", "20240410T090000");
  auto j = make_job(kind({{disk_a, "vol-a"}}));
  j->run();
  ASSERT_EQ(j->get_state(), st_sche_completed);
  const std::string first = j->get_disks()[disk_a].output;
  EXPECT_EQ(cloud->changed_calls, 1);

  // Two pieces change; the next set is taken.
  std::string piece = noise(64 * KiB, 3);
  write_at(cloud->volume_file("vol-a"), 128 * KiB, piece);
  write_at(cloud->volume_file("vol-a"), 1 * MiB, piece);
  bytes.replace(128 * KiB, piece.size(), piece);
  bytes.replace(1 * MiB, piece.size(), piece);
  clock.advance(boost::posix_time::minutes(5));
  cloud->take("vol-a", "set-2", "20240410T091000");
  const std::size_t before = intake->batches().size();
  j->run();
  ASSERT_EQ(j->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*j));
  auto d = j->get_disks()[disk_a];
  EXPECT_EQ(d.parent, first);
  EXPECT_EQ(batch_data_bytes(before), 128 * KiB);
  EXPECT_EQ(d.progress, 128 * KiB);
  std::string copy;
  ASSERT_TRUE(replay_onto(first, copy));
  ASSERT_TRUE(replay_onto(d.output, copy));
  EXPECT_TRUE(copy == bytes);
}

TEST_F(snapshot_job, a_first_pass_asks_the_target_and_sends_only_what_its_replica_lacks) {
  // The disk is two areas (32 MiB pieces); the target's replica differs in
  // the first and holds the second.
  std::string bytes = noise(1 * MiB, 4) + std::string(39 * MiB, '\0');
  std::string replica = bytes;
  replica.replace(512 * KiB, 64 * KiB, std::string(64 * KiB, 'x'));
  cloud->seed("vol-a", bytes);
  cloud->take("vol-a", "set-1", "20240410T090000");
  cloud->changed_blocks = true;
  auto k = kind({{disk_a, "vol-a"}});
  k.checksum_verify = true;
  auto j = make_job(k);
  // The target answers the request with the replica's MD5s.
  std::atomic<bool> done{false};
  std::thread target([&] {
    while (!done) {
      for (const auto& e : fs::directory_iterator(f.repo.path())) {
        std::string n = e.path().filename().string();
        if (n.size() < 4 || n.substr(n.size() - 4) != ".chk") continue;
        if (fs::exists(e.path().string() + ".result")) continue;
        quill::disks_checksums ask;
        try {
          ask = server::read_disks_checksums(e.path().wstring());
        } catch (const std::exception&) {
          continue;  // still being written
        }
        for (auto& [key, list] : ask.checksums)
          for (auto& c : list) c.checksum = tessel::md5_hex(replica.substr(c.start, c.length));
        answer(e.path(), ask);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  j->run();
  done = true;
  target.join();
  ASSERT_EQ(j->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*j));
  // The area at 0 always goes; the one the replica holds does not.
  auto d = j->get_disks()[disk_a];
  EXPECT_EQ(d.progress, 32 * MiB);
  EXPECT_EQ(d.deduplication, 8 * MiB);
  EXPECT_EQ(batch_data_bytes(), 32 * MiB);
  EXPECT_TRUE(has(messages(*j), "Received target disk(s)' checksum result."));
}

TEST_F(snapshot_job, checksum_verify_off_asks_nothing_and_a_pass_with_a_file_asks_no_second_time) {
  auto k = kind({{disk_a, "vol-a"}});
  auto j = make_job(k);
  j->set_snapshot("6a1d2f7e-0b3c-4d5e-8f90-123456789abc");
  std::map<std::wstring, std::string> keys{{L"/p1", disk_a}, {L"/p2", disk_a}, {L"/p3", disk_b}};
  std::map<std::wstring, server::snapshot_reading_job::area_list> areas{
      {L"/p1", {{0, 4096}, {8192, 4096}}}, {L"/p2", {{65536, 512}}}, {L"/p3", {{0, 4096}}}};
  EXPECT_TRUE(j->request_target_checksums(keys, areas));
  EXPECT_TRUE(j->checksums().empty());
  for (const auto& e : fs::directory_iterator(f.repo.path())) EXPECT_EQ(e.path().extension(), "") << e.path();
  // With verification on, the request shares one list per key and leaves
  // out offset 0 (answered at once by a thread playing the target).
  k.checksum_verify = true;
  j->set_kind_detail(k);
  owner.console->reading_detail = k;
  std::atomic<bool> done{false};
  quill::disks_checksums seen;
  std::thread target([&] {
    while (!done) {
      for (const auto& e : fs::directory_iterator(f.repo.path())) {
        if (e.path().extension() != ".chk" || fs::exists(e.path().string() + ".result")) continue;
        try {
          seen = server::read_disks_checksums(e.path().wstring());
        } catch (const std::exception&) {
          continue;  // still being written
        }
        answer(e.path(), seen);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  EXPECT_TRUE(j->request_target_checksums(keys, areas));
  done = true;
  target.join();
  ASSERT_EQ(seen.checksums.size(), 2u);
  EXPECT_EQ(seen.checksums[disk_a].size(), 2u);
  EXPECT_TRUE(seen.checksums[disk_b].empty());
  EXPECT_FALSE(j->checksums().empty());
  auto count = std::distance(fs::directory_iterator(f.repo.path()), fs::directory_iterator());
  EXPECT_TRUE(j->request_target_checksums(keys, areas));
  EXPECT_EQ(std::distance(fs::directory_iterator(f.repo.path()), fs::directory_iterator()), count);
}

// ---------------------------------------------------------------------------
// The platform

TEST_F(snapshot_job, the_newest_snapshot_fixes_the_set_and_a_volume_without_it_empties_the_choice) {
  cloud->seed("vol-a", noise(64 * KiB, 5));
  cloud->seed("vol-b", noise(64 * KiB, 6));
  auto a1 = cloud->take("vol-a", "set-1", "20240410T080000");
  auto a2 = cloud->take("vol-a", "set-2", "20240410T090000");
  auto b1 = cloud->take("vol-b", "set-1", "20240410T080000");
  auto j = make_job(kind({{disk_a, "vol-a"}, {disk_b, "vol-b"}}));
  struct row {
    std::string given, want_source;
    std::size_t count;
  };
  for (const auto& r : std::vector<row>{{"", "", 0}, {"set-1", "set-1", 2}, {"set-9", "", 0}}) {
    std::string source = r.given;
    auto chosen = j->select_source_snapshots(cloud, source);
    EXPECT_EQ(source, r.want_source) << r.given;
    EXPECT_EQ(chosen.size(), r.count) << r.given;
  }
  // Once vol-b has a snapshot of the newest set, that set is chosen.
  auto b2 = cloud->take("vol-b", "set-2", "20240410T090001");
  std::string source;
  auto chosen = j->select_source_snapshots(cloud, source);
  EXPECT_EQ(source, "set-2");
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen["vol-a"]->id, a2);
  EXPECT_EQ(chosen["vol-b"]->id, b2);
  (void)a1;
  (void)b1;
}

TEST_F(snapshot_job, device_names_skip_those_in_use_and_all_taken_attaches_nothing) {
  auto j = make_job(kind({{disk_a, "vol-a"}}));
  for (auto v : {"vol-1", "vol-2", "vol-x", "vol-y"}) cloud->seed(v, "x");
  cloud->attachments[cloud->machine] = {{"vol-x", "/dev/vda"}, {"vol-y", "/dev/vdc"}};
  auto got = j->attach_snapshot_volumes(cloud, {{"d1", "vol-1"}, {"d2", "vol-2"}});
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(cloud->attach_devices, (std::vector<std::string>{"/dev/vdb", "/dev/vdd"}));
  // Already attached: the identities without another attach.
  EXPECT_EQ(j->attach_snapshot_volumes(cloud, {{"d1", "vol-1"}}).size(), 1u);
  EXPECT_EQ(cloud->attach_devices.size(), 2u);

  std::map<std::string, std::string> full;
  for (char c = 'a'; c <= 'z'; ++c) full["vol-used-" + std::string(1, c)] = std::string("/dev/vd") + c;
  for (const auto& [v, d] : full) cloud->seed(v, "x");
  cloud->attachments[cloud->machine] = full;
  EXPECT_TRUE(j->attach_snapshot_volumes(cloud, {{"d1", "vol-1"}}).empty());
  EXPECT_EQ(cloud->attach_devices.size(), 2u);
}

TEST_F(snapshot_job, volume_creation_tries_six_times_and_a_volume_in_error_is_removed) {
  cloud->seed("vol-a", noise(64 * KiB, 7));
  auto s = cloud->take("vol-a", "set-1", "20240410T090000");
  auto j = make_job(kind({{disk_a, "vol-a"}}));
  struct row {
    int failures;
    std::string status;
    bool made;
    int calls;
  };
  for (const auto& r : std::vector<row>{{5, "available", true, 6}, {6, "available", false, 6}, {0, "error", false, 1}}) {
    cloud->create_failures = r.failures;
    cloud->new_volume_status = r.status;
    cloud->create_calls = 0;
    auto made = j->create_volumes_from_snapshot(cloud, {{disk_a, s}});
    EXPECT_EQ(!made.empty(), r.made) << r.failures << r.status;
    EXPECT_EQ(cloud->create_calls, r.calls) << r.failures << r.status;
    if (!r.made) {
      EXPECT_TRUE(has(messages(*j), "Unable to create virtual disk from snapshot."));
      EXPECT_EQ(cloud->volumes.size(), 2u) << "what was made is removed";
    } else {
      j->remove_snapshot_volumes(cloud, made);
    }
  }
}

// The server's lease, as the handler keeps it: one holder at a time.
class leasing_owner : public fake_owner {
 public:
  bool create_mutex(const std::string& session, const std::int16_t) override {
    std::lock_guard g(m_);
    if (!holder_.empty() && holder_ != session) return false;
    holder_ = session;
    return true;
  }
  bool release_mutex(const std::string& session) override {
    std::lock_guard g(m_);
    if (holder_ == session) holder_.clear();
    return true;
  }

 private:
  std::mutex m_;
  std::string holder_;
};

TEST_F(snapshot_job, two_jobs_attaching_at_once_never_share_a_device_name) {
  leasing_owner lease;
  std::vector<std::shared_ptr<probe>> jobs;
  const char* ids[] = {"5d3c2b1a-0f9e-4d8c-b7a6-958473625141", "5d3c2b1a-0f9e-4d8c-b7a6-958473625142"};
  for (int i = 0; i < 2; ++i) {
    auto d = detail_of(quill::job_type::snapshot_reading_job);
    auto j = std::make_shared<probe>(&lease, ids[i], d);
    j->set_kind_detail(kind({{disk_a, "vol-a"}}));
    jobs.push_back(j);
    for (int v = 0; v < 3; ++v) cloud->seed("vol-" + std::to_string(i) + std::to_string(v), "x");
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      std::map<std::string, std::string> volumes;
      for (int v = 0; v < 3; ++v) volumes["d" + std::to_string(v)] = "vol-" + std::to_string(i) + std::to_string(v);
      EXPECT_EQ(jobs[i]->attach_snapshot_volumes(cloud, volumes).size(), 3u) << i;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(cloud->device_clashes, 0);
  std::set<std::string> names(cloud->attach_devices.begin(), cloud->attach_devices.end());
  EXPECT_EQ(names.size(), 6u);
}

// ---------------------------------------------------------------------------
// The disks of this machine

TEST_F(snapshot_job, the_search_for_attached_disks_tries_as_often_as_the_setting_says) {
  cloud->seed("vol-a", noise(64 * KiB, 8));
  cloud->take("vol-a", "set-1", "20240410T090000");
  struct row {
    std::optional<std::uint32_t> setting;
    int listings;
    bool listed_but_not_opening = false;
  };
  for (const auto& r : std::vector<row>{{std::nullopt, 6}, {0u, 6}, {2u, 3}, {std::nullopt, 6, true}}) {
    SCOPED_TRACE(r.listings);
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    if (r.setting) key[L"CloudClientRetryCount"] = *r.setting;
    else if (key[L"CloudClientRetryCount"].exists()) key[L"CloudClientRetryCount"].remove();
    auto j = make_job(kind({{disk_a, "vol-a"}}));
    if (r.listed_but_not_opening) {
      // The disk is listed, but does not open: as if it were not found.
      j->set_storage_maker([this](bool) { return cloud->listing(); });
      j->set_disk_opener([](std::uint32_t) { return std::shared_ptr<disk::universal_rw>(); });
    } else {
      // The platform lists no disk for the volume.
      j->set_storage_maker([this](bool) {
        ++cloud->listings;
        return std::make_shared<velmor_test::fake_storage>();
      });
    }
    cloud->listings = 0;
    j->run();
    EXPECT_EQ(cloud->listings, r.listings) << ::testing::PrintToString(messages(*j));
    EXPECT_TRUE(has(messages(*j), "Unable to find source disk " + disk_a + "."));
    EXPECT_NE(j->get_state(), st_replicated);
  }
}

TEST(snapshot_disks, this_machines_own_disks_and_disks_taken_for_another_key_are_never_matched) {
  auto disk = [](std::uint32_t n, const wchar_t* serial, bool system, bool boot) {
    auto d = std::make_shared<listed_disk>();
    d->disk_number = n;
    d->serial = serial;
    d->system = system;
    d->boot = boot;
    return d;
  };
  const std::string wanted = "{ \"serial_number\": \"vol-1234567\" }";
  struct row {
    std::vector<std::shared_ptr<listed_disk>> disks;
    std::set<std::uint32_t> taken;
    int want;  // number, -1: none
  };
  std::vector<row> rows{
      {{disk(0, L"vol-1234567", true, false), disk(3, L"vol-1234567", false, false)}, {}, 3},
      {{disk(0, L"vol-1234567", false, true)}, {}, -1},
      {{disk(0, L"vol-1234567", true, true)}, {}, -1},
      {{disk(4, L"vol-1234567", false, false), disk(5, L"vol-1234567", false, false)}, {4}, 5},
      {{disk(4, L"other-serial", false, false)}, {}, -1},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    tessel::windows::storage::disk_list list(rows[i].disks.begin(), rows[i].disks.end());
    auto got = server::snapshot_reading_job::match_attached_disk(list, wanted, rows[i].taken);
    EXPECT_EQ(got ? static_cast<int>(got->number()) : -1, rows[i].want) << i;
  }
}

TEST_F(snapshot_job, a_pass_never_takes_this_machines_own_disk_offline) {
  const std::string bytes = noise(256 * KiB, 9);
  cloud->seed("vol-a", bytes);
  cloud->take("vol-a", "set-1", "20240410T090000");
  // The system disk reports every volume's serial (a placeholder that the
  // platform also gives).
  auto own = std::make_shared<listed_disk>();
  own->disk_number = 0;
  own->system = own->boot = true;
  cloud->own.push_back(own);
  auto j = make_job(kind({{disk_a, "vol-a"}}));
  j->set_storage_maker([this, own](bool) {
    auto s = cloud->listing();
    for (auto& d : s->disks)
      if (auto l = std::dynamic_pointer_cast<listed_disk>(d); l && l != own) own->serial = l->serial;
    // This machine's disk first in the list.
    return s;
  });
  j->run();
  EXPECT_EQ(j->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*j));
  EXPECT_TRUE(own->calls.empty()) << "offline asked of the system disk";
}

// ---------------------------------------------------------------------------
// The copy

TEST(snapshot_copy, finished_blocks_retire_only_over_a_gap_free_prefix) {
  auto b = [](std::uint64_t s, std::uint64_t l) { return std::make_shared<server::replication_block>(0, s, l); };
  auto at = [](const server::replication_block_ptr& x) { return static_cast<std::uint64_t>(x->start); };
  auto len = [](const server::replication_block_ptr& x) { return static_cast<std::uint64_t>(x->length); };
  std::deque<server::replication_block_ptr> done{b(0, 10), b(40, 10)};
  std::list<server::replication_block_ptr> flying{b(20, 10)};
  std::uint64_t offset = 0;
  auto retire = [&](const server::replication_block_ptr& x) { offset = x->end(); };
  EXPECT_TRUE(common::retire_completed_prefix(done, flying, false, at, len, retire));
  EXPECT_EQ(offset, 10u);
  EXPECT_EQ(done.size(), 1u);
  // The block in flight finishes: both retire.
  common::insert_in_order(done, flying.front(), at);
  flying.clear();
  EXPECT_TRUE(common::retire_completed_prefix(done, flying, false, at, len, retire));
  EXPECT_EQ(offset, 50u);
  // A block ending exactly where the first in flight starts waits; so does
  // every block after a failure.
  done = {b(50, 10)};
  flying = {b(60, 10)};
  EXPECT_FALSE(common::retire_completed_prefix(done, flying, false, at, len, retire));
  flying.clear();
  EXPECT_FALSE(common::retire_completed_prefix(done, flying, true, at, len, retire));
  EXPECT_EQ(offset, 50u);
}

TEST(snapshot_copy, the_checksum_rows_of_two_disks_never_meet) {
  EXPECT_NE(server::checksum_disk_number("vol-1"), server::checksum_disk_number("vol"));
  EXPECT_EQ(server::checksum_disk_number("vol-1"), server::checksum_disk_number("vol-1"));
  EXPECT_GE(server::checksum_disk_number("vol-12"), 0);
  for (auto k : {"vol-1", "vol-2", "disk-12", "x"}) EXPECT_GE(server::checksum_disk_number(k), 0) << k;
  // Keys whose text after the last "-" is no number (image keys are braced
  // GUIDs) still get numbers of their own.
  EXPECT_NE(server::checksum_disk_number(disk_a), server::checksum_disk_number(disk_b));
  // The first 8 bytes of the key's MD5, top bit clear (md5 "vol" begins
  // 0acf8be1231e2494, that of disk_a 8a1e867cc73cfe2d).
  EXPECT_EQ(server::checksum_disk_number("vol"), 778995059631465620);
  EXPECT_EQ(server::checksum_disk_number(disk_a), 729168060157328941);
}

class snapshot_copy_job : public snapshot_job {
 protected:
  server::virtual_reading_progress_ptr record(std::uint64_t size, const std::string& key = disk_a) {
    auto p = std::make_shared<server::virtual_reading_progress>();
    p->key = p->base = key;
    p->name = key;
    p->size = size;
    p->output = key + "_6a1d2f7e-0b3c-4d5e-8f90-123456789abc";
    return p;
  }
  std::shared_ptr<disk::universal_rw> file_reader(const std::string& bytes) {
    auto p = platform_root.path() / ("disk-" + std::to_string(++files));
    std::ofstream(p, std::ios::binary) << bytes;
    return disk::direct_io_rw::open(p.wstring(), true);
  }
  int files = 0;
};

TEST_F(snapshot_copy_job, read_failures_run_cycles_of_four_three_two_and_one_workers) {
  auto j = make_job(kind({{disk_a, "vol-a"}}));
  auto failing = std::make_shared<failing_reader>();
  std::shared_ptr<disk::universal_rw> rw = failing;
  auto p = record(1 * MiB);
  server::snapshot_reading_job::area_list areas;
  for (int i = 0; i < 16; ++i) areas.emplace_back(i * 64 * KiB, 64 * KiB);
  std::vector<quill::data_checksum> none;
  EXPECT_FALSE(j->replicate_disk(rw, areas, none, p));
  // Each cycle's first reader fails its block 25 times and stops the
  // others; the second attempt has no clone of the reader.
  EXPECT_EQ(failing->reads.load(), 4 * 25);
  EXPECT_TRUE(has(messages(*j), "Failed to read data from disk " + disk_a + "."));
  EXPECT_TRUE(has(messages(*j), "Failed to read appliance's volume " + disk_a));
  EXPECT_EQ(p->offset, 0u);
}

// A reader that, at its first read, lets the cycle's threads start and
// counts the threads the process has more than before the copy.
struct thread_counting_reader : disk::universal_rw {
  thread_counting_reader(std::shared_ptr<disk::universal_rw> in) : inner(std::move(in)), before(threads()) {}
  static int threads() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
  }
  std::wstring path() const override { return inner->path(); }
  bool read(std::uint64_t at, std::uint32_t n, void* out, std::uint32_t& got) override {
    ++reads;
    if (!waited.exchange(true))
      for (int i = 0; i < 50; ++i) {
        peak = std::max(peak.load(), threads() - before);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    peak = std::max(peak.load(), threads() - before);
    return inner->read(at, n, out, got);
  }
  bool write(std::uint64_t, const void*, std::uint32_t, std::uint32_t&) override { return false; }
  bool read_sectors(std::uint64_t, std::uint32_t, void*, std::uint32_t&) override { return false; }
  bool write_sectors(std::uint64_t, const void*, std::uint32_t, std::uint32_t&) override { return false; }
  std::shared_ptr<universal_rw> clone() override { return nullptr; }
  std::shared_ptr<disk::universal_rw> inner;
  const int before;
  std::atomic<int> reads{0}, peak{0};
  std::atomic<bool> waited{false};
};

TEST_F(snapshot_copy_job, a_cycle_runs_no_more_workers_than_blocks_and_a_negative_count_copies_nothing) {
  struct row {
    std::int32_t configured;
    int blocks, threads;
    bool copied;
  };
  const std::vector<row> rows{{8, 3, 3, true}, {0, 6, 4, true}, {-1, 3, 0, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.configured);
    auto k = kind({{disk_a, "vol-a"}});
    k.worker_thread_number = r.configured;
    auto j = make_job(k);
    const std::string bytes = noise(r.blocks * 64 * KiB, 30 + r.blocks);
    auto counting = std::make_shared<thread_counting_reader>(file_reader(bytes));
    std::shared_ptr<disk::universal_rw> rw = counting;
    auto p = record(bytes.size());
    p->output = disk_a + "_6a1d2f7e-0b3c-4d5e-8f90-12345678900" + std::to_string(r.blocks);
    server::snapshot_reading_job::area_list areas;
    for (int i = 0; i < r.blocks; ++i) areas.emplace_back(i * 64 * KiB, 64 * KiB);
    std::vector<quill::data_checksum> none;
    const std::size_t batches = intake->batches().size();
    EXPECT_EQ(j->replicate_disk(rw, areas, none, p), r.copied);
    EXPECT_EQ(counting->peak.load(), r.threads);
    if (r.copied) {
      EXPECT_EQ(batch_data_bytes(batches), bytes.size());
    } else {
      EXPECT_EQ(counting->reads.load(), 0);
      EXPECT_TRUE(has(messages(*j), "Failed to read data from disk " + disk_a + "."));
    }
  }
}

TEST_F(snapshot_copy_job, batches_hold_at_most_32_mib_and_ten_unchanged_blocks_and_the_image_equals_the_disk) {
  auto j = make_job(kind({{disk_a, "vol-a"}}));
  // Sixteen blocks of 4 MiB: each worker's batch takes eight.
  const std::string bytes = noise(64 * MiB, 10);
  auto rw = file_reader(bytes);
  auto p = record(bytes.size());
  server::snapshot_reading_job::area_list areas;
  for (std::uint64_t at = 0; at < bytes.size(); at += 4 * MiB) areas.emplace_back(at, 4 * MiB);
  std::vector<quill::data_checksum> none;
  ASSERT_TRUE(j->replicate_disk(rw, areas, none, p));
  for (const auto& b : intake->batches()) {
    EXPECT_EQ(b.start, -1);
    std::string plain = b.compressed ? server::lz4_expand(b.bytes, static_cast<std::uint32_t>(b.size)) : b.bytes;
    std::uint64_t data = 0;
    for (const auto& r : server::read_packed_block_list(plain)) data += r.length;
    EXPECT_LE(data, 32 * MiB);
  }
  EXPECT_EQ(batch_data_bytes(), bytes.size());
  std::string copy;
  ASSERT_TRUE(replay_onto(p->output, copy));
  EXPECT_TRUE(copy == bytes);
  // The same batches as an outside reader sees them.
  const fs::path captured = platform_root.path() / "batches";
  fs::create_directories(captured);
  int n = 0;
  for (const auto& b : intake->batches()) {
    const std::string stem = (captured / std::to_string(n++)).string();
    std::ofstream(stem + (b.compressed ? ".lz4" : ".raw"), std::ios::binary) << b.bytes;
    if (b.compressed) std::ofstream(stem + ".size") << b.size;
  }
  std::string read;
  ASSERT_EQ(velmor_test::sh("/usr/bin/python3 " + std::string(SNAPSHOT_TEST_SCRIPTS) + "/batch_reader.py " +
                                velmor_test::quoted(captured),
                            &read),
            0)
      << read;
  EXPECT_EQ(read, std::to_string(bytes.size()) + " " + std::to_string(bytes.size()) + "\n");

  // Twenty small blocks that the previous pass holds unchanged: no more
  // than ten are left out per batch, none is sent, all count as deduplicated.
  const std::string small = noise(20 * 4 * KiB + 4 * KiB, 11);
  auto rw2 = file_reader(small);
  auto q = record(small.size(), disk_b);
  server::snapshot_reading_job::area_list blocks;
  std::vector<quill::data_checksum> previous;
  for (int i = 1; i <= 20; ++i) {
    blocks.emplace_back(i * 4 * KiB, 4 * KiB);
    quill::data_checksum c;
    c.start = i * 4 * KiB;
    c.length = 4 * KiB;
    c.checksum = tessel::md5_hex(small.substr(i * 4 * KiB, 4 * KiB));
    previous.push_back(c);
  }
  auto k = kind({{disk_a, "vol-a"}});
  k.worker_thread_number = 1;
  j->set_kind_detail(k);
  owner.console->reading_detail = k;
  const std::size_t before = intake->batches().size();
  ASSERT_TRUE(j->replicate_disk(rw2, blocks, previous, q));
  EXPECT_EQ(intake->batches().size(), before) << "no batch of unchanged blocks is written";
  EXPECT_EQ(q->deduplication, 20 * 4 * KiB);
  EXPECT_EQ(q->progress, 0u);
  EXPECT_EQ(q->offset, small.size());
}

TEST_F(snapshot_copy_job, a_resumed_copy_skips_its_completed_blocks_and_goes_on_from_the_offset) {
  auto j = make_job(kind({{disk_a, "vol-a"}}));
  const std::string bytes = noise(25 * 4 * KiB, 12);
  auto rw = file_reader(bytes);
  auto p = record(bytes.size());
  server::snapshot_reading_job::area_list areas;
  for (int i = 0; i < 5; ++i) areas.emplace_back(i * 20 * KiB, 20 * KiB);
  // An earlier run wrote the blocks at 20 KiB and 80 KiB: the image exists
  // and the record keeps them.
  quill::create_image_info info;
  info.name = p->output;
  info.base = p->base;
  info.connections = {kind({}).connections.conn};
  info.size = static_cast<std::int64_t>(bytes.size());
  auto w = quill::image_operation_rw::create(intake.get(), info);
  ASSERT_TRUE(w);
  // The image is opened, not made again; the block at 0 retired.
  p->offset = 20 * KiB;
  for (auto s : {40 * KiB, 80 * KiB}) p->completed_blocks.push_back(std::make_shared<server::replication_block>(0, s, 20 * KiB));
  std::vector<quill::data_checksum> none;
  ASSERT_TRUE(j->replicate_disk(rw, areas, none, p));
  EXPECT_EQ(batch_data_bytes(), 40 * KiB) << "the two completed blocks are not copied again";
  EXPECT_EQ(p->offset, bytes.size());
  EXPECT_TRUE(p->completed_blocks.empty());
}

// Over HTTPS in pulling mode the disk's image data goes to the port of the
// console's address, in the writer and in every clone the workers use.
TEST_F(snapshot_copy_job, over_https_in_pulling_mode_the_image_takes_the_consoles_port) {
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"MgmtAddr"] = std::wstring(L"console.example:20443");
  }
  for (const bool pulling : {false, true}) {
    SCOPED_TRACE(pulling);
    owner.pulling = pulling;
    auto k = kind({{disk_a, "vol-a"}});
    k.transmit_type = quill::transport_type::HTTPS;
    k.worker_thread_number = 3;
    auto j = make_job(k);
    const std::string bytes = noise(4 * MiB, pulling ? 21 : 22);
    auto rw = file_reader(bytes);
    auto p = record(bytes.size());
    server::snapshot_reading_job::area_list areas;
    for (std::uint64_t at = 0; at < bytes.size(); at += MiB) areas.emplace_back(at, MiB);
    std::vector<quill::data_checksum> none;
    velmor_test::log_capture log(4);
    ASSERT_TRUE(j->replicate_disk(rw, areas, none, p));
    EXPECT_EQ(log.count(pulling ? L"(transmit type 2, port 20443)." : L"(transmit type 2, port 443)."), 1u);
  }
  owner.pulling = false;
}

TEST_F(snapshot_copy_job, the_copy_runs_while_workers_save_the_status_and_the_console_reads_the_detail) {
  auto j = make_job(kind({{disk_a, "vol-a"}}));
  const std::string bytes = noise(8 * MiB, 16);
  auto rw = file_reader(bytes);
  auto p = record(bytes.size());
  {
    tessel::windows::auto_lock l(j->field_lock());
    j->disk_progress[disk_a] = p;
  }
  // Small blocks: many batches, many status saves.
  server::snapshot_reading_job::area_list areas;
  for (std::uint64_t at = 0; at < bytes.size(); at += 64 * KiB) areas.emplace_back(at, 64 * KiB);
  std::atomic<bool> done{false};
  std::uint64_t seen = 0;
  bool backwards = false;
  std::thread console([&] {
    while (!done) {
      quill::job_detail d;
      j->get_job_detail(d, boost::posix_time::ptime());
      auto now = j->get_disks()[disk_a].offset;
      backwards = backwards || now < seen;
      seen = now;
    }
  });
  std::vector<quill::data_checksum> none;
  EXPECT_TRUE(j->replicate_disk(rw, areas, none, p));
  done = true;
  console.join();
  EXPECT_FALSE(backwards);
  std::string copy;
  ASSERT_TRUE(replay_onto(p->output, copy));
  EXPECT_TRUE(copy == bytes);
}

// The console is shown each disk's counters as the running copy holds
// them, ahead of what the status file last took, and is told whether any
// disk has data copied.
TEST_F(snapshot_copy_job, the_detail_shows_the_counters_of_the_running_copy_and_whether_data_is_in_flight) {
  auto j = make_job(kind({{disk_a, "vol-a"}, {disk_b, "vol-b"}}));
  j->initialized = true;
  j->set_snapshot_time("2024-04-10T09:00:00Z");
  auto a = record(1 * MiB), b = record(1 * MiB, disk_b);
  {
    tessel::windows::auto_lock l(j->field_lock());
    j->disk_progress[disk_a] = a;
    j->disk_progress[disk_b] = b;
  }
  ASSERT_TRUE(j->save_kind_status());
  auto detail = [&] {
    quill::job_detail d;
    j->get_job_detail(d, boost::posix_time::ptime());
    return d.r;
  };
  EXPECT_FALSE(detail().progress.at(disk_a).offset);
  EXPECT_FALSE(j->data_in_flight);
  {
    // The copy has gone on since the save.
    tessel::windows::auto_lock l(a->lock);
    a->offset = 256 * KiB;
    a->progress = 192 * KiB;
    a->deduplication = 64 * KiB;
    a->backup_size = 768 * KiB;
  }
  auto d = detail();
  EXPECT_EQ(d.progress.at(disk_a).offset, static_cast<std::int64_t>(256 * KiB));
  EXPECT_EQ(d.progress.at(disk_a).progress, static_cast<std::int64_t>(192 * KiB));
  EXPECT_EQ(d.progress.at(disk_a).deduped_size, static_cast<std::int64_t>(64 * KiB));
  EXPECT_EQ(d.progress.at(disk_a).backup_size, static_cast<std::int64_t>(768 * KiB));
  EXPECT_EQ(d.progress.at(disk_b).offset, 0);
  EXPECT_TRUE(j->data_in_flight);
  a->restart();
  detail();
  EXPECT_FALSE(j->data_in_flight);
}

// ---------------------------------------------------------------------------
// A failed pass

TEST_F(snapshot_job, a_failed_close_of_one_disk_keeps_the_whole_roll_back_from_counting) {
  cloud->seed("vol-a", noise(128 * KiB, 13));
  cloud->seed("vol-b", noise(128 * KiB, 14));
  cloud->take("vol-a", "set-1", "20240410T090000");
  cloud->take("vol-b", "set-1", "20240410T090000");
  auto j = make_job(kind({{disk_a, "vol-a"}, {disk_b, "vol-b"}}));
  // Both images exist and are written to, then the pass fails.
  for (const auto& key : {disk_a, disk_b})
    ASSERT_TRUE(begun_disk(*j, key, key + "_6a1d2f7e-0b3c-4d5e-8f90-123456789abc", 64 * KiB));
  j->set_snapshot("6a1d2f7e-0b3c-4d5e-8f90-123456789abc");
  j->state = st_replicating | server::reading_job::error_bit;
  intake->refuse_closes = 1;  // the first disk's close fails, the second's succeeds
  EXPECT_FALSE(j->discard_failed_pass());
  auto disks = j->get_disks();
  EXPECT_TRUE(disks[disk_a].discard.empty()) << "its image stays the pass's output";
  EXPECT_EQ(disks[disk_b].discard, disk_b + "_6a1d2f7e-0b3c-4d5e-8f90-123456789abc");
  // The next try closes the first one too.
  EXPECT_TRUE(j->discard_failed_pass());
  EXPECT_EQ(j->get_state(), st_discard);
}

// A failed pass canceled: its images are closed as canceled and the pass
// ends completed with no snapshot named, its checksums file gone; the
// counters stay. A pass that wrote nothing gives its target snapshot back.
// A roll-back that cannot close an image written to leaves the pass as it
// is; an interrupt without a cancel leaves it for the next run.
TEST_F(snapshot_job, a_canceled_pass_is_rolled_back_and_ends_completed_without_its_snapshot) {
  struct row {
    const char* name;
    bool canceled;
    std::uint64_t offset;  // written to the disk's image
    int refused_closes;
    bool rolled_back;
  };
  const row rows[] = {
      {"canceled, written to", true, 64 * KiB, 0, true},
      {"canceled, nothing written", true, 0, 0, true},
      {"canceled, the close refused", true, 64 * KiB, 1, false},
      {"interrupted only", false, 64 * KiB, 0, false},
  };
  const std::string set = "6a1d2f7e-0b3c-4d5e-8f90-123456789abc";
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto j = make_job(kind({{disk_a, "vol-a"}}));
    const std::string output = disk_a + "_7c9e6679-7425-40de-944b-e07fc1f9000" + std::to_string(n++);
    ASSERT_TRUE(begun_disk(*j, disk_a, output, r.offset));
    {
      tessel::windows::auto_lock l(j->field_lock());
      j->snapshots = {{"vol-a", "snap-a"}};
      j->snapshot_disks = {{"vol-a", "disk-a"}};
      j->waiting_checksum_result = true;
    }
    const fs::path sums = machine.path() / ("sums" + std::to_string(n));
    std::ofstream(sums) << "sums";
    j->set_checksums_file(sums.wstring());
    j->set_snapshot(set);
    const std::int32_t before = st_replicating | server::reading_job::error_bit;
    j->state = before;
    j->interrupted = true;
    j->canceled = r.canceled;
    intake->refuse_closes = r.refused_closes;
    const auto discards = owner.console->count("discard_snapshots");
    j->finish_pass(cloud);
    auto disks = j->get_disks();
    if (r.rolled_back) {
      EXPECT_EQ(j->get_state(), st_sche_completed);
      EXPECT_EQ(j->get_snapshot_id(), "");
      EXPECT_TRUE(j->snapshots.empty());
      EXPECT_FALSE(j->is_waiting_checksum_result());
      EXPECT_TRUE(j->checksums().empty());
      EXPECT_FALSE(fs::exists(sums));
      EXPECT_EQ(disks[disk_a].discard, output) << "the pass's image was closed as canceled";
      EXPECT_EQ(disks[disk_a].offset, r.offset) << "the counters stay";
      EXPECT_EQ(owner.console->count("discard_snapshots") - discards, r.offset == 0 ? 1u : 0u);
    } else {
      EXPECT_EQ(j->get_state(), before);
      EXPECT_EQ(j->get_snapshot_id(), set);
      EXPECT_FALSE(j->snapshots.empty());
      EXPECT_TRUE(j->is_waiting_checksum_result());
      EXPECT_TRUE(fs::exists(sums));
      EXPECT_TRUE(disks[disk_a].discard.empty());
    }
    intake->refuse_closes = 0;
  }
}

TEST_F(snapshot_job, a_reset_pass_keeps_no_completed_blocks_and_its_checksums_do_not_reach_the_next) {
  // Two areas: the 32 MiB piece at 0 and the 8 MiB after it.
  const std::string bytes = noise(1 * MiB, 15) + std::string(39 * MiB, '\0');
  cloud->seed("vol-a", bytes);
  cloud->take("vol-a", "set-1", "20240410T090000");
  auto j = make_job(kind({{disk_a, "vol-a"}}));
  // A pass was reset with blocks beyond its offset, and ".new" holds its
  // checksum of bytes the target never got.
  {
    tessel::windows::auto_lock l(j->field_lock());
    auto& p = j->disk_progress[disk_a];
    p = std::make_shared<server::virtual_reading_progress>();
    p->key = p->base = disk_a;
    p->completed_blocks.push_back(std::make_shared<server::replication_block>(0, 32 * MiB, 8 * MiB));
  }
  // The status file keeps them as {"o","l","d"}, every value a string.
  ASSERT_TRUE(j->save_kind_status());
  std::string blocks;
  ASSERT_EQ(velmor_test::sh("unzip -p " + velmor_test::quoted(fs::path(j->get_status_path())) +
                                " | jq -c '.progress[0].completed_blocks'",
                            &blocks),
            0);
  EXPECT_EQ(blocks, "[{\"o\":\"33554432\",\"l\":\"8388608\",\"d\":\"false\"}]\n");
  const fs::path folder = fs::path(j->get_config_path()).parent_path();
  const std::string stale = tessel::md5_hex(std::string(8 * MiB, 'z'));
  const auto number = server::checksum_disk_number(disk_a);
  {
    auto db = server::checksum_db::open((folder / (std::string(job_id) + ".new")).string());
    ASSERT_TRUE(db);
    db->insert_checksum(number, 32 * MiB, 8 * MiB, stale);
  }
  j->run();
  ASSERT_EQ(j->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*j));
  EXPECT_EQ(j->get_disks()[disk_a].progress, bytes.size()) << "every block of the new snapshot was copied";
  std::string copy;
  ASSERT_TRUE(replay_onto(j->get_disks()[disk_a].output, copy));
  EXPECT_TRUE(copy == bytes);
  // The database the next pass compares with vouches for what was sent.
  auto db = server::checksum_db::open((folder / (std::string(job_id) + ".db")).string());
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->verify_checksum(number, 32 * MiB, 8 * MiB, tessel::md5_hex(bytes.substr(32 * MiB))));
  EXPECT_FALSE(db->verify_checksum(number, 32 * MiB, 8 * MiB, stale));
}

using protection_test::direct_writer;

// A server whose writing job appears after some looks.
class writing_owner : public fake_owner {
 public:
  std::shared_ptr<server::server_job> get_writing_job_ptr(const std::string&) override {
    return ++lookups > absent_for ? writer : nullptr;
  }
  std::atomic<int> lookups{0};
  int absent_for = 0;
  std::shared_ptr<server::server_job> writer;
};

TEST_F(snapshot_job, without_the_cache_a_first_pass_waits_for_the_writing_job_and_starts_its_snapshot) {
  cloud->seed("vol-a", noise(1 * MiB, 12));
  cloud->take("vol-a", "set-1", "20240410T090000");
  struct row {
    const char* name;
    int absent_for;
    bool later_pass;
    int waits;
    bool started;
  };
  const std::vector<row> rows{
      {"there at once", 0, false, 0, true},
      {"there after three looks", 3, false, 3, true},
      {"never there: six waits of 5 s", 100, false, 6, false},
      {"a later pass does not wait", 100, true, 0, false},
  };
  int baseline = -1;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    writing_owner server;
    auto writer = std::make_shared<direct_writer>(&server, some_id, detail_of(quill::job_type::recovery_job));
    server.writer = writer;
    server.absent_for = r.absent_for;
    auto k = kind({{disk_a, "vol-a"}});
    k.__set_enable_non_cache_mode(true);
    auto j = make_job(k, &server);
    if (r.later_pass) {
      tessel::windows::auto_lock l(j->field_lock());
      j->previous_snapshots = {{disk_a, "snap-earlier"}};
    }
    server.lookups = 0;
    // The copy itself is not this test's: the intake here has no direct
    // writer, so the pass ends at the image's creation.
    j->run();
    EXPECT_TRUE(has(messages(*j), "Attaching disk(s) created from snapshot.")) << ::testing::PrintToString(messages(*j));
    // One look a wait of 5 s, against the pass that found it at once.
    if (baseline < 0) baseline = server.lookups;
    EXPECT_EQ(server.lookups - baseline, r.waits);
    std::lock_guard g(writer->m);
    ASSERT_EQ(writer->started.size(), r.started ? 1u : 0u);
    // The pass's snapshot, as its image is named.
    if (r.started) {
      EXPECT_TRUE(has(messages(*j), disk_a + "_" + writer->started[0])) << writer->started[0];
    }
  }
}

TEST_F(snapshot_job, the_disk_records_of_the_status_file_decode_with_the_generated_python_reader) {
  const fs::path image = platform_root.path() / "gpt.img";
  // Only partitions holding a file system are recorded.
  velmor_test::make_gpt_image(image, 48 * MiB, "-n1:2048:+16M -t1:8300 -n2:34816:+8M -t2:0700");
  velmor_test::format_range(image, 1 * MiB, 16 * MiB, "/usr/sbin/mkfs.ext4 -q -F {}");
  velmor_test::format_range(image, 17 * MiB, 8 * MiB, "/usr/sbin/mkntfs -q -Q -F {}");
  cloud->seed("vol-a", read_all(image));
  cloud->take("vol-a", "set-1", "20240410T090000");
  auto j = make_job(kind({{disk_a, "vol-a"}}));
  // The records are in the file from the sizing until the pass closes:
  // read as the first batch reaches the intake.
  const fs::path status = j->get_status_path(), json = platform_root.path() / "status.json";
  std::once_flag once;
  int unpacked = -1;
  intake->on_write = [&] {
    std::call_once(once, [&] {
      unpacked = velmor_test::sh("unzip -p " + velmor_test::quoted(status) + " > " + velmor_test::quoted(json));
    });
  };
  j->run();
  intake->on_write = nullptr;
  ASSERT_EQ(unpacked, 0);
  pt::ptree tree;
  pt::read_json(json.string(), tree);
  ASSERT_EQ(tree.get_child("disk_infos").size(), 1u);
  std::string expected;
  for (const auto& [unused, text] : tree.get_child("disk_infos")) {
    auto d = deserialize_from_string<quill::disk_info>(text.data());
    expected += d.uri + "|" + d.name + "|" + std::to_string(d.size) + "|" +
                std::to_string(static_cast<int>(d.detail.p.style_of_partition)) + "|" +
                std::to_string(d.detail.p.partitions.size()) + "\n";
    EXPECT_EQ(d.detail.p.style_of_partition, quill::partition_style::PARTITION_GPT);
    EXPECT_EQ(d.detail.p.partitions.size(), 2u);
    EXPECT_EQ(d.size, static_cast<std::int64_t>(48 * MiB));
  }
  std::string read;
  ASSERT_EQ(velmor_test::sh("/usr/bin/python3 " + std::string(SNAPSHOT_TEST_SCRIPTS) + "/disk_info_reader.py " +
                                velmor_test::quoted(SNAPSHOT_TEST_PY) + " " + velmor_test::quoted(json),
                            &read),
            0)
      << read;
  EXPECT_EQ(read, expected);
}

TEST_F(snapshot_job, a_pass_whose_volume_could_not_be_made_keeps_the_chain_of_the_last_copied_images) {
  cloud->changed_blocks = true;
  std::string bytes = noise(2 * MiB, 13);
  cloud->seed("vol-a", bytes);
  cloud->take("vol-a", "set-1", "20240410T090000");
  auto j = make_job(kind({{disk_a, "vol-a"}}));
  j->run();
  ASSERT_EQ(j->get_state(), st_sche_completed);
  const std::string first = j->get_disks()[disk_a].output;
  // The next set's volume is refused six times: the pass does not open.
  write_at(cloud->volume_file("vol-a"), 64 * KiB, noise(64 * KiB, 14));
  cloud->take("vol-a", "set-2", "20240410T100000");
  cloud->create_failures = 6;
  j->run();
  ASSERT_TRUE(j->get_state() & server::reading_job::error_bit);
  EXPECT_EQ(j->get_disks()[disk_a].output, first);
  // The pass after asks for the changes against set 1: its image follows
  // the first in the chain.
  j->run();
  ASSERT_EQ(j->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*j));
  auto d = j->get_disks()[disk_a];
  EXPECT_EQ(d.parent, first);
  std::string copy;
  ASSERT_TRUE(replay_onto(first, copy));
  ASSERT_TRUE(replay_onto(d.output, copy));
  EXPECT_TRUE(copy == read_all(cloud->volume_file("vol-a")));
}

}  // namespace

namespace {

TEST_F(snapshot_job, a_recreated_job_takes_its_base_snapshots_from_the_journal_info_and_a_known_job_keeps_its_own) {
  // The console hands back the last detail's journal info when it makes
  // the job again; without a connector the run ends right after the restore.
  auto k = kind({{disk_a, "vol-a"}});
  k.journal_info = server::snapshot_reading_job::encode_cbt_map({{disk_a, "s7"}});
  auto fresh = make_job(k);
  fresh->set_cloud_op_maker([](server::snapshot_reading_job&) { return nullptr; });
  fresh->run();
  EXPECT_EQ(fresh->get_previous_snapshots(), (server::snapshot_reading_job::key_map{{disk_a, "s7"}}));
  auto known = make_job(k);
  {
    tessel::windows::auto_lock l(known->field_lock());
    known->previous_snapshots = {{disk_a, "s9"}};
  }
  known->set_cloud_op_maker([](server::snapshot_reading_job&) { return nullptr; });
  known->run();
  EXPECT_EQ(known->get_previous_snapshots(), (server::snapshot_reading_job::key_map{{disk_a, "s9"}}));
  EXPECT_EQ(server::snapshot_reading_job::encode_cbt_map({}), "");
}

TEST_F(snapshot_job, a_base_snapshot_the_platform_no_longer_holds_as_usable_is_not_asked_for_changes) {
  // The last pass's snapshot is the base while the platform says it is
  // available, backing up or restoring; in any other state the changes
  // are asked for without a base (the whole disk).
  cloud->changed_blocks = true;
  cloud->seed("vol-a", noise(1 * MiB, 4));
  std::string last = cloud->take("vol-a", "set-1", "20240410T090000");
  auto j = make_job(kind({{disk_a, "vol-a"}}));
  j->run();
  ASSERT_EQ(j->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*j));
  const struct {
    const char* status;
    bool is_base;
  } rows[] = {{"backing-up", true}, {"restoring", true}, {"available", true}, {"error", false}, {"deleting", false}};
  int n = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    {
      std::lock_guard g(cloud->m);
      cloud->snapshots[last].info.status = row.status;
    }
    clock.advance(boost::posix_time::minutes(5));
    ++n;
    std::string next = cloud->take("vol-a", "set-" + std::to_string(n), "20240410T09" + std::to_string(10 + n) + "00");
    j->run();
    ASSERT_EQ(j->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*j));
    EXPECT_EQ(cloud->changed_bases.back(), row.is_base ? last : std::string());
    last = next;
  }
}

TEST_F(snapshot_job, a_closed_pass_waits_for_the_console_and_a_platform_without_a_newer_set_opens_none) {
  cloud->seed("vol-a", noise(256 * KiB, 5));
  cloud->take("vol-a", "set-1", "20240410T090000");
  auto j = make_job(kind({{disk_a, "vol-a"}}));
  j->run();
  ASSERT_EQ(j->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*j));
  const std::string pass = j->get_snapshot_id();
  ASSERT_FALSE(pass.empty());
  // The console does not call the snapshot ready: the pass stays closed
  // and the job asks to be run again soon.
  owner.console->script("check_snapshots", [] { return false; });
  j->run();
  EXPECT_EQ(j->get_state(), st_sche_completed);
  EXPECT_TRUE(j->pending_rerun.load());
  EXPECT_EQ(j->get_snapshot_id(), pass);
  // The console cannot be reached: said, and nothing moves. (Down for
  // every call of the run: the job's status reports meet it too.)
  for (int i = 0; i < 64; ++i)
    owner.console->script("update_reading_job_state", []() -> bool { throw apache::thrift::TException("down"); });
  const auto asked = owner.console->count("check_snapshots");
  j->run();
  owner.console->unscript("update_reading_job_state");
  EXPECT_TRUE(has(messages(*j), "Failed to connect to management server."));
  EXPECT_EQ(owner.console->count("check_snapshots"), asked);
  EXPECT_EQ(j->get_state(), st_sche_completed);
  // Ready at last; the platform holds no newer set, so no pass opens, run
  // after run, and the set stays the base.
  const char* none = "Current cascaded protection will be skipped as there there's no new snapshot from the previous protection.";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    j->run();
    EXPECT_EQ(j->get_state(), st_none);
    EXPECT_FALSE(j->pending_rerun.load());
    EXPECT_TRUE(has(messages(*j), none)) << ::testing::PrintToString(messages(*j));
    EXPECT_TRUE(j->get_snapshot_id().empty());
    EXPECT_EQ(j->get_previous_snapshots().size(), 1u);
  }
}

TEST_F(snapshot_copy_job, a_previous_checksum_counts_only_for_a_block_of_its_start_and_length) {
  auto j = make_job(kind({{disk_a, "vol-a"}}));
  const std::string bytes = noise(96 * KiB, 13);
  auto rw = file_reader(bytes);
  auto p = record(bytes.size());
  server::snapshot_reading_job::area_list areas{{16 * KiB, 16 * KiB}, {32 * KiB, 16 * KiB}};
  auto sum = [&](std::uint64_t at, std::uint32_t n, std::uint32_t of) {
    quill::data_checksum c;
    c.start = static_cast<std::int64_t>(at);
    c.length = static_cast<std::int32_t>(n);
    c.checksum = tessel::md5_hex(bytes.substr(at, of));
    return c;
  };
  std::vector<quill::data_checksum> previous{
      sum(0, 16 * KiB, 16 * KiB),          // before every area: dropped
      sum(16 * KiB, 8 * KiB, 16 * KiB),    // the block's start, not its length: not used
      sum(32 * KiB, 16 * KiB, 16 * KiB),   // the block itself: unchanged
      sum(80 * KiB, 4 * KiB, 4 * KiB)};    // beyond the last area: stays
  ASSERT_TRUE(j->replicate_disk(rw, areas, previous, p));
  EXPECT_EQ(p->deduplication, 16 * KiB);
  EXPECT_EQ(p->progress, 16 * KiB);
  ASSERT_EQ(previous.size(), 1u);
  EXPECT_EQ(previous[0].start, static_cast<std::int64_t>(80 * KiB));
}

}  // namespace
