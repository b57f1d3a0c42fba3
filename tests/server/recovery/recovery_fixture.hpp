// What the recovery tests share: a console that hands out a recovery
// detail and records what the job reports and uploads, target disks as
// disk images of the machine's disk table, a recovery kind that records
// its calls, and a converter of the tests' own.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../disk_images.hpp"
#include "platform/disks/disk_table.hpp"
#include "job_test_support.hpp"
#include "server/recovery/disk_convert.hpp"
#include "server/recovery/local_disk_recovery.hpp"
#include "server/recovery/recovery_job.hpp"
#include "tessel/windows/registry.hpp"

namespace recovery_test {

namespace fs = std::filesystem;
namespace quill = cloud::quill;

inline const char* const job_id = "5c0ffee0-1234-4abc-8def-0123456789ab";

// The job side of a recovery kind: its id, its stop question and the
// messages it records.
class owner_stub : public server::disk_recovery_owner {
 public:
  std::wstring get_id() const override { return id; }
  bool is_interrupted() const override { return interrupted; }
  void record_message(std::int32_t level, const server::message_format& m) override {
    std::lock_guard g(lock);
    messages.emplace_back(level, m.str());
  }
  std::vector<std::pair<std::int32_t, std::string>> get() {
    std::lock_guard g(lock);
    return messages;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> r;
    for (const auto& [l, t] : get()) r.push_back(t);
    return r;
  }
  std::wstring id = L"5c0ffee0-1234-4abc-8def-0123456789ab";
  std::atomic<bool> interrupted{false};
  std::mutex lock;
  std::vector<std::pair<std::int32_t, std::string>> messages;
};

// The calls a recovery kind received, in order ("open", "finish:<name>",
// "cleanup").
struct call_log {
  std::mutex m;
  std::vector<std::string> calls;
  bool open_answer = true;
  void add(const std::string& c) {
    std::lock_guard g(m);
    calls.push_back(c);
  }
  std::vector<std::string> get() {
    std::lock_guard g(m);
    return calls;
  }
};

class recording_recovery : public server::disk_recovery {
 public:
  recording_recovery(server::disk_recovery_owner& job, const detail_type& d, std::shared_ptr<call_log> log)
      : disk_recovery(job, d), log(std::move(log)) {}
  bool open() override {
    log->add("open");
    if (log->open_answer)
      for (const auto& [name, identity] : detail.lun_mapping) disk_numbers[name] = 7;
    return log->open_answer;
  }
  bool finish(const std::string& name) override {
    log->add("finish:" + name);
    return true;
  }
  bool cleanup() override {
    log->add("cleanup");
    return true;
  }
  std::shared_ptr<call_log> log;
};

// A converter whose steps answer as told; convert hands over the facts.
struct converter_script {
  bool locate = true, convert = true;
  server::recovery_job::system_facts facts;
  std::vector<std::int32_t> numbers_seen;  // disk numbers asked during locate
};

class test_converter : public server::disk_convert {
 public:
  test_converter(server::recovery_job& job, std::shared_ptr<server::disk_recovery> recovery,
                 std::shared_ptr<converter_script> s, std::vector<std::string> names)
      : job(job), recovery(std::move(recovery)), script(std::move(s)), names(std::move(names)) {}
  bool locate() override {
    for (const auto& n : names) script->numbers_seen.push_back(recovery->disk_number(n));
    return script->locate;
  }
  bool convert() override {
    if (script->convert) job.set_system_facts(script->facts);
    return script->convert;
  }
  server::recovery_job& job;
  std::shared_ptr<server::disk_recovery> recovery;
  std::shared_ptr<converter_script> script;
  std::vector<std::string> names;
};

inline void use_converter(std::shared_ptr<converter_script> script) {
  if (!script) {
    server::disk_convert::set_maker(nullptr);
    return;
  }
  server::disk_convert::set_maker([script](server::recovery_job& job, const quill::recovery_job_create_detail& d,
                                           std::shared_ptr<server::disk_recovery> r) {
    std::vector<std::string> names;
    for (const auto& [n, identity] : d.lun_mapping) names.push_back(n);
    return std::make_shared<test_converter>(job, std::move(r), script, names);
  });
}

// Puts the real local kind back in the factory.
inline void restore_local_kind() {
  server::disk_recovery::register_kind(
      quill::detect_type::LOCAL_DISK,
      [](server::disk_recovery_owner& job, const server::disk_recovery::detail_type& d) {
        return std::shared_ptr<server::disk_recovery>(std::make_shared<server::local_disk_recovery>(job, d));
      });
}

// Leaves Windows PE again (the key of enter_winpe goes).
inline void leave_winpe() {
  tessel::windows::registry key(0);
  if (key.open(L"Software\\Microsoft\\Windows NT\\CurrentVersion\\WinPE")) key.delete_key();
}

inline std::vector<std::string> descs(server::server_job& j) {
  std::vector<std::string> r;
  for (const auto& m : j.get_messages()) r.push_back(m.desc);
  return r;
}

inline bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A blank sparse disk image as disk n of the disk table (identity: serial
// "VLM<1000+n>").
inline fs::path make_disk(const fs::path& folder, platform::DWORD n, std::uint64_t size) {
  fs::path p = folder / ("disk" + std::to_string(n) + ".img");
  std::ofstream(p).close();
  fs::resize_file(p, size);
  velmor_test::add_image_disk(n, p);
  return p;
}

// Disk n as the disk the kit runs from: one FAT partition at 1 MiB, the
// machine's system drive C:, so the disk is its boot disk.
inline fs::path make_kit_disk(const fs::path& folder, platform::DWORD n, std::uint64_t size) {
  fs::path p = folder / ("kit" + std::to_string(n) + ".img");
  velmor_test::make_mbr_image(p, size, "label: dos\nstart=2048, type=c\n");
  velmor_test::format_range(p, 1 << 20, size - (1 << 20), "mkfs.fat -F 12 {}");
  velmor_test::add_image_disk(n, p);
  for (const auto& v : platform::disks::list_volumes())
    if (v.disk_number == n && v.partition_number == 1) {
      EXPECT_TRUE(platform::disks::add_mount_point(L"C:\\", v.name));
    }
  EXPECT_TRUE(platform::disks::set_system_drive(L"C"));
  return p;
}

inline std::string identity_of(platform::DWORD n) {
  return R"({"serial_number":"VLM)" + std::to_string(1000 + n) + R"("})";
}

}  // namespace recovery_test
