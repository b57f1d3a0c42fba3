// The scanner preference class of root\Microsoft\Windows\Defender:
// MSFT_MpPreference, whose static method Add puts processes and paths on the
// machine's exclusion lists and whose one instance shows the lists. The
// lists live in the machine root ("defender/exclusions", one entry a line:
// the list's name, a tab, the escaped text), so a second process sees what
// an earlier one added. Adding an entry already listed changes nothing.
//
// Fake remote hosts have no such class.
#pragma once
#include <string>
#include <vector>

namespace platform::wmi {

class repository;

void install_defender_classes(repository& repo, bool providers);

// The machine's exclusion lists (tests): "ExclusionProcess" or "ExclusionPath".
std::vector<std::wstring> defender_exclusions(const std::wstring& list);

}  // namespace platform::wmi
