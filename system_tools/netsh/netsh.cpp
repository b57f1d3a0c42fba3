// The network shell of the stand-in, for the lines this system runs:
//   interface ip set|add address name="<connection>" source=dhcp |
//       source=static address|addr=<a> mask=<m> | address|addr=<a> mask=<m> |
//       gateway=<g> gwmetric=<n>
//   interface ip set dnsserver|dns name=.. source=dhcp | source=static
//       address|addr=<a> register=PRIMARY
//   interface ip add dnsserver|dns name=.. address|addr=<a> index=<n>
//   interface ip set winsservers|winsserver|wins name=.. source=dhcp |
//       source=static address|addr=<a>
//   interface ip add winsservers|winsserver|wins name=.. address|addr=<a> index=<n>
//   interface ipv4 set subinterface "<connection>" mtu=<n> store=persistent
//   set interface name=.. admin=ENABLED|DISABLED
//   advfirewall firewall set rule group=.. new enable=Yes|No
// Every call appends its line to "<machine root>/net/netsh.log". The
// interface lines change the adapter model of the machine root
// (net/adapters) when it has one, and the address and DNS lines write what
// Windows writes into the adapter's interface key (Interfaces\<SettingID>
// of Tcpip\Parameters under HKLM's services): EnableDHCP, IPAddress,
// SubnetMask, DefaultGateway, DefaultGatewayMetric and NameServer (the
// servers joined by commas, empty for DHCP); the host's own network is
// never touched.
// Keywords are matched without regard to case, as netsh does; addresses
// must be dotted IPv4 texts. Exit code 0 when the line was understood (and
// applied), 1 for a malformed line or an unknown connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/adapter_model.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/utf.hpp"

namespace pn = platform::net;

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_ipv4(const std::string& text) {
  in_addr a;
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool is_number(const std::string& text) {
  return !text.empty() && text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The line as it was given, the connection name and spaced values quoted.
std::string line_of(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (eq != std::string::npos && (lower(a.substr(0, eq)) == "name" || a.find(' ', eq) != std::string::npos))
      a = a.substr(0, eq + 1) + "\"" + a.substr(eq + 1) + "\"";
    else if (eq == std::string::npos && a.find(' ') != std::string::npos)
      a = "\"" + a + "\"";
    line += (i > 1 ? " " : "") + a;
  }
  return line;
}

void record(const std::string& line) {
  std::error_code ec;
  auto folder = platform::machine_root() / "net";
  std::filesystem::create_directories(folder, ec);
  int fd = ::open((folder / "netsh.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  // One write: lines of processes that run at once never interleave.
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

struct parsed {
  std::vector<std::string> words;               // keywords before the first key=value, lower case
  std::map<std::string, std::string> values;    // key (lower case) = value
  std::vector<std::string> positional;          // other arguments after the keywords
  bool duplicate = false;
};

parsed parse(int argc, char** argv) {
  parsed p;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (eq == std::string::npos) {
      if (p.values.empty() && p.positional.empty() && a.find(' ') == std::string::npos && a.find('"') == std::string::npos)
        p.words.push_back(lower(a));
      else
        p.positional.push_back(a);
      continue;
    }
    auto key = lower(a.substr(0, eq));
    if (p.values.count(key)) p.duplicate = true;
    p.values[key] = a.substr(eq + 1);
  }
  return p;
}

bool words_are(const parsed& p, std::initializer_list<const char*> w) {
  if (p.words.size() != w.size()) return false;
  std::size_t i = 0;
  for (const char* x : w)
    if (p.words[i++] != x) return false;
  return true;
}

bool keys_are(const parsed& p, std::initializer_list<const char*> keys) {
  if (p.values.size() != keys.size()) return false;
  for (const char* k : keys)
    if (!p.values.count(k)) return false;
  return true;
}

std::optional<std::string> one_of(const parsed& p, const char* a, const char* b) {
  if (p.values.count(a)) return p.values.at(a);
  if (p.values.count(b)) return p.values.at(b);
  return std::nullopt;
}

// A change of one adapter's record; false when the line is malformed.
using change = std::function<void(pn::model_adapter&)>;

// What a line changes of the adapter's interface key.
enum class interface_values { none, addresses, name_servers };

interface_values interface_values_of(const parsed& p) {
  if (p.words.size() != 4 || p.words[0] != "interface" || p.words[1] != "ip") return interface_values::none;
  if (p.words[3] == "address") return interface_values::addresses;
  if (p.words[3] == "dnsserver" || p.words[3] == "dns") return interface_values::name_servers;
  return interface_values::none;
}

// The adapter's settings as the interface key holds them, written from its
// record after the change.
void write_interface_key(const pn::model_adapter& a, interface_values what) {
  const auto setting = a.get("SettingID");
  if (what == interface_values::none || !setting || setting->empty()) return;
  const std::wstring path =
      L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + platform::utf8_to_wide(*setting);
  platform::HKEY key = nullptr;
  if (platform::RegCreateKeyExW(platform::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, platform::KEY_ALL_ACCESS,
                                nullptr, &key, nullptr) != platform::ERROR_SUCCESS)
    return;
  const auto set_bytes = [&](const wchar_t* name, platform::DWORD type, const std::vector<std::uint8_t>& bytes) {
    platform::RegSetValueExW(key, name, 0, type, bytes.data(), static_cast<platform::DWORD>(bytes.size()));
  };
  const auto set_list = [&](const wchar_t* name, const std::vector<std::string>& items) {
    std::vector<std::uint8_t> bytes;
    for (const auto& item : items) {
      auto text = platform::wide_to_utf16le(platform::utf8_to_wide(item));
      bytes.insert(bytes.end(), text.begin(), text.end());
      bytes.insert(bytes.end(), {0, 0});
    }
    bytes.insert(bytes.end(), {0, 0});
    set_bytes(name, platform::REG_MULTI_SZ, bytes);
  };
  if (what == interface_values::addresses) {
    const platform::DWORD dhcp = a.get("DHCPEnabled").value_or("") == "TRUE" ? 1 : 0;
    set_bytes(L"EnableDHCP", platform::REG_DWORD,
              {static_cast<std::uint8_t>(dhcp), 0, 0, 0});
    set_list(L"IPAddress", a.list("IPAddress"));
    set_list(L"SubnetMask", a.list("IPSubnet"));
    set_list(L"DefaultGateway", a.list("DefaultIPGateway"));
    set_list(L"DefaultGatewayMetric", a.list("GatewayCostMetric"));
  } else {
    std::string servers;
    for (const auto& server : a.list("DNSServerSearchOrder")) servers += (servers.empty() ? "" : ",") + server;
    auto text = platform::wide_to_utf16le(platform::utf8_to_wide(servers));
    text.insert(text.end(), {0, 0});
    set_bytes(L"NameServer", platform::REG_SZ, text);
  }
  platform::RegCloseKey(key);
}

std::optional<std::pair<std::string, change>> understand(const parsed& p) {
  if (p.duplicate) return std::nullopt;
  using result = std::pair<std::string, change>;
  const bool ip = p.words.size() == 4 && p.words[0] == "interface" && p.words[1] == "ip";
  const std::string verb = ip ? p.words[2] : "";
  const std::string object = ip ? p.words[3] : "";
  if (ip && p.positional.empty() && p.values.count("name")) {
    const std::string name = p.values.at("name");
    const std::string source = lower(p.values.count("source") ? p.values.at("source") : "");
    const auto address = one_of(p, "address", "addr");
    if (object == "address") {
      if (verb == "set" && source == "dhcp" && keys_are(p, {"name", "source"}))
        return result{name, [](pn::model_adapter& a) {
                        a.set("DHCPEnabled", "TRUE");
                        a.set_list("IPAddress", {});
                        a.set_list("IPSubnet", {});
                        a.set_list("DefaultIPGateway", {});
                        a.set_list("GatewayCostMetric", {});
                      }};
      const bool static_set = verb == "set" && source == "static" && p.values.size() == 4;
      const bool add = verb == "add" && !p.values.count("source") && p.values.size() == 3;
      if ((static_set || add) && address && p.values.count("mask")) {
        const std::string mask = p.values.at("mask");
        if (!is_ipv4(*address) || !is_ipv4(mask)) return std::nullopt;
        const std::string a_text = *address;
        return result{name, [static_set, a_text, mask](pn::model_adapter& a) {
                        auto addresses = static_set ? std::vector<std::string>{} : a.list("IPAddress");
                        auto masks = static_set ? std::vector<std::string>{} : a.list("IPSubnet");
                        addresses.push_back(a_text);
                        masks.push_back(mask);
                        a.set_list("IPAddress", addresses);
                        a.set_list("IPSubnet", masks);
                        a.set("DHCPEnabled", "FALSE");
                      }};
      }
      if (verb == "add" && keys_are(p, {"name", "gateway", "gwmetric"})) {
        const std::string gateway = p.values.at("gateway"), metric = p.values.at("gwmetric");
        if (!is_ipv4(gateway) || !is_number(metric)) return std::nullopt;
        return result{name, [gateway, metric](pn::model_adapter& a) {
                        auto gateways = a.list("DefaultIPGateway");
                        auto metrics = a.list("GatewayCostMetric");
                        gateways.push_back(gateway);
                        metrics.push_back(metric);
                        a.set_list("DefaultIPGateway", gateways);
                        a.set_list("GatewayCostMetric", metrics);
                      }};
      }
      return std::nullopt;
    }
    if (object == "dnsserver" || object == "dns") {
      if (verb == "set" && source == "dhcp" && keys_are(p, {"name", "source"}))
        return result{name, [](pn::model_adapter& a) { a.set_list("DNSServerSearchOrder", {}); }};
      if (verb == "set" && source == "static" && address && p.values.size() == 4 &&
          lower(p.values.count("register") ? p.values.at("register") : "") == "primary") {
        if (!is_ipv4(*address)) return std::nullopt;
        const std::string server = *address;
        return result{name, [server](pn::model_adapter& a) { a.set_list("DNSServerSearchOrder", {server}); }};
      }
      if (verb == "add" && address && p.values.count("index") && p.values.size() == 3) {
        const std::string index = p.values.at("index");
        if (!is_ipv4(*address) || !is_number(index) || std::stoul(index) == 0) return std::nullopt;
        const std::string server = *address;
        const std::size_t at = std::stoul(index) - 1;
        return result{name, [server, at](pn::model_adapter& a) {
                        auto servers = a.list("DNSServerSearchOrder");
                        servers.insert(servers.begin() + static_cast<long>(std::min(at, servers.size())), server);
                        a.set_list("DNSServerSearchOrder", servers);
                      }};
      }
      return std::nullopt;
    }
    if (object == "winsservers" || object == "winsserver" || object == "wins") {
      if (verb == "set" && source == "dhcp" && keys_are(p, {"name", "source"}))
        return result{name, [](pn::model_adapter& a) {
                        a.erase("WINSPrimaryServer");
                        a.erase("WINSSecondaryServer");
                      }};
      if (verb == "set" && source == "static" && address && p.values.size() == 3) {
        if (!is_ipv4(*address)) return std::nullopt;
        const std::string server = *address;
        return result{name, [server](pn::model_adapter& a) {
                        a.set("WINSPrimaryServer", server);
                        a.erase("WINSSecondaryServer");
                      }};
      }
      if (verb == "add" && address && p.values.count("index") && p.values.size() == 3) {
        if (!is_ipv4(*address) || !is_number(p.values.at("index"))) return std::nullopt;
        const std::string server = *address;
        return result{name, [server](pn::model_adapter& a) { a.set("WINSSecondaryServer", server); }};
      }
      return std::nullopt;
    }
    return std::nullopt;
  }
  if (words_are(p, {"interface", "ipv4", "set", "subinterface"}) && p.positional.size() == 1 &&
      p.values.count("mtu") && (p.values.size() == 1 || (p.values.size() == 2 && p.values.count("store")))) {
    const std::string mtu = p.values.at("mtu");
    if (!is_number(mtu)) return std::nullopt;
    return result{p.positional[0], [mtu](pn::model_adapter& a) { a.set("MTU", mtu); }};
  }
  if (words_are(p, {"set", "interface"}) && p.positional.empty() && keys_are(p, {"name", "admin"})) {
    const std::string admin = lower(p.values.at("admin"));
    if (admin != "enabled" && admin != "disabled") return std::nullopt;
    const bool on = admin == "enabled";
    return result{p.values.at("name"), [on](pn::model_adapter& a) {
                    a.set("NetEnabled", on ? "TRUE" : "FALSE");
                    a.set("NetConnectionStatus", on ? "2" : "0");
                  }};
  }
  if (words_are(p, {"advfirewall", "firewall", "set", "rule"}) && p.positional.size() == 1 &&
      lower(p.positional[0]) == "new" && p.values.count("group") && p.values.count("enable"))
    return result{std::string(), nullptr};
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  record(line_of(argc, argv));
  const parsed p = parse(argc, argv);
  auto understood = understand(p);
  if (!understood) {
    std::printf("The syntax supplied for this command is not valid. Check help for the correct syntax.\n");
    return 1;
  }
  auto& [name, apply] = *understood;
  if (!apply || !pn::adapter_model_exists()) {
    std::printf("Ok.\n");
    return 0;
  }
  bool found = false;
  pn::update_adapter_model([&](std::vector<pn::model_adapter>& adapters) {
    for (auto& a : adapters) {
      if (lower(a.get("NetConnectionID").value_or("")) != lower(name)) continue;
      found = true;
      apply(a);
      write_interface_key(a, interface_values_of(p));
      return true;
    }
    return false;
  });
  if (!found) {
    std::printf("The filename, directory name, or volume label syntax is incorrect.\n");
    return 1;
  }
  std::printf("Ok.\n");
  return 0;
}
