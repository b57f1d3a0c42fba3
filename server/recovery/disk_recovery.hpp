// The kinds of recovery that make a provision's target disks available to
// the conversion (open: each target disk gets a disk number) and complete
// them afterwards (finish with the converted boot disk's name, or cleanup
// when the conversion failed).
//
// Kinds are chosen by the target kind of the recovery's create detail from
// a table keyed by kind (disk_recovery::register_kind); a kind without an
// entry, or whose maker answers nothing for the detail, gets no recovery.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "quill_types.h"
#include "server/jobs/job_message.hpp"

namespace server {

namespace clouds {
class cloud_op;
}

// What a recovery asks of the job it works for.
class disk_recovery_owner {
 public:
  virtual ~disk_recovery_owner() = default;
  virtual std::wstring get_id() const = 0;
  virtual bool is_interrupted() const = 0;
  virtual void record_message(std::int32_t level, const message_format& message) = 0;
  // The connector of the platform that holds the targets, from the job's
  // management link; empty when there is none.
  virtual std::shared_ptr<clouds::cloud_op> get_cloud(const std::string&) { return nullptr; }
};

class disk_recovery {
 public:
  using detail_type = cloud::quill::recovery_job_create_detail;
  using maker = std::function<std::shared_ptr<disk_recovery>(disk_recovery_owner& job, const detail_type& detail)>;

  disk_recovery(disk_recovery_owner& job, const detail_type& detail) : job(job), detail(detail) {}
  virtual ~disk_recovery() = default;

  // The recovery for the detail's target kind; empty when it has none.
  static std::shared_ptr<disk_recovery> create(disk_recovery_owner& job, const detail_type& detail);
  // Adds (or replaces) the maker of a target kind.
  static void register_kind(cloud::quill::detect_type::type kind, maker make);

  // Presents every target disk of lun_mapping with a disk number.
  virtual bool open() = 0;
  // Completes the targets; name is the converted boot disk's target name,
  // empty when the conversion was skipped.
  virtual bool finish(const std::string& name) = 0;
  // Undoes what open set up.
  virtual bool cleanup() = 0;
  // The disk number of a target name; -1 when open did not find it.
  std::int32_t disk_number(const std::string& name) const;

 protected:
  disk_recovery_owner& job;
  detail_type detail;
  std::map<std::string, std::int32_t> disk_numbers;
};

// Cloud disks: nothing to present or complete.
class clouddisk_recovery : public virtual disk_recovery {
 public:
  clouddisk_recovery(disk_recovery_owner& job, const detail_type& detail) : disk_recovery(job, detail) {}
  bool open() override { return true; }
  bool finish(const std::string&) override { return true; }
  bool cleanup() override { return true; }
};

}  // namespace server
