// One journaled volume during continuous data replication: where its
// journal file lies on the volume, and what changed between two journal
// positions, as a cluster bitmap or as merged changed areas. The journal
// file is read straight from the volume device through its extents; when
// the journal no longer reaches back, the map files fill the gap.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/journal/journal_device.hpp"
#include "client/journal/journal_parser.hpp"

namespace client::journal {

struct journal_extent {
  std::uint64_t logical, length, physical;  // bytes
};

class changed_blocks_track;
using track_ptr = std::shared_ptr<changed_blocks_track>;

class changed_blocks_track {
 public:
  // From a runtime record; null when the record is malformed (too short,
  // cluster size 0, more extents than the answer holds, extents that do
  // not follow each other).
  static track_ptr from_runtime(const std::vector<std::uint8_t>& runtime, const std::wstring& volume_path,
                                bool no_umap_fallback);

  // The journal bitmap of the changes from previous to current; empty when
  // none can be given.
  std::vector<std::uint8_t> get_bitmap(const position& previous, const position& current, bool repeat);
  // The changed areas, merged and cut; throws std::runtime_error when the
  // volume cannot be opened or its changes cannot be read (journal and map
  // files both fail).
  changed_areas get_changed_areas(const position& previous, const position& current, bool repeat);

  bool no_umap_fallback = false;
  std::uint64_t journal_id = 0;
  std::uint32_t file_area_offset = 0;
  std::uint32_t cluster_size = 0;
  std::vector<journal_extent> extents;
  std::uint64_t volume_size = 0;
  std::wstring volume_path;  // with its trailing backslash

 private:
  std::vector<std::uint8_t> read_bitmap(device_handle volume, const position& previous, const position& current,
                                        bool repeat);
  bool read_areas(device_handle volume, const position& previous, const position& current, bool repeat,
                  changed_areas& areas);
  device_handle open_volume();
};

// Reads the journal file through its extents on the volume device.
class BlockMappedJournalReader : public IJournalReader {
 public:
  BlockMappedJournalReader(device_handle volume, std::wstring path, const std::vector<journal_extent>& extents,
                           std::uint64_t base)
      : volume_(volume), path_(std::move(path)), extents_(extents), base_(base) {}
  bool read(std::uint64_t position, std::uint32_t count, std::uint8_t* buffer, std::uint32_t& done) override;

 private:
  device_handle volume_;
  std::wstring path_;
  const std::vector<journal_extent>& extents_;
  std::uint64_t base_;
};

// Sorts the areas in place and merges overlapping and touching ones; with
// two or more areas the runs are cut into chunks of at most 0x400000 bytes.
changed_areas final_changed_area(changed_areas& areas);

}  // namespace client::journal
