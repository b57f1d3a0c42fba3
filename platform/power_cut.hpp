// A test hook that plays a power cut for the files this library writes
// (durable replacements, append files, and raw handles: raw_io.hpp): while
// armed, it remembers every
// write a file has not flushed and every entry made, renamed or removed in
// a folder that has not been flushed since; cut() undoes all of them on
// disk, newest first, as a machine that lost its power would find them, and
// from then on fails every such write (EIO) without touching the disk until
// disarm(). Writes through other means are not watched.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/types.hpp"

namespace platform::power_cut {

// Told of every raw handle's write before it happens (with the native
// path), so that a test can cut at a chosen instant.
using write_observer = void (*)(const std::string& native_path, std::uint64_t offset, DWORD length);

// Starts watching; only tests call it, while no write of theirs runs.
void arm(write_observer observer = nullptr);
// Undoes what was not flushed and refuses every write after it.
void cut();
// Stops watching and refusing.
void disarm();
bool armed();
// Whether a cut came since the last arm.
bool is_cut();

// For the writers of this library: each call below is made under a
// guard taken around the operation it reports.
class guard {
 public:
  guard();
  ~guard();
  guard(const guard&) = delete;
  guard& operator=(const guard&) = delete;
  // The power is off: do nothing, report EIO.
  bool refused() const;

 private:
  bool held_ = false;
};
// A file made at path (its entry not yet flushed).
void created(int fd, const std::filesystem::path& path);
// The file's content is about to change.
void before_change(int fd);
// The file's content reached the disk.
void flushed(int fd);
// from is about to be renamed over to.
void before_rename(const std::filesystem::path& from, const std::filesystem::path& to);
// The rename reported last did not happen.
void rename_failed();
// A second name made for a file.
void linked(const std::filesystem::path& link);
// path is about to be removed.
void before_unlink(const std::filesystem::path& path);
// The folder's entries reached the disk.
void folder_flushed(const std::filesystem::path& folder);

}  // namespace platform::power_cut
