// The factory reaching another server's intake on the port of the port
// table. The intake listens on 127.0.0.1:20001 inside a network namespace of
// the test's own, so that nothing else on this machine is touched; the test
// is skipped where namespaces cannot be made.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thrift/processor/TMultiplexedProcessor.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TSSLServerSocket.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "common/connections/ssl_socket_factory.hpp"
#include "idl/bounded_protocol.hpp"
#include "intake_fixture.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "quill_constants.h"
#include "server/image_store/repository/remote_connection_op.hpp"
#include "program_process.hpp"
#include "tls_keys.hpp"

namespace server::test {
namespace {

constexpr int skipped = 77;

// Runs in the child, inside its own network namespace: 0 when every check
// holds, the number of the first failed check otherwise.
int serve_and_connect() {
  if (!velmor_test::own_network()) return skipped;
  folders f;
  velmor_test::temp_dir keys{"keys"};
  velmor_test::tls_key_pair deployment;
  deployment.write(keys.path());
  const std::wstring folder = platform::utf8_to_wide(keys.path().string());
  platform::set_program_folder(keys.path());  // the program's folder holds its key pair

  auto handler = f.make();
  auto processor = std::make_shared<apache::thrift::TMultiplexedProcessor>();
  processor->registerProcessor("image_operation",
                               std::make_shared<cloud::quill::image_operation_serviceProcessor>(handler));
  auto socket = std::make_shared<apache::thrift::transport::TSSLServerSocket>(
      "127.0.0.1", cloud::quill::g_quill_constants.ssl_port, cloud::quill::make_listener_ssl_factory(folder));
  apache::thrift::server::TThreadedServer server(
      processor, socket, std::make_shared<cloud::quill::bounded_buffered_transport_factory>(),
      std::make_shared<cloud::quill::bounded_binary_protocol_factory>());
  std::thread serving([&] { server.serve(); });
  for (int i = 0; i < 200 && socket->getPort() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  int result = 0;
  int check = 0;
  for (std::string address : {std::string("127.0.0.1"), std::string("https://127.0.0.1:8443/dav"),
                              std::string("https://127.0.0.1")}) {
    cloud::quill::connection c;
    c.type = cloud::quill::folder_type::WEBDAV;
    c.detail.remote.path = address;
    auto op = std::dynamic_pointer_cast<intake_connection_op>(connection_op::get(nullptr, c, 2));
    ++check;
    if (!op) {
      result = check;
      break;
    }
    std::stringstream in(address);
    const std::string file = image_name(check) + "-00000000";
    ++check;
    if (!op->write_file(platform::utf8_to_wide(file), static_cast<std::istream&>(in)) ||
        velmor_test::read_file(f.repo / file) != address) {
      result = check;
      break;
    }
  }
  // The console's test of a repository folder probes the same intake.
  struct folder_row {
    cloud::quill::folder_type::type type;
    std::string local, remote;
    bool reachable;
  };
  const folder_row rows[] = {
      {cloud::quill::folder_type::WEBDAV, "", "127.0.0.1", true},
      {cloud::quill::folder_type::WEBDAV, "", "https://127.0.0.1:8443/dav", true},
      {cloud::quill::folder_type::WEBDAV, "", "https://127.0.0.1", true},
      {cloud::quill::folder_type::WEBDAV, "", "127.0.0.2", false},
      {cloud::quill::folder_type::WEBDAV, "", "https://127.0.0.2/dav", false},
      {cloud::quill::folder_type::WEBDAV_EX, f.repo.path().string(), "127.0.0.1", true},
      {cloud::quill::folder_type::WEBDAV_EX, f.repo.path().string(), "", false},
      {cloud::quill::folder_type::WEBDAV_EX, (f.repo.path() / "missing").string(), "127.0.0.1", false},
      {cloud::quill::folder_type::S3_BUCKET, "", "127.0.0.1", false},
  };
  for (const auto& r : rows) {
    if (result) break;
    cloud::quill::connection c;
    c.type = r.type;
    c.detail.local.path = r.local;
    c.detail.remote.path = r.remote;
    ++check;
    if (handler->get_image_folder(c) != r.reachable) result = check;
  }
  // A folder whose server takes the connection and never answers holds only
  // the image created in it: another image is created meanwhile.
  if (!result) {
    ++check;
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(cloud::quill::g_quill_constants.ssl_port));
    at.sin_addr.s_addr = htonl(0x7F000003);  // 127.0.0.3
    if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(silent, 4) != 0) {
      result = check;
    } else {
      auto held = f.info(image_name(40));
      cloud::quill::connection c;
      c.type = cloud::quill::folder_type::WEBDAV;
      c.detail.remote.path = "127.0.0.3";
      held.connections = {c};
      std::string held_id, other_id;
      std::thread probing([&] { handler->create(held_id, held); });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      auto other = std::async(std::launch::async, [&] { handler->create(other_id, f.info(image_name(41))); });
      const bool quick = other.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
      ::close(silent);  // the waiting probe is reset
      probing.join();
      other.wait();
      ++check;
      if (!quick || other_id.empty()) result = check;
    }
  }
  server.stop();
  serving.join();
  return result;
}

TEST(connection_factory, a_remote_address_reaches_the_intake_on_the_tls_port) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(serve_and_connect());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == skipped) GTEST_SKIP() << "no network namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "first failed check";
}

}  // namespace
}  // namespace server::test
