// The shared-folder protection job's frame: construction, a run's three
// steps, the pass's database, the discard of a failed pass's image, the
// status file, and the kind's registration.
#include "server/protection/file_reading_job.hpp"
#include "server/image_store/image_name.hpp"

#include <boost/property_tree/ptree.hpp>

#include "platform/clock.hpp"
#include "server/jobs/job_factory.hpp"
#include "server/jobs/time_text.hpp"
#include "server/protection/job_states.hpp"
#include "server/protection/share_scan.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "platform/host_path.hpp"

namespace server {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
namespace quill = cloud::quill;
using tessel::windows::auto_lock;
using namespace job_states;

file_reading_job::file_reading_job(job_owner* owner, const std::string& job_id,
                                   const quill::create_job_detail& detail)
    : reading_job(owner, job_id, detail, L".prt") {
  fs::path key(platform::host_path(config_path));
  main_db_path = key.parent_path() / (server_job_id + ".db");
}

file_reading_job::~file_reading_job() { stop_status_updater(); }

fs::path file_reading_job::snapshot_path_of(const std::string& id) const {
  return platform::host_path(config_path).parent_path() / (server_job_id + "." + id);
}

fs::path file_reading_job::snapshot_database_path() {
  auto_lock l(status_lock);
  return snapshot_path_of(snapshot_id);
}

void file_reading_job::set_share_maker(share_maker maker) {
  auto_lock l(status_lock);
  share_maker_ = std::move(maker);
}

void file_reading_job::set_pass_settings(settings_maker maker) {
  auto_lock l(status_lock);
  settings_maker_ = std::move(maker);
}

file_reading_job::progress_view file_reading_job::get_progress() {
  progress_view v;
  auto_lock l(status_lock);
  if (!progress) return v;
  v.present = true;
  v.out = progress->out;
  v.base = progress->base;
  v.parent = progress->parent;
  v.discard = progress->discard;
  auto_lock g(progress->lock);
  v.completed = progress->completed;
  v.progress = progress->progress;
  v.backup = progress->backup;
  v.deduplication = progress->deduplication;
  return v;
}

std::string file_reading_job::source() { return source_text(get_reading_detail().data_source.detail.remote); }

void file_reading_job::reset_counters() {
  auto_lock l(status_lock);
  if (!progress) return;
  auto_lock g(progress->lock);
  progress->progress = progress->backup = progress->deduplication = 0;
  progress->completed = false;
  progress->listed = false;
}

// ---------------------------------------------------------------------------
// A run

void file_reading_job::_execute() {
  tessel::plain_trace_scope scope(L"file_reading_job::_execute");
  auto detail = get_reading_detail();
  share_maker maker;
  {
    auto_lock l(status_lock);
    maker = share_maker_;
  }
  std::unique_ptr<nas_file_op> share = maker ? maker(detail) : std::make_unique<nas_file_op>(detail);
  if (!share || !share->connect()) {
    record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Unable to connect to file server.");
    return;
  }
  interrupted = false;
  resumed_pass = false;
  {
    auto_lock l(status_lock);
    source_ready = true;
  }
  save_kind_status();
  reconcile_previous_pass(*share);
  start_protection(*share);
  complete_pass(*share);
  // Nothing of a pass stays open between runs.
  if (main_db) main_db->close();
  main_db.reset();
  if (snapshot_db) snapshot_db->close();
  snapshot_db.reset();
}

void file_reading_job::reconcile_previous_pass(nas_file_op&) {
  if (state & st_replicating) {
    auto path = snapshot_database_path();
    std::error_code ec;
    if (fs::exists(path, ec) && (snapshot_db = checksum_db::open(path.string()))) {
      // The pass resumes in start_protection.
      resumed_pass = true;
    } else if (discard_failed_image() && close_snapshot_database(get_snapshot_id(), false)) {
      if (!(state & st_sche_completed)) {
        {
          auto_lock l(status_lock);
          state = st_none;
        }
        reset_counters();
        save_kind_status();
      }
    }
  }
  if (!(state & st_sche_completed)) return;
  if (!update()) {
    record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Failed to connect to management server.");
    return;
  }
  std::string id = get_snapshot_id();
  if (!close_snapshot_database(id, true)) {
    record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Unable to delete snapshot database file.");
    return;
  }
  if (is_snapshot_ready(id)) {
    {
      auto_lock l(status_lock);
      checked_cloud_snapshot = false;
      state = st_none;
    }
    reset_counters();
  } else {
    checked_cloud_snapshot = true;
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"(%s)Snapshot %s is not ready.", get_id(),
                      tessel::from_utf8(id));
  }
  save_kind_status();
}

std::string file_reading_job::create_snapshot_database(nas_file_op& share, checksum_db* main,
                                                       std::shared_ptr<checksum_db>& snapshot, bool& changed) {
  std::string id = tessel::guid_::create().to_string();
  auto detail = get_reading_detail();
  share_exclusions exclusions(detail.excluded_paths);
  const fs::path path = snapshot_path_of(id);
  share_scan scan = scan_share(share, main, path, exclusions);
  {
    auto_lock l(status_lock);
    may_checksum_verify = scan.may_checksum_verify;
  }
  for (const auto& folder : scan.carried_folders)
    record_message(tessel::TRACE_LOG_LEVEL_WARNING,
                   message_format("The folder %1% could not be read; its earlier state is kept.", {folder}));
  switch (scan.outcome) {
    case scan_outcome::pass:
      changed = false;
      snapshot = scan.snapshot;
      return id;
    case scan_outcome::unchanged:
      changed = false;
      record_message(tessel::TRACE_LOG_LEVEL_WARNING,
                     message_format("Source shared folder (%1%) has not changed.", {source()}));
      return {};
    case scan_outcome::empty:
      changed = false;
      record_message(tessel::TRACE_LOG_LEVEL_WARNING,
                     message_format("Source shared folder (%1%) is empty.", {source()}));
      return {};
    case scan_outcome::empty_listing:
      // No pass: the database made for it is of no use later.
      changed = false;
      drop_snapshot_database(scan.snapshot, path);
      return {};
    case scan_outcome::not_ready:
      record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Snapshot database is not ready.");
      return {};
    case scan_outcome::failed:
      drop_snapshot_database(scan.snapshot, path);
      record_message(tessel::TRACE_LOG_LEVEL_ERROR,
                     message_format("Source shared folder (%1%) cannot be read: %2%", {source(), scan.error}));
      return {};
  }
  return {};
}

void file_reading_job::start_protection(nas_file_op& share) {
  if (state & st_none) {
    pending_rerun = false;
    {
      auto_lock m(message_lock);
      messages.clear();
    }
    record_message(tessel::TRACE_LOG_LEVEL_INFO, "Initiating protection process.");
    std::error_code ec;
    if (get_reading_detail().is_full_replica) {
      fs::remove(main_db_path, ec);
    } else if (fs::exists(main_db_path, ec)) {
      main_db = checksum_db::open(main_db_path.string());
    }
    bool changed = true;
    std::shared_ptr<checksum_db> snapshot;
    std::string id = create_snapshot_database(share, main_db.get(), snapshot, changed);
    {
      auto_lock l(status_lock);
      if (!id.empty() && snapshot) {
        snapshot_id = id;
        snapshot_time_stamp = time_text(tessel::universal_time_now());
        state = st_initialed;
        snapshot_db = snapshot;
      } else if (changed) {
        state = state | error_bit;
      }
    }
    save_kind_status();
  }
  if (!(state & error_bit) && (state & st_initialed)) {
    {
      auto detail = get_reading_detail();
      auto_lock l(status_lock);
      if (!progress) progress = std::make_shared<file_reading_progress>();
      progress->discard.clear();
      if (progress->base.empty() && !detail.disks.empty()) progress->base = detail.disks.begin()->first;
      bool sized;
      {
        auto_lock g(progress->lock);
        sized = progress->backup != 0;
      }
      if (!sized) {
        std::string name = progress->base + "_" + snapshot_id;
        if (progress->out != name) {
          progress->parent = progress->out;
          progress->out = name;
        }
      }
    }
    save_kind_status();
  }
  if (!(state & error_bit) && (state & (st_initialed | st_replicating))) {
    state = st_replicating;
    save_kind_status();
    if (!snapshot_db) {
      auto path = snapshot_database_path();
      std::error_code ec;
      if (fs::exists(path, ec)) snapshot_db = checksum_db::open(path.string());
    }
    if (!snapshot_db) {
      record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Snapshot database is not ready.");
      return;
    }
    replicate_files(share, snapshot_db);
  }
}

void file_reading_job::complete_pass(nas_file_op&) {
  if (!interrupted) {
    if (state & st_replicated) {
      if (close_snapshot_database(get_snapshot_id(), true)) {
        state = st_sche_completed;
        if (update()) {
          auto_lock l(status_lock);
          snapshot_time_stamp.clear();
        }
      }
    } else if (state & error_bit) {
      bool written = get_progress().progress != 0;
      if (written && discard_failed_image() && close_snapshot_database(get_snapshot_id(), false)) {
        {
          auto_lock l(status_lock);
          snapshot_id.clear();
          state = st_none;
        }
        reset_counters();
      }
    }
  } else if (canceled) {
    if (state & st_replicated) {
      if (close_snapshot_database(get_snapshot_id(), false) && discard_failed_image()) {
        auto_lock l(status_lock);
        state = st_sche_completed;
        snapshot_id.clear();
      }
    } else if (discard_failed_image()) {
      state = st_sche_completed;
      bool closed = close_snapshot_database(get_snapshot_id(), false);
      auto_lock l(status_lock);
      if (closed) snapshot_id.clear();
      if (!checksums_file.empty()) {
        std::error_code ec;
        fs::remove(platform::host_path(checksums_file), ec);
        checksums_file.clear();
      }
      waiting_checksum_result = false;
    }
  }
  save_kind_status();
}

bool file_reading_job::discard_failed_image() {
  if (state & st_sche_completed) return true;
  if (!(state & error_bit)) return false;
  std::string base, out, id;
  bool written;
  {
    auto_lock l(status_lock);
    if (!progress) return false;
    base = progress->base;
    out = progress->out;
    id = snapshot_id;
    auto_lock g(progress->lock);
    written = progress->progress != 0;
  }
  bool moved = false;
  {
    std::string discard;
    {
      auto_lock l(status_lock);
      discard = progress->discard;
    }
    if (discard.empty()) {
      bool closed = false;
      try {
        auto* intake = image_intake();
        auto conn = get_reading_detail().connections.conn;
        auto writer = intake ? quill::image_operation_rw::open(intake, {conn}, base, out) : nullptr;
        closed = writer ? writer->close(true, false) : !written;
      } catch (const std::exception& e) {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s) image %s not canceled: %s", get_id(),
                          tessel::from_utf8(out), tessel::from_utf8(e.what()));
        closed = !written;
      }
      if (closed) {
        auto_lock l(status_lock);
        progress->discard = progress->out;
        progress->out = progress->parent;
        moved = true;
      }
    }
  }
  if (!moved) return false;
  if (!written && !discard_snapshot(id)) return false;
  state = st_discard;
  if (!written || interrupted) return true;
  for (int i = 0; i < 100 && !interrupted; ++i) {
    if (is_snapshot_ready(id)) return true;
    wait_while_running(5);
  }
  return false;
}

bool file_reading_job::close_snapshot_database(const std::string& id, bool keep) {
  bool result = true;
  if (!id.empty()) {
    const fs::path path = snapshot_path_of(id);
    auto detail = get_reading_detail();
    const auto& conn =
        detail.connections.branches.empty() ? detail.connections.conn : detail.connections.branches.begin()->second.conn;
    try {
      if (auto op = repository_op(conn)) {
        const std::string request = checksum_request_name(server_job_id, id);
        op->remove_file(tessel::from_utf8(request));
        op->remove_file(tessel::from_utf8(checksum_result_name(request)));
      }
    } catch (const std::exception& e) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"(%s) checksum exchange files stay: %s", get_id(),
                        tessel::from_utf8(e.what()));
    }
    std::error_code ec;
    // The pass's database of this job, when open, is closed by the swap
    // or the removal.
    std::shared_ptr<checksum_db> snapshot;
    bool ours = false;
    {
      auto_lock l(status_lock);
      ours = path == snapshot_path_of(snapshot_id);
      if (ours) snapshot = snapshot_db;
    }
    if (keep && fs::exists(path, ec)) {
      // Both databases are closed before the swap; a failed swap leaves the
      // pass's file for the next try.
      result = commit_snapshot_database(main_db, snapshot, main_db_path, path);
      if (!result)
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"MoveFileEx('%S', '%S') failed", path.string(),
                          main_db_path.string());
    } else {
      drop_snapshot_database(snapshot, path);
    }
    if (ours) {
      auto_lock l(status_lock);
      snapshot_db = snapshot;
    }
  }
  auto_lock l(status_lock);
  if (!checksums_file.empty()) {
    std::error_code ec;
    fs::remove(platform::host_path(checksums_file), ec);
    checksums_file.clear();
  }
  return result;
}

// ---------------------------------------------------------------------------
// Status

bool file_reading_job::save_kind_status() {
  // Held from the fields' copy to the file's write: two saves land in
  // the order they copied, never an older one over a newer.
  auto_lock l(status_lock);
  pt::ptree tree;
  {
    if (progress) {
      pt::ptree o, list;
      o.put("id", progress->base);
      o.put("name", progress->name);
      o.put("out", progress->out);
      o.put("base", progress->base);
      o.put("parent", progress->parent);
      o.put("discard", progress->discard);
      auto_lock g(progress->lock);
      o.put("completed", progress->completed ? "1" : "0");
      o.put("listed", progress->listed ? "1" : "0");
      o.put("progress", progress->progress);
      o.put("backup", progress->backup);
      o.put("deduplication", progress->deduplication);
      list.push_back({"", o});
      tree.add_child("progress", list);
    } else {
      tree.put("progress", "");
    }
    tree.put("source_ready", source_ready);
    tree.put("snapshot_time_stamp", snapshot_time_stamp);
    tree.put("snapshot_id", snapshot_id);
    tree.put("waiting_checksum_result", waiting_checksum_result);
    tree.put("checksums_file", tessel::to_string(checksums_file));
    tree.put("may_checksum_verify", may_checksum_verify);
  }
  return save_status(tree);
}

bool file_reading_job::load_kind_status(const std::wstring& path) {
  pt::ptree tree;
  if (!load_status(path, tree)) return false;
  // Read into locals first: a file that fails part-way leaves the job as
  // it was.
  std::shared_ptr<file_reading_progress> record;
  for (const auto& item : tree.get_child("progress")) {
    const auto& o = item.second;
    auto p = std::make_shared<file_reading_progress>();
    p->name = o.get<std::string>("name", "");
    p->out = o.get<std::string>("out", "");
    p->base = o.get<std::string>("base", "");
    p->parent = o.get<std::string>("parent", "");
    p->discard = o.get<std::string>("discard", "");
    p->completed = o.get<std::string>("completed", "0") == "1";
    p->listed = o.get<std::string>("listed", "0") == "1";
    p->progress = o.get<std::uint64_t>("progress", 0);
    p->backup = o.get<std::uint64_t>("backup", 0);
    p->deduplication = o.get<std::uint64_t>("deduplication", 0);
    record = p;
  }
  std::string stamp = tree.get<std::string>("snapshot_time_stamp");
  std::string id = tree.get<std::string>("snapshot_id");
  auto_lock l(status_lock);
  progress = record;
  snapshot_time_stamp = stamp;
  snapshot_id = id;
  source_ready = tree.get<bool>("source_ready", false);
  waiting_checksum_result = tree.get<bool>("waiting_checksum_result", false);
  checksums_file = tessel::to_wstring(tree.get<std::string>("checksums_file", ""));
  may_checksum_verify = tree.get<bool>("may_checksum_verify", true);
  return true;
}

// ---------------------------------------------------------------------------
// Registration

void register_file_reading_kind() {
  server_job_factory::register_kind(
      quill::job_type::file_reading_job, L".prt",
      [](job_owner* owner, const std::string& id, const quill::create_job_detail& detail) {
        return std::make_shared<file_reading_job>(owner, id, detail);
      },
      &server_job_ex<quill::reading_job_create_detail>::dump);
}

}  // namespace server
