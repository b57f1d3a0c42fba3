/*
 * Sets and clears runs of bits in a cluster bitmap, and turns such a bitmap into byte areas.
 * Setting and clearing share change_bits, which clamps the run to the bitmap; a byte range is
 * first turned into unit numbers. The conversion walks the bits once in ascending order, by words
 * or bytes where a whole one can be decided at once and by single bits elsewhere, so it keeps only
 * the state of one open run.
 */
#include "client/analysis/cluster_bitmap.hpp"

#include <algorithm>
#include <cstring>

namespace client {

namespace {

// Single bits up to a byte boundary, whole bytes by memset, then the remaining bits. With first 5
// and count 20, bits 5 to 7 are set singly, bytes 1 and 2 by memset, and bit 24 singly.
void change_bits(bitmap_view b, std::uint64_t first, std::uint64_t count, bool set) {
  if (!b.bits || first >= b.count) return;
  // Taking the minimum against the room left, not against first + count, keeps a huge count from
  // wrapping around.
  std::uint64_t end = first + std::min(count, b.count - first);
  auto apply = [&](std::uint64_t i, std::uint8_t mask) {
    if (set)
      b.bits[i] |= mask;
    else
      b.bits[i] &= static_cast<std::uint8_t>(~mask);
  };
  while (first < end && first % 8) {
    apply(first / 8, static_cast<std::uint8_t>(1u << (first % 8)));
    ++first;
  }
  if (end - first >= 8) {
    std::memset(b.bits + first / 8, set ? 0xFF : 0, (end - first) / 8);
    first += (end - first) / 8 * 8;
  }
  for (; first < end; ++first) apply(first / 8, static_cast<std::uint8_t>(1u << (first % 8)));
}

}  // namespace

void clear_bits(bitmap_view bitmap, std::uint64_t first, std::uint64_t count) { change_bits(bitmap, first, count, false); }
void set_bits(bitmap_view bitmap, std::uint64_t first, std::uint64_t count) { change_bits(bitmap, first, count, true); }

void set_range_bits(bitmap_view bitmap, std::uint64_t offset, std::uint64_t length, std::uint32_t unit) {
  // A zero length would make offset + length - 1 name the byte before the range, or wrap at offset
  // 0.
  if (length == 0 || unit == 0) return;
  // A unit touched by one byte counts in full: offset 4095 and length 2 with unit 4096 give units
  // 0 to 1.
  std::uint64_t first = offset / unit, last = (offset + length - 1) / unit;
  set_bits(bitmap, first, last - first + 1);
}

void bitmap_to_changed_areas(changed_areas& areas, std::uint64_t leading, const std::uint8_t* bits,
                             std::uint64_t first_cluster, std::uint64_t cluster_count, std::uint32_t cluster_size,
                             std::uint64_t min_span, std::uint64_t max_block, std::uint64_t& total) {
  areas.clear();
  total = 0;
  if (cluster_size == 0) return;
  // Both limits are in whole clusters, rounded down, so a max_block smaller than one cluster also
  // gives limit 0 and no cuts.
  const std::uint64_t span = min_span / cluster_size, limit = max_block / cluster_size;
  if (leading) {
    areas.emplace_back(0, static_cast<std::int64_t>(leading));
    total += leading;
  }
  auto emit = [&](std::uint64_t h, std::uint64_t k) {
    std::uint64_t start = leading + (first_cluster + h) * cluster_size, length = k * cluster_size;
    areas.emplace_back(static_cast<std::int64_t>(start), static_cast<std::int64_t>(length));
    total += length;
  };
  bool open = false;
  // h is the first cluster of the open run and l its last used one. With span 4 and clusters 0 and
  // 2 used, the free cluster 4 closes the run and emits clusters 0 to 2, without the free tail.
  std::uint64_t h = 0, l = 0;
  for (std::uint64_t i = 0; i < cluster_count;) {
    // Whole words of 64 clusters first, then bytes, then single clusters.
    if (!open && i % 64 == 0) {
      // Free space between runs, in one tight pass: 512 clusters (64
      // bytes) a step while all are free, then single words.
      const std::uint64_t words_end = cluster_count / 64 * 64;
      while (i + 512 <= words_end) {
        std::uint64_t w[8];
        // memcpy allows any alignment of bits, and tests for all zeros or all ones don't depend on
        // byte order.
        std::memcpy(w, bits + i / 8, sizeof w);
        if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0) break;
        i += 512;
      }
      while (i < words_end) {
        std::uint64_t word;
        std::memcpy(&word, bits + i / 8, 8);
        if (word != 0) break;
        i += 64;
      }
      // The skip can end exactly at cluster_count, where bits[i / 8] would lie past the bitmap.
      if (i >= cluster_count) break;
    }
    if (i % 64 == 0 && i + 64 <= cluster_count) {
      std::uint64_t word;
      std::memcpy(&word, bits + i / 8, 8);
      if (word == 0 && (!open || i - h >= span)) {
        if (open) {
          emit(h, l - h + 1);
          open = false;
        }
        i += 64;
        continue;
      }
      // The comparison is strict so that a run reaching the limit goes on to the single-bit step,
      // the one place that cuts it.
      if (word == ~std::uint64_t{0} && open && (limit == 0 || i + 64 - h < limit)) {
        l = i + 63;
        i += 64;
        continue;
      }
    }
    std::uint8_t byte = bits[i / 8];
    // Whole bytes of free clusters with no run open, or of used clusters
    // inside an open run below the limit, are passed in one step.
    if (i % 8 == 0 && i + 8 <= cluster_count) {
      if (byte == 0 && (!open || i - h >= span)) {
        if (open) {
          emit(h, l - h + 1);
          open = false;
        }
        i += 8;
        continue;
      }
      if (byte == 0xFF && open && (limit == 0 || i + 8 - h < limit)) {
        l = i + 7;
        i += 8;
        continue;
      }
    }
    bool used = (byte >> (i % 8)) & 1;
    if (used) {
      if (!open) {
        open = true;
        h = l = i;
      } else if (limit != 0 && i - h == limit) {
        emit(h, limit);
        h = l = i;
      } else {
        l = i;
      }
    } else if (open && i - h >= span) {
      emit(h, l - h + 1);
      open = false;
    }
    ++i;
  }
  // A run still open at the end has no free cluster to close it.
  if (open) emit(h, l - h + 1);
}

}  // namespace client
