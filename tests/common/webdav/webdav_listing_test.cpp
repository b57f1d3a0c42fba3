// Listings from a server that answers what a test scripts: the reading of
// a multistatus answer treats it as hostile.
#include <gtest/gtest.h>

#include "common/connections/t_curl_client.hpp"
#include "common/webdav/webdav.hpp"
#include "peers/https_server.hpp"
#include "test_support.hpp"

namespace common::test {
namespace {

using velmor_test::peers::http_request;
using velmor_test::peers::http_response;

// An entry with nothing but its href, so whether it is a directory can only be read from the
// trailing slash.
std::string response(const std::string& href) {
  return "<D:response><D:href>" + href + "</D:href></D:response>";
}

TEST(webdav_listing, hostile_and_odd_answers_are_read_safely) {
  velmor_test::temp_dir keys{"keys"};
  auto certificates = velmor_test::peers::make_test_certificates(keys.path());
  // The handler holds this by reference, so each row below changes the server's next answer
  // without a restart.
  std::string answer;
  velmor_test::peers::https_server server(certificates, [&](const http_request& r) {
    http_response out;
    out.content_type = "application/xml";
    // Other methods get the default answer, so the connection can be made before a row is set.
    if (r.method == "PROPFIND") {
      out.status = 207;
      out.body = answer;
    }
    return out;
  });
  apache::thrift::transport::TCurlClient::set_ca_file(certificates.ca.string());
  auto dav = webdav::connect("https://127.0.0.1:" + std::to_string(server.port()) + "/repo", "", "", 0, "", 0, "", "",
                             20);
  ASSERT_TRUE(dav);
  struct row {
    const char* what;
    std::string body;
    bool result;
    std::vector<std::string> names;
  };
  const std::string head = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">";
  const std::string tail = "</D:multistatus>";
  std::string deep;
  // 100,000 elements opened and never closed, 300,000 characters in all. A reader that recursed
  // per level could run out of stack; this one has to return false.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  // The collection's own entry, /repo/, is not listed, and names keep their percent escapes. In
  // the last row "/" is shorter than "/repo/", so reading stops there with success and /repo/late
  // is not reported.
  std::vector<row> rows{
      {"members", head + response("/repo/") + response("/repo/dir/") + response("/repo/f%7b1%7d") + tail, true,
       {"dir/", "f%7b1%7d"}},
      {"own entry only", head + response("/repo/") + tail, true, {}},
      {"no multistatus", "<x/>", false, {}},
      {"not xml", "<<<", false, {}},
      {"deeply nested", head + response("/repo/") + deep, false, {}},
      {"href shorter than the collection's ends the reading", head + response("/repo/") + response("/") +
                                                                   response("/repo/late") + tail,
       true, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    answer = r.body;
    std::list<std::shared_ptr<webdav::item>> items;
    EXPECT_EQ(dav->list_items("", items), r.result);
    std::vector<std::string> names;
    // The slash is put back for directories, so one string checks both name and kind, and the
    // comparison checks the order too.
    for (const auto& i : items) names.push_back(i->name + (i->is_directory ? "/" : ""));
    EXPECT_EQ(names, r.names);
  }
  // The CA file is shared by the whole process, so it is set again before the temporary key
  // directory goes away.
  apache::thrift::transport::TCurlClient::set_ca_file("");
}

}  // namespace
}  // namespace common::test
