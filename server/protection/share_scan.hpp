// The scan of a shared-folder pass: the share's listing compared with the
// state the last committed pass left (the main database), written into the
// pass's own database (the snapshot database); and the commit of that
// database as the new main one, or its removal.
#pragma once
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/image_format/file_mode_records.hpp"
#include "server/protection/checksum_db.hpp"
#include "server/protection/nas_file_op.hpp"

namespace server {

// The excluded paths of a job: '\' between components, no leading
// separator or drive; a path is excluded when its leading components equal
// an exclusion's (letter case aside), so an excluded folder takes
// everything below it.
class share_exclusions {
 public:
  explicit share_exclusions(const std::set<std::string>& excluded_paths = {});
  bool excludes(const std::string& relative_path) const;

 private:
  std::vector<std::vector<std::string>> excluded_;
};

enum class scan_outcome {
  // Something changed: the snapshot database is open for the pass.
  pass,
  // Nothing changed: the snapshot database is gone.
  unchanged,
  // The share and the main database are both empty: no database is left.
  empty,
  // The listing is empty while the main database is not: no pass, the
  // snapshot database stays.
  empty_listing,
  // The snapshot database could not be made.
  not_ready,
  // The share could not be listed, or the main database not read: no pass.
  failed,
};

struct share_scan {
  scan_outcome outcome = scan_outcome::failed;
  std::shared_ptr<checksum_db> snapshot;
  bool changed = false;
  // Whether asking the target for checksums may pay: a first pass, or a
  // file of the last pass changed.
  bool may_checksum_verify = true;
  // Folders that could not be read: their earlier records were kept.
  std::vector<std::string> carried_folders;
  std::string error;
};

// Lists the share, compares with main (none for a first pass) and writes
// the pass's records into a new database at snapshot_path. An unchanged
// file or folder keeps progress = size; a changed or new one comes with the
// listing's progress (0). The records below a folder the listing could not
// read are carried over from main unchanged.
share_scan scan_share(nas_file_op& share, checksum_db* main, const std::filesystem::path& snapshot_path,
                      const share_exclusions& exclusions);

// Makes the pass's database the main one: both are closed, the snapshot
// file is flushed and renamed over the main file and the folder flushed, so
// that a crash leaves the old or the new main database. false when the swap
// failed (the snapshot file stays for a later attempt).
bool commit_snapshot_database(std::shared_ptr<checksum_db>& main, std::shared_ptr<checksum_db>& snapshot,
                              const std::filesystem::path& main_path, const std::filesystem::path& snapshot_path);
// Closes and deletes the pass's database.
void drop_snapshot_database(std::shared_ptr<checksum_db>& snapshot, const std::filesystem::path& snapshot_path);

// How messages name the share: "<path>( <selection>,... )".
std::string source_text(const cloud::quill::remote_folder& remote);

// The bytes a pass has to write: every regular file not yet wholly in the
// image, plus the serialised record of the paths the last pass had and
// this one lacks (filled into missing, in path order). main may be none.
std::uint64_t protection_size(const checksum_db::file_infos& files, checksum_db* main, image_missing_files& missing);

// The checksum request of a pass: every path, and for each file not yet
// wholly in the image its pieces of block_mib MiB from offset 0 (the last
// one shorter); a block size below 1 counts as 16. bytes is what the
// pieces add up to.
cloud::quill::disks_checksums checksum_request(const checksum_db::file_infos& files, std::int32_t block_mib,
                                               std::uint64_t& bytes);
// Takes the target's answer into the files' expected checksums ('/' in its
// paths read as '\\'); paths the pass does not hold and entries whose
// start or length is negative are ignored.
void apply_checksums(checksum_db::file_infos& files, const cloud::quill::disks_checksums& answer);

}  // namespace server
