// The job's configuration and status files.
#include <boost/exception/diagnostic_information.hpp>
#include "tessel/common/json_parser.hpp"
#include <boost/property_tree/ptree.hpp>
#include <sstream>

#include "client/replication/client_job.hpp"
#include "client/replication/job_files.hpp"
#include "idl/t_serialize_transport.hpp"
#include "tessel/common/trace_log.hpp"
#include "platform/host_path.hpp"

namespace client::replication {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace {

std::string json_text(const pt::ptree& tree, bool pretty) {
  std::ostringstream s;
  pt::write_json(s, tree, pretty);
  return s.str();
}

pt::ptree parse_json(const std::string& text) {
  std::istringstream s(text);
  pt::ptree tree;
  pt::read_json(s, tree);
  return tree;
}

const char* yes_no(bool b) { return b ? "true" : "false"; }

bool read_bool(const pt::ptree& t, const std::string& key, bool fallback) {
  auto v = t.get_optional<std::string>(key);
  if (!v) return fallback;
  if (*v == "true" || *v == "1") return true;
  if (*v == "false" || *v == "0") return false;
  return fallback;
}

pt::ptree string_list(const std::vector<std::string>& items) {
  pt::ptree list;
  for (const auto& i : items) list.push_back({"", pt::ptree(i)});
  return list;
}

pt::ptree block_list(const std::deque<replication_block_ptr>& blocks, bool with_checksum) {
  pt::ptree list;
  for (const auto& b : blocks) {
    pt::ptree o;
    o.put("s", static_cast<std::uint64_t>(b->start));
    o.put("l", static_cast<std::uint64_t>(b->length));
    o.put("o", static_cast<std::uint64_t>(b->offset));
    if (with_checksum) o.put("c", b->checksum);
    list.push_back({"", o});
  }
  return list;
}

void read_blocks(const pt::ptree& list, std::deque<replication_block_ptr>& out, bool with_checksum) {
  for (const auto& [k, o] : list) {
    auto b = std::make_shared<replication_block>();
    b->start = static_cast<std::int64_t>(o.get<std::uint64_t>("s", 0));
    b->length = static_cast<std::int64_t>(o.get<std::uint64_t>("l", 0));
    b->offset = static_cast<std::int64_t>(o.get<std::uint64_t>("o", 0));
    if (with_checksum) b->__set_checksum(o.get<std::string>("c", ""));
    out.push_back(b);
  }
}

}  // namespace

bool client_job_base::save_config() {
  return save_job_config(config_path, job_id, owner->get_machine_id(), create_client_job);
}

bool save_job_config(const std::wstring& config_path, const std::string& job_id, const std::string& machine,
                     const cloud::quill::create_client_job& request) {
  try {
    pt::ptree tree;
    tree.put("job_id", job_id);
    tree.put("machine", machine);
    tree.put("create_client_job", serialize_to_string(protect_credentials(request)));
    return save_archive(platform::host_path(config_path), ".txt", json_text(tree, true));
  } catch (const boost::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"can't output config info.%S",
                      boost::diagnostic_information(e));
  } catch (...) {
  }
  return false;
}

bool load_own_config(job_owner& owner, const std::wstring& config_path, const std::wstring& status_path,
                     cloud::quill::create_client_job& request, std::string& job_id) {
  std::string machine;
  request = client_job_base::load_config(config_path, job_id, machine);
  if (machine.empty() || machine == owner.get_machine_id()) return true;
  std::error_code ec;
  fs::remove(platform::host_path(config_path), ec);
  fs::remove(platform::host_path(status_path), ec);
  trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Job (%s) removed due to mismatched machine ID.", config_path);
  return false;
}

fs::path read_status_archive(const std::wstring& path, std::string& text,
                             const std::function<void(const fs::path&)>& unreadable) {
  const fs::path status(platform::host_path(path));
  const std::string entry = status.filename().string() + ".txt";
  for (const fs::path& candidate : {status, platform::host_path(path + L".backup")}) {
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    if (read_archive(candidate, entry, platform::host_path(path + L".txt"), text)) return candidate;
    unreadable(candidate);
  }
  return {};
}

cloud::quill::create_client_job client_job_base::load_config(const std::wstring& path, std::string& job_id,
                                                             std::string& machine) {
  tessel::plain_trace_scope trace(L"client_job_base::load_config");
  cloud::quill::create_client_job job;
  try {
    std::string text;
    if (!read_archive(platform::host_path(path), ".txt", platform::host_path(path + L".tmp"), text)) {
      std::ifstream in{platform::host_path(path), std::ios::binary};
      std::stringstream s;
      s << in.rdbuf();
      text = s.str();
    }
    auto tree = parse_json(text);
    job_id = tree.get<std::string>("job_id", "");
    machine = tree.get<std::string>("machine", "");
    auto embedded = tree.get<std::string>("create_client_job", "");
    if (!embedded.empty()) {
      job = deserialize_create_client_job(embedded);
      unprotect_credentials(job);
    }
  } catch (const boost::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"can't read config info.%S", boost::diagnostic_information(e));
    job = cloud::quill::create_client_job();
  } catch (...) {
    job = cloud::quill::create_client_job();
  }
  return job;
}

void client_job::save_status() {
  tessel::plain_trace_scope trace(L"client_job::save_status");
  tessel::windows::auto_lock held(job_data_lock);
  try {
    pt::ptree tree;
    tree.put("id", job_id);
    tree.put("interrupted", yes_no(interrupted));
    tree.put("canceled", yes_no(canceled));
    tree.put("removing", yes_no(removing));
    tree.put("state", static_cast<std::int32_t>(state.load()));
    tree.put("created_time", time_text(created_time));
    tree.put("latest_update_time", time_text(latest_update_time));
    tree.put("journals", serialize_to_string(journals));
    tree.put("initial_journals", serialize_to_string(initial_journals));
    tree.put("boot", boot);
    tree.add_child("system_disks", string_list(system_disks));
    tree.put("guest_os", guest_os);
    if (closing) {
      tree.put("closing", yes_no(true));
      tree.put("closing_checkpoint", yes_no(closing_checkpoint));
      tree.put("closing_comment", closing_comment);
    }
    pt::ptree list;
    for (const auto& [key, p] : progress) {
      pt::ptree o;
      tessel::windows::auto_lock g(p->lock);
      o.put("id", key);
      o.put("out", p->out);
      o.put("base", p->base);
      o.put("parent", p->parent);
      o.put("size", p->size);
      o.put("progress", p->progress);
      o.put("backup", p->backup);
      o.put("deduplication", p->deduplication);
      o.put("offset", p->offset);
      o.put("uri", p->uri);
      o.put("closed", yes_no(p->closed));
      o.add_child("completeds", block_list(p->completeds, false));
      o.add_child("checksums", block_list(p->checksums, true));
      list.push_back({"", o});
    }
    tree.add_child("progress", list);
    pt::ptree ms;
    for (const auto& m : messages) {
      pt::ptree o;
      o.put("time", time_text(m->time));
      o.put("code", m->code);
      o.put("desc", m->desc);
      o.put("fmt", m->fmt);
      o.put("logs", m->logs);
      o.add_child("args", string_list(m->args));
      o.put("display", yes_no(m->display));
      ms.push_back({"", o});
    }
    tree.add_child("messages", ms);
    const fs::path path(platform::host_path(status_path));
    std::string text = json_text(tree, true);
    // The pass saves its status at every step, and most steps change nothing
    // in it.
    if (saved_status.same(path, text)) return;
    if (save_archive(path, path.filename().string() + ".txt", text, platform::host_path(status_path + L".backup")))
      saved_status.remember(path, std::move(text));
    else
      saved_status.forget();
  } catch (const boost::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot output status info.%S",
                      boost::diagnostic_information(e));
  } catch (...) {
  }
}

bool client_job::load_status(const std::wstring& path) {
  tessel::plain_trace_scope trace(L"client_job::load_status");
  std::string text;
  const fs::path found = read_status_archive(path, text, [](const fs::path& candidate) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unable to open status file %s", platform::wide_name(candidate));
  });
  if (found.empty()) return false;
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Load status from file %s", platform::wide_name(found.filename()));
  try {
    auto t = parse_json(text);
    canceled = read_bool(t, "canceled", false);
    removing = read_bool(t, "removing", false);
    state = static_cast<std::uint32_t>(t.get<std::int32_t>("state", 0));
    created_time = parse_time(t.get<std::string>("created_time", ""));
    latest_update_time = parse_time(t.get<std::string>("latest_update_time", ""));
    if (auto j = t.get<std::string>("journals", ""); !j.empty()) journals = deserialize_journals_status(j);
    if (auto j = t.get<std::string>("initial_journals", ""); !j.empty())
      initial_journals = deserialize_journals_status(j);
    boot = t.get<std::string>("boot", "");
    system_disks = read_string_array(t, "system_disks");
    guest_os = t.get<std::int32_t>("guest_os", 1);
    closing = read_bool(t, "closing", false);
    closing_checkpoint = read_bool(t, "closing_checkpoint", false);
    closing_comment = t.get<std::string>("closing_comment", "");
    for (const auto& [k, o] : t.get_child("progress")) {
      auto p = std::make_shared<client_job_progress>();
      p->out = o.get<std::string>("out", "");
      p->base = o.get<std::string>("base", "");
      p->parent = o.get<std::string>("parent", "");
      p->size = o.get<std::uint64_t>("size", 0);
      p->progress = o.get<std::uint64_t>("progress", 0);
      p->backup = o.get<std::uint64_t>("backup", 0);
      p->deduplication = o.get<std::uint64_t>("deduplication", 0);
      p->offset = o.get<std::uint64_t>("offset", 0);
      p->uri = o.get<std::string>("uri", "");
      p->closed = read_bool(o, "closed", false);
      read_blocks(o.get_child("completeds"), p->completeds, false);
      if (auto sums = o.get_child_optional("checksums")) read_blocks(*sums, p->checksums, true);
      progress[o.get<std::string>("id", "")] = p;
    }
    for (const auto& [k, o] : t.get_child("messages")) {
      auto m = std::make_shared<history_record>();
      m->time = parse_time(o.get<std::string>("time", ""));
      m->code = o.get<std::int32_t>("code", 0);
      m->desc = o.get<std::string>("desc", "");
      m->fmt = o.get<std::string>("fmt", "");
      m->logs = o.get<std::string>("logs", "");
      m->args = read_string_array(o, "args");
      m->display = read_bool(o, "display", true);
      messages.push_back(m);
    }
    return true;
  } catch (const boost::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"can't read status info.%S", boost::diagnostic_information(e));
  } catch (...) {
  }
  return false;
}

}  // namespace client::replication
