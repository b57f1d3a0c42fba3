// The recovery kinds and their factory: local disks found by identity among
// the disk images of the machine's disk table, on a fake clock.
#include <gtest/gtest.h>

#include "platform/disks/disk_table.hpp"
#include "recovery_fixture.hpp"
#include "server/recovery/baremetal_recovery.hpp"
#include "server/recovery/nbd_disk_recovery.hpp"
#include "server/recovery/virtual_disk_recovery.hpp"
#include "tessel/common/log_capture.hpp"

namespace {

using namespace recovery_test;

class disk_recovery_test : public ::testing::Test {
 protected:
  void SetUp() override { restore_local_kind(); }
  void TearDown() override {
    leave_winpe();
    for (platform::DWORD n = 0; n < 4; ++n) platform::disks::remove_disk(n);
  }
  std::uint64_t elapsed_ms(std::uint64_t since) { return clock.tick_ms() - since; }

  velmor_test::temp_dir dir{"drec"};
  jobs_test::program_folder folder;
  owner_stub job;
  platform::fake_clock clock;
  platform::scoped_clock use_clock{clock};
};

TEST_F(disk_recovery_test, the_factory_table) {
  struct row {
    quill::detect_type::type type;
    quill::ceph_access_type::type access;
    const char* made;  // "local", "baremetal", "cloud", "virtual", "nbd" or "" for none
  };
  const row rows[] = {
      {quill::detect_type::LOCAL_DISK, quill::ceph_access_type::ISCSI, "local"},
      {quill::detect_type::VIRTUAL_DISK, quill::ceph_access_type::ISCSI, "virtual"},
      {quill::detect_type::CEPH_DISK, quill::ceph_access_type::BAREMETAL, "baremetal"},
      {quill::detect_type::CEPH_DISK, quill::ceph_access_type::ISCSI, ""},
      {quill::detect_type::CEPH_DISK, quill::ceph_access_type::FILEMODE, ""},
      {quill::detect_type::CEPH_DISK, quill::ceph_access_type::RECOVERY, ""},
      {quill::detect_type::CLOUD_DISK, quill::ceph_access_type::ISCSI, "cloud"},
      {quill::detect_type::NBD_DISK, quill::ceph_access_type::ISCSI, "nbd"},
      {quill::detect_type::AZURE_BLOB, quill::ceph_access_type::ISCSI, ""},
      {quill::detect_type::VMWARE_VADP, quill::ceph_access_type::ISCSI, ""},
      {quill::detect_type::S3_STORAGE, quill::ceph_access_type::ISCSI, ""},
      {quill::detect_type::OPENSTACK_DISK, quill::ceph_access_type::ISCSI, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.type));
    quill::recovery_job_create_detail d;
    d.detect_type = r.type;
    d.options.ceph.type = r.access;
    auto made = server::disk_recovery::create(job, d);
    std::string kind = !made                                                              ? ""
                       : std::dynamic_pointer_cast<server::baremetal_recovery>(made)      ? "baremetal"
                       : std::dynamic_pointer_cast<server::local_disk_recovery>(made)     ? "local"
                       : std::dynamic_pointer_cast<server::clouddisk_recovery>(made)      ? "cloud"
                       : std::dynamic_pointer_cast<server::virtual_disk_recovery>(made)   ? "virtual"
                       : std::dynamic_pointer_cast<server::nbd_disk_recovery>(made)       ? "nbd"
                                                                                          : "other";
    EXPECT_EQ(kind, r.made);
  }
  quill::recovery_job_create_detail cloud;
  cloud.detect_type = quill::detect_type::CLOUD_DISK;
  cloud.lun_mapping["a"] = identity_of(1);
  auto c = server::disk_recovery::create(job, cloud);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->open());
  EXPECT_EQ(c->disk_number("a"), -1);
}

// Targets are found by identity: matched ones that are not boot disks go
// offline and writable; the names keep their disk numbers; each pass pauses
// one second.
TEST_F(disk_recovery_test, local_targets_are_found_by_identity_and_taken_offline) {
  make_disk(dir.path(), 1, 4 << 20);
  make_disk(dir.path(), 2, 4 << 20);
  ASSERT_TRUE(platform::disks::set_disk_attributes(2, false, true));  // read-only
  quill::recovery_job_create_detail d;
  d.detect_type = quill::detect_type::LOCAL_DISK;
  d.lun_mapping["b-data"] = identity_of(2);
  d.lun_mapping["a-boot"] = identity_of(1);
  server::local_disk_recovery r(job, d);
  EXPECT_FALSE(r.has_kit_disk()) << "no kit disk outside Windows PE";
  const auto start = clock.tick_ms();
  {
    jobs_test::clock_pump pump(clock);
    EXPECT_TRUE(r.open());
  }
  EXPECT_EQ(elapsed_ms(start), 1000u) << "one pass, one pause";
  EXPECT_EQ(r.disk_number("a-boot"), 1);
  EXPECT_EQ(r.disk_number("b-data"), 2);
  EXPECT_EQ(r.disk_number("c"), -1);
  for (platform::DWORD n : {1u, 2u}) {
    auto e = platform::disks::find_disk(n);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->offline) << n;
    EXPECT_FALSE(e->read_only) << n;
  }
  EXPECT_TRUE(job.get().empty());
  EXPECT_TRUE(r.finish(""));
  EXPECT_TRUE(r.cleanup());
}

TEST_F(disk_recovery_test, a_missing_target_fails_after_four_passes_with_one_message) {
  make_disk(dir.path(), 1, 4 << 20);
  quill::recovery_job_create_detail d;
  d.lun_mapping["a"] = identity_of(1);
  d.lun_mapping["b"] = identity_of(3);  // no such disk
  d.lun_mapping["c"] = identity_of(2);  // nor this one
  server::local_disk_recovery r(job, d);
  const auto start = clock.tick_ms();
  {
    jobs_test::clock_pump pump(clock);
    EXPECT_FALSE(r.open());
  }
  EXPECT_EQ(elapsed_ms(start), 4000u);
  EXPECT_EQ(job.get(), (std::vector<std::pair<std::int32_t, std::string>>{{1, "Unable to find target disk b."}}));
  EXPECT_EQ(r.disk_number("a"), 1);
  EXPECT_EQ(r.disk_number("c"), -1);

  // An empty mapping needs no pass and no pause.
  server::local_disk_recovery empty(job, quill::recovery_job_create_detail());
  const auto before = clock.tick_ms();
  EXPECT_TRUE(empty.open());
  EXPECT_EQ(clock.tick_ms(), before);

  // A stop request ends the passes early.
  job.interrupted = true;
  server::local_disk_recovery stopped(job, d);
  const auto s = clock.tick_ms();
  EXPECT_FALSE(stopped.open());
  EXPECT_EQ(clock.tick_ms(), s);
}

// A recovery whose kit disk is among the targets: the new first MiB must be
// presented through the boot unit, and this build has no virtual adapter.
class kit_disk_recovery : public server::local_disk_recovery {
 public:
  kit_disk_recovery(server::disk_recovery_owner& job, const detail_type& d, platform::DWORD kit, const fs::path& jobs)
      : disk_recovery(job, d), local_disk_recovery(job, d) {
    kit_disk = tessel::windows::storage::get_local()->get_disk(kit);
    fs::create_directories(jobs);
    jobs_folder = server::connection_op::get_local_op(jobs.string());
  }
};

TEST_F(disk_recovery_test, the_kit_disk_with_a_header_cannot_be_presented_without_the_adapter) {
  make_disk(dir.path(), 1, 4 << 20);
  quill::recovery_job_create_detail d;
  d.lun_mapping["a"] = identity_of(1);
  velmor_test::log_capture log(1);
  {
    kit_disk_recovery r(job, d, 1, folder.jobs());
    jobs_test::clock_pump pump(clock);
    EXPECT_TRUE(r.open()) << "no header file: nothing to present";
  }
  EXPECT_EQ(log.count(L"Virtual Adapter Device is not ready."), 0u);
  velmor_test::write_file(folder.jobs() / "winpe_boot_disk_header.blk", "DBLK");
  kit_disk_recovery r(job, d, 1, folder.jobs());
  {
    jobs_test::clock_pump pump(clock);
    EXPECT_FALSE(r.open());
  }
  EXPECT_EQ(log.count(L"Virtual Adapter Device is not ready."), 1u);
  EXPECT_TRUE(r.cleanup());
  EXPECT_FALSE(r.has_kit_disk());
}

}  // namespace
