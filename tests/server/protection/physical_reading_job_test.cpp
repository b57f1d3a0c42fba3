// The physical protection job: its status file, triggers, the merge of the
// client's reports, the supervision of the client job and a whole pass
// against a scripted source.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>

#include "tessel/common/json_parser.hpp"
#include <fstream>

#include "direct_writer.hpp"
#include "common/disk/disk_uri.hpp"
#include "idl/t_serialize_transport.hpp"
#include "fake_time.hpp"
#include "intake_fixture.hpp"
#include "job_test_support.hpp"
#include "scripted_source.hpp"
#include "server/jobs/job_files.hpp"
#include "platform/utf.hpp"
#include "server/jobs/job_records.hpp"
#include "server/jobs/time_text.hpp"
#include "server/protection/job_states.hpp"
#include "server/protection/physical_reading_job.hpp"
#include "tessel/windows/file_lock.hpp"
#include "tessel/windows/registry.hpp"

namespace {

using namespace jobs_test;
using namespace protection_test;
namespace pt = boost::property_tree;
namespace fs = std::filesystem;
using boost::posix_time::seconds;

const char* const job_id = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

std::string identity(const std::string& serial, std::uint64_t length = 0) {
  disk::disk_uri u;
  u.serial_number = serial;
  u.friendly_name = "disk " + serial;
  u.length = length;
  return u.to_string();
}

// The job's protected parts, for the tests.
class probe : public server::physical_reading_job {
 public:
  using physical_reading_job::physical_reading_job;
  using physical_reading_job::_execute;
  using physical_reading_job::client_job;
  using physical_reading_job::client_time_diff;
  using physical_reading_job::client_update_time;
  using physical_reading_job::continuous_data_replication;
  using physical_reading_job::enable_cdr_trigger;
  using physical_reading_job::progress;
  using physical_reading_job::cdp;
  using physical_reading_job::remove_client_job;
  using physical_reading_job::remove_snapshots;
  using physical_reading_job::settle_previous_pass;
  using physical_reading_job::snapshots;
  using physical_reading_job::start_protection;
  using physical_reading_job::finish_pass;
  using physical_reading_job::initial_journals;
  using physical_reading_job::cdr_journals;
  using physical_reading_job::previous_journals;
  using reading_job::snapshot_id;
  using reading_job::checksums_file;
  using physical_reading_job::os_name;
  using physical_reading_job::excluded_paths;
  using physical_reading_job::resync_paths;
  using physical_reading_job::priority_source_addr;
  using reading_job::waiting_checksum_result;
  using server_job::will_be_resumed;
  using server_job::pending_rerun;
  using server_job::checked_cloud_snapshot;
  using reading_job::source_ready;
  using server_job::canceled;
  using server_job::initialized;
  using server_job::interrupted;
  using server_job::state;
  void run() { execute(); }
  void attach(std::shared_ptr<server::management_link> l) { set_management_link(std::move(l)); }
};

// The server, with a writing job of the job's id when the test gives one.
class server_owner : public fake_owner {
 public:
  std::shared_ptr<server::server_job> get_writing_job_ptr(const std::string&) override { return writer; }
  std::shared_ptr<server::server_job> writer;
};

using protection_test::direct_writer;

class physical_job : public ::testing::Test {
 protected:
  void SetUp() override { fresh_source(); }
  // A new source machine with the job's one disk.
  void fresh_source() {
    source = std::make_shared<source_state>();
    quill::disk_info a;
    a.uri = identity("SER-AAAA-01");
    a.size = 1 << 20;
    a.name = "disk 0";
    source->disks.insert(a);
  }

  std::shared_ptr<probe> make_job(quill::job_type::type type = quill::job_type::physical_reading_job) {
    auto d = detail_of(type);
    auto j = std::make_shared<probe>(&owner, job_id, d);
    quill::reading_job_create_detail k;
    k.addr = {"127.0.0.1"};
    k.server = {"127.0.0.1"};
    k.disks["0"] = identity("SER-AAAA-01");
    k.__set_client_status_update_interval(15);
    j->set_kind_detail(k);
    owner.console->reading_detail = k;
    j->set_client_job_op_maker(maker_for(source));
    j->attach(owner.get_management_link("k", "", d));
    return j;
  }

  // Runs a pass and interrupts it once its client job exists.
  void run_until_client_job(probe& j) {
    std::thread stopper([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!j.get_client_job().empty()) {
          j.interrupt();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    j.run();
    stopper.join();
  }

  // Runs a verified pass whose target answers its request with the bytes
  // given, and whose client then finishes; the request's name. The job reads
  // a result once it holds the result's lock, so the target writes the
  // result holding that lock, as a real target does: the job never reads a
  // half-written one.
  // The source's changed areas: one sum of disk 0's first 16 bytes.
  void one_changed_area() {
    quill::data_checksum c;
    c.start = 0;
    c.length = 16;
    c.checksum = "abc";
    source->changed_areas.checksums["0"] = {c};
  }
  // A job that verifies its pass against the target's sums, with the
  // repository as its target folder.
  auto make_verified_job(const velmor_test::temp_dir& repo) {
    auto j = make_job();
    auto k = j->get_reading_detail();
    k.checksum_verify = true;
    k.checksum_block_size = 2;
    k.connections.conn.type = quill::folder_type::LOCAL_FOLDER;
    k.connections.conn.detail.local.path = repo.path().string();
    j->set_kind_detail(k);
    owner.console->reading_detail = k;
    ::setenv("DAVROOT", repo.path().string().c_str(), 1);
    return j;
  }
  // An offline job of the same id with the creation record given.
  std::shared_ptr<server::offline_reading_job> make_offline(const quill::reading_job_create_detail& k) {
    server::register_protection_kinds();
    auto made = std::dynamic_pointer_cast<server::offline_reading_job>(
        server::server_job::create(&owner, job_id, detail_of(quill::job_type::offline_reading_job)));
    EXPECT_TRUE(made);
    if (!made) return made;
    made->set_kind_detail(k);
    owner.console->reading_detail = k;
    made->set_client_job_op_maker(maker_for(source));
    return made;
  }
  // With `offline`, the pass is an offline job's: its pass record, and so
  // its request, is named by the job id.
  // The job is left in `made` when given.
  std::string run_verified_pass(const velmor_test::temp_dir& repo, const std::string& answer, bool offline = false,
                                std::shared_ptr<server::physical_reading_job>* made = nullptr) {
    std::shared_ptr<server::physical_reading_job> j = make_verified_job(repo);
    if (offline) j = make_offline(j->get_reading_detail());
    if (made) *made = j;
    std::string request = std::string(job_id) + (offline ? std::string(job_id) : source->next_set_id) + ".chk";
    std::thread target([&] {
      for (int i = 0; i < 4000; ++i) {
        if (std::filesystem::exists(repo.path() / request)) {
          const auto result = repo.path() / (request + ".result");
          tessel::windows::file_lock_ex held(platform::utf8_to_wide(result.string()), "target");
          EXPECT_TRUE(held.lock());
          std::ofstream(result, std::ios::binary) << answer;
          held.unlock();
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      for (int i = 0; i < 4000; ++i) {
        {
          std::lock_guard g(source->m);
          if (source->job_exists) {
            source->detail.state = quill::job_state::job_state_finished;
            break;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    j->execute();
    target.join();
    ::unsetenv("DAVROOT");
    return request;
  }

  pt::ptree status_tree(probe& j) {
    std::filesystem::path path(j.get_status_path());
    auto text = server::job_files::extract_entry(path, path.filename().string() + ".txt", path.string() + ".tmp");
    EXPECT_TRUE(text);
    return text ? server::job_files::from_json(*text) : pt::ptree();
  }

  velmor_test::fake_time clock{"2024-04-10 09:00:00"};
  clock_pump pump{clock.clock};
  program_folder folder;
  server_owner owner;
  std::shared_ptr<source_state> source;
};

quill::client_job_detail report(const std::string& uri, std::int64_t offset, std::int64_t progress) {
  quill::client_job_detail d;
  d.updated_time = "2024-Apr-10 09:00:05";
  quill::client_progress p;
  p.size = 1 << 20;
  p.offset = offset;
  p.progress = progress;
  p.backup_size = 4096;
  quill::data_range r;
  r.start = 0;
  r.length = offset;
  p.completed_blocks = {r};
  d.progress[uri] = p;
  return d;
}

// A client that pushes the detail of its finished pass is looked at once:
// the watch does not wait out the rest of its interval (an hour here, so
// that a wait left to run out stands far apart from the seconds the clock
// moves on while a loaded machine keeps the job's threads from running).
TEST_F(physical_job, a_pushed_finished_pass_ends_the_watch_wait_at_once) {
  auto j = make_job();
  {
    auto k = owner.console->reading_detail;
    k.__set_client_status_update_interval(3600);
    j->set_kind_detail(k);
    owner.console->reading_detail = k;
  }
  std::atomic<bool> done{false};
  boost::posix_time::ptime pushed, seen;
  std::thread client([&] {
    // The watch waits on the clock in its first interval of phase C.
    for (int i = 0; i < 4000 && !done; ++i) {
      if (j->get_state() == server::job_states::st_replicating && clock.clock.blocked() > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    quill::client_job_detail d;
    {
      std::lock_guard g(source->m);
      source->detail.state = quill::job_state::job_state_finished;
      d = source->detail;
    }
    pushed = tessel::universal_time_now();
    j->update_client_job_detail(d);
    for (int i = 0; i < 400000 && !done; ++i) {
      if (j->get_state() & server::job_states::st_replicated) {
        seen = tessel::universal_time_now();
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  j->run();
  done = true;
  client.join();
  ASSERT_FALSE(seen.is_not_a_date_time()) << "the pass was not seen replicated";
  EXPECT_LT(seen - pushed, boost::posix_time::minutes(30)) << "the watch waited out its interval";
}

TEST_F(physical_job, status_file_round_trips_as_text_leaves_in_order) {
  auto j = make_job();
  {
    auto p = std::make_shared<server::physical_reading_progress>();
    p->uri = identity("SER-AAAA-01");
    p->out = "0_set";
    p->base = "0";
    p->backup = server::physical_reading_progress::not_reported;
    p->offset = 8192;
    quill::data_range r;
    r.start = 1;
    r.length = 2;
    r.offset = 3;
    r.__set_checksum("abc");
    p->checksums = {r};
    p->completeds = {r};
    j->progress["0"] = p;
    quill::snapshot s;
    s.snapshot_set_id = "6a1d2f7e-0b3c-4d5e-8f90-123456789abc";
    s.snapshots_count = 2;
    j->snapshots = {s};
    j->client_time_diff = -boost::posix_time::minutes(3);
    j->client_update_time = velmor_test::at("2024-04-10 08:00:00");
  }
  ASSERT_TRUE(j->save_kind_status());
  auto t = status_tree(*j);
  const auto& disk = t.get_child("progress").front().second;
  EXPECT_EQ(disk.get<std::string>("backup"), "18446744073709551615");
  EXPECT_EQ(disk.get<std::string>("offset"), "8192");
  EXPECT_EQ(t.get<std::string>("source_ready"), "false");
  EXPECT_EQ(t.get<std::string>("client_time_diff"), "-00:03:00");
  EXPECT_EQ(t.get<std::string>("client_update_time"), "2024-Apr-10 08:00:00");
  std::vector<std::string> keys;
  for (const auto& kv : t) keys.push_back(kv.first);
  EXPECT_LT(std::find(keys.begin(), keys.end(), "source_ready"), std::find(keys.begin(), keys.end(), "progress"));
  EXPECT_LT(std::find(keys.begin(), keys.end(), "progress"), std::find(keys.begin(), keys.end(), "os_name"));

  // A second object reads it back.
  auto k = make_job();
  ASSERT_TRUE(k->load_kind_status(j->get_status_path()));
  ASSERT_EQ(k->progress.count("0"), 1u);
  EXPECT_EQ(k->progress["0"]->backup, server::physical_reading_progress::not_reported);
  EXPECT_EQ(k->progress["0"]->offset, 8192u);
  ASSERT_EQ(k->progress["0"]->checksums.size(), 1u);
  EXPECT_EQ(k->progress["0"]->checksums[0].checksum, "abc");
  ASSERT_EQ(k->snapshots.size(), 1u);
  EXPECT_EQ(k->snapshots[0].snapshots_count, 2);
  EXPECT_EQ(k->client_time_diff, -boost::posix_time::minutes(3));
  EXPECT_EQ(k->client_update_time, velmor_test::at("2024-04-10 08:00:00"));
}

TEST_F(physical_job, a_console_asking_again_and_again_has_the_status_written_once) {
  auto j = make_job();
  const std::filesystem::path path(j->get_status_path());
  auto inode = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  ASSERT_TRUE(j->save_kind_status());
  const auto written = inode();
  ASSERT_NE(written, 0u);
  for (int i = 0; i < 3; ++i) {
    quill::job_detail detail;
    j->get_job_detail(detail, velmor_test::at("2009-02-23 15:30:00"));
    ASSERT_TRUE(j->save_kind_status());
  }
  EXPECT_EQ(inode(), written);
  // A change is written, and read back by a second object.
  j->os_name = "changed";
  ASSERT_TRUE(j->save_kind_status());
  EXPECT_NE(inode(), written);
  auto k = make_job();
  ASSERT_TRUE(k->load_kind_status(j->get_status_path()));
  EXPECT_EQ(k->os_name, "changed");
  // A file removed behind the job's back comes again with the next save.
  std::filesystem::remove(path);
  ASSERT_TRUE(j->save_kind_status());
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(physical_job, status_file_loading_defaults_and_failures) {
  auto j = make_job();
  ASSERT_TRUE(j->save_kind_status());
  auto base = status_tree(*j);
  auto write = [&](const pt::ptree& t) {
    std::filesystem::path path(j->get_status_path());
    ASSERT_TRUE(server::job_files::write_archive(path, path.filename().string() + ".txt",
                                                 server::job_files::to_json(t)));
  };
  struct edit {
    const char* what;
    std::function<void(pt::ptree&)> change;
    bool loads;
  };
  pt::ptree disk;
  disk.put("id", "0");
  disk.add_child("cdr", pt::ptree());
  disk.add_child("completeds", pt::ptree());
  std::vector<edit> table = {
      {"no checksums in a disk", [&](pt::ptree& t) { t.get_child("progress").push_back({"", disk}); }, true},
      {"no progress", [](pt::ptree& t) { t.erase("progress"); }, false},
      {"no snapshots", [](pt::ptree& t) { t.erase("snapshots"); }, false},
      {"no previous journals", [](pt::ptree& t) { t.erase("previous_journals"); }, false},
      {"bad snapshot text", [](pt::ptree& t) { t.get_child("snapshots").push_back({"", pt::ptree("{x")}); }, false},
      {"bad bool reads false", [](pt::ptree& t) { t.put("cdp", "maybe"); }, true},
      {"bad time", [](pt::ptree& t) { t.put("client_update_time", "soon"); }, false},
      {"empty duration", [](pt::ptree& t) { t.put("client_time_diff", ""); }, true},
  };
  for (const auto& e : table) {
    auto t = base;
    e.change(t);
    write(t);
    auto k = make_job();
    k->client_time_diff = seconds(7);
    bool loaded = false;
    try {
      loaded = k->load_kind_status(j->get_status_path());
    } catch (const std::exception&) {
      loaded = false;
    }
    EXPECT_EQ(loaded, e.loads) << e.what;
    if (e.loads && std::string(e.what) == "empty duration") {
      EXPECT_EQ(k->client_time_diff, seconds(7));
    }
    if (e.loads && std::string(e.what) == "no checksums in a disk") {
      ASSERT_EQ(k->progress.count("0"), 1u);
      EXPECT_TRUE(k->progress["0"]->checksums.empty());
    }
  }
}

TEST_F(physical_job, the_replication_trigger_follows_the_flag) {
  auto j = make_job();
  auto base = j->get_triggers().size();
  EXPECT_FALSE(j->enable_cdr_trigger);
  j->continuous_data_replication = true;
  auto list = j->get_triggers();
  ASSERT_EQ(list.size(), base + 1);
  EXPECT_TRUE(j->enable_cdr_trigger);
  auto cdr = std::dynamic_pointer_cast<tessel::interval_trigger>(list.back());
  ASSERT_TRUE(cdr);
  EXPECT_EQ(cdr->get_type_name(), L"continues_data_replication_trigger");
  EXPECT_EQ(cdr->get_interval(), seconds(15));
  EXPECT_EQ(cdr->get_priority(), -2);
  EXPECT_FALSE(j->is_cdr_run());
  j->set_current_trigger(cdr);
  EXPECT_TRUE(j->is_cdr_run());
  j->set_current_trigger(list.front());
  EXPECT_FALSE(j->is_cdr_run());
}

TEST_F(physical_job, a_merge_never_moves_progress_back_unless_the_machine_says_so) {
  auto j = make_job();
  std::string a = identity("SER-AAAA-01"), b = identity("SER-BBBB-02");
  for (auto [id, uri] : {std::pair{"0", a}, std::pair{"1", b}}) {
    auto p = std::make_shared<server::physical_reading_progress>();
    p->uri = uri;
    j->progress[id] = p;
  }
  auto d = report(a, 4096, 10);
  d.progress[b] = d.progress[a];
  d.system_disks = {a, b};
  d.boot_disk = b;
  j->merge_client_status(d);
  EXPECT_EQ(j->progress["0"]->offset, 4096u);
  EXPECT_EQ(j->progress["1"]->backup, 4096u);

  auto back = report(a, 1024, 5);
  back.progress[a].size = 2 << 20;
  back.progress[b] = report(b, 8192, 20).progress[b];
  j->merge_client_status(back);
  EXPECT_EQ(j->progress["0"]->offset, 4096u) << "a lower offset is not taken";
  EXPECT_EQ(j->progress["0"]->progress, 10u);
  EXPECT_EQ(j->progress["0"]->size, 2u << 20) << "the size is";
  EXPECT_EQ(j->progress["1"]->offset, 8192u) << "the other disk merges";

  tessel::windows::registry key(tessel::windows::registry::create);
  ASSERT_TRUE(key.open(L"Software\\Orvane"));
  key[L"AlwaysOverwrite"] = std::wstring(L"1");
  j->merge_client_status(back);
  EXPECT_EQ(j->progress["0"]->offset, 4096u) << "a text value counts as absent";
  key[L"AlwaysOverwrite"] = platform::DWORD{1};
  j->merge_client_status(back);
  EXPECT_EQ(j->progress["0"]->offset, 1024u);
  key[L"AlwaysOverwrite"].remove();  // later cases in this process merge as usual
}

TEST_F(physical_job, pushes_journals_and_the_resume_detail) {
  auto j = make_job();
  auto p = std::make_shared<server::physical_reading_progress>();
  p->uri = identity("SER-AAAA-01");
  p->backup = server::physical_reading_progress::not_reported;
  j->progress["0"] = p;
  EXPECT_TRUE(j->get_client_job_create_detail().progress.empty()) << "nothing to resume from";
  j->update_client_job_detail(report(p->uri, 4096, 7));
  auto c = j->get_client_job_create_detail();
  ASSERT_EQ(c.progress.count(p->uri), 1u);
  EXPECT_EQ(c.progress[p->uri].offset, 4096);
  EXPECT_EQ(c.progress[p->uri].size, 0) << "the size is not sent";

  j->update_client_job_processing_journal("init", "cdr");
  EXPECT_EQ(j->get_client_job_create_detail().initial_journals, "init");
  j->update_client_job_complete_journal("J1");
  c = j->get_client_job_create_detail();
  EXPECT_EQ(c.initial_journals, "");
  EXPECT_EQ(c.cdr_journals, "");
  EXPECT_EQ(c.previous_journals, "J1");

  j->canceled = true;
  EXPECT_THROW(j->update_client_job_detail(report(p->uri, 8192, 9)), quill::job_was_canceled);
  EXPECT_EQ(j->progress["0"]->offset, 8192u) << "merged before the refusal";
}

TEST_F(physical_job, supervision_polls_on_time_and_notices_silence) {
  auto j = make_job();
  scripted_op op(source);
  EXPECT_TRUE(j->watch_client_job(op)) << "no client job: nothing to watch";
  EXPECT_EQ(source->count("get_client_job_detail"), 0u);

  // A client job that pushed 30 s ago: no poll.
  j->client_job = job_id;
  source->job_exists = source->job_running = true;
  source->detail = report(identity("SER-AAAA-01"), 0, 0);
  j->update_client_job_detail(source->detail);
  clock.advance(seconds(30));
  auto polls = source->count("get_client_job_detail");
  EXPECT_FALSE(j->watch_client_job(op));
  EXPECT_EQ(source->count("get_client_job_detail"), polls);
  clock.advance(seconds(331));  // 361 s after the push: over 15 + 60
  source->detail_fails = true;
  EXPECT_FALSE(j->watch_client_job(op));
  EXPECT_EQ(source->count("get_client_job_detail"), polls + 1);
  EXPECT_TRUE(j->is_source_unresponsive());
  auto msgs = j->get_messages();
  EXPECT_EQ(msgs.back().desc, "Source machine did not response within specified time.");
  source->detail_fails = false;
  EXPECT_TRUE(j->watch_client_job(op));
  EXPECT_FALSE(j->is_source_unresponsive());
  EXPECT_EQ(j->get_messages().back().desc, "Source machine connection resumed.");

  // The client job vanished.
  source->job_exists = false;
  EXPECT_FALSE(j->watch_client_job(op));
  EXPECT_TRUE(j->has_client_error());
}

// Polls that fail are an unresponsive source only from 180 s after the last
// merge: at 179 s nothing is said.
TEST_F(physical_job, a_failing_poll_is_silence_from_180_seconds_after_the_last_merge) {
  auto j = make_job();
  scripted_op op(source);
  j->client_job = job_id;
  source->job_exists = source->job_running = true;
  source->detail = report(identity("SER-AAAA-01"), 0, 0);
  j->update_client_job_detail(source->detail);
  source->detail_fails = true;
  const auto said = j->get_messages().size();
  clock.advance(seconds(179));
  EXPECT_FALSE(j->watch_client_job(op));
  ASSERT_GE(source->count("get_client_job_detail"), 1u) << "the poll was made";
  EXPECT_FALSE(j->is_source_unresponsive());
  EXPECT_EQ(j->get_messages().size(), said);
  clock.advance(seconds(1));
  EXPECT_FALSE(j->watch_client_job(op));
  EXPECT_TRUE(j->is_source_unresponsive());
  auto msgs = j->get_messages();
  ASSERT_EQ(msgs.size(), said + 1);
  EXPECT_EQ(msgs.back().desc, "Source machine did not response within specified time.");
}

TEST_F(physical_job, a_pass_takes_a_snapshot_creates_the_client_job_and_ends_replicated) {
  auto j = make_job();
  std::thread client([&] {
    // The client finishes once its job exists.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard g(source->m);
        if (source->job_exists) {
          source->detail = report(identity("SER-AAAA-01"), 1 << 20, 1 << 20);
          source->detail.state = quill::job_state::job_state_finished;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  j->run();
  client.join();
  // The client job still runs when the pass is replicated: the pass is
  // completed in the same run.
  EXPECT_EQ(j->get_state(), quill::job_state::job_state_sche_completed);
  ASSERT_EQ(source->created.size(), 1u);
  const auto& c = source->created[0];
  ASSERT_EQ(c.disks.size(), 1u);
  EXPECT_EQ(c.disks.begin()->second.name, "0_6a1d2f7e-0b3c-4d5e-8f90-123456789abc");
  EXPECT_EQ(c.disks.begin()->second.base, "0");
  EXPECT_EQ(c.snapshots.size(), 1u);
  auto p = j->get_progress();
  EXPECT_EQ(p["0"]->offset, 1u << 20);
  EXPECT_EQ(source->count("remove_client_job"), 1u) << "the finished pass's client job goes";
  EXPECT_TRUE(source->sets.empty()) << "and its snapshot";
  quill::job_detail d;
  j->get_job_detail(d, {});
  ASSERT_TRUE(d.__isset.r);
  EXPECT_EQ(d.r.progress["0"].image_name, "0_6a1d2f7e-0b3c-4d5e-8f90-123456789abc");
  std::vector<std::string> descs;
  for (const auto& m : j->get_messages()) descs.push_back(m.desc);
  EXPECT_EQ(descs.front(), "Initiating protection process.");

  // The next pass carries the first images as parents.
  source->next_set_id = "7b2e3f8f-1c4d-4e6f-9a01-23456789abcd";
  source->detail.state = quill::job_state::job_state_finished;
  j->run();
  ASSERT_EQ(source->created.size(), 2u);
  EXPECT_EQ(source->created[1].disks.begin()->second.parent, "0_6a1d2f7e-0b3c-4d5e-8f90-123456789abc");
}

TEST_F(physical_job, a_verified_pass_hands_the_targets_checksums_to_the_client_job) {
  velmor_test::temp_dir repo("repo");
  one_changed_area();
  const std::string request = run_verified_pass(repo, server::disks_checksums_to_string(source->changed_areas));
  ASSERT_EQ(source->created.size(), 1u);
  ASSERT_TRUE(source->created[0].__isset.checksums);
  EXPECT_EQ(source->created[0].checksums.at("0").at(0).checksum, "abc");
  EXPECT_FALSE(std::filesystem::exists(repo.path() / request)) << "the exchange's files are removed";
}

// The messages a reader is handed, in order, each once: the reports a
// console got (a report may carry again what came between its time and its
// read), or one detail read.
std::vector<std::string> handed(const std::vector<quill::reading_job_detail>& reports) {
  std::vector<std::string> seen;
  for (const auto& r : reports)
    for (const auto& h : r.histories) {
      std::string one = h.description + " @ " + h.time;
      if (std::find(seen.begin(), seen.end(), one) == seen.end()) seen.push_back(one);
    }
  return seen;
}

std::vector<std::string> recorded(const std::vector<server::job_message>& list) {
  std::vector<std::string> r;
  for (const auto& m : list) r.push_back(m.desc + " @ " + server::time_text(m.time));
  return r;
}

// Moves a paused fake clock only to the end of a short sleep or wait (a
// message's second, not the status reports' fifteen): what a run does not
// wait for by itself is not handed over by a clock that moves on anyway.
class short_wait_stepper {
 public:
  explicit short_wait_stepper(platform::fake_clock& c)
      : clock_(c), thread_([this] {
          while (!done_) {
            std::uint64_t until = 0;
            for (const auto& w : clock_.pending_waits())
              if (w.until - w.since <= 3000 && (until == 0 || w.until < until)) until = w.until;
            const std::uint64_t now = clock_.tick_ms();
            if (until > now) clock_.advance(std::chrono::milliseconds(until - now));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  ~short_wait_stepper() {
    done_ = true;
    thread_.join();
  }

 private:
  platform::fake_clock& clock_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A verified pass records three messages before it creates its client job
// ("Initiating", the wait for the targets' checksums and their arrival, all
// within one moment here: the targets' result is there already). They keep
// a second apart in their stamps and are handed over as their seconds come,
// but the pass does not wait for them: with the clock held still it reaches
// its client job at once (a pass that slept a second per message would
// stand still until the test moved the clock, far past the margin). The
// console then gets every message of the pass once, in order.
TEST_F(physical_job, a_pass_goes_on_at_once_after_its_messages_which_keep_a_second_apart) {
  velmor_test::temp_dir repo("repo");
  one_changed_area();
  auto j = make_verified_job(repo);
  const std::string request = std::string(job_id) + source->next_set_id + ".chk";
  std::ofstream(repo.path() / (request + ".result"), std::ios::binary)
      << server::disks_checksums_to_string(source->changed_areas);

  pump.pause(true);
  const auto tick = clock.clock.tick_ms();
  std::thread run([&] { j->run(); });
  bool created = false;
  for (int i = 0; i < 6000 && !created; ++i) {
    {
      std::lock_guard g(source->m);
      created = source->job_exists;
    }
    if (!created) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(created) << "the pass stood still with the clock: it waited for its messages";
  EXPECT_EQ(clock.clock.tick_ms(), tick);
  const auto list = j->get_messages();
  const std::vector<std::string> texts = {"Initiating protection process.",
                                          "Waiting for target disk(s)' checksum result.",
                                          "Received target disk(s)' checksum result."};
  EXPECT_EQ(list.size(), texts.size());
  for (std::size_t n = 0; n < texts.size() && n < list.size(); ++n) {
    EXPECT_EQ(list[n].desc, texts[n]);
    if (n > 0) {
      EXPECT_EQ(list[n].time - list[n - 1].time, seconds(1)) << n;
    }
  }
  if (created) {
    // Only the first is handed over while the clock stands.
    quill::job_detail d;
    j->get_job_detail(d, {});
    EXPECT_EQ(handed({d.r}), std::vector<std::string>{recorded(list).front()});
  }
  {
    std::lock_guard g(source->m);
    source->detail = report(identity("SER-AAAA-01"), 1 << 20, 1 << 20);
    source->detail.state = quill::job_state::job_state_finished;
  }
  pump.pause(false);
  run.join();
  ::unsetenv("DAVROOT");
  EXPECT_EQ(j->get_state(), quill::job_state::job_state_sche_completed);
  EXPECT_EQ(handed(owner.console->reading_reports()), recorded(j->get_messages()));
}

// A run that ends right after a message held for its second waits for it
// before its last report: the console gets it from that report, and the
// next pass would clear the job's messages before a report of its own. The
// clock moves only to the end of a short wait, so that nothing but the
// run's own wait hands the message over. The status file (read by a job
// made anew, as at the next start) and a detail read keep both messages,
// in order, with their stamps.
TEST_F(physical_job, a_run_ending_on_a_held_message_hands_it_to_its_last_report) {
  pump.pause(true);
  short_wait_stepper stepper(clock.clock);
  auto j = make_job();
  {
    std::lock_guard g(source->m);
    source->reachable = false;
  }
  j->run();
  {
    std::lock_guard g(source->m);
    source->reachable = true;
    source->reaches_server = false;
  }
  j->run();
  const auto list = recorded(j->get_messages());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].rfind("Server is unable to connect to source machine.", 0), 0u) << list[0];
  EXPECT_EQ(list[1].rfind("Source machine is unable to connect to server.", 0), 0u) << list[1];
  EXPECT_EQ(handed(owner.console->reading_reports()), list) << "a message missed the run's last report";
  quill::job_detail d;
  j->get_job_detail(d, {});
  EXPECT_EQ(handed({d.r}), list);
  auto again = make_job();
  ASSERT_TRUE(again->load_kind_status(again->get_status_path()));
  EXPECT_EQ(recorded(again->get_messages()), list);
}

// A result that cannot be read (a torn archive) confirms nothing: the pass
// goes on without verified blocks, and the exchange's files go, so that the
// next pass does not stop at the same file.
TEST_F(physical_job, an_unreadable_checksum_result_confirms_nothing_and_the_pass_goes_on) {
  velmor_test::temp_dir repo("repo");
  one_changed_area();
  const std::string packed = server::disks_checksums_to_string(source->changed_areas);
  ASSERT_GT(packed.size(), 8u);
  const std::string request = run_verified_pass(repo, packed.substr(0, packed.size() / 2));
  ASSERT_EQ(source->created.size(), 1u);
  EXPECT_TRUE(!source->created[0].__isset.checksums || source->created[0].checksums.empty() ||
              source->created[0].checksums.begin()->second.empty());
  EXPECT_FALSE(std::filesystem::exists(repo.path() / request));
  EXPECT_FALSE(std::filesystem::exists(repo.path() / (request + ".result")));
}

// What a run left, as settle finds it: a pass of set-1 with counters on
// its disk, its client job on the source in the given shape.
struct left_pass {
  std::int32_t state = quill::job_state::job_state_replicating;
  bool running = true;              // the client job runs on the source
  bool job_cdp = false;             // the pass's client job is continuous
  bool detail_cdp = false;          // the console's setting now
  bool set_on_source = true;        // the source still lists the set
  bool discarded_by_client = false; // the client job reports error + discard
  std::string marker;               // the first snapshot's volume name
  bool enable_snapshot = false;
  bool journals = false;
};

// Settling a pass a run left over (not a continuous-data run): a running
// client job of the right kind is left alone; one whose continuous setting
// changed is replaced and the pass kept for a new client job when its
// snapshot is usable; otherwise the pass is dropped with every counter.
TEST_F(physical_job, settling_keeps_replaces_or_drops_the_pass_the_run_before_left) {
  using namespace server::job_states;
  enum outcome { alone, kept, dropped };
  struct row {
    const char* name;
    left_pass left;
    outcome expected;
  };
  auto with = [](auto change) {
    left_pass l;
    change(l);
    return l;
  };
  const row rows[] = {
      {"running in its mode", with([](left_pass&) {}), alone},
      {"continuous switched on", with([](left_pass& l) { l.detail_cdp = true; }), kept},
      {"continuous switched off", with([](left_pass& l) { l.job_cdp = true; }), kept},
      {"switched, the set gone", with([](left_pass& l) { l.detail_cdp = true; l.set_on_source = false; }), dropped},
      {"stopped, the set there", with([](left_pass& l) { l.running = false; }), kept},
      {"stopped, the set gone", with([](left_pass& l) { l.running = false; l.set_on_source = false; }), dropped},
      {"stopped, rolled back by the client",
       with([](left_pass& l) { l.running = false; l.discarded_by_client = true; }), dropped},
      {"no snapshot vss", with([](left_pass& l) { l.running = false; l.marker = "vss_disabled"; l.journals = true; }),
       kept},
      {"no snapshot vss, no journals", with([](left_pass& l) { l.running = false; l.marker = "vss_disabled"; }),
       dropped},
      {"no snapshot vss, snapshots wanted now", with([](left_pass& l) {
         l.running = false;
         l.marker = "vss_disabled";
         l.journals = true;
         l.enable_snapshot = true;
       }),
       dropped},
      // Outside a continuous-data run a continuous record is never kept.
      {"continuous record", with([](left_pass& l) {
         l.running = false;
         l.marker = "cdr";
         l.journals = true;
         l.set_on_source = false;  // a synthetic record: no set on the source
       }),
       dropped},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    source = std::make_shared<source_state>();
    auto j = make_job();
    auto k = j->get_reading_detail();
    k.cdp = r.left.detail_cdp;
    k.enable_snapshot = r.left.enable_snapshot;
    j->set_kind_detail(k);
    owner.console->reading_detail = k;
    const std::string set = "6a1d2f7e-0b3c-4d5e-8f90-123456789abc";
    quill::snapshot snap;
    snap.snapshot_set_id = set;
    snap.original_volume_name = r.left.marker.empty() ? "\\\\?\\Volume{1}" : r.left.marker;
    {
      tessel::windows::auto_lock l(j->field_lock());
      j->state = r.left.state;
      j->client_job = "client-1";
      j->snapshot_id = set;
      j->snapshots = {snap};
      j->cdp = r.left.job_cdp;
      if (r.left.journals) j->initial_journals = "journal";
      auto p = std::make_shared<server::physical_reading_progress>();
      p->base = "0";
      p->uri = identity("SER-AAAA-01");
      p->progress = 5;
      p->backup = 4096;
      p->deduplication = 3;
      j->progress["0"] = p;
    }
    {
      std::lock_guard g(source->m);
      // The client job's last report: the pass's counters as they stand.
      source->detail = report(identity("SER-AAAA-01"), 0, 5);
      source->job_exists = true;
      source->job_running = r.left.running;
      if (r.left.set_on_source) source->sets[set] = {snap};
      if (r.left.discarded_by_client) {
        source->detail.is_error = true;
        source->detail.state = quill::job_state::job_state_discard;
      }
    }
    j->set_client_job_op_maker(maker_for(source));
    auto op = maker_for(source)(server::source_address());
    j->settle_previous_pass(*op);
    auto p = j->get_progress()["0"];
    switch (r.expected) {
      case alone:
        EXPECT_EQ(j->get_state(), st_replicating);
        EXPECT_EQ(j->get_client_job(), "client-1");
        EXPECT_EQ(source->count("remove_client_job"), 0u);
        EXPECT_EQ(p->progress, 5u);
        break;
      case kept:
        EXPECT_EQ(j->get_state(), st_initialed) << "a new client job for the same snapshot";
        EXPECT_EQ(source->count("remove_client_job"), 1u);
        EXPECT_EQ(j->get_snapshot_id(), set);
        EXPECT_EQ(p->progress, 5u);
        EXPECT_EQ(p->backup, 4096u);
        EXPECT_EQ(source->count("delete_snapshot_set " + set), 0u);
        break;
      case dropped:
        EXPECT_EQ(j->get_state(), st_none);
        EXPECT_EQ(source->count("remove_client_job"), 1u);
        EXPECT_EQ(p->progress, 0u);
        EXPECT_EQ(p->backup, 0u);
        EXPECT_EQ(p->deduplication, 0u);
        EXPECT_EQ(source->sets.count(set), 0u) << "its snapshot set goes too";
        break;
    }
  }
}

// A replicated pass whose source snapshots cannot be removed stays
// replicated, says so and asks to be resumed, without touching its client
// job; once they go, its client job goes and the pass waits for the
// target's snapshot.
TEST_F(physical_job, a_replicated_pass_whose_snapshots_stay_is_resumed_later) {
  using namespace server::job_states;
  auto j = make_job();
  const std::string set = "6a1d2f7e-0b3c-4d5e-8f90-123456789abc";
  quill::snapshot snap;
  snap.snapshot_set_id = set;
  snap.original_volume_name = "\\\\?\\Volume{1}";
  {
    tessel::windows::auto_lock l(j->field_lock());
    j->state = st_replicated;
    j->client_job = "client-1";
    j->snapshot_id = set;
    j->snapshots = {snap};
  }
  {
    std::lock_guard g(source->m);
    source->job_exists = true;
    source->sets[set] = {snap};
    source->delete_fails = true;
  }
  auto op = maker_for(source)(server::source_address());
  j->settle_previous_pass(*op);
  EXPECT_EQ(j->get_state(), st_replicated);
  EXPECT_TRUE(j->will_be_resumed);
  EXPECT_EQ(source->count("remove_client_job"), 0u);
  std::vector<std::string> texts;
  for (const auto& m : j->get_messages()) texts.push_back(m.desc);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Unable to remove snapshot(s) from source machine."), 1);

  // The snapshots can go now; the target's snapshot is not ready yet.
  j->will_be_resumed = false;
  source->delete_fails = false;
  owner.console->script("check_snapshots", [] { return false; });
  j->settle_previous_pass(*op);
  EXPECT_EQ(j->get_state(), st_sche_completed);
  EXPECT_FALSE(j->will_be_resumed);
  EXPECT_EQ(source->count("remove_client_job"), 1u);
  EXPECT_TRUE(j->pending_rerun) << "the watchdog reruns it";
  EXPECT_TRUE(j->checked_cloud_snapshot);
  // Ready: a new pass may start.
  j->pending_rerun = false;
  j->settle_previous_pass(*op);
  EXPECT_EQ(j->get_state(), st_none);
  EXPECT_FALSE(j->pending_rerun);
  EXPECT_FALSE(j->checked_cloud_snapshot);
}

// A machine root of the test's own for the registry values a run reads.
struct own_machine {
  own_machine() { platform::set_machine_root(dir.path()); }
  ~own_machine() { platform::set_machine_root({}); }
  velmor_test::temp_dir dir{"machine"};
};

// Opening a pass: a changed operating system (letter case counts) pauses
// the job unless the replica is full or the check is skipped by a marker
// beside the program or by SkipCheckOS.
TEST_F(physical_job, an_operating_system_change_pauses_the_job_unless_accepted) {
  own_machine machine;
  struct row {
    const char* name;
    std::string before, now;
    bool full_replica, marker, setting, paused;
  };
  const row rows[] = {
      {"same name", "Windows Server 2019", "Windows Server 2019", false, false, false, false},
      {"first pass", "", "Windows Server 2019", false, false, false, false},
      {"changed", "Windows Server 2016", "Windows Server 2019", false, false, false, true},
      {"letter case", "windows server 2019", "Windows Server 2019", false, false, false, true},
      {"full replica", "Windows Server 2016", "Windows Server 2019", true, false, false, false},
      {"marker", "Windows Server 2016", "Windows Server 2019", false, true, false, false},
      {"setting", "Windows Server 2016", "Windows Server 2019", false, false, true, false},
  };
  const char* const paused = "The operating system change was detected, the job paused; a full sync is required.";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fresh_source();
    source->os_name = r.now;
    source->snapshot_fails = true;  // the pass ends at the snapshot
    std::error_code ec;
    fs::remove(folder.path() / "skip_check_os", ec);
    if (r.marker) std::ofstream(folder.path() / "skip_check_os") << "";
    {
      tessel::windows::registry key(tessel::windows::registry::create);
      ASSERT_TRUE(key.open(L"Software\\Orvane"));
      key[L"SkipCheckOS"] = platform::DWORD{r.setting ? 1u : 0u};
    }
    auto j = make_job();
    auto k = j->get_reading_detail();
    k.is_full_replica = r.full_replica;
    j->set_kind_detail(k);
    owner.console->reading_detail = k;
    {
      tessel::windows::auto_lock l(j->field_lock());
      j->os_name = r.before;
    }
    j->run();
    std::vector<std::string> texts;
    for (const auto& m : j->get_messages()) texts.push_back(m.desc);
    const bool said = std::find(texts.begin(), texts.end(), paused) != texts.end();
    EXPECT_EQ(said, r.paused);
    EXPECT_TRUE(j->get_state() & server::reading_job::error_bit);  // paused, or no snapshot
    EXPECT_EQ(source->count("take_snapshots"), r.paused ? 0u : 1u);
    tessel::windows::auto_lock l(j->field_lock());
    EXPECT_EQ(j->os_name, r.paused ? r.before : r.now);
  }
  std::error_code ec;
  fs::remove(folder.path() / "skip_check_os", ec);
}

// A source that gives no system name (a client starting again) has not
// changed its system: the job is not paused and the pass waits.
TEST_F(physical_job, a_source_that_gives_no_system_name_does_not_pause_the_job) {
  own_machine machine;
  fresh_source();
  source->os_name.clear();
  auto j = make_job();
  {
    tessel::windows::auto_lock l(j->field_lock());
    j->os_name = "Windows Server 2019";
  }
  j->run();
  for (const auto& m : j->get_messages())
    EXPECT_EQ(m.desc.find("operating system change"), std::string::npos) << m.desc;
  EXPECT_FALSE(j->get_state() & server::reading_job::error_bit);
  EXPECT_EQ(source->count("take_snapshots"), 0u);
  tessel::windows::auto_lock l(j->field_lock());
  EXPECT_EQ(j->os_name, "Windows Server 2019");
}

// EraseAllSnapshots deletes every snapshot set of the source once and is
// then 0, also when the listing failed; the excluded paths go normalised
// to the snapshot and into the job, and a path excluded before and no
// longer is sent again in full.
TEST_F(physical_job, a_pass_start_erases_all_snapshots_once_and_normalises_the_excluded_paths) {
  own_machine machine;
  const std::string a = "11111111-2222-4333-8444-555555555555", b = "11111111-2222-4333-8444-666666666666";
  for (const bool listing_fails : {false, true}) {
    SCOPED_TRACE(listing_fails);
    fresh_source();
    source->sets[a] = {};
    source->sets[b] = {};
    source->listing_fails = listing_fails;
    {
      tessel::windows::registry key(tessel::windows::registry::create);
      ASSERT_TRUE(key.open(L"Software\\Orvane"));
      key[L"EraseAllSnapshots"] = platform::DWORD{1};
    }
    auto j = make_job();
    auto k = j->get_reading_detail();
    k.excluded_paths = {"C:/Windows/Temp", "data/x", "/var/log"};
    k.previous_excluded_paths = {"C:/Windows/Temp", "old/y", "D:/gone/z"};
    j->set_kind_detail(k);
    owner.console->reading_detail = k;
    run_until_client_job(*j);
    EXPECT_EQ(source->count("delete_snapshot_set " + a), listing_fails ? 0u : 1u);
    EXPECT_EQ(source->count("delete_snapshot_set " + b), listing_fails ? 0u : 1u);
    {
      tessel::windows::registry key(tessel::windows::registry::read_only);
      ASSERT_TRUE(key.open(L"Software\\Orvane"));
      EXPECT_EQ(key[L"EraseAllSnapshots"].to_dword(), 0u);
    }
    const std::set<std::string> normalised{"C:\\Windows\\Temp", "/data/x", "/var/log"};
    EXPECT_EQ(source->snapshot_parameters.excluded_paths, normalised);
    tessel::windows::auto_lock l(j->field_lock());
    EXPECT_EQ(j->excluded_paths, normalised);
    EXPECT_EQ(j->resync_paths, (std::set<std::string>{"/old/y", "D:\\gone\\z"}));
  }
  // Once done, a second pass erases nothing.
  source->listing_fails = false;
  source->sets.clear();
  source->sets[a] = {};
  auto j = make_job();
  run_until_client_job(*j);
  EXPECT_EQ(source->count("delete_snapshot_set " + a), 0u);
}

// A failed connection to the source (or of the source to the server)
// marks the job for a rerun when a marker beside the program, the
// setting or an earlier mark says so; a relayed source whose console is
// one of the servers is reached at 127.0.0.1.
TEST_F(physical_job, connection_failures_rerun_by_the_retry_mark_and_a_relayed_source_is_local) {
  struct row {
    const char* name;
    bool source_reachable, reaches_server, marker, retry_setting, pending_before, pending_after;
  };
  const row rows[] = {
      {"no mark", false, true, false, false, false, false},
      {"marker", false, true, true, false, false, true},
      {"setting", false, true, false, true, false, true},
      {"marked before", false, true, false, false, true, true},
      {"server unreachable, setting", true, false, false, true, false, true},
      {"server unreachable, no mark", true, false, false, false, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    source->reachable = r.source_reachable;
    source->reaches_server = r.reaches_server;
    std::error_code ec;
    fs::remove(folder.path() / "always_retry", ec);
    if (r.marker) fs::create_directories(folder.path() / "always_retry");
    auto j = make_job();
    auto k = j->get_reading_detail();
    k.retry_protection = r.retry_setting;
    j->set_kind_detail(k);
    owner.console->reading_detail = k;
    j->pending_rerun = r.pending_before;
    j->run();
    EXPECT_EQ(j->pending_rerun.load(), r.pending_after);
    EXPECT_TRUE(j->get_state() & server::reading_job::error_bit);
    std::vector<std::string> texts;
    for (const auto& m : j->get_messages()) texts.push_back(m.desc);
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        r.source_reachable ? "Source machine is unable to connect to server."
                                           : "Server is unable to connect to source machine."),
              texts.end());
  }
  std::error_code ec;
  fs::remove_all(folder.path() / "always_retry", ec);

  // The source by its machine id through the relay.
  struct relay_row {
    const char* name;
    std::string addr;
    std::vector<std::string> management, servers;
    std::string asked;
  };
  const relay_row relays[] = {
      {"console is a server", "{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}", {"10.0.0.9", "10.0.0.5"}, {"10.0.0.5"},
       "127.0.0.1"},
      {"console elsewhere", "{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}", {"10.0.0.9"}, {"10.0.0.5"}, ""},
      {"an address", "10.0.0.7", {"10.0.0.5"}, {"10.0.0.5"}, ""},
  };
  for (const auto& r : relays) {
    SCOPED_TRACE(r.name);
    fresh_source();
    source->reachable = false;
    auto d = detail_of(quill::job_type::physical_reading_job);
    d.management = r.management;
    auto j = std::make_shared<probe>(&owner, job_id, d);
    auto k = make_job()->get_reading_detail();
    k.addr = {r.addr};
    k.server = r.servers;
    j->set_kind_detail(k);
    owner.console->reading_detail = k;
    j->set_client_job_op_maker(maker_for(source));
    j->attach(owner.get_management_link("k", "", d));
    j->run();
    ASSERT_FALSE(source->initialized_with.empty());
    EXPECT_EQ(source->initialized_with.front(), r.asked);
  }
}

// The client job's checksum block size: at most 4 over HTTPS.
TEST_F(physical_job, the_checksum_block_size_is_capped_at_four_over_https) {
  struct row {
    quill::transport_type::type transmit;
    std::int8_t asked, sent;
  };
  const row rows[] = {{quill::transport_type::HTTPS, 8, 4},
                      {quill::transport_type::HTTPS, 3, 3},
                      {quill::transport_type::HTTPS, 4, 4},
                      {quill::transport_type::RPC, 8, 8},
                      {quill::transport_type::RPC_SSL, 16, 16}};
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.asked));
    fresh_source();
    auto j = make_job();
    auto k = j->get_reading_detail();
    k.transmit_type = r.transmit;
    k.__set_checksum_block_size(r.asked);
    j->set_kind_detail(k);
    owner.console->reading_detail = k;
    run_until_client_job(*j);
    ASSERT_EQ(source->created.size(), 1u);
    EXPECT_EQ(static_cast<int>(source->created[0].checksum_block_size), static_cast<int>(r.sent));
  }
}

// In a continuous-data run with the console's cdp on, the watch gives the
// run back after its fourth poll of a client job that goes on; with cdp
// off it watches until the client job finishes.
TEST_F(physical_job, a_continuous_run_with_cdp_ends_its_watch_after_the_fourth_poll) {
  using namespace server::job_states;
  for (const bool cdp : {true, false}) {
    SCOPED_TRACE(cdp);
    fresh_source();
    auto j = make_job();
    auto k = j->get_reading_detail();
    k.cdp = cdp;
    j->set_kind_detail(k);
    owner.console->reading_detail = k;
    j->continuous_data_replication = true;
    j->set_current_trigger(j->get_triggers().back());
    ASSERT_TRUE(j->is_cdr_run());
    // The client job finishes only after its eighth report.
    std::atomic<bool> done{false};
    std::thread client([&] {
      while (!done) {
        {
          std::lock_guard g(source->m);
          if (std::count(source->calls.begin(), source->calls.end(), "get_client_job_detail") >= 8)
            source->detail.state = quill::job_state::job_state_finished;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    auto op = maker_for(source)(server::source_address());
    j->start_protection(*op);
    done = true;
    client.join();
    ASSERT_EQ(source->created.size(), 1u);
    if (cdp) {
      EXPECT_EQ(source->count("get_client_job_detail"), 4u);
      EXPECT_EQ(j->get_state(), st_replicating) << "the client job goes on";
    } else {
      EXPECT_GE(source->count("get_client_job_detail"), 9u);
      EXPECT_EQ(j->get_state(), st_replicated);
    }
  }
}

TEST_F(physical_job, pass_failures_set_the_error_mark_with_their_message) {
  struct fault {
    const char* what;
    std::function<void(source_state&)> set;
    const char* message;
  };
  std::vector<fault> table = {
      {"unreachable", [](source_state& s) { s.reachable = false; }, "Server is unable to connect to source machine."},
      {"no server", [](source_state& s) { s.reaches_server = false; }, "Source machine is unable to connect to server."},
      {"no disk", [](source_state& s) { s.disks.clear(); }, "Unable to find disk(s) from source machine."},
      {"snapshot", [](source_state& s) { s.snapshot_fails = true; }, "Failed to create source machine snapshot."},
      {"set id not a GUID", [](source_state& s) { s.next_set_id = "../x"; }, "Failed to create source machine snapshot."},
  };
  for (const auto& f : table) {
    SetUp();
    f.set(*source);
    auto j = make_job();
    j->run();
    EXPECT_NE(j->get_state() & server::reading_job::error_bit, 0) << f.what;
    auto msgs = j->get_messages();
    ASSERT_FALSE(msgs.empty()) << f.what;
    EXPECT_EQ(msgs.back().desc, f.message) << f.what;
    EXPECT_TRUE(source->created.empty()) << f.what;
  }
}

TEST_F(physical_job, check_item_results_reach_the_console_and_silence_reports_disconnected) {
  using results = std::map<std::int8_t, std::map<std::string, std::int8_t>>;
  results r = {{1, {{"svc", 0}}}};
  auto plain = make_job();
  EXPECT_TRUE(plain->update_checkitems_result(r).empty());
  EXPECT_EQ(owner.console->count("update_checkitems_result"), 0u) << "no check items: nothing sent";

  auto j = make_job();
  auto k = j->get_reading_detail();
  k.__set_checkitems({{1, {"svc", "disk"}}});
  j->set_kind_detail(k);
  EXPECT_EQ(j->update_checkitems_result({}).size(), 1u);
  EXPECT_EQ(owner.console->count("update_checkitems_result"), 0u) << "no results: nothing sent";
  EXPECT_EQ(j->update_checkitems_result(r).at(1), (std::vector<std::string>{"svc", "disk"}));
  EXPECT_EQ(owner.console->count("update_checkitems_result"), 1u);

  clock.advance(seconds(899));
  j->check_checkitems_timeout();
  EXPECT_EQ(owner.console->count("update_checkitems_result"), 1u);
  clock.advance(seconds(1));
  j->check_checkitems_timeout();
  ASSERT_EQ(owner.console->count("update_checkitems_result"), 2u);
  auto sent = owner.console->checkitem_reports().back();
  EXPECT_EQ(sent[1]["svc"], quill::check_exception::CHECK_EXCEPTION_DISCONNECT);
  EXPECT_EQ(sent[1]["disk"], quill::check_exception::CHECK_EXCEPTION_DISCONNECT);
  j->check_checkitems_timeout();
  EXPECT_EQ(owner.console->count("update_checkitems_result"), 2u) << "the wait restarted";

  j->canceled = true;
  j->update_checkitems_result(r);
  EXPECT_EQ(owner.console->count("update_checkitems_result"), 2u) << "a canceled job sends nothing";
}

TEST_F(physical_job, cancel_of_a_finished_job_leaves_the_source_alone) {
  auto j = make_job();
  j->state = quill::job_state::job_state_finished;
  j->cancel();
  EXPECT_EQ(source->count("initialize"), 0u);
  EXPECT_TRUE(j->canceled);
  EXPECT_TRUE(j->interrupted);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(j->get_status_path())));
}

// A cancel reaches the source only while no run holds the job: an idle job
// interrupts its client job there; a running one leaves that to its run.
TEST_F(physical_job, cancel_asks_the_source_only_while_no_run_holds_the_job) {
  auto idle = make_job();
  idle->client_job = "client-1";
  idle->cancel();
  EXPECT_EQ(source->count("interrupt_client_job"), 1u);
  EXPECT_TRUE(idle->canceled);

  auto running = make_job();
  running->client_job = "client-2";
  std::atomic<bool> held{false}, release{false};
  std::thread run([&] {
    std::lock_guard<boost::recursive_mutex> g(running->run_lock);
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto asked = source->count("initialize");
  running->cancel();
  release = true;
  run.join();
  EXPECT_EQ(source->count("initialize"), asked);
  EXPECT_EQ(source->count("interrupt_client_job"), 1u);
  EXPECT_TRUE(running->canceled);
  EXPECT_TRUE(running->interrupted);
}

TEST_F(physical_job, an_offline_job_runs_its_state_table_to_finished) {
  auto d = detail_of(quill::job_type::offline_reading_job);
  auto k = make_job()->get_reading_detail();
  owner.console->reading_detail = k;
  // The framework attaches the console when it makes the job.
  server::register_protection_kinds();
  auto made = std::dynamic_pointer_cast<server::offline_reading_job>(server::server_job::create(&owner, job_id, d));
  ASSERT_TRUE(made);
  made->set_kind_detail(k);
  made->set_client_job_op_maker(maker_for(source));

  source->detail = report(identity("SER-AAAA-01"), 4096, 4096);
  made->execute();
  EXPECT_EQ(made->get_state(), quill::job_state::job_state_replicating) << "the client is still at work";
  ASSERT_EQ(source->created.size(), 1u);
  EXPECT_EQ(source->created[0].type, quill::job_type::offline_reading_job);
  EXPECT_EQ(source->created[0].disks.begin()->second.name, std::string("0_") + job_id);
  EXPECT_EQ(source->created[0].snapshots.at(0).snapshot_set_id, job_id);
  EXPECT_EQ(source->count("take_snapshots"), 0u) << "an offline source takes no snapshot";

  {
    std::lock_guard g(source->m);
    source->detail = report(identity("SER-AAAA-01"), 1 << 20, 1 << 20);
    source->detail.state = quill::job_state::job_state_finished;
  }
  made->execute();
  EXPECT_EQ(made->get_state(), quill::job_state::job_state_finished);
  EXPECT_EQ(source->count("remove_client_job"), 1u);
  EXPECT_EQ(source->created.size(), 1u) << "the pass's client job was kept while it ran";
  made->execute();
  EXPECT_EQ(made->get_state(), quill::job_state::job_state_finished);
  EXPECT_EQ(source->created.size(), 1u) << "a finished job opens no pass";
}

// An offline job's pass goes through the physical job's checksum step and
// direct writing: the targets' checksums go with its client job, a failed
// look at the source's data ranges stops the pass before any client job,
// and a pass that may bypass the block files tells the writing job of its
// id its pass (the job id) and asks the client for it only when that job is
// there.
TEST_F(physical_job, an_offline_pass_verifies_its_checksums_and_writes_directly_as_the_physical_one) {
  {
    SCOPED_TRACE("verified");
    velmor_test::temp_dir repo("repo");
    one_changed_area();
    std::shared_ptr<server::physical_reading_job> j;
    const std::string request =
        run_verified_pass(repo, server::disks_checksums_to_string(source->changed_areas), true, &j);
    // The pass ended: the next one asks the target for its checksums again.
    EXPECT_EQ(j->get_state(), quill::job_state::job_state_finished);
    EXPECT_TRUE(j->get_checksums_file().empty()) << "the ended pass's checksums kept for the next";
    EXPECT_EQ(source->count("get_disks_changed_areas"), 1u);
    ASSERT_EQ(source->created.size(), 1u);
    EXPECT_EQ(source->created[0].type, quill::job_type::offline_reading_job);
    ASSERT_TRUE(source->created[0].__isset.checksums);
    EXPECT_EQ(source->created[0].checksums.at("0").at(0).checksum, "abc");
    EXPECT_EQ(source->created[0].checksum_block_size, 2) << "the client cuts its blocks as the checksums were";
    EXPECT_FALSE(source->created[0].enable_non_cache_mode);
    EXPECT_FALSE(std::filesystem::exists(repo.path() / request)) << "the exchange's files are removed";
  }
  {
    SCOPED_TRACE("the data ranges cannot be had");
    fresh_source();
    velmor_test::temp_dir repo("repo");
    one_changed_area();
    source->areas_fail = true;
    auto j = make_offline(make_verified_job(repo)->get_reading_detail());
    j->execute();
    ::unsetenv("DAVROOT");
    EXPECT_TRUE(j->get_state() & server::reading_job::error_bit);
    EXPECT_TRUE(source->created.empty()) << "no client job without the checksums";
    const auto msgs = j->get_messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().desc, "Unable to retrieve data range information. Retrying...");
  }
  struct row {
    const char* name;
    bool non_cache;
    bool writer;
    bool direct;
  } rows[] = {
      {"bypass, with the writing job", true, true, true},
      {"bypass, no writing job", true, false, false},
      {"no bypass asked", false, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fresh_source();
    auto writer = std::make_shared<direct_writer>(&owner, job_id, detail_of(quill::job_type::recovery_job));
    owner.writer = r.writer ? writer : nullptr;
    auto k = make_job()->get_reading_detail();
    k.__set_enable_non_cache_mode(r.non_cache);
    auto j = make_offline(k);
    j->execute();
    owner.writer = nullptr;
    ASSERT_EQ(source->created.size(), 1u);
    EXPECT_EQ(source->created[0].enable_non_cache_mode, r.direct);
    EXPECT_EQ(writer->started, r.direct ? std::vector<std::string>{job_id} : std::vector<std::string>{});
  }
}

// A client job that exists already on the source (its creation answered
// as a duplicate) is taken as this pass's: the pass goes on to watch it, no
// error, and its time is the job's own creation time.
TEST_F(physical_job, an_offline_job_takes_a_client_job_that_exists_already_as_its_own) {
  source->duplicate = true;
  source->job_exists = source->job_running = true;
  source->detail = report(identity("SER-AAAA-01"), 4096, 4096);
  auto j = make_offline(make_job()->get_reading_detail());
  j->execute();
  EXPECT_EQ(source->count("create_client_job"), 1u);
  EXPECT_EQ(j->get_state(), quill::job_state::job_state_replicating);
  EXPECT_EQ(j->get_client_job(), job_id);
  for (const auto& m : j->get_messages()) EXPECT_NE(m.desc, "Failed to create a protection process for source machine.");
  {
    std::lock_guard g(source->m);
    source->detail = report(identity("SER-AAAA-01"), 1 << 20, 1 << 20);
    source->detail.state = quill::job_state::job_state_finished;
  }
  j->execute();
  EXPECT_EQ(j->get_state(), quill::job_state::job_state_finished);
  EXPECT_EQ(source->count("create_client_job"), 1u) << "the adopted job was watched to its end";
}

// A source whose last word was its finished pass and which then stopped
// answering: while it is silent (three minutes after that word) the pass is
// not taken as replicated, and its client job is left alone; once the
// source answers again with its finished pass, the job finishes.
TEST_F(physical_job, an_offline_pass_is_not_replicated_while_its_finished_source_is_silent) {
  source->detail = report(identity("SER-AAAA-01"), 4096, 4096);
  auto j = make_offline(make_job()->get_reading_detail());
  j->execute();
  ASSERT_EQ(j->get_state(), quill::job_state::job_state_replicating);
  auto done = report(identity("SER-AAAA-01"), 1 << 20, 1 << 20);
  done.state = quill::job_state::job_state_finished;
  {
    std::lock_guard g(source->m);
    source->detail = done;
    source->unanswered = true;
  }
  j->update_client_job_detail(done);
  clock.advance(seconds(181));
  j->execute();
  EXPECT_TRUE(j->is_source_unresponsive());
  EXPECT_EQ(j->get_state(), quill::job_state::job_state_replicating) << "replicated on a silent source's word";
  EXPECT_EQ(source->count("remove_client_job"), 0u);
  bool said = false;
  for (const auto& m : j->get_messages())
    said = said || m.desc == "Offline source machine did not response within specified time.";
  EXPECT_TRUE(said);
  {
    std::lock_guard g(source->m);
    source->unanswered = false;
  }
  j->execute();
  EXPECT_EQ(j->get_state(), quill::job_state::job_state_finished);
  EXPECT_EQ(source->count("remove_client_job"), 1u);
  EXPECT_EQ(source->created.size(), 1u) << "the silent source's client job was kept";
}

// An offline client job that stopped before its pass ended (no longer
// running on the source) is removed, and the same run opens the pass again
// with a new client job under the same pass record.
TEST_F(physical_job, an_offline_client_job_that_stopped_is_replaced_in_the_next_run) {
  source->detail = report(identity("SER-AAAA-01"), 4096, 4096);
  auto j = make_offline(make_job()->get_reading_detail());
  j->execute();
  ASSERT_EQ(j->get_state(), quill::job_state::job_state_replicating);
  {
    std::lock_guard g(source->m);
    source->job_running = false;
  }
  j->execute();
  EXPECT_EQ(source->count("remove_client_job"), 1u);
  ASSERT_EQ(source->created.size(), 2u) << "no new client job for the stopped one";
  EXPECT_EQ(source->created[1].snapshots.at(0).snapshot_set_id, job_id);
  EXPECT_EQ(j->get_state(), quill::job_state::job_state_replicating);
}

TEST_F(physical_job, both_kinds_start_the_cascading_jobs_of_wanted_branches_while_they_watch) {
  owner.unknown_jobs = true;
  auto with_branches = [](quill::reading_job_create_detail k) {
    k.connections.branches["c0ffee00-0000-0000-0000-000000000001"].machine_id = "m1";
    k.connections.branches["c0ffee00-0000-0000-0000-000000000001"].conn.type = quill::folder_type::WEBDAV;
    k.connections.branches["c0ffee00-0000-0000-0000-000000000002"].machine_id = "m2";
    return k;
  };
  auto started = [&] {
    std::size_t n = 0;
    for (const auto& c : owner.created) {
      EXPECT_EQ(c.machine_id, "m1") << "a local branch has no cascading job";
      ++n;
    }
    return n;
  };
  auto j = make_job();
  auto k = with_branches(j->get_reading_detail());
  j->set_kind_detail(k);
  owner.console->reading_detail = k;
  run_until_client_job(*j);
  EXPECT_EQ(started(), 2u) << "before the pass and again when its watch begins";

  server::register_protection_kinds();
  auto offline = std::dynamic_pointer_cast<server::offline_reading_job>(
      server::server_job::create(&owner, job_id, detail_of(quill::job_type::offline_reading_job)));
  ASSERT_TRUE(offline);
  offline->set_kind_detail(k);
  offline->set_client_job_op_maker(maker_for(source));
  offline->execute();
  EXPECT_EQ(offline->get_state(), quill::job_state::job_state_replicating);
  EXPECT_EQ(started(), 4u);
}

TEST_F(physical_job, resume_tests_follow_the_pass_state) {
  auto j = make_job();
  EXPECT_FALSE(j->may_be_resumed()) << "never run, nothing pending";
  j->set_pending_rerun();
  EXPECT_TRUE(j->may_be_resumed());
  EXPECT_TRUE(j->need_to_be_resumed()) << "pending and the source answers";
  source->reachable = false;
  EXPECT_FALSE(j->need_to_be_resumed()) << "pending but the source is silent";

  auto k = make_job();
  k->state = quill::job_state::job_state_replicated;
  EXPECT_TRUE(k->may_be_resumed());
  k->state = quill::job_state::job_state_finished;
  EXPECT_FALSE(k->may_be_resumed());
}

// The server went down mid-pass (its status holds the disk half read) and
// the client finished meanwhile. Started again, the job learns of the end
// from the client job, completes the pass, and reports the disk's final
// progress: the client job, once removed, can no longer tell it.
TEST_F(physical_job, a_pass_that_ended_while_the_server_was_down_reports_its_final_progress) {
  const std::string uri = identity("SER-AAAA-01");
  auto before = make_job();
  {
    auto p = std::make_shared<server::physical_reading_progress>();
    p->uri = uri;
    p->base = "0";
    p->out = "0_6a1d2f7e-0b3c-4d5e-8f90-123456789abc";
    p->size = 1 << 20;
    p->offset = p->progress = 1 << 19;
    before->progress["0"] = p;
    before->client_job = job_id;
    quill::snapshot s;
    s.snapshot_set_id = "6a1d2f7e-0b3c-4d5e-8f90-123456789abc";
    before->snapshots = {s};
  }
  ASSERT_TRUE(before->save_kind_status());
  {
    std::lock_guard g(source->m);
    source->sets["6a1d2f7e-0b3c-4d5e-8f90-123456789abc"] = {quill::snapshot()};
    source->job_exists = true;
    source->job_running = false;
    source->detail = report(uri, 1 << 20, 1 << 20);
    source->detail.state = quill::job_state::job_state_finished;
  }

  // The restarted server's job, read back from the status file.
  auto j = make_job();
  ASSERT_TRUE(j->load_kind_status(before->get_status_path()));
  j->state = quill::job_state::job_state_replicating;
  j->initialized = true;
  ASSERT_EQ(j->get_progress()["0"]->offset, 1u << 19);
  EXPECT_FALSE(j->need_to_be_resumed()) << "the finished pass is completed, not run again";
  EXPECT_EQ(j->get_state(), quill::job_state::job_state_sche_completed);
  EXPECT_EQ(source->count("remove_client_job"), 1u);
  quill::job_detail d;
  j->get_job_detail(d, {});
  ASSERT_TRUE(d.__isset.r);
  EXPECT_EQ(d.r.progress["0"].offset, 1 << 20) << "the console never sees the disk complete";
  EXPECT_EQ(d.r.progress["0"].progress, 1 << 20);
  // And so does the job read back after another restart.
  auto again = make_job();
  ASSERT_TRUE(again->load_kind_status(j->get_status_path()));
  EXPECT_EQ(again->get_progress()["0"]->offset, 1u << 20);
}

TEST_F(physical_job, reset_mid_pass_leaves_no_client_job_and_no_snapshot) {
  auto j = make_job();
  run_until_client_job(*j);
  ASSERT_FALSE(j->get_client_job().empty());
  ASSERT_FALSE(source->sets.empty());
  ASSERT_TRUE(source->job_exists);
  j->reset();
  EXPECT_EQ(j->get_state(), quill::job_state::job_state_none);
  EXPECT_TRUE(j->get_client_job().empty());
  EXPECT_FALSE(source->job_exists) << "the client job is gone";
  EXPECT_TRUE(source->sets.empty()) << "and the snapshot";
  EXPECT_EQ(j->get_progress()["0"]->offset, 0u);
}

// Sets an environment variable for a scope.
struct fs_env {
  fs_env(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~fs_env() { ::unsetenv(name_); }
  const char* name_;
};

// A pass stopped while its client job runs, over a real image intake: the
// disk's image of the pass is open in the intake with a block written.
class pass_images : public physical_job {
 protected:
  const std::string disk = "{0f8fad5b-d9cb-469f-a165-70867728950e}";
  std::shared_ptr<probe> stopped_pass() {
    auto j = make_job();
    auto k = j->get_reading_detail();
    k.disks.clear();
    k.disks[disk] = identity("SER-AAAA-01");
    k.connections.conn.type = quill::folder_type::LOCAL_FOLDER;
    k.connections.conn.detail.local.path = f.repo.path().string();
    j->set_kind_detail(k);
    owner.console->reading_detail = k;
    j->set_image_store(intake.get(), [this](const std::set<quill::image_file_info>& images) {
      for (const auto& i : images) removed.push_back(i.base + " " + i.name);
      return true;
    });
    run_until_client_job(*j);
    out = j->get_progress()[disk]->out;
    EXPECT_EQ(out, disk + "_" + source->next_set_id);
    quill::create_image_info info;
    info.name = out;
    info.base = disk;
    info.size = 1 << 20;
    info.connections = {k.connections.conn};
    std::string id;
    intake->create(id, info);
    EXPECT_FALSE(id.empty());
    EXPECT_NE(intake->write(id, 0, std::string(4096, 'x')), 0);
    source->job_running = true;
    return j;
  }
  // The image header in the repository: closed, and canceled.
  std::pair<bool, bool> header_state() {
    server::image_file h;
    std::int32_t bytes = 0;
    if (!f.repo_op()->read_file(platform::utf8_to_wide(out), h, bytes, nullptr)) return {false, false};
    return {h.closed != 0, h.is_canceled != 0};
  }

  server::test::folders f;
  // A local repository of a job is the server's DAVROOT.
  fs_env davroot{"DAVROOT", f.repo.path().string()};
  std::shared_ptr<server::test::intake> intake = f.make();
  std::vector<std::string> removed;
  std::string out;
};

TEST_F(pass_images, a_forced_removal_closes_the_pass_image_as_canceled_and_keeps_the_one_before) {
  auto j = stopped_pass();
  source->detail = report(identity("SER-AAAA-01"), 4096, 4096);
  j->interrupted = false;  // removed from outside the run
  auto op = j->make_client_job_op();
  std::string addr;
  ASSERT_TRUE(op->initialize(addr));
  EXPECT_TRUE(j->remove_client_job(*op, true));
  EXPECT_EQ(source->count("interrupt_client_job"), 1u);
  EXPECT_FALSE(source->job_exists);
  EXPECT_EQ(header_state(), std::make_pair(true, true)) << "the image of the pass is closed as canceled";
  auto p = j->get_progress()[disk];
  EXPECT_EQ(p->discard, out);
  EXPECT_EQ(p->out, "") << "the disk goes back to the image before the pass";
  EXPECT_EQ(owner.console->count("check_snapshots"), 1u) << "data was written: the target snapshot is awaited";
  // The console is shown the discarded image while the disk stands on the
  // image before the pass.
  ASSERT_EQ(p->parent, p->out);
  quill::job_detail d;
  j->get_job_detail(d, {});
  ASSERT_TRUE(d.__isset.r);
  EXPECT_EQ(d.r.progress[disk].image_name, out);
  // A second forced removal leaves the rolled-back disk alone.
  source->job_exists = true;
  EXPECT_TRUE(j->remove_client_job(*op, true));
  EXPECT_EQ(j->get_progress()[disk]->discard, out);
}

// A source that does not answer (its client starting again, say) has not
// said that its job stopped: the pass stays as it is, its client job and
// image with it, until the source answers that the job is over.
TEST_F(pass_images, a_pass_whose_source_does_not_answer_is_left_as_it_is) {
  auto j = stopped_pass();
  source->detail = report(identity("SER-AAAA-01"), 4096, 4096);
  j->interrupted = false;
  const auto state = j->get_state();
  ASSERT_TRUE(state & quill::job_state::job_state_replicating);
  auto op = j->make_client_job_op();
  std::string addr;
  ASSERT_TRUE(op->initialize(addr));
  source->unanswered = true;
  j->settle_previous_pass(*op);
  EXPECT_EQ(source->count("remove_client_job"), 0u);
  EXPECT_EQ(source->count("interrupt_client_job"), 0u);
  EXPECT_TRUE(source->job_exists);
  EXPECT_EQ(j->get_state(), state);
  EXPECT_EQ(header_state(), std::make_pair(false, false)) << "the image of the pass stays open";
  EXPECT_EQ(j->get_progress()[disk]->out, out);
  // Answered: the job is not running, and the pass is settled.
  source->unanswered = false;
  source->job_running = false;
  j->settle_previous_pass(*op);
  EXPECT_EQ(source->count("remove_client_job"), 1u);
  EXPECT_FALSE(source->job_exists);
}

// A continuous pass rolled back with data: its target snapshot is closed
// (and then awaited), never left for nobody to close.
TEST_F(pass_images, a_forced_roll_back_of_a_continuous_pass_closes_its_snapshot) {
  auto j = stopped_pass();
  source->detail = report(identity("SER-AAAA-01"), 4096, 4096);
  j->interrupted = false;
  j->cdp = true;
  auto op = j->make_client_job_op();
  std::string addr;
  ASSERT_TRUE(op->initialize(addr));
  EXPECT_TRUE(j->remove_client_job(*op, true));
  EXPECT_EQ(owner.console->count("close_snapshots"), 1u);
  EXPECT_EQ(owner.console->count("discard_snapshots"), 0u);
  EXPECT_EQ(j->get_state(), quill::job_state::job_state_discard);
}

// The pass's checksum request and result go from the repository with its
// snapshot set; a source that no longer lists the set deletes nothing and
// the recorded snapshots stay.
TEST_F(pass_images, removing_the_snapshots_takes_the_checksum_files_and_keeps_an_unlisted_set) {
  auto j = stopped_pass();
  const std::string set = source->next_set_id;
  auto op = j->make_client_job_op();
  std::string addr;
  ASSERT_TRUE(op->initialize(addr));
  const auto request = f.repo.path() / (std::string(job_id) + set + ".chk");
  const auto result = f.repo.path() / (std::string(job_id) + set + ".chk.result");
  const auto other = f.repo.path() / (std::string(job_id) + "7b2e3f8a-1c4d-4e6f-9a01-23456789abcd.chk");
  for (const auto& file : {request, result, other}) velmor_test::write_file(file, "areas");

  std::map<std::string, std::vector<quill::snapshot>> listed;
  {
    std::lock_guard g(source->m);
    listed.swap(source->sets);
  }
  EXPECT_TRUE(j->remove_snapshots(*op));
  EXPECT_EQ(source->count("delete_snapshot_set " + set), 0u);
  EXPECT_FALSE(j->snapshots.empty()) << "the record of a set the source does not list stays";
  EXPECT_FALSE(std::filesystem::exists(request));
  EXPECT_FALSE(std::filesystem::exists(result));
  EXPECT_TRUE(std::filesystem::exists(other)) << "another pass's request is not this pass's";

  {
    std::lock_guard g(source->m);
    source->sets.swap(listed);
  }
  EXPECT_TRUE(j->remove_snapshots(*op));
  EXPECT_EQ(source->count("delete_snapshot_set " + set), 1u);
  EXPECT_TRUE(j->snapshots.empty());
}

TEST_F(pass_images, a_reset_cancels_and_removes_the_pass_images) {
  auto j = stopped_pass();
  j->reset();
  EXPECT_EQ(header_state(), std::make_pair(true, true));
  EXPECT_EQ(removed, std::vector<std::string>{disk + " " + out}) << "no discarded or parent image yet";
  EXPECT_FALSE(source->job_exists);
  EXPECT_EQ(j->get_state(), quill::job_state::job_state_none);
}

TEST_F(physical_job, a_reset_without_disk_records_removes_each_disk_own_images_only) {
  velmor_test::temp_dir dav{"davroot"};
  fs_env davroot("DAVROOT", (dav.path() / "root").string());
  std::filesystem::create_directories(dav.path() / "root");
  auto db = std::filesystem::path(platform::wide_to_utf8(server::connection_op::get_local_db_op()->root()));
  for (auto name : {"1", "1_a", "1.journal", "10_b", "10"}) std::ofstream(dav.path() / "root" / name) << name;
  for (auto name : {"1_c", "10_d"}) std::ofstream(db / name) << name;
  std::ofstream(dav.path() / "x_e") << "outside";
  auto j = make_job();
  auto k = j->get_reading_detail();
  k.disks = {{"1", identity("SER-AAAA-01")}, {"../x", identity("SER-AAAA-02")}};
  j->set_kind_detail(k);
  owner.console->reading_detail = k;
  j->source_ready = true;
  j->reset();
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dav.path() / "root")) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"10_b", "10"})) << "disk 1 never takes disk 10's images";
  EXPECT_TRUE(std::filesystem::exists(db / "10_d"));
  EXPECT_FALSE(std::filesystem::exists(db / "1_c"));
  EXPECT_TRUE(std::filesystem::exists(dav.path() / "x_e")) << "a disk id that is no file name takes nothing";

  // Such an id fails the pass's disk step.
  owner.console->reading_detail = k;
  j->run();
  EXPECT_NE(j->get_state() & server::reading_job::error_bit, 0);
  EXPECT_EQ(j->get_messages().back().desc, "Unable to find disk(s) from source machine.");
}

TEST_F(physical_job, the_configuration_keeps_credentials_protected) {
  auto j = make_job();
  auto k = j->get_reading_detail();
  k.vmware.username = "admin";
  k.vmware.password = "s3cret-vm";
  k.connections.conn.type = quill::folder_type::WEBDAV;
  k.connections.conn.detail.remote.password = "s3cret-dav";
  j->set_kind_detail(k);
  ASSERT_TRUE(j->save());
  quill::reading_job_create_detail stored;
  ASSERT_TRUE(server::server_job_ex<quill::reading_job_create_detail>::read_record(j->get_config_path(), stored));
  EXPECT_NE(static_cast<std::string>(stored.vmware.password), "s3cret-vm");
  EXPECT_NE(stored.vmware.username, "admin");
  EXPECT_NE(static_cast<std::string>(stored.connections.conn.detail.remote.password), "s3cret-dav");
  auto other = make_job();
  ASSERT_TRUE(other->load_config(j->get_config_path()));
  auto back = other->get_reading_detail();
  EXPECT_EQ(static_cast<std::string>(back.vmware.password), "s3cret-vm");
  EXPECT_EQ(back.vmware.username, "admin");
  EXPECT_EQ(static_cast<std::string>(back.connections.conn.detail.remote.password), "s3cret-dav");
}

TEST_F(physical_job, pushes_saves_and_reports_meet_without_harm) {
  auto j = make_job();
  auto p = std::make_shared<server::physical_reading_progress>();
  p->uri = identity("SER-AAAA-01");
  j->progress["0"] = p;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (std::int64_t i = 1; i <= 200; ++i) {
        try {
          j->update_client_job_detail(report(p->uri, i * 4096 * (t + 1), i));
        } catch (const quill::job_was_canceled&) {
        }
        j->update_client_job_processing_journal("i" + std::to_string(i), "c");
      }
    });
  threads.emplace_back([&] {
    while (!done) {
      j->save_kind_status();
      quill::job_detail d;
      j->get_job_detail(d, {});
      j->get_client_job_create_detail();
    }
  });
  for (std::size_t t = 0; t < 3; ++t) threads[t].join();
  j->cancel();
  done = true;
  threads.back().join();
  EXPECT_EQ(j->get_progress()["0"]->offset, 200u * 4096 * 3) << "the highest offset stays";
  auto k = make_job();
  ASSERT_TRUE(k->load_kind_status(j->get_status_path()));
  EXPECT_EQ(k->progress["0"]->offset, 200u * 4096 * 3);
}

TEST_F(physical_job, removal_waits_for_the_source_up_to_fourteen_days) {
  auto j = make_job();
  EXPECT_TRUE(j->prepare_for_job_removing()) << "nothing was set up on the source";

  // A pass under way: the removal stops and removes the client job and the
  // snapshot while the source answers.
  std::thread stopper([&] {
    for (int i = 0; i < 2000; ++i) {
      if (!j->get_client_job().empty()) {
        j->interrupt();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  j->run();
  stopper.join();
  ASSERT_TRUE(source->job_exists);
  // The client job still runs: it is interrupted, and the removal waits.
  EXPECT_FALSE(j->prepare_for_job_removing());
  {
    std::lock_guard g(source->m);
    source->job_running = false;
  }
  EXPECT_TRUE(j->prepare_for_job_removing());
  EXPECT_FALSE(source->job_exists);
  EXPECT_TRUE(source->sets.empty());

  // A silent source: the removal waits until more than 14 days passed since
  // the last connection.
  auto k = make_job();
  source->disks.clear();
  k->run();  // connects, then fails on the missing disk
  source->reachable = false;
  clock.advance(boost::posix_time::hours(24 * 14));
  EXPECT_FALSE(k->prepare_for_job_removing());
  clock.advance(boost::posix_time::hours(24));
  EXPECT_TRUE(k->prepare_for_job_removing());
}

TEST_F(physical_job, the_factory_makes_both_kinds) {
  server::register_protection_kinds();
  auto a = server::server_job::create(&owner, job_id, detail_of(quill::job_type::physical_reading_job));
  EXPECT_TRUE(std::dynamic_pointer_cast<server::physical_reading_job>(a));
  auto b = server::server_job::create(&owner, job_id, detail_of(quill::job_type::offline_reading_job));
  EXPECT_TRUE(std::dynamic_pointer_cast<server::offline_reading_job>(b));
}

TEST(version_numbers, numbers_and_guids) {
  // Three numbers fill a, b and c.
  EXPECT_EQ(server::version_to_number("10.0.638"), (10ull << 48) | (638ull << 16));
  EXPECT_EQ(server::version_to_number(""), 0u);
  EXPECT_EQ(server::version_to_number("1.2.3.4.5"), (1ull << 48) | (2ull << 32) | (3ull << 16) | 4);
  EXPECT_EQ(server::version_to_number("70000.x"), (70000ull & 0xffff) << 48);
  EXPECT_TRUE(server::is_guid("{3F2504E0-4F89-11D3-9A0C-0305E82C3301}"));
  EXPECT_FALSE(server::is_guid("../x"));
}

}  // namespace

namespace {

TEST(peer_messages, a_format_that_does_not_match_its_arguments_gives_way_to_why) {
  struct row {
    std::string format;
    std::vector<std::string> args;
    std::string text;
  };
  std::vector<row> table = {
      {"Disk %1% of %2% failed", {"1", "2"}, "Disk 1 of 2 failed"},
      {"", {"1"}, "why"},
      {"Disk %1% of %2% failed", {"1"}, "why"},
      {"Disk %1% failed", {"1", "2"}, "why"},
      {"Disk %x% failed", {"1"}, "why"},
      {"Disk %1", {"1"}, "why"},
      {"100%% of %1%", {"disk"}, "100% of disk"},
      {"%99999999999999999999%", {"1"}, "why"},
  };
  for (const auto& r : table)
    EXPECT_EQ(server::message_from_peer(r.format, r.args, "why").str(), r.text) << r.format;
}

}  // namespace

namespace {

using namespace jobs_test;

// A process that saves the status over and over is killed at a random
// instant: the file it leaves loads in a second object with a progress that
// some save wrote.
TEST(protection_status_crash, a_killed_writer_leaves_a_status_that_loads) {
  program_folder folder;
  fake_owner owner;
  auto d = detail_of(quill::job_type::physical_reading_job);
  std::srand(static_cast<unsigned>(::getpid()));
  for (int round = 0; round < 3; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto j = std::make_shared<server::physical_reading_job>(&owner, job_id, d);
      quill::client_job_detail r;
      r.updated_time = "2024-Apr-10 09:00:05";
      for (std::int64_t offset = 4096;; offset += 4096) {
        quill::client_progress p;
        p.offset = offset;
        r.progress["uri"] = p;
        j->update_client_job_complete_journal("J" + std::to_string(offset));
        j->save_kind_status();
      }
    }
    ASSERT_GT(pid, 0);
    // The kill falls somewhere in the run of saves, after the first one.
    const auto status_file = std::filesystem::path(platform::wide_to_utf8(
        std::make_shared<server::physical_reading_job>(&owner, job_id, d)->get_status_path()));
    for (int i = 0; i < 2000 && !std::filesystem::exists(status_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 200));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto k = std::make_shared<server::physical_reading_job>(&owner, job_id, d);
    ASSERT_TRUE(k->load_kind_status(k->get_status_path())) << "round " << round;
    EXPECT_EQ(k->get_previous_journals().rfind("J", 0), 0u);
  }
}

TEST(protection_status_encoding, string_sets_and_snapshot_texts) {
  boost::property_tree::ptree t;
  server::put_string_set(t, "a.b", {"z", "/x", "C:\\y"});
  EXPECT_EQ(server::get_string_set(t, "a.b"), (std::set<std::string>{"/x", "C:\\y", "z"}));
  EXPECT_THROW(server::get_string_set(t, "missing"), boost::property_tree::ptree_bad_path);
  quill::snapshot s;
  s.snapshot_set_id = "set";
  s.snapshots_count = 3;
  auto back = server::snapshot_from_string(serialize_to_string(s));
  EXPECT_EQ(back.snapshot_set_id, "set");
  EXPECT_EQ(back.snapshots_count, 3);
  EXPECT_ANY_THROW(server::snapshot_from_string("{\"1\":{\"i32\":5}"));
  // Whole texts that are no encoding of a snapshot raise the protocol's
  // exception, not another one.
  for (const char* text : {"{\"1\":{\"str\":5}}", "{\"1\":{\"str\":\"set\"},\"x\":{\"i32\":1}}", "[1,2]",
                           "{\"1\":{\"i32\":\"five\"}}", "{\"1\":{\"nosuch\":1}}"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(server::snapshot_from_string(text), apache::thrift::protocol::TProtocolException);
  }
  // A known id of another type and an unknown id are passed over; the
  // fields around them are still read.
  auto skipped = server::snapshot_from_string(
      "{\"1\":{\"i32\":5},\"2\":{\"str\":\"id\"},\"9\":{\"str\":\"x\"},\"6\":{\"i32\":2}}");
  EXPECT_EQ(skipped.snapshot_set_id, "");
  EXPECT_EQ(skipped.snapshot_id, "id");
  EXPECT_EQ(skipped.snapshots_count, 2);
}

TEST(protection_status_encoding, path_sets_through_the_status_text) {
  // The sets go through the JSON text of the status file: an empty set
  // reads back empty (not as one empty path), a repeated path folds.
  boost::property_tree::ptree t;
  server::put_string_set(t, "excluded_paths", {});
  server::put_string_set(t, "resync_paths", {"vol2", "vol1"});
  std::stringstream text;
  boost::property_tree::write_json(text, t);
  std::string json = text.str();
  auto at = json.find("\"vol2\"");
  ASSERT_NE(at, std::string::npos) << json;
  json.insert(at, "\"vol1\",");
  std::stringstream in(json);
  boost::property_tree::ptree back;
  boost::property_tree::read_json(in, back);
  EXPECT_TRUE(server::get_string_set(back, "excluded_paths").empty()) << json;
  EXPECT_EQ(server::get_string_set(back, "resync_paths"), (std::set<std::string>{"vol1", "vol2"}));
  EXPECT_EQ(back.get_child("resync_paths").size(), 3u);
}

}  // namespace

#include "server/protection/listener_kind.hpp"

namespace {

TEST(plain_listener, a_tls_job_takes_no_push_from_a_plain_listener) {
  quill::reading_job_create_detail tls, plain;
  tls.transmit_type = quill::transport_type::RPC_SSL;
  plain.transmit_type = quill::transport_type::RPC;
  server::plain_listener_marker marker;
  EXPECT_TRUE(server::accepts_push(tls)) << "a TLS listener's call";
  void* ctx = marker.getContext("update_client_job_detail", nullptr);
  EXPECT_FALSE(server::accepts_push(tls));
  EXPECT_TRUE(server::accepts_push(plain));
  // Another thread's call is not marked.
  bool other = true;
  std::thread([&] { other = server::accepts_push(tls); }).join();
  EXPECT_TRUE(other);
  marker.freeContext(ctx, "update_client_job_detail");
  EXPECT_TRUE(server::accepts_push(tls));
}

}  // namespace
