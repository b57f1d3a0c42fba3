// One replication pass of a client job: the machine disks of the job, the
// reporting connection to the server, the ranges of every disk from the
// disk analysis, the disk workers, and the closing of every server image.
// A pass calls the job finished only when every job disk was found, sent
// whole and closed, and nothing interrupted it.
#include <algorithm>
#include <limits>
#include <vector>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "client/analysis/client_disks_op.hpp"
#include "client/analysis/snapshot_settings.hpp"
#include "client/journal/continuous_data_replication.hpp"
#include "client/journal/journaled_disks_op.hpp"
#include "client/journal/volume_journal.hpp"
#include "client/records/journal_text.hpp"
#include "client/replication/changed_areas_cache.hpp"
#include "client/replication/client_job.hpp"
#include "client/replication/job_files.hpp"
#include "common/disk/disk_uri.hpp"
#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "quill_constants.h"
#include "tessel/common/exception.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/mutex.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/registry.hpp"
#include "platform/host_path.hpp"

namespace client::replication {

using cloud::quill::job_state;
using tessel::windows::storage;
namespace fs = std::filesystem;

namespace {

common::record_format text_message(const char* format, const std::string& argument) {
  common::record_format m(format);
  m % argument;
  return m;
}

}  // namespace

std::int32_t client_job::transport_port() {
  switch (create_client_job.transmit_type) {
    case cloud::quill::transport_type::RPC:
      return cloud::quill::g_quill_constants.image_operation_port;
    case cloud::quill::transport_type::RPC_SSL:
      return cloud::quill::g_quill_constants.ssl_port;
    case cloud::quill::transport_type::HTTPS:
      return get_https_port(owner->is_registered());
    default:
      return 0;
  }
}

std::shared_ptr<storage> client_job::machine_storage() { return storage::get_local(); }

std::shared_ptr<connect_operation> client_job::connect_reporter() {
  return connect_operation::connect(make_connect_parameters());
}

namespace {

// The journal driver's continuous data replication as a live pass reads it.
class driver_journal final : public live_journal {
 public:
  driver_journal(bool* repeat, client_job& job) : cdr_(repeat, false) {
    cdr_.message().connect(
        [&job](tessel::TRACE_LOG_LEVEL level, const common::record_format& m) { job.add_message(level, m); });
  }
  disk_blocks get_changeds(const std::map<std::string, storage::disk_ptr>& disks, const journal_positions& previous,
                           const journal_positions& current) override {
    return cdr_.get_changeds(disks, previous, current);
  }
  journal_positions journals() const override { return cdr_.journals(); }
  bool quiescent() const override { return cdr_.quiescent(); }
  std::size_t inconsistencies() const override { return cdr_.inconsistencies(); }
  void hold_replica_sums(const std::string& key, const std::vector<cloud::quill::data_checksum>& sums) override {
    cdr_.hold_replica_sums(key, sums);
  }
  std::vector<cloud::quill::data_checksum> replica_sums(const std::string& key) override {
    return cdr_.replica_sums(key);
  }

 private:
  journal::continuous_data_replication cdr_;
};

std::uint64_t range_bytes(const std::vector<replication_block_ptr>& ranges) {
  std::uint64_t sum = 0;
  for (const auto& r : ranges) sum += static_cast<std::uint64_t>(std::max<std::int64_t>(0, r->length));
  return sum;
}

// Whether a change starts inside one of the ranges: the ranges by start,
// with the furthest end reached so far, answer each change in log time.
bool changed_inside(const std::vector<replication_block_ptr>& changes, const std::vector<replication_block_ptr>& ranges) {
  if (changes.empty() || ranges.empty()) return false;
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;  // start, furthest end up to it
  spans.reserve(ranges.size());
  for (const auto& r : ranges) spans.emplace_back(r->start, r->start + r->length);
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) spans[i].second = std::max(spans[i].second, spans[i - 1].second);
  for (const auto& c : changes) {
    auto at = std::upper_bound(spans.begin(), spans.end(), c->start,
                               [](std::int64_t v, const std::pair<std::int64_t, std::int64_t>& s) { return v < s.first; });
    if (at != spans.begin() && c->start < std::prev(at)->second) return true;
  }
  return false;
}

const char* const quiescent_true = "{\"quiescent\":true}";
const char* const quiescent_false = "{\"quiescent\":false}";

}  // namespace

std::unique_ptr<live_journal> client_job::open_live_journal(bool* repeat) {
  return std::make_unique<driver_journal>(repeat, *this);
}

void client_job::optimize_journal(bool flag) { journal::optimize_journal(flag); }

void client_job::flush_volumes(std::shared_ptr<storage> s, const std::map<std::string, storage::disk_ptr>& disks) {
  (void)s;  // held for the call
  for (const auto& [key, d] : disks) {
    for (const auto& v : d->get_volumes()) {
      const auto paths = v->access_paths();
      if (paths.empty()) continue;
      std::wstring path = paths.front();
      if (is_drive_root(path))
        path = std::wstring(L"\\\\.\\") + path[0] + L":";
      else if (!path.empty() && path.back() == L'\\')
        path.pop_back();
      flush_file(path);
    }
  }
}

std::wstring client_job::run_script(const wchar_t* name) {
  const fs::path path = platform::program_folder() / platform::host_path(name);
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  return tessel::windows::process::run_logged(tessel::windows::process::quote_argument(platform::wide_name(path)),
                                              std::numeric_limits<std::uint64_t>::max())
      .output;
}

bool client_job::check_snapshots() {
  auto sink = [this](tessel::TRACE_LOG_LEVEL level, common::record_format& m) { add_message(level, m); };
  if (is_cdr() || is_vss_disabled()) return true;
  std::vector<cloud::quill::snapshot> missing;
  bool found = false;
  try {
    found = retrieve_snapshot_infos(
        [this] {
          snapshot_sets all;
          owner->get_all_snapshots(all);
          return all;
        },
        create_client_job.snapshots, sink, missing);
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Snapshot lookup failed: %S", std::string(e.what()));
    add_message(1, common::record_format("Failed to retrieve snapshot information."));
  } catch (...) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Snapshot lookup failed");
    add_message(1, common::record_format("Failed to retrieve snapshot information."));
  }
  if (!found) {
    state |= job_state_error | job_state_discard;
    return false;
  }
  if (!missing.empty()) {
    tessel::windows::com_init com;
    auto s = machine_storage();
    storage::disk_list machine;
    if (s) machine = s->get_disks();
    for (const auto& entry : create_client_job.disks) {
      storage::disk_ptr d;
      try {
        const disk::disk_uri wanted(entry.first);
        for (const auto& m : machine)
          if (disk::disk_uri(*m) == wanted) {
            d = m;
            break;
          }
      } catch (...) {
      }
      if (!d) continue;
      auto p = progress.find(entry.first);
      if (p != progress.end() && p->second->complete()) continue;
      for (const auto& v : d->get_volumes()) {
        const std::string name = platform::wide_to_utf8(v->path());
        if (name.empty()) continue;
        for (const auto& gone : missing) {
          const std::string& other = gone.original_volume_name;
          const bool match = name.size() <= other.size() ? other.find(name) != std::string::npos
                                                         : name.find(other) != std::string::npos;
          if (!match) continue;
          std::uint64_t end = 0;
          for (const auto& [plex, extents] : v->extents())
            for (const auto& e : extents)
              if (e.disk_number >= 0 && static_cast<std::uint32_t>(e.disk_number) == d->number())
                end = std::max(end, e.disk_offset + e.length);
          if (p == progress.end() || end == 0 || end >= p->second->offset) {
            add_message(1, text_message("Failed to read snapshot %1%.", gone.snapshot_id));
            state |= job_state_error | job_state_discard;
            return false;
          }
        }
      }
    }
  }
  bool none = false;
  {
    tessel::windows::auto_lock g(job_data_lock);
    none = journals.journals.empty();
  }
  if (none) {
    std::vector<journal::position> found;
    for (const auto& snap : create_client_job.snapshots) {
      journal::position reached;
      if (journal::volume_journal::read_journal_file(platform::utf8_to_wide(snap.snapshot_device_object), reached))
        found.push_back(reached);
    }
    // The job's reports read the positions under its data lock.
    tessel::windows::auto_lock g(job_data_lock);
    for (const auto& reached : found) journals.journals[reached.id] = reached;
    if (!found.empty()) journals.__isset.journals = true;
  }
  return true;
}

std::map<std::string, std::vector<replication_block_ptr>> client_job::get_replication_blocks(
    std::shared_ptr<storage> s, const std::map<std::string, storage::disk_ptr>& disks) {
  std::map<std::string, std::vector<replication_block_ptr>> result;
  const std::string set_id =
      create_client_job.snapshots.empty() ? std::string() : create_client_job.snapshots.front().snapshot_set_id;
  // A job without a snapshot record has no set to name a cache by.
  if (!set_id.empty() && load_cached_replication_blocks(set_id, disks, result)) return result;
  cloud::quill::get_disks_changed_areas_parameters parameters;
  parameters.snapshots = create_client_job.snapshots;
  parameters.file_system_filter_enable = create_client_job.file_system_filter_enable;
  parameters.excluded_paths = create_client_job.excluded_paths;
  parameters.resync_paths = create_client_job.resync_paths;
  parameters.previous_journals = create_client_job.previous_journals;
  tessel::windows::mutex cbj(L"cbj");
  cbj.lock();
  const std::uint64_t analysis_block = analysis_block_size();
  try {
    journal::journaled_disks_op op(progress, parameters, s, analysis_block, create_client_job.initial_journals);
    // A resumed disk is listed whole: the blocks it sent before keep the
    // places they had, and replicate_disk takes their sums when it lost them.
    op.list_sent_blocks(true);
    take_analysis(op, disks, result, [this](journal::journaled_disks_op& op) {
      checksum_ranges.clear();
      for (const auto& [key, areas] : op.changed_areas())
        for (const auto& a : areas) checksum_ranges[key].push_back(a);
      for (const auto& [id, journal] : op.journals().journals) journals.journals[id] = journal;
      if (!journals.journals.empty()) journals.__isset.journals = true;
    });
    if (!set_id.empty()) save_changed_areas_cache(set_id, result, op);
  } catch (...) {
    cbj.unlock();
    throw;
  }
  cbj.unlock();
  return result;
}

bool client_job::merge_server_progress(const std::shared_ptr<connect_operation>& reporter) {
  cloud::quill::create_client_job server;
  if (!reporter->get_client_job_create_detail(server, job_id)) return false;
  try {
    if (server.progress.empty()) {
      // A pass that has sent nothing yet has nothing on the server either;
      // one that resumes after sending part of a disk resumes from its own
      // saved progress alone.
      bool resumed = false;
      for (auto& [key, p] : progress) {
        tessel::windows::auto_lock held(p->lock);
        resumed = resumed || p->offset != 0 || !p->completeds.empty();
      }
      if (resumed)
        trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING,
                          L"Cannot merge progress from server (%S): the server holds no progress of this job, while "
                          L"the pass resumes after data sent; it goes on from its own saved progress",
                          job_id);
      else
        trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"Cannot merge progress from server (%S)", job_id);
    }
    if (progress.empty())
      trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"local progress is empty (%S)", job_id);
    for (auto& [key, p] : progress) {
      auto it = server.progress.find(key);
      if (it == server.progress.end()) continue;
      const auto& c = it->second;
      tessel::windows::auto_lock held(p->lock);
      p->offset = std::max<std::uint64_t>(p->offset, static_cast<std::uint64_t>(std::max<std::int64_t>(0, c.offset)));
      p->progress =
          std::max<std::uint64_t>(p->progress, static_cast<std::uint64_t>(std::max<std::int64_t>(0, c.progress)));
      p->deduplication = std::max<std::uint64_t>(
          p->deduplication, static_cast<std::uint64_t>(std::max<std::int64_t>(0, c.deduplication)));
      if (p->backup == 0) p->backup = static_cast<std::uint64_t>(std::max<std::int64_t>(0, c.backup_size));
      for (const auto& b : c.completed_blocks) {
        auto block = std::make_shared<replication_block>(b);
        auto at = std::upper_bound(p->completeds.begin(), p->completeds.end(), block,
                                   [](const replication_block_ptr& x, const replication_block_ptr& y) {
                                     return x->offset < y->offset;
                                   });
        p->completeds.insert(at, block);
      }
    }
    if (!server.previous_journals.empty()) create_client_job.previous_journals = server.previous_journals;
    if (!server.initial_journals.empty()) create_client_job.initial_journals = server.initial_journals;
    if (!server.cdr_journals.empty()) create_client_job.cdr_journals = server.cdr_journals;
  } catch (...) {
  }
  return true;
}

void client_job::update_client_job_detail(std::shared_ptr<connect_operation> reporter) {
  std::unique_lock<std::mutex> lk(updater_mutex);
  try {
    while (updating) {
      if (is_canceled()) break;
      platform::current_clock().wait_for(lk, updater_wake, 15000, [this] { return !updating; });
      const auto now = to_ptime(platform::current_clock().utc_now());
      lk.unlock();
      const bool sent = reporter->update_client_job_detail(job_id, get_client_job_detail());
      lk.lock();
      if (sent) {
        // The status file and the detail read the time under the data lock.
        tessel::windows::auto_lock g(job_data_lock);
        latest_update_time = now;
      }
    }
  } catch (const cloud::quill::job_was_canceled&) {
    interrupt();
  } catch (...) {
    updating = false;
  }
}

void client_job::stop_reporting(std::shared_ptr<connect_operation>& reporter) {
  {
    std::lock_guard<std::mutex> g(updater_mutex);
    updating = false;
  }
  updater_wake.notify_all();
  if (updater.joinable()) {
    updater_wake.notify_all();
    updater.join();
  }
  if (reporter) {
    try {
      reporter->update_client_job_detail(job_id, get_client_job_detail());
    } catch (...) {
    }
  }
  reporter.reset();
}

bool client_job::close_images(const std::map<std::string, storage::disk_ptr>& disks, bool checkpoint,
                              const std::string& comment) {
  constexpr int attempts = 30;
  for (int attempt = 0; attempt < attempts && !interrupted; ++attempt) {
    if (attempt) sleep_unless_canceled(5000);
    if (interrupted) break;
    bool all = true;
    for (const auto& [key, d] : disks) {
      auto& P = *progress.at(key);
      if (!P.complete()) {
        all = false;
        break;
      }
      if (!P.closed) {
        bool failed = false;
        auto writer = connect_disk_image(d->number(), P, failed);
        // A refused image is not a closed one.
        bool closed = writer && writer->close(false, checkpoint, comment);
        if (closed) {
          const std::string name = disk_name(d->number(), key);
          if (P.deduplication) {
            common::record_format m("Disk %1% read completed, data size is %2%. (Deduped size %3%)");
            m % name % P.backup % P.deduplication;
            add_message(0, m);
          } else {
            common::record_format m("Disk %1% read completed, data size is %2%.");
            m % name % P.backup;
            add_message(0, m);
          }
        }
        tessel::windows::auto_lock g(P.lock);
        P.closed = closed;
      }
      if (!P.closed) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

bool client_job::run_cycles(const std::shared_ptr<storage>& s, const std::map<std::string, storage::disk_ptr>& disks,
                            const std::shared_ptr<connect_operation>& reporter, std::uint32_t try_count) {
  const bool vss_disabled = is_vss_disabled();
  const bool live = is_cdr() || vss_disabled;
  const bool cdp = create_client_job.cdp;
  // The journal's own flag of the re-sending phase, mirrored in the job's.
  bool repeat = false;
  auto phase = [&](bool on) {
    repeat = on;
    continuous_phase = on;
  };
  phase(false);
  auto cdr = open_live_journal(&repeat);
  disk_blocks ranges, changes;
  if (live) {
    flush_volumes(s, disks);
    optimize_journal(false);
    if (vss_disabled) {
      ranges = get_replication_blocks(s, disks);
      tessel::windows::auto_lock g(job_data_lock);
      initial_journals = journals;
      journals.journals.clear();
    } else {
      // What the replica holds of the pieces compared from each disk, as
      // the pass before left it (the server keeps it with the positions).
      if (previous_journals.__isset.checksums)
        for (const auto& [key, d] : disks) {
          auto it = previous_journals.checksums.find(progress.at(key)->base);
          if (it != previous_journals.checksums.end()) cdr->hold_replica_sums(key, it->second);
        }
      journal_positions from;
      if (!create_client_job.initial_journals.empty())
        from = journals_status_from_text(create_client_job.initial_journals).journals;
      ranges = cdr->get_changeds(disks, previous_journals.journals, from);
      auto cdr_journals = create_client_job.cdr_journals.empty()
                              ? journals
                              : journals_status_from_text(create_client_job.cdr_journals);
      tessel::windows::auto_lock g(job_data_lock);
      initial_journals.__set_journals(cdr->journals());
      journals = std::move(cdr_journals);
    }
    for (const auto& [key, d] : disks) {
      auto& P = *progress.at(key);
      tessel::windows::auto_lock g(P.lock);
      if (P.backup == 0) P.backup = range_bytes(ranges[key]);
      // A run resumed after its process ended (a kill) works its first
      // ranges out anew from the journal positions. The offset and the
      // completed blocks its files and the server kept may be those of any
      // cycle before (complete, or part way through a list of other
      // ranges): they do not say what of these ranges was sent. All of
      // them are sent again, into the image still open on the server (an
      // offset of 0: not yet made).
      if (!vss_disabled && P.offset != 0 && !P.closed && !ranges[key].empty()) {
        P.offset = 1;
        P.completeds.clear();
        trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"(cdr) %S: the changes since the last checkpoint are sent again.",
                          key);
      }
    }
    if (reporter)
      reporter->update_client_job_processing_journal(job_id, journals_status_to_json(initial_journals),
                                                     create_client_job.cdr_journals);
    save_status();
  } else {
    if (!no_journal_optimize) optimize_journal(true);
    ranges = get_replication_blocks(s, disks);
    save_status();
  }

  std::uint32_t count = 0;
  bool checkpoint = false;
  std::string comment = quiescent_true;
  bool pre_done = false;
  bool send_ok = false;
  bool cycle_ran = false;
  auto changed_since = [&](const journal_positions& since) { return cdr->get_changeds(disks, since, {}); };
  // Inconsistent volumes found before the last checkpoint: one found since
  // is sent whole, and until that has been verified no checkpoint is a
  // current one.
  std::size_t settled = 0;
  auto current = [&] { return cdr->inconsistencies() == settled; };
  while (!interrupted) {
    cycle_ran = true;
    // Send every disk's ranges.
    send_ok = true;
    for (const auto& [key, d] : disks) {
      auto& list = ranges[key];
      if (live && list.empty()) continue;
      auto& P = *progress.at(key);
      std::vector<cloud::quill::data_checksum> sums;
      if (create_client_job.__isset.checksums) {
        auto it = create_client_job.checksums.find(P.base);
        if (it != create_client_job.checksums.end()) sums = it->second;
      }
      send_ok = replicate_disk(d->number(), d->size(), list, sums, P);
      if (!send_ok) break;
    }
    if (!live || !send_ok) break;
    if (count == 0 && !cdp) flush_volumes(s, disks);
    // Verify: what changed since the sending began.
    {
      tessel::windows::auto_lock g(job_data_lock);
      journals = initial_journals;
    }
    checkpoint = true;
    phase(true);
    changes = changed_since(journals.journals);
    comment = current() ? quiescent_true : quiescent_false;
    bool retry = false;
    bool script_ran = false;
    for (const auto& [key, d] : disks) {
      if (script_ran) {
        retry = true;
        break;
      }
      if (changed_inside(changes[key], ranges[key])) {
        checkpoint = false;
        trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"(cdr) is_checkpoint = false.");
        retry = true;
        break;
      }
      if (!pre_done && vss_disabled) {
        const std::wstring out = run_script(L"pre_script.cmd");
        trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Pre Snapshot Script result : %s", out);
        flush_volumes(s, disks);
        pre_done = true;
        checkpoint = false;
        phase(false);
        count = 0;
        script_ran = true;
      }
    }
    if (retry && ++count == try_count) {
      checkpoint = true;
      comment = quiescent_false;
      trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"Retry count is reached (cdr). {\"quiescent\":false}");
    }
    if (checkpoint) {
      if (pre_done && vss_disabled) {
        const std::wstring out = run_script(L"post_script.cmd");
        trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Post Snapshot Script result : %s", out);
      }
      count = 0;
      if (!cdp) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"(cdr) is_checkpoint = true.");
        break;
      }
      if (reporter) {
        if (!reporter->take_checkpoint(job_id, comment)) {
          trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to take checkpoint.");
          break;
        }
        reporter->update_client_job_complete_journal(job_id, journals_status_to_json(journals));
        settled = cdr->inconsistencies();
        // Continuous protection: wait for the next change.
        while (!interrupted) {
          bool any = false;
          for (const auto& entry : create_client_job.disks) {
            auto it = changes.find(entry.first);
            if (it != changes.end() && !it->second.empty()) any = true;
          }
          if (any) break;
          sleep_unless_canceled(500);
          if (interrupted) break;
          changes = changed_since(journals.journals);
        }
      }
    }
    // Next cycle: what changed is sent again.
    {
      tessel::windows::auto_lock g(job_data_lock);
      initial_journals.__set_journals(cdr->journals());
    }
    ranges = changes;
    for (const auto& entry : create_client_job.disks) {
      auto p = progress.find(entry.first);
      if (p == progress.end()) continue;
      auto& P = *p->second;
      const auto& list = ranges[entry.first];
      const std::uint64_t added = range_bytes(list);
      tessel::windows::auto_lock g(P.lock);
      P.backup += added;
      if (!list.empty()) {
        // The server image exists: the next writer opens it.
        P.offset = 1;
        trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"CDR journal size of %S: %I64u bytes (%I64u)", entry.first,
                          added, static_cast<std::uint64_t>(list.size()));
      }
    }
    if (reporter)
      reporter->update_client_job_processing_journal(job_id, journals_status_to_json(initial_journals),
                                                     journals_status_to_json(journals));
  }
  // The sums of what the replica now holds of the compared pieces go with
  // the pass's finished detail to the server, which hands them to the
  // next pass.
  if (live && !vss_disabled && cycle_ran && send_ok && !interrupted)
    for (const auto& [key, d] : disks) {
      std::deque<replication_block_ptr> held;
      for (const auto& c : cdr->replica_sums(key)) {
        auto b = std::make_shared<replication_block>(c.start, c.length, c.start);
        b->__set_checksum(c.checksum);
        held.push_back(std::move(b));
      }
      auto& P = *progress.at(key);
      tessel::windows::auto_lock g(P.lock);
      P.checksums = std::move(held);
    }
  save_status();
  // An interrupted pass, or one that sent nothing, closes nothing and never
  // finishes.
  if (interrupted || !cycle_ran || !send_ok) return false;
  // A pass that found a journal inconsistent sent its volume whole: its
  // image is complete but no current checkpoint; the next pass is.
  if (live && !current()) comment = quiescent_false;
  {
    tessel::windows::auto_lock g(job_data_lock);
    closing = true;
    closing_checkpoint = checkpoint && !vss_disabled && (!live || current());
    closing_comment = live ? comment : std::string();
  }
  save_status();
  return close_images(disks, closing_checkpoint, closing_comment);
}

void client_job::execute() {
  {
    const std::uint32_t s = state;
    if ((s & job_state::job_state_finished) || (s & job_state_error) || canceled || removing) return;
  }
  for (const wchar_t* privilege : {L"SeManageVolumePrivilege", L"SeBackupPrivilege", L"SeRestorePrivilege"})
    tessel::windows::enable_privilege(privilege);
  throttled = false;
  const std::int32_t port = transport_port();
  if (create_client_job.network_throughput_throttling != 0) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Configuring network throttling");
    // KB/s to bytes per second, kept within the 32 bits the rule takes.
    const std::int64_t limit =
        std::min<std::int64_t>(static_cast<std::int64_t>(create_client_job.network_throughput_throttling) * 1024,
                               std::numeric_limits<std::int32_t>::max());
    throttled = owner->add_network_throttling(create_client_job.server, port, static_cast<std::int32_t>(limit));
    if (!throttled) owner->remove_network_throttling(create_client_job.server, port);
    trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Configured network throttling");
  }
  clear_error();
  if (!interrupted && check_snapshots()) {
    tessel::windows::mutex replica(L"REPLICA");
    replica.lock();
    state = job_state::job_state_replicating;
    save_status();
    std::uint32_t try_count = 10;
    {
      tessel::windows::registry key(tessel::windows::registry::read_only);
      if (key.open(L"Software\\Orvane")) {
        auto& v = key[L"CompressedByClient"];
        if (v.exists() && v.to_dword() != 0) create_client_job.is_compressed_by_client = true;
        auto& t = key[L"TryCount"];
        if (t.exists() && t.to_dword() != 0) try_count = t.to_dword();
      }
    }
    std::shared_ptr<connect_operation> reporter;
    auto fail = [this](const std::wstring& log, const std::string& message) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", log);
      if (!message.empty()) add_message(1, common::record_format(message));
      set_error();
    };
    try {
      tessel::windows::com_init com;
      auto s = machine_storage();
      if (!s) throw std::runtime_error("The disks of this machine cannot be listed.");
      auto machine = s->get_disks();
      std::sort(machine.begin(), machine.end(),
                [](const storage::disk_ptr& a, const storage::disk_ptr& b) { return a->number() < b->number(); });
      std::map<std::string, storage::disk_ptr> disk_map;
      bool every_disk = !create_client_job.disks.empty();
      bool names = true;
      for (const auto& entry : create_client_job.disks) {
        const std::string& key = entry.first;
        const disk::disk_uri wanted(key);
        storage::disk_ptr found;
        for (const auto& d : machine)
          if (disk::disk_uri(*d) == wanted) {
            found = d;
            break;
          }
        if (!found) {
          set_error();
          add_message(1, text_message("Failed to protect disk %1%.", key));
          every_disk = false;
          continue;
        }
        // The console reads the map meanwhile (get_detail).
        client_job_progress_ptr disk_progress;
        {
          tessel::windows::auto_lock g(job_data_lock);
          auto& slot = progress[key];
          if (!slot) {
            auto at = create_client_job.progress.find(key);
            slot = at == create_client_job.progress.end() ? std::make_shared<client_job_progress>()
                                                          : std::make_shared<client_job_progress>(at->second);
            slot->uri = key;
            slot->size = wanted.length != 0 ? wanted.length : found->size();
          }
          disk_progress = slot;
        }
        if (!get_output_image_info(key, *disk_progress)) {
          set_error();
          names = false;
          break;
        }
        disk_map[key] = found;
      }
      if (!updating) {
        updating = true;
        reporter = connect_reporter();
        if (reporter) {
          progress_merged = merge_server_progress(reporter);
          updater = std::thread([this, reporter] { update_client_job_detail(reporter); });
        }
      }
      if (!create_client_job.previous_journals.empty())
        previous_journals = journals_status_from_text(create_client_job.previous_journals);
      if (names && !disk_map.empty()) {
        // A run after one that ended as it closed its images only closes
        // them (a close the server took already is taken again).
        bool only_close = false;
        {
          tessel::windows::auto_lock g(job_data_lock);
          only_close = closing;
        }
        if (only_close)
          trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"(%S) the pass's images are closed again.", job_id);
        const bool ended = only_close ? close_images(disk_map, closing_checkpoint, closing_comment)
                                      : run_cycles(s, disk_map, reporter, try_count);
        if (ended && every_disk && !interrupted && progress.size() >= create_client_job.disks.size()) {
          // The server's watch ends on the finished state: the pass's last
          // messages are readable by then.
          show_held_messages();
          state = job_state::job_state_finished;
          if (!no_journal_optimize) optimize_journal(true);
        }
        // The workers clear the error flag of a disk they sent; a job disk
        // that is not on this machine is still an error.
        if (!every_disk) set_error();
      }
    } catch (const storage::exception& e) {
      // The storage layer's failures are logged, not shown.
      fail(tessel::get_diagnostic_message(&e), "");
    } catch (const tessel::exception_base& e) {
      const auto text = tessel::get_diagnostic_message(&e);
      fail(text, platform::wide_to_utf8(text));
    } catch (const boost::exception& e) {
      const auto text = L"error:\n" + tessel::get_diagnostic_message(&e);
      fail(text, platform::wide_to_utf8(text));
    } catch (const std::bad_alloc& e) {
      fail(L"bad_alloc : " + platform::utf8_to_wide(e.what()), e.what());
    } catch (const std::exception& e) {
      fail(platform::utf8_to_wide(e.what()), e.what());
    } catch (...) {
      fail(L"Unknown exception", "Unknown exception");
    }
    show_held_messages();
    stop_reporting(reporter);
    replica.unlock();
  }
  save_status();
  if (throttled) owner->remove_network_throttling(create_client_job.server, port);
  trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"(%s) : exit", get_id());
}

}  // namespace client::replication
