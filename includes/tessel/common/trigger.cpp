/*
 * Computes when scheduled jobs run: at fixed intervals, once, or at intervals limited to a daily
 * window and listed days. The base is_due compares now with get_next_time, so returning the epoch
 * makes a trigger due at once. mark_fired records a firing and set_latest_time the end of a run;
 * next_interval_time works from both, so skipping either changes the next result. The windowed
 * class reuses that interval arithmetic and adds its window and day rules on top.
 */
#include "tessel/common/trigger.hpp"

#include <chrono>

#include "platform/clock.hpp"

namespace tessel {

using boost::posix_time::hours;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;

namespace {

const ptime epoch(boost::gregorian::date(1970, 1, 1));
// The longest wait of a grid trigger, in seconds: "never" in practice.
constexpr std::int64_t longest_wait = 2147483647;

std::uint64_t tick_count() { return platform::current_clock().tick_ms(); }

}  // namespace

ptime universal_time_now() {
  auto since = platform::current_clock().utc_now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return epoch + boost::posix_time::microseconds(us);
}

ptime due_at_once() { return epoch; }

// ---- trigger ----

trigger::trigger() : start_time(epoch) {}

bool trigger::is_due(const ptime& now, const ptime& after) const { return now >= get_next_time(after); }

ptime trigger::set_latest_time(ptime t) {
  latest_time.store(t);
  return t;
}

void trigger::mark_fired(ptime t) { last_fired_time.store(t); }

// Leaves out last_fired_time, and the subclass fields are the caller's to copy.
void trigger::copy_state_to(trigger& other) const {
  other.type_name = type_name;
  other.job_id = job_id;
  other.start_time = start_time;
  other.end_time = end_time;
  other.latest_time.store(latest_time.load());
  other.priority = priority;
}

// ---- interval_trigger ----

interval_trigger::interval_trigger(const time_duration& interval, std::uint64_t max_count, ptime start, ptime end,
                                   ptime latest)
    : max_count(max_count), interval(interval), created_tick(tick_count()), latest_tick(created_tick) {
  type_name = L"interval_trigger";
  priority = 0;
  start_time = start;
  end_time = end;
  // A latest time at or after the start counts as a firing already made, so the trigger goes on
  // along its grid. Otherwise both times stay unset and the first firing is at the start.
  if (!start.is_not_a_date_time() && !latest.is_not_a_date_time() && latest >= start) {
    latest_time.store(latest);
    last_fired_time.store(latest);
  }
}

void interval_trigger::copy_to(interval_trigger& other) const {
  copy_state_to(other);
  other.max_count = max_count;
  other.interval = interval;
}

// The constructor may set the copy's last_fired_time from latest_time, as described there. The
// copy's fired_count begins at 0 and its ticks at the present.
std::shared_ptr<trigger> interval_trigger::clone() const {
  auto copy = std::make_shared<interval_trigger>(interval, max_count, start_time, end_time, latest_time.load());
  copy_state_to(*copy);
  return copy;
}

// An unset end time means no end, and a max_count of 0 means no limit.
bool interval_trigger::is_valid() const {
  if (!end_time.is_not_a_date_time() && end_time < universal_time_now()) return false;
  return max_count == 0 || static_cast<std::uint64_t>(fired_count.load()) < max_count;
}

ptime interval_trigger::get_next_time(const ptime& after) const { return next_interval_time(after); }

ptime interval_trigger::next_interval_time(const ptime& after) const {
  ptime last_fired = last_fired_time.load();
  if (start_time.is_not_a_date_time()) {
    // Counted on the tick count from construction. An interval below one
    // second would make every pass due (and divide by zero): one second.
    if (last_fired.is_not_a_date_time()) return epoch;
    time_duration step = interval < seconds(1) ? seconds(1) : interval;
    auto s = static_cast<std::uint64_t>(step.total_seconds());
    std::uint64_t latest = latest_tick.load();
    // p is how far the last run's end lies into its step, counted from construction. Created at
    // tick 0 with a step of 10 s and a latest tick of 25000, p is 5 and the trigger is due from
    // tick 30000.
    std::uint64_t p = ((latest - created_tick) / 1000) % s;
    if (tick_count() >= latest + (s - p) * 1000) return epoch;
    // Not due yet: this is a full step from now rather than the exact moment, which is enough for
    // a test of now against it.
    return universal_time_now() + step;
  }

  if (last_fired.is_not_a_date_time()) return start_time;
  ptime base = latest_time.load();
  // Counts from the later of the last run's end and the caller's time, so grid points that passed
  // during a run are skipped.
  if (!after.is_not_a_date_time() && (base.is_not_a_date_time() || after > base)) base = after;
  if (base.is_not_a_date_time()) return start_time + interval;

  std::int64_t d = (base - start_time).total_seconds();
  // Before the start (the clock was set back): the grid begins at the start.
  if (d < 0) return start_time;
  std::int64_t s = interval.total_seconds();
  // Rounds up to the next grid point: 25 s after the start with a 10 s interval, w is 5. Exactly
  // on a point, at 30 s, w is 10, so the same point is not returned again. A zero interval must
  // not reach the modulo.
  std::int64_t w = s <= 0 ? longest_wait : s - d % s;
  if (w >= longest_wait) w = longest_wait;
  return base + seconds(w);
}

// The tick is taken now, whatever t says, because the form without a start time counts on ticks
// alone.
ptime interval_trigger::set_latest_time(ptime t) {
  latest_tick.store(tick_count());
  latest_time.store(t);
  return t;
}

// Firings are counted only under a limit, so get_fired_count stays 0 for an unlimited trigger.
void interval_trigger::mark_fired(ptime t) {
  last_fired_time.store(t);
  if (max_count != 0) fired_count.fetch_add(1);
}

// ---- run_once_trigger ----

run_once_trigger::run_once_trigger(ptime at) {
  type_name = L"run_once_trigger";
  start_time = at;
  priority = -1;
}

// The copy has no firing recorded, so it is valid again even if this trigger has fired.
std::shared_ptr<trigger> run_once_trigger::clone() const {
  auto copy = std::make_shared<run_once_trigger>(start_time);
  copy_state_to(*copy);
  return copy;
}

bool run_once_trigger::is_valid() const { return last_fired_time.load().is_not_a_date_time(); }

// The answer stays the same after the firing; it is is_valid that turns false then.
ptime run_once_trigger::get_next_time(const ptime&) const {
  return start_time.is_not_a_date_time() ? epoch : start_time;
}

// ---- interval_trigger_ex ----

interval_trigger_ex::interval_trigger_ex(const time_duration& interval, std::uint64_t max_count, ptime start,
                                         ptime window_start, const time_duration& window_length, ptime end,
                                         ptime latest, std::int32_t day_kind, std::set<std::int16_t> days)
    : interval_trigger(interval, max_count, start, end, latest),
      window_start(window_start),
      window_length(window_length),
      day_kind(day_kind),
      days(std::move(days)) {
  // The base constructor has already set its own name and priority; these replace them.
  type_name = L"interval_trigger_ex";
  priority = 10;
}

std::shared_ptr<trigger> interval_trigger_ex::clone() const {
  auto copy = std::make_shared<interval_trigger_ex>(interval, max_count, start_time, window_start, window_length,
                                                    end_time, latest_time.load(), day_kind, days);
  copy_state_to(*copy);
  return copy;
}

// A window shorter than one second, or with an unset or infinite part, counts as none.
bool interval_trigger_ex::has_window() const {
  return !window_start.is_special() && !window_length.is_special() && window_length >= seconds(1);
}

// Only the time of day of window_start matters, and the end is inclusive. For 22:00 and four
// hours, 01:00 falls in the window that began yesterday, while 03:00 falls in none.
ptime interval_trigger_ex::window_holding(const ptime& now) const {
  ptime today(now.date(), window_start.time_of_day());
  ptime begin = now >= today ? today : today - hours(24);
  return now <= begin + window_length ? begin : ptime();
}

std::int32_t interval_trigger_ex::day_number(const boost::gregorian::date& d) const {
  switch (day_kind) {
    case day_of_week: return d.day_of_week().as_number();
    case day_of_month: return d.day();
    case day_of_year: return d.day_of_year();
    default: return 0;
  }
}

bool interval_trigger_ex::is_due(const ptime& now, const ptime& after) const {
  ptime a = after;
  // The day the rule looks at: today, or yesterday inside a window that
  // began yesterday.
  auto date = now.date();
  if (!start_time.is_not_a_date_time()) {
    if (now < start_time) return false;
    // With a start time, an interval below one second means a single firing.
    if (interval.total_seconds() == 0 && !last_fired_time.load().is_not_a_date_time()) return false;
    if (has_window()) {
      ptime ws = window_holding(now);
      if (ws.is_not_a_date_time()) return false;
      // Moves the base up to the window's start. After an earlier firing, a start at 00:30, an
      // hourly interval and a window from 08:00 give 08:30 as the day's first run.
      if (a.is_not_a_date_time() || a < ws) a = ws;
      date = ws.date();
    }
  }
  if (now < next_interval_time(a)) return false;
  if (days.empty()) return true;

  std::int32_t today = day_number(date);
  std::int32_t last_day = date.end_of_month().day();
  for (std::int16_t e : days) {
    std::int32_t listed = day_kind == day_of_week ? e % 7 : e;
    if (listed == today) return true;
    // A listed day that the month lacks falls on its last day: with 31 listed, 30 April is due.
    if (today < e) return day_kind == day_of_month && e > last_day && today == last_day;
  }
  return false;
}

ptime interval_trigger_ex::get_next_time(const ptime& after) const {
  ptime next = next_interval_time(after);
  ptime now = universal_time_now();
  // The day the rule looks at, as in is_due: today, or yesterday inside a
  // window that began yesterday.
  auto date = now.date();
  if (has_window()) {
    ptime holding = window_holding(now);
    if (holding.is_not_a_date_time()) {
      ptime ws(now.date(), window_start.time_of_day());
      // Outside the window the interval result is replaced by the next opening: for 08:00, today's
      // at 07:00 and tomorrow's at 11:00.
      next = now < ws ? ws : ws + hours(24);
    } else {
      date = holding.date();
    }
  }
  // An opening chosen above is later than now, so it returns here; the days are looked at only
  // once next has been reached.
  if (next > now || days.empty()) return next;

  std::int32_t today = day_number(date);
  std::int32_t last_day = date.end_of_month().day();
  std::int32_t c = -1;
  for (std::int16_t e : days) {
    if (e == today) return next;
    if (e > today) {
      // Caps a listed 31 at 30 in April, so c can equal today, which the test after the loop
      // catches.
      c = day_kind == day_of_month && last_day < e ? last_day : e;
      break;
    }
  }
  if (c == today) return next;
  // No listed day is left in this period, so the count wraps to the smallest one.
  if (c == -1) c = *days.begin();

  std::int32_t n = 0;
  switch (day_kind) {
    // On Friday (5) with Monday (1) listed, n is 1 - 5 + 7 = 3 days. The other kinds wrap by the
    // length of the month or year.
    case day_of_week: n = today < c ? c - today : c - today + 7; break;
    case day_of_month: n = today < c ? c - today : c - today + last_day; break;
    case day_of_year: {
      std::int32_t year_days = boost::gregorian::gregorian_calendar::is_leap_year(date.year()) ? 366 : 365;
      n = today < c ? c - today : c - today + year_days;
      break;
    }
    default: break;
  }
  time_duration at = start_time.is_special() ? time_duration(0, 0, 0) : start_time.time_of_day();
  // Counts from date, which inside a window that began yesterday is yesterday, so n and its base
  // agree.
  return ptime(date, at) + hours(24 * n);
}

}  // namespace tessel
