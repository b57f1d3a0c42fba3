// Jobs reporting to the test console over HTTPS through the system's
// management connection.
#include <gtest/gtest.h>

#include "common/connections/t_curl_client.hpp"
#include "job_test_support.hpp"
#include "peers/test_console.hpp"
#include "server/jobs/mgmt_op_link.hpp"
#include "server/jobs/script_job.hpp"

namespace {

using namespace jobs_test;
using namespace velmor_test::peers;

struct console_peer : ::testing::Test {
  velmor_test::temp_dir dir{"console"};
  certificate_files certs = make_test_certificates(dir.path() / "pki");
  program_folder folder;
  void SetUp() override { apache::thrift::transport::TCurlClient::set_ca_file(certs.ca.string()); }
  void TearDown() override { apache::thrift::transport::TCurlClient::set_ca_file(""); }
};

TEST_F(console_peer, a_script_job_fetches_its_details_and_reports_its_end) {
  test_console console(certs);
  console_owner owner({console.host()});
  const std::string id = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  console.handler()->with_state([&](auto& s) { s.script_details[id].scripts = {}; });
  auto d = detail_of(quill::job_type::script_job);
  d.port = 0;
  auto job = std::dynamic_pointer_cast<server::script_job>(server::server_job::create(&owner, id, d));
  ASSERT_TRUE(job);
  job->execute();
  // No script could be fetched: the run ends finished with the message.
  auto states = console.handler()->with_state([](auto& s) { return s.script_states; });
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().state, quill::job_state::job_state_finished);
  EXPECT_EQ(states.back().id, id);
  bool invalid = false;
  for (const auto& st : states)
    for (const auto& h : st.histories) invalid |= h.description == "Invalid process specifications.";
  EXPECT_TRUE(invalid);
  auto sessions = console.handler()->with_state([](auto& s) { return s.sessions; });
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(sessions.back(), "machine-1");

  // The console forgets the job: the next run asks for its removal.
  console.handler()->with_state([&](auto& s) { s.script_details.clear(); });
  EXPECT_FALSE(job->refresh_create_detail());
  EXPECT_EQ(owner.calls().back(), "remove_job " + id);
}

TEST_F(console_peer, snapshot_requests_reach_the_console) {
  auto first = std::make_unique<test_console>(certs);
  test_console& console = *first;
  console_owner owner({console.host()});
  register_probe_kind();
  auto d = detail_of(quill::job_type::recovery_job);
  d.port = 0;
  auto job = server::server_job::create(&owner, some_id, d);
  ASSERT_TRUE(job);
  // The console answers false (it keeps no snapshots): final at once.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(job->take_snapshot("snap-1"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(job->get_management_addresses(), console.host());

  // A new address list reaches the connection for its next open (the old
  // console has gone).
  test_console other(certs);
  auto changed = d;
  changed.management = {other.host()};
  job->update_create_detail(changed);
  EXPECT_EQ(job->get_mgmt_op()->get_hosts(), std::vector<std::string>{other.host()});
  first.reset();
  EXPECT_FALSE(job->take_snapshot("snap-2"));
  EXPECT_EQ(job->get_management_addresses(), other.host());
}

}  // namespace
