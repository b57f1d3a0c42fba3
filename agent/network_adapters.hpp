// The agent's network steps: present adapters with static settings put
// back on DHCP, and the settings of "agent.cfg" applied to the adapters
// they were recorded for (by MAC address, else the next adapter without
// settings), with the MTU of every adapter.
#pragma once
#include <string>

namespace cloud::quill {
class network_settings;
}

namespace agent {

void configure_network_adapters();
// Parses "agent.cfg" (the Thrift JSON form); throws on bad text.
void load_network_settings(const std::string& text, cloud::quill::network_settings& settings);
// Nothing when "agent.cfg" is missing; a damaged file is logged and applies
// nothing.
void apply_agent_network_settings();
// An MTU that may go onto a command line: decimal digits only.
bool is_plain_mtu(const std::wstring& text);

}  // namespace agent
