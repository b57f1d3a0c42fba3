#include "client/snapshots/vss_snapshot.hpp"

#include <map>

#include "platform/vss/snapshot_store.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/service.hpp"

namespace client {

namespace vss = platform::vss;
using tessel::trace_log;

namespace {

const wchar_t* const access_key = L"SYSTEM\\CurrentControlSet\\Services\\VSS\\VssAccessControl";
const wchar_t* const network_service = L"NT Authority\\NetworkService";

std::shared_ptr<vss_snapshot_result> make_result(const vss::snapshot_properties& p) {
  auto r = std::make_shared<vss_snapshot_result>();
  r->snapshot_id = p.snapshot_id;
  r->snapshot_set_id = p.snapshot_set_id;
  r->snapshots_count = p.snapshots_count;
  r->snapshot_device_object = p.device_object;
  r->original_volume_name = p.original_volume_name;
  r->creation_time_stamp = from_vss_time(p.creation_time);
  return r;
}

}  // namespace

boost::posix_time::ptime from_vss_time(std::int64_t stamp) {
  const std::int64_t per_day = 864000000000LL;
  boost::posix_time::ptime t(boost::gregorian::date(1601, 1, 1) + boost::gregorian::days(stamp / per_day));
  std::int64_t rest = stamp % per_day;
  return t + boost::posix_time::microseconds(rest / 10);
}

vss_snapshot::~vss_snapshot() { release(); }

void vss_snapshot::init(const std::wstring& folder) {
  trace_log(6, L"%s - Enter.", L"vss_snapshot::init");
  std::uint32_t wanted = 1;
  {
    tessel::windows::registry settings(tessel::windows::registry::read_only);
    if (settings.open(L"Software\\Orvane") && settings[L"VssAccessControl"].exists() &&
        settings[L"VssAccessControl"].is_dword())
      wanted = settings[L"VssAccessControl"].to_dword();
  }
  tessel::windows::registry access;
  if (access.open(access_key) && access[network_service].exists() &&
      access[network_service].to_dword() != wanted) {
    if (!access_changed) previous_access = access[network_service].to_dword();
    access_changed = true;
    access[network_service] = static_cast<platform::DWORD>(wanted);
    try {
      if (tessel::windows::service::exists(L"vss")) {
        auto s = tessel::windows::service::get_service(L"vss");
        s.stop();
        s.start();
      }
    } catch (const std::exception&) {
    }
  }
  output_folder = folder;
  trace_log(6, L"%s - Exit.", L"vss_snapshot::init");
}

void vss_snapshot::release() {
  if (!access_changed) return;
  tessel::windows::registry access;
  if (!access.open(access_key)) return;
  access[network_service] = static_cast<platform::DWORD>(previous_access);
  access_changed = false;
}

vss_snapshot_results vss_snapshot::take_snapshot(const std::vector<std::wstring>& volumes) {
  trace_log(6, L"%s - Enter.", L"vss_snapshot::take_snapshot");
  vss_snapshot_results results;
  vss::snapshot_set set;
  trace_log(4, L"AddToSnapshotSet SnapshtSetId (%S)...\n", set.id().c_str());
  std::map<std::wstring, std::string> members;
  bool failed = false;
  for (const auto& name : volumes) {
    if (members.count(name)) continue;
    trace_log(4, L"AddToSnapshotSet (%s) ", name.c_str());
    std::string id;
    platform::HRESULT hr = set.add(name, id);
    if (hr == vss::S_OK) {
      trace_log(4, L"AddToSnapshotSet SnapshotId(%S)...\n", id.c_str());
      members[name] = id;
      continue;
    }
    trace_log(1, L"AddToSnapshotSet (%s) - Returned HRESULT = 0x%08lx\n", name.c_str(),
              static_cast<std::uint32_t>(hr));
    if (hr != vss::VSS_E_OBJECT_ALREADY_EXISTS) {
      failed = true;
      break;
    }
  }
  std::vector<vss::snapshot_properties> taken;
  if (!failed && !members.empty()) {
    trace_log(4, L"Taking snapshots...\n");
    platform::HRESULT hr = set.take(taken);
    if (hr != vss::S_OK) {
      trace_log(1, L"DoSnapshotSet - Returned HRESULT = 0x%08lx\n", static_cast<std::uint32_t>(hr));
      taken.clear();
    }
  }
  // In the ordinal order of the names.
  for (const auto& [name, id] : members)
    for (const auto& p : taken)
      if (p.snapshot_id == id) results.push_back(make_result(p));
  trace_log(6, L"%s - Exit.", L"vss_snapshot::take_snapshot");
  return results;
}

vss_snapshot_results vss_snapshot::query_snapshots() {
  vss_snapshot_results results;
  std::vector<vss::snapshot_properties> all;
  if (vss::query(all) != vss::S_OK) return results;
  for (const auto& p : all) results.push_back(make_result(p));
  return results;
}

platform::HRESULT vss_snapshot::delete_snapshot_set(const std::wstring& set_id, std::int32_t& deleted,
                                                    tessel::guid_& non_deleted) {
  deleted = 0;
  non_deleted = tessel::guid_();
  tessel::guid_ set;
  set = set_id;
  std::string left;
  platform::HRESULT hr = vss::delete_set(set.to_string(), deleted, left);
  tessel::guid_ g;
  g = left;
  non_deleted = g;
  if (hr != vss::S_OK)
    trace_log(1, L"DeleteSnapshots (%s) - Returned HRESULT = 0x%08lx\n", set_id.c_str(),
              static_cast<std::uint32_t>(hr));
  return hr;
}

}  // namespace client
