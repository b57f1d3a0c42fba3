// Sparse replicas of the disks of Windows systems, for the tests of the
// offline editors and the conversion: the partitions and the files a
// converted system holds, made by the Debian tools (sgdisk, sfdisk, mkntfs,
// mkfs.fat, mtools) and libntfs-3g, hives from the empty-hive template.
//
//   GPT:    1 ESP (FAT32: EFI\Microsoft\Boot\{BCD, bootmgr.efi}), 2 MSR,
//           3 NTFS (Windows\System32\config\{SYSTEM, SOFTWARE, SECURITY},
//           Windows\System32\winload.{exe,efi}, Boot\PCAT), 4 recovery
//   MBR:    one active NTFS with Boot\BCD, bootmgr and
//           Windows\System32\winload.exe
//   legacy: MBR, one active NTFS with boot.ini (read-only, hidden, system)
//           and ntldr
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "disk_images.hpp"
#include "hive_files.hpp"
#include "platform/disks/volume_files.hpp"

namespace velmor_test {

constexpr std::uint64_t replica_mib = 1ull << 20;

// The store of a system on the GPT replica: a boot manager whose default
// entry {e1} boots \Windows\system32\winload.efi.
inline std::string replica_store_text() {
  const std::string mgr = "[\\Objects\\{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
  const std::string entry = "[\\Objects\\{e1}";
  return "[\\Objects]\n\n" + mgr + "]\n\n" + mgr + "\\Description]\n\"Type\"=dword:10100002\n\n" + mgr +
         "\\Elements]\n\n" + mgr + "\\Elements\\12000002]\n\"Element\"=\"\\\\EFI\\\\Microsoft\\\\Boot\\\\bootmgfw.efi\"\n\n" +
         mgr + "\\Elements\\23000003]\n\"Element\"=\"{e1}\"\n\n" + mgr +
         "\\Elements\\24000001]\n\"Element\"=hex(7):7b,00,65,00,31,00,7d,00,00,00,00,00\n\n" + entry + "]\n\n" + entry +
         "\\Description]\n\"Type\"=dword:10200003\n\n" + entry + "\\Elements]\n\n" + entry +
         "\\Elements\\12000004]\n\"Element\"=\"Windows Server\"\n\n" + entry +
         "\\Elements\\12000002]\n\"Element\"=\"\\\\Windows\\\\system32\\\\winload.efi\"\n\n";
}

// Writes files into an NTFS volume of the disk table (folders made on the way).
inline void put_ntfs_files(const std::wstring& volume, const std::vector<std::pair<std::wstring, std::string>>& files,
                           const std::vector<std::wstring>& folders) {
  platform::DWORD error = 0;
  auto v = platform::disks::volume_files::open_for_writing(volume, error);
  ASSERT_TRUE(v) << error;
  for (const auto& f : folders) ASSERT_EQ(v->create_folder(f), 0u) << platform::wide_to_utf8(f);
  for (const auto& [path, bytes] : files) ASSERT_EQ(v->write_file(path, bytes), 0u) << platform::wide_to_utf8(path);
}

struct gpt_replica {
  std::filesystem::path image;
  std::uint64_t esp_offset = replica_mib, esp_length = 34 * replica_mib;
  std::uint64_t ntfs_offset = 36 * replica_mib, ntfs_length = 40 * replica_mib;
};

// The GPT replica as disk n, with the system hive text for SYSTEM.
inline gpt_replica make_gpt_replica(const std::filesystem::path& folder, platform::DWORD n,
                                    const std::string& system_text) {
  gpt_replica r;
  r.image = folder / ("gpt" + std::to_string(n) + ".img");
  make_gpt_image(r.image, 80 * replica_mib,
                 "-n1:2048:+34M -t1:EF00 -n2:0:+1M -t2:0C01 -n3:0:+40M -t3:0700 -n4:0:+2M -t4:2700");
  auto store = folder / ("store" + std::to_string(n));
  make_hive(store, replica_store_text());
  write_file(folder / "bootmgr.efi", "MZ boot manager");
  const std::string f = quoted(folder);
  format_range(r.image, r.esp_offset, r.esp_length,
               "mkfs.fat -F 32 -S 512 -s 1 {} && export MTOOLS_SKIP_CHECK=1 && mmd -i {} ::/EFI ::/EFI/Microsoft "
               "::/EFI/Microsoft/Boot && mcopy -i {} " + quoted(store) + " ::/EFI/Microsoft/Boot/BCD && mcopy -i {} " +
                   f + "/bootmgr.efi ::/EFI/Microsoft/Boot/bootmgr.efi");
  format_range(r.image, r.ntfs_offset, r.ntfs_length, "mkntfs -q -F -Q {}");
  add_image_disk(n, r.image);
  auto volumes = platform::disks::list_volumes();
  std::wstring ntfs;
  for (const auto& v : volumes)
    if (v.disk_number == n && v.offset == r.ntfs_offset) ntfs = v.name;
  EXPECT_FALSE(ntfs.empty());
  auto hive = [&](const std::string& name, const std::string& text) {
    auto file = folder / (name + std::to_string(n));
    make_hive(file, text);
    return read_file(file);
  };
  put_ntfs_files(ntfs,
                 {{L"\\Windows\\System32\\config\\SYSTEM", hive("SYSTEM", system_text)},
                  {L"\\Windows\\System32\\config\\SOFTWARE", hive("SOFTWARE", "[\\Microsoft]\n\n")},
                  {L"\\Windows\\System32\\config\\SECURITY", hive("SECURITY", "[\\Policy]\n\n")},
                  {L"\\Windows\\System32\\winload.exe", "MZ loader"},
                  {L"\\Windows\\System32\\winload.efi", "MZ loader (EFI)"},
                  {L"\\Boot\\PCAT\\bootmgr", "boot manager (BIOS)"}},
                 {L"\\Windows", L"\\Windows\\System32", L"\\Windows\\System32\\config", L"\\Boot", L"\\Boot\\PCAT"});
  return r;
}

// The MBR replica as disk n (disk signature 0x4d425231, the NTFS volume at 1 MiB).
inline std::filesystem::path make_mbr_replica(const std::filesystem::path& folder, platform::DWORD n) {
  auto image = folder / ("mbr" + std::to_string(n) + ".img");
  make_mbr_image(image, 32 * replica_mib, "label: dos\nlabel-id: 0x4d425231\nstart=2048, type=7, bootable\n");
  format_range(image, replica_mib, 31 * replica_mib, "mkntfs -q -F -Q {}");
  add_image_disk(n, image);
  std::wstring volume;
  for (const auto& v : platform::disks::list_volumes())
    if (v.disk_number == n) volume = v.name;
  auto store = folder / ("mbrstore" + std::to_string(n));
  make_hive(store, replica_store_text());
  put_ntfs_files(volume,
                 {{L"\\Boot\\BCD", read_file(store)},
                  {L"\\bootmgr", "boot manager (BIOS)"},
                  {L"\\Windows\\System32\\winload.exe", "MZ loader"}},
                 {L"\\Boot", L"\\Windows", L"\\Windows\\System32"});
  return image;
}

// The legacy replica as disk n: boot.ini holds the text.
inline std::filesystem::path make_legacy_replica(const std::filesystem::path& folder, platform::DWORD n,
                                                 const std::string& boot_ini) {
  auto image = folder / ("legacy" + std::to_string(n) + ".img");
  make_mbr_image(image, 24 * replica_mib, "label: dos\nlabel-id: 0x4c454731\nstart=2048, type=7, bootable\n");
  format_range(image, replica_mib, 23 * replica_mib, "mkntfs -q -F -Q {}");
  add_image_disk(n, image);
  std::wstring volume;
  for (const auto& v : platform::disks::list_volumes())
    if (v.disk_number == n) volume = v.name;
  put_ntfs_files(volume, {{L"\\boot.ini", boot_ini}, {L"\\ntldr", "NTLDR"}}, {});
  platform::DWORD error = 0;
  auto v = platform::disks::volume_files::open_for_writing(volume, error);
  EXPECT_TRUE(v);
  if (v) {
    EXPECT_EQ(v->set_attributes(L"\\boot.ini", 0x7), 0u);
  }
  return image;
}

// Copies a byte range of an image to a file of its own (for tools that
// take no offset).
inline void extract_range(const std::filesystem::path& image, std::uint64_t offset, std::uint64_t length,
                          const std::filesystem::path& out) {
  std::string text;
  ASSERT_EQ(sh("dd if=" + quoted(image) + " of=" + quoted(out) + " bs=1M skip=" + std::to_string(offset >> 20) +
                   " count=" + std::to_string(length >> 20) + " status=none conv=sparse",
               &text),
            0)
      << text;
}

}  // namespace velmor_test
