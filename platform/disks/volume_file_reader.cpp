/*
 * Reads a file of a volume straight from its clusters. Opening splits the path into device and
 * file, looks the file up and copies its whole extent list into runs_; the file system object is
 * then let go. Each read opens the backing anew and goes by that list, so a reader shows the size
 * and extents the file had when it was opened.
 */
#include "platform/disks/volume_file_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/errors.hpp"

namespace platform::disks {

std::unique_ptr<volume_file_reader> volume_file_reader::open(const std::wstring& path, DWORD& error) {
  std::wstring device, relative;
  if (!split_volume_path(path, device, relative)) {
    error = ERROR_PATH_NOT_FOUND;
    return nullptr;
  }
  auto slice = resolve_volume_device(device);
  auto files = volume_files::open(device, error);
  if (!slice || !files) {
    if (error == ERROR_SUCCESS) error = ERROR_PATH_NOT_FOUND;
    return nullptr;
  }
  volume_file f;
  if ((error = files->find(relative, f)) != ERROR_SUCCESS) return nullptr;
  if (f.attributes & FILE_ATTRIBUTE_DIRECTORY) {
    error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  std::unique_ptr<volume_file_reader> r(new volume_file_reader);
  r->slice_ = *slice;
  r->size_ = f.size;
  r->cluster_ = files->bytes_per_sector() * files->sectors_per_cluster();
  // Room for 256 extents a call; a file in more pieces takes further rounds of the loop.
  std::vector<std::uint8_t> out(retrieval_pointers_header + 16 * 256);
  LONGLONG vcn = 0;
  for (;;) {
    DWORD returned = 0;
    DWORD e = files->get_retrieval_pointers(f.id, vcn, out.data(), static_cast<DWORD>(out.size()), &returned);
    if (e == ERROR_HANDLE_EOF) break;  // resident or empty: no clusters
    if (e != ERROR_SUCCESS && e != ERROR_MORE_DATA) {
      error = e;
      return nullptr;
    }
    DWORD count = 0;
    LONGLONG start = 0;
    std::memcpy(&count, out.data(), 4);
    std::memcpy(&start, out.data() + 8, 8);
    // A record holds the cluster after its extent and the extent's place on the volume, so lengths
    // come from neighbouring ends: start 0 with ends 8 and 20 gives runs of 8 and 12 clusters.
    for (DWORD i = 0; i < count; ++i) {
      LONGLONG next = 0, lcn = 0;
      std::memcpy(&next, out.data() + retrieval_pointers_header + 16 * i, 8);
      std::memcpy(&lcn, out.data() + retrieval_pointers_header + 16 * i + 8, 8);
      r->runs_.push_back({start, lcn, next - start});
      start = next;
    }
    // An answer without extents would leave vcn where it was, so it ends the loop too.
    if (e == ERROR_SUCCESS || count == 0) break;
    vcn = start;
  }
  if (r->size_ > 0 && r->runs_.empty()) {
    // Data kept inside the file record is not read here.
    error = ERROR_NOT_SUPPORTED;
    return nullptr;
  }
  error = ERROR_SUCCESS;
  return r;
}

bool volume_file_reader::read(std::uint64_t position, void* buffer, DWORD count, DWORD* done) {
  *done = 0;
  if (position >= size_) return true;
  count = static_cast<DWORD>(std::min<std::uint64_t>(count, size_ - position));
  DWORD error = 0;
  auto io = backing_io::open(slice_.backing, slice_.format, false, error);
  if (!io) {
    SetLastError(error);
    return false;
  }
  auto* out = static_cast<std::uint8_t*>(buffer);
  bool ok = true;
  while (*done < count && ok) {
    std::uint64_t at = position + *done;
    auto cluster = static_cast<LONGLONG>(at / cluster_);
    auto it = std::find_if(runs_.begin(), runs_.end(),
                           [&](const volume_files::run& r) { return r.vcn <= cluster && cluster < r.vcn + r.count; });
    // One pass stays within one run, because the next may lie elsewhere on the volume.
    std::uint64_t run_end = it == runs_.end() ? size_ : static_cast<std::uint64_t>(it->vcn + it->count) * cluster_;
    auto n = static_cast<DWORD>(std::min<std::uint64_t>(count - *done, run_end - at));
    if (it == runs_.end() || it->lcn < 0) {
      std::memset(out + *done, 0, n);
    } else {
      // With 4096-byte clusters and a run from cluster 8 at volume cluster 100, file byte 36864
      // lies 4096 bytes into the run, at 413696 of the slice.
      std::uint64_t physical = static_cast<std::uint64_t>(it->lcn) * cluster_ + (at - static_cast<std::uint64_t>(it->vcn) * cluster_);
      std::size_t got = 0;
      if (DWORD e = io->read(slice_.offset + physical, out + *done, n, got)) {
        SetLastError(e);
        ok = false;
        break;
      }
      // A read that delivers nothing ends the loop as a success, and done tells how far it came.
      if (got == 0) break;
      n = static_cast<DWORD>(got);
    }
    *done += n;
  }
  return ok;
}

}  // namespace platform::disks
