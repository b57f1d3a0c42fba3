/*
 * Turns a driver's runtime record for one volume into a track, then answers what changed on that
 * volume between two journal positions. Both public queries open the volume, read the journal's
 * bytes through the extent list taken from the record, and let parse_journal feed a sink that
 * marks a bitmap or collects areas. When that parse fails they take the older part from the map
 * files, which also yield the position the journal is read from for the rest. The bitmap query
 * reports failure as an empty vector, the area query by throwing, since there an empty result
 * means that nothing changed.
 */
#include "client/journal/changed_blocks_track.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "client/journal/umap_file.hpp"
#include "platform/errors.hpp"
#include "tessel/common/trace_log.hpp"

namespace client::journal {

namespace disks = platform::disks;

namespace {

constexpr std::int64_t chunk = 0x400000;

// Logs the exit from the destructor, so early returns and exceptions are traced too. The name is
// kept as a bare pointer and must outlive the object; the callers here pass literals.
struct scope {
  explicit scope(const wchar_t* name) : name_(name) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ENTRY, L"%s", name_);
  }
  ~scope() { trace_log_located(tessel::TRACE_LOG_LEVEL_ENTRY, L"%s - Exit.", name_); }
  const wchar_t* name_;
};

// Copies instead of casting, so p needs no alignment. The caller must have checked that sizeof(T)
// bytes are there.
template <class T>
T get(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

class handle_guard {
 public:
  explicit handle_guard(device_handle h) : h_(h) {}
  ~handle_guard() {
    if (h_ && h_ != disks::INVALID_HANDLE_VALUE) disks::CloseHandle(h_);
  }
  handle_guard(const handle_guard&) = delete;
  handle_guard& operator=(const handle_guard&) = delete;

 private:
  device_handle h_;
};

}  // namespace

track_ptr changed_blocks_track::from_runtime(const std::vector<std::uint8_t>& runtime, const std::wstring& volume_path,
                                             bool no_umap_fallback) {
  using platform::journal_driver::runtime_extents_at;
  // The 16 bytes are the extent header read below: the count at +0 and the first VCN at +8.
  if (runtime.size() < runtime_extents_at + 16) return nullptr;
  platform::journal_driver::runtime_record r;
  std::memcpy(&r, runtime.data(), sizeof r);
  if (r.cluster_size == 0 || r.cluster_size > max_cluster_size) return nullptr;
  auto t = std::make_shared<changed_blocks_track>();
  t->no_umap_fallback = no_umap_fallback;
  t->journal_id = r.state.journal_id;
  t->file_area_offset = static_cast<std::uint32_t>(r.file_area_offset);
  t->cluster_size = r.cluster_size;
  t->volume_path = volume_path;
  std::wstring root = volume_path;
  while (!root.empty() && root.back() == L'\\') root.pop_back();
  root += L'\\';
  std::uint64_t total = 0;
  // A failed query does not reject the record: volume_size then stays 0.
  if (disks::GetDiskFreeSpaceExW(root, nullptr, &total, nullptr)) t->volume_size = total;
  const std::uint8_t* p = runtime.data() + runtime_extents_at;
  auto count = get<std::uint32_t>(p);
  // Dividing the bytes that are left, rather than multiplying count, cannot overflow. With 48
  // bytes from the extent header on, (48 - 16) / 16 allows 2 pairs.
  if (count > (runtime.size() - runtime_extents_at - 16) / 16) return nullptr;
  auto vcn = get<std::int64_t>(p + 8);
  const std::uint64_t c = r.cluster_size;
  // Each pair holds the VCN where its extent ends and the LCN where it begins; the start is the
  // previous pair's end. With 4096-byte clusters, first VCN 0 and pairs (16, 1000), (24, 5000),
  // the extents are {0, 65536, 4096000} and {65536, 32768, 20480000}.
  for (std::uint32_t i = 0; i < count; ++i) {
    auto next = get<std::int64_t>(p + 16 + 16 * i);
    auto lcn = get<std::int64_t>(p + 24 + 16 * i);
    if (vcn < 0 || next <= vcn || lcn < 0) return nullptr;
    t->extents.push_back({static_cast<std::uint64_t>(vcn) * c, static_cast<std::uint64_t>(next - vcn) * c,
                          static_cast<std::uint64_t>(lcn) * c});
    vcn = next;
  }
  return t;
}

// Fills the buffer piece by piece, as one request may span several extents. On false, done still
// counts the bytes read before the failure.
bool BlockMappedJournalReader::read(std::uint64_t position, std::uint32_t count, std::uint8_t* buffer,
                                    std::uint32_t& done) {
  done = 0;
  while (done < count) {
    const journal_extent* e = nullptr;
    for (auto& x : extents_)
      if (x.logical <= position && position < x.logical + x.length) {
        e = &x;
        break;
      }
    if (!e) {
      trace_log_located(1, L"BlockMappedJournalReader: logical offset %llu out of range.", position);
      return false;
    }
    // Stops at the extent's end, because the next logical byte may lie elsewhere on the volume.
    // For extent {65536, 32768, 20480000}, position 70000 and count 40000, this reads 28304 bytes
    // at base_ + 20484464.
    auto want = static_cast<platform::DWORD>(std::min<std::uint64_t>(count - done, e->logical + e->length - position));
    platform::DWORD got = 0;
    if (!disks::ReadFileAt(volume_, buffer + done, want, &got, base_ + e->physical + (position - e->logical))) {
      trace_log_located(1, L"BlockMappedJournalReader(%s) error=%u, to_read=%lu, logical=%llu", path_,
                        platform::GetLastError(), want, position);
      return false;
    }
    // A read of zero bytes ends the loop but still returns true, so a short read shows only in
    // done.
    if (got == 0) break;
    done += got;
    position += got;
  }
  return true;
}

device_handle changed_blocks_track::open_volume() {
  std::wstring path = volume_path;
  // Without the trailing backslash the path names the volume device; with it, the root folder.
  if (!path.empty() && path.back() == L'\\') path.pop_back();
  device_handle h = disks::CreateFileW(path, disks::GENERIC_READ,
                                       disks::FILE_SHARE_READ | disks::FILE_SHARE_WRITE | disks::FILE_SHARE_DELETE,
                                       disks::OPEN_EXISTING, 0);
  if (h == disks::INVALID_HANDLE_VALUE)
    trace_log_located(1, L"Failed to CreateFileW(%s), Error(0x%08x).", path, platform::GetLastError());
  return h;
}

// The marker fills the bitmap while the journal is parsed, so a failed parse drops it rather than
// return a partly marked one.
std::vector<std::uint8_t> changed_blocks_track::read_bitmap(device_handle volume, const position& previous,
                                                            const position& current, bool repeat) {
  auto bitmap = new_journal_bitmap(volume_size, cluster_size);
  if (bitmap.empty()) return {};
  BlockMappedJournalReader reader(volume, volume_path, extents, file_area_offset);
  journal_area_marker marker(bitmap, cluster_size, volume_size, file_area_offset);
  position reached;
  bool found = false;
  if (!parse_journal(reader, previous, &current, cluster_size, reached, found, repeat, &marker)) {
    trace_log_located(2, L"Failed to get bitmap.");
    return {};
  }
  return bitmap;
}

std::vector<std::uint8_t> changed_blocks_track::get_bitmap(const position& previous, const position& current,
                                                           bool repeat) {
  scope trace(L"continuous_data_replication::changed_blocks_track::get_bitmap");
  if (repeat && current.latest_key == previous.latest_key) return {};
  device_handle volume = open_volume();
  if (volume == disks::INVALID_HANDLE_VALUE) return {};
  handle_guard guard(volume);
  auto bitmap = read_bitmap(volume, previous, current, repeat);
  // Without a previous journal id there is no position to look up in the map files.
  if (!bitmap.empty() || previous.id == 0 || no_umap_fallback) return bitmap;
  trace_log_located(2, L"Try to get changed area from umap files...");
  position end;
  auto areas = get_umap_changed_areas(volume_path, previous, end);
  if (areas.empty()) {
    trace_log_located(2, L"Unable to get changed area from umap files.");
    return {};
  }
  // The map files cover previous to end, the journal end to current. This read makes a fresh
  // bitmap, so the map file areas are marked after it.
  bitmap = read_bitmap(volume, end, current, repeat);
  if (bitmap.empty()) {
    trace_log_located(2, L"Unable to get changed area from umap files.");
    return {};
  }
  for (auto& a : areas)
    mark_journal_area(bitmap, cluster_size, volume_size, file_area_offset, static_cast<std::uint64_t>(a.start),
                      static_cast<std::uint64_t>(a.length));
  return bitmap;
}

// Sets areas only on success; true with no areas means nothing changed.
bool changed_blocks_track::read_areas(device_handle volume, const position& previous, const position& current,
                                      bool repeat, changed_areas& areas) {
  BlockMappedJournalReader reader(volume, volume_path, extents, file_area_offset);
  changed_area_sink sink(file_area_offset);
  position reached;
  bool found = false;
  if (!parse_journal(reader, previous, &current, cluster_size, reached, found, repeat, &sink)) {
    trace_log_located(2, L"Failed to get changed areas.");
    return false;
  }
  areas = final_changed_area(sink.areas);
  return true;
}

changed_areas changed_blocks_track::get_changed_areas(const position& previous, const position& current, bool repeat) {
  scope trace(L"continuous_data_replication::changed_blocks_track::get_changed_areas");
  if (repeat && current.latest_key == previous.latest_key && current.loop == previous.loop) return {};
  device_handle volume = open_volume();
  // Returning an empty list here would read as "no changes"; the replication code catches the
  // exception and treats the volume as inconsistent.
  if (volume == disks::INVALID_HANDLE_VALUE) throw std::runtime_error("");
  handle_guard guard(volume);
  changed_areas areas;
  // A journal read that succeeded is the answer, also when nothing changed.
  if (read_areas(volume, previous, current, repeat, areas)) return areas;
  // The journal does not lead on from the previous position: only the map
  // files can say what changed; without them the changes are unknown.
  if (previous.id == 0 || no_umap_fallback) throw std::runtime_error("journal not readable from the position");
  trace_log_located(2, L"Try to get changed area from umap files...");
  position end;
  auto umap = get_umap_changed_areas(volume_path, previous, end);
  if (umap.empty()) {
    trace_log_located(2, L"Unable to get changed area from umap files.");
    throw std::runtime_error("");
  }
  changed_areas later;
  if (!read_areas(volume, end, current, repeat, later)) {
    trace_log_located(2, L"Unable to get changed area from umap files.");
    throw std::runtime_error("");
  }
  // The two sources may overlap; the final merge removes duplicates and joins pieces already cut.
  later.insert(later.end(), umap.begin(), umap.end());
  return final_changed_area(later);
}

changed_areas final_changed_area(changed_areas& areas) {
  scope trace(L"continuous_data_replication::changed_blocks_track::final_changed_area");
  // A single area is returned as it is, even when longer than a chunk.
  if (areas.size() < 2) return areas;
  std::sort(areas.begin(), areas.end(), [](const changed_area& a, const changed_area& b) { return a.start < b.start; });
  changed_areas result;
  // Emits one merged run: 10 MiB from 0 becomes pieces of 4, 4 and 2 MiB. An empty run emits
  // nothing.
  auto close = [&](std::int64_t h, std::int64_t l) {
    for (std::int64_t at = h; at < l; at += std::min(l - at, chunk))
      result.emplace_back(at, std::min(l - at, chunk));
  };
  std::int64_t h = areas.front().start, l = areas.front().start + areas.front().length;
  for (std::size_t i = 1; i < areas.size(); ++i) {
    const auto& a = areas[i];
    if (a.start > l) {
      close(h, l);
      h = a.start;
      l = a.start + a.length;
    } else {
      // An area may end inside the run: after {0, 100}, {20, 10} must not pull the end back to 30.
      l = std::max(l, a.start + a.length);
    }
  }
  // The loop closes a run only when a later one starts, so the last is still open here.
  close(h, l);
  return result;
}

}  // namespace client::journal
