// The Phegda storage connector. The storage system has two REST families,
// each with its own login and token: the api family (port 9000: volumes,
// snapshots, clones, difference maps) and the hippo family (port 12001:
// volume records, import, attachment to virtual machines).
//
// Every answer is judged alike: transfer result 0, status exactly 200, and
// rc.retcode 0 (a missing "retcode" counts as 0; a missing "rc" raises the
// property tree's missing-path error to the caller). Each request carries
// its family's token as basic user name with the token password "x".
//
// Safe forms kept by every request: ids go into URLs as one encoded path
// segment or query value (an empty id, "." or ".." fails with the error
// line); bodies are written by the JSON writer; nothing is sent over plain
// http unless "AllowPlainCloudCredentials" allows it; redirects are not
// followed (the credentials would go with them). A volume record matches an
// id only when its "volume_id", or its part after the first "." or "/",
// equals the id.
#pragma once
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "server/cloud/cloud_op.hpp"
#include "tessel/windows/protected_data.hpp"

namespace server::clouds {

class phegda_cloud_op : public virtual cloud_op {
 public:
  explicit phegda_cloud_op(const boost::property_tree::ptree& settings);

  // Session: both families hold a token the storage system accepts (one
  // login attempt per family whose token is refused).
  bool authenticate() override;
  bool get_product_version();
  bool list_roles();
  bool login_api();
  bool login_hippo();

  // Snapshots and clones.
  std::string create_snapshot(std::string volume_id, std::string name, std::string description,
                              metadata_map metadata) override;
  bool delete_snapshot(std::string snapshot_id) override;
  std::string get_snapshot_status(std::string snapshot_id) override;
  std::shared_ptr<cloud_snapshot_info> get_snapshot_info(std::string snapshot_id) override;
  // Clones the snapshot, waits (20 s steps, cancel_signal between them)
  // until the clone is ready and imports it: the hippo uuid. A cancelled
  // wait or a failed import deletes the clone.
  std::string create_volume_from_snapshot(std::string snapshot_id, std::string name, std::uint64_t size,
                                          std::string description, metadata_map metadata, std::string host) override;

  // Volumes and machine attachment.
  bool delete_volume(std::string volume_id) override;
  bool attach_volume(std::string machine_id, std::string volume_id, std::string& device) override;
  bool detach_volume(std::string machine_id, std::string volume_id) override;
  attachment_map list_vm_volumes(std::string machine_id) override;
  std::pair<std::string, std::uint64_t> get_volume_info(std::string volume_id) override;
  std::string get_volume_status(std::string volume_id) override;
  std::string get_volume_image(std::string volume_id) override { return volume_id; }
  bool verify() override { return true; }

  // Listings and difference maps.
  snapshot_list list_snapshots(std::vector<std::string> volume_ids, bool checkpoints) override;
  // The difference map between base and target as ranges (false), or the
  // whole volume: false without a base, true when no usable map came.
  bool get_changed_blocks(std::string volume_id, std::shared_ptr<disk::universal_rw>& rw, std::string base,
                          std::string target, changed_ranges& ranges) override;

  std::list<std::shared_ptr<cloud_snapshot_info>> list_volume_snapshots(common::http_client& http,
                                                                        const std::string& volume_name,
                                                                        std::uint64_t size);
  bool find_volume(common::http_client& http, boost::property_tree::ptree& record, const std::string& volume_id);
  bool find_hippo_volume(common::http_client& http, boost::property_tree::ptree& record, const std::string& uuid);

  // The connector's own operations.
  virtual int get_hippo_volume_state(common::http_client& http, const std::string& uuid);
  // Polls the task (20 s apart while it answers 22220) and appends the
  // changed ranges; false for a failed, cancelled or unusable map.
  virtual bool fetch_diff_map(common::http_client& http, const std::string& task_id, changed_ranges& ranges);
  virtual bool cancel_task(common::http_client& http, const std::string& volume_id, const std::string& task_type);
  virtual int get_volume_res_state(common::http_client& http, const std::string& volume_id);
  virtual bool delete_api_volume(std::string volume_id);
  virtual std::string import_volume(common::http_client& http, const std::string& pool, const std::string& uuid,
                                    const std::string& name, const std::string& description);

  // The ranges of a difference-map answer ("volume_size", "obj_size",
  // "bitmap", least significant bit first), the last cut at the volume's
  // end; false (nothing appended) for a map that cannot describe the volume.
  static bool ranges_of_map(const boost::property_tree::ptree& answer, changed_ranges& ranges);
  // Whether an api volume record names the id.
  static bool names_volume(const std::string& record_volume_id, const std::string& id);

  // Limit of each request in seconds.
  long timeout_seconds = 300;

  tessel::windows::protected_data login_name;    // setting "access_password"
  tessel::windows::protected_data login_digest;  // md5_hex(md5_hex("access_username"))
  std::string endpoint;
  tessel::windows::protected_data hippo_token;
  std::string hippo_version;
  tessel::windows::protected_data api_token;
  std::string pds_version;
  std::string protocol;
  const int hippo_port = 12001;
  const int api_port = 9000;

 private:
  enum class family { api, hippo };
  enum class verb { get, post, patch, del };
  struct answer {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string url;
  };
  // "<protocol>://<endpoint>:<port>/<family>/<version>/" + tail.
  std::string url(family f, const std::string& tail) const;
  // tail + the id as one encoded segment (or query value) + rest; false
  // with the error line for an unusable id.
  bool url_with(family f, const std::string& head, const std::string& id, const std::string& rest,
                std::string& out) const;
  // One request with the user and password given (empty: none); refused
  // before sending over plain http without the opt-in.
  answer send(common::http_client& http, verb v, const std::string& url, const std::string& body,
              const std::string& user, const std::string& password);
  // The same with the family's token and the token password.
  answer send(common::http_client& http, family f, verb v, const std::string& url, const std::string& body = {});
  // Status 200 and rc.retcode 0; the parsed answer in tree. Raises the JSON
  // reader's error or the missing-path error for a 200 without "rc".
  static bool succeeded(const answer& a, boost::property_tree::ptree& tree, long long* retcode = nullptr);
  static void error_line(const answer& a);
};

}  // namespace server::clouds
