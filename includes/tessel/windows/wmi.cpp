// The WMI connection: connect, proxy security, namespaces, objects, methods
// and queries; and the operating-system record of a host.
#include "tessel/windows/wmi.hpp"

#include <algorithm>
#include <cwctype>

#include "platform/utf.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/windows/wmi_detail.hpp"

namespace tessel::windows {

using namespace platform;
using wmi_detail::traced;

bool wmi_detail::is_identifier(const std::wstring& name) {
  if (name.empty() || std::iswdigit(static_cast<wint_t>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_';
  });
}

std::wstring wql_escape(const std::wstring& value) {
  std::wstring out;
  out.reserve(value.size());
  for (wchar_t c : value) {
    if (c == L'\\' || c == L'\'' || c == L'"') out.push_back(L'\\');
    out.push_back(c);
  }
  return out;
}

namespace {

bool is_this_machine(const std::wstring& host) {
  return host.empty() || host == L"." || iequals(host, L"localhost") || host == L"127.0.0.1" || host == L"::1";
}

// Hands a class object over to target, with a copy of the connection.
void hand_over(wmi_object& target, const com_ptr<IWbemClassObject>& object, const wmi_services& services) {
  target.attach(object.get());
  target.set_services(services);
}

// GetObject of path (an object path or a class name) on a connection; hr
// takes its result. A failure is logged and raised.
com_ptr<IWbemClassObject> get_object(IWbemServices* services, const std::wstring& path, HRESULT& hr) {
  com_ptr<IWbemClassObject> found;
  hr = services->GetObject(path.c_str(), 0, nullptr, found.put(), nullptr);
  return found;
}

}  // namespace

wmi_services::wmi_services(const wmi_services& other)
    : _services_ptr(other._services_ptr),
      _host(other._host),
      _domain(other._domain),
      _user(other._user),
      _password(other._password),
      _namespace(other._namespace),
      _local_credentials(other._local_credentials),
      _impersonation_level(other._impersonation_level),
      _authentication_level(other._authentication_level) {}

wmi_services& wmi_services::operator=(const wmi_services& other) {
  if (this != &other) {
    _services_ptr = other._services_ptr;
    _namespace = other._namespace;
    copy_identity(other);
  }
  return *this;
}

wmi_services::~wmi_services() = default;

void wmi_services::copy_identity(const wmi_services& other) {
  _host = other._host;
  _domain = other._domain;
  _user = other._user;
  _password = other._password;
  _local_credentials = other._local_credentials;
  _impersonation_level = other._impersonation_level;
  _authentication_level = other._authentication_level;
}

HRESULT wmi_services::connect(std::wstring ns, std::wstring host, std::wstring user, std::wstring password) {
  std::vector<std::wstring> parts = split(user, L"\\", 2, false);
  parts.erase(std::remove(parts.begin(), parts.end(), std::wstring()), parts.end());
  std::wstring domain, name;
  if (parts.size() == 2) {
    domain = parts[0];
    name = parts[1];
  } else if (parts.size() == 1) {
    name = parts[0];
  }
  return connect(std::move(ns), std::move(host), std::move(domain), std::move(name), std::move(password));
}

HRESULT wmi_services::connect(std::wstring ns, std::wstring host, std::wstring domain, std::wstring user,
                              std::wstring password) {
  HRESULT hr = S_OK;
  trace_scope scope(L"tessel::windows::wmi_services::connect", traced(hr));
  _services_ptr.reset();
  _host = host;
  _namespace = ns;
  // A fresh store for each part: an empty text must not leave the previous
  // connection's domain or user behind.
  _domain = protected_data();
  _user = protected_data();
  _password = protected_data();
  _domain = domain;
  _user = user;
  _password = password;

  std::wstring path = ns.empty() ? wformat(L"\\\\%s\\root", host) : wformat(L"\\\\%s\\root\\%s", host, ns);
  if (!user.empty() && password.empty()) {
    hr = WBEM_E_INVALID_PARAMETER;
    TESSEL_WMI_FAIL(hr, L"Connecting to (%s) as (%s) without a password is refused (0x%08X).",
                    L"Connecting to (%s) as (%s) without a password is refused.", path, user);
  }

  com_ptr<IWbemLocator> locator;
  hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                        reinterpret_cast<void**>(locator.put()));
  if (FAILED(hr)) throw_located_error(wmi_exception, L"CoCreateInstance failed.", hr);

  std::wstring full_user;
  if (!user.empty()) full_user = wformat(L"%s\\%s", domain.empty() ? host : domain, user);
  bool supplied = !full_user.empty() && !password.empty();
  if (supplied) {
    hr = locator->ConnectServer(path.c_str(), full_user.c_str(), password.c_str(), L"MS_409", 0, L"", nullptr,
                                _services_ptr.put());
    if (FAILED(hr)) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR,
                        L"pWbemLocator->ConnectServer (%s) with supplied credentials failed (0x%08X).", path, hr);
      throw_located_error(wmi_exception,
                          wformat(L"pWbemLocator->ConnectServer (%s) with supplied credentials failed.", host), hr);
    }
  } else {
    hr = locator->ConnectServer(path.c_str(), nullptr, nullptr, L"MS_409", 0, L"", nullptr, _services_ptr.put());
    if (FAILED(hr)) {
      // A namespace this machine lacks (a role not installed, such as
      // Hyper-V's) is an answer the caller expects, not a fault.
      trace_log_located(hr == WBEM_E_INVALID_NAMESPACE ? TRACE_LOG_LEVEL_INFO : TRACE_LOG_LEVEL_ERROR,
                        L"pWbemLocator->ConnectServer (%s) with local credentials failed (0x%08X).", path, hr);
      throw_located_error(wmi_exception,
                          wformat(L"pWbemLocator->ConnectServer (%s) with local credentials failed.", host), hr);
    }
  }
  _local_credentials = !supplied;
  _impersonation_level = RPC_C_IMP_LEVEL_IMPERSONATE;
  // Calls to another machine travel encrypted.
  _authentication_level = is_this_machine(host) ? RPC_C_AUTHN_LEVEL_DEFAULT : RPC_C_AUTHN_LEVEL_PKT_PRIVACY;
  hr = set_auth(_services_ptr.get());
  trace_log(TRACE_LOG_LEVEL_TRACE, L"Connected to (%s).", path);
  return hr;
}

HRESULT wmi_services::set_auth(IUnknown* proxy) {
  HRESULT hr = S_OK;
  trace_scope scope(L"tessel::windows::wmi_services::set_auth", traced(hr));
  if (_local_credentials) {
    hr = CoSetProxyBlanket(proxy, RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_NONE, COLE_DEFAULT_PRINCIPAL,
                           _authentication_level, _impersonation_level, nullptr, EOAC_NONE);
  } else {
    std::u16string user = wide_to_utf16(static_cast<std::wstring>(_user));
    std::u16string domain = wide_to_utf16(static_cast<std::wstring>(_domain));
    std::u16string password = wide_to_utf16(static_cast<std::wstring>(_password));
    SEC_WINNT_AUTH_IDENTITY_W identity{user.c_str(),     static_cast<ULONG>(user.size()),
                                       domain.c_str(),   static_cast<ULONG>(domain.size()),
                                       password.c_str(), static_cast<ULONG>(password.size()),
                                       SEC_WINNT_AUTH_IDENTITY_UNICODE};
    hr = CoSetProxyBlanket(proxy, RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_NONE, COLE_DEFAULT_PRINCIPAL,
                           _authentication_level, _impersonation_level, &identity, EOAC_NONE);
    std::fill(password.begin(), password.end(), u'\0');
  }
  if (FAILED(hr)) TESSEL_WMI_FAIL(hr, L"CoSetProxyBlanket failed (0x%08X).", L"CoSetProxyBlanket failed.");
  return hr;
}

HRESULT wmi_services::open_namespace(std::wstring name, wmi_services& child) {
  HRESULT hr = S_OK;
  trace_scope scope(L"tessel::windows::wmi_services::open_namespace", traced(hr));
  com_ptr<IWbemServices> parent = _services_ptr;
  if (!parent) TESSEL_WMI_FAIL_TEXT(E_POINTER, L"_services_ptr is NULL.");
  std::wstring parent_namespace = _namespace;
  child._services_ptr.reset();
  child.copy_identity(*this);
  child._namespace = parent_namespace.empty() ? name : wformat(L"%s\\%s", parent_namespace, name);
  hr = parent->OpenNamespace(name.c_str(), 0, nullptr, child._services_ptr.put(), nullptr);
  if (FAILED(hr))
    TESSEL_WMI_FAIL(hr, L"_services_ptr->OpenNamespace (%s) failed (0x%08X).",
                    L"_services_ptr->OpenNamespace (%s) failed.", name);
  hr = child.set_auth(child._services_ptr.get());
  trace_log(TRACE_LOG_LEVEL_TRACE, L"opened namespace (%s).", child._namespace);
  return hr;
}

HRESULT wmi_services::get_wmi_object(std::wstring path, wmi_object& object) {
  HRESULT hr = S_OK;
  trace_scope scope(L"tessel::windows::wmi_services::get_wmi_object", traced(hr));
  if (!_services_ptr) TESSEL_WMI_FAIL_TEXT(E_POINTER, L"_services_ptr is NULL.");
  com_ptr<IWbemClassObject> found = get_object(_services_ptr.get(), path, hr);
  if (FAILED(hr))
    TESSEL_WMI_FAIL(hr, L"_services_ptr->GetObject (%s) failed (0x%08X).", L"_services_ptr->GetObject (%s) failed.",
                    path);
  hand_over(object, found, *this);
  return hr;
}

wmi_object wmi_services::get_wmi_object(std::wstring path) {
  wmi_object object;
  get_wmi_object(std::move(path), object);
  return object;
}

HRESULT wmi_services::spawn_instance(std::wstring class_name, wmi_object& object) {
  HRESULT hr = S_OK;
  trace_scope scope(L"tessel::windows::wmi_services::spawn_instance", traced(hr));
  if (!_services_ptr) TESSEL_WMI_FAIL_TEXT(E_POINTER, L"_services_ptr is NULL.");
  com_ptr<IWbemClassObject> cls = get_object(_services_ptr.get(), class_name, hr);
  if (FAILED(hr))
    TESSEL_WMI_FAIL(hr, L"_services_ptr->GetObject (%s) failed (0x%08X).", L"_services_ptr->GetObject (%s) failed.",
                    class_name);
  com_ptr<IWbemClassObject> instance;
  hr = cls->SpawnInstance(0, instance.put());
  if (FAILED(hr))
    TESSEL_WMI_FAIL(hr, L"pClass->SpawnInstance (%s) failed (0x%08X).", L"pClass->SpawnInstance (%s) failed.",
                    class_name);
  hand_over(object, instance, *this);
  return hr;
}

HRESULT wmi_services::get_input_parameters(std::wstring class_name, std::wstring method, wmi_object& in_parameters) {
  HRESULT hr = S_OK;
  trace_scope scope(L"tessel::windows::wmi_services::get_input_parameters", traced(hr));
  if (!_services_ptr) TESSEL_WMI_FAIL_TEXT(E_POINTER, L"_services_ptr is NULL.");
  com_ptr<IWbemClassObject> cls;
  hr = _services_ptr->GetObject(class_name.c_str(), 0, nullptr, cls.put(), nullptr);
  if (FAILED(hr))
    TESSEL_WMI_FAIL(hr, L"pServices->GetObject (%s) failed (0x%08X).", L"_services_ptr->GetObject (%s) failed.",
                    class_name);
  com_ptr<IWbemClassObject> in_class;
  hr = cls->GetMethod(method.c_str(), 0, in_class.put(), nullptr);
  if (FAILED(hr))
    TESSEL_WMI_FAIL(hr, L"pClass->GetMethod (%s) (%s) failed (0x%08X).", L"pClass->GetMethod (%s) (%s) failed.",
                    class_name, method);
  if (!in_class) return hr;
  com_ptr<IWbemClassObject> instance;
  hr = in_class->SpawnInstance(0, instance.put());
  if (FAILED(hr))
    TESSEL_WMI_FAIL(hr, L"pInClass->SpawnInstance (%s) (%s) failed (0x%08X).",
                    L"pClass->SpawnInstance (%s) (%s) failed.", class_name, method);
  hand_over(in_parameters, instance, *this);
  return hr;
}

HRESULT wmi_services::exec_method(std::wstring path, std::wstring method, const wmi_object& in_parameters,
                                  wmi_object& out_parameters, std::uint32_t& return_value, std::wstring& error_text) {
  HRESULT hr = S_OK;
  trace_scope scope(L"tessel::windows::wmi_services::exec_method", traced(hr));
  if (!_services_ptr) TESSEL_WMI_FAIL_TEXT(E_POINTER, L"_services_ptr is NULL.");
  com_ptr<IWbemClassObject> out;
  hr = _services_ptr->ExecMethod(path.c_str(), method.c_str(), 0, nullptr, in_parameters.get(), out.put(), nullptr);
  if (FAILED(hr))
    TESSEL_WMI_FAIL(hr, L"_services_ptr->ExecMethod (%s) (%s) failed (0x%08X).",
                    L"_services_ptr->ExecMethod (%s) (%s) failed.", path, method);
  std::wstring text;
  if (out) {
    variant value;
    HRESULT got = out->Get(L"ReturnValue", 0, &value, nullptr, nullptr);
    if (FAILED(got)) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"(%s) (%s) pOut->Get(\"ReturnValue\") (0x%08X).", path, method, got);
      if (got != WBEM_E_NOT_FOUND)
        throw_located_error(wmi_exception, wformat(L"(%s) (%s) reading \"ReturnValue\" failed.", path, method), got);
      hr = S_OK;
    }
    if (value.vt == VT_UI4) {
      return_value = value.ulVal;
    } else if (value.vt == VT_I4) {
      // A uint32 is delivered as VT_I4: its bits are the value.
      return_value = static_cast<std::uint32_t>(value.lVal);
    } else if (value.vt == VT_EMPTY || value.vt == VT_NULL) {
      return_value = 0;
    } else {
      variant converted;
      HRESULT c = VariantChangeType(&converted, &value, 0, VT_UI4);
      if (FAILED(c)) throw _com_error(c);
      return_value = converted.ulVal;
    }
    if (return_value == 4096) {
      wmi_object job_out(out.get(), *this);
      wmi_job job(*this, job_out, L"Job");
      hr = job.wait_until_job_completes(return_value, text);
      if (FAILED(hr))
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Job for (%s) (%s) failed (0x%08X).", path, method, hr);
    }
  } else {
    trace_log(TRACE_LOG_LEVEL_INFO, L"(%s) (%s) Did not get return value object.", path, method);
    return_value = 0;
  }
  if (SUCCEEDED(hr))
    trace_log(TRACE_LOG_LEVEL_INFO, L"(%s) (%s) returned (%d) (%s).", path, method, return_value, text);
  error_text = text;
  hand_over(out_parameters, out, *this);
  return hr;
}

HRESULT wmi_services::exec_query(std::wstring query, std::vector<wmi_object>& objects) {
  HRESULT hr = S_OK;
  trace_scope scope(L"tessel::windows::wmi_services::exec_query", traced(hr));
  objects.clear();
  if (!_services_ptr) TESSEL_WMI_FAIL_TEXT(E_POINTER, L"_services_ptr is NULL.");
  com_ptr<IEnumWbemClassObject> enumerator;
  hr = _services_ptr->ExecQuery(L"WQL", query.c_str(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                enumerator.put());
  if (FAILED(hr))
    TESSEL_WMI_FAIL(hr, L"_services_ptr->ExecQuery (%s) failed (0x%08X).", L"_services_ptr->ExecQuery (%s) failed.",
                    query);
  set_auth(enumerator.get());
  while (true) {
    IWbemClassObject* object = nullptr;
    ULONG returned = 0;
    hr = enumerator->Next(WBEM_INFINITE, 1, &object, &returned);
    if (FAILED(hr)) {
      trace_log_located(TRACE_LOG_LEVEL_TRACE, L"pEnum->Next failed (0x%08X).", hr);
      throw_located_error(wmi_exception, L"pEnum->Next failed.", hr);
    }
    if (returned == 0) break;
    auto held = com_ptr<IWbemClassObject>::adopt(object);
    objects.emplace_back(held.get(), *this);
  }
  hr = S_OK;
  trace_log(TRACE_LOG_LEVEL_TRACE, L"Success (%s), (%d) objects returned.", query, static_cast<std::uint32_t>(objects.size()));
  return hr;
}

std::vector<wmi_object> wmi_services::exec_query(std::wstring query) {
  std::vector<wmi_object> objects;
  exec_query(std::move(query), objects);
  return objects;
}

std::vector<wmi_object> wmi_services::query_wmi_objects(std::wstring class_name) {
  HRESULT hr = S_OK;
  trace_scope scope(L"tessel::windows::wmi_services::query_wmi_objects", traced(hr));
  if (!wmi_detail::is_identifier(class_name))
    TESSEL_WMI_FAIL(WBEM_E_INVALID_CLASS, L"Invalid class name (%s) (0x%08X).", L"Invalid class name (%s).",
                    class_name);
  return exec_query(wformat(L"select * from %s", class_name));
}

wmi_object wmi_services::query_wmi_object(std::wstring class_name) {
  HRESULT hr = S_OK;
  trace_scope scope(L"tessel::windows::wmi_services::query_wmi_object", traced(hr));
  if (!wmi_detail::is_identifier(class_name))
    TESSEL_WMI_FAIL(WBEM_E_INVALID_CLASS, L"Invalid class name (%s) (0x%08X).", L"Invalid class name (%s).",
                    class_name);
  std::vector<wmi_object> objects = exec_query(wformat(L"select * from %s", class_name));
  if (objects.empty())
    throw_located_error(wmi_exception, wformat(L"Can't find any object for the wmi class '%s'.", class_name), 0);
  return objects.front();
}

namespace wmi {

namespace {

// scanf's "%d.%d.%d": numbers that the text does not supply stay 0.
void parse_version(const std::wstring& text, std::int32_t* numbers[3]) {
  std::size_t i = 0;
  for (int n = 0; n < 3; ++n) {
    if (n > 0) {
      if (i >= text.size() || text[i] != L'.') return;
      ++i;
    }
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    if (i >= text.size() || !std::iswdigit(static_cast<wint_t>(text[i]))) return;
    std::int64_t value = 0;
    while (i < text.size() && std::iswdigit(static_cast<wint_t>(text[i]))) {
      value = std::min<std::int64_t>(value * 10 + (text[i] - L'0'), 0x7FFFFFFF);
      ++i;
    }
    *numbers[n] = static_cast<std::int32_t>(negative ? -value : value);
  }
}

}  // namespace

win32_operating_system::win32_operating_system(const wmi_object& object) : _object(object) {
  std::wstring version = _object[L"Version"];
  if (!version.empty()) {
    std::int32_t* numbers[3] = {&_major, &_minor, &_build};
    parse_version(version, numbers);
  }
}

win32_operating_system win32_operating_system::get(std::wstring host, std::wstring user, std::wstring password) {
  HRESULT hr = S_OK;
  trace_scope scope(L"tessel::windows::wmi::win32_operating_system::get", wmi_detail::traced(hr));
  wmi_services services;
  if (host.empty())
    hr = services.connect(L"cimv2", L".", L"", L"");
  else
    hr = services.connect(L"cimv2", host, user, password);
  return win32_operating_system(services.query_wmi_object(L"Win32_OperatingSystem"));
}

}  // namespace wmi

}  // namespace tessel::windows
