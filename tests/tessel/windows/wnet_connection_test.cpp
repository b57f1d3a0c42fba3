/*
 * Tests wnet_connection against a simulated network whose table of servers and connections is
 * shared by the whole machine. The fixture registers a server and a share for each test, opens
 * connections through connect() and checks the table, the log and the impersonated account while
 * the object lives and after it is gone. The last test calls the WebDAV path conversion directly.
 */
#include "tessel/windows/wnet_connection.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/errors.hpp"
#include "platform/host/impersonation.hpp"
#include "platform/net/wnet.hpp"
#include "tessel/common/log_capture.hpp"
#include "tessel/windows/environment.hpp"

namespace {

using tessel::windows::protected_data;
using tessel::windows::wnet_connection;

// Each test works on servers of its own names, so the machine's one table
// can hold them all.
class wnet_connection_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter separates the tests of one process and the process id separates test runs that
    // share the table: the second test in process 4711 gets files2_4711.
    std::wstring n = std::to_wstring(++counter_) + L"_" + std::to_wstring(::getpid());
    server_ = L"\\\\files" + n;
    platform::wnet_add_server(server_, L"Microsoft Windows Network", L"backup", L"s3cret");
    platform::wnet_add_resource(server_ + L"\\images", platform::RESOURCEUSAGE_CONNECTABLE);
  }
  // The defaults match the account registered in SetUp, so a test that changes one argument tests
  // one cause. With auto_disconnect the connection lives as long as the returned pointer, so the
  // caller has to keep it.
  std::shared_ptr<wnet_connection> connect(const std::wstring& path, const std::wstring& user = L"backup",
                                           const std::wstring& password = L"s3cret", bool auto_disconnect = true) {
    return wnet_connection::connect(path, protected_data(user), protected_data(password), auto_disconnect, L"");
  }
  static std::size_t connections_to(const std::wstring& name) {
    auto all = platform::wnet_connections();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const auto& c) { return c.remote_name == name; }));
  }
  static inline int counter_ = 0;
  std::wstring server_;
};

TEST_F(wnet_connection_test, only_unc_and_web_paths_are_tried) {
  velmor_test::log_capture log(1);
  // Length counts as well as form: \\a is refused, while \\abc is accepted below. The empty log
  // shows that no connection error was reported for these paths.
  for (std::wstring bad : {L"\\\\a", L"ftp://files/x", L"C:\\images", L""}) EXPECT_FALSE(connect(bad)) << bad;
  EXPECT_TRUE(log.lines().empty());
  platform::wnet_add_server(L"\\\\abc", L"Microsoft Windows Network", L"", L"");
  EXPECT_TRUE(connect(L"\\\\abc"));
}

TEST_F(wnet_connection_test, credentials_decide_and_other_sessions_refuse) {
  velmor_test::log_capture log(1);
  std::wstring share = server_ + L"\\images";
  struct {
    std::wstring user, password;
    int error;
  } refused[] = {{L"backup", L"wrong", 86}, {L"nobody", L"s3cret", 1326}};
  for (const auto& r : refused) {
    EXPECT_FALSE(connect(share, r.user, r.password));
    // The space after the number is part of the search, so that 86 does not match a longer number
    // starting with the same digits.
    EXPECT_TRUE(log.contains(L"WNetAddConnection2 Error: " + std::to_wstring(r.error) + L" "));
  }
  EXPECT_FALSE(connect(server_ + L"\\missing"));
  EXPECT_TRUE(log.contains(L"WNetAddConnection2 Error: 67 "));
  // None of the refused attempts left an entry behind.
  EXPECT_EQ(connections_to(share), 0u);

  auto c = connect(share);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->connected());
  EXPECT_EQ(c->provider(), L"Microsoft Windows Network");
  EXPECT_EQ(c->remote_name(), share);
  EXPECT_EQ(connections_to(share), 1u);

  // The server is reached under "backup" already: another account is refused,
  // not silently given the existing session.
  EXPECT_FALSE(connect(share, L"other", L"pw"));
  EXPECT_TRUE(log.contains(L"WNetAddConnection2 Error: 1219 "));
  c.reset();
  EXPECT_EQ(connections_to(share), 0u);

  // This session was not made through a wnet_connection, yet it blocks the share even for the
  // right user and password.
  platform::wnet_add_session(server_, L"someone-else");
  EXPECT_FALSE(connect(share));
}

TEST_F(wnet_connection_test, nfs_paths_connect_without_credentials) {
  // substr(2) drops the two leading backslashes, so files3_4711 becomes \\nfsfiles3_4711.
  std::wstring nfs = L"\\\\nfs" + server_.substr(2);
  platform::wnet_add_server(nfs, L"NFS Network", L"", L"");
  // A user and password are passed on purpose; the table entry below must show an empty user.
  auto c = connect(nfs, L"backup", L"s3cret");
  ASSERT_TRUE(c);
  auto all = platform::wnet_connections();
  auto it = std::find_if(all.begin(), all.end(), [&](const auto& r) { return r.remote_name == nfs; });
  ASSERT_NE(it, all.end());
  EXPECT_EQ(it->user, L"");
  EXPECT_EQ(it->provider, L"NFS Network");
}

TEST_F(wnet_connection_test, webdav_folders_are_known_by_their_unc_form) {
  std::wstring host = L"http://127.0.0.1:" + std::to_wstring(8000 + counter_);
  platform::wnet_add_server(host, L"Web Client Network", L"dav", L"pw");
  std::wstring unc = L"\\\\127.0.0.1@" + std::to_wstring(8000 + counter_) + L"\\DavWWWRoot\\repo\\images";
  {
    // Replaces the lower-case scheme with HTTP to show that its case does not matter. The
    // connection is then listed under the UNC name, with the port after an @ sign.
    auto c = connect(L"HTTP" + host.substr(4) + L"/repo/images", L"dav", L"pw");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->provider(), L"Web Client Network");
    EXPECT_EQ(c->remote_name(), unc);
    EXPECT_EQ(connections_to(unc), 1u);
  }
  EXPECT_EQ(connections_to(unc), 0u);

  // Kept when the object does not undo it; seen by another process.
  connect(host + L"/repo/images", L"dav", L"pw", false);
  pid_t pid = ::fork();
  // The child reports through its exit status. _exit skips the exit handlers and buffers it
  // inherited from the test process.
  if (pid == 0) ::_exit(connections_to(unc) == 1 ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Nothing else ends this connection, and it would otherwise stay in the shared table.
  EXPECT_EQ(platform::WNetCancelConnection2W(unc, 0, 0), platform::NO_ERROR);
  // That object also left this thread impersonating, as it should.
  platform::RevertToSelf();
}

TEST_F(wnet_connection_test, shares_below_a_server_in_enumeration_order) {
  // images comes first because SetUp registered it first. Names are relative to the server, a
  // container's children follow it directly, and an empty container such as hollow is listed too.
  std::vector<std::wstring> expected{L"images"};
  platform::wnet_add_resource(server_ + L"\\tree", platform::RESOURCEUSAGE_CONTAINER);
  platform::wnet_add_resource(server_ + L"\\tree\\leaf", platform::RESOURCEUSAGE_CONNECTABLE);
  platform::wnet_add_resource(server_ + L"\\hollow", platform::RESOURCEUSAGE_CONTAINER);
  expected.insert(expected.end(), {L"tree", L"tree\\leaf", L"hollow"});
  // More than one 16-KB buffer of entries.
  for (int i = 0; i < 120; ++i) {
    // The padding makes the 120 names 8050 characters long together, or 16100 bytes at two bytes
    // each; with the server name in front of each they pass 16384, so the listing needs a second
    // read.
    std::wstring name = L"share" + std::to_wstring(i) + std::wstring(60, L'x');
    platform::wnet_add_resource(server_ + L"\\" + name, platform::RESOURCEUSAGE_CONNECTABLE);
    expected.push_back(name);
  }
  // A trailing backslash must make no difference to the result.
  for (std::wstring path : {server_, server_ + L"\\"}) {
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    // Made anew for each path, so the count of 1 below holds per pass.
    velmor_test::log_capture log(1);
    auto c = connect(path);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->get_shares(), expected);
    EXPECT_EQ(log.count(L"EnumerateFunc returned FALSE"), 1u);
  }
}

TEST_F(wnet_connection_test, local_system_connects_as_network_service) {
  if (!tessel::windows::is_local_system()) GTEST_SKIP() << "runs as the local system account only";
  {
    auto c = connect(server_ + L"\\images");
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->impersonating());
    EXPECT_EQ(platform::impersonated_account(), L"NT AUTHORITY\\NETWORK SERVICE");
    // The answer follows the impersonated account, not the process: it was true before connect()
    // and is false while c lives.
    EXPECT_FALSE(tessel::windows::is_local_system());
  }
  EXPECT_EQ(platform::impersonated_account(), L"");
  // A failed connect that undoes what it did reverts at once.
  EXPECT_FALSE(connect(server_ + L"\\images", L"backup", L"wrong"));
  EXPECT_EQ(platform::impersonated_account(), L"");
}

TEST(dav_unc_path, exact_transform) {
  // The default port is left out, 80 for http and 443 for https; another port is added after an @
  // sign, behind @SSL for https.
  struct {
    std::wstring url, unc;
  } cases[] = {
      {L"http://server/folder/sub", L"\\\\server\\DavWWWRoot\\folder\\sub"},
      {L"http://server", L"\\\\server\\DavWWWRoot"},
      {L"http://server/", L"\\\\server\\DavWWWRoot"},
      {L"https://server/x", L"\\\\server@SSL\\DavWWWRoot\\x"},
      {L"http://server:8080/x", L"\\\\server@8080\\DavWWWRoot\\x"},
      {L"https://server:8443/x", L"\\\\server@SSL@8443\\DavWWWRoot\\x"},
      {L"http://server:80/x", L"\\\\server\\DavWWWRoot\\x"},
      {L"HTTPS://server:443/x", L"\\\\server@SSL\\DavWWWRoot\\x"},
  };
  for (const auto& c : cases) {
    platform::DWORD length = 0;
    // With no buffer the call only reports the size needed, including the terminator:
    // \\server\DavWWWRoot has 19 characters, so length becomes 20.
    ASSERT_EQ(platform::DavGetUNCFromHTTPPath(c.url, nullptr, &length), platform::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, c.unc.size() + 1);
    std::wstring out(length, L'\0');
    ASSERT_EQ(platform::DavGetUNCFromHTTPPath(c.url, out.data(), &length), platform::NO_ERROR);
    // Cuts off the terminator, which would otherwise count as a character in the comparison.
    out.resize(length - 1);
    EXPECT_EQ(out, c.unc);
  }
  for (std::wstring bad : {L"ftp://server/x", L"http://", L"http://server:port/x", L"server/x"}) {
    platform::DWORD length = 0;
    // Called just like the size request above, so a malformed address is reported ahead of the
    // missing buffer.
    EXPECT_EQ(platform::DavGetUNCFromHTTPPath(bad, nullptr, &length), platform::ERROR_INVALID_PARAMETER);
  }
}

}  // namespace
