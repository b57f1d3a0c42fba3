// Registry edits of an offline Windows made by the conversion, through the
// hive editor of its facts: the restore marks of a domain controller, the
// machine password switch, the reliability stamp, the start types of
// services, the boot agent's service, and the backup copies of keys that
// the boot agent restores later.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/conversion/offline_os_info.hpp"

namespace convert {

// A domain controller's directory and SYSVOL are marked as restored from a
// backup (authoritative or not).
void set_dc_restore_flags(const offline_os_info& facts, bool authoritative);
// A machine that is no domain controller stops changing its machine password.
void disable_machine_password_change(const offline_os_info& facts);
void remove_last_alive_stamp(const offline_os_info& facts);
// Start values of the listed services that have a key in the image.
void set_service_start_types(const offline_os_info& facts, const std::map<std::wstring, std::uint32_t>& services);
// An automatic own-process service of the local system account that also
// runs in safe mode with networking; true when both keys could be opened.
bool add_service(const offline_os_info& facts, const std::wstring& name, const std::wstring& display_name,
                 const std::wstring& image_path);
// Copies the values of the key and of its subkeys to depth levels into the
// target key: every value keeps its type and bytes and replaces one of the
// same name, so a second copy gives the same backup. True when every
// source and target key opened.
bool copy_registry_key(tessel::windows::reg_edit_base& editor, platform::HKEY root, const std::wstring& source,
                       const std::wstring& target, int depth);

// The image's driver packages (the names of Windows\inf\oem*.inf) as they
// were before this conversion changed the system, kept with the key
// backups (a value of the Services backup, which the boot agent removes
// with it): a rerun over a system that an earlier run had begun to change
// decides what to inject as that run did. recorded_driver_packages gives
// those of the list that were there before, the whole list when no record
// was kept.
void record_driver_packages(const offline_os_info& facts);
std::vector<std::wstring> recorded_driver_packages(const offline_os_info& facts, const std::vector<std::wstring>& found);

}  // namespace convert
