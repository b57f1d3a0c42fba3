// The registry of "this Windows machine": keys and typed values behind key
// handles, answering with the Win32 status numbers that callers branch on.
//
// Each hive (HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE,
// HKEY_USERS) is one SQLite database under <machine root>/registry, written in
// WAL mode with one transaction per call, so several processes may read and
// write at once and a process killed in the middle of a write leaves the hive
// as it was before that write.
//
// Behaviour the callers rely on:
// - names compare without regard to case and keep the case they were created
//   with; subkeys enumerate in sorted (upper-case) order, values in the order
//   they were first written (rewriting a value keeps its place);
// - value data is kept as the Windows bytes given (REG_SZ etc. as UTF-16LE);
// - a missing key or value gives ERROR_FILE_NOT_FOUND, a write through a
//   handle without KEY_SET_VALUE (or a subkey creation without
//   KEY_CREATE_SUB_KEY) ERROR_ACCESS_DENIED, an unknown handle
//   ERROR_INVALID_HANDLE, a short buffer ERROR_MORE_DATA, an index past the
//   end ERROR_NO_MORE_ITEMS, any use of a handle whose key was deleted
//   meanwhile ERROR_KEY_DELETED, RegDeleteKeyW of a key with subkeys
//   ERROR_ACCESS_DENIED, an unreadable hive ERROR_BADDB;
// - KEY_WOW64_64KEY and KEY_WOW64_32KEY are accepted; there is one view.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>

#include "platform/errors.hpp"
#include "platform/types.hpp"

namespace platform {

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;
struct SECURITY_ATTRIBUTES;

// The predefined roots, sign-extended as Windows does on 64 bits.
inline HKEY predefined_hkey(DWORD value) {
  return reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<LONG>(value)));
}
inline const HKEY HKEY_CLASSES_ROOT = predefined_hkey(0x80000000);
inline const HKEY HKEY_CURRENT_USER = predefined_hkey(0x80000001);
inline const HKEY HKEY_LOCAL_MACHINE = predefined_hkey(0x80000002);
inline const HKEY HKEY_USERS = predefined_hkey(0x80000003);

// Value types.
enum : DWORD {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_DWORD_BIG_ENDIAN = 5,
  REG_LINK = 6,
  REG_MULTI_SZ = 7,
  REG_RESOURCE_LIST = 8,
  REG_FULL_RESOURCE_DESCRIPTOR = 9,
  REG_RESOURCE_REQUIREMENTS_LIST = 10,
  REG_QWORD = 11,
};

// Access rights.
enum : REGSAM {
  KEY_QUERY_VALUE = 0x0001,
  KEY_SET_VALUE = 0x0002,
  KEY_CREATE_SUB_KEY = 0x0004,
  KEY_ENUMERATE_SUB_KEYS = 0x0008,
  KEY_NOTIFY = 0x0010,
  KEY_CREATE_LINK = 0x0020,
  KEY_WOW64_64KEY = 0x0100,
  KEY_WOW64_32KEY = 0x0200,
  DELETE_ACCESS = 0x00010000,  // DELETE
  KEY_READ = 0x00020019,
  KEY_WRITE = 0x00020006,
  KEY_ALL_ACCESS = 0x000F003F,
  MAXIMUM_ALLOWED = 0x02000000,
};

// Options and dispositions of RegCreateKeyExW.
enum : DWORD {
  REG_OPTION_NON_VOLATILE = 0,
  REG_OPTION_VOLATILE = 1,
  REG_CREATED_NEW_KEY = 1,
  REG_OPENED_EXISTING_KEY = 2,
};

// Longest key name component and value name, in characters.
constexpr DWORD REG_MAX_KEY_NAME = 255;
constexpr DWORD REG_MAX_VALUE_NAME = 16383;

LSTATUS RegOpenKeyExW(HKEY key, const wchar_t* subkey, DWORD options, REGSAM access, PHKEY result);
LSTATUS RegCreateKeyExW(HKEY key, const wchar_t* subkey, DWORD reserved, const wchar_t* class_name, DWORD options,
                        REGSAM access, const SECURITY_ATTRIBUTES* security, PHKEY result, DWORD* disposition);
LSTATUS RegCloseKey(HKEY key);
LSTATUS RegDeleteKeyW(HKEY key, const wchar_t* subkey);
LSTATUS RegDeleteKeyExW(HKEY key, const wchar_t* subkey, REGSAM view, DWORD reserved);
// Deletes the subkey with everything below it; a null or empty subkey deletes
// everything below the key and its values, keeping the key.
LSTATUS RegDeleteTreeW(HKEY key, const wchar_t* subkey);
LSTATUS RegDeleteValueW(HKEY key, const wchar_t* value_name);
// name_length: in, the capacity of name in characters (terminator included);
// out, the characters stored (terminator excluded).
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* name_length, DWORD* reserved, wchar_t* class_name,
                      DWORD* class_length, FILETIME* last_write);
// data_length: in, the capacity of data in bytes; out, the size of the value's
// data (also with ERROR_MORE_DATA, and when data is null).
LSTATUS RegEnumValueW(HKEY key, DWORD index, wchar_t* name, DWORD* name_length, DWORD* reserved, DWORD* type,
                      BYTE* data, DWORD* data_length);
LSTATUS RegQueryValueExW(HKEY key, const wchar_t* value_name, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* data_length);
LSTATUS RegSetValueExW(HKEY key, const wchar_t* value_name, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD size);
LSTATUS RegQueryInfoKeyW(HKEY key, wchar_t* class_name, DWORD* class_length, DWORD* reserved, DWORD* subkeys,
                         DWORD* max_subkey_length, DWORD* max_class_length, DWORD* values,
                         DWORD* max_value_name_length, DWORD* max_value_length, DWORD* security_descriptor,
                         FILETIME* last_write);
// For a key of a loaded hive file: writes the hive's changes back to its file.
LSTATUS RegFlushKey(HKEY key);
// Loads a hive file under HKEY_LOCAL_MACHINE or HKEY_USERS as the key named
// subkey (one component), until RegUnLoadKeyW; see hive_mount.hpp. Needs
// SeRestorePrivilege and SeBackupPrivilege enabled on the calling thread
// (ERROR_PRIVILEGE_NOT_HELD); a file loaded already gives
// ERROR_SHARING_VIOLATION, a name in use ERROR_ALREADY_EXISTS, a hive with
// changes pending in its logs ERROR_REGISTRY_CORRUPT, no hive ERROR_BADDB.
LSTATUS RegLoadKeyW(HKEY key, const wchar_t* subkey, const wchar_t* file);
// Writes the hive back and unloads it: ERROR_ACCESS_DENIED while keys of it
// are open in this process or when another process loaded it.
LSTATUS RegUnLoadKeyW(HKEY key, const wchar_t* subkey);

namespace registry_store {

// The database file of the hive that a predefined root stands for.
std::filesystem::path hive_path(HKEY root);
// Runs SQLite's integrity check on a hive: ERROR_SUCCESS when it is sound,
// ERROR_BADDB when not, ERROR_INVALID_HANDLE for a key that is no root.
LSTATUS check_hive(HKEY root);
// Fault injection for crash tests: called inside every write transaction,
// after the change is made and before it is committed, with the name of the
// operation ("set_value", "delete_value", "create_key", "delete_key",
// "delete_tree"). An empty function removes the hook.
void set_write_hook(std::function<void(const char* operation)> hook);
// Closes the databases of this process (open handles then refer to keys
// that are looked up anew on their next use) and drops its loaded hive files
// without writing them back, as the end of the process would.
void close_all();

}  // namespace registry_store

}  // namespace platform
