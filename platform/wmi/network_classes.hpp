// The network adapter classes of root\cimv2: Win32_NetworkAdapter,
// Win32_NetworkAdapterConfiguration and the association between them,
// Win32_NetworkAdapterSetting, made at every query from the machine root's
// adapter model (net/adapters, platform/net/adapter_model.hpp). The four
// configuration methods EnableDHCP, EnableStatic, SetGateways and
// SetDNSServerSearchOrder change that model. A model record that holds
// "RebootToApply=TRUE" (no WMI property) stands for an adapter whose
// changes take effect at the next start: each change is made and answered
// 1 (successful, reboot required).
//
// Without a model the host's own adapters (platform/net/adapters.hpp) are
// listed, read-only: every method answers 91 (access denied) and the host
// is never changed.
#pragma once

namespace platform::wmi {

class repository;

void install_network_classes(repository& repo, bool providers);

}  // namespace platform::wmi
