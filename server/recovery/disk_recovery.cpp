#include "server/recovery/disk_recovery.hpp"

#include "server/jobs/kind_table.hpp"
#include "server/recovery/baremetal_recovery.hpp"
#include "server/recovery/local_disk_recovery.hpp"
#include "server/recovery/nbd_disk_recovery.hpp"
#include "server/recovery/virtual_disk_recovery.hpp"

namespace server {

namespace quill = cloud::quill;

namespace {

kind_table<disk_recovery::maker>& table() {
  // Never destroyed: makers may be looked up until the process ends.
  static auto* t = [] {
    auto* t = new kind_table<disk_recovery::maker>({});
    t->set(quill::detect_type::LOCAL_DISK, [](disk_recovery_owner& job, const disk_recovery::detail_type& d) {
      return std::shared_ptr<disk_recovery>(std::make_shared<local_disk_recovery>(job, d));
    });
    t->set(quill::detect_type::VIRTUAL_DISK, [](disk_recovery_owner& job, const disk_recovery::detail_type& d) {
      return std::shared_ptr<disk_recovery>(std::make_shared<virtual_disk_recovery>(job, d));
    });
    // Of the storage platform's access types only bare metal is recovered
    // here.
    t->set(quill::detect_type::CEPH_DISK,
           [](disk_recovery_owner& job, const disk_recovery::detail_type& d) -> std::shared_ptr<disk_recovery> {
             if (d.options.ceph.type != quill::ceph_access_type::BAREMETAL) return nullptr;
             return std::make_shared<baremetal_recovery>(job, d);
           });
    t->set(quill::detect_type::CLOUD_DISK, [](disk_recovery_owner& job, const disk_recovery::detail_type& d) {
      return std::shared_ptr<disk_recovery>(std::make_shared<clouddisk_recovery>(job, d));
    });
    t->set(quill::detect_type::NBD_DISK, [](disk_recovery_owner& job, const disk_recovery::detail_type& d) {
      return std::shared_ptr<disk_recovery>(std::make_shared<nbd_disk_recovery>(job, d));
    });
    return t;
  }();
  return *t;
}

}  // namespace

std::shared_ptr<disk_recovery> disk_recovery::create(disk_recovery_owner& job, const detail_type& detail) {
  maker make = table().find(detail.detect_type);
  return make ? make(job, detail) : nullptr;
}

void disk_recovery::register_kind(quill::detect_type::type kind, maker make) {
  table().set(kind, std::move(make));
}

std::int32_t disk_recovery::disk_number(const std::string& name) const {
  auto it = disk_numbers.find(name);
  return it == disk_numbers.end() ? -1 : it->second;
}

}  // namespace server
