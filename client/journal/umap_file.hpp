// Changed-block map files: per journaled volume, the folder
// "System Volume Information\numaps" holds files named 0, 1, 2, ... (0 the
// current one, higher numbers older), each a bitmap of the areas the
// journal recorded between two positions. Every file is 65,628 bytes,
// little-endian:
//   0 u64 journal id          8 u32 journal size       12 u32 resolution r
//   16 u64 volume size        24/32/40 u64 start first key, latest key, loop
//   48/56/64 u64 end first key, latest key, loop
//   72 u64 created time       80 u64 day time (the same value)
//   88 65,536 bytes bitmap: bit i (LSB first) stands for bytes
//      [i * 2^r, (i + 1) * 2^r) of the volume
//   65,624 "zkjr"
// r is the smallest value of at least 16 with volume size < 2^(r + 19).
// Files are written aside and swapped in whole; loading takes the named
// cross-process lock "umap".
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "client/records/changed_area.hpp"
#include "quill_types.h"

namespace client::journal {

constexpr std::size_t umap_file_size = 65628;
constexpr std::size_t umap_bitmap_at = 88;
constexpr std::size_t umap_bits = 524288;
constexpr std::uint32_t umap_minimum_files = 30;

struct umap_header {
  std::uint64_t journal_id;
  std::uint32_t journal_size;
  std::uint32_t resolution;
  std::uint64_t volume_size;
  std::uint64_t start_first_key, start_latest_key, start_loop;
  std::uint64_t first_key, latest_key, loop;
  std::uint64_t created_time, day_time;
};
static_assert(sizeof(umap_header) == umap_bitmap_at);

using umap_image = std::vector<std::uint8_t>;

umap_header read_header(const umap_image& image);
void write_header(umap_image& image, const umap_header& header);

// A new map file: ids from the runtime record (journal id, journal size),
// r from the volume size, start and end at the position. Throws
// std::runtime_error when the local time cannot be had.
umap_image new_umap(std::uint64_t volume_size, const std::vector<std::uint8_t>& runtime, std::uint64_t first_key,
                    std::uint64_t latest_key, std::uint64_t loop);
std::uint32_t umap_resolution(std::uint64_t volume_size);

// Sets the bits of [start, start + length) (64-bit length); stops with an
// error line at the end of the bitmap. `bitmap` points at the 65,536 bytes.
void mark_umap_area(std::uint8_t* bitmap, std::uint64_t start, std::uint64_t length, std::uint32_t resolution);

umap_image read_umap_file(const std::filesystem::path& path);
bool write_umap_file(const std::filesystem::path& path, const umap_image& image);

// Folder and file paths of a volume root ("\\?\Volume{...}\" or a folder of
// tests), the native path on this machine.
std::filesystem::path umap_folder(const std::wstring& volume_root);
std::filesystem::path umap_path(const std::wstring& volume_root, std::uint32_t number);

// Shifts files 0..count-1 one number up; the last falls off.
void archive_umap_files(const std::filesystem::path& file0, std::uint32_t count);
void remove_umap_files(const std::filesystem::path& file0);

// The chain, file 0 first; a file that breaks the chain is deleted. Takes
// the lock "umap".
std::vector<umap_image> load_umap_files(const std::wstring& volume_root);
changed_areas umap_to_changed_areas(const umap_image& image);
// The areas since `previous` from the chain, and in `end` the position the
// chain is complete up to; empty when the chain does not reach back.
changed_areas get_umap_changed_areas(const std::wstring& volume_root,
                                     const cloud::quill::change_block_tracking_journal& previous,
                                     cloud::quill::change_block_tracking_journal& end);

// Whether a file's span covers a position (loop m, latest key k).
bool umap_covers(const umap_header& h, std::uint64_t m, std::uint64_t k, std::uint64_t loop_limit);

}  // namespace client::journal
