// The snapshot protection job's frame: construction, the requests from the
// handler's threads, the status file, the console's detail, a run's three
// steps and the kind's registration.
#include "server/protection/snapshot_reading_job.hpp"

#include "tessel/common/json_parser.hpp"
#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <sstream>

#include "server/jobs/job_factory.hpp"
#include "server/jobs/time_text.hpp"
#include "server/protection/job_states.hpp"
#include "idl/t_serialize_transport.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "platform/host_path.hpp"

namespace server {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
namespace quill = cloud::quill;
using tessel::windows::auto_lock;
using namespace job_states;

snapshot_reading_job::snapshot_reading_job(job_owner* owner, const std::string& job_id,
                                           const quill::create_job_detail& detail)
    : reading_job(owner, job_id, detail, L".prt") {
  for (const auto& m : detail.management) {
    if (!management_addresses.empty()) management_addresses += ",";
    management_addresses += m;
  }
  fs::path base = platform::host_path(config_path).parent_path() / server_job_id;
  new_checksum_db_path = platform::wide_name(base) + L".new";
  checksum_db_path = platform::wide_name(base) + L".db";
}

snapshot_reading_job::~snapshot_reading_job() { stop_status_updater(); }

// ---------------------------------------------------------------------------
// Requests from the handler's threads

void snapshot_reading_job::interrupt() {
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"(%s)Job interrupt event captured.", get_id());
  if (interrupted.exchange(true)) return;
  save_kind_status();
}

void snapshot_reading_job::cancel() {
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"(%s)Job suspend event captured.", get_id());
  canceled = true;
  interrupted = true;
  save_kind_status();
}

void snapshot_reading_job::remove() {
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"(%s)Job remove event captured.", get_id());
  std::wstring file;
  {
    auto_lock l(status_lock);
    file = checksums_file;
  }
  if (!file.empty()) {
    fs::remove(platform::host_path(file));  // a file already gone is no error; any other failure raises
    auto_lock l(status_lock);
    checksums_file.clear();
  }
  server_job::remove();
}

// ---------------------------------------------------------------------------
// Hooks and views

void snapshot_reading_job::set_cloud_op_maker(cloud_maker maker) {
  auto_lock l(status_lock);
  cloud_maker_ = std::move(maker);
}

void snapshot_reading_job::set_storage_maker(storage_maker maker) {
  auto_lock l(status_lock);
  storage_maker_ = std::move(maker);
}

void snapshot_reading_job::set_disk_opener(disk_opener opener) {
  auto_lock l(status_lock);
  disk_opener_ = std::move(opener);
}

std::map<std::string, snapshot_reading_job::disk_view> snapshot_reading_job::get_disks() {
  std::map<std::string, disk_view> out;
  auto_lock l(status_lock);
  for (const auto& [key, p] : disk_progress) {
    disk_view v;
    v.name = p->name;
    v.output = p->output;
    v.base = p->base;
    v.parent = p->parent;
    v.discard = p->discard;
    auto_lock g(p->lock);
    v.size = p->size;
    v.progress = p->progress;
    v.backup_size = p->backup_size;
    v.offset = p->offset;
    v.deduplication = p->deduplication;
    v.completed = p->completed_blocks.size();
    out[key] = v;
  }
  return out;
}

snapshot_reading_job::key_map snapshot_reading_job::get_snapshots() {
  auto_lock l(status_lock);
  return snapshots;
}

snapshot_reading_job::key_map snapshot_reading_job::get_previous_snapshots() {
  auto_lock l(status_lock);
  return previous_snapshots;
}

snapshot_reading_job::key_map snapshot_reading_job::get_snapshot_disks() {
  auto_lock l(status_lock);
  return snapshot_disks;
}

std::string snapshot_reading_job::get_source_snapshot() {
  auto_lock l(status_lock);
  return source_snapshot;
}

virtual_reading_progress_ptr snapshot_reading_job::record_of(const std::string& key) {
  auto& p = disk_progress[key];
  if (!p) {
    p = std::make_shared<virtual_reading_progress>();
    p->key = key;
  }
  return p;
}

void snapshot_reading_job::set_error() { state = state | error_bit; }
void snapshot_reading_job::clear_error() { state = state & ~error_bit; }

std::string snapshot_reading_job::machine() {
  std::lock_guard g(member_lock);
  return machine_id;
}

std::string snapshot_reading_job::volume_name(const std::shared_ptr<clouds::cloud_op>& op, const std::string& id) {
  return op ? op->get_volume_image(id) : id;
}

// ---------------------------------------------------------------------------
// Status

namespace {

pt::ptree map_tree(const std::map<std::string, std::string>& m) {
  pt::ptree t;
  for (const auto& [k, v] : m) t.push_back({k, pt::ptree(v)});
  if (m.empty()) t.data() = "";
  return t;
}

std::map<std::string, std::string> tree_map(const pt::ptree& t) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : t) m[k] = v.data();
  return m;
}

std::uint64_t number_or_zero(const pt::ptree& t, const char* key) {
  try {
    return t.get<std::uint64_t>(key, 0);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

bool snapshot_reading_job::save_kind_status() {
  // Held from the fields' copy to the file's write: two saves land in
  // the order they copied, never an older one over a newer.
  auto_lock l(status_lock);
  pt::ptree tree;
  {
    tree.add_child("previous_snapshot_disks", map_tree(previous_snapshot_disks));
    tree.add_child("snapshot_disks", map_tree(snapshot_disks));
    tree.add_child("previous_snapshots", map_tree(previous_snapshots));
    tree.add_child("snapshots", map_tree(snapshots));
    pt::ptree list;
    for (const auto& [key, p] : disk_progress) {
      pt::ptree o;
      o.put("key", key);
      o.put("name", p->name);
      o.put("output", p->output);
      o.put("base", p->base);
      o.put("parent", p->parent);
      o.put("discard", p->discard);
      auto_lock g(p->lock);
      o.put("size", p->size);
      o.put("progress", p->progress);
      o.put("backup_size", p->backup_size);
      o.put("offset", p->offset);
      o.put("deduplication", p->deduplication);
      o.put("uuid", p->uuid);
      pt::ptree blocks;
      for (const auto& b : p->completed_blocks) {
        pt::ptree e;
        e.put("o", b->start);
        e.put("l", b->length);
        e.put("d", b->deduplicated);
        blocks.push_back({"", e});
      }
      if (blocks.empty()) blocks.data() = "";
      o.add_child("completed_blocks", blocks);
      list.push_back({"", o});
    }
    if (list.empty()) list.data() = "";
    tree.add_child("progress", list);
    tree.put("boot_disk", boot);
    pt::ptree sys;
    for (const auto& s : system_disks) sys.push_back({"", pt::ptree(s)});
    if (sys.empty()) sys.data() = "";
    tree.add_child("system_disks", sys);
    tree.put("is_source_ready", source_ready);
    tree.put("snapshot_time_stamp", snapshot_time_stamp);
    tree.put("snapshot_info", snapshot_id);
    tree.put("source_snapshot", source_snapshot);
    tree.put("guest_os_type", guest_os_type);
    tree.put("waiting_checksum_result", waiting_checksum_result);
    tree.put("checksums_file", tessel::to_string(checksums_file));
    tree.put("is_vadp_support", is_vadp_support);
    pt::ptree infos;
    for (const auto& d : disk_infos) infos.push_back({"", pt::ptree(serialize_to_string(d))});
    if (infos.empty()) infos.data() = "";
    tree.add_child("disk_infos", infos);
  }
  return save_status(tree);
}

bool snapshot_reading_job::load_kind_status(const std::wstring& path) {
  pt::ptree tree;
  if (!load_status(path, tree)) return false;
  // Read into locals first: a file that fails part-way leaves the job as it was.
  auto sd = tree_map(tree.get_child("snapshot_disks"));
  auto psd = tree_map(tree.get_child("previous_snapshot_disks"));
  auto s = tree_map(tree.get_child("snapshots"));
  auto ps = tree_map(tree.get_child("previous_snapshots"));
  std::map<std::string, virtual_reading_progress_ptr> records;
  for (const auto& [unused, o] : tree.get_child("progress")) {
    auto p = std::make_shared<virtual_reading_progress>();
    p->key = o.get<std::string>("key", "");
    p->name = o.get<std::string>("name", "");
    p->output = o.get<std::string>("output", "");
    p->base = o.get<std::string>("base", "");
    p->parent = o.get<std::string>("parent", "");
    p->discard = o.get<std::string>("discard", "");
    p->uuid = o.get<std::string>("uuid", "");
    p->size = number_or_zero(o, "size");
    p->progress = number_or_zero(o, "progress");
    p->backup_size = number_or_zero(o, "backup_size");
    p->deduplication = number_or_zero(o, "deduplication");
    p->offset = number_or_zero(o, "offset");
    for (const auto& [u, e] : o.get_child("completed_blocks")) {
      auto b = std::make_shared<replication_block>(0, number_or_zero(e, "o"), number_or_zero(e, "l"));
      b->__set_deduplicated(e.get<std::string>("d", "false") == "true");
      p->completed_blocks.push_back(b);
    }
    records[p->key] = p;
  }
  std::string boot_disk = tree.get<std::string>("boot_disk");
  std::vector<std::string> sys;
  for (const auto& [u, v] : tree.get_child("system_disks")) sys.push_back(v.data());
  std::string stamp = tree.get<std::string>("snapshot_time_stamp");
  std::string info = tree.get<std::string>("snapshot_info");
  std::int32_t os = tree.get<std::int32_t>("guest_os_type");
  std::vector<quill::disk_info> infos;
  for (const auto& [u, v] : tree.get_child("disk_infos")) infos.push_back(deserialize_from_string<quill::disk_info>(v.data()));
  auto_lock l(status_lock);
  snapshot_disks = sd;
  previous_snapshot_disks = psd;
  snapshots = s;
  previous_snapshots = ps;
  for (auto& [k, p] : records) disk_progress[k] = p;
  boot = boot_disk;
  system_disks = sys;
  snapshot_time_stamp = stamp;
  snapshot_id = info;
  guest_os_type = os;
  disk_infos = infos;
  source_ready = tree.get<bool>("is_source_ready", false);
  waiting_checksum_result = tree.get<bool>("waiting_checksum_result", false);
  is_vadp_support = tree.get<bool>("is_vadp_support", false);
  source_snapshot = tree.get<std::string>("source_snapshot", "");
  checksums_file = tessel::to_wstring(tree.get<std::string>("checksums_file", ""));
  return true;
}

std::string snapshot_reading_job::encode_cbt_map(const key_map& map) {
  if (map.empty()) return {};
  pt::ptree root, cbt;
  for (const auto& [k, v] : map) cbt.push_back({k, pt::ptree(v)});
  root.add_child("cbt", cbt);
  std::ostringstream out;
  pt::write_json(out, root, true);
  return out.str();
}

snapshot_reading_job::key_map snapshot_reading_job::decode_cbt_map(const std::string& text) {
  if (text.empty()) return {};
  std::istringstream in(text);
  pt::ptree root;
  pt::read_json(in, root);
  return tree_map(root.get_child("cbt"));
}

// ---------------------------------------------------------------------------
// The console's detail

void snapshot_reading_job::get_job_detail(quill::job_detail& out, const boost::posix_time::ptime& since) {
  quill::reading_job_detail d;
  {
    auto_lock l(status_lock);
    d.id = server_job_id;
    d.created_time = time_text(get_created_time());
    const std::int32_t st = state;
    d.state = static_cast<quill::job_state::type>(st & ~error_bit);
    d.updated_time = time_text(tessel::universal_time_now());
    d.is_pending_rerun = pending_rerun;
    if (initialized) {
      d.boot_disk = boot;
      d.system_disks = system_disks;
      d.virtual_disk_infos = disk_infos;
      d.__set_os_type(static_cast<quill::os_type::type>(guest_os_type));
      if ((st & (st_replicating | st_replicated | st_sche_completed | st_finished)) && !snapshot_time_stamp.empty()) {
        d.snapshot_time = snapshot_time_stamp;
        d.snapshot_id = snapshot_id;
      }
      data_in_flight = false;
      if (!snapshot_time_stamp.empty()) {
        // The counters as the running copy holds them.
        for (const auto& [key, p] : disk_progress) {
          quill::reading_progress r;
          r.image_name = !p->discard.empty() && p->parent == p->output ? p->discard : p->output;
          auto_lock g(p->lock);
          r.size = static_cast<std::int64_t>(p->size);
          r.offset = static_cast<std::int64_t>(p->offset);
          r.progress = static_cast<std::int64_t>(p->progress);
          r.backup_size = static_cast<std::int64_t>(p->backup_size);
          r.__set_deduped_size(static_cast<std::int64_t>(p->deduplication));
          if (p->offset != 0) data_in_flight = true;
          d.progress[key] = r;
        }
        d.journal_info = encode_cbt_map(previous_snapshots);
      }
    }
    d.is_error = (st & error_bit) != 0;
  }
  d.histories = get_histories_in_state(since, state);
  out.__set_r(d);
}

// ---------------------------------------------------------------------------
// A run

std::shared_ptr<clouds::cloud_op> snapshot_reading_job::make_cloud_op() {
  cloud_maker maker;
  {
    auto_lock l(status_lock);
    maker = cloud_maker_;
  }
  if (maker) return maker(*this);
  if (auto link = get_mgmt_op()) return clouds::cloud_op::get(*link, get_reading_detail().cloud_uuid);
  return nullptr;
}

void snapshot_reading_job::_execute() {
  tessel::plain_trace_scope scope(L"snapshot_reading_job::_execute");
  interrupted = false;
  // A run asked for at once (a resume, a rerun) that finds its pass closed
  // meanwhile, by the resume test, has nothing left to do: the close
  // answered the request, and a new pass waits for the schedule or for a
  // resume asked for after the close.
  if (takes_its_own_snapshots() && (state & st_sche_completed) && !pending_rerun && is_run_once_triggered()) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"(%s): the pass asked for is closed already.", get_id());
    return;
  }
  if (state & st_none) {
    bool empty;
    {
      auto_lock l(status_lock);
      empty = previous_snapshots.empty();
    }
    if (empty) {
      auto decoded = decode_cbt_map(get_reading_detail().journal_info);
      auto_lock l(status_lock);
      previous_snapshots = decoded;
    }
  }
  save_kind_status();
  auto op = make_cloud_op();
  if (!op) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot get Cloud Info!");
    return;
  }
  auto connection = op->cancel_signal.connect([this] { return is_stopped(); });
  settle_previous_pass(op);
  start_protection(op);
  finish_pass(op);
  connection.disconnect();
}

// ---------------------------------------------------------------------------
// Registration

void register_snapshot_reading_kind() {
  server_job_factory::register_kind(
      quill::job_type::snapshot_reading_job, L".prt",
      [](job_owner* owner, const std::string& id, const quill::create_job_detail& detail) {
        return std::make_shared<snapshot_reading_job>(owner, id, detail);
      },
      &server_job_ex<quill::reading_job_create_detail>::dump);
}

}  // namespace server
