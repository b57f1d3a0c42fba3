#include "client/program/registration.hpp"

#include "tessel/common/json_parser.hpp"
#include <boost/property_tree/ptree.hpp>
#include <iostream>
#include <sstream>

#include "client/program/client_service_handler.hpp"
#include "common/connections/mgmt_op.hpp"
#include "common/connections/service_op.hpp"
#include "common_service.h"
#include "platform/process_env.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/registry.hpp"
#include "platform/host_path.hpp"

namespace client {

namespace quill = cloud::quill;
using tessel::trace_log;

std::function<void()> start_restart = [] {
  tessel::windows::process::start(L"\"" + tessel::windows::get_module_path() + L"\" --restart");
};

bool call_console(client_service_handler& handler, const std::string& mgmt, const std::string& code,
                  const std::string& server, quill::registration_return& answer) {
  quill::service_info service;
  handler.get_service_info(service);
  quill::machine host;
  handler.get_host_info(host, true);
  quill::mgmt_op op({mgmt}, mgmt, 0);
  if (!op.open()) return false;
  quill::registration_info info;
  info.portal_addr = mgmt;
  info.code = code_json(code);
  info.version = service.version;
  info.path = service.path;
  info.__set_server(server);
  op.client()->register_client(answer, "", info, host);
  op.close();
  return true;
}

bool store_registration(const std::string& mgmt, const std::string& session, std::int32_t mode,
                        bool reset_listen_port) {
  tessel::windows::registry key(tessel::windows::registry::create);
  if (!key.open(L"Software\\Orvane")) return false;
  key[L"MgmtAddr"] = tessel::from_utf8(mgmt);
  key[L"Mode"] = static_cast<platform::DWORD>(mode);
  if (reset_listen_port) key[L"DisableListenPort"] = static_cast<platform::DWORD>(0);
  key[L"SessionId"] = tessel::from_utf8(session);
  std::wstring stored = key[L"MgmtAddr"];
  trace_log(-1, L"Register to %s", stored.c_str());
  return std::wstring(key[L"SessionId"]) == tessel::from_utf8(session);
}

int register_command(const std::string& connect, const std::string& code, const std::string& server_option) {
  quill::registration_return answer;
  auto mode = quill::transport_type::HTTPS;
  {
    tessel::windows::registry key(tessel::windows::registry::read_only);
    if (key.open(L"Software\\Orvane")) {
      if (key[L"SessionId"].exists() && !std::wstring(key[L"SessionId"]).empty()) return 0;
      auto& stored = key[L"Mode"];
      if (stored.exists() && stored.is_dword() && stored.to_dword() < 3)
        mode = static_cast<quill::transport_type::type>(stored.to_dword());
    }
  }
  std::string server = server_option;
  if (!server.empty()) {
    quill::thrift_connect<quill::common_serviceClient> replication(20001, server);
    try {
      if (!replication.open(platform::wide_name(platform::program_folder()), std::string(), false)) {
        std::cout << "Unable to connect to Velmor." << std::endl;
        trace_log(1, L"Unable to connect to Velmor.");
        return 1;
      }
      quill::machine host;
      replication.client()->get_host_info(host, false);
      server = host.uuid;
    } catch (const apache::thrift::TException& e) {
      trace_log(1, L"TExceptioin: %S", e.what());
      return 1;
    }
  }
  // An answer without a mode keeps the one this machine had: the answer is
  // read over it.
  answer.mode = mode;
  client_service_handler handler(L"", false);
  try {
    if (!call_console(handler, connect, code, server, answer)) {
      std::cout << "Unable to connect to management server." << std::endl;
      trace_log(1, L"Unable to connect to management server.");
      return 0;
    }
    if (!answer.message.empty()) std::cout << answer.message << std::endl;
    if (!answer.session.empty()) {
      if (store_registration(connect, answer.session, static_cast<std::int32_t>(answer.mode), true))
        start_restart();
      else
        trace_log(1, L"Cannot store the registration.");
    }
  } catch (const quill::invalid_operation& e) {
    trace_log(1, L"invalid_operation: %S", e.why.c_str());
  } catch (const apache::thrift::TException& e) {
    trace_log(1, L"TExceptioin: %S", e.what());
  }
  return 0;
}

}  // namespace client
