// The console's calls that the server passes on without doing the work:
// - client_service_operation_handler: calls naming a source machine by its
//   host; each opens a connection of its own to that machine's client
//   service (TLS only) and calls the matching method there.
// - client_service_proxy_handler: calls carrying a session and an address;
//   each goes unchanged to the controller host through a pool of plain
//   connections, checked with ping before use.
// Arguments reach the remote method as they came; its result or exception
// comes back unchanged.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client_service_operation.h"
#include "client_service_proxy.h"
#include "common/connections/connection_pool.hpp"

namespace server {

class client_service_operation_handler : public virtual cloud::quill::client_service_operationIf {
 public:
  void get_client_host_detail(cloud::quill::machine& _return, const std::string& host, const bool is_detail) override;
  void get_client_host_detail2(cloud::quill::machine& _return, const std::string& host, const bool is_detail,
                               const bool split_boot_disk) override;
  void get_client_service_info(cloud::quill::service_info& _return, const std::string& host) override;
  void take_client_xray(std::string& _return, const std::string& host) override;
  bool verify_client_to_server(const std::string& host, const std::string& server,
                               const cloud::quill::transport_type::type type) override;
  void get_client_sub_filefolders(std::vector<cloud::quill::filefolder>& _return, const std::string& host,
                                  const std::string& parent) override;
  void set_client_debug_level(const std::string& host, const cloud::quill::debug_level::type level) override;
  cloud::quill::debug_level::type get_client_debug_level(const std::string& host) override;
  void erase_all_client_snapshots(const std::string& host) override;
  void delete_snapshot_set(cloud::quill::delete_snapshot_result& _return, const std::string& host,
                           const std::string& snapshot_set_id) override;
  void get_all_snapshots(std::map<std::string, std::vector<cloud::quill::snapshot>>& _return,
                         const std::string& host) override;
  void setup_client_iscsi_connection(const std::string& host, const cloud::quill::iscsi_connection_info& info) override;
  void remove_client_iscsi_connection(const std::string& host,
                                      const cloud::quill::iscsi_connection_info& info) override;
  void register_client_https(const std::string& host, const std::string& mgmt, const std::string& code,
                             const std::string& server) override;
  void restart_client_service(const std::string& host) override;
  bool add_client_network_throttling(const std::string& host, const std::vector<std::string>& dests,
                                     const int32_t port, const int32_t throttling) override;
  bool remove_client_network_throttling(const std::string& host, const std::vector<std::string>& dests,
                                        const int32_t port) override;
  bool erase_all_client_network_throttling(const std::string& host) override;
  void list_client_network_throttling(std::map<std::string, std::string>& _return, const std::string& host) override;
  bool remove_client_job(const std::string& host, const std::string& job_id) override;

  // The port of the source machines' client service (20005; tests use
  // another).
  std::int32_t source_port;

 protected:
  client_service_operation_handler();

 private:
  // Opens a connection of the kind to host, runs the call on its client and
  // closes it; "Source machine is not ready." (code 1) when it cannot open.
  template <class Client, class Call>
  auto relay(const std::string& host, Call call);
};

class client_service_proxy_handler : public virtual cloud::quill::client_service_proxyIf {
 public:
  // client_service_operation_proxy
  void get_client_service_info_p(cloud::quill::service_info& _return, const std::string& session,
                                 const std::string& addr) override;
  void get_client_host_detail_p(cloud::quill::machine& _return, const std::string& session, const std::string& addr,
                                const bool is_detail) override;
  void get_client_host_detail2_p(cloud::quill::machine& _return, const std::string& session, const std::string& addr,
                                 const bool is_detail, const bool split_boot_disk) override;
  void take_client_xray_p(std::string& _return, const std::string& session, const std::string& addr) override;
  bool verify_client_to_server_p(const std::string& session, const std::string& addr, const std::string& server,
                                 const cloud::quill::transport_type::type type) override;
  void get_client_sub_filefolders_p(std::vector<cloud::quill::filefolder>& _return, const std::string& session,
                                    const std::string& addr, const std::string& parent) override;
  void set_client_debug_level_p(const std::string& session, const std::string& addr,
                                const cloud::quill::debug_level::type level) override;
  cloud::quill::debug_level::type get_client_debug_level_p(const std::string& session,
                                                           const std::string& addr) override;
  void erase_all_client_snapshots_p(const std::string& session, const std::string& addr) override;
  void delete_snapshot_set_p(cloud::quill::delete_snapshot_result& _return, const std::string& session,
                             const std::string& addr, const std::string& snapshot_set_id) override;
  void get_all_snapshots_p(std::map<std::string, std::vector<cloud::quill::snapshot>>& _return,
                           const std::string& session, const std::string& addr) override;
  void setup_client_iscsi_connection_p(const std::string& session, const std::string& addr,
                                       const cloud::quill::iscsi_connection_info& info) override;
  void remove_client_iscsi_connection_p(const std::string& session, const std::string& addr,
                                        const cloud::quill::iscsi_connection_info& info) override;
  void switch_client_https_mode_p(const std::string& session, const std::string& addr,
                                  const cloud::quill::transport_type::type mode) override;
  void register_client_https_p(const std::string& session, const std::string& addr, const std::string& mgmt,
                               const std::string& code, const std::string& server) override;
  void restart_client_service_p(const std::string& session, const std::string& addr) override;
  bool add_client_network_throttling_p(const std::string& session, const std::string& addr,
                                       const std::vector<std::string>& dests, const int32_t port,
                                       const int32_t throttling) override;
  bool remove_client_network_throttling_p(const std::string& session, const std::string& addr,
                                          const std::vector<std::string>& dests, const int32_t port) override;
  bool erase_all_client_network_throttling_p(const std::string& session, const std::string& addr) override;
  void list_client_network_throttling_p(std::map<std::string, std::string>& _return, const std::string& session,
                                        const std::string& addr) override;
  // client_service_proxy
  void take_snapshots_p(std::vector<cloud::quill::snapshot>& _return, const std::string& session,
                        const std::string& addr, const cloud::quill::take_snapshots_parameters& parameters) override;
  void create_client_job_p(cloud::quill::client_job_detail& _return, const std::string& session,
                           const std::string& addr, const std::string& job_id,
                           const cloud::quill::create_client_job& create_job) override;
  void get_client_job_p(cloud::quill::client_job_detail& _return, const std::string& session,
                        const std::string& addr, const std::string& job_id,
                        const std::string& previous_updated_time) override;
  bool interrupt_client_job_p(const std::string& session, const std::string& addr, const std::string& job_id) override;
  bool resume_client_job_p(const std::string& session, const std::string& addr, const std::string& job_id) override;
  bool remove_client_job_p(const std::string& session, const std::string& addr, const std::string& job_id) override;
  bool is_running_client_job_p(const std::string& session, const std::string& addr,
                               const std::string& job_id) override;
  void enumerate_client_disks_p(std::set<cloud::quill::disk_info>& _return, const std::string& session,
                                const std::string& addr) override;
  void get_disks_changed_areas_p(std::map<std::string, std::vector<cloud::quill::data_checksum>>& _return,
                                 const std::string& session, const std::string& addr,
                                 const cloud::quill::get_disks_changed_areas_parameters& parameters) override;

  // Drops the pool's idle connections past their expiry (the release job).
  virtual void release();

  // "127.0.0.1" unless the registry value controller names another host;
  // read once, at construction.
  std::string controller_host;
  cloud::quill::connection_pool pool;

 protected:
  // The controller's port (20003; tests give another).
  explicit client_service_proxy_handler(std::int32_t controller_port = -1);

 private:
  template <class Call>
  auto relay(Call call);
};

}  // namespace server
