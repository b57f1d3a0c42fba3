// The conversion that makes a recovered operating system start on its
// target platform. It finds the system on the recovery's disks (asking the
// recovery for their disk numbers), converts it, and hands the boot disk,
// platform, architecture, host name and pending-update flag to the job.
//
// create answers the conversion's converter for the detail (none for an
// operating-system type it does not know) unless a maker has been set (the
// tests set their own).
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "quill_types.h"

namespace server {

class disk_recovery;
class recovery_job;

class disk_convert {
 public:
  using maker = std::function<std::shared_ptr<disk_convert>(recovery_job& job,
                                                            const cloud::quill::recovery_job_create_detail& detail,
                                                            std::shared_ptr<disk_recovery> recovery)>;

  virtual ~disk_convert() = default;

  // The converter for the detail's system; empty when there is none.
  static std::shared_ptr<disk_convert> create(recovery_job& job, const cloud::quill::recovery_job_create_detail& detail,
                                              std::shared_ptr<disk_recovery> recovery);
  // Replaces the maker (an empty one: the conversion's converter).
  static void set_maker(maker make);

  virtual bool locate() = 0;
  virtual bool convert() = 0;
};

}  // namespace server
