// The writer of a file-mode job onto a local disk: the disk found by its
// identity gets one NTFS volume, and the files the job's images carry are
// recreated there. The job sends each image record through the
// reader-writer that open gives, the record's kind told by the offset:
//   -2 one file's data (image_file_block)     -3 the files list
//   -4 names of deleted files and folders     -5 several files' data
// The files list the volume must hold is kept beside the job's files
// ("jobs/<job id>.list", a zip archive with one JSON entry), so a restarted
// job still knows it; finish makes the volume hold exactly the listed files
// with their sizes and times.
//
// Every name from the records is a path relative to the volume made of plain
// components; names with "..", ".", a drive, a stream (":") or a leading
// separator are refused, and deleting a tree removes links themselves.
#pragma once
#include <map>
#include <memory>
#include <mutex>

#include "common/image_format/file_mode_records.hpp"
#include "platform/disks/volume_files.hpp"
#include "server/writing/disk_writer.hpp"

namespace server {

class disk_volume_writer : public virtual disk_writer {
 public:
  disk_volume_writer(disk_writer_owner& job, const detail_type& detail);
  ~disk_volume_writer() override;

  bool initial() override;
  bool finish(const std::string& snapshot, bool flag, const std::string& name) override;
  disk::universal_rw_ptr open(const std::string& id, bool read_only) override;

  virtual bool local_disk_initial();
  bool load_files_list();
  bool save_files_list();

  // One record of the image store, its kind told by offset.
  bool write_record(std::int64_t offset, const void* data, std::uint32_t length, std::uint32_t& written);

  // A file record is refused while the volume has less free space.
  std::uint64_t min_free_bytes = 1ull << 30;
  const std::wstring& get_volume_path() const { return volume_path; }
  std::filesystem::path list_file() const;

 private:
  bool prepare_volume();
  bool write_file(const image_file_block& block, std::uint32_t& written);
  void remove_missing(const image_missing_files& missing);
  void synchronise(const std::wstring& folder);
  void apply_size_and_times(const std::wstring& path, const file_info& record);
  // The path on the volume ("\a\b") of a record's name; false for a name
  // that is not a relative path of plain components.
  static bool volume_relative(const std::string& name, std::wstring& path, std::string& key);

  std::mutex lock;
  std::map<std::string, std::shared_ptr<file_info>> files;
  bool list_known = false;  // a list was received or loaded
  std::wstring volume_path;  // "\\?\Volume{...}\" or "X:\"
  std::wstring volume_name;  // "\\?\Volume{...}\"
  std::int32_t disk_number = -1;
  std::mutex volume_lock;
  std::shared_ptr<platform::disks::volume_files> volume;
};

}  // namespace server
