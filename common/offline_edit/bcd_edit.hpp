// Editing a boot configuration store so that a converted system starts on
// new hardware: safe mode, boot status policy, HAL detection, the boot and
// system devices, debugging, driver-disabled boot entries.
//
// `bcd_edit` is the interface; the editor through the WMI boot store
// provider is not built yet (this machine's WMI has no such provider), so
// the conversion uses `bcd_edit_cli`, which runs bcdedit command lines on
// the store file and reads the default entry's path from the store loaded
// as a hive. Its construction records the path only.
#pragma once
#include <string>
#include <vector>

#include "tessel/common/exception.hpp"

namespace offline_edit {

class bcd_edit {
 public:
  struct exception : virtual tessel::exception_base {};

  virtual bool set_safe_mode(bool enable, bool dsrepair) = 0;
  // policy: 0 display all failures, 1 ignore all, 2 ignore shutdown failures, 3 ignore boot failures.
  virtual bool set_boot_status_policy_option(bool set, int policy) = 0;
  virtual bool set_detect_hal_option(bool detect) = 0;
  // volume: "X:\" or "\\?\Volume{...}\"; on a virtual disk the default
  // entry's devices stay as they are.
  virtual bool set_boot_system_device(std::wstring volume, bool on_virtual_disk) = 0;
  virtual bool set_debug_settings(bool kernel_debugging, bool boot_debugging) = 0;
  virtual bool add_driver_disabled_boot_entry(const std::wstring& description) = 0;
  virtual bool remove_driver_disabled_boot_entry(const std::wstring& description) = 0;
  virtual ~bcd_edit() = default;

 protected:
  bcd_edit() = default;
  bcd_edit(const bcd_edit&) = delete;
  bcd_edit& operator=(const bcd_edit&) = delete;
};

class bcd_edit_cli : public virtual bcd_edit {
 public:
  // The store file (named BCD); empty: the running system's store.
  explicit bcd_edit_cli(std::wstring store_file) : _store_file(std::move(store_file)) {}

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

  std::wstring _store_file;
};

}  // namespace offline_edit
