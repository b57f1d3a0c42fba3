// Reading the default boot entry from an offline boot.ini (against a real
// MBR image in the disk table) and from an offline boot store hive.
#include <gtest/gtest.h>

#include <optional>

#include "common/conversion/boot_entry_readers.hpp"
#include "common/conversion/hybrid_mbr.hpp"
#include "hive_files.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "tessel/windows/storage/local_storage.hpp"

using namespace conversion;
namespace fs = std::filesystem;

namespace {

class boot_entries : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_machine_root(root_ / "machine"); }
  void TearDown() override {
    platform::registry_store::close_all();
    platform::set_machine_root({});
  }
  velmor_test::temp_dir root_{"bootentry"};
};

TEST_F(boot_entries, boot_ini_names_a_partition_of_the_boot_disk) {
  fs::path image = root_ / "mbr.img";
  velmor_test::make_mbr_image(image, 8 << 20,
                              "label: dos\nlabel-id: 0x1a2b3c4d\nstart=2048, size=4096, type=7, bootable\n"
                              "start=6144, size=4096, type=7\n");
  velmor_test::add_image_disk(0, image);
  tessel::windows::local_storage storage(nullptr);
  auto disk = storage.get_disk(0);
  ASSERT_TRUE(disk);
  struct row {
    const char* default_line;
    bool found;
    const wchar_t* directory;
    std::uint64_t offset;
  };
  const row rows[] = {
      {"default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS", true, L"windows", 2048 * 512},
      {"default=Multi(0)Disk(0)RDisk(0)Partition(2)\\WinNT", true, L"winnt", 6144 * 512},
      {"default=multi(0)disk(0)rdisk(0)partition(3)\\WINDOWS", false, L"windows", 0},
      {"default=multi(0)disk(0)rdisk(0)partition(1)", true, L"", 2048 * 512},
      {"default=C:\\CMDCONS\\BOOTSECT.DAT", false, L"unset", 0},
      {"timeout=30", false, L"unset", 0},
  };
  for (const auto& r : rows) {
    fs::path ini = root_ / "boot.ini";
    velmor_test::write_file(ini, std::string("[boot loader]\r\n") + r.default_line + "\r\n[operating systems]\r\n");
    boot_entry entry;
    entry.windows_directory = L"unset";
    EXPECT_EQ(read_boot_ini_default_entry(ini.wstring(), disk, entry), r.found) << r.default_line;
    EXPECT_EQ(entry.windows_directory, r.directory) << r.default_line;
    if (r.found) {
      EXPECT_TRUE(entry.is_mbr);
      EXPECT_EQ(entry.mbr_signature, 0x1a2b3c4du);
      EXPECT_EQ(entry.partition_offset, r.offset);
    }
  }
}

// The bytes of an OS device element as registry text ("hex:..").
std::string device_hex(std::uint64_t type, std::uint64_t length, std::size_t size, std::uint32_t style = 0) {
  std::string bytes(size, '\0');
  auto put = [&](std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n && at + i < size; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(16, type, 8);
  put(24, length, 8);
  for (int i = 0; i < 16; ++i) put(32 + i, 0xA0 + i, 1);  // partition identity
  put(52, style, 4);
  for (int i = 0; i < 16; ++i) put(56 + i, 0xD0 + i, 1);  // disk identity
  std::string out = "hex:";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(bytes[i]));
    out += (i ? "," : "") + std::string(b);
  }
  return out;
}

std::string store_text(const std::string& manager_elements, const std::string& device) {
  const std::string mgr = "[\\Objects\\{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
  const std::string entry = "[\\Objects\\{e1}";
  return "[\\Objects]\n\n" + mgr + "]\n\n" + mgr + "\\Elements]\n\n" + manager_elements + entry + "]\n\n" + entry +
         "\\Elements]\n\n" + entry + "\\Elements\\21000001]\n\"Element\"=" + device + "\n\n" + entry +
         "\\Elements\\22000002]\n\"Element\"=\"\\\\Windows\"\n\n";
}

TEST_F(boot_entries, store_default_entries_and_their_devices) {
  const std::string mgr = "[\\Objects\\{9dea862c-5cdd-4e70-acc1-f32b344d4795}\\Elements";
  const std::string default_sz = mgr + "\\23000003]\n\"Element\"=\"{e1}\"\n\n";
  const std::string order_only = mgr + "\\24000001]\n\"Element\"=hex(7):7b,00,65,00,31,00,7d,00,00,00,00,00\n\n";
  const std::string default_dword = mgr + "\\23000003]\n\"Element\"=dword:00000001\n\n" + order_only;
  struct row {
    const char* what;
    std::string manager, device;
    bool found;
    std::optional<bool> is_mbr;
    bool boot_device = false, locate_device = false;
  };
  const row rows[] = {
      {"GPT partition", default_sz, device_hex(6, 72, 88, 0), true, false},
      {"MBR partition", default_sz, device_hex(6, 72, 88, 1), true, true},
      {"display order", order_only, device_hex(6, 72, 88, 0), true, false},
      {"default not a string", default_dword, device_hex(6, 72, 88, 0), false, std::nullopt},
      {"boot device", default_sz, device_hex(5, 72, 88), true, std::nullopt, true},
      {"located device", default_sz, device_hex(8, 30, 62), true, std::nullopt, false, true},
      {"partition with length 30", default_sz, device_hex(6, 30, 88), false, std::nullopt},
      {"partition device cut short", default_sz, device_hex(6, 72, 60), false, std::nullopt},
      {"shorter than its header", default_sz, device_hex(6, 72, 20), false, std::nullopt},
      {"empty device", default_sz, "hex:", false, std::nullopt},
  };
  int n = 0;
  for (const auto& r : rows) {
    fs::path folder = root_ / ("store" + std::to_string(n++));
    fs::create_directories(folder);
    velmor_test::make_hive(folder / "BCD", store_text(r.manager, r.device));
    boot_entry entry;
    EXPECT_EQ(read_bcd_default_entry(folder.wstring(), entry), r.found) << r.what;
    EXPECT_EQ(entry.boot_device, r.boot_device) << r.what;
    EXPECT_EQ(entry.locate_device, r.locate_device) << r.what;
    if (!r.is_mbr) continue;
    EXPECT_EQ(entry.windows_directory, L"Windows") << r.what;
    EXPECT_EQ(entry.is_mbr, *r.is_mbr) << r.what;
    if (*r.is_mbr) {
      EXPECT_EQ(entry.partition_offset, 0xA7A6A5A4A3A2A1A0ull) << r.what;
      EXPECT_EQ(entry.mbr_signature, 0xD3D2D1D0u) << r.what;
    } else {
      EXPECT_EQ(entry.partition_guid[0], 0xA0) << r.what;
      EXPECT_EQ(entry.disk_guid[15], 0xDF) << r.what;
    }
    // The store is unloaded again when the reader returns.
    platform::HKEY k = nullptr;
    EXPECT_EQ(platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, L"_bcd00000000", 0, platform::KEY_READ, &k),
              platform::ERROR_FILE_NOT_FOUND);
  }
}

// The default entry's application and OS devices rewritten in place, by
// signature and offset or by GUIDs; a store without both leaves them.
TEST_F(boot_entries, the_default_entrys_two_devices_are_rewritten_only_when_both_are_there) {
  const std::string mgr = "[\\Objects\\{9dea862c-5cdd-4e70-acc1-f32b344d4795}\\Elements";
  const std::string default_sz = mgr + "\\23000003]\n\"Element\"=\"{e1}\"\n\n";
  const std::string app = "[\\Objects\\{e1}\\Elements\\11000001]\n\"Element\"=" + device_hex(6, 72, 88, 0) + "\n\n";
  // The "Element" value of one element of {e1}, as exported.
  auto element = [](const std::string& exported, const std::string& id) {
    const auto at = exported.find("{e1}\\Elements\\" + id + "]\n");
    if (at == std::string::npos) return std::string();
    const auto value = exported.find("\"Element\"=", at);
    return exported.substr(value, exported.find('\n', value) - value);
  };
  struct row {
    const char* what;
    std::string manager, application;
    bool mbr, written;
  };
  const row rows[] = {
      {"MBR by the default entry", default_sz, app, true, true},
      {"GPT by the default entry", default_sz, app, false, true},
      {"no application device", default_sz, "", true, false},
      {"no default entry", "", app, true, false},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fs::path folder = root_ / ("reset" + std::to_string(n++));
    fs::create_directories(folder);
    velmor_test::make_hive(folder / "BCD", store_text(r.manager, device_hex(6, 72, 88, 0)) + r.application);
    const std::string before = velmor_test::export_hive(folder / "BCD");
    boot_entry given;
    given.is_mbr = r.mbr;
    given.partition_offset = 0x0102030405060708ull;
    given.mbr_signature = 0x1A2B3C4Du;
    for (int i = 0; i < 16; ++i) given.partition_guid[i] = static_cast<std::uint8_t>(0x30 + i);
    for (int i = 0; i < 16; ++i) given.disk_guid[i] = static_cast<std::uint8_t>(0x60 + i);
    EXPECT_EQ(reset_bcd_boot_devices(folder.wstring(), given), r.written);
    const std::string after = velmor_test::export_hive(folder / "BCD");
    if (!r.written) {
      EXPECT_EQ(after, before);
      continue;
    }
    // The OS device reads back as given, and the application device is the same.
    boot_entry entry;
    ASSERT_TRUE(read_bcd_default_entry(folder.wstring(), entry));
    EXPECT_EQ(entry.is_mbr, r.mbr);
    if (r.mbr) {
      EXPECT_EQ(entry.partition_offset, given.partition_offset);
      EXPECT_EQ(entry.mbr_signature, given.mbr_signature);
    } else {
      EXPECT_EQ(entry.partition_guid, given.partition_guid);
      EXPECT_EQ(entry.disk_guid, given.disk_guid);
    }
    EXPECT_NE(element(after, "21000001"), element(before, "21000001"));
    EXPECT_EQ(element(after, "11000001"), element(after, "21000001"));
  }
}

// A default entry without its OS device or its Windows folder names no
// system.
TEST_F(boot_entries, an_entry_without_its_device_or_folder_is_not_taken) {
  const std::string mgr = "[\\Objects\\{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
  const std::string entry = "[\\Objects\\{e1}";
  const std::string head = "[\\Objects]\n\n" + mgr + "]\n\n" + mgr + "\\Elements]\n\n" + mgr +
                           "\\Elements\\23000003]\n\"Element\"=\"{e1}\"\n\n" + entry + "]\n\n" + entry + "\\Elements]\n\n";
  const std::string device = entry + "\\Elements\\21000001]\n\"Element\"=" + device_hex(6, 72, 88, 0) + "\n\n";
  const std::string folder = entry + "\\Elements\\22000002]\n\"Element\"=\"\\\\Windows\"\n\n";
  struct row {
    const char* what;
    std::string text;
    bool found;
  };
  const row rows[] = {{"both", head + device + folder, true}, {"no OS device", head + folder, false},
                      {"no Windows folder", head + device, false}};
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fs::path dir = root_ / ("entry" + std::to_string(n++));
    fs::create_directories(dir);
    velmor_test::make_hive(dir / "BCD", r.text);
    boot_entry e;
    EXPECT_EQ(read_bcd_default_entry(dir.wstring(), e), r.found);
  }
}

}  // namespace
