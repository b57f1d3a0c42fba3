#include "server/jobs/regular_trigger.hpp"

#include <algorithm>

#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

using boost::posix_time::minutes;
using boost::posix_time::ptime;

namespace {

// A schedule text as the console writes it ("2024-03-05 07:09:02"); not set
// for an empty text; raises for anything else that is no time.
ptime parse_schedule_time(const std::string& text) {
  if (text.empty()) return ptime();
  return boost::posix_time::time_from_string(text);
}

}  // namespace

void regular_trigger::init_base(ptime origin) {
  type_name = L"regular_trigger";
  start_time = origin;
  priority = 100;
  latest_time.store(ptime());
}

regular_trigger::regular_trigger(ptime origin, ptime last_leave, ptime last_enter,
                                 const std::vector<cloud::quill::job_trigger>& entries) {
  init_base(origin);
  for (const auto& e : entries) {
    ptime start, finish;
    try {
      start = parse_schedule_time(e.start);
      finish = parse_schedule_time(e.finish);
    } catch (const std::exception&) {
      // A schedule entry that is no time cannot fire; the others still do.
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Invalid schedule (%S, %S) ignored.", e.start, e.finish);
      continue;
    }
    if (e.type == cloud::quill::trigger_type::interval) {
      ptime window_start = start.is_not_a_date_time() ? tessel::universal_time_now() : start;
      auto window = minutes(e.duration > 0 ? e.duration : 0);
      ptime last_run = last_leave.is_not_a_date_time() ? last_enter : last_leave;
      std::set<std::int16_t> days(e.days.begin(), e.days.end());
      subs_.push_back(std::make_shared<tessel::interval_trigger_ex>(minutes(e.interval), 0, origin, window_start,
                                                                    window, finish, last_run,
                                                                    static_cast<std::int32_t>(e.day_type), days));
    } else if (e.type == cloud::quill::trigger_type::runonce) {
      if (start.is_not_a_date_time()) {
        subs_.push_back(std::make_shared<tessel::run_once_trigger>(tessel::due_at_once()));
      } else if (last_leave.is_not_a_date_time() || last_leave < start) {
        // A one-time run before the job's last finish is not repeated.
        subs_.push_back(std::make_shared<tessel::run_once_trigger>(start));
      }
    }
  }
}

regular_trigger::regular_trigger(const std::vector<std::shared_ptr<tessel::trigger>>& subs) {
  init_base(ptime());
  for (const auto& s : subs)
    if (s) subs_.push_back(s->clone());
}

std::shared_ptr<tessel::trigger> regular_trigger::clone() const {
  auto copy = std::make_shared<regular_trigger>(subs_);
  copy_state_to(*copy);
  return copy;
}

bool regular_trigger::is_valid() const {
  return std::any_of(subs_.begin(), subs_.end(), [](const auto& s) { return s->is_valid(); });
}

bool regular_trigger::is_due(const ptime& now, const ptime&) const {
  ptime latest = get_latest_time();
  for (const auto& s : subs_)
    if (s->is_valid() && s->is_due(now, latest)) return true;
  return false;
}

ptime regular_trigger::get_next_time(const ptime&) const {
  ptime latest = get_latest_time();
  bool any = false;
  ptime best;
  for (const auto& s : subs_) {
    if (!s->is_valid()) continue;
    ptime t = s->get_next_time(latest);
    if (!any) {
      best = t;
      any = true;
    } else if (!t.is_not_a_date_time() && (best.is_not_a_date_time() || t < best)) {
      best = t;
    }
  }
  return any ? best : get_start_time();
}

ptime regular_trigger::set_latest_time(ptime t) {
  if (!t.is_not_a_date_time()) {
    for (const auto& s : subs_) {
      ptime start = s->get_start_time();
      if (!start.is_not_a_date_time() && start < t) {
        s->mark_fired(t);
        s->set_latest_time(t);
      }
    }
  }
  latest_time.store(t);
  return t;
}

void regular_trigger::mark_fired(ptime t) { last_fired_time.store(t); }

}  // namespace server
