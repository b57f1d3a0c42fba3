// The changed-areas cache of a snapshot set, read back by a job that runs on
// the same snapshot set instead of analysing its disks again.
#include "tessel/common/json_parser.hpp"
#include <boost/property_tree/ptree.hpp>
#include <fstream>
#include <sstream>

#include "client/replication/changed_areas_cache.hpp"
#include "client/replication/client_job.hpp"
#include "client/replication/job_files.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/registry.hpp"

namespace client::replication {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

// Maps a snapshot set id to its cache file, or to an empty path when the text is no GUID or is the
// null GUID. The name is formed from the parsed value, so two spellings of one GUID reach the same
// file.
fs::path changed_areas_cache_path(const std::string& snapshot_set_id) {
  // The id names a file: only a GUID, by its canonical text, ever does.
  tessel::guid_ id;
  try {
    id = tessel::guid_from_string(platform::utf8_to_wide(snapshot_set_id));
  } catch (...) {
    return {};
  }
  if (id == tessel::guid_()) return {};
  return platform::program_folder() / "cache" / id.to_string();
}

// Fills the job's own fields and the blocks of each disk from the text that cache_text writes; the
// keys in both have to change together. False means the caller has to do without the cache.
bool client_job::load_changed_areas_cache(const std::string& snapshot_set_id,
                                          std::map<std::string, std::vector<replication_block_ptr>>& blocks) {
  const fs::path path = changed_areas_cache_path(snapshot_set_id);
  if (path.empty()) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Snapshot set id '%S' is no GUID: no cache", snapshot_set_id);
    return false;
  }
  const fs::path tmp = path.string() + ".tmp";
  std::error_code ec;
  fs::remove(tmp, ec);
  if (!fs::exists(path, ec)) return false;
  std::string text;
  if (!read_archive(path, ".txt", tmp, text)) return false;
  try {
    pt::ptree t;
    std::istringstream s(text);
    pt::read_json(s, t);
    // The id inside the file goes through the same mapping, so another spelling of the GUID still
    // matches. A missing id gives an empty path, which never equals this one, and the file is
    // dropped.
    if (changed_areas_cache_path(t.get<std::string>("snapshot", "")) != path) {
      fs::remove(path, ec);
      return false;
    }
    if (auto j = t.get<std::string>("journals", ""); !j.empty()) journals = deserialize_journals_status(j);
    boot = t.get<std::string>("boot_disk", "");
    system_disks = read_string_array(t, "system_disks");
    guest_os = t.get<std::int32_t>("guest_os_type", 1);
    // An empty array is written as an empty string and reads back as a node without children, so
    // the loop does not run. A key that is absent altogether makes get_child throw and ends in the
    // catch below.
    for (const auto& [k, d] : t.get_child("checksum_journal_ranges")) {
      auto& list = checksum_ranges[d.get<std::string>("disk", "")];
      for (const auto& [k2, r] : d.get_child("ranges")) {
        cloud::quill::data_range a;
        a.offset = a.start = static_cast<std::int64_t>(r.get<std::uint64_t>("o", 0));
        a.length = static_cast<std::int64_t>(r.get<std::uint64_t>("l", 0));
        list.push_back(a);
      }
    }
    // A request that brings checksums keeps the blocks as they were cut: replicate_disk gives a
    // block a sum only on equal offset and length, so a merged block would miss the sums of its
    // pieces.
    const bool merge = !create_client_job.__isset.checksums || create_client_job.checksums.empty();
    auto by_offset = [](const replication_block_ptr& a, const replication_block_ptr& b) { return a->offset < b->offset; };
    for (const auto& [k, d] : t.get_child("results")) {
      auto& out = blocks[d.get<std::string>("disk", "")];
      for (const auto& [k2, part] : d.get_child("parts")) {
        const std::string source = part.get<std::string>("path", "");
        auto shared = source.empty() ? nullptr : std::make_shared<std::string>(source);
        std::vector<replication_block_ptr> list;
        for (const auto& [k3, b] : part.get_child("blocks")) {
          // In a block, o is the position in the source and t the position on the disk; cache_text
          // writes them from start and offset.
          auto r = std::make_shared<replication_block>(static_cast<std::int64_t>(b.get<std::uint64_t>("o", 0)),
                                                       static_cast<std::int64_t>(b.get<std::uint64_t>("l", 0)),
                                                       static_cast<std::int64_t>(b.get<std::uint64_t>("t", 0)));
          r->source_path = shared;
          list.push_back(r);
        }
        if (!merge) {
          out.insert(out.end(), list.begin(), list.end());
          continue;
        }
        std::stable_sort(list.begin(), list.end(), by_offset);
        replication_block_ptr current;
        for (auto& b : list) {
          // Neighbours are joined only if they touch both on the disk and in the source and the
          // total stays within block_size. With a block_size of 4 MiB, blocks of 1, 1, 1 and 2 MiB
          // in a row become 3 and 2 MiB. The block grown here is already in out, as both hold the
          // same pointer.
          if (current && current->offset + current->length == b->offset &&
              current->start + current->length == b->start && current->length + b->length <= block_size) {
            current->length += b->length;
            continue;
          }
          current = b;
          out.push_back(b);
        }
      }
      // Parts are grouped by source path, so their blocks can interleave on the disk; the list is
      // put in disk order once all are in.
      std::stable_sort(out.begin(), out.end(), by_offset);
    }
  } catch (...) {
    fs::remove(path, ec);
    fs::remove(tmp, ec);
    return false;
  }
  fs::remove(tmp, ec);
  return true;
}

}  // namespace client::replication

namespace client {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace {

// Off unless the value exists, is a DWORD and is not zero; a missing key counts as off too.
bool cache_enabled() {
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (!key.open(L"Software\\Orvane")) return false;
  auto& v = key[L"EnableCache"];
  return v.exists() && v.is_dword() && v.to_dword() != 0;
}

// An array member; an empty one is written as an empty string.
void put_array(pt::ptree& parent, const std::string& name, const pt::ptree& array) {
  if (array.empty())
    parent.put(name, "");
  else
    parent.add_child(name, array);
}

std::string cache_text(const std::string& set_id, const block_map& blocks, client_disks_op& op) {
  pt::ptree root;
  root.put("snapshot", set_id);
  root.put("boot_disk", op.boot_disk());
  root.put("journals", replication::journals_status_to_json(op.journals()));
  pt::ptree systems;
  for (const auto& s : op.system_disks()) systems.push_back({"", pt::ptree(s)});
  put_array(root, "system_disks", systems);
  root.put("guest_os_type", static_cast<int>(op.guest_os_type()));
  pt::ptree ranges;
  for (const auto& [disk, areas] : op.changed_areas()) {
    pt::ptree d, list;
    d.put("disk", disk);
    for (const auto& a : areas) {
      pt::ptree r;
      r.put("o", a.offset);
      r.put("l", a.length);
      list.push_back({"", r});
    }
    put_array(d, "ranges", list);
    ranges.push_back({"", d});
  }
  put_array(root, "checksum_journal_ranges", ranges);
  pt::ptree results;
  for (const auto& [disk, list] : blocks) {
    // Grouping by source path writes each path once instead of with each block. Blocks without a
    // source path go under the empty string, which the reader turns back into a null pointer.
    std::map<std::string, pt::ptree> by_path;
    for (const auto& b : list) {
      pt::ptree r;
      r.put("o", b->start);
      r.put("l", b->length);
      r.put("t", b->offset);
      by_path[b->source_path ? *b->source_path : std::string()].push_back({"", r});
    }
    pt::ptree d, parts;
    d.put("disk", disk);
    for (const auto& [path, blocks_of_path] : by_path) {
      pt::ptree part;
      part.put("path", path);
      put_array(part, "blocks", blocks_of_path);
      parts.push_back({"", part});
    }
    put_array(d, "parts", parts);
    results.push_back({"", d});
  }
  put_array(root, "results", results);
  std::ostringstream s;
  pt::write_json(s, root, false);
  return s.str();
}

}  // namespace

void save_changed_areas_cache(const std::string& snapshot_set_id, const block_map& blocks, client_disks_op& op) {
  const fs::path folder = platform::program_folder() / "cache";
  fs::create_directories(folder);
  const fs::path path = replication::changed_areas_cache_path(snapshot_set_id);
  if (path.empty()) {
    tessel::trace_log(1, L"Snapshot set id '%S' is no GUID: the changed-areas cache is skipped.", snapshot_set_id);
    return;
  }
  // The old file goes before the switch and the blocks are looked at, so a disabled cache or an
  // analysis without blocks leaves no stale one for load_changed_areas_cache to find.
  fs::remove(path);
  if (!cache_enabled() || blocks.empty()) return;
  try {
    const std::string text = cache_text(snapshot_set_id, blocks, op);
    // The archive is written beside the file and swapped in whole.
    if (!replication::save_archive(path, ".txt", text)) fs::remove(path);
  } catch (...) {
    // With the file gone the reader returns false, so a failed write counts as having no cache.
    fs::remove(path);
  }
}

}  // namespace client
