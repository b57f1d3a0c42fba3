#include "tessel/windows/ssh_client.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "peers/sshd_server.hpp"
#include "platform/hex.hpp"
#include "tessel/common/log_capture.hpp"
#include "test_support.hpp"

namespace {

using tessel::windows::ssh_client;
using tessel::windows::ssh_options;
using velmor_test::peers::sshd_server;

std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return platform::hex_string(md, n);
}

class ssh_client_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (sshd_server::available()) server_ = new sshd_server();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "needs root, sshd and unshare";
  }
  // Options that trust exactly the server's key through a known-hosts file.
  ssh_options known() {
    ssh_options o;
    o.known_hosts_file = (dir_ / "known_hosts").string();
    velmor_test::write_file(o.known_hosts_file, server_->known_hosts_line(server_->host_public_key()));
    o.public_key_file = server_->client_public_key().string();
    o.private_key_file = server_->client_private_key().string();
    return o;
  }
  std::shared_ptr<ssh_client> login(const ssh_options& o) {
    return ssh_client::connect("127.0.0.1", server_->user(), server_->password(), server_->port(), o);
  }

  static sshd_server* server_;
  velmor_test::temp_dir dir_{"ssh"};
};
sshd_server* ssh_client_test::server_ = nullptr;

TEST_F(ssh_client_test, host_key_is_checked_before_login) {
  velmor_test::log_capture log(4);
  // Recorded and equal: accepted, with the recorded key in the check line.
  EXPECT_TRUE(login(known()));
  EXPECT_TRUE(log.contains(L"Host check: 0, key: "));

  // Recorded with another key: refused.
  ssh_options changed = known();
  velmor_test::write_file(changed.known_hosts_file, server_->known_hosts_line(server_->other_public_key()));
  EXPECT_FALSE(login(changed));
  EXPECT_TRUE(log.contains(L"Host check: 1, key: "));

  // Not recorded and no trust decision: refused, and nothing is written.
  ssh_options unknown = known();
  std::filesystem::remove(unknown.known_hosts_file);
  EXPECT_FALSE(login(unknown));
  EXPECT_TRUE(log.contains(L"Host check: 2, key: <none>"));
  EXPECT_FALSE(std::filesystem::exists(unknown.known_hosts_file));

  // Trust on first use records the key; a later strict connect accepts it.
  unknown.trust_on_first_use = true;
  EXPECT_TRUE(login(unknown));
  ASSERT_TRUE(std::filesystem::exists(unknown.known_hosts_file));
  EXPECT_EQ(std::filesystem::status(unknown.known_hosts_file).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
  unknown.trust_on_first_use = false;
  EXPECT_TRUE(login(unknown));
}

TEST_F(ssh_client_test, pinned_key_replaces_the_known_hosts_file) {
  ssh_options o = known();
  std::filesystem::remove(o.known_hosts_file);
  o.pinned_host_key = server_->host_public_key();
  EXPECT_TRUE(login(o));
  o.pinned_host_key = server_->other_public_key();
  EXPECT_FALSE(login(o));
}

TEST_F(ssh_client_test, password_and_key_logins) {
  ssh_options o = known();
  EXPECT_TRUE(ssh_client::connect("127.0.0.1", server_->user(), server_->password(), server_->port(), o));
  velmor_test::log_capture log(1);
  EXPECT_FALSE(ssh_client::connect("127.0.0.1", server_->user(), "wrong", server_->port(), o));
  EXPECT_TRUE(log.contains(L"libssh2_userauth_password error (-18) LIBSSH2_ERROR_AUTHENTICATION_FAILED."));
  // An empty password logs in with the configured key pair.
  EXPECT_TRUE(ssh_client::connect("127.0.0.1", server_->user(), "", server_->port(), o));

  // A private key that others can read is not used.
  velmor_test::temp_dir keys("keys");
  std::filesystem::copy_file(o.private_key_file, keys / "id");
  std::filesystem::copy_file(o.public_key_file, keys / "id.pub");
  ::chmod((keys / "id").c_str(), 0644);
  o.private_key_file = (keys / "id").string();
  o.public_key_file = (keys / "id.pub").string();
  EXPECT_FALSE(ssh_client::connect("127.0.0.1", server_->user(), "", server_->port(), o));
  ::chmod((keys / "id").c_str(), 0600);
  EXPECT_TRUE(ssh_client::connect("127.0.0.1", server_->user(), "", server_->port(), o));
}

TEST_F(ssh_client_test, connect_failures_before_the_handshake) {
  velmor_test::log_capture log(1);
  ssh_options o = known();
  EXPECT_FALSE(ssh_client::connect("localhost", server_->user(), server_->password(), server_->port(), o));
  EXPECT_FALSE(ssh_client::connect("127.0.0.1", server_->user(), server_->password(), 1, o));
  EXPECT_EQ(log.count(L"connect error: "), 2u);
}

TEST_F(ssh_client_test, exec_collects_both_streams_and_the_exit_status) {
  auto client = login(known());
  ASSERT_TRUE(client);
  std::string output = "kept:";
  int status = 0;
  ASSERT_TRUE(client->exec("echo out; echo err >&2; exit 3", output, status));
  EXPECT_EQ(status, 3);
  EXPECT_EQ(output, "kept:out\nerr\n");

  EXPECT_EQ(client->exec_output("printf 'a\\0b'; exit 1"), "a");
  std::string big = client->exec_output("head -c 100000 /dev/zero | tr '\\0' x");
  EXPECT_EQ(big, std::string(100000, 'x'));

  // Several threads share the client; each gets its own output.
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { outputs[i] = client->exec_output("echo " + std::to_string(i)); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(outputs[i], std::to_string(i) + "\n");
}

TEST_F(ssh_client_test, scp_upload_arrives_intact) {
  auto client = login(known());
  ASSERT_TRUE(client);
  std::string data(1 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  velmor_test::write_file(dir_ / "local.bin", data);
  std::string remote = (dir_ / "remote.bin").string();
  ASSERT_TRUE(client->upload_file(remote, 0100644, (dir_ / "local.bin").wstring()));
  EXPECT_EQ(client->exec_output("sha256sum " + remote), sha256_hex(data) + "  " + remote + "\n");
  EXPECT_EQ(std::filesystem::status(remote).permissions(), std::filesystem::perms(0644));

  ASSERT_TRUE(client->write_file((dir_ / "small.txt").string(), 0600, "hello"));
  EXPECT_EQ(velmor_test::read_file(dir_ / "small.txt"), "hello");

  // Nothing to read: refused before anything is sent.
  EXPECT_FALSE(client->upload_file((dir_ / "never.bin").string(), 0644, (dir_ / "missing.bin").wstring()));
  std::ifstream closed;
  EXPECT_FALSE(client->scp_send((dir_ / "never.bin").string(), 0644, closed));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "never.bin"));
  // The session still works afterwards.
  EXPECT_EQ(client->exec_output("echo ok"), "ok\n");
}

TEST(ssh_error_name, names_and_unknown) {
  EXPECT_EQ(tessel::windows::ssh_error_name(-1), L"LIBSSH2_ERROR_SOCKET_NONE");
  EXPECT_EQ(tessel::windows::ssh_error_name(-2), L"LIBSSH2_ERROR_BANNER_RECV");
  EXPECT_EQ(tessel::windows::ssh_error_name(-37), L"LIBSSH2_ERROR_EAGAIN");
  EXPECT_EQ(tessel::windows::ssh_error_name(-45), L"LIBSSH2_ERROR_BAD_SOCKET");
  EXPECT_EQ(tessel::windows::ssh_error_name(0), L"UNKNOWN");
  EXPECT_EQ(tessel::windows::ssh_error_name(-46), L"UNKNOWN");
}

}  // namespace
