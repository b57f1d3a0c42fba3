// What an offline Windows is, read from its files: the kernel's machine
// type, the version, edition and product options, the computer name and
// whether an update waits for a restart. The record keeps the editor over
// the offline hives of System32\config: while it (or a copy of its
// reference) lives, the hives stay loaded for the later conversion steps.
//
// The windows directory may be a native path or a path on a volume of the
// disk table (a drive or a volume name); files are read through the file
// layer.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "common/conversion/conversion_kind.hpp"
#include "common/offline_edit/reg_edit_ex.hpp"
#include "common/offline_edit/reg_hive_edit.hpp"
#include "tessel/common/exception.hpp"
#include "tessel/windows/environment.hpp"

namespace convert {

struct exception : virtual tessel::exception_base {};

struct offline_os_info {
  std::uint32_t pe_machine = 0;
  std::uint32_t major_version = 0;
  std::uint32_t minor_version = 0;
  std::int32_t product_type = 0;  // 1 workstation, 2 domain controller, 3 server
  std::uint32_t suite_mask = 0;
  std::wstring product_name;
  std::wstring windows_directory;
  std::wstring current_version;
  std::wstring architecture;
  std::wstring system_root;
  std::wstring hal_hardware_id;
  std::wstring computer_name;
  std::wstring tcpip_domain;
  std::wstring time_zone;
  std::wstring registered_owner;
  std::wstring registered_organization;
  std::wstring primary_domain;
  std::wstring csd_version;
  std::wstring csd_build_number;
  std::int32_t file_print_concurrent_limit = 0;
  std::int32_t file_print_mode = 0;
  bool update_pending = false;
  bool evaluation = false;
  std::shared_ptr<offline_edit::reg_hive_edit> hive_editor;

  // "2k12r2\AMD64", "w7\X86", "AMD64", ... (version tag, then architecture).
  std::wstring driver_subpath() const;
  bool is_domain_controller() const { return product_type == 2; }
  bool is_x64() const { return pe_machine == 0x8664; }
  // The facts as version records (platform NT, no build number).
  tessel::windows::operating_system to_operating_system() const;
};

// The facts of the Windows in the folder. Throws convert::exception (not a
// PE kernel, an Itanium kernel, the version or product options key
// missing), the version reader's exception (kernel without version
// information) or the hive editor's.
offline_os_info get_offline_os_info(const std::wstring& windows_directory);
// Loads the hives of the Windows folder's System32\config that the
// conversion edits, each walked whole as it loads, and unloads them
// unchanged: false, the hive that failed named in the log, for a damaged or
// unreadable one, before the conversion changes anything.
bool check_offline_hives(const std::wstring& windows_directory);

// The machine field of a PE image into info.pe_machine: 0, 87 for an empty
// path or a file that is not a PE image (a header offset outside the file
// included), else the error of reading the file.
std::uint32_t get_pe_machine_type(const std::wstring& path, offline_os_info& info);

// The text split at line feeds, applied line by line.
platform::LSTATUS apply_registry_text(offline_edit::reg_edit_ex& editor, const std::wstring& text);
// The whole file (native or volume path); empty when it cannot be read.
std::string read_file_bytes(const std::wstring& path);

// The NUL-terminated UTF-16 text at offset of a registry value's bytes;
// empty when the offset lies outside the data, cut at the data's end.
std::wstring utf16_text_at(const tessel::bytes& data, std::size_t offset);

// A path below a native or volume folder.
std::wstring join_path(const std::wstring& folder, const std::wstring& relative);

}  // namespace convert
