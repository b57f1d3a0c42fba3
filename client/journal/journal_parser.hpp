// The changed-block journal file and its parser.
//
// The file, little-endian, c = the volume's cluster size:
//   0 u32 first key (key of ring slot 0 in this loop), 4 u32 loop,
//   16 u32 header latest key, 32 u32 journal end E, 40 the tag "zkjr".
//   Ring [c, E): 16-byte records {u64 offset, u32 key, u32 length}, n =
//   (E - c) / 16 slots; the slot of key k is (k - first key) mod 2^32.
//   Trailer at the write position: 36 bytes, latest key at 8, journal id at
//   16, the tag at 32.
// Record offsets are byte offsets on the volume; a changed-area sink adds
// the volume's file-area offset, the bitmap sink takes it off before
// numbering clusters (both agree: the driver's file-area offset is the
// position records count from).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/records/changed_area.hpp"
#include "quill_types.h"

namespace client::journal {

using position = cloud::quill::change_block_tracking_journal;

// The largest cluster a journaled file system has; larger sizes are refused
// before anything is allocated for them.
constexpr std::uint32_t max_cluster_size = 2u << 20;

// Reads the journal file from a logical byte position.
class IJournalReader {
 public:
  virtual ~IJournalReader() = default;
  virtual bool read(std::uint64_t position, std::uint32_t count, std::uint8_t* buffer, std::uint32_t& done) = 0;
};

// Receives the changed ranges the parser meets.
class journal_sink {
 public:
  virtual ~journal_sink() = default;
  virtual void add(std::uint64_t offset, std::uint32_t length) = 0;
  // A run of count ring records as they stand in the file (16 bytes each),
  // every one of them taken: add for each record whose length is not 0.
  virtual void add_records(const std::uint8_t* records, std::size_t count);
};

// Collects changed areas (start = offset + base); zero lengths are dropped.
class changed_area_sink : public journal_sink {
 public:
  explicit changed_area_sink(std::uint64_t base) : base_(base) {}
  void add(std::uint64_t offset, std::uint32_t length) override;
  changed_areas areas;

 private:
  std::uint64_t base_;
};

// Marks the clusters of a changed range in a journal bitmap (the volume
// bitmap layout: i64 starting cluster, i64 cluster count, one bit per
// cluster). Lengths are 64-bit; the range is clipped at the volume end.
void mark_journal_area(std::vector<std::uint8_t>& bitmap, std::uint32_t cluster_size, const std::uint64_t& volume_size,
                       const std::uint64_t& base, std::uint64_t offset, std::uint64_t length);

// A zeroed journal bitmap for the volume; empty when cluster_size is 0 or
// the bitmap would need more than 0xFFFFFFFF bytes ("Bitmap too large.").
std::vector<std::uint8_t> new_journal_bitmap(std::uint64_t volume_size, std::uint32_t cluster_size);

class journal_area_marker : public journal_sink {
 public:
  journal_area_marker(std::vector<std::uint8_t>& bitmap, std::uint32_t cluster_size, std::uint64_t volume_size,
                      std::uint64_t base);
  void add(std::uint64_t offset, std::uint32_t length) override;
  void add_records(const std::uint8_t* records, std::size_t count) override;

 private:
  std::vector<std::uint8_t>& bitmap_;
  std::uint32_t cluster_size_;
  std::uint64_t volume_size_, base_;
  int shift_ = -1;          // log2 of the cluster size when it is a power of two
  std::uint64_t clusters_;  // bits the bitmap holds
};

// Walks the journal from where `previous` ended; see the file's notes.
// `target` may be null. `sink` may be null (the position alone is read).
bool parse_journal(IJournalReader& reader, const position& previous, const position* target,
                   std::uint32_t cluster_size, position& journal, bool& found, bool repeat, journal_sink* sink);

}  // namespace client::journal
