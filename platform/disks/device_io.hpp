// Device handles of the disk stand-in: opening a disk ("\\.\PhysicalDriveN"
// or its device interface path) or a volume ("\\?\Volume{GUID}", "\\.\C:"),
// the device controls the storage library sends, raw reads and writes
// (pread/pwrite on the backing file), and the volume-management calls
// (first/next volume, path names, volume information, drive type, free
// space). Every answer comes from the disk table and the disk's own bytes.
// Failures return false (or INVALID_HANDLE_VALUE) with the Win32 last error.
#pragma once
#include <cstdint>
#include <string>

#include "platform/disks/disk_records.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/types.hpp"

namespace platform::disks {

struct device_object;
using HANDLE = device_object*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD OPEN_EXISTING = 3;

constexpr DWORD ERROR_SECTOR_NOT_FOUND = 27;
constexpr DWORD ERROR_UNRECOGNIZED_VOLUME = 1005;

// Drive types of GetDriveTypeW.
enum : UINT {
  DRIVE_UNKNOWN = 0,
  DRIVE_NO_ROOT_DIR = 1,
  DRIVE_REMOVABLE = 2,
  DRIVE_FIXED = 3,
  DRIVE_REMOTE = 4,
  DRIVE_CDROM = 5,
};

// Opens a disk or a volume. Unknown names fail with ERROR_FILE_NOT_FOUND;
// a volume of an offline disk is not found either. Writing needs
// GENERIC_WRITE; the backing file opens read-only without it.
HANDLE CreateFileW(const std::wstring& name, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0);
bool CloseHandle(HANDLE handle);
// Writes what the disk's backing file holds in memory through to it.
bool FlushFileBuffers(HANDLE handle);

// The device controls the stand-in answers (disk_records.hpp); others fail
// with ERROR_INVALID_FUNCTION, short outputs with ERROR_INSUFFICIENT_BUFFER
// or, for the drive layout and the volume extents, ERROR_MORE_DATA after
// filling what fits.
bool DeviceIoControl(HANDLE handle, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                     DWORD* returned);

// Raw I/O at a byte offset of the disk or volume. Writes fail with
// ERROR_WRITE_PROTECT on a read-only or offline disk and ERROR_ACCESS_DENIED
// on a handle opened without GENERIC_WRITE; reads past the end return what
// is there.
bool ReadFileAt(HANDLE handle, void* buffer, DWORD size, DWORD* done, std::uint64_t offset);
bool WriteFileAt(HANDLE handle, const void* buffer, DWORD size, DWORD* done, std::uint64_t offset);

// Volume enumeration. The name buffer holds `length` characters with the
// terminator: a longer name fails with ERROR_FILENAME_EXCED_RANGE.
struct volume_find;
using FIND_HANDLE = volume_find*;
FIND_HANDLE FindFirstVolumeW(std::wstring& name, DWORD length);
bool FindNextVolumeW(FIND_HANDLE find, std::wstring& name, DWORD length);  // ERROR_NO_MORE_FILES at the end
bool FindVolumeClose(FIND_HANDLE find);

// The access paths of a volume as a multi-string (each path NUL-terminated,
// one more NUL at the end) of at most `length` characters; ERROR_MORE_DATA
// with the needed length in `returned` when it does not fit. The name must
// end with "\".
bool GetVolumePathNamesForVolumeNameW(const std::wstring& volume_name, std::u16string& buffer, DWORD length,
                                      DWORD* returned);

// GetVolumeInformationW of a root ("\\?\Volume{...}\", "C:\", a mount
// folder): ERROR_NOT_READY for a volume whose medium cannot be read,
// ERROR_UNRECOGNIZED_VOLUME when no file system that Windows mounts is on
// it. Texts longer than their buffer (characters with the terminator) fail
// with ERROR_MORE_DATA.
bool GetVolumeInformationW(const std::wstring& root, std::wstring* label, DWORD label_length, DWORD* serial,
                           DWORD* max_component_length, DWORD* flags, std::wstring* file_system,
                           DWORD file_system_length);
UINT GetDriveTypeW(const std::wstring& root);
bool GetDiskFreeSpaceExW(const std::wstring& root, std::uint64_t* available, std::uint64_t* total,
                         std::uint64_t* total_free);

}  // namespace platform::disks
