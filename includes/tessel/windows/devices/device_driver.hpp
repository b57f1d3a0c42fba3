// The device setup classes of a machine and the driver that serves a
// device: its driver key's values, its INF file and install section, the
// INF's catalog and signer, and the files the driver installs (as the
// setup file queue would list them; nothing is copied). An empty machine
// name is this machine. Nothing here throws; failures are results, the
// thread's last error and error lines in the trace log.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessel::windows {

struct device_class {
  std::wstring name;
  std::wstring description;
  std::wstring guid;  // "{...}"
};
using device_class_ptr = std::shared_ptr<device_class>;

struct driver_file {
  std::wstring target;
  std::wstring source;
  std::uint32_t win32_error = 0;
  std::uint32_t flags = 0;
};

struct driver_info {
  std::wstring driver;
  std::wstring inf_path;
  std::wstring original_catalog_name;
  std::wstring original_inf_name;
  std::wstring inf_file;
  std::wstring inf_section;
  std::wstring driver_version;
  std::wstring driver_date;
  std::wstring service;
  std::wstring matching_device_id;
  std::wstring signer_catalog;
  std::wstring digital_signer;
  std::wstring signer_version;
  std::vector<std::shared_ptr<driver_file>> files;
};
using driver_info_ptr = std::shared_ptr<driver_info>;

// The setup classes in the system's order; a class without a name or a
// description is left out. The last error is ERROR_SUCCESS after a whole
// listing, else the setup interface's error (and the list is empty).
std::vector<device_class_ptr> get_device_classes(const std::wstring& machine);

// The driver of a device by its instance id; null (last error set) when the
// device cannot be opened.
driver_info_ptr get_device_driver(const std::wstring& machine, const std::wstring& device_instance_id);

// Fills inf_file and inf_section from the device's current driver and, on
// this machine only, the files its install section would copy. False after
// an error line when the driver cannot be found or described (on another
// machine always false, with inf_file and inf_section filled).
bool DumpDeviceDriverFiles(const std::wstring& machine, const std::wstring& device_instance_id, driver_info& info);

// The device classes whose devices do not count (and are not shown) when
// their class name or enumerator name is one of the texts, any case:
// software network adapters, root-enumerated controllers and the like.
struct device_exclusion {
  const wchar_t* device_class;
  std::vector<const wchar_t*> names;
};
const std::vector<device_exclusion>& device_exclusions();
// Whether a device of the class is excluded by its class or enumerator name.
bool is_excluded_device(const std::wstring& device_class, const std::wstring& class_name,
                        const std::wstring& enumerator_name);

}  // namespace tessel::windows
