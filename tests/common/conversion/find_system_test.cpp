// Finding the system on replicas written to target disks of the disk table
// (GPT and MBR, made by the Debian tools): the disk brought online and
// writable, the boot partition mounted, the store restored from its backup,
// the default entry resolved to the Windows volume, the head kept, and the
// repairs that follow; nothing mounted is left behind. Edge cases of the
// search on the fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/conversion/boot_records.hpp"
#include "common/conversion/conversion_context.hpp"
#include "common/conversion/partition_tables.hpp"
#include "common/conversion/uefi_system_partition.hpp"
#include "common/offline_edit/bcd_edit.hpp"
#include "adapter_host.hpp"
#include "boot_store_texts.hpp"
#include "driver_package.hpp"
#include "common/services/program_start.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/disks/volume_files.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/wmi/repository.hpp"
#include "replica_disks.hpp"
#include "tessel/common/fake_time.hpp"
#include "tessel/common/log_capture.hpp"
#include "tessel/windows/com_init.hpp"
#include "test_support.hpp"

using namespace conversion;
namespace pd = platform::disks;
namespace fs = std::filesystem;
using velmor_test::sh;

namespace {

using velmor_test::hex_bytes;
using velmor_test::os_device;
using velmor_test::sgdisk_field;
using velmor_test::store_text;
using velmor_test::wide;

// The byte range as a file of its own, checked read-only by the tool.
void extract_and_check(const fs::path& image, std::uint64_t offset, std::uint64_t length, const std::string& tool) {
  const fs::path part = image.string() + ".check";
  std::string out;
  ASSERT_EQ(sh("dd if=" + velmor_test::quoted(image) + " of=" + velmor_test::quoted(part) + " bs=512 skip=" + std::to_string(offset / 512) +
                   " count=" + std::to_string(length / 512) + " status=none conv=sparse"),
            0);
  EXPECT_EQ(sh(tool + " " + velmor_test::quoted(part), &out), 0) << tool << "\n" << out;
  fs::remove(part);
}

class find_system_test : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = root_.path() / "machine";
    platform::set_machine_root(machine_);
    fs::create_directories(machine_ / "Windows" / "System32");
    fs::copy_file(CHKDSK_PATH, machine_ / "Windows" / "System32" / "chkdsk.exe");
    cloud::quill::install_storage_back_ends();
  }
  void TearDown() override {
    platform::registry_store::close_all();
    platform::wmi::repository::reset();
    platform::set_program_folder({});
    platform::set_machine_root({});
  }
  std::wstring volume_at(platform::DWORD disk, std::uint64_t offset) {
    for (const auto& v : pd::list_volumes())
      if (v.disk_number == disk && v.offset == offset) return v.name;
    return {};
  }
  std::wstring volume_of_root(const std::wstring& root) {
    std::wstring name;
    return pd::GetVolumeNameForVolumeMountPointW(root, name) ? name : std::wstring();
  }
  // find_system with its pauses counted; the clock driver moves time.
  bool find(conversion_context& c, std::uint32_t n, velmor_test::fake_time& time, int* waits = nullptr) {
    const auto before = time.clock.waits_started();
    const bool found = c.find_system(n);
    if (waits) *waits = static_cast<int>(time.clock.waits_started() - before);
    return found;
  }
  void expect_nothing_left() {
    EXPECT_EQ(pd::GetLogicalDrives(), 0u) << velmor_test::read_file(pd::disk_table_folder() / "mount_points");
    EXPECT_EQ(velmor_test::read_file(pd::disk_table_folder() / "dos_devices"), "");
  }
  void gpt_replica_found(bool through_adapter, bool wmi_refused = false);
  velmor_test::temp_dir root_{"findsys"}, keys_{"keys"};
  std::uint64_t backup_ = 0;
  fs::path machine_;
  tessel::windows::com_init com_;
};

// The GPT replica found through its store; with `through_adapter`, its ESP
// refuses a raw letter, so it is mounted from a virtual disk of the adapter
// host (whose bytes past the head are the replica's); with `wmi_refused`,
// the boot store provider is not there, so the store is held by the
// command-line editor (bcdedit). Either editor held edits the found store.
void find_system_test::gpt_replica_found(bool through_adapter, bool wmi_refused) {
  auto r = velmor_test::make_gpt_replica(root_.path(), 2, "[\\Select]\n\"Current\"=dword:00000001\n\n");
  const auto part_guid = guid_from_text(wide(sgdisk_field(r.image, 3, "Partition unique GUID")));
  std::string disk_text;
  ASSERT_EQ(sh("sgdisk -p " + velmor_test::quoted(r.image) + " | sed -n 's/^Disk identifier (GUID): //p'", &disk_text), 0);
  disk_text.pop_back();
  const auto disk_guid = guid_from_text(wide(disk_text));
  // The store only as its backup.
  velmor_test::make_hive(root_ / "store", store_text(os_device(true, part_guid, disk_guid, 0, 0)));
  const std::string esp = velmor_test::quoted(r.image.string() + "@@" + std::to_string(r.esp_offset));
  std::string out;
  ASSERT_EQ(sh("export MTOOLS_SKIP_CHECK=1; mdel -i " + esp + " ::/EFI/Microsoft/Boot/BCD && mcopy -i " + esp + " " +
                   velmor_test::quoted(root_ / "store") + " ::/EFI/Microsoft/Boot/BCD.backup",
               &out),
            0)
      << out;
  ASSERT_TRUE(pd::set_disk_attributes(2, true, true));
  const std::string head = velmor_test::read_file(r.image).substr(0, 17408);

  if (through_adapter) {
    // The adapter is installed on the way from the package beside the
    // program, whose driver (the built host) the service manager runs.
    ASSERT_TRUE(velmor_test::make_signed_catalog(keys_.path()));
    platform::set_program_folder(root_ / "program");
    velmor_test::write_adapter_package(root_ / "program" / "DRIVER", keys_.path(), "1.0.0.0", NIMBUSPORT_HOST);
    ASSERT_TRUE(velmor_test::pin_adapter_signer(keys_.path()));
    velmor_test::write_file(pd::disk_table_folder() / "esp_raw_mount_refused", "");
  }
  if (wmi_refused) {
    platform::wmi::repository::local().ns(L"root\\WMI").set_presence([] { return false; });
    fs::copy_file(BCDEDIT_PATH, machine_ / "Windows" / "System32" / "bcdedit");
  }
  velmor_test::fake_time time;
  // The host works in real time during the pauses: a second each 50 ms.
  velmor_test::clock_driver driver(time, std::chrono::milliseconds(through_adapter ? 50 : 1));
  std::unique_ptr<velmor_test::adapter_host> host;
  {
    conversion_context c;
    velmor_test::log_capture log(2);
    ASSERT_TRUE(find(c, 2, time)) << velmor_test::read_file(machine_ / "scm" / "logs" / "nimbusport.log");
    if (through_adapter) {
      host = std::make_unique<velmor_test::adapter_host>(velmor_test::adapter_host::run_by_service{}, machine_);
      ASSERT_TRUE(host->running()) << host->log();
    }
    auto disk = pd::find_disk(2);
    EXPECT_FALSE(disk->offline || disk->read_only);
    EXPECT_TRUE(log.contains(L"Restore BCD file (" + c.boot_config_path + L") from backup."));
    ASSERT_TRUE(c.boot_volume);
    auto* virtual_esp = dynamic_cast<uefi_system_partition*>(c.boot_volume.get());
    if (through_adapter) {
      ASSERT_TRUE(virtual_esp);
      const auto shown = host->shown();
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(virtual_esp->adapter_disk_number, static_cast<std::int32_t>(shown[0].number));
      // The ESP's volume is the virtual disk's first partition, at 1 MiB.
      EXPECT_EQ(volume_of_root(c.boot_volume_path), volume_at(shown[0].number, r.esp_offset));
    } else {
      EXPECT_FALSE(virtual_esp);
      EXPECT_EQ(volume_of_root(c.boot_volume_path), volume_at(2, r.esp_offset));
    }
    EXPECT_EQ(c.boot_folder_path, c.boot_volume_path + L"EFI\\Microsoft\\BOOT");
    EXPECT_EQ(volume_of_root(c.system_volume_path), volume_at(2, r.ntfs_offset));
    EXPECT_EQ(c.entry.windows_directory, L"Windows");
    EXPECT_EQ(c.entry.partition_guid, part_guid);
    EXPECT_EQ(c.entry.partition_offset, r.ntfs_offset);
    ASSERT_TRUE(c.bcd);
    EXPECT_EQ(dynamic_cast<offline_edit::bcd_edit_cli*>(c.bcd.get()) != nullptr, wmi_refused);
    EXPECT_TRUE(c.bcd->set_detect_hal_option(true));
    EXPECT_FALSE(c.uses_boot_ini);
    EXPECT_EQ(c.boot_disk_header, head);
    EXPECT_EQ(c.get_gpt_partition_offset(part_guid), static_cast<std::int64_t>(r.ntfs_offset));
    // The store's own paths, read back by hivexget from the volume.
    std::string store_bytes;
    ASSERT_EQ(platform::files::read_file(c.boot_config_path, store_bytes), 0u);
    velmor_test::write_file(root_ / "back", store_bytes);
    EXPECT_EQ(velmor_test::hivexget(root_ / "back", "\\Objects\\{e1}\\Elements\\22000002", "Element"), "\\Windows");
    EXPECT_EQ(velmor_test::hivexget(root_ / "back", "\\Objects\\{e1}\\Elements\\26000010", "Element"), "\x01");
    // bcdedit ran only for the command-line editor.
    EXPECT_EQ(velmor_test::read_file(machine_ / "logs" / "bcdedit.args").find("\t/set\t{default}\tdetecthal\tyes") !=
                  std::string::npos,
              wmi_refused);

    ASSERT_EQ(sh("dd if=/dev/urandom of=" + velmor_test::quoted(r.image) + " bs=512 count=34 conv=notrunc status=none"), 0);
    ASSERT_TRUE(c.update_gpt_header());
    EXPECT_EQ(sh("sgdisk -v " + velmor_test::quoted(r.image), &out), 0) << out;
    EXPECT_EQ(velmor_test::read_file(r.image).substr(0, 17408), head);
    c.unmount_disk_volumes(c.boot_disk);
  }
  expect_nothing_left();
  if (host) {
    EXPECT_TRUE(host->shows(0)) << host->log();
    EXPECT_EQ(host->stop(), 0) << host->log();
  }
  // The store restored on the replica itself, read back by mtools.
  ASSERT_EQ(sh("MTOOLS_SKIP_CHECK=1 mdir -b -i " + esp + " ::/EFI/Microsoft/Boot", &out), 0) << out;
  EXPECT_NE(out.find("/BCD\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("BCD.backup"), std::string::npos) << out;
  extract_and_check(r.image, r.esp_offset, r.esp_length, "fsck.fat -n");
  extract_and_check(r.image, r.ntfs_offset, r.ntfs_length, "ntfsfix -n");
}

TEST_F(find_system_test, the_gpt_replica_is_found_through_its_store) { gpt_replica_found(false); }

TEST_F(find_system_test, without_the_wmi_provider_the_store_is_held_by_bcdedit) { gpt_replica_found(false, true); }

TEST_F(find_system_test, an_esp_refusing_a_raw_letter_is_mounted_through_the_adapter) {
  const std::string missing = velmor_test::adapter_host_missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  gpt_replica_found(true);
}


TEST_F(find_system_test, the_mbr_replica_is_unhidden_found_and_repaired) {
  auto image = velmor_test::make_mbr_replica(root_.path(), 1);
  const std::uint32_t store_signature = 0x5354524f;
  velmor_test::make_hive(root_ / "store", store_text(os_device(false, {}, {}, velmor_test::replica_mib, store_signature)));
  {
    platform::DWORD error = 0;
    auto v = pd::volume_files::open_for_writing(volume_at(1, velmor_test::replica_mib), error);
    ASSERT_TRUE(v) << error;
    ASSERT_EQ(v->write_file(L"\\Boot\\BCD", velmor_test::read_file(root_ / "store")), 0u);
  }
  std::string out;
  ASSERT_EQ(sh("sfdisk -q --part-type " + velmor_test::quoted(image) + " 1 17", &out), 0) << out;
  {
    std::string bytes = velmor_test::read_file(image);
    for (int i : {447, 448, 449, 451, 452, 453}) bytes[i] = 0x11;   // CHS of another geometry
    const std::size_t boot = velmor_test::replica_mib;
    std::uint64_t sectors = 0;
    for (int i = 7; i >= 0; --i) sectors = sectors << 8 | static_cast<unsigned char>(bytes[boot + 40 + i]);
    backup_ = boot + sectors * 512;
    ASSERT_EQ(bytes.substr(backup_ + 3, 4), "NTFS");
    for (std::size_t at : {boot, backup_}) bytes[at + 24] = 32, bytes[at + 25] = 0, bytes[at + 26] = 16, bytes[at + 27] = 0;
    velmor_test::write_file(image, bytes);
  }
  velmor_test::fake_time time;
  velmor_test::clock_driver driver(time);
  {
    conversion_context c;
    ASSERT_TRUE(find(c, 1, time));
    EXPECT_EQ(velmor_test::read_sfdisk_json(image).partitions.at(0).type, "7");
    EXPECT_EQ(volume_of_root(c.boot_volume_path), volume_at(1, velmor_test::replica_mib));
    EXPECT_TRUE(c.entry.is_mbr);
    EXPECT_EQ(c.entry.mbr_signature, store_signature);
    // The partition lists its letter and its volume name: the first is used.
    EXPECT_EQ(volume_of_root(c.system_volume_path), volume_at(1, velmor_test::replica_mib));
    EXPECT_FALSE(c.system_volume);
    EXPECT_TRUE(c.bcd);

    ASSERT_TRUE(update_mbr_partition_records(1, {255, 63}));
    ASSERT_TRUE(update_boot_sector_geometry(c.boot_volume_path, {255, 63}));
    // The letters go before the signature changes the volume's name.
    c.unmount_disk_volumes(c.boot_disk);
    ASSERT_TRUE(update_mbr_signature(1, c.entry.mbr_signature));
  }
  expect_nothing_left();
  std::string py;
  ASSERT_EQ(sh("python3 -c \"import sys\nd=open(sys.argv[1],'rb').read(512)\n"
               "def chs(l):\n  c,r=divmod(l,255*63)\n  h,s=divmod(r,63)\n  return bytes([h,(s+1)|((c>>2)&0xC0),c&0xFF])\n"
               "e=d[446:462]\nf=int.from_bytes(e[8:12],'little');n=int.from_bytes(e[12:16],'little')\n"
               "print(e[1:4]==chs(f) and e[5:8]==chs(f+n-1))\" " + velmor_test::quoted(image),
               &py),
            0)
      << py;
  EXPECT_EQ(py, "True\n");
  for (std::uint64_t at : {velmor_test::replica_mib, backup_}) {
    std::string od;
    ASSERT_EQ(sh("od -An -tu2 -j " + std::to_string(at + 24) + " -N4 " + velmor_test::quoted(image), &od), 0);
    EXPECT_EQ(od.substr(od.find_first_not_of(' ')), "63   255\n") << at;
  }
  EXPECT_EQ(velmor_test::read_sfdisk_json(image).id, "0x5354524f");
  extract_and_check(image, velmor_test::replica_mib, 31 * velmor_test::replica_mib, "ntfsfix -n");
}

TEST_F(find_system_test, boot_files_that_decide_the_kind_of_system) {
  struct row {
    const char* name;
    const char* mtools;  // run on the ESP of the GPT replica; empty: the MBR replica
    const char* ntfs_file;  // written on the MBR replica's volume
    bool found;
    const wchar_t* message;
  };
  const row rows[] = {
      {"gpt without the boot manager", "mdel -i {} ::/EFI/Microsoft/Boot/bootmgr.efi", nullptr, false,
       L"Can't find the boot file ("},
      {"gpt without store and backup", "mdel -i {} ::/EFI/Microsoft/Boot/BCD", nullptr, false,
       L"Can't find the boot file ("},
      {"mbr with both a store and boot.ini", nullptr, "\\boot.ini", true, nullptr},
      {"mbr without bootmgr nor boot.ini", nullptr, "-\\bootmgr", false, L"Can't find the boot file ("},
  };
  velmor_test::fake_time time;
  velmor_test::clock_driver driver(time);
  platform::DWORD n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ++n;
    if (r.mtools) {
      auto g = velmor_test::make_gpt_replica(root_.path(), n, "[\\Select]\n\n");
      std::string cmd = std::string("export MTOOLS_SKIP_CHECK=1; ") + r.mtools, out;
      cmd.replace(cmd.find("{}"), 2, velmor_test::quoted(g.image.string() + "@@" + std::to_string(g.esp_offset)));
      ASSERT_EQ(sh(cmd, &out), 0) << out;
    } else {
      velmor_test::make_mbr_replica(root_.path(), n);
      velmor_test::make_hive(root_ / "store", store_text(os_device(false, {}, {}, velmor_test::replica_mib, 1)));
      platform::DWORD error = 0;
      auto v = pd::volume_files::open_for_writing(volume_at(n, velmor_test::replica_mib), error);
      ASSERT_TRUE(v) << error;
      ASSERT_EQ(v->write_file(L"\\Boot\\BCD", velmor_test::read_file(root_ / "store")), 0u);
      std::wstring file = wide(r.ntfs_file);
      if (file[0] == L'-') {
        ASSERT_EQ(v->remove(file.substr(1)), 0u);
      } else {
        ASSERT_EQ(v->write_file(file, "[boot loader]\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"), 0u);
        ASSERT_EQ(v->write_file(L"\\ntldr", "NTLDR"), 0u);
      }
    }
    velmor_test::log_capture log(2);
    conversion_context c;
    EXPECT_EQ(find(c, n, time), r.found);
    if (r.message) {
      EXPECT_TRUE(log.contains(r.message));
    }
    if (r.found) {
      EXPECT_FALSE(c.uses_boot_ini);
      EXPECT_TRUE(c.bcd);
    }
    if (c.boot_disk) c.unmount_disk_volumes(c.boot_disk);
    // The MBR replicas share their signature, so their volumes their names.
    ASSERT_TRUE(pd::remove_disk(n));
  }
}

TEST_F(find_system_test, a_later_disk_starts_from_nothing_an_earlier_one_left) {
  velmor_test::make_legacy_replica(root_.path(), 0, "[boot loader]\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n");
  // The Windows folder boot.ini names.
  {
    platform::DWORD error = 0;
    auto v = pd::volume_files::open_for_writing(volume_at(0, velmor_test::replica_mib), error);
    ASSERT_TRUE(v) << error;
    ASSERT_EQ(v->create_folder(L"\\WINDOWS"), 0u);
  }
  velmor_test::fake_time time;
  velmor_test::clock_driver driver(time);
  conversion_context c;
  ASSERT_TRUE(find(c, 0, time));
  EXPECT_TRUE(c.uses_boot_ini);
  EXPECT_FALSE(c.bcd);
  EXPECT_EQ(c.entry.windows_directory, L"windows");
  EXPECT_FALSE(c.system_volume_path.empty());
  // A disk the machine does not have: only the two final lines, and nothing
  // of disk 0 is kept (its temporary letters are given back).
  velmor_test::log_capture log(1);
  const auto lines_before = log.lines().size();
  EXPECT_FALSE(find(c, 9, time));
  EXPECT_TRUE(c.system_volume_path.empty());
  EXPECT_FALSE(c.uses_boot_ini);
  EXPECT_FALSE(c.boot_volume || c.system_volume);
  EXPECT_TRUE(log.contains(L"Can't find the windows volume on disk (9)."));
  EXPECT_TRUE(log.contains(L"Can't load the bcd config file on disk (9)."));
  EXPECT_EQ(log.lines().size() - lines_before, 2u);
  c.unmount_disk_volumes(c.storage->get_disk(0));
  expect_nothing_left();
}

TEST_F(find_system_test, a_disk_of_another_sector_size_is_refused_before_anything_is_written) {
  auto r = velmor_test::make_gpt_replica(root_.path(), 3, "[\\Select]\n\n");
  auto entry = *pd::find_disk(3);
  entry.logical_sector_size = 4096;
  entry.offline = true;
  ASSERT_TRUE(pd::save_disk(entry));
  const std::string before = velmor_test::read_file(r.image);
  velmor_test::fake_time time;
  velmor_test::clock_driver driver(time);
  conversion_context c;
  velmor_test::log_capture log(1);
  EXPECT_FALSE(find(c, 3, time));
  EXPECT_TRUE(log.contains(L"The sector size of disk (3) is not supported."));
  EXPECT_TRUE(pd::find_disk(3)->offline);
  EXPECT_EQ(velmor_test::read_file(r.image), before);
  expect_nothing_left();
}


// The default entry names a partition of another disk (its boot files on
// disk 2, its Windows on disk 3). Only in Windows PE is every disk searched
// for the entry's disk GUID; the other disk is brought online and its
// partition becomes the Windows volume.
TEST_F(find_system_test, in_windows_pe_the_windows_of_another_disk_is_found_by_the_entrys_disk) {
  auto boot = velmor_test::make_gpt_replica(root_.path(), 2, "[\\Select]\n\n");
  auto other = velmor_test::make_gpt_replica(root_.path(), 3, "[\\Select]\n\n");
  std::string part_text = sgdisk_field(other.image, 3, "Partition unique GUID"), disk_text, out;
  for (auto& ch : part_text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const auto part_guid = guid_from_text(wide(part_text));
  ASSERT_EQ(sh("sgdisk -p " + velmor_test::quoted(other.image) + " | sed -n 's/^Disk identifier (GUID): //p'", &disk_text), 0);
  disk_text.pop_back();
  velmor_test::make_hive(root_ / "store", store_text(os_device(true, part_guid, guid_from_text(wide(disk_text)), 0, 0)));
  const std::string esp = velmor_test::quoted(boot.image.string() + "@@" + std::to_string(boot.esp_offset));
  ASSERT_EQ(sh("export MTOOLS_SKIP_CHECK=1; mdel -i " + esp + " ::/EFI/Microsoft/Boot/BCD && mcopy -i " + esp + " " +
                   velmor_test::quoted(root_ / "store") + " ::/EFI/Microsoft/Boot/BCD",
               &out),
            0)
      << out;
  velmor_test::fake_time time;
  velmor_test::clock_driver driver(time);
  {
    conversion_context c;
    velmor_test::log_capture log(1);
    EXPECT_FALSE(find(c, 2, time));
    EXPECT_TRUE(log.contains(L"The boot entry information is not correct. (windows directory : Windows, partition guid : " +
                             wide(part_text) + L")"));
    EXPECT_FALSE(c.system_disk);
    c.unmount_disk_volumes(c.boot_disk);
  }
  ASSERT_TRUE(pd::set_disk_attributes(3, true, false));
  tessel::windows::set_winpe_key_probe([] { return 0L; });
  {
    conversion_context c;
    const bool found = find(c, 2, time);
    tessel::windows::set_winpe_key_probe({});
    ASSERT_TRUE(found);
    ASSERT_TRUE(c.system_disk);
    EXPECT_EQ(c.system_disk->number(), 3u);
    EXPECT_FALSE(pd::find_disk(3)->offline);
    EXPECT_EQ(volume_of_root(c.system_volume_path), volume_at(3, other.ntfs_offset));
    EXPECT_EQ(c.entry.partition_offset, other.ntfs_offset);
    EXPECT_TRUE(c.bcd);
    c.unmount_disk_volumes(c.boot_disk);
    c.unmount_disk_volumes(c.system_disk);
  }
  expect_nothing_left();
}


// An entry whose OS device is to be located (a system made from a
// template): the Windows partition is the first whose volume holds the
// windows directory, never a recovery partition even when it holds one.
TEST_F(find_system_test, a_located_device_is_never_a_recovery_partition) {
  struct row {
    const char* type;  // of the partition that holds \Windows
    bool found;
  };
  const row rows[] = {{"0700", true}, {"2700", false}};
  std::string locate(88, '\0');
  locate[16] = 8;
  locate[24] = 30;
  velmor_test::make_hive(root_ / "store", store_text(locate));
  velmor_test::fake_time time;
  velmor_test::clock_driver driver(time);
  platform::DWORD n = 1;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.type);
    auto g = velmor_test::make_gpt_replica(root_.path(), n, "[\\Select]\n\n");
    const std::string esp = velmor_test::quoted(g.image.string() + "@@" + std::to_string(g.esp_offset));
    std::string out;
    ASSERT_EQ(sh("export MTOOLS_SKIP_CHECK=1; mdel -i " + esp + " ::/EFI/Microsoft/Boot/BCD && mcopy -i " + esp + " " +
                     velmor_test::quoted(root_ / "store") + " ::/EFI/Microsoft/Boot/BCD && sgdisk -t3:" + r.type + " " +
                     velmor_test::quoted(g.image) + " >/dev/null",
                 &out),
              0)
        << out;
    conversion_context c;
    EXPECT_EQ(find(c, n, time), r.found);
    EXPECT_TRUE(c.entry.locate_device);
    if (r.found) {
      EXPECT_EQ(volume_of_root(c.system_volume_path), volume_at(n, g.ntfs_offset));
      EXPECT_EQ(c.entry.partition_offset, g.ntfs_offset);
    } else {
      EXPECT_TRUE(c.system_volume_path.empty());
    }
    if (c.boot_disk) c.unmount_disk_volumes(c.boot_disk);
    ASSERT_TRUE(pd::remove_disk(n));
    ++n;
  }
  expect_nothing_left();
}

}  // namespace
