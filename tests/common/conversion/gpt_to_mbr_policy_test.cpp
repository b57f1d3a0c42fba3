// When the Windows converter changes the system disk's partition style: the
// job's wish, the target's firmware, SkipGPTtoMBR, Windows PE with the
// machine's own firmware, the 2 TiB bound and the target's customized id.
#include <gtest/gtest.h>

#include <fstream>

#include "common/conversion/disk_convert.hpp"
#include "common/conversion/hybrid_mbr.hpp"
#include "common/services/program_start.hpp"
#include "platform/errors.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "bootable_replica.hpp"
#include "tessel/common/fake_time.hpp"
#include "tessel/common/log_capture.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/storage/storage.hpp"
#include "test_support.hpp"

using namespace conversion;
namespace quill = cloud::quill;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t mib = 1ull << 20;

// A job double that keeps facts in memory and is never interrupted. Its overrides only record or
// store, so a test sees exactly what the converter reported.
struct fake_job : conversion_job {
  std::vector<std::string> messages;
  system_facts facts;
  bool is_interrupted() const override { return false; }
  // The substitution arguments are dropped and the type is put in front, so expectations compare
  // the raw format text, as in "1 Please confirm that ...".
  void record_message(std::int32_t type, const std::string& format, const std::vector<std::string>&) override {
    messages.push_back(std::to_string(type) + " " + format);
  }
  system_facts get_system_facts() const override { return facts; }
  void set_system_facts(const system_facts& f) override { facts = f; }
  void save_recovery_status() override {}
};

// Answers no_disk for whatever id it is given, so no target disk is resolved through this
// interface.
struct no_disks : conversion_disks {
  std::uint32_t get_target_disk_number(const std::string&) const override { return no_disk; }
};

// The converter with the system disk its locate step would have found.
struct located_converter : windows_disk_convert {
  // disk_convert is a virtual base, so this most derived class has to construct it itself; the
  // initializer inside windows_disk_convert is ignored here.
  located_converter(conversion_job& job, const detail_type& detail, conversion_disks& disks, std::uint32_t n)
      : disk_convert(job, detail, disks), windows_disk_convert(job, detail, disks) {
    storage = tessel::windows::storage::get(L"", L"", L"");
    // Number and id must name the same disk: for n = 2 they are 2 and "disk-2", and the tests use
    // that id as the key into lun_mapping.
    system_disk_number = static_cast<std::int32_t>(n);
    system_disk_id = "disk-" + std::to_string(n);
  }
};

std::string sfdisk_label(const fs::path& image) { return velmor_test::read_sfdisk_json(image).label; }

class gpt_to_mbr_policy_test : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = root_.path() / "machine";
    platform::set_machine_root(machine_);
    fs::create_directories(machine_ / "Windows" / "System32");
    fs::copy_file(CHKDSK_PATH, machine_ / "Windows" / "System32" / "chkdsk.exe");
    cloud::quill::install_storage_back_ends();
  }
  // The probe, the open registry stores and the machine root are set through free functions and
  // outlast the fixture object, so they are put back here or the next test would inherit them.
  void TearDown() override {
    tessel::windows::set_winpe_key_probe(nullptr);
    platform::registry_store::close_all();
    platform::set_machine_root({});
  }
  // The probe's status code stands for whether the Windows PE key exists: ERROR_SUCCESS means
  // inside PE, ERROR_FILE_NOT_FOUND outside. The flag is captured by value because the probe runs
  // after this function has returned.
  void in_winpe(bool on) {
    tessel::windows::set_winpe_key_probe(
        [on] { return static_cast<long>(on ? platform::ERROR_SUCCESS : platform::ERROR_FILE_NOT_FOUND); });
  }
  // Loads the profile, changes one field and saves it, so its other settings survive. A failed
  // ASSERT leaves only this helper; the calling test carries on with the failure recorded.
  void firmware(bool uefi) {
    platform::host_profile p = platform::load_host_profile();
    p.uefi = uefi;
    ASSERT_TRUE(platform::save_host_profile(p));
  }
  // Declared first, so it is destroyed last, after com_ and the doubles below.
  velmor_test::temp_dir root_{"gptpolicy"};
  fs::path machine_;
  tessel::windows::com_init com_;
  fake_job job_;
  no_disks disks_;
};

TEST_F(gpt_to_mbr_policy_test, firmware_variables_answer_by_the_machines_firmware) {
  // This host starts through a legacy BIOS (no /sys/firmware/efi) unless
  // the machine profile says UEFI.
  ASSERT_FALSE(fs::exists("/sys/firmware/efi"));
  // The call returns 0 under either firmware, so only the last error tells them apart:
  // ERROR_INVALID_FUNCTION for legacy BIOS, ERROR_ENVVAR_NOT_FOUND for UEFI. GetLastError must
  // therefore directly follow the call.
  EXPECT_EQ(platform::GetFirmwareEnvironmentVariableA("", "{00000000-0000-0000-0000-000000000000}", nullptr, 0), 0u);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_FUNCTION);
  firmware(true);
  EXPECT_EQ(platform::GetFirmwareEnvironmentVariableA("", "{00000000-0000-0000-0000-000000000000}", nullptr, 0), 0u);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_ENVVAR_NOT_FOUND);
  // Going back to BIOS shows that the answer follows the saved profile at each call and is not
  // kept from the UEFI call before.
  firmware(false);
  platform::GetFirmwareEnvironmentVariableA("", "{00000000-0000-0000-0000-000000000000}", nullptr, 0);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_FUNCTION);
}

// The cases that leave the disk as it is and succeed.
TEST_F(gpt_to_mbr_policy_test, cases_that_leave_the_disk_alone) {
  const fs::path image = root_.path() / "gpt.img";
  velmor_test::make_gpt_image(image, 32 * mib, "-n1:2048:+4M -t1:EF00 -n2:0:+8M -t2:0700");
  velmor_test::add_image_disk(1, image);
  // The whole image is kept, so a single changed byte anywhere fails a row. Rows can share disk 1
  // because none of them may write to it.
  const std::string before = velmor_test::read_file(image);
  struct row {
    const char* what;
    bool winpe, uefi;
    quill::detect_type::type detect;
    quill::firmware_type::type target_firmware;
    bool wanted;
    std::function<void()> registry;
    // The log text that tells which exit was taken; the return value is true for every row and
    // cannot show it.
    const wchar_t* line;
  };
  // Returns a closure, so the value is written when its row runs and not while the table is built.
  // The generic parameter lets one helper store both a number and a text.
  auto skip = [](auto value) {
    return [value] {
      tessel::windows::registry key(tessel::windows::registry::create);
      ASSERT_TRUE(key.open(L"Software\\Orvane"));
      key[L"SkipGPTtoMBR"] = value;
    };
  };
  // Four rows ask for the conversion and are still stopped: by the target's EFI firmware, by
  // SkipGPTtoMBR as number or text, or by Windows PE on a UEFI machine.
  const row rows[] = {
      {"vmware target on UEFI", false, false, quill::detect_type::VMWARE_VADP, quill::firmware_type::FIRMWARE_EFI, true,
       {}, L"UEFI Mode"},
      {"vmware target on BIOS, not asked", false, false, quill::detect_type::VMWARE_VADP,
       quill::firmware_type::FIRMWARE_BIOS, false, {}, L"Exit GPT to MBR"},
      {"not asked", false, false, quill::detect_type::LOCAL_DISK, quill::firmware_type::FIRMWARE_BIOS, false, {},
       L"Exit GPT to MBR"},
      {"skipped by a number", false, false, quill::detect_type::LOCAL_DISK, quill::firmware_type::FIRMWARE_BIOS, true,
       skip(platform::DWORD{1}), L"Exit GPT to MBR"},
      {"skipped by a text", false, false, quill::detect_type::LOCAL_DISK, quill::firmware_type::FIRMWARE_BIOS, true,
       skip(std::wstring(L"1")), L"Exit GPT to MBR"},
      {"Windows PE on UEFI with a GPT disk", true, true, quill::detect_type::LOCAL_DISK,
       quill::firmware_type::FIRMWARE_BIOS, true, {}, L"UEFI Mode"},
  };
  for (const auto& r : rows) {
    in_winpe(r.winpe);
    firmware(r.uefi);
    if (r.registry) r.registry();
    quill::recovery_job_create_detail d;
    d.detect_type = r.detect;
    d.options.vmware.firmware = r.target_firmware;
    d.gpt_to_mbr = r.wanted;
    located_converter c(job_, d, disks_, 1);
    velmor_test::log_capture log(2);
    EXPECT_TRUE(c.gpt_to_mbr_policy()) << r.what;
    EXPECT_TRUE(log.contains(r.line)) << r.what;
    EXPECT_TRUE(velmor_test::read_file(image) == before) << r.what;
    // job_ is shared by the rows, so a message from one row would also fail the rows after it.
    EXPECT_TRUE(job_.messages.empty()) << r.what;
    platform::registry_store::close_all();
    tessel::windows::registry key(tessel::windows::registry::create);
    // Sets the skip value back to 0, or the row after "skipped by a text" would start with that
    // "1" still stored.
    if (key.open(L"Software\\Orvane")) key[L"SkipGPTtoMBR"] = platform::DWORD{0};
  }
}

// Inside Windows PE the machine's own firmware decides: a legacy BIOS
// converts even unasked and the target's customized id is written; UEFI
// with an MBR disk that cannot go back asks for a confirmation.
TEST_F(gpt_to_mbr_policy_test, windows_pe_follows_the_machines_firmware) {
  in_winpe(true);
  firmware(true);
  const fs::path mbr = root_.path() / "mbr.img";
  velmor_test::make_mbr_image(mbr, 16 * mib, "label: dos\nstart=2048, type=7, bootable\n");
  velmor_test::add_image_disk(1, mbr);
  quill::recovery_job_create_detail d;
  d.detect_type = quill::detect_type::LOCAL_DISK;
  // Stays false for the whole test, so both conversions below happen without the job asking.
  d.gpt_to_mbr = false;
  {
    located_converter c(job_, d, disks_, 1);
    velmor_test::log_capture log(2);
    EXPECT_TRUE(c.gpt_to_mbr_policy());
    EXPECT_TRUE(log.contains(L"UEFI Mode"));
  }
  EXPECT_EQ(job_.messages,
            std::vector<std::string>{"1 Please confirm that the source machine's MBR disk is booted by UEFI BIOS."});
  platform::registry_store::close_all();
  tessel::windows::registry key(tessel::windows::registry::read_only);
  ASSERT_TRUE(key.open(L"Software\\Orvane"));
  EXPECT_EQ(key[L"MBROnUEFIBIOS"].to_dword(), 1u);
  EXPECT_TRUE(key[L"MBROnUEFIBIOS"].is_dword());
  // Cleared so that the empty check after the BIOS conversion does not see the confirmation
  // request.
  job_.messages.clear();

  firmware(false);
  auto r = velmor_test::make_bootable_gpt_replica(root_.path(), 2);
  const std::string id = "0b9e3a1c-5d2f-4e6a-9c8b-7a6d5e4f3c2b";
  d.lun_mapping["disk-2"] = "{\"customized_id\":\"" + id + "\"}";
  velmor_test::fake_time time;
  velmor_test::clock_driver driver(time);
  {
    located_converter c(job_, d, disks_, 2);
    // Must come before the policy: it locates the system in the context, whose boot_disk the
    // conversion works on and the unmount below names.
    ASSERT_TRUE(c.get_context().find_system(2));
    velmor_test::log_capture log(2);
    EXPECT_TRUE(c.gpt_to_mbr_policy());
    EXPECT_TRUE(log.contains(L"Legacy BIOS Mode"));
    EXPECT_TRUE(log.contains(L"Created hybrid MBR."));
    EXPECT_TRUE(job_.messages.empty());
    // The volumes are released before sfdisk and xxd read the image from outside.
    c.get_context().unmount_disk_volumes(c.get_context().boot_disk);
  }
  EXPECT_EQ(sfdisk_label(r.image), "dos");
  // The id in its in-memory layout, read by another process.
  const std::uint64_t at = (fs::file_size(r.image) / 512 - 40) * 512 + 496;
  std::string out;
  // The id fills the last 16 bytes of its sector (496 + 16 = 512). That sector is the 40th from
  // the end, ahead of the 33 sectors a backup GPT takes.
  ASSERT_EQ(velmor_test::sh("xxd -p -s " + std::to_string(at) + " -l 16 " + velmor_test::quoted(r.image), &out), 0);
  // The first three GUID fields are little-endian, so 0b9e3a1c reads 1c3a9e0b, 5d2f reads 2f5d and
  // 4e6a reads 6a4e; the last eight bytes keep their order.
  EXPECT_EQ(out, "1c3a9e0b2f5d6a4e9c8b7a6d5e4f3c2b\n");

  // A job of another source kind is converted the same, but its target's
  // sectors are not the local disk's to mark: the identity is not written.
  auto other = velmor_test::make_bootable_gpt_replica(root_.path(), 3);
  const std::uint64_t other_at = (fs::file_size(other.image) / 512 - 40) * 512 + 496;
  d.detect_type = quill::detect_type::VMWARE_VADP;
  // The same id under this disk's own key, so a missing entry cannot be why nothing is written;
  // the source kind is what differs.
  d.lun_mapping = {{"disk-3", "{\"customized_id\":\"" + id + "\"}"}};
  {
    located_converter c(job_, d, disks_, 3);
    ASSERT_TRUE(c.get_context().find_system(3));
    EXPECT_TRUE(c.gpt_to_mbr_policy());
    c.get_context().unmount_disk_volumes(c.get_context().boot_disk);
  }
  EXPECT_EQ(sfdisk_label(other.image), "dos");
  ASSERT_EQ(velmor_test::sh("xxd -p -s " + std::to_string(other_at) + " -l 16 " + velmor_test::quoted(other.image), &out), 0);
  EXPECT_EQ(out, "00000000000000000000000000000000\n");
}

TEST_F(gpt_to_mbr_policy_test, partitions_past_two_tebibytes_are_refused) {
  in_winpe(false);
  const fs::path image = root_.path() / "big.img";
  // Partition 2 covers 8192 sectors (4 MiB) and its last sector is 2^32 - 1, so it ends exactly at
  // 2 TiB. The extra 64 MiB leaves room behind it for the backup GPT.
  velmor_test::make_gpt_image(image, mbr_addressable_end + 64 * mib,
                              "-n1:2048:+4M -t1:EF00 -n2:4294959104:4294967295 -t2:0700");
  velmor_test::add_image_disk(3, image);
  quill::recovery_job_create_detail d;
  d.gpt_to_mbr = true;
  // find_system is not called: the refusal is reached without a located boot disk.
  located_converter c(job_, d, disks_, 3);
  velmor_test::log_capture log(2);
  EXPECT_FALSE(c.gpt_to_mbr_policy());
  // The log line names the disk id, while the job's message below leaves it out.
  EXPECT_TRUE(log.contains(L"Unable to convert disk from GPT to MBR because disk(disk-3) size exceeds 2TB."));
  EXPECT_EQ(job_.messages,
            std::vector<std::string>{"1 Unable to convert disk from GPT to MBR because disk size exceeds 2TB."});
  EXPECT_EQ(sfdisk_label(image), "gpt");
}

}  // namespace
