// Registration with a management console on loopback: what is sent, what is
// stored and in which order, and the outcomes of the command and of the
// remote call when the console refuses, answers without a session or is
// not there.
#include "client/program/registration.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "client/program/client_service_handler.hpp"
#include "client/program/service_mode.hpp"
#include "platform/process_env.hpp"
#include "common/connections/t_curl_client.hpp"
#include "registration_fixture.hpp"
#include "test_support.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/windows/registry.hpp"

namespace {

namespace quill = cloud::quill;
using tessel::windows::registry;
using velmor_test::orvane_value;

class registration_test : public velmor_test::registration_fixture {
 protected:
  registration_test() : registration_fixture("client-registration", "sess-ü", "welcome") {
    console_handler_->refusal.why = "bad code";
    console_handler_->refusal.code = 1;
  }
  void SetUp() override {
    registration_fixture::SetUp();
    platform::set_program_folder(dir.path());
    client::start_restart = [this] { ++restarts; };
  }

  std::atomic<int> restarts{0};
};

TEST_F(registration_test, the_command_sends_the_code_as_json_stores_the_session_last_and_restarts) {
  EXPECT_EQ(client::register_command(console.host(), "s3cr\"et", ""), 0);
  EXPECT_EQ(console_handler_->received.code, std::string("{\n    \"code\": \"s3cr\\\"et\"\n}\n"));
  EXPECT_EQ(console_handler_->received.portal_addr, console.host());
  EXPECT_EQ(console_handler_->received.version, "10.1.131.0");
  EXPECT_TRUE(console_handler_->received.__isset.server);
  EXPECT_EQ(console_handler_->received.server, "");
  EXPECT_FALSE(console_handler_->host.uuid.empty());
  EXPECT_EQ(orvane_value(L"SessionId"), L"sess-ü");
  EXPECT_EQ(orvane_value(L"MgmtAddr"), tessel::from_utf8(console.host()));
  EXPECT_EQ(orvane_value(L"Mode"), L"1");
  EXPECT_EQ(orvane_value(L"DisableListenPort"), L"0");
  EXPECT_EQ(restarts, 1);
  // Registered: nothing more is sent.
  EXPECT_EQ(client::register_command(console.host(), "again", ""), 0);
  EXPECT_EQ(console_handler_->calls("register_client"), 1);
}

TEST_F(registration_test, an_answer_without_a_mode_keeps_the_machines_valid_mode) {
  console_handler_->answer.__isset.mode = false;
  for (auto [stored, written] : {std::pair{1u, L"1"}, std::pair{5u, L"2"}}) {
    {
      registry key(registry::create);
      ASSERT_TRUE(key.open(L"Software\\Orvane"));
      key[L"SessionId"].remove();
      key[L"Mode"] = platform::DWORD(stored);
    }
    EXPECT_EQ(client::register_command(console.host(), "code", ""), 0);
    EXPECT_EQ(orvane_value(L"Mode"), written) << stored;
  }
}

TEST_F(registration_test, a_half_written_registration_counts_as_none_for_the_command_and_the_service) {
  // What a stop between the writes leaves: everything but the session.
  {
    registry key(registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"MgmtAddr"] = std::wstring(L"127.0.0.1:9");
    key[L"Mode"] = platform::DWORD(1);
    key[L"Machine"] = std::wstring(L"m-1");
  }
  client::client_service_handler handler(L"", false);
  EXPECT_FALSE(client::read_service_settings(handler).registered());
  EXPECT_EQ(client::register_command(console.host(), "code", ""), 0);
  EXPECT_EQ(console_handler_->calls("register_client"), 1);
  EXPECT_TRUE(client::read_service_settings(handler).registered());
}

TEST_F(registration_test, a_registration_killed_between_its_writes_is_whole_or_absent) {
  client::client_service_handler handler(L"", false);
  for (int delay_us : {0, 100, 300, 1000, 3000, 10000}) {
    {
      registry key(registry::create);
      ASSERT_TRUE(key.open(L"Software\\Orvane"));
      for (auto name : {L"SessionId", L"MgmtAddr", L"Mode", L"DisableListenPort"}) key[name].remove();
      key[L"Machine"] = std::wstring(L"m-1");
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      client::store_registration("127.0.0.1:9", "s-" + std::to_string(delay_us), 1, true);
      ::_exit(0);
    }
    ::usleep(static_cast<useconds_t>(delay_us));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const bool command_sees = orvane_value(L"SessionId") != L"<none>";
    EXPECT_EQ(client::read_service_settings(handler).registered(), command_sees) << delay_us;
    if (command_sees) {
      EXPECT_EQ(orvane_value(L"MgmtAddr"), L"127.0.0.1:9") << delay_us;
      EXPECT_EQ(orvane_value(L"Mode"), L"1") << delay_us;
      EXPECT_EQ(orvane_value(L"DisableListenPort"), L"0") << delay_us;
    }
  }
}

TEST_F(registration_test, the_service_reads_its_settings_by_type_and_records_the_adapter) {
  client::client_service_handler handler(L"", false);
  quill::machine host;
  handler.get_host_info(host, false);
  std::string first_mac;
  for (const auto& n : host.detail.p.networks)
    if (!n.mac.empty()) {
      first_mac = n.mac;
      break;
    }
  registry key(registry::create);
  ASSERT_TRUE(key.open(L"Software\\Orvane"));
  key[L"SessionId"] = std::wstring(L"s");
  key[L"Machine"] = std::wstring(L"m");
  key[L"MgmtAddr"] = std::wstring(L"a");
  key[L"KeyPath"] = std::wstring(L"/keys");
  struct {
    const char* name;
    std::function<void()> set_mode;
    int mode;
  } modes[] = {
      {"1", [&] { key[L"Mode"] = platform::DWORD(1); }, 1},
      {"5", [&] { key[L"Mode"] = platform::DWORD(5); }, 2},
      {"text", [&] { key[L"Mode"] = std::wstring(L"1"); }, 2},
  };
  for (const auto& m : modes) {
    m.set_mode();
    auto s = client::read_service_settings(handler);
    EXPECT_TRUE(s.registered()) << m.name;
    EXPECT_EQ(s.mode, m.mode) << m.name;
    EXPECT_EQ(s.key_folder, L"/keys") << m.name;
  }
  EXPECT_EQ(orvane_value(L"Mac"), first_mac.empty() ? L"<none>" : tessel::from_utf8(first_mac));
  // A registry from another machine: the registration is not this one's.
  key[L"Mac"] = std::wstring(L"02:00:00:00:00:01");
  auto s = client::read_service_settings(handler);
  EXPECT_FALSE(s.registered());
  EXPECT_EQ(s.key_folder, L"/keys");
  EXPECT_EQ(orvane_value(L"Mac"), L"02:00:00:00:00:01");
}

TEST_F(registration_test, refusals_leave_the_registry_as_it_was) {
  struct {
    const char* name;
    bool refuse;
    const char* session;
    bool reachable;
  } cases[] = {
      {"console refuses", true, "s", true},
      {"no session", false, "", true},
      {"no console", false, "s", false},
  };
  client::client_service_handler handler(L"", false);
  for (const auto& k : cases) {
    console_handler_->refuse = k.refuse;
    console_handler_->answer.session = k.session;
    std::string host = k.reachable ? console.host() : "127.0.0.1:9";
    EXPECT_EQ(client::register_command(host, "code", ""), 0) << k.name;
    EXPECT_EQ(orvane_value(L"SessionId"), L"<none>") << k.name;
    EXPECT_EQ(orvane_value(L"MgmtAddr"), L"<none>") << k.name;
    try {
      handler.register_https(host, "code", "");
      ADD_FAILURE() << k.name << ": no refusal";
    } catch (const quill::invalid_operation& e) {
      EXPECT_EQ(e.code, 1) << k.name;
      EXPECT_EQ(e.why, k.refuse ? "bad code" : k.reachable ? "welcome" : "Unable to connect to management server.")
          << k.name;
    }
    EXPECT_EQ(orvane_value(L"SessionId"), L"<none>") << k.name;
  }
  EXPECT_EQ(restarts, 0);
}

TEST_F(registration_test, the_remote_call_stores_the_session_and_keeps_the_listening_switch) {
  {
    registry key(registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"DisableListenPort"] = platform::DWORD(1);
  }
  client::client_service_handler handler(L"", false);
  handler.register_https(console.host(), "code", "srv");
  EXPECT_EQ(console_handler_->received.server, "srv");
  EXPECT_EQ(orvane_value(L"SessionId"), L"sess-ü");
  EXPECT_EQ(orvane_value(L"Mode"), L"1");
  EXPECT_EQ(orvane_value(L"DisableListenPort"), L"1");
  EXPECT_EQ(restarts, 1);
}

}  // namespace
