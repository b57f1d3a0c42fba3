// Shadow-copy snapshot sets of volumes: taking a set, listing every
// snapshot of the machine, deleting a set. Failures show in the results
// (an empty list, an HRESULT), never as exceptions.
#pragma once
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.hpp"
#include "quill_types.h"
#include "tessel/common/guid.hpp"

namespace client {

struct vss_snapshot_result {
  tessel::guid_ snapshot_id;
  tessel::guid_ snapshot_set_id;
  std::int32_t snapshots_count = 0;
  std::wstring snapshot_device_object;
  std::wstring original_volume_name;
  boost::posix_time::ptime creation_time_stamp;
};
using vss_snapshot_results = std::vector<std::shared_ptr<vss_snapshot_result>>;

// The snapshot record of the interface definition for a result: GUIDs as
// lower-case text, names as UTF-8, the creation time in its simple text form.
cloud::quill::snapshot to_snapshot_record(const vss_snapshot_result& r);

// A count of 100-nanosecond intervals since 1601-01-01 as a time, to the
// microsecond.
boost::posix_time::ptime from_vss_time(std::int64_t stamp);

class vss_snapshot {
 public:
  vss_snapshot() = default;
  virtual ~vss_snapshot();
  vss_snapshot(const vss_snapshot&) = delete;
  vss_snapshot& operator=(const vss_snapshot&) = delete;

  // Gives the network service account the access the settings ask for
  // (restarting the shadow-copy service when that changes) and keeps the
  // output folder.
  void init(const std::wstring& output_folder);
  // Gives the access back as it was before init changed it.
  void release();

  // One result per volume taken, in the ordinal order of the names; empty
  // when the set could not be taken. A volume already in the set under
  // another name is passed over.
  vss_snapshot_results take_snapshot(const std::vector<std::wstring>& volumes);
  vss_snapshot_results query_snapshots();
  // The HRESULT; deleted and non_deleted as the service reports them.
  // Raises the GUID parser's exception for a text that is not a GUID.
  platform::HRESULT delete_snapshot_set(const std::wstring& set_id, std::int32_t& deleted,
                                        tessel::guid_& non_deleted);

  bool access_changed = false;
  std::wstring output_folder;
  std::uint32_t previous_access = 0;
};

}  // namespace client
