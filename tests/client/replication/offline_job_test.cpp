// The offline job (type 3): in Windows PE a pass reads a GPT disk with an
// NTFS and an ext4 partition from the live disk through the offline
// analysis, sends and closes it; replayed over zeros, both file systems
// check clean. Outside Windows PE no pass runs: an error, the message, and
// nothing sent. Made and reloaded by type, it never optimises the journal.
#include <gtest/gtest.h>

#include "../../disk_images.hpp"
#include "client/replication/offline_client_job.hpp"
#include "common/disk/disk_uri.hpp"
#include "platform/errors.hpp"
#include "platform/process_env.hpp"
#include "pass_fixture.hpp"
#include "tessel/common/digest.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/registry.hpp"

namespace client::replication::test {
namespace {

constexpr std::uint64_t MiB = 1 << 20;
const char* const mismatch = "Failed to initiate replication. Client type mismatched.";

// An offline job over disk image files, sending to the loopback intake.
class file_disk_offline_job : public offline_client_job {
 public:
  using offline_client_job::offline_client_job;
  // Keyed by disk number. A number with no entry makes open_disk return null, so a test must fill
  // this before it executes the job.
  std::map<std::uint32_t, fs::path> disks;
  int port = 0;
  // Keeps what the base job works out and replaces only the port, so the connection goes to the
  // fixture's loopback server.
  connect_parameters make_connect_parameters() override {
    auto c = offline_client_job::make_connect_parameters();
    c.rpc_port = port;
    return c;
  }
  std::shared_ptr<disk::universal_rw> open_disk(std::uint32_t n) override {
    auto it = disks.find(n);
    return it == disks.end() ? nullptr : disk::direct_io_rw::open(it->second.wstring(), true);
  }
};

struct offline_job : pass_machine<> {
  // The probe is set through a free function and outlives the fixture, so it is taken out here.
  // Otherwise the next test would get this one's answer instead of looking for the key.
  void TearDown() override {
    tessel::windows::set_winpe_key_probe(nullptr);
    pass_machine::TearDown();
  }
  // Opening in create mode makes the key. A failed ASSERT leaves only this helper, not the test
  // that called it.
  static void make_winpe_key() {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Microsoft\\Windows NT\\CurrentVersion\\WinPE"));
  }
  // Builds a request of type 3 whose single disk is filed under `key` instead of "disk-0". The
  // entry is copied out before the map is cleared, since a reference to it would dangle.
  std::shared_ptr<file_disk_offline_job> make_job(const std::string& key) {
    auto r = request(repo.path().string(), 2, true);
    r.type = cloud::quill::job_type::type(3);
    auto info = r.disks.at("disk-0");
    r.disks.clear();
    r.disks[key] = info;
    auto job = std::make_shared<file_disk_offline_job>(me, platform::utf8_to_wide(job_guid), r);
    job->port = server.port();
    return job;
  }
  // Looks at the last message only, and tests for an empty list first because back() on one is
  // undefined.
  static bool ends_with_mismatch(const client_job& j) {
    return !j.messages.empty() && j.messages.back()->desc == mismatch && j.messages.back()->code == 1;
  }
};

// The probe stands in for the key's open status. Access denied passes like success, and only "not
// found" fails the check. The journal flag is expected in all three rows, so it does not depend on
// the outcome.
TEST_F(offline_job, check_passes_in_windows_pe_and_when_the_key_cannot_be_read) {
  struct row {
    long status;
    bool passes;
  };
  for (const row& r : {row{platform::ERROR_SUCCESS, true}, row{platform::ERROR_ACCESS_DENIED, true},
                       row{platform::ERROR_FILE_NOT_FOUND, false}}) {
    // The status is copied into the lambda, so the probe keeps no reference to the loop's row.
    tessel::windows::set_winpe_key_probe([s = r.status] { return s; });
    auto job = make_job("disk-0");
    EXPECT_EQ(job->check_snapshots(), r.passes) << r.status;
    EXPECT_EQ((job->state.load() & job_state_error) != 0, !r.passes) << r.status;
    EXPECT_EQ(ends_with_mismatch(*job), !r.passes) << r.status;
    EXPECT_TRUE(job->no_journal_optimize);
  }
}

TEST_F(offline_job, made_and_reloaded_by_its_type) {
  auto r = request(repo.path().string(), 1, false);
  r.type = cloud::quill::job_type::type(3);
  auto made = create_replication_job(me, job_guid, r);
  ASSERT_TRUE(std::dynamic_pointer_cast<offline_client_job>(made));
  ASSERT_TRUE(made->save_config());
  auto config = std::dynamic_pointer_cast<client_job>(made)->config_path;
  EXPECT_EQ(fs::path(config).extension(), ".src");
  auto loaded = load_replication_job(me, config, config + L".status");
  ASSERT_TRUE(std::dynamic_pointer_cast<offline_client_job>(loaded));
  EXPECT_TRUE(std::dynamic_pointer_cast<client_job>(loaded)->no_journal_optimize);
  // The counter-check: the same request with type 1 gives neither the offline class nor the flag,
  // so both follow from the type.
  r.type = cloud::quill::job_type::type(1);
  auto ordinary = create_replication_job(me, job_guid, r);
  EXPECT_FALSE(std::dynamic_pointer_cast<offline_client_job>(ordinary));
  EXPECT_FALSE(std::dynamic_pointer_cast<client_job>(ordinary)->no_journal_optimize);
}

TEST_F(offline_job, a_pass_in_windows_pe_sends_both_file_systems_from_the_live_disk) {
  const auto image = images.path() / "disk0.img";
  // In 512-byte sectors: partition 1 starts at 2048 (1 MiB) and takes 16 MiB, or 32768 sectors, so
  // partition 2 starts at 2048 + 32768 = 34816 (17 MiB). It ends at 41 MiB, which leaves room in
  // the 48 MiB image for the backup GPT at its end.
  velmor_test::make_gpt_image(image, 48 * MiB, "-n 1:2048:+16M -t 1:0700 -n 2:34816:+24M -t 2:8300");
  const auto files = images.path() / "tree";
  fs::create_directories(files / "etc");
  velmor_test::write_file(files / "etc" / "hostname", "offline-machine\n");
  velmor_test::write_file(files / "data.bin", mixed_bytes(3 * MiB, 9));
  velmor_test::format_range(image, 2048 * 512, 16 * MiB, "mkntfs -F -Q -L SYSTEM {}");
  std::string out;
  // mkfs.ext4 -d copies the tree in while formatting, so nothing has to be mounted.
  velmor_test::format_range(image, 34816 * 512, 24 * MiB, "mkfs.ext4 -q -F -d " + velmor_test::quoted(files) + " {}");
  velmor_test::add_image_disk(0, image);
  make_winpe_key();
  auto disk = tessel::windows::storage::get_local()->get_disk(0);
  ASSERT_TRUE(disk);
  // The job looks its disk up by this URI, and its progress is filed under the same text, so one
  // key serves the request and the checks below.
  const std::string key = disk::disk_uri(*disk).to_string();
  auto job = make_job(key);
  job->disks[0] = image;

  job->execute();

  // Compares the whole state, not one bit: an error or discard bit beside "finished" would fail
  // here.
  EXPECT_EQ(job->state.load(), static_cast<std::uint32_t>(cloud::quill::job_state::job_state_finished));
  ASSERT_EQ(job->progress.count(key), 1u);
  EXPECT_TRUE(job->progress.at(key)->closed);
  const std::string bytes = velmor_test::read_file(image);
  const std::string replica = replay(repo.path(), server::test::image_name(1), bytes.size());
  // Must stop the test on a mismatch, because substr below throws when its start lies past the
  // end.
  ASSERT_EQ(replica.size(), bytes.size());
  // Over zeros, each file system of the replica checks clean.
  const auto ntfs = images.path() / "ntfs.part";
  const auto ext4 = images.path() / "ext4.part";
  velmor_test::write_file(ntfs, replica.substr(2048 * 512, 16 * MiB));
  velmor_test::write_file(ext4, replica.substr(34816 * 512, 24 * MiB));
  // Both checkers run with -n and change nothing, so debugfs below reads the replica as it was
  // replayed.
  EXPECT_EQ(velmor_test::sh("ntfsfix -n " + velmor_test::quoted(ntfs), &out), 0) << out;
  EXPECT_EQ(velmor_test::sh("e2fsck -fn " + velmor_test::quoted(ext4), &out), 0) << out;
  // debugfs prints its version banner to stderr. Dropping that leaves only the file's content in
  // `out`.
  EXPECT_EQ(velmor_test::sh("debugfs -R 'cat /etc/hostname' " + velmor_test::quoted(ext4) + " 2>/dev/null", &out), 0);
  EXPECT_EQ(out, "offline-machine\n");
  // The pipeline's exit code is that of md5sum, so a failing debugfs shows up only as a wrong
  // digest in the next check.
  EXPECT_EQ(velmor_test::sh("debugfs -R 'cat /data.bin' " + velmor_test::quoted(ext4) + " 2>/dev/null | md5sum", &out), 0);
  EXPECT_EQ(out.substr(0, 32), tessel::md5_hex(mixed_bytes(3 * MiB, 9)));
}

// Neither a probe nor the key is set here. The disk is otherwise prepared as for a real pass, so
// the missing key is what stops the job.
TEST_F(offline_job, outside_windows_pe_no_pass_runs_and_nothing_is_sent) {
  const auto image = images.path() / "disk0.img";
  velmor_test::make_gpt_image(image, 24 * MiB, "-n 1:2048:+16M -t 1:0700");
  velmor_test::format_range(image, 2048 * 512, 16 * MiB, "mkntfs -F -Q -L SYSTEM {}");
  velmor_test::add_image_disk(0, image);
  auto disk = tessel::windows::storage::get_local()->get_disk(0);
  ASSERT_TRUE(disk);
  auto job = make_job(disk::disk_uri(*disk).to_string());
  job->disks[0] = image;

  job->execute();

  EXPECT_NE(job->state.load() & job_state_error, 0u);
  EXPECT_EQ(job->state.load() & cloud::quill::job_state::job_state_finished, 0u);
  EXPECT_TRUE(ends_with_mismatch(*job));
  // Block files are numbered from zero, so the absence of the first one shows that none was
  // stored.
  EXPECT_FALSE(fs::exists(repo.path() / (server::test::image_name(1) + "-00000000")));
}

}  // namespace
}  // namespace client::replication::test
