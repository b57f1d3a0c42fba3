// The shadow-copy service stand-in: persistent snapshot sets of volumes.
// Taking a set copies each volume's bytes, as they are at that moment, into
// a store under the machine root (vss/<snapshot id>.img): a copy-on-write
// clone of the volume's range of its image where the file system allows it,
// else a sparse copy, with the set's mounted volumes frozen meanwhile
// (volume_clone.hpp). A sparse copy is left to the page cache (the kernel
// writes it back in its time; a snapshot deleted soon never costs a disk
// write) and marks the boot it was taken in: a snapshot whose copy was not
// flushed when the machine went down is gone after the restart, never read
// torn. The index of the
// sets (vss/index) is replaced only after every copy is whole, under a lock
// shared by all processes, so a process killed during a take leaves the
// index as it was and the next process reads it. A snapshot's device object
// names its copy, which snapshot_image gives back.
//
// Volumes are named as the disk stand-in knows them ("\\?\Volume{GUID}\",
// with or without the final backslash). Results are the service's HRESULTs.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/types.hpp"

namespace platform::vss {

using platform::S_OK;
constexpr HRESULT VSS_E_OBJECT_NOT_FOUND = static_cast<HRESULT>(0x80042308);
constexpr HRESULT VSS_E_VOLUME_NOT_SUPPORTED = static_cast<HRESULT>(0x8004230C);
constexpr HRESULT VSS_E_OBJECT_ALREADY_EXISTS = static_cast<HRESULT>(0x8004230D);
constexpr HRESULT VSS_E_UNEXPECTED_PROVIDER_ERROR = static_cast<HRESULT>(0x8004230F);

struct snapshot_properties {
  std::string snapshot_id;      // GUID text, lower case, no braces
  std::string snapshot_set_id;  // GUID text
  std::int32_t snapshots_count = 0;
  std::wstring device_object;         // "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN"
  std::wstring original_volume_name;  // "\\?\Volume{GUID}\"
  std::int64_t creation_time = 0;     // 100-nanosecond intervals since 1601-01-01
};

// One snapshot set being put together.
class snapshot_set {
 public:
  snapshot_set();
  const std::string& id() const { return set_id_; }
  std::size_t members() const { return members_.size(); }
  // Adds a volume; its snapshot's id on success. VSS_E_OBJECT_ALREADY_EXISTS
  // when the volume is in the set already (under any of its names),
  // VSS_E_OBJECT_NOT_FOUND for an unknown volume, VSS_E_VOLUME_NOT_SUPPORTED
  // for a volume without NTFS or ReFS or one mounted through FUSE (which
  // cannot be frozen).
  HRESULT add(const std::wstring& volume_name, std::string& snapshot_id);
  // Copies every volume and records the set. The properties of its
  // snapshots, in the order they were added.
  HRESULT take(std::vector<snapshot_properties>& out);

 private:
  struct member {
    std::wstring volume;  // canonical "\\?\Volume{GUID}\"
    std::string snapshot_id;
  };
  std::string set_id_;
  std::vector<member> members_;
};

// Every snapshot of the machine, in the order they were taken.
HRESULT query(std::vector<snapshot_properties>& out);
// Deletes every snapshot of the set; VSS_E_OBJECT_NOT_FOUND when the set
// has none. The count of deleted snapshots; non_deleted stays the zero GUID
// text unless a copy could not be removed.
HRESULT delete_set(const std::string& set_id, std::int32_t& deleted, std::string& non_deleted);

// The properties of one snapshot; VSS_E_OBJECT_NOT_FOUND when there is none.
HRESULT find_snapshot(const std::string& snapshot_id, snapshot_properties& out);

// The copy behind a device object; empty when there is none.
std::filesystem::path snapshot_image(const std::wstring& device_object);

}  // namespace platform::vss
