// The remote intake connection against an independent intake written in
// Python from the same interface definition.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "intake_fixture.hpp"
#include "platform/utf.hpp"
#include "server/image_store/repository/remote_connection_op.hpp"

namespace server::test {
namespace {

// The Python intake as a child process, stopped at destruction.
class python_intake {
 public:
  // With probe_error, the intake answers the probe of a connecting client
  // with an RPC error.
  explicit python_intake(bool probe_error = false) {
    std::string port_file = (dir_ / "port").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(INTAKE_PYTHON, INTAKE_PYTHON, INTAKE_SCRIPT, "--gen", INTAKE_GEN, "--port-file", port_file.c_str(),
              probe_error ? "--probe-error" : static_cast<char*>(nullptr), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::string text = velmor_test::read_file(dir_ / "port");
      if (!text.empty()) port_ = std::stoi(text);
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~python_intake() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  velmor_test::temp_dir dir_{"pyintake"};
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(python_intake_peer, files_round_trip_and_a_full_buffer_is_waited_out) {
  python_intake peer;
  ASSERT_NE(peer.port(), 0);
  auto first = thrift_connection_op::create("127.0.0.1", false, L"", peer.port());
  ASSERT_TRUE(first);
  cloud::quill::connection settings;
  settings.type = cloud::quill::folder_type::WEBDAV;
  auto repo = std::make_shared<intake_connection_op>(settings, first, 2);
  const std::string name = image_name(1);
  std::string bytes(70000, 'q');
  bytes[5] = '\0';
  std::stringstream in(bytes);
  ASSERT_TRUE(repo->write_file(platform::utf8_to_wide(name + "-00000000"), static_cast<std::istream&>(in)));
  std::stringstream back;
  ASSERT_TRUE(repo->read_file(platform::utf8_to_wide(name + "-00000000"), back));
  EXPECT_TRUE(back.str() == bytes);
  EXPECT_TRUE(repo->exists(platform::utf8_to_wide(name + "-00000000")));

  std::stringstream full("after a full buffer");
  ASSERT_TRUE(repo->write_file(platform::utf8_to_wide(name + "-full"), static_cast<std::istream&>(full)));
  std::stringstream got;
  ASSERT_TRUE(repo->read_file(platform::utf8_to_wide(name + "-full"), got));
  EXPECT_EQ(got.str(), "after a full buffer");

  EXPECT_TRUE(repo->remove_files({name + "-full"}));
  EXPECT_FALSE(repo->exists(platform::utf8_to_wide(name + "-full")));
  EXPECT_TRUE(repo->remove_image(platform::utf8_to_wide(name + "-00000000")));
  EXPECT_FALSE(repo->exists(platform::utf8_to_wide(name + "-00000000")));
}

// A connection is open only once the intake has answered its probe: one
// that answers it with an RPC error is not opened, one that answers false
// is.
TEST(python_intake_peer, an_intake_that_answers_the_probe_with_an_error_is_not_opened) {
  struct row {
    const char* what;
    bool probe_error;
    bool opened;
  } rows[] = {{"the probe answered false", false, true}, {"the probe answered with an RPC error", true, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    python_intake peer(r.probe_error);
    ASSERT_NE(peer.port(), 0);
    EXPECT_EQ(thrift_connection_op::create("127.0.0.1", false, L"", peer.port()) != nullptr, r.opened);
  }
}

}  // namespace
}  // namespace server::test
