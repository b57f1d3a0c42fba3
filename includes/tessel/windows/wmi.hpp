// Typed wrappers over WMI: the connection to one namespace of a host
// (`wmi_services`), objects with their properties, methods and associations
// (`wmi_object`, `wmi_element`), WMI jobs (`wmi_job`) and the operating-system
// record of a host. Failures raise `wmi_exception` (after an error line in the
// trace log) unless an operation says otherwise; a value that does not convert
// raises platform::_com_error. COM must be initialised on the calling thread
// (com_init).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/wmi/wbem.hpp"
#include "tessel/common/exception.hpp"
#include "tessel/windows/protected_data.hpp"

namespace tessel::windows {

using platform::HRESULT;

struct wmi_exception : exception_base {};

// A value for a WQL string literal: backslashes and both quote characters
// escaped with a backslash. Every value that is not a constant goes into a
// query through it.
std::wstring wql_escape(const std::wstring& value);

class wmi_object;

class wmi_services {
 public:
  wmi_services() = default;
  wmi_services(const wmi_services& other);
  wmi_services& operator=(const wmi_services& other);
  ~wmi_services();

  // Connects to root\<ns> (root when ns is empty) of the host ("." for this
  // machine). With a user and a password the connection uses them (the user
  // qualified by the domain, else by the host); with neither, the caller's
  // identity. A user without a password is refused (wmi_exception,
  // WBEM_E_INVALID_PARAMETER) rather than silently connecting as the caller.
  HRESULT connect(std::wstring ns, std::wstring host, std::wstring domain, std::wstring user, std::wstring password);
  // The user text may be "domain\user".
  HRESULT connect(std::wstring ns, std::wstring host, std::wstring user, std::wstring password);
  // Applies the connection's proxy security to an interface it handed out.
  HRESULT set_auth(platform::IUnknown* proxy);
  HRESULT open_namespace(std::wstring name, wmi_services& child);
  HRESULT spawn_instance(std::wstring class_name, wmi_object& object);
  HRESULT get_wmi_object(std::wstring path, wmi_object& object);
  wmi_object get_wmi_object(std::wstring path);
  HRESULT get_input_parameters(std::wstring class_name, std::wstring method, wmi_object& in_parameters);
  // Runs a method; when it returns 4096 (a job started) waits for the job
  // and reports the job's error code and description instead.
  HRESULT exec_method(std::wstring path, std::wstring method, const wmi_object& in_parameters,
                      wmi_object& out_parameters, std::uint32_t& return_value, std::wstring& error_text);
  HRESULT exec_query(std::wstring query, std::vector<wmi_object>& objects);
  std::vector<wmi_object> exec_query(std::wstring query);
  // "select * from <class>"; the class name must be a plain identifier.
  std::vector<wmi_object> query_wmi_objects(std::wstring class_name);
  wmi_object query_wmi_object(std::wstring class_name);

  bool connected() const { return static_cast<bool>(_services_ptr); }
  const std::wstring& host() const { return _host; }
  const std::wstring& get_namespace() const { return _namespace; }
  bool local_credentials() const { return _local_credentials; }
  std::uint32_t impersonation_level() const { return _impersonation_level; }
  std::uint32_t authentication_level() const { return _authentication_level; }

 private:
  // Host, credentials and levels, without connection and namespace.
  void copy_identity(const wmi_services& other);

  platform::com_ptr<platform::IWbemServices> _services_ptr;
  std::wstring _host;
  protected_data _domain;
  protected_data _user;
  protected_data _password;
  std::wstring _namespace;
  bool _local_credentials = true;
  std::uint32_t _impersonation_level = 3;
  std::uint32_t _authentication_level = 0;
};

// The property a wmi_object's operator[] names; converts to the wanted type.
class wmi_element {
 public:
  wmi_element(wmi_object& owner, std::wstring name);
  wmi_element& set_name(std::wstring name);
  const std::wstring& name() const { return _name; }
  bool succeeded() const { return _succeeded; }

  operator std::uint8_t();
  operator std::uint16_t();
  operator std::uint32_t();
  operator std::uint64_t();
  operator bool();
  operator std::wstring();
  operator std::vector<std::wstring>();
  operator std::vector<std::uint16_t>();
  operator std::vector<std::uint32_t>();

  wmi_element& set_value(bool value);
  wmi_element& set_value(const std::vector<std::uint16_t>& value);
  wmi_element& set_value(const std::vector<std::wstring>& value);

 private:
  template <class T>
  T read();

  wmi_object& _owner;
  std::wstring _name;
  bool _succeeded = false;
};

class wmi_object {
 public:
  // An empty object: no class object, a connection that is not connected.
  wmi_object();
  // Holds its own reference to the object and a copy of the connection.
  wmi_object(platform::IWbemClassObject* object, const wmi_services& services);
  wmi_object(const wmi_object& other);
  wmi_object& operator=(const wmi_object& other);
  ~wmi_object();

  // Holds another class object; the cached path, relative path and class
  // name belong to the previous one and are forgotten.
  wmi_object& attach(platform::IWbemClassObject* object);
  wmi_object& set_services(const wmi_services& services);
  platform::IWbemClassObject* get() const { return _obj_ptr.get(); }
  const wmi_services& services() const { return _services; }

  // The one element, renamed to the property.
  wmi_element& operator[](const std::wstring& name);
  wmi_element& operator[](const wchar_t* name);

  // value is an out-parameter, as in COM: it is overwritten, not cleared.
  HRESULT get_parameter(std::wstring name, platform::VARIANT& value, platform::CIMTYPE& type);
  HRESULT get_parameter(std::wstring name, std::uint8_t& value);
  HRESULT get_parameter(std::wstring name, std::uint16_t& value);
  HRESULT get_parameter(std::wstring name, std::uint32_t& value);
  HRESULT get_parameter(std::wstring name, std::uint64_t& value);
  HRESULT get_parameter(std::wstring name, bool& value);
  HRESULT get_parameter(std::wstring name, std::wstring& value);
  HRESULT get_parameter(std::wstring name, std::vector<std::wstring>& value);
  HRESULT get_parameter(std::wstring name, std::vector<std::uint16_t>& value);
  HRESULT get_parameter(std::wstring name, std::vector<std::uint32_t>& value);
  // An embedded object; a null value leaves the target as it was.
  HRESULT get_parameter(std::wstring name, wmi_object& value);

  // type 0: the property's present type.
  HRESULT set_parameter(std::wstring name, const platform::VARIANT& value, platform::CIMTYPE type);
  HRESULT set_parameter(std::wstring name, std::uint64_t value);
  HRESULT set_parameter(std::wstring name, std::uint32_t value);
  HRESULT set_parameter(std::wstring name, std::uint16_t value);
  HRESULT set_parameter(std::wstring name, char16_t value);
  HRESULT set_parameter(std::wstring name, bool value);
  HRESULT set_parameter(std::wstring name, const std::wstring& value);
  HRESULT set_parameter(std::wstring name, const wchar_t* value);
  HRESULT set_parameter(std::wstring name, const std::vector<std::wstring>& value);
  HRESULT set_parameter(std::wstring name, const std::vector<std::uint16_t>& value);

  // Runs a method on the object's path (__PATH, else __RELPATH); E_POINTER
  // without calling when it has neither.
  HRESULT exec_method(std::wstring method, const wmi_object& in_parameters, wmi_object& out_parameters,
                      std::uint32_t& return_value, std::wstring& description);
  // For methods whose ReturnValue is boolean.
  HRESULT exec_method(std::wstring method, const wmi_object& in_parameters, wmi_object& out_parameters,
                      bool& return_value);
  HRESULT exec_method(std::wstring method, const wmi_object& in_parameters, bool& return_value);
  // The out-parameters; raises wmi_exception when the call fails.
  wmi_object exec_method(std::wstring method, const wmi_object& in_parameters);
  HRESULT get_input_parameters(std::wstring method, wmi_object& in_parameters);
  wmi_object get_input_parameters(std::wstring method);

  // The objects associated with this one ("ASSOCIATORS OF"); both class
  // names must be plain identifiers.
  std::vector<wmi_object> get_relateds(std::wstring result_class, std::wstring assoc_class);
  wmi_object get_related(std::wstring result_class, std::wstring assoc_class);
  // The object as XML after the CIM DTD 2.0.
  HRESULT get_text(std::wstring& text);
  HRESULT clone(wmi_object& target);

 private:
  template <class T>
  HRESULT read_array(const std::wstring& name, std::vector<T>& value);
  HRESULT write_array(const std::wstring& name, platform::VARTYPE vt, std::size_t count,
                      const std::function<HRESULT(platform::SAFEARRAY*, platform::LONG)>& put);

  platform::com_ptr<platform::IWbemClassObject> _obj_ptr;
  std::wstring _path;
  std::wstring _relpath;
  std::wstring _class_name;
  wmi_services _services;
  wmi_element _element;
};

// A WMI job that a method started (its out-parameter names the job's path).
class wmi_job {
 public:
  wmi_job(wmi_services& services, wmi_object& out_parameters, std::wstring job_property);
  ~wmi_job();
  wmi_job(const wmi_job&) = delete;
  wmi_job& operator=(const wmi_job&) = delete;

  // Fetches the job object anew.
  HRESULT update();
  HRESULT get_state(std::uint32_t& state);
  HRESULT get_error_code(std::uint32_t& code);
  HRESULT get_error_description(std::wstring& description);
  // States 3 (Starting) and 4 (Running).
  bool is_running();
  // Polls once a second (on the platform clock) while the job runs, and also
  // while it is New (2), Suspended (5) or Shutting Down (6), these three for
  // at most the idle time-out (then WBEM_E_TIMED_OUT, code ERROR_TIMEOUT).
  // At the end the code is the job's ErrorCode; a job that ended in any
  // state but Completed (7) never reports 0 (32768 when it gave none).
  HRESULT wait_until_job_completes(std::uint32_t& error_code, std::wstring& description);

  static constexpr std::uint64_t poll_interval_ms = 1000;
  static constexpr std::uint32_t failed_without_code = 32768;
  // How long a job may stay in states 2, 5 and 6 (process-wide; 10 minutes).
  static void set_idle_timeout(std::chrono::milliseconds timeout);
  static std::chrono::milliseconds idle_timeout();

 private:
  wmi_services& _services;
  wmi_object& _out_parameters;
  wmi_object _job;
  std::wstring _job_property;
};

namespace wmi {

// The Win32_OperatingSystem record of a host, with its version numbers.
class win32_operating_system {
 public:
  explicit win32_operating_system(const wmi_object& object);
  virtual ~win32_operating_system() = default;
  // The local machine when host is empty; the user may carry "domain\".
  static win32_operating_system get(std::wstring host, std::wstring user, std::wstring password);

  wmi_object _object;
  std::int32_t _major = 0;
  std::int32_t _minor = 0;
  std::int32_t _build = 0;
};

}  // namespace wmi

}  // namespace tessel::windows
