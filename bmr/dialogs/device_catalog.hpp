// What the Devices Management and Properties dialogs read and do on the
// machine: its setup classes, its present devices, the driver of a device
// and driver-package installation. The dialogs see only this, so that a test
// gives them a fixture machine.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessel/windows/devices/hardware_device.hpp"

namespace bmr {

struct device_class_entry {
  std::wstring name;
  std::wstring description;
  std::wstring guid;  // "{...}"
};

// The driver rows of the Properties dialog.
struct device_driver_entry {
  std::wstring original_inf_name;
  std::wstring original_catalog_name;
  std::wstring driver_version;
  std::wstring driver_date;
  std::wstring matching_device_id;
  std::vector<std::wstring> file_targets;
};

class device_catalog {
 public:
  virtual ~device_catalog() = default;
  virtual std::wstring computer_name() = 0;
  // Setup classes in the system's order.
  virtual std::vector<device_class_entry> classes() = 0;
  // Present devices of every class.
  virtual std::vector<tessel::windows::hardware_device_ptr> devices() = 0;
  // The driver of a device; nullopt when it cannot be described.
  virtual std::optional<device_driver_entry> driver(const std::wstring& device_instance_id) = 0;
  // Installs a driver package for the present devices it matches; the
  // installer's result (0 success).
  virtual std::uint32_t install_package(const std::wstring& inf_path, std::uint32_t flags) = 0;
  // The text of an installer result; empty when the table has none.
  virtual std::wstring install_error_text(std::uint32_t result) = 0;
  // Whether the class image list could be obtained.
  virtual bool has_class_images() { return true; }
};

// Flags of the installation the dialog asks: silent, forced, only if a
// device is present, legacy mode.
constexpr std::uint32_t DRIVER_PACKAGE_SILENT = 0x2;
constexpr std::uint32_t DRIVER_PACKAGE_FORCE = 0x4;
constexpr std::uint32_t DRIVER_PACKAGE_ONLY_IF_DEVICE_PRESENT = 0x8;
constexpr std::uint32_t DRIVER_PACKAGE_LEGACY_MODE = 0x10;

}  // namespace bmr
