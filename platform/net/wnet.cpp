#include "platform/net/wnet.hpp"

#include <algorithm>
#include <cwctype>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/errors.hpp"
#include "platform/net/wnet_sessions.hpp"
#include "platform/process_env.hpp"
#include "platform/state_file.hpp"
#include "platform/utf.hpp"

namespace platform {

namespace fs = std::filesystem;

namespace {

// One line per record, fields separated by tabs and percent-escaped:
//   server <name> <provider> <user> <password> [<SMB host> <SMB port>]
//   export <host:/export> <local folder>
//   resource <remote name> <usage>
//   session <server> <user>
//   connection <remote name> <user> <provider> <local name> <server>
// A connection to a WebDAV address is known by its UNC form, as the
// redirector names it.
using record = std::vector<std::wstring>;

fs::path table_file() { return machine_root() / "network" / "wnet.table"; }
fs::path lock_file() { return machine_root() / "network" / "wnet.lock"; }

std::vector<record> read_table() {
  std::vector<record> out;
  std::ifstream in(table_file(), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    record r;
    std::size_t start = 0;
    for (;;) {
      std::size_t tab = line.find('\t', start);
      r.push_back(utf8_to_wide(percent_unescape(line.substr(start, tab == std::string::npos ? tab : tab - start))));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    out.push_back(std::move(r));
  }
  return out;
}

bool write_table(const std::vector<record>& table) {
  std::string text;
  for (const auto& r : table) {
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (i) text += '\t';
      text += percent_escape(wide_to_utf8(r[i]), "\t\r\n");
    }
    text += '\n';
  }
  replace_options options;
  options.permissions = 0600;  // it holds the servers' passwords
  return replace_file_contents(table_file(), text, options);
}

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return s;
}

bool same(const std::wstring& a, const std::wstring& b) { return lower(a) == lower(b); }

std::wstring without_trailing_backslash(std::wstring s) {
  while (s.size() > 2 && (s.back() == L'\\' || s.back() == L'/')) s.pop_back();
  return s;
}

// The server part of a path: "\\server" of a UNC path, "scheme://authority"
// of an address; empty for anything else.
std::wstring server_of(const std::wstring& path) {
  if (path.size() > 2 && path[0] == L'\\' && path[1] == L'\\') {
    std::size_t end = path.find(L'\\', 2);
    return path.substr(0, end);
  }
  std::size_t scheme = path.find(L"://");
  if (scheme == std::wstring::npos || scheme == 0) return {};
  std::size_t end = path.find(L'/', scheme + 3);
  return path.substr(0, end);
}

const record* find(const std::vector<record>& table, const wchar_t* kind, const std::wstring& name) {
  for (const auto& r : table)
    if (r.size() >= 2 && r[0] == kind && same(r[1], name)) return &r;
  return nullptr;
}

const record* server_record(const std::vector<record>& table, const std::wstring& path) {
  std::wstring server = server_of(path);
  return server.empty() ? nullptr : find(table, L"server", server);
}

DWORD usage_of(const std::vector<record>& table, const std::wstring& remote) {
  std::wstring name = without_trailing_backslash(remote);
  if (const record* r = find(table, L"resource", name); r && r->size() >= 3)
    return static_cast<DWORD>(std::wcstoul((*r)[2].c_str(), nullptr, 10));
  if (find(table, L"server", name)) return RESOURCEUSAGE_CONTAINER;
  return 0;
}

bool has_smb_endpoint(const record& server) { return server.size() >= 7 && !server[5].empty(); }

// The export holding an NFS-form UNC path ("\\host\export[/folder]") and
// the rest below it.
const record* export_of(const std::vector<record>& table, const std::wstring& unc, std::wstring& rest) {
  if (unc.size() < 3 || unc[0] != L'\\' || unc[1] != L'\\') return nullptr;
  std::size_t cut = unc.find(L'\\', 2);
  if (cut == std::wstring::npos) return nullptr;
  std::wstring host = unc.substr(2, cut - 2);
  std::wstring path = unc.substr(cut + 1);
  std::replace(path.begin(), path.end(), L'\\', L'/');
  for (const auto& r : table) {
    if (r.size() < 3 || r[0] != L"export") continue;
    std::size_t colon = r[1].find(L":/");
    if (colon == std::wstring::npos || !same(r[1].substr(0, colon), host)) continue;
    std::wstring exported = r[1].substr(colon + 2);
    while (!exported.empty() && exported.back() == L'/') exported.pop_back();
    if (path.compare(0, exported.size(), exported) != 0) continue;
    if (path.size() > exported.size() && path[exported.size()] != L'/') continue;
    rest = path.substr(exported.size());
    while (!rest.empty() && rest.front() == L'/') rest.erase(0, 1);
    return &r;
  }
  return nullptr;
}

bool known_resource(const std::vector<record>& table, const std::wstring& remote) {
  std::wstring name = without_trailing_backslash(remote);
  if (find(table, L"server", name) || find(table, L"resource", name)) return true;
  const record* s = server_record(table, name);
  if (!s) return false;
  // Below a WebDAV server every path may be asked for; an SMB server with
  // an endpoint answers for its own shares; an export for its folders.
  std::wstring rest;
  return name.find(L"://") != std::wstring::npos || has_smb_endpoint(*s) || export_of(table, name, rest);
}

// This process's live SMB connections: the credentials stay in memory, as
// a logon session keeps them, never in the table.
struct session {
  wnet_detail::smb_credentials credentials;
  int count = 0;
};
std::mutex sessions_lock;
std::map<std::wstring, session>& sessions() {
  static std::map<std::wstring, session> s;
  return s;
}

}  // namespace

struct wnet_enumeration {
  std::vector<net_resource> entries;
  std::size_t next = 0;
};

std::size_t net_resource_size(const net_resource& r) {
  return 48 + 2 * (r.local_name.size() + r.remote_name.size() + r.comment.size() + r.provider.size() + 4);
}

DWORD WNetAddConnection2W(const net_resource& resource, const std::wstring& password, const std::wstring& user,
                          DWORD /*flags*/) {
  state_lock hold(lock_file());
  auto table = read_table();
  const record* server = server_record(table, resource.remote_name);
  if (!server || server->size() < 5 || !known_resource(table, resource.remote_name)) return ERROR_BAD_NET_NAME;
  if (!resource.provider.empty() && resource.provider != (*server)[2]) return ERROR_BAD_PROVIDER;
  const std::wstring& server_name = (*server)[1];
  for (const auto& r : table) {
    bool other_session = r.size() >= 3 && r[0] == L"session" && same(r[1], server_name) && !same(r[2], user);
    bool other_connection = r.size() >= 6 && r[0] == L"connection" && same(r[5], server_name) && !same(r[2], user);
    if (other_session || other_connection) return ERROR_SESSION_CREDENTIAL_CONFLICT;
  }
  const std::wstring& account = (*server)[3];
  if (has_smb_endpoint(*server)) {
    wnet_detail::smb_endpoint endpoint{wide_to_utf8((*server)[5]),
                                       static_cast<int>(std::wcstol((*server)[6].c_str(), nullptr, 10))};
    std::wstring ignored;
    std::vector<std::wstring> rest;
    wnet_detail::split_unc(resource.remote_name, ignored, rest);
    std::vector<std::string> share_path;
    for (const auto& p : rest) share_path.push_back(wide_to_utf8(p));
    auto credentials = wnet_detail::make_credentials(user, password);
    DWORD rc = wnet_detail::smb_logon(endpoint, credentials, share_path);
    if (rc != NO_ERROR) return rc;
    wnet_detail::add_session(server_name, credentials);
  } else if (!account.empty()) {
    if (!same(account, user)) return ERROR_LOGON_FAILURE;
    if ((*server)[4] != password) return ERROR_INVALID_PASSWORD;
  }
  std::wstring name = resource.remote_name;
  if (name.find(L"://") != std::wstring::npos) {
    DWORD length = 0;
    if (DavGetUNCFromHTTPPath(name, nullptr, &length) != ERROR_INSUFFICIENT_BUFFER) return ERROR_BAD_NET_NAME;
    std::wstring unc(length, L'\0');
    if (DavGetUNCFromHTTPPath(name, unc.data(), &length) != NO_ERROR) return ERROR_BAD_NET_NAME;
    unc.resize(length - 1);
    name = unc;
  }
  table.push_back({L"connection", name, user, (*server)[2], resource.local_name, server_name});
  return write_table(table) ? NO_ERROR : ERROR_WRITE_FAULT;
}

DWORD WNetCancelConnection2W(const std::wstring& name, DWORD /*flags*/, BOOL /*force*/) {
  state_lock hold(lock_file());
  auto table = read_table();
  auto it = std::find_if(table.begin(), table.end(), [&](const record& r) {
    return r.size() >= 2 && r[0] == L"connection" && (same(r[1], name) || (r.size() >= 5 && same(r[4], name)));
  });
  if (it == table.end()) return ERROR_NOT_CONNECTED;
  if (const record* server = it->size() >= 6 ? find(table, L"server", (*it)[5]) : nullptr;
      server && has_smb_endpoint(*server))
    wnet_detail::drop_session((*server)[1]);
  table.erase(it);
  return write_table(table) ? NO_ERROR : ERROR_WRITE_FAULT;
}

DWORD WNetGetResourceInformationW(const net_resource& resource, std::size_t buffer_size, net_resource& answer,
                                  std::size_t& needed) {
  auto table = read_table();
  const record* server = server_record(table, resource.remote_name);
  if (!server || server->size() < 3 || !known_resource(table, resource.remote_name)) return ERROR_BAD_NET_NAME;
  net_resource r;
  r.scope = RESOURCE_GLOBALNET;
  r.type = RESOURCETYPE_DISK;
  bool is_server = same(without_trailing_backslash(resource.remote_name), (*server)[1]);
  r.display_type = is_server ? RESOURCEDISPLAYTYPE_SERVER : RESOURCEDISPLAYTYPE_SHARE;
  r.usage = usage_of(table, resource.remote_name);
  r.remote_name = resource.remote_name;
  r.provider = (*server)[2];
  needed = net_resource_size(r);
  if (buffer_size < needed) return ERROR_MORE_DATA;
  answer = r;
  return NO_ERROR;
}

DWORD WNetOpenEnumW(DWORD /*scope*/, DWORD /*type*/, DWORD /*usage*/, const net_resource& resource,
                    wnet_enum_handle& handle) {
  auto table = read_table();
  std::wstring parent = without_trailing_backslash(resource.remote_name);
  const record* server = server_record(table, parent);
  if (!server || !known_resource(table, parent)) return ERROR_BAD_NET_NAME;
  auto e = std::make_shared<wnet_enumeration>();
  if (has_smb_endpoint(*server) && same(parent, (*server)[1])) {
    // The server's own list of disk shares, asked with the live session.
    wnet_detail::smb_credentials credentials;
    if (!wnet_detail::live_session((*server)[1], credentials)) return ERROR_NOT_CONNECTED;
    wnet_detail::smb_endpoint endpoint{wide_to_utf8((*server)[5]),
                                       static_cast<int>(std::wcstol((*server)[6].c_str(), nullptr, 10))};
    std::vector<std::string> shares;
    if (DWORD rc = wnet_detail::smb_disk_shares(endpoint, credentials, shares); rc != NO_ERROR) return rc;
    for (const auto& share : shares) {
      net_resource n;
      n.scope = RESOURCE_GLOBALNET;
      n.type = RESOURCETYPE_DISK;
      n.display_type = RESOURCEDISPLAYTYPE_SHARE;
      n.usage = RESOURCEUSAGE_CONNECTABLE;
      n.remote_name = (*server)[1] + L"\\" + utf8_to_wide(share);
      n.provider = (*server)[2];
      e->entries.push_back(std::move(n));
    }
    handle = e;
    return NO_ERROR;
  }
  std::wstring prefix = lower(parent) + L"\\";
  for (const auto& r : table) {
    if (r.size() < 3 || r[0] != L"resource") continue;
    std::wstring name = lower(r[1]);
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.find(L'\\', prefix.size()) != std::wstring::npos) continue;
    net_resource n;
    n.scope = RESOURCE_GLOBALNET;
    n.type = RESOURCETYPE_DISK;
    n.display_type = RESOURCEDISPLAYTYPE_SHARE;
    n.usage = static_cast<DWORD>(std::wcstoul(r[2].c_str(), nullptr, 10));
    n.remote_name = r[1];
    n.provider = (*server)[2];
    e->entries.push_back(std::move(n));
  }
  handle = e;
  return NO_ERROR;
}

DWORD WNetEnumResourceW(const wnet_enum_handle& handle, std::size_t buffer_size, std::vector<net_resource>& entries) {
  entries.clear();
  if (!handle) return ERROR_INVALID_HANDLE;
  if (handle->next >= handle->entries.size()) return ERROR_NO_MORE_ITEMS;
  std::size_t used = 0;
  while (handle->next < handle->entries.size()) {
    std::size_t size = net_resource_size(handle->entries[handle->next]);
    if (used + size > buffer_size) break;
    used += size;
    entries.push_back(handle->entries[handle->next++]);
  }
  return entries.empty() ? ERROR_MORE_DATA : NO_ERROR;
}

DWORD WNetCloseEnum(wnet_enum_handle& handle) {
  if (!handle) return ERROR_INVALID_HANDLE;
  handle.reset();
  return NO_ERROR;
}

DWORD DavGetUNCFromHTTPPath(const std::wstring& url, wchar_t* buffer, DWORD* length) {
  if (!length) return ERROR_INVALID_PARAMETER;
  std::size_t scheme_end = url.find(L"://");
  if (scheme_end == std::wstring::npos) return ERROR_INVALID_PARAMETER;
  std::wstring scheme = lower(url.substr(0, scheme_end));
  bool ssl = scheme == L"https";
  if (!ssl && scheme != L"http") return ERROR_INVALID_PARAMETER;
  std::size_t host_start = scheme_end + 3;
  std::size_t path_start = url.find(L'/', host_start);
  std::wstring authority = url.substr(host_start, path_start == std::wstring::npos ? std::wstring::npos
                                                                                   : path_start - host_start);
  std::wstring host = authority, port;
  if (std::size_t colon = authority.rfind(L':'); colon != std::wstring::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; }))
      return ERROR_INVALID_PARAMETER;
    if (port == (ssl ? L"443" : L"80")) port.clear();
  }
  if (host.empty() || host.find_first_of(L"\\@") != std::wstring::npos) return ERROR_INVALID_PARAMETER;
  std::wstring unc = L"\\\\" + host + (ssl ? L"@SSL" : L"") + (port.empty() ? L"" : L"@" + port) + L"\\DavWWWRoot";
  if (path_start != std::wstring::npos) {
    std::wstring path = url.substr(path_start);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    if (path != L"\\") unc += path;
  }
  DWORD need = static_cast<DWORD>(unc.size() + 1);
  if (!buffer || *length < need) {
    *length = need;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  std::copy(unc.begin(), unc.end(), buffer);
  buffer[unc.size()] = L'\0';
  *length = need;
  return NO_ERROR;
}

void wnet_add_server(const std::wstring& name, const std::wstring& provider, const std::wstring& user,
                     const std::wstring& password) {
  state_lock hold(lock_file());
  auto table = read_table();
  table.push_back({L"server", without_trailing_backslash(name), provider, user, password});
  write_table(table);
}

void wnet_add_smb_server(const std::wstring& name, const std::string& host, int port) {
  state_lock hold(lock_file());
  auto table = read_table();
  table.push_back({L"server", without_trailing_backslash(name), L"Microsoft Windows Network", L"", L"",
                   utf8_to_wide(host), std::to_wstring(port)});
  write_table(table);
}

void wnet_add_nfs_export(const std::wstring& exported, const std::filesystem::path& folder) {
  state_lock hold(lock_file());
  auto table = read_table();
  table.push_back({L"export", exported, utf8_to_wide(folder.string())});
  write_table(table);
}

void wnet_add_resource(const std::wstring& remote_name, DWORD usage) {
  state_lock hold(lock_file());
  auto table = read_table();
  table.push_back({L"resource", without_trailing_backslash(remote_name), std::to_wstring(usage)});
  write_table(table);
}

void wnet_add_session(const std::wstring& server, const std::wstring& user) {
  state_lock hold(lock_file());
  auto table = read_table();
  table.push_back({L"session", without_trailing_backslash(server), user});
  write_table(table);
}

std::vector<wnet_connection_record> wnet_connections() {
  std::vector<wnet_connection_record> out;
  for (const auto& r : read_table())
    if (r.size() >= 5 && r[0] == L"connection") out.push_back({r[1], r[2], r[3], r[4]});
  return out;
}

namespace wnet_detail {

bool split_unc(const std::wstring& unc, std::wstring& server, std::vector<std::wstring>& rest) {
  rest.clear();
  server = server_of(unc);
  if (server.empty() || unc.compare(0, 2, L"\\\\") != 0) return false;
  std::wstring tail = unc.substr(server.size());
  std::size_t start = 0;
  while (start <= tail.size()) {
    std::size_t end = tail.find_first_of(L"\\/", start);
    std::wstring part = tail.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (!part.empty()) rest.push_back(part);
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return true;
}

bool smb_server(const std::wstring& unc, std::wstring& server_name, smb_endpoint& endpoint) {
  auto table = read_table();
  const record* server = server_record(table, unc);
  if (!server || !has_smb_endpoint(*server)) return false;
  server_name = (*server)[1];
  endpoint.host = wide_to_utf8((*server)[5]);
  endpoint.port = static_cast<int>(std::wcstol((*server)[6].c_str(), nullptr, 10));
  return true;
}

bool live_session(const std::wstring& server_name, smb_credentials& credentials) {
  std::lock_guard<std::mutex> g(sessions_lock);
  auto it = sessions().find(lower(server_name));
  if (it == sessions().end() || it->second.count <= 0) return false;
  credentials = it->second.credentials;
  return true;
}

void add_session(const std::wstring& server_name, const smb_credentials& credentials) {
  std::lock_guard<std::mutex> g(sessions_lock);
  auto& s = sessions()[lower(server_name)];
  s.credentials = credentials;
  ++s.count;
}

void drop_session(const std::wstring& server_name) {
  std::lock_guard<std::mutex> g(sessions_lock);
  auto it = sessions().find(lower(server_name));
  if (it != sessions().end() && --it->second.count <= 0) sessions().erase(it);
}

bool nfs_export(const std::wstring& unc, std::string& folder, std::string& rest) {
  auto table = read_table();
  std::wstring below;
  const record* e = export_of(table, unc, below);
  if (!e) return false;
  folder = wide_to_utf8((*e)[2]);
  rest = wide_to_utf8(below);
  return true;
}

}  // namespace wnet_detail

}  // namespace platform
