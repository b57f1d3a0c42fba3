// What the checksum exchange tests share: the job they drive and the
// checksum records they exchange.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "job_test_support.hpp"
#include "server/protection/physical_reading_job.hpp"

namespace checksum_test {

namespace quill = cloud::quill;

inline const char* const job_id = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
inline const char* const set_id = "6a1d2f7e-0b3c-4d5e-8f90-123456789abc";

class probe : public server::physical_reading_job {
 public:
  using physical_reading_job::physical_reading_job;
  using physical_reading_job::snapshot_id;
  using server_job::canceled;
  using server_job::interrupted;
  void attach(std::shared_ptr<server::management_link> l) { set_management_link(std::move(l)); }
};

inline quill::data_checksum block(std::int64_t start, std::int32_t length, const std::string& sum) {
  quill::data_checksum c;
  c.start = start;
  c.length = length;
  c.checksum = sum;
  return c;
}

inline quill::disks_checksums sums(std::map<std::string, std::vector<quill::data_checksum>> m) {
  quill::disks_checksums d;
  d.checksums = std::move(m);
  return d;
}

}  // namespace checksum_test
