// A WebDAV folder as a repository: the pooled connection over Apache, and
// the factory's choice of connection from a job's settings.
#include <gtest/gtest.h>

#include "common/connections/t_curl_client.hpp"
#include "intake_fixture.hpp"
#include "peers/webdav_server.hpp"
#include "platform/utf.hpp"
#include "server/image_store/repository/handler_connection_op.hpp"
#include "server/image_store/repository/remote_connection_op.hpp"
#include "server/image_store/repository/thrift_connection_op.hpp"

namespace server::test {
namespace {

namespace fs = std::filesystem;
using dav_op = webdav_connection_op;

std::wstring wide(const std::string& s) { return platform::utf8_to_wide(s); }

cloud::quill::connection dav_settings(const velmor_test::peers::webdav_server& server,
                                      cloud::quill::folder_type::type type = cloud::quill::folder_type::WEBDAV) {
  cloud::quill::connection c;
  c.type = type;
  c.detail.remote.path = server.url();
  c.detail.remote.username = server.options().user;
  c.detail.remote.password = server.options().password;
  c.detail.remote.port = 0;
  c.detail.remote.timeout = 60;
  return c;
}

TEST(webdav_repository, files_and_images_through_the_pool) {
  velmor_test::peers::webdav_server server;
  auto settings = dav_settings(server);
  auto first = common::webdav::connect(server.url(), server.options().user, server.options().password, 0, "", 0, "",
                                       "", 60, true, true);
  ASSERT_TRUE(first);
  auto repo = std::make_shared<dav_op>(settings, first, 2);
  EXPECT_EQ(repo->pool_size(), 2u);
  const std::string name = image_name(1);
  for (const std::string& file : {name, name + "-00000000", name + ".journal", image_name(2) + "-00000000"}) {
    std::stringstream in(file);
    ASSERT_TRUE(repo->write_file(wide(file), static_cast<std::istream&>(in))) << file;
  }
  EXPECT_TRUE(repo->is_buffer_free(wide(name)));  // WebDAV never reports a full buffer
  std::stringstream back;
  ASSERT_TRUE(repo->read_file(wide(name + "-00000000"), back));
  EXPECT_EQ(back.str(), name + "-00000000");
  ASSERT_TRUE(repo->remove_image(wide(name)));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(server.files())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{image_name(2) + "-00000000"});

  // Locks live on the server and give up when the work stops.
  auto held = repo->get_lock(wide(name + ".journal"), "c");
  ASSERT_TRUE(held->lock());
  EXPECT_TRUE(fs::is_directory(server.files() / (name + ".journal.lock")));
  bool stop = false;
  repo->stop_signal.connect([&] { return stop; });
  auto waiting = repo->get_lock(wide(name + ".journal"), "c");
  stop = true;
  EXPECT_THROW(waiting->lock(), tessel::windows::lock_able::exception);
  EXPECT_TRUE(held->unlock());
  EXPECT_FALSE(fs::exists(server.files() / (name + ".journal.lock")));
}

TEST(remote_intake_open, a_peer_that_does_not_speak_the_intake_protocol_is_not_opened) {
  velmor_test::peers::webdav_server server;  // accepts the connection, answers HTTP
  EXPECT_FALSE(thrift_connection_op::create("127.0.0.1", false, L"", server.port(), 1));
  EXPECT_FALSE(thrift_connection_op::create("127.0.0.1", false, L"", 1, 1));  // nothing listens
}

TEST(connection_factory, local_folders_go_through_this_servers_intake) {
  folders f;
  auto handler = f.make();
  cloud::quill::connection c;
  c.type = cloud::quill::folder_type::LOCAL_FOLDER;
  c.detail.local.path = "/somewhere/else";
  auto op = std::dynamic_pointer_cast<handler_connection_op>(connection_op::get(handler.get(), c, 1));
  ASSERT_TRUE(op);
  EXPECT_EQ(op->handler(), handler.get());
}

TEST(connection_factory, types_without_a_connection_give_none) {
  for (auto type : {cloud::quill::folder_type::SMB, cloud::quill::folder_type::NFS,
                    cloud::quill::folder_type::S3_BUCKET, static_cast<cloud::quill::folder_type::type>(42)}) {
    cloud::quill::connection c;
    c.type = type;
    c.detail.remote.path = "https://127.0.0.1:1/dav";
    EXPECT_FALSE(connection_op::get(nullptr, c, 1)) << type;
  }
}

TEST(connection_factory, an_address_without_https_is_an_intake_only) {
  velmor_test::peers::webdav_server server;  // a WebDAV server that must not be tried
  auto c = dav_settings(server);
  EXPECT_FALSE(connection_op::get(nullptr, c, 1));
}

TEST(connection_factory, https_falls_back_to_webdav_when_no_intake_answers) {
  velmor_test::peers::webdav_server_options options;
  options.tls = true;
  velmor_test::peers::webdav_server server(options);
  apache::thrift::transport::TCurlClient::set_ca_file(server.certificates().ca.string());
  for (auto type : {cloud::quill::folder_type::WEBDAV, cloud::quill::folder_type::WEBDAV_EX}) {
    auto op = std::dynamic_pointer_cast<dav_op>(connection_op::get(nullptr, dav_settings(server, type), 3));
    ASSERT_TRUE(op) << type;
    EXPECT_EQ(op->pool_size(), 3u);
    std::stringstream in("through the factory");
    ASSERT_TRUE(op->write_file(wide(image_name(1) + "-00000000"), static_cast<std::istream&>(in)));
    EXPECT_EQ(velmor_test::read_file(server.files() / (image_name(1) + "-00000000")), "through the factory");
  }
  auto wrong = dav_settings(server);
  wrong.detail.remote.password = "wrong";
  EXPECT_FALSE(connection_op::get(nullptr, wrong, 1));
  apache::thrift::transport::TCurlClient::set_ca_file("");
  EXPECT_FALSE(connection_op::get(nullptr, dav_settings(server), 1));  // the certificate is not trusted
}

}  // namespace
}  // namespace server::test
