// The device setup classes of this machine (SetupDiBuildClassInfoListEx,
// SetupDiClassNameFromGuidEx, SetupDiGetClassDescriptionEx): the standard
// classes of Windows, then those of "<machine root>/setupapi/classes", one
// per line: the class GUID in braces, a tab, the name, a tab, the
// description (empty: the class has none). A line that names a standard
// class's GUID replaces its name and description. Only the local machine is
// reachable (ERROR_INVALID_MACHINENAME otherwise).
#pragma once
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace platform::devices {

struct setup_class {
  std::wstring guid;  // "{4d36e967-e325-11ce-bfc1-08002be10318}"
  std::wstring name;
  std::wstring description;
};

DWORD list_setup_classes(const std::wstring& machine, std::vector<setup_class>& classes);

}  // namespace platform::devices
