// The connector of an oVirt engine: its single-sign-on login, disks, machine
// backups with their checkpoint chain (changed-block tracking per machine),
// and reader-writers over image transfers of the disks (ovirt_rw). HTTPS
// only, a bearer token on every engine request.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/cloud/cloud_op.hpp"
#include "tessel/windows/protected_data.hpp"

namespace server::clouds {

struct ovirt_backup {
  std::string id;
  std::string from_checkpoint_id;
  std::string to_checkpoint_id;
  std::vector<std::pair<std::string, std::string>> disks;  // (disk id, image id)
};

class ovirt_op : public virtual cloud_op {
 public:
  ovirt_op(const boost::property_tree::ptree& settings, const std::string& factory_host);

  bool authenticate() override;
  std::string create_snapshot(std::string, std::string, std::string, metadata_map) override { return {}; }
  bool delete_snapshot(std::string) override { return true; }
  std::string get_snapshot_status(std::string) override { return {}; }
  std::shared_ptr<cloud_snapshot_info> get_snapshot_info(std::string) override { return nullptr; }
  std::string create_volume_from_snapshot(std::string, std::string, std::uint64_t, std::string, metadata_map,
                                          std::string) override {
    return {};
  }
  bool delete_volume(std::string) override { return true; }
  bool attach_volume(std::string, std::string, std::string&) override { return false; }
  bool detach_volume(std::string, std::string) override { return true; }
  attachment_map list_vm_volumes(std::string) override { return {}; }
  // (disk name, provisioned size); ("", 0) on failure.
  std::pair<std::string, std::uint64_t> get_volume_info(std::string disk_id) override;
  snapshot_list list_snapshots(std::vector<std::string>, bool) override { return {}; }
  // "available", "error" or "".
  std::string get_volume_status(std::string disk_id) override;
  std::string get_volume_image(std::string volume_id) override { return volume_id; }
  std::string get_snapshot_name(std::string snapshot_id) override { return snapshot_id; }
  std::string get_snapshot_id(std::string name) override { return name; }
  std::string get_vm_host(std::string machine_id) override { return machine_id; }
  bool verify() override { return true; }
  // The data extents (full backup) or the changed extents since the
  // backup's from-checkpoint, asked of the disk's reader-writer.
  bool get_changed_blocks(std::string image, std::shared_ptr<disk::universal_rw>& rw, std::string base,
                          std::string target, changed_ranges& ranges) override;
  bool supports_change_tracking() override { return true; }
  bool use_change_tracking(std::string) override { return true; }
  bool is_change_tracking_ready(std::string) override { return true; }
  std::map<std::string, std::string> begin_backup(std::string machine_id, std::string previous,
                                                  disk_map& disks) override;
  // Finalizes the machine's active backup, then removes the checkpoint of
  // the record given (the previous pass's, which the finalized backup
  // started from); the newest checkpoint is never removed.
  bool end_backup(std::string machine_id, std::string record) override;
  // 0 read the disk as of the backup, 1 write, 2 write through a local cache
  // file "<vm>_<disk>.cache" in "imagex" beside the program (both ids must
  // be UUIDs).
  std::shared_ptr<disk::universal_rw> open_volume_snapshot(std::string record, int access) override;
  std::map<std::string, std::string> export_nbd_volumes(std::string machine_id, disk_map& disks) override;
  bool unexport_nbd_volumes(std::string, disk_map&) override { return true; }
  bool remove_change_tracking(std::string machine_id) override;

  // The engine's answers, one request (or wait) each.
  ovirt_backup create_backup(const std::string& machine_id, const std::string& from_checkpoint,
                             const std::vector<std::string>& disk_ids);
  std::string find_active_backup(const std::string& machine_id);
  bool finalize_backup(const std::string& machine_id, const std::string& backup_id);
  std::string get_vm_status(const std::string& machine_id);
  std::map<std::string, std::pair<std::string, std::string>> get_disk_attachments(const std::string& machine_id);
  bool set_attachment_backup_mode(const std::string& machine_id, const std::string& attachment_id);
  std::vector<std::pair<std::string, std::string>> list_checkpoints(const std::string& machine_id);
  bool remove_checkpoint(const std::string& machine_id, const std::string& checkpoint_id);

  tessel::windows::protected_data user_name;
  tessel::windows::protected_data password;
  tessel::windows::protected_data token;
  std::string profile;
  std::string server;
  std::string factory_host;
  std::int32_t port = 443;

 private:
  std::string url(const std::string& path) const;
  std::string bearer() const;
  bool wait_backup_ready(const std::string& backup_url, boost::property_tree::ptree& last);
  bool wait_backup_finished(const std::string& backup_url);
  std::vector<std::pair<std::string, std::string>> get_backup_disks(const std::string& disks_url);
};

// 8-4-4-4-12 hexadecimal digits.
bool is_uuid_text(const std::string& text);

}  // namespace server::clouds
