// The control channel of a storage adapter served by a host program on this
// machine: a device handle opened on the adapter's storage-port interface
// path holds a connection to the host's socket (<machine root>/storport/
// <service>.sock), and each device control on it is one request there:
//   u32 control code, u32 input length, u32 output length, the input
// (a served-unit creation sends its request event along as SCM_RIGHTS);
// answered by i32 status, u32 output length and that many bytes.
#pragma once
#include <cstdint>
#include <string>

#include "platform/types.hpp"

namespace platform::storport {

// The service of the present adapter whose storage-port interface is this
// path (any case); empty when no such adapter is present.
std::wstring adapter_service_of_interface(const std::wstring& path);

// A connection to the host of the service; -1 with the Win32 error
// (ERROR_FILE_NOT_FOUND when no host listens).
int connect_adapter_host(const std::wstring& service, DWORD& error);
// One device control; 0, or a Win32 error (a status that is not success
// gives ERROR_GEN_FAILURE; a lost host ERROR_DEVICE_NOT_CONNECTED).
DWORD adapter_control(int connection, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                      DWORD* returned);

}  // namespace platform::storport
