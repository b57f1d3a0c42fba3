/*
 * Sorts, joins and clips lists of byte ranges; merge_extents sorts by start so that append_extent
 * need only look at the last range.
 */
#include "common/disk/extent.hpp"

#include <algorithm>

namespace disk {

extent_list merge_extents(extent_list list) {
  std::sort(list.begin(), list.end(), [](const extent& a, const extent& b) { return a.start < b.start; });
  extent_list out;
  out.reserve(list.size());
  for (const auto& e : list) append_extent(out, e.start, e.length);
  return out;
}

// Starts must come in ascending order. Touching ranges join: 0 to 10 followed by 10 to 15 becomes
// 0 to 15.
void append_extent(extent_list& list, std::uint64_t start, std::uint64_t length) {
  if (length == 0) return;
  // Keeps start + length from wrapping.
  length = std::min(length, ~start);
  if (!list.empty() && start <= list.back().end()) {
    auto& last = list.back();
    last.length = std::max(last.end(), start + length) - last.start;
    return;
  }
  list.push_back({start, length});
}

extent_list clip_extents(const extent_list& list, std::uint64_t size) {
  extent_list out;
  for (const auto& e : list) {
    if (e.start >= size || e.length == 0) continue;
    out.push_back({e.start, std::min(e.length, size - e.start)});
  }
  return out;
}

}  // namespace disk
