// A recovery job end to end on the machine's disk table: the console's
// detail names a local GPT replica of Windows Server (and a data disk) for
// an OpenStack target that starts by BIOS, with a customized id. The job
// finds the disks, converts the system through the Windows converter and
// reports its facts; every result is then read back from the image by other
// programs (sfdisk, wipefs, fsck.fat, ntfsfix, mtools, hivexget, xxd). The
// built server's command line then gives the disk its GPT back.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bootable_replica.hpp"
#include "common/services/program_start.hpp"
#include "hive_files.hpp"
#include "injection_fixture.hpp"
#include "offline_system.hpp"
#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "program_process.hpp"
#include "recovery_fixture.hpp"
#include "tessel/windows/com_init.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
using velmor_test::quoted;
using velmor_test::read_file;
using velmor_test::sh;

constexpr std::size_t gpt_head_size = 17408;
const char* const customized_id = "0b9e3a1c-5d2f-4e6a-9c8b-7a6d5e4f3c2b";

class recovery_conversion : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(SERVER_BINARY, dir_ / "server");
    platform::set_machine_root(machine());
    ::setenv("VELMOR_MACHINE_ROOT", machine().c_str(), 1);
    platform::set_program_folder(dir_.path());
    const fs::path system = platform::system_folder();
    fs::copy_file(CHKDSK_PATH, system / "chkdsk.exe");
    fs::copy_file(DISM_PATH, system / "dism");
    conversion_test::write_agent_folders(dir_.path());
    conversion_test::write_driver_tree(dir_.path());
    cloud::quill::install_storage_back_ends();
    server::register_recovery_kind();
    recovery_test::restore_local_kind();
    recovery_test::use_converter(nullptr);
  }
  void TearDown() override {
    platform::registry_store::close_all();
    platform::set_program_folder({});
    platform::set_machine_root({});
    ::unsetenv("VELMOR_MACHINE_ROOT");
  }
  fs::path machine() const { return dir_ / "machine"; }
  // Copies a file out of the FAT partition at the offset; its bytes.
  std::string fat_file(const fs::path& image, std::uint64_t offset, const std::string& path) {
    const fs::path out = dir_ / "fat.out";
    fs::remove(out);
    std::string said;
    EXPECT_EQ(sh("export MTOOLS_SKIP_CHECK=1; mcopy -n -i " + velmor_test::quoted(image.string() + "@@" + std::to_string(offset)) +
                     " ::" + path + " " + quoted(out),
                 &said),
              0)
        << path << ": " << said;
    return read_file(out);
  }

  velmor_test::temp_dir dir_{"recconv"};
  tessel::windows::com_init com_;
};

TEST_F(recovery_conversion, a_gpt_replica_made_to_start_by_bios_then_given_its_gpt_back) {
  // The replica (disk 2) with the hives and kernel the conversion reads; a
  // data disk without a system (disk 1).
  auto r = velmor_test::make_windows_gpt_replica(dir_.path(), 2);
  velmor_test::make_mbr_image(dir_ / "data.img", 16ull << 20, "label: dos\nstart=2048, type=7\n");
  velmor_test::add_image_disk(1, dir_ / "data.img");
  const auto before = velmor_test::read_sfdisk_json(r.image);
  ASSERT_EQ(before.partitions.size(), 4u);
  const std::string old_head = read_file(r.image).substr(0, gpt_head_size);

  quill::recovery_job_create_detail d;
  d.replica_id = "replica-31";
  d.os_type = quill::os_type::WINDOWS_OS;
  d.detect_type = quill::detect_type::LOCAL_DISK;
  d.target = quill::target_type::OPENSTACK;
  d.gpt_to_mbr = true;
  d.disks = {"disk-a", "disk-b"};
  d.lun_mapping["disk-a"] = recovery_test::identity_of(1);
  d.lun_mapping["disk-b"] = R"({"serial_number":"VLM1002","customized_id":")" + std::string(customized_id) + "\"}";
  jobs_test::fake_owner owner;
  owner.console->recovery_detail = d;
  auto job = std::dynamic_pointer_cast<server::recovery_job>(server::server_job::create(
      &owner, recovery_test::job_id, jobs_test::detail_of(quill::job_type::recovery_job, "grp")));
  ASSERT_TRUE(job);
  {
    platform::fake_clock clock;
    platform::scoped_clock use_clock{clock};
    jobs_test::clock_pump pump(clock);
    job->execute();
  }
  const auto messages = recovery_test::descs(*job);
  std::string all;
  for (const auto& m : messages) all += m + "\n";
  EXPECT_TRUE(recovery_test::has(messages, "System converted.")) << all;
  EXPECT_FALSE(recovery_test::has(messages, "Failed to convert system.")) << all;
  quill::job_detail detail;
  job->get_job_detail(detail, boost::posix_time::ptime());
  EXPECT_EQ(detail.v.state, quill::job_state::job_state_finished);
  EXPECT_FALSE(detail.v.is_error);
  EXPECT_EQ(detail.v.boot_disk, "disk-b");
  EXPECT_EQ(detail.v.os_name, "Windows Server 2012 R2");
  EXPECT_EQ(detail.v.architecture, quill::architecture_type::X64);
  EXPECT_EQ(detail.v.host_name, "SRV12");
  // The facts as another job object reads them from the job's status.
  {
    server::recovery_job again(&owner, recovery_test::job_id,
                               jobs_test::detail_of(quill::job_type::recovery_job, "grp"));
    ASSERT_TRUE(again.load_job_status(job->get_status_path()));
    const auto f = again.get_system_facts();
    EXPECT_EQ(f.boot, "disk-b");
    EXPECT_EQ(f.platform, "Windows Server 2012 R2");
    EXPECT_EQ(f.arch, "amd64");
    EXPECT_EQ(f.name, "SRV12");
    EXPECT_FALSE(f.windows_update);
  }
  // Both disks are left offline for the target.
  for (platform::DWORD n : {1u, 2u}) EXPECT_TRUE(platform::disks::find_disk(n)->offline) << n;

  // The table: the old starts and sizes, the system partition FAT32 and
  // active, Windows NTFS, the reserved partitions hidden; nothing of the
  // GPT left for a tool to find.
  const auto mbr = velmor_test::read_sfdisk_json(r.image);
  EXPECT_EQ(mbr.label, "dos");
  ASSERT_EQ(mbr.partitions.size(), 4u);
  const char* types[] = {"b", "fb", "7", "fb"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(mbr.partitions[i].start, before.partitions[i].start) << i;
    EXPECT_EQ(mbr.partitions[i].size, before.partitions[i].size) << i;
    EXPECT_EQ(mbr.partitions[i].type, types[i]) << i;
    EXPECT_EQ(mbr.partitions[i].bootable, i == 0) << i;
  }
  std::string out;
  EXPECT_EQ(sh("wipefs --no-act -O TYPE -n " + quoted(r.image), &out), 0);
  EXPECT_EQ(out, "TYPE\ndos\n");
  EXPECT_EQ(sh("sfdisk --verify " + quoted(r.image), &out), 0) << out;
  velmor_test::extract_range(r.image, r.esp_offset, r.esp_length, dir_ / "esp.part");
  EXPECT_EQ(sh("fsck.fat -n " + quoted(dir_ / "esp.part"), &out), 0) << out;
  velmor_test::extract_range(r.image, r.ntfs_offset, r.ntfs_length, dir_ / "ntfs.part");
  EXPECT_EQ(sh("ntfsfix -n " + quoted(dir_ / "ntfs.part"), &out), 0) << out;

  // The active partition keeps the old GPT head (its boot record's mark
  // cleared) and starts Windows by BIOS.
  std::string expected_head = old_head;
  expected_head[510] = expected_head[511] = 0;
  const std::string backup = fat_file(r.image, r.esp_offset, "/gpt.backup");
  EXPECT_EQ(backup.size(), gpt_head_size);
  EXPECT_TRUE(backup == expected_head) << "gpt.backup differs from the old first 17,408 bytes";
  EXPECT_EQ(fat_file(r.image, r.esp_offset, "/bootmgr"), "boot manager (BIOS)");
  velmor_test::write_file(dir_ / "BCD.out", fat_file(r.image, r.esp_offset, "/Boot/BCD"));
  ASSERT_EQ(sh(std::string("python3 ") + BOOT_STORE_ENTRY + " " + quoted(dir_ / "BCD.out"), &out), 0) << out;
  const std::string image = read_file(r.image);
  char signature[9];
  std::snprintf(signature, sizeof signature, "%08x",
                static_cast<unsigned>(static_cast<unsigned char>(image[440]) |
                                      static_cast<unsigned char>(image[441]) << 8 |
                                      static_cast<unsigned char>(image[442]) << 16 |
                                      static_cast<unsigned>(static_cast<unsigned char>(image[443])) << 24));
  EXPECT_NE(std::string(signature), "00000000");
  std::istringstream entries(out);
  std::vector<std::string> seen;
  for (std::string element, style, disk, offset; entries >> element >> style >> disk >> offset;) {
    seen.push_back(element);
    EXPECT_EQ(style, "mbr") << element;
    EXPECT_EQ(disk, signature) << element;
    // The partition at that offset holds the BIOS loader.
    const std::uint64_t at = std::stoull(offset);
    std::size_t holder = mbr.partitions.size();
    for (std::size_t i = 0; i < mbr.partitions.size(); ++i)
      if (mbr.partitions[i].start * 512 == at) holder = i;
    ASSERT_LT(holder, mbr.partitions.size()) << element << " names no partition: " << at;
    const fs::path part = dir_ / ("holder" + std::to_string(holder) + ".part");
    velmor_test::extract_range(r.image, at, mbr.partitions[holder].size * 512, part);
    EXPECT_EQ(sh("ntfscat " + quoted(part) + " /Windows/System32/winload.exe", &out), 0)
        << element << " names partition " << holder + 1;
    EXPECT_EQ(out, "MZ loader");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"11000001", "21000001"})) << out;
  // The target's customized id, 40 sectors before the end.
  const std::uint64_t at = (fs::file_size(r.image) / 512 - 40) * 512 + 496;
  ASSERT_EQ(sh("xxd -p -s " + std::to_string(at) + " -l 16 " + quoted(r.image), &out), 0);
  EXPECT_EQ(out, "1c3a9e0b2f5d6a4e9c8b7a6d5e4f3c2b\n");
  // The converted system starts its agent service.
  ASSERT_EQ(sh("ntfscat " + quoted(dir_ / "ntfs.part") + " /Windows/System32/config/SYSTEM > " +
               quoted(dir_ / "SYSTEM.out")),
            0);
  EXPECT_EQ(velmor_test::hivexget(dir_ / "SYSTEM.out", "\\ControlSet001\\Services\\VelmorAgent", "ImagePath"),
            "%SystemRoot%\\agent\\agent.exe");

  // The command line of the built server gives the GPT back as it was.
  job.reset();
  platform::registry_store::close_all();
  const pid_t back = velmor_test::spawn({(dir_ / "server").string(), "--number", "2", "--style", "gpt"},
                                        dir_ / "gpt.txt", machine());
  ASSERT_EQ(velmor_test::wait_exit(back, std::chrono::seconds(240)), 0)
      << read_file(dir_ / "gpt.txt") << read_file(dir_ / "logs" / "server.log");
  EXPECT_EQ(sh("sgdisk -v " + quoted(r.image), &out), 0) << out;
  EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
  const auto after = velmor_test::read_sfdisk_json(r.image);
  EXPECT_EQ(after.label, "gpt");
  EXPECT_EQ(after.id, before.id);
  ASSERT_EQ(after.partitions.size(), before.partitions.size());
  for (std::size_t i = 0; i < after.partitions.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after.partitions[i].start, before.partitions[i].start);
    EXPECT_EQ(after.partitions[i].size, before.partitions[i].size);
    EXPECT_EQ(after.partitions[i].uuid, before.partitions[i].uuid);
    EXPECT_EQ(after.partitions[i].type, before.partitions[i].type);
    EXPECT_EQ(after.partitions[i].name, before.partitions[i].name);
    EXPECT_EQ(after.partitions[i].attrs, before.partitions[i].attrs);
  }
  EXPECT_EQ(sh("sgdisk -i 3 " + quoted(r.image), &out), 0);
  EXPECT_NE(out.find("Partition unique GUID: "), std::string::npos) << out;
}

}  // namespace
