// Fixtures of the host-call tests: a machine of the test's own, an
// environment variable for a scope, a recording "wpeutil" and a writing job.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "platform/process_env.hpp"
#include "server/jobs/server_job_ex.hpp"
#include "tessel/windows/registry.hpp"
#include "test_support.hpp"

namespace velmor_test {

namespace fs = std::filesystem;
namespace quill = cloud::quill;

// A machine root and a program folder of the test's own (the settings key
// exists unless told otherwise).
class machine {
 public:
  explicit machine(bool settings = true) : root_("machine"), program_("program") {
    platform::set_machine_root(root_.path());
    platform::set_program_folder(program_.path());
    if (settings) {
      tessel::windows::registry key(tessel::windows::registry::create);
      EXPECT_TRUE(key.open(L"Software\\Orvane"));
    }
  }
  ~machine() {
    platform::set_program_folder({});
    platform::set_machine_root({});
  }
  fs::path program() const { return program_.path(); }
  fs::path root() const { return root_.path(); }

 private:
  velmor_test::temp_dir root_, program_;
};

// Sets an environment variable for a scope.
class scoped_env {
 public:
  scoped_env(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~scoped_env() {
    if (had_)
      ::setenv(name_, old_.c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// A folder first on the PATH with a "wpeutil" that appends its arguments
// to "wpeutil.txt" there.
class recording_wpeutil {
 public:
  recording_wpeutil() : dir_("bin"), path_("PATH", dir_.path().string() + ":" + std::getenv("PATH")) {
    write_file(dir_ / "wpeutil", "#!/bin/sh\necho \"$@\" >> '" + record().string() + "'\n");
    ::chmod((dir_ / "wpeutil").c_str(), 0755);
  }
  fs::path record() const { return dir_ / "wpeutil.txt"; }
  // What was recorded, once it is there (the tool is not waited for).
  std::string wait_for_record() const {
    for (int i = 0; i < 200 && !fs::exists(record()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return read_file(record());
  }

 private:
  velmor_test::temp_dir dir_;
  scoped_env path_;
};

// A writing job (type 4) that writes the disks of the numbers it is given.
class writing_probe : public server::server_job_ex<quill::writing_job_create_detail> {
 public:
  writing_probe(const std::string& id, std::set<std::int16_t> targets, std::int32_t type = 4)
      : server_job_ex(nullptr, id, detail(type), L".wrt"), targets(std::move(targets)) {}
  void execute() override {}
  void get_job_detail(quill::job_detail&, const boost::posix_time::ptime&) override {}
  bool load_job_status(const std::wstring&) override { return true; }
  bool save_job_status() override { return true; }
  void remove_snapshost_image() override {}
  bool is_target_disk(const quill::disk_info& disk) override {
    ++asked;
    return targets.count(disk.detail.p.number) != 0;
  }
  std::set<std::int16_t> targets;
  std::atomic<int> asked{0};

 private:
  static quill::create_job_detail detail(std::int32_t type) {
    quill::create_job_detail d;
    d.type = static_cast<quill::job_type::type>(type);
    return d;
  }
};

}  // namespace velmor_test
