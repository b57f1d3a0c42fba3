// The physical protection job's part of the status file. Every leaf is
// text: booleans "true"/"false", plain decimal numbers, the simple time and
// duration forms; each snapshot is one Thrift JSON text.
#include <boost/property_tree/ptree.hpp>

#include "idl/t_serialize_transport.hpp"
#include "server/jobs/time_text.hpp"
#include "server/protection/physical_reading_job.hpp"
#include "tessel/common/strings.hpp"

namespace server {

namespace pt = boost::property_tree;
namespace quill = cloud::quill;
using tessel::windows::auto_lock;

namespace {

pt::ptree ranges_tree(const std::vector<quill::data_range>& ranges, bool with_checksum) {
  pt::ptree list;
  for (const auto& r : ranges) {
    pt::ptree o;
    o.put("s", static_cast<std::uint64_t>(r.start));
    o.put("l", static_cast<std::uint64_t>(r.length));
    o.put("o", static_cast<std::uint64_t>(r.offset));
    if (with_checksum) o.put("c", r.checksum);
    list.push_back({"", o});
  }
  return list;
}

std::vector<quill::data_range> ranges_of(const pt::ptree& list, bool with_checksum) {
  std::vector<quill::data_range> ranges;
  for (const auto& item : list) {
    quill::data_range r;
    r.start = static_cast<std::int64_t>(item.second.get<std::uint64_t>("s", 0));
    r.length = static_cast<std::int64_t>(item.second.get<std::uint64_t>("l", 0));
    r.offset = static_cast<std::int64_t>(item.second.get<std::uint64_t>("o", 0));
    if (with_checksum) r.__set_checksum(item.second.get<std::string>("c", ""));
    ranges.push_back(std::move(r));
  }
  return ranges;
}

pt::ptree texts_tree(const std::vector<std::string>& texts) {
  pt::ptree list;
  for (const auto& t : texts) list.push_back({"", pt::ptree(t)});
  return list;
}

std::string duration_text(const boost::posix_time::time_duration& d) {
  return boost::posix_time::to_simple_string(d);
}

// Empty and "not-a-date-time" read as unset; another text that is no time
// fails the load.
boost::posix_time::ptime time_of(const pt::ptree& tree, const char* key) {
  std::string text = tree.get<std::string>(key, "");
  try {
    return parse_time_text(text);
  } catch (const std::invalid_argument& e) {
    throw pt::ptree_bad_data(std::string("bad time under ") + key + ": " + text, text);
  }
}

}  // namespace

quill::snapshot snapshot_from_string(const std::string& text) { return deserialize_from_string<quill::snapshot>(text); }

void put_string_set(pt::ptree& tree, const std::string& key, const std::set<std::string>& texts) {
  pt::ptree list;
  for (const auto& t : texts) list.push_back({"", pt::ptree(t)});
  tree.add_child(key, list);
}

std::set<std::string> get_string_set(const pt::ptree& tree, const std::string& key) {
  std::set<std::string> out;
  for (const auto& item : tree.get_child(key)) out.insert(item.second.data());
  return out;
}

bool physical_reading_job::save_kind_status() {
  auto_lock l(status_lock);
  pt::ptree tree;
  tree.put("source_ready", source_ready);
  tree.put("continuous_data_replication", continuous_data_replication);
  tree.put("enable_cdr_trigger", enable_cdr_trigger);
  tree.put("waiting_checksum_result", waiting_checksum_result);
  tree.put("cdp", cdp);
  tree.put("taking_snapshots", taking_snapshots);
  tree.put("getting_change_areas", getting_change_areas);
  pt::ptree disks;
  for (const auto& [id, p] : progress) {
    pt::ptree o;
    o.put("id", id);
    o.put("out", p->out);
    o.put("base", p->base);
    o.put("parent", p->parent);
    o.put("discard", p->discard);
    o.put("size", p->size);
    o.put("progress", p->progress);
    o.put("backup", p->backup);
    o.put("deduplication", p->deduplication);
    o.put("offset", p->offset);
    o.put("uri", p->uri);
    o.add_child("cdr", ranges_tree(p->cdr, false));
    {
      std::lock_guard g(p->lock);
      o.add_child("checksums", ranges_tree(p->checksums, true));
      o.add_child("completeds", ranges_tree(p->completeds, false));
    }
    disks.push_back({"", o});
  }
  tree.add_child("progress", disks);
  tree.put("snapshot_id", snapshot_id);
  tree.put("priority_source_addr", priority_source_addr);
  tree.put("priority_server_addr", priority_server_addr);
  tree.put("latest_connect_time", time_text(latest_connect_time));
  tree.put("previous_journals", previous_journals);
  tree.put("cdr_journals", cdr_journals);
  tree.put("initial_journals", initial_journals);
  tree.put("client_job", client_job);
  tree.put("client_previous_update_time", client_previous_update_time);
  tree.put("boot", boot);
  tree.put("checksums_file", tessel::to_string(checksums_file));
  tree.put("os", os);
  tree.add_child("system_disks", texts_tree(system_disks));
  pt::ptree snaps;
  for (const auto& s : snapshots) snaps.push_back({"", pt::ptree(serialize_to_string(s))});
  tree.add_child("snapshots", snaps);
  put_string_set(tree, "excluded_paths", excluded_paths);
  put_string_set(tree, "resync_paths", resync_paths);
  tree.put("client_update_time", time_text(client_update_time));
  tree.put("check_update_time", time_text(check_update_time));
  tree.put("client_time_diff", duration_text(client_time_diff));
  tree.put("os_name", os_name);
  return save_status(tree);
}

bool physical_reading_job::load_kind_status(const std::wstring& path) {
  pt::ptree tree;
  if (!load_status(path, tree)) return false;
  auto_lock l(status_lock);
  // Everything is read into locals first: a file that fails part-way
  // leaves the job as it was.
  std::map<std::string, std::shared_ptr<physical_reading_progress>> disks;
  for (const auto& item : tree.get_child("progress")) {
    const auto& o = item.second;
    auto p = std::make_shared<physical_reading_progress>();
    p->out = o.get<std::string>("out", "");
    p->base = o.get<std::string>("base", "");
    p->parent = o.get<std::string>("parent", "");
    p->discard = o.get<std::string>("discard", "");
    p->size = o.get<std::uint64_t>("size", 0);
    p->progress = o.get<std::uint64_t>("progress", 0);
    p->backup = o.get<std::uint64_t>("backup", 0);
    p->deduplication = o.get<std::uint64_t>("deduplication", 0);
    p->offset = o.get<std::uint64_t>("offset", 0);
    p->uri = o.get<std::string>("uri", "");
    p->cdr = ranges_of(o.get_child("cdr"), false);
    if (auto c = o.get_child_optional("checksums")) p->checksums = ranges_of(*c, true);
    p->completeds = ranges_of(o.get_child("completeds"), false);
    disks[o.get<std::string>("id", "")] = p;
  }
  std::vector<quill::snapshot> snaps;
  for (const auto& item : tree.get_child("snapshots"))
    snaps.push_back(snapshot_from_string(item.second.data()));
  std::set<std::string> excluded = get_string_set(tree, "excluded_paths");
  std::set<std::string> resync = get_string_set(tree, "resync_paths");
  std::vector<std::string> systems;
  for (const auto& item : tree.get_child("system_disks")) systems.push_back(item.second.data());
  std::string journals = tree.get<std::string>("previous_journals");
  auto connect_time = time_of(tree, "latest_connect_time");
  auto update_time = time_of(tree, "client_update_time");
  auto check_time = time_of(tree, "check_update_time");
  auto diff = client_time_diff;
  std::string diff_text = tree.get<std::string>("client_time_diff", "");
  if (!diff_text.empty()) diff = boost::posix_time::duration_from_string(diff_text);

  for (auto& [id, p] : disks) progress[id] = p;
  for (auto& s : snaps) snapshots.push_back(std::move(s));
  excluded_paths = std::move(excluded);
  resync_paths = std::move(resync);
  system_disks = std::move(systems);
  previous_journals = journals;
  latest_connect_time = connect_time;
  client_update_time = update_time;
  check_update_time = check_time;
  client_time_diff = diff;
  source_ready = tree.get<bool>("source_ready", false);
  continuous_data_replication = tree.get<bool>("continuous_data_replication", false);
  enable_cdr_trigger = tree.get<bool>("enable_cdr_trigger", false);
  waiting_checksum_result = tree.get<bool>("waiting_checksum_result", false);
  cdp = tree.get<bool>("cdp", false);
  taking_snapshots = tree.get<bool>("taking_snapshots", false);
  getting_change_areas = tree.get<bool>("getting_change_areas", false);
  snapshot_id = tree.get<std::string>("snapshot_id", "");
  priority_source_addr = tree.get<std::string>("priority_source_addr", "");
  priority_server_addr = tree.get<std::string>("priority_server_addr", "");
  cdr_journals = tree.get<std::string>("cdr_journals", "");
  initial_journals = tree.get<std::string>("initial_journals", "");
  client_job = tree.get<std::string>("client_job", "");
  boot = tree.get<std::string>("boot", "");
  checksums_file = tessel::to_wstring(tree.get<std::string>("checksums_file", ""));
  os = tree.get<std::int32_t>("os", 0);
  os_name = tree.get<std::string>("os_name", "");
  return true;
}

}  // namespace server
