// The virtual storage adapter on a test machine: its device node, run by the
// adapter's service, and the built host serving it (root, /dev/fuse and
// loop devices only), started by the test or by the service manager when
// the adapter is installed. The host goes with the object.
#pragma once
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/disks/disk_table.hpp"
#include "platform/scm/service_manager.hpp"
#include "platform/setupapi/device_tree.hpp"
#include "platform/utf.hpp"
#include "program_process.hpp"
#include "tessel/windows/certificates.hpp"
#include "tessel/windows/registry.hpp"
#include "test_support.hpp"

namespace velmor_test {

// Why the adapter host cannot run here; empty when it can.
inline std::string adapter_host_missing() {
  if (::geteuid() != 0 || !std::filesystem::exists("/dev/fuse") || !std::filesystem::exists("/dev/loop-control"))
    return "needs root, /dev/fuse and loop devices";
  return {};
}

// The adapter's node as its installation leaves it (service "nimbusport",
// the storage-port interface its handles open), added to the device tree.
inline bool install_adapter_node() {
  namespace dev = platform::devices;
  auto nodes = dev::load_device_tree();
  dev::device_node adapter;
  adapter.instance_id = L"ROOT\\SCSIADAPTER\\0000";
  adapter.storage_port_interface = L"\\\\?\\root#scsiadapter#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
  adapter.properties = {{dev::SPDRP_CLASS, 1, L"SCSIAdapter"},
                        {dev::SPDRP_CLASSGUID, 1, L"{4D36E97B-E325-11CE-BFC1-08002BE10318}"},
                        {dev::SPDRP_HARDWAREID, 7, L"root\\nimbusport"},
                        {dev::SPDRP_SERVICE, 1, L"nimbusport"}};
  nodes.push_back(adapter);
  return dev::save_device_tree(nodes);
}

// The pinned adapter signer (TrustedAdapterSigner) set to the signer that
// make_signed_catalog made in `keys`.
inline bool pin_adapter_signer(const std::filesystem::path& keys) {
  auto signer = tessel::windows::certificate::from_der(read_file(keys / "signer.der"));
  if (!signer) return false;
  tessel::windows::registry key(tessel::windows::registry::create);
  if (!key.open(L"Software\\Orvane")) return false;
  key[L"TrustedAdapterSigner"] = platform::utf8_to_wide(signer->sha1_thumbprint());
  return true;
}

// The state of the adapter's service ("nimbusport") as the service manager
// of the current machine root reports it; 0 when there is no such service.
inline platform::DWORD adapter_service_state() {
  namespace scm = platform::scm;
  scm::SERVICE_STATUS status{};
  scm::SC_HANDLE manager = scm::OpenSCManagerW(L"", scm::SC_MANAGER_CONNECT);
  if (!manager) return 0;
  if (scm::SC_HANDLE h = scm::OpenServiceW(manager, L"nimbusport", scm::SERVICE_QUERY_STATUS)) {
    scm::QueryServiceStatus(h, &status);
    scm::CloseServiceHandle(h);
  }
  scm::CloseServiceHandle(manager);
  return status.dwCurrentState;
}

class adapter_host {
 public:
  // Starts the host on the machine and waits (five seconds at most) for its
  // control socket; `running()` tells whether it came up.
  adapter_host(const std::filesystem::path& host, const std::filesystem::path& machine,
               const std::filesystem::path& log)
      : machine_(machine), log_(log) {
    pid_ = spawn({host.string()}, log, machine);
    wait_for_socket();
  }
  // The host that the service manager started as the adapter's service
  // (the adapter installed from a package whose driver is the built host):
  // waits for its socket the same way; its log is the service's; stop()
  // and the destructor stop the service.
  struct run_by_service {};
  adapter_host(run_by_service, const std::filesystem::path& machine)
      : machine_(machine), log_(machine / "scm" / "logs" / "nimbusport.log"), by_service_(true) {
    wait_for_socket();
  }
  ~adapter_host() { stop(); }
  adapter_host(const adapter_host&) = delete;
  adapter_host& operator=(const adapter_host&) = delete;

  bool running() const { return std::filesystem::exists(socket()); }
  std::filesystem::path socket() const { return machine_ / "storport" / "nimbusport.sock"; }
  std::string log() const { return read_file(log_); }
  // Its exit code once asked to end (0 when it ended cleanly). The
  // service's host: 0 once the service stopped (within 20 seconds) with
  // its socket gone and no sanitizer report in its log.
  int stop() {
    if (by_service_) {
      by_service_ = false;
      return stop_service() ? 0 : 1;
    }
    const int rc = pid_ > 0 ? terminate(pid_) : 0;
    pid_ = -1;
    return rc;
  }

  // The disks the host shows now: those whose device node is under the
  // adapter (the disk table's other disks are the tests' images).
  std::vector<platform::disks::disk_entry> shown() const {
    std::vector<platform::disks::disk_entry> out;
    for (const auto& d : platform::disks::list_disks())
      if (d.instance_id.find(L"&NIMBUSPORT&") != std::wstring::npos) out.push_back(d);
    return out;
  }
  // Waits (for real, five seconds at most) until the host shows that many.
  bool shows(std::size_t count) const {
    for (int i = 0; i < 100 && shown().size() != count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return shown().size() == count;
  }

 private:
  void wait_for_socket() const {
    for (int i = 0; i < 100 && !std::filesystem::exists(socket()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Stops the service unless it stopped already; true once it has.
  bool stop_service() const {
    namespace scm = platform::scm;
    if (scm::SC_HANDLE manager = scm::OpenSCManagerW(L"", scm::SC_MANAGER_CONNECT)) {
      if (scm::SC_HANDLE h = scm::OpenServiceW(manager, L"nimbusport", scm::SERVICE_STOP)) {
        scm::SERVICE_STATUS status{};
        scm::ControlService(h, scm::SERVICE_CONTROL_STOP, &status);
        scm::CloseServiceHandle(h);
      }
      scm::CloseServiceHandle(manager);
    }
    for (int i = 0; i < 400 && adapter_service_state() != scm::SERVICE_STOPPED; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return adapter_service_state() == scm::SERVICE_STOPPED && !running() && sanitizer_report(log()).empty();
  }

  std::filesystem::path machine_, log_;
  pid_t pid_ = -1;
  bool by_service_ = false;
};

}  // namespace velmor_test
