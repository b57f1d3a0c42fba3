// The system conversion over the record the locating steps fill: the
// located system taken from it (its volumes, boot configuration, boot entry
// and disks), and the facts written back into it afterwards.
#pragma once
#include "common/conversion/conversion_context.hpp"
#include "common/conversion/system_conversion.hpp"

namespace convert {

inline constexpr std::uint16_t mbr_style = 1, gpt_style = 2;

// The located system of the record. Releasing the disks drops the record's
// mounts and takes the boot disk (and a separate system disk) offline.
located_system located_from(conversion::conversion_context& context);
// The boot-record repairs of the record's boot disk: on an MBR disk the
// partition records and then the boot volume's boot-sector geometry, and
// the signature the boot entry names (when it names one that differs); on
// a GPT disk outside Windows PE the head saved when the system was located.
located_system::disk_steps boot_record_repairs(conversion::conversion_context& context);
// convert_system on the record: the record's boot store editor is released
// with the conversion's, and the computer name, the pending update and the
// version facts are written back. The boot-record repairs are the record's
// own unless the caller gives hooks of its own.
bool convert_system(conversion::conversion_context& context, const conversion_options& options,
                    const located_system::disk_steps& repairs = {});

}  // namespace convert
