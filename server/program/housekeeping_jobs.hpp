// The housekeeping jobs of the server's scheduler. The ones without work of
// their own carry a handler slot on their before-run signal.
#pragma once
#include <memory>
#include <string>

#include "tessel/common/job.hpp"
#include "tessel/common/scheduler.hpp"

namespace server {

class server_job;

// A job whose work is the slot connected to its before-run signal.
class slot_job : public tessel::job {
 public:
  explicit slot_job(std::wstring id) : tessel::job(std::move(id), L"") {}
  void execute() override {}
};

// Runs the resumed job again at the next check pass, keeping its regular
// schedule, unless such a run is already pending.
void request_rerun(tessel::scheduler& scheduler, server_job& job);

// Asks a reading job, on a scheduler worker, whether it must run again.
class resuming_job : public tessel::job {
 public:
  resuming_job(tessel::scheduler& scheduler, std::shared_ptr<server_job> job);
  void execute() override;

 private:
  tessel::scheduler& scheduler_;
  std::shared_ptr<server_job> job_;
};

}  // namespace server
