// The one interface through which the server's jobs drive a cloud or storage
// platform (snapshots, volumes made from them, attachments, changed ranges,
// change-tracking backups, exported block devices), the records its
// connectors share, and the factory that builds a connector from the cloud
// settings the management console holds.
//
// Connectors report failures through their results after one error line at
// level 1 ("%s - %s (%s, %d)": URL, response body, format_curl_error of the
// transfer result, HTTP status); credentials and tokens stay in
// protected_data and never reach a log line.
#pragma once
#include <curl/curl.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/disk/universal_rw.hpp"
#include "common/webdav/http_client.hpp"
#include "tessel/windows/file_lock.hpp"

namespace server {
class management_link;
}

namespace server::clouds {

using metadata_map = std::map<std::string, std::string>;
using changed_ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
// Job's disk id -> the platform's volume or disk id.
using disk_map = std::map<std::string, std::string>;
// Volume key -> (device text, disk identity text).
using attachment_map = std::map<std::string, std::pair<std::string, std::string>>;

// "[%d]%s": the code in brackets followed by libcurl's description of it.
std::string format_curl_error(CURLcode code);

struct cloud_snapshot_info {
  std::string id;
  std::string created_at;
  std::string volume_id;
  std::uint64_t size = 0;
  std::string name;
  std::string status;
  std::string snapshot_id;    // metadata "SnapshotId"
  std::string snapshot_time;  // metadata "SnapshotTime"
  bool is_checkpoint = false;  // metadata "IsCheckPoint"
};
using snapshot_list = std::map<std::string, std::list<std::shared_ptr<cloud_snapshot_info>>>;

struct backup_info {
  std::string uri;
  std::string cbt_info;
  std::string uuid;
  std::string cbt;
  bool is_full = true;

  // One flat compact object: "cbt", "cbt_info", "uri", "uuid", "is_full",
  // every value a string, ended by a line feed.
  std::string to_json() const;
  // The defaults for an empty text or one that is not JSON; raises nothing.
  static backup_info from_json(const std::string& text);
};

class cloud_op {
 public:
  virtual ~cloud_op() = default;

  // A connector for the cloud, from the settings get_cloud_info delivers
  // over the link (two tries); empty when the link does not open, the call
  // fails or the "CloudType" names no connector. An answer that is not JSON
  // and a bad ZStack "port" raise to the caller.
  static std::shared_ptr<cloud_op> get(management_link& link, const std::string& cloud_id);
  // The same from a settings document already read.
  static std::shared_ptr<cloud_op> make(const boost::property_tree::ptree& settings, const std::string& factory_host);

  virtual bool authenticate() = 0;
  virtual std::string create_snapshot(std::string volume_id, std::string name, std::string description,
                                      metadata_map metadata) = 0;
  virtual bool delete_snapshot(std::string snapshot_id) = 0;
  virtual std::string get_snapshot_status(std::string snapshot_id) = 0;
  virtual std::shared_ptr<cloud_snapshot_info> get_snapshot_info(std::string snapshot_id) = 0;
  virtual std::string create_volume_from_snapshot(std::string snapshot_id, std::string name, std::uint64_t size,
                                                  std::string description, metadata_map metadata,
                                                  std::string host) = 0;
  virtual bool delete_volume(std::string volume_id) = 0;
  virtual bool attach_volume(std::string machine_id, std::string volume_id, std::string& device) = 0;
  virtual bool detach_volume(std::string machine_id, std::string volume_id) = 0;
  virtual attachment_map list_vm_volumes(std::string machine_id) = 0;
  virtual std::pair<std::string, std::uint64_t> get_volume_info(std::string volume_id) = 0;
  virtual snapshot_list list_snapshots(std::vector<std::string> volume_ids, bool checkpoints) = 0;
  virtual std::string get_volume_status(std::string volume_id) = 0;
  virtual std::string get_volume_image(std::string volume_id) = 0;
  virtual std::string get_snapshot_name(std::string snapshot_id) { return snapshot_id; }
  virtual std::string get_snapshot_id(std::string name) { return name; }
  virtual std::string get_vm_host(std::string) { return {}; }
  virtual bool verify() = 0;
  // True when the appended ranges cover whole volumes because the platform
  // gave no difference answer.
  virtual bool get_changed_blocks(std::string image, std::shared_ptr<disk::universal_rw>& rw, std::string base,
                                  std::string target, changed_ranges& ranges) = 0;
  virtual bool supports_change_tracking() { return false; }
  virtual bool use_change_tracking(std::string) { return false; }
  virtual bool is_change_tracking_ready(std::string) { return false; }
  virtual std::map<std::string, std::string> begin_backup(std::string, std::string, disk_map&) { return {}; }
  virtual bool end_backup(std::string, std::string) { return true; }
  virtual std::shared_ptr<disk::universal_rw> open_volume_snapshot(std::string, int) { return nullptr; }
  virtual std::map<std::string, std::string> export_nbd_volumes(std::string, disk_map&) { return {}; }
  virtual bool unexport_nbd_volumes(std::string, disk_map&) { return true; }
  virtual bool remove_change_tracking(std::string) { return true; }
  virtual std::string get_cloud_type() { return cloud_type; }

  boost::signals2::signal<bool(), tessel::_or<bool>> cancel_signal;
  std::string cloud_type;
};

// Shared by the connectors.
namespace rest {
// A setting or answer value as text ("" when missing).
std::string text(const boost::property_tree::ptree& tree, const std::string& path);
// A whole number read from the text; 0 when missing or not a whole number.
std::uint64_t number(const boost::property_tree::ptree& tree, const std::string& path);
// Compact JSON, every value a string, ended by a line feed.
std::string to_json(const boost::property_tree::ptree& tree);
// The text as the inside of a JSON string (quotes, backslashes and control
// characters escaped).
std::string json_escape(const std::string& text);
// Raises the JSON reader's error when the text is not JSON.
boost::property_tree::ptree parse(const std::string& text);
// The id as one path segment: every byte but unreserved ones percent-encoded;
// false for an empty id, "." and "..".
bool encode_segment(const std::string& id, std::string& out);
// The DWORD "AllowPlainCloudCredentials" under Software\Orvane is 1.
bool plain_credentials_allowed();
// Writes the connectors' error line at level (URL without user-info).
void error_line(int level, const char* file, int line, const std::string& url, const std::string& body,
                CURLcode code, long status);
}  // namespace rest

}  // namespace server::clouds
