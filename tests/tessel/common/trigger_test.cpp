/*
 * Checks when triggers are due, what next time they report and when they are spent, all against a
 * simulated clock. A fake_time is set up before any trigger is built, because triggers read the
 * clock and one without a start time counts from its construction. A run is played by mark_fired
 * for its beginning and set_latest_time for its end; is_due and get_next_time are then asked.
 * Table-driven tests name the failing row through SCOPED_TRACE.
 */
#include "tessel/common/trigger.hpp"

#include <gtest/gtest.h>

#include "fake_time.hpp"

namespace {

using namespace boost::posix_time;
using tessel::interval_trigger;
using tessel::interval_trigger_ex;
using tessel::run_once_trigger;
using tessel::universal_time_now;
using velmor_test::at;
using velmor_test::fake_time;

// A default ptime is not_a_date_time, which the triggers take as "no time given".
const ptime none;

// Lets the tables write a missing time as a null pointer.
ptime maybe(const char* text) { return text ? at(text) : ptime(); }

TEST(run_once_trigger, without_time_is_due_at_once_and_spent_after_one_firing) {
  fake_time time;
  run_once_trigger t(none);
  EXPECT_EQ(t.get_type_name(), L"run_once_trigger");
  EXPECT_EQ(t.get_priority(), -1);
  // With no time of its own the trigger reports the special due_at_once value rather than the
  // current time.
  EXPECT_EQ(t.get_next_time(none), tessel::due_at_once());
  EXPECT_TRUE(t.is_valid());
  EXPECT_TRUE(t.is_due(universal_time_now(), none));

  t.mark_fired(universal_time_now());
  EXPECT_FALSE(t.is_valid());
  // clone() copies the settings but not the firing, so a spent trigger yields a usable copy.
  auto copy = t.clone();
  EXPECT_TRUE(copy->is_valid()) << "a copy has never fired";
  EXPECT_EQ(copy->get_type_name(), L"run_once_trigger");
}

TEST(run_once_trigger, waits_for_its_time) {
  fake_time time("2024-04-10 09:00:00");
  run_once_trigger t(at("2024-04-10 09:30:00"));
  EXPECT_FALSE(t.is_due(universal_time_now(), none));
  // 09:00 plus 30 minutes is exactly the set time, which already counts as due.
  time.advance(minutes(30));
  EXPECT_TRUE(t.is_due(universal_time_now(), none));
}

// A maximum of 3 is used up by the third firing, while 0 means no limit. The end time is
// inclusive: an end equal to now is still valid, one a microsecond earlier is not.
TEST(interval_trigger, max_count_and_end_time_decide_validity) {
  fake_time time;
  interval_trigger three(minutes(1), 3, none, none, none);
  for (int i = 0; i < 2; ++i) three.mark_fired(universal_time_now());
  EXPECT_TRUE(three.is_valid());
  three.mark_fired(universal_time_now());
  EXPECT_FALSE(three.is_valid());

  interval_trigger unlimited(minutes(1), 0, none, none, none);
  for (int i = 0; i < 100; ++i) unlimited.mark_fired(universal_time_now());
  EXPECT_TRUE(unlimited.is_valid());

  ptime now = universal_time_now();
  EXPECT_FALSE(interval_trigger(minutes(1), 0, none, now - microseconds(1), none).is_valid());
  EXPECT_TRUE(interval_trigger(minutes(1), 0, none, now, none).is_valid());
}

// One row for a trigger that starts at 10:00 and repeats every 15 minutes. A null latest means
// that no run has ended, and after is the argument of get_next_time.
struct grid_case {
  const char* name;
  const char* fired;   // firing and end of the last run; null: never fired
  const char* latest;
  const char* after;
  const char* expected;
};

// The next time is the first grid point after the end of the last run, or after the given previous
// firing if that is later. For a run that ended at 11:20, 80 minutes after the start, the points
// at 75 minutes and before are past, so 90 minutes gives 11:30. With an end at 10:40:00.5 the half
// second is carried along to 10:45:00.5.
TEST(interval_trigger, next_time_follows_the_grid_from_the_start) {
  const grid_case cases[] = {
      {"never fired: the start, whatever after says", nullptr, nullptr, "2024-04-10 12:00:00",
       "2024-04-10 10:00:00"},
      {"run ended between points keeps its fraction", "2024-04-10 10:30:00", "2024-04-10 10:40:00.5", nullptr,
       "2024-04-10 10:45:00.5"},
      {"a long run skips 11:00 and 11:15", "2024-04-10 10:45:00.5", "2024-04-10 11:20:00", nullptr,
       "2024-04-10 11:30:00"},
      {"ended on a point: the next one", "2024-04-10 10:30:00", "2024-04-10 10:45:00", nullptr,
       "2024-04-10 11:00:00"},
      {"a later previous firing counts", "2024-04-10 10:30:00", "2024-04-10 10:40:00", "2024-04-10 11:05:00",
       "2024-04-10 11:15:00"},
      {"fired, no run ended yet: one interval after the start", "2024-04-10 10:00:00", nullptr, nullptr,
       "2024-04-10 10:15:00"},
      {"clock set back before the start: the start", "2024-04-10 10:00:00", "2024-04-10 09:30:00", nullptr,
       "2024-04-10 10:00:00"},
  };
  // Noon is later than the expected times of all rows, so the test also shows that a time in the
  // past is returned as it is and not moved up to now.
  fake_time time("2024-04-10 12:00:00");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    interval_trigger t(minutes(15), 0, at("2024-04-10 10:00:00"), none, none);
    // A null skips the call, which keeps "never fired" apart from "fired, but no run has ended".
    if (c.fired) t.mark_fired(at(c.fired));
    if (c.latest) t.set_latest_time(at(c.latest));
    EXPECT_EQ(t.get_next_time(maybe(c.after)), at(c.expected));
  }
}

TEST(interval_trigger, zero_interval_with_start_fires_once) {
  fake_time time("2024-04-10 12:00:00");
  interval_trigger t(seconds(0), 0, at("2024-04-10 10:00:00"), none, none);
  EXPECT_TRUE(t.is_due(universal_time_now(), none));
  t.mark_fired(universal_time_now());
  t.set_latest_time(universal_time_now());
  // After its firing, a zero interval puts the next time 2147483647 seconds, about 68 years, past
  // the latest time, which in practice means never.
  EXPECT_EQ(t.get_next_time(none), at("2024-04-10 12:00:00") + seconds(2147483647));
}

TEST(interval_trigger, latest_at_construction_counts_as_fired_and_survives_a_clone) {
  fake_time time("2024-04-10 12:00:00");
  // The last argument is the latest time. 11:30 is not before the 08:00 start, so the trigger
  // begins as already fired.
  interval_trigger t(hours(1), 5, at("2024-04-10 08:00:00"), none, at("2024-04-10 11:30:00"));
  EXPECT_EQ(t.get_last_fired_time(), at("2024-04-10 11:30:00"));
  EXPECT_EQ(t.get_next_time(none), at("2024-04-10 12:00:00")) << "the next point of the 08:00 grid";
  // Moves the last firing to 12:00 but leaves the latest time at 11:30. The copy below reports
  // 11:30 as its last firing, so it takes over the latest time and not the newer firing.
  t.mark_fired(universal_time_now());
  t.set_job_id(L"job");

  auto copy = std::dynamic_pointer_cast<interval_trigger>(t.clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->get_fired_count(), 0);
  EXPECT_EQ(copy->get_max_count(), 5u);
  EXPECT_EQ(copy->get_job_id(), L"job");
  EXPECT_EQ(copy->get_last_fired_time(), at("2024-04-10 11:30:00"));

  // A latest time before the start leaves the trigger unfired.
  interval_trigger early(hours(1), 0, at("2024-04-10 08:00:00"), none, at("2024-04-10 07:00:00"));
  // Both times stay unset: a latest time before the start is dropped, not just ignored when the
  // next time is worked out.
  EXPECT_TRUE(early.get_last_fired_time().is_not_a_date_time());
  EXPECT_TRUE(early.get_latest_time().is_not_a_date_time());
}

TEST(interval_trigger, without_start_counts_multiples_of_the_interval_on_the_tick_count) {
  fake_time time("2024-04-10 12:00:00");
  interval_trigger t(seconds(60), 0, none, none, none);
  EXPECT_TRUE(t.is_due(universal_time_now(), none)) << "never fired: due at once";

  // A run from 0 s to 30 s after construction: due at the 60 s mark.
  t.mark_fired(universal_time_now());
  // The grid counts from construction, not from the end of the run: after 30 + 29 seconds the
  // trigger waits, one second later it is due. Counting from the end would give 90 seconds.
  time.advance(seconds(30));
  t.set_latest_time(universal_time_now());
  time.advance(seconds(29));
  EXPECT_FALSE(t.is_due(universal_time_now(), none));
  time.advance(seconds(1));
  EXPECT_TRUE(t.is_due(universal_time_now(), none));

  // Wall clock jumps do not move it.
  time.set("2024-04-09 00:00:00");
  // Still due although the wall clock now shows the day before, since set() leaves the tick count
  // at 60 seconds.
  EXPECT_TRUE(t.is_due(universal_time_now(), none));
  t.mark_fired(universal_time_now());
  t.set_latest_time(universal_time_now());
  // Three days forward on the wall clock add no ticks, so the trigger waits until advance() brings
  // the count from 60 to 120 seconds.
  time.set("2024-04-12 00:00:00");
  EXPECT_FALSE(t.is_due(universal_time_now(), none));
  time.advance(seconds(60));
  EXPECT_TRUE(t.is_due(universal_time_now(), none));
}

// Half a second, zero and a negative interval all wait for the full 1000 milliseconds. A zero
// interval thus repeats here, whereas with a start time it fires once.
TEST(interval_trigger, without_start_an_interval_below_one_second_counts_as_one_second) {
  for (time_duration interval : {time_duration(milliseconds(500)), time_duration(seconds(0)), time_duration(seconds(-5))}) {
    SCOPED_TRACE(to_simple_string(interval));
    fake_time time;
    interval_trigger t(interval, 0, none, none, none);
    t.mark_fired(universal_time_now());
    t.set_latest_time(universal_time_now());
    time.advance(milliseconds(999));
    EXPECT_FALSE(t.is_due(universal_time_now(), none));
    time.advance(milliseconds(1));
    EXPECT_TRUE(t.is_due(universal_time_now(), none));
  }
}

// A never-fired hourly trigger that started long ago: only the window and
// the day rule decide.
interval_trigger_ex make_ex(const char* window_start, time_duration window_length, std::int32_t kind,
                            std::set<std::int16_t> days) {
  // The 08:30 of the start time matters beyond this function: next times that are moved to another
  // day keep that time of day.
  return interval_trigger_ex(hours(1), 0, at("2024-01-01 08:30:00"), maybe(window_start), window_length, none, none,
                             kind, std::move(days));
}

// A null window_start with zero hours means no window, and an empty set of days allows any day.
// kind tells whether days are counted in the week, month or year.
struct due_case {
  const char* name;
  const char* now;
  const char* window_start;
  int window_hours;
  std::int32_t kind;
  std::set<std::int16_t> days;
  bool due;
};

// Weekdays run from 1 for Monday to 7 for Sunday. A day of the month past its end stands for the
// last day, so 31 matches 30 April, but 29 does not match 28 February 2024 because that month has
// a 29th. Day 100 of a leap year is 31 + 29 + 31 + 9, so 9 April. A window includes its end minute
// and, after midnight, is judged by the day on which it opened.
TEST(interval_trigger_ex, windows_and_day_rules_decide_when_it_is_due) {
  enum { week = 0, month = 1, year = 2 };
  // Just the time of day counts; the rows use the window on dates in 2024.
  const char* w22 = "2000-01-01 22:00:00";
  const due_case cases[] = {
      {"weekdays 1,3 on a Wednesday", "2024-04-10 10:00:00", nullptr, 0, week, {1, 3}, true},
      {"weekdays 1,3 on a Thursday", "2024-04-11 10:00:00", nullptr, 0, week, {1, 3}, false},
      {"7 stands for Sunday", "2024-04-14 10:00:00", nullptr, 0, week, {7}, true},
      {"day 31 on 30 April", "2024-04-30 10:00:00", nullptr, 0, month, {31}, true},
      {"day 31 on 29 April", "2024-04-29 10:00:00", nullptr, 0, month, {31}, false},
      {"days 15,31 on 30 April", "2024-04-30 10:00:00", nullptr, 0, month, {15, 31}, true},
      {"days 30,31 on 30 April", "2024-04-30 10:00:00", nullptr, 0, month, {30, 31}, true},
      {"day 30 on 31 May", "2024-05-31 10:00:00", nullptr, 0, month, {30}, false},
      {"day 31 on 29 February of a leap year", "2024-02-29 10:00:00", nullptr, 0, month, {31}, true},
      {"day 29 on 28 February of a leap year", "2024-02-28 10:00:00", nullptr, 0, month, {29}, false},
      {"day of year 100", "2024-04-09 10:00:00", nullptr, 0, year, {100}, true},
      {"day of year 100 on day 101", "2024-04-10 10:00:00", nullptr, 0, year, {100}, false},
      {"window 22:00+4h at 23:30", "2024-04-10 23:30:00", w22, 4, week, {}, true},
      {"window 22:00+4h at 01:00 the next day", "2024-04-11 01:00:00", w22, 4, week, {}, true},
      {"window 22:00+4h at 02:00, its end", "2024-04-11 02:00:00", w22, 4, week, {}, true},
      {"window 22:00+4h at 02:01", "2024-04-11 02:01:00", w22, 4, week, {}, false},
      {"window 22:00+4h at 21:59", "2024-04-10 21:59:00", w22, 4, week, {}, false},
      {"window 22:00+2h at 23:59", "2024-04-10 23:59:00", w22, 2, week, {}, true},
      {"window 22:00+2h at 00:01 the next day", "2024-04-11 00:01:00", w22, 2, week, {}, false},
      {"window after midnight belongs to the day it began", "2024-04-11 01:00:00", w22, 4, week, {3}, true},
      {"window after midnight is not the next day's", "2024-04-11 01:00:00", w22, 4, week, {4}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_time time(c.now);
    auto t = make_ex(c.window_start, hours(c.window_hours), c.kind, c.days);
    EXPECT_EQ(t.is_due(universal_time_now(), none), c.due);
  }
}

// The run that ended at 22:10 makes 23:00 the next grid point, so 22:59 is too early. At 01:00 the
// window opened at 22:00 the evening before is still open and the missed 23:00 point makes the
// trigger due.
TEST(interval_trigger_ex, inside_a_window_it_fires_on_its_grid) {
  fake_time time("2024-04-10 22:59:00");
  interval_trigger_ex t(hours(1), 0, at("2024-01-01 22:00:00"), at("2000-01-01 22:00:00"), hours(4), none, none,
                        interval_trigger_ex::day_of_week, {});
  t.mark_fired(at("2024-04-10 22:00:00"));
  t.set_latest_time(at("2024-04-10 22:10:00"));
  EXPECT_FALSE(t.is_due(universal_time_now(), none));
  time.advance(minutes(1));
  EXPECT_TRUE(t.is_due(universal_time_now(), none));
  time.set("2024-04-11 01:00:00");
  EXPECT_TRUE(t.is_due(universal_time_now(), none)) << "yesterday's window, not yet fired at 23:00";
}

TEST(interval_trigger_ex, zero_interval_fires_once) {
  fake_time time("2024-04-10 10:00:00");
  auto t = interval_trigger_ex(seconds(0), 0, at("2024-04-10 09:00:00"), none, seconds(0), none, none, 0, {});
  EXPECT_TRUE(t.is_due(universal_time_now(), none));
  t.mark_fired(universal_time_now());
  // A full day later an hourly or daily trigger would be due again; this one stays silent.
  time.advance(hours(24));
  EXPECT_FALSE(t.is_due(universal_time_now(), none));
}

// Like due_case, but with the expected next time in place of the yes or no.
struct next_case {
  const char* name;
  const char* now;
  const char* window_start;
  int window_hours;
  std::int32_t kind;
  std::set<std::int16_t> days;
  const char* expected;
};

// The trigger has never fired, so the interval alone gives its start, 2024-01-01 08:30. That is
// returned unchanged when the current moment is allowed by window and days. Otherwise the date
// moves to the next listed day at 08:30, or, with a window and no days, to the next opening of the
// window. Day 90 of 2025 is 31 + 28 + 31, so 31 March; in leap year 2024 it would be 30 March.
TEST(interval_trigger_ex, next_time_moves_to_the_window_and_the_next_listed_day) {
  enum { week = 0, month = 1, year = 2 };
  const next_case cases[] = {
      {"Monday only, on a Wednesday", "2024-04-10 10:00:00", nullptr, 0, week, {1}, "2024-04-15 08:30:00"},
      {"Friday, on a Wednesday", "2024-04-10 10:00:00", nullptr, 0, week, {5}, "2024-04-12 08:30:00"},
      {"listed today: the interval's time", "2024-04-10 10:00:00", nullptr, 0, week, {3}, "2024-01-01 08:30:00"},
      {"day 31 in April: the 30th", "2024-04-10 10:00:00", nullptr, 0, month, {31}, "2024-04-30 08:30:00"},
      {"day 5 on the 10th: next month's", "2024-04-10 10:00:00", nullptr, 0, month, {5}, "2024-05-05 08:30:00"},
      {"day of year 90 on day 101: next year's", "2024-04-10 10:00:00", nullptr, 0, year, {90},
       "2025-03-31 08:30:00"},
      {"window later today: its start", "2024-04-10 12:00:00", "2000-01-01 22:00:00", 4, week, {},
       "2024-04-10 22:00:00"},
      {"window over today: tomorrow's", "2024-04-10 12:00:00", "2000-01-01 08:00:00", 1, week, {},
       "2024-04-11 08:00:00"},
      {"inside yesterday's window: the interval's time", "2024-04-11 01:00:00", "2000-01-01 22:00:00", 4, week, {},
       "2024-01-01 08:30:00"},
      {"inside yesterday's window on its listed day: the interval's time", "2024-04-11 01:00:00",
       "2000-01-01 22:00:00", 4, week, {3}, "2024-01-01 08:30:00"},
      {"inside yesterday's window, Friday listed: Friday's", "2024-04-11 01:00:00", "2000-01-01 22:00:00", 4, week,
       {5}, "2024-04-12 08:30:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_time time(c.now);
    auto t = make_ex(c.window_start, hours(c.window_hours), c.kind, c.days);
    EXPECT_EQ(t.get_next_time(none), at(c.expected));
  }
}

TEST(interval_trigger_ex, clone_keeps_window_and_days) {
  fake_time time;
  auto t = make_ex("2000-01-01 22:00:00", hours(4), interval_trigger_ex::day_of_month, {1, 15});
  // The cast gives null unless clone() creates the derived type, which would otherwise lose window
  // and days.
  auto copy = std::dynamic_pointer_cast<interval_trigger_ex>(t.clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->get_type_name(), L"interval_trigger_ex");
  EXPECT_EQ(copy->get_priority(), 10);
  EXPECT_EQ(copy->get_window_length(), hours(4));
  EXPECT_EQ(copy->get_days(), (std::set<std::int16_t>{1, 15}));
  EXPECT_EQ(copy->get_day_kind(), interval_trigger_ex::day_of_month);
  EXPECT_EQ(copy->get_start_time(), at("2024-01-01 08:30:00"));
}

}  // namespace
