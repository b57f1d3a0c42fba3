/*
 * Carries a replication job from its request to its report. A factory builds the job from a new
 * request or a saved configuration, and replicate_disk sends one disk's blocks: it connects an
 * image, queues the blocks in disk order and lets worker threads drain the queue, with retries
 * around them. The workers share the replication context, and each progress record has a lock of
 * its own. Messages stand under job_data_lock, which the detail takes before a progress lock.
 * Cancellation is a flag that the workers and the pauses look at.
 */
#include "client/replication/client_job.hpp"


#include <algorithm>
#include <functional>
#include <set>
#include <boost/date_time/posix_time/posix_time.hpp>
#include "tessel/common/json_parser.hpp"
#include <boost/property_tree/ptree.hpp>
#include <fstream>
#include <sstream>

#include "client/jobs/job_kinds.hpp"
#include "client/replication/job_files.hpp"
#include "client/replication/offline_client_job.hpp"
#include "client/replication/replication_task.hpp"
#include "common/disk/direct_io_rw.hpp"
#include "common/disk/disk_uri.hpp"
#include "idl/t_serialize_transport.hpp"
#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "tessel/common/archive.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/registry.hpp"
#include "platform/host_path.hpp"

namespace client::replication {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
using cloud::quill::job_state;

// Read in the constructor to choose block_size, so it has to be set before jobs are made; a later
// change leaves existing jobs as they are.
std::atomic<bool> client_job::journal_driver_available{false};

fs::path client_jobs_folder() { return client::jobs_folder(); }

namespace {

// The last lines of a text file, oldest first.
std::vector<std::string> read_last_lines(const std::wstring& path, std::size_t count) {
  // The file is read from its start, but old lines are dropped on the way, so a large trace file
  // costs time and not memory. Binary mode keeps the carriage returns, which are cut off by hand.
  std::ifstream in(platform::host_path(path), std::ios::binary);
  std::deque<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (lines.size() > count) lines.pop_front();
  }
  return {lines.begin(), lines.end()};
}

struct registry_number {
  bool exists = false;
  std::uint32_t value = 0;
};
registry_number read_number(const wchar_t* name) {
  tessel::windows::registry key(tessel::windows::registry::read_only);
  registry_number r;
  if (!key.open(L"Software\\Orvane")) return r;
  auto& v = key[name];
  if (!v.exists()) return r;
  r.exists = true;
  r.value = v.to_dword();
  return r;
}

// The sums a run lacks of the blocks it leaves out as sent before (below the
// progress's offset, or among its completed blocks) that need one. A run
// that took over from a killed one has its offset and completed blocks from
// the server, whose view of the job carries no sums, or from a status file
// saved before them; without the sums the next pass would find those blocks
// unknown and send them again. The snapshot the run reads still holds what
// the image got, so each is read from its source and summed as the workers
// sum what they send (the first block of a region with its table
// rewritten). A block that does not read is left without a sum.
// A block that ends at or before a progress offset went in the pass before
// its process ended (a resumed pass). An offset of 1 says only that the
// image exists (a live pass's next cycle): a block at the disk's start is
// sent all the same.
bool sent_before(const replication_block& b, std::uint64_t offset) {
  // With an offset of 0x200000, a block of 0x100000 bytes at 0x100000 ends just there and counts
  // as sent; one that reaches a byte further does not.
  return static_cast<std::uint64_t>(b.end()) <= offset;
}

void take_lost_sums(const std::vector<replication_block_ptr>& blocks, client_job_progress& P,
                    disk::universal_rw& disk_reader, std::uint64_t region_start, std::uint64_t region_length,
                    const std::function<bool()>& canceled) {
  // Copies of what has a sum and what went, taken under the lock so that the slow reads below run
  // without it.
  std::set<std::pair<std::int64_t, std::int64_t>> held, completed;
  std::uint64_t offset = 0;
  {
    tessel::windows::auto_lock g(P.lock);
    for (const auto& c : P.checksums)
      if (!c->checksum.empty()) held.emplace(c->offset, c->length);
    for (const auto& c : P.completeds) completed.emplace(c->offset, c->length);
    offset = P.offset;
  }
  std::map<std::string, std::shared_ptr<disk::universal_rw>> sources;
  std::vector<replication_block_ptr> found;
  std::string data;
  for (const auto& b : blocks) {
    if (!b->checksum_required || b->length <= 0 || b->length > 0x7fffffff || b->start < 0) continue;
    const std::pair<std::int64_t, std::int64_t> at{b->offset, b->length};
    // Completed blocks are matched by exact offset and length; a block cut differently from the
    // one sent is not found here.
    const bool sent = sent_before(*b, offset) || completed.count(at) != 0;
    if (!sent || held.count(at) != 0) continue;
    // A cancel ends the reading only: the sums found so far are still stored below.
    if (canceled()) break;
    disk::universal_rw* rw = &disk_reader;
    if (b->source_path) {
      // An opened source is kept for its later blocks. One that cannot be opened costs its blocks
      // their sums, not the whole pass.
      auto& source = sources[*b->source_path];
      if (!source) source = disk::direct_io_rw::open(platform::utf8_to_wide(*b->source_path), true);
      if (!source) continue;
      rw = source.get();
    }
    data.resize(static_cast<std::size_t>(b->length));
    std::uint32_t got = 0;
    if (!rw->read(static_cast<std::uint64_t>(b->start), static_cast<std::uint32_t>(b->length), data.data(), got) ||
        got == 0)
      continue;
    // A short read is summed over the bytes that came.
    data.resize(got);
    if (region_start + region_length != 0 && b->offset == 0) rewrite_partition_table(region_start, region_length, data);
    auto sum = std::make_shared<replication_block>(static_cast<const cloud::quill::data_range&>(*b));
    sum->__set_checksum(md5_of(data.data(), static_cast<std::uint32_t>(data.size())));
    found.push_back(std::move(sum));
    held.insert(at);
  }
  if (found.empty()) return;
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Sums of %I64u blocks sent before taken again from the source",
                    static_cast<std::uint64_t>(found.size()));
  tessel::windows::auto_lock g(P.lock);
  for (const auto& sum : found)
    common::insert_in_order(P.checksums, sum, [](const replication_block_ptr& x) { return x->offset; });
}

}  // namespace

// ---- construction and lifecycle ----

client_job_base::client_job_base(job_owner& o, const std::wstring& id, const cloud::quill::create_client_job& job,
                                 const std::wstring& suffix)
    : ::client::client_job_base(id + suffix),
      job_id(platform::wide_to_utf8(tessel::guid_from_string(id).to_wstring())),
      create_client_job(job),
      owner(&o) {}

client_job_base::~client_job_base() = default;

// With the journal driver the block size follows the transport, 4 MiB for HTTPS and 32 MiB
// otherwise. Without it the request gives the size in MiB: 2 becomes 0x200000. The cast comes
// before the multiplication, so a large number does not overflow 32 bits. A request of 0 gives a
// block size of 0, which replicate_disk refuses.
client_job::client_job(job_owner& o, const std::wstring& id, const cloud::quill::create_client_job& job)
    : client_job_base(o, id, job, L"") {
  std::error_code ec;
  fs::create_directories(client_jobs_folder(), ec);
  config_path = platform::wide_name(client_jobs_folder() / (platform::host_path(id + L".src")));
  status_path = config_path + L".status";
  if (journal_driver_available)
    block_size = job.transmit_type == cloud::quill::transport_type::HTTPS ? 0x400000 : 0x2000000;
  else
    block_size = static_cast<std::int64_t>(job.checksum_block_size) * 0x100000;
}

client_job::~client_job() = default;

// Type 3 makes the offline job, type 1 the plain one, another type none. An id that is no GUID
// throws here, unlike in load_replication_job.
std::shared_ptr<client_job_base> create_replication_job(job_owner& owner, const std::string& id,
                                                        const cloud::quill::create_client_job& job) {
  if (job.type != 1 && job.type != 3) return nullptr;
  auto wide = tessel::guid_from_string(platform::utf8_to_wide(id)).to_wstring();
  std::shared_ptr<client_job> made = job.type == 3 ? std::make_shared<offline_client_job>(owner, wide, job)
                                                   : std::make_shared<client_job>(owner, wide, job);
  auto now = to_ptime(platform::current_clock().utc_now());
  made->created_time = made->latest_update_time = now;
  return made;
}

std::shared_ptr<client_job_base> load_replication_job(job_owner& owner, const std::wstring& config_path,
                                                      const std::wstring& status_path) {
  std::string id;
  cloud::quill::create_client_job job;
  if (!load_own_config(owner, config_path, status_path, job, id)) return nullptr;
  if (job.type != 1 && job.type != 3) return nullptr;
  std::shared_ptr<client_job> made;
  // The configuration comes from disk and may hold a bad id, so one that cannot be built into a
  // job is logged and passed over rather than thrown at the caller.
  try {
    const auto wide = tessel::guid_from_string(platform::utf8_to_wide(id)).to_wstring();
    made = job.type == 3 ? std::make_shared<offline_client_job>(owner, wide, job)
                         : std::make_shared<client_job>(owner, wide, job);
  } catch (...) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Job (%s) holds no job id", config_path);
    return nullptr;
  }
  made->load_status(status_path);
  return made;
}

// Flags first, files second: while another thread holds run_lock this call returns and leaves the
// files, with the flags set for the run to see. On the run's own thread the recursive mutex lets
// it through.
void client_job_base::remove() {
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Job (%s) removing.", get_id());
  interrupted = true;
  removing = true;
  std::unique_lock<boost::recursive_mutex> held(run_lock, std::try_to_lock);
  if (!held.owns_lock()) return;
  std::error_code ec;
  for (const auto& p : {config_path, config_path + L".config", config_path + L".config.zip", status_path,
                        status_path + L".zip", status_path + L".backup"})
    fs::remove(platform::host_path(p), ec);
  // A string value named by the job's id may lie in the registry as well; a value of another type
  // is left alone.
  tessel::windows::registry key;
  if (key.open(L"Software\\Orvane")) {
    auto& v = key[get_id()];
    if (v.exists() && v.is_string()) v.remove();
  }
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Job (%S) removed.", job_id);
}

void client_job::interrupt() {
  if ((state & job_state::job_state_finished) == 0 && !canceled) interrupted = true;
}

void client_job::cancel() {
  canceled = true;
  interrupted = true;
  save_status();
}

void client_job::clear_cancel() {
  canceled = false;
  interrupted = false;
}

namespace {
// The request marks a mode by a first snapshot whose volume name and device are both the same
// marker word; a request without snapshots has no such mode.
bool first_snapshot_is(const cloud::quill::create_client_job& job, const char* text) {
  return !job.snapshots.empty() && job.snapshots.front().original_volume_name == text &&
         job.snapshots.front().snapshot_device_object == text;
}
}  // namespace

bool client_job::is_cdr() const {
  tessel::plain_trace_scope trace(L"client_job::is_cdr");
  return first_snapshot_is(create_client_job, "cdr");
}

bool client_job::is_vss_disabled() const {
  tessel::plain_trace_scope trace(L"client_job::is_vss_disabled");
  return first_snapshot_is(create_client_job, "vss_disabled");
}

// ---- messages ----

namespace {

// A message held back is shown once the tick of its second has come and
// the wall clock has reached its stamp: the two clocks are read apart, and
// the wall clock may trail the tick count a little. A wall clock set back
// since holds it a second longer at most.
bool shown(const history_record& m, std::uint64_t tick, const boost::posix_time::ptime& now) {
  // With shown_from_tick at 5000, a message is hidden at tick 4999, shown from 5000 on if the wall
  // clock has reached its stamp, and shown from 6000 on in any case. Zero means it is not held
  // back.
  if (m.shown_from_tick == 0) return true;
  if (tick < m.shown_from_tick) return false;
  return m.time <= now || tick >= m.shown_from_tick + 1000;
}

}  // namespace

// Nothing is recorded when the text cannot be formatted, is empty or repeats the last message, so
// a failure repeated at once adds no new line.
void client_job::add_message(int level, const common::record_format& message) {
  tessel::windows::auto_lock held(job_data_lock);
  const bool cdr = is_cdr();
  std::string text;
  try {
    text = message.str();
  } catch (const std::exception&) {
    return;
  }
  if (text.empty()) return;
  if (!messages.empty() && messages.back()->desc == text) return;
  if (message.get_text() == "Volume %1% appears corrupted or contains inconsistent data.") {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
      if ((*it)->desc == text) return;
  }
  // Two messages of the job are at least a second apart. One that comes
  // within the second of the last one is stamped a second after it and held
  // back from the detail until that second has come, so that the work that
  // follows a message goes on at once.
  auto& clock = platform::current_clock();
  std::uint64_t tick = clock.tick_ms();
  auto made = to_ptime(clock.utc_now());
  std::uint64_t shown_from = 0;
  const boost::posix_time::time_duration second = boost::posix_time::seconds(1);
  if (!messages.empty() && messages.back() && !messages.back()->time.is_special()) {
    const auto& last = *messages.back();
    // Say max_messages_ahead_ms is 5000, the tick is 10000 and the last message shows at 14500:
    // the new one would show at 15500, which is 500 past the limit, so the call sleeps 500 ms.
    // Both clocks are read again after it.
    if (last.shown_from_tick + 1000 > tick + max_messages_ahead_ms) {
      // A burst gets no further ahead of the clock than that: the messages
      // still to be shown stay few, and none is trimmed before it is.
      clock.sleep_ms(last.shown_from_tick + 1000 - tick - max_messages_ahead_ms);
      tick = clock.tick_ms();
      made = to_ptime(clock.utc_now());
    }
    // Three messages at 12:00:00 get the stamps 12:00:00, 12:00:01 and 12:00:02: the first shows
    // at once, the second after 1000 ms, the third after 2000.
    if (!shown(last, tick, made)) {
      // The last one is still held back: a second after it.
      made = last.time + second;
      shown_from = last.shown_from_tick + 1000;
    } else if (made - last.time < second) {
      const auto since = made - last.time;
      const auto ahead = boost::posix_time::milliseconds(static_cast<std::int64_t>(max_messages_ahead_ms)) + second;
      boost::posix_time::time_duration left;
      if (since.is_negative() && -since <= ahead) {
        // The last one was shown before its second came, at a pass's end: a
        // second after its stamp still, held back until the wall clock is
        // there, so that no reader gets it before the ones said before it.
        left = (last.time + second) - made;
      } else {
        // A clock set back since the last message: a whole second from now.
        left = since.is_negative() ? second : second - since;
        // The time kept for messages shown early is dropped, so the detail's time follows the
        // clock again.
        shown_ahead_until = boost::posix_time::ptime();
      }
      made += left;
      // Rounded up to whole milliseconds: 250500 microseconds become 251, so the tick does not
      // come before the stamp.
      shown_from = tick + static_cast<std::uint64_t>((left.total_microseconds() + 999) / 1000);
    }
  }
  auto record = std::make_shared<history_record>();
  record->time = made;
  record->code = level;
  record->desc = text;
  record->fmt = message.get_text();
  record->args = message.get_arguments();
  // In a cdr job only level 1 is marked for display; the rest is still recorded.
  record->display = level == 1 ? true : !cdr;
  record->shown_from_tick = shown_from;
  // Read before this message is traced below, so the ten lines show what led up to it.
  if (level == 1)
    for (const auto& line : read_last_lines(tessel::trace_log_get_file(), 10)) record->logs += line + "\n";
  // The history keeps 50 records at most; the oldest go first.
  messages.push_back(record);
  if (level == -1 || tessel::trace_log_get_level() >= level)
    tessel::trace_log(level, L"(%s)%S", get_id(), text);
  while (messages.size() > 50) messages.erase(messages.begin());
}

// Frees held messages at once and remembers the latest stamp among them, which may lie ahead of
// the clock. get_client_job_detail then reports at least that time, so a reader that asks from it
// does not get the same messages twice.
void client_job::show_held_messages() {
  tessel::windows::auto_lock held(job_data_lock);
  for (const auto& m : messages) {
    if (!m || m->shown_from_tick == 0) continue;
    m->shown_from_tick = 0;
    if (shown_ahead_until.is_special() || m->time > shown_ahead_until) shown_ahead_until = m->time;
  }
}

// The lock is let go while sleeping, so messages can still be added and details read. The loop
// looks again after each sleep because messages with later stamps may have come in.
void client_job::wait_until_messages_shown() {
  auto& clock = platform::current_clock();
  for (;;) {
    std::uint64_t wait = 0;
    {
      tessel::windows::auto_lock held(job_data_lock);
      const std::uint64_t tick = clock.tick_ms();
      const auto now = to_ptime(clock.utc_now());
      for (const auto& m : messages) {
        if (!m || shown(*m, tick, now)) continue;
        // Its tick, or a moment for the wall clock to reach its stamp.
        wait = std::max<std::uint64_t>(wait, tick < m->shown_from_tick ? m->shown_from_tick - tick : 1);
      }
    }
    if (wait == 0) return;
    clock.sleep_ms(wait);
  }
}

// ---- detail ----

cloud::quill::client_job_detail client_job::get_client_job_detail() {
  boost::posix_time::ptime since;
  {
    tessel::windows::auto_lock held(job_data_lock);
    since = latest_update_time;
  }
  return get_client_job_detail(since);
}

// Builds the answer under job_data_lock: the messages later than since, the progress records and,
// once finished, the journals with the sums. A since that is no real time leaves out no message
// for its age.
cloud::quill::client_job_detail client_job::get_client_job_detail(const boost::posix_time::ptime& since) {
  tessel::windows::auto_lock held(job_data_lock);
  cloud::quill::client_job_detail d;
  // Read once, so the finished flag, the state and the error flag below come from one moment.
  const std::uint32_t s = state;
  const bool finished = (s & job_state::job_state_finished) != 0;
  d.id = job_id;
  d.type = create_client_job.type;
  d.state = static_cast<job_state::type>(s & ~job_state_error);
  d.os_type = static_cast<cloud::quill::os_type::type>(guest_os);
  d.created_time = time_text(created_time);
  // The wall clock first: a message stamped at or before the detail's time
  // (from which the next reader asks) has its tick by then too.
  const auto now = to_ptime(platform::current_clock().utc_now());
  const std::uint64_t tick = platform::current_clock().tick_ms();
  // Messages shown before their second (at a pass's end) carry stamps ahead
  // of the clock: until the clock is past them, the detail's time is the
  // last of them, from which the next reader asks.
  auto updated = now;
  if (!shown_ahead_until.is_special() && shown_ahead_until > updated) updated = shown_ahead_until;
  d.__set_is_cdp(is_cdr() && create_client_job.cdp);
  d.boot_disk = boot;
  d.system_disks = system_disks;
  for (const auto& m : messages) {
    if (!since.is_special() && !(m->time > since)) continue;
    // Held back until its second has come; the messages after it too.
    if (!shown(*m, tick, now)) break;
    // Shown for good, whatever the wall clock does next.
    m->shown_from_tick = 0;
    if (m->time > updated) updated = m->time;
    cloud::quill::job_history h;
    h.time = time_text(m->time);
    h.code = m->code;
    h.description = m->desc;
    h.format = m->fmt;
    h.arguments = m->args;
    h.is_display = m->display;
    h.__set_logs(m->logs);
    d.histories.push_back(h);
  }
  // A copy, so the sums added for the answer do not pile up in the job's own journals.
  cloud::quill::journals_status with_checksums = journals;
  for (const auto& [key, p] : progress) {
    cloud::quill::client_progress c;
    // Taken with job_data_lock held. Code that holds a progress lock must not ask for
    // job_data_lock, or two threads could wait for each other.
    tessel::windows::auto_lock g(p->lock);
    c.size = static_cast<std::int64_t>(p->size);
    c.backup_size = static_cast<std::int64_t>(p->backup);
    c.progress = static_cast<std::int64_t>(p->progress);
    c.offset = static_cast<std::int64_t>(p->offset);
    c.__set_deduplication(static_cast<std::int64_t>(p->deduplication));
    for (const auto& b : p->completeds) c.completed_blocks.push_back(*b);
    c.__set_checksum_blocks({});
    // Sums go into the journals only for a finished job. They are listed under the base image, the
    // key by which replicate_disk looks up the sums in previous_journals.
    if (finished) {
      auto& sums = with_checksums.checksums[p->base];
      for (const auto& b : p->checksums) {
        c.checksum_blocks.push_back(*b);
        cloud::quill::data_checksum dc;
        // The next pass looks a block's sum up by where it lies on the disk;
        // a volume's block is read at another position of its snapshot.
        dc.start = b->offset;
        dc.length = static_cast<std::int32_t>(b->length);
        dc.checksum = b->checksum;
        sums.push_back(dc);
      }
      with_checksums.__isset.checksums = true;
    }
    d.progress[key] = c;
  }
  d.updated_time = time_text(updated);
  if (finished) d.journal = journals_status_to_base64(with_checksums);
  // Failing to get the lock means another thread runs the job. Its error bits may still be cleared
  // by a retry, so no error is told then, and the block lists are left out.
  std::unique_lock<boost::recursive_mutex> run(run_lock, std::try_to_lock);
  if (run.owns_lock()) {
    d.is_error = (s & (job_state_error | job_state_discard)) != 0;
  } else {
    for (auto& [key, c] : d.progress) {
      c.completed_blocks.clear();
      c.checksum_blocks.clear();
    }
  }
  return d;
}

// ---- images ----

bool client_job::get_output_image_info(const std::string& key, client_job_progress& p) {
  // False, with p left as it was, when the request names no image for this disk.
  auto it = create_client_job.disks.find(key);
  if (it == create_client_job.disks.end()) return false;
  p.out = it->second.name;
  p.base = it->second.base;
  p.parent = it->second.parent;
  return true;
}

connect_parameters client_job::make_connect_parameters() {
  connect_parameters c;
  c.transport = create_client_job.transmit_type;
  c.server_addresses = create_client_job.server;
  c.preferred_address = c.server_addresses.empty() ? std::string() : c.server_addresses.front();
  c.https_port = c.transport == cloud::quill::transport_type::HTTPS ? get_https_port(owner->is_registered()) : 0;
  return c;
}

std::shared_ptr<disk::universal_rw> client_job::open_disk(std::uint32_t number) {
  return disk::direct_io_rw::open(L"\\\\.\\PhysicalDrive" + std::to_wstring(number), true);
}

// Disk 1 as a whole is named 1; a region that starts at 0 makes it 1-1, a region further on 1-2. A
// uri that does not parse is treated as the whole disk. The name goes into messages and into the
// source of a new image.
std::string client_job::disk_name(std::uint32_t number, const std::string& uri) const {
  std::uint64_t start = 0, length = 0;
  try {
    if (!uri.empty()) {
      disk::disk_uri u(uri);
      start = u.start;
      length = u.length;
    }
  } catch (...) {
  }
  return std::to_string(number) + (length == 0 ? "" : start == 0 ? "-1" : "-2");
}

// A progress offset other than 0 means the image exists and is opened; 0 means it has to be
// created. Null comes back in three cases: no connection, a refused open or create, which also
// sets failed, and an exception, which sets the job's error.
image_operation_rw_ptr client_job::connect_disk_image(std::uint32_t number, client_job_progress& p, bool& failed) {
  try {
    auto writer = image_operation_rw::connect(make_connect_parameters());
    if (!writer) return nullptr;
    std::set<cloud::quill::connection> connections(create_client_job.connections.begin(),
                                                   create_client_job.connections.end());
    bool ok;
    if (p.offset != 0) {
      ok = writer->open(connections, p.base, p.out);
    } else {
      cloud::quill::create_image_info info;
      info.name = p.out;
      info.base = p.base;
      info.parent = p.parent;
      info.cdr = is_cdr();
      info.connections = connections;
      info.replica_id = job_id;
      info.size = static_cast<std::int64_t>(p.size);
      info.__set_buffer_size(create_client_job.buffer_size);
      info.source = disk_name(number, p.uri);
      info.__set_cdp(create_client_job.cdp && is_cdr());
      info.__set_enable_non_cache_mode(create_client_job.enable_non_cache_mode);
      ok = writer->create(info);
    }
    failed = !ok;
    return ok ? writer : nullptr;
  } catch (...) {
    set_error();
    return nullptr;
  }
}

// ---- disk replication ----

bool client_job::replicate_disk(std::uint32_t number, std::uint64_t disk_size, std::vector<replication_block_ptr>& blocks,
                                const std::vector<cloud::quill::data_checksum>& checksums, client_job_progress& P) {
  // Sends what is left of one disk with two loops: the outer one makes a new connection and queue
  // for each attempt, the inner one runs rounds of workers over the same queue. True means that
  // the disk was already finished, or that its image has now been closed or, in a live pass,
  // tagged.
  tessel::plain_trace_scope trace(L"client_job::replicate_disk");
  if (P.size == P.offset) return true;
  std::uint64_t region_start = 0, region_length = 0;
  try {
    if (!P.uri.empty()) {
      disk::disk_uri u(P.uri);
      region_start = u.start;
      region_length = u.length;
    }
  } catch (...) {
  }
  const std::string name = disk_name(number, P.uri);
  // A live pass, cdr or without snapshots, skips the status saves of this method, takes no lost
  // sums and ends with a tag instead of closing the image.
  const bool rare_saves = is_cdr() || is_vss_disabled();
  auto save = [&] {
    if (!rare_saves) save_status();
  };
  auto msg = [&](int level, const char* text, auto... args) {
    common::record_format m(text);
    (m % ... % args);
    add_message(level, m);
  };
  // Attempts: a writer that cannot be had twice in a row, a disk that cannot
  // be opened or an upload that keeps failing end them after a few tries,
  // each after a pause that cancellation cuts short.
  constexpr int max_attempts = 3;
  bool result = false;
  int attempt = 0;
  int without_writer = 0;
  for (;;) {
    ++attempt;
    // Each attempt starts without the error of the one before, so a success after a failure is not
    // reported as failed.
    clear_error();
    bool failed = false;
    bool leave = false;
    auto writer = connect_disk_image(number, P, failed);
    if (!writer) {
      ++without_writer;
      if (P.offset > 0)
        msg(1, "Unable to open disk image %1%.", P.out);
      else
        msg(1, "Failed to create disk image %1%.", P.out);
    } else {
      without_writer = 0;
      try {
        auto reader = open_disk(number);
        if (!reader) {
          set_error();
          msg(1, "Failed to protect disk %1%.", name);
        } else {
          const std::uint32_t wanted = create_client_job.worker_thread_number > 0
                                           ? static_cast<std::uint32_t>(create_client_job.worker_thread_number)
                                           : 4;
          std::uint32_t resume_count = 10, resume_time = 10;
          if (!(P.offset != 0 && continuous_phase)) msg(0, "Reading data from disk %1%.", name);
          if (auto v = read_number(L"ResumeThreadCount"); v.exists && v.value) resume_count = v.value;
          if (auto v = read_number(L"ResumeThreadTime"); v.exists && v.value) resume_time = v.value;
          const auto throttling = read_number(L"ThroughputThrottling");
          const bool throttle_anyway = throttling.exists && throttling.value;
          // Another attempt would meet the same size, so this leaves the attempts at once. Within
          // these bounds the cast to 32 bits below keeps the value.
          if (block_size <= 0 || block_size > 0x7fffffff) {
            set_error();
            msg(1, "Failed to read data from disk %1%.", name);
            trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Block size %I64d is not usable", block_size);
            break;
          }
          // New for each attempt: the queue is built again from the blocks and P.offset, so what
          // an earlier attempt left in its own queue does not count.
          replication_context ctx(P, static_cast<std::uint32_t>(block_size), create_client_job.is_compressed_by_client);
          ctx.region_start = region_start;
          ctx.region_length = region_length;
          ctx.source_size = disk_size;
          // The range and checksum scans below move forward only, so they need the blocks in
          // offset order. The caller's list itself is reordered.
          std::sort(blocks.begin(), blocks.end(),
                    [](const replication_block_ptr& a, const replication_block_ptr& b) { return a->offset < b->offset; });
          // Marks blocks that lie wholly in one range. With a range from 0 to 0x400000, a block
          // from 0x100000 to 0x200000 is marked, one from 0x300000 to 0x500000 is not. The ranges
          // have to be in ascending order, since one that was passed is not looked at again.
          if (auto it = checksum_ranges.find(P.uri); it != checksum_ranges.end()) {
            auto ranges = it->second.begin();
            const auto end = it->second.end();
            for (auto& b : blocks) {
              while (ranges != end && ranges->start + ranges->length < b->offset) ++ranges;
              for (auto r = ranges; r != end && r->start <= b->end(); ++r) {
                if (r->start <= b->offset && r->start + r->length >= b->end()) {
                  b->checksum_required = true;
                  break;
                }
              }
            }
          }
          // Hands known sums to blocks with exactly the offset and length the sum was taken over;
          // blocks already sent are left out. The list has to be ordered by start. The result
          // tells whether at least one block got a sum.
          auto copy_sums = [&](const std::vector<cloud::quill::data_checksum>& list) {
            bool took = false;
            auto at = list.begin();
            for (auto& b : blocks) {
              if (sent_before(*b, P.offset)) continue;
              while (at != list.end() && at->start < b->offset) ++at;
              for (auto e = at; e != list.end() && e->start <= b->end(); ++e) {
                if (e->start == b->offset && e->length == b->length) {
                  b->__set_checksum(e->checksum);
                  took = true;
                  break;
                }
              }
            }
            return took;
          };
          // The sums of previous_journals come first, so one from the checksums argument for the
          // same block replaces them. Only the latter count for took.
          if (previous_journals.__isset.checksums) {
            auto it = previous_journals.checksums.find(P.base);
            if (it != previous_journals.checksums.end()) copy_sums(it->second);
          }
          const bool took = copy_sums(checksums);
          // (A live pass reads the disk as it is now, not what the image got.)
          if (!rare_saves) take_lost_sums(blocks, P, *reader, region_start, region_length, [this] { return is_canceled(); });
          std::uint64_t queued = 0;
          for (auto& b : blocks) {
            if (sent_before(*b, P.offset)) continue;
            b->index = queued++;
            ctx.pending.push_back(b);
          }
          if (!ctx.pending.empty()) {
            ctx.save_rarely = rare_saves || took || progress_merged;
            std::uint32_t T = wanted;
            const std::uint32_t throughput =
                create_client_job.__isset.network_throughput_throttling
                    ? static_cast<std::uint32_t>(std::max(0, create_client_job.network_throughput_throttling))
                    : 0;
            for (;;) {
              std::vector<std::shared_ptr<replication_task>> workers;
              std::vector<std::thread> threads;
              ctx.stop = false;
              ctx.error_code = replication_ok;
              clear_error();
              T = std::min<std::uint32_t>(T, static_cast<std::uint32_t>(ctx.pending.size()));
              // At least 1: a limit below the worker count is still a limit.
              const std::uint32_t per_worker = throughput ? std::max<std::uint32_t>(1, throughput / T) : 0;
              // The first worker takes the attempt's own reader and writer; the others take clones
              // and are told to connect first. A clone that cannot be had means one worker fewer,
              // not a failure.
              auto add_worker = [&](bool first, bool limited) {
                auto r = first ? reader : reader->clone();
                auto w = first ? writer : writer->clone();
                if (!r || !w) return;
                if (limited && (!throttled || throttle_anyway)) w->set_send_limit(per_worker);
                auto t = std::make_shared<replication_task>(r, w, ctx);
                t->connects_first = !first;
                t->canceled = [this] { return is_canceled(); };
                t->status_changed = [this] { save_status(); };
                t->message = [this](int level, const common::record_format& m) { add_message(level, m); };
                workers.push_back(t);
                // The thread holds its own pointer to the task, but the callbacks use the job and
                // the task uses the context, so the threads have to be joined before either goes
                // away.
                threads.emplace_back([t] { t->replicate(); });
              };
              const std::size_t waiting = ctx.pending.size();  // no worker runs yet
              for (std::uint32_t i = 0; i < T; ++i) add_worker(i == 0, true);
              tessel::trace_log(continuous_phase ? tessel::TRACE_LOG_LEVEL_DEBUG : tessel::TRACE_LOG_LEVEL_ALWAYS,
                                L"Number of running threads is %d. Waitting list size (%d), throughput (%d)",
                                static_cast<int>(workers.size()), static_cast<int>(waiting),
                                static_cast<int>(throughput));
              std::uint32_t ticks = 0;
              {
                std::unique_lock<std::mutex> lk(ctx.wake_mutex);
                // Workers that ended since the loop last looked (counted from
                // the generation's start, so none is missed).
                std::uint64_t seen = 0;
                for (;;) {
                  // Wakes when a worker has ended or after a minute, whichever is first. This loop
                  // sees a cancel only at such a wake; the workers are given their own test for
                  // it.
                  platform::current_clock().wait_for(lk, ctx.wake, 60000, [&] { return ctx.ended != seen; });
                  seen = ctx.ended;
                  // Let go before ctx.lock is taken, so this thread does not hold both at once.
                  lk.unlock();
                  bool leave_loop = false;
                  bool more_than_workers = false;
                  {
                    tessel::windows::auto_lock g(ctx.lock);
                    more_than_workers = ctx.pending.size() > workers.size();
                    const bool busy = !ctx.in_flight.empty() || !ctx.pending.empty();
                    // Failure is tested before cancel, and cancel counts only while blocks remain:
                    // a pass that got all its blocks through is finished normally even if it was
                    // canceled late.
                    if (!ctx.failed.empty()) {
                      set_error();
                      ctx.stop = true;
                      if (resume_count) --resume_count;
                      leave_loop = true;
                    } else if (busy && is_canceled()) {
                      ctx.stop = true;
                      leave_loop = true;
                    } else if (!busy) {
                      ctx.stop = true;
                      leave_loop = true;
                    }
                  }
                  // Brings the worker count back up after rounds that lowered it, but not under a
                  // throughput limit, whose shares are dealt out per worker. With resume_time at
                  // 10, the first worker is added at the eleventh pass of this loop that meets the
                  // conditions, about eleven minutes if no worker ends in between.
                  if (!leave_loop && !throughput && resume_count && workers.size() < wanted && more_than_workers) {
                    if (ticks >= resume_time) {
                      add_worker(false, false);
                      ticks = 0;
                    }
                    ++ticks;
                  }
                  lk.lock();
                  if (leave_loop) break;
                  // Every worker ended while blocks remain (they all stop on
                  // a failure, which the test above saw): leave as well.
                  if (ctx.ended >= workers.size()) {
                    ctx.stop = true;
                    break;
                  }
                }
              }
              // After the join no worker is left, so the context is read and changed below without
              // its lock.
              for (auto& t : threads) t.join();
              // Each round runs at least one worker fewer: from 4 workers there are rounds with 4,
              // 3, 2 and 1 at most, and then the attempt ends.
              T = T > 0 ? T - 1 : 0;
              save();
              const bool all_done = ctx.failed.empty() && ctx.in_flight.empty() && ctx.pending.empty();
              if (all_done || is_canceled() || ctx.error_code == replication_read_failed || T == 0) break;
              // Blocks still listed as in flight after the join were not finished; they go back in
              // the queue, which is then put in disk order again.
              for (auto& b : ctx.in_flight) ctx.pending.push_back(b);
              ctx.in_flight.clear();
              ctx.failed.clear();
              ctx.error_code = replication_ok;
              std::stable_sort(ctx.pending.begin(), ctx.pending.end(),
                               [](const replication_block_ptr& a, const replication_block_ptr& b) {
                                 return a->offset < b->offset;
                               });
              sleep_unless_canceled(5000);
              {
                std::lock_guard<std::mutex> g(ctx.wake_mutex);
                // The next round counts its ended workers from zero; an old count could make it
                // leave before its own workers are done.
                ctx.ended = 0;
              }
            }
          }
          const std::uint64_t whole = region_length ? region_length : disk_size;
          if (!ctx.failed.empty() || !ctx.in_flight.empty() || !ctx.pending.empty()) {
            switch (ctx.error_code.load()) {
              case replication_out_of_space:
                msg(1, "Failed to upload data from disk %1% due to insufficient space.", name);
                break;
              case replication_write_failed:
                msg(1, "Failed to upload data from disk %1%.", name);
                break;
              case replication_read_failed:
              case replication_source_not_opened: {
                msg(1, "Failed to read data from disk %1%.", name);
                // A read failure gives the disk up: the discard state is set, the image is closed
                // and no further attempt follows.
                state |= job_state_discard;
                bool closed = writer->close(true, false, std::string());
                tessel::windows::auto_lock g(P.lock);
                P.closed = closed;
                leave = true;
                break;
              }
              default:
                break;
            }
          } else if (rare_saves) {
            writer->tag();
            tessel::windows::auto_lock g(P.lock);
            P.offset = whole;
            result = true;
          } else if (writer->close(false, false, std::string())) {
            {
              // The offset moves to the end only after the close succeeded, because an offset
              // equal to the size makes a later call return at once as finished.
              tessel::windows::auto_lock g(P.lock);
              P.closed = true;
              P.offset = whole;
            }
            clear_error();
            if (P.deduplication)
              msg(0, "Disk %1% read completed, data size is %2%. (Deduped size %3%)", name, P.backup, P.deduplication);
            else
              msg(0, "Disk %1% read completed, data size is %2%.", name, P.backup);
            result = true;
          } else {
            msg(1, "Failed to upload data from disk %1%.", name);
            set_error();
          }
        }
      } catch (const cloud::quill::invalid_operation& e) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot backup disk %d: invalid_operation(%S)", number, e.why);
        set_error();
        msg(1, "Failed to read data from disk %1%.", name);
        result = false;
      } catch (...) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot backup disk %d: unknown error.", number);
        set_error();
        msg(1, "Failed to read data from disk %1%.", name);
        result = false;
      }
    }
    if (leave) break;
    save();
    tessel::trace_log(continuous_phase ? tessel::TRACE_LOG_LEVEL_DEBUG : tessel::TRACE_LOG_LEVEL_ALWAYS,
                      L"Protected(%s), canceled(%s), retry(%d)", result ? L"true" : L"false",
                      is_canceled() ? L"true" : L"false", max_attempts - attempt);
    if (result || is_canceled()) break;
    if (without_writer >= 2 || attempt >= max_attempts) {
      // A refused open or create sets no error by itself, so the error is set here when the tries
      // run out.
      set_error();
      break;
    }
    sleep_unless_canceled(5000);
  }
  // Reached from each way out of the loop, including those that skip the save inside it.
  save();
  return result;
}

// Sleeps in steps of at most 250 ms, so a cancel is seen within about that time. If the deadline
// passes between the test and the subtraction, the unsigned difference wraps to a huge number and
// the minimum is still 250.
void client_job::sleep_unless_canceled(std::uint64_t ms) {
  auto& clock = platform::current_clock();
  const std::uint64_t until = clock.tick_ms() + ms;
  while (!is_canceled() && clock.tick_ms() < until) clock.sleep_ms(std::min<std::uint64_t>(250, until - clock.tick_ms()));
}

void register_replication_job_kind(std::function<job_owner&(::client::client_service_handler&)> owner_of) {
  // Both types share one creator and one file kind; create_replication_job and
  // load_replication_job choose the class from the type in the request.
  for (int type : {1, 3})
    ::client::job_kinds::add_type(type, [owner_of](::client::client_service_handler& handler, const std::wstring& key,
                                                   const cloud::quill::create_client_job& request) {
      return create_replication_job(owner_of(handler), platform::wide_to_utf8(key), request);
    });
  ::client::job_kinds::add_file_kind(
      {".src", ::client::job_placement::replication,
       [owner_of](::client::client_service_handler& handler, const fs::path& config) -> std::shared_ptr<tessel::job> {
         return load_replication_job(owner_of(handler), platform::wide_name(config), platform::wide_name(config) + L".status");
       }});
}

}  // namespace client::replication
