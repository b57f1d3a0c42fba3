// Bandwidth limits towards given destinations through Traffic Control: one
// flow per rate on every interface, one filter per destination (address,
// or address and port) into that flow. Nothing is stored: the limits live
// while the process runs. The server and the client each hold one in their
// handler and serialise the calls with the handler's lock.
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/traffic_control/traffic_control.hpp"

namespace server {

class network_throttling {
 public:
  // One opened interface: its flows by rate, each with its filters by key.
  struct flow_entry {
    platform::tc::HANDLE handle = nullptr;
    std::map<std::wstring, platform::tc::HANDLE> filters;
  };
  struct ifc {
    platform::tc::HANDLE handle = nullptr;
    std::map<std::int32_t, flow_entry> flows;
  };

  network_throttling() = default;
  // Deletes every filter and flow, closes the interfaces, deregisters.
  ~network_throttling();
  network_throttling(const network_throttling&) = delete;
  network_throttling& operator=(const network_throttling&) = delete;

  // Loads the library, registers and opens the interfaces.
  void start();

  bool add(const std::vector<std::string>& dests, std::int32_t port, std::int32_t throttling);
  bool remove(const std::vector<std::string>& dests, std::int32_t port);
  bool erase_all();
  std::map<std::string, std::string> list();

  static void on_traffic_notification(platform::tc::HANDLE client_context, platform::tc::HANDLE interface_context,
                                      platform::ULONG event, platform::tc::HANDLE sub_code,
                                      platform::ULONG buffer_size, void* buffer);

  const std::vector<std::shared_ptr<ifc>>& interfaces() const { return interfaces_; }

 private:
  bool load_traffic_control();
  void bind_traffic_function(platform::tc::module& library, const char* name, void** entry);
  void open_traffic_interfaces();
  bool resolve_numeric_address(const std::string& text, sockaddr_storage& address, socklen_t& length);
  void remove_throttling_entries(const std::wstring& key, bool exact);

  std::shared_ptr<platform::tc::module> library_;
  platform::tc::TcRegisterClient_t TcRegisterClient = nullptr;
  platform::tc::TcEnumerateInterfaces_t TcEnumerateInterfaces = nullptr;
  platform::tc::TcOpenInterfaceW_t TcOpenInterfaceW = nullptr;
  platform::tc::TcCloseInterface_t TcCloseInterface = nullptr;
  platform::tc::TcAddFlow_t TcAddFlow = nullptr;
  platform::tc::TcAddFilter_t TcAddFilter = nullptr;
  platform::tc::TcDeregisterClient_t TcDeregisterClient = nullptr;
  platform::tc::TcDeleteFlow_t TcDeleteFlow = nullptr;
  platform::tc::TcDeleteFilter_t TcDeleteFilter = nullptr;

  platform::tc::HANDLE client_ = nullptr;
  platform::tc::TCI_CLIENT_FUNC_LIST handlers_{};
  std::vector<std::shared_ptr<ifc>> interfaces_;
};

}  // namespace server
