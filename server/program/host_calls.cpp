// The host, file-system and Windows PE calls of the server's handler, and
// the relay of an iSCSI set-up's result to the management server.
#include <thrift/transport/TTransportException.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "common/disk/hyperv.hpp"
#include "common/handlers/file_listing.hpp"
#include "common/services/xray_archive.hpp"
#include "common/webdav/http_client.hpp"
#include "idl/bounded_protocol.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/process_env.hpp"
#include "server/jobs/server_job.hpp"
#include "server/program/server_service_handler.hpp"
#include "server/program/service_mode.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/registry.hpp"

namespace server {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
using apache::thrift::transport::TTransportException;
using tessel::trace_log;

namespace {

// The text of the "extra" file without its trailing white space; false when
// there is no such file.
bool read_extra(std::string& text) {
  std::ifstream in(platform::program_folder() / "extra", std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  auto end = text.find_last_not_of(" \t\f\v\n\r");
  text.erase(end == std::string::npos ? 0 : end + 1);
  return true;
}

// One request of the method to the URL; headers and body of the response.
CURLcode send_request(common::http_client& client, const quill::curl_parameters& p, const std::string& url,
                      long& status, std::string& body, std::string& headers) {
  const char* data = p.data.data();
  const std::size_t size = p.data.size();
  switch (p.method) {
    case quill::http_method::GET_METHOD:
      return client.get_with_headers(url, "", p.headers, status, body, headers, 0);
    case quill::http_method::POST_METHOD:
      return client.post(url, "", "", "", p.headers, data, size, status, body, headers, 0);
    case quill::http_method::PUT_METHOD:
      return client.put(url, "", "", "", p.headers, data, size, status, body, headers, 0);
    case quill::http_method::HEAD_METHOD:
      return client.head(url, p.headers, status, body, headers);
    case quill::http_method::DELETE_METHOD:
      return client.delete_request(url, "", "", "", p.headers, data, size, status, body, headers, 0);
    case quill::http_method::PATCH_METHOD:
      return client.patch(url, "", "", p.headers, p.data, status, body, headers);
    case quill::http_method::OPTIONS_METHOD:
      return client.options(url, p.headers, status, body, headers);
  }
  return CURLE_UNSUPPORTED_PROTOCOL;
}

}  // namespace

void server_service_handler::mark_writing_disks(std::vector<quill::disk_info*> disks) {
  std::map<std::wstring, std::shared_ptr<server_job>> copy;
  {
    tessel::windows::auto_lock g(jobs_lock);
    copy = jobs;
  }
  for (auto* disk : disks)
    for (const auto& [key, job] : copy) {
      if (job->get_create_detail().type != quill::job_type::writing_job) continue;
      const bool writing = job->is_target_disk(*disk);
      disk->detail.p.__set_is_writing_disk(writing);
      if (writing) break;
    }
}

void server_service_handler::get_host_info(quill::machine& _return, const bool is_detail) {
  common_service_handler::get_host_info(_return, is_detail);
  _return.is_https = pulling_mode;
  std::string extra;
  if (read_extra(extra)) _return.__set_extra(extra);
  bool traffic_control = false;
  {
    tessel::windows::auto_lock g(jobs_lock);
    traffic_control = !throttling.interfaces().empty();
  }
  _return.detail.p.__set_is_traffic_control_enabled(traffic_control);
  if (pulling_mode) {
    tessel::windows::registry key(tessel::windows::registry::read_only);
    if (key.open(settings_key) && key[L"Mode"].exists())
      _return.https_mode = static_cast<quill::transport_type::type>(key[L"Mode"].to_dword());
  }
  if (_return.detail.p.is_winpe)
    _return.role = tessel::windows::get_environment_variable(L"DAVROOT") == L"Z:"
                       ? quill::machine_role::REPLICATION_KIT_DISK
                       : quill::machine_role::REPLICATION_KIT;
  else
    _return.role = quill::machine_role::SERVER;
  {
    tessel::windows::com_init com;
    auto hv = disk::hyperv::get();
    if (hv && !hv->get_virtual_switches().empty()) {
      _return.extra = "hyper-v";
      _return.__isset.extra = true;
    }
  }
  _return.is_vmware_support = false;
  _return.__isset.role = _return.__isset.is_vmware_support = true;
  std::vector<quill::disk_info*> disks;
  for (auto& d : _return.disks) disks.push_back(&d);
  mark_writing_disks(disks);
}

void server_service_handler::enumerate_disks(std::set<quill::disk_info>& _return, const bool only_new_disk) {
  std::set<quill::disk_info> found;
  common_service_handler::enumerate_disks(found, only_new_disk);
  std::vector<quill::disk_info> copies(found.begin(), found.end());
  std::vector<quill::disk_info*> disks;
  for (auto& d : copies) disks.push_back(&d);
  mark_writing_disks(disks);
  for (auto& d : copies) _return.insert(std::move(d));
}

void server_service_handler::take_xray(std::string& _return) {
  tessel::windows::auto_lock g(xray_lock);
  const fs::path logs = platform::program_folder() / "logs";
  fs::remove(logs / "dism.log");
  if (tessel::windows::is_winpe()) {
    const fs::path dism = platform::windows_folder() / "Logs" / "DISM" / "dism.log";
    if (fs::exists(dism)) {
      fs::create_directories(logs);
      fs::copy_file(dism, logs / "dism.log", fs::copy_options::overwrite_existing);
    }
  }
  cloud::quill::export_event_logs(cloud::quill::xray_exports::all_export_files);
  _return = cloud::quill::xray_archive();
}

void server_service_handler::take_job_xray(std::string& _return, const std::string& job_id) {
  tessel::windows::auto_lock g(xray_lock);
  cloud::quill::export_event_logs(cloud::quill::xray_exports::event_logs);
  _return = cloud::quill::job_xray_archive(job_id);
}

void server_service_handler::start_winpe_shutdown() { tessel::windows::process::start(L"wpeutil shutdown"); }

bool server_service_handler::shutdown_winpe() {
  if (!tessel::windows::is_winpe()) return false;
  terminate();
  start_winpe_shutdown();
  return true;
}

void server_service_handler::get_sub_filefolders(std::vector<quill::filefolder>& _return, const std::string& parent) {
  list_sub_filefolders(_return, parent);
}

void server_service_handler::execute_curl(quill::curl_return& _return, const quill::curl_parameters& parameters) {
  common::http_client client;
  // The console's addresses reach web servers only, never this machine's
  // files or other protocols, and a redirect only to the same scheme, host
  // and port; the answer is kept up to what one reply can carry.
  client.set_web_only(true);
  client.set_same_origin_redirects(true);
  client.set_response_limit(static_cast<std::uint64_t>(cloud::quill::max_string_size));
  std::set<std::string> urls = parameters.urls;
  urls.insert(parameters.uri);
  for (const auto& url : urls) {
    long status = 0;
    std::string body, headers;
    CURLcode code = send_request(client, parameters, url, status, body, headers);
    _return.code = static_cast<std::int32_t>(status);
    _return.headers = std::move(headers);
    _return.data = std::move(body);
    // The body may carry tokens: only its length is logged. A request that
    // failed is logged as an error, with why (the answer says only code 0).
    const std::wstring shown = tessel::from_utf8(common::redact_url(url));
    if (code != CURLE_OK) {
      if (client.response_cut())
        trace_log(1, L"%s - the answer is longer than one reply may carry (%d bytes): dropped", shown.c_str(),
                  static_cast<int>(cloud::quill::max_string_size));
      else
        trace_log(1, L"%s - %d bytes ([%d]%S, %d)", shown.c_str(), static_cast<int>(_return.data.size()),
                  static_cast<int>(code), curl_easy_strerror(code), _return.code);
      continue;
    }
    trace_log(4, L"%s - %d bytes ([%d]%S, %d)", shown.c_str(), static_cast<int>(_return.data.size()),
              static_cast<int>(code), curl_easy_strerror(code), _return.code);
    break;
  }
}

bool server_service_handler::update_setup_iscsi_result(const std::string& id, const std::vector<std::string>& managemet,
                                                       const int32_t port, const quill::recovery_job_detail& state) {
  return call_management(id, managemet, port, "update_setup_iscsi_result",
                         [&](auto& console) {
                           console.update_recovery_job_state(id, state);
                           return true;
                         });
}

}  // namespace server
