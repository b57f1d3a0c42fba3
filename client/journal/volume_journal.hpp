// The journal side of a disk analysis: whether a volume is journaled, the
// position its previous pass reached, and the clusters written since then,
// read from the journal file that a snapshot froze (with the map files when
// the journal alone no longer reaches back). The analysis object owns one
// and asks it per volume; the positions this pass reaches collect in
// `journals`.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/journal/journal_device.hpp"
#include "client/journal/journal_parser.hpp"
#include "platform/disks/volume_file_reader.hpp"

namespace client::journal {

// The journal file of a snapshot, read by position.
class DirectJournalReader : public IJournalReader {
 public:
  DirectJournalReader(platform::disks::volume_file_reader& file, std::wstring path)
      : size_(file.size()), file_(file), path_(std::move(path)) {}
  bool read(std::uint64_t position, std::uint32_t count, std::uint8_t* buffer, std::uint32_t& done) override;

 private:
  std::uint64_t size_;
  platform::disks::volume_file_reader& file_;
  std::wstring path_;
};

class volume_journal {
 public:
  explicit volume_journal(journal_map previous) : previous_journals(std::move(previous)) {}
  ~volume_journal();
  volume_journal(const volume_journal&) = delete;
  volume_journal& operator=(const volume_journal&) = delete;

  // Opens the device, trying `tries` times 5 s apart on the process clock
  // ("CBJ driver is not ready." when it stays closed), and asks the runtime
  // record of each volume (GUID text, no braces) for its journal id.
  bool open(const std::vector<std::string>& volume_guids, int tries = 60);
  void query_runtime(const std::string& volume_guid);

  bool is_volume_journal_enabled(const std::string& path);
  position get_volume_journal(const std::string& volume_guid);
  // The journal bitmap of a snapshot's volume since `previous`; empty when
  // none (the caller then sends every used cluster).
  // `volume_root` names the volume the snapshot was taken of, whose map
  // files fill a gap (empty: the snapshot's own root).
  std::vector<std::uint8_t> get_volume_changed_bitmap(std::uint64_t base, const std::string& snapshot_path,
                                                      std::uint32_t cluster_size, const position& previous,
                                                      const std::wstring& volume_root = {});
  std::vector<std::uint8_t> read_journal_bitmap(platform::disks::volume_file_reader& file, const std::wstring& path,
                                                std::uint32_t cluster_size, const position& previous,
                                                const std::uint64_t& volume_size, const std::uint64_t& base,
                                                position& reached, bool& found);
  // The position a snapshot's journal file holds; needs no device.
  static bool read_journal_file(const std::wstring& snapshot_device, position& reached);

  bool journal_mode = false;
  device_handle journal_device = nullptr;
  std::map<std::string, std::uint64_t> journal_ids;  // volume GUID text -> journal id
  journal_map previous_journals;
  journal_map journals;
};

// Keeps in the volume bitmap only the clusters the journal bitmap marks
// (both in the volume-bitmap layout, same numbering); a shorter journal
// bitmap clears what it does not cover.
void mask_with_journal(std::vector<std::uint8_t>& volume_bitmap, const std::vector<std::uint8_t>& journal_bitmap);

}  // namespace client::journal
