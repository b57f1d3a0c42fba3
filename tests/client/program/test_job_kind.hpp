// A job kind for the handler's tests: its configuration file holds the
// request type, its status file the marks; its run waits until it is
// interrupted (or returns at once when told to).
#pragma once
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "client/jobs/job_kinds.hpp"
#include "platform/durable_file.hpp"
#include "test_support.hpp"
#include "tessel/common/strings.hpp"

namespace client_test {

inline std::atomic<bool> refuse_saving{false};
inline std::atomic<bool> runs_forever{false};

class test_job : public client::client_job_base {
 public:
  test_job(std::wstring key, int type) : client_job_base(std::move(key)), type_(type) {}

  std::filesystem::path file() const { return client::jobs_folder() / (tessel::to_utf8(id) + ".tst"); }
  std::filesystem::path status_file() const { return file().string() + ".status"; }

  void execute() override {
    ++runs;
    while (!interrupted && runs_forever) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void interrupt() override { interrupted = true; }
  void remove() override {
    std::error_code ec;
    std::filesystem::remove(file(), ec);
    std::filesystem::remove(status_file(), ec);
  }
  bool save_config() override {
    if (refuse_saving) return false;
    std::error_code ec;
    std::filesystem::create_directories(client::jobs_folder(), ec);
    platform::durable_file f(file());
    return f.write(std::to_string(type_)) && f.commit();
  }
  void cancel() override {
    canceled = interrupted = true;
    velmor_test::write_file(status_file(), "canceled");
  }
  void clear_cancel() override { canceled = interrupted = false; }
  void get_detail(cloud::quill::client_job_detail& out) override { out.id = tessel::to_utf8(id); }
  void get_detail(cloud::quill::client_job_detail& out, const boost::posix_time::ptime& since) override {
    out.id = tessel::to_utf8(id);
    out.updated_time = boost::posix_time::to_simple_string(since);
  }

  std::atomic<int> runs{0};
  std::atomic<bool> interrupted{false}, canceled{false};

 private:
  int type_;
};

// Registers the kind: request types 1 and 3, the extension ".tst".
inline void register_test_kind() {
  auto make = [](client::client_service_handler&, const std::wstring& key, const cloud::quill::create_client_job& r) {
    return std::make_shared<test_job>(key, static_cast<int>(r.type));
  };
  client::job_kinds::add_type(1, make);
  client::job_kinds::add_type(3, make);
  client::job_kinds::add_file_kind(
      {".tst", client::job_placement::replication,
       [](client::client_service_handler&, const std::filesystem::path& f) -> std::shared_ptr<tessel::job> {
         std::string text = velmor_test::read_file(f);
         if (text.empty()) return nullptr;
         return std::make_shared<test_job>(tessel::from_utf8(f.stem().string()), std::stoi(text));
       }});
}

}  // namespace client_test
