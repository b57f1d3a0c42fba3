#include "platform/host/impersonation.hpp"

#include "platform/errors.hpp"

namespace platform {

namespace {
thread_local std::wstring impersonated;
}

DWORD LogonUserW(const std::wstring& user, const std::wstring& domain, const std::wstring& password, DWORD logon_type,
                 DWORD provider, logon_token& token) {
  token = {};
  if (user != L"NETWORK SERVICE" || domain != L"NT AUTHORITY" || !password.empty() ||
      logon_type != LOGON32_LOGON_NEW_CREDENTIALS || provider != LOGON32_PROVIDER_WINNT50)
    return ERROR_LOGON_FAILURE;
  token.account = domain + L"\\" + user;
  return ERROR_SUCCESS;
}

BOOL ImpersonateLoggedOnUser(const logon_token& token) {
  if (token.account.empty()) return 0;
  impersonated = token.account;
  return 1;
}

BOOL RevertToSelf() {
  impersonated.clear();
  return 1;
}

std::wstring impersonated_account() { return impersonated; }

}  // namespace platform
