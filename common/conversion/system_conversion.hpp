// The operating-system part of a Windows conversion done directly on the
// recovered disks: the facts of the offline system, the journal filter
// removed when its driver is missing, safe-mode boot, the registry edits
// and identity values for the boot agent, the agent's service and the key
// backups, pending renames, the Xen filters, an optional registry text,
// the platform's drivers with the staged agent and its settings, the
// post-script package, and the disk steps of the locating side.
#pragma once
#include "common/conversion/conversion_options.hpp"
#include "common/conversion/located_system.hpp"

namespace convert {

// True when every step that decides the result succeeded. The program's
// folder holds the agent folders ("x64", "x86", "w2k3_x64", "w2k3_x86") and
// the optional "jobs\jobs.hive".
bool convert_system(located_system& system, const conversion_options& options);

}  // namespace convert
