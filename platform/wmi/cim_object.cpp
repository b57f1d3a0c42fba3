/*
 * Implements the WMI object, which stands for either a class or an instance and pairs a shared
 * class definition with one value slot per property. Put and the set overloads both write through
 * canonical_value, so the readers can count on a stored value having its type's canonical kind.
 * Put reports failure as an HRESULT, while set throws. System properties and paths are computed on
 * demand from the class, the key values and the location given by set_location. The free functions
 * turn stored values into text, path literals and comparisons.
 */
#include "platform/wmi/cim_object.hpp"

#include <algorithm>
#include <cwctype>
#include <stdexcept>

#include "platform/utf.hpp"
#include "platform/wmi/object_path.hpp"

namespace platform::wmi {

namespace {

// An integer as sign and magnitude.
struct integer {
  // Sign and magnitude cover the sint64 and uint64 ranges together, so values of either can be
  // compared directly. Zero equals zero whatever its sign flag.
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool operator==(const integer& o) const {
    return magnitude == o.magnitude && (negative == o.negative || magnitude == 0);
  }
};

bool is_integer_type(CIMTYPE base) {
  switch (base) {
    case CIM_UINT8: case CIM_SINT8: case CIM_UINT16: case CIM_SINT16: case CIM_UINT32: case CIM_SINT32:
    case CIM_UINT64: case CIM_SINT64: case CIM_CHAR16: return true;
    default: return false;
  }
}

// char16 counts as unsigned here, matching its 0 to 65535 range in canonical_value.
bool is_unsigned_type(CIMTYPE base) {
  return base == CIM_UINT8 || base == CIM_UINT16 || base == CIM_UINT32 || base == CIM_UINT64 || base == CIM_CHAR16;
}

// Reads a number by the sign of its own VARIANT kind, with no knowledge of a CIM type. Unsigned
// comes first for values beyond the signed 64-bit maximum.
bool integer_of_any(const VARIANT& v, integer& out) {
  variant tmp;
  if (SUCCEEDED(VariantChangeType(&tmp, &v, 0, VT_UI8))) {
    out = {false, tmp.ullVal};
    return true;
  }
  if (SUCCEEDED(VariantChangeType(&tmp, &v, 0, VT_I8))) {
    out = {tmp.llVal < 0, tmp.llVal < 0 ? 0 - static_cast<std::uint64_t>(tmp.llVal)
                                         : static_cast<std::uint64_t>(tmp.llVal)};
    return true;
  }
  return false;
}

// A stored integer of a CIM type (its canonical VARIANT kind).
bool stored_integer(CIMTYPE base, const VARIANT& v, integer& out) {
  // Undoes the bit-pattern storage of unsigned types: a uint32 held as VT_I4 -1 reads as
  // 4294967295, and a char16 held as VT_I2 -1 as 65535. Without these casts both would come out as
  // -1. 64-bit values are stored as text and fall through to the general conversion.
  if (is_unsigned_type(base)) {
    switch (v.vt) {
      case VT_UI1: out = {false, v.bVal}; return true;
      case VT_I2: out = {false, static_cast<std::uint16_t>(v.iVal)}; return true;
      case VT_I4: out = {false, static_cast<std::uint32_t>(v.lVal)}; return true;
      default: break;
    }
  }
  if (v.vt == VT_BSTR || v.vt == VT_I2 || v.vt == VT_I4 || v.vt == VT_UI1) return integer_of_any(v, out);
  return false;
}

// The magnitude test keeps zero from being written as -0.
std::wstring integer_text(const integer& i) {
  return (i.negative && i.magnitude ? L"-" : L"") + std::to_wstring(i.magnitude);
}

}  // namespace

// Gives nullopt for null, arrays and embedded objects, which have no scalar text.
std::optional<std::wstring> scalar_text(const property_def& prop, const VARIANT& v) {
  CIMTYPE base = prop.type & ~CIM_FLAG_ARRAY;
  // 64-bit integers are BSTRs as well; they skip this line and are parsed and written again as
  // numbers below.
  if (v.vt == VT_BSTR && !is_integer_type(base)) return bstr_to_wide(v.bstrVal);
  if (v.vt == VT_BOOL) return std::wstring(v.boolVal ? L"TRUE" : L"FALSE");
  if (is_integer_type(base)) {
    integer i;
    if (stored_integer(base, v, i)) return integer_text(i);
  }
  if (v.vt == VT_R4 || v.vt == VT_R8) {
    variant t;
    if (SUCCEEDED(VariantChangeType(&t, &v, 0, VT_BSTR))) return bstr_to_wide(t.bstrVal);
  }
  return std::nullopt;
}

// Writes a value as it appears in an object path. Integers and booleans stand bare; other types
// are quoted, with a backslash before each quote or backslash, so C:\a becomes "C:\\a".
std::wstring key_value_text(const property_def& prop, const VARIANT& v) {
  CIMTYPE base = prop.type & ~CIM_FLAG_ARRAY;
  std::wstring t = scalar_text(prop, v).value_or(L"");
  if (is_integer_type(base) || base == CIM_BOOLEAN) return t;
  std::wstring q = L"\"";
  for (wchar_t c : t) {
    if (c == L'"' || c == L'\\') q.push_back(L'\\');
    q.push_back(c);
  }
  return q + L"\"";
}

// Compares a stored value with a literal. Null and arrays equal nothing, and strings match without
// regard to case. The stored side must be canonical, as it is decoded by its CIM type, while the
// literal may be of another integer kind.
bool value_equals(const property_def& prop, const VARIANT& stored, const VARIANT& literal) {
  CIMTYPE base = prop.type & ~CIM_FLAG_ARRAY;
  if ((prop.type & CIM_FLAG_ARRAY) || stored.vt == VT_NULL || stored.vt == VT_EMPTY) return false;
  if (is_integer_type(base)) {
    integer a, b;
    return stored_integer(base, stored, a) && integer_of_any(literal, b) && a == b;
  }
  if (base == CIM_BOOLEAN) {
    variant b;
    // Same rule as when storing: text does not count as a boolean.
    if (literal.vt == VT_BSTR || FAILED(VariantChangeType(&b, &literal, 0, VT_BOOL))) return false;
    return (stored.boolVal != 0) == (b.boolVal != 0);
  }
  if (stored.vt == VT_BSTR && literal.vt == VT_BSTR)
    return same_name(bstr_to_wide(stored.bstrVal), bstr_to_wide(literal.bstrVal));
  return false;
}

// values_ is sized through cls_, the parameter having been moved from, so cls_ must be declared
// before values_. Slots start as VT_NULL, which is how Get reports a property that was not set.
cim_object::cim_object(std::shared_ptr<const cim_class> cls, bool is_class)
    : cls_(std::move(cls)), is_class_(is_class), values_(cls_->properties.size()) {
  for (auto& v : values_) v.vt = VT_NULL;
}

com_ptr<cim_object> cim_object::make_class(std::shared_ptr<const cim_class> cls) {
  return com_ptr<cim_object>::adopt(new cim_object(std::move(cls), true));
}

com_ptr<cim_object> cim_object::make_instance(std::shared_ptr<const cim_class> cls) {
  return com_ptr<cim_object>::adopt(new cim_object(std::move(cls), false));
}

// Adds no reference: the result is usable only while p is held. An object of another
// implementation gives null.
cim_object* cim_object::from(IWbemClassObject* p) { return p ? dynamic_cast<cim_object*>(p) : nullptr; }

HRESULT cim_object::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  // Both interfaces yield the same pointer, as COM's identity rule requires.
  if (riid == IID_IUnknown || riid == IID_IWbemClassObject) {
    *object = static_cast<IWbemClassObject*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// Computes a system property from the class and location. A known name without a value, such as
// __SUPERCLASS on a root class or __RELPATH with a key still null, succeeds with VT_NULL; only an
// unknown name gives WBEM_E_NOT_FOUND.
HRESULT cim_object::get_system(const std::wstring& name, VARIANT* value, CIMTYPE* type) const {
  CIMTYPE t = CIM_STRING;
  variant v = variant::null();
  if (same_name(name, L"__CLASS")) {
    v = variant::text(cls_->name);
  } else if (same_name(name, L"__SUPERCLASS")) {
    if (!cls_->superclass.empty()) v = variant::text(cls_->superclass);
  } else if (same_name(name, L"__DYNASTY")) {
    // The last entry of derivation is the root of the chain; a class without a superclass is its
    // own dynasty.
    v = variant::text(cls_->derivation.empty() ? cls_->name : cls_->derivation.back());
  } else if (same_name(name, L"__RELPATH")) {
    std::wstring r = relpath();
    if (!r.empty()) v = variant::text(r);
  } else if (same_name(name, L"__PATH")) {
    std::wstring p = path();
    if (!p.empty()) v = variant::text(p);
  } else if (same_name(name, L"__NAMESPACE")) {
    if (!ns_.empty()) v = variant::text(ns_);
  } else if (same_name(name, L"__SERVER")) {
    if (!server_.empty()) v = variant::text(server_);
  } else if (same_name(name, L"__GENUS")) {
    t = CIM_SINT32;
    // WMI's genus numbers: 1 for a class, 2 for an instance.
    v = variant::of_i4(is_class_ ? 1 : 2);
  } else if (same_name(name, L"__PROPERTY_COUNT")) {
    t = CIM_SINT32;
    v = variant::of_i4(static_cast<LONG>(cls_->properties.size()));
  } else if (same_name(name, L"__DERIVATION")) {
    t = CIM_STRING | CIM_FLAG_ARRAY;
    SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(cls_->derivation.size()));
    if (!a) return E_OUTOFMEMORY;
    for (LONG i = 0; i < static_cast<LONG>(cls_->derivation.size()); ++i) {
      bstr b(cls_->derivation[static_cast<std::size_t>(i)]);
      // The array stores its own copy of the string, so b can free its text at the end of each
      // round.
      SafeArrayPutElement(a, &i, b.get());
    }
    v = variant::adopt_array(a);
  } else {
    return WBEM_E_NOT_FOUND;
  }
  if (type) *type = t;
  if (value) {
    // The caller's VARIANT is overwritten, not cleared first, so it must not own anything when
    // passed in.
    VariantInit(value);
    return VariantCopy(value, &v);
  }
  return S_OK;
}

HRESULT cim_object::Get(const wchar_t* name, LONG, VARIANT* value, CIMTYPE* type, LONG* flavor) {
  if (!name) return WBEM_E_INVALID_PARAMETER;
  if (flavor) *flavor = 0;
  std::wstring n(name);
  // The prefix alone decides: such names are not looked up among the class's properties.
  if (n.rfind(L"__", 0) == 0) return get_system(n, value, type);
  int i = cls_->find_property(n);
  if (i < 0) return WBEM_E_NOT_FOUND;
  if (type) *type = cls_->properties[static_cast<std::size_t>(i)].type;
  if (value) {
    VariantInit(value);
    // The copy belongs to the caller. For an embedded object it is a further reference to the
    // stored one, not a clone.
    return VariantCopy(value, &values_[static_cast<std::size_t>(i)]);
  }
  return WBEM_S_NO_ERROR;
}

// System properties cannot be written. A VT_NULL value is accepted and empties the property.
HRESULT cim_object::Put(const wchar_t* name, LONG, VARIANT* value, CIMTYPE type) {
  if (!name || !value) return WBEM_E_INVALID_PARAMETER;
  std::wstring n(name);
  if (n.rfind(L"__", 0) == 0) return WBEM_E_READ_ONLY;
  int i = cls_->find_property(n);
  if (i < 0) return WBEM_E_NOT_FOUND;
  const property_def& p = cls_->properties[static_cast<std::size_t>(i)];
  // Type 0 leaves the type to the class; any other has to equal the declared type, array flag
  // included.
  if (type != 0 && type != p.type) return WBEM_E_TYPE_MISMATCH;
  // Converting into a local first means that a refused value leaves the old one in place.
  variant converted;
  HRESULT hr = canonical_value(p, *value, converted);
  if (FAILED(hr)) return hr;
  values_[static_cast<std::size_t>(i)] = std::move(converted);
  return WBEM_S_NO_ERROR;
}

// Works on a class or an instance and copies no property values. Only the namespace is carried
// over; path() needs a server as well, which set_location supplies.
HRESULT cim_object::SpawnInstance(LONG, IWbemClassObject** instance) {
  if (!instance) return WBEM_E_INVALID_PARAMETER;
  com_ptr<cim_object> o = make_instance(cls_);
  o->ns_ = ns_;
  *instance = o.detach();
  return WBEM_S_NO_ERROR;
}

HRESULT cim_object::GetMethod(const wchar_t* name, LONG, IWbemClassObject** in_signature,
                              IWbemClassObject** out_signature) {
  // Cleared before the first check, so the caller finds null rather than a stale pointer on every
  // failure.
  if (in_signature) *in_signature = nullptr;
  if (out_signature) *out_signature = nullptr;
  if (!name) return WBEM_E_INVALID_PARAMETER;
  const method_def* m = cls_->find_method(name);
  if (!m) return WBEM_E_NOT_FOUND;
  // The signatures are class objects; a caller spawns an instance from one to fill in parameters.
  // A method without in-parameters succeeds with a null in signature.
  if (in_signature && m->in) *in_signature = make_class(m->in).detach();
  if (out_signature && m->out) *out_signature = make_class(m->out).detach();
  return WBEM_S_NO_ERROR;
}

// The class definition is shared, as it does not change, but a directly embedded object is cloned
// recursively, so editing it in the copy leaves the original alone.
com_ptr<cim_object> cim_object::clone() const {
  auto c = com_ptr<cim_object>::adopt(new cim_object(cls_, is_class_));
  for (std::size_t i = 0; i < values_.size(); ++i) {
    const variant& v = values_[i];
    if (v.vt == VT_UNKNOWN && v.punkVal) {
      IWbemClassObject* o = nullptr;
      if (SUCCEEDED(v.punkVal->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(&o))) && o) {
        // Takes over the reference from QueryInterface, so it is released on the continue path as
        // well.
        com_ptr<IWbemClassObject> held = com_ptr<IWbemClassObject>::adopt(o);
        if (cim_object* inner = from(o)) {
          c->values_[i] = variant::adopt_unknown(static_cast<IWbemClassObject*>(inner->clone().detach()));
          continue;
        }
      }
    }
    c->values_[i] = v;
  }
  c->server_ = server_;
  c->ns_ = ns_;
  return c;
}

HRESULT cim_object::Clone(IWbemClassObject** copy) {
  if (!copy) return WBEM_E_INVALID_PARAMETER;
  *copy = clone().detach();
  return WBEM_S_NO_ERROR;
}

// Counterpart of Put for C++ code: the same conversion, but an unknown name or unfit value throws
// std::invalid_argument and the old value stays. Returns the object so that calls can be chained.
cim_object& cim_object::set(const std::wstring& name, const VARIANT& value) {
  int i = cls_->find_property(name);
  if (i < 0) throw std::invalid_argument("unknown property " + wide_to_utf8(name) + " of " + wide_to_utf8(cls_->name));
  variant converted;
  if (FAILED(canonical_value(cls_->properties[static_cast<std::size_t>(i)], value, converted)))
    throw std::invalid_argument("value does not fit property " + wide_to_utf8(name));
  values_[static_cast<std::size_t>(i)] = std::move(converted);
  return *this;
}

cim_object& cim_object::set(const std::wstring& name, const std::wstring& text) { return set(name, variant::text(text)); }
// Needed as its own overload: a string literal would otherwise prefer the built-in pointer-to-bool
// conversion and be stored as a boolean.
cim_object& cim_object::set(const std::wstring& name, const wchar_t* text) {
  return text ? set(name, variant::text(text)) : set_null(name);
}
cim_object& cim_object::set(const std::wstring& name, bool value) { return set(name, variant::of_bool(value)); }
cim_object& cim_object::set(const std::wstring& name, std::int64_t value) { return set(name, variant::of_i8(value)); }
cim_object& cim_object::set(const std::wstring& name, std::uint64_t value) {
  return set(name, variant::of_ui8(value));
}
cim_object& cim_object::set_null(const std::wstring& name) { return set(name, variant::null()); }

cim_object& cim_object::set(const std::wstring& name, const std::vector<std::wstring>& texts) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(texts.size()));
  if (!a) throw std::bad_alloc();
  // v owns the array from here on, so it is released on every way out, exceptions included.
  // canonical_value builds a separate array for the property.
  variant v = variant::adopt_array(a);
  for (LONG i = 0; i < static_cast<LONG>(texts.size()); ++i) {
    bstr b(texts[static_cast<std::size_t>(i)]);
    SafeArrayPutElement(a, &i, b.get());
  }
  return set(name, v);
}

// The elements are converted to the property's own element type: for a uint16 array 65535 is
// accepted, while 65536 makes the call throw.
cim_object& cim_object::set(const std::wstring& name, const std::vector<std::uint32_t>& numbers) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_UI4, 0, static_cast<ULONG>(numbers.size()));
  if (!a) throw std::bad_alloc();
  variant v = variant::adopt_array(a);
  for (LONG i = 0; i < static_cast<LONG>(numbers.size()); ++i)
    SafeArrayPutElement(a, &i, &numbers[static_cast<std::size_t>(i)]);
  return set(name, v);
}

cim_object& cim_object::set(const std::wstring& name, const com_ptr<cim_object>& object) {
  if (!object) return set_null(name);
  variant v;
  v.vt = VT_UNKNOWN;
  v.punkVal = static_cast<IWbemClassObject*>(object.get());
  // v releases its pointer when it goes away, so it needs a reference of its own. What ends up in
  // the property is a clone; later changes to object do not show there.
  v.punkVal->AddRef();
  return set(name, v);
}

// Null means that there is no such property; one without a value gives a VT_NULL instead. The
// pointer leads to the live slot, so the caller must not clear it, and a later set shows through
// it.
const VARIANT* cim_object::value(const std::wstring& name) const {
  int i = cls_->find_property(name);
  return i < 0 ? nullptr : &values_[static_cast<std::size_t>(i)];
}

std::optional<std::wstring> cim_object::text(const std::wstring& name) const {
  int i = cls_->find_property(name);
  if (i < 0) return std::nullopt;
  return scalar_text(cls_->properties[static_cast<std::size_t>(i)], values_[static_cast<std::size_t>(i)]);
}

// An unknown name, a type that is not an integer, a null and an array all give nullopt. Digits in
// a string property are not parsed.
std::optional<std::int64_t> cim_object::number(const std::wstring& name) const {
  int i = cls_->find_property(name);
  if (i < 0) return std::nullopt;
  const property_def& p = cls_->properties[static_cast<std::size_t>(i)];
  integer v;
  if (!is_integer_type(p.type & ~CIM_FLAG_ARRAY) || !stored_integer(p.type & ~CIM_FLAG_ARRAY, values_[static_cast<std::size_t>(i)], v))
    return std::nullopt;
  return v.negative ? -static_cast<std::int64_t>(v.magnitude) : static_cast<std::int64_t>(v.magnitude);
}

// Gives the path within the namespace, or an empty string while a key is null, as the instance
// cannot be named yet.
std::wstring cim_object::relpath() const {
  if (is_class_) return cls_->name;
  std::vector<std::size_t> keys;
  for (std::size_t i = 0; i < cls_->properties.size(); ++i)
    if (cls_->properties[i].key) keys.push_back(i);
  // WMI's notation for the single instance of a class without keys.
  if (keys.empty()) return cls_->name + L"=@";
  // Sorting by upper-cased name makes the path independent of definition order: keys defined as
  // Name, Id come out as Thing.Id=7,Name="x".
  std::sort(keys.begin(), keys.end(), [&](std::size_t a, std::size_t b) {
    std::wstring x = cls_->properties[a].name, y = cls_->properties[b].name;
    for (auto& c : x) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    for (auto& c : y) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return x < y;
  });
  std::wstring r = cls_->name + L".";
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const variant& v = values_[keys[k]];
    if (v.vt == VT_NULL || v.vt == VT_EMPTY) return {};
    if (k) r += L",";
    r += cls_->properties[keys[k]].name + L"=" + key_value_text(cls_->properties[keys[k]], v);
  }
  return r;
}

// Empty unless server, namespace and all keys are known. With server SRV and namespace root\cimv2
// it gives \\SRV\root\cimv2: followed by the relative path.
std::wstring cim_object::path() const {
  if (server_.empty() || ns_.empty()) return {};
  std::wstring r = relpath();
  if (r.empty()) return {};
  return L"\\\\" + server_ + L"\\" + ns_ + L":" + r;
}

void cim_object::set_location(const std::wstring& server, const std::wstring& ns) {
  server_ = server;
  ns_ = ns;
}

// Reads a string array property. A null property counts as an empty list and returns true; a
// missing object, an unknown name or a value that is no array returns false. After a false result
// out may hold the elements read so far.
bool text_array(const cim_object* object, const std::wstring& name, std::vector<std::wstring>& out) {
  out.clear();
  if (!object) return false;
  const VARIANT* v = object->value(name);
  if (!v) return false;
  if (v->vt == VT_NULL || v->vt == VT_EMPTY) return true;
  if (!(v->vt & VT_ARRAY) || !v->parray) return false;
  // An empty array has an upper bound one below its lower bound, so the loop does not run.
  LONG low = 0, high = -1;
  if (FAILED(SafeArrayGetLBound(v->parray, 1, &low)) || FAILED(SafeArrayGetUBound(v->parray, 1, &high))) return false;
  for (LONG i = low; i <= high; ++i) {
    BSTR b = nullptr;
    if (FAILED(SafeArrayGetElement(v->parray, &i, &b))) return false;
    out.push_back(b ? bstr_to_wide(b) : std::wstring());
    // SafeArrayGetElement hands out a copy of the string, which has to be freed here.
    SysFreeString(b);
  }
  return true;
}

}  // namespace platform::wmi
