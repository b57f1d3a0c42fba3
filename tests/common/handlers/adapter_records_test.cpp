// The network records of the host's adapters: which adapters and which of
// their addresses and gateways a host record carries.
#include <gtest/gtest.h>

#include "common/handlers/common_service_handler.hpp"

namespace {

namespace pn = platform::net;
using server::common_service_handler;

pn::adapter adapter(std::string name, unsigned type, std::vector<std::pair<std::string, std::string>> ipv4,
                    std::vector<std::string> gateways = {}) {
  pn::adapter a;
  a.name = name;
  a.description = name + " adapter";
  a.address = {0x00, 0x15, 0x5d, 0x00, 0x00, static_cast<unsigned char>(name.size())};
  a.type = type;
  a.ipv4 = std::move(ipv4);
  a.gateways = std::move(gateways);
  return a;
}

// An address or gateway not set ("0.0.0.0", or empty) is left out, and an
// adapter left without an address is not recorded; only Ethernet and
// wireless adapters are.
TEST(adapter_records, unset_addresses_and_gateways_are_left_out) {
  const unsigned ethernet = pn::MIB_IF_TYPE_ETHERNET, wireless = pn::IF_TYPE_IEEE80211;
  std::vector<pn::adapter> host = {
      adapter("lan", ethernet, {{"0.0.0.0", "0.0.0.0"}, {"10.0.0.5", "255.0.0.0"}}, {"0.0.0.0", "10.0.0.1"}),
      adapter("unset", ethernet, {{"0.0.0.0", "255.0.0.0"}, {"", ""}}),
      adapter("wifi", wireless, {{"192.168.1.9", "255.255.255.0"}}, {"", "192.168.1.1"}),
      adapter("tunnel", 131, {{"172.16.0.2", "255.255.0.0"}}),
  };
  auto records = common_service_handler::network_records(host);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].adapter_name, "lan");
  ASSERT_EQ(records[0].addresses.size(), 1u);
  EXPECT_EQ(records[0].addresses[0].address, "10.0.0.5");
  EXPECT_EQ(records[0].addresses[0].subnet_mask, "255.0.0.0");
  EXPECT_EQ(records[0].gateways, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(records[1].adapter_name, "wifi");
  EXPECT_EQ(records[1].gateways, std::vector<std::string>{"192.168.1.1"});
}

}  // namespace
