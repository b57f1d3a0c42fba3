#include "tessel/windows/wnet_connection.hpp"

#include "platform/errors.hpp"
#include "platform/host/impersonation.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"

namespace tessel::windows {

namespace {
constexpr std::size_t enum_buffer_size = 16384;
constexpr std::size_t first_information_size = 48;
}  // namespace

std::shared_ptr<wnet_connection> wnet_connection::connect(std::wstring path, protected_data user,
                                                          protected_data password, bool auto_disconnect,
                                                          std::wstring local_name) {
  bool unc = path.size() > 3 && path.compare(0, 2, L"\\\\") == 0;
  std::wstring scheme = path.substr(0, 4);
  bool web = iequals(scheme, L"http");
  if (!unc && !web) return nullptr;

  std::shared_ptr<wnet_connection> c(new wnet_connection());
  c->auto_disconnect_ = auto_disconnect;
  c->remote_name_ = path;
  c->path_ = path;

  if (is_local_system()) {
    platform::logon_token token;
    if (platform::LogonUserW(L"NETWORK SERVICE", L"NT AUTHORITY", L"", platform::LOGON32_LOGON_NEW_CREDENTIALS,
                             platform::LOGON32_PROVIDER_WINNT50, token) == platform::ERROR_SUCCESS)
      c->impersonating_ = platform::ImpersonateLoggedOnUser(token) != 0;
  }

  platform::net_resource resource;
  resource.scope = platform::RESOURCE_GLOBALNET;
  resource.type = platform::RESOURCETYPE_DISK;
  resource.display_type = platform::RESOURCEDISPLAYTYPE_SHARE;
  resource.usage = platform::RESOURCEUSAGE_CONNECTABLE;
  resource.local_name = local_name;
  resource.remote_name = path;

  std::wstring provider = get_provider(path);
  platform::DWORD rc;
  if (provider == L"NFS Network") {
    resource.provider = provider;
    rc = platform::WNetAddConnection2W(resource, L"", L"", platform::CONNECT_TEMPORARY);
  } else {
    rc = platform::WNetAddConnection2W(resource, static_cast<std::wstring>(password), static_cast<std::wstring>(user),
                                       platform::CONNECT_TEMPORARY);
  }
  // A session under other credentials is not this connection: the share
  // would be used with an identity the caller did not give.
  c->connected_ = rc == platform::NO_ERROR;
  if (!c->connected_) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"WNetAddConnection2 Error: %d ", static_cast<int>(rc));
    return nullptr;
  }

  c->provider_ = provider;
  if (provider == L"Web Client Network") {
    platform::DWORD length = 0;
    if (platform::DavGetUNCFromHTTPPath(path, nullptr, &length) != platform::ERROR_INSUFFICIENT_BUFFER) return nullptr;
    std::wstring unc(length + 1, L'\0');
    length += 1;
    if (platform::DavGetUNCFromHTTPPath(path, unc.data(), &length) != platform::NO_ERROR) return nullptr;
    unc.resize(unc.find(L'\0'));
    c->remote_name_ = unc;
  }
  return c;
}

wnet_connection::~wnet_connection() {
  if (!auto_disconnect_) return;
  if (impersonating_) platform::RevertToSelf();
  if (connected_) platform::WNetCancelConnection2W(remote_name_, 0, 0);
}

std::wstring wnet_connection::get_provider(const std::wstring& path) {
  platform::net_resource query;
  query.scope = platform::RESOURCE_GLOBALNET;
  query.type = platform::RESOURCETYPE_ANY;
  query.remote_name = path;
  std::size_t size = first_information_size, needed = 0;
  platform::net_resource answer;
  platform::DWORD rc;
  while ((rc = platform::WNetGetResourceInformationW(query, size, answer, needed)) == platform::ERROR_MORE_DATA)
    size = needed;
  if (rc != platform::NO_ERROR) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to WNetGetResourceInformation(%s) : Error: %d", path,
                      static_cast<int>(rc));
    return {};
  }
  return answer.provider;
}

std::vector<std::wstring> wnet_connection::get_shares() {
  platform::net_resource resource;
  resource.scope = platform::RESOURCE_GLOBALNET;
  resource.type = platform::RESOURCETYPE_DISK;
  resource.remote_name = remote_name_;
  std::vector<std::wstring> names;
  enumerate(resource, names);
  std::size_t cut = remote_name_.size() + (!remote_name_.empty() && remote_name_.back() == L'\\' ? 0 : 1);
  for (auto& n : names) n = n.size() > cut ? n.substr(cut) : std::wstring();
  return names;
}

bool wnet_connection::enumerate(const platform::net_resource& resource, std::vector<std::wstring>& names) {
  platform::wnet_enum_handle handle;
  platform::DWORD rc = platform::WNetOpenEnumW(platform::RESOURCE_GLOBALNET, platform::RESOURCETYPE_ANY, 0, resource,
                                               handle);
  if (rc != platform::NO_ERROR) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"WnetOpenEnum failed with error %d ", static_cast<int>(rc));
    return false;
  }
  bool delivered = false;
  std::vector<platform::net_resource> entries;
  for (;;) {
    rc = platform::WNetEnumResourceW(handle, enum_buffer_size, entries);
    if (rc == platform::ERROR_NO_MORE_ITEMS) break;
    if (rc != platform::NO_ERROR) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"WNetEnumResource failed with error %d ", static_cast<int>(rc));
      break;
    }
    for (const auto& e : entries) {
      names.push_back(e.remote_name);
      if ((e.usage & platform::RESOURCEUSAGE_CONTAINER) && !enumerate(e, names))
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"EnumerateFunc returned FALSE");
    }
    delivered = true;
  }
  rc = platform::WNetCloseEnum(handle);
  if (rc != platform::NO_ERROR)
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"WNetCloseEnum failed with error %d ", static_cast<int>(rc));
  return delivered;
}

}  // namespace tessel::windows
