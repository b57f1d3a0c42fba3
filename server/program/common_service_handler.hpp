// The host calls that every serving program answers: ping, the machine's
// identity and description, its services, registration with the management
// console, the log level. The host record keeps two identities of the
// machine in the registry (Machine, and Client with its proof DigitalId)
// and repairs them when they are missing or inconsistent.
#pragma once
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common_service.h"
#include "tessel/windows/critical_section.hpp"

namespace server {

class common_service_handler : public virtual cloud::quill::common_serviceIf {
 public:
  common_service_handler();
  ~common_service_handler() override = default;

  bool ping() override { return true; }
  void get_machine_id(std::string& _return) override;
  void get_host_info(cloud::quill::machine& _return, const bool is_detail) override;
  void get_services(std::set<cloud::quill::service_info>& _return) override;
  bool unregister() override;
  bool update_registration(const std::string& server) override;
  void set_debug_level(const int32_t level) override;
  int32_t get_debug_level() override;
  void setup_iscsi_connection(const cloud::quill::iscsi_connection_info&) override {}
  void remove_iscsi_connection(const cloud::quill::iscsi_connection_info&) override {}
  void switch_https_mode(const int32_t mode) override;

  virtual void get_storage_info(cloud::quill::machine& out);
  virtual void get_host_general_info(cloud::quill::machine& out);
  virtual void get_network_info(cloud::quill::machine& out);

  // One record per Ethernet or wireless adapter with an IPv4 address; 0.
  static std::int32_t get_adapters_info(std::vector<cloud::quill::network_info>& out);
  // Processor use in percent since the previous call (by anyone).
  static float get_cpu_usage();

 protected:
  // Starts the own service's restart (or the recovery environment's reboot).
  virtual void restart();

  tessel::windows::critical_section xray_lock;
  tessel::windows::critical_section info_lock;
  const std::uint64_t start_tick;
};

// The registry key of the product's settings.
extern const wchar_t* const settings_key;

}  // namespace server
