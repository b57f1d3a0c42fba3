#include "server/recovery/disk_recovery.hpp"

#include <mutex>

#include "server/recovery/baremetal_recovery.hpp"
#include "server/recovery/local_disk_recovery.hpp"

namespace server {

namespace quill = cloud::quill;

namespace {

struct kind_table {
  std::mutex lock;
  std::map<std::int32_t, disk_recovery::maker> makers;
};

kind_table& table() {
  static kind_table* t = [] {
    auto* t = new kind_table;
    t->makers[quill::detect_type::LOCAL_DISK] = [](disk_recovery_owner& job, const disk_recovery::detail_type& d) {
      return std::shared_ptr<disk_recovery>(std::make_shared<local_disk_recovery>(job, d));
    };
    // Of the storage platform's access types only bare metal is recovered
    // here.
    t->makers[quill::detect_type::CEPH_DISK] = [](disk_recovery_owner& job,
                                                  const disk_recovery::detail_type& d) -> std::shared_ptr<disk_recovery> {
      if (d.options.ceph.type != quill::ceph_access_type::BAREMETAL) return nullptr;
      return std::make_shared<baremetal_recovery>(job, d);
    };
    t->makers[quill::detect_type::CLOUD_DISK] = [](disk_recovery_owner& job, const disk_recovery::detail_type& d) {
      return std::shared_ptr<disk_recovery>(std::make_shared<clouddisk_recovery>(job, d));
    };
    return t;
  }();
  return *t;
}

}  // namespace

std::shared_ptr<disk_recovery> disk_recovery::create(disk_recovery_owner& job, const detail_type& detail) {
  maker make;
  {
    auto& t = table();
    std::lock_guard g(t.lock);
    auto it = t.makers.find(detail.detect_type);
    if (it == t.makers.end()) return nullptr;
    make = it->second;
  }
  return make(job, detail);
}

void disk_recovery::register_kind(quill::detect_type::type kind, maker make) {
  auto& t = table();
  std::lock_guard g(t.lock);
  t.makers[kind] = std::move(make);
}

std::int32_t disk_recovery::disk_number(const std::string& name) const {
  auto it = disk_numbers.find(name);
  return it == disk_numbers.end() ? -1 : it->second;
}

}  // namespace server
