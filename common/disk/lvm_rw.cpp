/*
 * Maps byte ranges of a logical volume onto the disks that hold them, and uses that map both to
 * read volumes and to list the disk ranges in use. for_each_piece walks the segments and hands
 * each contiguous piece to a callback: read_sectors passes one that reads from the device,
 * map_range one that records the range. get_used_extents starts from the labels, then opens each
 * readable volume through such a reader to find its file system's used blocks, and falls back to a
 * swap header or to whole segments. Only stripes bound to a device yield pieces or ranges.
 */
#include <algorithm>
#include <cstring>

#include "common/disk/linux_volume.hpp"
#include "common/disk/lvm.hpp"
#include "tessel/common/strings.hpp"

namespace disk {

namespace {

constexpr std::uint64_t sector = 512;
// 128 KiB kept of a swap area, which covers the largest page has_swap_signature tries (64 KiB) and
// so the signature at its end.
constexpr std::uint64_t swap_head = 0x20000;

// Device byte of sector p (from the segment start) of a stripe.
std::uint64_t stripe_base(const lv_stripe& st, std::int32_t extent_size) {
  // pe_start and extent_size count sectors, start_byte counts bytes. With pe_start 2048,
  // extent_size 8192 and start_extent 3 the result is start_byte + (2048 + 24576) * 512 =
  // start_byte + 13631488.
  return st.pv->start_byte +
         (static_cast<std::uint64_t>(st.pv->pe_start) + static_cast<std::uint64_t>(extent_size) * st.start_extent) * sector;
}

bool bound(const lv_stripe& st) { return st.pv && st.pv->device; }

// Calls f(stripe, device byte, piece bytes, volume byte) for each piece of a
// volume byte range, f answering whether it served the piece. A leg layout
// offers a part to its bound legs in order, stopping at the first that
// serves it unless all_legs is set. False when some piece was not served.
template <class F>
bool for_each_piece(const logical_volume& lv, std::uint64_t start, std::uint64_t length, bool all_legs, F f) {
  // A negative extent size becomes 0 here rather than a huge unsigned number; every segment then
  // ends at byte 0 and none is visited.
  const std::uint64_t e = static_cast<std::uint64_t>(std::max(lv.extent_size, 0)) * sector;
  const std::uint64_t end = start + length;
  bool placed = true;
  // pos only moves forward, so segments must be in ascending order of start_extent; one that lies
  // behind pos is skipped.
  std::uint64_t pos = start;
  for (const auto& seg : lv.segments) {
    if (pos >= end) break;
    if (seg.start_extent < 0 || seg.extent_count <= 0) continue;
    const std::uint64_t seg_start = static_cast<std::uint64_t>(seg.start_extent) * e;
    const std::uint64_t seg_end = seg_start + static_cast<std::uint64_t>(seg.extent_count) * e;
    if (pos >= seg_end) continue;
    if (pos < seg_start) {
      placed = false;  // a hole between segments
      pos = seg_start;
      if (pos >= end) break;
    }
    const std::uint64_t part_end = std::min(seg_end, end);
    const std::uint64_t q0 = pos - seg_start;
    if (seg.leg_layout()) {
      bool served = false;
      for (const auto& st : seg.stripes) {
        // A leg that is unbound or whose f fails is passed over, which is how a read falls back to
        // the next mirror leg.
        if (!bound(st) || !f(st, stripe_base(st, lv.extent_size) + q0, part_end - pos, pos)) continue;
        served = true;
        if (!all_legs) break;
      }
      placed = placed && served;
    } else if (seg.striped_layout()) {
      const std::uint64_t chunk = static_cast<std::uint64_t>(seg.stripe_size) * sector;
      const std::uint64_t count = static_cast<std::uint64_t>(seg.stripe_count);
      // Chunk k of the segment lies on stripe k % count, at chunk k / count of that stripe. With
      // 64 KiB chunks on 2 stripes, q = 200000 gives k = 3 and w = 3392: stripe 1, byte 65536 +
      // 3392 = 68928 from its base, and at most 62144 bytes before the next chunk.
      for (std::uint64_t q = q0; q < part_end - seg_start;) {
        const std::uint64_t k = q / chunk;
        const std::uint64_t w = q % chunk;
        const std::uint64_t n = std::min(chunk - w, part_end - seg_start - q);
        const std::size_t index = static_cast<std::size_t>(k % count);
        if (index < seg.stripes.size() && bound(seg.stripes[index])) {
          const auto& st = seg.stripes[index];
          // A failed piece marks the result but the walk goes on, so f still sees the pieces after
          // it.
          if (!f(st, stripe_base(st, lv.extent_size) + chunk * (k / count) + w, n, seg_start + q)) placed = false;
        } else {
          placed = false;
        }
        q += n;
      }
    } else {
      placed = false;
    }
    pos = part_end;
  }
  // pos stops short of end when the range runs past the last segment, which also counts as not
  // served.
  return placed && pos >= end;
}

// Whether a volume starts with a swap-space signature (at the end of its
// first page, for the page sizes in use).
bool has_swap_signature(universal_rw& rw, std::uint64_t size) {
  // Each page size is tried at its own last sector, 3584 for 4096-byte pages; a failed read just
  // moves on to the next size.
  for (std::uint64_t page : {4096ull, 8192ull, 16384ull, 65536ull}) {
    if (page > size) break;
    std::string tail;
    if (!rw.read(page - sector, sector, tail) || tail.size() != sector) continue;
    if (tail.compare(sector - 10, 10, "SWAPSPACE2") == 0 || tail.compare(sector - 10, 10, "SWAP-SPACE") == 0) return true;
  }
  return false;
}

}  // namespace

universal_rw_ptr logical_volume_rw::create(const logical_volume_ptr& volume) {
  return std::make_shared<logical_volume_rw>(volume);
}

std::wstring logical_volume_rw::path() const { return tessel::from_utf8(volume_->name); }

bool logical_volume_rw::read_sectors(std::uint64_t first_sector, std::uint32_t count, void* buffer,
                                     std::uint32_t& sectors_read) {
  sectors_read = 0;
  auto* out = static_cast<unsigned char*>(buffer);
  const std::uint64_t start = first_sector * sector;
  const std::uint64_t length = static_cast<std::uint64_t>(count) * sector;
  // At or past the volume's end only an empty request succeeds; a request that merely crosses the
  // end is cut to what remains and reported through sectors_read.
  if (start >= volume_->size()) return count == 0;
  // Every piece lands at its own place in the buffer; a piece that cannot be
  // read (an unbound stripe, a segment of another kind, no leg that reads)
  // fails the whole read rather than shifting what follows.
  const std::uint64_t wanted = std::min(length, volume_->size() - start);
  const bool read_all = for_each_piece(*volume_, start, wanted, false,
                                       [&](const lv_stripe& st, std::uint64_t at, std::uint64_t n, std::uint64_t vpos) {
                                         return read_exact(*st.pv->device, at, static_cast<std::uint32_t>(n),
                                                           out + (vpos - start));
                                       });
  if (!read_all) return false;
  sectors_read = static_cast<std::uint32_t>(wanted / sector);
  return true;
}

bool logical_volume_rw::read(std::uint64_t offset, std::uint32_t length, void* buffer, std::uint32_t& bytes_read) {
  bytes_read = 0;
  // Offsets must be sector-aligned, lengths need not be.
  if (offset % sector != 0) return false;
  std::uint32_t got = 0;
  if (length % sector == 0) {
    if (!read_sectors(offset / sector, length / sector, buffer, got)) return false;
    bytes_read = got * static_cast<std::uint32_t>(sector);
    return true;
  }
  // An odd length is read in whole sectors into a temporary, so the caller's buffer is never
  // overrun: 1000 bytes take 2 sectors, of which 1000 bytes are copied.
  std::string temp((length / sector + 1) * sector, '\0');
  if (!read_sectors(offset / sector, length / sector + 1, temp.data(), got)) return false;
  bytes_read = std::min<std::uint32_t>(length, got * static_cast<std::uint32_t>(sector));
  std::memcpy(buffer, temp.data(), bytes_read);
  return true;
}

std::map<std::wstring, extent_list> logical_volume_rw::map_range(std::uint64_t start, std::uint64_t length) const {
  std::map<std::wstring, extent_list> out;
  // With all_legs set and a callback that always accepts, every bound mirror leg is listed, not
  // just the first. The result of the walk is ignored: pieces without a bound stripe are simply
  // absent from the map.
  for_each_piece(*volume_, start, length, true, [&](const lv_stripe& st, std::uint64_t at, std::uint64_t n, std::uint64_t) {
    out[st.pv->device->path()].push_back({at, n});
    return true;
  });
  return out;
}

std::map<std::wstring, extent_list> logical_volume_rw::map_extents(const extent_list& ranges) const {
  std::map<std::wstring, extent_list> out;
  for (const auto& r : ranges)
    for (auto& [path, list] : map_range(r.start, r.length)) out[path].insert(out[path].end(), list.begin(), list.end());
  return out;
}

std::map<std::wstring, extent_list> logical_volume_manager::get_used_extents() {
  std::map<std::wstring, extent_list> out;
  // Must come first: the split, the readers and the ranges below all depend on which stripes have
  // a device.
  bind_labels();
  for (const auto& l : labels_) {
    auto& list = out[l.device->path()];
    list.push_back({l.label_offset, l.label_size});
    if (l.mda_header_size) list.push_back({l.mda_header_offset, l.mda_header_size});
    if (l.metadata_area_size) list.push_back({l.metadata_area_offset, l.metadata_area_size});
  }
  // others is filled from two sides, by the split for volumes lacking a bound stripe and by the
  // loop over readable for unrecognised content, so it is walked last.
  std::vector<logical_volume_ptr> readable, others;
  for (const auto& g : groups_) {
    auto r = g->split_logical_volumes(others);
    readable.insert(readable.end(), r.begin(), r.end());
  }
  auto append = [&](const std::map<std::wstring, extent_list>& m) {
    for (const auto& [path, list] : m) out[path].insert(out[path].end(), list.begin(), list.end());
  };
  for (const auto& lv : readable) {
    auto rw = std::make_shared<logical_volume_rw>(lv);
    const std::uint64_t size = lv->size();
    if (auto fs = open_linux_volume(rw, 0, size)) {
      append(rw->map_extents(fs->used_extents()));
      continue;
    }
    // A swap area needs only its header; anything else is kept whole.
    if (has_swap_signature(*rw, size)) {
      append(rw->map_range(0, std::min(size, swap_head)));
      continue;
    }
    others.push_back(lv);
  }
  for (const auto& lv : others) {
    // Each bound stripe is charged the segment's full extent count. That is exact for legs and an
    // upper bound for striped segments, whose stripes hold only a share each.
    const std::uint64_t e = static_cast<std::uint64_t>(std::max(lv->extent_size, 0)) * sector;
    for (const auto& seg : lv->segments)
      for (const auto& st : seg.stripes)
        if (bound(st) && seg.extent_count > 0)
          out[st.pv->device->path()].push_back({stripe_base(st, lv->extent_size), e * static_cast<std::uint64_t>(seg.extent_count)});
  }
  // Sorted by start only; ranges that overlap or touch are not merged.
  for (auto& [path, list] : out)
    std::sort(list.begin(), list.end(), [](const extent& a, const extent& b) { return a.start < b.start; });
  return out;
}

}  // namespace disk
