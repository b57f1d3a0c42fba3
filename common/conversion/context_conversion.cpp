#include "common/conversion/context_conversion.hpp"

namespace convert {

located_system located_from(conversion::conversion_context& context) {
  located_system s;
  s.system_volume_path = context.system_volume_path;
  s.boot_volume_path = context.boot_volume_path;
  s.boot_config_path = context.boot_config_path;
  s.uses_boot_ini = context.uses_boot_ini;
  s.bcd = context.bcd;
  s.boot_entry = context.entry;
  if (context.boot_disk) s.boot_disk = context.boot_disk->number();
  if (context.system_disk) s.system_disk = context.system_disk->number();
  s.steps.release_disks = [&context] {
    context.boot_volume.reset();
    context.system_volume.reset();
    if (context.boot_disk) context.boot_disk->offline();
    if (context.system_disk) context.system_disk->offline();
  };
  return s;
}

bool convert_system(conversion::conversion_context& context, const conversion_options& options,
                    const located_system::disk_steps& repairs) {
  located_system s = located_from(context);
  s.steps.repair_geometry = repairs.repair_geometry;
  s.steps.repair_disk_identity = repairs.repair_disk_identity;
  if (repairs.release_disks) {
    auto own = s.steps.release_disks;
    s.steps.release_disks = [own, extra = repairs.release_disks] {
      extra();
      own();
    };
  }
  context.bcd.reset();  // the conversion holds the only reference from here
  const bool result = convert_system(s, options);
  context.computer_name = s.computer_name;
  context.update_pending = s.update_pending;
  if (s.os) context.os = *s.os;
  return result;
}

}  // namespace convert
