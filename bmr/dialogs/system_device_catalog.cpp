#include "bmr/dialogs/system_device_catalog.hpp"

#include "common/drivers/driver_install_errors.hpp"
#include "platform/setupapi/difx.hpp"
#include "tessel/windows/devices/device_driver.hpp"
#include "tessel/windows/environment.hpp"

namespace bmr {

std::wstring system_device_catalog::computer_name() { return tessel::windows::get_computer_name(); }

std::vector<device_class_entry> system_device_catalog::classes() {
  std::vector<device_class_entry> out;
  for (const auto& c : tessel::windows::get_device_classes(L"")) out.push_back({c->name, c->description, c->guid});
  return out;
}

std::vector<tessel::windows::hardware_device_ptr> system_device_catalog::devices() {
  return tessel::windows::get_devices(L"", L"");
}

std::optional<device_driver_entry> system_device_catalog::driver(const std::wstring& device_instance_id) {
  auto info = tessel::windows::get_device_driver(L"", device_instance_id);
  if (!info) return std::nullopt;
  device_driver_entry e{info->original_inf_name, info->original_catalog_name, info->driver_version, info->driver_date,
                        info->matching_device_id, {}};
  for (const auto& f : info->files) e.file_targets.push_back(f->target);
  return e;
}

std::uint32_t system_device_catalog::install_package(const std::wstring& inf_path, std::uint32_t flags) {
  platform::BOOL reboot = 0;
  return platform::difx::DriverPackageInstallW(inf_path.c_str(), flags, nullptr, &reboot);
}

std::wstring system_device_catalog::install_error_text(std::uint32_t result) {
  return drivers::driver_install_error_text(result);
}

}  // namespace bmr
