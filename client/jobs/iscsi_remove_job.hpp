// The removal check of an iSCSI connection: every run rescans the disks and
// the job removes itself once none of the connection's disks is present.
// One check runs at a time on the machine.
#pragma once
#include "quill_types.h"
#include "tessel/common/job.hpp"

namespace client {

class iscsi_remove_job : public tessel::removeable_job {
 public:
  // The id is the connection's id followed by ".rescan".
  explicit iscsi_remove_job(const cloud::quill::iscsi_connection_info& info);

  void execute() override;
  void interrupt() override {}
  void remove() override {}

  const cloud::quill::iscsi_connection_info info;
};

}  // namespace client
