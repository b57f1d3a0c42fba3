// The frame every protection pass runs in: the server-wide gate on passes
// running at once, the repository test, the cascading jobs of the wanted
// branches, the console's liveness and snapshot questions, the targets of
// the checksum exchange and the start of an interval trigger.
#include <gtest/gtest.h>

#include <stdexcept>

#include "fake_time.hpp"
#include "job_test_support.hpp"
#include "server/protection/physical_reading_job.hpp"
#include "server/protection/reading_job.hpp"
#include "server_service.h"
#include "tessel/windows/mutex.hpp"
#include "tessel/windows/registry.hpp"

namespace {

using namespace jobs_test;

const char* const job_a = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
const char* const job_b = "3f2504e0-4f89-11d3-9a0c-0305e82c3302";
const char* const job_c = "3f2504e0-4f89-11d3-9a0c-0305e82c3303";
// Cascading job ids as the console gives them, and as the server keeps them.
const char* const branch_1 = "{AAAAAAAA-0000-0000-0000-000000000001}";
const char* const branch_1_id = "aaaaaaaa-0000-0000-0000-000000000001";
const char* const branch_2 = "aaaaaaaa-0000-0000-0000-000000000002";
const char* const branch_3 = "aaaaaaaa-0000-0000-0000-000000000003";

// A reading kind whose pass waits until the test opens it, and may throw.
class pass_probe : public server::reading_job {
 public:
  pass_probe(server::job_owner* o, const std::string& id, const quill::create_job_detail& d)
      : reading_job(o, id, d, L".prt") {}
  ~pass_probe() override {
    release();
    stop_status_updater();
  }

  void get_job_detail(quill::job_detail& d, const boost::posix_time::ptime& since) override {
    tessel::windows::auto_lock l(message_lock);
    quill::reading_job_detail r;
    r.id = server_job_id;
    r.histories = get_histories(since);
    d.__set_r(r);
  }
  bool load_job_status(const std::wstring& path) override {
    boost::property_tree::ptree t;
    return load_status(path, t);
  }
  bool save_job_status() override {
    boost::property_tree::ptree t;
    return save_status(t);
  }
  void remove_snapshost_image() override {}

  void _execute() override {
    ++passes;
    std::unique_lock lk(m_);
    in_pass_ = true;
    cv_.notify_all();
    cv_.wait(lk, [this] { return open_; });
    in_pass_ = false;
    if (throws) throw std::runtime_error("the pass broke");
  }
  void hold() {
    std::lock_guard g(m_);
    open_ = false;
  }
  void wait_in_pass() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [this] { return in_pass_; });
  }
  void release() {
    std::lock_guard g(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool resumable() const { return will_be_resumed; }
  bool is_initialized() const { return initialized; }
  void set_state(std::int32_t s) { state = s; }
  void attach(std::shared_ptr<server::management_link> l) { set_management_link(std::move(l)); }
  std::vector<std::string> message_texts() {
    std::vector<std::string> out;
    for (const auto& m : get_messages()) out.push_back(m.desc);
    return out;
  }
  bool has_message(const std::string& text) {
    auto all = message_texts();
    return std::find(all.begin(), all.end(), text) != all.end();
  }

  std::atomic<int> passes{0};
  std::atomic<bool> throws{false};

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool in_pass_ = false;
  bool open_ = true;
};

// The server as the jobs see it: its repository test, its scheduled jobs,
// its writing jobs and its mode are the test's.
class server_owner : public fake_owner, public quill::server_serviceNull {
 public:
  bool test_connection(const quill::connection& c) override {
    std::lock_guard g(m_);
    tested.push_back(c.id);
    return repository_ready.load();
  }
  std::vector<std::shared_ptr<tessel::job>> get_scheduled_jobs(const std::wstring& group) override {
    std::lock_guard g(m_);
    groups.push_back(group);
    return scheduled;
  }
  std::shared_ptr<server::server_job> get_writing_job_ptr(const std::string&) override { return writer; }
  void create_job(const std::string& id, const quill::create_job_detail& d) override {
    // No cascading kind on this server: the factory refuses.
    if (refuse) {
      quill::invalid_operation e;
      e.why = "Job creation failed.";
      throw e;
    }
    fake_owner::create_job(id, d);
  }

  std::atomic<bool> repository_ready{true};
  std::vector<std::string> tested;
  std::vector<std::wstring> groups;
  std::vector<std::shared_ptr<tessel::job>> scheduled;
  std::shared_ptr<server::server_job> writer;
  bool refuse = false;

 private:
  std::mutex m_;
};

quill::cascading branch(quill::folder_type::type type, const std::string& machine) {
  quill::cascading b;
  b.machine_id = machine;
  b.conn.type = type;
  b.conn.id = machine + "-repo";
  return b;
}

class reading_frame : public ::testing::Test {
 protected:
  void SetUp() override { owner.unknown_jobs = true; }
  void TearDown() override {
    tessel::windows::registry key(tessel::windows::registry::create);
    if (key.open(L"Software\\Orvane")) key[L"ConcurrentReadingJobNumber"].remove();
  }

  std::shared_ptr<pass_probe> make_job(const std::string& id, const quill::reading_job_create_detail& k = {}) {
    auto d = detail_of(quill::job_type::physical_reading_job);
    auto j = std::make_shared<pass_probe>(&owner, id, d);
    j->set_kind_detail(k);
    owner.console->reading_detail = k;
    j->attach(owner.get_management_link(id, "", d));
    return j;
  }

  static void set_gate(platform::DWORD size) {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"ConcurrentReadingJobNumber"] = size;
  }

  velmor_test::fake_time clock{"2024-04-10 09:00:00"};
  clock_pump pump{clock.clock};
  program_folder folder;
  server_owner owner;
};

// Every protection kind holds a message that comes within the second of the
// last for that second instead of sleeping it out on the working thread:
// the stamps stay a second apart, a reader gets the second message once its
// second has come, and the clock is not waited on (no other thread waits
// on it here: it moves only where the test moves it, or for a sleep).
TEST_F(reading_frame, every_protection_kind_holds_a_message_within_the_second_instead_of_waiting) {
  server::register_protection_kinds();
  const std::vector<std::pair<const char*, quill::job_type::type>> kinds = {
      {"physical", quill::job_type::physical_reading_job}, {"offline", quill::job_type::offline_reading_job},
      {"file", quill::job_type::file_reading_job},         {"snapshot", quill::job_type::snapshot_reading_job},
      {"cloud", quill::job_type::cloud_reading_job}};
  for (const auto& [name, type] : kinds) {
    auto j = server::server_job::create(&owner, job_a, detail_of(type));
    ASSERT_TRUE(j) << name;
    const auto waits = clock.clock.waits_started();
    j->record_message(0, "first");
    j->record_message(0, "second");
    EXPECT_EQ(clock.clock.waits_started(), waits) << name << ": the working thread waited for a message";
    const auto list = j->get_messages();
    ASSERT_EQ(list.size(), 2u) << name;
    EXPECT_EQ(list[1].time - list[0].time, boost::posix_time::seconds(1)) << name;
    auto read = [&] {
      quill::job_detail d;
      j->get_job_detail(d, {});
      std::string got;
      for (const auto& h : d.r.histories) got += h.description + ";";
      return got;
    };
    EXPECT_EQ(read(), "first;") << name;
    clock.clock.advance(std::chrono::milliseconds(1000));
    EXPECT_EQ(read(), "first;second;") << name;
    clock.clock.advance(std::chrono::seconds(5));
  }
}

TEST_F(reading_frame, the_gate_admits_as_many_passes_as_its_size) {
  set_gate(2);
  auto a = make_job(job_a), b = make_job(job_b), c = make_job(job_c);
  a->hold();
  b->hold();
  std::thread ta([&] { a->execute(); });
  std::thread tb([&] { b->execute(); });
  a->wait_in_pass();
  b->wait_in_pass();

  // A third pass finds no unit: it returns at once and asks to be rerun.
  c->execute();
  EXPECT_EQ(c->passes, 0);
  EXPECT_TRUE(c->resumable());
  EXPECT_TRUE(c->has_message("Waiting on available CPU resource to start protection process."));
  EXPECT_FALSE(c->get_state() & server::reading_job::error_bit);
  EXPECT_TRUE(owner.tested.size() == 2u) << "a job without a unit tests no connection";

  // A pass that ends gives its unit back, also when it throws.
  a->throws = true;
  a->release();
  ta.join();
  EXPECT_FALSE(a->resumable());
  c->execute();
  EXPECT_EQ(c->passes, 1);
  EXPECT_FALSE(c->resumable());
  c->execute();
  EXPECT_EQ(c->passes, 2);
  b->release();
  tb.join();
}

TEST_F(reading_frame, the_gate_size_is_the_processor_count_unless_the_machine_sets_one) {
  auto j = make_job(job_a);
  auto processors = static_cast<std::int32_t>(j->get_concurrency());
  struct row {
    const char* what;
    std::function<void(tessel::windows::reg_value&)> set;
    std::int32_t size;
  };
  const row rows[] = {
      {"absent", [](tessel::windows::reg_value& v) { v.remove(); }, processors},
      {"zero", [](tessel::windows::reg_value& v) { v = platform::DWORD{0}; }, processors},
      {"text", [](tessel::windows::reg_value& v) { v = std::wstring(L"3"); }, processors},
      {"three", [](tessel::windows::reg_value& v) { v = platform::DWORD{3}; }, 3},
  };
  for (const auto& r : rows) {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    r.set(key[L"ConcurrentReadingJobNumber"]);
    EXPECT_EQ(j->transmit_gate_size(), r.size) << r.what;
  }

  // The first holder's size stands while the gate is open anywhere.
  tessel::semaphore first(server::reading_job::transmit_gate, 1);
  ASSERT_TRUE(first.try_lock());
  j->execute();
  EXPECT_EQ(j->passes, 0) << "the gate of size 1 is full, whatever this job's size";
  EXPECT_TRUE(j->resumable());
  first.unlock();
  j->execute();
  EXPECT_EQ(j->passes, 1);
}

TEST_F(reading_frame, a_repository_that_is_not_ready_skips_the_pass_and_frees_the_unit) {
  set_gate(1);
  quill::reading_job_create_detail k;
  k.connections.conn.id = "own-repo";
  k.connections.branches[branch_2] = branch(quill::folder_type::WEBDAV, "m2");
  auto j = make_job(job_a, k);
  tessel::semaphore watcher(server::reading_job::transmit_gate, 1);  // keeps the gate's count alive
  owner.repository_ready = false;
  j->execute();
  EXPECT_EQ(j->passes, 0);
  EXPECT_TRUE(j->has_message("Connection is not ready."));
  EXPECT_FALSE(j->resumable());
  ASSERT_EQ(owner.tested.size(), 1u);
  EXPECT_EQ(owner.tested[0], "own-repo") << "the job's own repository is tested";
  EXPECT_TRUE(owner.created.empty()) << "no cascading job starts for a skipped pass";
  ASSERT_TRUE(watcher.try_lock()) << "the unit went back";
  watcher.unlock();

  owner.repository_ready = true;
  j->execute();
  EXPECT_EQ(j->passes, 1);
  ASSERT_TRUE(watcher.try_lock());
  watcher.unlock();
}

TEST_F(reading_frame, wanted_branches_start_their_cascading_jobs_and_others_are_interrupted) {
  quill::reading_job_create_detail k;
  k.connections.branches[branch_1] = branch(quill::folder_type::WEBDAV, "m1");
  k.connections.branches[branch_2] = branch(quill::folder_type::LOCAL_FOLDER, "m2");
  k.connections.branches[branch_3] = branch(quill::folder_type::WEBDAV_EX, "m3");
  k.connections.branches[branch_3].branches["bbbbbbbb-0000-0000-0000-000000000009"] =
      branch(quill::folder_type::WEBDAV, "m9");
  auto j = make_job(job_a, k);

  // The scheduler holds this job, a cascading job still wanted and one of
  // a branch that left the tree.
  auto kept = std::make_shared<probe_job>(&owner, branch_1_id, detail_of(quill::job_type::recovery_job, job_a));
  auto gone = std::make_shared<probe_job>(&owner, branch_2, detail_of(quill::job_type::recovery_job, job_a));
  owner.scheduled = {j, kept, gone};

  j->execute();
  EXPECT_EQ(j->passes, 1);
  ASSERT_EQ(owner.created.size(), 2u) << "the wanted first-level branches only";
  // In key order: "aaaa..." before "{AAAA...".
  EXPECT_EQ(owner.created[0].machine_id, "m3");
  EXPECT_EQ(owner.created[1].machine_id, "m1");
  EXPECT_EQ(owner.created[0].group, job_a) << "the cascading job belongs to this job";
  EXPECT_EQ(owner.created[0].type, quill::job_type::cascading_job);
  ASSERT_EQ(owner.groups.size(), 1u);
  EXPECT_EQ(owner.groups[0], tessel::from_utf8(job_a));
  EXPECT_FALSE(kept->interrupted) << "a wanted branch's job goes on (its id in another form)";
  EXPECT_TRUE(gone->interrupted) << "a local branch is not wanted";
  EXPECT_FALSE(j->is_stopped()) << "the job does not interrupt itself";

  // A branch whose job the server refuses is logged; the pass goes on.
  owner.refuse = true;
  j->execute();
  EXPECT_EQ(j->passes, 2);
  EXPECT_EQ(owner.created.size(), 2u);

  // The kinds start them again during the pass.
  owner.refuse = false;
  j->run_cascading_jobs(k.connections);
  EXPECT_EQ(owner.created.size(), 4u);
}

TEST_F(reading_frame, the_console_is_asked_whether_the_job_lives_and_whether_a_snapshot_is_ready) {
  auto j = make_job(job_a);
  auto& console = *owner.console;
  console.script("is_job_alive", [] { return true; });
  EXPECT_TRUE(j->check_job_alive());
  console.script("is_job_alive", [] { return false; });
  EXPECT_FALSE(j->check_job_alive());
  auto removals = [&] {
    auto c = owner.calls();
    return std::count(c.begin(), c.end(), std::string("remove_job ") + job_a);
  };
  EXPECT_EQ(removals(), 1) << "a job the console forgot is removed once";
  auto args = console.arguments();
  EXPECT_NE(std::find(args.begin(), args.end(), "is_job_alive(machine-1," + std::string(job_a) + ",1)"), args.end());

  // No answer at all: nothing is removed.
  owner.links[job_a]->reachable = false;
  EXPECT_FALSE(j->check_job_alive());
  EXPECT_EQ(removals(), 1);
  owner.links[job_a]->reachable = true;

  EXPECT_TRUE(j->is_snapshot_ready("s1"));
  auto k = j->get_reading_detail();
  k.is_hyper_job = true;
  j->set_kind_detail(k);
  EXPECT_TRUE(j->is_snapshot_ready("s2"));
  args = console.arguments();
  EXPECT_NE(std::find(args.begin(), args.end(), "check_snapshots(machine-1,s1)"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "check_snapshots(,s2)"), args.end()) << "a hypervisor job's session";
}

// A new image's data travels by the record's transmit type to port 443;
// only over HTTPS in pulling mode does it go to the port of MgmtAddr, and
// only when the address is "host:port" with a port number.
TEST_F(reading_frame, the_image_transport_follows_the_transmit_type_pulling_mode_and_the_console_address) {
  struct row {
    quill::transport_type::type transmit;
    bool pulling;
    const wchar_t* mgmt_addr;  // null: no value
    bool expandable;
    int port;
  };
  const row rows[] = {
      {quill::transport_type::RPC, false, nullptr, false, 443},
      {quill::transport_type::RPC, true, L"console:20443", false, 443},
      {quill::transport_type::RPC_SSL, true, L"console:20443", false, 443},
      {quill::transport_type::HTTPS, false, L"console:20443", false, 443},
      {quill::transport_type::HTTPS, true, L"console:20443", false, 20443},
      {quill::transport_type::HTTPS, true, L"console:20443", true, 20443},
      {quill::transport_type::HTTPS, true, L"console", false, 443},
      {quill::transport_type::HTTPS, true, L"console:20443:1", false, 443},
      {quill::transport_type::HTTPS, true, L"console:port", false, 443},
      {quill::transport_type::HTTPS, true, L"console:20443x", false, 443},
      {quill::transport_type::HTTPS, true, L"console:", false, 443},
      {quill::transport_type::HTTPS, true, L"console:99999", false, 443},
      {quill::transport_type::HTTPS, true, nullptr, false, 443},
  };
  auto j = make_job(job_a);
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(n++);
    {
      tessel::windows::registry key(tessel::windows::registry::create);
      ASSERT_TRUE(key.open(L"Software\\Orvane"));
      if (!r.mgmt_addr)
        key[L"MgmtAddr"].remove();
      else if (r.expandable)
        key[L"MgmtAddr"].set_expand_string(r.mgmt_addr);
      else
        key[L"MgmtAddr"] = std::wstring(r.mgmt_addr);
    }
    owner.pulling = r.pulling;
    quill::reading_job_create_detail k;
    k.transmit_type = r.transmit;
    const auto t = j->image_transport_of(k);
    EXPECT_EQ(t.type, r.transmit);
    EXPECT_EQ(t.port, r.port);
  }
  owner.pulling = false;
  tessel::windows::registry key(tessel::windows::registry::create);
  if (key.open(L"Software\\Orvane")) key[L"MgmtAddr"].remove();
}

TEST_F(reading_frame, checksum_targets_follow_the_tree_the_writing_job_and_pulling_mode) {
  quill::reading_job_create_detail k;
  k.connections.conn.id = "own-repo";
  k.connections.branches[branch_1] = branch(quill::folder_type::WEBDAV, "m1");
  k.connections.branches[branch_2] = branch(quill::folder_type::LOCAL_FOLDER, "m2");
  auto j = make_job(job_a, k);
  auto machines = [](const std::map<std::string, quill::connection>& t) {
    std::string out;
    for (const auto& [m, c] : t) out += m + "=" + c.id + ";";
    return out;
  };
  EXPECT_EQ(machines(j->checksum_targets()), "m1=m1-repo;m2=m2-repo;");
  owner.pulling = true;
  EXPECT_EQ(machines(j->checksum_targets()), "m1=m1-repo;") << "pulling mode asks the wanted branches only";
  EXPECT_EQ(machines(j->checksum_targets(true)), "m1=m1-repo;m2=m2-repo;") << "and cleans up at every one";

  // A writing job of this id here: the images end on this server.
  owner.writer = std::make_shared<probe_job>(&owner, job_a, detail_of(quill::job_type::recovery_job));
  EXPECT_EQ(machines(j->checksum_targets()), "machine-1=own-repo;");
  EXPECT_EQ(machines(j->checksum_targets(true)), "machine-1=own-repo;");
}

TEST_F(reading_frame, no_cascading_target_is_known_without_a_writing_job) {
  quill::reading_job_create_detail k;
  k.connections.branches[branch_1] = branch(quill::folder_type::WEBDAV, "m1");
  auto j = make_job(job_a, k);
  EXPECT_FALSE(j->has_no_cascading_target());
  EXPECT_TRUE(owner.created.empty()) << "without a writing job nothing is collected";
  owner.writer = std::make_shared<probe_job>(&owner, job_a, detail_of(quill::job_type::recovery_job));
  EXPECT_FALSE(j->has_no_cascading_target()) << "a wanted branch follows";
  EXPECT_EQ(owner.created.size(), 1u) << "and its cascading job is started";
}

TEST_F(reading_frame, an_interval_trigger_without_a_start_takes_the_creation_time) {
  auto d = detail_of(quill::job_type::physical_reading_job);
  quill::job_trigger interval, fixed;
  interval.type = fixed.type = quill::trigger_type::interval;
  interval.interval = fixed.interval = 60;
  fixed.start = "2024-Jan-05 13:04:09";
  d.triggers = {interval, fixed};
  // A creation time with a fraction of a second shows it in six digits.
  clock.set("2024-04-10 09:30:00.250000");
  auto j = std::make_shared<pass_probe>(&owner, job_a, d);
  ASSERT_TRUE(j->prepare());
  auto t = j->get_create_detail().triggers;
  EXPECT_EQ(t[0].start, "2024-Apr-10 09:30:00.250000");
  EXPECT_EQ(t[1].start, "2024-Jan-05 13:04:09") << "a set start stays";

  // The stored configuration holds it.
  quill::create_job_detail stored;
  std::string id;
  ASSERT_TRUE(server::server_job::get_create_job_detail(j->get_config_path(), stored, id));
  ASSERT_EQ(stored.triggers.size(), 2u);
  EXPECT_EQ(stored.triggers[0].start, "2024-Apr-10 09:30:00.250000");
}

}  // namespace

// The console decides whether a pass runs: a detail it cannot give stops
// the pass and marks the state, a job it does not know is removed, and a
// pause holds only a job between passes.
TEST_F(reading_frame, the_refreshed_detail_decides_whether_the_pass_runs) {
  quill::reading_job_create_detail k;
  k.connections.conn.type = quill::folder_type::LOCAL_FOLDER;
  k.connections.conn.detail.local.path = "/somewhere/else";
  auto j = make_job(job_a, k);
  auto& link = *owner.links[job_a];

  link.reachable = false;
  j->execute();
  EXPECT_EQ(j->passes, 0);
  EXPECT_FALSE(j->is_initialized());
  EXPECT_TRUE(j->get_state() & server::reading_job::error_bit);
  EXPECT_TRUE(j->has_message("Failed to retrieve protection reading job details."));
  EXPECT_TRUE(owner.tested.empty()) << "no repository test without a detail";

  link.reachable = true;
  ::setenv("DAVROOT", "/repository/root", 1);
  j->execute();
  ::unsetenv("DAVROOT");
  EXPECT_EQ(j->passes, 1);
  EXPECT_TRUE(j->is_initialized());
  EXPECT_FALSE(j->get_state() & server::reading_job::error_bit) << "a refreshed pass clears the mark";
  EXPECT_EQ(j->get_reading_detail().connections.conn.detail.local.path, "/repository/root")
      << "a local repository lies where DAVROOT says";

  // Once the job ran, a failed refresh leaves it initialised.
  link.reachable = false;
  j->execute();
  EXPECT_TRUE(j->is_initialized());
  link.reachable = true;

  // Paused: a job between passes waits, one in the middle of a replication runs on.
  k.is_paused = true;
  owner.console->reading_detail = k;
  const int ran = j->passes;
  struct row {
    std::int32_t state;
    bool runs;
  };
  const row rows[] = {
      {quill::job_state::job_state_none, false},
      {quill::job_state::job_state_finished, false},
      {quill::job_state::job_state_sche_completed, false},
      {quill::job_state::job_state_replicating, true},
  };
  int expected = ran;
  for (const auto& r : rows) {
    j->set_state(r.state);
    j->execute();
    if (r.runs) ++expected;
    EXPECT_EQ(j->passes, expected) << "state " << r.state;
  }

  // A job the console no longer knows: removed, no pass.
  auto removals = [&] {
    auto c = owner.calls();
    return std::count(c.begin(), c.end(), std::string("remove_job ") + job_a);
  };
  owner.console->script("get_reading_job_create_detail", []() -> bool { throw quill::job_not_found(); });
  j->set_state(quill::job_state::job_state_replicating);
  const auto asked = owner.console->count("get_reading_job_create_detail");
  const int before = j->passes;
  j->execute();
  EXPECT_EQ(j->passes, before);
  EXPECT_EQ(removals(), 1);
  EXPECT_EQ(owner.console->count("get_reading_job_create_detail"), asked + 1) << "the exchange ends at once";
}
