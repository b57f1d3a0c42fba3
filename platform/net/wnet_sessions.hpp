// What the network table (wnet.cpp) and the share file access
// (share_files.cpp) share inside the platform layer: a server's SMB
// endpoint, the credentials of this process's live SMB connections (kept in
// memory only, as a logon session holds them), the export table, and the
// SMB calls the connection code makes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace platform::wnet_detail {

struct smb_endpoint {
  std::string host;
  int port = 445;
};

// "domain\user" splits into workgroup and user; "user@realm" stays whole.
struct smb_credentials {
  std::string workgroup;
  std::string user;
  std::string password;
};
smb_credentials make_credentials(const std::wstring& user, const std::wstring& password);

// The server part of a UNC path ("\\server") and the rest after it, split
// at '\' and '/' (empty components dropped).
bool split_unc(const std::wstring& unc, std::wstring& server, std::vector<std::wstring>& rest);

// The SMB endpoint of the server of a UNC path; false when the server is
// not in the table or has none.
bool smb_server(const std::wstring& unc, std::wstring& server_name, smb_endpoint& endpoint);
// The credentials of this process's live connection to the server.
bool live_session(const std::wstring& server_name, smb_credentials& credentials);
void add_session(const std::wstring& server_name, const smb_credentials& credentials);
void drop_session(const std::wstring& server_name);
// The local folder an export maps a UNC path of the NFS form
// ("\\host\export[/folder]") to, and the rest below the export ('/'
// separated); false when no export holds it.
bool nfs_export(const std::wstring& unc, std::string& folder, std::string& rest);

// Logs on to the server and opens the share path (server only when
// share_path is empty): NO_ERROR, ERROR_LOGON_FAILURE for refused
// credentials, ERROR_BAD_NET_NAME for a share or folder the server lacks,
// ERROR_BAD_NETPATH when the server does not answer.
DWORD smb_logon(const smb_endpoint& endpoint, const smb_credentials& credentials,
                const std::vector<std::string>& share_path);
// The names of the server's disk shares.
DWORD smb_disk_shares(const smb_endpoint& endpoint, const smb_credentials& credentials,
                      std::vector<std::string>& shares);

}  // namespace platform::wnet_detail
