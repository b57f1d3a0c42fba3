// The HTTP client against Apache on loopback: bodies that arrive whole,
// headers split from the body, statuses passed through, and the rules for
// credentials and TLS.
#include <gtest/gtest.h>

#include "common/connections/t_curl_client.hpp"
#include "common/webdav/http_client.hpp"
#include "test_support.hpp"
#include "webdav_fixture.hpp"

namespace common::test {
namespace {

namespace fs = std::filesystem;

using http_client_peer = webdav_suite;

TEST_F(http_client_peer, put_uploads_exactly_the_buffer_and_get_reads_it_back) {
  const auto& o = server->options();
  http_client client;
  // The suite's server speaks plain http, over which the client refuses to send credentials unless
  // this is set.
  client.set_allow_plain_credentials(true);
  long status = 0;
  std::string body, headers;
  const char data[] = "0123456789 and more that is not sent";
  // The length argument, 10, decides what is sent, not the end of the string, so the file must
  // hold the ten digits only.
  ASSERT_EQ(client.put(server->url() + "/ten", "", o.user, o.password, {}, data, 10, status, body, headers, 0),
            CURLE_OK);
  EXPECT_EQ(status, 201);
  EXPECT_EQ(velmor_test::read_file(server->files() / "ten"), "0123456789");
  std::string got;
  ASSERT_EQ(client.get(server->url() + "/ten", o.user, o.password, status, got), CURLE_OK);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got, "0123456789");

  // The same object, reset between requests: HEAD gives headers and no body.
  ASSERT_EQ(client.get_with_headers(server->url() + "/ten", "", {}, status, body, headers, 0), CURLE_OK);
  EXPECT_EQ(status, 401);  // no credentials in this form
  // rfind with position 0 matches only at the start, so the headers begin with the status line.
  // They also keep the blank line that closes the block.
  EXPECT_EQ(headers.rfind("HTTP/1.1 401", 0), 0u) << headers;
  EXPECT_EQ(headers.substr(headers.size() - 4), "\r\n\r\n");
  EXPECT_EQ(body.find("HTTP/1.1"), std::string::npos);
}

TEST_F(http_client_peer, an_error_status_is_no_failure) {
  http_client client;
  long status = 0;
  std::string body;
  // CURLE_OK speaks for the transfer alone; a caller has to look at status to learn that the
  // server said 404.
  ASSERT_EQ(client.get("http://127.0.0.1:" + std::to_string(server->port()) + "/nothing-here", "", "", status, body),
            CURLE_OK);
  EXPECT_EQ(status, 404);
  EXPECT_NE(body.find("Not Found"), std::string::npos);
}

TEST_F(http_client_peer, credentials_need_both_parts_and_https_unless_allowed) {
  const auto& o = server->options();
  http_client client;
  long status = 0;
  std::string body, headers;
  // A user name alone sends nothing: the server asks for credentials.
  ASSERT_EQ(client.post(server->url() + "/", "", o.user, "", {}, nullptr, 0, status, body, headers, 0), CURLE_OK);
  EXPECT_EQ(status, 401);
  // Both parts over plain http: refused before anything is sent.
  status = 0;
  EXPECT_EQ(client.post(server->url() + "/", "", o.user, o.password, {}, nullptr, 0, status, body, headers, 0),
            CURLE_LOGIN_DENIED);
  // Still 0 because no answer came: the client refused by itself.
  EXPECT_EQ(status, 0);
  client.set_allow_plain_credentials(true);
  ASSERT_EQ(client.delete_request(server->url() + "/absent", "", o.user, o.password, {}, nullptr, 0, status, body,
                                  headers, 0),
            CURLE_OK);
  // 404 rather than 401 shows that the credentials were now sent and accepted.
  EXPECT_EQ(status, 404);
}

TEST_F(http_client_peer, one_redirect_is_followed) {
  http_client client;
  long status = 0;
  std::string body, headers;
  std::string moved = "http://127.0.0.1:" + std::to_string(server->port()) + "/moved";
  // The status is that of the last answer: the redirect's target asks for credentials and none
  // were given, hence 401 and not 302.
  ASSERT_EQ(client.head(moved, {}, status, body, headers), CURLE_OK);
  EXPECT_EQ(status, 401);
  EXPECT_NE(headers.find("302"), std::string::npos);  // both header blocks
  EXPECT_NE(headers.find("401"), std::string::npos);
}

TEST(http_client_tls, credentials_never_follow_a_redirect_to_plain_http) {
  velmor_test::peers::webdav_server_options options;
  options.tls = true;
  velmor_test::peers::webdav_server server(options);  // "/moved" points to http://
  // The setting is static and shared by all clients, so it outlasts this test unless it is set
  // again at the end.
  apache::thrift::transport::TCurlClient::set_ca_file(server.certificates().ca.string());
  http_client client;
  long status = 0;
  std::string body, headers;
  std::string moved = "https://127.0.0.1:" + std::to_string(server.port()) + "/moved";
  // The certificate verifies, so the first request goes through; the code is libcurl's for a
  // redirect to a scheme that is not allowed. The 302 is not reported either, and status stays 0.
  EXPECT_EQ(client.post(moved, "", options.user, options.password, {}, "x", 1, status, body, headers, 0),
            CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(status, 0);
  apache::thrift::transport::TCurlClient::set_ca_file("");
}

TEST(http_client_tls, verification_refuses_an_unknown_certificate_unless_turned_off) {
  velmor_test::peers::webdav_server_options options;
  options.tls = true;
  velmor_test::peers::webdav_server server(options);
  // Set again here so that the test does not depend on what ran before it in the same process.
  apache::thrift::transport::TCurlClient::set_ca_file("");
  http_client client;
  long status = 0;
  std::string body;
  CURLcode code = client.get(server.url() + "/", options.user, options.password, status, body);
  // Which code comes depends on the TLS library and on whether it finds a certificate store to
  // load: a failed check, or a store that cannot be read.
  EXPECT_TRUE(code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE) << code;
  // The same client and server now succeed, so verification alone caused the refusal.
  client.set_verify_tls(false);
  ASSERT_EQ(client.get(server.url() + "/", options.user, options.password, status, body), CURLE_OK);
  EXPECT_EQ(status, 200);
}

TEST(http_client_urls, user_info_is_removed_from_logged_addresses) {
  // Only an @ before the first slash of the path marks user info; the one in /a@b stays.
  EXPECT_EQ(redact_url("https://user:pw@host:8443/a@b"), "https://host:8443/a@b");
  EXPECT_EQ(redact_url("https://host/path"), "https://host/path");
  // An address without a scheme is cut as well.
  EXPECT_EQ(redact_url("user@host"), "host");
  // The scheme is compared without regard to case.
  EXPECT_TRUE(is_plain_http("HTTP://host"));
  EXPECT_FALSE(is_plain_http("https://host"));
}

}  // namespace
}  // namespace common::test
