// The Hyper-V role of this machine through its WMI provider: virtual
// machines and switches, a machine's detail (settings, disks, adapters and
// their switches), its state changes, shutdown and removal, and the
// definition of a new machine over existing virtual disk files.
//
// Every method call is examined: a call succeeds when it answers 0, or 4096
// and its job completes; the state changes, shutdown and removal then answer
// false for what the host refused, and a definition that a host refuses
// ends with an error line and an empty result (what was defined so far
// stays on the host). Each network adapter of a definition is connected to
// its own switch_path; one without a switch path gets no connection.
//
// Callers make a fresh object with hyperv::get for each piece of work (COM
// initialised on the thread); an object is used by one thread at a time.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/com_base.hpp"
#include "tessel/windows/wmi.hpp"

namespace disk {

class hyperv : public tessel::windows::wmi_services {
 public:
  struct virtual_switch {
    std::wstring path;
    std::wstring name;
    std::wstring element_name;
  };

  struct virtual_hard_disk {
    std::wstring address_on_parent;
    std::wstring path;
    platform::GUID identifier{};
    std::uint64_t virtual_size = 0;
  };

  struct network_adapter {
    std::wstring instance_id;
    std::wstring element_name;
    std::wstring mac_address;  // "aa:bb:cc:dd:ee:ff"
    bool static_mac_address = false;
    std::vector<std::wstring> connection;
    std::wstring switch_path;  // a definition's switch; empty for none
    std::wstring switch_name;
    std::wstring switch_element_name;
  };

  struct virtual_machine {
    std::uint32_t memory = 0;  // MiB
    std::uint32_t processors = 0;
    bool secure_boot = false;
    std::wstring element_name;
    std::wstring name;
    std::wstring configuration_data_root;
    std::wstring generation;  // "1" or "2"
    std::uint32_t enabled_state = 0;
    std::vector<std::uint16_t> operational_status;
    // By the ElementName of the controller the disks hang on.
    std::map<std::wstring, std::vector<std::shared_ptr<virtual_hard_disk>>> disks;
    std::vector<std::shared_ptr<network_adapter>> network_adapters;
  };

  struct virtual_machine_config_spec {
    virtual ~virtual_machine_config_spec() = default;
    std::uint32_t memory = 128;  // MiB; 0 keeps the template's
    std::uint32_t processors = 1;  // 0 keeps the template's
    std::wstring name;
    std::wstring configuration_data_root;
    std::wstring notes;
    int generation = 2;  // 1, or anything else for generation 2
    std::vector<network_adapter> network_adapters;
    std::vector<std::wstring> disks;  // the boot disk first
    bool dvd = false;
  };

  // Connected to the local Hyper-V namespace; empty when that fails.
  static std::shared_ptr<hyperv> get();

  std::map<std::wstring, std::wstring> get_virtual_machines();
  std::vector<std::shared_ptr<virtual_switch>> get_virtual_switches();
  std::shared_ptr<virtual_machine> get_virtual_machine(const std::wstring& name);
  std::shared_ptr<virtual_machine> get_virtual_machine_detail(tessel::windows::wmi_object& system);
  // True when a machine of that Name exists and accepted the change.
  bool request_state_change(const std::wstring& name, std::uint16_t state);
  bool start_virtual_machine(const std::wstring& name) { return request_state_change(name, 2); }
  bool power_off_virtual_machine(const std::wstring& name) { return request_state_change(name, 3); }
  bool shutdown_virtual_machine(const std::wstring& name);
  bool remove_virtual_machine(const std::wstring& name);
  std::shared_ptr<virtual_machine> create_virtual_machine(const virtual_machine_config_spec& machine);

  // An editable copy of the host's default settings of a resource kind; an
  // empty object when the host offers none.
  tessel::windows::wmi_object get_default_allocation_settings(int type, const std::wstring& subtype);
  static std::vector<std::wstring> new_virtual_system_identifiers();

 private:
  // Runs a method and waits for its job; true for success.
  bool run(tessel::windows::wmi_object& target, const std::wstring& method, tessel::windows::wmi_object& in,
           tessel::windows::wmi_object& out);
  std::shared_ptr<virtual_machine> define(const virtual_machine_config_spec& machine);
};

}  // namespace disk
