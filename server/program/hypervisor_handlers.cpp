#include "server/program/hypervisor_handlers.hpp"

#include "common/disk/hyperv.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"

namespace server {

namespace quill = cloud::quill;
using disk::hyperv;
using namespace tessel;

namespace {

// COM for the call, then the role's connection; the fallback when the
// role is not there.
template <class T, class F>
T with_hyperv(T fallback, F&& step) {
  windows::com_init com;
  auto h = hyperv::get();
  if (!h) return fallback;
  return step(*h);
}

}  // namespace

void hyperv_operation_handler::hv_get_all_virtual_machine(std::map<std::string, std::string>& _return) {
  _return = with_hyperv(std::map<std::string, std::string>{}, [](hyperv& h) {
    std::map<std::string, std::string> out;
    for (const auto& [name, element] : h.get_virtual_machines()) out[to_utf8(name)] = to_utf8(element);
    return out;
  });
}

void hyperv_operation_handler::hv_get_network_switchs(std::map<std::string, std::string>& _return) {
  _return = with_hyperv(std::map<std::string, std::string>{}, [](hyperv& h) {
    std::map<std::string, std::string> out;
    for (const auto& s : h.get_virtual_switches()) out[to_utf8(s->element_name)] = to_utf8(s->name);
    return out;
  });
}

bool hyperv_operation_handler::hv_power_off_virtual_machine(const std::string& machine_id) {
  return with_hyperv(false, [&](hyperv& h) { return h.power_off_virtual_machine(from_utf8(machine_id)); });
}

bool hyperv_operation_handler::hv_shutdown_virtual_machine(const std::string& machine_id) {
  return with_hyperv(false, [&](hyperv& h) { return h.shutdown_virtual_machine(from_utf8(machine_id)); });
}

bool hyperv_operation_handler::hv_remove_virtual_machine(const std::string& machine_id) {
  return with_hyperv(false, [&](hyperv& h) { return h.remove_virtual_machine(from_utf8(machine_id)); });
}

void hyperv_operation_handler::hv_get_virtual_machine_detail(quill::machine& _return, const std::string& machine_id) {
  _return = with_hyperv(quill::machine{}, [&](hyperv& h) {
    auto vm = h.get_virtual_machine(from_utf8(machine_id));
    if (!vm) {
      trace_log(TRACE_LOG_LEVEL_ERROR, L"The specified virtual machine '%S' doesn't exist.", machine_id);
      quill::invalid_operation e;
      e.code = 1;
      e.format = "The specified virtual machine '%1' doesn't exist.";
      e.arguments = {machine_id};
      e.why = "The specified virtual machine '" + machine_id + "' doesn't exist.";
      throw e;
    }
    quill::machine m;
    m.type = quill::machine_type::VIRTUAL;
    m.name = to_utf8(vm->element_name);
    m.uuid = to_utf8(vm->name);
    m.number_of_cpu = static_cast<std::int16_t>(vm->processors);
    m.memory = static_cast<std::int64_t>(vm->memory) * 1048576;
    m.firmware = vm->generation == L"1" ? quill::firmware_type::FIRMWARE_BIOS : quill::firmware_type::FIRMWARE_EFI;
    m.detail.v.config_file = to_utf8(vm->configuration_data_root);
    m.detail.__isset.v = true;
    return m;
  });
}

void vmware_operation_handler::get_virtual_connection(quill::virtual_connection&, const std::string& host,
                                                      const std::string&, const std::string&) {
  trace_log(TRACE_LOG_LEVEL_ERROR, L"Cannot connect to the host %S", host);
  quill::invalid_operation e;
  e.code = 1;
  e.format = "Cannot connect to the host \"%1%\".";
  e.arguments = {host};
  e.why = "Cannot connect to the host \"" + host + "\".";
  throw e;
}

// Entry and exit of a VMware call at the function level.
#define VMWARE_EMPTY(name) plain_trace_scope traced(L"vmware_operation_handler::" #name)

void vmware_operation_handler::verify_virtual_connection(quill::virtual_connection&, const std::string&,
                                                         const std::string&, const std::string&) {
  VMWARE_EMPTY(verify_virtual_connection);
}
void vmware_operation_handler::get_host_list(std::map<std::string, std::string>&, const std::string&,
                                             const std::string&, const std::string&) {
  VMWARE_EMPTY(get_host_list);
}
void vmware_operation_handler::get_all_virtual_machines(std::map<std::string, std::string>&, const std::string&,
                                                        const std::string&, const std::string&) {
  VMWARE_EMPTY(get_all_virtual_machines);
}
void vmware_operation_handler::get_virtual_host_detail(quill::virtual_host&, const std::string&, const std::string&,
                                                       const std::string&, const std::string&) {
  VMWARE_EMPTY(get_virtual_host_detail);
}
void vmware_operation_handler::get_virtual_machine_detail(quill::machine&, const std::string&, const std::string&,
                                                          const std::string&, const std::string&) {
  VMWARE_EMPTY(get_virtual_machine_detail);
}
bool vmware_operation_handler::power_off_virtual_machine(const std::string&, const std::string&, const std::string&,
                                                         const std::string&) {
  VMWARE_EMPTY(power_off_virtual_machine);
  return false;
}
bool vmware_operation_handler::shutdown_virtual_machine(const std::string&, const std::string&, const std::string&,
                                                        const std::string&) {
  VMWARE_EMPTY(shutdown_virtual_machine);
  return false;
}
bool vmware_operation_handler::remove_virtual_machine(const std::string&, const std::string&, const std::string&,
                                                      const std::string&) {
  VMWARE_EMPTY(remove_virtual_machine);
  return false;
}
bool vmware_operation_handler::reset_virtual_machine(const std::string&, const std::string&, const std::string&,
                                                     const std::string&) {
  VMWARE_EMPTY(reset_virtual_machine);
  return false;
}
void vmware_operation_handler::get_virtual_machine_snapshots(std::vector<quill::vmware_snapshot>&, const std::string&,
                                                             const std::string&, const std::string&,
                                                             const std::string&) {
  VMWARE_EMPTY(get_virtual_machine_snapshots);
}
bool vmware_operation_handler::remove_virtual_machine_snapshot(const std::string&, const std::string&,
                                                               const std::string&, const std::string&,
                                                               const std::string&) {
  VMWARE_EMPTY(remove_virtual_machine_snapshot);
  return false;
}
void vmware_operation_handler::get_datacenter_folder_list(std::vector<std::string>&, const std::string&,
                                                          const std::string&, const std::string&, const std::string&) {
  VMWARE_EMPTY(get_datacenter_folder_list);
}
void vmware_operation_handler::get_virtual_machine_boot_disk(std::string&, const std::string&, const std::string&,
                                                             const std::string&, const std::string&) {
  VMWARE_EMPTY(get_virtual_machine_boot_disk);
}

}  // namespace server
