// Volumes behind paths: the mount point that holds a path (the longest
// mount point of /proc/self/mountinfo that contains it) and the volume GUID
// name of a mount point ("\\?\Volume{GUID}\"). The GUID is the file
// system's UUID when /dev/disk/by-uuid names one in GUID form, else a
// name-based GUID of the device number, file system type and source, which
// stays the same while the mount does.
#pragma once
#include <string>

#include "platform/types.hpp"

namespace platform {

// GetVolumePathNameW: the mount point with a trailing "/"; false with the
// last error set when the path is empty or the mount table cannot be read.
bool GetVolumePathNameW(const std::wstring& path, std::wstring& volume_path);
// GetVolumeNameForVolumeMountPointW: the mount point must end with "/";
// false with ERROR_INVALID_NAME when it does not, ERROR_FILE_NOT_FOUND when
// it does not exist, ERROR_NOT_A_REPARSE_POINT when it is no mount point.
bool GetVolumeNameForVolumeMountPointW(const std::wstring& mount_point, std::wstring& volume_name);

// A field of the mount table as it stands: space, tab, newline and
// backslash are escaped there as \ooo.
std::string unescape_mount_field(const std::string& field);

}  // namespace platform
