#include "bmr/dialogs/registration.hpp"

#include <atomic>

#include "common/connections/code_json.hpp"
#include "common/connections/mgmt_op.hpp"
#include "common/connections/service_op.hpp"
#include "bmr/dialogs/resource.hpp"
#include "bmr/dialogs/strings.hpp"
#include "common_service.h"
#include "management_service.h"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/service.hpp"
#include "platform/host_path.hpp"

namespace bmr {

namespace quill = cloud::quill;
using tessel::windows::registry;
using tessel::windows::service;

namespace {
const wchar_t* const server_service = L"Velmor";
const wchar_t* const client_service = L"Ferrow";
const wchar_t* const settings_key = L"Software\\Orvane";
}  // namespace

bool registration::is_server_installed() { return service::exists(server_service); }

bool registration::connect_local_server(quill::service_info& info, quill::machine& host) {
  bool server = service::exists(server_service);
  if (server) {
    service::get_service(server_service).start();
  } else if (service::exists(client_service)) {
    service::get_service(client_service).start();
  }
  quill::thrift_connect<quill::common_serviceClient> local(server ? 20001 : 20005, "127.0.0.1");
  if (!local.open(platform::wide_name(platform::program_folder()), std::string(), true)) return false;
  try {
    local.client()->get_service_info(info);
    local.client()->get_host_info(host, true);
    int language = settings_.language_index();
    if (language == 1 || language == 2) {
      host.detail.p.system_default_ui_language = static_cast<std::int16_t>(language == 1 ? 1028 : 2052);
      host.detail.__isset.p = true;
    }
  } catch (const apache::thrift::TException& e) {
    tessel::trace_log(1, L"Local service: %S", e.what());
    return false;
  }
  local.close();
  return true;
}

void registration::restart_local_service() {
  for (const wchar_t* name : {server_service, client_service}) {
    if (!service::exists(name)) continue;
    auto s = service::get_service(name);
    s.stop();
    s.start();
    return;
  }
}

bool registration::register_to_management(const std::string& address, const std::string& code, std::string& result,
                                          const std::function<void(const std::string&)>& show) {
  quill::service_info info;
  quill::machine host;
  failure_.clear();
  if (!connect_local_server(info, host)) {
    const std::wstring name = is_server_installed() ? server_service : client_service;
    auto args = tessel::make_format_args(name);
    failure_ = tessel::wformat_v(load_string(res::IDS_MGMT_LOCAL_SERVICE_FAILED).c_str(), args);
    return false;
  }
  quill::mgmt_op op({address}, address, 0);
  if (!op.open()) {
    // The transport's text names the cause after "error: " (a failed answer
    // has none: the whole text is kept).
    std::string cause = op.last_error;
    if (auto at = cause.find(" error: "); at != std::string::npos) cause = cause.substr(at + 8);
    const std::wstring server = platform::utf8_to_wide(address), why = platform::utf8_to_wide(cause);
    auto args = tessel::make_format_args(server, why);
    failure_ = tessel::wformat_v(load_string(res::IDS_MGMT_CONNECT_FAILED).c_str(), args);
    return false;
  }
  bool registered = false;
  auto tell = [&](const std::string& text) {
    if (show)
      show(text);
    else
      result = text;
  };
  try {
    quill::registration_info reg;
    reg.portal_addr = address;
    reg.code = quill::code_json(code);
    reg.version = info.version;
    reg.path = info.path;
    reg.__isset.server = false;  // the optional server name is not sent
    quill::registration_return answer;
    if (is_server_installed())
      op.client()->register_server(answer, "", reg, host);
    else
      op.client()->register_client(answer, "", reg, host);
    if (!std::string(answer.session).empty()) {
      registration_result r;
      r.session_id = answer.session;
      r.management = address;
      r.client_id = host.detail.p.id;
      r.machine_id = host.uuid;
      r.mode = static_cast<int>(answer.mode);
      settings_.set_registration(r);
      registered = true;
      registry key(registry::create);
      if (key.open(settings_key)) {
        key[L"SessionId"].set_string(platform::utf8_to_wide(r.session_id).c_str());
        key[L"MgmtAddr"].set_string(platform::utf8_to_wide(r.management).c_str());
        key[L"Mode"].set_dword(static_cast<platform::DWORD>(r.mode));
        key[L"SavedSettings"].remove();
      }
      restart_local_service();
    }
    if (!answer.message.empty() && show)
      show(answer.message);
    else
      result = answer.message;
  } catch (const quill::invalid_operation& e) {
    tell(e.why);
    tessel::trace_log(1, L"invalid_operation: %S", e.why.c_str());
    registered = false;
  } catch (const apache::thrift::TException& e) {
    tell(e.what());
    tessel::trace_log(1, L"TExceptioin: %S", e.what());
    registered = false;
  }
  op.close();
  return registered;
}

void registration::reset() {
  settings_.clear_registration();
  registry key;
  if (key.open(settings_key)) {
    for (const wchar_t* name : {L"SessionId", L"MgmtAddr", L"Mode", L"SavedSettings"}) key[name].remove();
  }
  restart_local_service();
}

}  // namespace bmr
