// Registration with the test console over HTTPS, the machine described by a
// local service on the client program's port: what is sent, what is stored
// where, and what a refusal, an untrusted console or a missing local service
// leave behind; the Registration Tool dialog over the same.
#include "bmr/dialogs/registration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TSSLServerSocket.h>

#include "bmr/dialogs/mgmt_dialog.hpp"
#include "bmr/dialogs/resource.hpp"
#include "common/connections/ssl_socket_factory.hpp"
#include "common/connections/t_curl_client.hpp"
#include "common_service.h"
#include "idl/bounded_protocol.hpp"
#include "platform/process_env.hpp"
#include "platform/scm/service_manager.hpp"
#include "platform/utf.hpp"
#include "platform/ui/driver.hpp"
#include "platform/ui/host.hpp"
#include "registration_fixture.hpp"
#include "test_support.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/service.hpp"
#include "tls_keys.hpp"

namespace {

namespace quill = cloud::quill;
namespace ui = platform::ui;
using namespace bmr;
using tessel::windows::registry;
using velmor_test::orvane_value;

// The local service: what the client program's common service tells of itself and the host.
struct local_common : quill::common_serviceNull {
  void get_service_info(quill::service_info& out) override {
    out.id = "local";
    out.version = "10.1.131.0";
    out.path = "X:\\bmr";
  }
  void get_host_info(quill::machine& out, const bool) override {
    out.uuid = "machine-uuid-1";
    out.detail.p.id = "client-id-1";
    out.detail.p.system_default_ui_language = 1033;
    out.detail.__isset.p = true;
  }
};

class local_service {
 public:
  explicit local_service(const std::wstring& key_folder) {
    socket_ = std::make_shared<apache::thrift::transport::TSSLServerSocket>("127.0.0.1", 20005,
                                                                            quill::make_listener_ssl_factory(key_folder));
    server_ = std::make_shared<apache::thrift::server::TThreadedServer>(
        std::make_shared<quill::common_serviceProcessor>(std::make_shared<local_common>()), socket_,
        std::make_shared<quill::bounded_buffered_transport_factory>(),
        std::make_shared<quill::bounded_binary_protocol_factory>());
    auto ready = std::make_shared<std::promise<void>>();
    auto listening = ready->get_future();
    server_->setServerEventHandler(std::make_shared<signal>(ready));
    thread_ = std::thread([this] { server_->serve(); });
    listening.wait();
  }
  ~local_service() {
    server_->stop();
    thread_.join();
  }

 private:
  struct signal : apache::thrift::server::TServerEventHandler {
    explicit signal(std::shared_ptr<std::promise<void>> r) : ready(std::move(r)) {}
    void preServe() override { ready->set_value(); }
    std::shared_ptr<std::promise<void>> ready;
  };
  std::shared_ptr<apache::thrift::transport::TSSLServerSocket> socket_;
  std::shared_ptr<apache::thrift::server::TThreadedServer> server_;
  std::thread thread_;
};

struct memory_settings : dialog_settings {
  std::mutex m;
  registration_result reg;
  int language = 0;
  std::wstring host_name() override { return L""; }
  void set_host_name(const std::wstring&) override {}
  std::string session_id() override { std::lock_guard g(m); return reg.session_id; }
  std::string management() override { std::lock_guard g(m); return reg.management; }
  int language_index() override { std::lock_guard g(m); return language; }
  void set_language_index(int i) override { std::lock_guard g(m); language = i; }
  bool is_keep() override { return false; }
  void set_keep(bool) override {}
  bool save() override { return true; }
  bool save_cleared(int) override { return true; }
  void set_registration(const registration_result& r) override { std::lock_guard g(m); reg = r; }
  void clear_registration() override { std::lock_guard g(m); reg = {}; }
};

class registration_test : public velmor_test::registration_fixture {
 protected:
  registration_test() : registration_fixture("bmr-registration", "session-1", "Registered.") {
    console_handler_->refusal.why = "The security code is not valid.";
  }
  void SetUp() override {
    registration_fixture::SetUp();
    platform::set_program_folder(dir / "program");
    velmor_test::tls_key_pair(velmor_test::key_pair_options{}).write(dir / "program");
    registry key(registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"SavedSettings"].set_dword(1);
    std::error_code ec;
    std::filesystem::remove(ui::boxes_log_path(), ec);
  }
  memory_settings settings;
};

TEST_F(registration_test, the_client_alone_registers_and_the_session_is_stored) {
  local_service local((dir / "program").wstring());
  settings.language = 2;
  registration reg(settings);
  std::string result = "untouched";
  ASSERT_TRUE(reg.register_to_management(console.host(), "s3c\"r/t", result));
  EXPECT_EQ(result, "Registered.");
  EXPECT_EQ(console_handler_->calls("register_client"), 1);
  EXPECT_EQ(console_handler_->received.code, "{\n    \"code\": \"s3c\\\"r\\/t\"\n}\n");
  EXPECT_EQ(console_handler_->received.portal_addr, console.host());
  EXPECT_EQ(console_handler_->received.version, "10.1.131.0");
  EXPECT_EQ(console_handler_->received.path, "X:\\bmr");
  EXPECT_EQ(console_handler_->received.server, "");
  EXPECT_EQ(console_handler_->host.detail.p.system_default_ui_language, 2052);
  EXPECT_EQ(orvane_value(L"SessionId"), L"session-1");
  EXPECT_EQ(orvane_value(L"MgmtAddr"), platform::utf8_to_wide(console.host()));
  EXPECT_EQ(orvane_value(L"Mode"), L"1");
  EXPECT_EQ(orvane_value(L"SavedSettings"), L"<none>");
  EXPECT_EQ(settings.reg.session_id, "session-1");
  EXPECT_EQ(settings.reg.client_id, "client-id-1");
  EXPECT_EQ(settings.reg.machine_id, "machine-uuid-1");
  EXPECT_EQ(settings.reg.mode, 1);
}

// The client program's service works with the session from its next start:
// a registration restarts it, and so does a reset. Each start of the
// service's stand-in program leaves a line.
TEST_F(registration_test, a_registration_and_a_reset_restart_the_local_service) {
  const auto starts = dir / "ferrow.starts";
  const auto program = dir / "ferrow.sh";
  velmor_test::write_file(program, "#!/bin/sh\necho start >> '" + starts.string() + "'\nexec sleep 120\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  {
    namespace scm = platform::scm;
    auto manager = scm::OpenSCManagerW(L"", scm::SC_MANAGER_ALL_ACCESS);
    scm::service_definition d;
    d.name = L"Ferrow";
    d.binary_path_name = program.wstring();
    auto h = scm::CreateServiceW(manager, d, scm::SERVICE_ALL_ACCESS);
    ASSERT_NE(h, nullptr);
    scm::CloseServiceHandle(h);
    scm::CloseServiceHandle(manager);
  }
  auto start_count = [&] {
    const std::string text = velmor_test::read_file(starts);
    return std::count(text.begin(), text.end(), '\n');
  };
  auto starts_reach = [&](long wanted) {
    for (int i = 0; i < 600 && start_count() < wanted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return start_count() == wanted;
  };
  local_service local((dir / "program").wstring());
  settings.language = 1;
  registration reg(settings);
  std::string result;
  ASSERT_TRUE(reg.register_to_management(console.host(), "code", result));
  EXPECT_EQ(console_handler_->calls("register_client"), 1);
  EXPECT_EQ(console_handler_->host.detail.p.system_default_ui_language, 1028);
  // Started to describe the machine, then once more with the session.
  EXPECT_TRUE(starts_reach(2)) << start_count();
  reg.reset();
  EXPECT_TRUE(starts_reach(3)) << start_count();
  auto service = tessel::windows::service::get_service(L"Ferrow");
  service.stop();
  service.remove();
}

// A machine whose settings key is not there yet keeps its registration:
// the key is made with the values.
TEST_F(registration_test, a_machine_without_the_settings_key_gets_it_with_the_session) {
  {
    registry key(registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    ASSERT_TRUE(key.delete_key());
  }
  ASSERT_EQ(orvane_value(L"SavedSettings"), L"<none>");
  local_service local((dir / "program").wstring());
  registration reg(settings);
  std::string result;
  ASSERT_TRUE(reg.register_to_management(console.host(), "code", result));
  EXPECT_EQ(orvane_value(L"SessionId"), L"session-1");
  EXPECT_EQ(orvane_value(L"MgmtAddr"), platform::utf8_to_wide(console.host()));
  EXPECT_EQ(orvane_value(L"Mode"), L"1");
}

TEST_F(registration_test, refusals_and_unreachable_peers_change_nothing) {
  struct row {
    const char* name;
    bool local, refuse, trusted;
    bool contacted;
    std::string result;
  } rows[] = {
      {"refused", true, true, true, true, "The security code is not valid."},
      {"console certificate not trusted", true, false, false, false, "untouched"},
      {"no local service", false, false, true, false, "untouched"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    console_handler_->refuse = row.refuse;
    apache::thrift::transport::TCurlClient::set_ca_file(row.trusted ? certs.ca.string() : (dir / "none.pem").string());
    std::unique_ptr<local_service> local;
    if (row.local) local = std::make_unique<local_service>((dir / "program").wstring());
    registration reg(settings);
    std::string result = "untouched";
    int before = console_handler_->calls("register_client");
    EXPECT_FALSE(reg.register_to_management(console.host(), "code", result));
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(console_handler_->calls("register_client") - before, row.contacted ? 1 : 0);
    EXPECT_EQ(orvane_value(L"SessionId"), L"<none>");
    EXPECT_EQ(orvane_value(L"SavedSettings"), L"1");
    EXPECT_EQ(settings.session_id(), "");
  }
}

TEST_F(registration_test, the_dialog_connects_shows_the_message_and_resets) {
  local_service local((dir / "program").wstring());
  ui::driver drv;
  {
    CMgmtDlg dlg(settings);
    std::atomic<int> result{-1};
    std::thread gui([&] { result = dlg.do_modal(); });
    ASSERT_EQ(drv.wait_for(res::IDD_MGMT), &dlg);
    EXPECT_EQ(dlg.text(res::IDC_MGMT_STATUS), L"Disconnected");
    // An empty code sends nothing; the box names the field and the status
    // stays as it was.
    ASSERT_TRUE(drv.set_text(dlg, res::IDC_MGMT_ADDRESS, platform::utf8_to_wide(console.host())));
    ASSERT_TRUE(drv.click(dlg, ui::IDOK));
    EXPECT_EQ(dlg.text(res::IDC_MGMT_STATUS), L"Disconnected");
    EXPECT_EQ(console_handler_->calls("register_client"), 0);
    ASSERT_TRUE(drv.set_text(dlg, res::IDC_MGMT_CODE, L"code"));
    ASSERT_TRUE(drv.click(dlg, ui::IDOK));
    gui.join();
    EXPECT_EQ(result, ui::IDOK);
    auto boxes = ui::read_boxes_log();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, L"The security code is required.");
    EXPECT_EQ(boxes[1].text, L"Registered.");
  }
  CMgmtDlg again(settings);
  std::thread gui([&] { again.do_modal(); });
  ASSERT_EQ(drv.wait_for(res::IDD_MGMT), &again);
  EXPECT_EQ(again.text(res::IDC_MGMT_ADDRESS), platform::utf8_to_wide(console.host()));
  EXPECT_FALSE(again.is_enabled(res::IDC_MGMT_ADDRESS));
  EXPECT_FALSE(again.is_enabled(res::IDC_MGMT_CODE));
  EXPECT_FALSE(again.is_enabled(ui::IDOK));
  EXPECT_EQ(again.text(res::IDC_MGMT_STATUS), L"Connected");
  ASSERT_TRUE(drv.link(again, res::IDC_MGMT_RESET));
  EXPECT_EQ(again.text(res::IDC_MGMT_STATUS), L"Disconnected");
  EXPECT_TRUE(again.is_enabled(res::IDC_MGMT_ADDRESS));
  EXPECT_TRUE(again.is_enabled(ui::IDOK));
  EXPECT_EQ(again.text(res::IDC_MGMT_ADDRESS), L"");
  for (const wchar_t* name : {L"SessionId", L"MgmtAddr", L"Mode", L"SavedSettings"}) EXPECT_EQ(orvane_value(name), L"<none>") << name;
  EXPECT_EQ(settings.session_id(), "");
  ASSERT_TRUE(drv.click(again, ui::IDCANCEL));
  gui.join();
}

// What a person at the dialog is told when nothing can be registered: an
// empty field is named before anything is sent; a server that cannot be
// reached ends "Connecting" with a box naming the cause. The dialog stays
// open and usable: the last row registers.
TEST_F(registration_test, the_dialog_names_what_kept_it_from_registering) {
  local_service local((dir / "program").wstring());
  ui::driver drv;
  CMgmtDlg dlg(settings);
  std::atomic<int> result{-1};
  std::thread gui([&] { result = dlg.do_modal(); });
  ASSERT_EQ(drv.wait_for(res::IDD_MGMT), &dlg);
  // A name no server can be asked for (a label longer than 63 characters).
  const std::string unresolvable = std::string(64, 'a') + ".test";
  struct row {
    const char* name;
    std::string address, code;
    std::wstring box;  // the start of the box's text
    std::wstring cause;  // a part of it
  } rows[] = {
      {"empty address", "", "code", L"The address of the management server is required.", L""},
      {"empty code", console.host(), "", L"The security code is required.", L""},
      {"unresolvable host", unresolvable, "code", L"Unable to connect to the management server \"" +
                                                       platform::utf8_to_wide(unresolvable) + L"\": ",
       L"resolve"},
      {"refused", "127.0.0.1:1", "code", L"Unable to connect to the management server \"127.0.0.1:1\": ", L"onnect"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    std::filesystem::remove(ui::boxes_log_path(), ec);
    ASSERT_TRUE(drv.set_text(dlg, res::IDC_MGMT_ADDRESS, platform::utf8_to_wide(row.address)));
    ASSERT_TRUE(drv.set_text(dlg, res::IDC_MGMT_CODE, platform::utf8_to_wide(row.code)));
    ASSERT_TRUE(drv.click(dlg, ui::IDOK));
    ASSERT_TRUE(drv.run(dlg, [] {}));
    EXPECT_TRUE(dlg.is_running());
    EXPECT_EQ(dlg.text(res::IDC_MGMT_STATUS), L"Disconnected");
    auto boxes = ui::read_boxes_log();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.substr(0, row.box.size()), row.box) << boxes[0].text;
    EXPECT_NE(boxes[0].text.find(row.cause), std::wstring::npos) << boxes[0].text;
    EXPECT_EQ(console_handler_->calls("register_client"), 0);
  }
  // A console whose certificate is not trusted: the TLS check is named.
  apache::thrift::transport::TCurlClient::set_ca_file((dir / "none.pem").string());
  std::error_code ec;
  std::filesystem::remove(ui::boxes_log_path(), ec);
  ASSERT_TRUE(drv.set_text(dlg, res::IDC_MGMT_ADDRESS, platform::utf8_to_wide(console.host())));
  ASSERT_TRUE(drv.click(dlg, ui::IDOK));
  ASSERT_TRUE(drv.run(dlg, [] {}));
  auto boxes = ui::read_boxes_log();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].text.find(L"certificate"), std::wstring::npos) << boxes[0].text;
  EXPECT_EQ(dlg.text(res::IDC_MGMT_STATUS), L"Disconnected");
  // Trusted again: the same dialog registers.
  apache::thrift::transport::TCurlClient::set_ca_file(certs.ca.string());
  ASSERT_TRUE(drv.click(dlg, ui::IDOK));
  gui.join();
  EXPECT_EQ(result, ui::IDOK);
  EXPECT_EQ(settings.session_id(), "session-1");
}

}  // namespace
