#include "server/writing/disk_writer.hpp"

#include "server/jobs/kind_table.hpp"
#include "server/writing/disk_volume_writer.hpp"
#include "server/writing/local_disk_writer.hpp"
#include "server/writing/nbd_disk_writer.hpp"
#include "server/writing/virtual_disk_writer.hpp"

namespace server {

namespace quill = cloud::quill;

namespace {

kind_table<disk_writer::maker>& table() {
  // Never destroyed: makers may be looked up until the process ends.
  static auto* t = [] {
    auto* t = new kind_table<disk_writer::maker>({});
    // Local disks, written raw or, in file mode, as one NTFS volume.
    t->set(quill::detect_type::LOCAL_DISK,
           [](disk_writer_owner& job, const disk_writer::detail_type& detail) -> std::shared_ptr<disk_writer> {
             if (detail.options.local_disk.is_disk_volume) return std::make_shared<disk_volume_writer>(job, detail);
             return std::make_shared<local_disk_writer>(job, detail);
           });
    t->set(quill::detect_type::VIRTUAL_DISK, [](disk_writer_owner& job, const disk_writer::detail_type& detail) {
      return std::static_pointer_cast<disk_writer>(std::make_shared<virtual_disk_writer>(job, detail));
    });
    t->set(quill::detect_type::S3_STORAGE, [](disk_writer_owner& job, const disk_writer::detail_type& detail) {
      return std::static_pointer_cast<disk_writer>(std::make_shared<s3_storage_writer>(job, detail));
    });
    t->set(quill::detect_type::NBD_DISK, [](disk_writer_owner& job, const disk_writer::detail_type& detail) {
      return std::static_pointer_cast<disk_writer>(std::make_shared<nbd_disk_writer>(job, detail));
    });
    return t;
  }();
  return *t;
}

}  // namespace

std::shared_ptr<disk_writer> disk_writer::create(disk_writer_owner& job, const detail_type& detail) {
  maker make = table().find(detail.detect_type);
  return make ? make(job, detail) : nullptr;
}

void disk_writer::register_kind(quill::detect_type::type kind, maker make) {
  table().set(kind, std::move(make));
}

bool disk_writer::has_kind(quill::detect_type::type kind) {
  return static_cast<bool>(table().find(kind));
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
