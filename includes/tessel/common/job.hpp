// Jobs: the work items of the scheduler. A job has an identifier, an owner
// identifier and an execute operation; the scheduler emits started before
// and finished after each run.
#pragma once
#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "tessel/common/exception.hpp"
#include "tessel/common/trigger.hpp"

namespace tessel {

class job_execution_context;

class job {
 public:
  // How a run failed. A default-constructed one carries nothing: no failure.
  struct exception : virtual exception_base {
    // True when it carries a message, an error number or a location.
    bool failed() const;
  };

  using started_signal = boost::signals2::signal<void(const std::shared_ptr<trigger>&, const job_execution_context&)>;
  using finished_signal = boost::signals2::signal<void(const std::shared_ptr<trigger>&, const job_execution_context&,
                                                       const job::exception&)>;

  job(std::wstring id, std::wstring owner_id);
  job(const job&) = delete;
  job& operator=(const job&) = delete;
  virtual ~job();

  virtual void execute() = 0;

  const std::wstring& get_id() const { return id; }
  const std::wstring& get_owner_id() const { return owner_id; }

  // During a run, a copy of the trigger that started it; empty otherwise.
  std::shared_ptr<trigger> get_current_trigger() const;
  void set_current_trigger(std::shared_ptr<trigger> t);

  // Held by the scheduler's worker for the whole of execute; a job's own
  // operations take it to keep out of a running execute.
  boost::recursive_mutex run_lock;
  started_signal started;
  finished_signal finished;

 protected:
  const std::wstring id;
  const std::wstring owner_id;

 private:
  mutable std::mutex current_lock_;
  std::shared_ptr<trigger> current_trigger_;
};

class interruptable_job : public job {
 public:
  using job::job;
  // Asks a running execute to stop early; any thread, any time.
  virtual void interrupt() = 0;
};

class removeable_job : public interruptable_job {
 public:
  using interruptable_job::interruptable_job;
  // Deletes what the job keeps, once the job is to disappear.
  virtual void remove() = 0;

  // Set when the job is being removed from its scheduler.
  std::atomic<bool> removing{false};
};

// A job failure from any exception: a job::exception as it is, anything else
// as a job::exception whose message is the exception's diagnostic text.
job::exception to_job_exception(const std::exception_ptr& e);

// One per scheduled job, passed with both signals.
class job_execution_context {
 public:
  explicit job_execution_context(const std::shared_ptr<tessel::job>& j);
  job_execution_context(const job_execution_context&) = delete;
  job_execution_context& operator=(const job_execution_context&) = delete;

  const std::shared_ptr<tessel::job> job;
  // The trigger that fired the job last; empty until the first firing.
  std::shared_ptr<tessel::trigger> trigger;
  // How long the last run took; zero from a firing until its run ends.
  boost::posix_time::time_duration duration;
  // When the job was fired; not set while it is idle.
  boost::posix_time::ptime fired_time;
  // fired_time of the last completed run.
  boost::posix_time::ptime previous_fired_time;
  // What the firing trigger's set_latest_time returned after the last run.
  boost::posix_time::ptime latest_time;

 private:
  friend class scheduler;
  // Set by the worker once it has decided whether the run ends in a removal,
  // and what it decided: a removal the worker makes is made by no one else.
  bool removal_decided = false;
  bool worker_removes = false;
};

}  // namespace tessel
