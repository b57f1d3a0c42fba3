// The few file-system calls the library makes beyond std::filesystem: the
// exclusive and permission-exact ones. Each returns 0 on success, else the
// system error number, which the caller maps to its own error.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

int make_directory(const std::filesystem::path& path, unsigned permissions = 0777);
int remove_directory(const std::filesystem::path& path);
int remove_file(const std::filesystem::path& path);
// Renames an entry (a folder too) to a name that must not exist (EEXIST
// otherwise, even for an empty folder); EINVAL where the file system cannot
// tell.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Whether the entry itself exists; a final symbolic link is not followed.
bool entry_exists(const std::filesystem::path& path);
// Creates an empty file that must not exist yet (EEXIST otherwise); a final
// symbolic link is refused.
int create_new_file(const std::filesystem::path& path, unsigned permissions);
// Creates or truncates the file and writes bytes to it.
int write_whole_file(const std::filesystem::path& path, std::string_view bytes, unsigned permissions);
// Whether the existing file can be opened for writing (its mode, an
// immutable or read-only file system): 0 or the error; nothing is written.
int check_writable(const std::filesystem::path& path);
// Reads a whole regular file; a folder fails with EISDIR.
int read_whole_file(const std::filesystem::path& path, std::string& bytes);

// Positional transfers on an open descriptor, carried on across
// interruptions and short counts; `done` says how far each got. A read stops
// early only at the end of the file; a write moves every byte or fails (one
// that moves nothing is ENOSPC).
int read_fully(int fd, std::uint64_t offset, void* buffer, std::size_t length, std::size_t& done);
int write_fully(int fd, std::uint64_t offset, const void* buffer, std::size_t length, std::size_t& done);

// Makes the folder (and the folders above it) when it is not there, and
// makes it its owner's alone (0700) when it grants anything to others, as
// one an older version made may. 0 or the system error number.
int make_owner_folder(const std::filesystem::path& path);

// Opens relative beneath the folder (which itself may be reached through
// links): relative is a path of plain components, and no component of it
// may be a symbolic link or lead out of the folder (ELOOP, EXDEV). flags
// are those of open(2); an empty relative opens the folder. The descriptor,
// or -1 with errno set.
int open_beneath(const std::filesystem::path& folder, const std::filesystem::path& relative, int flags,
                 unsigned permissions = 0600);

}  // namespace platform
