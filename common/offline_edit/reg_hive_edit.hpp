// Editing the registry of an offline Windows installation (or an offline
// boot store) with code written for the live registry: the hive files found
// in one folder are loaded under temporary keys of HKEY_LOCAL_MACHINE
// (_system00000000, _software00000001, ...) and key paths that name a hive
// the usual way (SYSTEM\CurrentControlSet\Services\...) are mapped into them.
//
// Only the offline hives are reachable through this editor: a path under a
// predefined root that maps into none of its loaded hives (another root,
// a bare HKEY_LOCAL_MACHINE path such as HARDWARE\..., or a hive's name
// alone) is refused with ERROR_ACCESS_DENIED and logged, so that registry
// text meant for the offline system never lands in this machine's own
// registry. Keys opened through the editor are relative handles and pass.
#pragma once
#include <map>
#include <memory>
#include <set>
#include <string>

#include "tessel/common/exception.hpp"
#include "tessel/windows/registry.hpp"

namespace offline_edit {

using platform::DWORD;
using platform::HKEY;
using platform::LSTATUS;
using platform::REGSAM;

class reg_hive_edit : public virtual tessel::windows::reg_native_edit {
 public:
  struct exception : virtual tessel::exception_base {};

  // One hive file loaded under a temporary key of HKEY_LOCAL_MACHINE.
  class hive_file {
   public:
    // Loads the file under the first free name "_<hive name><n, 8 digits>",
    // choosing and loading under the machine-wide mutex "hive_file".
    static std::shared_ptr<hive_file> load_key(const std::wstring& hive_name, const std::wstring& file);
    ~hive_file();
    hive_file(const hive_file&) = delete;
    hive_file& operator=(const hive_file&) = delete;

    // Flushes, closes and unloads the hive. An unload that fails is logged,
    // close_handles runs (it closes the keys still open in the hive) and the
    // unload is tried once more. Later calls do nothing.
    LSTATUS release(const std::function<void()>& close_handles = {});

    const std::wstring key_name;
    const std::wstring hive_name;

   private:
    hive_file(std::wstring key_name, std::wstring hive_name, HKEY key);
    HKEY key;
    bool released = false;
  };

  explicit reg_hive_edit(const std::wstring& folder);
  ~reg_hive_edit() override;

  // The path to use with root in place of path: a path under
  // HKEY_LOCAL_MACHINE whose first component names a loaded hive ("system",
  // ..., or its temporary key) goes into it, CurrentControlSet of the system
  // hive becoming the offline system's control set. Throws `exception` for a
  // hive of the table that is not loaded. False (logged) for a path under a
  // predefined root that reaches no loaded hive; paths below other keys
  // pass unchanged.
  bool map_offline_key_path(HKEY root, const wchar_t* path, std::wstring& mapped) const;

  const std::wstring& current_control_set() const { return _current_control_set; }
  // The temporary key that holds a hive ("system", ...); empty when not loaded.
  std::wstring hive_key_name(const std::wstring& hive_name) const;

  LSTATUS close_key(HKEY key) override;
  LSTATUS delete_key_ex(HKEY key, const wchar_t* subkey, REGSAM access, DWORD reserved) override;
  LSTATUS delete_key(HKEY key, const wchar_t* subkey) override;
  LSTATUS create_key(HKEY key, const wchar_t* subkey, DWORD reserved, const wchar_t* class_name, DWORD options,
                     REGSAM access, const platform::SECURITY_ATTRIBUTES* security, HKEY* result,
                     DWORD* disposition) override;
  LSTATUS open_key(HKEY key, const wchar_t* subkey, DWORD options, REGSAM access, HKEY* result) override;
  LSTATUS delete_tree(HKEY key, const wchar_t* subkey) override;

 private:
  void release_hives();
  void close_own_handles();

  std::map<std::wstring, std::shared_ptr<hive_file>> _hives;
  std::wstring _current_control_set;
  std::set<HKEY> _open;
};

}  // namespace offline_edit
