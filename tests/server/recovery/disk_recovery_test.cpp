// The recovery kinds and their factory: local disks found by identity among
// the disk images of the machine's disk table, on a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../../adapter_host.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/setupapi/device_tree.hpp"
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

// A recovery whose kit disk is among the targets: its new first bytes are
// presented through the boot unit of the built adapter host.
class kit_disk_recovery : public server::local_disk_recovery {
 public:
  kit_disk_recovery(server::disk_recovery_owner& job, const detail_type& d, platform::DWORD kit, const fs::path& jobs)
      : disk_recovery(job, d), local_disk_recovery(job, d) {
    kit_disk = tessel::windows::storage::get_local()->get_disk(kit);
    fs::create_directories(jobs);
    jobs_folder = server::connection_op::get_local_op(jobs.string());
  }
};

TEST_F(disk_recovery_test, without_a_header_the_kit_disk_is_taken_as_it_is) {
  make_disk(dir.path(), 1, 4 << 20);
  quill::recovery_job_create_detail d;
  d.lun_mapping["a"] = identity_of(1);
  velmor_test::log_capture log(1);
  kit_disk_recovery r(job, d, 1, folder.jobs());
  jobs_test::clock_pump pump(clock);
  EXPECT_TRUE(r.open()) << "no header file: nothing to present";
  EXPECT_EQ(r.disk_number("a"), 1);
  EXPECT_EQ(log.count(L"Virtual Adapter Device"), 0u);
  // The unit is detached whether or not it was attached: there is no
  // adapter here, so nothing is sent.
  EXPECT_TRUE(r.cleanup());
  EXPECT_FALSE(r.has_kit_disk());
  EXPECT_EQ(log.count(L"Virtual Adapter Device is not ready."), 1u);
}

// The kit disk with the boot-disk header, against the built adapter host
// on a machine root of its own: open attaches "QZBootDisk" over the kit
// disk and hands out the unit's number, which shows the header's bytes and
// then the disk's own; finish writes the header onto the disk, cleanup
// leaves the disk as it was. A header that is not a whole record, or no
// adapter, fails open with nothing attached. Pauses run on a fake clock
// that moves one second each 100 ms, so that the host has time to show the
// unit between two looks.
class kit_disk_unit : public disk_recovery_test {
 protected:
  void SetUp() override {
    const std::string missing = velmor_test::adapter_host_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    disk_recovery_test::SetUp();
    machine = dir / "machine";
    platform::set_machine_root(machine);
    // The kit disk is the running system's: a target only in Windows PE.
    ASSERT_TRUE(velmor_test::enter_winpe());
    ASSERT_TRUE(velmor_test::install_adapter_node());
    host = std::make_unique<velmor_test::adapter_host>(NIMBUSPORT_HOST, machine, dir / "host.log");
    ASSERT_TRUE(host->running()) << host->log();
    pump = std::thread([this] {
      while (pumping) {
        if (clock.blocked() > 0) clock.advance(std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  void TearDown() override {
    pumping = false;
    if (pump.joinable()) pump.join();
    if (host) {
      EXPECT_EQ(host->stop(), 0) << host->log();
    }
    host.reset();
    disk_recovery_test::TearDown();
    platform::registry_store::close_all();
    platform::set_machine_root({});
  }
  void write_header(const std::string& payload) {
    std::string record(16, '\0');
    const auto size = static_cast<std::uint32_t>(payload.size());
    record.append(reinterpret_cast<const char*>(&size), 4);
    velmor_test::write_file(folder.jobs() / "winpe_boot_disk_header.blk", record + payload + "DBLK");
  }

  fs::path machine;
  std::unique_ptr<velmor_test::adapter_host> host;
  std::atomic<bool> pumping{true};
  std::thread pump;
};

TEST_F(kit_disk_unit, the_boot_unit_carries_the_header_until_finish_writes_it_back) {
  constexpr std::size_t MiB = 1 << 20;
  // The kit disk: its partition at 1 MiB, the area before it with bytes of
  // its own after the partition table.
  const fs::path kit = make_kit_disk(dir.path(), 1, 4 * MiB);
  ASSERT_EQ(velmor_test::sh("dd if=/dev/urandom of=" + velmor_test::quoted(kit) +
                            " bs=512 seek=1 count=2047 conv=notrunc status=none"),
            0);
  make_disk(dir.path(), 2, 2 * MiB);
  const std::string original = velmor_test::read_file(kit);
  std::string overlay(64 << 10, '\0');
  for (std::size_t i = 0; i < overlay.size(); ++i) overlay[i] = static_cast<char>((i * 7 + i / 512) & 0xFF);
  quill::recovery_job_create_detail d;
  d.lun_mapping["boot"] = identity_of(1);
  d.lun_mapping["data"] = identity_of(2);

  for (const bool finished : {true, false}) {
    SCOPED_TRACE(finished ? "finish" : "cleanup");
    velmor_test::write_file(kit, original);
    fs::create_directories(folder.jobs());
    write_header(overlay);
    velmor_test::log_capture log(4);
    kit_disk_recovery r(job, d, 1, folder.jobs());
    ASSERT_TRUE(r.open()) << host->log() << ::testing::PrintToString(job.texts());
    EXPECT_EQ(log.count(L"Virtual Adapter Device is ready."), 1u);
    EXPECT_EQ(log.count(L"Found new system boot disk"), 1u);
    EXPECT_EQ(r.disk_number("data"), 2);
    const std::int32_t unit = r.disk_number("boot");
    ASSERT_NE(unit, 1) << "the kit entry still names the kit disk";
    ASSERT_EQ(host->shown().size(), 1u);
    const auto shown = host->shown()[0];
    EXPECT_EQ(static_cast<std::int32_t>(shown.number), unit);
    EXPECT_TRUE(platform::disks::find_disk(static_cast<platform::DWORD>(unit))->offline);
    EXPECT_TRUE(fs::exists(folder.jobs() / "winpe_boot_disk_header.blk.bk"));
    // The unit: the header's bytes, then the kit disk's own.
    const std::string bytes = velmor_test::read_file(shown.backing);
    ASSERT_EQ(bytes.size(), MiB) << "the area before the kit disk's partition";
    EXPECT_TRUE(bytes.compare(0, overlay.size(), overlay) == 0);
    EXPECT_TRUE(bytes.compare(overlay.size(), std::string::npos, original, overlay.size(), MiB - overlay.size()) == 0);
    EXPECT_TRUE(velmor_test::read_file(kit) == original) << "the kit disk is written only at the end";
    EXPECT_FALSE(platform::disks::find_disk(1)->offline) << "the kit disk is the running system's";

    EXPECT_TRUE(finished ? r.finish("boot") : r.cleanup());
    EXPECT_TRUE(host->shows(0)) << host->log();
    EXPECT_FALSE(r.has_kit_disk());
    EXPECT_EQ(log.count(finished ? L"Flushed and detached." : L"Detached."), 1u);
    const std::string after = velmor_test::read_file(kit);
    EXPECT_TRUE(after.compare(0, overlay.size(), finished ? overlay : original.substr(0, overlay.size())) == 0);
    EXPECT_TRUE(after.compare(overlay.size(), std::string::npos, original, overlay.size()) == 0);
    // A second finish or cleanup finds no kit disk and sends nothing.
    EXPECT_TRUE(r.finish("boot"));
    EXPECT_TRUE(r.cleanup());
  }
}

TEST_F(kit_disk_unit, a_unit_that_cannot_be_presented_fails_open) {
  make_kit_disk(dir.path(), 1, 4 << 20);
  quill::recovery_job_create_detail d;
  d.lun_mapping["boot"] = identity_of(1);
  fs::create_directories(folder.jobs());
  struct row {
    const char* what;
    std::string header;  // the file's bytes
    const wchar_t* logged;
  } rows[] = {
      {"not a whole record", std::string(16, '\0') + std::string("\x08\0\0\0", 4) + "HEAD", L"is not a whole record"},
      {"announces more than an overlay", std::string(18, '\0') + std::string("\x10\x01", 2) + "DBLK", L"announces"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    velmor_test::write_file(folder.jobs() / "winpe_boot_disk_header.blk", r.header);
    velmor_test::log_capture log(1);
    kit_disk_recovery k(job, d, 1, folder.jobs());
    EXPECT_FALSE(k.open());
    EXPECT_EQ(log.count(r.logged), 1u);
    EXPECT_EQ(host->shown().size(), 0u);
    EXPECT_TRUE(k.cleanup());
  }
  // No adapter at all: not ready.
  EXPECT_EQ(host->stop(), 0) << host->log();
  host.reset();
  auto nodes = platform::devices::load_device_tree();
  nodes.clear();
  ASSERT_TRUE(platform::devices::save_device_tree(nodes));
  write_header("HEAD");
  velmor_test::log_capture log(1);
  kit_disk_recovery k(job, d, 1, folder.jobs());
  EXPECT_FALSE(k.open());
  EXPECT_EQ(log.count(L"Virtual Adapter Device is not ready."), 1u);
  EXPECT_TRUE(k.cleanup());
}

}  // namespace
