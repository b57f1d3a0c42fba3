#include "common/conversion/context_conversion.hpp"

#include "common/conversion/boot_records.hpp"
#include "tessel/windows/environment.hpp"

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

located_system::disk_steps boot_record_repairs(conversion::conversion_context& context) {
  located_system::disk_steps repairs;
  if (!context.boot_disk) return repairs;
  // Read while the disk is online: the identity repair runs after the disks
  // were released.
  const std::uint32_t number = context.boot_disk->number();
  const std::uint16_t style = context.boot_disk->partition_style();
  const std::uint32_t signature = style == mbr_style ? context.boot_disk->signature() : 0;
  repairs.repair_geometry = [&context, number, style](std::uint32_t tracks_per_cylinder,
                                                      std::uint32_t sectors_per_track) {
    if (style != mbr_style) return true;
    const conversion::disk_geometry geometry{tracks_per_cylinder, sectors_per_track};
    return conversion::update_mbr_partition_records(number, geometry, context.interrupted) &&
           conversion::update_boot_sector_geometry(context.boot_volume_path, geometry);
  };
  repairs.repair_disk_identity = [&context, number, style, signature] {
    const std::uint32_t wanted = context.entry.mbr_signature;
    if (style == mbr_style) {
      if (wanted == 0 || wanted == signature) return true;
      return conversion::update_mbr_signature(number, wanted, context.interrupted);
    }
    if (style == gpt_style && !tessel::windows::is_winpe()) return context.update_gpt_header();
    return true;
  };
  return repairs;
}

bool convert_system(conversion::conversion_context& context, const conversion_options& options,
                    const located_system::disk_steps& repairs) {
  located_system s = located_from(context);
  const located_system::disk_steps own = boot_record_repairs(context);
  s.steps.repair_geometry = repairs.repair_geometry ? repairs.repair_geometry : own.repair_geometry;
  s.steps.repair_disk_identity = repairs.repair_disk_identity ? repairs.repair_disk_identity : own.repair_disk_identity;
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
