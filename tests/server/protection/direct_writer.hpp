// The writing job of the same id on this server, writing straight to its
// targets: it records the snapshots it is told of.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "job_test_support.hpp"

namespace protection_test {

class direct_writer : public jobs_test::probe_job {
 public:
  using probe_job::probe_job;
  bool has_no_cascading_target() override { return true; }
  void start_snapshot(const std::string& s) override {
    std::lock_guard g(m);
    started.push_back(s);
  }
  std::mutex m;
  std::vector<std::string> started;
};

}  // namespace protection_test
