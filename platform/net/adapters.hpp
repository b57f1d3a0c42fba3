// The network adapters of this machine as the IP helper reports them
// (GetAdaptersInfo and GetAdaptersAddresses): name, description, hardware
// address, type (6 Ethernet, 71 IEEE 802.11), IPv4 addresses with their
// masks, gateways, DNS servers and whether the adapter is up. Read from the
// real host: getifaddrs, /sys/class/net, /proc/net/route and
// /etc/resolv.conf.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace platform::net {

constexpr unsigned MIB_IF_TYPE_ETHERNET = 6;
constexpr unsigned IF_TYPE_IEEE80211 = 71;

struct adapter {
  std::string name;         // AdapterName
  std::string description;  // Description
  std::vector<unsigned char> address;  // the hardware address bytes
  unsigned type = 0;        // MIB_IF_TYPE_ETHERNET, IF_TYPE_IEEE80211, or another number
  bool up = false;          // IfOperStatusUp
  bool dhcp = false;
  std::vector<std::pair<std::string, std::string>> ipv4;  // address, mask
  std::vector<std::string> gateways;
  std::vector<std::string> dns_servers;
};

// Every adapter with a hardware address, loopback excluded, in name order.
std::vector<adapter> list_adapters();

}  // namespace platform::net
