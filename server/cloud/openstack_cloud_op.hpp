// The OpenStack connector: identity tokens (Identity v3), snapshots and
// volumes (Block Storage v3) and volume attachments (Compute).
//
// Every id goes into its URL as one encoded path segment (an empty id, "."
// or ".." fails); "next" links are followed only within the volume
// endpoint's scheme, host and port and never twice; a request that carries
// the password or the token goes to a plain http address only when
// "AllowPlainCloudCredentials" allows it; redirects are not followed (the
// token header would go with them).
#pragma once
#include <string>
#include <vector>

#include "server/cloud/cloud_op.hpp"
#include "tessel/windows/protected_data.hpp"

namespace server::clouds {

class openstack_cloud_op : public virtual cloud_op {
 public:
  explicit openstack_cloud_op(const boost::property_tree::ptree& settings);

  bool authenticate() override;
  // True when a held token is accepted by the identity service.
  virtual bool check_token();

  std::string create_snapshot(std::string volume_id, std::string name, std::string description,
                              metadata_map metadata) override;
  bool delete_snapshot(std::string snapshot_id) override;
  std::string get_snapshot_status(std::string snapshot_id) override;
  std::shared_ptr<cloud_snapshot_info> get_snapshot_info(std::string snapshot_id) override;
  std::string create_volume_from_snapshot(std::string snapshot_id, std::string name, std::uint64_t size,
                                          std::string description, metadata_map metadata, std::string host) override;
  bool delete_volume(std::string volume_id) override;
  bool attach_volume(std::string server_id, std::string volume_id, std::string& device) override;
  bool detach_volume(std::string server_id, std::string volume_id) override;
  attachment_map list_vm_volumes(std::string server_id) override;
  std::pair<std::string, std::uint64_t> get_volume_info(std::string volume_id) override;
  snapshot_list list_snapshots(std::vector<std::string> volume_ids, bool checkpoints) override;
  std::string get_volume_status(std::string volume_id) override;
  std::string get_volume_image(std::string volume_id) override { return "volume-" + volume_id; }
  std::string get_snapshot_name(std::string snapshot_id) override;
  std::string get_snapshot_id(std::string name) override;
  bool verify() override { return false; }
  bool get_changed_blocks(std::string, std::shared_ptr<disk::universal_rw>&, std::string, std::string,
                          changed_ranges&) override {
    return false;
  }

  // The snapshot object of an answer as the shared record.
  static cloud_snapshot_info read_snapshot(const boost::property_tree::ptree& snapshot);
  // "{ \"serial_number\": \"%s\" }" of the first 20 characters, JSON-escaped.
  static std::string disk_identity(const std::string& volume_id);

  // Limit of each request in seconds.
  long timeout_seconds = 300;

 private:
  enum class verb { get, post, del };
  struct answer {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string headers;
  };
  // One request with the JSON type and the token lines (login: the type
  // only); refused before sending when plain http is not allowed.
  answer send(verb v, const std::string& url, const std::string& body, bool with_token = true);
  // base + "/" + encoded id (+ tail); false with the error line for a bad id.
  bool url_of(const std::string& base, const std::string& head, const std::string& id, const std::string& tail,
              std::string& url) const;
  bool within_volume_endpoint(const std::string& url) const;

  tessel::windows::protected_data user_name_;
  tessel::windows::protected_data password_;
  tessel::windows::protected_data token_;
  std::string project_name_;
  std::string project_id_;
  std::string identity_endpoint_;
  std::string volume_endpoint_;
  std::string compute_endpoint_;
};

}  // namespace server::clouds
