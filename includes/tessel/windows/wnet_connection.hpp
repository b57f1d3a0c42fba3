// A connection of this program to a network share or a WebDAV folder, made
// with a user name and a password; lists the shares below a server and can
// undo the connection when it goes.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/net/wnet.hpp"
#include "tessel/windows/protected_data.hpp"

namespace tessel::windows {

class wnet_connection {
 public:
  // Accepts "\\server..." (more than 3 characters) and "http(s)://..." (any
  // letter case); null for other paths and for a connection refused,
  // including one refused because a session to the server exists under
  // other credentials.
  static std::shared_ptr<wnet_connection> connect(std::wstring path, protected_data user, protected_data password,
                                                  bool auto_disconnect, std::wstring local_name);
  virtual ~wnet_connection();
  wnet_connection(const wnet_connection&) = delete;
  wnet_connection& operator=(const wnet_connection&) = delete;

  // The names of the resources below the connection, relative to it.
  std::vector<std::wstring> get_shares();
  // Appends the remote names below the resource, containers followed by
  // their contents; true when this level delivered entries.
  bool enumerate(const platform::net_resource& resource, std::vector<std::wstring>& names);
  // The name of the provider that serves the path; empty when none does.
  static std::wstring get_provider(const std::wstring& path);

  const std::wstring& remote_name() const { return remote_name_; }
  const std::wstring& path() const { return path_; }
  const std::wstring& provider() const { return provider_; }
  bool connected() const { return connected_; }
  bool impersonating() const { return impersonating_; }

 private:
  wnet_connection() = default;

  bool connected_ = false;
  bool impersonating_ = false;
  bool auto_disconnect_ = false;
  std::wstring remote_name_;
  std::wstring path_;
  std::wstring provider_;
};

}  // namespace tessel::windows
