#include "platform/com/com_base.hpp"

#include <mutex>
#include <vector>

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
