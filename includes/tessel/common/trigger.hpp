// Triggers: the rules that decide when a scheduled job runs. The scheduler
// asks each trigger once a second whether its job is due; a trigger also
// tells when it fires next.
//
// Times are UTC ptime values with microseconds. A time that is not set holds
// not-a-date-time; 1970-01-01 00:00:00 means "due at once".
#pragma once
#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace tessel {

// The current UTC time, from the process clock (platform::current_clock()).
boost::posix_time::ptime universal_time_now();
// 1970-01-01 00:00:00, earlier than any real now: due at once.
boost::posix_time::ptime due_at_once();

class trigger {
 public:
  trigger(const trigger&) = delete;
  trigger& operator=(const trigger&) = delete;
  virtual ~trigger() = default;

  // A new trigger of the same class and state; a copy has never fired.
  virtual std::shared_ptr<trigger> clone() const = 0;
  // False once the trigger can never fire again.
  virtual bool is_valid() const = 0;
  // Whether the trigger fires at now; after is the job's previous firing.
  virtual bool is_due(const boost::posix_time::ptime& now, const boost::posix_time::ptime& after) const;
  // The next time the trigger fires.
  virtual boost::posix_time::ptime get_next_time(const boost::posix_time::ptime& after) const = 0;
  // Records the end of a run; returns t.
  virtual boost::posix_time::ptime set_latest_time(boost::posix_time::ptime t);
  // Records a firing at t.
  virtual void mark_fired(boost::posix_time::ptime t);

  // Copies kind, job, start, end, latest time and priority; not the firing.
  void copy_state_to(trigger& other) const;

  std::wstring get_type_name() const { return type_name; }
  const std::wstring& get_job_id() const { return job_id; }
  void set_job_id(const std::wstring& id) { job_id = id; }
  boost::posix_time::ptime get_start_time() const { return start_time; }
  boost::posix_time::ptime get_end_time() const { return end_time; }
  boost::posix_time::ptime get_last_fired_time() const { return last_fired_time.load(); }
  boost::posix_time::ptime get_latest_time() const { return latest_time.load(); }
  std::int32_t get_priority() const { return priority; }

 protected:
  trigger();

  // Set once by the constructors (and copy_state_to before a copy is shared).
  std::wstring type_name;
  std::wstring job_id;
  boost::posix_time::ptime start_time;
  boost::posix_time::ptime end_time;
  std::int32_t priority = 0;
  // Written by the scheduler's threads while others read them.
  std::atomic<boost::posix_time::ptime> last_fired_time;
  std::atomic<boost::posix_time::ptime> latest_time;
};

// Fires every interval: on the grid start + k x interval when a start time is
// given, otherwise on the monotonic tick count from its construction, so that
// clock changes do not move it.
class interval_trigger : public virtual trigger {
 public:
  interval_trigger(const boost::posix_time::time_duration& interval, std::uint64_t max_count,
                   boost::posix_time::ptime start, boost::posix_time::ptime end, boost::posix_time::ptime latest);
  ~interval_trigger() override = default;

  virtual void copy_to(interval_trigger& other) const;

  std::shared_ptr<trigger> clone() const override;
  bool is_valid() const override;
  boost::posix_time::ptime get_next_time(const boost::posix_time::ptime& after) const override;
  boost::posix_time::ptime set_latest_time(boost::posix_time::ptime t) override;
  void mark_fired(boost::posix_time::ptime t) override;

  std::uint64_t get_max_count() const { return max_count; }
  const boost::posix_time::time_duration& get_interval() const { return interval; }
  std::int32_t get_fired_count() const { return fired_count.load(); }

 protected:
  // The next time by the interval alone (no window, no day rule).
  boost::posix_time::ptime next_interval_time(const boost::posix_time::ptime& after) const;

  std::uint64_t max_count;
  boost::posix_time::time_duration interval;
  std::atomic<std::int32_t> fired_count{0};
  std::uint64_t created_tick;
  std::atomic<std::uint64_t> latest_tick;
};

// Fires once, at its time (at once when the time is not set).
class run_once_trigger : public virtual trigger {
 public:
  explicit run_once_trigger(boost::posix_time::ptime at);

  std::shared_ptr<trigger> clone() const override;
  bool is_valid() const override;
  boost::posix_time::ptime get_next_time(const boost::posix_time::ptime& after) const override;
};

// An interval trigger limited to a daily window and to listed days.
class interval_trigger_ex : public virtual interval_trigger, public virtual trigger {
 public:
  enum : std::int32_t { day_of_week = 0, day_of_month = 1, day_of_year = 2 };

  interval_trigger_ex(const boost::posix_time::time_duration& interval, std::uint64_t max_count,
                      boost::posix_time::ptime start, boost::posix_time::ptime window_start,
                      const boost::posix_time::time_duration& window_length, boost::posix_time::ptime end,
                      boost::posix_time::ptime latest, std::int32_t day_kind, std::set<std::int16_t> days);

  std::shared_ptr<trigger> clone() const override;
  bool is_due(const boost::posix_time::ptime& now, const boost::posix_time::ptime& after) const override;
  boost::posix_time::ptime get_next_time(const boost::posix_time::ptime& after) const override;

  boost::posix_time::ptime get_window_start() const { return window_start; }
  const boost::posix_time::time_duration& get_window_length() const { return window_length; }
  std::int32_t get_day_kind() const { return day_kind; }
  const std::set<std::int16_t>& get_days() const { return days; }

 private:
  bool has_window() const;
  // The start of the daily window that holds now (today's, or yesterday's
  // when that one reaches past midnight into now); not set when none does.
  boost::posix_time::ptime window_holding(const boost::posix_time::ptime& now) const;
  std::int32_t day_number(const boost::gregorian::date& d) const;

  boost::posix_time::ptime window_start;
  boost::posix_time::time_duration window_length;
  std::int32_t day_kind;
  std::set<std::int16_t> days;
};

}  // namespace tessel
