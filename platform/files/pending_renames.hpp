// Operations Windows carries out at its next start: MoveFileExW with
// MOVEFILE_DELAY_UNTIL_REBOOT. They are kept as Windows keeps them, in the
// REG_MULTI_SZ value PendingFileRenameOperations of
// HKLM\SYSTEM\CurrentControlSet\Control\Session Manager: pairs of "\??\"
// followed by the source path, then the new name ("\??\" + path) or an
// empty item for a deletion. Nothing is moved or deleted here.
#pragma once
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace platform::files {

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;

inline constexpr const wchar_t* session_manager_key = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
inline constexpr const wchar_t* pending_renames_value = L"PendingFileRenameOperations";

// Only the delayed form is supported (flags must hold
// MOVEFILE_DELAY_UNTIL_REBOOT, else ERROR_INVALID_PARAMETER); an empty new
// name asks for the deletion of existing. FALSE with the last error when
// the value cannot be written.
BOOL MoveFileExW(const std::wstring& existing, const std::wstring& new_name, DWORD flags);

struct pending_rename {
  std::wstring source;  // without the "\??\" prefix
  std::wstring target;  // empty: a deletion
};
// Tests: the next `count` delayed operations of this process fail with
// `error` and record nothing, as where the caller may not write the
// Session Manager key (ERROR_ACCESS_DENIED).
void refuse_pending_renames(unsigned count, DWORD error);

// The pending operations in their order (empty when there are none).
std::vector<pending_rename> pending_renames();

}  // namespace platform::files
