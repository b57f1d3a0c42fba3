// Recovery onto volumes of a cloud or storage platform that its connector
// exports as network block devices. open has the connector export the
// job's volumes (lun_mapping, for the detail's nbd instance), opens each
// export as a reader-writer, serves it to Windows as a unit of the virtual
// adapter and finds the disk number of each served unit; finish and cleanup
// stop the units, flush what they wrote and withdraw the exports.
//
// A machine-wide mutex named after the first 36 characters of the job's
// identifier is held from a successful login in open until cleanup, so that
// another recovery of the same job, in this process or another, waits.
//
// A disk is taken for a volume only when its serial number is the whole
// target name or at least its first 20 characters, it is neither this
// machine's system nor its boot disk, and no other volume has it already.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "common/disk/universal_rw.hpp"
#include "server/recovery/device_mount.hpp"
#include "server/recovery/disk_recovery.hpp"
#include "tessel/windows/mutex.hpp"

namespace server {

class nbd_disk_recovery : public virtual disk_recovery {
 public:
  nbd_disk_recovery(disk_recovery_owner& job, const detail_type& detail);
  // Runs cleanup.
  ~nbd_disk_recovery() override;

  bool open() override;
  // The name is not used: it is cleanup.
  bool finish(const std::string& name) override;
  // Stops and joins the served units, flushes their reader-writers and,
  // once the connector logs in, withdraws the exports. False when a flush
  // failed, the login failed or the exports were not withdrawn.
  bool cleanup() override;

  // The marker file beside the program that, like the detail's flag, means
  // that nothing is served.
  static constexpr const wchar_t* skip_marker = L"skip_system_injection";
  // The pause after each finding pass, in milliseconds.
  static constexpr std::uint32_t pass_pause_ms = 10000;
  // The shortest serial number that may stand for a longer target name.
  static constexpr std::size_t shortest_serial = 20;

  // Whether a disk's serial number names the unit served for the target.
  static bool serial_names_unit(const std::wstring& serial, const std::wstring& name);

 private:
  bool skipped() const;
  void release_mutex();

  tessel::windows::mutex job_mutex;
  bool holding_mutex = false;
  device_mount_repository repository;
  std::shared_ptr<clouds::cloud_op> connector;
  // The reader-writers of the served units, flushed before release.
  std::vector<disk::universal_rw_ptr> served;
};

}  // namespace server
