// The virtual storage adapter on this machine: found by its service, else
// its driver package (the folder "DRIVER" beside the program) pre-installed
// and its root device created, and waited for.
#pragma once
#include <string>

namespace conversion {

inline constexpr const wchar_t* adapter_driver_name = L"nimbusport";
inline constexpr const wchar_t* adapter_hardware_id = L"root\\nimbusport";

// The adapter's storage-port interface path, through which control requests
// reach it; empty when it is not there after three passes 5 seconds apart
// (and one more look after the last wait). With `update` set, a package
// found beside the program is pushed onto an adapter already there.
//
// A package refused because its catalog's publisher is not yet trusted gets
// its signer trusted only when the signature is valid and the signer's SHA-1
// thumbprint equals the setting TrustedAdapterSigner (REG_SZ under
// Software\Orvane; empty by default, which trusts nobody).
std::wstring install_virtual_adapter_driver(bool update);

// The adapter's driver package beside the running program.
std::wstring adapter_driver_package();

}  // namespace conversion
