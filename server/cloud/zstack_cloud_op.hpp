// The ZStack connector: signed REST requests (version 1, under "/zstack"),
// asynchronous platform jobs awaited by polling, snapshots and volumes,
// attachment and the changed ranges of a separate difference service,
// machine actions and hook scripts, change-tracking tasks and the export of
// volumes as network block devices (read and written through nbd_rw).
//
// Every id goes into its path or query as one encoded value (an empty id,
// "." or ".." fails with the error line); the signature covers the path as
// sent. A job wait asks cancel_signal before each pause and ends when it
// answers true.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/cloud/cloud_op.hpp"
#include "tessel/windows/protected_data.hpp"

namespace server::clouds {

class zstack_cloud_op : public virtual cloud_op {
 public:
  // Raises std::invalid_argument / std::out_of_range for a bad "port".
  explicit zstack_cloud_op(const boost::property_tree::ptree& settings);

  // Task uuid and status; an empty uuid: no task.
  using task_reference = std::pair<std::string, std::string>;
  // Volume uuid -> (address type, address).
  using device_map = std::map<std::string, std::pair<std::string, std::string>>;
  using volume_backups = std::map<std::string, backup_info>;

  bool authenticate() override { return true; }
  std::string create_snapshot(std::string volume_id, std::string name, std::string description,
                              metadata_map metadata) override;
  bool delete_snapshot(std::string snapshot_id) override;
  std::string get_snapshot_status(std::string snapshot_id) override;
  std::shared_ptr<cloud_snapshot_info> get_snapshot_info(std::string snapshot_id) override;
  std::string create_volume_from_snapshot(std::string snapshot_id, std::string name, std::uint64_t size,
                                          std::string description, metadata_map metadata, std::string host) override;
  bool delete_volume(std::string volume_id) override;
  bool attach_volume(std::string machine_id, std::string volume_id, std::string& device) override;
  bool detach_volume(std::string machine_id, std::string volume_id) override;
  attachment_map list_vm_volumes(std::string machine_id) override;
  std::pair<std::string, std::uint64_t> get_volume_info(std::string volume_id) override;
  snapshot_list list_snapshots(std::vector<std::string> volume_ids, bool checkpoints) override;
  std::string get_volume_status(std::string volume_id) override;
  std::string get_volume_image(std::string volume_id) override;
  std::string get_vm_host(std::string machine_id) override;
  bool verify() override;
  bool get_changed_blocks(std::string image, std::shared_ptr<disk::universal_rw>& rw, std::string base,
                          std::string target, changed_ranges& ranges) override;
  bool supports_change_tracking() override { return true; }
  bool is_change_tracking_ready(std::string machine_id) override;
  std::map<std::string, std::string> begin_backup(std::string machine_id, std::string previous,
                                                  disk_map& disks) override;
  bool end_backup(std::string machine_id, std::string info) override;
  // Mode 0 reads only, 1 and 2 read and write the export in place.
  std::shared_ptr<disk::universal_rw> open_volume_snapshot(std::string info, int mode) override;
  std::map<std::string, std::string> export_nbd_volumes(std::string machine_id, disk_map& disks) override;
  bool unexport_nbd_volumes(std::string machine_id, disk_map& disks) override;
  bool remove_change_tracking(std::string machine_id) override;

  // The connector's own operations, in their slot order.
  virtual bool set_xml_hook_script(std::string machine_id, std::string script);
  virtual bool remove_xml_hook_script(std::string machine_id);
  virtual bool stop_vm_instance(std::string machine_id, bool graceful);
  virtual bool start_vm_instance(std::string machine_id);
  virtual bool disable_cbt(std::string machine_id);
  virtual std::string get_management_version();
  virtual std::string create_xml_hook_script(common::http_client& http, std::string machine_id, std::string script64);
  virtual bool attach_xml_hook_script(common::http_client& http, std::string machine_id, std::string uuid);
  virtual bool detach_xml_hook_script(common::http_client& http, std::string machine_id);
  virtual std::string find_xml_hook_script(common::http_client& http, std::string name);
  virtual bool probe_cbt_tasks();
  virtual bool create_cbt_task(std::string machine_id, std::string name, std::string description);
  virtual volume_backups enable_cbt_task(std::string machine_id, std::string bitmap_name);
  virtual bool disable_cbt_task(std::string machine_id);
  virtual bool delete_cbt_task(std::string machine_id);
  virtual task_reference find_cbt_task(std::string& machine_id);
  virtual bool vm_instance_action(common::http_client& http, std::string machine_id, std::string body,
                                  boost::property_tree::ptree& result);

  // Not virtual.
  device_map get_vm_volume_devices(std::string& machine_id);
  std::map<std::string, std::uint64_t> get_volume_sizes(common::http_client& http,
                                                        const std::vector<std::string>& volume_ids);
  bool get_volume_inventory(common::http_client& http, boost::property_tree::ptree& inventory,
                            const std::string& volume_id);
  bool expunge_volume(common::http_client& http, const std::string& volume_id);
  std::shared_ptr<cloud_snapshot_info> make_snapshot_record(common::http_client& http,
                                                            const boost::property_tree::ptree& inventory,
                                                            std::map<std::string, std::uint64_t>& sizes);
  std::vector<std::string> get_user_tags(common::http_client& http, const std::string& resource_id);

  // "Authorization:ZStack id:signature", the JSON type and "Date:..." for
  // the path as sent (no "/zstack", no query).
  std::vector<std::string> sign_request(std::string path, std::string method);
  // "Wed, 16 Dec 2026 19:10:42 +08:00" of now in the configured zone.
  std::string date_text() const;
  // Awaits the platform job a write started; result holds its answer.
  bool wait_for_job(common::http_client& http, CURLcode& code, std::string& body, long& status,
                    boost::property_tree::ptree& result);

  // Base64 of the bytes, with or without "=" padding.
  static std::string base64(const std::string& bytes, bool padded);

  tessel::windows::protected_data access_key_id;
  tessel::windows::protected_data access_key_secret;
  std::string endpoint;
  std::string zone;  // "UTC+08:00"
  std::int32_t timezone_offset = 0;
  std::int32_t port = 0;
  std::string protocol;
  std::string difference_service;  // the "zstack" file beside the program, trimmed
  // Limit of each request in seconds; pause between polls of a job.
  long timeout_seconds = 300;
  std::uint64_t poll_pause_ms = 5000;

 private:
  enum class verb { get, post, put, del };
  struct reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string headers;
    std::string url;
  };
  std::unique_ptr<common::http_client> session() const;
  // A signed request of the path (already encoded) with the query.
  reply send(common::http_client& http, verb v, const std::string& path, const std::string& query = {},
             const std::string* body = nullptr);
  // A write accepted with 202 (or 200 too), then its job awaited.
  bool write_job(common::http_client& http, verb v, const std::string& path, const std::string& query,
                 const std::string* body, bool accept_200, boost::property_tree::ptree& result);
  // The id as one encoded path segment or query value; false with the error
  // line for an id that cannot be one.
  bool encoded(const std::string& id, std::string& out, const std::string& where) const;
  bool encoded_list(const std::vector<std::string>& ids, std::string& out, const std::string& where) const;
  std::string url_of(const std::string& path, const std::string& query = {}) const;
  void fail(const reply& r) const;
  bool tls() const { return protocol.find("https") != std::string::npos; }
};

// "UTC%s%02d:%02d" of an offset in seconds ("+" only above 0).
std::string zone_text(std::int32_t offset_seconds);

}  // namespace server::clouds
