/*
 * Builds the adapter list from several views of the Linux host. Entries of /sys/class/net decide
 * which interfaces count and give their type, hardware address and state; getifaddrs then adds
 * IPv4 addresses to those already found. Gateways are joined by interface name, while the name
 * servers are host-wide and go to each adapter that is up. A source that cannot be read leaves its
 * part empty and does not fail the call.
 */
#include "platform/net/adapters.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace platform::net {

namespace {

// A file that cannot be read gives an empty string, which the callers' comparisons treat as no
// match.
std::string read_line(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

// Empty for a null address, which an interface without a netmask can have, and for families other
// than IPv4.
std::string ipv4_text(const sockaddr* a) {
  char text[INET_ADDRSTRLEN] = {};
  if (!a || a->sa_family != AF_INET) return {};
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
  return text;
}

// Two hex digits per part: "0a:1b" gives the bytes 10 and 27. A part of another length makes the
// whole result empty, and so does empty text; list_adapters drops such an interface.
std::vector<unsigned char> parse_mac(const std::string& text) {
  std::vector<unsigned char> bytes;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ':')) {
    if (part.size() != 2) return {};
    bytes.push_back(static_cast<unsigned char>(std::stoul(part, nullptr, 16)));
  }
  return bytes;
}

// Default gateways by interface, from the kernel's routing table.
std::map<std::string, std::vector<std::string>> gateways() {
  std::map<std::string, std::vector<std::string>> result;
  std::ifstream in("/proc/net/route");
  std::string line;
  // The first line holds the column titles.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw;
    // A destination of all zeros marks a default route; an interface with several of them gets
    // several gateways.
    if (!(f >> iface >> dest >> gw) || dest != "00000000") continue;
    in_addr a{};
    // The kernel prints the address as the hex number of its raw 32-bit word, so it goes back into
    // s_addr without a byte swap.
    a.s_addr = static_cast<in_addr_t>(std::stoul(gw, nullptr, 16));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    result[iface].push_back(text);
  }
  return result;
}

std::vector<std::string> resolvers() {
  std::vector<std::string> result;
  std::ifstream in("/etc/resolv.conf");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string word, address;
    if ((f >> word >> address) && word == "nameserver") {
      in_addr a{};
      // Parsing as IPv4 is the filter: an IPv6 name server fails here and is left out.
      if (::inet_pton(AF_INET, address.c_str(), &a) == 1) result.push_back(address);
    }
  }
  return result;
}

}  // namespace

std::vector<adapter> list_adapters() {
  // Keyed by name for the joins below, which also puts the result in name order.
  std::map<std::string, adapter> found;
  const std::filesystem::path sys("/sys/class/net");
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(sys, ec)) {
    std::string name = entry.path().filename().string();
    if (read_line(entry.path() / "type") != "1") continue;  // ARPHRD_ETHER only
    auto mac = parse_mac(read_line(entry.path() / "address"));
    if (mac.empty()) continue;
    adapter a;
    a.name = name;
    a.description = name;
    a.address = mac;
    a.type = std::filesystem::exists(entry.path() / "wireless") ? IF_TYPE_IEEE80211 : MIB_IF_TYPE_ETHERNET;
    a.up = read_line(entry.path() / "operstate") == "up";
    found.emplace(name, std::move(a));
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      auto it = found.find(i->ifa_name);
      // getifaddrs gives one entry per address, so an interface can come up several times and
      // collect several pairs. Interfaces refused above, such as loopback, are not in the map; an
      // entry may also have no address at all.
      if (it == found.end() || !i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      it->second.ipv4.emplace_back(ipv4_text(i->ifa_addr), ipv4_text(i->ifa_netmask));
    }
    ::freeifaddrs(list);
  }
  auto routes = gateways();
  auto dns = resolvers();
  std::vector<adapter> result;
  for (auto& [name, a] : found) {
    if (auto r = routes.find(name); r != routes.end()) a.gateways = r->second;
    if (a.up) a.dns_servers = dns;
    result.push_back(std::move(a));
  }
  return result;
}

}  // namespace platform::net
