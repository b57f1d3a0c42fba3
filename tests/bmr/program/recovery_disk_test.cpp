// The recovery job with the tree's own conversion over a disk of the disk
// table: a sparse GPT replica made by sgdisk, mkfs.fat and mkntfs, holding a
// Windows system. The result is read back by the Debian tools.
#include <gtest/gtest.h>

#include "bmr/program/bmr_recovery_job.hpp"
#include "bootable_replica.hpp"
#include "common/services/program_start.hpp"
#include "injection_fixture.hpp"
#include "tessel/common/fake_time.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"

namespace quill = cloud::quill;
using namespace conversion_test;

namespace {

class recovery_disk : public injection {
 protected:
  void SetUp() override {
    injection::SetUp();
    tessel::windows::set_winpe_key_probe([] { return static_cast<long>(platform::ERROR_FILE_NOT_FOUND); });
    fs::copy_file(CHKDSK_PATH, platform::system_folder() / "chkdsk.exe");
    platform::set_program_folder(root_ / "program");
    write_driver_tree(root_ / "program");
    fs::create_directories(root_ / "program" / "logs");
    saved_log_ = tessel::trace_log_get_file();
    tessel::trace_log_set_file((root_ / "program" / "logs" / "bmr.log").wstring());
    ASSERT_TRUE(platform::disks::set_system_drive(L"X"));
    cloud::quill::install_storage_back_ends();
  }
  void TearDown() override {
    tessel::trace_log_set_file(saved_log_);
    platform::set_program_folder({});
    injection::TearDown();
  }

  // The Windows Server 2012 R2 replica as disk 2, its table before the job.
  velmor_test::gpt_replica replica() { return velmor_test::make_windows_gpt_replica(root_.path(), 2); }

  quill::bmr_recovery_job_result run(bool gpt_to_mbr) {
    quill::recovery_job_create_detail d;
    d.replica_id = "replica-1";
    d.target = quill::target_type::OPENSTACK;
    d.gpt_to_mbr = gpt_to_mbr;
    velmor_test::fake_time time;
    velmor_test::clock_driver driver(time);
    bmr::bmr_recovery_job job(d);
    job.execute();
    return job.make_recovery_job_result();
  }

  // The file systems of the converted disk pass the Debian checkers.
  void expect_file_systems_sound(const velmor_test::gpt_replica& r) {
    std::string out;
    velmor_test::extract_range(r.image, r.esp_offset, r.esp_length, root_ / "esp.part");
    EXPECT_EQ(velmor_test::sh("fsck.fat -n " + velmor_test::quoted(root_ / "esp.part"), &out), 0) << out;
    velmor_test::extract_range(r.image, r.ntfs_offset, r.ntfs_length, root_ / "ntfs.part");
    EXPECT_EQ(velmor_test::sh("ntfsfix -n " + velmor_test::quoted(root_ / "ntfs.part"), &out), 0) << out;
  }

  static std::vector<std::string> descriptions(const quill::bmr_recovery_job_result& r) {
    std::vector<std::string> out;
    for (const auto& h : r.histories) out.push_back(h.description);
    return out;
  }

  tessel::windows::com_init com_;
  std::wstring saved_log_;
};

TEST_F(recovery_disk, a_gpt_system_disk_is_turned_into_mbr_converted_and_taken_offline) {
  const auto r = replica();
  const auto old_table = velmor_test::read_sfdisk_json(r.image);
  const auto result = run(true);
  EXPECT_FALSE(result.is_error) << result.logs;
  EXPECT_EQ(result.state, quill::job_state::job_state_finished);
  EXPECT_EQ(descriptions(result), std::vector<std::string>{"System converted."});
  EXPECT_EQ(result.os_name, "Windows Server 2012 R2");
  EXPECT_EQ(result.architecture, "amd64");
  EXPECT_EQ(result.host_name, "SRV12");
  EXPECT_TRUE(platform::disks::find_disk(2)->offline);
  EXPECT_EQ(tessel::trace_log_get_file(), (root_ / "program" / "logs" / "bmr.log").wstring());

  // sfdisk sees an MBR holding every partition where it was, and only that.
  const auto table = velmor_test::read_sfdisk_json(r.image);
  EXPECT_EQ(table.label, "dos");
  ASSERT_EQ(table.partitions.size(), old_table.partitions.size());
  for (std::size_t i = 0; i < table.partitions.size(); ++i) {
    EXPECT_EQ(table.partitions[i].start, old_table.partitions[i].start) << i;
    EXPECT_EQ(table.partitions[i].size, old_table.partitions[i].size) << i;
  }
  EXPECT_EQ(table.partitions[2].type, "7");
  std::string out;
  EXPECT_EQ(velmor_test::sh("sfdisk --verify " + velmor_test::quoted(r.image), &out), 0) << out;
  EXPECT_EQ(velmor_test::sh("wipefs --no-act -O TYPE -n " + velmor_test::quoted(r.image), &out), 0);
  EXPECT_EQ(out, "TYPE\ndos\n");
  expect_file_systems_sound(r);
}

TEST_F(recovery_disk, without_the_request_the_gpt_disk_stays_gpt) {
  const auto r = replica();
  const auto old_table = velmor_test::read_sfdisk_json(r.image);
  const auto result = run(false);
  EXPECT_FALSE(result.is_error) << result.logs;
  EXPECT_EQ(descriptions(result), std::vector<std::string>{"System converted."});
  const auto table = velmor_test::read_sfdisk_json(r.image);
  EXPECT_EQ(table.label, "gpt");
  EXPECT_EQ(table.id, old_table.id);
  ASSERT_EQ(table.partitions.size(), old_table.partitions.size());
  for (std::size_t i = 0; i < table.partitions.size(); ++i) EXPECT_EQ(table.partitions[i].uuid, old_table.partitions[i].uuid);
  std::string out;
  EXPECT_EQ(velmor_test::sh("sgdisk -v " + velmor_test::quoted(r.image), &out), 0) << out;
  expect_file_systems_sound(r);
}

}  // namespace
