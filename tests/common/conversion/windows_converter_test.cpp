// The Windows converter from the factory, as the recovery job drives it:
// locate finds the system on the job's disk, convert turns the GPT replica
// into a hybrid MBR disk for an OpenStack target, converts the system,
// writes the target's customized id and reports the system's facts.
#include <gtest/gtest.h>

#include <optional>

#include "boot_store_texts.hpp"
#include "bootable_replica.hpp"
#include "common/conversion/disk_convert.hpp"
#include "common/conversion/partition_tables.hpp"
#include "common/conversion/windows_emulator.hpp"
#include "conversion_run.hpp"
#include "tessel/windows/registry.hpp"
#include "common/services/program_start.hpp"
#include "injection_fixture.hpp"
#include "tessel/common/fake_time.hpp"
#include "tessel/common/log_capture.hpp"
#include "tessel/windows/com_init.hpp"

using namespace conversion;
using namespace conversion_test;
namespace quill = cloud::quill;

namespace {

struct recorded_job : conversion_job {
  std::vector<std::string> messages;
  system_facts facts;
  int saves = 0;
  bool is_interrupted() const override { return false; }
  void record_message(std::int32_t type, const std::string& format, const std::vector<std::string>&) override {
    messages.push_back(std::to_string(type) + " " + format);
  }
  system_facts get_system_facts() const override { return facts; }
  void set_system_facts(const system_facts& f) override { facts = f; }
  void save_recovery_status() override { ++saves; }
};

class windows_converter : public injection {
 protected:
  void SetUp() override {
    injection::SetUp();
    tessel::windows::set_winpe_key_probe([] { return static_cast<long>(platform::ERROR_FILE_NOT_FOUND); });
    fs::copy_file(CHKDSK_PATH, platform::system_folder() / "chkdsk.exe");
    platform::set_program_folder(root_ / "program");
    write_driver_tree(root_ / "program");
    cloud::quill::install_storage_back_ends();
  }
  void TearDown() override {
    platform::set_program_folder({});
    injection::TearDown();
  }
  tessel::windows::com_init com_;
};

TEST_F(windows_converter, a_gpt_replica_converted_directly_for_a_bios_target) {
  auto r = velmor_test::make_windows_gpt_replica(root_.path(), 2);
  // The sector of the customized id refuses its first write: the id is
  // written again after a pause.
  const std::uint64_t id_sector = (fs::file_size(r.image) / 512 - 40) * 512;
  {
    auto entry = platform::disks::find_disk(2);
    ASSERT_TRUE(entry);
    entry->refused_write_offset = id_sector;
    entry->refused_writes = 1;
    ASSERT_TRUE(platform::disks::save_disk(*entry));
  }
  // A disk without a system comes first and goes back offline.
  velmor_test::make_mbr_image(root_ / "data.img", 16ull << 20, "label: dos\nstart=2048, type=7\n");
  velmor_test::add_image_disk(1, root_ / "data.img");
  const auto old_table = velmor_test::read_sfdisk_json(r.image);

  quill::recovery_job_create_detail d;
  d.os_type = quill::os_type::WINDOWS_OS;
  d.detect_type = quill::detect_type::LOCAL_DISK;
  d.target = quill::target_type::OPENSTACK;
  d.gpt_to_mbr = true;
  d.disks = {"disk-a", "disk-b"};
  d.lun_mapping["disk-a"] = "{}";
  d.lun_mapping["disk-b"] = "{\"customized_id\":\"0b9e3a1c-5d2f-4e6a-9c8b-7a6d5e4f3c2b\"}";
  recorded_job job;
  job_disks disks;
  disks.numbers = {{"disk-a", 1}, {"disk-b", 2}};
  velmor_test::fake_time time;
  velmor_test::clock_driver driver(time);
  {
    auto c = disk_convert::create(job, d, disks);
    ASSERT_TRUE(c);
    velmor_test::log_capture log(2);
    ASSERT_TRUE(c->locate());
    EXPECT_TRUE(log.contains(L"System information is not found on disk (disk-a)"));
    EXPECT_EQ(job.saves, 1);
    EXPECT_TRUE(platform::disks::find_disk(1)->offline);
    EXPECT_EQ(c->get_system_disk_id(), "disk-b");
    EXPECT_EQ(job.facts.boot, "disk-b");
    ASSERT_TRUE(c->convert());
    EXPECT_TRUE(log.contains(L"Windows system disk (disk-b) conversion completed."));
    EXPECT_TRUE(log.contains(L"offset=" + std::to_wstring(id_sector)));
  }
  EXPECT_EQ(platform::disks::find_disk(2)->refused_writes, 0u);
  EXPECT_EQ(job.messages, std::vector<std::string>{"0 Initiating system conversion process."});
  EXPECT_EQ(job.facts.platform, "Windows Server 2012 R2");
  EXPECT_EQ(job.facts.arch, "amd64");
  EXPECT_EQ(job.facts.name, "SRV12");
  EXPECT_TRUE(platform::disks::find_disk(2)->offline);

  // Read back by other processes: the hybrid MBR at the old offsets, the
  // customized id, and the file systems intact.
  const auto table = velmor_test::read_sfdisk_json(r.image);
  EXPECT_EQ(table.label, "dos");
  ASSERT_EQ(table.partitions.size(), 4u);
  const char* types[] = {"b", "fb", "7", "fb"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(table.partitions[i].start, old_table.partitions[i].start) << i;
    EXPECT_EQ(table.partitions[i].size, old_table.partitions[i].size) << i;
    EXPECT_EQ(table.partitions[i].type, types[i]) << i;
  }
  std::string out;
  EXPECT_EQ(velmor_test::sh("wipefs --no-act -O TYPE -n " + velmor_test::quoted(r.image), &out), 0);
  EXPECT_EQ(out, "TYPE\ndos\n");
  ASSERT_EQ(velmor_test::sh("xxd -p -s " + std::to_string(id_sector + 496) + " -l 16 " + velmor_test::quoted(r.image), &out), 0);
  EXPECT_EQ(out, "1c3a9e0b2f5d6a4e9c8b7a6d5e4f3c2b\n");
  velmor_test::extract_range(r.image, r.esp_offset, r.esp_length, root_ / "esp.part");
  EXPECT_EQ(velmor_test::sh("fsck.fat -n " + velmor_test::quoted(root_ / "esp.part"), &out), 0) << out;
  velmor_test::extract_range(r.image, r.ntfs_offset, r.ntfs_length, root_ / "ntfs.part");
  EXPECT_EQ(velmor_test::sh("ntfsfix -n " + velmor_test::quoted(root_ / "ntfs.part"), &out), 0) << out;
  // The offline system now starts in safe mode with the agent service.
  ASSERT_EQ(velmor_test::sh("ntfscat " + velmor_test::quoted(root_ / "ntfs.part") +
                                " /Windows/System32/config/SYSTEM > " + velmor_test::quoted(root_ / "SYSTEM.out")),
            0);
  EXPECT_EQ(velmor_test::hivexget(root_ / "SYSTEM.out", "\\ControlSet001\\Services\\VelmorAgent", "ImagePath"),
            "%SystemRoot%\\agent\\agent.exe");
}

// In Windows PE the default entry may name a Windows partition of another
// disk: the boot files on disk 1, Windows on disk 2, each disk with an MBR
// signature of its own (the entry names disk 2's). Both disks are converted
// and taken offline, and neither signature changes: the boot disk never
// takes the other disk's, which would give two disks of the machine one
// signature.
TEST_F(windows_converter, in_windows_pe_windows_on_a_second_mbr_disk_leaves_both_signatures_as_they_are) {
  constexpr std::uint64_t mib = velmor_test::replica_mib;
  const std::uint32_t windows_signature = 0x57494e44;
  auto volume_of = [](platform::DWORD n) {
    std::wstring name;
    for (const auto& v : platform::disks::list_volumes())
      if (v.disk_number == n) name = v.name;
    return name;
  };
  // Disk 2: Windows alone, at 2 MiB.
  const fs::path windows_image = root_ / "windows.img";
  velmor_test::make_mbr_image(windows_image, 48 * mib, "label: dos\nlabel-id: 0x57494e44\nstart=4096, type=7\n");
  velmor_test::format_range(windows_image, 2 * mib, 46 * mib, "mkntfs -q -F -Q {}");
  velmor_test::add_image_disk(2, windows_image);
  const auto texts = server_2012r2();
  velmor_test::make_hive(root_ / "SYSTEM.w", with_parents(texts.system));
  velmor_test::make_hive(root_ / "SOFTWARE.w", with_parents(texts.software));
  velmor_test::make_hive(root_ / "SECURITY.w", "[\\Policy]\n\n");
  velmor_test::put_ntfs_files(volume_of(2),
                              {{L"\\Windows\\System32\\config\\SYSTEM", file_text(root_ / "SYSTEM.w")},
                               {L"\\Windows\\System32\\config\\SOFTWARE", file_text(root_ / "SOFTWARE.w")},
                               {L"\\Windows\\System32\\config\\SECURITY", file_text(root_ / "SECURITY.w")},
                               {L"\\Windows\\System32\\winload.exe", "MZ loader"},
                               {L"\\Windows\\System32\\NTOSKRNL.EXE", kernel_image(0x8664)}},
                              {L"\\Windows", L"\\Windows\\System32", L"\\Windows\\System32\\config",
                               L"\\Windows\\System32\\drivers"});
  // Disk 1: the boot files, the store's default entry on disk 2.
  const fs::path boot_image = root_ / "boot.img";
  velmor_test::make_mbr_image(boot_image, 16 * mib, "label: dos\nlabel-id: 0x424f4f54\nstart=2048, type=7, bootable\n");
  velmor_test::format_range(boot_image, mib, 15 * mib, "mkntfs -q -F -Q {}");
  velmor_test::add_image_disk(1, boot_image);
  velmor_test::make_hive(root_ / "store",
                         velmor_test::store_text(velmor_test::os_device(false, {}, {}, 2 * mib, windows_signature)));
  velmor_test::put_ntfs_files(volume_of(1), {{L"\\Boot\\BCD", file_text(root_ / "store")}, {L"\\bootmgr", "boot manager"}},
                              {L"\\Boot"});

  platform::host_profile bios = platform::load_host_profile();
  bios.uefi = false;
  ASSERT_TRUE(platform::save_host_profile(bios));
  tessel::windows::set_winpe_key_probe([] { return 0L; });
  quill::recovery_job_create_detail d;
  d.os_type = quill::os_type::WINDOWS_OS;
  d.detect_type = quill::detect_type::LOCAL_DISK;
  d.target = quill::target_type::OPENSTACK;
  d.disks = {"disk-a"};
  d.lun_mapping["disk-a"] = "{}";
  recorded_job job;
  job_disks disks;
  disks.numbers = {{"disk-a", 1}};
  velmor_test::fake_time time;
  velmor_test::clock_driver driver(time);
  {
    auto c = disk_convert::create(job, d, disks);
    ASSERT_TRUE(c);
    velmor_test::log_capture log(2);
    ASSERT_TRUE(c->locate());
    ASSERT_TRUE(c->convert());
    EXPECT_TRUE(log.contains(L"Succeeded to convert the disk (1). (conversion type = openstack)"));
  }
  EXPECT_EQ(job.facts.name, "SRV12");
  EXPECT_TRUE(platform::disks::find_disk(1)->offline);
  EXPECT_TRUE(platform::disks::find_disk(2)->offline);
  // Read back by another process: each disk keeps its own signature, and
  // the Windows of disk 2 is the one converted.
  EXPECT_EQ(velmor_test::read_sfdisk_json(boot_image).id, "0x424f4f54");
  EXPECT_EQ(velmor_test::read_sfdisk_json(windows_image).id, "0x57494e44");
  velmor_test::extract_range(windows_image, 2 * mib, 46 * mib, root_ / "ntfs.part");
  ASSERT_EQ(velmor_test::sh("ntfscat " + velmor_test::quoted(root_ / "ntfs.part") +
                                " /Windows/System32/config/SYSTEM > " + velmor_test::quoted(root_ / "SYSTEM.out")),
            0);
  EXPECT_EQ(velmor_test::hivexget(root_ / "SYSTEM.out", "\\ControlSet001\\Services\\VelmorAgent", "ImagePath"),
            "%SystemRoot%\\agent\\agent.exe");
}

// In Windows PE the Windows emulator is looked for on the lettered volumes
// until one holds the emulator itself: a volume with the emulator but no
// launcher image ends the search (and the conversion then runs directly).
TEST_F(windows_converter, windows_pe_looks_for_the_emulator_until_a_volume_holds_it) {
  const std::vector<std::wstring> folders = {L"\\emulator", L"\\emulator\\qemu"};
  for (platform::DWORD n : {0u, 1u}) {
    if (n == 0) velmor_test::make_mbr_replica(root_.path(), n);
    if (n == 1) velmor_test::make_legacy_replica(root_.path(), n, "[boot loader]\n");
    std::vector<std::pair<std::wstring, std::string>> files = {{L"\\emulator\\qemu\\qemu-system-x86_64.exe", "emulator"}};
    if (n == 1) files.push_back({L"\\emulator\\windows_conv.img", "image"});
    for (const auto& v : platform::disks::list_volumes())
      if (v.disk_number == n) {
        velmor_test::put_ntfs_files(v.name, files, folders);
        ASSERT_TRUE(platform::disks::SetVolumeMountPointW(n == 0 ? L"D:\\" : L"E:\\", v.name));
      }
  }
  quill::recovery_job_create_detail d;
  d.os_type = quill::os_type::WINDOWS_OS;
  d.lun_mapping["disk-a"] = "{}";
  recorded_job job;
  job_disks disks;
  disks.numbers = {{"disk-a", 7}};
  tessel::windows::set_winpe_key_probe([] { return 0L; });
  auto c = disk_convert::create(job, d, disks);
  ASSERT_TRUE(c);
  velmor_test::log_capture log(2);
  EXPECT_FALSE(c->locate());
  EXPECT_TRUE(log.contains(L"Looking for emulator..."));
  EXPECT_TRUE(log.contains(L"Looking for emulator in volume : D:\\"));
  EXPECT_FALSE(log.contains(L"Looking for emulator in volume : E:\\"));
  EXPECT_TRUE(log.contains(L"System information is not found on disk (disk-a)"));
}

// A launcher image without its emulator: locate fails and touches nothing.
TEST_F(windows_converter, a_launcher_image_without_its_emulator_fails_untouched) {
  fs::create_directories(root_ / "program" / "emulator");
  velmor_test::write_file(root_ / "program" / "emulator" / "windows_conv.img", "image");
  velmor_test::make_mbr_image(root_ / "data.img", 16ull << 20, "label: dos\nstart=2048, type=7\n");
  velmor_test::add_image_disk(1, root_ / "data.img");
  quill::recovery_job_create_detail d;
  d.os_type = quill::os_type::WINDOWS_OS;
  d.lun_mapping["disk-a"] = "{}";
  recorded_job job;
  job_disks disks;
  disks.numbers = {{"disk-a", 1}};
  auto c = disk_convert::create(job, d, disks);
  velmor_test::log_capture log(2);
  EXPECT_FALSE(c->locate());
  EXPECT_TRUE(log.contains(L"Qemu emulater "));
  EXPECT_FALSE(platform::disks::find_disk(1)->offline);
}

// With the launcher image and its emulator the job's disks go offline for
// the emulator; a job disk that is not found here fails locate, never
// handed on under a number of no disk.
TEST_F(windows_converter, an_emulator_conversion_takes_the_jobs_disks_and_refuses_a_missing_one) {
  fs::create_directories(root_ / "program" / "emulator" / "qemu");
  velmor_test::write_file(root_ / "program" / "emulator" / "windows_conv.img", "image");
  velmor_test::write_file(root_ / "program" / "emulator" / "qemu" / "qemu-system-x86_64.exe", "emulator");
  velmor_test::make_mbr_image(root_ / "data.img", 16ull << 20, "label: dos\nstart=2048, type=7\n");
  velmor_test::add_image_disk(1, root_ / "data.img");
  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "a job disk missing" : "every job disk here");
    ASSERT_TRUE(platform::disks::set_disk_attributes(1, false, false));
    quill::recovery_job_create_detail d;
    d.os_type = quill::os_type::WINDOWS_OS;
    d.lun_mapping["disk-a"] = "{}";
    if (missing) d.lun_mapping["disk-b"] = "{}";
    recorded_job job;
    job_disks disks;
    disks.numbers = {{"disk-a", 1}};
    auto c = disk_convert::create(job, d, disks);
    velmor_test::log_capture log(2);
    EXPECT_EQ(c->locate(), !missing);
    EXPECT_EQ(log.contains(L"Unable to find target disk disk-b."), missing);
    EXPECT_TRUE(platform::disks::find_disk(1)->offline);
  }
}

// Of the job's disks handed to the emulator, the first (in key order) that
// carries a boot partition is recorded as the boot disk; a later one does
// not replace it.
TEST_F(windows_converter, an_emulator_conversion_records_the_first_boot_disk) {
  fs::create_directories(root_ / "program" / "emulator" / "qemu");
  velmor_test::write_file(root_ / "program" / "emulator" / "windows_conv.img", "image");
  velmor_test::write_file(root_ / "program" / "emulator" / "qemu" / "qemu-system-x86_64.exe", "emulator");
  velmor_test::make_mbr_image(root_ / "data.img", 16ull << 20, "label: dos\nstart=2048, type=7\n");
  for (const char* boot : {"boot1.img", "boot2.img"})
    velmor_test::make_mbr_image(root_ / boot, 16ull << 20, "label: dos\nstart=2048, type=7, bootable\n");
  velmor_test::add_image_disk(1, root_ / "data.img");
  velmor_test::add_image_disk(2, root_ / "boot1.img");
  velmor_test::add_image_disk(3, root_ / "boot2.img");
  struct row {
    const char* what;
    std::map<std::string, std::uint32_t> numbers;
    std::string boot;
  } rows[] = {
      {"a data disk, then two boot disks", {{"disk-a", 1}, {"disk-b", 2}, {"disk-c", 3}}, "disk-b"},
      {"two boot disks, then a data disk", {{"disk-a", 3}, {"disk-b", 2}, {"disk-c", 1}}, "disk-a"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    quill::recovery_job_create_detail d;
    d.os_type = quill::os_type::WINDOWS_OS;
    job_disks disks;
    for (const auto& [key, n] : r.numbers) {
      ASSERT_TRUE(platform::disks::set_disk_attributes(n, false, false));
      d.lun_mapping[key] = "{}";
      disks.numbers[key] = n;
    }
    recorded_job job;
    auto c = disk_convert::create(job, d, disks);
    ASSERT_TRUE(c->locate());
    EXPECT_EQ(job.facts.boot, r.boot);
  }
}

}  // namespace

namespace {

// The emulator's command line against its exact text: memory from the
// registry, the CPU model from the file beside the program, the disks in
// identity order, the service port forwarded from the loopback only.
TEST_F(windows_converter, the_emulator_command_line) {
  struct memory_row {
    std::optional<platform::DWORD> value;
    std::uint32_t mb;
  };
  for (const auto& r : {memory_row{std::nullopt, 512}, memory_row{511, 512}, memory_row{512, 512},
                        memory_row{513, 640}, memory_row{2000, 2048}, memory_row{2048, 2048}}) {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    if (r.value) key[L"MemorySize"] = *r.value;
    EXPECT_EQ(emulator_memory_mb(), r.mb) << (r.value ? *r.value : 0);
  }
  EXPECT_EQ(emulator_cpu_option(), L"");
  velmor_test::write_file(root_ / "program" / "cpu_module", "Haswell,+vmx ");
  EXPECT_EQ(emulator_cpu_option(), L"-cpu Haswell,+vmx ");

  const std::wstring tail =
      L" -smp 4,cores=2,threads=2 -nographic -net nic,macaddr=ba:be:00:fa:ce:01,model=virtio -net "
      L"user,hostfwd=tcp:127.0.0.1:20007-:20007 -boot once=c -m 640 -name WindowsRecovery -device "
      L"virtio-scsi-pci,id=scsi -device scsi-hd,drive=hd0 -drive "
      L"if=none,id=hd0,file=\"C:\\emu\\windows_conv.img\",index=0,media=disk,snapshot=on";
  EXPECT_EQ(windows_emulator_command_line(L"C:\\emu\\qemu\\qemu-system-x86_64.exe", L"", 640,
                                          L"C:\\emu\\windows_conv.img", {}, false),
            L"C:\\emu\\qemu\\qemu-system-x86_64.exe " + tail);  // two blanks without a CPU model
  EXPECT_EQ(windows_emulator_command_line(L"C:\\Program Files\\emu\\qemu.exe", L"-cpu host", 640,
                                          L"C:\\emu\\windows_conv.img", {{"disk-b", 4}, {"disk-a", 7}}, true),
            L"\"C:\\Program Files\\emu\\qemu.exe\" -cpu host" + tail +
                L" -enable-hax -device scsi-hd,drive=hd1 -drive "
                L"if=none,id=hd1,file=\"\\\\.\\PhysicalDrive7\",index=1,media=disk,snapshot=off,format=raw -device "
                L"scsi-hd,drive=hd2 -drive "
                L"if=none,id=hd2,file=\"\\\\.\\PhysicalDrive4\",index=2,media=disk,snapshot=off,format=raw");
}

}  // namespace
