#include "common/handlers/network_throttling.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

#include "platform/errors.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

namespace tc = platform::tc;
using tessel::trace_log;

namespace {

tc::TC_GEN_FLOW make_flow_spec(std::int32_t rate) {
  tc::FLOWSPEC flowspec{};
  flowspec.TokenRate = static_cast<platform::ULONG>(rate);
  flowspec.TokenBucketSize = static_cast<platform::ULONG>(rate);
  flowspec.PeakBandwidth = flowspec.Latency = flowspec.DelayVariation = flowspec.MaxSduSize = flowspec.MinimumPolicedSize =
      tc::QOS_NOT_SPECIFIED;
  flowspec.ServiceType = rate == -1 ? tc::SERVICETYPE_BESTEFFORT : tc::SERVICETYPE_GUARANTEED;
  tc::TC_GEN_FLOW flow{flowspec, flowspec, 0};
  trace_log(4, L"Flow Creation Succeeded");
  return flow;
}

// The IPv4 pattern and mask of a destination; false for another family.
bool make_ip_filter(const sockaddr_storage& address, std::int32_t port, tc::IP_PATTERN& pattern,
                    tc::IP_PATTERN& mask) {
  trace_log(4, L"Dest Port: %u", static_cast<unsigned>(port));
  if (address.ss_family != AF_INET) {
    trace_log(1, L"Filter Creation Failed");
    return false;
  }
  const auto& in = reinterpret_cast<const sockaddr_in&>(address);
  pattern = {};
  pattern.DstAddr = in.sin_addr.s_addr;
  pattern.tcDstPort = htons(static_cast<std::uint16_t>(port));
  mask = {};
  mask.Reserved1 = mask.Reserved2 = 0xFFFFFFFF;
  mask.DstAddr = pattern.DstAddr ? 0xFFFFFFFF : 0;
  mask.tcDstPort = port ? 0xFFFF : 0;
  mask.Reserved3[0] = mask.Reserved3[1] = mask.Reserved3[2] = 0xFF;
  trace_log(4, L"Filter Creation Succeeded");
  return true;
}

bool address_text(const sockaddr_storage& address, std::string& text) {
  char buffer[46] = {};
  const void* raw = address.ss_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
  if (!inet_ntop(address.ss_family, raw, buffer, sizeof buffer)) return false;
  text = buffer;
  return true;
}

std::wstring key_of(const std::string& address, std::int32_t port) {
  return port ? tessel::wformat(L"%S:%d", address.c_str(), port) : tessel::from_utf8(address);
}

}  // namespace

void network_throttling::on_traffic_notification(tc::HANDLE, tc::HANDLE, platform::ULONG event, tc::HANDLE sub_code,
                                                 platform::ULONG buffer_size, void* buffer) {
  trace_log(2, L"Unexpected notification: Event=%d, SubCode=%p, BufSize=%d, Buffer=%p", static_cast<int>(event),
            sub_code, static_cast<int>(buffer_size), buffer);
}

void network_throttling::bind_traffic_function(tc::module& library, const char* name, void** entry) {
  *entry = tc::get_proc_address(library, name);
  if (!*entry)
    throw std::runtime_error(tessel::format("Failed to load %s. Error = %u\n", name, platform::GetLastError()));
}

bool network_throttling::load_traffic_control() {
  library_ = tc::load_library(L"Traffic.dll");
  if (!library_) {
    trace_log(2, L"Can't load Traffic shared library / DLL : lasterror = %d", static_cast<int>(platform::GetLastError()));
    return false;
  }
  try {
    bind_traffic_function(*library_, "TcRegisterClient", reinterpret_cast<void**>(&TcRegisterClient));
    bind_traffic_function(*library_, "TcEnumerateInterfaces", reinterpret_cast<void**>(&TcEnumerateInterfaces));
    bind_traffic_function(*library_, "TcOpenInterfaceW", reinterpret_cast<void**>(&TcOpenInterfaceW));
    bind_traffic_function(*library_, "TcCloseInterface", reinterpret_cast<void**>(&TcCloseInterface));
    bind_traffic_function(*library_, "TcAddFlow", reinterpret_cast<void**>(&TcAddFlow));
    bind_traffic_function(*library_, "TcAddFilter", reinterpret_cast<void**>(&TcAddFilter));
    bind_traffic_function(*library_, "TcDeregisterClient", reinterpret_cast<void**>(&TcDeregisterClient));
    bind_traffic_function(*library_, "TcDeleteFlow", reinterpret_cast<void**>(&TcDeleteFlow));
    bind_traffic_function(*library_, "TcDeleteFilter", reinterpret_cast<void**>(&TcDeleteFilter));
  } catch (const std::runtime_error& e) {
    trace_log(2, L"Error while dynamically loading : %S", e.what());
    return false;
  }
  return true;
}

void network_throttling::start() {
  handlers_ = {};
  if (!load_traffic_control()) return;
  handlers_.ClNotifyHandler = &on_traffic_notification;
  platform::ULONG r = TcRegisterClient(tc::CURRENT_TCI_VERSION, nullptr, &handlers_, &client_);
  if (r != 0) {
    client_ = nullptr;
    trace_log(1, L"TcRegisterClient Failed %d", static_cast<int>(r));
    if (r == tc::ERROR_OPEN_FAILED) trace_log(1, L"Please make sure you are running with admin credentials");
  }
  open_traffic_interfaces();
}

void network_throttling::open_traffic_interfaces() {
  if (!client_) return;
  std::vector<std::uint64_t> buffer(1);  // 8-byte aligned storage
  platform::ULONG size = 1;
  platform::ULONG r;
  for (;;) {
    r = TcEnumerateInterfaces(client_, &size, reinterpret_cast<tc::TC_IFC_DESCRIPTOR*>(buffer.data()));
    if (r != tc::ERROR_INSUFFICIENT_BUFFER) break;
    std::uint64_t want = static_cast<std::uint64_t>(buffer.size()) * 8 * 2;
    while (want < size) want *= 2;
    if (want > (1u << 24)) return;
    buffer.assign(want / 8, 0);
    size = static_cast<platform::ULONG>(want);
  }
  if (r != 0) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
  std::size_t at = 0;
  while (at + sizeof(platform::ULONG) <= size) {
    const auto* d = reinterpret_cast<const tc::TC_IFC_DESCRIPTOR*>(bytes + at);
    if (d->Length < sizeof(tc::TC_IFC_DESCRIPTOR) || at + d->Length > size) break;
    auto entry = std::make_shared<ifc>();
    r = TcOpenInterfaceW(d->pInterfaceName, client_, nullptr, &entry->handle);
    if (r != 0) {
      trace_log(1, L"TcOpenInterface Failed %d", static_cast<int>(r));
      break;
    }
    interfaces_.push_back(entry);
    at += d->Length;
  }
}

bool network_throttling::resolve_numeric_address(const std::string& text, sockaddr_storage& address,
                                                 socklen_t& length) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  int e = ::getaddrinfo(text.c_str(), nullptr, &hints, &results);
  if (e != 0) {
    trace_log(1, L"Failed to resolve \"%S\". GetAddrInfoW() failed with 0x%x", text.c_str(), static_cast<unsigned>(e));
    return false;
  }
  bool one = results && !results->ai_next && results->ai_addrlen <= sizeof address;
  if (results && results->ai_next)
    trace_log(1, L"%S Resolved to more than one address. Please use a numeric Address", text.c_str());
  if (one) {
    std::memcpy(&address, results->ai_addr, results->ai_addrlen);
    length = results->ai_addrlen;
  }
  ::freeaddrinfo(results);
  return one;
}

void network_throttling::remove_throttling_entries(const std::wstring& key, bool exact) {
  for (auto& i : interfaces_) {
    for (auto& [rate, flow] : i->flows) {
      for (auto it = flow.filters.begin(); it != flow.filters.end();) {
        const std::wstring& k = it->first;
        bool match = k == key || (!exact && k.size() > key.size() && k.compare(0, key.size(), key) == 0 &&
                                  k[key.size()] == L':');
        if (match) {
          TcDeleteFilter(it->second);
          it = flow.filters.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto it = i->flows.begin(); it != i->flows.end();) {
      if (it->second.filters.empty()) {
        TcDeleteFlow(it->second.handle);
        it = i->flows.erase(it);
      } else {
        ++it;
      }
    }
  }
}

bool network_throttling::add(const std::vector<std::string>& dests, std::int32_t port, std::int32_t throttling) {
  if (interfaces_.empty() || dests.empty()) return false;
  for (const auto& dest : dests) {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string text;
    if (!resolve_numeric_address(dest, address, length) || !address_text(address, text)) return false;
    remove_throttling_entries(key_of(text, 0), true);
    if (port) remove_throttling_entries(key_of(text, port), true);
    std::wstring key = key_of(text, port);
    tc::TC_GEN_FLOW flow = make_flow_spec(throttling);
    tc::IP_PATTERN pattern, mask;
    if (!make_ip_filter(address, port, pattern, mask)) return false;
    tc::TC_GEN_FILTER filter{tc::NDIS_PROTOCOL_ID_TCP_IP, sizeof(tc::IP_PATTERN), &pattern, &mask};
    bool added = false;
    for (auto& i : interfaces_) {
      auto found = i->flows.find(throttling);
      if (found == i->flows.end()) {
        flow_entry entry;
        platform::ULONG r = TcAddFlow(i->handle, nullptr, 0, &flow, &entry.handle);
        if (r != 0) {
          trace_log(1, L"TcAddFlow Failed %d", static_cast<int>(r));
          break;
        }
        found = i->flows.emplace(throttling, entry).first;
      }
      tc::HANDLE filter_handle = nullptr;
      platform::ULONG r = TcAddFilter(found->second.handle, &filter, &filter_handle);
      if (r != 0) {
        trace_log(1, L"TcAddFilter Failed %d", static_cast<int>(r));
        break;
      }
      found->second.filters[key] = filter_handle;
      added = true;
    }
    if (!added) return false;
  }
  return true;
}

bool network_throttling::remove(const std::vector<std::string>& dests, std::int32_t port) {
  if (interfaces_.empty()) return true;
  if (dests.empty()) return false;
  // Every destination counts: one that failed makes the answer false even
  // when a later one succeeded.
  bool all = true;
  for (const auto& dest : dests) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!resolve_numeric_address(dest, address, length)) return false;
    std::string text;
    if (!address_text(address, text)) {
      all = false;
      continue;
    }
    remove_throttling_entries(key_of(text, port), port != 0);
  }
  return all;
}

bool network_throttling::erase_all() {
  std::set<std::wstring> keys;
  for (auto& i : interfaces_)
    for (auto& [rate, flow] : i->flows)
      for (auto& [key, handle] : flow.filters) keys.insert(key);
  for (const auto& key : keys) remove_throttling_entries(key, true);
  return true;
}

std::map<std::string, std::string> network_throttling::list() {
  std::map<std::string, std::string> out;
  for (auto& i : interfaces_)
    for (auto& [rate, flow] : i->flows)
      for (auto& [key, handle] : flow.filters)
        out.emplace(tessel::to_utf8(key), tessel::format("%d Kbit/sec", rate >> 7));
  return out;
}

network_throttling::~network_throttling() {
  for (auto& i : interfaces_) {
    for (auto& [rate, flow] : i->flows) {
      for (auto& [key, handle] : flow.filters) TcDeleteFilter(handle);
      TcDeleteFlow(flow.handle);
    }
    TcCloseInterface(i->handle);
  }
  interfaces_.clear();
  if (client_ && TcDeregisterClient) TcDeregisterClient(client_);
}

}  // namespace server
