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

void append_extent(extent_list& list, std::uint64_t start, std::uint64_t length) {
  if (length == 0) return;
  if (!list.empty() && start <= list.back().end()) {
    auto& last = list.back();
    last.length = std::max(last.end(), start + length) - last.start;
    return;
  }
  list.push_back({start, length});
}

}  // namespace disk
