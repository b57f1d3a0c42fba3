// The system conversion over the record the locating steps fill: the
// located system taken from it (its volumes, boot configuration, boot entry
// and disks), and the facts written back into it afterwards.
#pragma once
#include "common/conversion/conversion_context.hpp"
#include "common/conversion/system_conversion.hpp"

namespace convert {

// The located system of the record. Releasing the disks drops the record's
// mounts and takes the boot disk (and a separate system disk) offline;
// repairs of the disk's identity and geometry are the caller's hooks.
located_system located_from(conversion::conversion_context& context);
// convert_system on the record: the record's boot store editor is released
// with the conversion's, and the computer name, the pending update and the
// version facts are written back.
bool convert_system(conversion::conversion_context& context, const conversion_options& options,
                    const located_system::disk_steps& repairs = {});

}  // namespace convert
