// The files embedded in the agent executable, by type name and number
// ("BINARIES" 102: the normal-mode post-configuration script; 103: the
// safe-mode one).
#pragma once
#include <string>
#include <string_view>

namespace agent {

// The resource's bytes; empty when the program has none of that type and id.
std::string_view find_resource(const std::wstring& type, int id);

}  // namespace agent
