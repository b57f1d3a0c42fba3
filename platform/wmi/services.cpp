// The locator, the services of one namespace and the query enumerator.
//
// A connection to a remote host that requires credentials behaves like a
// DCOM proxy: ConnectServer checks the user and password, and every proxy it
// leads to (the services, child namespaces, enumerators) answers
// E_ACCESSDENIED until CoSetProxyBlanket gives it an identity that the host
// accepts. Connections to this machine need no blanket.
#include <cwctype>
#include <stdexcept>

#include "platform/utf.hpp"
#include "platform/wmi/object_path.hpp"
#include "platform/wmi/repository.hpp"

namespace platform::wmi {

namespace {

// The security state a proxy shares with its connection record.
class proxy_security {
 public:
  // denied_ reads the member repo_, not the moved-from parameter, which works because repo_ is
  // declared before it. On a host that requires credentials a proxy therefore starts out denied,
  // even when ConnectServer has already accepted the user.
  proxy_security(std::shared_ptr<repository> repo, std::size_t record)
      : repo_(std::move(repo)), record_(record), denied_(repo_->requires_credentials()) {}

  // A null auth_info stands for the caller's own identity. Only the levels and the identity reach
  // the connection record; the password serves the check alone.
  HRESULT set_blanket(DWORD authn_level, DWORD imp_level, const void* auth_info) {
    auto records = repo_->connections();
    if (record_ >= records.size()) return E_UNEXPECTED;
    connection_record r = records[record_];
    r.blanket_set = true;
    r.authn_level = authn_level;
    r.imp_level = imp_level;
    r.identity_given = auth_info != nullptr;
    // r starts as a copy of the stored record, so the names of an earlier blanket must go, or a
    // blanket without an identity would still show them.
    r.identity_user.clear();
    r.identity_domain.clear();
    std::wstring password;
    if (auth_info) {
      const auto* id = static_cast<const SEC_WINNT_AUTH_IDENTITY_W*>(auth_info);
      // Only the UTF-16 form is read. This return comes before update_connection, so a rejected
      // structure leaves both the record and denied_ as they were.
      if (id->Flags != SEC_WINNT_AUTH_IDENTITY_UNICODE) return E_INVALIDARG;
      // The lengths count characters and the text need not end in a null, so the view is built
      // from pointer and length; a null pointer gives an empty string.
      auto text = [](const WCHAR* p, ULONG n) {
        return p ? utf16_to_wide(std::u16string_view(p, n)) : std::wstring();
      };
      r.identity_user = text(id->User, id->UserLength);
      r.identity_domain = text(id->Domain, id->DomainLength);
      password = text(id->Password, id->PasswordLength);
    }
    // Stored before the identity is judged: a refused identity is recorded too, and the call still
    // returns S_OK. The refusal shows as E_ACCESSDENIED when the proxy is next used.
    repo_->update_connection(record_, r);
    // The verdict is made anew for each blanket, so a later one with no identity or a wrong one
    // closes a proxy that was open.
    if (repo_->requires_credentials())
      denied_ = !auth_info || !repo_->accepts_identity(r.identity_domain, r.identity_user, password);
    return S_OK;
  }

  bool denied() const { return denied_; }
  const std::shared_ptr<repository>& repo() const { return repo_; }
  std::size_t record() const { return record_; }

 private:
  std::shared_ptr<repository> repo_;
  std::size_t record_;
  bool denied_;
};

// A proxy the connection hands out: its own interface and IClientSecurity,
// whose blanket goes to the connection record it shares.
template <class Interface, const IID& interface_id>
class secured_proxy : public com_object<Interface, IClientSecurity> {
 public:
  secured_proxy(std::shared_ptr<repository> repo, std::size_t record) : security_(std::move(repo), record) {}

  // Both bases derive from IUnknown, so IUnknown is answered through Interface every time: COM
  // compares these pointers to tell whether two proxies are the same object. The casts matter
  // because the two bases sit at different addresses.
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == interface_id) {
      *object = static_cast<Interface*>(this);
    } else if (riid == IID_IClientSecurity) {
      *object = static_cast<IClientSecurity*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    this->AddRef();
    return S_OK;
  }

  HRESULT SetBlanket(IUnknown*, DWORD, DWORD, const wchar_t*, DWORD authn_level, DWORD imp_level,
                     const void* auth_info, DWORD) override {
    return security_.set_blanket(authn_level, imp_level, auth_info);
  }

 protected:
  // Held by value, so a blanket opens just the proxy it was set on. An enumerator from an admitted
  // services object begins denied on a host with credentials and needs its own blanket, though
  // both write to the same record.
  proxy_security security_;
};

class enumerator final : public secured_proxy<IEnumWbemClassObject, IID_IEnumWbemClassObject> {
 public:
  enumerator(std::shared_ptr<repository> repo, std::size_t record, std::vector<com_ptr<cim_object>> items)
      : secured_proxy(std::move(repo), record), items_(std::move(items)) {}

  HRESULT Reset() override {
    pos_ = 0;
    return WBEM_S_NO_ERROR;
  }

  // Does not wait, as the items were collected beforehand, so the timeout is ignored. With 3 items
  // left and a count of 5 it hands out 3 and returns WBEM_S_FALSE; the next call returns 0 items
  // and WBEM_S_FALSE.
  HRESULT Next(LONG, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
    if (!objects || !returned) return WBEM_E_INVALID_PARAMETER;
    *returned = 0;
    if (security_.denied()) return E_ACCESSDENIED;
    ULONG n = 0;
    while (n < count && pos_ < items_.size()) {
      // The caller gets a reference of its own, while items_ keeps the element so that Reset can
      // deliver it again.
      objects[n++] = com_ptr<IWbemClassObject>(items_[pos_++]).detach();
    }
    *returned = n;
    return n == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
  }

 private:
  std::vector<com_ptr<cim_object>> items_;
  std::size_t pos_ = 0;
};

class services final : public secured_proxy<IWbemServices, IID_IWbemServices> {
 public:
  services(std::shared_ptr<repository> repo, std::wstring ns, std::size_t record)
      : secured_proxy(std::move(repo), record), ns_(std::move(ns)) {}

  // The name is relative to this connection: "cimv2" opened from "root" looks up "root\cimv2".
  HRESULT OpenNamespace(const wchar_t* name, LONG, IWbemContext*, IWbemServices** out,
                        IWbemCallResult** result) override {
    if (result) *result = nullptr;
    if (!name || !*name || !out) return WBEM_E_INVALID_PARAMETER;
    *out = nullptr;
    cim_namespace* ns = nullptr;
    // Called for its checks alone: a denied proxy or a vanished parent namespace must not lead to
    // a child.
    HRESULT hr = enter(ns);
    if (FAILED(hr)) return hr;
    std::wstring child = ns_ + L"\\" + name;
    cim_namespace* c = security_.repo()->find_namespace(child);
    if (!c) return WBEM_E_INVALID_NAMESPACE;
    auto records = security_.repo()->connections();
    // The child gets a record of its own, copied from this one to keep host and user, with the
    // blanket marks cleared because the new proxy has had none set.
    connection_record r = security_.record() < records.size() ? records[security_.record()] : connection_record{};
    r.ns = c->path();
    r.blanket_set = false;
    r.identity_given = false;
    std::size_t index = security_.repo()->record_connection(r);
    *out = new services(security_.repo(), c->path(), index);
    return WBEM_S_NO_ERROR;
  }

  HRESULT GetObject(const wchar_t* path, LONG, IWbemContext*, IWbemClassObject** object,
                    IWbemCallResult** result) override {
    if (result) *result = nullptr;
    if (object) *object = nullptr;
    if (!path || !*path) return WBEM_E_INVALID_PARAMETER;
    cim_namespace* ns = nullptr;
    HRESULT hr = enter(ns);
    if (FAILED(hr)) return hr;
    com_ptr<cim_object> found;
    hr = ns->get_object(path, found);
    // object may be null; the caller then learns from the result alone whether the path resolves.
    if (SUCCEEDED(hr) && object) *object = found.detach();
    return hr;
  }

  HRESULT PutInstance(IWbemClassObject* instance, LONG, IWbemContext*, IWbemCallResult** result) override {
    if (result) *result = nullptr;
    cim_object* o = cim_object::from(instance);
    if (!o) return WBEM_E_INVALID_PARAMETER;
    cim_namespace* ns = nullptr;
    HRESULT hr = enter(ns);
    if (FAILED(hr)) return hr;
    // put_instance throws while a key is null, and a C++ exception must not cross the COM
    // interface, so it becomes a result code.
    try {
      ns->put_instance(com_ptr<cim_object>(o));
    } catch (const std::invalid_argument&) {
      return WBEM_E_INVALID_OBJECT;
    }
    return WBEM_S_NO_ERROR;
  }

  HRESULT DeleteInstance(const wchar_t* path, LONG, IWbemContext*, IWbemCallResult** result) override {
    if (result) *result = nullptr;
    if (!path) return WBEM_E_INVALID_PARAMETER;
    cim_namespace* ns = nullptr;
    HRESULT hr = enter(ns);
    if (FAILED(hr)) return hr;
    return ns->delete_instance(path) ? WBEM_S_NO_ERROR : WBEM_E_NOT_FOUND;
  }

  HRESULT CreateInstanceEnum(const wchar_t* class_name, LONG, IWbemContext*, IEnumWbemClassObject** out) override {
    if (!class_name || !out) return WBEM_E_INVALID_PARAMETER;
    *out = nullptr;
    return enumerate(out, [&](cim_namespace& ns, std::vector<com_ptr<cim_object>>& items) {
      return ns.instances_of(class_name, items);
    });
  }

  HRESULT ExecQuery(const wchar_t* language, const wchar_t* query, LONG, IWbemContext*,
                    IEnumWbemClassObject** out) override {
    if (!language || !query || !out) return WBEM_E_INVALID_PARAMETER;
    *out = nullptr;
    if (!same_name(language, L"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
    return enumerate(out, [&](cim_namespace& ns, std::vector<com_ptr<cim_object>>& items) {
      return ns.query(query, items);
    });
  }

  HRESULT ExecMethod(const wchar_t* path, const wchar_t* method, LONG, IWbemContext*, IWbemClassObject* in,
                     IWbemClassObject** out, IWbemCallResult** result) override {
    if (result) *result = nullptr;
    if (out) *out = nullptr;
    if (!path || !method) return WBEM_E_INVALID_PARAMETER;
    cim_object* in_object = nullptr;
    // A null in is allowed and passed on as null, but an object that cim_object::from does not
    // recognise is refused.
    if (in && !(in_object = cim_object::from(in))) return WBEM_E_INVALID_PARAMETER;
    cim_namespace* ns = nullptr;
    HRESULT hr = enter(ns);
    if (FAILED(hr)) return hr;
    com_ptr<cim_object> result_object;
    hr = ns->exec_method(path, method, in_object, result_object);
    if (SUCCEEDED(hr) && out) *out = result_object.detach();
    return hr;
  }

 private:
  // Hands out an enumerator over the objects that find(namespace, items)
  // collects in this connection's namespace.
  template <class Find>
  HRESULT enumerate(IEnumWbemClassObject** out, Find find) {
    // The search runs to its end here, so a bad query or class fails in this call and not in Next,
    // and *out stays null on failure.
    cim_namespace* ns = nullptr;
    HRESULT hr = enter(ns);
    if (FAILED(hr)) return hr;
    std::vector<com_ptr<cim_object>> items;
    hr = find(*ns, items);
    if (FAILED(hr)) return hr;
    *out = new enumerator(security_.repo(), security_.record(), std::move(items));
    return WBEM_S_NO_ERROR;
  }

  // The namespace of this connection, when the proxy may be used.
  HRESULT enter(cim_namespace*& ns) {
    // Access is tested first, so a denied caller cannot learn whether the namespace exists.
    if (security_.denied()) return E_ACCESSDENIED;
    ns = security_.repo()->find_namespace(ns_);
    return ns ? WBEM_S_NO_ERROR : WBEM_E_INVALID_NAMESPACE;
  }

  // Kept as a path and looked up on each call, because a namespace can come and go (set_presence);
  // no pointer to it is held between calls.
  std::wstring ns_;
};

class locator final : public com_object<IWbemLocator> {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IWbemLocator) {
      *object = static_cast<IWbemLocator*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }

  HRESULT ConnectServer(const wchar_t* resource, const wchar_t* user, const wchar_t* password, const wchar_t*, LONG,
                        const wchar_t*, IWbemContext*, IWbemServices** out) override {
    if (!resource || !out) return WBEM_E_INVALID_PARAMETER;
    *out = nullptr;
    std::wstring text(resource);
    for (auto& c : text)
      if (c == L'/') c = L'\\';
    std::wstring host = L".", ns = text;
    // "//srv/root/cimv2" has become "\\srv\root\cimv2" by now: the search from index 2 finds the
    // separator at 5, giving host "srv" and namespace "root\cimv2". Without a leading "\\" the
    // whole text is the namespace and the host stays ".".
    if (text.rfind(L"\\\\", 0) == 0) {
      std::size_t end = text.find(L'\\', 2);
      host = text.substr(2, end == std::wstring::npos ? std::wstring::npos : end - 2);
      ns = end == std::wstring::npos ? std::wstring() : text.substr(end + 1);
    }
    if (host.empty()) return WBEM_E_INVALID_PARAMETER;
    // The fifth character must be a separator, so "root" and "root\cimv2" pass and "rootx" fails.
    // A host with no namespace leaves ns empty and fails here too.
    if (ns.size() < 4 || !same_name(ns.substr(0, 4), L"root") || (ns.size() > 4 && ns[4] != L'\\'))
      return WBEM_E_INVALID_NAMESPACE;
    auto repo = repository::acquire(host);
    if (!repo) return RPC_E_SERVER_UNAVAILABLE;
    bool has_user = user && *user;
    // This machine takes no user name at all. A remote host checks the one given; without one it
    // lets the caller in only if it requires no credentials. An empty user string counts as none.
    if (repository::is_local_host(host)) {
      if (has_user) return WBEM_E_LOCAL_CREDENTIALS;
    } else if (has_user ? !repo->accepts(user, password ? password : L"") : repo->requires_credentials()) {
      return E_ACCESSDENIED;
    }
    cim_namespace* n = repo->find_namespace(ns);
    if (!n) return WBEM_E_INVALID_NAMESPACE;
    connection_record r;
    r.host = host;
    r.ns = n->path();
    r.user = has_user ? user : L"";
    r.password_given = password && *password;
    std::size_t index = repo->record_connection(r);
    *out = new services(repo, n->path(), index);
    return WBEM_S_NO_ERROR;
  }
};

// Takes over the creation reference of object. QueryInterface adds the caller's reference and
// Release drops the first, so an unsupported riid destroys the object and a supported one leaves
// the caller as sole owner.
template <class T>
HRESULT hand_out(T* object, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  HRESULT hr = object->QueryInterface(riid, out);
  object->Release();
  return hr;
}

}  // namespace

HRESULT create_locator(REFIID riid, void** object) { return hand_out(new locator, riid, object); }

}  // namespace platform::wmi
