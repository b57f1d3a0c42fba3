#include "server/program/service_mode.hpp"

#include <thrift/TOutput.h>
#include <thrift/processor/TMultiplexedProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadPoolServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/THttpServer.h>
#include <thrift/transport/TSSLServerSocket.h>
#include <thrift/transport/TSSLSocket.h>
#include <thrift/transport/TServerSocket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>

#include "image_operation_service.h"
#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "idl/bounded_protocol.hpp"
#include "common/processors/image_operation_processor.hpp"
#include "common/processors/server_processors.hpp"
#include "server/protection/listener_kind.hpp"
#include "common/connections/mgmt_op.hpp"
#include "common/connections/ssl_socket_factory.hpp"
#include "common/services/listener_limits.hpp"
#include "common/services/serving.hpp"
#include "common/services/worker_pool.hpp"
#include "idl/bounded_http_transport.hpp"
#include "platform/scm/service_runner.hpp"
#include "common/handlers/common_service_handler.hpp"
#include "server/program/server_service_handler.hpp"
#include "server_service.h"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/registry.hpp"
#include "platform/host_path.hpp"

namespace server {

std::atomic<bool> pulling_mode{false};

namespace {

namespace transport = apache::thrift::transport;
namespace protocol = apache::thrift::protocol;
namespace rpc = apache::thrift::server;
using apache::thrift::TException;
using tessel::trace_log;

struct registry_settings {
  std::wstring session_id, machine, mgmt_addr;
  int mode = 2;
  std::filesystem::path key_folder;
  bool pulling() const { return !session_id.empty() && !machine.empty() && !mgmt_addr.empty(); }
};

registry_settings read_settings(server_service_handler& handler) {
  registry_settings s;
  s.key_folder = platform::program_folder();
  tessel::windows::registry key;
  if (!key.open(settings_key)) return s;
  cloud::quill::machine host;
  handler.get_host_info(host, false);
  key.refresh_values();  // the host record may have written the machine's identities
  auto& mac = key[L"Mac"];
  bool matched = false;
  if (mac.exists() && mac.is_string() && !std::wstring(mac).empty()) {
    std::string text = tessel::to_utf8(mac);
    for (const auto& n : host.detail.p.networks) matched = matched || n.mac == text;
    if (!matched) trace_log(-1, L"Mismatch mac address for https mode.");
  } else {
    for (const auto& n : host.detail.p.networks)
      if (!n.mac.empty()) {
        key[L"Mac"] = tessel::from_utf8(n.mac);
        break;
      }
    matched = true;
  }
  if (matched) {
    if (key[L"SessionId"].exists()) s.session_id = key[L"SessionId"];
    if (key[L"Machine"].exists()) s.machine = key[L"Machine"];
    if (key[L"MgmtAddr"].exists()) s.mgmt_addr = key[L"MgmtAddr"];
    auto& mode = key[L"Mode"];
    if (mode.exists() && mode.is_dword() && mode.to_dword() <= 2) s.mode = static_cast<int>(mode.to_dword());
  }
  auto& path = key[L"KeyPath"];
  if (path.exists() && path.is_string()) s.key_folder = tessel::to_utf8(path);
  return s;
}

}  // namespace

main_app::~main_app() = default;

int main_app::run_service() {
  return cloud::quill::run_until_stop_request([this] { service_main(); });
}

bool main_app::on_service_stop() {
  trace_log(-1, L"Stopping application...");
  if (handler_ready_) handler_->terminate();
  return true;
}

bool main_app::on_service_pause() {
  trace_log(-1, L"Pause application...");
  return true;
}

bool main_app::on_service_resume() {
  trace_log(-1, L"Resume application...");
  return true;
}

void main_app::service_main() {
  trace_log(-1, L"---------- Arg List ---------");
  for (const auto& a : args_) trace_log(-1, L"%s", a.c_str());
  trace_log(-1, L"-----------------------------");
  cloud::quill::apply_service_log_level(args_);

  // The job files (they may carry credentials) and the image intake's db
  // copies are the service account's alone.
  for (const char* folder : {"jobs", "db"}) {
    std::error_code ec;
    auto path = platform::program_folder() / folder;
    std::filesystem::create_directories(path, ec);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    if (ec) trace_log(1, L"Cannot restrict the folder %s: %S", platform::wide_name(path).c_str(), ec.message().c_str());
  }

  pool_ = std::make_shared<cloud::quill::worker_pool>();
  handler_ = std::make_shared<server_service_handler>(true);
  handler_ready_ = true;

  auto processors = cloud::quill::make_server_processors(handler_);
  // The plain listeners get a processor of their own that marks their calls.
  auto image_processor = std::make_shared<cloud::quill::image_operation_processor>(handler_);
  image_processor->setEventHandler(std::make_shared<plain_listener_marker>());
  auto& image_only = processors.external;
  auto& full = processors.local;
  // Every listener reads through the system's size bounds, within the
  // listener limits of the registry; the messages being read on one
  // listener's connections share its memory ceiling, and a call refused
  // while being read is answered with the reason.
  auto transports = std::make_shared<cloud::quill::bounded_buffered_transport_factory>();
  const auto limits = cloud::quill::read_listener_limits();
  auto protocols = [&] {
    return std::make_shared<cloud::quill::bounded_binary_protocol_factory>(
        std::make_shared<cloud::quill::read_memory_pool>(limits.read_memory_ceiling));
  };
  // The two ports without login share one ceiling: a crowd spread over
  // both holds no more than on one. There a message decodes to a few times
  // the bytes it carried at most.
  auto plain_protocols = std::make_shared<cloud::quill::bounded_binary_protocol_factory>(
      std::make_shared<cloud::quill::read_memory_pool>(limits.plain_read_memory_ceiling),
      cloud::quill::plain_port_wire_bound);
  auto listener = [&](std::shared_ptr<apache::thrift::TProcessor> processor,
                      std::shared_ptr<transport::TServerTransport> socket,
                      std::shared_ptr<transport::TTransportFactory> transport_factory = nullptr,
                      std::shared_ptr<apache::thrift::protocol::TProtocolFactory> protocol_factory = nullptr) {
    return cloud::quill::pooled_listener(std::move(processor), std::move(socket),
                                         transport_factory ? transport_factory : transports,
                                         protocol_factory ? protocol_factory : protocols(), pool_);
  };

  registry_settings settings = read_settings(*handler_);
  std::map<std::string, std::shared_ptr<rpc::TServer>> listeners;
  auto& key_folder = settings.key_folder;
  std::error_code ec;
  if (std::filesystem::exists(key_folder / "server.key", ec) && std::filesystem::exists(key_folder / "server.crt", ec)) {
    try {
      using cloud::quill::plain_listener_socket;
      using cloud::quill::tls_listener_socket;
      // The ports without login serve the file calls of the image intake
      // to whoever reaches them: where every client and cascade speaks TLS
      // they can be closed, else bound to an address and peers of their own.
      const std::string& plain_address =
          limits.plain_listen_address.empty() ? limits.listen_address : limits.plain_listen_address;
      if (limits.plain_disabled) {
        trace_log(-1, L"The ports without login (%d, %d) are disabled.", image_port, http_port);
      } else {
        listeners["image"] = listener(image_processor, plain_listener_socket(plain_address, image_port, limits),
                                      transports, plain_protocols);
      }
      if (!limits.plain_disabled && !tessel::windows::is_winpe())
        listeners["http"] =
            listener(image_processor, plain_listener_socket(plain_address, http_port, limits, true),
                     std::make_shared<cloud::quill::bounded_http_server_transport_factory>(
                         cloud::quill::max_message_memory),
                     plain_protocols);
      // A TLS port is never served in clear: a factory that cannot be made
      // leaves it closed.
      // A peer with the key is held to the same read bounds as one without.
      auto tls =
          cloud::quill::make_listener_ssl_factory(platform::wide_name(key_folder), cloud::quill::session_limits(limits));
      if (settings.pulling()) {
        cloud::quill::machine host;
        handler_->get_host_info(host, false);
        for (const auto& n : host.detail.p.networks)
          for (const auto& a : n.addresses) {
            trace_log(-1, L"listen image operation from '%S'.", a.address.c_str());
            listeners[a.address] = listener(image_only, tls_listener_socket(a.address, ssl_port, tls, limits));
          }
        listeners["ssl_local"] = listener(full, tls_listener_socket("localhost", ssl_port, tls, limits));
        trace_log(-1, L"Only listen management operation from 'localhost'.");
      } else {
        listeners["ssl"] = listener(full, tls_listener_socket(limits.listen_address, ssl_port, tls, limits));
      }
      trace_log(-1, L"SSL link enabled.");
    } catch (const TException& e) {
      trace_log(1, L"Enable SSL link failure: %S.", e.what());
    }
  }
  if (settings.pulling()) {
    trace_log(-1, L"Running in pulling mode.");
    std::wstring computer = tessel::windows::get_computer_name();
    auto reverse = std::make_shared<cloud::quill::TServerReverseSocket>(
        tessel::to_utf8(settings.mgmt_addr), tessel::to_utf8(settings.session_id), tessel::to_utf8(settings.machine),
        tessel::to_utf8(computer), static_cast<std::uint32_t>(settings.mode));
    listeners["proxy"] = listener(full, reverse);
    pulling_mode = true;
  }
  if (!listeners.empty()) {
    std::cout << "Starting the server..." << std::endl;
    // A listener that cannot open its port, or fails later, ends alone; the
    // others and the shared pool go on.
    listeners_.serve_all(L"Listener", listeners, pool_);
  }
  std::cout << "Done." << std::endl;
}

void main_app::shutdown() {
  if (!listeners_.stop()) trace_log(1, L"The listeners did not all end in time.");
}

}  // namespace server
