// The job scheduler: one thread looks at every trigger once a second, and at
// once when a job is scheduled, its triggers change or a run ends, and
// queues the jobs that are due; a pool of workers, at most max_running at a
// time, runs them. Workers are started on demand and end after 90 idle
// seconds. Times and waits go through the process clock.
//
// Lock order: main_lock before queue_lock. No scheduler lock is held while a
// job's execute, interrupt or remove runs, nor while a signal is emitted.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessel/common/job.hpp"
#include "tessel/common/trigger.hpp"

namespace tessel {

class scheduler {
 public:
  // max_running of 0 or below stands for the number of processors.
  explicit scheduler(std::int32_t max_running);
  scheduler(const scheduler&) = delete;
  scheduler& operator=(const scheduler&) = delete;
  // Stops the passes, drops queued runs and waits for running ones.
  virtual ~scheduler();

  // Applies the limit and starts the pass thread unless it runs.
  virtual void run();
  // The first step of a stop: from now on no run starts, whatever triggers
  // are due or asked for; runs waiting for a worker are dropped, running
  // ones go on to their end. It lasts for the scheduler's life.
  void stop_starting_runs();
  bool starts_runs() const { return !closed.load(); }
  // One pass over the triggers; the pass thread calls it once a second.
  virtual void check_triggers();

  void set_max_running_jobs(std::int32_t n);
  void schedule_job(std::shared_ptr<job> j, const std::shared_ptr<trigger>& t);
  void schedule_job(std::shared_ptr<job> j, std::vector<std::shared_ptr<trigger>> triggers);
  // Calls interrupt of a scheduled interruptable job (outside the
  // scheduler's locks); false for other jobs and unknown ids.
  bool interrupt_job(std::wstring id);
  // Drops the job's triggers. A running removeable job is interrupted and
  // removed when its run ends; any other scheduled job leaves at once, with
  // a queued run, and a removeable one is interrupted and removed (once).
  void remove_job(std::wstring id);
  // A queued or running job stays scheduled until its run has ended.
  bool is_scheduled(std::wstring id);
  bool is_running(std::wstring id);
  bool is_pending(std::wstring id);
  // Queued, running, or with a trigger that is still to fire: the job's run
  // is not over.
  bool is_due_or_running(std::wstring id);
  void update_job_triggers(std::wstring id, std::vector<std::shared_ptr<trigger>> triggers,
                           boost::posix_time::ptime latest);
  std::vector<std::shared_ptr<trigger>> get_job_triggers(std::wstring id);
  // The scheduled jobs whose owner_id equals text, ignoring case.
  std::vector<std::shared_ptr<job>> get_jobs_by_owner(std::wstring text);
  // The scheduled job of that id, or empty.
  std::shared_ptr<job> get_job(std::wstring id);

 protected:
  using context_ptr = std::shared_ptr<job_execution_context>;
  using context_map = std::map<std::wstring, context_ptr>;

  // What the destructor does: ends the passes, drops queued runs, waits for
  // running ones. A derived class that overrides check_triggers calls it
  // from its own destructor.
  void stop();
  void main_loop();
  void worker_loop();
  // Under main_lock: queues the job of t (context c) at now.
  void fire(const std::shared_ptr<trigger>& t, const context_ptr& c, const boost::posix_time::ptime& now);
  void run_job(const std::shared_ptr<trigger>& t, const context_ptr& c);
  void sort_triggers();
  // Has the pass thread make its next pass now (main_lock may be held).
  void ask_for_pass();
  // Under main_lock: takes the triggers of a job out of the list.
  std::vector<std::shared_ptr<trigger>> take_triggers(const std::wstring& id);
  // Joins the threads of retired workers.
  void join_retired();

  std::mutex main_lock;  // scheduled, triggers, the times of the contexts
  context_map scheduled;
  std::vector<std::shared_ptr<trigger>> triggers;

  std::mutex queue_lock;  // queue, running, pending, workers, max_running
  std::condition_variable work_ready;
  std::deque<context_ptr> queue;
  context_map running;
  context_map pending;
  std::map<std::thread::id, std::thread> workers;
  std::vector<std::thread> retired;
  std::int32_t max_running;

  std::mutex thread_lock;  // scheduler_thread
  std::thread scheduler_thread;
  std::mutex pass_lock;
  std::condition_variable pass_wake;  // wakes the pass thread to stop or for a pass
  bool pass_asked = false;            // under pass_lock: a pass is wanted before the second is out

  std::atomic<bool> stopping{false};
  // Set under main_lock and queue_lock: no run is queued or started.
  std::atomic<bool> closed{false};
  const std::int32_t pass_interval = 1;
  const std::int32_t idle_seconds = 90;
};

}  // namespace tessel
