#include "tessel/windows/network_adapter.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "../common/log_capture.hpp"
#include "platform/net/adapter_model.hpp"
#include "platform/net/adapters.hpp"
#include "tessel/windows/com_init.hpp"

namespace {

namespace pn = platform::net;
namespace net = tessel::windows::network;
using strings = std::vector<std::wstring>;

class adapter_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // One adapter with most properties NULL, one with lists and wide numbers.
    pn::model_adapter sparse;
    sparse.set("Index", "3");
    sparse.set("NetConnectionID", "Sparse");
    pn::model_adapter full;
    full.set("Index", "4");
    full.set("Name", "Fixture Ethernet Adapter");
    full.set("NetConnectionID", "Local Area Connection");
    full.set("MACAddress", "00:15:5D:0A:0B:0C");
    full.set("MaxSpeed", "40000000000");
    full.set("PhysicalAdapter", "TRUE");
    full.set_list("PowerManagementCapabilities", {"2", "3"});
    full.set("DefaultTTL", "128");
    full.set("TcpWindowSize", "65535");
    full.set_list("IPAddress", {"10.0.0.5"});
    full.set_list("IPSubnet", {"255.0.0.0"});
    full.set_list("GatewayCostMetric", {"3"});
    full.set("SettingID", "{00000000-0000-0000-0000-0000000000A4}");
    ASSERT_TRUE(pn::save_adapter_model({sparse, full}));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove(pn::adapter_model_path(), ec);
  }
  std::shared_ptr<net::adapter_config> config(std::size_t i) {
    auto adapters = net::get_network_adapters(L"", L"", L"");
    EXPECT_EQ(adapters.size(), 2u);
    return adapters.at(i)->get_adapter_config();
  }
  tessel::windows::com_init com;
};

TEST_F(adapter_fixture, getters_give_values_and_zero_for_null) {
  // An empty host is this machine whatever the credentials.
  auto adapters = net::get_network_adapters(L"", L"someone", L"secret");
  ASSERT_EQ(adapters.size(), 2u);
  auto& sparse = *adapters[0];
  EXPECT_EQ(sparse.index(), 3u);
  EXPECT_EQ(sparse.net_connection_id(), L"Sparse");
  EXPECT_EQ(sparse.mac_address(), L"");
  EXPECT_EQ(sparse.speed(), 0u);
  EXPECT_FALSE(sparse.physical_adapter());
  EXPECT_TRUE(sparse.power_management_capabilities().empty());
  auto sparse_config = sparse.get_adapter_config();
  ASSERT_TRUE(sparse_config);
  EXPECT_TRUE(sparse_config->ip_address().empty());
  EXPECT_EQ(sparse_config->default_ttl(), 0u);

  auto& full = *adapters[1];
  EXPECT_EQ(full.name(), L"Fixture Ethernet Adapter");
  EXPECT_EQ(full.max_speed(), 40000000000ull);
  EXPECT_TRUE(full.physical_adapter());
  EXPECT_EQ(full.power_management_capabilities(), (std::vector<std::uint16_t>{2, 3}));
  auto c = full.get_adapter_config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->index(), 4u);
  EXPECT_EQ(c->ip_address(), (strings{L"10.0.0.5"}));
  EXPECT_EQ(c->ip_subnet(), (strings{L"255.0.0.0"}));
  EXPECT_EQ(c->default_ttl(), 128u);
  EXPECT_EQ(c->tcp_window_size(), 65535u);
  EXPECT_EQ(c->gateway_cost_metric(), (std::vector<std::uint16_t>{3}));
  EXPECT_EQ(c->setting_id(), L"{00000000-0000-0000-0000-0000000000A4}");
}

TEST_F(adapter_fixture, methods_check_arguments_and_report_results) {
  velmor_test::log_capture log(4);
  auto c = config(1);
  ASSERT_TRUE(c);
  // Refused before any call: nothing changes and nothing is logged.
  EXPECT_FALSE(c->set_dns_server_search_order({}));
  EXPECT_FALSE(c->enable_static({L"10.0.0.7", L"10.0.0.8"}, {L"255.0.0.0"}));
  EXPECT_FALSE(c->set_gateways({}, {1}));
  EXPECT_TRUE(log.lines().empty() || !log.contains(L"completion"));
  EXPECT_FALSE(log.contains(L"Invalid")) << "a refused call reached the adapter";

  EXPECT_TRUE(c->enable_static({L"10.0.0.7", L"10.0.0.8"}, {L"255.0.0.0", L"255.255.0.0"}));
  EXPECT_TRUE(c->set_dns_server_search_order({L"8.8.8.8", L"8.8.4.4"}));
  EXPECT_TRUE(c->set_gateways({L"10.0.0.1"}, {}));
  EXPECT_TRUE(log.contains(L"Successful completion, no reboot required"));
  auto after = config(1);
  EXPECT_EQ(after->ip_address(), (strings{L"10.0.0.7", L"10.0.0.8"}));
  EXPECT_EQ(after->dns_server_search_order(), (strings{L"8.8.8.8", L"8.8.4.4"}));
  EXPECT_EQ(after->default_ip_gateway(), (strings{L"10.0.0.1"}));
  EXPECT_EQ(after->gateway_cost_metric(), (std::vector<std::uint16_t>{3}));  // no metrics sent: kept
  EXPECT_FALSE(after->dhcp_enabled());
  EXPECT_TRUE(after->set_gateways({L"10.0.0.2"}, {9}));
  EXPECT_EQ(config(1)->gateway_cost_metric(), (std::vector<std::uint16_t>{9}));

  // A bad mask is the method's failure 66, logged as an error.
  velmor_test::log_capture errors(1);
  EXPECT_FALSE(after->enable_static({L"10.0.0.9"}, {L"255.0.0.0 & x"}));
  EXPECT_TRUE(errors.contains(L"Invalid subnet mask"));
  EXPECT_EQ(config(1)->ip_address(), (strings{L"10.0.0.7", L"10.0.0.8"}));
  EXPECT_TRUE(after->enable_dhcp());
  EXPECT_TRUE(config(1)->dhcp_enabled());
}

// An adapter whose changes take effect at the next start answers each
// change 1: the change is made, the call succeeds and the reboot it needs is
// logged as a warning.
TEST_F(adapter_fixture, a_change_that_needs_a_reboot_succeeds) {
  {
    auto adapters = pn::load_adapter_model();
    ASSERT_EQ(adapters.size(), 2u);
    adapters[1].set("RebootToApply", "TRUE");
    ASSERT_TRUE(pn::save_adapter_model(adapters));
  }
  velmor_test::log_capture warnings(2);
  auto c = config(1);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->enable_static({L"10.0.0.20"}, {L"255.255.255.0"}));
  EXPECT_TRUE(c->set_gateways({L"10.0.0.1"}, {}));
  EXPECT_TRUE(c->set_dns_server_search_order({L"10.0.0.53"}));
  EXPECT_TRUE(c->enable_dhcp());
  EXPECT_TRUE(warnings.contains(L"Successful completion, reboot required"));
  auto after = config(1);
  EXPECT_EQ(after->ip_address(), (strings{L"10.0.0.20"}));
  EXPECT_EQ(after->default_ip_gateway(), (strings{L"10.0.0.1"}));
  EXPECT_TRUE(after->dhcp_enabled());
}

TEST_F(adapter_fixture, without_a_model_the_host_is_read_only) {
  TearDown();
  velmor_test::log_capture log(1);
  auto adapters = net::get_network_adapters(L"", L"", L"");
  EXPECT_EQ(adapters.size(), pn::list_adapters().size());
  for (auto& a : adapters) {
    auto c = a->get_adapter_config();
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->enable_dhcp());
    EXPECT_TRUE(log.contains(L"Access denied"));
  }
}

TEST(network_adapter_text, result_texts_and_user_split) {
  struct {
    std::uint32_t code;
    const wchar_t* text;
  } texts[] = {{0, L"Successful completion, no reboot required"},
               {1, L"Successful completion, reboot required"},
               {66, L"Invalid subnet mask"},
               {91, L"Access denied"},
               {98, L"Not all DHCP leases could be released/renewed"},
               {99, L"Other"},
               {100, L"DHCP not enabled on adapter"},
               {4096, L"Other"}};
  for (auto& t : texts) EXPECT_EQ(net::wmi_network_method_result_text(t.code), t.text) << t.code;

  struct {
    const wchar_t *text, *domain, *user;
  } users[] = {{L"corp\\alice", L"corp", L"alice"}, {L"alice", L"", L"alice"}, {L"", L"", L""},
               {L"a\\b\\c", L"a", L"b"}};
  for (auto& u : users) {
    std::wstring domain = L"x", user = L"x";
    net::split_domain_user(u.text, domain, user);
    EXPECT_EQ(domain, u.domain);
    EXPECT_EQ(user, u.user);
  }
}

}  // namespace
