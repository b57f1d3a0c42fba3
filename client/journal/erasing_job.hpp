// The erasing job: run once at service start, it removes the journal files
// ("System Volume Information\w10.journal") that the changed-block journal
// driver left on the volumes, when that driver is not active here.
#pragma once
#include "tessel/common/job.hpp"

namespace client::journal {

class erasing_job : public tessel::job {
 public:
  erasing_job();
  void execute() override;
};

}  // namespace client::journal
