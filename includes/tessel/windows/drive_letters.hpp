// Free drive letters: the lowest letter that neither a local volume nor a
// network connection uses, chosen under the machine-wide mutex
// "find_next_available_drive" so that two choosers never take the same one.
#pragma once
#include <cstdint>
#include <string>

namespace tessel::windows {

// Bit n for the letter 'A' + n of each network connection's local name; 0
// when the connections cannot be listed.
std::uint32_t get_network_drive_letters();
// The root ("X:\") of the lowest free letter from C: to Z:; empty when all
// are used. Raises the mutex's exception when the mutex cannot be made.
std::wstring find_next_available_drive();

}  // namespace tessel::windows
