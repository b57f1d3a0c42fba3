// Files and folders on the volumes of this machine, reached through the
// platform's volume file access (so that what is written there is on the
// volume's own bytes, and in every snapshot taken of it). Peers name them
// with Windows paths: a drive ("C:\a\b"), a volume GUID path
// ("\\?\Volume{...}\a") or a mount folder; "/" counts as "\".
#pragma once
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/disk/volume_paths.hpp"
#include "platform/disks/volume_files.hpp"

namespace client {

// Paths on the volumes and their safe forms (common/disk/volume_paths).
using disk::excluded_item_path;
using disk::locate_on_volume;
using disk::volume_location;

// The volume GUID path ("\\?\Volume{...}\") of a volume device; empty when
// no volume has it.
std::wstring volume_name_of(const std::wstring& device);

// Opens the device's file system for writing; raises std::runtime_error
// with the error when it cannot be had.
std::shared_ptr<platform::disks::volume_files> open_volume_for_writing(const std::wstring& device);

// The file's data, or empty when it does not exist.
std::optional<std::string> read_volume_file(platform::disks::volume_files& files, const std::wstring& path);
// Replaces the file's data, creating the folders above it; raises
// std::runtime_error when that fails.
void write_volume_file(platform::disks::volume_files& files, const std::wstring& path, const std::string& bytes);
// Deletes the file when it exists; false (with the error) when it exists
// and cannot be deleted.
bool remove_volume_file(platform::disks::volume_files& files, const std::wstring& path, platform::DWORD& error);

// Deletes everything inside the folder, files first, then the folders,
// deepest first; the folder itself stays. A link is deleted itself, never
// followed. What cannot be deleted is logged; the count of such items.
std::size_t empty_volume_folder(platform::disks::volume_files& files, const std::wstring& folder);

// Cleans a volume after it arrived from replication: deletes the files and
// folders that the ".excluded" list at its root names (the contents of a
// listed folder, the listed file itself), then the list. Lines that would
// leave the volume, or reach through a link, are refused and logged.
void remove_excluded_items(const std::wstring& volume_path);

// The ".excluded" list at the root of a volume: written (the lines sorted,
// each ended by CR CR LF, in UTF-8) in place of the one there, or removed.
// Both look first whether there is anything to do, so that a volume that
// cannot be written is touched only when it must be; they raise
// std::runtime_error when writing or removing fails.
void write_excluded_list(const std::wstring& volume_path, const std::set<std::wstring>& lines);
void remove_excluded_list(const std::wstring& volume_path);

}  // namespace client
