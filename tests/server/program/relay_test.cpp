// The relays to source machines and to the controller: every relay method
// against the Python peers (driven by the interface definition's method
// lists), the controller host setting, and the sweep of idle controller
// connections on the fake clock.
#include <gtest/gtest.h>

#include <chrono>

#include "client_service_proxy.h"
#include "loopback_listener.hpp"
#include "peers/test_certificates.hpp"
#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "python_peer.hpp"
#include "server/program/server_service_handler.hpp"
#include "server_service.h"
#include "tessel/windows/registry.hpp"
#include "loopback_port.hpp"
#include "test_support.hpp"

namespace {

namespace quill = cloud::quill;
using server::server_service_handler;
using tessel::windows::registry;
using namespace std::chrono_literals;

struct relay_fixture : ::testing::Test {
  velmor_test::temp_dir root{"machine"}, program{"program"};
  void SetUp() override {
    platform::set_machine_root(root.path());
    platform::set_program_folder(program.path());
  }
  void TearDown() override {
    platform::set_program_folder({});
    platform::set_machine_root({});
  }
};

TEST_F(relay_fixture, every_relay_reaches_its_peer_and_brings_back_its_answer) {
  // The deployment's key pair beside the program: the source relays use TLS.
  // The certificate file carries its issuer, which the relay trusts.
  auto certs = velmor_test::peers::make_test_certificates(program.path());
  velmor_test::write_file(certs.cert, velmor_test::read_file(certs.cert) + velmor_test::read_file(certs.ca));
  int source_port = velmor_test::unused_loopback_port(), controller_port = velmor_test::unused_loopback_port();
  auto handler = std::make_shared<server_service_handler>(false, controller_port);
  handler->source_port = source_port;
  velmor_test::loopback_listener listener(std::make_shared<quill::server_serviceProcessor>(handler));
  auto r = idl_test::run_python_peer(
      "relay_check.py", {"--server-port", std::to_string(listener.port()), "--source-port", std::to_string(source_port),
                         "--controller-port", std::to_string(controller_port), "--cert", certs.cert.string(), "--key",
                         certs.key.string()});
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

TEST_F(relay_fixture, source_machines_are_never_reached_in_plain_text) {
  // No key pair beside the program: the relay refuses to open.
  server_service_handler h(false, velmor_test::unused_loopback_port());
  EXPECT_EQ(h.source_port, 20005);
  try {
    quill::service_info info;
    h.get_client_service_info(info, "127.0.0.1");
    ADD_FAILURE() << "no exception";
  } catch (const quill::invalid_operation& e) {
    EXPECT_EQ(e.why, "Source machine is not ready.");
    EXPECT_EQ(e.code, 1);
  }
}

TEST_F(relay_fixture, controller_host_comes_from_a_text_value_of_the_registry) {
  struct row {
    const char* what;
    std::function<void(registry&)> set;
    std::string expected;
  } rows[] = {
      {"no value", [](registry&) {}, "127.0.0.1"},
      {"empty", [](registry& k) { k[L"controller"] = std::wstring(); }, "127.0.0.1"},
      {"number", [](registry& k) { k[L"controller"] = static_cast<platform::DWORD>(7); }, "127.0.0.1"},
      {"text", [](registry& k) { k[L"controller"] = std::wstring(L"relay.example"); }, "relay.example"},
      {"expandable text",
       [](registry& k) {
         k[L"controller"].set_expand_string(L"relay2.example");
       },
       "relay2.example"},
  };
  for (auto& r : rows) {
    {
      registry key(registry::create);
      ASSERT_TRUE(key.open(L"Software\\Orvane"));
      key[L"controller"].remove();
      r.set(key);
    }
    server_service_handler h(false);
    EXPECT_EQ(h.controller_host, r.expected) << r.what;
    EXPECT_EQ(h.pool.port, 20003);
    EXPECT_TRUE(h.pool.certificate_folder.empty());
    EXPECT_EQ(h.pool.timeout, 570u);
    EXPECT_EQ(h.pool.max_connections, 200u);
    EXPECT_EQ(h.pool.keep_count, 2u);
  }
}

TEST_F(relay_fixture, the_release_sweep_keeps_two_idle_connections_per_host) {
  velmor_test::loopback_listener controller(
      std::make_shared<quill::client_service_proxyProcessor>(std::make_shared<quill::client_service_proxyNull>()));
  platform::fake_clock clock;
  platform::scoped_clock installed{clock};
  server_service_handler h(false, controller.port());
  std::uint64_t ids[3];
  std::shared_ptr<quill::connection_pool::link_type> links[3];
  for (int i = 0; i < 3; ++i) h.pool.acquire(h.controller_host, ids[i], links[i]);
  for (int i = 0; i < 3; ++i) {
    links[i].reset();
    h.pool.release(ids[i], h.controller_host);
  }
  EXPECT_EQ(h.pool.entries(h.controller_host).size(), 3u);
  clock.advance(29s);
  h.release();
  EXPECT_EQ(h.pool.entries(h.controller_host).size(), 3u);
  clock.advance(2s);
  h.release();
  auto left = h.pool.entries(h.controller_host);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left.begin()->first, ids[0]);
  EXPECT_EQ(left.rbegin()->first, ids[1]);
}

}  // namespace
