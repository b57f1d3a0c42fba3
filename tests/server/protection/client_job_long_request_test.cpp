// The long request for the changed areas over the client service, against a
// source on loopback: a "still working" answer is waited out and asked again
// as a re-entry, a refusal ends the request without a job message, and a
// failure that reports a time-out rejoins the work under way.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_service.h"
#include "fake_time.hpp"
#include "loopback_listener.hpp"
#include "server/protection/client_job_op.hpp"

namespace {

namespace quill = cloud::quill;

// A source whose first answer to get_disks_changed_areas is scripted; the
// later ones give the areas.
class changed_areas_source : public quill::client_serviceNull {
 public:
  void get_service_info(quill::service_info& r) override {
    r.id = "source";
    r.version = version;
    r.__set_os_type(quill::os_type::WINDOWS_OS);
  }
  void get_disks_changed_areas(std::map<std::string, std::vector<quill::data_checksum>>& r,
                               const quill::get_disks_changed_areas_parameters& p) override {
    bool first;
    {
      std::lock_guard g(lock);
      reentries.push_back(p.__isset.is_reenter && p.is_reenter);
      first = reentries.size() == 1;
    }
    if (first && first_answer) first_answer();
    r["disk-0"].resize(2);
  }
  std::function<void()> first_answer;
  std::string version = "10.0.700";
  std::mutex lock;
  std::vector<bool> reentries;
};

struct job_message {
  std::int32_t level;
  std::string text;
};

TEST(client_job_long_request, changed_areas_wait_out_the_source_and_rejoin_its_work) {
  auto busy = [] {
    quill::invalid_operation e;
    e.code = quill::exception_code::EXCEPTION_OPERATION_RUNNING;
    e.why = "getting disks changed areas...";
    throw e;
  };
  auto other_server = [] {
    quill::invalid_operation e;
    e.code = quill::exception_code::EXCEPTION_GENERAL_ERROR;
    e.why = "client is operated by another server.";
    throw e;
  };
  auto timed_out = [] { throw std::runtime_error("THRIFT_POLL (timed out)"); };
  const std::string retrieving =
      "Retrieving protection data range. Due to source machine's performance, it may take a while to execute.";
  struct row {
    const char* name;
    std::function<void()> first;
    bool result;
    std::vector<bool> reentries;  // per call: sent as a re-entry
    std::vector<std::string> messages;
    bool waiting;
    std::uint64_t paused_ms;  // at least
    const char* version = nullptr;  // the source's, when not the default
  };
  const row rows[] = {
      {"still working", busy, true, {false, true}, {retrieving}, true, 30000},
      {"another server", other_server, false, {false}, {}, false, 0},
      {"timed out", timed_out, true, {false, true}, {}, false, 0},
      // A Windows client may be asked again only above 1.0.406.
      {"still working at 1.0.406", busy, false, {false}, {retrieving}, true, 30000, "1.0.406"},
      {"still working at 1.0.407", busy, true, {false, true}, {retrieving}, true, 30000, "1.0.407"},
  };
  for (const auto& r : rows) {
    velmor_test::fake_time time;
    velmor_test::clock_driver driver(time);
    const auto started = time.clock.utc_now();
    auto source = std::make_shared<changed_areas_source>();
    source->first_answer = r.first;
    if (r.version) source->version = r.version;
    velmor_test::loopback_listener listener(std::make_shared<quill::client_serviceProcessor>(source));

    std::vector<job_message> messages;
    server::source_address address;
    address.addr = {"127.0.0.1"};
    address.port = listener.port();
    address.message = [&](std::int32_t level, const std::string& format, const std::vector<std::string>&,
                          const std::string&) { messages.push_back({level, format}); };
    auto op = server::make_thrift_client_job_op(address);
    std::string priority;
    ASSERT_TRUE(op->initialize(priority)) << r.name;

    quill::get_disks_changed_areas_parameters params;
    params.__set_replica_id("replica-1");
    quill::disks_checksums out;
    bool waiting = false;
    EXPECT_EQ(op->get_disks_changed_areas(out, params, waiting), r.result) << r.name;
    EXPECT_EQ(waiting, r.waiting) << r.name;
    {
      std::lock_guard g(source->lock);
      EXPECT_EQ(source->reentries, r.reentries) << r.name;
    }
    if (r.result) {
      EXPECT_EQ(out.checksums["disk-0"].size(), 2u) << r.name;
    }
    std::vector<std::string> texts;
    for (const auto& m : messages) {
      texts.push_back(m.text);
      EXPECT_EQ(m.level, 4) << r.name;
    }
    EXPECT_EQ(texts, r.messages) << r.name;
    const auto paused =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.clock.utc_now() - started).count();
    EXPECT_GE(static_cast<std::uint64_t>(paused), r.paused_ms) << r.name;
  }
}

}  // namespace
