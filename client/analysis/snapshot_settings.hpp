// The snapshots a pass reads: the request's snapshot settings matched with
// the snapshot sets the machine has now.
#pragma once
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/jobs/record_format.hpp"
#include "quill_types.h"
#include "tessel/common/trace_log.hpp"

namespace client {

using snapshot_sets = std::map<std::string, std::vector<cloud::quill::snapshot>>;
using message_sink = std::function<void(tessel::TRACE_LOG_LEVEL, common::record_format&)>;

// Fills each setting's device object from the set its first setting names
// (the settings that find no snapshot go to missing). False, with a level-1
// message, when there are no settings, the machine has no snapshots, or not
// the set named. get_all_snapshots is the client service's query; what it
// throws passes through.
// A set of no snapshot is always found: its disks hold no volume a
// snapshot is taken of.
bool retrieve_snapshot_infos(const std::function<snapshot_sets()>& get_all_snapshots,
                             std::vector<cloud::quill::snapshot>& settings, const message_sink& sink,
                             std::vector<cloud::quill::snapshot>& missing);

// The snapshot set of disks that hold no volume a snapshot can be taken
// of (every partition is read from the disk itself, as an offline disk's
// are): one record under a new set id, with the null snapshot id, no
// volume and no device object.
cloud::quill::snapshot empty_snapshot_set(const std::string& created);
// Whether the settings are such a set.
bool is_empty_snapshot_set(const std::vector<cloud::quill::snapshot>& settings);

}  // namespace client
