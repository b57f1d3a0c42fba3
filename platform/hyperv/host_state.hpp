// The state of this machine's Hyper-V role, kept under the machine root:
//
//   hyperv/                  the role is installed while the folder exists
//   hyperv/switches          one virtual switch a line: "<Name>=<ElementName>"
//   hyperv/settings          "name=value" lines of the stand-in itself:
//                            MethodJobs=completed  the methods answer 4096
//                                                  with a job that completes
//                            MethodJobs=failed     ... with a job that fails
//                                                  (the call changes nothing)
//   hyperv/machines/<Name>.vm  one virtual machine (below)
//
// A machine file holds "name=value" lines, values percent-escaped (%, line
// breaks): the machine's own values (Name, ElementName, EnabledState,
// VirtualSystemSubType, ConfigurationDataRoot, SecureBootEnabled, Notes,
// Processors, Memory) and, for each resource, a line "Resource=<device>"
// followed by "<device>.<property>=" lines (ResourceType, ResourceSubType,
// Parent, AddressOnParent, HostResource, Address, StaticMacAddress,
// ElementName, VirtualSystemIdentifiers; list properties repeat the line).
// A resource's InstanceID is "Microsoft:<machine>\<device>"; its Parent is
// the InstanceID of the resource it hangs on, a connection's HostResource
// the Name of its switch. Files are replaced whole (durable_file), under
// the lock file hyperv/.lock, so every process reads whole states.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::hyperv {

struct resource {
  std::wstring device;  // the part of the InstanceID after the backslash
  std::uint32_t type = 0;
  std::wstring subtype;
  std::wstring parent;  // InstanceID of the parent resource; empty for none
  std::wstring address_on_parent;
  std::vector<std::wstring> host_resource;
  std::wstring address;
  bool static_mac = false;
  std::wstring element_name;
  std::vector<std::wstring> identifiers;
};

struct machine {
  std::wstring name;  // GUID text, upper case, no braces
  std::wstring element_name;
  std::uint16_t enabled_state = 3;  // 2 running, 3 off
  std::wstring subtype;             // "Microsoft:Hyper-V:SubType:1" or ":2"
  std::wstring configuration_data_root;
  bool secure_boot = false;
  std::vector<std::wstring> notes;
  std::uint64_t processors = 1;
  std::uint64_t memory = 512;  // MiB
  std::vector<resource> resources;

  std::wstring instance_id(const std::wstring& device) const { return L"Microsoft:" + name + L"\\" + device; }
  resource* find(const std::wstring& instance_id);
  const resource* find(const std::wstring& instance_id) const;
};

struct virtual_switch {
  std::wstring name;
  std::wstring element_name;
};

// The folder hyperv/ under the machine root.
std::filesystem::path role_folder();
bool role_installed();

std::vector<virtual_switch> read_switches();
// Tests and the set-up of a machine: the switch list replaced whole.
bool write_switches(const std::vector<virtual_switch>& switches);

// "MethodJobs" of hyperv/settings: empty, "completed" or "failed".
std::wstring method_jobs();

// Every machine, in file-name order; a file that does not read is skipped.
std::vector<machine> read_machines();
std::optional<machine> read_machine(const std::wstring& name);
bool write_machine(const machine& m);
bool remove_machine(const std::wstring& name);

// The lock file every change of the state holds (platform::state_lock).
std::filesystem::path lock_file();

// A new upper-case GUID text without braces.
std::wstring new_name();

}  // namespace platform::hyperv
