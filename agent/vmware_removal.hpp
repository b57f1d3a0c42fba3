// VMware Tools on a system recovered away from VMware: uninstalled with
// Windows Installer, what that leaves removed by force (services, installer
// and uninstall keys, folders), and a visible uninstallation scheduled for
// the next logon. The marker "dont_remove_vmware" turns it off.
#pragma once
#include <string>

namespace agent {

// The lower-cased Manufacturer of the first Win32_ComputerSystem.
std::wstring machine_manufacturer();

void remove_vmware_tools();
void force_uninstall_vmware_tools(const std::wstring& install_location);

}  // namespace agent
