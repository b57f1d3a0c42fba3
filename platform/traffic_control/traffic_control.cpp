/*
 * Answers the Traffic Control calls inside the process: load_library yields a module,
 * get_proc_address turns a name into one of the functions here, and those keep clients,
 * interfaces, flows and filters in two tables under one mutex. A handle is the address of a record
 * and is looked up before it is used. For a client that holds a kernel_shaping, a rate-limited
 * flow and its filters go into the kernel first and are recorded once that has succeeded;
 * otherwise they are only recorded. The calls build on each other: register, open an interface,
 * add a flow, then its filters.
 */
#include "platform/traffic_control/traffic_control.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/errors.hpp"
#include "platform/process_env.hpp"
#include "platform/traffic_control/kernel_shaping.hpp"
#include "platform/utf.hpp"

namespace platform::tc {

namespace {

// The defaults describe a complete library, which is what a settings file that cannot be opened
// amounts to. The two flags tell a line with an empty value from no line: "interfaces=" reports
// none, while without the line the kernel's devices may be reported.
struct settings {
  bool present = true;
  std::vector<std::string> missing;
  ULONG register_result = 0;
  bool interfaces_configured = false;
  std::vector<std::string> interfaces;
  std::vector<std::string> open_fails;
  bool tc_named = false;
  std::string tc_program;
};

std::vector<std::string> list_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

settings read_settings() {
  settings s;
  std::ifstream in(machine_root() / "traffic_control" / "settings");
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    if (name == "library") s.present = value != "absent";
    if (name == "missing") s.missing = list_of(value);
    if (name == "register") s.register_result = static_cast<ULONG>(std::strtoul(value.c_str(), nullptr, 10));
    if (name == "interfaces") {
      s.interfaces_configured = true;
      s.interfaces = list_of(value);
    }
    if (name == "open_fails") s.open_fails = list_of(value);
    if (name == "tc") {
      s.tc_named = true;
      s.tc_program = value;
    }
  }
  return s;
}

// The library's objects. Handles are the addresses of these records, kept
// alive in the tables below until deleted. Where the client shapes real
// traffic, a flow of a specified rate is a class of the kernel's and each
// of its filters a filter there, numbered per device (0: none).
struct client_rec {
  std::vector<std::string> names;
  std::vector<std::string> open_fails;
  std::unique_ptr<kernel_shaping> shaping;
  // Classes and filters are numbered apart, so class 1 and filter 1 can exist together on a
  // device. The sets belong to the client because it may open the same device more than once.
  std::map<std::string, std::set<unsigned>> classes, filters;  // numbers in use by device

  // A free number of the device's (1 to 255), 0 when there is none.
  static unsigned take(std::set<unsigned>& used) {
    // insert tells whether n was new, so one step finds and reserves the lowest free number: with
    // 1, 2 and 4 in use it returns 3. The caller must erase the number again if the kernel then
    // refuses.
    for (unsigned n = 1; n <= 255; ++n)
      if (used.insert(n).second) return n;
    return 0;
  }
};
struct filter_rec {
  recorded_filter data;
  unsigned number = 0;
};
struct flow_rec {
  recorded_flow data;
  std::map<filter_rec*, std::unique_ptr<filter_rec>> filters;
  unsigned number = 0;
};
struct ifc_rec {
  // Not owned; it stays valid because deregister_client erases a client's interfaces before the
  // client.
  client_rec* client = nullptr;
  std::wstring name;
  std::string device;
  std::map<flow_rec*, std::unique_ptr<flow_rec>> flows;
};

// Removes from the kernel what a filter, a flow (its filters first) or an
// interface's flows put there, before their records go; the first error, 0
// when none.
ULONG unshape(ifc_rec& ifc, filter_rec& filter) {
  if (!filter.number || !ifc.client->shaping) return 0;
  ifc.client->filters[ifc.device].erase(filter.number);
  return ifc.client->shaping->delete_filter(ifc.device, filter.number);
}
ULONG unshape(ifc_rec& ifc, flow_rec& flow) {
  ULONG first = 0;
  // The filters refer to the class by its number, so they go before it. A failure does not stop
  // the rest: the other filters and the class are still tried.
  for (auto& [f, filter] : flow.filters)
    if (ULONG e = unshape(ifc, *filter); e && !first) first = e;
  if (flow.number && ifc.client->shaping) {
    ifc.client->classes[ifc.device].erase(flow.number);
    if (ULONG e = ifc.client->shaping->delete_class(ifc.device, flow.number); e && !first) first = e;
  }
  return first;
}
void unshape(ifc_rec& ifc) {
  for (auto& [f, flow] : ifc.flows) unshape(ifc, *flow);
}

// The interfaces of a client that shapes real traffic: every device of the
// process's network namespace, the loopback too (read from the kernel, not
// from a sysfs that may show another namespace), when shaping is allowed
// and tc is there; none otherwise. Says which, and why, in the record of
// shaping acts.
void open_shaping(client_rec& rec, const settings& s) {
  std::vector<std::string> devices;
  if (struct ::if_nameindex* all = ::if_nameindex()) {
    for (const struct ::if_nameindex* i = all; i->if_index != 0 && i->if_name; ++i) devices.emplace_back(i->if_name);
    ::if_freenameindex(all);
  }
  std::string why;
  const char* allow = std::getenv("VELMOR_ALLOW_TRAFFIC_SHAPING");
  std::filesystem::path program;
  if (!allow || std::strcmp(allow, "1") != 0) {
    why = "shaping real traffic is not allowed here (VELMOR_ALLOW_TRAFFIC_SHAPING is not 1)";
  } else if (s.tc_named && s.tc_program.empty()) {
    why = "the settings name no tc program";
  } else if ((program = kernel_shaping::find_program(s.tc_program)).empty()) {
    why = s.tc_program.empty() ? "no tc program on PATH, in /usr/sbin or /sbin (iproute2)"
                               : "the tc program " + s.tc_program + " cannot be run";
  } else {
    rec.shaping = std::make_unique<kernel_shaping>(program, devices);
    if (!rec.shaping->held()) {
      why = rec.shaping->why_not();
      // Dropped at once when held() is false, since a null shaping is what the other functions
      // test to leave the kernel alone.
      rec.shaping.reset();
    }
  }
  if (!why.empty()) {
    kernel_shaping::record("Traffic Control reports no interface: " + why);
    return;
  }
  rec.names = devices;
  std::string names;
  for (const auto& d : devices) names += (names.empty() ? "" : ", ") + d;
  kernel_shaping::record("Traffic Control reports " + names + ": its throttlings shape their real traffic (slot " +
                         std::to_string(rec.shaping->slot()) + ")");
}

// The entry points and recorded() take it; find, find_flow and unshape expect it to be held
// already.
std::mutex lock;
std::map<client_rec*, std::unique_ptr<client_rec>> clients;
std::map<ifc_rec*, std::unique_ptr<ifc_rec>> interfaces;

// The handle is compared with the keys and not followed, so a null or deleted one can be passed in
// without a bad access.
template <class T>
T* find(std::map<T*, std::unique_ptr<T>>& table, HANDLE h) {
  auto it = table.find(static_cast<T*>(h));
  return it == table.end() ? nullptr : it->first;
}

flow_rec* find_flow(HANDLE h, ifc_rec** owner = nullptr) {
  for (auto& [i, rec] : interfaces) {
    auto it = rec->flows.find(static_cast<flow_rec*>(h));
    if (it != rec->flows.end()) {
      if (owner) *owner = i;
      return it->first;
    }
  }
  return nullptr;
}

ULONG register_client(ULONG version, HANDLE, const TCI_CLIENT_FUNC_LIST* handlers, HANDLE* client) {
  if (!client || !handlers || version != CURRENT_TCI_VERSION) return ERROR_INVALID_PARAMETER;
  settings s = read_settings();
  if (s.register_result) return s.register_result;
  auto rec = std::make_unique<client_rec>();
  // Configured names leave shaping null, so their flows and filters are only recorded.
  if (s.interfaces_configured) {
    rec->names = s.interfaces;
  } else {
    open_shaping(*rec, s);
  }
  rec->open_fails = s.open_fails;
  std::lock_guard g(lock);
  *client = rec.get();
  // Reading the key beside the move is sound: std::move is only a cast, and emplace takes
  // ownership after both arguments are evaluated.
  clients.emplace(rec.get(), std::move(rec));
  return 0;
}

// Meant for two calls: one with too small a buffer learns the size, the next gets the data. With
// no interfaces the size becomes 0 and even a null buffer succeeds.
ULONG enumerate_interfaces(HANDLE client, ULONG* buffer_size, TC_IFC_DESCRIPTOR* buffer) {
  std::lock_guard g(lock);
  client_rec* c = find(clients, client);
  if (!c || !buffer_size) return ERROR_INVALID_HANDLE;
  std::vector<std::uint8_t> bytes;
  for (const auto& name : c->names) {
    std::wstring wide = utf8_to_wide(name);
    // With 4 bytes of Length and 4-byte characters, "eth0" takes 4 + 5 * 4 = 24 bytes and stays at
    // 24, while "eth10" takes 28 and is rounded up to 32, so that the next descriptor starts at a
    // multiple of 8.
    std::size_t length = offsetof(TC_IFC_DESCRIPTOR, pInterfaceName) + (wide.size() + 1) * sizeof(wchar_t);
    length = (length + 7) & ~static_cast<std::size_t>(7);
    std::size_t at = bytes.size();
    // The zero fill also supplies the terminator and the padding, as the name is copied without
    // its end.
    bytes.resize(at + length, 0);
    ULONG l = static_cast<ULONG>(length);
    std::memcpy(bytes.data() + at, &l, sizeof l);
    std::memcpy(bytes.data() + at + offsetof(TC_IFC_DESCRIPTOR, pInterfaceName), wide.c_str(),
                wide.size() * sizeof(wchar_t));
  }
  if (*buffer_size < bytes.size() || (!buffer && !bytes.empty())) {
    *buffer_size = static_cast<ULONG>(bytes.size());
    return ERROR_INSUFFICIENT_BUFFER;
  }
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  *buffer_size = static_cast<ULONG>(bytes.size());
  return 0;
}

// The name must match a reported one exactly. Each open makes its own record, so opening a device
// twice gives two handles.
ULONG open_interface(const wchar_t* name, HANDLE client, HANDLE, HANDLE* ifc) {
  std::lock_guard g(lock);
  client_rec* c = find(clients, client);
  if (!c || !name || !ifc) return ERROR_INVALID_HANDLE;
  std::string narrow = wide_to_utf8(name);
  if (std::find(c->names.begin(), c->names.end(), narrow) == c->names.end() ||
      std::find(c->open_fails.begin(), c->open_fails.end(), narrow) != c->open_fails.end())
    return 2;  // ERROR_FILE_NOT_FOUND
  auto rec = std::make_unique<ifc_rec>();
  rec->client = c;
  rec->name = name;
  rec->device = narrow;
  *ifc = rec.get();
  interfaces.emplace(rec.get(), std::move(rec));
  return 0;
}

ULONG close_interface(HANDLE ifc) {
  std::lock_guard g(lock);
  ifc_rec* i = find(interfaces, ifc);
  if (!i) return ERROR_INVALID_HANDLE;
  // The kernel's side is undone while the records with the numbers still exist; the erase then
  // frees the flows and filters, whose handles are no longer found.
  unshape(*i);
  interfaces.erase(i);
  return 0;
}

ULONG add_flow(HANDLE ifc, HANDLE, ULONG, const TC_GEN_FLOW* flow, HANDLE* flow_handle) {
  std::lock_guard g(lock);
  ifc_rec* i = find(interfaces, ifc);
  if (!i) return ERROR_INVALID_HANDLE;
  if (!flow || !flow_handle) return ERROR_INVALID_PARAMETER;
  auto rec = std::make_unique<flow_rec>();
  rec->data.interface_name = i->name;
  rec->data.sending = flow->SendingFlowspec;
  rec->data.receiving = flow->ReceivingFlowspec;
  // A flow without a specified rate keeps number 0, and add_filter then leaves its filters out of
  // the kernel too.
  if (i->client->shaping && flow->SendingFlowspec.TokenRate != QOS_NOT_SPECIFIED) {
    auto& used = i->client->classes[i->device];
    rec->number = client_rec::take(used);
    if (!rec->number) return ERROR_NOT_ENOUGH_MEMORY;
    const ULONG e = i->client->shaping->add_class(i->device, rec->number, flow->SendingFlowspec.TokenRate,
                                                  flow->SendingFlowspec.TokenBucketSize);
    if (e) {
      // The reservation is given back, or each refused class would use up one of the 255 numbers.
      used.erase(rec->number);
      return e;
    }
  }
  *flow_handle = rec.get();
  i->flows.emplace(rec.get(), std::move(rec));
  return 0;
}

ULONG add_filter(HANDLE flow, const TC_GEN_FILTER* filter, HANDLE* filter_handle) {
  std::lock_guard g(lock);
  ifc_rec* i = nullptr;
  flow_rec* f = find_flow(flow, &i);
  if (!f) return ERROR_INVALID_HANDLE;
  if (!filter || !filter_handle || filter->AddressType != NDIS_PROTOCOL_ID_TCP_IP ||
      filter->PatternSize != sizeof(IP_PATTERN) || !filter->Pattern || !filter->Mask)
    return ERROR_INVALID_PARAMETER;
  IP_PATTERN pattern, mask;
  std::memcpy(&pattern, filter->Pattern, sizeof pattern);
  std::memcpy(&mask, filter->Mask, sizeof mask);
  auto rec = std::make_unique<filter_rec>();
  rec->data = {pattern.DstAddr, mask.DstAddr, pattern.tcDstPort, mask.tcDstPort};
  // A number above 0 means that add_flow found a kernel_shaping, and a registered client keeps it,
  // so shaping needs no test here.
  if (f->number) {
    auto& used = i->client->filters[i->device];
    rec->number = client_rec::take(used);
    if (!rec->number) return ERROR_NOT_ENOUGH_MEMORY;
    // The record keeps network byte order, this call gets host order: port 80, stored as the bytes
    // 00 50, is passed as 80.
    const ULONG e = i->client->shaping->add_filter(i->device, rec->number, f->number, ntohl(pattern.DstAddr),
                                                   ntohl(mask.DstAddr), ntohs(pattern.tcDstPort),
                                                   ntohs(mask.tcDstPort));
    if (e) {
      used.erase(rec->number);
      return e;
    }
  }
  *filter_handle = rec.get();
  f->filters.emplace(rec.get(), std::move(rec));
  return 0;
}

// A filter or a flow is forgotten also when the kernel refused to delete
// what it put there: the client's slot takes that with it.
ULONG delete_filter(HANDLE filter) {
  std::lock_guard g(lock);
  for (auto& [i, ifc] : interfaces)
    for (auto& [f, flow] : ifc->flows) {
      auto it = flow->filters.find(static_cast<filter_rec*>(filter));
      if (it == flow->filters.end()) continue;
      // Done before the erase, which destroys the record the number is read from. Returning right
      // after it keeps the loops off the changed map.
      const ULONG e = unshape(*ifc, *it->second);
      flow->filters.erase(it);
      return e;
    }
  return ERROR_INVALID_HANDLE;
}

ULONG delete_flow(HANDLE flow) {
  std::lock_guard g(lock);
  ifc_rec* owner = nullptr;
  flow_rec* f = find_flow(flow, &owner);
  if (!f) return ERROR_INVALID_HANDLE;
  // Unlike close_interface, which takes the filters along, this refuses until they have been
  // deleted.
  if (!f->filters.empty()) return 5;  // ERROR_ACCESS_DENIED: filters still attached
  const ULONG e = unshape(*owner, *f);
  owner->flows.erase(f);
  return e;
}

ULONG deregister_client(HANDLE client) {
  std::lock_guard g(lock);
  client_rec* c = find(clients, client);
  if (!c) return ERROR_INVALID_HANDLE;
  // What its interfaces still hold in the kernel goes with its slot.
  for (auto it = interfaces.begin(); it != interfaces.end();)
    it = it->second->client == c ? interfaces.erase(it) : std::next(it);
  // Last, as the interfaces erased above point to this record; its kernel_shaping goes with it.
  clients.erase(c);
  return 0;
}

// The pointers lose their type here; a caller must cast each back to its type in the header, such
// as TcAddFlow_t, before the call.
const std::map<std::string, void*>& entry_points() {
  static const std::map<std::string, void*> table{
      {"TcRegisterClient", reinterpret_cast<void*>(&register_client)},
      {"TcEnumerateInterfaces", reinterpret_cast<void*>(&enumerate_interfaces)},
      {"TcOpenInterfaceW", reinterpret_cast<void*>(&open_interface)},
      {"TcCloseInterface", reinterpret_cast<void*>(&close_interface)},
      {"TcAddFlow", reinterpret_cast<void*>(&add_flow)},
      {"TcAddFilter", reinterpret_cast<void*>(&add_filter)},
      {"TcDeregisterClient", reinterpret_cast<void*>(&deregister_client)},
      {"TcDeleteFlow", reinterpret_cast<void*>(&delete_flow)},
      {"TcDeleteFilter", reinterpret_cast<void*>(&delete_filter)},
  };
  return table;
}

}  // namespace

// The list is fixed at load: a later change of the settings affects only modules loaded after it.
struct module {
  std::vector<std::string> missing;
};

// The name is compared in lower case, so "TRAFFIC.DLL" loads while a name with a path does not.
// All modules share the same clients and interfaces.
std::shared_ptr<module> load_library(const std::wstring& name) {
  std::wstring lower = name;
  for (auto& c : lower) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  settings s = read_settings();
  if (lower != L"traffic.dll" || !s.present) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  auto m = std::make_shared<module>();
  m->missing = s.missing;
  return m;
}

void* get_proc_address(module& library, const char* name) {
  auto& table = entry_points();
  auto it = table.find(name ? name : "");
  if (it == table.end() || std::find(library.missing.begin(), library.missing.end(), it->first) != library.missing.end()) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return it->second;
}

// Everything is copied under the lock, so the result stays as it was while calls go on. Interfaces
// and flows come in the order of their records' addresses, not of opening.
recorded_state recorded() {
  std::lock_guard g(lock);
  recorded_state out;
  out.clients = static_cast<int>(clients.size());
  for (auto& [i, ifc] : interfaces) {
    out.open_interfaces.push_back(ifc->name);
    for (auto& [f, flow] : ifc->flows) {
      recorded_flow r = flow->data;
      // The stored flow->data keeps its own list of filters empty; the list is filled only in this
      // copy.
      for (auto& [x, filter] : flow->filters) r.filters.push_back(filter->data);
      out.flows.push_back(r);
    }
  }
  return out;
}

}  // namespace platform::tc
