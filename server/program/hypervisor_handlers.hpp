// The hypervisor services of the server: `hyperv_operation`, over the
// Hyper-V role of the server's own machine, and `vmware_operation`, which
// contacts no host (its connection call always fails; every other call
// answers false or an empty result). Both are bases of the server's
// handler. Every Hyper-V call makes its own COM initialisation and its own
// connection; without the role each answers its empty result.
#pragma once
#include "server_service.h"

namespace server {

class hyperv_operation_handler : public virtual cloud::quill::server_serviceIf {
 public:
  void hv_get_all_virtual_machine(std::map<std::string, std::string>& _return) override;
  void hv_get_network_switchs(std::map<std::string, std::string>& _return) override;
  bool hv_power_off_virtual_machine(const std::string& machine_id) override;
  bool hv_shutdown_virtual_machine(const std::string& machine_id) override;
  bool hv_remove_virtual_machine(const std::string& machine_id) override;
  void hv_get_virtual_machine_detail(cloud::quill::machine& _return, const std::string& machine_id) override;
};

class vmware_operation_handler : public virtual cloud::quill::server_serviceIf {
 public:
  void get_virtual_connection(cloud::quill::virtual_connection& _return, const std::string& host,
                              const std::string& username, const std::string& password) override;
  void verify_virtual_connection(cloud::quill::virtual_connection& _return, const std::string& host,
                                 const std::string& username, const std::string& password) override;
  void get_host_list(std::map<std::string, std::string>& _return, const std::string& host,
                     const std::string& username, const std::string& password) override;
  void get_all_virtual_machines(std::map<std::string, std::string>& _return, const std::string& host,
                                const std::string& username, const std::string& password) override;
  void get_virtual_host_detail(cloud::quill::virtual_host& _return, const std::string& host,
                               const std::string& username, const std::string& password,
                               const std::string& host_key) override;
  void get_virtual_machine_detail(cloud::quill::machine& _return, const std::string& host,
                                  const std::string& username, const std::string& password,
                                  const std::string& machine_id) override;
  bool power_off_virtual_machine(const std::string& host, const std::string& username, const std::string& password,
                                 const std::string& machine_id) override;
  bool shutdown_virtual_machine(const std::string& host, const std::string& username, const std::string& password,
                                const std::string& machine_id) override;
  bool remove_virtual_machine(const std::string& host, const std::string& username, const std::string& password,
                              const std::string& machine_id) override;
  bool reset_virtual_machine(const std::string& host, const std::string& username, const std::string& password,
                             const std::string& machine_id) override;
  void get_virtual_machine_snapshots(std::vector<cloud::quill::vmware_snapshot>& _return, const std::string& host,
                                     const std::string& username, const std::string& password,
                                     const std::string& machine_id) override;
  bool remove_virtual_machine_snapshot(const std::string& host, const std::string& username,
                                       const std::string& password, const std::string& machine_id,
                                       const std::string& snapshot_id) override;
  void get_datacenter_folder_list(std::vector<std::string>& _return, const std::string& host,
                                  const std::string& username, const std::string& password,
                                  const std::string& datacenter) override;
  void get_virtual_machine_boot_disk(std::string& _return, const std::string& host, const std::string& username,
                                     const std::string& password, const std::string& machine_id) override;
};

}  // namespace server
