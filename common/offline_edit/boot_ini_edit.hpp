// Boot switches of the default entry of a boot.ini file (systems that start
// without a boot store): safe mode on and off, kernel debugging on COM1.
// Each operation reads and writes the file afresh; a read-only boot.ini is
// made writable for the write and gets its attributes back afterwards.
#pragma once
#include <string>

namespace offline_edit {

class boot_ini_edit {
 public:
  explicit boot_ini_edit(std::wstring path) : path(std::move(path)) {}
  virtual ~boot_ini_edit() = default;

  // Removes the safe-mode switches; with enable, appends those of safe mode
  // with networking, or of directory-services repair. True when the entry
  // was written back; false for a missing file, default entry or entry
  // line, an entry too long to read whole, or a failed write.
  bool set_safe_mode(bool enable, bool dsrepair);
  // Appends the COM1 kernel-debugging switches once.
  bool set_debug_settings();

 private:
  template <class Change>
  bool edit_default_entry(Change change);

  std::wstring path;
};

bool set_boot_ini_safe_mode(const std::wstring& path, bool enable, bool dsrepair);
// Safe mode on, as the conversion asks for it.
bool set_boot_ini_safe_mode(const std::wstring& path, bool dsrepair);
bool set_boot_ini_debug(const std::wstring& path);

}  // namespace offline_edit
