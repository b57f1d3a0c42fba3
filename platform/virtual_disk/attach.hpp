// Attaching virtual disk files to this machine: an attached VHD or VHDX
// file is a disk of the disk table ("\\.\PhysicalDriveN") whose backing is
// the file, read and written through the format code, so every raw reader
// of disks and volumes, in this process or another, sees the disk the file
// holds. The entry is the attachment: it lasts until detach, whatever
// process made it, and while it exists the file is in use (merging,
// deleting or replacing it fails with ERROR_SHARING_VIOLATION).
//
// Every call answers a Win32 error code (0 on success) and never throws.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace platform::vdisk {

// ERROR_DEV_NOT_EXIST: the file is not attached.
constexpr DWORD ERROR_DEV_NOT_EXIST = 55;

// Attaches the file under the lowest free disk number, writable unless
// read_only. security is the descriptor (SDDL) the attached disk gets: it
// must name an owner ("O:") and a DACL ("D:"), else ERROR_INVALID_PARAMETER.
// The disk and its entry are readable by this machine's owner only unless
// the DACL grants Everyone ("WD") access. A file already attached answers
// ERROR_SHARING_VIOLATION; a file that does not open as a virtual disk its
// open error.
DWORD attach(const std::filesystem::path& file, const std::string& security, bool read_only, DWORD& number);
// Removes the file's attachment; ERROR_DEV_NOT_EXIST when it has none.
DWORD detach(const std::filesystem::path& file);
// The disk number of an attached file; ERROR_DEV_NOT_EXIST when it has none.
DWORD attached_number(const std::filesystem::path& file, DWORD& number);
// The files of every attached virtual disk, by disk number.
std::vector<std::filesystem::path> attached_files();

}  // namespace platform::vdisk
