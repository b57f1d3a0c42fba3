// The Traffic Control interface: a client registers, opens the machine's
// network interfaces, adds flows (a rate each) and filters (destination
// address and port patterns that send traffic into a flow), and deletes
// them again.
//
// A flow and its filters shape real traffic (kernel_shaping.hpp: tc on the
// device of the interface) only where the environment variable
// VELMOR_ALLOW_TRAFFIC_SHAPING is "1": a root development machine's traffic
// is never shaped unasked. Then the interfaces reported are the devices of
// the process's network namespace, the loopback device too (traffic to an
// address of this machine leaves through it), and a flow whose rate is not specified (best effort)
// limits nothing and adds nothing to the kernel. Where shaping is not
// allowed, or no tc program is there, the library reports no interface, as
// a machine whose network has no packet scheduler: every throttling fails,
// and a sender keeps to a limit of its own. Either way the library records
// why in "<machine root>/traffic_control/shaping.log", with each change it
// made to the kernel.
//
// The library is reached as Windows programs reach it: loaded by name
// ("Traffic.dll") and its nine functions bound by name. What the library
// does comes from the settings file <machine root>/traffic_control/settings,
// lines of name=value:
//   library=absent              loading fails (ERROR_MOD_NOT_FOUND)
//   missing=TcAddFilter,...     these functions cannot be bound
//   register=110                TcRegisterClient answers this error
//   interfaces=eth0,eth1        the interfaces it reports, which exist only
//                               here: flows and filters on them are
//                               recorded and shape nothing (an empty
//                               value: none)
//   open_fails=eth1             TcOpenInterfaceW fails for these (error 2)
//   tc=/path/to/tc              the tc program (else tc on PATH, /usr/sbin
//                               or /sbin; an empty value: none)
// Without the file the library is present and complete.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace platform::tc {

using HANDLE = void*;
using USHORT = std::uint16_t;
using UCHAR = std::uint8_t;

constexpr ULONG CURRENT_TCI_VERSION = 2;
constexpr ULONG SERVICETYPE_BESTEFFORT = 1;
constexpr ULONG SERVICETYPE_GUARANTEED = 3;
constexpr ULONG QOS_NOT_SPECIFIED = 0xFFFFFFFF;
constexpr USHORT NDIS_PROTOCOL_ID_TCP_IP = 2;
constexpr ULONG ERROR_MOD_NOT_FOUND = 126;
constexpr ULONG ERROR_PROC_NOT_FOUND = 127;
constexpr ULONG ERROR_INSUFFICIENT_BUFFER = 122;
constexpr ULONG ERROR_INVALID_HANDLE = 6;
constexpr ULONG ERROR_INVALID_PARAMETER = 87;
constexpr ULONG ERROR_OPEN_FAILED = 110;

struct FLOWSPEC {
  ULONG TokenRate, TokenBucketSize, PeakBandwidth, Latency, DelayVariation, ServiceType, MaxSduSize,
      MinimumPolicedSize;
};
struct TC_GEN_FLOW {
  FLOWSPEC SendingFlowspec;
  FLOWSPEC ReceivingFlowspec;
  ULONG TcObjectsLength;
};

// The IPv4 pattern: addresses and ports in network byte order.
struct IP_PATTERN {
  ULONG Reserved1, Reserved2;
  ULONG SrcAddr, DstAddr;
  USHORT tcSrcPort, tcDstPort;
  UCHAR ProtocolId;
  UCHAR Reserved3[3];
};
static_assert(sizeof(IP_PATTERN) == 24);

struct TC_GEN_FILTER {
  USHORT AddressType;
  ULONG PatternSize;
  void* Pattern;
  void* Mask;
};

// One interface descriptor of TcEnumerateInterfaces: its length in bytes
// (descriptor and name, 8-byte aligned), then the name, terminated.
struct TC_IFC_DESCRIPTOR {
  ULONG Length;
  wchar_t pInterfaceName[1];
};

using notify_handler = void (*)(HANDLE client_context, HANDLE interface_context, ULONG event, HANDLE sub_code,
                                ULONG buffer_size, void* buffer);
struct TCI_CLIENT_FUNC_LIST {
  notify_handler ClNotifyHandler;
  void* ClAddFlowCompleteHandler;
  void* ClModifyFlowCompleteHandler;
  void* ClDeleteFlowCompleteHandler;
};

using TcRegisterClient_t = ULONG (*)(ULONG version, HANDLE context, const TCI_CLIENT_FUNC_LIST* handlers,
                                     HANDLE* client);
using TcEnumerateInterfaces_t = ULONG (*)(HANDLE client, ULONG* buffer_size, TC_IFC_DESCRIPTOR* buffer);
using TcOpenInterfaceW_t = ULONG (*)(const wchar_t* name, HANDLE client, HANDLE context, HANDLE* ifc);
using TcCloseInterface_t = ULONG (*)(HANDLE ifc);
using TcAddFlow_t = ULONG (*)(HANDLE ifc, HANDLE context, ULONG flags, const TC_GEN_FLOW* flow, HANDLE* flow_handle);
using TcAddFilter_t = ULONG (*)(HANDLE flow, const TC_GEN_FILTER* filter, HANDLE* filter_handle);
using TcDeregisterClient_t = ULONG (*)(HANDLE client);
using TcDeleteFlow_t = ULONG (*)(HANDLE flow);
using TcDeleteFilter_t = ULONG (*)(HANDLE filter);

// LoadLibraryW / GetProcAddress / FreeLibrary of the library: null with the
// thread's last error set on failure.
struct module;
std::shared_ptr<module> load_library(const std::wstring& name);
void* get_proc_address(module& library, const char* name);

// What the library holds now (for tests and diagnostics).
struct recorded_filter {
  std::uint32_t dst_addr = 0, dst_mask = 0;  // network byte order
  std::uint16_t dst_port = 0, dst_port_mask = 0;
};
struct recorded_flow {
  std::wstring interface_name;
  FLOWSPEC sending{}, receiving{};
  std::vector<recorded_filter> filters;
};
struct recorded_state {
  int clients = 0;
  std::vector<std::wstring> open_interfaces;
  std::vector<recorded_flow> flows;
};
recorded_state recorded();

}  // namespace platform::tc
