#include "agent/normal_mode_agent_action.hpp"

#include <unistd.h>

#include <curl/curl.h>

#include <filesystem>
#include <sstream>

#include "agent/network_adapters.hpp"
#include "agent/vmware_tools.hpp"
#include "common/network/network_settings.hpp"
#include "common/services/xray_archive.hpp"
#include "common/webdav/http_client.hpp"
#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "tessel/common/archive.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/files.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/registry.hpp"
#include "platform/host_path.hpp"

namespace agent {

namespace fs = std::filesystem;
using tessel::TRACE_LOG_LEVEL_ALWAYS;
using tessel::TRACE_LOG_LEVEL_ERROR;
using tessel::windows::registry;

namespace {

constexpr const wchar_t* orvane = L"Software\\Orvane";

post_result curl_post(const std::string& url, const std::vector<std::string>& headers, const std::string& body) {
  common::http_client client(url.find("https://") != std::string::npos);
  client.set_web_only(true);
  post_result r;
  std::string response, response_headers;
  r.curl_code = static_cast<int>(client.post(url, "", "", headers, body.data(), body.size(), r.status, response,
                                             response_headers));
  return r;
}

}  // namespace

void read_callbacks(std::vector<std::wstring>& urls, std::uint32_t& timeout) {
  registry key;
  if (!key.open(orvane)) return;
  auto& callbacks = key[L"CallBacks"];
  if (!callbacks.exists() || !callbacks.is_multi_string()) return;
  timeout = 30;
  for (const auto& item : callbacks.multi_string_items())
    if (!item.empty()) urls.push_back(item);
  auto& limit = key[L"CallBackTimeOut"];
  if (limit.exists() && limit.is_dword()) timeout = limit.to_dword();
}

void delete_callbacks() {
  registry key;
  if (!key.open(orvane)) return;
  if (key[L"CallBacks"].exists()) key[L"CallBacks"].remove();
  if (key[L"CallBackTimeOut"].exists()) key[L"CallBackTimeOut"].remove();
}

std::wstring http_status_text(long status) {
  switch (status) {
    case 200: return L"OK";
    case 201: return L"Created";
    case 202: return L"Accepted";
    case 204: return L"No Content";
    case 301: return L"Moved Permanently";
    case 302: return L"Found";
    case 400: return L"Bad Request";
    case 401: return L"Unauthorized";
    case 403: return L"Forbidden";
    case 404: return L"Not Found";
    case 405: return L"Method Not Allowed";
    case 413: return L"Payload Too Large";
    case 500: return L"Internal Server Error";
    case 502: return L"Bad Gateway";
    case 503: return L"Service Unavailable";
    case 504: return L"Gateway Timeout";
    default: return L"Unknown";
  }
}

bool post_to_callbacks(const std::vector<std::wstring>& urls, std::uint32_t timeout,
                       const std::vector<std::string>& headers, const std::string& body, const post_function& post) {
  if (urls.empty()) return false;
  auto& clock = platform::current_clock();
  auto seconds = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.utc_now().time_since_epoch()).count();
  };
  const auto start = seconds();
  for (;;) {
    for (const auto& url : urls) {
      const post_result r = post(tessel::to_utf8(url), headers, body);
      const bool ok = r.curl_code == 0 && (r.status == 200 || r.status == 202);
      const long code = r.curl_code != 0 ? r.curl_code : r.status;
      const std::wstring text = r.curl_code != 0 ? tessel::from_utf8(curl_easy_strerror(static_cast<CURLcode>(r.curl_code)))
                                                 : http_status_text(r.status);
      trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"sent notify url (%s) and return code is %d (%s)", url.c_str(),
                        static_cast<int>(code), text.c_str());
      if (ok) return true;
    }
    if (seconds() - start > static_cast<long long>(timeout)) return false;
    clock.sleep_ms(5000);
  }
}

void upload_logs_to_callbacks(const post_function& post) {
  std::uint32_t timeout = 30;
  std::vector<std::wstring> urls;
  read_callbacks(urls, timeout);
  if (!urls.empty()) {
    const fs::path logs = platform::host_path(agent_folder()) / "logs";
    cloud::quill::export_event_logs(cloud::quill::xray_exports::event_logs, logs);
    std::string body = tessel::windows::read_binary_file(tessel::trace_log_get_file());
    std::vector<std::string> headers = {"Content-Type: text/plain", "X-Compression: txt"};
    {
      std::stringstream stream;
      auto zip = tessel::archive::zip::create(stream);
      if (zip && zip->add(logs) && zip->close()) {
        body = stream.str();
        headers = {"Content-Type: application/zip", "X-Compression: zip"};
      }
    }
    post_to_callbacks(urls, timeout, headers, body, post ? post : post_function(curl_post));
  }
  delete_callbacks();
}

bool normal_mode_agent_action::run_steps() {
  guarded_step(L"marker", [] {
    std::error_code ec;
    fs::remove(platform::host_path(agent_file(L"disable_auto_reboot")), ec);
  });
  guarded_step(L"run-install.cmd", [] { run_agent_script(L"run-install.cmd"); });
  guarded_step(L"network adapters", [] { configure_network_adapters(); });
  guarded_step(L"agent.cfg", [] { apply_agent_network_settings(); });
  guarded_step(L"firewall", [] { enable_remote_desktop_rules(); });
  guarded_step(L"network services", [] {
    tessel::windows::operating_system fresh;
    if (fresh.version.dwPlatformId == 2 && fresh.version.dwMajorVersion >= 10) return;
    for (const wchar_t* tail : {L" stop iphlpsvc /y", L" stop Winmgmt /y", L" start Winmgmt", L" start iphlpsvc"})
      run_agent_command(system_tool(L"net.exe") + tail);
  });
  int code = 0;
  guarded_step(L"VMware Tools", [&] { code = install_vmware_tools(_system); });
  std::error_code ec;
  if (code == 3010 && !fs::exists(fs::symlink_status(platform::host_path(agent_file(L"dont_reboot_vmware_tools")), ec))) {
    if (tessel::windows::shutdown_system(L"agent - auto system reboot for vmware tools installation.", 5)) {
      trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Succeeded to install vmware tools and will reboot system later.");
    } else {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Unable to reboot system (vmware tools installation) (%d).",
                        platform::GetLastError());
      trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"shutdown -r -f -t 5");
      tessel::windows::process::start(L"shutdown -r -f -t 5");
    }
    create_logs_folder();
    return false;
  }
  guarded_step(L"run-normal.cmd", [] {
    const std::wstring script = agent_file(L"run-normal.cmd");
    std::error_code e;
    if (!fs::exists(fs::symlink_status(platform::host_path(script), e))) extract_binary_resource(L"BINARIES", 102, script);
    run_agent_script(L"run-normal.cmd");
  });
  guarded_step(L"log upload", [] { upload_logs_to_callbacks(); });
  guarded_step(L"time", [] { network::sync_time_from_ntp(); });
  guarded_step(L"folder removal", [] { add_remove_folder_runonce(); });
  return true;
}

void normal_mode_agent_action::run() {
  if (!run_steps()) return;
  const std::wstring self = tessel::windows::get_module_path();
  tessel::windows::process::start(tessel::windows::process::quote_argument(self) + L" -u");
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace agent
