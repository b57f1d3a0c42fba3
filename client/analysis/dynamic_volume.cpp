/*
 * Turns byte ranges of a volume into blocks on the disks that hold them. dynamic_volume_blocks
 * picks one of two mappings: by the volume's extents, which needs no request per cluster, or by
 * asking for the position of every cluster through the device path. Both find the target list by
 * looking up the disk number in the disk map and leave out positions on disks that are not in it.
 * The chosen result then gets its start or source path set in one last pass.
 */
#include "client/analysis/dynamic_volume.hpp"

#include <cstring>

#include "platform/disks/volume_files.hpp"
#include "platform/errors.hpp"
#include "platform/utf.hpp"
#include "tessel/windows/registry.hpp"

namespace client {

using tessel::windows::storage;

namespace {

// The key of the disk with the number: the first in key order.
const std::string* key_of(const disk_map& disks, std::int64_t number) {
  // A null disk entry is passed over. The pointer returned is to the key inside the map, so it
  // holds only while that entry exists.
  for (const auto& [key, d] : disks)
    if (d && static_cast<std::int64_t>(d->number()) == number) return &key;
  return nullptr;
}

// An absent key, an absent value or one that is not a DWORD leaves the extent mapping on; only a
// nonzero DWORD turns it off.
bool extents_disabled() {
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (!key.open(L"Software\\Orvane")) return false;
  auto& value = key[L"DisableVDSExtents"];
  return value.exists() && value.is_dword() && value.to_dword() != 0;
}

[[noreturn]] void fail(const std::string& why) {
  cloud::quill::invalid_operation e;
  e.__set_why(why);
  e.__set_code(static_cast<std::int32_t>(platform::ERROR_GEN_FAILURE));
  throw e;
}

}  // namespace

// Each plex is walked on its own, so a mirrored range gives blocks for every copy. With extents
// [0, 100) at offset 1000 of disk 1 and [100, 200) at offset 500 of disk 2, the range 50 to 150
// gives 50 bytes at 1050 on disk 1 and 50 bytes at 500 on disk 2.
block_map map_by_extents(const disk_map& disks,
                         const std::map<std::uint32_t, std::vector<tessel::windows::volume_extent>>& plexes,
                         const changed_areas& ranges) {
  block_map out;
  for (const auto& [index, extents] : plexes)
    for (const auto& r : ranges) {
      std::uint64_t o = static_cast<std::uint64_t>(r.start), t = o + static_cast<std::uint64_t>(r.length);
      // One pass per range, with o only moving forward: a range over several extents needs them in
      // ascending volume order.
      for (const auto& e : extents) {
        if (o >= t) break;
        if (!(e.volume_offset <= o && o < e.volume_offset + e.length)) continue;
        std::uint64_t end = std::min(t, e.volume_offset + e.length);
        if (const std::string* key = key_of(disks, e.disk_number))
          out[*key].push_back(std::make_shared<replication_block>(
              static_cast<std::int64_t>(o), static_cast<std::int64_t>(end - o),
              static_cast<std::int64_t>(e.disk_offset + o - e.volume_offset)));
        // o moves on even when the disk is not in the map, so the next extents still get their
        // parts.
        o = end;
      }
    }
  return out;
}

block_map map_by_clusters(const disk_map& disks, const std::wstring& device, const changed_areas& ranges,
                          std::uint32_t max_block) {
  block_map out;
  platform::DWORD error = 0;
  // Only the cluster size is read from the volume: read access suffices.
  auto volume = platform::disks::volume_files::open(device, error);
  // A volume that cannot be opened or is not NTFS gives an empty map and a log line, not an
  // exception.
  if (!volume || volume->file_system() != L"NTFS") {
    tessel::trace_log(1, L"Failed to FSCTL_GET_NTFS_VOLUME_DATA(%s), Error(0x%08x).", device,
                      volume ? platform::ERROR_INVALID_FUNCTION : error);
    return out;
  }
  const std::uint64_t cluster = std::uint64_t{volume->bytes_per_sector()} * volume->sectors_per_cluster();
  // Room for the 8-byte header and one 16-byte record, enough for a cluster with a single copy.
  // The buffer grows tenfold when the answer does not fit and keeps its size for the following
  // clusters; growth stops once it has reached 1 MiB.
  std::vector<std::uint8_t> buffer(24);
  for (const auto& r : ranges) {
    const std::uint64_t end = static_cast<std::uint64_t>(r.start + r.length);
    // Whole clusters are asked for and recorded, so a range that ends inside a cluster is extended
    // to that cluster's end.
    for (std::uint64_t v = static_cast<std::uint64_t>(r.start); v < end; v += cluster) {
      platform::DWORD returned = 0;
      for (;;) {
        error = platform::disks::volume_logical_to_physical(device, static_cast<platform::LONGLONG>(v), buffer.data(),
                                                            static_cast<platform::DWORD>(buffer.size()), &returned);
        if ((error == platform::ERROR_MORE_DATA || error == platform::ERROR_BUFFER_OVERFLOW) && buffer.size() < (1u << 20))
          buffer.resize(buffer.size() * 10);
        else
          break;
      }
      if (error != platform::ERROR_SUCCESS) {
        tessel::trace_log(1, L"DeviceIoControl(IOCTL_VOLUME_LOGICAL_TO_PHYSICAL) failed. Error: %d",
                          static_cast<int>(error));
        fail("Cannot map the volume " + platform::wide_to_utf8(device) + " onto its disks.");
      }
      std::uint32_t count = 0;
      std::memcpy(&count, buffer.data(), 4);
      // Records are read only as far as the returned byte count covers them, whatever count says.
      // Record i has its disk number at 8 + i * 16 and its offset 8 bytes later.
      for (std::uint32_t i = 0; i < count && 8 + (i + 1) * 16 <= returned; ++i) {
        std::uint32_t disk = 0;
        std::int64_t physical = 0;
        std::memcpy(&disk, buffer.data() + 8 + i * 16, 4);
        std::memcpy(&physical, buffer.data() + 16 + i * 16, 8);
        const std::string* key = key_of(disks, disk);
        if (!key) continue;
        auto& list = out[*key];
        auto* last = list.empty() ? nullptr : list.back().get();
        // A cluster joins the last block only if it follows it both on the volume and on the disk.
        // The length is tested before the cluster is added: with 4096-byte clusters and max_block
        // 65536, a block stops at 16 clusters.
        if (last && static_cast<std::uint64_t>(last->start + last->length) == v &&
            last->offset + last->length == physical && static_cast<std::uint64_t>(last->length) < max_block)
          last->length += static_cast<std::int64_t>(cluster);
        else
          list.push_back(std::make_shared<replication_block>(static_cast<std::int64_t>(v),
                                                             static_cast<std::int64_t>(cluster), physical));
      }
    }
  }
  return out;
}

block_map dynamic_volume_blocks(const disk_map& disks, storage::volume& volume, const changed_areas& ranges,
                                std::uint32_t max_block, const std::string& source) {
  tessel::trace_log(6, L"%s", L"_get_dynamic_volumes_replication_blocks");
  std::map<std::uint32_t, std::vector<tessel::windows::volume_extent>> plexes;
  if (!extents_disabled()) plexes = volume.extents();
  // Plexes without extents are dropped first, so a volume that has only such plexes goes to the
  // cluster mapping instead of giving no blocks.
  std::erase_if(plexes, [](const auto& p) { return p.second.empty(); });
  block_map out;
  if (!plexes.empty()) {
    out = map_by_extents(disks, plexes, ranges);
  } else {
    std::wstring device;
    for (const auto& a : volume.access_paths())
      if (a.rfind(L"\\\\?\\", 0) == 0) {
        device = a;
        break;
      }
    // With the trailing backslash the path would name the root directory of the volume, not the
    // volume device. Without any device path the result stays empty.
    if (!device.empty() && device.back() == L'\\') device.pop_back();
    if (!device.empty()) out = map_by_clusters(disks, device, ranges, max_block);
  }
  auto shared = std::make_shared<std::string>(source);
  for (auto& [key, blocks] : out)
    for (auto& b : blocks) {
      // Both mappings leave volume offsets in start. Without a source, start becomes the disk
      // offset; with one, it stays a volume offset and goes with the source path, a single string
      // shared by all blocks.
      if (source.empty())
        b->start = b->offset;
      else
        b->source_path = shared;
    }
  tessel::trace_log(6, L"%s - Exit.", L"_get_dynamic_volumes_replication_blocks");
  return out;
}

}  // namespace client
