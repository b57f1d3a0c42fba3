// The counted-blocks record: what the intake appends, block by block, beside
// the whole copy of an image's journal, so that counting a block costs one
// small flushed append instead of a rewritten file. The count a restart
// takes is the larger of the whole copy's and the record's.
//
//   entry (16 bytes)  u32 tag "CNTB"; u64 block count; u32 check: CRC-32 of
//                     the twelve bytes before it
//
// A reader takes entries from the start up to the first one that is torn
// (fewer than 16 bytes), fails its check or counts fewer blocks than the
// entry before it: that one and everything after it count nothing.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace server {

inline constexpr std::uint32_t counted_blocks_tag = 0x42544E43;  // "CNTB"
inline constexpr std::size_t counted_entry_size = 16;

// The entry that counts `count` blocks.
std::string counted_entry(std::uint64_t count);

struct counted_blocks {
  bool any = false;            // at least one whole entry
  std::uint64_t count = 0;     // the last whole entry's count
  std::uint64_t whole = 0;     // bytes taken by the whole entries
};
counted_blocks read_counted_blocks(std::string_view bytes);

}  // namespace server
