// The server handler's calls that reach out: HTTP requests on the console's
// behalf against a Python HTTP server, and the iSCSI set-up result relayed to
// a test console.
#include <gtest/gtest.h>

#include <algorithm>

#include <thrift/transport/TTransportException.h>

#include "common/connections/t_curl_client.hpp"
#include "host_fixtures.hpp"
#include "peers/test_certificates.hpp"
#include "peers/test_console.hpp"
#include "program_process.hpp"
#include "server/program/server_service_handler.hpp"

namespace {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
using velmor_test::machine;
using velmor_test::read_file;
using velmor_test::write_file;

class curl_peer : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = std::make_unique<velmor_test::port_peer>(
        std::vector<std::string>{std::string(SERVER_TEST_SCRIPTS) + "/http_echo_peer.py", files.path().string()});
    ASSERT_NE(peer->port, 0);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(peer->port) + path; }
  quill::curl_return call(quill::http_method::type method, const std::string& uri, std::set<std::string> urls = {},
                          const std::string& data = "") {
    quill::curl_parameters p;
    p.method = method;
    p.uri = uri;
    p.headers = {"X-Test: 1"};
    p.data = data;
    if (!urls.empty()) p.__set_urls(urls);
    quill::curl_return r;
    handler.execute_curl(r, p);
    return r;
  }
  machine m;
  velmor_test::temp_dir files{"files"};
  std::unique_ptr<velmor_test::port_peer> peer;
  server::server_service_handler handler{false};
};

TEST_F(curl_peer, every_method_is_sent_with_its_body) {
  struct row {
    quill::http_method::type method;
    std::string data, expected;
  } rows[] = {
      {quill::http_method::GET_METHOD, "", "GET /m "},
      {quill::http_method::POST_METHOD, "post-body", "POST /m post-body"},
      {quill::http_method::PUT_METHOD, "put-body", "PUT /m put-body"},
      {quill::http_method::DELETE_METHOD, "del-body", "DELETE /m del-body"},
      {quill::http_method::PATCH_METHOD, "patch-body", "PATCH /m patch-body"},
      {quill::http_method::OPTIONS_METHOD, "", "OPTIONS /m "},
      {quill::http_method::HEAD_METHOD, "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.expected);
    auto answer = call(r.method, url("/m"), {}, r.data);
    EXPECT_EQ(answer.code, 200);
    EXPECT_EQ(answer.data, r.expected);
    EXPECT_NE(answer.headers.find("X-Echo: yes"), std::string::npos) << answer.headers;
  }
  auto status = call(quill::http_method::GET_METHOD, url("/status/503"));
  EXPECT_EQ(status.code, 503);
}

// A redirect is followed to the same scheme, host and port only: one to
// another port (another server on the same host) is answered as it came,
// and nothing of the other server reaches the console.
TEST_F(curl_peer, redirects_are_followed_to_the_same_origin_only) {
  velmor_test::port_peer other(
      std::vector<std::string>{std::string(SERVER_TEST_SCRIPTS) + "/http_echo_peer.py", files.path().string()});
  ASSERT_NE(other.port, 0);
  const std::string same = "/redirect-to/" + std::to_string(peer->port) + "/landed";
  const std::string elsewhere = "/redirect-to/" + std::to_string(other.port) + "/landed";
  for (auto method : {quill::http_method::GET_METHOD, quill::http_method::POST_METHOD}) {
    auto followed = call(method, url(same), {}, "x");
    EXPECT_EQ(followed.code, 200);
    EXPECT_NE(followed.data.find(" /landed"), std::string::npos) << followed.data;
    auto kept = call(method, url(elsewhere), {}, "x");
    EXPECT_EQ(kept.code, 302);
    EXPECT_EQ(kept.data, "moved");
    EXPECT_NE(kept.headers.find("Location: http://127.0.0.1:" + std::to_string(other.port)), std::string::npos)
        << kept.headers;
  }
}

TEST_F(curl_peer, addresses_are_tried_in_order_until_one_answers) {
  // "http://127.0.0.1:1" sorts before the peer's address and refuses.
  auto fallback = call(quill::http_method::GET_METHOD, url("/b"), {"http://127.0.0.1:1/a"});
  EXPECT_EQ(fallback.code, 200);
  EXPECT_EQ(fallback.data, "GET /b ");
  // Both answer: the first in byte order is the one asked.
  auto first = call(quill::http_method::GET_METHOD, url("/b"), {url("/a")});
  EXPECT_EQ(first.data, "GET /a ");
  // Nothing answers: the last attempt's empty result, status 0.
  auto none = call(quill::http_method::GET_METHOD, "http://127.0.0.1:1/x", {"http://127.0.0.1:2/y"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.data, "");
}

// A transfer that breaks off is no answer: when no other address answers,
// the reply is status 0 without headers or body, not the broken one's part.
TEST_F(curl_peer, an_answer_cut_short_is_no_answer) {
  auto cut = call(quill::http_method::GET_METHOD, url("/short/1000"));
  EXPECT_EQ(cut.code, 0);
  EXPECT_EQ(cut.headers, "");
  EXPECT_EQ(cut.data, "");
  // An address after it that answers is the answer.
  auto next = call(quill::http_method::GET_METHOD, url("/short/1000"), {url("/whole")});
  EXPECT_EQ(next.code, 200);
  EXPECT_EQ(next.data, "GET /whole ");
}

TEST_F(curl_peer, local_files_and_other_protocols_are_refused) {
  write_file(m.program() / "secret.txt", "the key");
  for (const std::string& uri : {"file://" + (m.program() / "secret.txt").string(), std::string("dict://127.0.0.1:1/x"),
                                 std::string("ftp://127.0.0.1:1/x")}) {
    auto r = call(quill::http_method::GET_METHOD, uri);
    EXPECT_EQ(r.code, 0) << uri;
    EXPECT_EQ(r.data, "") << uri;
  }
  // Nor through a redirect.
  auto redirected = call(quill::http_method::GET_METHOD, url("/redirect-file"));
  EXPECT_EQ(redirected.data, "");
  EXPECT_EQ(read_file("/etc/hostname").empty() ? std::string::npos : redirected.data.find(read_file("/etc/hostname")),
            std::string::npos);
}

// The console answers the recovery state as a test tells it.
class iscsi_console : public velmor_test::peers::console_handler {
 public:
  void update_recovery_job_state(const std::string& session, const quill::recovery_job_detail& state) override {
    if (refuse) {
      quill::invalid_operation e;
      e.why = "refused";
      throw e;
    }
    console_handler::update_recovery_job_state(session, state);
  }
  std::atomic<bool> refuse{false};
};

TEST(server_iscsi_result, reaches_the_console_as_the_recovery_state) {
  machine m;
  velmor_test::temp_dir dir("pki");
  auto certs = velmor_test::peers::make_test_certificates(dir.path());
  apache::thrift::transport::TCurlClient::set_ca_file(certs.ca.string());
  auto console_handler = std::make_shared<iscsi_console>();
  {
    velmor_test::peers::test_console console(certs, console_handler);
    server::server_service_handler handler(false);
    quill::recovery_job_detail state;
    state.id = "recovery-7";
    state.__set_state(static_cast<quill::job_state::type>(3));
    EXPECT_TRUE(handler.update_setup_iscsi_result("session-1", {console.host()}, 0, state));
    auto states = console_handler->with_state([](auto& s) { return s.recovery_states; });
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].id, "recovery-7");
    auto sessions = console_handler->with_state([](auto& s) { return s.sessions; });
    EXPECT_NE(std::find(sessions.begin(), sessions.end(), "session-1"), sessions.end());

    console_handler->refuse = true;
    EXPECT_FALSE(handler.update_setup_iscsi_result("session-1", {console.host()}, 0, state));
  }
  // The console is gone.
  server::server_service_handler handler(false);
  try {
    quill::recovery_job_detail state;
    handler.update_setup_iscsi_result("session-2", {"127.0.0.1:1"}, 0, state);
    ADD_FAILURE() << "no exception";
  } catch (const apache::thrift::transport::TTransportException& e) {
    EXPECT_EQ(e.getType(), apache::thrift::transport::TTransportException::NOT_OPEN);
    EXPECT_STREQ(e.what(), "Cannot connect the management server.");
  }
  apache::thrift::transport::TCurlClient::set_ca_file("");
}

}  // namespace
