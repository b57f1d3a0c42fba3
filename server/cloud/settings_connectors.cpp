#include "server/cloud/settings_connectors.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/process_env.hpp"
#include "tessel/common/digest.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/files.hpp"

namespace server::clouds {

void unbuilt_connector::refuse(const char* operation) const {
  trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s: not available for the cloud type %s",
                    tessel::from_utf8(operation), tessel::from_utf8(cloud_type));
}

bool unbuilt_connector::authenticate() {
  refuse("authenticate");
  return false;
}
std::string unbuilt_connector::create_snapshot(std::string, std::string, std::string, metadata_map) {
  refuse("create_snapshot");
  return {};
}
bool unbuilt_connector::delete_snapshot(std::string) {
  refuse("delete_snapshot");
  return false;
}
std::string unbuilt_connector::get_snapshot_status(std::string) {
  refuse("get_snapshot_status");
  return {};
}
std::shared_ptr<cloud_snapshot_info> unbuilt_connector::get_snapshot_info(std::string) {
  refuse("get_snapshot_info");
  return nullptr;
}
std::string unbuilt_connector::create_volume_from_snapshot(std::string, std::string, std::uint64_t, std::string,
                                                           metadata_map, std::string) {
  refuse("create_volume_from_snapshot");
  return {};
}
bool unbuilt_connector::delete_volume(std::string) {
  refuse("delete_volume");
  return false;
}
bool unbuilt_connector::attach_volume(std::string, std::string, std::string&) {
  refuse("attach_volume");
  return false;
}
bool unbuilt_connector::detach_volume(std::string, std::string) {
  refuse("detach_volume");
  return false;
}
attachment_map unbuilt_connector::list_vm_volumes(std::string) {
  refuse("list_vm_volumes");
  return {};
}
std::pair<std::string, std::uint64_t> unbuilt_connector::get_volume_info(std::string) {
  refuse("get_volume_info");
  return {};
}
snapshot_list unbuilt_connector::list_snapshots(std::vector<std::string>, bool) {
  refuse("list_snapshots");
  return {};
}
std::string unbuilt_connector::get_volume_status(std::string) {
  refuse("get_volume_status");
  return {};
}
bool unbuilt_connector::get_changed_blocks(std::string, std::shared_ptr<disk::universal_rw>&, std::string,
                                           std::string, changed_ranges&) {
  refuse("get_changed_blocks");
  return false;
}

std::string zone_text(std::int32_t offset) {
  long long a = offset < 0 ? -static_cast<long long>(offset) : offset;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "UTC%s%02lld:%02lld", offset > 0 ? "+" : "-", a / 3600, (a % 3600) / 60);
  return buffer;
}

phegda_cloud_op::phegda_cloud_op(const boost::property_tree::ptree& s) {
  cloud_type = rest::text(s, "CloudType");
  login_name = rest::text(s, "access_password");
  login_digest = tessel::md5_hex(tessel::md5_hex(rest::text(s, "access_username")));
  endpoint = rest::text(s, "endpoint");
  hippo_version = rest::text(s, "hippo_version");
  pds_version = rest::text(s, "pds_version");
  protocol = rest::text(s, "protocol");
}

ovirt_op::ovirt_op(const boost::property_tree::ptree& s, const std::string& host) : factory_host(host) {
  cloud_type = rest::text(s, "CloudType");
  server = rest::text(s, "server");
  user_name = rest::text(s, "username");
  password = rest::text(s, "password");
  profile = rest::text(s, "profile");
}

}  // namespace server::clouds
