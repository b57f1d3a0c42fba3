// The Hyper-V management classes of this machine's repository, in
// "root\virtualization\v2" and "root\virtualization", over the role's state
// files (host_state.hpp). Both namespaces exist only while the role's folder
// does: without it a connection fails with WBEM_E_INVALID_NAMESPACE.
//
//   Msvm_ComputerSystem         the host (Name: its computer name) and each
//                               machine; RequestStateChange(RequestedState)
//                               takes 2 (running) and 3 (off)
//   Msvm_VirtualSystemSettingData, Msvm_ProcessorSettingData,
//   Msvm_MemorySettingData, Msvm_ResourceAllocationSettingData (controllers
//   and drives), Msvm_StorageAllocationSettingData (disk images),
//   Msvm_SyntheticEthernetPortSettingData, Msvm_EthernetPortAllocationSettingData
//                               a machine's settings and resources, linked by
//                               Msvm_SettingsDefineState and
//                               Msvm_VirtualSystemSettingDataComponent
//   Msvm_ShutdownComponent      only while its machine runs (Msvm_SystemDevice);
//                               InitiateShutdown(Force, Reason)
//   Msvm_VirtualEthernetSwitch  the switches file
//   Msvm_AllocationCapabilities, Msvm_SettingsDefineCapabilities
//                               the default settings of the six device kinds
//                               (ValueRange 0)
//   Msvm_VirtualSystemManagementService  DefineSystem, DestroySystem,
//                               AddResourceSettings, ModifyResourceSettings
//
// Settings objects reach the methods as their CIM DTD 2.0 text (an INSTANCE
// element as the text source writes it); other text is refused. A refused
// call answers non-zero (32773 invalid parameter, 32775 invalid state, 32770
// not supported) and changes nothing. AddResourceSettings checks what a host
// would: a drive's Parent is a controller of that machine with its location
// free, a disk image's Parent a drive of that machine without an image and
// its HostResource an existing VHD or VHDX file, a connection's Parent a port
// of that machine and its HostResource a switch. DestroySystem refuses a
// running machine and removes only the machine's own file: no disk file is
// ever written or deleted. Generation 1 machines get two IDE controllers at
// DefineSystem.
#pragma once
#include <cstdint>

namespace platform::wmi {
class repository;
}

namespace platform::hyperv {

// Return values of the methods.
enum method_return : std::uint32_t {
  completed = 0,
  job_started = 4096,
  failed = 32768,
  not_supported = 32770,
  invalid_parameter = 32773,
  invalid_state = 32775,
};

void install_hyperv_classes(wmi::repository& repo);

}  // namespace platform::hyperv
