// Cluster bitmaps (cluster i is bit i % 8 of byte i / 8, least significant
// bit first; a set bit is a cluster to send) and the byte ranges they give.
// Every bit operation is bounded by the bitmap's bit count: a cluster
// number beyond it is ignored, so nothing outside the bitmap is written.
#pragma once
#include <cstdint>

#include "client/records/changed_area.hpp"

namespace client {

struct bitmap_view {
  std::uint8_t* bits = nullptr;
  std::uint64_t count = 0;  // clusters the bitmap holds
};

void clear_bits(bitmap_view bitmap, std::uint64_t first, std::uint64_t count);
void set_bits(bitmap_view bitmap, std::uint64_t first, std::uint64_t count);
// Sets the bits of the units offset / unit to (offset + length - 1) / unit.
void set_range_bits(bitmap_view bitmap, std::uint64_t offset, std::uint64_t length, std::uint32_t unit);

// The byte ranges of the used clusters: a leading area [0, leading) when it
// is not 0, then runs of used clusters. A run stays open across free
// clusters while it is shorter than min_span bytes from its start, and is
// cut at max_block bytes (0: never). Areas start at leading +
// (first_cluster + cluster) * cluster_size. total is the sum of lengths.
void bitmap_to_changed_areas(changed_areas& areas, std::uint64_t leading, const std::uint8_t* bits,
                             std::uint64_t first_cluster, std::uint64_t cluster_count, std::uint32_t cluster_size,
                             std::uint64_t min_span, std::uint64_t max_block, std::uint64_t& total);

}  // namespace client
