// The RPC image writer against intakes on loopback: which answers reach the
// caller, which connection is kept, close's attempts, clones and the
// factory; and over mutual TLS.
#include <gtest/gtest.h>

#include <thrift/TApplicationException.h>
#include <thrift/processor/TMultiplexedProcessor.h>

#include <atomic>

#include "client/replication/image_operation_rpc_rw.hpp"
#include "common/connections/ssl_socket_factory.hpp"
#include "connection_test_support.hpp"
#include "loopback_listener.hpp"
#include "replication_fixture.hpp"
#include "tls_keys.hpp"

namespace client::replication::test {
namespace {

using namespace cloud::quill;

// An intake whose answers a test scripts; counts what it was asked.
struct scripted : image_operation_serviceNull {
  std::atomic<int> infos{0}, writes{0}, closes{0}, creates{0};
  std::atomic<int> write_mode{0};  // 0 ok, 1 invalid_operation, 2 out_of_space
  std::string last_image;
  void get_service_info(service_info& out) override {
    ++infos;
    out.id = "scripted";
  }
  void create(std::string& out, const create_image_info& info) override {
    ++creates;
    out = "id-" + info.name;
  }
  void open(std::string& out, const std::set<connection>&, const std::string&, const std::string& name) override {
    out = "id-" + name;
  }
  int32_t write(const std::string& id, const int64_t, const std::string& buffer) override {
    ++writes;
    last_image = id;
    if (write_mode == 1) {
      invalid_operation e;
      e.why = "refused";
      throw e;
    }
    if (write_mode == 2) throw out_of_space();
    return static_cast<int32_t>(buffer.size());
  }
  int32_t write2(const std::string& id, const int64_t start, const std::string& buffer, const int32_t,
                 const bool) override {
    return write(id, start, buffer);
  }
  bool close3(const std::string&, const bool, const bool, const std::string&) override {
    ++closes;
    return true;
  }
  bool update_client_job_detail(const std::string&, const client_job_detail&) override { throw job_was_canceled(); }
  bool take_checkpoint(const std::string&, const std::string&) override { return true; }
};

struct writer_test : ::testing::Test {
  connection_test::instant_clock clock;
  platform::scoped_clock use{clock};
  std::shared_ptr<scripted> handler = std::make_shared<scripted>();
  std::unique_ptr<velmor_test::loopback_listener> listener =
      std::make_unique<velmor_test::loopback_listener>(std::make_shared<image_operation_serviceProcessor>(handler));
  std::shared_ptr<image_operation_rpc_rw> writer(std::vector<std::string> hosts = {"127.0.0.1"}) {
    return std::make_shared<image_operation_rpc_rw>(hosts, false, "", listener->port());
  }
};

TEST_F(writer_test, answers_that_reach_the_caller_and_the_connection_they_leave) {
  auto w = writer();
  ASSERT_TRUE(w->connect());
  create_image_info info;
  info.name = "img";
  ASSERT_TRUE(w->create(info));
  EXPECT_EQ(w->image_id, "id-img");
  const int infos = handler->infos;

  std::int32_t result = -7;
  handler->write_mode = 1;
  EXPECT_FALSE(w->write(-1, "abc", result));
  EXPECT_EQ(result, -7);
  handler->write_mode = 2;
  EXPECT_THROW(w->write(-1, "abc", result), out_of_space);
  EXPECT_THROW(w->write2(-1, "abc", 3, false, result), out_of_space);
  handler->write_mode = 0;
  EXPECT_TRUE(w->write(-1, "abcd", result));
  EXPECT_EQ(result, 4);
  EXPECT_EQ(handler->last_image, "id-img");
  // None of these answers closed the connection: no new query of the service.
  EXPECT_EQ(handler->infos, infos);

  // The interface declares no job_was_canceled for this call: the intake's
  // library answers it as an internal error, which is a false result.
  client_job_detail detail;
  EXPECT_FALSE(w->update_client_job_detail("job", detail));
  // The report lock was released on the way out.
  EXPECT_TRUE(w->take_checkpoint("job", "{}"));
}

TEST_F(writer_test, unknown_report_methods_reach_the_caller) {
  auto base_only = std::make_unique<velmor_test::loopback_listener>(std::make_shared<base_serviceProcessor>(handler));
  auto w = std::make_shared<image_operation_rpc_rw>(std::vector<std::string>{"127.0.0.1"}, false, "", base_only->port());
  ASSERT_TRUE(w->connect());
  create_client_job job;
  try {
    w->get_client_job_create_detail(job, "job");
    FAIL() << "no exception";
  } catch (const apache::thrift::TApplicationException& e) {
    EXPECT_EQ(e.getType(), apache::thrift::TApplicationException::UNKNOWN_METHOD);
  }
  EXPECT_THROW(w->take_checkpoint("job", ""), apache::thrift::TApplicationException);
  // The image operations turn it into false.
  EXPECT_FALSE(w->tag());
  EXPECT_FALSE(w->is_buffer_free());
}

TEST_F(writer_test, the_first_candidate_that_opens_stays_and_close_tries_three_times) {
  // 127.0.0.2 is loopback with nothing listening.
  auto w = writer({"127.0.0.2", "127.0.0.1"});
  ASSERT_TRUE(w->connect());
  EXPECT_EQ(w->current_address(), "127.0.0.1");
  w->image_id = "id-x";
  auto c = w->clone();
  EXPECT_EQ(c->image_id, "id-x");
  std::int32_t result = 0;
  EXPECT_TRUE(c->write(-1, "zz", result));
  EXPECT_EQ(handler->last_image, "id-x");
  EXPECT_EQ(handler->creates, 0);

  listener.reset();
  EXPECT_FALSE(w->tag());
  EXPECT_EQ(w->current_address(), "127.0.0.1");
  const auto before = clock.sleeps().size();
  EXPECT_FALSE(w->close(false, false, ""));
  int pauses = 0;
  auto sleeps = clock.sleeps();
  for (std::size_t i = before; i < sleeps.size(); ++i) pauses += sleeps[i] == 1000;
  // Three attempts, each with the connection's own one-second pauses and a
  // second's pause after it: a fourth attempt, or one fewer, changes the count.
  EXPECT_EQ(pauses, 9);
  EXPECT_EQ(handler->closes, 0);
}

TEST_F(writer_test, the_factory_builds_only_known_transports_with_a_server) {
  connect_parameters p;
  p.transport = 7;
  p.server_addresses = {"127.0.0.1"};
  p.rpc_port = listener->port();
  const int infos = handler->infos;
  EXPECT_FALSE(image_operation_rw::connect(p));
  EXPECT_EQ(handler->infos, infos);
  p.transport = transport_type::RPC;
  p.server_addresses.clear();
  EXPECT_FALSE(image_operation_rw::connect(p));
  p.server_addresses = {"127.0.0.1"};
  EXPECT_TRUE(image_operation_rw::connect(p));
  EXPECT_TRUE(connect_operation::connect(p));
}

TEST(writer_tls, mutual_tls_to_the_intake_under_its_service_name) {
  program_folder program;
  velmor_test::temp_dir server_keys{"srv"};
  velmor_test::tls_key_pair pair;
  pair.write(server_keys.path());
  pair.write(program.dir.path());
  auto handler = std::make_shared<scripted>();
  auto mux = std::make_shared<apache::thrift::TMultiplexedProcessor>();
  mux->registerProcessor("image_operation", std::make_shared<image_operation_serviceProcessor>(handler));
  velmor_test::loopback_listener l(mux, make_listener_ssl_factory(platform::utf8_to_wide(server_keys.path().string())));
  image_operation_rpc_rw w({"127.0.0.1"}, true, "", l.port());
  ASSERT_TRUE(w.connect());
  create_image_info info;
  info.name = "tls";
  ASSERT_TRUE(w.create(info));
  std::int32_t result = 0;
  EXPECT_TRUE(w.write(-1, std::string(100000, 'q'), result));
  EXPECT_EQ(result, 100000);

  // A client with another certificate is refused.
  velmor_test::tls_key_pair().write(program.dir.path());
  image_operation_rpc_rw stranger({"127.0.0.1"}, true, "", l.port());
  connection_test::instant_clock clock;
  platform::scoped_clock use(clock);
  EXPECT_FALSE(stranger.connect());
}

}  // namespace
}  // namespace client::replication::test
