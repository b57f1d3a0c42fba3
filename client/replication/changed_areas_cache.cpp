// The changed-areas cache of a snapshot set, read back by a job that runs on
// the same snapshot set instead of analysing its disks again.
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <fstream>
#include <sstream>

#include "client/replication/client_job.hpp"
#include "client/replication/job_files.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/trace_log.hpp"

namespace client::replication {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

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
    if (changed_areas_cache_path(t.get<std::string>("snapshot", "")) != path) {
      fs::remove(path, ec);
      return false;
    }
    if (auto j = t.get<std::string>("journals", ""); !j.empty()) journals = deserialize_journals_status(j);
    boot = t.get<std::string>("boot_disk", "");
    system_disks = read_string_array(t, "system_disks");
    guest_os = t.get<std::int32_t>("guest_os_type", 1);
    for (const auto& [k, d] : t.get_child("checksum_journal_ranges")) {
      auto& list = checksum_ranges[d.get<std::string>("disk", "")];
      for (const auto& [k2, r] : d.get_child("ranges")) {
        cloud::quill::data_range a;
        a.offset = a.start = static_cast<std::int64_t>(r.get<std::uint64_t>("o", 0));
        a.length = static_cast<std::int64_t>(r.get<std::uint64_t>("l", 0));
        list.push_back(a);
      }
    }
    const bool merge = !create_client_job.__isset.checksums || create_client_job.checksums.empty();
    auto by_offset = [](const replication_block_ptr& a, const replication_block_ptr& b) { return a->offset < b->offset; };
    for (const auto& [k, d] : t.get_child("results")) {
      auto& out = blocks[d.get<std::string>("disk", "")];
      for (const auto& [k2, part] : d.get_child("parts")) {
        const std::string source = part.get<std::string>("path", "");
        auto shared = source.empty() ? nullptr : std::make_shared<std::string>(source);
        std::vector<replication_block_ptr> list;
        for (const auto& [k3, b] : part.get_child("blocks")) {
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
          if (current && current->offset + current->length == b->offset &&
              current->start + current->length == b->start && current->length + b->length <= block_size) {
            current->length += b->length;
            continue;
          }
          current = b;
          out.push_back(b);
        }
      }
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
