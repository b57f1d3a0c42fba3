#include "client/program/service_mode.hpp"

#include <thrift/TOutput.h>
#include <thrift/server/TThreadPoolServer.h>
#include <thrift/transport/TSSLServerSocket.h>
#include <thrift/transport/TSSLSocket.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "client/program/client_service_handler.hpp"
#include "common/connections/mgmt_op.hpp"
#include "common/connections/ssl_socket_factory.hpp"
#include "common/services/listener_limits.hpp"
#include "common/services/serving.hpp"
#include "common/services/worker_pool.hpp"
#include "idl/bounded_protocol.hpp"
#include "platform/process_env.hpp"
#include "platform/scm/service_runner.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/registry.hpp"
#include "platform/host_path.hpp"

namespace client {

std::atomic<bool> pulling_mode{false};

namespace {

namespace transport = apache::thrift::transport;
namespace rpc = apache::thrift::server;
using apache::thrift::TException;
using tessel::trace_log;

bool text_value(tessel::windows::reg_value& v) { return v.exists() && v.is_string(); }

}  // namespace

service_settings read_service_settings(client_service_handler& handler) {
  service_settings s;
  s.key_folder = platform::wide_name(platform::program_folder());
  tessel::windows::registry key;
  if (!key.open(L"Software\\Orvane")) return s;
  cloud::quill::machine host;
  handler.get_host_info(host, false);
  auto& mac = key[L"Mac"];
  bool matched = true;
  if (text_value(mac) && !std::wstring(mac).empty()) {
    std::string text = tessel::to_utf8(mac);
    matched = false;
    for (const auto& n : host.detail.p.networks) matched = matched || n.mac == text;
  } else {
    for (const auto& n : host.detail.p.networks)
      if (!n.mac.empty()) {
        key[L"Mac"] = tessel::from_utf8(n.mac);
        break;
      }
  }
  if (matched) {
    for (auto [name, target] : {std::pair{L"SessionId", &s.session_id}, std::pair{L"Machine", &s.machine},
                                std::pair{L"MgmtAddr", &s.mgmt_addr}})
      if (text_value(key[name])) *target = std::wstring(key[name]);
    auto& mode = key[L"Mode"];
    if (mode.exists() && mode.is_dword() && mode.to_dword() < 3) s.mode = static_cast<int>(mode.to_dword());
  }
  if (text_value(key[L"KeyPath"])) s.key_folder = key[L"KeyPath"];
  auto& disable = key[L"DisableListenPort"];
  if (disable.exists() && disable.is_dword()) s.listen_disabled = disable.to_dword() != 0;
  return s;
}

int client_app::run_service() {
  return cloud::quill::run_until_stop_request([this] { service_body(); });
}

bool client_app::on_service_stop() {
  trace_log(-1, L"Stopping...");
  if (handler_ready_) {
    // The listeners answer until the process ends: a job the server makes
    // again meanwhile is kept, but no run of any job starts from now on, or
    // the stop would wait for it.
    handler_->get_scheduler().stop_starting_runs();
    handler_->terminate();
  }
  return true;
}

bool client_app::on_service_pause() {
  trace_log(-1, L"Pause...");
  return true;
}

bool client_app::on_service_resume() {
  trace_log(-1, L"Resume...");
  return true;
}

void client_app::run_servers(server_map& servers, std::shared_ptr<cloud::quill::worker_pool> pool) {
  if (!servers.empty()) {
    std::cout << "Starting the server..." << std::endl;
    // A server that cannot open its port, or fails later, ends alone; the
    // others go on.
    servers_.serve_all(L"Server", servers, std::move(pool));
  }
  std::cout << "Done." << std::endl;
  servers.clear();
}

void client_app::shutdown() {
  if (!servers_.stop()) trace_log(1, L"The servers did not all end in time.");
}

void client_app::service_body() {
  if (tessel::trace_log_get_level() > 3) {
    trace_log(4, L"---------- Arg List ---------");
    for (const auto& a : args_) trace_log(4, L"%s", a.c_str());
    trace_log(4, L"-----------------------------");
  }
  if (!foreground_) cloud::quill::apply_service_log_level(args_);

  register_client_job_kinds();
  handler_ = std::make_shared<client_service_handler>(L"", true);
  handler_ready_ = true;
  auto processor = std::make_shared<cloud::quill::client_serviceProcessor>(handler_);
  // Every server reads through the system's size bounds; the connections of
  // all servers run on one pool of workers, each server within its limits.
  auto transports = std::make_shared<cloud::quill::bounded_buffered_transport_factory>();
  const auto limits = cloud::quill::read_listener_limits();
  auto pool = std::make_shared<cloud::quill::worker_pool>();

  service_settings settings;
  if (!foreground_) settings = read_service_settings(*handler_);
  else settings.key_folder = platform::wide_name(platform::program_folder());
  const bool registered = !foreground_ && settings.registered();

  server_map servers;
  auto threaded = [&](std::shared_ptr<transport::TServerTransport> socket) {
    auto protocols = std::make_shared<cloud::quill::bounded_binary_protocol_factory>(
        std::make_shared<cloud::quill::read_memory_pool>(limits.read_memory_ceiling));
    return cloud::quill::pooled_listener(processor, socket, transports, protocols, pool);
  };
  if (cloud::quill::has_key_pair(settings.key_folder)) {
    try {
      // A TLS port is never served in clear: a factory that cannot be made
      // leaves it closed.
      auto tls = cloud::quill::make_listener_ssl_factory(settings.key_folder, cloud::quill::session_limits(limits));
      using cloud::quill::tls_listener_socket;
      if (settings.listen_disabled) {
        trace_log(2, L"Disable Listen Port.");
      } else if (registered) {
        // "localhost" stands for every loopback address.
        servers["ssl_local"] =
            threaded(tls_listener_socket("127.0.0.1", client_port, tls, limits));
        servers["ssl_local6"] =
            threaded(tls_listener_socket("::1", client_port, tls, limits));
        trace_log(-1, L"Listen from 'localhost'.");
      } else {
        servers["ssl"] = threaded(tls_listener_socket("", client_port, tls, limits));
        trace_log(-1, L"Enable SSL.");
      }
    } catch (const TException& e) {
      trace_log(1, L"Unable enable SSL : %S.", e.what());
      servers.clear();
    }
  }
  if (registered) {
    trace_log(-1, L"Pulling mode.");
    auto reverse = std::make_shared<cloud::quill::TServerReverseSocket>(
        tessel::to_utf8(settings.mgmt_addr), tessel::to_utf8(settings.session_id), tessel::to_utf8(settings.machine),
        tessel::to_utf8(tessel::windows::get_computer_name()), static_cast<std::uint32_t>(settings.mode));
    servers["proxy"] = threaded(reverse);
    pulling_mode = true;
  }
  run_servers(servers, pool);
}

}  // namespace client
