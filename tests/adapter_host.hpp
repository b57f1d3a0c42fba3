// The virtual storage adapter on a test machine: its device node, run by the
// adapter's service, and the built host serving it (root, /dev/fuse and
// loop devices only). The host goes with the object.
#pragma once
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/disks/disk_table.hpp"
#include "platform/setupapi/device_tree.hpp"
#include "program_process.hpp"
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

class adapter_host {
 public:
  // Starts the host on the machine and waits (five seconds at most) for its
  // control socket; `running()` tells whether it came up.
  adapter_host(const std::filesystem::path& host, const std::filesystem::path& machine,
               const std::filesystem::path& log)
      : machine_(machine), log_(log) {
    pid_ = spawn({host.string()}, log, machine);
    for (int i = 0; i < 100 && !std::filesystem::exists(socket()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~adapter_host() {
    if (pid_ > 0) terminate(pid_);
  }
  adapter_host(const adapter_host&) = delete;
  adapter_host& operator=(const adapter_host&) = delete;

  bool running() const { return std::filesystem::exists(socket()); }
  std::filesystem::path socket() const { return machine_ / "storport" / "nimbusport.sock"; }
  std::string log() const { return read_file(log_); }
  // Its exit code once asked to end (0 when it ended cleanly).
  int stop() {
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
  std::filesystem::path machine_, log_;
  pid_t pid_ = -1;
};

}  // namespace velmor_test
