// The cloud protection job on the platform stand-ins over TLS, as the
// connectors reach them: the snapshot rotation on the Phegda stand-in (its
// difference maps give the changed blocks, its attached clones enter this
// machine's disk table), and the change-tracking backups on the oVirt
// stand-in (each backup freezes its disks as a checkpoint, read through the
// image transfers, the next one's dirty extents against it). The stand-ins take the platforms' fixed ports, so
// the tests need a network namespace of their own. On the fake clock.
#include <gtest/gtest.h>

#include "common/connections/t_curl_client.hpp"
#include "server/cloud/ovirt_op.hpp"
#include "server/cloud/phegda_cloud_op.hpp"
#include "server/protection/cloud_reading_job.hpp"
#include "snapshot_job_fixture.hpp"
#include "stand_in.hpp"
#include "tessel/windows/storage/msft_storage.hpp"

namespace {

using namespace snapshot_test;
using cloud_test::stand_in;

class cloud_stand_in : public snapshot_job {
 protected:
  void SetUp() override {
    if (!velmor_test::own_network()) GTEST_SKIP() << "no network namespace of the test's own for the fixed ports";
    snapshot_job::SetUp();
    tessel::windows::install_msft_storage();  // as the server program does at its start
    certs = velmor_test::peers::make_test_certificates(platform_root.path() / "pki");
    apache::thrift::transport::TCurlClient::set_ca_file(certs.ca.string());
  }
  void TearDown() override {
    peer.reset();
    apache::thrift::transport::TCurlClient::set_ca_file("");
    snapshot_job::TearDown();
  }
  // The job reaching the platform through the connector, and this
  // machine's disks through the storage library over the disk table.
  template <class Make>
  std::shared_ptr<probe_of<server::cloud_reading_job>> cloud_job_on(const std::string& volume, const std::string& vm,
                                                                    Make connector) {
    auto k = kind({{disk_a, volume}});
    k.type = quill::job_type::cloud_reading_job;
    k.virtual_machine_id = vm;
    auto j = make_job<server::cloud_reading_job>(k);
    j->set_cloud_op_maker([connector](server::snapshot_reading_job&) { return connector(); });
    j->set_storage_maker(nullptr);
    j->set_disk_opener(nullptr);
    return j;
  }
  std::set<std::string> files_in(const std::string& kind) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(peer->state() / kind))
      if (e.is_regular_file() && e.path().extension() != ".part") out.insert(e.path().filename().string());
    return out;
  }
  bool replays_to(const std::vector<std::string>& chain, const fs::path& file) {
    std::string copy;
    for (const auto& image : chain)
      if (!replay_onto(image, copy)) return false;
    return copy == read_all(file);
  }

  velmor_test::peers::certificate_files certs;
  std::unique_ptr<stand_in> peer;
};

pt::ptree phegda_settings() {
  pt::ptree s;
  s.put("CloudType", "Phegda");
  s.put("access_password", "name");
  s.put("access_username", "operator");
  s.put("endpoint", "127.0.0.1");
  s.put("hippo_version", "v2");
  s.put("pds_version", "v1");
  s.put("protocol", "https");
  return s;
}

// After each copied pass exactly its snapshot stays as the next base; a
// pass whose clone cannot be made deletes only its own; the next pass asks
// the difference map against the kept base, copies only the changed
// object and its chain replays to the volume.
TEST_F(cloud_stand_in, phegda_rotates_the_snapshots_and_a_failed_pass_keeps_the_last_copied_base) {
  peer = std::make_unique<stand_in>("phegda_peer.py",
                                    std::vector<std::string>{platform::machine_root().string(), owner.get_machine_id()},
                                    &certs);
  ASSERT_TRUE(peer->up());
  const fs::path source = platform_root.path() / "src.img";
  std::ofstream(source, std::ios::binary) << noise(8 * MiB, 71);
  peer->control("/seed", R"({"pool": "pool1", "uuid": "src", "name": "protected", "size": )" +
                             std::to_string(8 * MiB) + R"(, "source": ")" + source.string() + "\"}");
  peer->control("/config", R"({"obj_size": 1048576})");
  const fs::path volume = peer->state() / "volumes" / "pool1.src";
  auto j = cloud_job_on("src", "vm-1", [] { return std::make_shared<server::clouds::phegda_cloud_op>(phegda_settings()); });
  std::vector<std::string> chain;

  j->run();
  ASSERT_EQ(j->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*j));
  chain.push_back(j->get_disks()[disk_a].output);
  const auto base = j->get_previous_snapshots();
  ASSERT_EQ(base.size(), 1u);
  EXPECT_EQ(files_in("snapshots"), (std::set<std::string>{base.at(disk_a)}));
  EXPECT_EQ(files_in("volumes"), (std::set<std::string>{"pool1.src"})) << "the clone is gone";
  EXPECT_TRUE(replays_to(chain, volume));

  // A change, then a pass whose clone is never imported.
  write_at(volume, 3 * MiB + 4 * KiB, noise(64 * KiB, 72));
  clock.advance(boost::posix_time::minutes(5));
  peer->control("/config", R"({"fail_import": true})");
  j->run();
  EXPECT_TRUE(j->get_state() & server::reading_job::error_bit);
  EXPECT_EQ(j->get_previous_snapshots(), base);
  EXPECT_EQ(files_in("snapshots"), (std::set<std::string>{base.at(disk_a)}));

  peer->control("/config", R"({"fail_import": false})");
  peer->control("/forget");
  const std::size_t batches = intake->batches().size();
  clock.advance(boost::posix_time::minutes(5));
  j->run();
  ASSERT_EQ(j->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*j));
  int asked_against_base = 0;
  for (const auto& r : peer->requests())
    if (r.path.find("exportdiffmap") != std::string::npos && r.method == "POST")
      asked_against_base += r.body.find("\"origin_snapshot_id\":\"" + base.at(disk_a) + "\"") != std::string::npos;
  EXPECT_EQ(asked_against_base, 1);
  EXPECT_EQ(batch_data_bytes(batches), 1 * MiB) << "only the changed object goes";
  chain.push_back(j->get_disks()[disk_a].output);
  EXPECT_EQ(j->get_disks()[disk_a].parent, chain[0]);
  EXPECT_TRUE(replays_to(chain, volume));
  const auto now = j->get_previous_snapshots();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now.at(disk_a), base.at(disk_a));
  EXPECT_EQ(files_in("snapshots"), (std::set<std::string>{now.at(disk_a)}));
  EXPECT_EQ(files_in("volumes"), (std::set<std::string>{"pool1.src"}));
}

// The first backup is full and begins without a base; the next begins
// from the first's record, copies only the dirty extent, and its end hands
// over the record no longer needed, whose checkpoint goes; the disks are
// read through the transfers and the chain replays to the disk.
TEST_F(cloud_stand_in, ovirt_backups_follow_the_last_checkpoint_and_end_the_one_no_longer_needed) {
  peer = std::make_unique<stand_in>("ovirt_peer.py", std::vector<std::string>{"443"}, &certs);
  if (!peer->up() || peer->port() != 443) GTEST_SKIP() << "the stand-in could not take port 443";
  const std::string vm = "6f1c2a3b-0d4e-4f5a-8b6c-7d8e9f0a1b2c";
  peer->control("/seed_disk", R"({"id": "disk-b", "name": "name-disk-b", "size": )" + std::to_string(8 * MiB) +
                                  R"(, "vm": ")" + vm + "\"}");
  const fs::path disk = peer->state() / "disks" / "disk-b";
  write_at(disk, 0, noise(1 * MiB, 81));
  write_at(disk, 6 * MiB, noise(300 * KiB, 82));
  pt::ptree settings;
  settings.put("CloudType", "OVIRT");
  settings.put("server", "127.0.0.1");
  settings.put("username", "admin");
  settings.put("password", "secret");
  settings.put("profile", "internal");
  auto j = cloud_job_on("disk-b", vm, [settings] {
    auto c = std::make_shared<server::clouds::ovirt_op>(settings, "factory");
    c->authenticate();
    return c;
  });
  std::vector<std::string> chain;

  j->run();
  ASSERT_EQ(j->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*j));
  chain.push_back(j->get_disks()[disk_a].output);
  EXPECT_TRUE(replays_to(chain, disk));
  const auto first = j->get_previous_snapshots();
  ASSERT_EQ(first.size(), 1u);
  const auto b1 = server::clouds::backup_info::from_json(first.at(disk_a));
  EXPECT_TRUE(b1.is_full);
  ASSERT_FALSE(b1.cbt_info.empty());

  write_at(disk, 5 * MiB, noise(64 * KiB, 83));
  peer->control("/forget");
  const std::size_t batches = intake->batches().size();
  clock.advance(boost::posix_time::minutes(5));
  j->run();
  ASSERT_EQ(j->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*j));
  const auto b2 = server::clouds::backup_info::from_json(j->get_previous_snapshots().at(disk_a));
  EXPECT_FALSE(b2.is_full);
  EXPECT_EQ(b2.uri, b1.cbt_info) << "begun from the first backup's checkpoint";
  EXPECT_EQ(batch_data_bytes(batches), 64 * KiB) << "only the dirty extent goes";
  chain.push_back(j->get_disks()[disk_a].output);
  EXPECT_EQ(j->get_disks()[disk_a].parent, chain[0]);
  EXPECT_TRUE(replays_to(chain, disk));
  int ended_first = 0;
  for (const auto& r : peer->requests())
    ended_first += r.method == "DELETE" && r.path.find("/checkpoints/" + b1.cbt_info) != std::string::npos;
  EXPECT_EQ(ended_first, 1);
  EXPECT_FALSE(fs::exists(peer->state() / "checkpoints" / b1.cbt_info / "disk-b"));
}

}  // namespace
