// What the physical protection job learns from its source's client job: the
// client's pushes (detail, journal positions) and their merge, the polls
// that supervise the client job when no push came, and the messages a peer's
// error carries.
#include "server/protection/physical_reading_job.hpp"

#include <cctype>

#include "server/jobs/time_text.hpp"
#include "server/protection/job_states.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/registry.hpp"

namespace server {

namespace quill = cloud::quill;
using boost::posix_time::ptime;
using tessel::windows::auto_lock;

namespace {

using namespace job_states;

}  // namespace

// Scans the format once and marks the arguments it names. With two arguments, "%1% of %2%" is
// accepted, while "%1%" alone, "%3%" or "100% done" falls back to `why`. An argument may be named
// more than once.
message_format message_from_peer(const std::string& format, const std::vector<std::string>& arguments,
                                 const std::string& why) {
  if (format.empty()) return message_format(why);
  // Every "%N%" must name an argument, and every argument must be named:
  // a peer's text that does not match its arguments gives way to its why.
  std::vector<bool> used(arguments.size(), false);
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    // A doubled percent sign is literal text and names no argument, so both characters are
    // skipped.
    if (i + 1 < format.size() && format[i + 1] == '%') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t n = 0;
    // The bound on `n` stops a long run of digits from overflowing: for "%12345%" the loop ends at
    // 1234, the next character is not a percent sign, and the text is refused.
    while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j])) && n < 1000)
      n = n * 10 + static_cast<std::size_t>(format[j++] - '0');
    if (j == i + 1 || j >= format.size() || format[j] != '%' || n == 0 || n > arguments.size())
      return message_format(why);
    used[n - 1] = true;
    i = j;
  }
  for (bool u : used)
    if (!u) return message_format(why);
  return message_format(format, arguments);
}

// ---------------------------------------------------------------------------
// The client's pushes and the merge

bool physical_reading_job::always_overwrite() {
  // A missing key, a missing value or one that is not a DWORD reads as off. The type is tested
  // before the conversion.
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (!key.open(L"Software\\Orvane")) return false;
  auto& v = key[L"AlwaysOverwrite"];
  return v.exists() && v.is_dword() && v.to_dword() != 0;
}

// Copies the client's view over the job's, matching disks by URI. It also marks the source as
// heard from, which restarts the 180-second limit in watch_client_job and clears the unresponsive
// mark.
void physical_reading_job::merge_client_status(const quill::client_job_detail& detail) {
  bool overwrite = always_overwrite();
  auto_lock l(status_lock);
  client_update_time = tessel::universal_time_now();
  client_error = false;
  source_unresponsive = false;
  client_previous_update_time = detail.updated_time;
  client_state = detail.state;
  client_error = detail.is_error;
  os = detail.os_type;
  cdp = detail.is_cdp;
  // Both are rebuilt at each merge, as the client names disks by URI while this job keeps their
  // ids. Without a match `boot` stays empty.
  boot.clear();
  system_disks.clear();
  merge_client_messages(detail.histories, client_time_diff);
  for (auto& [id, disk] : progress) {
    if (!detail.boot_disk.empty() && disk->uri == detail.boot_disk) boot = id;
    for (const auto& s : detail.system_disks)
      if (s == disk->uri) system_disks.push_back(id);
    quill::client_progress entry;
    // A disk the client left out gets a default entry, which the offset test below then compares
    // like a reported one.
    if (auto it = detail.progress.find(disk->uri); it != detail.progress.end()) entry = it->second;
    disk->size = static_cast<std::uint64_t>(entry.size);
    // Counters do not go backwards unless the machine setting allows it. With 500 held and 300
    // reported, the disk keeps its old offset, progress and ranges; only its size has been taken
    // over by then.
    if (!overwrite && disk->offset > static_cast<std::uint64_t>(entry.offset)) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Client Job (%s) status cannot be merged.",
                        tessel::from_utf8(server_job_id));
      continue;
    }
    disk->offset = static_cast<std::uint64_t>(entry.offset);
    disk->progress = static_cast<std::uint64_t>(entry.progress);
    disk->backup = static_cast<std::uint64_t>(entry.backup_size);
    disk->deduplication = static_cast<std::uint64_t>(entry.deduplication);
    disk->cdr = entry.cdr_blocks;
    // The disk's lock is taken inside the status lock here and in the methods that build
    // client-job requests. Keep that order, or two threads can block each other.
    std::lock_guard g(disk->lock);
    disk->completeds = entry.completed_blocks;
    disk->checksums = entry.checksum_blocks;
  }
}

// The merge comes before the cancel test, so a canceled job still records the client's last state.
// merge_client_status takes the status lock again, so that lock has to stay recursive.
void physical_reading_job::update_client_job_detail(const quill::client_job_detail& detail) {
  auto_lock l(status_lock);
  client_pushed = true;
  merge_client_status(detail);
  if (canceled) throw quill::job_was_canceled();
  // The watch of the pass looks at once at a pass the client says is over,
  // instead of at the end of its interval.
  if (detail.state & quill::job_state::job_state_finished) {
    // wake_mutex is taken while the status lock is held. Code that holds wake_mutex must therefore
    // not ask for the status lock.
    std::lock_guard g(wake_mutex);
    client_finished = true;
    wake_condition.notify_all();
  }
}

bool physical_reading_job::update_client_job_processing_journal(const std::string& initial,
                                                                const std::string& cdr) {
  auto_lock l(status_lock);
  initial_journals = initial;
  cdr_journals = cdr;
  return true;
}

// The finished position becomes the start of the next pass. Clearing the two running positions
// also tells settle_previous_pass that no journal exchange is left to continue.
bool physical_reading_job::update_client_job_complete_journal(const std::string& journals) {
  auto_lock l(status_lock);
  initial_journals.clear();
  cdr_journals.clear();
  previous_journals = journals;
  return true;
}

quill::create_client_job physical_reading_job::get_client_job_create_detail() {
  auto_lock l(status_lock);
  quill::create_client_job job;
  for (const auto& [id, disk] : progress) {
    quill::client_progress p;
    bool any = false;
    // not_reported has all bits set and would reach the client as -1, so it is left out like a
    // zero.
    if (disk->backup != 0 && disk->backup != physical_reading_progress::not_reported) {
      p.backup_size = static_cast<std::int64_t>(disk->backup);
      any = true;
    }
    if (disk->deduplication) {
      p.__set_deduplication(static_cast<std::int64_t>(disk->deduplication));
      any = true;
    }
    if (disk->progress) {
      p.progress = static_cast<std::int64_t>(disk->progress);
      any = true;
    }
    if (disk->offset) {
      p.offset = static_cast<std::int64_t>(disk->offset);
      any = true;
    }
    if (!disk->cdr.empty()) {
      p.cdr_blocks = disk->cdr;
      any = true;
    }
    {
      std::lock_guard g(disk->lock);
      if (!disk->completeds.empty()) {
        p.completed_blocks = disk->completeds;
        any = true;
      }
    }
    // Disks with nothing counted get no entry, so the client sees no progress for them.
    if (any) job.progress[disk->uri] = p;
  }
  job.__set_initial_journals(initial_journals);
  job.cdr_journals = cdr_journals;
  job.previous_journals = previous_journals;
  return job;
}

// ---------------------------------------------------------------------------
// Supervision

bool physical_reading_job::watch_client_job(client_job_op& op) {
  std::string id;
  ptime now = tessel::universal_time_now();
  ptime since;
  std::int32_t interval;
  {
    auto_lock l(status_lock);
    if (client_job.empty()) return true;
    id = client_job;
    interval = kind_detail.client_status_update_interval;
    // With an interval of 30 seconds, pushes stand in for polls until the last update is more than
    // 90 seconds old. A poll clears `client_pushed`, so polling goes on at each look until the
    // next push.
    bool stale = !client_update_time.is_special() &&
                 (now - client_update_time).total_seconds() > static_cast<std::int64_t>(interval) + 60;
    if (client_pushed && !stale) return false;
    latest_connect_time = now;
    if (!client_previous_update_time.empty()) {
      try {
        since = parse_time_text(client_previous_update_time);
      } catch (const std::invalid_argument&) {
      }
    }
    // No usable update time is known, so the job's creation time is used, shifted to the client's
    // clock. If the server runs 5 minutes ahead, 11:05 here is asked for as 11:00.
    if (since.is_special()) since = get_created_time() - client_time_diff;
  }
  bool physical = get_create_detail().type == quill::job_type::physical_reading_job;
  quill::client_job_detail detail;
  if (op.get_client_job_detail(id, since, detail)) {
    bool was_unresponsive;
    {
      auto_lock l(status_lock);
      client_error = false;
      // Read before the merge below, which resets the mark; otherwise the resumed message would
      // not be recorded.
      was_unresponsive = source_unresponsive;
    }
    if (was_unresponsive) {
      record_message(tessel::TRACE_LOG_LEVEL_INFO, physical ? "Source machine connection resumed."
                                                            : "Offline source machine connection resumed.");
    } else if (!op.is_client_job_running(id) && !op.unanswered()) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"Client Job (%s) was stopped.", tessel::from_utf8(id));
      // The source answered and says the job is not running. This ends the watch loop, yet the
      // detail is still merged, so the final counters and state are kept.
      interrupted = true;
    }
    auto_lock l(status_lock);
    client_pushed = false;
    merge_client_status(detail);
    return true;
  }
  bool timed_out;
  {
    auto_lock l(status_lock);
    // The limit runs from the last merged detail, pushed or polled, so a single failed poll does
    // not make the source unresponsive.
    timed_out = !client_update_time.is_special() && (now - client_update_time).total_seconds() >= 180;
    if (timed_out) source_unresponsive = true;
  }
  if (timed_out)
    record_message(tessel::TRACE_LOG_LEVEL_ERROR, physical
                                                      ? "Source machine did not response within specified time."
                                                      : "Offline source machine did not response within specified time.");
  if (!op.is_client_job_existing(id)) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"Client Job (%s) was missing.", tessel::from_utf8(id));
    auto_lock l(status_lock);
    client_error = true;
  }
  return false;
}

bool physical_reading_job::check_and_report(client_job_op& op) {
  // The result is dropped because false also stands for a recent push that made the poll needless.
  // The report goes out either way.
  watch_client_job(op);
  return update();
}

}  // namespace server
