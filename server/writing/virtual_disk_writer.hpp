// The writers whose targets are files rather than disks of this machine:
// each source disk into a VHD or VHDX file in the folder the job's options
// name (virtual_disk_writer), and the object-storage kind, which takes a
// job but writes nothing (s3_storage_writer).
//
// File names, for a source disk mapped to the name N:
//   base   <options path>/<host name>/N + ".vhdx" (format VHDX) or ".vhd"
//   delta  the base's name with ".delta" before its extension
//   export <options path>/<host name>/export, locked ("l") while merging
// With the staging folder "temp_vhd" beside the program and a base that
// already holds data, a run writes into a fresh delta that finish merges
// back into the base and deletes.
#pragma once
#include <filesystem>

#include "server/writing/disk_writer.hpp"

namespace server {

// The file of a mapped name for a host among the virtual disk files of the
// options' folder (<path>/<host name>/<name>.vhdx or .vhd); false for a name
// or host name that would leave that folder.
bool virtual_disk_file(const cloud::quill::virtual_disk_options& options, const std::string& host_name,
                       const std::string& name, std::filesystem::path& file);
// The path whose lock keeps merges of a host's virtual disk files apart: the
// writer's (owner "l") and the recovery's (owner "r").
std::filesystem::path virtual_disk_export_path(const cloud::quill::virtual_disk_options& options,
                                               const std::string& host_name);

class virtual_disk_writer : public virtual disk_writer {
 public:
  virtual_disk_writer(disk_writer_owner& job, const detail_type& detail) : disk_writer(job, detail) {}

  bool initial() override;
  bool finish(const std::string& snapshot, bool flag, const std::string& name) override;
  disk::universal_rw_ptr open(const std::string& id, bool read_only) override;

  // A new base file takes this many bytes: a base no larger holds no data.
  static constexpr std::uint64_t empty_base_size = 4194304;

 private:
  // The base and delta files of a mapped name; false for a name (or host
  // name) that would leave the options folder.
  bool file_names(const std::string& name, std::filesystem::path& base, std::filesystem::path& delta) const;
  std::filesystem::path export_folder() const;
  // Creates the delta over the base with the base's sizes; false when the
  // base's information cannot be read or the creation fails.
  static bool create_delta(const std::filesystem::path& base, const std::filesystem::path& delta);
};

class s3_storage_writer : public virtual disk_writer {
 public:
  s3_storage_writer(disk_writer_owner& job, const detail_type& detail) : disk_writer(job, detail) {}
  bool initial() override { return true; }
  bool finish(const std::string&, bool, const std::string&) override { return true; }
  disk::universal_rw_ptr open(const std::string&, bool) override { return nullptr; }
};

}  // namespace server
