#include "client/analysis/replication_block.hpp"

#include <algorithm>

namespace client {

namespace {
template <class Range>
void set_position(Range& r, std::int64_t start, std::int64_t length, std::int64_t offset) {
  r.__set_offset(offset);
  r.__set_start(start);
  r.__set_length(length);
  r.__set_deduplicated(false);
}
}  // namespace

changed_area::changed_area(std::int64_t start, std::int64_t length) { set_position(*this, start, length, start); }

replication_block::replication_block(std::int64_t start, std::int64_t length, std::int64_t offset) {
  set_position(*this, start, length, offset);
}

replication_block::replication_block(const cloud::quill::data_range& range) {
  offset = range.offset;
  start = range.start;
  length = range.length;
  deduplicated = range.deduplicated;
  checksum = range.checksum;
  __isset.deduplicated = range.__isset.deduplicated;
  __isset.checksum = range.__isset.checksum;
}

client_job_progress::client_job_progress(const cloud::quill::client_progress& p)
    : size(static_cast<std::uint64_t>(p.size)),
      backup(static_cast<std::uint64_t>(p.backup_size)),
      progress(static_cast<std::uint64_t>(p.progress)),
      offset(static_cast<std::uint64_t>(p.offset)),
      deduplication(static_cast<std::uint64_t>(p.deduplication)) {
  for (const auto& r : p.completed_blocks) completeds.push_back(std::make_shared<replication_block>(r));
  for (const auto& r : p.checksum_blocks) checksums.push_back(std::make_shared<replication_block>(r));
}

void sort_by_offset(changed_areas& areas) {
  std::sort(areas.begin(), areas.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
}

void sort_by_offset(replication_blocks& blocks) {
  std::sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) { return a->offset < b->offset; });
}

}  // namespace client
