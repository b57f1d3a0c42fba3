// The device tree of this machine as the setup and configuration-manager
// interfaces show it: device nodes with typed registry properties, parent
// and child links, status and problem codes, storage-port interfaces; and
// the driver-update module.
//
// State: <machine root>/setupapi/device_tree, one statement per line:
//   device <instance id>          starts a node (nodes keep file order)
//   parent <instance id>          its parent node
//   status <number> / problem <number>
//   absent                        the node is not present
//   interface <device path>       its storage-port interface
//   restart                       changing the node needs a restart
//   property <SPDRP> <type> <value>
// A property value is text for REG_SZ and REG_EXPAND_SZ, "|"-separated
// entries for REG_MULTI_SZ and a number for REG_DWORD. The disks of the
// disk table are nodes too (class DiskDrive) unless the file names them.
//
// Only the local machine is reachable: any other machine name gives
// ERROR_INVALID_MACHINENAME. Results are Win32 error numbers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace platform::devices {

constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;
constexpr DWORD ERROR_INVALID_MACHINENAME = 0xE0000220;
constexpr DWORD ERROR_INVALID_CLASS = 0xE0000209;
constexpr DWORD ERROR_NO_DRIVER_SELECTED = 0xE0000203;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;

enum : DWORD {
  SPDRP_DEVICEDESC = 0x00,
  SPDRP_HARDWAREID = 0x01,
  SPDRP_COMPATIBLEIDS = 0x02,
  SPDRP_SERVICE = 0x04,
  SPDRP_CLASS = 0x07,
  SPDRP_CLASSGUID = 0x08,
  SPDRP_DRIVER = 0x09,
  SPDRP_MFG = 0x0B,
  SPDRP_FRIENDLYNAME = 0x0C,
  SPDRP_LOCATION_INFORMATION = 0x0D,
  SPDRP_PHYSICAL_DEVICE_OBJECT_NAME = 0x0E,
  SPDRP_UI_NUMBER = 0x10,
  SPDRP_ENUMERATOR_NAME = 0x16,
  SPDRP_DEVTYPE = 0x19,
  SPDRP_LOCATION_PATHS = 0x23,
};
constexpr DWORD DN_DRIVER_LOADED = 0x2, DN_STARTED = 0x8, DN_HAS_PROBLEM = 0x400;
constexpr DWORD CM_PROB_FAILED_START = 10, CM_PROB_FAILED_INSTALL = 28;

// The GUIDs of a setup class name (any case), in tree order.
DWORD class_guids_from_name(const std::wstring& machine, const std::wstring& class_name,
                            std::vector<std::wstring>& guids);
// The present nodes of a class (empty GUID: of every class), in tree order.
DWORD present_devices(const std::wstring& machine, const std::wstring& class_guid, std::vector<std::wstring>& ids);
// Asks every present device of a device interface class to re-enumerate
// (SetupDiGetClassDevs with DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, then
// CM_Reenumerate_DevNode each): the disk interface class
// {53f56307-b6bf-11d0-94f2-00a0c91efb8b} has the disk drives; any other
// class gives ERROR_INVALID_CLASS. Each device asked is added, one
// instance id a line, to <machine root>/setupapi/reenumerated, which
// reenumerated_devices reads back.
DWORD reenumerate_interface_devices(const std::wstring& machine, const std::wstring& interface_class,
                                    std::vector<std::wstring>& ids);
std::vector<std::wstring> reenumerated_devices();
// One property with the short-buffer protocol: with a size below the data,
// ERROR_INSUFFICIENT_BUFFER with *type and *required set; ERROR_INVALID_DATA
// when the node has no such property; ERROR_NO_SUCH_DEVINST for no node.
DWORD get_device_property(const std::wstring& machine, const std::wstring& id, DWORD property, DWORD* type,
                          BYTE* buffer, DWORD size, DWORD* required);
DWORD get_device_status(const std::wstring& machine, const std::wstring& id, DWORD& status, DWORD& problem);
// ERROR_NO_SUCH_DEVINST when there is no parent (a root node).
DWORD get_parent(const std::wstring& machine, const std::wstring& id, std::wstring& parent);
// The direct children, first child then its siblings.
DWORD get_children(const std::wstring& machine, const std::wstring& id, std::vector<std::wstring>& children);
// Removing a device stops its driver's service when no other device uses it.
DWORD remove_device(const std::wstring& machine, const std::wstring& id, bool& restart);
// ERROR_NO_MORE_ITEMS when the node has no storage-port interface.
DWORD storage_port_interface(const std::wstring& machine, const std::wstring& id, std::wstring& path);
// The class of an INF file (Version "Class" and "ClassGuid").
DWORD inf_class(const std::wstring& inf_path, std::wstring& class_guid, std::wstring& class_name);
// Registers a new root-enumerated node ("ROOT\<CLASS>\NNNN") of the class
// with its hardware ids; the node has no driver yet (problem 28).
DWORD register_root_device(const std::wstring& class_name, const std::wstring& class_guid,
                           const std::vector<std::wstring>& hardware_ids, std::wstring& id);

// The driver-update module. Loading takes a full path only: the module is
// found in the system folder; a bare or other name gives ERROR_MOD_NOT_FOUND.
using update_driver_function = BOOL (*)(void* window, const wchar_t* hardware_id, const wchar_t* inf_path,
                                        DWORD flags, BOOL* restart);
void* load_library(const std::wstring& full_path);
void* get_proc_address(void* module, const char* name);
void free_library(void* module);

// Writes a whole tree (tests and set-up code).
struct device_node {
  std::wstring instance_id, parent;
  DWORD status = DN_DRIVER_LOADED | DN_STARTED, problem = 0;
  bool present = true, restart = false;
  std::wstring storage_port_interface;
  struct property {
    DWORD id, type;
    std::wstring text;
  };
  std::vector<property> properties;
};
bool save_device_tree(const std::vector<device_node>& nodes);
std::vector<device_node> load_device_tree();

}  // namespace platform::devices
