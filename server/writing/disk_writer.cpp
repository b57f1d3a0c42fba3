#include "server/writing/disk_writer.hpp"

#include <mutex>

#include "server/writing/disk_volume_writer.hpp"
#include "server/writing/local_disk_writer.hpp"
#include "server/writing/virtual_disk_writer.hpp"

namespace server {

namespace quill = cloud::quill;

namespace {

struct kind_table {
  std::mutex lock;
  std::map<std::int32_t, disk_writer::maker> makers;
};

kind_table& table() {
  static kind_table* t = [] {
    auto* t = new kind_table;
    // Local disks, written raw or, in file mode, as one NTFS volume.
    t->makers[quill::detect_type::LOCAL_DISK] = [](disk_writer_owner& job,
                                                   const disk_writer::detail_type& detail) -> std::shared_ptr<disk_writer> {
      if (detail.options.local_disk.is_disk_volume) return std::make_shared<disk_volume_writer>(job, detail);
      return std::make_shared<local_disk_writer>(job, detail);
    };
    t->makers[quill::detect_type::VIRTUAL_DISK] = [](disk_writer_owner& job, const disk_writer::detail_type& detail) {
      return std::static_pointer_cast<disk_writer>(std::make_shared<virtual_disk_writer>(job, detail));
    };
    t->makers[quill::detect_type::S3_STORAGE] = [](disk_writer_owner& job, const disk_writer::detail_type& detail) {
      return std::static_pointer_cast<disk_writer>(std::make_shared<s3_storage_writer>(job, detail));
    };
    return t;
  }();
  return *t;
}

}  // namespace

std::shared_ptr<disk_writer> disk_writer::create(disk_writer_owner& job, const detail_type& detail) {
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

void disk_writer::register_kind(quill::detect_type::type kind, maker make) {
  auto& t = table();
  std::lock_guard g(t.lock);
  t.makers[kind] = std::move(make);
}

bool disk_writer::has_kind(quill::detect_type::type kind) {
  auto& t = table();
  std::lock_guard g(t.lock);
  return t.makers.count(kind) != 0;
}

std::uint64_t disk_writer::get_target_size(const std::string& id) const {
  auto it = target_sizes.find(id);
  return it == target_sizes.end() ? 0 : it->second;
}

void disk_writer::notify_image(const std::string&, const std::string&) {}

bool disk_writer::is_boot_target(const std::string&) const { return false; }

bool disk_writer::reset(const std::string& snapshot, const std::string& name) {
  detail.snapshot_times.clear();
  return finish(snapshot, true, name);
}

}  // namespace server
