// The requester's side of the shadow-copy service, call for call: a
// backup-components object is made, initialised for a backup and given a
// context, gathers the writers' metadata, starts a snapshot set, adds
// volumes, sets the backup state, prepares, takes the set, reads the
// properties of its snapshots; the same object lists every snapshot of the
// machine and deletes sets. Each call answers the service's HRESULT; the
// asynchronous ones hand back a call object whose Wait gives the outcome.
// AbortBackup drops a set that was started and not taken.
//
// Snapshot sets are those of snapshot_store.hpp: persistent, seen by every
// process of the machine. Identifiers are GUID texts, lower case, without
// braces.
//
// Faults can be injected per call for tests (inject_fault); they are of
// this process only.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.hpp"
#include "platform/vss/snapshot_store.hpp"

namespace platform::vss {

constexpr HRESULT VSS_E_BAD_STATE = static_cast<HRESULT>(0x80042301);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT S_FALSE = 1;

// Contexts and snapshot attributes that take part here.
constexpr LONG VSS_CTX_BACKUP = 0;
constexpr LONG VSS_CTX_APP_ROLLBACK = 0x9;
constexpr LONG VSS_CTX_ALL = static_cast<LONG>(0xFFFFFFFF);
constexpr LONG VSS_VOLSNAP_ATTR_NO_AUTORECOVERY = 0x2;
constexpr LONG VSS_VOLSNAP_ATTR_TXF_RECOVERY = 0x2000000;

enum VSS_OBJECT_TYPE { VSS_OBJECT_UNKNOWN = 0, VSS_OBJECT_NONE = 1, VSS_OBJECT_SNAPSHOT_SET = 2, VSS_OBJECT_SNAPSHOT = 3 };
enum VSS_BACKUP_TYPE { VSS_BT_UNDEFINED = 0, VSS_BT_FULL = 1 };
constexpr DWORD INFINITE = 0xFFFFFFFF;

// The software shadow-copy provider, the only one of this machine.
inline const std::string software_provider_id = "b5946137-7b9f-4925-af80-51abd60b20d5";

class async_call {
 public:
  explicit async_call(HRESULT outcome) : outcome_(outcome) {}
  // The outcome of the call (its work is done by the time it is handed out).
  HRESULT Wait(DWORD milliseconds = INFINITE);

 private:
  HRESULT outcome_;
};

class snapshot_enumeration {
 public:
  explicit snapshot_enumeration(std::vector<snapshot_properties> items) : items_(std::move(items)) {}
  // S_OK with one element while there is one, then S_FALSE with none.
  HRESULT Next(ULONG count, std::vector<snapshot_properties>& out, ULONG& fetched);

 private:
  std::vector<snapshot_properties> items_;
  std::size_t at_ = 0;
};

class backup_components {
 public:
  HRESULT InitializeForBackup();
  HRESULT SetContext(LONG context);
  HRESULT GatherWriterMetadata(std::unique_ptr<async_call>& call);
  HRESULT FreeWriterMetadata();
  HRESULT StartSnapshotSet(std::string& set_id);
  HRESULT AddToSnapshotSet(const std::wstring& volume, const std::string& provider_id, std::string& snapshot_id);
  HRESULT SetBackupState(bool select_components, bool bootable_state, VSS_BACKUP_TYPE type,
                         bool partial_file_support);
  HRESULT PrepareForBackup(std::unique_ptr<async_call>& call);
  HRESULT DoSnapshotSet(std::unique_ptr<async_call>& call);
  HRESULT GetSnapshotProperties(const std::string& snapshot_id, snapshot_properties& out);
  HRESULT Query(const std::string& query_id, VSS_OBJECT_TYPE query_type, VSS_OBJECT_TYPE returned_type,
                std::unique_ptr<snapshot_enumeration>& out);
  HRESULT DeleteSnapshots(const std::string& id, VSS_OBJECT_TYPE type, bool force, LONG& deleted,
                          std::string& non_deleted);
  // Drops a set that was started and not taken; a taken set stays.
  HRESULT AbortBackup();

 private:
  enum class stage { made, initialised, gathered, started, prepared, taken };
  stage stage_ = stage::made;
  bool context_set_ = false;
  bool state_set_ = false;
  LONG context_ = VSS_CTX_BACKUP;
  std::optional<snapshot_set> set_;
};

HRESULT CreateVssBackupComponents(std::unique_ptr<backup_components>& out);

// Test hook: from now on the named call of this process answers hr
// ("DoSnapshotSet", "DoSnapshotSet.Wait" for its wait, the set already
// taken, ...); S_OK clears it.
void inject_fault(const std::string& call, HRESULT hr);
void clear_faults();

}  // namespace platform::vss
