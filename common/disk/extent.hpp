// Byte ranges of a disk and the few list operations the readers share.
#pragma once
#include <cstdint>
#include <vector>

namespace disk {

struct extent {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  // Never wraps: a range announced past the end of the address space ends
  // there (the list operations below keep lengths within it).
  std::uint64_t end() const { return length > ~start ? ~0ull : start + length; }
  bool operator==(const extent&) const = default;
};

using extent_list = std::vector<extent>;

// Sorted by start, with overlapping and touching ranges joined and empty
// ones dropped.
extent_list merge_extents(extent_list list);

// Appends a range, joining it to the last one when it starts where (or
// before) that one ends; for lists built in ascending order. A length that
// would carry the end past the address space is cut at its top.
void append_extent(extent_list& list, std::uint64_t start, std::uint64_t length);

// The ranges cut to [0, size): what lies wholly beyond is dropped.
extent_list clip_extents(const extent_list& list, std::uint64_t size);

}  // namespace disk
