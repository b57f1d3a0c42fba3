// Messages of a job and its status file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "platform/durable_file.hpp"

#include "job_test_support.hpp"
#include "server/jobs/job_files.hpp"
#include "tessel/common/archive.hpp"
#include "server/jobs/time_text.hpp"
#include "tessel/common/fake_time.hpp"
#include "tessel/common/log_capture.hpp"

namespace {

using namespace jobs_test;
namespace fs = std::filesystem;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using velmor_test::at;

class job_status : public ::testing::Test {
 protected:
  void SetUp() override { register_probe_kind(); }

  std::shared_ptr<probe_job> make_job() {
    return std::dynamic_pointer_cast<probe_job>(
        server::server_job::create(&owner, some_id, detail_of(quill::job_type::recovery_job)));
  }
  std::vector<std::string> descs(server::server_job& j) {
    std::vector<std::string> r;
    for (const auto& m : j.get_messages()) r.push_back(m.desc);
    return r;
  }

  velmor_test::fake_time clock{"2024-04-10 09:00:00"};
  clock_pump pump{clock.clock};
  program_folder folder;
  fake_owner owner;
};

quill::job_history history(const std::string& time, const std::string& desc) {
  quill::job_history h;
  h.time = time;
  h.description = desc;
  h.code = 4;
  return h;
}

TEST_F(job_status, recording_skips_repeats_and_empty_texts_and_keeps_the_last_fifty) {
  auto job = make_job();
  job->record_message(4, "A");
  job->record_message(4, "A");
  job->record_message(4, "");
  EXPECT_EQ(descs(*job), std::vector<std::string>{"A"});
  job->record_message(4, "B");
  job->record_message(4, "A");
  EXPECT_EQ(descs(*job), (std::vector<std::string>{"A", "B", "A"}));

  auto other = make_job();
  for (int i = 0; i < 51; ++i) other->record_message(4, server::message_format("n %1%", {std::to_string(i)}));
  auto list = other->get_messages();
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front().desc, "n 1");
  EXPECT_EQ(list.back().desc, "n 50");
  EXPECT_EQ(list.back().fmt, "n %1%");
  EXPECT_EQ(list.back().args, std::vector<std::string>{"50"});
  // A burst is spaced a second apart.
  EXPECT_GE(list.back().time - list.front().time, seconds(49));
}

// The second between messages is kept before a message that comes too
// soon, not after every message: the work after a message goes on at once.
TEST_F(job_status, a_message_waits_only_for_the_rest_of_the_second_since_the_last) {
  auto job = make_job();
  auto& fake = clock.clock;
  auto waits = [&](const char* text) {
    auto before = fake.waits_started();
    job->record_message(4, text);
    return fake.waits_started() - before;
  };
  EXPECT_EQ(waits("A"), 0u) << "the first message waited";
  EXPECT_GE(waits("B"), 1u) << "a message right after another did not wait";
  auto list = job->get_messages();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_GE(list[1].time - list[0].time, seconds(1));
  // A repeated text is dropped without a wait.
  EXPECT_EQ(waits("B"), 0u);
  // More than a second of work since the last message: no wait.
  fake.advance(std::chrono::milliseconds(1200));
  EXPECT_EQ(waits("C"), 0u) << "a message a second after the last waited";
  EXPECT_EQ(descs(*job), (std::vector<std::string>{"A", "B", "C"}));
}

// Of a kind that hands spaced messages over later, a message within the
// second of the last is stamped a second after it and handed to readers
// from then on, without a wait; the run's end waits for the last one. The
// clock moves only where the test moves it.
TEST_F(job_status, a_message_within_the_second_of_the_last_is_handed_over_a_second_after_it_without_a_wait) {
  auto job = make_job();
  job->later_messages = true;
  auto& fake = clock.clock;
  auto waits = [&](const char* text) {
    auto before = fake.waits_started();
    job->record_message(4, text);
    return fake.waits_started() - before;
  };
  auto handed = [&](const ptime& since = ptime()) {
    tessel::windows::auto_lock l(job->message_lock_for_test());
    std::string got;
    for (const auto& h : job->get_histories(since)) got += h.description;
    return got;
  };
  EXPECT_EQ(waits("A"), 0u) << "the first message waited";
  fake.advance(std::chrono::milliseconds(300));
  const ptime reader_mark = tessel::universal_time_now();
  EXPECT_EQ(waits("B"), 0u) << "a message right after another waited";
  EXPECT_EQ(waits("C"), 0u) << "a message after one not yet handed over waited";
  EXPECT_EQ(waits("C"), 0u) << "a repeated text waited";
  auto list = job->get_messages();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].time - list[0].time, seconds(1));
  EXPECT_EQ(list[2].time - list[1].time, seconds(1));
  EXPECT_EQ(handed(), "A");
  EXPECT_EQ(handed(reader_mark), "");
  fake.advance(std::chrono::milliseconds(699));
  EXPECT_EQ(handed(), "A");
  fake.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(handed(), "AB");
  // A reader that asked before it was handed over still gets it.
  EXPECT_EQ(handed(reader_mark), "B");
  // The run's end waits until the last one is handed over (the pump moves
  // the clock while it waits).
  const auto tick = fake.tick_ms();
  job->wait_until_messages_handed_over();
  EXPECT_GE(fake.tick_ms() - tick, 1000u);
  EXPECT_EQ(handed(), "ABC");
  // More than a second since the last one: stamped now, handed over at once.
  fake.advance(std::chrono::milliseconds(1200));
  EXPECT_EQ(waits("D"), 0u);
  EXPECT_EQ(job->get_messages().back().time, tessel::universal_time_now());
  EXPECT_EQ(handed(), "ABCD");
  const auto after = fake.waits_started();
  job->wait_until_messages_handed_over();
  EXPECT_EQ(fake.waits_started(), after) << "nothing left to hand over, yet the end waited";
  // A burst gets as far ahead of the clock as the job allows, a second a
  // message, and no further: a pass's few messages never wait.
  const std::uint64_t ahead = server::server_job::max_messages_ahead_ms / 1000;
  ASSERT_GE(ahead, 6u) << "a write-back's messages would wait";
  std::string burst;
  for (std::uint64_t n = 0; n < ahead; ++n) {
    const std::string text = "E" + std::to_string(n);
    EXPECT_EQ(waits(text.c_str()), 0u) << "message " << n + 1 << " of a burst waited";
    burst += text;
  }
  const std::string last = "E" + std::to_string(ahead);
  EXPECT_GE(waits(last.c_str()), 1u) << "a burst ran further ahead of the clock than the job allows";
  list = job->get_messages();
  EXPECT_EQ(list.back().time - list[list.size() - 2].time, seconds(1));
  job->wait_until_messages_handed_over();
  EXPECT_EQ(handed(), "ABCD" + burst + last);

  // The wall clock a little behind the tick count (the two are read
  // apart): a message is handed over once the wall clock has reached its
  // stamp, and with that stamp, not one taken back by the uptime.
  auto time_handed = [&](const std::string& desc) {
    tessel::windows::auto_lock l(job->message_lock_for_test());
    for (const auto& h : job->get_histories(ptime()))
      if (h.description == desc) return h.time;
    return std::string();
  };
  fake.advance(std::chrono::seconds(2));
  EXPECT_EQ(waits("I"), 0u);
  EXPECT_EQ(waits("J"), 0u);
  const ptime stamp = job->get_messages().back().time;
  fake.set_utc(fake.utc_now() - std::chrono::milliseconds(1));
  fake.advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(time_handed("J"), "") << "handed over before the wall clock reached its stamp";
  fake.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(time_handed("J"), server::time_text(stamp));
  // The run's end waits for that too.
  EXPECT_EQ(waits("K"), 0u);
  fake.set_utc(fake.utc_now() - std::chrono::milliseconds(1));
  job->wait_until_messages_handed_over();
  EXPECT_EQ(time_handed("K"), server::time_text(job->get_messages().back().time));
  // A wall clock set far back holds a message a second longer at most.
  fake.advance(std::chrono::seconds(2));
  EXPECT_EQ(waits("L"), 0u);
  EXPECT_EQ(waits("M"), 0u);
  fake.set_utc(fake.utc_now() - std::chrono::seconds(10));
  fake.advance(std::chrono::milliseconds(2000));
  EXPECT_NE(time_handed("M"), "");
}

// A run that has ended hands the messages it still holds back over at once,
// with their stamps a second apart: its end does not wait out their
// seconds. A report asking from the time of the last one gets each once, the
// console's whole list shows them with their stamps, and the next run's
// first message comes a second after the last of them, held until then.
TEST_F(job_status, a_run_end_hands_its_held_messages_over_at_once_and_the_next_come_after_them) {
  auto job = make_job();
  job->later_messages = true;
  auto& fake = clock.clock;
  std::vector<std::pair<std::string, std::string>> seen;  // description, time
  ptime since;
  auto report = [&] {
    const ptime now = tessel::universal_time_now();
    tessel::windows::auto_lock l(job->message_lock_for_test());
    for (const auto& h : job->get_histories(since)) {
      // One that came at the very time of the last report is read again
      // (the clock here stands still): merged once by time and text.
      std::pair<std::string, std::string> one(h.description, h.time);
      if (std::find(seen.begin(), seen.end(), one) == seen.end()) seen.push_back(one);
    }
    since = now;
  };
  auto whole = [&] {
    tessel::windows::auto_lock l(job->message_lock_for_test());
    std::vector<std::string> times;
    for (const auto& h : job->get_histories(ptime())) times.push_back(h.time);
    return times;
  };
  for (auto t : {"A", "B", "C", "D"}) job->record_message(4, t);
  report();
  ASSERT_EQ(seen.size(), 1u);
  const auto before = fake.waits_started();
  const auto tick = fake.tick_ms();
  job->hand_over_held_messages();
  EXPECT_EQ(fake.waits_started(), before) << "the end waited";
  EXPECT_EQ(fake.tick_ms(), tick);
  const auto list = job->get_messages();
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> stamps;
  for (const auto& m : list) stamps.push_back(server::time_text(m.time));
  EXPECT_EQ(whole(), stamps) << "the console's list lost the stamps";
  EXPECT_EQ(list[3].time - list[0].time, seconds(3));
  report();
  report();
  fake.advance(std::chrono::milliseconds(10));
  report();
  ASSERT_EQ(seen.size(), 4u) << "a message was missed or reported twice";
  for (std::size_t n = 0; n < 4; ++n) EXPECT_EQ(seen[n].second, stamps[n]) << n;

  // The next run, half a second on.
  fake.advance(std::chrono::milliseconds(500));
  job->record_message(4, "E");
  ASSERT_EQ(job->get_messages().size(), 5u);
  EXPECT_EQ(job->get_messages().back().time - list[3].time, seconds(1));
  report();
  EXPECT_EQ(seen.size(), 4u) << "handed over before the ones said before it had their seconds";
  fake.advance(std::chrono::milliseconds(3500));
  report();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen.back().first, "E");
}

// A look that sees the pass in a state that ends a console's watch
// (replicated, completed, finished, or the error mark) gets the messages
// still held back; one that sees it under way gets only those due.
TEST_F(job_status, a_look_at_a_settled_pass_gets_the_messages_held_back) {
  const std::int32_t error_mark = static_cast<std::int32_t>(0x80000000u);
  const std::vector<std::pair<std::int32_t, bool>> states = {
      {quill::job_state::job_state_replicating, false},
      {quill::job_state::job_state_initialed, false},
      {quill::job_state::job_state_replicated, true},
      {quill::job_state::job_state_sche_completed, true},
      {quill::job_state::job_state_finished, true},
      {quill::job_state::job_state_replicating | error_mark, true}};
  for (const auto& [state, settled] : states) {
    SCOPED_TRACE(state);
    auto job = make_job();
    job->later_messages = true;
    job->record_message(4, "A");
    job->record_message(4, "B");
    auto look = [&] {
      std::string got;
      for (const auto& h : job->get_histories_in_state(ptime(), state)) got += h.description;
      return got;
    };
    EXPECT_EQ(look(), settled ? "AB" : "A");
    clock.clock.advance(std::chrono::seconds(5));
  }
}

// A reader that asks for the messages since the time it took before its
// last read (as a job's reports do) gets every message once, in the order
// recorded, with the stamp it keeps, while four threads record messages in
// bursts. The pump moves the clock whenever a thread waits on it.
TEST_F(job_status, a_reader_asking_since_its_last_read_gets_every_message_once_in_order) {
  auto job = make_job();
  job->later_messages = true;
  std::vector<std::pair<std::string, std::string>> seen;  // description, time
  ptime since;
  auto read = [&] {
    const ptime now = tessel::universal_time_now();
    std::vector<quill::job_history> got;
    {
      tessel::windows::auto_lock l(job->message_lock_for_test());
      got = job->get_histories(since);
    }
    since = now;
    for (const auto& h : got) {
      std::pair<std::string, std::string> one(h.description, h.time);
      // A message that came between the time and the read is read again.
      if (std::find(seen.begin(), seen.end(), one) == seen.end()) seen.push_back(one);
    }
  };
  std::atomic<bool> recorded{false};
  std::thread reader([&] {
    while (!recorded) {
      read();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The run's first message, before its workers start.
  job->record_message(4, server::message_format("Calculating %1%", {"size"}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&job, t] {
      for (int i = 0; i < 6; ++i)
        job->record_message(4, server::message_format("m %1%", {std::to_string(t) + "." + std::to_string(i)}));
    });
  for (auto& t : threads) t.join();
  job->wait_until_messages_handed_over();
  recorded = true;
  reader.join();
  read();

  const auto list = job->get_messages();
  ASSERT_EQ(list.size(), 25u);
  ASSERT_EQ(seen.size(), 25u) << "a message was missed, or read again with another stamp";
  for (std::size_t n = 0; n < seen.size(); ++n) {
    EXPECT_EQ(seen[n].first, list[n].desc) << n;
    EXPECT_EQ(seen[n].second, server::time_text(list[n].time)) << n;
    if (n > 0) {
      EXPECT_GE(list[n].time - list[n - 1].time, seconds(1)) << n;
    }
  }
}

TEST_F(job_status, an_error_message_carries_the_last_ten_lines_of_the_log) {
  velmor_test::temp_dir dir("log");
  fs::path log = dir / "server.log";
  {
    std::ofstream out(log);
    for (int i = 1; i <= 12; ++i) out << "line " << i << "\r\n\n";
  }
  std::wstring old = tessel::trace_log_get_file();
  tessel::trace_log_set_file(log.wstring());
  auto job = make_job();
  std::size_t before = job->read_last_lines(log.string(), 100).size();
  job->record_message(1, "failed");
  tessel::trace_log_set_file(old);
  auto m = job->get_messages().back();
  EXPECT_EQ(m.code, 1);
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(m.logs);
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(before, 12u);
  // The lines are gathered before the message's own line is written; "\r"
  // stays with its line.
  EXPECT_EQ(lines[0], "line 3\r");
  EXPECT_EQ(lines[9], "line 12\r");
}

TEST_F(job_status, read_last_lines_of_short_and_missing_files) {
  velmor_test::temp_dir dir("lines");
  auto job = make_job();
  EXPECT_TRUE(job->read_last_lines((dir / "missing").string(), 3).empty());
  velmor_test::write_file(dir / "f", "first\n\nsecond\nthird");
  EXPECT_EQ(job->read_last_lines((dir / "f").string(), 2), (std::vector<std::string>{"second", "third"}));
  EXPECT_EQ(job->read_last_lines((dir / "f").string(), 9), (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(job_status, client_messages_merge_without_duplicates) {
  auto job = make_job();
  std::vector<quill::job_history> h = {history("2024-Apr-10 08:50:00", "copied"),
                                       history("2024-Apr-10 08:55:00", "verified"),
                                       history("2024-Apr-10 09:30:00", "from the future")};
  job->merge_client_messages(h, seconds(0));
  job->merge_client_messages(h, seconds(0));  // nothing new
  job->merge_client_messages({history("2024-Apr-10 08:56:00", "copied")}, seconds(0));  // same text, other time
  auto list = job->get_messages();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].desc, "copied");
  EXPECT_EQ(list[1].desc, "verified");
  EXPECT_EQ(list[2].desc, "copied");
  // A client time in the future is stored as now.
  EXPECT_EQ(list[3].desc, "from the future");
  EXPECT_EQ(list[3].time, at("2024-04-10 09:00:00"));

  // With an offset: the time is corrected, the reported time kept.
  job->merge_client_messages({history("2024-Apr-10 08:00:00", "offset")}, seconds(-60));
  auto shifted = job->get_messages().front();
  EXPECT_EQ(shifted.desc, "offset");
  EXPECT_EQ(shifted.time, at("2024-04-10 07:59:00"));
  EXPECT_EQ(shifted.reported_time, at("2024-04-10 08:00:00"));

  // Hostile time texts do not stop the merge.
  job->merge_client_messages({history("garbage", "odd time")}, seconds(0));
  EXPECT_EQ(job->get_messages().back().desc, "odd time");
}

TEST_F(job_status, histories_since_a_time_with_the_clock_moved_back) {
  auto job = make_job();
  job->record_message(4, "early");
  // A moment passes, as it does on a real clock (a message no longer waits
  // out its second after it is recorded).
  clock.clock.advance(std::chrono::milliseconds(1));
  ptime mark = tessel::universal_time_now();
  job->record_message(4, "late");
  {
    tessel::windows::auto_lock l(job->message_lock_for_test());
    auto all = job->get_histories(ptime());
    ASSERT_EQ(all.size(), 2u);
    auto since = job->get_histories(mark);
    ASSERT_EQ(since.size(), 1u);
    EXPECT_EQ(since[0].description, "late");
  }
  // The clock goes back an hour: times after now are corrected by uptime.
  clock.set("2024-04-10 08:00:00");
  tessel::windows::auto_lock l(job->message_lock_for_test());
  auto back = job->get_histories(ptime());
  ASSERT_EQ(back.size(), 2u);
  for (const auto& h : back) EXPECT_LE(server::parse_time_text(h.time), at("2024-04-10 08:00:00"));
}

TEST_F(job_status, the_same_text_at_the_same_time_is_handed_over_once) {
  auto job = make_job();
  job->merge_client_messages({history("2024-Apr-10 08:59:58", "twin")}, seconds(1));
  job->merge_client_messages({history("2024-Apr-10 08:59:59", "twin")}, seconds(0));
  ASSERT_EQ(job->get_messages().size(), 2u);
  tessel::windows::auto_lock l(job->message_lock_for_test());
  auto h = job->get_histories(ptime());
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].time, "2024-Apr-10 08:59:59");
}

TEST_F(job_status, status_file_round_trip_in_a_second_process) {
  auto job = make_job();
  job->record_message(4, "hello");
  job->merge_client_messages({history("2024-Apr-10 08:00:00", "client")}, seconds(0));
  job->note = "kind key";
  job->state = 8;
  job->canceled = true;
  job->pending_rerun = true;
  job->latest_enter_time = at("2024-04-10 08:30:00");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(job->save_job_status() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const fs::path status_path = job->get_status_path();
  EXPECT_EQ(status_path.filename(), "3f2504e0-4f89-11d3-9a0c-0305e82c3301.prv.status");
  auto u = tessel::archive::unzip::open(status_path);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->contains("3f2504e0-4f89-11d3-9a0c-0305e82c3301.prv.status.txt"));

  auto again = make_job();
  ASSERT_TRUE(again->load_job_status(status_path.wstring()));
  EXPECT_EQ(again->note, "kind key");
  EXPECT_EQ(again->get_state(), 8);
  EXPECT_TRUE(again->canceled);
  EXPECT_FALSE(again->pending_rerun);  // not read back
  EXPECT_EQ(again->latest_enter_time, at("2024-04-10 08:30:00"));
  auto list = again->get_messages();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].desc, "client");
  EXPECT_NE(list[0].merge_time, list[0].time);
  EXPECT_EQ(list[1].desc, "hello");
  EXPECT_EQ(list[1].merge_time, list[1].time);
}

// A process killed while it swaps in a new status file leaves a status
// that loads, the old or the new.
TEST_F(job_status, a_crash_while_writing_the_status_leaves_a_loadable_one) {
  static platform::replace_step crash_at;
  for (auto step : {platform::replace_step::written, platform::replace_step::backup_kept,
                    platform::replace_step::swapped}) {
    auto job = make_job();
    job->note = "old";
    ASSERT_TRUE(job->save_job_status());
    crash_at = step;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      platform::set_replace_observer([](platform::replace_step s, const fs::path&) {
        if (s == crash_at) ::kill(::getpid(), SIGKILL);
      });
      job->note = "new";
      job->save_job_status();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto again = make_job();
    ASSERT_TRUE(again->load_job_status(job->get_status_path()));
    EXPECT_TRUE(again->note == "old" || again->note == "new") << again->note;
    if (step == platform::replace_step::swapped) {
      EXPECT_EQ(again->note, "new");
    }
  }
}

TEST_F(job_status, loading_falls_back_and_applies_defaults) {
  auto job = make_job();
  const fs::path status_path = job->get_status_path();
  boost::property_tree::ptree doc, msgs, m;
  m.put("time", "2024-Apr-10 08:00:00");
  m.put("desc", "old");
  m.put("uptime", "999999999");
  msgs.push_back({"", m});
  doc.add_child("messages", msgs);
  doc.put("note", "from backup");
  // The status file is damaged; its backup is whole.
  {
    auto z = tessel::archive::zip::create(fs::path(status_path.string() + ".backup"));
    z->add_data(status_path.filename().string() + ".txt", server::job_files::to_json(doc));
    ASSERT_TRUE(z->close());
  }
  velmor_test::write_file(status_path, "not an archive");
  velmor_test::log_capture log(1);
  ASSERT_TRUE(job->load_job_status(status_path.wstring()));
  EXPECT_TRUE(log.contains(L"Failed to open status file"));
  EXPECT_TRUE(log.contains(L"Load status from file " + status_path.wstring() + L".backup"));
  EXPECT_EQ(job->note, "from backup");
  EXPECT_EQ(job->get_state(), 0);  // no "state": 0
  auto list = job->get_messages();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].merge_time, list[0].time);
  EXPECT_EQ(list[0].uptime, 0u);
  EXPECT_TRUE(list[0].display);

  // Neither file: the text extracted by the earlier load is read.
  fs::remove(status_path);
  fs::remove(status_path.string() + ".backup");
  auto other = make_job();
  ASSERT_TRUE(other->load_job_status(status_path.wstring()));
  EXPECT_EQ(other->note, "from backup");

  // Nothing at all: false.
  fs::remove(status_path.string() + ".tmp");
  auto third = make_job();
  EXPECT_FALSE(third->load_job_status(status_path.wstring()));
}

}  // namespace
