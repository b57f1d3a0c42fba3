#include "server/program/housekeeping_jobs.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "server/jobs/server_job.hpp"
#include "tessel/common/trigger.hpp"

namespace server {

namespace {
boost::posix_time::ptime epoch() { return boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)); }
}  // namespace

void request_rerun(tessel::scheduler& scheduler, server_job& job) {
  for (const auto& t : scheduler.get_job_triggers(job.get_id()))
    if (t->get_type_name() == L"run_once_trigger") return;
  auto triggers = job.get_triggers();
  triggers.push_back(std::make_shared<tessel::run_once_trigger>(epoch()));
  scheduler.update_job_triggers(job.get_id(), triggers, boost::posix_time::ptime());
}

resuming_job::resuming_job(tessel::scheduler& scheduler, std::shared_ptr<server_job> job)
    : tessel::job(job->get_id() + L".resuming", L""), scheduler_(scheduler), job_(std::move(job)) {}

void resuming_job::execute() {
  if (job_->need_to_be_resumed()) request_rerun(scheduler_, *job_);
}

}  // namespace server
