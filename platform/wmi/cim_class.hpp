// CIM classes of the repository: typed properties (keys among them), methods
// whose work a C++ handler does, and the superclass chain. A class is
// immutable once defined; defining it again replaces it.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/wmi/wbem.hpp"

namespace platform::wmi {

class cim_object;
class cim_namespace;

struct property_def {
  std::wstring name;
  CIMTYPE type = CIM_STRING;
  bool key = false;
  // The class a reference or embedded object refers to (informational).
  std::wstring ref_class;
};

// What a method handler works with.
struct method_call {
  cim_namespace& ns;
  // The path the method was called on, as given.
  std::wstring path;
  // The stored instance the path names (changes to it persist); null for a
  // call on the class.
  cim_object* target;
  // The in-parameters (an instance of the method's in-parameter class), or null.
  cim_object* in;
  // The out-parameters to fill; "ReturnValue" (uint32) is always there.
  cim_object& out;
};
// Returns the call's HRESULT (WBEM_S_NO_ERROR unless the call itself
// failed; the method's own result goes into out's "ReturnValue"). An
// exception leaving a handler becomes WBEM_E_FAILED.
using method_handler = std::function<HRESULT(method_call&)>;

class cim_class;

struct method_def {
  std::wstring name;
  // Null when the method takes no parameters.
  std::shared_ptr<const cim_class> in;
  std::shared_ptr<const cim_class> out;
  method_handler handler;
};

class cim_class {
 public:
  std::wstring name;
  std::wstring superclass;
  std::wstring ns;  // "root\cimv2"
  // Superclasses, nearest first.
  std::vector<std::wstring> derivation;
  // Inherited properties first, in definition order.
  std::vector<property_def> properties;
  std::vector<method_def> methods;
  // An association: its instances link the objects its references name.
  bool association = false;

  // Index of a property (any case), -1 when there is none.
  int find_property(const std::wstring& name) const;
  const method_def* find_method(const std::wstring& name) const;
  // This class or one of its superclasses has the name.
  bool is_a(const std::wstring& class_name) const;
  bool has_keys() const;
};

struct param {
  std::wstring name;
  CIMTYPE type;
  std::wstring ref_class = {};
};

// Defines a class in a namespace:
//   ns.define_class(L"Msvm_Thing", L"CIM_LogicalElement")
//       .key(L"Name", CIM_STRING)
//       .property(L"Size", CIM_UINT64)
//       .method(L"Grow", {{L"By", CIM_UINT64}}, {{L"Job", CIM_REFERENCE, L"CIM_ConcreteJob"}}, handler)
//       .commit();
class class_builder {
 public:
  class_builder(cim_namespace& ns, std::wstring name, std::wstring superclass);
  class_builder& key(const std::wstring& name, CIMTYPE type, const std::wstring& ref_class = {});
  class_builder& property(const std::wstring& name, CIMTYPE type, const std::wstring& ref_class = {});
  class_builder& method(const std::wstring& name, const std::vector<param>& in, const std::vector<param>& out,
                        method_handler handler);
  // Marks the class as an association (its references link objects).
  class_builder& association();
  // Registers the class; throws std::invalid_argument for an unknown superclass.
  std::shared_ptr<const cim_class> commit();

 private:
  cim_namespace& ns_;
  cim_class cls_;
  std::vector<property_def> own_;
  std::vector<method_def> own_methods_;
};

// The canonical VARIANT type of a value of a CIM type (as Get delivers it):
// uint16/uint32/sint32 as VT_I4, sint8/sint16/char16 as VT_I2, uint8 VT_UI1,
// 64-bit integers, strings, datetimes and references as VT_BSTR.
VARTYPE canonical_vartype(CIMTYPE type);
// Converts a value for a property of the type: the accepted VARIANT kinds
// are converted (a 64-bit value may come as decimal text, an unsigned value
// as the signed VARIANT of its width); out of range or wrong kind gives
// WBEM_E_TYPE_MISMATCH. VT_NULL and VT_EMPTY give VT_NULL.
HRESULT canonical_value(const property_def& prop, const VARIANT& in, VARIANT& out);

}  // namespace platform::wmi
