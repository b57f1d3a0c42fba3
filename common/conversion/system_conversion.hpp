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
#include "common/conversion/offline_os_info.hpp"

namespace convert {

// True when every step that decides the result succeeded. The program's
// folder holds the agent folders ("x64", "x86", "w2k3_x64", "w2k3_x86") and
// the optional "jobs\jobs.hive".
bool convert_system(located_system& system, const conversion_options& options);

// The registry work of the conversion on the facts' hives, in its order:
// the journal filter (when its driver is missing), the restore marks,
// password switch, reliability stamp and service start types, the identity
// values, the agent's service with the key backups (none of the mounted
// devices for a template image), pending renames, the Xen filters and
// jobs.hive. False when the agent's service or a backup failed.
bool registry_steps(const offline_os_info& facts, const conversion_options& options, bool normal_boot,
                    bool locate_device);

}  // namespace convert
