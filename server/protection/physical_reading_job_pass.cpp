// The physical protection job's pass: the source connected, the previous
// pass settled, the pass opened (snapshots taken, disks matched), its client
// job created and watched until the pass ends, and the pass finished.
#include "server/protection/physical_reading_job.hpp"

#include <filesystem>

#include "common/disk/disk_uri.hpp"
#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "server/image_store/image_name.hpp"
#include "server/jobs/job_records.hpp"
#include "server/jobs/time_text.hpp"
#include "server/protection/job_states.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/registry.hpp"
#include "platform/host_path.hpp"

namespace server {

namespace quill = cloud::quill;
using boost::posix_time::ptime;
using tessel::windows::auto_lock;

namespace {

using namespace job_states;

// Only the file's presence counts, not its content. The error_code form makes a failed lookup read
// as absent instead of throwing.
bool program_folder_has(const char* name) {
  std::error_code ec;
  return std::filesystem::exists(platform::program_folder() / name, ec);
}

// Drive paths take backslashes; other paths are rooted at "/".
std::string normalise_path(std::string path) {
  // "c:/a/b" becomes "c:\a\b", "data/x" becomes "/data/x", and an empty path becomes "/".
  if (path.size() > 1 && path[1] == ':') {
    for (auto& c : path)
      if (c == '/') c = '\\';
    return path;
  }
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  return path;
}

}  // namespace

// ---------------------------------------------------------------------------
// The pass

void physical_reading_job::wait_for_wake(std::int64_t secs) {
  // Waits on the injectable clock in one-second steps so that a fake clock
  // moves the wait; a notification or a stop ends it early.
  for (std::int64_t i = 0; i < secs && !is_stopped(); ++i) {
    std::unique_lock lk(wake_mutex);
    if (wake_condition.wait_for(lk, std::chrono::milliseconds(0)) == std::cv_status::no_timeout) break;
    lk.unlock();
    platform::current_clock().sleep_ms(1000);
  }
}

// Waits in steps of at most one second, so a stop is noticed between steps. The flag, not the bare
// notification, ends the wait: a push that arrives while nobody waits is still seen at the next
// call. Taking the flag clears it, so one push ends one wait.
void physical_reading_job::wait_for_client(std::int64_t secs) {
  auto& clock = platform::current_clock();
  for (std::int64_t i = 0; i < secs && !is_stopped(); ++i) {
    std::unique_lock lk(wake_mutex);
    clock.wait_for(lk, wake_condition, 1000, [this] { return client_finished; });
    if (client_finished) {
      client_finished = false;
      break;
    }
  }
}

// Checks both directions, first this server to the source and then the source to a server, and
// remembers the addresses for the next run. `interrupted` is cleared only once both work, so a
// failed attempt leaves the earlier mark in place.
bool physical_reading_job::connect_source(client_job_op& op, bool retry) {
  auto d = get_create_detail();
  quill::reading_job_create_detail k = get_reading_detail();
  std::string addr;
  {
    auto_lock l(status_lock);
    // A source reached through the console's relay by its machine id: when
    // the console runs on this server, the relay is this machine.
    if (!k.addr.empty() && is_guid(k.addr.front())) {
      for (const auto& m : d.management) {
        for (const auto& s : k.server)
          if (s == m) {
            priority_source_addr = "127.0.0.1";
            break;
          }
        // The inner break leaves only the loop over the servers; this one ends the search once an
        // address is set.
        if (!priority_source_addr.empty()) break;
      }
    }
    addr = priority_source_addr;
  }
  if (!op.initialize(addr)) {
    state = state | error_bit;
    record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Server is unable to connect to source machine.");
    // Leaves a mark that a later run reads as a wish to retry.
    if (retry) pending_rerun = true;
    return false;
  }
  std::string preferred;
  {
    auto_lock l(status_lock);
    priority_source_addr = addr;
    preferred = priority_server_addr;
  }
  if (!op.can_connect_to_servers(k.server, k.transmit_type, preferred)) {
    state = state | error_bit;
    record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Source machine is unable to connect to server.");
    if (retry) pending_rerun = true;
    return false;
  }
  auto_lock l(status_lock);
  priority_server_addr = preferred;
  latest_connect_time = tessel::universal_time_now();
  interrupted = false;
  source_ready = true;
  return true;
}

// The three steps at the end hand over through `state`, not through results: settling leaves the
// state from which protection starts or goes on, and finishing acts on what the watch left. The
// status is saved before them, so the settings worked out here are on disk before the longer
// exchanges begin.
void physical_reading_job::_execute() {
  tessel::plain_trace_scope scope(L"physical_reading_job::_execute");
  quill::reading_job_create_detail k = get_reading_detail();
  auto op = make_client_job_op();
  // A rerun still pending counts as a wish to retry, so this must be read before the flag is
  // cleared. A failed connection then sets the flag again, and the wish lasts until a connection
  // succeeds.
  bool retry = program_folder_has("always_retry") || k.retry_protection || pending_rerun;
  pending_rerun = false;
  if (!op || !connect_source(*op, retry)) {
    pending_rerun = retry;
    save_kind_status();
    return;
  }
  {
    auto_lock l(status_lock);
    initialized = true;
    // The journal position from the create detail only seeds a job that has no open pass and no
    // position of its own; it must not replace one the client has reported.
    if ((state & st_none) && previous_journals.empty()) previous_journals = k.journal_info;
  }
  bool update_triggers = false;
  if (!k.is_ready_for_checkpoint) {
    auto_lock l(status_lock);
    continuous_data_replication = false;
  } else if (k.is_continuous_data_replication != continuous_data_replication) {
    // The source is asked only when the wanted setting differs from the current one, and without
    // the status lock, as it is a network call. Without support on the source, replication stays
    // off.
    bool on = k.is_continuous_data_replication && op->is_cdr_support();
    auto_lock l(status_lock);
    continuous_data_replication = on;
  }
  {
    auto_lock l(status_lock);
    update_triggers = enable_cdr_trigger != continuous_data_replication;
  }
  if (update_triggers) update_job_triggers();
  save_kind_status();
  settle_previous_pass(*op);
  start_protection(*op);
  finish_pass(*op);
}

// Decides what becomes of a pass that an earlier run left behind. A replicating pass whose client
// job has ended is continued on its snapshot or rolled back, a replicated one is cleaned up on the
// source, and a completed one is reported and closed. The blocks run in that order and each reads
// `state` afresh, so one call can carry a pass through several of them.
void physical_reading_job::settle_previous_pass(client_job_op& op) {
  quill::reading_job_create_detail k = get_reading_detail();
  std::int32_t st = state;
  if (st & st_replicating) {
    std::string id = get_client_job();
    bool running = !id.empty() && op.is_client_job_running(id);
    // A source that did not answer (a client starting again, say) has not
    // said that its job ended: the pass is left to the next run.
    const bool unknown = !running && !id.empty() && op.unanswered();
    if (unknown)
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"(%s) the source did not say whether its job %s runs.",
                        get_id(), tessel::from_utf8(id));
    // A running client job is replaced when its mode no longer fits: direct data are wanted but
    // this is not a continuous run, or the job sends directly and the detail no longer asks for
    // it.
    bool replace = running && ((!is_cdr_run() && k.cdp) || (cdp && !k.cdp));
    if ((!running && !unknown) || replace) {
      bool keep = false;
      std::string set = get_snapshot_id();
      std::vector<quill::snapshot> snaps;
      bool journals;
      {
        auto_lock l(status_lock);
        snaps = snapshots;
        journals = !initial_journals.empty() || !cdr_journals.empty();
      }
      // What a pass needs to continue depends on its snapshot. The "cdr" entry made by
      // start_protection has nothing behind it on the source, so journal positions are required,
      // along with a continuous run that is not direct. The "vss_disabled" case needs journals and
      // snapshots still turned off. Any other set must still be listed by the source.
      if (set.empty()) {
        keep = false;
      } else if (!snaps.empty() && snaps.front().original_volume_name == "cdr") {
        keep = journals && continuous_data_replication && is_cdr_run() && !k.cdp;
      } else if (!snaps.empty() && snaps.front().original_volume_name == "vss_disabled") {
        keep = !k.enable_snapshot && journals;
      } else {
        std::map<std::string, std::vector<quill::snapshot>> sets;
        keep = op.get_all_snapshots(sets) && sets.count(set);
        quill::client_job_detail d;
        // Even with its snapshot present, a pass is dropped when the client reports an error
        // together with the discard state.
        if (keep && !id.empty() && op.get_client_job_detail(id, tessel::universal_time_now(), d) && d.is_error &&
            (d.state & quill::job_state::job_state_discard))
          keep = false;
      }
      // A pass whose image, with data counted in it, is gone (taken out of
      // the repository while the source was away) cannot go on: its next
      // client job could only fail to open it. It is rolled back and a new
      // pass starts.
      if (keep && !pass_images_open()) {
        keep = false;
        record_message(tessel::TRACE_LOG_LEVEL_WARNING,
                       "The image of the protection process is no longer in the repository; a new one starts.");
      }
      // The final state is reported before the client job is removed, since the job cannot be
      // polled afterwards. If removal completes the pass, its snapshots go too. Otherwise
      // st_initialed makes start_protection skip the opening and create a new client job on the
      // same snapshot and images.
      if (keep) {
        if (check_and_report(op) && remove_client_job(op, false)) {
          if (state & quill::job_state::job_state_sche_completed) {
            remove_snapshots(op);
          } else {
            auto_lock l(status_lock);
            state = st_initialed;
          }
        }
      } else if (remove_client_job(op, true)) {
        remove_snapshots(op);
        // A pass that removal completed keeps that state for the report below. Any other goes back
        // to st_none, so that start_protection can open a new one.
        if (!(state & quill::job_state::job_state_sche_completed)) {
          {
            auto_lock l(status_lock);
            state = st_none;
          }
          clear_pass_progress();
        }
      }
    }
  }
  if (state & (st_replicated | quill::job_state::job_state_discard)) {
    // The client job is removed only after the snapshots are gone. If either removal fails, the
    // state stays and the job is marked to be resumed, so the cleanup is tried again.
    if (remove_snapshots(op)) {
      if (remove_client_job(op, true))
        state = quill::job_state::job_state_sche_completed;
      else
        will_be_resumed = true;
    } else {
      record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Unable to remove snapshot(s) from source machine.");
      will_be_resumed = true;
    }
    save_kind_status();
  }
  if (state & quill::job_state::job_state_sche_completed) {
    if (!check_and_report(op)) {
      // The completed state is kept when the report fails. start_protection then opens no new
      // pass, and the next run reports again.
      record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Failed to connect to management server.");
    } else if (std::string set = get_snapshot_id(); is_snapshot_ready(set)) {
      {
        auto_lock l(status_lock);
        state = st_none;
        checked_cloud_snapshot = false;
      }
      clear_pass_progress();
    } else {
      checked_cloud_snapshot = true;
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Job (%s) - snapshot(%s) is not ready.", get_id(),
                        tessel::from_utf8(set));
      // A continuous run leaves no mark here, because a pending rerun would keep later continuous
      // runs from opening a pass.
      if (!is_cdr_run()) pending_rerun = true;
    }
  }
}

bool physical_reading_job::pass_images_open() {
  // The names are copied under the lock and the images looked up after it is released, so the
  // lookups do not hold up the client's pushes. Disks with a zero offset are left out: no data are
  // lost if their image is absent.
  std::vector<std::pair<std::string, std::string>> counted;
  {
    auto_lock l(status_lock);
    // Direct passes keep no image in the repository.
    if (cdp) return true;
    for (const auto& [id, p] : progress)
      if (p->offset != 0 && !p->out.empty()) counted.emplace_back(p->base, p->out);
  }
  for (const auto& [base, out] : counted)
    if (image_gone(base, out)) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"(%s) the image %s of the pass is gone.", get_id(),
                        tessel::from_utf8(out));
      return false;
    }
  return true;
}

// An interrupted pass that is not canceled is only saved here; the next run's settle_previous_pass
// decides about it. A canceled or replicated one is cleaned up now, and it counts as completed
// only after both the client job and the snapshots are gone.
void physical_reading_job::finish_pass(client_job_op& op) {
  if (interrupted) {
    if (canceled) {
      if (state & st_replicated) {
        if (check_and_report(op) && remove_snapshots(op) && remove_client_job(op, true))
          state = quill::job_state::job_state_sche_completed;
      } else {
        // The source may be slow to let go, so removal is tried up to ten times with 10 seconds
        // after each failure, about 100 seconds of pauses in all. The client job may still be
        // running, so it is removed before the snapshots. A pause that returns false ends the
        // attempts.
        for (int i = 0; i < 10; ++i) {
          if (remove_client_job(op, true) && remove_snapshots(op)) {
            auto_lock l(status_lock);
            waiting_checksum_result = false;
            state = quill::job_state::job_state_sche_completed;
            break;
          }
          if (!retry_pause(10000)) break;
        }
      }
    }
  } else if (state & st_replicated) {
    if (check_and_report(op) && remove_snapshots(op) && remove_client_job(op, true))
      state = quill::job_state::job_state_sche_completed;
  } else if ((state & error_bit) && !(state & st_initialed)) {
    // Gives the source 15 seconds before it is asked about the client job.
    retry_pause(15000);
    std::string id = get_client_job();
    bool journals = !get_previous_journals().empty();
    // Rolls back only when the source has answered that the job exists but does not run, and a
    // finished journal position is there for a new pass to start from. A silent source must not
    // pass for a stopped job, hence the unanswered test after the two questions.
    if (!id.empty() && op.is_client_job_existing(id) && !op.is_client_job_running(id) && !op.unanswered() &&
        journals && (!continuous_data_replication || !is_cdr_run())) {
      if (remove_client_job(op, true) && remove_snapshots(op)) {
        {
          auto_lock l(status_lock);
          state = st_none;
        }
        clear_pass_progress();
      }
    }
  }
  save_kind_status();
}

// `listed` tells the caller whether the source's disks could be read at all; start_protection
// saves the status only in that case. The match compares parsed disk URIs, not their texts.
bool physical_reading_job::match_disks(client_job_op& op, bool& listed) {
  quill::reading_job_create_detail k = get_reading_detail();
  std::set<quill::disk_info> disks;
  listed = op.enumerate_disks(disks);
  if (!listed) return false;
  bool missing = false;
  {
    auto_lock l(status_lock);
    // Drops the progress of disks that are no longer selected. erase returns the next position, so
    // the loop does not step past it.
    for (auto it = progress.begin(); it != progress.end();)
      it = k.disks.count(it->first) ? std::next(it) : progress.erase(it);
    for (const auto& [id, identity] : k.disks) {
      // A disk id names the disk's images: one file name only.
      if (!is_safe_file_name(id)) {
        missing = true;
        break;
      }
      const quill::disk_info* match = nullptr;
      std::uint64_t wanted_length = 0;
      // A wanted identity that cannot be parsed ends up as a missing disk. A source disk that
      // cannot be parsed is only skipped, so one odd entry does not hide the others.
      try {
        disk::disk_uri wanted(identity);
        wanted_length = wanted.length;
        for (const auto& s : disks) {
          try {
            if (disk::disk_uri(s.uri) == wanted) {
              match = &s;
              break;
            }
          } catch (const std::exception&) {
          }
        }
      } catch (const std::exception&) {
      }
      if (!match) {
        missing = true;
        break;
      }
      // An existing record is kept and only its description refreshed. Its `out` must survive, as
      // the next pass makes it the parent image.
      auto& p = progress[id];
      if (!p) p = std::make_shared<physical_reading_progress>();
      p->base = id;
      p->uri = identity;
      // The length in the identity wins; the size the source reports is used only when that length
      // is 0.
      p->size = wanted_length ? wanted_length : static_cast<std::uint64_t>(match->size);
      p->number = match->detail.__isset.p ? match->detail.p.number : 0;
      p->name = match->name;
    }
  }
  if (missing) {
    state = state | error_bit;
    record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Unable to find disk(s) from source machine.");
    return false;
  }
  return true;
}

// Builds the request from the create detail and the progress so far, so a pass that continues
// gives its client job the earlier counters. It also changes the job: each disk's `discard` name
// is cleared.
quill::create_client_job physical_reading_job::client_job_request(std::int32_t type) {
  quill::reading_job_create_detail k = get_reading_detail();
  quill::create_client_job job;
  job.type = static_cast<quill::job_type::type>(type);
  job.transmit_type = k.transmit_type;
  job.connections = {k.connections.conn};
  job.server = k.server;
  job.worker_thread_number = k.worker_thread_number;
  job.file_system_filter_enable = k.file_system_filter_enable;
  job.is_compressed_by_client = k.is_compressed_by_packer;
  job.__set_network_throughput_throttling(k.network_throughput_throttling);
  auto_lock l(status_lock);
  // Moves the server that last worked to the front. With {A, B} and B preferred the list becomes
  // {B, A}; a preferred C that is not in the list gives {C, A, B}.
  if (!priority_server_addr.empty() && (job.server.empty() || job.server.front() != priority_server_addr)) {
    std::erase(job.server, priority_server_addr);
    job.server.insert(job.server.begin(), priority_server_addr);
  }
  job.snapshots = snapshots;
  for (auto& [id, p] : progress) {
    p->discard.clear();
    quill::disk_image_info info;
    info.name = p->out;
    info.parent = p->parent;
    info.base = p->base;
    job.disks[p->uri] = info;
    quill::client_progress cp;
    bool any = false;
    if (p->backup != 0 && p->backup != physical_reading_progress::not_reported) {
      cp.backup_size = static_cast<std::int64_t>(p->backup);
      any = true;
    }
    if (p->deduplication) {
      cp.__set_deduplication(static_cast<std::int64_t>(p->deduplication));
      any = true;
    }
    // Once any counter is set the whole entry is sent, zeros included. A disk with none is named
    // in `disks` alone.
    if (p->progress || p->offset || !p->cdr.empty()) any = true;
    cp.progress = static_cast<std::int64_t>(p->progress);
    cp.offset = static_cast<std::int64_t>(p->offset);
    cp.cdr_blocks = p->cdr;
    {
      std::lock_guard g(p->lock);
      cp.completed_blocks = p->completeds;
      if (!p->completeds.empty()) any = true;
    }
    if (any) job.progress[p->uri] = cp;
  }
  return job;
}

void physical_reading_job::take_client_job(const std::string& id, const ptime& created) {
  auto_lock l(status_lock);
  client_job = id;
  if (!created.is_special()) {
    // The difference is server time minus client time: created at 12:00 by the client's clock and
    // 12:05 here gives 5 minutes. The watch uses it to turn server times into client times.
    client_time_diff = tessel::universal_time_now() - created;
    client_previous_update_time = time_text(created);
  } else {
    client_previous_update_time = time_text(get_created_time());
  }
  // The state and the pushed mark of an earlier client job must not carry over. An old finished
  // state would end the new watch at its first look, and an old push could hold back its first
  // poll.
  client_state = st_none;
  client_pushed = false;
  getting_change_areas = false;
}

bool physical_reading_job::prepare_pass_checksums(client_job_op& op) {
  if (prepare_checksum_verification(op)) return true;
  state = state | error_bit;
  record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Unable to retrieve data range information. Retrying...");
  return false;
}

void physical_reading_job::add_pass_targets(quill::create_client_job& job, bool direct) {
  if (direct) {
    // The writing job learns the pass's snapshot before data arrive.
    if (auto writer = owner ? owner->get_writing_job_ptr(server_job_id) : nullptr)
      writer->start_snapshot(get_snapshot_id());
  }
  if (std::wstring file = get_checksums_file(); !file.empty() && std::filesystem::exists(platform::host_path(file))) {
    try {
      // The file is read before the field is set, so an unreadable file leaves the request without
      // checksums. The failure is logged and the pass goes on.
      job.__set_checksums(read_disks_checksums(file).checksums);
      // The client cuts its blocks as the checksums were cut.
      quill::reading_job_create_detail k = get_reading_detail();
      std::int8_t block = k.checksum_block_size;
      job.__set_checksum_block_size(k.transmit_type == 2 && block > 4 ? std::int8_t(4) : block);
    } catch (const std::exception& e) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
    }
  }
}

// Carries a pass from opening through its client job to the watch, each phase guarded by `state`.
// A pass that settling left initialed enters at the second phase and one still replicating at the
// third. A failure sets the error bit, which closes the later phases.
void physical_reading_job::start_protection(client_job_op& op) {
  auto d = get_create_detail();
  quill::reading_job_create_detail k;
  {
    auto_lock l(status_lock);
    k = kind_detail;
  }
  // Phase A: opening a pass.
  if ((state & st_none) && !(pending_rerun && is_cdr_run())) {
    pending_rerun = false;
    {
      auto_lock m(message_lock);
      messages.clear();
    }
    record_message(tessel::TRACE_LOG_LEVEL_INFO, "Initiating protection process.");
    std::string previous_set;
    {
      auto_lock l(status_lock);
      previous_set = snapshot_id;
    }
    // The previous pass's set may still be on the source. The outcome is not checked, so a set
    // that cannot be deleted does not stop the new pass.
    if (!previous_set.empty() && is_guid(previous_set)) {
      quill::delete_snapshot_result r;
      op.delete_snapshot_set(previous_set, r);
    }
    bool skip_os = program_folder_has("skip_check_os");
    {
      tessel::windows::registry key;
      if (key.open(L"Software\\Orvane")) {
        auto& erase = key[L"EraseAllSnapshots"];
        // Asks the source to delete each listed set that has a GUID for its id, whichever pass it
        // belongs to. The value is then put back to 0, so the sweep is not repeated at each pass.
        if (erase.exists() && erase.to_dword() != 0) {
          std::map<std::string, std::vector<quill::snapshot>> sets;
          if (op.get_all_snapshots(sets))
            for (const auto& [set, list] : sets) {
              quill::delete_snapshot_result r;
              if (is_guid(set)) op.delete_snapshot_set(set, r);
            }
          key[L"EraseAllSnapshots"].set_dword(0);
        }
        auto& skip = key[L"SkipCheckOS"];
        if (skip.exists() && skip.to_dword() != 0) skip_os = true;
      }
    }
    std::string name = op.get_os_name();
    bool unnamed = false;
    {
      auto_lock l(status_lock);
      // A source that gave no name (one starting again, or not reached) has
      // not said its system changed: the pass waits for the next run.
      unnamed = name.empty() && !os_name.empty();
      // An incremental pass on top of another system's images is refused. A first pass, a full
      // replica or the skip setting takes over the new name instead.
      if (!unnamed && !k.is_full_replica && !os_name.empty() && !skip_os && name != os_name)
        state = state | error_bit;
      else if (!unnamed)
        os_name = name;
    }
    if (unnamed) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING,
                        L"(%s) the source gave no operating system name; the pass waits for the next run.", get_id());
      return;
    }
    if (state & error_bit) {
      record_message(tessel::TRACE_LOG_LEVEL_ERROR,
                     "The operating system change was detected, the job paused; a full sync is required.");
      save_kind_status();
      return;
    }
    bool listed;
    if (!match_disks(op, listed)) {
      if (listed) save_kind_status();
      return;
    }
    quill::take_snapshots_parameters params;
    for (const auto& [id, identity] : k.disks) params.disks.insert(identity);
    params.pre_script = k.pre_snapshot_script;
    params.post_script = k.post_snapshot_script;
    for (const auto& p : k.excluded_paths) params.excluded_paths.insert(normalise_path(p));
    params.__set_replica_id(server_job_id);
    params.__set_enable_snapshot(k.enable_snapshot);
    // Called with the status lock held. The order inside matters: the new set id goes into the
    // image name, and the old `out` must become the parent before it is overwritten. For disk "d1"
    // after set S1, set S2 gives parent "d1_S1" and out "d1_S2"; a disk with no earlier image gets
    // an empty parent.
    auto open_pass = [&](const std::string& set_id) {
      snapshot_id = set_id;
      state = st_initialed;
      for (auto& [id, p] : progress) {
        p->backup = physical_reading_progress::not_reported;
        p->parent = p->out;
        p->out = p->base + "_" + snapshot_id;
      }
    };
    // A continuous run takes no snapshot on the source. It records an entry of its own with a new
    // set id, which names the images, and the "cdr" label by which settle_previous_pass recognises
    // such a pass.
    if (continuous_data_replication && is_cdr_run()) {
      auto_lock l(status_lock);
      snapshots.clear();
      quill::snapshot s;
      s.snapshot_set_id = tessel::guid_::create().to_string();
      s.snapshot_id = tessel::guid_().to_string();
      s.original_volume_name = "cdr";
      s.snapshot_device_object = "cdr";
      s.creation_time_stamp = time_text(tessel::universal_time_now());
      snapshots.push_back(s);
      open_pass(s.snapshot_set_id);
    } else {
      std::vector<quill::snapshot> taken;
      bool waiting;
      {
        auto_lock l(status_lock);
        waiting = taking_snapshots;
      }
      bool ok = op.take_snapshots(taken, params, waiting);
      // A set id names repository files: only a GUID is taken.
      if (ok && !taken.empty() && is_guid(taken.front().snapshot_set_id)) {
        auto_lock l(status_lock);
        snapshots = taken;
        for (const auto& p : k.excluded_paths) excluded_paths.insert(normalise_path(p));
        resync_paths.clear();
        // Paths excluded before but not now have no data in the earlier images, so they are listed
        // for copying again. With {a, b} excluded before and {b} now, only a is listed. The raw
        // texts are compared and the path is normalised afterwards.
        for (const auto& p : k.previous_excluded_paths)
          if (!k.excluded_paths.count(p)) resync_paths.insert(normalise_path(p));
        open_pass(taken.front().snapshot_set_id);
      } else {
        record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Failed to create source machine snapshot.");
        state = state | error_bit;
      }
    }
    {
      auto_lock l(status_lock);
      taking_snapshots = false;
    }
    save_kind_status();
  }
  // Phase B: the client job.
  if (!(state & error_bit) && (state & st_initialed)) prepare_pass_checksums(op);
  if (!(state & error_bit) && (state & st_initialed)) {
    quill::create_client_job job = client_job_request(quill::job_type::physical_reading_job);
    // Continuous data, or data that bypasses the block files, go straight to
    // the targets of the writing job of this id when it can take them.
    const bool ready = (k.cdp || k.enable_non_cache_mode) && is_target_ready_for_cdp();
    const bool direct_cdp = ready && continuous_data_replication && is_cdr_run() && k.cdp;
    const bool non_cache = ready && !direct_cdp && k.enable_non_cache_mode;
    {
      auto_lock l(status_lock);
      job.__set_initial_journals(initial_journals);
      job.cdr_journals = cdr_journals;
      job.excluded_paths = excluded_paths;
      job.resync_paths = resync_paths;
      job.previous_journals = k.is_full_replica ? std::string() : previous_journals;
      for (auto& [id, p] : progress) {
        std::lock_guard g(p->lock);
        // The index creates a progress entry for a disk that had none, so its checksum ranges are
        // sent even with no data counted.
        if (!p->checksums.empty()) job.progress[p->uri].__set_checksum_blocks(p->checksums);
      }
      // Remembered for later decisions: pass_images_open looks for no images of a direct pass, and
      // settle_previous_pass compares this with the mode then wanted. A merge replaces it with
      // what the client reports.
      cdp = direct_cdp;
    }
    job.__set_buffer_size(k.buffer_size);
    if (k.__isset.checkitems) job.__set_checkitems(k.checkitems);
    std::int8_t block = k.checksum_block_size;
    job.__set_checksum_block_size(k.transmit_type == 2 && block > 4 ? std::int8_t(4) : block);
    job.__set_cdp(direct_cdp);
    job.__set_enable_non_cache_mode(non_cache);
    // Comes before the client job is created, because data may flow as soon as that job exists and
    // the writing job must know the snapshot by then.
    add_pass_targets(job, direct_cdp || non_cache);
    std::string id = server_job_id;
    ptime created;
    try {
      if (op.create_client_job(job, id, created)) {
        take_client_job(id, created);
        auto_lock l(status_lock);
        // Starts the 900-second wait for check-item results; with no items the time stays unset
        // and the timeout does not apply.
        check_update_time = k.checkitems.empty() ? ptime() : tessel::universal_time_now();
      } else {
        record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Failed to create a protection process for source machine.");
        state = state | error_bit;
      }
    } catch (const quill::invalid_operation& e) {
      // The source already holds a job under this id, so it is adopted. The unset creation time
      // makes take_client_job fall back on this job's own and leave the clock difference as it
      // was.
      if (e.code == quill::exception_code::EXCEPTION_DUPLICATED_JOB) take_client_job(server_job_id, ptime());
    }
    save_kind_status();
  }
  // Phase C: watching the pass.
  if (!(state & error_bit) && (state & (st_initialed | st_replicating))) {
    // The cascading jobs of the wanted branches forward the pass's images.
    run_cascading_jobs(get_reading_detail().connections);
    {
      // A push of the pass before counts for nothing here; one that comes
      // once the job says it is replicating is this pass's own.
      std::lock_guard g(wake_mutex);
      client_finished = false;
    }
    state = st_replicating;
    save_kind_status();
    // A continuous run that does not send directly looks every second. Otherwise the configured
    // interval is used, raised to 1 if it is lower, since an interval of 0 would make the loop
    // spin without waiting.
    std::int64_t interval = is_cdr_run() && !k.cdp ? 1 : std::max<std::int32_t>(1, k.client_status_update_interval);
    int polls = 4;
    while (!interrupted && !canceled) {
      wait_for_client(interval);
      // The wait may have ended because of a cancel, so this is tested again before the source is
      // polled.
      if (interrupted || canceled) break;
      watch_client_job(op);
      bool stop = false;
      {
        auto_lock l(status_lock);
        // An error sets the error bit, while a lost connection does not: that pass stays
        // replicating for the next run to settle. Either one keeps the finished state from being
        // taken in the same look.
        if (client_error) {
          state = state | error_bit;
          tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"(%s) job state is error.", get_id());
          stop = true;
        } else if (source_unresponsive) {
          tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"(%s) job state is disconnected.", get_id());
          // The counter falls only in a direct continuous run with neither error nor lost
          // connection. It goes 3, 2, 1, 0, so the fourth such look returns with the pass still
          // replicating and its client job left in place for the next run.
          stop = true;
        } else if (k.cdp && continuous_data_replication && is_cdr_run() && --polls == 0) {
          return;
        }
        // The replicated state ends the watch, and finish_pass then reports it and removes the
        // snapshots and the client job.
        if (!stop && (client_state & st_finished)) {
          state = st_replicated;
          tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"(%s) job state is replicated.", get_id());
        }
      }
      save_kind_status();
      if (stop || (state & st_replicated)) return;
    }
  }
}

}  // namespace server
