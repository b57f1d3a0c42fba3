// The choice of the repository connection from a job's settings.
#include "common/webdav/webdav.hpp"
#include "server/image_store/repository/connection_op.hpp"
#include "server/image_store/repository/remote_connection_op.hpp"
#include "server/image_store/repository/thrift_connection_op.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"

namespace server {

namespace {

// The host of an https:// address: up to the first ":" or "/".
std::string https_host(const std::string& url) {
  std::string rest = url.substr(8);
  // With neither ":" nor "/" left, find_first_of answers npos and the whole rest is the host; the
  // example above ends as "store".
  return rest.substr(0, rest.find_first_of(":/"));
}

}  // namespace

std::shared_ptr<connection_op> connection_op::get(image_operation_service_handler* handler,
                                                  const cloud::quill::connection& settings, std::int32_t pool_size) {
  tessel::plain_trace_scope trace(L"connection_op::get");
  using cloud::quill::folder_type;
  switch (settings.type) {
    case folder_type::LOCAL_FOLDER:
      return get_handler_op(handler);
    case folder_type::WEBDAV:
    case folder_type::WEBDAV_EX:
      break;
    default:
      return {};
  }
  // Both WebDAV types read the remote part of the settings here, while get_local_op reads the
  // local part of a WEBDAV_EX connection.
  const auto& remote = settings.detail.remote;
  const std::string& url = remote.path;
  const std::wstring folder = tessel::windows::get_module_folder();
  const bool https = url.compare(0, 8, "https://") == 0;
  if (auto intake = thrift_connection_op::create(https ? https_host(url) : url, true, folder))
    return std::make_shared<intake_connection_op>(settings, intake, pool_size);
  // Such an address can only name an intake, so once that attempt has failed there is no WebDAV
  // server to try.
  if (!https) return {};
  auto dav = common::webdav::connect(url, remote.username, remote.password, remote.port, remote.proxy_host,
                                     remote.proxy_port, remote.proxy_username, remote.proxy_password, remote.timeout);
  if (!dav) return {};
  return std::make_shared<webdav_connection_op>(settings, dav, pool_size);
}

}  // namespace server
