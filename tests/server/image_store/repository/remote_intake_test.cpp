// Another server's image intake as a repository: the pooled connection
// against the project's own intake handler on a loopback listener.
#include <gtest/gtest.h>
#include <thrift/processor/TMultiplexedProcessor.h>

#include <atomic>
#include <thread>

#include "common/connections/ssl_socket_factory.hpp"
#include "intake_fixture.hpp"
#include "loopback_intake.hpp"
#include "loopback_listener.hpp"
#include "platform/clock.hpp"
#include "platform/utf.hpp"
#include "server/image_store/repository/remote_connection_op.hpp"
#include "server/image_store/repository/thrift_connection_op.hpp"
#include "tls_keys.hpp"

namespace server::test {
namespace {

namespace fs = std::filesystem;
using intake_op = intake_connection_op;

cloud::quill::connection remote_settings() {
  cloud::quill::connection c;
  c.type = cloud::quill::folder_type::WEBDAV;
  c.detail.remote.path = "127.0.0.1";
  return c;
}

std::shared_ptr<intake_op> pooled(int port, int size, std::int32_t timeout = 600) {
  auto first = thrift_connection_op::create("127.0.0.1", false, L"", port, timeout);
  if (!first) return {};
  return std::make_shared<intake_op>(remote_settings(), first, size);
}

std::wstring wide(const std::string& s) { return platform::utf8_to_wide(s); }

TEST(remote_intake, files_go_in_come_out_and_are_removed) {
  folders f;
  auto handler = f.make();
  loopback_server served(handler);
  auto repo = pooled(served.port(), 2);
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->pool_size(), 2u);
  EXPECT_TRUE(repo->is_remote());
  EXPECT_TRUE(repo->root().empty());

  const std::string name = image_name(1);
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::stringstream in(bytes);
  ASSERT_TRUE(repo->write_file(wide(name + "-00000000"), static_cast<std::istream&>(in)));
  EXPECT_TRUE(velmor_test::read_file(f.repo / (name + "-00000000")) == bytes);
  std::stringstream back("left");
  ASSERT_TRUE(repo->read_file(wide(name + "-00000000"), back));
  EXPECT_TRUE(back.str() == bytes);
  EXPECT_TRUE(repo->exists(wide(name + "-00000000")));

  // What a remote store does not offer answers false and sends nothing.
  std::ifstream file;
  EXPECT_FALSE(repo->read_file(wide(name + "-00000000"), file));
  EXPECT_FALSE(repo->create_folder(L"x"));
  data_block block;
  EXPECT_FALSE(repo->write_file(wide(name + "-00000001"), block));

  std::stringstream one("1"), two("2");
  ASSERT_TRUE(repo->write_file(wide(name + "-00000001"), static_cast<std::istream&>(one)));
  ASSERT_TRUE(repo->write_file(wide(name + "-00000002"), static_cast<std::istream&>(two)));
  EXPECT_TRUE(repo->remove_files({name + "-00000001", name + "-00000002"}));
  EXPECT_FALSE(fs::exists(f.repo / (name + "-00000001")));
  EXPECT_TRUE(repo->remove_file(wide(name + "-00000000")));
  EXPECT_FALSE(repo->exists(wide(name + "-00000000")));
  std::stringstream none("kept");
  EXPECT_FALSE(repo->read_file(wide(name + "-00000000"), none));
  EXPECT_EQ(none.str(), "kept");
  EXPECT_FALSE(repo->remove_image(L""));

  // A lock is granted at once, even while another holds one.
  auto a = repo->get_lock(wide(name), "c");
  auto b = repo->get_lock(wide(name), "c");
  EXPECT_TRUE(a->lock());
  EXPECT_TRUE(b->lock());
}

// An intake that answers as a test tells it to.
class scripted_intake : public intake {
 public:
  using intake::intake;
  std::atomic<int> out_of_space_left{0};
  std::atomic<int> busy_answers{0};  // is_buffer_free answers false this often
  std::atomic<int> writes{0}, buffer_questions{0};
  std::atomic<int> delay_ms{0};
  std::atomic<int> running{0}, most_running{0};

  bool write_file(const std::string& name, const std::string& buffer) override {
    ++writes;
    if (out_of_space_left.fetch_sub(1) > 0) throw cloud::quill::out_of_space();
    pause_if(name);
    return intake::write_file(name, buffer);
  }
  bool is_buffer_free(const std::string&) override {
    ++buffer_questions;
    return busy_answers.fetch_sub(1) <= 0;
  }
  void read_file(std::string& r, const std::string& name) override {
    pause_if(name);
    if (name.find("slow") != std::string::npos) {
      r = "late reply";
      return;
    }
    intake::read_file(r, name);
  }
  bool is_file_ready(const std::string& name) override {
    int now = ++running;
    int seen = most_running.load();
    while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
    }
    pause_if(name);
    --running;
    return intake::is_file_ready(name);
  }

 private:
  void pause_if(const std::string& name) {
    if (name.find("slow") != std::string::npos || name.find("busy") != std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
  }
};

struct scripted : ::testing::Test {
  folders f;
  std::shared_ptr<scripted_intake> handler = std::make_shared<scripted_intake>(f.db_op(), f.repo_op());
  loopback_server served{handler};
  std::string block(int n) { return image_name(1) + "-0000000" + std::to_string(n); }
};

TEST_F(scripted, out_of_space_asks_the_buffer_at_once_and_pauses_only_while_it_is_full) {
  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  auto repo = pooled(served.port(), 1);
  ASSERT_TRUE(repo);
  handler->out_of_space_left = 1;
  std::stringstream a("a");
  ASSERT_TRUE(repo->write_file(wide(block(0)), static_cast<std::istream&>(a)));  // free at the first question
  EXPECT_EQ(handler->writes, 2);
  EXPECT_EQ(handler->buffer_questions, 1);
  EXPECT_FALSE(repo->buffer_full());

  handler->out_of_space_left = 1;
  handler->busy_answers = 1;
  std::atomic<bool> done{false}, result{false};
  std::thread writer([&] {
    std::stringstream b("b");
    result = repo->write_file(wide(block(1)), static_cast<std::istream&>(b));
    done = true;
  });
  ASSERT_TRUE(clock.wait_for_blocked(1));  // one pause of 5 seconds after the busy answer
  EXPECT_FALSE(done);
  clock.advance(std::chrono::milliseconds(5000));
  writer.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(handler->buffer_questions, 3);
  EXPECT_TRUE(repo->buffer_full());  // a write that waited leaves the next one to ask
  EXPECT_EQ(velmor_test::read_file(f.repo / block(1)), "b");
}

TEST_F(scripted, a_stop_lets_one_write_through_and_then_gives_up) {
  auto repo = pooled(served.port(), 1);
  ASSERT_TRUE(repo);
  repo->stop_signal.connect([] { return true; });
  handler->out_of_space_left = 5;
  std::stringstream a("a");
  EXPECT_FALSE(repo->write_file(wide(block(0)), static_cast<std::istream&>(a)));
  EXPECT_EQ(handler->writes, 1);
  handler->out_of_space_left = 0;
  std::stringstream b("b");
  EXPECT_TRUE(repo->write_file(wide(block(0)), static_cast<std::istream&>(b)));  // the flag is set: still one write
  EXPECT_EQ(handler->writes, 2);
}

TEST_F(scripted, a_reply_that_comes_after_the_time_out_answers_no_later_call) {
  // A time-out of 3 seconds leaves the calls that must succeed room on a
  // loaded machine; the late replies come 3 seconds after it.
  auto connection = thrift_connection_op::create("127.0.0.1", false, L"", served.port(), 3);
  ASSERT_TRUE(connection);
  handler->delay_ms = 6000;
  std::stringstream out("before");
  EXPECT_FALSE(connection->read_file(image_name(1) + "-slow", out));
  EXPECT_EQ(out.str(), "before");
  std::stringstream in("fresh");
  ASSERT_TRUE(connection->write_file(block(3), in));
  std::stringstream got;
  ASSERT_TRUE(connection->read_file(block(3), got));
  EXPECT_EQ(got.str(), "fresh");  // never the late "late reply"

  // The same for a write whose reply comes late.
  std::stringstream slow("slow");
  EXPECT_FALSE(connection->write_file(image_name(1) + "-busy", slow));
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  EXPECT_FALSE(connection->exists(image_name(1) + "-00000077"));
  EXPECT_TRUE(connection->exists(block(3)));
}

TEST_F(scripted, a_pool_of_one_serialises_its_callers) {
  handler->delay_ms = 150;
  for (int size : {1, 3}) {
    SCOPED_TRACE(size);
    auto repo = pooled(served.port(), size);
    ASSERT_TRUE(repo);
    handler->most_running = 0;
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) callers.emplace_back([&] { repo->exists(wide(image_name(1) + "-busy")); });
    for (auto& t : callers) t.join();
    EXPECT_EQ(handler->most_running, size);
  }
  auto defaulted = pooled(served.port(), 0);
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->pool_size(), 4u);
  auto copy = std::dynamic_pointer_cast<intake_op>(defaulted->clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->pool_size(), 4u);
}

// Many threads on one pooled object: every file comes back as written, and
// the pool never lends one connection twice (a shared stream would mix
// replies).
TEST(remote_intake, threads_share_one_pooled_object) {
  folders f;
  auto handler = f.make();
  loopback_server served(handler);
  auto repo = pooled(served.port(), 3);
  ASSERT_TRUE(repo);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string file = image_name(t + 1) + "-0000" + std::to_string(1000 + i);
        const std::string text = file + std::string(static_cast<std::size_t>(100 * (t + 1)), 'x');
        std::stringstream in(text);
        if (!repo->write_file(wide(file), static_cast<std::istream&>(in))) ++wrong;
        std::stringstream out;
        if (!repo->read_file(wide(file), out) || out.str() != text) ++wrong;
        if (!repo->exists(wide(file))) ++wrong;
        if (i % 10 == 0) repo->set_send_limit(0);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST(remote_intake_tls, the_peer_must_hold_the_deployment_certificate) {
  folders f;
  auto handler = f.make();
  auto processor = std::make_shared<apache::thrift::TMultiplexedProcessor>();
  processor->registerProcessor("image_operation",
                               std::make_shared<cloud::quill::image_operation_serviceProcessor>(handler));
  velmor_test::temp_dir server_keys{"srv"}, client_keys{"cli"}, stranger_keys{"other"};
  velmor_test::tls_key_pair deployment;
  deployment.write(server_keys.path());
  deployment.write(client_keys.path());
  velmor_test::tls_key_pair(velmor_test::key_pair_options{}).write(stranger_keys.path());
  velmor_test::loopback_listener listener(
      processor, cloud::quill::make_listener_ssl_factory(wide(server_keys.path().string())));

  auto connection = thrift_connection_op::create("127.0.0.1", true, wide(client_keys.path().string()),
                                                 listener.port());
  ASSERT_TRUE(connection);
  std::stringstream in("over tls");
  ASSERT_TRUE(connection->write_file(image_name(1) + "-00000000", in));
  EXPECT_EQ(velmor_test::read_file(f.repo / (image_name(1) + "-00000000")), "over tls");

  EXPECT_FALSE(thrift_connection_op::create("127.0.0.1", true, wide(stranger_keys.path().string()), listener.port()));
  EXPECT_FALSE(thrift_connection_op::create("127.0.0.1", true, wide(f.repo.path().string()), listener.port()));
}

}  // namespace
}  // namespace server::test
