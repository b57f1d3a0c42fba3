#include "platform/vss/backup_components.hpp"

#include <map>
#include <mutex>

namespace platform::vss {

namespace {

std::mutex faults_lock;
std::map<std::string, HRESULT>& faults() {
  static std::map<std::string, HRESULT> f;
  return f;
}

HRESULT fault(const std::string& call) {
  std::lock_guard g(faults_lock);
  auto it = faults().find(call);
  return it == faults().end() ? S_OK : it->second;
}

// The outcome of a call's wait: the call's work, unless a fault is injected.
std::unique_ptr<async_call> waited(const std::string& call, HRESULT work) {
  HRESULT f = fault(call + ".Wait");
  return std::make_unique<async_call>(f != S_OK ? f : work);
}

}  // namespace

void inject_fault(const std::string& call, HRESULT hr) {
  std::lock_guard g(faults_lock);
  if (hr == S_OK)
    faults().erase(call);
  else
    faults()[call] = hr;
}

void clear_faults() {
  std::lock_guard g(faults_lock);
  faults().clear();
}

HRESULT async_call::Wait(DWORD) { return outcome_; }

HRESULT snapshot_enumeration::Next(ULONG count, std::vector<snapshot_properties>& out, ULONG& fetched) {
  out.clear();
  fetched = 0;
  while (fetched < count && at_ < items_.size()) {
    out.push_back(items_[at_++]);
    ++fetched;
  }
  return fetched == count ? S_OK : S_FALSE;
}

HRESULT CreateVssBackupComponents(std::unique_ptr<backup_components>& out) {
  if (HRESULT f = fault("CreateVssBackupComponents")) return f;
  out = std::make_unique<backup_components>();
  return S_OK;
}

HRESULT backup_components::InitializeForBackup() {
  if (HRESULT f = fault("InitializeForBackup")) return f;
  if (stage_ != stage::made) return VSS_E_BAD_STATE;
  stage_ = stage::initialised;
  return S_OK;
}

HRESULT backup_components::SetContext(LONG context) {
  if (HRESULT f = fault("SetContext")) return f;
  if (stage_ != stage::initialised || context_set_) return VSS_E_BAD_STATE;
  context_ = context;
  context_set_ = true;
  return S_OK;
}

HRESULT backup_components::GatherWriterMetadata(std::unique_ptr<async_call>& call) {
  if (HRESULT f = fault("GatherWriterMetadata")) return f;
  if (stage_ != stage::initialised) return VSS_E_BAD_STATE;
  stage_ = stage::gathered;
  call = waited("GatherWriterMetadata", S_OK);
  return S_OK;
}

HRESULT backup_components::FreeWriterMetadata() { return S_OK; }

HRESULT backup_components::StartSnapshotSet(std::string& set_id) {
  if (HRESULT f = fault("StartSnapshotSet")) return f;
  if (stage_ != stage::gathered || set_) return VSS_E_BAD_STATE;
  set_.emplace();
  set_id = set_->id();
  stage_ = stage::started;
  return S_OK;
}

HRESULT backup_components::AddToSnapshotSet(const std::wstring& volume, const std::string& provider_id,
                                             std::string& snapshot_id) {
  if (HRESULT f = fault("AddToSnapshotSet")) return f;
  if (stage_ != stage::started || !set_) return VSS_E_BAD_STATE;
  if (!provider_id.empty() && provider_id != software_provider_id) return E_INVALIDARG;
  return set_->add(volume, snapshot_id);
}

HRESULT backup_components::SetBackupState(bool, bool, VSS_BACKUP_TYPE type, bool) {
  if (HRESULT f = fault("SetBackupState")) return f;
  if (type == VSS_BT_UNDEFINED) return E_INVALIDARG;
  state_set_ = true;
  return S_OK;
}

HRESULT backup_components::PrepareForBackup(std::unique_ptr<async_call>& call) {
  if (HRESULT f = fault("PrepareForBackup")) return f;
  if (stage_ != stage::started || !state_set_) return VSS_E_BAD_STATE;
  stage_ = stage::prepared;
  call = waited("PrepareForBackup", S_OK);
  return S_OK;
}

HRESULT backup_components::DoSnapshotSet(std::unique_ptr<async_call>& call) {
  if (HRESULT f = fault("DoSnapshotSet")) return f;
  if (stage_ != stage::prepared || !set_) return VSS_E_BAD_STATE;
  std::vector<snapshot_properties> taken;
  // The service makes the set first; a failure of the wait (injected) then
  // finds it made, as on Windows.
  HRESULT work = set_->members() == 0 ? S_OK : set_->take(taken);
  stage_ = stage::taken;
  call = waited("DoSnapshotSet", work);
  return S_OK;
}

HRESULT backup_components::GetSnapshotProperties(const std::string& snapshot_id, snapshot_properties& out) {
  if (HRESULT f = fault("GetSnapshotProperties")) return f;
  return find_snapshot(snapshot_id, out);
}

HRESULT backup_components::Query(const std::string& query_id, VSS_OBJECT_TYPE query_type,
                                 VSS_OBJECT_TYPE returned_type, std::unique_ptr<snapshot_enumeration>& out) {
  if (HRESULT f = fault("Query")) return f;
  if (stage_ == stage::made || query_type != VSS_OBJECT_NONE || returned_type != VSS_OBJECT_SNAPSHOT ||
      !(query_id.empty() || query_id == "00000000-0000-0000-0000-000000000000"))
    return E_INVALIDARG;
  std::vector<snapshot_properties> all;
  if (HRESULT hr = query(all)) return hr;
  out = std::make_unique<snapshot_enumeration>(std::move(all));
  return S_OK;
}

HRESULT backup_components::DeleteSnapshots(const std::string& id, VSS_OBJECT_TYPE type, bool, LONG& deleted,
                                           std::string& non_deleted) {
  deleted = 0;
  non_deleted = "00000000-0000-0000-0000-000000000000";
  if (HRESULT f = fault("DeleteSnapshots")) return f;
  if (stage_ == stage::made) return VSS_E_BAD_STATE;
  if (type != VSS_OBJECT_SNAPSHOT_SET) return E_INVALIDARG;
  return delete_set(id, deleted, non_deleted);
}

HRESULT backup_components::AbortBackup() {
  if (stage_ != stage::taken) set_.reset();
  return S_OK;
}

}  // namespace platform::vss
