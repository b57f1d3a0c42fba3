// The writing job's status keys and its progress file.
#include "tessel/common/json_parser.hpp"
#include <filesystem>
#include <fstream>

#include "server/jobs/job_files.hpp"
#include "server/writing/writing_job.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "platform/host_path.hpp"

namespace server {

namespace pt = boost::property_tree;
namespace fs = std::filesystem;
using tessel::windows::auto_lock;

namespace {

// A list key: an array of objects, or an empty text for an empty list.
void put_list(pt::ptree& tree, const std::string& key, const std::vector<pt::ptree>& items) {
  if (items.empty()) {
    tree.put(key, "");
    return;
  }
  pt::ptree list;
  for (const auto& i : items) list.push_back({"", i});
  tree.add_child(key, list);
}

block_file_ptr read_block(const pt::ptree& t) {
  auto b = std::make_shared<block_file>();
  b->index = static_cast<std::uint64_t>(t.get<std::int64_t>("id"));
  b->name = tessel::from_utf8(t.get<std::string>("name"));
  b->data = t.get<std::uint32_t>("data");
  b->end = static_cast<std::uint64_t>(t.get<std::int64_t>("end"));
  b->transport = t.get<std::uint32_t>("transport");
  return b;
}

template <class Sequence>
void read_blocks(const pt::ptree& t, const std::string& key, Sequence& out) {
  out.clear();
  auto child = t.get_child_optional(key);
  if (!child) {
    // A missing list is a conversion error, as any missing key.
    t.get<std::string>(key);
    return;
  }
  for (const auto& [k, v] : *child) out.push_back(read_block(v));
}

}  // namespace

pt::ptree writing_job::block_tree(const block_file& b, bool progress_order) {
  pt::ptree t;
  if (progress_order) {
    t.put("name", tessel::to_utf8(b.name));
    t.put("data", b.data);
    t.put("end", static_cast<std::int64_t>(b.end));
    t.put("id", static_cast<std::int64_t>(b.index));
  } else {
    t.put("id", static_cast<std::int64_t>(b.index));
    t.put("name", tessel::to_utf8(b.name));
    t.put("data", b.data);
    t.put("end", static_cast<std::int64_t>(b.end));
  }
  t.put("transport", b.transport);
  return t;
}

pt::ptree writing_job::disk_tree(writing_disk& disk, bool brief, bool progress_order) {
  auto_lock d(disk.lock);
  pt::ptree t;
  t.put("id", disk.id);
  t.put("completed", disk.completed);
  t.put("canceled", disk.canceled);
  t.put("cdr", disk.cdr);
  t.put("checkpoint", disk.checkpoint);
  t.put("journal_id", disk.journal_id);
  t.put("progress", static_cast<std::int64_t>(disk.progress));
  t.put("data", static_cast<std::int64_t>(disk.data));
  t.put("transport", static_cast<std::int64_t>(disk.transport));
  t.put("comment", disk.comment);
  t.put("image", disk.image);
  std::vector<pt::ptree> purggings, completeds;
  if (!brief) {
    for (const auto& b : disk.purggings) purggings.push_back(block_tree(*b, progress_order));
    for (const auto& b : disk.completeds) completeds.push_back(block_tree(*b, progress_order));
  }
  put_list(t, "purggings", purggings);
  put_list(t, "completeds", completeds);
  return t;
}

void writing_job::read_disk_tree(const pt::ptree& t, writing_disk& disk) {
  auto_lock d(disk.lock);
  disk.journal_id = t.get<std::int64_t>("journal_id");
  disk.progress = static_cast<std::uint64_t>(t.get<std::int64_t>("progress"));
  disk.data = static_cast<std::uint64_t>(t.get<std::int64_t>("data"));
  disk.transport = static_cast<std::uint64_t>(t.get<std::int64_t>("transport"));
  disk.canceled = t.get<bool>("canceled");
  disk.cdr = t.get<bool>("cdr");
  disk.checkpoint = t.get<bool>("checkpoint");
  disk.completed = t.get<bool>("completed");
  disk.comment = t.get("comment", std::string());
  disk.image = t.get("image", std::string());
  read_blocks(t, "purggings", disk.purggings);
  read_blocks(t, "completeds", disk.completeds);
}

bool writing_job::save_kind_status(bool brief) {
  pt::ptree tree;
  // Held until the file is written: two threads saving at once must not
  // leave the older state on disk last.
  auto_lock l(status_lock);
  {
    std::vector<pt::ptree> disks;
    for (const auto& [key, disk] : progress) disks.push_back(disk_tree(*disk, brief, false));
    put_list(tree, "progress", disks);
    tree.put("current_snapshot", current_snapshot);
    tree.put("get_job_create_detail_error_count", get_job_create_detail_error_count);
    tree.put("is_replicating", is_replicating);
    tree.put("is_cdr", is_cdr);
    tree.put("is_checksum_compressed", is_checksum_compressed);
    pt::ptree sent;
    for (const auto& [key, value] : sent_messages) sent.put(pt::ptree::path_type(key, '\0'), value);
    tree.put_child("sent_messages", sent);
    pt::ptree applied;
    for (const auto& [key, image] : applied_images) applied.put(pt::ptree::path_type(key, '\0'), image);
    tree.put_child("applied", applied);
    tree.put("applied_from_start", applied_from_start);
  }
  return save_status(tree);
}

bool writing_job::load_kind_status(const std::wstring& path) {
  pt::ptree tree;
  if (!load_status(path, tree)) return false;
  {
    auto_lock l(status_lock);
    sent_messages.clear();
    if (auto sent = tree.get_child_optional("sent_messages"))
      for (const auto& [key, value] : *sent) sent_messages[key] = value.get_value<bool>();
    current_snapshot = tree.get<std::string>("current_snapshot");
    // (A job saved before the images written were kept knows only those
    // written since.)
    applied_images.clear();
    if (auto applied = tree.get_child_optional("applied"))
      for (const auto& [key, value] : *applied) applied_images[key] = value.get_value<std::string>();
    applied_from_start = tree.get("applied_from_start", false);
    get_job_create_detail_error_count = tree.get<std::int32_t>("get_job_create_detail_error_count");
    is_replicating = tree.get<bool>("is_replicating");
    is_cdr = tree.get<bool>("is_cdr");
    is_checksum_compressed = tree.get_optional<bool>("is_checksum_compressed").value_or(false);
    if (auto list = tree.get_child_optional("progress"))
      for (const auto& [k, item] : *list) {
        auto disk = std::make_shared<writing_disk>(item.get<std::string>("id"));
        read_disk_tree(item, *disk);
        disk->completeds.clear();
        progress[disk->id] = disk;
      }
  }
  return load_progress(progress_file);
}

bool writing_job::load_disk_progress(const pt::ptree& t) {
  std::string id = t.get("id", std::string());
  if (id.empty()) return false;
  writing_disk_ptr disk;
  {
    auto_lock l(status_lock);
    auto& slot = progress[id];
    if (!slot) slot = std::make_shared<writing_disk>(id);
    disk = slot;
  }
  writing_disk loaded(id);
  read_disk_tree(t, loaded);
  // A disk the status holds complete keeps that, unless the progress is of
  // the next image of its chain (the ancestor's end was saved, the next
  // image's progress only since).
  {
    auto_lock d(disk->lock);
    if (disk->completed && (loaded.image.empty() || loaded.image == disk->image)) return false;
  }
  auto_lock d(disk->lock);
  disk->journal_id = loaded.journal_id;
  disk->progress = loaded.progress;
  disk->data = loaded.data;
  disk->transport = loaded.transport;
  disk->canceled = loaded.canceled;
  disk->cdr = loaded.cdr;
  disk->checkpoint = loaded.checkpoint;
  disk->completed = loaded.completed;
  disk->comment = loaded.comment;
  disk->image = loaded.image;
  disk->purggings = loaded.purggings;
  // Blocks written but not merged may not have reached the target for good
  // before the process ended: they are written again.
  disk->completeds.clear();
  return true;
}

bool writing_job::load_progress(const std::wstring& path) {
  tessel::plain_trace_scope scope(L"writing_job::load_progress");
  fs::path file = platform::host_path(path);
  fs::path tmp = file;
  tmp += ".tmp";
  fs::path backup = file;
  backup += ".backup";
  bool result = true;
  std::error_code ec;
  for (const fs::path& candidate : {file, backup}) {
    if (!fs::exists(candidate, ec)) continue;
    result = false;
    try {
      std::string text;
      if (job_files::is_archive(candidate)) {
        auto entry = job_files::extract_entry(candidate, ".txt", tmp);
        fs::remove(tmp, ec);
        if (!entry) continue;
        text = *entry;
      } else {
        std::ifstream in(candidate, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      if (load_disk_progress(job_files::from_json(text))) {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Load progress data from %s", platform::wide_name(candidate));
        return true;
      }
    } catch (const std::exception& e) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot load progress info. %s", tessel::from_utf8(e.what()));
    } catch (...) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unknown exception");
    }
  }
  return result;
}

bool writing_job::save_progress(writing_disk& disk, bool brief) {
  try {
    pt::ptree t = disk_tree(disk, brief, true);
    if (job_files::write_archive(platform::host_path(progress_file), ".txt", job_files::to_json(t))) return true;
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot output progress info.");
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot output progress info. %s", tessel::from_utf8(e.what()));
  } catch (...) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unknown exception");
  }
  return false;
}

}  // namespace server
