// The writers that put a writing job's replicated disks onto their targets.
// A writer finds and prepares the target of every source disk (initial),
// hands out one reader-writer per source disk (open), tells how many bytes
// a target takes (get_target_size) and completes the targets (finish).
//
// Writers are chosen by the target kind of the job's create detail from a
// table keyed by kind (disk_writer::register_kind); a kind without an entry
// gets no writer.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/disk/universal_rw.hpp"
#include "quill_types.h"
#include "server/image_store/direct_target.hpp"
#include "server/jobs/job_message.hpp"

namespace server {

namespace clouds {
class cloud_op;
}

// What a writer asks of the job it writes for.
class disk_writer_owner {
 public:
  virtual ~disk_writer_owner() = default;
  virtual std::wstring get_id() const = 0;
  virtual bool is_interrupted() const = 0;
  // Whether the targets belong to a cloud or storage platform (a matched
  // target must then hold its whole source disk).
  virtual bool has_cloud_target() = 0;
  virtual void record_message(std::int32_t level, const message_format& message) = 0;
  // The connector of the platform that holds the targets; empty when there
  // is none.
  virtual std::shared_ptr<clouds::cloud_op> get_cloud(const std::string&) { return nullptr; }
};

class disk_writer : public direct_target_writer {
 public:
  using detail_type = cloud::quill::writing_job_create_detail;
  using maker = std::function<std::shared_ptr<disk_writer>(disk_writer_owner& job, const detail_type& detail)>;

  disk_writer(disk_writer_owner& job, const detail_type& detail) : job(job), detail(detail) {}
  ~disk_writer() override = default;

  // The writer for the detail's target kind; empty when the kind has none.
  static std::shared_ptr<disk_writer> create(disk_writer_owner& job, const detail_type& detail);
  // Adds (or replaces) the maker of a target kind. The maker may answer no
  // writer for a variant of its kind that has none.
  static void register_kind(cloud::quill::detect_type::type kind, maker make);
  static bool has_kind(cloud::quill::detect_type::type kind);

  // Finds and prepares the target of every source disk of lun_mapping.
  virtual bool initial() = 0;
  // Completes the targets: every write made so far is durable on them.
  bool finish(const std::string& snapshot, bool flag, const std::string& name) override = 0;
  // A reader-writer of the source disk's target (each call its own); empty
  // when the disk has no target.
  disk::universal_rw_ptr open(const std::string& id, bool read_only) override = 0;
  // The bytes the target of a source disk takes; 0 when it has none.
  std::uint64_t get_target_size(const std::string& id) const override;
  virtual void notify_image(const std::string& id, const std::string& image_name);
  bool is_boot_target(const std::string& id) const override;
  // Forgets the detail's snapshot times, then finishes.
  bool reset(const std::string& snapshot, const std::string& name);

  const std::map<std::string, std::wstring>& get_targets() const { return targets; }

 protected:
  disk_writer_owner& job;
  detail_type detail;
  std::map<std::string, std::wstring> targets;
  std::map<std::string, std::uint64_t> target_sizes;
};

}  // namespace server
