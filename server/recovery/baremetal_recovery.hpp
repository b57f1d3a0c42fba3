// Recovery of a physical machine from replicas that a storage appliance
// holds: open asks the appliance's image operation service for the data
// ranges of every target disk, copies them onto the local target disks
// (up to four workers per disk, each on its own connection), keeps the
// first MiB of the kit disk in the boot-disk header file instead of
// writing it there, tells the appliance the copy is over, and then presents
// the disks as local disk recovery does.
//
// The appliance is outside this system and its answers are checked: a
// block counts only when its start and length are those of the range asked
// for and its payload is, or decodes to, exactly that length; otherwise the
// range fails and with it the copy.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>

#include "common/disk/universal_rw.hpp"
#include "common/image_format/data_block.hpp"
#include "server/recovery/local_disk_recovery.hpp"

namespace server {

class baremetal_recovery : public local_disk_recovery {
 public:
  // The appliance's ports: plain, and TLS with the multiplexed service name
  // "image_operation".
  static constexpr int plain_port = 20000;
  static constexpr int tls_port = 20001;
  static constexpr std::size_t max_workers = 4;
  static constexpr std::uint64_t header_length = 0x100000;

  baremetal_recovery(disk_recovery_owner& job, const detail_type& detail);
  ~baremetal_recovery() override;

  bool open() override;
  // The local disk of the target name, for reading and writing; empty when
  // it has no disk number.
  virtual disk::universal_rw_ptr open_target_disk(const std::string& name);

  // The recovery id: the job id in UTF-8, cut to 36 characters.
  std::string recovery_id() const;
  // The disks list as open filled it.
  const std::vector<std::string>& disks() const { return detail.disks; }

 private:
  friend struct baremetal_copy;
};

}  // namespace server
