/*
 * Looks files up on one volume, by path, by id or by folder and pattern, and collects the clusters
 * they occupy. The three lookups differ in how they find the file, then all pass its id to
 * get_retrieval_pointers, which repeats the volume request until the whole extent list has been
 * received. A failed lookup still returns the path asked for, with no extents.
 */
#include "client/analysis/file_extents.hpp"

#include <cstring>

#include "platform/errors.hpp"
#include "tessel/common/trace_log.hpp"

namespace client {

using platform::disks::volume_file;

// The answer holds an extent count, the first cluster number at byte 8 and 16-byte pairs from byte
// 16: the cluster where the next extent begins, and the disk cluster. Lengths are differences: a
// first cluster 0 with pairs (8, 1000) and (12, -1) gives 8 clusters at 1000 and a hole of 4.
std::vector<file_extent> get_retrieval_pointers(platform::disks::volume_files& volume, std::uint64_t file_id) {
  std::vector<file_extent> out;
  // The answer is read in chunks, each from the cluster after the last one
  // received, so a fragmented file costs one pass whatever its length.
  std::vector<std::uint8_t> buffer(3240);
  std::int64_t vcn = 0;
  for (;;) {
    platform::DWORD returned = 0;
    platform::DWORD error = volume.get_retrieval_pointers(file_id, vcn, buffer.data(),
                                                          static_cast<platform::DWORD>(buffer.size()), &returned);
    if (error == platform::ERROR_HANDLE_EOF && !out.empty()) return out;
    // End of file on the first request means that the file has no clusters to list.
    if (error == platform::ERROR_HANDLE_EOF) return {};
    if (error != platform::ERROR_SUCCESS && error != platform::ERROR_MORE_DATA) {
      tessel::trace_log(1, L"FSCTL_GET_RETRIEVAL_POINTERS failed: %d", static_cast<int>(error));
      // Extents received before the error are dropped, so that a caller does not take a partial
      // list for the whole file.
      return {};
    }
    std::uint32_t count = 0;
    std::int64_t next = 0, lcn = 0, previous = 0;
    std::memcpy(&count, buffer.data(), 4);
    std::memcpy(&previous, buffer.data() + 8, 8);
    if (count == 0) return out;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::memcpy(&next, buffer.data() + 16 + i * 16, 8);
      std::memcpy(&lcn, buffer.data() + 24 + i * 16, 8);
      // An extent already received (the answer restarts at the extent that
      // holds the asked cluster) is not repeated.
      if (next > vcn || out.empty()) out.push_back({previous, lcn, next - previous});
      previous = next;
    }
    if (error == platform::ERROR_SUCCESS) return out;
    // ERROR_MORE_DATA: the next request begins where the last extent received ends.
    vcn = next;
  }
}

// The id alone selects the file. The given path serves for the result and the log, and is replaced
// by the path found only when it is empty.
file_extents get_by_file_id(file_lookup& lookup, std::uint64_t file_id, const std::wstring& path) {
  file_extents result;
  result.path = path;
  volume_file file;
  std::wstring found;
  platform::DWORD error = lookup.volume->find_by_id(file_id, file, found);
  if (error != platform::ERROR_SUCCESS) {
    tessel::trace_log(1, L"get_by_file_id(0x%I64x '%s') failed: %d", file_id, path, static_cast<int>(error));
    return result;
  }
  result.attributes = file.attributes;
  result.extents = get_retrieval_pointers(*lookup.volume, file.id);
  if (path.empty()) result.path = found;
  return result;
}

file_extents get_by_path(file_lookup& lookup, const std::wstring& path) {
  file_extents result;
  result.path = path;
  volume_file file;
  platform::DWORD error = lookup.volume->find(path, file);
  if (error != platform::ERROR_SUCCESS) {
    tessel::trace_log(1, L"get_by_path: file lookup failed for '%s' (err=%d).", path, static_cast<int>(error));
    // The caller sees the same empty extents as for a file without clusters; only the log tells
    // them apart.
    return result;
  }
  result.attributes = file.attributes;
  result.extents = get_retrieval_pointers(*lookup.volume, file.id);
  return result;
}

// Lists one folder, without its subfolders. Files with no extents, including those whose extents
// could not be read, are left out.
std::vector<file_extents> get_directory(file_lookup& lookup, const std::wstring& folder, const std::wstring& pattern) {
  std::vector<file_extents> out;
  std::vector<volume_file> files;
  std::wstring base = folder;
  while (base.size() > 1 && base.back() == L'\\') base.pop_back();
  platform::DWORD error = lookup.volume->list(base, files);
  if (error != platform::ERROR_SUCCESS) {
    // A folder the volume does not have holds no such file: no fault.
    const bool missing = error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND;
    tessel::trace_log(missing ? tessel::TRACE_LOG_LEVEL_INFO : tessel::TRACE_LOG_LEVEL_ERROR,
                      L"get_directory: FindFirstFileW(%s) failed: %d", base + L"\\" + pattern, static_cast<int>(error));
    return out;
  }
  for (const auto& f : files) {
    if ((f.attributes & platform::disks::FILE_ATTRIBUTE_DIRECTORY) || !platform::disks::wildcard_match(pattern, f.name))
      continue;
    file_extents e;
    // The root is kept as a single "\" for the listing, so it is dropped here: the root and a.txt
    // give "\a.txt", not two backslashes.
    e.path = (base == L"\\" ? L"" : base) + L"\\" + f.name;
    e.attributes = f.attributes;
    e.extents = get_retrieval_pointers(*lookup.volume, f.id);
    if (!e.extents.empty()) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace client
