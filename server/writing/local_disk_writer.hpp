// The writer whose targets are physical disks of this machine, written raw
// and unbuffered through "\\.\PhysicalDriveN". Each source disk's target is
// the disk whose identity equals the target text of lun_mapping.
#pragma once
#include "server/writing/disk_writer.hpp"

namespace server {

class local_disk_writer : public virtual disk_writer {
 public:
  local_disk_writer(disk_writer_owner& job, const detail_type& detail) : disk_writer(job, detail) {}

  bool initial() override;
  bool finish(const std::string& snapshot, bool flag, const std::string& name) override;
  disk::universal_rw_ptr open(const std::string& id, bool read_only) override;
  bool is_boot_target(const std::string& id) const override { return id == boot_source_id; }

  // The pause between two searches and after finishing, in milliseconds.
  static constexpr std::uint32_t pause_ms = 1000;

  // The number of the disk that no writer or recovery may take (the
  // temporary disk of a virtual machine in Microsoft's cloud); -1 for none.
  static std::int64_t excluded_disk_number();

 private:

  std::string boot_source_id;
};

}  // namespace server
