// What the image intake needs of a writing job to put a direct-mode image
// (continuous data, or data that bypasses the block files) straight onto the
// job's target disks: the job's target writer, and the job's progress
// notices. The writing jobs implement both; the intake knows them only
// through these.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "common/disk/universal_rw.hpp"

namespace server {

// The writer of a writing job's targets, as the intake uses it. One writer
// serves every direct-mode image of its job.
class direct_target_writer {
 public:
  virtual ~direct_target_writer() = default;
  // A reader-writer of the target of the source disk key; empty when the
  // disk has none.
  virtual disk::universal_rw_ptr open(const std::string& key, bool read_only) = 0;
  // Whether the target of the key is the disk the running system boots
  // from (its first MiB is kept aside as the header file).
  virtual bool is_boot_target(const std::string& key) const = 0;
  // The bytes the target of the key takes; 0 when unbounded or unknown.
  virtual std::uint64_t get_target_size(const std::string& key) const = 0;
  // Completes the targets; with flag set, as a checkpoint named name.
  virtual bool finish(const std::string& snapshot, bool flag, const std::string& name) = 0;
};

class direct_writing_job {
 public:
  virtual ~direct_writing_job() = default;
  // The job's target writer, made and prepared; empty when the job cannot
  // write directly now.
  virtual std::shared_ptr<direct_target_writer> open_cdp_writer() = 0;
  // Whether the job takes direct writes: initialized, a target kind that
  // writes in place, and no further server below this one.
  virtual bool can_write_directly() = 0;
  // length bytes of the disk key were written at offset.
  virtual void add_direct_write(const std::string& key, std::uint64_t offset, std::uint64_t length) = 0;
  // size bytes arrived for the disk key.
  virtual void add_received_data(const std::string& key, std::uint64_t size) = 0;
};

}  // namespace server
