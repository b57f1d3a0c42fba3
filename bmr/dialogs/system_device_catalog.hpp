// The device catalog of this machine: present devices from the setup
// interfaces, packages installed by the driver package installer, its
// results' texts from the one shared table.
#pragma once
#include "bmr/dialogs/device_catalog.hpp"

namespace bmr {

class system_device_catalog : public device_catalog {
 public:
  std::wstring computer_name() override;
  std::vector<device_class_entry> classes() override;
  std::vector<tessel::windows::hardware_device_ptr> devices() override;
  std::optional<device_driver_entry> driver(const std::wstring& device_instance_id) override;
  std::uint32_t install_package(const std::wstring& inf_path, std::uint32_t flags) override;
  std::wstring install_error_text(std::uint32_t result) override;
};

}  // namespace bmr
