// The devices of a machine as the setup interfaces show them, and driver
// installation for them. Nothing here logs or throws: failures are results
// and the thread's last error.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessel::windows {

struct hardware_device {
  std::wstring device_instance_id;
  std::wstring class_name;
  std::wstring class_guid;
  std::wstring description;
  std::wstring parent_instance_id;
  std::wstring manufacturer;
  std::wstring enumerator_name;
  std::wstring physical_device_object_name;
  std::wstring device_type;  // the device type number in decimal; empty when none
  std::wstring location_path;
  std::wstring location_information;
  std::uint32_t ui_number = 0xFFFFFFFF;
  std::wstring driver_key;
  std::wstring inf_path;
  std::wstring service_name;
  std::vector<std::wstring> hardware_ids;
  std::vector<std::wstring> compatible_ids;
  std::vector<std::wstring> children;
  std::uint32_t status = 0;
  std::uint32_t problem_number = 0;
  hardware_device() = default;
};

using hardware_device_ptr = std::shared_ptr<hardware_device>;

// Present devices of a setup class ("DiskDrive", "SCSIAdapter"; empty: all
// classes). An empty machine name is this machine. The last error is that of
// the first call that failed, 0 when none did.
std::vector<hardware_device_ptr> get_devices(const std::wstring& machine, const std::wstring& class_name);
// Removes the device; sets restart_needed when the machine asks for a restart.
bool remove_device(const std::wstring& machine, const std::wstring& device_instance_id, bool& restart_needed);
// The device path of the device's storage-port interface; empty when none.
std::wstring get_device_interface_path(const std::wstring& machine, const std::wstring& device_instance_id);
// Installs the INF's driver on every present device with the hardware id
// (this machine only; the update module is loaded from the system folder).
bool update_driver(const std::wstring& machine, const std::wstring& inf_path, const std::wstring& hardware_id);
// Registers a root-enumerated device of the INF's class with the hardware id
// and installs its driver; a device whose driver cannot be installed is
// removed again.
bool install_root_device(std::wstring machine, std::wstring inf_path, std::wstring hardware_id);

// What get_devices is made of.
hardware_device_ptr get_device_info(const std::wstring& machine, const std::wstring& device_instance_id);
std::wstring get_device_registry_property(const std::wstring& machine, const std::wstring& device_instance_id,
                                          std::uint32_t property);
std::vector<std::wstring> get_device_registry_multi_property(const std::wstring& machine,
                                                             const std::wstring& device_instance_id,
                                                             std::uint32_t property);
std::wstring get_device_name(const std::wstring& machine, const std::wstring& device_instance_id);

}  // namespace tessel::windows
