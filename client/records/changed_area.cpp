#include "client/records/changed_area.hpp"

#include <algorithm>

namespace client {

changed_area::changed_area(std::int64_t start_, std::int64_t length_) {
  __set_offset(start_);
  __set_start(start_);
  __set_length(length_);
  __set_deduplicated(false);
}

void sort_by_offset(changed_areas& areas) {
  std::sort(areas.begin(), areas.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
}

void sort_by_offset(replication_blocks& blocks) {
  std::sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) { return a->offset < b->offset; });
}

}  // namespace client
