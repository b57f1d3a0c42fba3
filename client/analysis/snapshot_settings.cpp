#include "client/analysis/snapshot_settings.hpp"

#include "tessel/common/guid.hpp"

namespace client {

namespace {
void tell(const message_sink& sink, common::record_format message) {
  if (sink) sink(tessel::TRACE_LOG_LEVEL_ERROR, message);
}
}  // namespace

bool retrieve_snapshot_infos(const std::function<snapshot_sets()>& get_all_snapshots,
                             std::vector<cloud::quill::snapshot>& settings, const message_sink& sink,
                             std::vector<cloud::quill::snapshot>& missing) {
  if (settings.empty()) {
    tell(sink, common::record_format("No snapshot available."));
    return false;
  }
  if (is_empty_snapshot_set(settings)) return true;
  snapshot_sets sets = get_all_snapshots();
  if (sets.empty()) {
    tell(sink, common::record_format("Failed to retrieve snapshot information."));
    return false;
  }
  if (!sets.count(settings.front().snapshot_set_id)) {
    tell(sink, common::record_format("Failed to retrieve snapshot from snapshot settings %1%.") % settings.front().snapshot_set_id);
    return false;
  }
  const std::string set_id = settings.front().snapshot_set_id;
  for (auto& setting : settings) {
    auto& set = sets[set_id];
    if (set.empty()) {
      missing.push_back(setting);
      continue;
    }
    auto it = std::find_if(set.begin(), set.end(),
                           [&](const cloud::quill::snapshot& s) { return s.snapshot_id == setting.snapshot_id; });
    if (it == set.end())
      missing.push_back(setting);
    else
      setting.snapshot_device_object = it->snapshot_device_object;
  }
  return true;
}

cloud::quill::snapshot empty_snapshot_set(const std::string& created) {
  cloud::quill::snapshot s;
  s.snapshot_set_id = tessel::guid_::create().to_string();
  s.snapshot_id = tessel::guid_().to_string();
  s.creation_time_stamp = created;
  s.snapshots_count = 0;
  return s;
}

bool is_empty_snapshot_set(const std::vector<cloud::quill::snapshot>& settings) {
  if (settings.size() != 1) return false;
  const auto& s = settings.front();
  return s.snapshots_count == 0 && s.original_volume_name.empty() && s.snapshot_device_object.empty() &&
         s.snapshot_id == tessel::guid_().to_string() && !s.snapshot_set_id.empty();
}

}  // namespace client
