#include "client/records/replication_block.hpp"

namespace client::replication {

replication_block::replication_block(std::int64_t start_, std::int64_t length_, std::int64_t offset_) {
  offset = offset_;
  start = start_;
  length = length_;
}

replication_block::replication_block(const cloud::quill::data_range& range) {
  offset = range.offset;
  start = range.start;
  length = range.length;
  if (range.__isset.deduplicated) __set_deduplicated(range.deduplicated);
  if (range.__isset.checksum) __set_checksum(range.checksum);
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

}  // namespace client::replication
