#include "server/protection/file_reading_context.hpp"

namespace server {

bool is_range_replicated(const std::string& umap, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return true;
  for (std::uint64_t unit = offset / file_chunk_size; unit <= (offset + length - 1) / file_chunk_size; ++unit) {
    if (unit / 8 >= umap.size()) return false;
    if (!(static_cast<unsigned char>(umap[unit / 8]) & (1u << (unit % 8)))) return false;
  }
  return true;
}

void set_replicated(std::string& umap, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  std::uint64_t last = (offset + length - 1) / file_chunk_size;
  if (umap.size() <= last / 8) umap.resize(last / 8 + 1, '\0');
  for (std::uint64_t unit = offset / file_chunk_size; unit <= last; ++unit)
    umap[unit / 8] = static_cast<char>(static_cast<unsigned char>(umap[unit / 8]) | (1u << (unit % 8)));
}

std::size_t unit_bitmap_size(std::uint64_t file_size) {
  return file_size == 0 ? 1 : static_cast<std::size_t>((file_size - 1) / (8 * file_chunk_size) + 1);
}

file_reading_context::file_reading_context(const cloud::quill::reading_job_create_detail* d,
                                           file_reading_progress* p)
    : progress(p), detail(d) {}

std::size_t file_reading_context::queue_file(const std::shared_ptr<file_record>& file) {
  tessel::windows::auto_lock g(lock);
  std::size_t queued = 0;
  for (std::uint64_t offset = 0; offset < file->size; offset += file_chunk_size) {
    std::uint64_t length = std::min(file_chunk_size, file->size - offset);
    if (is_range_replicated(file->umap, offset, length)) continue;
    chunks.push_back(std::make_shared<file_replication_block>(next_index_++, file, offset,
                                                              static_cast<std::uint32_t>(length)));
    ++queued;
  }
  return queued;
}

}  // namespace server
