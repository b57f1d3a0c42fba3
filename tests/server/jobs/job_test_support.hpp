// What the job framework tests share: a program folder of their own, a
// handler that records what jobs ask of it, a console on an in-process
// management connection whose answers a test scripts, a probe job kind,
// and a pump that moves a fake clock whenever a thread sleeps on it.
#pragma once
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "management_service.h"
#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "server/jobs/job_factory.hpp"
#include "server/jobs/mgmt_op_link.hpp"
#include "server/jobs/server_job_ex.hpp"
#include "test_support.hpp"

namespace jobs_test {

namespace quill = cloud::quill;

// A program folder of the test's own (the jobs folder goes below it).
class program_folder {
 public:
  // The folder setting is process-wide, so two of these must not overlap in time. dir_ already
  // exists when this body runs, because members are built before it.
  program_folder() : dir_("prog") { platform::set_program_folder(dir_.path()); }
  // The setting is taken back before dir_ is destroyed, since a destructor's body runs ahead of
  // its members' destructors.
  ~program_folder() { platform::set_program_folder({}); }
  // Only puts the path together; it does not create the folder.
  std::filesystem::path jobs() const { return dir_.path() / "jobs"; }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  velmor_test::temp_dir dir_;
};

// The console: each call takes the next scripted answer of its method (an
// action that may throw); without one it answers true / does nothing.
class fake_console : public quill::management_serviceNull {
 public:
  using action = std::function<bool()>;

  // Answers queue per method and are taken in the order scripted. The name must be exactly the one
  // the override passes to answer(), such as "is_job_alive"; an action under another name stays in
  // the queue.
  void script(const std::string& method, action a) {
    std::lock_guard g(m_);
    answers_[method].push_back(std::move(a));
  }
  // Drops the answers scripted for the method and not yet taken.
  void unscript(const std::string& method) {
    std::lock_guard g(m_);
    // Later calls of the method get the default answer again. Calls already recorded stay
    // recorded.
    answers_.erase(method);
  }
  // Returns a copy made under the lock, so a test can walk it while job threads go on calling. The
  // other getters do the same.
  std::vector<std::string> calls() {
    std::lock_guard g(m_);
    return calls_;
  }
  std::size_t count(const std::string& method) {
    std::lock_guard g(m_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), method));
  }
  // The arguments of the calls, "method(a,b,...)".
  std::vector<std::string> arguments() {
    // The arguments are joined with commas: is_job_alive("s", "j", 5) reads "is_job_alive(s,j,5)".
    std::lock_guard g(m_);
    return arguments_;
  }
  std::vector<quill::script_job_detail> script_reports() {
    std::lock_guard g(m_);
    return script_reports_;
  }
  std::vector<quill::reading_job_detail> reading_reports() {
    std::lock_guard g(m_);
    return reading_reports_;
  }
  std::vector<quill::recovery_job_detail> recovery_reports() {
    std::lock_guard g(m_);
    return recovery_reports_;
  }
  std::vector<std::string> uploads() {
    std::lock_guard g(m_);
    return uploads_;
  }
  // The three details are what the get_..._create_detail calls hand out. Those calls read them
  // under m_, but a test assigns them without it, so set them before a job thread can ask.
  quill::script_job_create_detail script_detail;
  quill::reading_job_create_detail reading_detail;
  quill::recovery_job_create_detail recovery_detail;

  bool take_snapshots(const std::string& s, const std::string& id) override { return answer("take_snapshots", s, id); }
  bool create_checkpoint(const std::string& s, const std::string& id) override {
    return answer("create_checkpoint", s, id);
  }
  bool create_checkpoint_ex(const std::string& s, const std::string& r, const std::string& c) override {
    return answer("create_checkpoint_ex", s, r + "," + c);
  }
  bool is_job_alive(const std::string& s, const std::string& id, int32_t type) override {
    return answer("is_job_alive", s, id + "," + std::to_string(type));
  }
  bool check_snapshots(const std::string& s, const std::string& id) override {
    return answer("check_snapshots", s, id);
  }
  bool discard_snapshots(const std::string& s, const std::string& id) override {
    return answer("discard_snapshots", s, id);
  }
  bool close_snapshots(const std::string& s, const std::string& id, int32_t t) override {
    return answer("close_snapshots", s, id + "," + std::to_string(t));
  }
  void update_reading_job_state(const std::string& s, const quill::reading_job_detail& d) override {
    // The scripted action runs before the report is stored. One that throws therefore leaves the
    // call in calls() but nothing in reading_reports(), like a report that never arrived. The lock
    // comes after, since answer() takes m_ itself and the mutex is not recursive.
    answer("update_reading_job_state", s, d.id);
    std::lock_guard g(m_);
    reading_reports_.push_back(d);
  }
  void update_writing_job_state(const std::string& s, const quill::writing_job_detail& d) override {
    // The detail itself is not kept for this kind; a test sees the call and the job's id.
    answer("update_writing_job_state", s, d.id);
  }
  void update_cascading_job_state(const std::string& s, const quill::writing_job_detail& d) override {
    // The snapshot id and the state go into the argument text, because no list of these reports is
    // kept; tests read them from arguments().
    answer("update_cascading_job_state", s, d.id + "," + d.snapshot_id + "," + std::to_string(d.state));
  }
  void update_script_job_state(const std::string& s, const quill::script_job_detail& d) override {
    answer("update_script_job_state", s, d.id);
    std::lock_guard g(m_);
    script_reports_.push_back(d);
  }
  void update_recovery_job_state(const std::string& s, const quill::recovery_job_detail& d) override {
    answer("update_recovery_job_state", s, d.id);
    std::lock_guard g(m_);
    recovery_reports_.push_back(d);
  }
  void get_recovery_job_create_detail(quill::recovery_job_create_detail& r, const std::string& s,
                                      const std::string& id) override {
    // An action that throws here leaves r as the caller passed it, because the detail is copied
    // only afterwards.
    answer("get_recovery_job_create_detail", s, id);
    std::lock_guard g(m_);
    r = recovery_detail;
  }
  void upload_debug_info(const std::string& s, const std::string& id, const std::string& xray) override {
    answer("upload_debug_info", s, id);
    std::lock_guard g(m_);
    uploads_.push_back(xray);
  }
  void update_checkitems_result(const std::string& s, const std::string& id,
                                const std::map<int8_t, std::map<std::string, int8_t>>& results) override {
    answer("update_checkitems_result", s, id);
    std::lock_guard g(m_);
    checkitem_reports_.push_back(results);
  }
  std::vector<std::map<int8_t, std::map<std::string, int8_t>>> checkitem_reports() {
    std::lock_guard g(m_);
    return checkitem_reports_;
  }
  void get_reading_job_create_detail(quill::reading_job_create_detail& r, const std::string& s,
                                     const std::string& id) override {
    answer("get_reading_job_create_detail", s, id);
    std::lock_guard g(m_);
    r = reading_detail;
  }
  void get_script_job_create_detail(quill::script_job_create_detail& r, const std::string& s,
                                    const std::string& id) override {
    answer("get_script_job_create_detail", s, id);
    std::lock_guard g(m_);
    r = script_detail;
  }

 private:
  // Each override comes through here: the call is recorded first, so it counts even if its action
  // throws, then one scripted action is taken. With a single action returning false scripted for
  // "check_snapshots", the first call gives false and the second gives true.
  bool answer(const std::string& method, const std::string& a, const std::string& b) {
    action act;
    {
      std::lock_guard g(m_);
      calls_.push_back(method);
      arguments_.push_back(method + "(" + a + "," + b + ")");
      auto& q = answers_[method];
      if (!q.empty()) {
        act = q.front();
        q.pop_front();
      }
    }
    // Runs with m_ released, so an action may block, script further answers or call the console
    // again without a deadlock.
    return act ? act() : true;
  }

  std::mutex m_;
  std::map<std::string, std::deque<action>> answers_;
  std::vector<std::string> calls_;
  std::vector<std::string> arguments_;
  std::vector<quill::script_job_detail> script_reports_;
  std::vector<quill::reading_job_detail> reading_reports_;
  std::vector<quill::recovery_job_detail> recovery_reports_;
  std::vector<std::string> uploads_;
  std::vector<std::map<int8_t, std::map<std::string, int8_t>>> checkitem_reports_;
};

// A management connection in this process: opens unless told not to.
class fake_link : public server::management_link {
 public:
  // The console is shared, so calls made over different links end up in one record.
  explicit fake_link(std::shared_ptr<fake_console> console) : console_(std::move(console)) {}
  // This lock is for the link's user to hold around its calls. It is recursive, so a thread that
  // holds it may take it again; the methods below do not take it themselves.
  void lock() override { m_.lock(); }
  void unlock() override { m_.unlock(); }
  bool open() override {
    // Failed attempts count too, as the count goes up before reachable is looked at. connect() is
    // not counted.
    ++opens;
    return reachable.load();
  }
  bool connect() override { return reachable.load(); }
  void disconnect() override { ++disconnects; }
  std::string get_host() override {
    std::lock_guard g(hosts_lock_);
    return hosts_.empty() ? std::string() : hosts_.front();
  }
  void set_hosts(const std::vector<std::string>& hosts, std::int32_t port, bool) override {
    std::lock_guard g(hosts_lock_);
    // An empty list keeps the hosts known so far, while the port is replaced either way.
    if (!hosts.empty()) hosts_ = hosts;
    port_ = port;
  }
  std::vector<std::string> get_hosts() override {
    std::lock_guard g(hosts_lock_);
    return hosts_;
  }
  quill::management_serviceIf& client() override { return *console_; }

  // Atomic, so a test can cut or restore the connection while job threads use the link.
  std::atomic<bool> reachable{true};
  std::atomic<int> opens{0};
  std::atomic<int> disconnects{0};

 private:
  std::recursive_mutex m_;
  std::shared_ptr<fake_console> console_;
  std::mutex hosts_lock_;
  std::vector<std::string> hosts_{"console.test"};
  std::int32_t port_ = 443;
};

// The handler: one connection per key, and a record of the job calls.
class fake_owner : public server::job_owner {
 public:
  fake_owner() : console(std::make_shared<fake_console>()) {}

  std::string get_machine_id() override { return "machine-1"; }
  std::shared_ptr<server::management_link> get_management_link(const std::string& key, const std::string& host,
                                                                const quill::create_job_detail&) override {
    std::lock_guard g(m_);
    // Every request is noted, including one answered with a link that already exists, so a test
    // can count how often a job asked.
    link_requests.push_back(key + "|" + host);
    // The key alone picks the link: a second request with the same key but another host gets the
    // first link back.
    auto& l = links[key];
    if (!l) l = std::make_shared<fake_link>(console);
    return l;
  }
  bool update_job(const std::string& id, const quill::create_job_detail&) override {
    record("update_job " + id);
    return true;
  }
  bool is_running_job(const std::string& id, quill::job_type::type) override {
    record("is_running_job " + id);
    // The call is already recorded at this point, and unknown_jobs wins over running_jobs.
    if (unknown_jobs) throw quill::invalid_operation();
    return running_jobs;
  }
  bool resume_job(const std::string& id, quill::job_type::type) override {
    record("resume_job " + id);
    return true;
  }
  void create_job(const std::string& id, const quill::create_job_detail& d) override {
    // record() takes and releases m_ on its own; it must stay outside the lock below, because m_
    // is not recursive.
    record("create_job " + id);
    std::lock_guard g(m_);
    created.push_back(d);
  }
  bool remove_job(const std::string& id, quill::job_type::type) override {
    record("remove_job " + id);
    return true;
  }
  void update_scheduled_triggers(server::server_job& j) override { record("update_scheduled_triggers " + j.get_job_id()); }
  std::vector<std::shared_ptr<tessel::job>> get_scheduled_jobs(const std::wstring&) override { return {}; }
  bool clock_set_by_time_sync() override { return time_synced; }
  bool is_pulling_mode() override { return pulling; }

  std::vector<std::string> calls() {
    std::lock_guard g(m_);
    return calls_;
  }

  std::shared_ptr<fake_console> console;
  std::map<std::string, std::shared_ptr<fake_link>> links;
  std::vector<std::string> link_requests;
  std::vector<quill::create_job_detail> created;
  // These switches are plain values read without a lock, so set them before job threads start.
  bool unknown_jobs = false;
  bool running_jobs = false;
  bool time_synced = false;
  bool pulling = false;

 private:
  void record(const std::string& c) {
    std::lock_guard g(m_);
    calls_.push_back(c);
  }
  std::mutex m_;
  std::vector<std::string> calls_;
};

// A job kind for the base's tests (registered for the recovery type): its
// run waits at a gate, and it reports a recovery detail.
class probe_job : public server::server_job_ex<quill::recovery_job_create_detail> {
 public:
  // The suffix becomes part of the status file's name, as in "<id>.prv.status", and matches the
  // one given in register_probe_kind().
  probe_job(server::job_owner* owner, const std::string& id, const quill::create_job_detail& d)
      : server_job_ex(owner, id, d, L".prv") {}
  // Stopped here, while note, on_flush and the overrides still exist; once the base's destructor
  // runs, virtual calls no longer reach this class.
  ~probe_job() override { stop_status_updater(); }

  // A run announces itself through in_run, then sleeps until release() opens the gate. The gate is
  // not closed again, so later runs pass straight through, holding gate_lock the whole way.
  void execute() override {
    ++runs;
    std::unique_lock lk(gate_lock);
    in_run = true;
    gate_cv.notify_all();
    gate_cv.wait(lk, [this] { return open_gate; });
    in_run = false;
  }
  void get_job_detail(quill::job_detail& d, const boost::posix_time::ptime& since) override {
    // get_histories() is called with message_lock held, here as in the tests that call it
    // directly.
    tessel::windows::auto_lock l(message_lock);
    quill::recovery_job_detail v;
    v.id = server_job_id;
    v.histories = get_histories(since);
    d.__set_v(v);
    // The same histories also go out as a reading detail, so one probe kind can serve tests of
    // either report.
    quill::reading_job_detail r;
    r.id = server_job_id;
    r.histories = v.histories;
    // With nothing transferred the progress map stays empty, rather than holding a "disk" entry of
    // 0.
    if (transferred) r.progress["disk"].progress = transferred.load();
    d.__set_r(r);
  }
  // When false, record_message() waits out the rest of the second since the last message; when
  // true, it stamps the message ahead and holds it back without that wait. Set later_messages
  // before recording.
  bool hands_spaced_messages_over_later() const override { return later_messages; }
  bool later_messages = false;
  // Bytes a reading report counts.
  std::atomic<std::int64_t> transferred{0};
  bool load_job_status(const std::wstring& path) override {
    boost::property_tree::ptree tree;
    // On failure note keeps its value. On success a file without the key gives an empty note.
    if (!load_status(path, tree)) return false;
    note = tree.get("note", std::string());
    return true;
  }
  bool save_job_status() override {
    // Counts attempts, not successes: it goes up before anything is written.
    ++status_saves;
    boost::property_tree::ptree tree;
    tree.put("note", note);
    // The tree carries only this kind's own key; state and messages are the base's part of the
    // same file.
    return save_status(tree);
  }
  void remove_snapshost_image() override {}
  // Called before each flush of the status file's file system.
  std::function<void()> on_flush;
  void flush_volume() override {
    // The hook runs first and the real flush still follows, so a test can look at or change things
    // just before it.
    if (on_flush) on_flush();
    server_job::flush_volume();
  }

  // Returns at once if a run is already at the gate. Call it before release(): with the gate open,
  // in_run is set and cleared under one hold of the lock, so a waiter cannot see it true.
  void wait_in_run() {
    std::unique_lock lk(gate_lock);
    gate_cv.wait(lk, [this] { return in_run; });
  }
  void release() {
    std::lock_guard g(gate_lock);
    open_gate = true;
    gate_cv.notify_all();
  }

  tessel::windows::critical_section& message_lock_for_test() { return message_lock; }
  void set_link_for_test(std::shared_ptr<server::management_link> l) { set_management_link(std::move(l)); }
  bool stop_flag_for_test() const { return stop_flag.load(); }
  // As the factory does for a new job.
  void set_created_for_test() {
    std::lock_guard g(member_lock);
    // One reading of the clock serves both, so the two times are equal.
    created_time = latest_update_time = tessel::universal_time_now();
  }

  // The base's protected parts, for the tests.
  using server_job::canceled;
  using server_job::interrupted;
  using server_job::latest_enter_time;
  using server_job::latest_leave_time;
  using server_job::pending_rerun;
  using server_job::report_state;
  using server_job::start_status_updater;
  using server_job::state;
  using server_job::stop_status_updater;
  using server_job::will_be_resumed;
  using server_job_ex::kind_detail;

  std::string note;
  std::atomic<int> runs{0};
  std::atomic<int> status_saves{0};
  std::mutex gate_lock;
  std::condition_variable gate_cv;
  bool in_run = false;
  bool open_gate = false;
};

// After this, creating a job of the recovery type yields a probe_job, which is why tests can cast
// the factory's result to it.
inline void register_probe_kind() {
  server::server_job_factory::register_kind(
      quill::job_type::recovery_job, L".prv",
      [](server::job_owner* o, const std::string& id, const quill::create_job_detail& d) {
        return std::make_shared<probe_job>(o, id, d);
      });
}

// The least a job needs here: one run-once trigger and one host, the same name a fake_link starts
// with.
inline quill::create_job_detail detail_of(quill::job_type::type type, const std::string& group = "") {
  quill::create_job_detail d;
  d.type = type;
  d.group = group;
  quill::job_trigger t;
  t.type = quill::trigger_type::runonce;
  d.triggers = {t};
  d.management = {"console.test"};
  return d;
}

// In capitals on purpose of use: the status file tests expect the lower-case form of this id in
// file names.
inline const char* const some_id = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

// Moves a fake clock forward whenever a thread sleeps or waits on it, so
// that code which pauses on the clock runs through without real waiting.
class clock_pump {
 public:
  explicit clock_pump(platform::fake_clock& c, std::chrono::milliseconds step = std::chrono::milliseconds(1000))
      : clock_(c), thread_([this, step] {
          while (!done_) {
            // A paused pump acts as if no thread were waiting, so it keeps polling and leaves the
            // clock alone.
            int blocked = paused_ ? 0 : clock_.blocked();
            if (blocked == 0) {
              std::this_thread::sleep_for(std::chrono::microseconds(200));
              continue;
            }
            // Read before the clock moves, so that a wait begun as a result of this step shows up
            // as a higher count.
            auto started = clock_.waits_started();
            clock_.advance(step);
            // Let a sleeper whose time has come leave before the next step,
            // so that no sleep is overshot.
            for (int i = 0; i < 100 && !done_; ++i) {
              // Either sign means a sleeper got away. With two threads blocked, one leaving drops
              // the count to 1; if it sleeps again before this look, the count is back at 2 but
              // waits_started() has grown. If no sleep was due, as in the first steps of a
              // five-second one, the loop gives up after 100 looks, at least 20 ms of real time,
              // and the next step follows.
              if (clock_.blocked() < blocked || clock_.waits_started() > started) break;
              std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
          }
        }) {}
  ~clock_pump() {
    // Both loops watch done_, so the join ends soon. The join is required: destroying a thread
    // that is still joinable terminates the program.
    done_ = true;
    thread_.join();
  }
  // While paused the clock moves only where the test moves it (a step
  // already begun still ends).
  void pause(bool paused) { paused_ = paused; }

 private:
  // Held by reference, so the clock must outlive the pump; a fixture declares the clock first.
  platform::fake_clock& clock_;
  std::atomic<bool> paused_{false};
  std::atomic<bool> done_{false};
  // Must stay the last member: the thread starts in the constructor's initializer list and reads
  // paused_ and done_ at once, so they have to be set up before it.
  std::thread thread_;
};

// A handler whose connections are the system's management connections to
// the hosts.
class console_owner : public fake_owner {
 public:
  explicit console_owner(std::vector<std::string> hosts) : hosts_(std::move(hosts)) {}
  std::shared_ptr<server::management_link> get_management_link(const std::string& key, const std::string& host,
                                                                const quill::create_job_detail& d) override {
    auto& l = pool_[key];
    // The host and port of the first request for a key stay with its link; later requests with
    // that key get the same link. These links bypass the fake console and are not noted in
    // link_requests.
    if (!l) l = std::make_shared<server::mgmt_op_link>(hosts_, host, d.port);
    return l;
  }

 private:
  std::vector<std::string> hosts_;
  std::map<std::string, std::shared_ptr<server::management_link>> pool_;
};

}  // namespace jobs_test
