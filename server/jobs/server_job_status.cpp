// The messages of a server job and its status file.
#include <algorithm>
#include "tessel/common/json_parser.hpp"
#include <filesystem>
#include <fstream>

#include "platform/clock.hpp"
#include "server/jobs/job_files.hpp"
#include "server/jobs/server_job.hpp"
#include "server/jobs/time_text.hpp"
#include "tessel/common/exception.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "platform/host_path.hpp"

namespace server {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using cloud::quill::job_history;
using tessel::windows::auto_lock;

namespace {

// now - (uptime_now - uptime) seconds: when a message happened, by the
// tick count, on a clock that was set back since.
ptime by_uptime(const ptime& now, std::uint64_t uptime_now, std::uint64_t uptime) {
  if (uptime == 0 || uptime > uptime_now) return now;
  return now - seconds(static_cast<long>(uptime_now - uptime));
}

void drop_oldest(std::vector<std::shared_ptr<job_message>>& list) {
  if (list.size() > server_job::max_messages)
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - server_job::max_messages));
}

// A message held back is handed over once the tick of its second has come
// and the wall clock has reached its stamp: the two clocks are read apart,
// and the wall clock may trail the tick count a little. A wall clock set
// back since holds it a second longer at most.
bool handed_over(const job_message& m, std::uint64_t tick, const ptime& now) {
  if (m.shown_from_tick == 0) return true;
  if (tick < m.shown_from_tick) return false;
  return m.merge_time <= now || tick >= m.shown_from_tick + 1000;
}

}  // namespace

// ---------------------------------------------------------------------------
// Messages

void server_job::record_message(std::int32_t level, const message_format& message) {
  std::string text = message.str();
  // Asked before any lock of the messages is taken: the kinds answer it
  // under their status lock, which is always taken before the message lock.
  const bool display = level == tessel::TRACE_LOG_LEVEL_ERROR || !is_cdr_triggered();
  const bool later = hands_spaced_messages_over_later();
  std::unique_lock spacing(spacing_lock);
  auto repeated = [&] { return text.empty() || (!messages.empty() && messages.back()->desc == text); };
  {
    auto_lock l(message_lock);
    if (repeated()) return;
  }
  auto& clock = platform::current_clock();
  std::uint64_t tick = clock.tick_ms();
  if (!later && recorded_tick_ != 0 && tick < recorded_tick_ + 1000) {
    // Not held by the message lock: readers go on meanwhile.
    clock.sleep_ms(recorded_tick_ + 1000 - tick);
    tick = clock.tick_ms();
  }
  if (later && recorded_tick_ != 0 && recorded_tick_ + 1000 > tick + max_messages_ahead_ms) {
    // A burst gets no further ahead of the clock than that: the messages
    // still to be handed over stay few, and none is dropped before it is.
    clock.sleep_ms(recorded_tick_ + 1000 - tick - max_messages_ahead_ms);
    tick = clock.tick_ms();
  }
  // The stamp is the wall clock read beside the tick, moved on by as much
  // as the message is held back.
  const ptime wall = tessel::universal_time_now();
  const std::uint64_t shown_from =
      later && recorded_tick_ != 0 && tick < recorded_tick_ + 1000 ? recorded_tick_ + 1000 : 0;
  const std::uint64_t later_ms = shown_from != 0 ? shown_from - tick : 0;
  {
    auto_lock l(message_lock);
    if (repeated()) return;
    auto m = std::make_shared<job_message>();
    m->time = m->reported_time = m->merge_time =
        wall + boost::posix_time::milliseconds(static_cast<std::int64_t>(later_ms));
    m->shown_from_tick = shown_from;
    m->code = level;
    m->desc = text;
    m->fmt = message.format();
    m->args = message.arguments();
    m->display = display;
    // The uptime of its stamp.
    m->uptime = (tick + later_ms) / 1000;
    if (level == tessel::TRACE_LOG_LEVEL_ERROR) {
      std::wstring log = tessel::trace_log_get_file();
      if (!log.empty())
        for (const auto& line : read_last_lines(tessel::to_utf8(log), 10)) m->logs += line + "\n";
    }
    messages.push_back(m);
    if (level == tessel::TRACE_LOG_LEVEL_ALWAYS || tessel::trace_log_enabled(level))
      tessel::trace_log_at(level, __FILE__, __LINE__, L"(%s)%s", get_id(), tessel::from_utf8(text));
    drop_oldest(messages);
  }
  recorded_tick_ = shown_from != 0 ? shown_from : tick;
}

void server_job::wait_until_messages_handed_over() {
  auto& clock = platform::current_clock();
  for (;;) {
    std::uint64_t wait = 0;
    {
      auto_lock l(message_lock);
      const std::uint64_t tick = clock.tick_ms();
      const ptime now = tessel::universal_time_now();
      for (const auto& m : messages) {
        if (handed_over(*m, tick, now)) continue;
        // Its tick, or a moment for the wall clock to reach its stamp.
        wait = std::max<std::uint64_t>(wait, tick < m->shown_from_tick ? m->shown_from_tick - tick : 1);
      }
    }
    if (wait == 0) return;
    clock.sleep_ms(wait);
  }
}

void server_job::hand_over_held_messages() {
  auto_lock l(message_lock);
  const ptime now = tessel::universal_time_now();
  for (const auto& m : messages) {
    if (m->shown_from_tick == 0) continue;
    m->shown_from_tick = 0;
    // A reader asking from a time before now gets it; one asking from a
    // later time has read it already.
    m->merge_time = now;
    if (handed_ahead_until_.is_special() || m->time > handed_ahead_until_) handed_ahead_until_ = m->time;
  }
}

void server_job::merge_client_messages(const std::vector<job_history>& histories,
                                       const boost::posix_time::time_duration& offset) {
  auto_lock l(message_lock);
  ptime now = tessel::universal_time_now();
  std::uint64_t uptime_now = uptime_seconds();
  for (const auto& h : histories) {
    if (tessel::trace_log_enabled(tessel::TRACE_LOG_LEVEL_DEBUG))
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_DEBUG, L"Client Message: (%s) - %s", tessel::from_utf8(h.time),
                        tessel::from_utf8(h.description));
    auto m = std::make_shared<job_message>();
    try {
      m->reported_time = parse_time_text(h.time);
    } catch (const std::invalid_argument&) {
      m->reported_time = ptime();
    }
    // A client time that cannot be read counts as now.
    m->time = m->reported_time.is_special() ? now : m->reported_time + offset;
    m->code = h.code;
    m->desc = h.description;
    m->fmt = h.format;
    m->args = h.arguments;
    m->display = h.is_display;
    m->logs = h.logs;
    if (m->time > now) {
      m->time = now;
      m->uptime = uptime_now;
    } else {
      auto ago = static_cast<std::uint64_t>((now - m->time).total_seconds());
      // Older than the machine's uptime: before this start, no uptime.
      m->uptime = ago < uptime_now ? uptime_now - ago : 0;
    }
    bool known = std::any_of(messages.rbegin(), messages.rend(), [&](const auto& old) {
      return old->reported_time == m->reported_time && old->desc == m->desc;
    });
    if (known) continue;
    if (tessel::trace_log_enabled(tessel::TRACE_LOG_LEVEL_DEBUG))
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_DEBUG, L"Merged Message: (%s) - %s", tessel::from_utf8(h.time),
                        tessel::from_utf8(h.description));
    m->merge_time = tessel::universal_time_now();
    messages.push_back(m);
  }
  std::stable_sort(messages.begin(), messages.end(), [](const auto& a, const auto& b) { return a->time < b->time; });
  drop_oldest(messages);
}

std::vector<job_history> server_job::get_histories_in_state(const ptime& since, std::int32_t state) {
  namespace st = cloud::quill;
  constexpr std::int32_t settled =
      st::job_state::job_state_replicated | st::job_state::job_state_sche_completed | st::job_state::job_state_finished;
  if ((state & settled) != 0 || state < 0) hand_over_held_messages();
  return get_histories(since);
}

std::vector<job_history> server_job::get_histories(const ptime& since) {
  // The list changes under this lock as messages come (and old ones go).
  auto_lock l(message_lock);
  std::vector<job_history> result;
  ptime now = tessel::universal_time_now();
  std::uint64_t uptime_now = uptime_seconds();
  // After the wall clock: a message stamped at or before `now` has its
  // tick by then too.
  const std::uint64_t tick = platform::current_clock().tick_ms();
  for (const auto& m : messages) {
    // Not yet: its second since the one before has not come.
    if (!handed_over(*m, tick, now)) continue;
    // Handed over for good, whatever the wall clock does next.
    m->shown_from_tick = 0;
    if (!since.is_not_a_date_time() && !(m->merge_time >= since)) continue;
    // The clock was set back since the message entered: correct it.
    if (m->merge_time > now) m->merge_time = by_uptime(now, uptime_now, m->uptime);
    job_history h;
    h.code = m->code;
    h.description = m->desc;
    h.format = m->fmt;
    h.is_display = m->display;
    h.arguments = m->args;
    h.__set_logs(m->logs);
    // A stamp ahead of the clock is a clock set back since, unless the
    // message was handed over before its second had come.
    const bool ahead = m->time > now && !(!handed_ahead_until_.is_special() && m->time <= handed_ahead_until_);
    h.time = time_text(ahead ? by_uptime(now, uptime_now, m->uptime) : m->time);
    bool duplicate = std::any_of(result.rbegin(), result.rend(), [&](const job_history& r) {
      return r.time == h.time && r.description == h.description;
    });
    if (!duplicate) result.push_back(std::move(h));
  }
  return result;
}

std::vector<std::string> server_job::read_last_lines(const std::string& path, std::size_t count) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  if (!in || count == 0) return lines;
  in.seekg(0, std::ios::end);
  std::streamoff pos = in.tellg();
  std::string current;  // reversed bytes of the line being gathered
  char block[4096];
  while (pos > 0 && lines.size() < count) {
    std::streamoff n = std::min<std::streamoff>(pos, sizeof block);
    pos -= n;
    in.seekg(pos);
    if (!in.read(block, n)) break;
    for (std::streamoff i = n - 1; i >= 0 && lines.size() < count; --i) {
      if (block[i] == '\n') {
        if (!current.empty()) lines.emplace_back(current.rbegin(), current.rend());
        current.clear();
      } else {
        current += block[i];
      }
    }
  }
  // The file's first line has no line end before it.
  if (pos == 0 && !current.empty() && lines.size() < count) lines.emplace_back(current.rbegin(), current.rend());
  std::reverse(lines.begin(), lines.end());
  return lines;
}

// ---------------------------------------------------------------------------
// The status file

bool server_job::save_status(pt::ptree& tree) {
  auto_lock s(status_lock);
  try {
    pt::ptree list;
    {
      auto_lock m(message_lock);
      for (const auto& msg : messages) {
        pt::ptree o;
        o.put("time", time_text(msg->time));
        o.put("fmt", msg->fmt);
        o.put("desc", msg->desc);
        o.put("logs", msg->logs);
        if (msg->merge_time != msg->time) o.put("merge", time_text(msg->merge_time));
        o.put("code", msg->code);
        pt::ptree args;
        for (const auto& a : msg->args) args.push_back({"", pt::ptree(a)});
        o.add_child("args", args);
        o.put("display", msg->display);
        o.put("uptime", msg->uptime);
        list.push_back({"", o});
      }
    }
    tree.put_child("messages", list);
    tree.put("interrupted", interrupted.load());
    tree.put("canceled", canceled.load());
    tree.put("removing", removing.load());
    tree.put("initialized", initialized.load());
    tree.put("pending_rerun", pending_rerun.load());
    tree.put("will_be_resumed", will_be_resumed.load());
    tree.put("checked_cloud_snapshot", checked_cloud_snapshot.load());
    tree.put("state", state.load());
    {
      std::lock_guard g(member_lock);
      tree.put("created_time", time_text(created_time));
      tree.put("latest_enter_time", time_text(latest_enter_time));
      tree.put("latest_leave_time", time_text(latest_leave_time));
      tree.put("latest_update_times", time_text(latest_update_time));
    }
    tree.put("machine_id", machine_id);
    tree.put("group", tessel::to_utf8(get_owner_id()));
    tree.put("server_job_id", server_job_id);
    {
      std::lock_guard g(member_lock);
      tree.put("mgmt_addr", mgmt_addr);
    }
    std::string text = job_files::to_json(tree);
    fs::path path = platform::host_path(status_path);
    // A console asks for the job's detail, and the job saves its status, far
    // more often than anything in it changes.
    if (saved_status.same(path, text)) return true;
    if (job_files::write_archive(path, path.filename().string() + ".txt", text)) {
      saved_status.remember(path, std::move(text));
      return true;
    }
  } catch (...) {
    job_files::log_current_exception(L"can't output status info.");
  }
  saved_status.forget();
  return false;
}

bool server_job::load_status(const std::wstring& path, pt::ptree& tree) {
  tessel::plain_trace_scope scope(L"server_job::load_status");
  fs::path status = platform::host_path(path);
  fs::path tmp = platform::host_path(status_path + L".tmp");
  std::string entry = status.filename().string() + ".txt";
  fs::path backup = status;
  backup += ".backup";
  std::error_code ec;
  for (const fs::path& candidate : {status, backup}) {
    if (!fs::exists(candidate, ec)) continue;
    if (!job_files::is_archive(candidate)) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to open status file %s", platform::wide_name(candidate));
      continue;
    }
    if (job_files::extract_entry(candidate, entry, tmp)) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Load status from file %s", platform::wide_name(candidate));
      break;
    }
  }
  if (!fs::exists(tmp, ec)) return false;
  try {
    std::ifstream in(tmp, std::ios::binary);
    pt::read_json(in, tree);
    canceled = tree.get("canceled", false);
    removing = tree.get("removing", false);
    initialized = tree.get("initialized", false);
    checked_cloud_snapshot = tree.get("checked_cloud_snapshot", false);
    state = tree.get("state", 0);
    {
      std::lock_guard g(member_lock);
      if (auto t = tree.get_optional<std::string>("created_time")) created_time = parse_time_text(*t);
      if (auto t = tree.get_optional<std::string>("latest_enter_time")) latest_enter_time = parse_time_text(*t);
      if (auto t = tree.get_optional<std::string>("latest_leave_time")) latest_leave_time = parse_time_text(*t);
      if (auto t = tree.get_optional<std::string>("latest_update_times")) latest_update_time = parse_time_text(*t);
      mgmt_addr = tree.get("mgmt_addr", std::string());
    }
    std::uint64_t uptime_now = uptime_seconds();
    ptime now = tessel::universal_time_now();
    if (auto list = tree.get_child_optional("messages")) {
      auto_lock m(message_lock);
      for (const auto& [key, o] : *list) {
        auto msg = std::make_shared<job_message>();
        msg->time = parse_time_text(o.get("time", std::string()));
        msg->fmt = o.get("fmt", std::string());
        msg->desc = o.get("desc", std::string());
        msg->logs = o.get("logs", std::string());
        auto merge = o.get_optional<std::string>("merge");
        msg->merge_time = merge ? parse_time_text(*merge) : msg->time;
        msg->code = o.get("code", 0);
        if (auto args = o.get_child_optional("args"))
          for (const auto& [k, a] : *args) msg->args.push_back(a.data());
        msg->display = o.get("display", true);
        msg->uptime = o.get("uptime", std::uint64_t{0});
        if (msg->uptime > uptime_now) msg->uptime = 0;  // the machine has restarted since
        msg->reported_time = now;
        messages.push_back(msg);
      }
    }
    return true;
  } catch (...) {
    job_files::log_current_exception(L"can't read status info.");
  }
  return false;
}

}  // namespace server
