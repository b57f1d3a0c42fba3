// A small COM: interface identities, reference-counted interfaces, the
// per-thread apartment (CoInitializeEx / CoUninitialize), the class table
// behind CoCreateInstance, the proxy blanket, and the error the COM support
// classes raise. Objects live in this process only; there is no marshalling.
#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.hpp"
#include "platform/types.hpp"

namespace platform {

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in upper case.
std::wstring guid_text(const GUID& g);

// COM results beyond the general ones of errors.hpp.
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005);
constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000A);
constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000B);
constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008);
constexpr HRESULT DISP_E_ARRAYISLOCKED = static_cast<HRESULT>(0x8002000D);

// Apartment models.
enum : DWORD {
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
};
// Class contexts.
enum : DWORD {
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_REMOTE_SERVER = 0x10,
  CLSCTX_ALL = 0x17,
};

class IUnknown {
 public:
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};
using IDispatch = IUnknown;

constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_IClientSecurity = {0x0000013D, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Implements reference counting for an object; the object is deleted when
// the last reference goes. Derived classes answer QueryInterface.
template <class... Interfaces>
class com_object : public Interfaces... {
 public:
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }

 protected:
  virtual ~com_object() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// An owning interface pointer (AddRef on copy, Release on destruction).
template <class T>
class com_ptr {
 public:
  com_ptr() = default;
  com_ptr(std::nullptr_t) {}
  // Takes over one reference that the caller holds.
  static com_ptr adopt(T* p) {
    com_ptr c;
    c.p_ = p;
    return c;
  }
  // Adds a reference of its own.
  explicit com_ptr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  com_ptr(const com_ptr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  com_ptr(com_ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  com_ptr(const com_ptr<U>& o) : p_(o.get()) {
    if (p_) p_->AddRef();
  }
  ~com_ptr() { reset(); }
  com_ptr& operator=(com_ptr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Releases the held pointer and gives its slot to an out-parameter.
  T** put() {
    reset();
    return &p_;
  }
  // Hands the reference to the caller.
  T* detach() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

// The calling thread's apartment: S_OK for the first initialisation, S_FALSE
// for a further one of the same model, RPC_E_CHANGED_MODE for another model.
HRESULT CoInitializeEx(void* reserved, DWORD model);
void CoUninitialize();
// Whether COM is initialised on the calling thread.
bool com_initialized();

// The class table. A factory creates an object and answers the interface.
using class_factory = std::function<HRESULT(REFIID riid, void** object)>;
// Registers (or, with an empty factory, removes) a class for this process.
void register_com_class(REFCLSID clsid, class_factory factory);
// CO_E_NOTINITIALIZED on a thread without COM, CLASS_E_NOAGGREGATION with
// an outer object, REGDB_E_CLASSNOTREG for an unknown class.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object);

// Proxy security. Objects that stand for a remote connection answer
// IID_IClientSecurity; CoSetProxyBlanket hands the settings to them.
constexpr DWORD RPC_C_AUTHN_DEFAULT = 0xFFFFFFFF;
constexpr DWORD RPC_C_AUTHZ_NONE = 0;
constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
constexpr DWORD EOAC_NONE = 0;
constexpr DWORD SEC_WINNT_AUTH_IDENTITY_UNICODE = 2;
inline const wchar_t* const COLE_DEFAULT_PRINCIPAL = reinterpret_cast<const wchar_t*>(static_cast<std::intptr_t>(-1));

struct SEC_WINNT_AUTH_IDENTITY_W {
  const WCHAR* User;
  ULONG UserLength;
  const WCHAR* Domain;
  ULONG DomainLength;
  const WCHAR* Password;
  ULONG PasswordLength;
  ULONG Flags;
};

using COAUTHIDENTITY = SEC_WINNT_AUTH_IDENTITY_W;

struct COAUTHINFO {
  DWORD dwAuthnSvc;
  DWORD dwAuthzSvc;
  const wchar_t* pwszServerPrincName;
  DWORD dwAuthnLevel;
  DWORD dwImpersonationLevel;
  COAUTHIDENTITY* pAuthIdentityData;
  DWORD dwCapabilities;
};

struct COSERVERINFO {
  DWORD dwReserved1;
  const wchar_t* pwszName;
  COAUTHINFO* pAuthInfo;
  DWORD dwReserved2;
};

struct MULTI_QI {
  const IID* pIID;
  IUnknown* pItf;
  HRESULT hr;
};

// Some, not all, of the interfaces asked of an activation were answered.
constexpr HRESULT CO_S_NOTALLINTERFACES = static_cast<HRESULT>(0x00080012);
// The result of an activation on a host this machine cannot reach.
constexpr HRESULT RPC_S_SERVER_UNAVAILABLE_HRESULT = static_cast<HRESULT>(0x800706BA);

// Activation on a named host. A null server information, or a name of this
// machine (".", "localhost", a loopback address or its own computer name),
// is served from the class table as CoCreateInstance does, each MULTI_QI
// answered in turn; any other host is out of reach here: the call and each
// MULTI_QI answer RPC_S_SERVER_UNAVAILABLE_HRESULT. Every call is recorded
// (remote_activations) with what it handed over.
HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown* outer, DWORD context, COSERVERINFO* server, DWORD count,
                           MULTI_QI* results);

// The account an identity handed to COM names, as tests read it back
// (the password only as whether one was given).
struct account_seen {
  std::wstring user, domain;
  bool password_given = false;
};
account_seen account_of(const COAUTHIDENTITY* identity);

// What calls of one kind handed over, in their order (tests).
template <class T>
class call_record {
 public:
  void add(T item) {
    std::lock_guard g(lock_);
    items_.push_back(std::move(item));
  }
  std::vector<T> all() const {
    std::lock_guard g(lock_);
    return items_;
  }
  void clear() {
    std::lock_guard g(lock_);
    items_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::vector<T> items_;
};

// What an activation with server information carried (tests).
struct remote_activation : account_seen {
  std::wstring server;
  DWORD context = 0;
  bool auth_info = false;  // a COAUTHINFO was given
  DWORD authn_service = 0, authz_service = 0, authn_level = 0, imp_level = 0, capabilities = 0;
  std::wstring principal;
  HRESULT result = 0;
};
std::vector<remote_activation> remote_activations();
void clear_remote_activations();

class IClientSecurity : public IUnknown {
 public:
  virtual HRESULT SetBlanket(IUnknown* proxy, DWORD authn_service, DWORD authz_service, const wchar_t* principal,
                             DWORD authn_level, DWORD imp_level, const void* auth_info, DWORD capabilities) = 0;

 protected:
  ~IClientSecurity() = default;
};

HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authn_service, DWORD authz_service, const wchar_t* principal,
                          DWORD authn_level, DWORD imp_level, const void* auth_info, DWORD capabilities);

// The error that the COM support classes raise (a failed conversion, a text
// that cannot be allocated).
class _com_error : public std::exception {
 public:
  explicit _com_error(HRESULT hr);
  HRESULT Error() const { return hr_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  HRESULT hr_;
  std::string text_;
};

}  // namespace platform
