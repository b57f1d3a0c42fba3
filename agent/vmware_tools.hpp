// VMware Tools installed from the tools disc on a VMware virtual machine,
// and the disc ejected so that the next start does not install again.
#pragma once
#include <string>

#include "tessel/windows/environment.hpp"

namespace agent {

// 0 when nothing was installed, else the installer's exit code (3010: a
// restart is needed).
int install_vmware_tools(const tessel::windows::operating_system& system);
// Locks, dismounts and ejects the medium of "D:"; true when all three worked.
bool eject_cdrom(const std::wstring& drive);

}  // namespace agent
