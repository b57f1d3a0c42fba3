// The client's monitoring job: batches uploaded to the console, else to a
// Python server_service (generated from the interface definition) that
// relays them; a false answer or a refusal ends the job with its file, ten
// transport failures in a row do too ("Removed due to retry."), an answer
// in between starts the count again; the handler's call stores and
// schedules the job, refuses ids outside the jobs folder, and a restart
// finds the job again.
#include <gtest/gtest.h>

#include "tessel/common/json_parser.hpp"
#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/jobs/job_kinds.hpp"
#include "client/jobs/monitor_upload_job.hpp"
#include "client/program/client_service_handler.hpp"
#include "common/connections/t_curl_client.hpp"
#include "log_capture.hpp"
#include "peers/test_certificates.hpp"
#include "peers/test_console.hpp"
#include "platform/process_env.hpp"
#include "program_process.hpp"
#include "test_support.hpp"
#include "tls_keys.hpp"

namespace {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
using client::monitor_upload_job;

// The job with its batch hand-over open to the test.
struct probe : monitor_upload_job {
  using monitor_upload_job::monitor_upload_job;
  using monitor_upload_job::publish;
};

common::monitor_samples one_batch() {
  common::monitor_samples s;
  quill::monitor_result r;
  r.time = 1712739601;
  r.value = 37;
  s["CPU"]["0"]["Utilization(%)"] = {r};
  return s;
}

using velmor_test::peers::console_handler;

struct monitor_upload : ::testing::Test {
  velmor_test::temp_dir root{"machine"}, program{"program"}, work{"monitor"};
  velmor_test::peers::certificate_files certs;
  void SetUp() override {
    platform::set_machine_root(root.path());
    platform::set_program_folder(program.path());
    certs = velmor_test::peers::make_test_certificates(work.path());
    apache::thrift::transport::TCurlClient::set_ca_file(certs.ca.string());
  }
  void TearDown() override {
    apache::thrift::transport::TCurlClient::set_ca_file("");
    monitor_upload_job::server_port = 20001;
    platform::set_program_folder({});
    platform::set_machine_root({});
  }
  quill::monitor_settings settings(std::vector<std::string> consoles, std::vector<std::string> servers = {}) {
    quill::monitor_settings s;
    s.id = "mon-1";
    s.management = std::move(consoles);
    s.port = 0;
    if (!servers.empty()) {
      s.__isset.extra = true;
      s.extra.__isset.client = true;
      s.extra.client.server = std::move(servers);
    }
    return s;
  }
  fs::path job_file() const { return program.path() / "jobs" / "mon-1.mjob"; }
};

TEST_F(monitor_upload, batches_reach_the_console_and_a_false_answer_or_a_refusal_ends_the_job) {
  auto handler = std::make_shared<console_handler>();
  velmor_test::peers::test_console console(certs, handler);
  for (int outcome = 0; outcome < 3; ++outcome) {
    SCOPED_TRACE(outcome);
    handler->with_state([&](auto& s) {
      s.monitor_answer = outcome != 1;
      s.monitor_refuse = outcome == 2;
    });
    auto job = std::make_shared<probe>(settings({console.host()}));
    ASSERT_TRUE(job->save_config());
    job->publish(one_batch());
    if (outcome == 0) {
      EXPECT_FALSE(job->removing);
      EXPECT_FALSE(job->is_interrupted());
      handler->with_state([&](auto& s) {
        ASSERT_EQ(s.monitor_batches.size(), 1u);
        EXPECT_EQ(s.monitor_batches[0], one_batch());
        EXPECT_EQ(s.monitor_ids[0], "mon-1");
      });
    } else {
      EXPECT_TRUE(job->removing);
      EXPECT_TRUE(job->is_interrupted());
    }
  }
}

TEST_F(monitor_upload, ten_transport_failures_remove_the_job_and_an_answer_starts_the_count_again) {
  velmor_test::log_capture log;
  auto handler = std::make_shared<console_handler>();
  auto job = std::make_shared<probe>(settings({"127.0.0.1:1"}));
  for (int i = 0; i < 9; ++i) job->publish(one_batch());
  EXPECT_FALSE(job->removing);
  {
    // One answer in between.
    velmor_test::peers::test_console console(certs, handler);
    auto s = settings({console.host()});
    auto answered = std::make_shared<probe>(s);
    answered->publish(one_batch());
    EXPECT_FALSE(answered->removing);
  }
  for (int i = 0; i < 9; ++i) job->publish(one_batch());
  EXPECT_TRUE(job->removing);  // 18 in a row on this job
  auto fresh = std::make_shared<probe>(settings({"127.0.0.1:1"}));
  for (int i = 0; i < 9; ++i) fresh->publish(one_batch());
  EXPECT_FALSE(fresh->removing);
  fresh->publish(one_batch());
  EXPECT_TRUE(fresh->removing);
  EXPECT_TRUE(fresh->is_interrupted());
  EXPECT_TRUE(log.contains(L"Removed due to retry."));
}

TEST_F(monitor_upload, without_a_console_a_python_server_relays_the_batches) {
  velmor_test::tls_key_pair keys;
  keys.write(program.path());
  const fs::path script = work.path() / "script.json", calls = work.path() / "calls.jsonl";
  velmor_test::write_file(script, "{\"monitor_answer\": true}");
  velmor_test::port_peer peer({std::string(MONITOR_TEST_PEERS) + "/server_service_peer.py", "--gen", MONITOR_TEST_PY,
                               "--cert", (program.path() / "server.crt").string(), "--key",
                               (program.path() / "server.key").string(), "--script", script.string(), "--calls",
                               calls.string()});
  ASSERT_NE(peer.port, 0);
  monitor_upload_job::server_port = peer.port;
  auto s = settings({"127.0.0.1:1"}, {"127.0.0.2", "127.0.0.1"});
  s.port = 8443;
  auto job = std::make_shared<probe>(s);
  job->publish(one_batch());
  EXPECT_FALSE(job->removing);
  velmor_test::write_file(script, "{\"monitor_answer\": false}");
  job->publish(one_batch());
  EXPECT_TRUE(job->removing);
  std::ifstream in(calls);
  std::vector<boost::property_tree::ptree> lines;
  for (std::string line; std::getline(in, line);) {
    std::istringstream text(line);
    boost::property_tree::ptree t;
    boost::property_tree::read_json(text, t);
    lines.push_back(t);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].get<std::string>("call"), "update_monitor_results");
  EXPECT_EQ(lines[0].get<std::string>("id"), "mon-1");
  EXPECT_EQ(lines[0].get<int>("port"), 8443);
  EXPECT_EQ(lines[0].get_child("management").front().second.data(), "127.0.0.1:1");
  EXPECT_EQ(lines[0].get_child("results.CPU.0.Utilization(%)").front().second.back().second.get_value<double>(), 37);
}

TEST_F(monitor_upload, the_call_stores_and_schedules_the_job_and_a_restart_finds_it_again) {
  client::register_monitor_job_kind();
  {
    client::client_service_handler h(L"", false);
    h.start_monitor(settings({"127.0.0.1:1"}));
    EXPECT_TRUE(fs::exists(job_file()));
    EXPECT_TRUE(std::dynamic_pointer_cast<monitor_upload_job>(h.get_scheduler().get_job(L"mon-1")));
    auto s = settings({});
    s.id = "..\\..\\x";
    EXPECT_THROW(h.start_monitor(s), quill::invalid_operation);
    s.id = "../x";
    EXPECT_THROW(h.start_monitor(s), quill::invalid_operation);
    EXPECT_FALSE(fs::exists(program.path() / "x.mjob"));
    EXPECT_FALSE(fs::exists(program.path().parent_path() / "x.mjob"));
  }
  client::client_service_handler restarted(L"", false);
  restarted.load_jobs();
  auto job = std::dynamic_pointer_cast<monitor_upload_job>(restarted.get_scheduler().get_job(L"mon-1"));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->get_settings().management, std::vector<std::string>{"127.0.0.1:1"});
  job->remove();
  EXPECT_FALSE(fs::exists(job_file()));
}

}  // namespace
