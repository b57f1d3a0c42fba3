// The writer into cloud volumes that the platform's connector exports as
// network block devices: initial has the connector export the job's volumes
// (lun_mapping, for the detail's nbd instance), open gives a reader-writer
// over one export, finish withdraws the exports. Between initial and finish
// (or destruction) the volumes stay exported and the connector is held.
#pragma once
#include <memory>
#include <mutex>

#include "server/cloud/cloud_op.hpp"
#include "server/writing/disk_writer.hpp"

namespace server {

class nbd_disk_writer : public virtual disk_writer {
 public:
  nbd_disk_writer(disk_writer_owner& job, const detail_type& detail) : disk_writer(job, detail) {}
  ~nbd_disk_writer() override;

  bool initial() override;
  // Withdraws the exports when the connector logs in; true in any case.
  bool finish(const std::string& snapshot, bool flag, const std::string& name) override;
  disk::universal_rw_ptr open(const std::string& id, bool read_only) override;

 private:
  void release();

  std::mutex lock;
  std::shared_ptr<clouds::cloud_op> cloud;
};

}  // namespace server
