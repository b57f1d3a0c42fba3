// The GPT replica made bootable as a real one is: its store's default entry
// names the Windows partition by GUIDs (application and OS devices), and
// the Windows folder holds the BIOS boot files under Boot\PCAT.
#pragma once
#include <cstring>

#include "common/conversion/partition_tables.hpp"
#include "offline_system.hpp"
#include "replica_disks.hpp"

namespace velmor_test {

inline std::string hex_list(const std::string& bytes) {
  std::string out;
  char b[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(bytes[i]));
    out += (i ? "," : "") + std::string(b);
  }
  return out;
}

inline gpt_replica make_bootable_gpt_replica(const std::filesystem::path& folder, platform::DWORD n,
                                             const std::string& system_text = "[\\Select]\n\"Current\"=dword:00000001\n\n") {
  auto r = make_gpt_replica(folder, n, system_text);
  const auto table = read_sfdisk_json(r.image);
  EXPECT_EQ(table.partitions.size(), 4u);
  if (table.partitions.size() < 3) return r;
  auto wide = [](const std::string& t) { return std::wstring(t.begin(), t.end()); };
  const auto part = conversion::guid_from_text(wide(table.partitions[2].uuid));
  const auto disk = conversion::guid_from_text(wide(table.id));
  std::string device(88, '\0');
  device[16] = 6, device[24] = 72;
  std::memcpy(device.data() + 32, part.data(), 16);
  std::memcpy(device.data() + 56, disk.data(), 16);
  const std::string entry = "[\\Objects\\{e1}\\Elements\\";
  const auto store = folder / ("efi.store" + std::to_string(n));
  make_hive(store, replica_store_text() + entry + "21000001]\n\"Element\"=hex:" + hex_list(device) + "\n\n" + entry +
                       "11000001]\n\"Element\"=hex:" + hex_list(device) + "\n\n" + entry +
                       "22000002]\n\"Element\"=\"\\\\Windows\"\n\n");
  std::wstring windows;
  for (const auto& v : platform::disks::list_volumes())
    if (v.disk_number == n && v.offset == r.ntfs_offset) windows = v.name;
  put_ntfs_files(windows, {{L"\\Windows\\Boot\\PCAT\\bootmgr", "boot manager (BIOS)"}},
                 {L"\\Windows\\Boot", L"\\Windows\\Boot\\PCAT"});
  const std::string esp = velmor_test::quoted(r.image.string() + "@@" + std::to_string(r.esp_offset));
  std::string out;
  EXPECT_EQ(sh("export MTOOLS_SKIP_CHECK=1; mcopy -o -i " + esp + " " + velmor_test::quoted(store) + " ::/EFI/Microsoft/Boot/BCD", &out),
            0)
      << out;
  return r;
}

// The Windows Server 2012 R2 replica as disk n, bootable, with the hives
// and the kernel the conversion reads (the SOFTWARE hive made in the folder
// first, as "SOFTWARE.w<n>").
inline gpt_replica make_windows_gpt_replica(const std::filesystem::path& folder, platform::DWORD n) {
  const auto texts = conversion_test::server_2012r2();
  auto r = make_bootable_gpt_replica(folder, n, conversion_test::with_parents(texts.system));
  const auto software = folder / ("SOFTWARE.w" + std::to_string(n));
  make_hive(software, conversion_test::with_parents(texts.software));
  std::wstring windows;
  for (const auto& v : platform::disks::list_volumes())
    if (v.disk_number == n && v.offset == r.ntfs_offset) windows = v.name;
  put_ntfs_files(windows,
                 {{L"\\Windows\\System32\\config\\SOFTWARE", conversion_test::file_text(software)},
                  {L"\\Windows\\System32\\NTOSKRNL.EXE", conversion_test::kernel_image(0x8664)}},
                 {L"\\Windows\\System32\\drivers"});
  return r;
}

}  // namespace velmor_test
