#include "server/jobs/regular_trigger.hpp"

#include <gtest/gtest.h>

#include "tessel/common/fake_time.hpp"

namespace {

namespace quill = cloud::quill;
using boost::posix_time::ptime;
using server::regular_trigger;
using velmor_test::at;

quill::job_trigger entry(quill::trigger_type::type type, std::string start, std::int32_t interval = 15,
                         std::string finish = "", std::int32_t duration = 0) {
  quill::job_trigger t;
  t.type = type;
  t.start = std::move(start);
  t.finish = std::move(finish);
  t.interval = interval;
  t.duration = duration;
  return t;
}

quill::job_trigger with_days(quill::job_trigger t, quill::day_type::type kind, std::set<std::int16_t> days) {
  t.__set_day_type(kind);
  t.__set_days(std::move(days));
  return t;
}

const auto runonce = quill::trigger_type::runonce;
const auto interval = quill::trigger_type::interval;

struct due_case {
  const char* name;
  std::vector<quill::job_trigger> entries;
  const char* last_leave;  // "" when the job never ran
  const char* now;
  bool valid;
  bool due;
};

TEST(regular_trigger, due_and_valid_by_table) {
  const due_case cases[] = {
      {"no entries", {}, "", "2024-04-10 09:00:00", false, false},
      {"run once, no start", {entry(runonce, "")}, "", "2024-04-10 09:00:00", true, true},
      {"run once later", {entry(runonce, "2024-04-10 10:00:00")}, "", "2024-04-10 09:00:00", true, false},
      {"run once reached", {entry(runonce, "2024-04-10 10:00:00")}, "", "2024-04-10 10:00:00", true, true},
      {"run once before last leave", {entry(runonce, "2024-04-10 08:00:00")}, "2024-04-10 08:30:00",
       "2024-04-10 09:00:00", false, false},
      {"run once after last leave", {entry(runonce, "2024-04-10 08:45:00")}, "2024-04-10 08:30:00",
       "2024-04-10 09:00:00", true, true},
      {"interval, finish in the past", {entry(interval, "2024-04-10 08:00:00", 15, "2024-04-10 08:30:00")}, "",
       "2024-04-10 09:00:00", false, false},
      {"interval inside its window", {entry(interval, "2024-04-10 08:00:00", 60, "", 120)}, "",
       "2024-04-10 09:00:00", true, true},
      {"interval outside its window", {entry(interval, "2024-04-10 08:00:00", 60, "", 120)}, "",
       "2024-04-10 11:30:00", true, false},
      {"unknown type", {entry(static_cast<quill::trigger_type::type>(7), "")}, "", "2024-04-10 09:00:00", false,
       false},
      {"start that is no time", {entry(runonce, "soon")}, "", "2024-04-10 09:00:00", false, false},
      // 2024-02-29 is the last day of February: day 31 means it.
      {"day 31 on the last of February", {with_days(entry(interval, "2024-02-01 00:00:00", 60), quill::day_type::DAY_OF_MONTH, {31})},
       "", "2024-02-29 12:00:00", true, true},
      {"day 31 on the 28th of February", {with_days(entry(interval, "2024-02-01 00:00:00", 60), quill::day_type::DAY_OF_MONTH, {31})},
       "", "2024-02-28 12:00:00", true, false},
      // 2024-04-14 is a Sunday; 7 also means Sunday.
      {"day 7 on a Sunday", {with_days(entry(interval, "2024-04-01 00:00:00", 60), quill::day_type::DAY_OF_WEEK, {7})}, "",
       "2024-04-14 12:00:00", true, true},
      {"day 7 on a Monday", {with_days(entry(interval, "2024-04-01 00:00:00", 60), quill::day_type::DAY_OF_WEEK, {7})}, "",
       "2024-04-15 12:00:00", true, false},
  };
  for (const auto& c : cases) {
    velmor_test::fake_time clock(c.now);
    ptime leave = *c.last_leave ? at(c.last_leave) : ptime();
    ptime origin = c.entries.empty() || c.entries[0].start.empty() || c.entries[0].start == "soon"
                       ? tessel::universal_time_now()
                       : at(c.entries[0].start.c_str());
    regular_trigger t(origin, leave, ptime(), c.entries);
    EXPECT_EQ(t.is_valid(), c.valid) << c.name;
    EXPECT_EQ(t.is_due(tessel::universal_time_now(), ptime()), c.due) << c.name;
  }
}

TEST(regular_trigger, no_entries_next_time_is_the_origin) {
  velmor_test::fake_time clock;
  regular_trigger t(at("2024-04-10 07:00:00"), ptime(), ptime(), {});
  EXPECT_EQ(t.get_next_time(ptime()), at("2024-04-10 07:00:00"));
}

TEST(regular_trigger, run_once_is_consumed_by_the_end_of_the_run_and_comes_back_after_a_rebuild) {
  velmor_test::fake_time clock;
  std::vector<quill::job_trigger> entries = {entry(runonce, "")};
  regular_trigger t(tessel::universal_time_now(), ptime(), ptime(), entries);
  ASSERT_TRUE(t.is_due(tessel::universal_time_now(), ptime()));
  auto copy = t.clone();
  EXPECT_TRUE(copy->is_due(tessel::universal_time_now(), ptime()));

  t.set_latest_time(tessel::universal_time_now());
  EXPECT_FALSE(t.is_valid());
  EXPECT_FALSE(t.is_due(tessel::universal_time_now(), ptime()));

  regular_trigger rebuilt(tessel::universal_time_now(), ptime(), ptime(), entries);
  EXPECT_TRUE(rebuilt.is_due(tessel::universal_time_now(), ptime()));
}

TEST(regular_trigger, interval_zero_fires_once) {
  velmor_test::fake_time clock("2024-04-10 09:00:00");
  regular_trigger t(at("2024-04-10 08:00:00"), ptime(), ptime(), {entry(interval, "2024-04-10 08:00:00", 0)});
  ASSERT_TRUE(t.is_due(tessel::universal_time_now(), ptime()));
  t.mark_fired(tessel::universal_time_now());
  t.set_latest_time(tessel::universal_time_now());
  clock.advance(boost::posix_time::hours(24 * 30));
  EXPECT_FALSE(t.is_due(tessel::universal_time_now(), ptime()));
}

TEST(regular_trigger, periodic_grid_follows_the_first_entrys_start) {
  velmor_test::fake_time clock("2024-04-10 09:00:00");
  regular_trigger t(at("2024-04-10 08:00:00"), ptime(), ptime(),
                    {entry(interval, "2024-04-10 08:00:00", 30), entry(interval, "2024-04-10 08:10:00", 45)});
  EXPECT_EQ(t.get_sub_triggers().size(), 2u);
  for (const auto& s : t.get_sub_triggers()) EXPECT_EQ(s->get_start_time(), at("2024-04-10 08:00:00"));
  // After a run that ended at 09:05 the next firing is on the 30-minute grid.
  t.mark_fired(at("2024-04-10 09:00:00"));
  t.set_latest_time(at("2024-04-10 09:05:00"));
  EXPECT_EQ(t.get_next_time(ptime()), at("2024-04-10 09:30:00"));
  clock.set("2024-04-10 09:20:00");
  EXPECT_FALSE(t.is_due(tessel::universal_time_now(), ptime()));
  clock.set("2024-04-10 09:30:00");
  EXPECT_TRUE(t.is_due(tessel::universal_time_now(), ptime()));
}

TEST(regular_trigger, clearing_the_latest_time_touches_no_sub_trigger) {
  velmor_test::fake_time clock;
  regular_trigger t(tessel::universal_time_now(), ptime(), ptime(), {entry(runonce, "")});
  t.set_latest_time(ptime());
  EXPECT_TRUE(t.get_latest_time().is_not_a_date_time());
  EXPECT_TRUE(t.is_valid());
}

TEST(regular_trigger, identity_of_the_trigger) {
  velmor_test::fake_time clock;
  regular_trigger t(tessel::universal_time_now(), ptime(), ptime(), {entry(runonce, "")});
  EXPECT_EQ(t.get_type_name(), L"regular_trigger");
  EXPECT_EQ(t.get_priority(), 100);
  auto c = t.clone();
  EXPECT_EQ(c->get_type_name(), L"regular_trigger");
  EXPECT_EQ(c->get_priority(), 100);
}

}  // namespace
