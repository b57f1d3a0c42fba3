// The replication kit disk: its layout in the last 5 GiB of a local disk,
// the diskpart scripts that make it, the marker sector, and the wiping of
// the disks that hold a drive C (option "clean").
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessel/windows/storage/storage.hpp"

namespace bmr {

// Where the kit starts on a disk of size bytes, in KiB: (whole GiB - 5) GiB.
std::uint64_t kit_start_kib(std::uint64_t size);

// The diskpart scripts, one command a line.
std::vector<std::string> conversion_script(std::uint32_t disk, std::uint64_t size_mib, std::uint64_t offset_kib,
                                           wchar_t letter);
std::vector<std::string> winpe_script(std::uint32_t disk, std::uint64_t kit_kib, bool bios);
std::vector<std::string> uefi_system_script(std::uint32_t disk, std::uint64_t kit_kib);
std::vector<std::string> bios_system_script(std::uint32_t disk, std::uint64_t kit_kib);
std::vector<std::string> clean_script(std::uint32_t disk);
// Writes the script (each line ended by a line feed) and runs
// "diskpart /s <path>"; logs "Result: %s\n%s" (prefix before "Result").
bool run_diskpart_script(const std::filesystem::path& path, const std::vector<std::string>& lines,
                         const wchar_t* prefix = L"");

// Puts the marker into bytes 496 to 511 of the 512 bytes at
// ((size / 512) - 40) x 512 of the disk, through a read-modify-write of the
// whole device sector that holds them (any sector size). True when written.
bool write_kit_marker(std::uint32_t disk, std::uint64_t size, const std::array<std::uint8_t, 16>& marker);

// The kit situation of preparation: the running Windows lies on a volume
// of a boot disk. Then, for each boot disk with a volume labelled "ImageX":
// that volume is mounted at Z: (its letter removed first), "DAVROOT" is
// set to "Z:" in the process and the registry, the folders directly in Z:
// whose names hold ".lock" are deleted with their contents, and the web
// server of the kit ("apache24\bin\httpd.exe" of the program folder) is
// installed as the service "Apache24" and started. True in the kit
// situation (the caller's kit flag), false (nothing done) otherwise.
bool boot_from_kit(const std::filesystem::path& program_folder,
                   const std::shared_ptr<tessel::windows::storage>& storage);

// The disk a kit is carved from, booted from the media: the first disk
// (in the back-end's order) whose first lettered volume holding
// "sources\boot.wim" is not on a USB disk (bus type 7) and that has at
// least 7 whole GiB.
struct kit_target {
  std::uint32_t disk = 0;
  std::uint64_t size = 0;
  std::uint16_t partition_style = 0;
  wchar_t letter = 0;
  std::wstring image;  // "D:\sources\boot.wim"
};
std::optional<kit_target> find_kit_target(const std::shared_ptr<tessel::windows::storage>& storage);

// "DAVROOT" for this process and, as an expandable string, in the machine's
// environment key.
void set_davroot(const std::wstring& value);

// Whether the firmware is UEFI: asking it for a variable fails with another
// error than ERROR_INVALID_FUNCTION (legacy BIOS).
bool is_uefi_firmware();

// Opens the path (a file, a volume "\\?\P:", a disk "\\.\PhysicalDriveN")
// for reading and writing and flushes it; failures are ignored.
void flush_file_buffers(const std::wstring& path);

// Option "prepare". Booted from a kit: boot_from_kit's work, kit set, false.
// Booted from the media (a RAM disk): "DAVROOT" is "<program folder>\imagex",
// then the kit is carved out of the last 5 GiB of the media disk
// (find_kit_target): on UEFI an MBR disk becomes GPT in place with the media
// volume kept where it is, then the Windows PE volume at P: receives the
// media's boot.wim, the emulator and web server folders, the media partition
// gives way to the system and image-store volumes, the boot files are
// written and the marker set; true (the caller reboots). False, nothing
// changed, without "Velmor.exe" in the program folder, a storage back-end,
// a Windows folder or a target disk. Progress shows in CProgressDlg.
bool prepare_kit_disk(bool& kit, const std::filesystem::path& program_folder,
                      const std::shared_ptr<tessel::windows::storage>& storage);

// Wipes (diskpart "clean") every disk with a partition lettered C, except
// the disk the running Windows lives on. The script goes to the program
// folder as "clean_disk.txt".
void clean_boot_disk(const std::filesystem::path& program_folder,
                     const std::shared_ptr<tessel::windows::storage>& storage);

}  // namespace bmr
