// The management interfaces of "this Windows machine" (and of the fake remote
// hosts a test sets up): locator, services of one namespace, class objects and
// instances, query enumerators and the object text source. The objects behind
// them live in the CIM repository of repository.hpp.
#pragma once
#include "platform/com/automation.hpp"
#include "platform/com/com_base.hpp"

namespace platform {

using CIMTYPE = LONG;
enum : CIMTYPE {
  CIM_EMPTY = 0,
  CIM_SINT16 = 2,
  CIM_SINT32 = 3,
  CIM_REAL32 = 4,
  CIM_REAL64 = 5,
  CIM_STRING = 8,
  CIM_BOOLEAN = 11,
  CIM_OBJECT = 13,
  CIM_SINT8 = 16,
  CIM_UINT8 = 17,
  CIM_UINT16 = 18,
  CIM_UINT32 = 19,
  CIM_SINT64 = 20,
  CIM_UINT64 = 21,
  CIM_DATETIME = 101,
  CIM_REFERENCE = 102,
  CIM_CHAR16 = 103,
  CIM_ILLEGAL = 0xFFF,
  CIM_FLAG_ARRAY = 0x2000,
};

// Results.
constexpr HRESULT WBEM_S_NO_ERROR = 0;
constexpr HRESULT WBEM_S_FALSE = 1;
constexpr HRESULT WBEM_E_FAILED = static_cast<HRESULT>(0x80041001);
constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002);
constexpr HRESULT WBEM_E_ACCESS_DENIED = static_cast<HRESULT>(0x80041003);
constexpr HRESULT WBEM_E_TYPE_MISMATCH = static_cast<HRESULT>(0x80041005);
constexpr HRESULT WBEM_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80041008);
constexpr HRESULT WBEM_E_NOT_SUPPORTED = static_cast<HRESULT>(0x8004100C);
constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100E);
constexpr HRESULT WBEM_E_INVALID_OBJECT = static_cast<HRESULT>(0x8004100F);
constexpr HRESULT WBEM_E_INVALID_CLASS = static_cast<HRESULT>(0x80041010);
constexpr HRESULT WBEM_E_READ_ONLY = static_cast<HRESULT>(0x80041014);
constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017);
constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = static_cast<HRESULT>(0x80041018);
constexpr HRESULT WBEM_E_ILLEGAL_NULL = static_cast<HRESULT>(0x80041028);
constexpr HRESULT WBEM_E_INVALID_METHOD = static_cast<HRESULT>(0x8004102E);
constexpr HRESULT WBEM_E_INVALID_METHOD_PARAMETERS = static_cast<HRESULT>(0x8004102F);
constexpr HRESULT WBEM_E_INVALID_OBJECT_PATH = static_cast<HRESULT>(0x8004103A);
constexpr HRESULT WBEM_E_LOCAL_CREDENTIALS = static_cast<HRESULT>(0x80041064);
constexpr HRESULT WBEM_E_TIMED_OUT = static_cast<HRESULT>(0x80043001);
constexpr HRESULT RPC_E_SERVER_UNAVAILABLE = static_cast<HRESULT>(0x800706BA);

// Flags and formats.
constexpr LONG WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
constexpr LONG WBEM_FLAG_FORWARD_ONLY = 0x20;
constexpr LONG WBEM_INFINITE = -1;
constexpr ULONG WMI_OBJ_TEXT_CIM_DTD_2_0 = 1;
constexpr ULONG WMI_OBJ_TEXT_WMI_DTD_2_0 = 2;

class IWbemContext;
class IWbemCallResult;

class IWbemClassObject : public IUnknown {
 public:
  // Names are compared without regard to case; system properties (__PATH,
  // __RELPATH, __CLASS, ...) are read-only.
  virtual HRESULT Get(const wchar_t* name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) = 0;
  // type 0 takes the property's own type. The caller keeps its value.
  virtual HRESULT Put(const wchar_t* name, LONG flags, VARIANT* value, CIMTYPE type) = 0;
  virtual HRESULT SpawnInstance(LONG flags, IWbemClassObject** instance) = 0;
  virtual HRESULT GetMethod(const wchar_t* name, LONG flags, IWbemClassObject** in_signature,
                            IWbemClassObject** out_signature) = 0;
  virtual HRESULT Clone(IWbemClassObject** copy) = 0;

 protected:
  ~IWbemClassObject() = default;
};

class IEnumWbemClassObject : public IUnknown {
 public:
  virtual HRESULT Reset() = 0;
  // WBEM_S_FALSE when fewer than count objects were left.
  virtual HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) = 0;

 protected:
  ~IEnumWbemClassObject() = default;
};

class IWbemServices : public IUnknown {
 public:
  virtual HRESULT OpenNamespace(const wchar_t* name, LONG flags, IWbemContext* context, IWbemServices** services,
                                IWbemCallResult** result) = 0;
  virtual HRESULT GetObject(const wchar_t* path, LONG flags, IWbemContext* context, IWbemClassObject** object,
                            IWbemCallResult** result) = 0;
  virtual HRESULT PutInstance(IWbemClassObject* instance, LONG flags, IWbemContext* context,
                              IWbemCallResult** result) = 0;
  virtual HRESULT DeleteInstance(const wchar_t* path, LONG flags, IWbemContext* context,
                                 IWbemCallResult** result) = 0;
  virtual HRESULT CreateInstanceEnum(const wchar_t* class_name, LONG flags, IWbemContext* context,
                                     IEnumWbemClassObject** enumerator) = 0;
  virtual HRESULT ExecQuery(const wchar_t* language, const wchar_t* query, LONG flags, IWbemContext* context,
                            IEnumWbemClassObject** enumerator) = 0;
  virtual HRESULT ExecMethod(const wchar_t* path, const wchar_t* method, LONG flags, IWbemContext* context,
                             IWbemClassObject* in_parameters, IWbemClassObject** out_parameters,
                             IWbemCallResult** result) = 0;

 protected:
  ~IWbemServices() = default;
};

class IWbemLocator : public IUnknown {
 public:
  // network_resource: "\\host\root\namespace" (or "root\namespace" for this
  // machine). A user (null or empty for the caller's own identity) is
  // refused on this machine with WBEM_E_LOCAL_CREDENTIALS; an unknown host
  // gives RPC_E_SERVER_UNAVAILABLE, wrong credentials E_ACCESSDENIED.
  virtual HRESULT ConnectServer(const wchar_t* network_resource, const wchar_t* user, const wchar_t* password,
                                const wchar_t* locale, LONG security_flags, const wchar_t* authority,
                                IWbemContext* context, IWbemServices** services) = 0;

 protected:
  ~IWbemLocator() = default;
};

class IWbemObjectTextSrc : public IUnknown {
 public:
  // WMI_OBJ_TEXT_CIM_DTD_2_0 / WMI_OBJ_TEXT_WMI_DTD_2_0: the object as XML.
  virtual HRESULT GetText(LONG flags, IWbemClassObject* object, ULONG format, IWbemContext* context,
                          BSTR* text) = 0;

 protected:
  ~IWbemObjectTextSrc() = default;
};

constexpr CLSID CLSID_WbemLocator = {0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
constexpr CLSID CLSID_WbemObjectTextSrc = {
    0x8D1C559D, 0x84F0, 0x4BB3, {0xA7, 0xD5, 0x56, 0xA7, 0x43, 0x5A, 0x9B, 0xA6}};
constexpr IID IID_IWbemLocator = {0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
constexpr IID IID_IWbemServices = {0x9556DC99, 0x828C, 0x11CF, {0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7}};
constexpr IID IID_IWbemClassObject = {0xDC12A681, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
constexpr IID IID_IEnumWbemClassObject = {
    0x027947E1, 0xD731, 0x11CE, {0xA3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
constexpr IID IID_IWbemObjectTextSrc = {
    0xBFBF883A, 0xCAD7, 0x11D3, {0xA1, 0x1B, 0x00, 0x10, 0x5A, 0x1F, 0x51, 0x5A}};

namespace wmi {
// The factories behind CLSID_WbemLocator and CLSID_WbemObjectTextSrc.
HRESULT create_locator(REFIID riid, void** object);
HRESULT create_text_source(REFIID riid, void** object);
}  // namespace wmi

}  // namespace platform
