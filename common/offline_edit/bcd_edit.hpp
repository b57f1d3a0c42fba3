// Editing a boot configuration store so that a converted system starts on
// new hardware: safe mode, boot status policy, HAL detection, the boot and
// system devices, debugging, driver-disabled boot entries.
//
// `bcd_edit` edits the store through the WMI boot store provider (root\WMI
// BcdStore and BcdObject); its construction opens the store and throws
// `bcd_edit::exception` when that fails. `bcd_edit_cli` then runs bcdedit
// command lines on the store file and reads the default entry's path from
// the store loaded as a hive; its construction records the path only and
// never touches WMI.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tessel/common/exception.hpp"
#include "tessel/windows/wmi.hpp"

namespace offline_edit {

class bcd_edit {
 public:
  struct exception : virtual tessel::exception_base {};

  // The store file; empty: the running system's store.
  explicit bcd_edit(std::wstring store_file);
  virtual ~bcd_edit() = default;
  bcd_edit(const bcd_edit&) = delete;
  bcd_edit& operator=(const bcd_edit&) = delete;

  // True when the final status of the provider calls is 0.
  virtual bool set_safe_mode(bool enable, bool dsrepair);
  // policy: 0 display all failures, 1 ignore all, 2 ignore shutdown failures, 3 ignore boot failures.
  virtual bool set_boot_status_policy_option(bool set, int policy);
  virtual bool set_detect_hal_option(bool detect);
  // volume: "X:\" or "\\?\Volume{...}\"; on a virtual disk the default
  // entry's devices stay as they are. The volume's device is found before
  // anything changes: false, nothing changed, when it is not.
  virtual bool set_boot_system_device(std::wstring volume, bool on_virtual_disk);
  virtual bool set_debug_settings(bool kernel_debugging, bool boot_debugging);
  virtual bool add_driver_disabled_boot_entry(const std::wstring& description);
  virtual bool remove_driver_disabled_boot_entry(const std::wstring& description);

 protected:
  // For the bcdedit editor: records the path, opens nothing.
  struct without_provider {};
  bcd_edit(without_provider, std::wstring store_file) : _store_file(std::move(store_file)) {}

 private:
  tessel::windows::wmi_object _get_bcd_boot_manager();
  std::wstring _get_bcd_default_entry(tessel::windows::wmi_object& boot_manager);
  tessel::windows::wmi_object _get_bcd_default_boot_entry(tessel::windows::wmi_object& boot_manager);
  // Reads the boot manager's display order, lets change edit it, and
  // writes it back when change answers true.
  bool _edit_display_order(const wchar_t* function, const std::function<bool(std::vector<std::wstring>&)>& change);
  bool _add_to_display_order(const std::wstring& id);
  bool _remove_from_display_order(const std::wstring& id);
  bool _find_entry(const std::wstring& description, std::wstring& id);
  // GetElement of one element type on target: true with the element. The
  // _get_ form first asks the object for GetElement's in-parameters and
  // throws `exception` when it has none; _read_ goes straight to the call.
  bool _get_element(tessel::windows::wmi_object& target, std::int32_t type, tessel::windows::wmi_object& element,
                    platform::HRESULT& status);
  bool _read_element(tessel::windows::wmi_object& target, std::int32_t type, tessel::windows::wmi_object& element,
                     platform::HRESULT& status);
  // The boot manager's display order (0x24000001), by _get_element.
  bool _get_display_order(tessel::windows::wmi_object& boot_manager, std::vector<std::wstring>& ids,
                          platform::HRESULT& status);
  // One provider call on the object: in-parameters filled by fill, the
  // ReturnValue read; the status becomes the call's (0x80070780 for
  // in-parameters that cannot be had or a false ReturnValue).
  template <class Fill>
  bool call(tessel::windows::wmi_object& target, const wchar_t* method, Fill fill,
            tessel::windows::wmi_object* out, platform::HRESULT& status);

  tessel::windows::wmi_services _services;
  tessel::windows::wmi_object _store;

 protected:
  std::wstring _store_file;
};

class bcd_edit_cli : public bcd_edit {
 public:
  // The store file (named BCD); empty: the running system's store.
  explicit bcd_edit_cli(std::wstring store_file) : bcd_edit(without_provider{}, std::move(store_file)) {}

  // True when bcdedit exited with 0 (the last command run). A store path,
  // device name or entry path holding a quote or a control character is
  // refused (false, nothing run); so is a policy outside 0-3.
  bool set_safe_mode(bool enable, bool dsrepair) override;
  bool set_boot_status_policy_option(bool set, int policy) override;
  bool set_detect_hal_option(bool detect) override;
  bool set_boot_system_device(std::wstring volume, bool on_virtual_disk) override;
  bool set_debug_settings(bool kernel_debugging, bool boot_debugging) override;
  // Not served through bcdedit: false, nothing run.
  bool add_driver_disabled_boot_entry(const std::wstring& description) override;
  bool remove_driver_disabled_boot_entry(const std::wstring& description) override;

 private:
  bool run(std::vector<std::wstring> arguments);
  std::wstring _get_default_entry_path();
};

}  // namespace offline_edit
