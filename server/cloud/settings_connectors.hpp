// The ZStack connector as far as the factory builds it: its settings, read
// from the cloud settings document. Its platform operations come with a
// connector of its own; until then every one of them
// fails with the error line (authenticate included, so a job gives up its
// step before asking anything of the platform).
#pragma once
#include <cstdint>
#include <string>

#include "server/cloud/cloud_op.hpp"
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

class zstack_cloud_op : public unbuilt_connector {
 public:
  // Raises std::invalid_argument / std::out_of_range for a bad "port".
  explicit zstack_cloud_op(const boost::property_tree::ptree& settings);
  bool supports_change_tracking() override { return true; }

  tessel::windows::protected_data access_key_id;
  tessel::windows::protected_data access_key_secret;
  std::string endpoint;
  std::string zone;  // "UTC+08:00"
  std::int32_t timezone_offset = 0;
  std::int32_t port = 0;
  std::string protocol;
  std::string difference_service;  // the "zstack" file beside the program, trimmed
};


// "UTC%s%02d:%02d" of an offset in seconds ("+" only above 0).
std::string zone_text(std::int32_t offset_seconds);

}  // namespace server::clouds
