// The safe-mode action set: what the agent does at the first start of a
// recovered or converted system (a safe-mode start, or a normal start with
// ForceNormalBoot set). Every step catches and logs its own failure, so
// that one failing step never keeps the machine in safe mode.
#pragma once
#include <string>

#include "agent/agent_action.hpp"

namespace agent {

// Keeps one service allowed in network safe mode for its own lifetime: the
// key SYSTEM\CurrentControlSet\Control\SafeBoot\Network\<name> is made when
// missing (and removed again at the end); the service is started. The
// agent's key notes an entry it made before making it, so a start after a
// process that died holding it still removes it.
class safe_boot_network_service {
 public:
  explicit safe_boot_network_service(const std::wstring& service_name);
  ~safe_boot_network_service();
  safe_boot_network_service(const safe_boot_network_service&) = delete;
  safe_boot_network_service& operator=(const safe_boot_network_service&) = delete;

  bool existed = false;
  std::wstring key_path;
  std::wstring marker;  // the value under Software\Orvane
};

bool is_driver_package_force();
bool is_auto_reboot_disabled();
void remove_disable_auto_reboot();
void remove_driver_package_force();
void remove_force_normal_boot();

class safe_mode_agent_action : public virtual agent_action {
 public:
  explicit safe_mode_agent_action(const operating_system& system);
  void run() override;

 private:
  safe_boot_network_service _msiserver;
};

}  // namespace agent
