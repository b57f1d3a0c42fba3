// Two adapters with static addresses in the adapter model's terms ("LAN 1"
// and "LAN 2", MACs 00:15:5D:00:00:0A and 0B), as a converted machine
// brings them from its source.
#pragma once
#include <string>
#include <vector>

#include "platform/net/adapter_model.hpp"

namespace agent_test {

inline std::vector<platform::net::model_adapter> two_static_adapters() {
  std::vector<platform::net::model_adapter> adapters;
  int n = 0;
  for (const char* mac : {"00:15:5D:00:00:0A", "00:15:5D:00:00:0B"}) {
    platform::net::model_adapter a;
    a.set("Index", std::to_string(++n));
    a.set("NetConnectionID", "LAN " + std::to_string(n));
    a.set("Name", "Adapter " + std::to_string(n));
    a.set("Caption", "[0000000" + std::to_string(n) + "] Virtual Ethernet");
    a.set("MACAddress", mac);
    a.set("SettingID", "{5A1F0C3E-9B3D-4E22-8F10-2B6C7D8E9F0" + std::to_string(n) + "}");
    a.set("IPEnabled", "TRUE");
    a.set("DHCPEnabled", "FALSE");
    a.set_list("IPAddress", {"192.168.9." + std::to_string(n)});
    a.set_list("IPSubnet", {"255.255.255.0"});
    adapters.push_back(a);
  }
  return adapters;
}

}  // namespace agent_test
