// What the registration tests of the programs share: a test console over
// HTTPS whose register_client keeps what it was sent and answers or refuses,
// a fresh machine root trusting the console's certificate, and the values
// the registration stores under Software\Orvane.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "common/connections/t_curl_client.hpp"
#include "peers/test_certificates.hpp"
#include "peers/test_console.hpp"
#include "platform/process_env.hpp"
#include "tessel/windows/registry.hpp"
#include "test_support.hpp"

namespace velmor_test {

struct registering_console : peers::console_handler {
  void register_client(cloud::quill::registration_return& out, const std::string& session_id,
                       const cloud::quill::registration_info& info, const cloud::quill::machine& machine) override {
    count("register_client", session_id);
    std::lock_guard g(lock_);
    received = info;
    host = machine;
    if (refuse) throw refusal;
    out = answer;
  }
  cloud::quill::registration_return answer;
  bool refuse = false;
  cloud::quill::invalid_operation refusal;  // what a refusal throws
  cloud::quill::registration_info received;
  cloud::quill::machine host;
};

// A value under Software\Orvane as text (a DWORD in decimal), "<none>"
// where it is missing.
inline std::wstring orvane_value(const wchar_t* name) {
  using tessel::windows::registry;
  registry key(registry::read_only);
  if (!key.open(L"Software\\Orvane") || !key[name].exists()) return L"<none>";
  if (key[name].is_dword()) return std::to_wstring(key[name].to_dword());
  return key[name];
}

// The machine root in a fresh folder, the console trusted and answering
// with a session in the RPC over TLS mode.
class registration_fixture : public ::testing::Test {
 protected:
  registration_fixture(const char* folder, std::string session, std::string message) : dir{folder} {
    console_handler_->answer.session = std::move(session);
    console_handler_->answer.message = std::move(message);
    console_handler_->answer.__set_mode(cloud::quill::transport_type::RPC_SSL);
  }
  void SetUp() override {
    platform::set_machine_root(dir / "machine");
    apache::thrift::transport::TCurlClient::set_ca_file(certs.ca.string());
  }
  void TearDown() override {
    apache::thrift::transport::TCurlClient::set_ca_file("");
    platform::set_program_folder({});
    platform::set_machine_root({});
  }

  temp_dir dir;
  peers::certificate_files certs = peers::make_test_certificates(dir.path() / "pki");
  std::shared_ptr<registering_console> console_handler_ = std::make_shared<registering_console>();
  peers::test_console console{certs, console_handler_};
};

}  // namespace velmor_test
