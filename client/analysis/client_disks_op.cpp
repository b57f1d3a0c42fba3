/*
 * Works out which byte ranges of the disks a replication pass sends. The constructor assigns the
 * excluded and resync paths to volumes; the disk_map form of get_replication_blocks then walks the
 * partitions and picks a source: a snapshot, the volume itself, a file system reader on the raw
 * disk, or the whole partition. For volumes, get_volume_bitmap reads and edits the cluster bitmap,
 * volume_areas turns it into areas, and the other overloads turn those into blocks. progress_
 * supplies the resume offset and receives the total size, while changed_areas_ collects the
 * partitions marked as changed.
 */
#include "client/analysis/client_disks_op.hpp"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <set>

#include "client/analysis/analysis_helpers.hpp"
#include "client/analysis/dynamic_volume.hpp"
#include "client/records/journal_text.hpp"
#include "common/disk/direct_io_rw.hpp"
#include "common/disk/disk_uri.hpp"
#include "common/disk/linux_volume.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/errors.hpp"
#include "platform/memory.hpp"
#include "platform/utf.hpp"
#include "tessel/windows/registry.hpp"

namespace client {

using tessel::windows::storage;
namespace quill = cloud::quill;

using namespace detail;

namespace {

// Every file below a folder of the volume; reparse-point folders are not
// entered.
void files_below(platform::disks::volume_files& v, const std::wstring& folder, std::vector<std::wstring>& out,
                 int depth = 0) {
  // Bounds the recursion on a damaged or extremely deep tree. A folder that cannot be listed adds
  // nothing, and the walk goes on with its siblings.
  if (depth > 256) return;
  std::vector<platform::disks::volume_file> files;
  if (v.list(folder, files) != platform::ERROR_SUCCESS) return;
  // The root is already a backslash; keeping it as the base would give "\\name" instead of
  // "\name".
  std::wstring base = folder == L"\\" ? L"" : folder;
  for (const auto& f : files) {
    std::wstring p = base + L"\\" + f.name;
    if (f.attributes & platform::disks::FILE_ATTRIBUTE_DIRECTORY) {
      // A junction can lead back to a parent or onto another volume, whose clusters mean nothing
      // in this bitmap.
      if (!(f.attributes & platform::disks::FILE_ATTRIBUTE_REPARSE_POINT)) files_below(v, p, out, depth + 1);
    } else {
      out.push_back(p);
    }
  }
}

}  // namespace

// The buffer holds the starting cluster in 8 bytes, the cluster count in the next 8, then one bit
// per cluster. The count is capped by the bits really present: a claim of 1000 clusters in a
// buffer of 116 bytes gives (116 - 16) * 8 = 800, so no reader runs past the end.
std::uint64_t volume_bitmap::clusters() const {
  if (buffer.size() < 16) return 0;
  std::int64_t n = 0;
  std::memcpy(&n, buffer.data() + 8, 8);
  std::uint64_t room = (buffer.size() - 16) * 8;
  return n < 0 ? 0 : std::min(static_cast<std::uint64_t>(n), room);
}

// The view points into the buffer, so changes made through it edit the bitmap itself, and it is
// valid only until the buffer is cleared or assigned again.
bitmap_view volume_bitmap::bits() {
  if (buffer.size() < 16) return {};
  return {buffer.data() + 16, clusters()};
}

// Returns the path unchanged when it stays on its volume and an empty string when it is refused.
// "\a\..\b", "\a\\b" and "\a:x" are refused, the last because a colon would name a stream or a
// drive. "\a\" passes, as an empty part is accepted only at the very end.
std::wstring safe_volume_relative(const std::wstring& relative) {
  if (relative.empty() || relative[0] != L'\\') return L"";
  if (relative == L"\\") return relative;
  std::size_t at = 1;
  while (at <= relative.size()) {
    std::size_t end = relative.find(L'\\', at);
    if (end == std::wstring::npos) end = relative.size();
    std::wstring part = relative.substr(at, end - at);
    if (part == L"." || part == L".." || part.find(L':') != std::wstring::npos || (part.empty() && end != relative.size()))
      return L"";
    at = end + 1;
  }
  return relative;
}

// Without journals from a previous pass there is nothing to compare with, so the operation starts
// out as checksum replication. A block size of 0 becomes 16 MiB, which keeps the cutting loops
// advancing.
client_disks_op::client_disks_op(progress_map& progress, const quill::get_disks_changed_areas_parameters& parameters,
                                 std::shared_ptr<storage> storage, std::uint64_t max_block_size,
                                 const std::string& /*journals_text*/)
    : checksum_replication_(parameters.previous_journals.empty()),
      max_block_size_(max_block_size ? max_block_size : 16 * mib),
      parameters_(parameters),
      storage_(std::move(storage)),
      progress_(progress) {
  if (!parameters_.previous_journals.empty()) previous_journals_ = replication::journals_status_from_text(parameters_.previous_journals);
  // Exclusions and resyncs go to the set of the volume that holds them.
  auto volumes = storage_ ? storage_->get_volumes() : storage::volume_list{};
  // The longest matching root wins, so that a volume mounted in a folder beats the one around it:
  // with roots "d:\" and "d:\data\", the path "D:/data/x.txt" goes to the second as "\x.txt". A
  // path that no volume holds is dropped without a log line.
  auto place = [&](const std::set<std::string>& paths, std::map<std::wstring, path_set>& by_volume) {
    for (std::string text : paths) {
      std::replace(text.begin(), text.end(), '/', '\\');
      std::wstring path = lower(wide(text));
      std::wstring best_root, best_volume;
      for (const auto& v : volumes)
        for (std::wstring root : v->access_paths()) {
          root = lower(root);
          if (root.empty()) continue;
          // The closing backslash stops the root "d:\data" from claiming "d:\database".
          if (root.back() != L'\\') root += L'\\';
          // The second test accepts the root itself written without its backslash: "d:\data"
          // leaves no rest, and its relative path becomes "\", the whole volume.
          bool holds = path.rfind(root, 0) == 0 || path + L"\\" == root;
          if (holds && root.size() > best_root.size()) {
            best_root = root;
            best_volume = v->path();
          }
        }
      if (best_volume.empty()) continue;
      std::wstring rest = path.size() > best_root.size() ? path.substr(best_root.size()) : L"";
      std::wstring relative = safe_volume_relative(L"\\" + rest);
      if (relative.empty()) {
        tessel::trace_log(2, L"The path %S is refused: it does not stay on its volume.", text);
        continue;
      }
      by_volume[best_volume].insert(relative);
    }
  };
  place(parameters_.excluded_paths, excluded_by_volume_);
  place(parameters_.resync_paths, resync_by_volume_);
}

// The request signals this through its first snapshot record, in which both names carry the
// marker; later records are not looked at.
bool client_disks_op::is_vss_disabled() {
  return !parameters_.snapshots.empty() && parameters_.snapshots[0].original_volume_name == "vss_disabled" &&
         parameters_.snapshots[0].snapshot_device_object == "vss_disabled";
}

// With this answer a live volume path gets neither the journal mask nor the file exclusions in
// get_volume_bitmap; only shadow copy paths do.
bool client_disks_op::is_volume_journal_enabled(const std::string&) { return false; }

// Adds the operation's own span and block limits. It reads max_block_size_ at the time of the
// call, so the temporary value set in hidden_system_partition applies here too.
void client_disks_op::bitmap_to_changed_areas(client::changed_areas& areas, std::uint64_t leading,
                                              const std::uint8_t* bits, std::uint64_t first, std::uint64_t count,
                                              std::uint32_t cluster_size, std::uint64_t& total) const {
  client::bitmap_to_changed_areas(areas, leading, bits, first, count, cluster_size, min_span_, max_block_size_, total);
}

// Both sides pass through access_key, so case and one trailing backslash do not matter. The result
// is null when no volume matches, and callers have to test it.
storage::volume_ptr client_disks_op::get_volume_info(const std::vector<std::wstring>& access_paths,
                                                     const storage::volume_list& volumes) {
  // A volume GUID path decides first, then drive letters and folders.
  for (int guid_pass = 1; guid_pass >= 0; --guid_pass)
    for (const auto& path : access_paths) {
      bool is_guid = lower(path).rfind(L"\\\\?\\volume{", 0) == 0;
      if (is_guid != (guid_pass == 1)) continue;
      std::wstring want = access_key(path);
      for (const auto& v : volumes) {
        if (is_guid && access_key(v->path()) == want) return v;
        for (const auto& own : v->access_paths())
          if (access_key(own) == want) return v;
      }
    }
  return nullptr;
}

// With snapshots disabled the volume's own path stands in for the snapshot device, so the reads
// that follow go to the live volume. Otherwise false means that the request names no snapshot for
// this volume, and the output is left as it was.
bool client_disks_op::get_volume_snapshot(storage::volume& volume, quill::snapshot& snapshot) {
  std::string path = narrow(volume.path());
  if (is_vss_disabled()) {
    snapshot.snapshot_device_object = path;
    snapshot.original_volume_name = path;
    return true;
  }
  std::wstring want = access_key(wide(path));
  // An empty key would match any snapshot record whose original name is empty too.
  if (want.empty()) return false;
  for (const auto& s : parameters_.snapshots)
    if (access_key(wide(s.original_volume_name)) == want) {
      snapshot = s;
      return true;
    }
  return false;
}

// Clears or sets the bits of one file's clusters. The result only tells that the file was found
// and is no reparse point; touched tells whether a bit range was really applied, and it is never
// reset here, so one flag can serve many files.
bool mark_file_ranges(bitmap_view bitmap, platform::disks::volume_files& volume, const std::wstring& path,
                      bool verbose, bool exclude, bool& touched) {
  platform::disks::volume_file file;
  if (volume.find(path, file) != platform::ERROR_SUCCESS) return false;
  // verbose only selects trace levels; what is marked does not depend on it.
  int info = verbose ? 4 : 10, ranges = verbose ? 5 : 10, done = verbose ? -1 : 10, failed = verbose ? 1 : 7;
  if (file.attributes & platform::disks::FILE_ATTRIBUTE_REPARSE_POINT) {
    tessel::trace_log(info, L"File (%s) is reparse point.", path);
    return false;
  }
  tessel::trace_log(info, L"Try to %s the data range for the file (%s).", exclude ? L"exclude" : L"resync", path);
  auto extents = get_retrieval_pointers(volume, file.id);
  if (extents.empty() && file.size > 0) {
    // Data held in the file record has no clusters of its own.
    tessel::trace_log(failed, L"DeviceIoControl(%s)(FSCTL_GET_RETRIEVAL_POINTERS) gave no clusters.", path);
  }
  for (const auto& e : extents) {
    // A hole in a sparse or compressed file is reported with LCN -1. Cast to unsigned it would
    // address a range far outside the volume.
    if (e.lcn == 0 || e.lcn == -1 || e.lcn < 0 || e.count <= 0) continue;
    touched = true;
    if (exclude)
      clear_bits(bitmap, static_cast<std::uint64_t>(e.lcn), static_cast<std::uint64_t>(e.count));
    else
      set_bits(bitmap, static_cast<std::uint64_t>(e.lcn), static_cast<std::uint64_t>(e.count));
    tessel::trace_log(ranges, L"File (%s) Ranges: %I64u, %I64u", path, static_cast<std::uint64_t>(e.lcn),
                      static_cast<std::uint64_t>(e.count));
  }
  tessel::trace_log(done, L"%s the data replication for the file (%s).", exclude ? L"Excluded" : L"Resync", path);
  return true;
}

// Reads the volume's allocation bitmap, masks it with the journal, then applies resyncs and
// exclusions. A RAW volume returns normally with an empty buffer, which volume_areas turns into
// false; failing to open the volume or to read its bitmap throws invalid_operation instead.
void client_disks_op::get_volume_bitmap(volume_bitmap& bitmap, std::string path,
                                        const quill::change_block_tracking_journal& journal, path_set excluded,
                                        path_set resync) {
  const bool shadow = path.rfind(shadow_prefix, 0) == 0;
  platform::DWORD error = 0;
  auto volume = platform::disks::volume_files::open(wide(path), error);
  if (!volume && error == platform::disks::ERROR_UNRECOGNIZED_VOLUME) {
    tessel::trace_log(2, L"The filesystem of \"%S\" is RAW. Skipped this action.", path);
    return;
  }
  if (!volume) fail("Cannot open(\"" + path + "\")", 6);
  tessel::trace_log(-1, L"The filesystem of \"%S\" is %s.", path, volume->file_system());
  bitmap.cluster_size = static_cast<std::int32_t>(volume->bytes_per_sector() * volume->sectors_per_cluster());

  // The first call only learns the cluster count. 28 bytes are the 16-byte header and 12 bytes of
  // bits, so a volume of more than 96 clusters answers ERROR_MORE_DATA, which is expected here.
  std::vector<std::uint8_t> head(28);
  platform::DWORD returned = 0;
  error = volume->get_volume_bitmap(0, head.data(), 28, &returned);
  if (error != platform::ERROR_SUCCESS && error != platform::ERROR_MORE_DATA) {
    tessel::trace_log(1, L"DeviceIoControl(FSCTL_GET_VOLUME_BITMAP, %I64u) faided for %S. (Error : 0x%08x)",
                      std::uint64_t{0}, path, error);
    fail("Cannot get volume bitmap for volume " + path + ".", 5);
  }
  std::int64_t size = 0;
  std::memcpy(&size, head.data() + 8, 8);
  // The full read passes its length as a 32-bit number, so a larger bitmap has to be refused
  // before the cast. size / 8 + 25 covers the header and the rounding: 100 clusters need 16 + 13 =
  // 29 bytes and get 37.
  if (size < 0 || static_cast<std::uint64_t>(size) / 8 + 25 > 0xFFFFFFFFull)
    fail("Cannot get volume bitmap for volume " + path + ".", 5);
  // A 1 TiB volume has a 32 MiB bitmap at 4 KiB clusters: backed by large
  // pages, filling it takes a few page faults instead of thousands.
  const auto bytes = static_cast<std::size_t>(size / 8 + 25);
  bitmap.buffer.clear();
  // reserve, advice and assign have to stay in this order: assign is the first write to the pages,
  // and within the reserved capacity it does not move the buffer the advice was given for.
  bitmap.buffer.reserve(bytes);
  platform::prefer_large_pages(bitmap.buffer.data(), bytes);
  bitmap.buffer.assign(bytes, 0);
  error = volume->get_volume_bitmap(0, bitmap.buffer.data(), static_cast<platform::DWORD>(bitmap.buffer.size()),
                                    &returned);
  if (error != platform::ERROR_SUCCESS) {
    tessel::trace_log(1, L"DeviceIoControl(FSCTL_GET_VOLUME_BITMAP, %I64u) failed for %S. (Error : 0x%08x)",
                      std::uint64_t{0}, path, error);
    // An empty buffer is the sign for "no bitmap", so a half-filled one must not stay behind.
    bitmap.buffer.clear();
    fail("Cannot get volume bitmap for volume " + path + ".", 5);
  }
  // Cluster 0 does not have to be at byte 0 of the volume: on FAT the reserved sectors and the
  // tables come first. With a base of 8192 sectors of 512 bytes, cluster n begins at 4194304 + n *
  // cluster_size.
  bitmap.file_area_offset = static_cast<std::uint64_t>(volume->retrieval_pointer_base()) * volume->bytes_per_sector();

  // Journal mask: only the clusters the journal recorded since the
  // previous pass, when it knows them.
  if (journal_mode_ && (shadow || (is_vss_disabled() && is_volume_journal_enabled(path)))) {
    auto changed = journal_bitmap(bitmap, path, shadow, journal);
    if (!changed.empty()) {
      bitmap.journal_used = true;
      auto all = bitmap.bits();
      client::changed_areas delta;
      std::uint64_t sum = 0;
      client::bitmap_to_changed_areas(delta, bitmap.file_area_offset, all.bits, 0, all.count,
                                      static_cast<std::uint32_t>(bitmap.cluster_size), min_span_, max_block_size_, sum);
      tessel::trace_log(-1, L"Volume(%S) delta size by journal : %I64u", path, sum);
      // Both buffers have the same layout, so the bits start at byte 16 in each. A used byte F0
      // and a changed byte 3C leave 30; bytes the journal's bitmap does not reach count as
      // unchanged. With a journal id of 0 the mask is skipped and each used cluster stays.
      if (journal.id != 0)
        for (std::size_t i = 16; i < bitmap.buffer.size(); ++i)
          bitmap.buffer[i] &= i < changed.size() ? changed[i] : 0;
    } else {
      tessel::trace_log(2, L"Unable to calculate delta by volume(%S) journal: will trigger checksum replication.",
                        path);
      // This is set for the whole operation and not only for this volume.
      checksum_replication_ = true;
    }
  }

  if (!parameters_.file_system_filter_enable || !(shadow || is_volume_journal_enabled(path))) return;
  auto view = bitmap.bits();
  client::changed_areas areas;
  std::uint64_t total = 0;
  bitmap_to_changed_areas(areas, bitmap.file_area_offset, view.bits, 0, view.count,
                          static_cast<std::uint32_t>(bitmap.cluster_size), total);
  tessel::trace_log(-1, L"(1) Volume(%S) delta size : %I64u", path, total);
  // These areas stand for the bitmap until an exclusion or resync below
  // changes a bit.
  bitmap.areas = std::move(areas);
  bitmap.areas_total = total;
  bool touched = false;

  // Applies one entry of the request, which may be a file or a folder; a folder is expanded to the
  // files below it. An entry that does not exist on the volume is passed over.
  auto each_file = [&](const std::wstring& entry, const wchar_t* what, bool exclude) {
    std::wstring relative = safe_volume_relative(entry);
    if (relative.empty()) {
      tessel::trace_log(2, L"%s '%s' is refused: it does not stay on the volume.", what, entry);
      return;
    }
    tessel::trace_log(-1, L"%s '%s'", what, wide(path) + (relative == L"\\" ? L"" : relative));
    platform::disks::volume_file f;
    if (volume->find(relative, f) != platform::ERROR_SUCCESS) return;
    std::vector<std::wstring> files;
    if (f.attributes & platform::disks::FILE_ATTRIBUTE_DIRECTORY)
      files_below(*volume, relative, files);
    else
      files.push_back(relative);
    for (const auto& file : files) {
      // Only the file of this name in the volume's root is meant, because the whole relative path
      // is compared; its clusters stay in the copy even when the root itself is excluded.
      if (exclude && lower(file) == L"\\.excluded") continue;
      mark_file_ranges(view, *volume, file, false, exclude, touched);
    }
  };
  // Resyncs come before the exclusions, so a file named in both lists ends up excluded.
  for (const auto& entry : resync) each_file(entry, L"Resync", false);
  // Only the data clusters of these files are dropped. Their directory entries lie in other
  // clusters and stay in the copy, so the files still exist there.
  for (const wchar_t* fixed : {L"\\pagefile.sys", L"\\hiberfil.sys", L"\\swapfile.sys", L"\\windows\\memory.dmp"})
    mark_file_ranges(view, *volume, fixed, true, true, touched);
  for (const auto& entry : excluded) each_file(entry, L"Exclude", true);

  // The shadow-copy storage files.
  if (!is_vss_disabled() && !registry_flag(L"DisableVSSExcluded")) {
    file_lookup lookup{volume};
    for (const auto& f :
         get_directory(lookup, L"\\System Volume Information", L"*{3808876b-c176-4e48-b7ae-04046e6cc752}")) {
      for (const auto& e : f.extents) {
        tessel::trace_log(4, L"(%s): %I64u(%I64u):%I64u", f.path, static_cast<std::uint64_t>(e.vcn),
                          static_cast<std::uint64_t>(e.lcn), static_cast<std::uint64_t>(e.count));
        if (e.lcn >= 0 && e.count > 0) {
          clear_bits(view, static_cast<std::uint64_t>(e.lcn), static_cast<std::uint64_t>(e.count));
          touched = true;
        }
      }
      tessel::trace_log(-1, L"Excluded '%s'.", f.path);
    }
  }
  // Once a bit has changed, the areas computed above no longer match the bitmap; they are dropped
  // and volume_areas computes them again.
  bitmap.areas_current = !touched;
  if (touched) bitmap.areas.clear();
}

// False means that the volume gave no bitmap. The callers then return an empty list, which the
// disk_map overload can answer by reading the partition from the disk.
bool client_disks_op::volume_areas(client::changed_areas& areas, const std::string& path,
                                   const quill::change_block_tracking_journal& journal, path_set excluded,
                                   path_set resync, std::uint64_t volume_size) {
  volume_bitmap bitmap;
  get_volume_bitmap(bitmap, path, journal, std::move(excluded), std::move(resync));
  if (bitmap.buffer.empty()) return false;
  auto view = bitmap.bits();
  std::int64_t first = 0;
  std::memcpy(&first, bitmap.buffer.data(), 8);
  std::uint64_t total = 0;
  // The prepared areas were computed with first cluster 0, so they are reused only when the
  // bitmap's header says the same; this saves a second scan of a large bitmap.
  if (bitmap.areas_current && first == 0) {
    areas = std::move(bitmap.areas);
    total = bitmap.areas_total;
  } else {
    bitmap_to_changed_areas(areas, bitmap.file_area_offset, view.bits, static_cast<std::uint64_t>(first), view.count,
                            static_cast<std::uint32_t>(bitmap.cluster_size), total);
  }
  tessel::trace_log(-1, L"(2) Volume(%S) delta size : %I64u", path, total);
  // The bytes past the last cluster (NTFS keeps its boot sector's copy in
  // the volume's last sector) belong to no cluster but to the volume.
  std::uint64_t heap_end = bitmap.file_area_offset + view.count * static_cast<std::uint64_t>(bitmap.cluster_size);
  // 1000 clusters of 4096 bytes from offset 0 end at 4096000; on a volume of 4096512 bytes this
  // adds one area of 512 bytes at 4096000.
  if (heap_end < volume_size)
    areas.emplace_back(static_cast<std::int64_t>(heap_end), static_cast<std::int64_t>(volume_size - heap_end));
  return true;
}

// Turns volume areas into blocks with two positions: start counts from the beginning of the volume
// and is where the source is read, offset counts from the beginning of the disk. An area at 1 MiB
// in a partition at 100 MiB gives start 1 MiB and offset 101 MiB.
void client_disks_op::get_replication_blocks(replication_blocks& out, storage::partition& partition, std::string path,
                                             std::uint64_t resume, const quill::change_block_tracking_journal& journal,
                                             path_set excluded, path_set resync) {
  tessel::trace_log(6, L"%s", L"client_disks_op::get_replication_blocks");
  out.clear();
  // Tested before the trailing backslash goes, so that "C:" and "C:\" both become "\\?\C:". The
  // length is checked first, which keeps path[1] and path[2] inside the string.
  bool bare_drive = (path.size() == 2 || (path.size() == 3 && path[2] == '\\')) && path[1] == ':';
  if (!path.empty() && path.back() == '\\') path.pop_back();
  if (bare_drive) path = "\\\\?\\" + path;
  client::changed_areas areas;
  if (!volume_areas(areas, path, journal, std::move(excluded), std::move(resync), partition.size())) return;
  // One string shared by all blocks of the volume, instead of a copy in each of possibly many
  // thousands.
  auto source = std::make_shared<std::string>(path);
  std::uint64_t base = partition.offset();
  for (const auto& a : areas) {
    // resume is a disk offset, and 0 means from the beginning. A block that straddles it is kept
    // whole, and so is one that ends exactly on it.
    if (resume && base + static_cast<std::uint64_t>(a.start + a.length) < resume) continue;
    auto b = std::make_shared<replication_block>(a.start, a.length, a.start + static_cast<std::int64_t>(base));
    b->source_path = source;
    out.push_back(std::move(b));
  }
  tessel::trace_log(6, L"%s - Exit.", L"client_disks_op::get_replication_blocks");
}

// The form for a dynamic volume, whose extents can lie on several disks: the blocks come back
// grouped by disk key. There is no resume offset here; the caller trims its lists at the end.
void client_disks_op::get_replication_blocks(block_map& out, const disk_map& disks, storage::volume& volume,
                                             std::string path, const quill::change_block_tracking_journal& journal,
                                             path_set excluded, path_set resync) {
  tessel::trace_log(6, L"%s", L"client_disks_op::get_replication_blocks");
  out.clear();
  if (!path.empty() && path.back() == '\\') path.pop_back();
  client::changed_areas areas;
  if (!volume_areas(areas, path, journal, std::move(excluded), std::move(resync), volume.size())) return;
  tessel::trace_log(-1, L"%s", L"Starting retrieval of replication blocks from dynamic volumes. This may take some time...");
  // The helper takes the block size as 32 bits, so a larger limit is capped instead of being cut
  // to its low bits.
  out = dynamic_volume_blocks(disks, volume, areas,
                              static_cast<std::uint32_t>(std::min<std::uint64_t>(max_block_size_, 0xFFFFFFFFu)), path);
  tessel::trace_log(-1, L"%s", L"Replication blocks successfully retrieved.");
  tessel::trace_log(6, L"%s - Exit.", L"client_disks_op::get_replication_blocks");
}

// Covers the partition in full, used or not. start and offset are the same disk position and no
// source path is set. With 16 MiB steps, a 40 MiB partition gives blocks of 16, 16 and 8 MiB; a
// resume offset inside it moves the first block there, and one past its end gives no blocks.
replication_blocks client_disks_op::get_partition_replication_blocks(storage::partition& partition,
                                                                     const std::uint64_t& resume) {
  tessel::trace_log(6, L"%s", L"client_disks_op::get_partition_replication_blocks");
  replication_blocks out;
  std::uint64_t a = std::max(resume, partition.offset()), end = partition.offset() + partition.size();
  const std::uint64_t step = max_block_size_ ? max_block_size_ : 16 * mib;
  while (a < end) {
    std::uint64_t n = std::min(end - a, step);
    out.push_back(std::make_shared<replication_block>(static_cast<std::int64_t>(a), static_cast<std::int64_t>(n),
                                                      static_cast<std::int64_t>(a)));
    a += n;
  }
  tessel::trace_log(6, L"%s - Exit.", L"client_disks_op::get_partition_replication_blocks");
  return out;
}

// Follows the chain of boot records inside an extended partition and returns their disk offsets in
// chain order. The walk ends without an error at the first record that is unreadable, lacks the 55
// AA signature, has no link or lies past the end, and the records found so far are returned.
std::vector<std::uint64_t> extended_boot_records(disk::universal_rw& reader, std::uint64_t extended_offset,
                                                 std::uint64_t extended_end, std::uint32_t sector_size) {
  std::vector<std::uint64_t> out;
  const std::uint64_t sector = sector_size ? sector_size : 512;
  std::vector<std::uint8_t> buffer(4096);
  std::set<std::uint64_t> seen;
  std::uint64_t at = extended_offset;
  // The insert is also the loop check: a link back to a record already visited fails it. The size
  // limit ends an endless but never repeating chain after 4096 records.
  while (at < extended_end && seen.insert(at).second && seen.size() <= 4096) {
    // A short read must not leave the previous record's signature and links in the buffer.
    std::fill(buffer.begin(), buffer.end(), 0);
    std::uint32_t got = 0;
    if (!reader.read(at, 4096, buffer.data(), got) || got < 512 || buffer[510] != 0x55 || buffer[511] != 0xAA) break;
    out.push_back(at);
    // The link is the first entry of an extended type among the first two
    // (after an empty first entry too: the chain as partitioning tools
    // leave it when a logical partition goes); its start counts from the
    // extended partition's first sector.
    bool linked = false;
    for (int i = 0; i < 2 && !linked; ++i) {
      // The partition table begins at byte 446 with 16 bytes per entry: the type is at byte 4, the
      // first sector at byte 8 and the sector count at byte 12, both little-endian.
      const std::uint8_t* entry = buffer.data() + 446 + 16 * i;
      const std::uint32_t first = entry[8] | entry[9] << 8 | entry[10] << 16 | static_cast<std::uint32_t>(entry[11]) << 24;
      const std::uint32_t count =
          entry[12] | entry[13] << 8 | entry[14] << 16 | static_cast<std::uint32_t>(entry[15]) << 24;
      if ((entry[4] == 0x05 || entry[4] == 0x0F) && first != 0 && count != 0) {
        // Links count from the extended partition and not from the current record: with the
        // partition at sector 2048 and a link to 1000, the next record is at sector 3048. sector
        // is 64 bits wide, so the product does not wrap.
        at = extended_offset + sector * first;
        linked = true;
      }
    }
    if (!linked) break;
  }
  return out;
}

// Gives one block of a single sector for each extended boot record in the key's range, sorted by
// offset. A disk whose style is not MBR has none and gives an empty list.
replication_blocks client_disks_op::get_epbrs(const quill::data_range& key, disk::universal_rw& reader,
                                              storage::disk& d, const storage::partition_list& partitions) {
  tessel::trace_log(6, L"%s", L"client_disks_op::get_epbrs");
  replication_blocks out;
  if (d.partition_style() != 1) return out;
  const std::uint64_t s = static_cast<std::uint64_t>(key.start), e = s + static_cast<std::uint64_t>(key.length);
  const std::uint32_t sector = d.logical_sector_size() ? d.logical_sector_size() : 512;
  // (The storage lists each extended partition once, not the links of its
  // chain; a table whose chains meet gives each record once.)
  std::set<std::uint64_t> seen;
  for (const auto& p : partitions) {
    if (p->mbr_type() != 0x05 && p->mbr_type() != 0x0F) continue;
    std::uint64_t end = p->offset() + p->size();
    // e is 0 for a key that covers the whole disk, and then nothing is filtered. A partition that
    // reaches past the end of the range is left out whole, not cut.
    if (e != 0 && ((s != 0 && end <= s) || p->offset() >= e || end > e)) continue;
    for (std::uint64_t at : extended_boot_records(reader, p->offset(), end, sector))
      if (seen.insert(at).second)
        out.push_back(std::make_shared<replication_block>(static_cast<std::int64_t>(at), static_cast<std::int64_t>(sector),
                                                          static_cast<std::int64_t>(at)));
  }
  sort_by_offset(out);
  tessel::trace_log(6, L"%s - Exit.", L"client_disks_op::get_epbrs");
  return out;
}

void client_disks_op::calculate_backup_size(storage::disk& d, client_job_progress& progress,
                                            const replication_blocks& blocks) {
  tessel::trace_log(6, L"%s", L"client_disks_op::calculate_backup_size");
  // The job's detail reads the progress under its lock from other threads.
  std::uint64_t size = 0;
  {
    tessel::windows::auto_lock g(progress.lock);
    // The size is fixed by the first calculation. On a resumed job the list is shorter, and
    // counting it again would shrink the total that progress is measured against.
    if (progress.backup != 0) return;
    for (const auto& b : blocks) size += static_cast<std::uint64_t>(b->length);
    progress.backup = size;
  }
  // From here on the lock is released, so sending the message does not hold up readers of the
  // progress.
  key_range k = parse_key(progress.uri);
  send(tessel::TRACE_LOG_LEVEL_UNKNOWN,
       common::record_format("Protection size of disk %1% is %2%.") % disk_label(d, k) % size);
  tessel::trace_log(6, L"%s - Exit.", L"client_disks_op::calculate_backup_size");
}

// Records the whole partition in disk offsets; the disk_map overload converts them to replica
// offsets at the end when the key does not begin at 0.
void client_disks_op::mark_changed(const std::string& key, storage::partition& p) {
  changed_areas_[key].emplace_back(static_cast<std::int64_t>(p.offset()), static_cast<std::int64_t>(p.size()));
}

// Tries the cheapest source first. Without a user path the FAT ranges are read straight from the
// disk; if that gives nothing, or a user path exists, the volume's bitmap is used when its file
// system is known, and the whole partition otherwise.
replication_blocks client_disks_op::hidden_system_partition(storage::disk& d, storage::partition& p,
                                                            std::uint64_t resume, bool fat_reader,
                                                            std::uint64_t fat_chunk) {
  replication_blocks y;
  std::wstring t;
  auto all_paths = p.access_paths();
  // The volume GUID path alone is no way in for the user: such a partition
  // is read from the disk like one without a volume.
  auto paths = user_paths(all_paths);
  // The request gives the size in MiB, and values below 1 count as 1: 4 gives 4194304 bytes, 0
  // gives 1048576.
  const std::uint64_t chunk = static_cast<std::uint64_t>(std::max<std::int8_t>(parameters_.checksum_block_size, 1)) * mib;
  if (paths.empty()) {
    if (fat_reader) {
      auto reader = disk::direct_io_rw::open(L"\\\\.\\PhysicalDrive" + std::to_wstring(p.disk_number()), true);
      if (reader) {
        // resume plays no part here; the final trimming in the disk_map overload removes the
        // blocks already sent. A used range of 5 MiB with chunks of 2 MiB gives 2, 2 and 1.
        for (const auto& [at, length] : fat_used_ranges(*reader, p.offset(), p.size()))
          for (std::uint64_t a = at; a < at + length; a += fat_chunk) {
            std::uint64_t n = std::min(fat_chunk, at + length - a);
            y.push_back(std::make_shared<replication_block>(static_cast<std::int64_t>(a), static_cast<std::int64_t>(n),
                                                            static_cast<std::int64_t>(a)));
          }
      }
    }
  } else {
    t = paths.front();
  }
  if (y.empty()) {
    // Both block builders read max_block_size_ from the object, so the smaller chunk is passed by
    // changing the member. It has to be set back before the return, or the partitions that follow
    // would be cut into small chunks too.
    std::uint64_t kept = max_block_size_;
    max_block_size_ = chunk;
    auto v = get_volume_info(all_paths, d.get_volumes());
    if (!t.empty() && v && lower(v->file_system()) != L"raw" && v->size() != 0)
      get_replication_blocks(y, p, narrow(t), resume, {}, {}, {});
    else
      y = get_partition_replication_blocks(p, resume);
    if (paths.empty())
      for (auto& b : y) {
        b->start = b->offset;
        b->source_path.reset();
      }
    max_block_size_ = kept;
  }
  return y;
}

// Appends the disk range [from, to) in steps, the last one shorter. Nothing is added when from is
// not below to.
void client_disks_op::cut(replication_blocks& out, std::uint64_t from, std::uint64_t to) {
  const std::uint64_t step = max_block_size_ ? max_block_size_ : 16 * mib;
  for (std::uint64_t a = from; a < to; a += std::min(step, to - a))
    out.push_back(std::make_shared<replication_block>(static_cast<std::int64_t>(a),
                                                      static_cast<std::int64_t>(std::min(step, to - a)),
                                                      static_cast<std::int64_t>(a)));
}

// Decides by type and content how a partition without a usable volume is read: swap areas by their
// type, then the Linux readers, then FAT, and the whole partition when none of them gives a range.
// Recognizing swap or a Linux file system also sets guest_os_type_ for the whole operation.
replication_blocks client_disks_op::unmounted_partition_blocks(const disk::universal_rw_ptr& reader, storage::disk& d,
                                                               storage::partition& p, std::uint64_t resume) {
  replication_blocks out;
  const std::uint64_t offset = p.offset(), end = p.offset() + p.size();
  const bool gpt = d.partition_style() == 2, mbr = d.partition_style() == 1;
  if ((gpt && same_guid_type(p.gpt_type(), linux_swap_type)) || (mbr && p.mbr_type() == 0x82)) {
    // A swap area holds nothing across a start but its header.
    guest_os_type_ = quill::os_type::LINUX_OS;
    // Only the first 128 KiB are sent, or less when the partition is smaller; a resume offset
    // beyond them leaves nothing to send.
    if (resume < offset + 131072) cut(out, offset, std::min(end, offset + 131072));
    return out;
  }
  std::vector<byte_range> used;
  if (auto v = disk::open_linux_volume(reader, offset, p.size())) {
    guest_os_type_ = quill::os_type::LINUX_OS;
    for (const auto& e : v->used_extents()) used.emplace_back(e.start, e.length);
  } else {
    used = fat_used_ranges(*reader, offset, p.size());
  }
  // An empty list can also come from a reader that knew the file system but reported no ranges;
  // sending everything is the answer that loses no data.
  if (used.empty()) {
    tessel::trace_log(4, L"Partition %u of disk %u: no file system reader knows it; it is sent whole.",
                      p.partition_number(), d.number());
    return get_partition_replication_blocks(p, resume);
  }
  for (const auto& [at, length] : used) {
    // Never past the partition, whatever the file system claims.
    const std::uint64_t from = std::max(at, offset), to = std::min(at + length, end);
    // A range is dropped only when it lies wholly before the resume offset; one that straddles it
    // is sent again from its start.
    if (from < to && to > resume) cut(out, from, to);
  }
  return out;
}

// Builds the block list of each disk key in two passes: the first collects blocks and fixes the
// sizes, the second converts changed areas, trims what was sent and sorts. A key may cover a whole
// disk or only a range of it; for a range that begins later on the disk, offsets are moved so that
// the range starts at 1 MiB of the replica.
block_map client_disks_op::get_replication_blocks(const disk_map& disks) {
  block_map result;
  system_disks_.clear();
  const quill::change_block_tracking_journal no_journal;
  // A dynamic volume is reported by each disk it lies on; its path is remembered here so that its
  // blocks are added once.
  std::set<std::wstring> handled;

  std::vector<std::pair<std::string, storage::disk_ptr>> order(disks.begin(), disks.end());
  // Goes by disk number and then by range start, so the first half of a split disk is handled
  // before the second, whatever the order of the key texts.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    auto na = a.second->number(), nb = b.second->number();
    return na != nb ? na < nb : parse_key(a.first).start < parse_key(b.first).start;
  });

  for (const auto& [key, d] : order) {
    key_range k = parse_key(key);
    if (k.start == 0 && boot_disk_.empty() && d->is_boot()) {
      boot_disk_ = key;
      system_disks_.push_back(key);
    }
    auto pit = progress_.find(key);
    // A finished disk gets no entry in the result at all, unlike one with nothing to send, whose
    // list is empty.
    if (pit != progress_.end() && pit->second && pit->second->complete()) continue;
    if (pit == progress_.end() || !pit->second) pit = progress_.emplace(key, std::make_shared<client_job_progress>()).first;
    client_job_progress& progress = *pit->second;
    // This reference stays valid although result[other] below may insert more keys, because a
    // std::map does not move its elements.
    auto& blocks = result[key];
    const std::string label = disk_label(*d, k);
    if (progress.backup == 0) send(tessel::TRACE_LOG_LEVEL_UNKNOWN, common::record_format("Calculating replication size of disk %1%.") % label);
    const auto style = d->partition_style();
    // Neither MBR nor GPT: the disk keeps its empty list and gets no size.
    if (style == 0) continue;
    const bool mbr = style == 1, gpt = style == 2;

    auto partitions = d->get_partitions();
    if (partitions.empty()) {
      // Without partitions, only the first 64 KiB are sent.
      blocks.push_back(std::make_shared<replication_block>(0, 65536, 0));
    } else if (auto reader = disk::direct_io_rw::open(L"\\\\.\\PhysicalDrive" + std::to_wstring(d->number()), true);
               !reader) {
      send(tessel::TRACE_LOG_LEVEL_UNKNOWN, common::record_format("Unable to calculate protection size of disk %1%.") % label);
    } else {
      if (k.start == 0) {
        for (const auto& p : partitions)
          if (p->partition_number() == 1) {
            // Covers the partition table and the boot code in front of partition 1. With that
            // partition at 1 MiB and a 16 MiB limit, the block is exactly 1 MiB long.
            blocks.push_back(std::make_shared<replication_block>(
                0, static_cast<std::int64_t>(std::min(max_block_size_, p->offset())), 0));
            break;
          }
        quill::data_range range;
        range.start = static_cast<std::int64_t>(k.start);
        range.length = static_cast<std::int64_t>(k.length);
        for (auto& b : get_epbrs(range, *reader, *d, partitions)) blocks.push_back(b);
        // The backup GPT header and entry array at the end of the disk.
        if (gpt) {
          std::uint64_t sector = d->logical_sector_size() ? d->logical_sector_size() : 512;
          // At 512 bytes per sector these are 32 sectors for the 16 KiB entry array and one for
          // the header, 16896 bytes. They are added only when the key's range reaches the end of
          // the disk.
          std::uint64_t tail = std::min<std::uint64_t>(d->size(), 33 * sector);
          if (k.length == 0 || k.start + k.length >= d->size())
            blocks.push_back(std::make_shared<replication_block>(static_cast<std::int64_t>(d->size() - tail),
                                                                 static_cast<std::int64_t>(tail),
                                                                 static_cast<std::int64_t>(d->size() - tail)));
        }
      }
      // With list_sent_ set, the recorded offset is ignored both here and in the trimming at the
      // end, so the list comes out complete.
      const std::uint64_t resume = list_sent_ ? 0 : progress.offset;
      std::uint64_t r = resume;
      // The recorded offset counts in the replica, where the range begins at 1 MiB, and is
      // converted back to the disk: a range at 500 MiB with 21 MiB done resumes at 500 - 1 + 21 =
      // 520 MiB. With nothing done, r lies 1 MiB before the range, so nothing is skipped.
      if (k.start != 0) r = k.start - mib + resume;
      const std::uint64_t e = k.start + k.length;
      for (const auto& p : partitions) {
        std::uint64_t end = p->offset() + p->size();
        // The same range rule as in get_epbrs: a partition that crosses the end of the range is
        // left out whole.
        if (e != 0 && ((k.start != 0 && end <= k.start) || p->offset() >= e || end > e)) continue;
        if (r >= end) continue;
        auto paths = p->access_paths();
        const auto type = p->mbr_type();
        // Boot partitions that a user normally has no path to: an active MBR partition of a hidden
        // type, or the EFI system partition. They are read without a journal, so they are marked
        // as changed in journal mode too.
        if ((mbr && p->is_active() && user_paths(paths).empty() && (type == 0x27 || type == 0x17)) ||
            (gpt && same_guid_type(p->gpt_type(), efi_type))) {
          const std::uint64_t chunk =
              static_cast<std::uint64_t>(std::max<std::int8_t>(parameters_.checksum_block_size, 1)) * mib;
          for (auto& b : hidden_system_partition(*d, *p, r, !registry_flag(L"DisableFATParser"), chunk))
            blocks.push_back(b);
          mark_changed(key, *p);
          continue;
        }
        // An extended partition is only a container; its boot records were added through
        // get_epbrs.
        if (mbr && (type == 0x05 || type == 0x0F)) continue;
        // The dynamic disk database on GPT has no file system that could tell its used parts, so
        // the partition is sent whole.
        if (gpt && same_guid_type(p->gpt_type(), ldm_metadata_type)) {
          for (auto& b : get_partition_replication_blocks(*p, r)) blocks.push_back(b);
          mark_changed(key, *p);
          continue;
        }
        // Partitions that hold dynamic volume data get no blocks here; their contents are
        // collected volume by volume further down, since one volume can span several of them.
        if ((mbr && paths.empty() && type == 0x42) || (gpt && same_guid_type(p->gpt_type(), ldm_data_type))) {
          if (!journal_mode_) mark_changed(key, *p);
          continue;
        }
        if (d->is_dynamic()) continue;
        // Every other partition is in the replica: through its volume's
        // snapshot or its volume, else read from the disk by the file
        // system readers, else whole. Only the Microsoft reserved partition,
        // which holds no data, stays out.
        // No journal follows a partition read from the disk: it is a changed
        // area with a journal too, whose blocks' sums the next pass
        // compares.
        auto from_disk = [&] {
          for (auto& b : unmounted_partition_blocks(reader, *d, *p, r)) blocks.push_back(b);
          mark_changed(key, *p);
        };
        if (paths.empty()) {
          if (!(gpt && same_guid_type(p->gpt_type(), msr_type))) from_disk();
          continue;
        }
        auto v = get_volume_info(paths, d->get_volumes());
        if (!v) {
          send(tessel::TRACE_LOG_LEVEL_ERROR,
               common::record_format("Failed to read volume information through path %1%.") % narrow(paths.front()));
          // Ends the partition loop of this disk only: the blocks gathered so far stay in its
          // list, and the other disks are still handled.
          break;
        }
        const std::wstring fs = v->file_system();
        std::wstring t;
        // Picks the first path of the "\\?\" form that ends in a backslash. t stays empty when
        // there is none, which rules out the generic volume branch below.
        for (const auto& a : paths)
          if (a.size() > 4 && a.rfind(L"\\\\?\\", 0) == 0 && a.back() == L'\\') {
            t = a;
            break;
          }
        replication_blocks vb;
        if (p->is_active() && p->is_system() && fs == L"FAT32") {
          get_replication_blocks(vb, *p, narrow(t), r, no_journal, {}, {});
          if (!journal_mode_) mark_changed(key, *p);
        } else if (fs == L"NTFS" || fs == L"ReFS" || fs == L"CSVFS") {
          // These file systems are read from the snapshot, or from the live volume when snapshots
          // are disabled, and are the ones that get the journal, the exclusions and the resyncs.
          quill::snapshot snap;
          if (!get_volume_snapshot(*v, snap)) {
            auto vp = v->access_paths();
            send(tessel::TRACE_LOG_LEVEL_ERROR,
                 common::record_format("Unable to read VSS snapshot information through replicated source disk %1%.") %
                     narrow(vp.empty() ? v->path() : vp.front()));
            break;
          }
          get_replication_blocks(vb, *p, snap.snapshot_device_object, r, volume_journal(*v), excluded_by_volume_[v->path()],
                                 resync_by_volume_[v->path()]);
          // In journal mode the journal itself tells the later changes, so the partition is not
          // marked as changed as a whole.
          if (!journal_mode_) mark_changed(key, *p);
        } else if (!t.empty() && !fs.empty() && lower(fs) != L"raw") {
          // Any other file system the volume knows (FAT, exFAT): its used
          // clusters read through the volume.
          get_replication_blocks(vb, *p, narrow(t), r, no_journal, {}, {});
          // An empty list can mean that the volume gave no bitmap; reading from the disk then
          // keeps the partition from going missing in the replica. from_disk does its own marking.
          if (vb.empty()) from_disk();
          else if (!journal_mode_) mark_changed(key, *p);
        } else {
          from_disk();
        }
        for (auto& b : vb) blocks.push_back(b);
      }
    }
    if (d->is_dynamic()) {
      for (const auto& w : d->get_volumes()) {
        const std::wstring fs = w->file_system();
        // The file system is tested first, so a volume that is passed over here does not enter the
        // handled set.
        if ((fs != L"NTFS" && fs != L"ReFS" && fs != L"CSVFS") || !handled.insert(w->path()).second) continue;
        quill::snapshot snap;
        if (!get_volume_snapshot(*w, snap)) {
          auto wp = w->access_paths();
          send(tessel::TRACE_LOG_LEVEL_ERROR,
               common::record_format("Unable to read VSS snapshot information through replicated source disk %1%.") %
                   narrow(wp.empty() ? w->path() : wp.front()));
          break;
        }
        block_map per_disk;
        get_replication_blocks(per_disk, disks, *w, snap.snapshot_device_object, volume_journal(*w),
                               excluded_by_volume_[w->path()], resync_by_volume_[w->path()]);
        // The volume's extents may belong to other disks than the current one, so each block goes
        // to the list of the disk that holds it.
        for (auto& [other, list] : per_disk)
          for (auto& b : list) result[other].push_back(b);
      }
      // On an MBR disk the dynamic disk database is in the last 1 MiB, outside the partitions; on
      // GPT it has a partition of its own, handled above.
      if (mbr)
        blocks.push_back(std::make_shared<replication_block>(static_cast<std::int64_t>(d->size() - mib),
                                                             static_cast<std::int64_t>(mib),
                                                             static_cast<std::int64_t>(d->size() - mib)));
    } else if (k.start != 0) {
      // Only the position in the replica moves; start still says where to read. For a range at 500
      // MiB the shift is -499 MiB, so a block at disk offset 520 MiB lands at 21 MiB.
      const std::int64_t shift = static_cast<std::int64_t>(mib) - static_cast<std::int64_t>(k.start);
      for (auto& b : blocks) b->offset += shift;
      // Inserted after the shift, so that it stays at 0 in the replica. The 18432 bytes for GPT
      // cover the protective MBR, the header and the 16 KiB entry array, which take 17408 bytes at
      // 512 per sector; MBR gets 4096.
      blocks.insert(blocks.begin(), std::make_shared<replication_block>(0, gpt ? 0x4800 : 0x1000, 0));
    }
    calculate_backup_size(*d, progress, blocks);
  }

  for (auto& [key, blocks] : result) {
    auto pit = progress_.find(key);
    if (pit == progress_.end() || pit->second->complete()) continue;
    key_range k = parse_key(key);
    // mark_changed recorded disk offsets, so a range that begins later on the disk needs them
    // moved to replica offsets: with the range at 500 MiB, an area at 520 MiB becomes 21 MiB.
    if (auto it = changed_areas_.find(key); it != changed_areas_.end()) {
      if (k.start != 0)
        for (auto& a : it->second) a.offset += static_cast<std::int64_t>(mib) - static_cast<std::int64_t>(k.start);
      sort_by_offset(it->second);
    }
    // Needed although the partitions were already filtered, because table, boot record and FAT
    // blocks are added without regard to the resume offset. With offset 21 MiB, a block that ends
    // at 20 MiB goes, while one that ends exactly at 21 MiB stays.
    if (std::uint64_t o = pit->second->offset; o != 0 && !list_sent_)
      std::erase_if(blocks, [&](const auto& b) { return static_cast<std::uint64_t>(b->offset + b->length) < o; });
    // A single offset per disk says how far a job has come, and everything before it counts as
    // sent, so blocks have to be in ascending order.
    sort_by_offset(blocks);
  }
  return result;
}

}  // namespace client
