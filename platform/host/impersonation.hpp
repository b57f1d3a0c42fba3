// Logons and thread impersonation (LogonUserW, ImpersonateLoggedOnUser,
// RevertToSelf). The only logon granted is the network-service logon with
// new credentials, the one the system asks for before it reaches network
// shares; impersonation is a record of the calling thread.
#pragma once
#include <string>

#include "platform/types.hpp"

namespace platform {

constexpr DWORD LOGON32_LOGON_NEW_CREDENTIALS = 9;
constexpr DWORD LOGON32_PROVIDER_WINNT50 = 3;

// A logon token: the account it stands for ("DOMAIN\user"); empty when unset.
struct logon_token {
  std::wstring account;
};

// ERROR_SUCCESS and the token for "NETWORK SERVICE" of "NT AUTHORITY" with
// new credentials; ERROR_LOGON_FAILURE for anything else.
DWORD LogonUserW(const std::wstring& user, const std::wstring& domain, const std::wstring& password, DWORD logon_type,
                 DWORD provider, logon_token& token);
// The calling thread acts as the token's account until it reverts.
BOOL ImpersonateLoggedOnUser(const logon_token& token);
BOOL RevertToSelf();
// The account the calling thread impersonates; empty when it acts as itself.
std::wstring impersonated_account();

}  // namespace platform
