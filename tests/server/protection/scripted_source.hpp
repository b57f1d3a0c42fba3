// A source machine in this process: its disks, its snapshot sets and one
// client job whose state the test moves; every call is recorded.
#pragma once
#include <atomic>
#include <mutex>

#include "server/protection/client_job_op.hpp"

namespace protection_test {

namespace quill = cloud::quill;

// Keeps the scripted state of one source machine and an op that answers from it. The state sits
// behind a shared pointer, so the test and the ops built by the maker look at the same object, and
// a flag the test flips shapes the next answer. The op's methods that touch the state take its
// mutex, mostly record their name, then answer from the flags. Creating, interrupting and removing
// a job move the job flags that later questions read.
struct source_state {
  std::mutex m;
  std::vector<std::string> calls;
  bool reachable = true;
  bool reaches_server = true;
  std::string os_name = "Windows Server 2019";
  std::set<quill::disk_info> disks;
  std::string next_set_id = "6a1d2f7e-0b3c-4d5e-8f90-123456789abc";
  bool snapshot_fails = false;
  bool delete_fails = false;
  bool listing_fails = false;
  // The address each initialize was asked with; the last snapshot request.
  std::vector<std::string> initialized_with;
  quill::take_snapshots_parameters snapshot_parameters;
  std::map<std::string, std::vector<quill::snapshot>> sets;
  std::vector<quill::create_client_job> created;
  bool job_exists = false;
  bool job_running = false;
  bool detail_fails = false;
  // The source stops answering: every job question fails, and says so.
  bool unanswered = false;
  quill::client_job_detail detail;
  quill::disks_checksums changed_areas;
  // The changed areas cannot be had; the client job exists already (its
  // creation answered as a duplicate).
  bool areas_fail = false;
  bool duplicate = false;
  boost::posix_time::ptime client_created = boost::posix_time::time_from_string("2024-04-10 08:59:00");

  // Takes no lock itself: callers already hold m, and a std::mutex must not be locked twice by one
  // thread.
  void record(const std::string& c) { calls.push_back(c); }
  // Locks m, so call it without holding the lock. It compares whole strings: a deletion is
  // recorded together with its set id, so the bare method name counts zero.
  std::size_t count(const std::string& c) {
    std::lock_guard g(m);
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), c));
  }
};

class scripted_op : public server::client_job_op {
 public:
  explicit scripted_op(std::shared_ptr<source_state> s) : s_(std::move(s)) {}

  bool initialize(std::string& addr) override {
    std::lock_guard g(s_->m);
    s_->record("initialize");
    // Kept before addr is overwritten below, so the list shows what was asked for and not the
    // loopback answer.
    s_->initialized_with.push_back(addr);
    if (s_->reachable) addr = "127.0.0.1";
    return s_->reachable;
  }
  bool enumerate_disks(std::set<quill::disk_info>& disks) override {
    std::lock_guard g(s_->m);
    s_->record("enumerate_disks");
    disks = s_->disks;
    return true;
  }
  bool can_connect_to_servers(const std::vector<std::string>& servers, std::int32_t, std::string& p) override {
    std::lock_guard g(s_->m);
    s_->record("can_connect_to_servers");
    // With an empty server list p stays as the caller left it, yet the answer is still true while
    // reaches_server is set.
    if (s_->reaches_server && !servers.empty()) p = servers.front();
    return s_->reaches_server;
  }
  bool get_all_snapshots(std::map<std::string, std::vector<quill::snapshot>>& sets) override {
    std::lock_guard g(s_->m);
    // Leaves no entry in calls, and a failed listing leaves the caller's map as it was.
    if (s_->listing_fails) return false;
    sets = s_->sets;
    return true;
  }
  bool take_snapshots(std::vector<quill::snapshot>& out, quill::take_snapshots_parameters& parameters,
                      bool&) override {
    std::lock_guard g(s_->m);
    s_->record("take_snapshots");
    // Stored before the failure check, so a refused request can be examined too.
    s_->snapshot_parameters = parameters;
    if (s_->snapshot_fails) return false;
    quill::snapshot snap;
    snap.snapshot_set_id = s_->next_set_id;
    snap.snapshot_id = "snap-1";
    snap.original_volume_name = "\\\\?\\Volume{1}";
    snap.creation_time_stamp = "2024-Apr-10 09:00:00";
    out = {snap};
    // Filed under its set id, so later listings show it and delete_snapshot_set can erase it.
    // next_set_id does not advance here: a second snapshot under the same id replaces this entry.
    s_->sets[snap.snapshot_set_id] = out;
    return true;
  }
  bool get_disks_changed_areas(quill::disks_checksums& out, quill::get_disks_changed_areas_parameters&,
                               bool&) override {
    std::lock_guard g(s_->m);
    s_->record("get_disks_changed_areas");
    // Filled in before the answer is decided, so the caller receives these areas even when
    // areas_fail makes the answer false.
    out = s_->changed_areas;
    return !s_->areas_fail;
  }
  bool delete_snapshot_set(const std::string& id, quill::delete_snapshot_result&) override {
    std::lock_guard g(s_->m);
    s_->record("delete_snapshot_set " + id);
    if (s_->delete_fails) return false;
    s_->sets.erase(id);
    return true;
  }
  bool get_client_job_detail(const std::string&, const boost::posix_time::ptime&,
                             quill::client_job_detail& d) override {
    std::lock_guard g(s_->m);
    s_->record("get_client_job_detail");
    if (s_->detail_fails || s_->unanswered || !s_->job_exists) return false;
    d = s_->detail;
    return true;
  }
  bool create_client_job(const quill::create_client_job& job, std::string&,
                         boost::posix_time::ptime& created) override {
    std::lock_guard g(s_->m);
    s_->record("create_client_job");
    s_->created.push_back(job);
    // Needs both flags: with duplicate set and no job yet, the first creation succeeds and the
    // second throws. The throw comes after the request is stored in created and before the job
    // flags change.
    if (s_->duplicate && s_->job_exists) {
      quill::invalid_operation e;
      e.code = quill::exception_code::EXCEPTION_DUPLICATED_JOB;
      throw e;
    }
    s_->job_exists = s_->job_running = true;
    created = s_->client_created;
    return true;
  }
  bool remove_client_job(const std::string&) override {
    std::lock_guard g(s_->m);
    s_->record("remove_client_job");
    s_->job_exists = s_->job_running = false;
    return true;
  }
  bool interrupt_client_job(const std::string&) override {
    std::lock_guard g(s_->m);
    s_->record("interrupt_client_job");
    // job_exists stays set, so the interrupted job's detail can still be read.
    s_->job_running = false;
    return true;
  }
  bool is_client_job_running(const std::string&) override {
    std::lock_guard g(s_->m);
    return s_->job_running && !s_->unanswered;
  }
  bool is_client_job_existing(const std::string&) override {
    std::lock_guard g(s_->m);
    // A silent source answers "not running" above but "existing" here, so silence alone does not
    // look like a job that is gone.
    return s_->job_exists || s_->unanswered;
  }
  bool unanswered() const override {
    std::lock_guard g(s_->m);
    return s_->unanswered;
  }
  std::string get_os_name() override {
    std::lock_guard g(s_->m);
    return s_->os_name;
  }
  bool is_cdr_support() override { return true; }

 private:
  std::shared_ptr<source_state> s_;
};

inline server::client_job_op_maker maker_for(std::shared_ptr<source_state> s) {
  // The address is ignored. Each call makes a new op over the same state, and the captured pointer
  // keeps that state alive as long as the maker.
  return [s](const server::source_address&) { return std::make_unique<scripted_op>(s); };
}

}  // namespace protection_test
