// Temporary drive letters for the volumes the conversion works on: a
// volume path (a volume GUID path, or an NT device path such as
// "\Device\Harddisk0\Partition1") mapped to the lowest free letter for as
// long as a temp_drive_letter lives, its file system checked by the
// system's chkdsk on the way in and dismounted on the way out.
//
// Two machine-wide mutexes serialise letters between threads and
// processes: "find_next_available_drive" around the choice of a letter,
// "mount" around a whole temporary mount (and the volume mounting of a
// converted disk). A letter held by a process that dies stays defined, as
// on Windows until a restart; the next choice skips it.
#pragma once
#include <memory>
#include <string>

#include "common/conversion/conversion_context.hpp"

namespace conversion {

// The machine-wide mutex held around temporary mounts.
constexpr const wchar_t* mount_mutex_name = L"mount";

class temp_drive_letter : public mounted_volume {
 public:
  // The letter root ("X:\") now owned.
  explicit temp_drive_letter(std::wstring letter) : letter(std::move(letter)) {}
  ~temp_drive_letter() override;
  temp_drive_letter(const temp_drive_letter&) = delete;
  temp_drive_letter& operator=(const temp_drive_letter&) = delete;

  std::wstring root() const override { return letter; }

  // The letter root; empty once released.
  std::wstring letter;
  // What the letter maps.
  std::wstring volume_path;
};
using temp_drive_letter_ptr = std::shared_ptr<temp_drive_letter>;

// Maps the volume path to a free letter; empty when no letter is free, the
// letter is already defined, the mapping is refused, or the file system is
// unreadable or RAW (the letter is free again then).
temp_drive_letter_ptr mount_temp_drive_letter(std::wstring volume_path);
// "\Device\Harddisk<disk>\Partition<partition>" mounted at a temporary letter.
temp_drive_letter_ptr mount_harddisk_partition(int disk, int partition);
// Checks and repairs the file system at the letter root with the system's
// chkdsk ("/f /x", at most 300 seconds), its output logged.
void check_volume_at(const std::wstring& letter_root);
// Removes the letter's current mapping (DOS definition or mount point).
void release_drive_letter(const std::wstring& letter_root);
// Flushes, locks and dismounts the file system of a drive letter, a volume
// GUID path or a mount folder; true when it was dismounted.
bool dismount_volume(std::wstring path);

// The text is only a drive letter: a letter and a colon, optionally one
// backslash (a NUL ends the text).
bool is_drive_letter(std::wstring text);
bool is_drive_letter(std::string text);

}  // namespace conversion
