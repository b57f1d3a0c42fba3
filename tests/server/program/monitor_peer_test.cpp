// A client's monitoring results relayed by the server to a test console
// over HTTPS: delivered, refused, and the console gone.
#include <gtest/gtest.h>
#include <thrift/transport/TTransportException.h>

#include <mutex>

#include "common/connections/t_curl_client.hpp"
#include "host_fixtures.hpp"
#include "peers/test_certificates.hpp"
#include "peers/test_console.hpp"
#include "server/program/server_service_handler.hpp"
#include "test_support.hpp"

namespace {

namespace quill = cloud::quill;
using server::server_service_handler;
using velmor_test::machine;

// The console answers the monitoring results as a test tells it.
class monitor_console : public velmor_test::peers::console_handler {
 public:
  bool update_monitor_results(const std::string& id, const int64_t update_time,
                              const common::monitor_samples& results) override {
    if (refuse) {
      quill::invalid_operation e;
      e.why = "refused";
      throw e;
    }
    std::lock_guard g(lock);
    ids.push_back(id);
    times.push_back(update_time);
    last = results;
    return answer;
  }
  std::atomic<bool> refuse{false}, answer{true};
  std::mutex lock;
  std::vector<std::string> ids;
  std::vector<std::int64_t> times;
  common::monitor_samples last;
};

TEST(server_monitor, results_are_relayed_to_the_console) {
  machine m;
  velmor_test::temp_dir dir("pki");
  auto certs = velmor_test::peers::make_test_certificates(dir.path());
  apache::thrift::transport::TCurlClient::set_ca_file(certs.ca.string());
  auto console_handler = std::make_shared<monitor_console>();
  common::monitor_samples results;
  quill::monitor_result r;
  r.time = 1712739600;
  r.value = 42;
  results["CPU"]["0"]["Utilization(%)"] = {r};
  {
    velmor_test::peers::test_console console(certs, console_handler);
    server_service_handler handler(false);
    EXPECT_TRUE(handler.update_monitor_results("mon-1", {console.host()}, 0, 1712739700, results));
    {
      std::lock_guard g(console_handler->lock);
      ASSERT_EQ(console_handler->ids.size(), 1u);
      EXPECT_EQ(console_handler->ids[0], "mon-1");
      EXPECT_EQ(console_handler->times[0], 1712739700);
      EXPECT_EQ(console_handler->last, results);
    }
    // The console's false is the answer the client's monitoring stops on.
    console_handler->answer = false;
    EXPECT_FALSE(handler.update_monitor_results("mon-1", {console.host()}, 0, 1712739700, results));
    console_handler->answer = true;
    console_handler->refuse = true;
    EXPECT_FALSE(handler.update_monitor_results("mon-1", {console.host()}, 0, 1712739700, results));
  }
  server_service_handler handler(false);
  try {
    handler.update_monitor_results("mon-2", {"127.0.0.1:1"}, 0, 0, results);
    ADD_FAILURE() << "no exception";
  } catch (const apache::thrift::transport::TTransportException& e) {
    EXPECT_EQ(e.getType(), apache::thrift::transport::TTransportException::NOT_OPEN);
    EXPECT_STREQ(e.what(), "Cannot connect the management server.");
  }
  apache::thrift::transport::TCurlClient::set_ca_file("");
}

}  // namespace
