// The checksum exchange of a reading job with its target repositories: a
// request file of the source's checksums at each target, a result file
// from each, merged into the job's checksums file.
#include <boost/algorithm/string/predicate.hpp>
#include <filesystem>
#include <sstream>

#include "idl/t_serialize_transport.hpp"
#include "platform/clock.hpp"
#include "server/image_store/repository/connection_op.hpp"
#include "server/jobs/job_records.hpp"
#include "server/protection/reading_job.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/registry.hpp"
#include "platform/host_path.hpp"

namespace server {

namespace quill = cloud::quill;
using tessel::windows::auto_lock;

namespace {

// Both waiting loops below use these two values. The refresh test runs once per pass and asks for
// more than 120 whole seconds, so passes 5 s apart refresh at about 125 s.
constexpr std::uint64_t cycle_pause_ms = 5000;
constexpr std::int64_t refresh_seconds = 120;

// Compression is the default: it is off only when the value exists, is a DWORD and is 0. A missing
// key, a missing value or another value type leaves it on.
bool compress_checksums() {
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (!key.open(L"Software\\Orvane")) return true;
  auto& v = key[L"CompressChecksum"];
  return !(v.exists() && v.is_dword() && v.to_dword() == 0);
}

// Holds a repository lock while it lives, when one was given and taken.
class held_lock {
 public:
  // A null lock, a refused one and one that throws all leave taken_ false, so the destructor
  // unlocks just what was really taken.
  explicit held_lock(std::shared_ptr<tessel::windows::lock_able_ex> l) : lock_(std::move(l)) {
    try {
      taken_ = lock_ && lock_->lock();
    } catch (const std::exception&) {
      taken_ = false;
    }
  }
  ~held_lock() {
    if (taken_) lock_->unlock();
  }

 private:
  std::shared_ptr<tessel::windows::lock_able_ex> lock_;
  bool taken_ = false;
};

}  // namespace

// Maps machine id to connection. This machine alone is the target when there are no branches, when
// a branch names it, or when the owner has a writing job for server_job_id; otherwise the branches
// are. Branches with the same machine id share one entry, so ids A, B, A give two targets and the
// last A's connection counts.
std::map<std::string, quill::connection> reading_job::checksum_targets(bool cleanup) {
  auto k = get_reading_detail();
  std::map<std::string, quill::connection> targets;
  bool own = k.connections.branches.empty();
  for (const auto& [id, branch] : k.connections.branches)
    if (boost::iequals(branch.machine_id, machine_id)) own = true;
  if (!own && owner && owner->get_writing_job_ptr(server_job_id)) own = true;
  if (own) {
    targets[machine_id] = k.connections.conn;
    return targets;
  }
  // In pulling mode only the branches that a cascading job serves answer;
  // the files are cleaned up at every branch all the same.
  bool wanted_only = !cleanup && owner && owner->is_pulling_mode();
  for (const auto& [id, branch] : k.connections.branches)
    if (!wanted_only || is_wanted_branch(branch)) targets[branch.machine_id] = branch.conn;
  return targets;
}

// Places the request at every target, pass after pass, until none is left without it. True means
// all have it, or that there was nothing to ask; false means the job was stopped first.
bool reading_job::request_checksums(const quill::disks_checksums& checksums, const std::wstring& request_name) {
  if (checksums.checksums.empty()) return true;
  std::string text = compress_checksums() ? disks_checksums_to_string(checksums) : serialize_to_string(checksums);
  // A job already stopping places nothing and waits for nothing.
  if (is_stopped()) return false;
  auto& clock = platform::current_clock();
  auto started = tessel::universal_time_now();
  for (;;) {
    auto now = tessel::universal_time_now();
    // The second condition catches a clock turned back, which would otherwise put off the refresh
    // until the time had caught up.
    if ((now - started).total_seconds() > refresh_seconds || started > now) {
      refresh_create_detail();
      started = now;
    }
    bool all = true;
    for (const auto& [machine, conn] : checksum_targets()) {
      auto op = repository_op(conn);
      // An unreachable target doesn't hold up the others; it just makes another pass necessary.
      if (!op) {
        all = false;
        continue;
      }
      // A request already there counts as placed, so later passes deal only with the targets still
      // missing it.
      if (op->exists(request_name)) continue;
      auto lock = op->get_lock(request_name, "c");
      if (!lock) {
        all = false;
        continue;
      }
      held_lock held(lock);
      bool written = false;
      // Up to ten tries, a second apart, with the lock held throughout. Each try needs a new
      // stream, because a failed write may have consumed part of the last one.
      for (int i = 0; i < 10 && !written && !is_stopped(); ++i) {
        std::istringstream in(text);
        written = op->write_file(request_name, in);
        if (!written) clock.sleep_ms(1000);
      }
      if (!written) all = false;
    }
    if (all) break;
    clock.sleep_ms(cycle_pause_ms);
    if (is_stopped()) return false;
  }
  {
    // The inner block releases the lock before the message is recorded and the status saved.
    auto_lock l(status_lock);
    waiting_checksum_result = true;
  }
  record_message(tessel::TRACE_LOG_LEVEL_ALWAYS, "Waiting for target disk(s)' checksum result.");
  save_job_status();
  return true;
}

quill::disks_checksums reading_job::merge_checksums(const std::vector<quill::disks_checksums>& results) {
  if (results.empty()) return {};
  quill::disks_checksums merged = results.front();
  // A block a target did not confirm is not taken as verified.
  for (std::size_t r = 1; r < results.size(); ++r) keep_confirmed_checksums(merged, results[r]);
  return merged;
}

// Polls the targets until each has delivered, then merges the results and stores them in a local
// file. Texts are kept by machine, so a target is read once even if others take many passes. True
// is returned only after the merged file was written.
bool reading_job::read_checksum_result(const std::wstring& request_name, const std::wstring& result_name) {
  std::map<std::string, std::string> results;
  bool merged = false;
  auto& clock = platform::current_clock();
  auto started = tessel::universal_time_now();
  auto cleanup = [&] {
    for (const auto& [machine, conn] : checksum_targets(true))
      if (auto op = repository_op(conn)) {
        op->remove_file(request_name);
        op->remove_file(result_name);
      }
  };
  while (!is_stopped()) {
    auto now = tessel::universal_time_now();
    if ((now - started).total_seconds() > refresh_seconds || started > now) {
      refresh_create_detail();
      started = now;
    }
    auto targets = checksum_targets();
    for (const auto& [machine, conn] : targets) {
      if (results.count(machine)) continue;
      auto op = repository_op(conn);
      // No connection, no result yet or no lock: the target is asked again in the next pass.
      if (!op || !op->exists(result_name)) continue;
      auto lock = op->get_lock(result_name, "c");
      if (!lock) continue;
      held_lock held(lock);
      std::stringstream text;
      // A failed read ends this pass over the targets; results already collected stay, and the
      // rest follow after the pause.
      if (!op->read_file(result_name, text)) break;
      results[machine] = text.str();
    }
    if (results.size() == targets.size()) {
      std::vector<quill::disks_checksums> parsed;
      for (const auto& [machine, text] : results) {
        try {
          parsed.push_back(disks_checksums_from_string(text));
        } catch (const std::exception& e) {
          // A result that cannot be read confirms nothing; thrown on, it
          // would end every later pass at the same file.
          trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot read the checksum result of %s: %s",
                            tessel::from_utf8(machine), tessel::from_utf8(e.what()));
          parsed.emplace_back();
        }
      }
      auto merged_checksums = merge_checksums(parsed);
      std::string set = get_snapshot_id();
      // The file lies beside the job's configuration: job "j1" with snapshot "s1" gives
      // "j1_s1.chk".
      std::filesystem::path file = platform::host_path(config_path).parent_path() /
                                   (server_job_id + "_" + set + ".chk");
      // Leaving here skips the cleanup and keeps the waiting flag set, so the results remain at
      // the targets for a later call.
      if (!disks_checksums_to_file(merged_checksums, platform::wide_name(file))) return false;
      {
        auto_lock l(status_lock);
        checksums_file = platform::wide_name(file);
        waiting_checksum_result = false;
      }
      record_message(tessel::TRACE_LOG_LEVEL_ALWAYS, "Received target disk(s)' checksum result.");
      save_job_status();
      // Comes after the local file is written, as it removes the targets' copies.
      cleanup();
      merged = true;
      break;
    }
    clock.sleep_ms(cycle_pause_ms);
  }
  // A stop without cancel leaves flag and remote files alone, so a later call can go on waiting. A
  // cancel discards the snapshot and removes the files; the flag stays set if the discard failed.
  if (!merged && canceled) {
    bool discarded = discard_snapshot(get_snapshot_id());
    {
      auto_lock l(status_lock);
      waiting_checksum_result = !discarded;
    }
    cleanup();
  }
  return merged;
}

// Returns a copy made under the lock that read_checksum_result() holds when it changes the name.
std::wstring reading_job::get_checksums_file() {
  auto_lock l(status_lock);
  return checksums_file;
}

}  // namespace server
