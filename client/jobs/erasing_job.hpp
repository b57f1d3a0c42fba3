// The job that removes the change journals the journal driver left on the
// volumes ("System Volume Information\w10.journal"), once, after the
// service starts, when the driver is not active.
#pragma once
#include "tessel/common/job.hpp"

namespace client {

class erasing_job : public tessel::job {
 public:
  // driver_active: the journal driver could be used when the service
  // started; the job then leaves every journal alone.
  explicit erasing_job(bool driver_active) : job(L".erasing_job", L""), driver_active(driver_active) {}

  void execute() override;

 private:
  const bool driver_active;
};

}  // namespace client
