// The target checksum pass: a source asks, through a request file in this
// job's repository, for the checksums of blocks of its target disks; the
// job reads the blocks from its targets, forwards the request to the
// servers below it in the cascade, waits for each of their answers, keeps
// only the checksums every one of them confirms, and writes the answer.
// Servers of one level under a remote parent agree through partial answers
// beside the answer.
//
// A block answered with an empty checksum counts as different: whatever is
// not known to be equal on every target down the cascade is answered empty.
#include <algorithm>
#include <sstream>
#include <thread>

#include "idl/t_serialize_transport.hpp"
#include "server/image_store/image_name.hpp"
#include "platform/clock.hpp"
#include "server/jobs/progress_steps.hpp"
#include "server/jobs/job_records.hpp"
#include "server/writing/writing_job.hpp"
#include "tessel/common/digest.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

namespace quill = cloud::quill;
using tessel::windows::auto_lock;

namespace {

constexpr std::int64_t forward_refresh_seconds = 120;
constexpr std::int64_t collect_refresh_seconds = 60;
constexpr int attempts = 10;

// Holds a repository lock while it lives (a lock that cannot be taken is
// gone on without, as the exchange's files are also guarded by presence).
class repository_lock {
 public:
  explicit repository_lock(std::shared_ptr<tessel::windows::lock_able_ex> l, bool wait = true) : lock_(std::move(l)) {
    try {
      taken_ = lock_ && (wait ? lock_->lock() : lock_->try_lock());
    } catch (const std::exception&) {
      taken_ = false;
    }
  }
  ~repository_lock() {
    try {
      if (taken_) lock_->unlock();
    } catch (const std::exception&) {
    }
  }
  bool taken() const { return taken_; }

 private:
  std::shared_ptr<tessel::windows::lock_able_ex> lock_;
  bool taken_ = false;
};

// The shared state of one disk's workers.
struct checksum_pass_state {
  std::mutex lock;
  std::vector<quill::data_checksum> blocks;
  std::size_t next = 0;
  bool abort = false;
  bool ok = true;  // false: the request vanished meanwhile
  bool read_outside_lock = false;
  bool volume_mode = false;
  // Over all disks of the pass.
  std::uint64_t* processed = nullptr;
  std::int64_t* last_progress = nullptr;
  std::uint64_t total = 0;
};

std::int64_t progress_value(std::uint64_t processed, std::uint64_t total) {
  return total == 0 ? -1 : static_cast<std::int64_t>(processed * 20 / total * 5);
}

}  // namespace

quill::disks_checksums writing_job::get_target_checksums() {
  auto_lock l(status_lock);
  return target_checksums;
}

void writing_job::merge_checksum_result(const quill::disks_checksums& downstream) {
  auto_lock l(status_lock);
  keep_confirmed_checksums(target_checksums, downstream);
}

void writing_job::collect_checksum_targets(const quill::cascading& node, std::string& upstream,
                                           std::list<std::string>& siblings,
                                           std::map<std::string, std::shared_ptr<connection_op>>& children) {
  auto detail = get_writing_detail();
  const bool local = detail.conn.type == quill::folder_type::LOCAL_FOLDER;
  if (node.level != 0 && node.machine_id == machine_id) {
    for (const auto& [key, child] : node.branches) children[child.machine_id] = repository_op(child.conn, 1);
    return;
  }
  for (const auto& [key, child] : node.branches) {
    collect_checksum_targets(child, upstream, siblings, children);
    if (!children.empty()) break;
  }
  if (node.branches.count(server_job_id) && !local) {
    for (const auto& [key, child] : node.branches)
      if (child.machine_id != machine_id) siblings.push_back(child.machine_id);
    if (node.level != 0 && !node.machine_id.empty() && !node.conn.id.empty() && node.machine_id != machine_id)
      upstream = node.machine_id;
  }
}

void writing_job::check_target_checksums(const std::string& snapshot, disk_writer& writer,
                                         const std::shared_ptr<connection_op>& repository) {
  if (!repository || snapshot.empty()) return;
  auto& clock = platform::current_clock();
  const std::string request_name = checksum_request_name(checksum_base(), snapshot);
  const std::string result_name = checksum_result_name(request_name);
  const std::wstring request = tessel::from_utf8(request_name);
  const std::wstring result = tessel::from_utf8(result_name);
  // The part of the answer a server of a cascade level gives.
  auto partial = [&](const std::string& machine) {
    return tessel::from_utf8(checksum_partial_name(result_name, machine));
  };
  const std::wstring own_partial = partial(machine_id);
  std::string upstream;
  std::list<std::string> siblings;
  std::map<std::string, std::shared_ptr<connection_op>> children;
  auto roles = [&] {
    upstream.clear();
    siblings.clear();
    children.clear();
    collect_checksum_targets(get_writing_detail().cascadings, upstream, siblings, children);
    for (auto& [machine, op] : children)
      if (op) op->stop_signal.connect([this] { return is_stopped(); });
  };
  roles();
  const std::wstring own_result = !upstream.empty() && siblings.empty() ? own_partial : result;
  auto clear = [&] {
    auto_lock l(status_lock);
    target_checksums.checksums.clear();
  };
  if (!repository->exists(request) || repository->exists(own_result)) {
    clear();
    if (!repository->exists(request)) repository->remove_file(own_partial);
    return;
  }
  // The time of the last refresh of the tree; refreshed after `seconds`.
  auto refreshed = tessel::universal_time_now();
  auto refresh_when_due = [&](std::int64_t seconds) {
    auto now = tessel::universal_time_now();
    if ((now - refreshed).total_seconds() <= seconds && refreshed <= now) return;
    if (refresh_create_detail()) {
      refreshed = now;
      roles();
    }
  };
  // A child's answer lies under the answer's name in a remote repository,
  // under the answer's name and the child's machine id in a local one.
  auto child_result = [&](const std::string& machine, const std::shared_ptr<connection_op>& op) {
    return op && op->is_remote() ? result : partial(machine);
  };
  auto serialized = [&] {
    auto_lock l(status_lock);
    return is_checksum_compressed ? disks_checksums_to_string(target_checksums) : serialize_to_string(target_checksums);
  };
  auto write_with_retries = [&](connection_op& op, const std::wstring& name, const std::string& bytes) {
    for (int i = 0; i < attempts && !is_stopped(); ++i) {
      std::istringstream in(bytes);
      if (op.write_file(name, in)) return true;
      clock.sleep_ms(checksum_retry_ms);
    }
    return false;
  };

  // 1. The request, read once per answer and forwarded to every child.
  if (get_target_checksums().checksums.empty()) {
    // Said before the request's lock is taken: recording a message takes
    // a second, which the servers beside this one must not wait for.
    record_message(tessel::TRACE_LOG_LEVEL_ALWAYS, "Processing target disk(s)' checksum.");
    auto lock = repository->get_lock(request, machine_id);
    if (!lock) return;
    repository_lock held(lock);
    std::stringstream bytes;
    if (!repository->read_file(request, bytes)) return;
    const std::string text = bytes.str();
    while (!is_stopped()) {
      refresh_when_due(forward_refresh_seconds);
      bool all = true;
      for (const auto& [machine, op] : children) {
        if (!op) {
          all = false;
          continue;
        }
        if (op->exists(request)) continue;
        if (!write_with_retries(*op, request, text)) all = false;
      }
      // Every child holds the request before this server answers.
      if (all) break;
      clock.sleep_ms(checksum_round_ms);
    }
    if (is_stopped()) return;
    try {
      bool packed = false;
      auto parsed = disks_checksums_from_string(text, &packed);
      auto_lock l(status_lock);
      if (packed) is_checksum_compressed = true;
      target_checksums = parsed;
    } catch (const std::exception& e) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot read the checksum request %s: %s", request,
                        tessel::from_utf8(e.what()));
      return;
    }
  }

  // 2. The own targets.
  auto detail = get_writing_detail();
  const auto disks = get_target_checksums();
  if (disks.checksums.empty()) return;
  std::uint64_t count = 0, total = 0;
  for (const auto& [disk, blocks] : disks.checksums)
    for (const auto& b : blocks) {
      ++count;
      if (b.length > 0) total += static_cast<std::uint64_t>(b.length);
    }
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Number of blocks : %llu, Totle data size : %llu", count, total);
  const bool volume_mode = (detail.options.__isset.local_disk && detail.options.local_disk.is_disk_volume) ||
                           (detail.options.__isset.ceph && detail.options.ceph.is_disk_volume) ||
                           (detail.options.__isset.openstack && detail.options.openstack.is_disk_volume);
  std::uint64_t processed = 0;
  std::int64_t last_progress = -1;
  progress_steps steps;
  auto report = [&](std::int64_t value) {
    steps.say(value, [&](std::int64_t v) {
      record_message(tessel::TRACE_LOG_LEVEL_INFO,
                     message_format("Checksum generation progress : %1%", {std::to_string(v) + "%"}));
    });
  };
  for (const auto& [disk, blocks] : disks.checksums) {
    if (is_stopped()) return;
    std::string target_key = disk;
    if (detail.__isset.disks_mapping) {
      auto m = detail.disks_mapping.find(disk);
      if (m != detail.disks_mapping.end()) target_key = m->second;
    }
    auto reader = writer.open(target_key, true);
    if (!reader) {
      if (!volume_mode) continue;  // its checksums stay empty
      for (const auto& b : blocks) {
        if (b.length > 0) processed += static_cast<std::uint64_t>(b.length);
        auto value = progress_value(processed, total);
        if (value != last_progress) {
          last_progress = value;
          report(value);
        }
      }
      continue;
    }
    checksum_pass_state state;
    state.blocks = blocks;
    state.read_outside_lock = detail.detect_type == quill::detect_type::LOCAL_DISK;
    state.volume_mode = volume_mode;
    state.processed = &processed;
    state.last_progress = &last_progress;
    state.total = total;
    const bool remote = repository->is_remote();
    // One worker: takes blocks in turn, reads those without a checksum and
    // counts each as it ends.
    auto work = [&](disk::universal_rw_ptr rw) {
      std::string buffer;
      for (;;) {
        std::size_t index;
        {
          std::lock_guard l(state.lock);
          if (state.abort) return;
          if (is_stopped()) {
            state.abort = true;
            return;
          }
          if (state.next == state.blocks.size()) return;
          index = state.next++;
        }
        auto& entry = state.blocks[index];  // this worker's alone until counted
        bool read_ok = true;
        std::string checksum = entry.checksum;
        // A length outside what a request may ask is answered empty
        // ("different"), with nothing allocated for it.
        const bool readable = entry.length > 0 && entry.length <= max_checksum_block;
        if (checksum.empty() && readable) {
          std::unique_lock<std::mutex> l(state.lock, std::defer_lock);
          if (!state.read_outside_lock) l.lock();
          read_ok = rw->read(static_cast<std::uint64_t>(entry.start), static_cast<std::uint32_t>(entry.length),
                             buffer) &&
                    buffer.size() == static_cast<std::size_t>(entry.length);
          if (read_ok) checksum = tessel::md5_hex(buffer);
          if (!read_ok && state.volume_mode) read_ok = true;
        }
        // Whatever takes long (a message, which takes a second, and the
        // look for the request) is done after the shared state's lock is
        // left: the other workers go on meanwhile.
        std::int64_t reached = -1;
        {
          std::lock_guard l(state.lock);
          if (!read_ok) {
            state.abort = true;
          } else {
            entry.checksum = checksum;
            if (entry.length > 0) *state.processed += static_cast<std::uint64_t>(entry.length);
            auto value = progress_value(*state.processed, state.total);
            if (value != *state.last_progress) {
              *state.last_progress = value;
              reached = value;
            }
          }
        }
        if (!read_ok) {
          record_message(tessel::TRACE_LOG_LEVEL_ERROR,
                         message_format("Failed to read data from disk %1%.", {tessel::to_utf8(rw->path())}));
          return;
        }
        if (reached == -1) continue;
        auto aborted = [&] {
          std::lock_guard l(state.lock);
          return state.abort;
        };
        bool present = repository->exists(request);
        for (int i = 1; remote && !present && i < attempts && !aborted(); ++i) {
          clock.sleep_ms(6000);
          present = repository->exists(request);
        }
        if (!present) {
          std::lock_guard l(state.lock);
          state.abort = true;
          state.ok = false;
          return;
        }
        report(reached);
      }
    };
    std::size_t workers = detail.worker_thread_number > 0 ? static_cast<std::size_t>(detail.worker_thread_number) : 4;
    workers = std::min(workers, state.blocks.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < workers; ++i) {
      auto rw = state.read_outside_lock ? reader->clone() : reader;
      if (!rw) rw = reader;
      threads.emplace_back(work, rw);
    }
    for (auto& t : threads) t.join();
    {
      // Finished blocks keep their checksums for the next call.
      auto_lock l(status_lock);
      auto it = target_checksums.checksums.find(disk);
      if (it != target_checksums.checksums.end()) it->second = state.blocks;
    }
    if (state.abort) {
      if (!state.ok) clear();
      return;
    }
  }

  // 3. Every child's answer, merged.
  std::map<std::string, std::string> answers;
  while (!is_stopped()) {
    refresh_when_due(collect_refresh_seconds);
    for (const auto& [machine, op] : children) {
      if (answers.count(machine) || !op) continue;
      const std::wstring name = child_result(machine, op);
      if (!op->exists(name)) continue;
      auto lock = op->get_lock(name, machine_id);
      if (!lock) continue;
      repository_lock held(lock);
      std::stringstream bytes;
      if (op->read_file(name, bytes)) answers[machine] = bytes.str();
    }
    bool all = true;
    for (const auto& [machine, op] : children) all = all && answers.count(machine);
    if (all) break;
    clock.sleep_ms(checksum_round_ms);
  }
  if (is_stopped()) return;
  for (const auto& [machine, bytes] : answers) {
    quill::disks_checksums answer;
    try {
      answer = disks_checksums_from_string(bytes);
    } catch (const std::exception& e) {
      // An answer that cannot be read confirms nothing.
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot read the checksum answer of %s: %s",
                        tessel::from_utf8(machine), tessel::from_utf8(e.what()));
    }
    merge_checksum_result(answer);
  }
  auto clean_children = [&] {
    for (const auto& [machine, op] : children) {
      if (!op) continue;
      if (!op->is_remote()) op->remove_file(request);
      op->remove_file(child_result(machine, op));
    }
  };

  // 4. The answer.
  if (repository->is_remote()) {
    while (!is_stopped()) {
      refresh_when_due(collect_refresh_seconds);
      repository_lock held(repository->get_lock(result, machine_id), false);
      if (!held.taken()) {
        clock.sleep_ms(checksum_round_ms);
        continue;
      }
      bool all_partials = true;
      for (const auto& s : siblings) {
        if (repository->exists(partial(s))) continue;
        all_partials = false;
        if (repository->exists(request) && !repository->exists(own_partial))
          write_with_retries(*repository, own_partial, serialized());
      }
      if (all_partials) {
        bool merged = true;
        for (const auto& s : siblings) {
          std::stringstream bytes;
          if (!repository->read_file(partial(s), bytes)) {
            merged = false;
            break;
          }
          quill::disks_checksums partial;
          try {
            partial = disks_checksums_from_string(bytes.str());
          } catch (const std::exception&) {
          }
          merge_checksum_result(partial);
        }
        if (merged && write_with_retries(*repository, own_result, serialized())) {
          for (const auto& s : siblings) repository->remove_file(partial(s));
          if (own_result == result) {
            repository->remove_file(own_partial);
            repository->remove_file(request);
          }
          clear();
          clean_children();
          return;
        }
      }
      if (repository->exists(own_result)) {
        clear();
        return;
      }
      if (repository->exists(result) || !repository->exists(request)) {
        clear();
        for (const auto& s : siblings) repository->remove_file(partial(s));
        clean_children();
        return;
      }
      clock.sleep_ms(checksum_round_ms);
    }
    return;
  }
  clock.sleep_ms(checksum_retry_ms);
  auto lock = repository->get_lock(result, machine_id);
  if (!lock) return;
  repository_lock held(lock);
  if (write_with_retries(*repository, result, serialized())) {
    clear();
    repository->remove_file(request);
    clean_children();
  }
}

}  // namespace server
