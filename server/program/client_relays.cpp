#include "server/program/client_relays.hpp"

#include "client_service.h"
#include "common_service.h"
#include "quill_constants.h"
#include "tessel/common/strings.hpp"
#include "tessel/windows/registry.hpp"

namespace server {

namespace quill = cloud::quill;

namespace {

[[noreturn]] void not_ready(const char* why) {
  quill::invalid_operation e;
  e.why = why;
  e.code = 1;
  throw e;
}

std::string configured_controller() {
  tessel::windows::registry key;
  if (!key.open(L"Software\\Orvane")) return {};
  auto& value = key[L"controller"];
  if (!value.exists() || !value.is_string()) return {};
  return tessel::to_string(std::wstring(value));
}

}  // namespace

// ---- source machines --------------------------------------------------------

client_service_operation_handler::client_service_operation_handler()
    : source_port(quill::g_quill_constants.client_port) {}

template <class Client, class Call>
auto client_service_operation_handler::relay(const std::string& host, Call call) {
  quill::thrift_connect<Client> connection(source_port, host);
  if (!connection.open()) not_ready("Source machine is not ready.");
  return call(*connection.client());
}

using quill::client_serviceClient;
using quill::common_serviceClient;

void client_service_operation_handler::get_client_host_detail(quill::machine& _return, const std::string& host,
                                                              const bool is_detail) {
  relay<common_serviceClient>(host, [&](auto& c) { c.get_host_info(_return, is_detail); });
}

void client_service_operation_handler::get_client_host_detail2(quill::machine& _return, const std::string& host,
                                                               const bool is_detail, const bool split_boot_disk) {
  relay<client_serviceClient>(host, [&](auto& c) { c.get_host_info2(_return, is_detail, split_boot_disk); });
}

void client_service_operation_handler::get_client_service_info(quill::service_info& _return,
                                                               const std::string& host) {
  relay<common_serviceClient>(host, [&](auto& c) { c.get_service_info(_return); });
}

void client_service_operation_handler::take_client_xray(std::string& _return, const std::string& host) {
  relay<common_serviceClient>(host, [&](auto& c) { c.take_xray(_return); });
}

bool client_service_operation_handler::verify_client_to_server(const std::string& host, const std::string& server,
                                                               const quill::transport_type::type type) {
  return relay<client_serviceClient>(host, [&](auto& c) { return c.verify_client_to_server(server, type); });
}

void client_service_operation_handler::get_client_sub_filefolders(std::vector<quill::filefolder>& _return,
                                                                  const std::string& host, const std::string& parent) {
  relay<client_serviceClient>(host, [&](auto& c) { c.get_sub_filefolders(_return, parent); });
}

void client_service_operation_handler::set_client_debug_level(const std::string& host,
                                                              const quill::debug_level::type level) {
  relay<client_serviceClient>(host, [&](auto& c) { c.set_debug_level(level); });
}

quill::debug_level::type client_service_operation_handler::get_client_debug_level(const std::string& host) {
  return relay<client_serviceClient>(
      host, [&](auto& c) { return static_cast<quill::debug_level::type>(c.get_debug_level()); });
}

void client_service_operation_handler::erase_all_client_snapshots(const std::string& host) {
  relay<client_serviceClient>(host, [&](auto& c) { c.erase_all_snapshots(); });
}

void client_service_operation_handler::delete_snapshot_set(quill::delete_snapshot_result& _return,
                                                           const std::string& host,
                                                           const std::string& snapshot_set_id) {
  relay<client_serviceClient>(host, [&](auto& c) { c.delete_snapshot_set(_return, snapshot_set_id); });
}

void client_service_operation_handler::get_all_snapshots(std::map<std::string, std::vector<quill::snapshot>>& _return,
                                                         const std::string& host) {
  relay<client_serviceClient>(host, [&](auto& c) { c.get_all_snapshots(_return); });
}

void client_service_operation_handler::setup_client_iscsi_connection(const std::string& host,
                                                                     const quill::iscsi_connection_info& info) {
  relay<client_serviceClient>(host, [&](auto& c) { c.setup_iscsi_connection(info); });
}

void client_service_operation_handler::remove_client_iscsi_connection(const std::string& host,
                                                                      const quill::iscsi_connection_info& info) {
  relay<client_serviceClient>(host, [&](auto& c) { c.remove_iscsi_connection(info); });
}

void client_service_operation_handler::register_client_https(const std::string& host, const std::string& mgmt,
                                                             const std::string& code, const std::string& server) {
  relay<client_serviceClient>(host, [&](auto& c) { c.register_https(mgmt, code, server); });
}

void client_service_operation_handler::restart_client_service(const std::string& host) {
  relay<client_serviceClient>(host, [&](auto& c) { c.restart_service(); });
}

bool client_service_operation_handler::add_client_network_throttling(const std::string& host,
                                                                     const std::vector<std::string>& dests,
                                                                     const int32_t port, const int32_t throttling) {
  return relay<client_serviceClient>(host,
                                     [&](auto& c) { return c.add_network_throttling(dests, port, throttling); });
}

bool client_service_operation_handler::remove_client_network_throttling(const std::string& host,
                                                                        const std::vector<std::string>& dests,
                                                                        const int32_t port) {
  return relay<client_serviceClient>(host, [&](auto& c) { return c.remove_network_throttling(dests, port); });
}

bool client_service_operation_handler::erase_all_client_network_throttling(const std::string& host) {
  return relay<client_serviceClient>(host, [&](auto& c) { return c.erase_all_network_throttling(); });
}

void client_service_operation_handler::list_client_network_throttling(std::map<std::string, std::string>& _return,
                                                                      const std::string& host) {
  relay<client_serviceClient>(host, [&](auto& c) { c.list_network_throttling(_return); });
}

bool client_service_operation_handler::remove_client_job(const std::string& host, const std::string& job_id) {
  return relay<client_serviceClient>(host, [&](auto& c) { return c.remove_job(job_id); });
}

// ---- the controller ---------------------------------------------------------

client_service_proxy_handler::client_service_proxy_handler(std::int32_t controller_port)
    : controller_host("127.0.0.1"),
      pool(controller_port < 0 ? quill::g_quill_constants.proxy_port : controller_port, std::string()) {
  std::string configured = configured_controller();
  if (!configured.empty()) controller_host = configured;
}

void client_service_proxy_handler::release() { pool.drop_expired(); }

template <class Call>
auto client_service_proxy_handler::relay(Call call) {
  std::string host = controller_host;
  quill::thrift_pool_connect<quill::client_service_proxyClient> borrowed(pool, host);
  borrowed.ensure_ready();
  return call(*borrowed.client());
}

void client_service_proxy_handler::get_client_service_info_p(quill::service_info& _return, const std::string& session,
                                                             const std::string& addr) {
  relay([&](auto& c) { c.get_client_service_info_p(_return, session, addr); });
}

void client_service_proxy_handler::get_client_host_detail_p(quill::machine& _return, const std::string& session,
                                                            const std::string& addr, const bool is_detail) {
  relay([&](auto& c) { c.get_client_host_detail_p(_return, session, addr, is_detail); });
}

void client_service_proxy_handler::get_client_host_detail2_p(quill::machine& _return, const std::string& session,
                                                             const std::string& addr, const bool is_detail,
                                                             const bool split_boot_disk) {
  relay([&](auto& c) { c.get_client_host_detail2_p(_return, session, addr, is_detail, split_boot_disk); });
}

void client_service_proxy_handler::take_client_xray_p(std::string& _return, const std::string& session,
                                                      const std::string& addr) {
  relay([&](auto& c) { c.take_client_xray_p(_return, session, addr); });
}

bool client_service_proxy_handler::verify_client_to_server_p(const std::string& session, const std::string& addr,
                                                             const std::string& server,
                                                             const quill::transport_type::type type) {
  return relay([&](auto& c) { return c.verify_client_to_server_p(session, addr, server, type); });
}

void client_service_proxy_handler::get_client_sub_filefolders_p(std::vector<quill::filefolder>& _return,
                                                                const std::string& session, const std::string& addr,
                                                                const std::string& parent) {
  relay([&](auto& c) { c.get_client_sub_filefolders_p(_return, session, addr, parent); });
}

void client_service_proxy_handler::set_client_debug_level_p(const std::string& session, const std::string& addr,
                                                            const quill::debug_level::type level) {
  relay([&](auto& c) { c.set_client_debug_level_p(session, addr, level); });
}

quill::debug_level::type client_service_proxy_handler::get_client_debug_level_p(const std::string& session,
                                                                                const std::string& addr) {
  return relay([&](auto& c) { return c.get_client_debug_level_p(session, addr); });
}

void client_service_proxy_handler::erase_all_client_snapshots_p(const std::string& session, const std::string& addr) {
  relay([&](auto& c) { c.erase_all_client_snapshots_p(session, addr); });
}

void client_service_proxy_handler::delete_snapshot_set_p(quill::delete_snapshot_result& _return,
                                                         const std::string& session, const std::string& addr,
                                                         const std::string& snapshot_set_id) {
  relay([&](auto& c) { c.delete_snapshot_set_p(_return, session, addr, snapshot_set_id); });
}

void client_service_proxy_handler::get_all_snapshots_p(std::map<std::string, std::vector<quill::snapshot>>& _return,
                                                       const std::string& session, const std::string& addr) {
  relay([&](auto& c) { c.get_all_snapshots_p(_return, session, addr); });
}

void client_service_proxy_handler::setup_client_iscsi_connection_p(const std::string& session,
                                                                   const std::string& addr,
                                                                   const quill::iscsi_connection_info& info) {
  relay([&](auto& c) { c.setup_client_iscsi_connection_p(session, addr, info); });
}

void client_service_proxy_handler::remove_client_iscsi_connection_p(const std::string& session,
                                                                    const std::string& addr,
                                                                    const quill::iscsi_connection_info& info) {
  relay([&](auto& c) { c.remove_client_iscsi_connection_p(session, addr, info); });
}

void client_service_proxy_handler::switch_client_https_mode_p(const std::string& session, const std::string& addr,
                                                              const quill::transport_type::type mode) {
  relay([&](auto& c) { c.switch_client_https_mode_p(session, addr, mode); });
}

void client_service_proxy_handler::register_client_https_p(const std::string& session, const std::string& addr,
                                                           const std::string& mgmt, const std::string& code,
                                                           const std::string& server) {
  relay([&](auto& c) { c.register_client_https_p(session, addr, mgmt, code, server); });
}

void client_service_proxy_handler::restart_client_service_p(const std::string& session, const std::string& addr) {
  relay([&](auto& c) { c.restart_client_service_p(session, addr); });
}

bool client_service_proxy_handler::add_client_network_throttling_p(const std::string& session,
                                                                   const std::string& addr,
                                                                   const std::vector<std::string>& dests,
                                                                   const int32_t port, const int32_t throttling) {
  return relay([&](auto& c) { return c.add_client_network_throttling_p(session, addr, dests, port, throttling); });
}

bool client_service_proxy_handler::remove_client_network_throttling_p(const std::string& session,
                                                                      const std::string& addr,
                                                                      const std::vector<std::string>& dests,
                                                                      const int32_t port) {
  return relay([&](auto& c) { return c.remove_client_network_throttling_p(session, addr, dests, port); });
}

bool client_service_proxy_handler::erase_all_client_network_throttling_p(const std::string& session,
                                                                         const std::string& addr) {
  return relay([&](auto& c) { return c.erase_all_client_network_throttling_p(session, addr); });
}

void client_service_proxy_handler::list_client_network_throttling_p(std::map<std::string, std::string>& _return,
                                                                    const std::string& session,
                                                                    const std::string& addr) {
  relay([&](auto& c) { c.list_client_network_throttling_p(_return, session, addr); });
}

void client_service_proxy_handler::take_snapshots_p(std::vector<quill::snapshot>& _return, const std::string& session,
                                                    const std::string& addr,
                                                    const quill::take_snapshots_parameters& parameters) {
  relay([&](auto& c) { c.take_snapshots_p(_return, session, addr, parameters); });
}

void client_service_proxy_handler::create_client_job_p(quill::client_job_detail& _return, const std::string& session,
                                                       const std::string& addr, const std::string& job_id,
                                                       const quill::create_client_job& create_job) {
  relay([&](auto& c) { c.create_client_job_p(_return, session, addr, job_id, create_job); });
}

void client_service_proxy_handler::get_client_job_p(quill::client_job_detail& _return, const std::string& session,
                                                    const std::string& addr, const std::string& job_id,
                                                    const std::string& previous_updated_time) {
  relay([&](auto& c) { c.get_client_job_p(_return, session, addr, job_id, previous_updated_time); });
}

bool client_service_proxy_handler::interrupt_client_job_p(const std::string& session, const std::string& addr,
                                                          const std::string& job_id) {
  return relay([&](auto& c) { return c.interrupt_client_job_p(session, addr, job_id); });
}

bool client_service_proxy_handler::resume_client_job_p(const std::string& session, const std::string& addr,
                                                       const std::string& job_id) {
  return relay([&](auto& c) { return c.resume_client_job_p(session, addr, job_id); });
}

bool client_service_proxy_handler::remove_client_job_p(const std::string& session, const std::string& addr,
                                                       const std::string& job_id) {
  return relay([&](auto& c) { return c.remove_client_job_p(session, addr, job_id); });
}

bool client_service_proxy_handler::is_running_client_job_p(const std::string& session, const std::string& addr,
                                                           const std::string& job_id) {
  return relay([&](auto& c) { return c.is_running_client_job_p(session, addr, job_id); });
}

void client_service_proxy_handler::enumerate_client_disks_p(std::set<quill::disk_info>& _return,
                                                            const std::string& session, const std::string& addr) {
  relay([&](auto& c) { c.enumerate_client_disks_p(_return, session, addr); });
}

void client_service_proxy_handler::get_disks_changed_areas_p(
    std::map<std::string, std::vector<quill::data_checksum>>& _return, const std::string& session,
    const std::string& addr, const quill::get_disks_changed_areas_parameters& parameters) {
  relay([&](auto& c) { c.get_disks_changed_areas_p(_return, session, addr, parameters); });
}

}  // namespace server
