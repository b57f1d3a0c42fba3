// The network interface for shares and WebDAV folders (WNet and the WebDAV
// redirector's path transform). A table under the machine root
// ("network/wnet.table") holds the servers this machine can reach (name,
// provider and the one account each accepts), their resources, sessions that
// other logons opened, and the connections made.
#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace platform {

constexpr DWORD NO_ERROR = 0;
constexpr DWORD ERROR_BAD_PROVIDER = 1204;

constexpr DWORD RESOURCE_CONNECTED = 1;
constexpr DWORD RESOURCE_GLOBALNET = 2;
constexpr DWORD RESOURCETYPE_ANY = 0;
constexpr DWORD RESOURCETYPE_DISK = 1;
constexpr DWORD RESOURCEDISPLAYTYPE_SERVER = 2;
constexpr DWORD RESOURCEDISPLAYTYPE_SHARE = 3;
constexpr DWORD RESOURCEUSAGE_CONNECTABLE = 1;
constexpr DWORD RESOURCEUSAGE_CONTAINER = 2;
constexpr DWORD RESOURCEUSAGE_ALL = 0x13;
constexpr DWORD CONNECT_TEMPORARY = 4;

// A network resource description (NETRESOURCEW).
struct net_resource {
  DWORD scope = 0;
  DWORD type = 0;
  DWORD display_type = 0;
  DWORD usage = 0;
  std::wstring local_name;
  std::wstring remote_name;
  std::wstring comment;
  std::wstring provider;
};

// The bytes a description takes in an answer buffer: the fixed record (48
// bytes on 64-bit Windows) and its four strings in UTF-16 with their ends.
std::size_t net_resource_size(const net_resource& r);

// Connects to the remote name with the account (NO_ERROR); ERROR_BAD_NET_NAME
// for a server that is not in the table, ERROR_BAD_PROVIDER when the
// resource names another provider than the server's,
// ERROR_SESSION_CREDENTIAL_CONFLICT when a session to the server exists
// under another user, ERROR_LOGON_FAILURE for an unknown user and
// ERROR_INVALID_PASSWORD for a wrong password. A server without an account
// accepts any (and an empty) one. A server with an SMB endpoint decides the
// logon itself: ERROR_LOGON_FAILURE when it refuses the credentials (no
// anonymous retry), ERROR_BAD_NET_NAME for a share it lacks,
// ERROR_BAD_NETPATH when it does not answer. A WebDAV address is connected, and then
// known, by its UNC form (DavGetUNCFromHTTPPath).
DWORD WNetAddConnection2W(const net_resource& resource, const std::wstring& password, const std::wstring& user,
                          DWORD flags);
// Removes the connection made to the name; ERROR_NOT_CONNECTED when none.
DWORD WNetCancelConnection2W(const std::wstring& name, DWORD flags, BOOL force);
// The description of the remote name with its provider. ERROR_MORE_DATA
// with needed set when buffer_size is too small.
DWORD WNetGetResourceInformationW(const net_resource& resource, std::size_t buffer_size, net_resource& answer,
                                  std::size_t& needed);

struct wnet_enumeration;
using wnet_enum_handle = std::shared_ptr<wnet_enumeration>;
// Opens an enumeration of the resources directly below the resource (a
// server or a container); ERROR_BAD_NET_NAME when it is not in the table.
DWORD WNetOpenEnumW(DWORD scope, DWORD type, DWORD usage, const net_resource& resource, wnet_enum_handle& handle);
// The next entries that fit in buffer_size bytes: NO_ERROR with at least
// one, ERROR_NO_MORE_ITEMS at the end, ERROR_MORE_DATA when the next entry
// alone does not fit.
DWORD WNetEnumResourceW(const wnet_enum_handle& handle, std::size_t buffer_size, std::vector<net_resource>& entries);
DWORD WNetCloseEnum(wnet_enum_handle& handle);

// The UNC form of a WebDAV address: "http://host[:port]/path" gives
// "\\host[@SSL][@port]\DavWWWRoot\path" ("@SSL" for https, the port only
// when it is not the scheme's default). length is in characters with the
// terminating zero; without a buffer, or with one too short, the answer is
// ERROR_INSUFFICIENT_BUFFER with the length needed. ERROR_INVALID_PARAMETER
// for another scheme or no host.
DWORD DavGetUNCFromHTTPPath(const std::wstring& url, wchar_t* buffer, DWORD* length);

// The table's contents, set by whoever plays the network (tests, a lab set-up).
void wnet_add_server(const std::wstring& name, const std::wstring& provider, const std::wstring& user,
                     const std::wstring& password);
// A server reached over SMB at host:port (on loopback in tests): logons,
// share lists and files go to the real server, which keeps its own
// accounts.
void wnet_add_smb_server(const std::wstring& name, const std::string& host, int port);
// Maps an NFS export ("host:/export") to a local folder; the server itself
// is added with the provider "NFS Network".
void wnet_add_nfs_export(const std::wstring& exported, const std::filesystem::path& folder);
void wnet_add_resource(const std::wstring& remote_name, DWORD usage);
void wnet_add_session(const std::wstring& server, const std::wstring& user);
struct wnet_connection_record {
  std::wstring remote_name;
  std::wstring user;
  std::wstring provider;
  std::wstring local_name;
};
std::vector<wnet_connection_record> wnet_connections();

}  // namespace platform
