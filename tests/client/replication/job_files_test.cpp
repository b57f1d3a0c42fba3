// The job's configuration and status files: what they hold, how they read
// back (also from a second process and after kill -9 during saves), and the
// job's lifecycle around them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tessel/common/json_parser.hpp"
#include <future>
#include <random>

#include "client/replication/job_files.hpp"
#include "platform/clock.hpp"
#include "replication_fixture.hpp"
#include "tessel/common/archive.hpp"
#include "tessel/windows/registry.hpp"

namespace client::replication::test {
namespace {

namespace pt = boost::property_tree;

std::string entry_text(const fs::path& archive, const std::string& entry) {
  std::string text;
  EXPECT_TRUE(read_archive(archive, entry, archive.string() + ".x", text)) << archive;
  return text;
}

struct job_files_test : ::testing::Test {
  program_folder program;
  owner me;
  std::shared_ptr<client_job> make(cloud::quill::create_client_job r = request("/repo", 4, true)) {
    auto j = create_replication_job(me, job_guid, r);
    return std::dynamic_pointer_cast<client_job>(j);
  }
  // A job with two disks of progress, blocks and messages.
  std::shared_ptr<client_job> filled() {
    auto job = make();
    job->system_disks = {"disk-0", "disk-1"};
    job->boot = "disk-0";
    job->guest_os = 7;
    job->state = job_state_error | std::uint32_t{cloud::quill::job_state::job_state_replicating};
    for (int d = 0; d < 2; ++d) {
      auto p = std::make_shared<client_job_progress>();
      p->size = 1000 + d;
      p->backup = 900;
      p->progress = 300;
      p->offset = 200;
      p->deduplication = 5;
      p->uri = "{\"start\":\"0\"}";
      p->out = "out" + std::to_string(d);
      p->base = "base";
      p->parent = "";
      p->closed = d == 1;
      p->completeds.push_back(std::make_shared<replication_block>(400, 100, 500));
      p->completeds.push_back(std::make_shared<replication_block>(600, 50, 700));
      auto c = std::make_shared<replication_block>(0, 200, 0);
      c->__set_checksum("0123456789abcdef0123456789abcdef");
      p->checksums.push_back(c);
      job->progress["disk-" + std::to_string(d)] = p;
    }
    common::record_format m("Disk %1% read completed, data size is %2%.");
    m % "0" % 1024;
    auto h = std::make_shared<history_record>();
    h->time = to_ptime(platform::current_clock().utc_now());
    h->desc = m.str();
    h->fmt = m.get_text();
    h->args = m.get_arguments();
    h->logs = "a\nb\n";
    job->messages.push_back(h);
    return job;
  }
};

void expect_same(client_job& a, client_job& b) {
  EXPECT_EQ(a.state.load(), b.state.load());
  EXPECT_EQ(a.system_disks, b.system_disks);
  EXPECT_EQ(a.boot, b.boot);
  EXPECT_EQ(a.guest_os, b.guest_os);
  EXPECT_EQ(a.created_time, b.created_time);
  ASSERT_EQ(a.progress.size(), b.progress.size());
  for (const auto& [key, p] : a.progress) {
    auto& q = *b.progress.at(key);
    EXPECT_EQ(std::tie(p->size, p->backup, p->progress, p->offset, p->deduplication, p->uri, p->out, p->base, p->closed),
              std::tie(q.size, q.backup, q.progress, q.offset, q.deduplication, q.uri, q.out, q.base, q.closed));
    ASSERT_EQ(p->completeds.size(), q.completeds.size());
    for (std::size_t i = 0; i < q.completeds.size(); ++i)
      EXPECT_EQ(std::tie(p->completeds[i]->start, p->completeds[i]->length, p->completeds[i]->offset),
                std::tie(q.completeds[i]->start, q.completeds[i]->length, q.completeds[i]->offset));
    ASSERT_EQ(q.checksums.size(), 1u);
    EXPECT_EQ(q.checksums[0]->checksum, p->checksums[0]->checksum);
  }
  ASSERT_EQ(a.messages.size(), b.messages.size());
  for (std::size_t i = 0; i < a.messages.size(); ++i) {
    EXPECT_EQ(a.messages[i]->time, b.messages[i]->time);
    EXPECT_EQ(a.messages[i]->desc, b.messages[i]->desc);
    EXPECT_EQ(a.messages[i]->args, b.messages[i]->args);
    EXPECT_EQ(a.messages[i]->logs, b.messages[i]->logs);
  }
}

TEST_F(job_files_test, status_reads_back_in_a_second_process_with_string_scalars_and_key_order) {
  auto job = filled();
  job->interrupted = true;
  job->save_status();
  const fs::path status(job->status_path);
  EXPECT_EQ(status.filename().string(), job_guid + ".src.status");
  const std::string text = entry_text(status, status.filename().string() + ".txt");
  pt::ptree tree;
  std::istringstream s(text);
  pt::read_json(s, tree);
  std::vector<std::string> keys;
  for (const auto& [k, v] : tree) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "interrupted", "canceled", "removing", "state", "created_time",
                                            "latest_update_time", "journals", "initial_journals", "boot",
                                            "system_disks", "guest_os", "progress", "messages"}));
  EXPECT_EQ(tree.get<std::string>("state"), std::to_string(static_cast<std::int32_t>(job->state.load())));
  EXPECT_LT(tree.get<std::int64_t>("state"), 0);
  EXPECT_NE(text.find("\"guest_os\": \"7\""), std::string::npos) << text;

  pid_t child = fork();
  if (child == 0) {
    auto back = std::dynamic_pointer_cast<client_job>(
        load_replication_job(me, job->config_path.empty() ? L"" : job->config_path, job->status_path));
    // No configuration was saved: the loader makes no job; read the status
    // into a fresh job of the same id instead.
    auto fresh = make();
    bool ok = fresh->load_status(job->status_path) && !fresh->interrupted;
    ::testing::Test::HasFailure();
    expect_same(*job, *fresh);
    _exit(ok && !::testing::Test::HasFailure() && !back ? 0 : 1);
  }
  int status_code = 0;
  waitpid(child, &status_code, 0);
  EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0);
}

TEST_F(job_files_test, empty_lists_times_and_missing_required_keys) {
  auto job = make();
  job->save_status();
  const fs::path status(job->status_path);
  const std::string text = entry_text(status, status.filename().string() + ".txt");
  EXPECT_NE(text.find("\"system_disks\": \"\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"progress\": \"\""), std::string::npos) << text;
  auto fresh = make();
  EXPECT_TRUE(fresh->load_status(job->status_path));
  EXPECT_TRUE(fresh->system_disks.empty());
  EXPECT_EQ(fresh->created_time, job->created_time);

  EXPECT_TRUE(parse_time("").is_not_a_date_time());
  EXPECT_TRUE(parse_time("not-a-date-time").is_not_a_date_time());
  EXPECT_EQ(time_text(parse_time("2026-Dec-17 22:43:46.000123")), "2026-Dec-17 22:43:46.000123");
  EXPECT_EQ(time_text(parse_time("2026-Dec-17 22:43:46")), "2026-Dec-17 22:43:46");
  EXPECT_ANY_THROW(parse_time("yesterday"));

  for (const char* missing : {"system_disks", "progress", "messages"}) {
    pt::ptree tree;
    std::istringstream s(text);
    pt::read_json(s, tree);
    tree.erase(missing);
    std::ostringstream o;
    pt::write_json(o, tree);
    ASSERT_TRUE(save_archive(status, status.filename().string() + ".txt", o.str()));
    auto other = make();
    EXPECT_FALSE(other->load_status(job->status_path)) << missing;
  }
}

TEST_F(job_files_test, a_damaged_status_loads_from_its_backup) {
  auto job = filled();
  job->save_status();
  job->boot = "disk-1";
  job->save_status();  // the first save is now the backup
  velmor_test::write_file(fs::path(job->status_path), "not a zip");
  auto fresh = make();
  EXPECT_TRUE(fresh->load_status(job->status_path));
  EXPECT_EQ(fresh->boot, "disk-0");
  fs::remove(fs::path(job->status_path));
  fs::remove(fs::path(job->status_path + L".backup"));
  EXPECT_FALSE(make()->load_status(job->status_path));
}

TEST_F(job_files_test, a_save_that_changes_nothing_leaves_the_status_file_alone) {
  auto job = filled();
  const fs::path status(job->status_path);
  auto inode = [&] {
    struct stat st {};
    return ::stat(status.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  job->save_status();
  job->boot = "disk-1";
  job->save_status();
  const auto written = inode();
  ASSERT_NE(written, 0u);
  const std::string kept = velmor_test::read_file(status);
  const fs::path backup(job->status_path + L".backup");
  const std::string backup_kept = velmor_test::read_file(backup);
  job->save_status();
  job->save_status();
  EXPECT_EQ(inode(), written);
  EXPECT_EQ(velmor_test::read_file(status), kept);
  // The backup is still the save before: unchanged saves rotate nothing.
  EXPECT_EQ(velmor_test::read_file(backup), backup_kept);

  // A file that went away, or that another writer replaced, is written again.
  fs::remove(status);
  job->save_status();
  ASSERT_TRUE(fs::exists(status));
  ASSERT_TRUE(save_archive(status, status.filename().string() + ".txt", "{}"));
  job->save_status();
  auto fresh = make();
  ASSERT_TRUE(fresh->load_status(job->status_path));
  EXPECT_EQ(fresh->boot, "disk-1");
  // A change is written as before.
  job->boot = "disk-2";
  job->save_status();
  EXPECT_NE(velmor_test::read_file(status), kept);
  auto changed = make();
  ASSERT_TRUE(changed->load_status(job->status_path));
  EXPECT_EQ(changed->boot, "disk-2");
}

TEST_F(job_files_test, kill_9_during_saves_leaves_a_loadable_status_or_backup) {
  auto job = filled();
  job->save_status();
  std::mt19937 rng(5);
  for (int round = 0; round < 12; ++round) {
    pid_t child = fork();
    if (child == 0) {
      for (int i = 0;; ++i) {
        job->progress["disk-0"]->offset = static_cast<std::uint64_t>(i);
        job->save_status();
      }
    }
    ::usleep(2000 + rng() % 30000);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto fresh = make();
    ASSERT_TRUE(fresh->load_status(job->status_path)) << "round " << round;
    EXPECT_EQ(fresh->progress.size(), 2u);
  }
}

TEST_F(job_files_test, configuration_keeps_credentials_protected_and_belongs_to_its_machine) {
  auto r = request("/repo", 4, true);
  cloud::quill::connection webdav;
  webdav.id = "w";
  webdav.type = cloud::quill::folder_type::WEBDAV;
  webdav.detail.remote.username = "alice";
  webdav.detail.remote.password = std::string("s3cret-pass");
  cloud::quill::connection other;
  other.id = "o";
  other.type = cloud::quill::folder_type::LOCAL_FOLDER;
  other.detail.remote.username = "bob";
  other.detail.remote.password = std::string("hidden");
  r.connections = {webdav, other};
  auto job = make(r);
  job->save_config();
  const std::string raw = entry_text(fs::path(job->config_path), ".txt");
  for (const char* secret : {"alice", "s3cret-pass", "bob", "hidden"})
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  EXPECT_EQ(fs::status(fs::path(job->config_path)).permissions() & fs::perms::others_read, fs::perms::none);

  std::string id, machine;
  auto back = client_job_base::load_config(job->config_path, id, machine);
  EXPECT_EQ(id, job_guid);
  EXPECT_EQ(machine, "machine-1");
  ASSERT_EQ(back.connections.size(), 2u);
  EXPECT_EQ(back.connections[0].detail.remote.username, "alice");
  EXPECT_EQ(std::string(back.connections[0].detail.remote.password), "s3cret-pass");
  EXPECT_EQ(back.connections[1].detail.remote.username, "");

  auto loaded = load_replication_job(me, job->config_path, job->status_path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->job_id, job_guid);

  // Plain JSON instead of an archive reads as well.
  const fs::path plain = program.dir.path() / "plain.src";
  velmor_test::write_file(plain, raw);
  EXPECT_EQ(client_job_base::load_config(plain.wstring(), id, machine).type, 1);

  owner stranger;
  stranger.machine = "machine-2";
  EXPECT_FALSE(load_replication_job(stranger, job->config_path, job->status_path));
  EXPECT_FALSE(fs::exists(fs::path(job->config_path)));
}

TEST_F(job_files_test, lifecycle_flags_and_removal) {
  auto job = filled();
  job->save_config();
  job->save_status();
  job->save_status();
  job->state = cloud::quill::job_state::job_state_finished;
  job->interrupt();
  EXPECT_FALSE(job->interrupted);
  job->state = cloud::quill::job_state::job_state_replicating;
  job->cancel();
  EXPECT_TRUE(job->is_canceled());
  job->clear_cancel();
  EXPECT_FALSE(job->is_canceled());
  job->interrupt();
  EXPECT_TRUE(job->is_canceled());

  // Held by another thread: nothing is deleted.
  {
    std::promise<void> held, done;
    std::thread other([&] {
      std::lock_guard<boost::recursive_mutex> g(job->run_lock);
      held.set_value();
      done.get_future().wait();
    });
    held.get_future().wait();
    job->remove();
    EXPECT_TRUE(fs::exists(fs::path(job->config_path)));
    done.set_value();
    other.join();
  }
  // Held by this thread (recursive): deleted.
  std::lock_guard<boost::recursive_mutex> g(job->run_lock);
  job->remove();
  for (const auto& p : {job->config_path, job->status_path, job->status_path + L".backup"})
    EXPECT_FALSE(fs::exists(fs::path(p)));
  EXPECT_TRUE(job->removing);

  EXPECT_FALSE(create_replication_job(me, job_guid, [] {
    auto r = request("/repo", 1, false);
    r.type = cloud::quill::job_type::type(2);
    return r;
  }()));
}

TEST_F(job_files_test, messages_are_deduplicated_trimmed_and_carry_log_lines) {
  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  auto job = make();
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      clock.wait_for_blocked(1, std::chrono::milliseconds(20));
      clock.advance(std::chrono::seconds(1));
    }
  });
  auto say = [&](int level, const char* text, const std::string& arg) {
    common::record_format m(text);
    m % arg;
    job->add_message(level, m);
  };
  say(1, "Failed to upload data from disk %1%.", "0");
  say(1, "Failed to upload data from disk %1%.", "0");
  EXPECT_EQ(job->messages.size(), 1u);
  say(0, "Reading data from disk %1%.", "0");
  say(1, "Failed to upload data from disk %1%.", "0");
  EXPECT_EQ(job->messages.size(), 3u);
  const char* corrupt = "Volume %1% appears corrupted or contains inconsistent data.";
  say(0, corrupt, "C:");
  say(0, "Reading data from disk %1%.", "1");
  say(0, corrupt, "C:");
  EXPECT_EQ(job->messages.size(), 5u);
  say(0, "%1%", "");
  EXPECT_EQ(job->messages.size(), 5u);
  for (int i = 0; i < 60; ++i) say(0, "Message %1%.", std::to_string(i));
  EXPECT_EQ(job->messages.size(), 50u);
  EXPECT_EQ(job->messages.front()->desc, "Message 10.");
  job->wait_until_messages_shown();
  // Detail since a time after every message: no histories.
  auto detail = job->get_client_job_detail(to_ptime(clock.utc_now()) + boost::posix_time::hours(1));
  EXPECT_TRUE(detail.histories.empty());
  EXPECT_EQ(job->get_client_job_detail(boost::posix_time::ptime()).histories.size(), 50u);
  stop = true;
  ticker.join();
}

// Messages stay a second apart without holding back the thread that says
// them (the disk's workers start right after "Reading data from disk"): a
// message within the second of the last one is stamped a second after it
// and shown from then on, and the pass ends only once its last message is
// shown. The fake clock moves only where the test moves it.
TEST_F(job_files_test, messages_keep_a_second_apart_without_holding_back_the_work_after_them) {
  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  auto job = make();
  auto returns_without_the_clock = [&](std::future<void> f) {
    if (f.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
    while (f.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) clock.advance(std::chrono::seconds(1));
    return false;
  };
  auto say = [&](const std::string& arg) {
    return returns_without_the_clock(std::async(std::launch::async, [&job, arg] {
      common::record_format m("Reading data from disk %1%.");
      m % arg;
      job->add_message(0, m);
    }));
  };
  auto shown = [&](const boost::posix_time::ptime& since = boost::posix_time::ptime()) {
    std::string got;
    for (const auto& h : job->get_client_job_detail(since).histories) got += h.description.substr(23, 1);
    return got;
  };
  auto time_of = [&](std::size_t n) { return job->messages.at(n)->time; };
  const auto second = boost::posix_time::seconds(1);

  EXPECT_TRUE(say("0"));
  clock.advance(std::chrono::milliseconds(300));
  const auto reader_mark = to_ptime(clock.utc_now());
  EXPECT_TRUE(say("1")) << "a message within the second waited";
  EXPECT_TRUE(say("2")) << "a message after one still held back waited";
  EXPECT_EQ(time_of(1) - time_of(0), second);
  EXPECT_EQ(time_of(2) - time_of(1), second);
  EXPECT_EQ(shown(), "0");
  EXPECT_EQ(shown(reader_mark), "");
  clock.advance(std::chrono::milliseconds(699));
  EXPECT_EQ(shown(), "0");
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(shown(), "01");
  // A reader that asked before it was shown still gets it.
  EXPECT_EQ(shown(reader_mark), "1");
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(shown(), "01");
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(shown(), "012");

  // The pass's end waits for its last message's second.
  EXPECT_TRUE(say("3"));
  auto end = std::async(std::launch::async, [&job] { job->wait_until_messages_shown(); });
  ASSERT_TRUE(clock.wait_for_blocked(1));
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(end.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(returns_without_the_clock(std::move(end)));
  EXPECT_EQ(shown(), "0123");

  // After more than a second of work: stamped now, shown at once.
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_TRUE(say("4"));
  EXPECT_EQ(time_of(4), to_ptime(clock.utc_now()));
  EXPECT_EQ(shown(), "01234");
  // A clock set back: a whole second from now.
  clock.set_utc(clock.utc_now() - std::chrono::seconds(10));
  EXPECT_TRUE(say("5"));
  EXPECT_EQ(time_of(5), to_ptime(clock.utc_now()) + second);
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(shown(), "01234");
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(shown(), "012345");

  // Threads at once: still a second apart, in the order they were said.
  clock.advance(std::chrono::seconds(5));
  std::vector<std::future<void>> many;
  for (int i = 6; i < 10; ++i)
    many.push_back(std::async(std::launch::async, [&job, i] {
      common::record_format m("Reading data from disk %1%.");
      m % std::to_string(i);
      job->add_message(0, m);
    }));
  for (auto& f : many) EXPECT_TRUE(returns_without_the_clock(std::move(f)));
  ASSERT_EQ(job->messages.size(), 10u);
  for (std::size_t n = 7; n < 10; ++n) EXPECT_EQ(time_of(n) - time_of(n - 1), second) << n;
  // Three seconds ahead of the clock is as far as a burst gets: the next one
  // waits until it would be no further ahead.
  const auto before_wait = clock.tick_ms();
  EXPECT_FALSE(say("x")) << "a burst ran more than three seconds ahead of the clock";
  EXPECT_EQ(clock.tick_ms() - before_wait, 1000u);
  EXPECT_EQ(job->messages.back()->time - time_of(9), second);
  EXPECT_EQ(shown().size(), 8u);
  clock.advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(shown().size(), 10u);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(shown().size(), 11u);

  // The wall clock a little behind the tick count (the two are read apart):
  // a message is shown once the wall clock has reached its stamp, so no
  // detail carries one stamped after its own time, which the next reader
  // asks from.
  clock.advance(std::chrono::seconds(5));
  EXPECT_TRUE(say("y"));
  EXPECT_TRUE(say("z"));
  clock.set_utc(clock.utc_now() - std::chrono::milliseconds(1));
  clock.advance(std::chrono::milliseconds(1000));
  auto detail = job->get_client_job_detail(boost::posix_time::ptime());
  for (const auto& h : detail.histories)
    EXPECT_LE(parse_time(h.time), parse_time(detail.updated_time)) << h.description;
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(shown().back(), 'z');
  EXPECT_EQ(job->messages.back()->time - job->messages.at(job->messages.size() - 2)->time, second);
}

// A reader that asks for the messages since the time of the detail it read
// last (as the server's watch and the job's own reports do) gets every
// message once, in the order said, with the stamp it keeps, while four
// threads say messages in bursts. The clock moves a second whenever a
// thread waits on it.
TEST_F(job_files_test, a_reader_asking_since_its_last_detail_gets_every_message_once_in_order) {
  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  auto job = make();
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      if (clock.wait_for_blocked(1, std::chrono::milliseconds(20))) clock.advance(std::chrono::seconds(1));
    }
  });
  std::vector<std::pair<std::string, std::string>> seen;  // description, time
  boost::posix_time::ptime since;
  auto read = [&] {
    const auto d = job->get_client_job_detail(since);
    // From just before: on a clock that stands still, a message said right
    // after a read has that read's very time. Read twice, it is merged once
    // by its time and text, as the server does.
    since = parse_time(d.updated_time) - boost::posix_time::microseconds(1);
    for (const auto& h : d.histories) {
      std::pair<std::string, std::string> got(h.description, h.time);
      if (std::find(seen.begin(), seen.end(), got) == seen.end()) seen.push_back(got);
    }
  };
  std::atomic<bool> said{false};
  std::thread reader([&] {
    while (!said) {
      read();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The pass's first message, before its workers start.
  {
    common::record_format first("Calculating replication size of disk %1%.");
    first % "0";
    job->add_message(0, first);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&job, t] {
      for (int i = 0; i < 6; ++i) {
        common::record_format m("Reading data from disk %1%.");
        m % (std::to_string(t) + "." + std::to_string(i));
        job->add_message(0, m);
      }
    });
  for (auto& t : threads) t.join();
  job->wait_until_messages_shown();
  said = true;
  reader.join();
  read();
  stop = true;
  ticker.join();

  ASSERT_EQ(job->messages.size(), 25u);
  ASSERT_EQ(seen.size(), 25u) << "a message was missed, or read again with another stamp";
  for (std::size_t n = 0; n < seen.size(); ++n) {
    EXPECT_EQ(seen[n].first, job->messages[n]->desc) << n;
    EXPECT_EQ(seen[n].second, time_text(job->messages[n]->time)) << n;
    if (n > 0) {
      EXPECT_GE(job->messages[n]->time - job->messages[n - 1]->time, boost::posix_time::seconds(1)) << n;
    }
  }
}

// A pass that has ended shows the messages it still holds back at once: its
// end does not wait out their seconds. A reader asking from the detail's time
// gets none of them twice, and the next pass's first message comes after
// them, to that reader too.
TEST_F(job_files_test, a_pass_end_shows_its_held_messages_at_once_and_the_next_come_after_them) {
  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  auto job = make();
  auto say = [&](const std::string& arg) {
    common::record_format m("Reading data from disk %1%.");
    m % arg;
    job->add_message(0, m);
  };
  boost::posix_time::ptime since;
  std::vector<std::string> seen;
  auto read = [&] {
    const auto d = job->get_client_job_detail(since);
    for (const auto& h : d.histories) {
      EXPECT_LE(parse_time(h.time), parse_time(d.updated_time)) << h.description;
      seen.push_back(h.description.substr(23, 1));
    }
    since = parse_time(d.updated_time);
  };
  for (auto n : {"0", "1", "2", "3"}) say(n);
  read();
  EXPECT_EQ(seen, std::vector<std::string>({"0"}));
  // The end, a moment later: the three held ones are readable without the
  // clock moving, with their stamps a second apart.
  auto end = std::async(std::launch::async, [&job] { job->show_held_messages(); });
  ASSERT_EQ(end.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the end waited on the clock";
  read();
  EXPECT_EQ(seen, std::vector<std::string>({"0", "1", "2", "3"}));
  EXPECT_EQ(job->messages.at(3)->time - job->messages.at(0)->time, boost::posix_time::seconds(3));
  read();
  EXPECT_EQ(seen.size(), 4u) << "a message was read twice";

  // The next pass, half a second on: a second after the last stamp, and
  // held back until the wall clock is there.
  clock.advance(std::chrono::milliseconds(500));
  say("4");
  EXPECT_EQ(job->messages.at(4)->time - job->messages.at(3)->time, boost::posix_time::seconds(1));
  read();
  EXPECT_EQ(seen.size(), 4u);
  clock.advance(std::chrono::milliseconds(3499));
  read();
  EXPECT_EQ(seen.size(), 4u);
  clock.advance(std::chrono::milliseconds(1));
  read();
  EXPECT_EQ(seen, std::vector<std::string>({"0", "1", "2", "3", "4"}));
}

// A continuous job's progress lines stay off the console; its errors, and
// every line of other jobs, are shown.
TEST_F(job_files_test, a_continuous_job_shows_only_its_errors) {
  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      clock.wait_for_blocked(1, std::chrono::milliseconds(20));
      clock.advance(std::chrono::seconds(1));
    }
  });
  for (const char* kind : {"cdr", "vss_disabled", ""}) {
    SCOPED_TRACE(kind);
    auto r = request("/repo", 4, true);
    if (*kind) r.snapshots = {snapshot_record("s", kind, kind)};
    auto job = make(r);
    common::record_format info("Reading data from disk %1%."), error("Failed to upload data from disk %1%.");
    info % "0";
    error % "0";
    job->add_message(0, info);
    job->add_message(1, error);
    ASSERT_EQ(job->messages.size(), 2u);
    EXPECT_EQ(job->messages[0]->display, std::string(kind) != "cdr");
    EXPECT_TRUE(job->messages[1]->display);
    job->wait_until_messages_shown();
    auto detail = job->get_client_job_detail(boost::posix_time::ptime());
    ASSERT_EQ(detail.histories.size(), 2u);
    EXPECT_EQ(detail.histories[0].is_display, std::string(kind) != "cdr");
  }
  stop = true;
  ticker.join();
}

TEST_F(job_files_test, https_port_and_drive_roots) {
  EXPECT_EQ(get_https_port(false), 443);
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"MgmtAddr"] = std::wstring(L"console.example:8443");
  }
  EXPECT_EQ(get_https_port(false), 443);
  EXPECT_EQ(get_https_port(true), 8443);
  for (auto [text, port] : std::vector<std::pair<std::wstring, int>>{
           {L"console.example", 443}, {L"[fd00::1]:9443", 9443}, {L"fd00::1", 443}, {L"[fd00::1]", 443}}) {
    tessel::windows::registry key;
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"MgmtAddr"] = text;
    EXPECT_EQ(get_https_port(true), port) << platform::wide_to_utf8(text);
  }
  for (auto [path, root] : std::vector<std::pair<std::wstring, bool>>{
           {L"C:", true}, {L"c:\\", true}, {L"C:\\x", false}, {L"1:", false}, {L"C", false}, {L"C:\\\\", false}})
    EXPECT_EQ(is_drive_root(path), root) << platform::wide_to_utf8(path);
}

TEST_F(job_files_test, finished_detail_carries_checksums_and_the_journal_text) {
  auto job = filled();
  auto d = job->get_client_job_detail(boost::posix_time::ptime());
  EXPECT_TRUE(d.journal.empty());
  EXPECT_TRUE(d.progress.at("disk-0").checksum_blocks.empty());
  EXPECT_TRUE(d.is_error);
  job->state = cloud::quill::job_state::job_state_finished;
  d = job->get_client_job_detail(boost::posix_time::ptime());
  EXPECT_FALSE(d.is_error);
  EXPECT_EQ(d.progress.at("disk-0").checksum_blocks.size(), 1u);
  EXPECT_EQ(d.progress.at("disk-0").completed_blocks.size(), 2u);
  ASSERT_FALSE(d.journal.empty());
  EXPECT_EQ(d.journal.size() % 4, 0u);
}

}  // namespace
}  // namespace client::replication::test

namespace client::replication::test {
namespace {

TEST(replication_job_kind, enters_type_1_and_the_src_files_in_the_job_table) {
  owner me;
  ::client::job_kinds::clear();
  register_replication_job_kind([&me](::client::client_service_handler&) -> job_owner& { return me; });
  auto kind = ::client::job_kinds::find_file_kind(".src");
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->placement, ::client::job_placement::replication);
  ::client::job_kinds::clear();
}

}  // namespace
}  // namespace client::replication::test
