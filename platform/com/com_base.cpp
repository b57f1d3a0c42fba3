#include "platform/com/com_base.hpp"

#include <mutex>
#include <vector>

#include "platform/utf.hpp"
#include "platform/wmi/repository.hpp"
#include "platform/wmi/wbem.hpp"

namespace platform {

namespace {

struct apartment {
  int count = 0;
  DWORD model = 0;
};
thread_local apartment this_apartment;

struct class_entry {
  CLSID clsid;
  class_factory factory;
};

std::mutex classes_lock;
std::vector<class_entry>& classes() {
  // The classes "installed" on this machine, before any registered at run time.
  static std::vector<class_entry> table = {
      {CLSID_WbemLocator, wmi::create_locator},
      {CLSID_WbemObjectTextSrc, wmi::create_text_source},
  };
  return table;
}

template <class S>
void append_hex(S& out, std::uint64_t value, int digits) {
  static const char hex[] = "0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i) out.push_back(static_cast<typename S::value_type>(hex[(value >> (4 * i)) & 0xF]));
}

}  // namespace

std::wstring guid_text(const GUID& g) {
  std::wstring s = L"{";
  append_hex(s, g.Data1, 8);
  s += L'-';
  append_hex(s, g.Data2, 4);
  s += L'-';
  append_hex(s, g.Data3, 4);
  s += L'-';
  for (int i = 0; i < 8; ++i) {
    if (i == 2) s += L'-';
    append_hex(s, g.Data4[i], 2);
  }
  return s + L"}";
}

HRESULT CoInitializeEx(void*, DWORD model) {
  apartment& a = this_apartment;
  if (a.count == 0) {
    a.model = model;
    a.count = 1;
    return S_OK;
  }
  if (a.model != model) return RPC_E_CHANGED_MODE;
  ++a.count;
  return S_FALSE;
}

void CoUninitialize() {
  apartment& a = this_apartment;
  if (a.count > 0) --a.count;
}

bool com_initialized() { return this_apartment.count > 0; }

void register_com_class(REFCLSID clsid, class_factory factory) {
  std::lock_guard g(classes_lock);
  auto& t = classes();
  for (auto it = t.begin(); it != t.end(); ++it) {
    if (it->clsid == clsid) {
      t.erase(it);
      break;
    }
  }
  if (factory) t.push_back({clsid, std::move(factory)});
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!com_initialized()) return CO_E_NOTINITIALIZED;
  if (outer) return CLASS_E_NOAGGREGATION;
  class_factory factory;
  {
    std::lock_guard g(classes_lock);
    for (const auto& e : classes())
      if (e.clsid == clsid) factory = e.factory;
  }
  if (!factory) return REGDB_E_CLASSNOTREG;
  return factory(riid, object);
}

namespace {
call_record<remote_activation>& activations() {
  static call_record<remote_activation> all;
  return all;
}
std::wstring text_of(const WCHAR* text, ULONG length) {
  return text ? utf16_to_wide(std::u16string(text, length)) : std::wstring();
}
}  // namespace

account_seen account_of(const COAUTHIDENTITY* identity) {
  account_seen seen;
  if (!identity) return seen;
  seen.user = text_of(identity->User, identity->UserLength);
  seen.domain = text_of(identity->Domain, identity->DomainLength);
  seen.password_given = identity->Password && identity->PasswordLength > 0;
  return seen;
}

HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown* outer, DWORD context, COSERVERINFO* server, DWORD count,
                           MULTI_QI* results) {
  if (count == 0 || !results) return E_INVALIDARG;
  for (DWORD i = 0; i < count; ++i) {
    results[i].pItf = nullptr;
    results[i].hr = E_NOINTERFACE;
  }
  remote_activation record;
  record.context = context;
  if (server) {
    record.server = server->pwszName ? server->pwszName : L"";
    if (const COAUTHINFO* a = server->pAuthInfo) {
      record.auth_info = true;
      record.authn_service = a->dwAuthnSvc;
      record.authz_service = a->dwAuthzSvc;
      record.principal = a->pwszServerPrincName ? a->pwszServerPrincName : L"";
      record.authn_level = a->dwAuthnLevel;
      record.imp_level = a->dwImpersonationLevel;
      record.capabilities = a->dwCapabilities;
      static_cast<account_seen&>(record) = account_of(a->pAuthIdentityData);
    }
  }
  HRESULT hr = S_OK;
  if (server && server->pwszName && !wmi::repository::is_local_host(server->pwszName)) {
    // No host but this one is reached: nothing here speaks DCOM.
    hr = RPC_S_SERVER_UNAVAILABLE_HRESULT;
    for (DWORD i = 0; i < count; ++i) results[i].hr = hr;
  } else {
    IUnknown* object = nullptr;
    hr = CoCreateInstance(clsid, outer, context, IID_IUnknown, reinterpret_cast<void**>(&object));
    if (SUCCEEDED(hr)) {
      DWORD answered = 0;
      for (DWORD i = 0; i < count; ++i) {
        results[i].hr = results[i].pIID ? object->QueryInterface(*results[i].pIID, reinterpret_cast<void**>(&results[i].pItf))
                                        : E_INVALIDARG;
        if (SUCCEEDED(results[i].hr)) ++answered;
      }
      object->Release();
      if (answered == 0) hr = E_NOINTERFACE;
      else if (answered < count) hr = CO_S_NOTALLINTERFACES;
    } else {
      for (DWORD i = 0; i < count; ++i) results[i].hr = hr;
    }
  }
  record.result = hr;
  if (server) activations().add(record);
  return hr;
}

std::vector<remote_activation> remote_activations() { return activations().all(); }

void clear_remote_activations() { activations().clear(); }

HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authn_service, DWORD authz_service, const wchar_t* principal,
                          DWORD authn_level, DWORD imp_level, const void* auth_info, DWORD capabilities) {
  if (!proxy) return E_INVALIDARG;
  IClientSecurity* security = nullptr;
  HRESULT hr = proxy->QueryInterface(IID_IClientSecurity, reinterpret_cast<void**>(&security));
  if (FAILED(hr) || !security) return E_NOINTERFACE;
  hr = security->SetBlanket(proxy, authn_service, authz_service, principal, authn_level, imp_level, auth_info,
                            capabilities);
  security->Release();
  return hr;
}

_com_error::_com_error(HRESULT hr) : hr_(hr), text_("COM error 0x") {
  append_hex(text_, static_cast<std::uint32_t>(hr), 8);
}

}  // namespace platform
