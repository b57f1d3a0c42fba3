#include "server/recovery/disk_convert.hpp"

#include <mutex>

namespace server {

namespace {

std::mutex maker_lock;
disk_convert::maker& current_maker() {
  static disk_convert::maker m;
  return m;
}

}  // namespace

std::shared_ptr<disk_convert> disk_convert::create(recovery_job& job,
                                                   const cloud::quill::recovery_job_create_detail& detail,
                                                   std::shared_ptr<disk_recovery> recovery) {
  maker make;
  {
    std::lock_guard g(maker_lock);
    make = current_maker();
  }
  return make ? make(job, detail, std::move(recovery)) : nullptr;
}

void disk_convert::set_maker(maker make) {
  std::lock_guard g(maker_lock);
  current_maker() = std::move(make);
}

}  // namespace server
