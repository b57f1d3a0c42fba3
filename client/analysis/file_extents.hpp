// The clusters of files on one volume: folder listings with each file's
// extents, lookups by path on the volume or by file id, read through the
// platform's volume and file controls. Paths are written from the volume
// root with a leading "\". No operation throws: failures are logged and give
// empty results.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/disks/volume_files.hpp"

namespace client {

struct file_extent {
  std::int64_t vcn = 0;
  std::int64_t lcn = 0;  // -1: no clusters (sparse)
  std::int64_t count = 0;
};

struct file_extents {
  std::wstring path;
  std::uint32_t attributes = 0;
  std::vector<file_extent> extents;
};

// The volume whose files are looked up.
struct file_lookup {
  std::shared_ptr<platform::disks::volume_files> volume;
};

std::vector<file_extents> get_directory(file_lookup& lookup, const std::wstring& folder, const std::wstring& pattern);
file_extents get_by_path(file_lookup& lookup, const std::wstring& path);
file_extents get_by_file_id(file_lookup& lookup, std::uint64_t file_id, const std::wstring& path);
// The extents of a file's data; empty for a file without clusters.
std::vector<file_extent> get_retrieval_pointers(platform::disks::volume_files& volume, std::uint64_t file_id);
inline bool is_hole(const file_extent& e) { return e.lcn == -1; }

}  // namespace client
