// Platform driver injections: the paravirtual (virtio) storage drivers for
// OpenStack, Aliyun and QEMU targets, and the Xen, AWS, Hyper-V and VMware
// preparations, each ending with the boot agent staged in the image.
// Driver packages are folders below the drivers path: "virtio-win", "Xen",
// "AWS", "HyperV" and "VMWare".
#pragma once
#include <string>
#include <vector>

#include "common/conversion/driver_injection.hpp"

namespace convert {

// The registry text lines of the shared IDE boot preparation, built once.
const std::vector<std::wstring>& ide_boot_reg_lines();
const std::vector<std::wstring>& virtio_start_reg_lines();

bool inject_virtio_drivers(located_system& system, offline_os_info& os, const std::wstring& drivers_path,
                           const std::wstring& agent_source, const std::string& agent_settings, bool remove_before,
                           bool disable_dism, bool aliyun);
bool inject_xen_drivers(located_system& system, offline_os_info& os, const std::wstring& drivers_path,
                        const std::wstring& agent_source, const std::string& agent_settings);
bool inject_aws_drivers(located_system& system, offline_os_info& os, const std::wstring& drivers_path,
                        const std::wstring& agent_source, const std::string& agent_settings);
bool inject_hyperv_drivers(located_system& system, offline_os_info& os, const std::wstring& drivers_path,
                           const std::wstring& agent_source, const std::string& agent_settings);
bool inject_vmware_drivers(located_system& system, offline_os_info& os, const std::wstring& drivers_path,
                           const std::wstring& agent_source, const std::vector<scsi_adapter>& adapters,
                           const std::string& agent_settings);
bool inject_qemu_drivers(located_system& system, offline_os_info& os, const std::wstring& drivers_path,
                         const std::wstring& agent_source, const std::string& agent_settings, bool remove_before,
                         bool disable_dism);

}  // namespace convert
