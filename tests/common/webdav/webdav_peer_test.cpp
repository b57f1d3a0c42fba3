// The WebDAV client against Apache's mod_dav: the statuses each operation
// takes for success, bytes that come back as they went in, authentication,
// TLS verification and the removal of one image's files.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "common/connections/t_curl_client.hpp"
#include "platform/clock.hpp"
#include "test_support.hpp"
#include "webdav_fixture.hpp"

namespace common::test {
namespace {

namespace fs = std::filesystem;

using webdav_client = webdav_suite;

std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(g());
  return s;
}

TEST_F(webdav_client, collections_answer_created_exists_and_conflict) {
  auto dav = fresh();
  ASSERT_TRUE(dav);
  EXPECT_TRUE(dav->create_directory("a"));         // 201
  EXPECT_FALSE(dav->create_directory("a"));        // 405: it exists
  EXPECT_FALSE(dav->create_directory("none/b"));   // 409: no parent
  EXPECT_TRUE(dav->directory_exists("a"));         // HEAD 200 on a collection
  EXPECT_FALSE(dav->directory_exists("missing"));  // 404
  EXPECT_FALSE(dav->directory_exists(""));
  EXPECT_FALSE(dav->remove_directory(""));
  EXPECT_TRUE(fs::is_directory(fresh_files() / "a"));
  EXPECT_TRUE(dav->remove_directory("a"));          // 204
  EXPECT_TRUE(dav->remove_directory("a"));          // 404 counts as removed
  EXPECT_FALSE(fs::exists(fresh_files() / "a"));
}

TEST_F(webdav_client, a_block_file_reads_back_byte_for_byte) {
  auto dav = fresh();
  ASSERT_TRUE(dav);
  const std::string bytes = noise(3 << 20, 7);
  std::stringstream in(bytes);
  in.seekg(12345);  // the write starts from the beginning wherever the stream stands
  ASSERT_TRUE(dav->write("block-0001", in));  // 201
  EXPECT_EQ(velmor_test::read_file(fresh_files() / "block-0001").size(), bytes.size());
  std::stringstream out;
  ASSERT_TRUE(dav->read("block-0001", out));
  EXPECT_TRUE(out.str() == bytes);

  std::stringstream shorter("replaced");
  ASSERT_TRUE(dav->write("block-0001", shorter));  // 204
  std::stringstream again;
  ASSERT_TRUE(dav->read("block-0001", again));
  EXPECT_EQ(again.str(), "replaced");

  ASSERT_TRUE(dav->create_file("empty"));
  EXPECT_TRUE(dav->file_exists("empty"));
  EXPECT_EQ(fs::file_size(fresh_files() / "empty"), 0u);
}

TEST_F(webdav_client, missing_files_read_false_and_delete_true) {
  auto dav = fresh();
  ASSERT_TRUE(dav);
  std::stringstream out("kept");
  out.seekp(0, std::ios::end);
  EXPECT_FALSE(dav->read("missing", out));
  EXPECT_EQ(out.str(), "kept");  // no error page in the caller's stream
  EXPECT_FALSE(dav->file_exists("missing"));
  EXPECT_TRUE(dav->remove_file("missing"));
  std::stringstream in("x");
  ASSERT_TRUE(dav->write("f", in));
  EXPECT_TRUE(dav->file_exists("f"));
  EXPECT_TRUE(dav->remove_file("f"));
  EXPECT_FALSE(dav->file_exists("f"));
  std::set<std::string> none;
  EXPECT_TRUE(dav->remove_files(none));
}

TEST_F(webdav_client, listing_names_members_relative_to_the_collection) {
  auto dav = fresh();
  ASSERT_TRUE(dav);
  ASSERT_TRUE(dav->create_directory("folder"));
  std::stringstream a("a"), b("b");
  ASSERT_TRUE(dav->write("file.dat", a));
  ASSERT_TRUE(dav->write("with%20space", b));  // stored as "with space"
  EXPECT_TRUE(fs::exists(fresh_files() / "with space"));

  std::list<std::shared_ptr<webdav::item>> items;
  ASSERT_TRUE(dav->list_items("", items));
  std::map<std::string, bool> seen;
  for (const auto& i : items) seen[i->name] = i->is_directory;
  std::map<std::string, bool> expected{{"folder", true}, {"file.dat", false}, {"with%20space", false}};
  EXPECT_EQ(seen, expected);
  // A listed name is a path the other operations take as it stands.
  EXPECT_TRUE(dav->remove_file("with%20space"));
  EXPECT_FALSE(fs::exists(fresh_files() / "with space"));

  std::list<std::shared_ptr<webdav::item>> empty;
  EXPECT_TRUE(dav->list_items("folder", empty));
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(dav->list_items("missing", empty));
}

TEST_F(webdav_client, removing_an_image_takes_its_files_only) {
  auto dav = fresh();
  ASSERT_TRUE(dav);
  for (const char* name : {"img1", "img1.dat", "img1-0001", "img1.journal", "IMG1.dat", "img10", "img2", "img1-x"}) {
    std::stringstream s(name);
    ASSERT_TRUE(dav->write(name, s)) << name;
  }
  ASSERT_TRUE(dav->create_directory("img1.d"));
  EXPECT_FALSE(dav->remove_image(""));  // nothing, not the whole repository
  EXPECT_EQ(dav->list("").size(), 9u);
  ASSERT_TRUE(dav->remove_image("img1"));
  std::set<std::string> left;
  for (const auto& i : dav->list("")) left.insert(i->name);
  EXPECT_EQ(left, (std::set<std::string>{"IMG1.dat", "img10", "img2", "img1-x"}));

  // Names with characters the server percent-encodes in its listing.
  for (const char* name : {"{job}_img", "{job}_img-00000000", "{job}_img2"}) {
    std::stringstream s(name);
    ASSERT_TRUE(dav->write(name, s)) << name;
  }
  ASSERT_TRUE(dav->remove_image("{job}_img"));
  EXPECT_FALSE(fs::exists(fresh_files() / "{job}_img"));
  EXPECT_FALSE(fs::exists(fresh_files() / "{job}_img-00000000"));
  EXPECT_TRUE(fs::exists(fresh_files() / "{job}_img2"));
}

TEST_F(webdav_client, removing_an_image_fails_when_the_listing_fails) {
  auto root = open();
  ASSERT_TRUE(root);
  auto gone = open(server->url() + "/no-such-collection");
  ASSERT_TRUE(gone);  // the server answers, the collection is missing
  EXPECT_FALSE(gone->remove_image("img1"));
}

// Transfers on the fake clock: the limiter's pauses are the only thing that
// moves it.
std::uint64_t paused_ms(platform::fake_clock& clock, const std::function<bool()>& transfer) {
  std::uint64_t start = clock.tick_ms();
  std::atomic<bool> done{false};
  bool ok = false;
  std::thread t([&] {
    ok = transfer();
    done = true;
  });
  while (!done) {
    if (clock.blocked() > 0)
      clock.advance(std::chrono::milliseconds(50));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
  EXPECT_TRUE(ok);
  return clock.tick_ms() - start;
}

TEST_F(webdav_client, the_send_limit_holds_uploads_and_downloads_to_its_rate) {
  auto dav = fresh();
  ASSERT_TRUE(dav);
  const std::string bytes = noise(1 << 20, 3);
  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  auto put = [&] {
    std::stringstream in(bytes);
    return dav->write("big", in);
  };
  auto get = [&] {
    std::stringstream out;
    return dav->read("big", out) && out.str() == bytes;
  };
  EXPECT_EQ(paused_ms(clock, put), 0u);
  EXPECT_EQ(paused_ms(clock, get), 0u);
  dav->set_send_limit(1024);  // bytes per millisecond: 1 MiB takes 1024 ms
  EXPECT_GE(paused_ms(clock, put), 1000u);
  EXPECT_GE(paused_ms(clock, get), 1000u);
  auto copy = dav->clone();  // the limit is not carried over
  ASSERT_TRUE(copy);
  EXPECT_EQ(paused_ms(clock, [&] {
              std::stringstream out;
              return copy->read("big", out);
            }),
            0u);
}

TEST_F(webdav_client, wrong_credentials_give_no_connection) {
  const auto& o = server->options();
  EXPECT_FALSE(webdav::connect(server->url(), o.user, "wrong", 0, "", 0, "", "", 60, true, true));
  EXPECT_TRUE(webdav::connect(server->url(), o.user, o.password, 0, "", 0, "", "", 60, true, true));
}

TEST_F(webdav_client, credentials_are_not_sent_over_plain_http_unless_allowed) {
  const auto& o = server->options();
  EXPECT_FALSE(webdav::connect(server->url(), o.user, o.password, 0, "", 0, "", "", 60));
}

TEST_F(webdav_client, a_proxy_without_port_is_ignored) {
  const auto& o = server->options();
  EXPECT_TRUE(webdav::connect(server->url(), o.user, o.password, 0, "127.0.0.1", 0, "p", "q", 20, true, true));
  // With a port the proxy is used: nothing listens there.
  EXPECT_FALSE(webdav::connect(server->url(), o.user, o.password, 0, "127.0.0.1", 1, "", "", 20, true, true));
}

TEST_F(webdav_client, an_unreachable_server_gives_no_connection) {
  const auto& o = server->options();
  std::string url = "http://127.0.0.1:1/dav";
  EXPECT_FALSE(webdav::connect(url, o.user, o.password, 0, "", 0, "", "", 5, true, true));
}

TEST(webdav_tls, the_certificate_is_verified_against_the_trusted_ca) {
  velmor_test::peers::webdav_server_options options;
  options.tls = true;
  velmor_test::peers::webdav_server server(options);
  using apache::thrift::transport::TCurlClient;
  TCurlClient::set_ca_file("");
  EXPECT_FALSE(webdav::connect(server.url(), options.user, options.password, 0, "", 0, "", "", 20));
  TCurlClient::set_ca_file(server.certificates().ca.string());
  auto dav = webdav::connect(server.url(), options.user, options.password, 0, "", 0, "", "", 20);
  ASSERT_TRUE(dav);
  std::stringstream in("over tls");
  EXPECT_TRUE(dav->write("tls.txt", in));
  TCurlClient::set_ca_file("");
  // Off by an explicit choice only.
  EXPECT_TRUE(webdav::connect(server.url(), options.user, options.password, 0, "", 0, "", "", 20, false));
}

}  // namespace
}  // namespace common::test
