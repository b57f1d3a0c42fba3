// The Phegda and oVirt connectors as far as the factory builds them:
// their settings, read from the cloud settings document. Their platform
// operations come with their own connectors; until then every one of them
// fails with the error line (authenticate included, so a job gives up its
// step before asking anything of the platform).
#pragma once
#include <cstdint>
#include <string>

#include "server/cloud/cloud_op.hpp"
#include "server/cloud/zstack_cloud_op.hpp"
#include "tessel/windows/protected_data.hpp"

namespace server::clouds {

class unbuilt_connector : public virtual cloud_op {
 public:
  bool authenticate() override;
  std::string create_snapshot(std::string, std::string, std::string, metadata_map) override;
  bool delete_snapshot(std::string) override;
  std::string get_snapshot_status(std::string) override;
  std::shared_ptr<cloud_snapshot_info> get_snapshot_info(std::string) override;
  std::string create_volume_from_snapshot(std::string, std::string, std::uint64_t, std::string, metadata_map,
                                          std::string) override;
  bool delete_volume(std::string) override;
  bool attach_volume(std::string, std::string, std::string&) override;
  bool detach_volume(std::string, std::string) override;
  attachment_map list_vm_volumes(std::string) override;
  std::pair<std::string, std::uint64_t> get_volume_info(std::string) override;
  snapshot_list list_snapshots(std::vector<std::string>, bool) override;
  std::string get_volume_status(std::string) override;
  std::string get_volume_image(std::string volume_id) override { return volume_id; }
  bool verify() override { return false; }
  bool get_changed_blocks(std::string, std::shared_ptr<disk::universal_rw>&, std::string, std::string,
                          changed_ranges&) override;

 private:
  void refuse(const char* operation) const;
};

class phegda_cloud_op : public unbuilt_connector {
 public:
  explicit phegda_cloud_op(const boost::property_tree::ptree& settings);

  tessel::windows::protected_data login_name;
  tessel::windows::protected_data login_digest;  // md5_hex(md5_hex("access_username"))
  std::string endpoint;
  tessel::windows::protected_data hippo_token;
  std::string hippo_version;
  tessel::windows::protected_data api_token;
  std::string pds_version;
  std::string protocol;
  const int hippo_port = 12001;
  const int api_port = 9000;
};

class ovirt_op : public unbuilt_connector {
 public:
  ovirt_op(const boost::property_tree::ptree& settings, const std::string& factory_host);
  bool delete_snapshot(std::string) override { return true; }
  std::string get_vm_host(std::string machine_id) override { return machine_id; }
  bool supports_change_tracking() override { return true; }

  tessel::windows::protected_data user_name;
  tessel::windows::protected_data password;
  tessel::windows::protected_data token;
  std::string profile;
  std::string server;
  std::string factory_host;
  const int port = 443;
};

// "UTC%s%02d:%02d" of an offset in seconds ("+" only above 0).
std::string zone_text(std::int32_t offset_seconds);

}  // namespace server::clouds
