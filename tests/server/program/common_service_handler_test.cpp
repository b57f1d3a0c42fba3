#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process_env.hpp"
#include "server/program/server_service_handler.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/protected_data.hpp"
#include "tessel/windows/registry.hpp"
#include "test_support.hpp"

namespace {

using tessel::windows::registry;

struct settings {
  registry key{registry::create};
  settings() { EXPECT_TRUE(key.open(L"Software\\Orvane")); }
  std::wstring text(const wchar_t* name) { return key[name].exists() ? std::wstring(key[name]) : L"<none>"; }
};

TEST(common_service_handler, host_record_keeps_and_repairs_the_machine_identities) {
  {
    settings s;
    for (auto name : {L"Machine", L"Client", L"DigitalId"}) s.key[name].remove();
  }
  server::server_service_handler handler(false);
  cloud::quill::machine first;
  handler.get_host_info(first, false);
  ASSERT_EQ(first.uuid.size(), 36u);
  EXPECT_EQ(first.detail.p.id, first.uuid);
  EXPECT_TRUE(first.disks.empty());
  EXPECT_FALSE(first.os_name.empty());

  settings s;
  std::wstring client = s.text(L"Client");
  EXPECT_EQ(tessel::to_utf8(client), first.uuid);
  // Deleting the proof alone keeps the client id.
  s.key[L"DigitalId"].remove();
  s.key[L"Client"] = std::wstring(L"kept-client");
  cloud::quill::machine second;
  handler.get_host_info(second, false);
  EXPECT_EQ(second.detail.p.id, "kept-client");
  // A proof made for another id resets the client id to the machine id.
  std::wstring none;
  s.key[L"DigitalId"].set_binary(tessel::windows::protected_data::protect(tessel::bytes{'x', 'y'}, true, none));
  cloud::quill::machine third;
  handler.get_host_info(third, false);
  EXPECT_EQ(third.detail.p.id, third.uuid);
  // Deleting the client id resets it as well.
  settings again;
  again.key[L"Client"].remove();
  cloud::quill::machine fourth;
  handler.get_host_info(fourth, false);
  EXPECT_EQ(fourth.detail.p.id, fourth.uuid);
  std::string machine_id;
  handler.get_machine_id(machine_id);
  EXPECT_EQ(machine_id, fourth.uuid);
}

TEST(common_service_handler, services_registration_and_debug_level) {
  server::server_service_handler handler(false);
  std::set<cloud::quill::service_info> services;
  handler.get_services(services);
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services.begin()->id, "{E414F5D1-5BF0-4E8B-82AC-85C2EB08BEE5}");

  int old = handler.get_debug_level();
  handler.set_debug_level(100);
  EXPECT_EQ(handler.get_debug_level(), 100);
  EXPECT_TRUE(tessel::trace_log_enabled(99));
  handler.set_debug_level(old);

  settings s;
  s.key[L"MgmtAddr"].remove();
  s.key[L"Server"] = std::wstring(L"10.1.2.3");
  s.key[L"Mode"] = platform::DWORD(1);
  EXPECT_FALSE(handler.unregister());
  settings after;
  EXPECT_EQ(after.text(L"Server"), L"<none>");
  handler.switch_https_mode(0);  // not registered: no change
  EXPECT_EQ(after.key[L"Mode"].to_dword(), 1u);
  EXPECT_TRUE(handler.update_registration("192.0.2.7"));
  settings last;
  EXPECT_EQ(last.text(L"Server"), L"192.0.2.7");
}

TEST(common_service_handler, unavailable_parts_answer_empty_and_false) {
  server::server_service_handler handler(false);
  std::map<std::string, std::string> throttles;
  handler.list_network_throttling(throttles);
  EXPECT_TRUE(throttles.empty());
  EXPECT_FALSE(handler.add_network_throttling({"10.0.0.1"}, 1, 1));
  EXPECT_TRUE(handler.remove_network_throttling({"10.0.0.1"}, 1));
  EXPECT_TRUE(handler.erase_all_network_throttling());
  EXPECT_TRUE(handler.remove_rbd_snapshot("a", "b"));
  EXPECT_FALSE(handler.enable_vddk({}));
  EXPECT_FALSE(handler.is_snapshot_page_blob_ready("a"));
}

}  // namespace
