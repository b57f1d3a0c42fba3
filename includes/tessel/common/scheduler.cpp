#include "tessel/common/scheduler.hpp"

#include <algorithm>
#include <boost/thread/lock_guard.hpp>

#include "platform/clock.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace tessel {

using boost::posix_time::ptime;

namespace {

std::int32_t processor_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<std::int32_t>(n);
}

// Runs a call into a job's slots or its remove on a worker; what it raises
// is logged, so that the run is still accounted for.
template <class F>
void guarded(const wchar_t* what, const std::wstring& id, F&& f) {
  try {
    f();
  } catch (...) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s of job (%s) failed: %s", what, id,
                      get_diagnostic_message(std::current_exception()));
  }
}

}  // namespace

scheduler::scheduler(std::int32_t max_running) : max_running(max_running) {}

scheduler::~scheduler() { stop(); }

void scheduler::stop_starting_runs() {
  std::deque<context_ptr> dropped;
  std::lock_guard g(main_lock);
  {
    std::lock_guard q(queue_lock);
    closed = true;
    dropped.swap(queue);
    for (const auto& c : dropped) {
      auto p = pending.find(c->job->get_id());
      if (p != pending.end() && p->second == c) pending.erase(p);
    }
  }
  // A dropped run never began: its job counts as idle again.
  for (const auto& c : dropped) c->fired_time = ptime();
}

void scheduler::stop() {
  stop_starting_runs();
  stopping = true;
  {
    std::lock_guard g(pass_lock);
  }
  pass_wake.notify_all();
  {
    std::lock_guard g(thread_lock);
    if (scheduler_thread.joinable()) scheduler_thread.join();
  }

  std::deque<context_ptr> dropped;
  {
    std::lock_guard g(queue_lock);
    dropped.swap(queue);
    running.clear();
    pending.clear();
  }
  work_ready.notify_all();

  std::vector<std::thread> threads;
  {
    std::lock_guard g(queue_lock);
    for (auto& [id, t] : workers) threads.push_back(std::move(t));
    workers.clear();
    for (auto& t : retired) threads.push_back(std::move(t));
    retired.clear();
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void scheduler::run() {
  std::int32_t n;
  {
    std::lock_guard g(queue_lock);
    n = max_running;
  }
  set_max_running_jobs(n);
  std::lock_guard g(thread_lock);
  if (!scheduler_thread.joinable()) scheduler_thread = std::thread(&scheduler::main_loop, this);
}

void scheduler::set_max_running_jobs(std::int32_t n) {
  std::lock_guard g(queue_lock);
  stopping = false;
  max_running = n > 0 ? n : processor_count();
}

void scheduler::main_loop() {
  for (;;) {
    {
      std::unique_lock lk(pass_lock);
      platform::current_clock().wait_for(lk, pass_wake, static_cast<std::uint64_t>(pass_interval) * 1000,
                                         [this] { return stopping.load() || pass_asked; });
      if (stopping) return;
      pass_asked = false;
    }
    try {
      check_triggers();
    } catch (...) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Scheduler pass failed: %s",
                        get_diagnostic_message(std::current_exception()));
    }
  }
}

void scheduler::ask_for_pass() {
  {
    std::lock_guard g(pass_lock);
    pass_asked = true;
  }
  pass_wake.notify_all();
}

void scheduler::sort_triggers() {
  std::stable_sort(triggers.begin(), triggers.end(),
                   [](const auto& a, const auto& b) { return a->get_priority() > b->get_priority(); });
}

std::vector<std::shared_ptr<trigger>> scheduler::take_triggers(const std::wstring& id) {
  auto keep = std::stable_partition(triggers.begin(), triggers.end(),
                                    [&](const auto& t) { return t->get_job_id() != id; });
  std::vector<std::shared_ptr<trigger>> taken(std::make_move_iterator(keep), std::make_move_iterator(triggers.end()));
  triggers.erase(keep, triggers.end());
  return taken;
}

void scheduler::schedule_job(std::shared_ptr<job> j, const std::shared_ptr<trigger>& t) {
  schedule_job(std::move(j), std::vector<std::shared_ptr<trigger>>{t});
}

void scheduler::schedule_job(std::shared_ptr<job> j, std::vector<std::shared_ptr<trigger>> list) {
  if (!j) return;
  std::lock_guard g(main_lock);
  const std::wstring& id = j->get_id();
  auto it = scheduled.find(id);
  if (it == scheduled.end()) {
    scheduled.emplace(id, std::make_shared<job_execution_context>(j));
  } else if (it->second->job != j) {
    // The id's old job may still be ending a run that removes it; the new
    // object takes its place, so that the old run's removal leaves it alone.
    auto old = std::dynamic_pointer_cast<removeable_job>(it->second->job);
    if (old && old->removing) it->second = std::make_shared<job_execution_context>(j);
  }
  for (const auto& t : list) {
    if (!t) continue;
    auto copy = t->clone();
    copy->set_job_id(id);
    triggers.push_back(std::move(copy));
  }
  sort_triggers();
  // A trigger due now (a new job, a resumed one) fires at the next pass:
  // that pass comes at once, not at the end of the pass thread's second.
  ask_for_pass();
}

bool scheduler::interrupt_job(std::wstring id) {
  std::shared_ptr<interruptable_job> target;
  {
    std::lock_guard g(main_lock);
    auto it = scheduled.find(id);
    if (it != scheduled.end()) target = std::dynamic_pointer_cast<interruptable_job>(it->second->job);
  }
  if (!target) return false;
  target->interrupt();
  return true;
}

void scheduler::remove_job(std::wstring id) {
  std::shared_ptr<removeable_job> to_interrupt, to_remove;
  context_ptr dropped;
  std::vector<std::shared_ptr<trigger>> erased;
  {
    std::lock_guard g(main_lock);
    erased = take_triggers(id);

    auto it = scheduled.find(id);
    if (it == scheduled.end()) return;
    const context_ptr& c = it->second;
    auto removable = std::dynamic_pointer_cast<removeable_job>(c->job);

    bool in_run;
    {
      std::lock_guard q(queue_lock);
      in_run = running.count(id) != 0;
      if (!in_run) {
        // A run that waits for a worker is dropped with the job.
        auto queued = std::find(queue.begin(), queue.end(), c);
        if (queued != queue.end()) {
          queue.erase(queued);
          auto p = pending.find(id);
          if (p != pending.end() && p->second == c) pending.erase(p);
        }
      }
    }

    if (removable) {
      removable->removing = true;
      to_interrupt = removable;
    }
    if (!in_run || (removable && c->removal_decided && !c->worker_removes)) {
      // Idle, queued, or a run already past its removal step that decided
      // to keep the job: removed here. A run that decided to remove it does
      // so itself, once.
      to_remove = removable;
      dropped = c;
      scheduled.erase(it);
    }
    // Otherwise the run removes the job when it ends; a plain job is dropped
    // by the first pass after its run.
  }
  // Outside the lock: a job may ask the scheduler from interrupt or remove.
  if (to_interrupt) to_interrupt->interrupt();
  if (to_remove) to_remove->remove();
}

bool scheduler::is_scheduled(std::wstring id) {
  std::lock_guard g(main_lock);
  return scheduled.count(id) != 0;
}

bool scheduler::is_running(std::wstring id) {
  std::lock_guard g(queue_lock);
  return running.count(id) != 0;
}

bool scheduler::is_pending(std::wstring id) {
  std::lock_guard g(queue_lock);
  return pending.count(id) != 0;
}

bool scheduler::is_due_or_running(std::wstring id) {
  std::lock_guard g(main_lock);
  if (!scheduled.count(id)) return false;
  for (const auto& t : triggers)
    if (t->get_job_id() == id && t->is_valid()) return true;
  // A fire queues the run and spends the trigger under main_lock.
  std::lock_guard q(queue_lock);
  return running.count(id) != 0 || pending.count(id) != 0;
}

void scheduler::update_job_triggers(std::wstring id, std::vector<std::shared_ptr<trigger>> list, ptime latest) {
  std::vector<std::shared_ptr<trigger>> erased;
  std::lock_guard g(main_lock);
  erased = take_triggers(id);
  for (const auto& t : list) {
    if (!t) continue;
    auto copy = t->clone();
    copy->set_job_id(id);
    ptime start = copy->get_start_time();
    if (!latest.is_not_a_date_time() && !start.is_not_a_date_time() && start < latest) {
      copy->mark_fired(latest);
      copy->set_latest_time(latest);
    }
    triggers.push_back(std::move(copy));
  }
  sort_triggers();
  ask_for_pass();
}

std::vector<std::shared_ptr<trigger>> scheduler::get_job_triggers(std::wstring id) {
  std::vector<std::shared_ptr<trigger>> result;
  std::lock_guard g(main_lock);
  for (const auto& t : triggers)
    if (t->get_job_id() == id) result.push_back(t->clone());
  return result;
}

std::vector<std::shared_ptr<job>> scheduler::get_jobs_by_owner(std::wstring text) {
  std::vector<std::shared_ptr<job>> result;
  std::lock_guard g(main_lock);
  for (const auto& [id, c] : scheduled)
    if (iequals(c->job->get_owner_id(), text)) result.push_back(c->job);
  return result;
}

std::shared_ptr<job> scheduler::get_job(std::wstring id) {
  std::lock_guard g(main_lock);
  auto it = scheduled.find(id);
  return it == scheduled.end() ? nullptr : it->second->job;
}

void scheduler::join_retired() {
  std::vector<std::thread> done;
  {
    std::lock_guard g(queue_lock);
    done.swap(retired);
  }
  for (auto& t : done)
    if (t.joinable()) t.join();
}

void scheduler::check_triggers() {
  join_retired();
  context_map kept;
  std::vector<std::shared_ptr<trigger>> erased;
  std::lock_guard g(main_lock);
  for (std::size_t i = 0; i < triggers.size();) {
    std::shared_ptr<trigger> t = triggers[i];
    auto it = t->is_valid() ? scheduled.find(t->get_job_id()) : scheduled.end();
    if (it == scheduled.end()) {
      erased.push_back(std::move(triggers[i]));
      triggers.erase(triggers.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    const context_ptr& c = it->second;
    kept.emplace(it->first, c);
    ptime now = universal_time_now();
    // Once the stop has begun nothing fires: the triggers stay as they are.
    if (!closed && c->fired_time.is_not_a_date_time() && t->is_due(now, c->previous_fired_time)) fire(t, c, now);
    ++i;
  }
  // A job that is queued or running stays scheduled until its run has ended;
  // the first pass after that drops it when it has no valid trigger left.
  for (const auto& [id, c] : scheduled)
    if (!c->fired_time.is_not_a_date_time()) kept.emplace(id, c);
  // The old map, now in kept, is released after the lock: a job's
  // destructor may ask the scheduler.
  scheduled.swap(kept);
}

void scheduler::fire(const std::shared_ptr<trigger>& t, const context_ptr& c, const ptime& now) {
  c->duration = boost::posix_time::time_duration(0, 0, 0);
  c->fired_time = now;
  c->trigger = t;
  c->removal_decided = false;
  c->worker_removes = false;
  const std::wstring& id = t->get_job_id();
  {
    std::lock_guard g(queue_lock);
    queue.push_back(c);
    pending[id] = c;
    std::size_t busy = running.size() + queue.size();
    if (workers.size() < busy && workers.size() < static_cast<std::size_t>(std::max(max_running, 1))) {
      std::thread worker(&scheduler::worker_loop, this);
      auto worker_id = worker.get_id();
      workers.emplace(worker_id, std::move(worker));
    }
  }
  work_ready.notify_one();
  for (const auto& other : triggers) {
    if (other->get_job_id() != id) continue;
    ptime start = other->get_start_time();
    if (start.is_not_a_date_time() || start <= now) other->mark_fired(now);
  }
}

void scheduler::worker_loop() {
  for (;;) {
    context_ptr c;
    {
      std::unique_lock lk(queue_lock);
      for (;;) {
        if (stopping) return;
        if (!queue.empty()) {
          c = queue.front();
          queue.pop_front();
          running[c->job->get_id()] = c;
          break;
        }
        bool woken = platform::current_clock().wait_for(lk, work_ready, static_cast<std::uint64_t>(idle_seconds) * 1000,
                                                        [this] { return stopping.load() || !queue.empty(); });
        if (!woken) {
          // Idle too long: retire. The thread object is joined later.
          auto self = workers.find(std::this_thread::get_id());
          if (self != workers.end()) {
            retired.push_back(std::move(self->second));
            workers.erase(self);
          }
          return;
        }
      }
    }
    run_job(c->trigger, c);
  }
}

void scheduler::run_job(const std::shared_ptr<trigger>& t, const context_ptr& c) {
  std::shared_ptr<job> j = c->job;
  const std::wstring& id = j->get_id();
  guarded(L"The start notification", id, [&] { j->started(t, *c); });

  ptime start = universal_time_now();
  bool failed = false;
  job::exception failure;
  try {
    boost::lock_guard<boost::recursive_mutex> g(j->run_lock);
    j->set_current_trigger(t->clone());
    j->execute();
  } catch (...) {
    // Whatever execute raises is a failed run, reported with its text.
    failure = to_job_exception(std::current_exception());
    failed = true;
  }
  if (failed) {
    c->duration = universal_time_now() - start;
    guarded(L"The finish notification", id, [&] { j->finished(t, *c, failure); });
  }

  auto removable = std::dynamic_pointer_cast<removeable_job>(j);
  bool remove_now;
  {
    std::lock_guard g(main_lock);
    c->removal_decided = true;
    remove_now = removable && removable->removing;
    c->worker_removes = remove_now;
  }
  if (remove_now) {
    guarded(L"The removal", id, [&] { removable->remove(); });
    context_ptr dropped;
    std::lock_guard g(main_lock);
    auto it = scheduled.find(id);
    if (it != scheduled.end() && it->second == c) {
      dropped = it->second;
      scheduled.erase(it);
    }
  }

  if (!failed) {
    c->duration = universal_time_now() - start;
    guarded(L"The finish notification", id, [&] { j->finished(t, *c, job::exception()); });
  }
  j->set_current_trigger(nullptr);
  ptime latest = t->set_latest_time(universal_time_now());
  std::lock_guard g(main_lock);
  {
    // The run's entries leave before fired_time is cleared: from then on a
    // pass may fire the job again, and the new run's entries are its own.
    std::lock_guard q(queue_lock);
    auto r = running.find(id);
    if (r != running.end() && r->second == c) running.erase(r);
    auto p = pending.find(id);
    if (p != pending.end() && p->second == c) pending.erase(p);
  }
  c->previous_fired_time = c->fired_time;
  c->latest_time = latest;
  c->fired_time = ptime();
  // A trigger that came due during the run (a resume) fires at once.
  ask_for_pass();
}

}  // namespace tessel
