// A class object or an instance of the repository. Values are kept as the
// VARIANT kinds a client receives (see canonical_vartype). An instance that
// belongs to a repository knows its server and namespace, so __PATH is set;
// a spawned, unsaved one has only __RELPATH (once its keys are set).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/wmi/cim_class.hpp"

namespace platform::wmi {

class cim_object final : public com_object<IWbemClassObject> {
 public:
  static com_ptr<cim_object> make_class(std::shared_ptr<const cim_class> cls);
  static com_ptr<cim_object> make_instance(std::shared_ptr<const cim_class> cls);
  // The object behind an interface pointer of this repository, or null.
  static cim_object* from(IWbemClassObject* p);

  // IUnknown / IWbemClassObject
  HRESULT QueryInterface(REFIID riid, void** object) override;
  HRESULT Get(const wchar_t* name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) override;
  HRESULT Put(const wchar_t* name, LONG flags, VARIANT* value, CIMTYPE type) override;
  HRESULT SpawnInstance(LONG flags, IWbemClassObject** instance) override;
  HRESULT GetMethod(const wchar_t* name, LONG flags, IWbemClassObject** in_signature,
                    IWbemClassObject** out_signature) override;
  HRESULT Clone(IWbemClassObject** copy) override;

  const cim_class& cls() const { return *cls_; }
  const std::shared_ptr<const cim_class>& cls_ptr() const { return cls_; }
  bool is_class() const { return is_class_; }
  com_ptr<cim_object> clone() const;

  // Writing from C++ (providers, handlers, tests). These throw
  // std::invalid_argument for an unknown property or a value that does not
  // fit its type.
  cim_object& set(const std::wstring& name, const VARIANT& value);
  cim_object& set(const std::wstring& name, const std::wstring& text);
  cim_object& set(const std::wstring& name, const wchar_t* text);
  cim_object& set(const std::wstring& name, bool value);
  cim_object& set(const std::wstring& name, std::int64_t value);
  cim_object& set(const std::wstring& name, std::uint64_t value);
  cim_object& set(const std::wstring& name, int value) { return set(name, static_cast<std::int64_t>(value)); }
  cim_object& set(const std::wstring& name, unsigned value) { return set(name, static_cast<std::uint64_t>(value)); }
  cim_object& set(const std::wstring& name, const std::vector<std::wstring>& texts);
  cim_object& set(const std::wstring& name, const std::vector<std::uint32_t>& numbers);
  // An embedded object (a copy is stored).
  cim_object& set(const std::wstring& name, const com_ptr<cim_object>& object);
  cim_object& set_null(const std::wstring& name);

  // Reading from C++: the stored value (null for an unknown property).
  const VARIANT* value(const std::wstring& name) const;
  // A text or number property as text; nothing when null or unknown.
  std::optional<std::wstring> text(const std::wstring& name) const;
  std::optional<std::int64_t> number(const std::wstring& name) const;

  // "Class.Key=\"v\"" ("Class=@" without keys); empty while a key is null
  // or for a class object, where it is the class name.
  std::wstring relpath() const;
  // "\\SERVER\root\ns:relpath" for an object of a repository; empty otherwise.
  std::wstring path() const;
  void set_location(const std::wstring& server, const std::wstring& ns);
  const std::wstring& server() const { return server_; }

 private:
  cim_object(std::shared_ptr<const cim_class> cls, bool is_class);
  HRESULT get_system(const std::wstring& name, VARIANT* value, CIMTYPE* type) const;

  std::shared_ptr<const cim_class> cls_;
  bool is_class_;
  std::vector<variant> values_;
  std::wstring server_, ns_;
};

// A scalar value of a property as text: strings as they are, integers in
// decimal (unsigned types unsigned), booleans TRUE / FALSE; nothing for null,
// arrays and objects.
std::optional<std::wstring> scalar_text(const property_def& prop, const VARIANT& v);
// The value as it stands in an object path: strings, datetimes and
// references double-quoted with \" and \\ escaped, numbers and booleans bare.
std::wstring key_value_text(const property_def& prop, const VARIANT& v);
// Whether a stored value equals a literal of a query or a path (VT_BSTR,
// VT_I8, VT_UI8 or VT_BOOL): texts without regard to case, numbers by value.
bool value_equals(const property_def& prop, const VARIANT& stored, const VARIANT& literal);
// The texts of a string-array property of an object (a method's
// in-parameters, say): a null value is an empty list; false when there is no
// object, no such property, or the value is no array of strings.
bool text_array(const cim_object* object, const std::wstring& name, std::vector<std::wstring>& out);
// The object as XML after the CIM DTD 2.0 (an INSTANCE or a CLASS element).
std::wstring object_xml(const cim_object& object);

}  // namespace platform::wmi
