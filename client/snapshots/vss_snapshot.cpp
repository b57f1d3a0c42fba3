#include "client/snapshots/vss_snapshot.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <map>

#include "platform/utf.hpp"
#include "platform/vss/backup_components.hpp"
#include "tessel/windows/environment.hpp"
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

cloud::quill::snapshot to_snapshot_record(const vss_snapshot_result& r) {
  cloud::quill::snapshot s;
  s.snapshot_set_id = r.snapshot_set_id.to_string();
  s.snapshot_id = r.snapshot_id.to_string();
  s.original_volume_name = platform::wide_to_utf8(r.original_volume_name);
  s.snapshot_device_object = platform::wide_to_utf8(r.snapshot_device_object);
  s.creation_time_stamp = boost::posix_time::to_simple_string(r.creation_time_stamp);
  s.snapshots_count = r.snapshots_count;
  return s;
}

boost::posix_time::ptime from_vss_time(std::int64_t stamp) {
  const std::int64_t per_day = 864000000000LL;
  boost::posix_time::ptime t(boost::gregorian::date(1601, 1, 1) + boost::gregorian::days(stamp / per_day));
  std::int64_t rest = stamp % per_day;
  return t + boost::posix_time::microseconds(rest / 10);
}

vss_snapshot::~vss_snapshot() { release(); }

void vss_snapshot::init(const std::wstring& folder) {
  tessel::plain_trace_scope trace(L"vss_snapshot::init");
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
    // The value replaced now is the one to put back, also when an earlier
    // init changed it and someone else has changed it since.
    previous_access = access[network_service].to_dword();
    access_changed = true;
    access[network_service] = static_cast<platform::DWORD>(wanted);
    // The shadow-copy service reads the value when it starts. A service that
    // cannot be opened raises to the caller; release still puts the value
    // back. The answers of stop and start are not looked at.
    auto s = tessel::windows::service::get_service(L"vss");
    s.stop();
    s.start();
  }
  output_folder = folder;
}

void vss_snapshot::release() {
  tessel::plain_trace_scope trace(L"vss_snapshot::release");
  if (!access_changed) return;
  tessel::windows::registry access;
  if (!access.open(access_key)) return;
  access[network_service] = static_cast<platform::DWORD>(previous_access);
  access_changed = false;
}

namespace {

std::uint32_t hex(platform::HRESULT hr) { return static_cast<std::uint32_t>(hr); }

// The backup components of one operation, initialised for a backup in the
// context; empty (the failure logged) when a step failed, with its HRESULT.
std::unique_ptr<vss::backup_components> make_components(platform::LONG context, platform::HRESULT& hr) {
  std::unique_ptr<vss::backup_components> backup;
  if ((hr = vss::CreateVssBackupComponents(backup)) != vss::S_OK) {
    trace_log_located(1, L"CreateVssBackupComponents - Returned HRESULT = 0x%08lx\n", hex(hr));
    return nullptr;
  }
  if ((hr = backup->InitializeForBackup()) != vss::S_OK) {
    trace_log_located(1, L"InitializeForBackup - Returned HRESULT = 0x%08lx\n", hex(hr));
    return nullptr;
  }
  if ((hr = backup->SetContext(context)) != vss::S_OK) {
    trace_log_located(1, L"SetContext - Returned HRESULT = 0x%08lx\n", hex(hr));
    return nullptr;
  }
  return backup;
}

}  // namespace

vss_snapshot_results vss_snapshot::take_snapshot(const std::vector<std::wstring>& volumes) {
  tessel::plain_trace_scope trace(L"vss_snapshot::take_snapshot");
  const platform::LONG context = vss::VSS_CTX_APP_ROLLBACK | vss::VSS_VOLSNAP_ATTR_NO_AUTORECOVERY |
                                 (tessel::windows::is_windows_version_or_greater(6, 1, 0)
                                      ? vss::VSS_VOLSNAP_ATTR_TXF_RECOVERY
                                      : 0);
  vss_snapshot_results results;
  std::map<std::wstring, std::string> members;  // ordinal order of the names
  platform::HRESULT hr = vss::S_OK;
  auto backup = make_components(context, hr);
  if (!backup) return results;
  std::unique_ptr<vss::async_call> async;
  if ((hr = backup->GatherWriterMetadata(async)) != vss::S_OK) {
    trace_log_located(1, L"_backup->GatherWriterMetadata - Returned HRESULT = 0x%08lx\n", hex(hr));
    return results;
  }
  trace_log(4, L"Gathering metadata from writers...\n");
  // Every way out from here frees the writers' metadata. A set that was
  // started is dropped again when it was not taken, and deleted when it was
  // taken and the operation still fails: a failed take leaves no set behind.
  std::string set_id;
  bool started = false, taken = false;
  auto fail = [&]() -> vss_snapshot_results {
    if (taken) {
      platform::LONG deleted = 0;
      std::string left;
      platform::HRESULT d = backup->DeleteSnapshots(set_id, vss::VSS_OBJECT_SNAPSHOT_SET, true, deleted, left);
      if (d != vss::S_OK && d != vss::VSS_E_OBJECT_NOT_FOUND)
        trace_log_located(1, L"DeleteSnapshots(%S) - Returned HRESULT = 0x%08lx\n", set_id, hex(d));
    } else if (started) {
      backup->AbortBackup();
    }
    backup->FreeWriterMetadata();
    return {};
  };
  if ((hr = async->Wait(vss::INFINITE)) != vss::S_OK) {
    trace_log_located(1, L"_async->Wait() - Returned HRESULT = 0x%08lx\n", hex(hr));
    return fail();
  }
  trace_log(4, L"calling StartSnapshotSet...\n");
  if ((hr = backup->StartSnapshotSet(set_id)) != vss::S_OK) {
    trace_log_located(1, L"StartSnapshotSet - Returned HRESULT = 0x%08lx\n", hex(hr));
    return fail();
  }
  started = true;
  trace_log(4, L"AddToSnapshotSet SnapshtSetId (%S)...\n", set_id);
  for (const auto& name : volumes) {
    if (members.count(name)) continue;
    trace_log(4, L"AddToSnapshotSet (%s) ", name);
    std::string id;
    hr = backup->AddToSnapshotSet(name, vss::software_provider_id, id);
    if (hr == vss::S_OK) {
      trace_log(4, L"AddToSnapshotSet SnapshotId(%S)...\n", id);
      members[name] = id;
      continue;
    }
    trace_log_located(1, L"AddToSnapshotSet (%s) - Returned HRESULT = 0x%08lx\n", name, hex(hr));
    if (hr != vss::VSS_E_OBJECT_ALREADY_EXISTS) return fail();
  }
  if ((hr = backup->SetBackupState(false, true, vss::VSS_BT_FULL, false)) != vss::S_OK) {
    trace_log_located(1, L"SetBackupState - Returned HRESULT = 0x%08lx\n", hex(hr));
    return fail();
  }
  if ((hr = backup->PrepareForBackup(async)) != vss::S_OK) {
    trace_log_located(1, L"PrepareForBackup - Returned HRESULT = 0x%08lx\n", hex(hr));
    return fail();
  }
  trace_log(4, L"Preparing for backup...\n");
  if ((hr = async->Wait(vss::INFINITE)) != vss::S_OK) {
    trace_log_located(1, L"_prepare->Wait - Returned HRESULT = 0x%08lx\n", hex(hr));
    return fail();
  }
  if ((hr = backup->DoSnapshotSet(async)) != vss::S_OK) {
    trace_log_located(1, L"DoSnapshotSet - Returned HRESULT = 0x%08lx\n", hex(hr));
    return fail();
  }
  taken = true;
  trace_log(4, L"Taking snapshots...\n");
  if ((hr = async->Wait(vss::INFINITE)) != vss::S_OK) {
    trace_log_located(1, L"_do_shadow_copy->Wait - Returned HRESULT = 0x%08lx\n", hex(hr));
    return fail();
  }
  for (const auto& [name, id] : members) {
    vss::snapshot_properties p;
    if ((hr = backup->GetSnapshotProperties(id, p)) != vss::S_OK) {
      trace_log_located(1, L"_backup->GetSnapshotProperties - Returned HRESULT = 0x%08lx\n", hex(hr));
      continue;
    }
    results.push_back(make_result(p));
  }
  // A set none of whose snapshots can be reported is a failed take: the
  // caller cannot name it to delete it.
  if (results.empty() && !members.empty()) return fail();
  backup->FreeWriterMetadata();
  return results;
}

vss_snapshot_results vss_snapshot::query_snapshots() {
  tessel::plain_trace_scope trace(L"vss_snapshot::query_snapshots");
  vss_snapshot_results results;
  platform::HRESULT hr = vss::S_OK;
  auto backup = make_components(vss::VSS_CTX_ALL, hr);
  if (!backup) return results;
  std::unique_ptr<vss::snapshot_enumeration> found;
  if (backup->Query(std::string(), vss::VSS_OBJECT_NONE, vss::VSS_OBJECT_SNAPSHOT, found) != vss::S_OK) return results;
  std::vector<vss::snapshot_properties> one;
  platform::ULONG fetched = 0;
  while (found->Next(1, one, fetched) == vss::S_OK && fetched == 1) results.push_back(make_result(one.front()));
  return results;
}

platform::HRESULT vss_snapshot::delete_snapshot_set(const std::wstring& set_id, std::int32_t& deleted,
                                                    tessel::guid_& non_deleted) {
  tessel::plain_trace_scope trace(L"vss_snapshot::delete_snapshot_set");
  deleted = 0;
  non_deleted = tessel::guid_();
  platform::HRESULT hr = vss::S_OK;
  auto backup = make_components(vss::VSS_CTX_ALL, hr);
  if (!backup) return hr;
  tessel::guid_ set;
  set = set_id;
  std::string left;
  platform::LONG count = 0;
  hr = backup->DeleteSnapshots(set.to_string(), vss::VSS_OBJECT_SNAPSHOT_SET, true, count, left);
  deleted = count;
  try {
    non_deleted = tessel::guid_from_string(platform::utf8_to_wide(left));
  } catch (...) {
  }
  // A set that is already gone is what deleting it asks for.
  if (hr != vss::S_OK)
    trace_log_located(hr == vss::VSS_E_OBJECT_NOT_FOUND ? 4 : 1, L"DeleteSnapshots(%s) - Returned HRESULT = 0x%08lx\n",
                      set_id, hex(hr));
  return hr;
}

}  // namespace client
