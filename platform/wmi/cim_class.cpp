/*
 * Builds class definitions and converts VARIANTs to the stored form of their CIM type. A
 * class_builder collects keys, properties and methods; nothing reaches the namespace until commit
 * merges them over a copy of the superclass's members and registers the result, so a superclass
 * has to be registered first. Conversion enters at canonical_value, which handles null and arrays
 * and hands single values to canonical_scalar; integers go on to canonical_integer for the range
 * check. Conversion reports failure as an HRESULT, whereas commit throws for an unknown
 * superclass.
 */
#include "platform/wmi/cim_class.hpp"

#include <limits>
#include <stdexcept>

#include "platform/utf.hpp"
#include "platform/wmi/cim_object.hpp"
#include "platform/wmi/object_path.hpp"
#include "platform/wmi/repository.hpp"

namespace platform::wmi {

// The index also addresses the value slots of a cim_object, which run parallel to properties.
int cim_class::find_property(const std::wstring& n) const {
  for (std::size_t i = 0; i < properties.size(); ++i)
    if (same_name(properties[i].name, n)) return static_cast<int>(i);
  return -1;
}

// The pointer leads into methods, so it is valid only while the class itself is held.
const method_def* cim_class::find_method(const std::wstring& n) const {
  for (const auto& m : methods)
    if (same_name(m.name, n)) return &m;
  return nullptr;
}

// Needs no namespace lookup, because commit has flattened the whole superclass chain into
// derivation.
bool cim_class::is_a(const std::wstring& class_name) const {
  if (same_name(name, class_name)) return true;
  for (const auto& d : derivation)
    if (same_name(d, class_name)) return true;
  return false;
}

// Inherited keys count too, since commit copies the superclass's properties into this list.
bool cim_class::has_keys() const {
  for (const auto& p : properties)
    if (p.key) return true;
  return false;
}

// The superclass is only a name at this point; commit looks it up. The builder keeps a reference
// to the namespace, which must outlive it.
class_builder::class_builder(cim_namespace& ns, std::wstring name, std::wstring superclass) : ns_(ns) {
  cls_.name = std::move(name);
  cls_.superclass = std::move(superclass);
  cls_.ns = ns.path();
}

// Own members wait in own_ rather than in cls_, so that commit can place the inherited ones first
// and then override them by name.
class_builder& class_builder::key(const std::wstring& name, CIMTYPE type, const std::wstring& ref_class) {
  own_.push_back({name, type, true, ref_class});
  return *this;
}

class_builder& class_builder::property(const std::wstring& name, CIMTYPE type, const std::wstring& ref_class) {
  own_.push_back({name, type, false, ref_class});
  return *this;
}

namespace {

// Describes a parameter list as a class, so that parameters can be held in ordinary cim_object
// instances. The class is not registered in the namespace; the method_def holds it.
std::shared_ptr<const cim_class> parameters_class(const std::wstring& ns, const std::vector<param>& list,
                                                  bool with_return_value) {
  auto c = std::make_shared<cim_class>();
  c->name = L"__PARAMETERS";
  c->ns = ns;
  bool has_return = false;
  for (const auto& p : list) {
    c->properties.push_back({p.name, p.type, false, p.ref_class});
    if (same_name(p.name, L"ReturnValue")) has_return = true;
  }
  // A declared ReturnValue keeps its own type and position. Otherwise one is put in front: an out
  // list of just Job becomes ReturnValue, Job.
  if (with_return_value && !has_return)
    c->properties.insert(c->properties.begin(), property_def{L"ReturnValue", CIM_UINT32, false, {}});
  return c;
}

}  // namespace

class_builder& class_builder::method(const std::wstring& name, const std::vector<param>& in,
                                     const std::vector<param>& out, method_handler handler) {
  method_def m;
  m.name = name;
  if (!in.empty()) m.in = parameters_class(ns_.path(), in, false);
  // Built even for an empty out list, because the handler still needs somewhere to put its
  // ReturnValue.
  m.out = parameters_class(ns_.path(), out, true);
  m.handler = std::move(handler);
  own_methods_.push_back(std::move(m));
  return *this;
}

class_builder& class_builder::association() {
  cls_.association = true;
  return *this;
}

// Works on a copy of cls_, so a throw leaves the builder as it was. Superclass members are copied
// by value: redefining the superclass later does not change a class already committed.
std::shared_ptr<const cim_class> class_builder::commit() {
  auto c = std::make_shared<cim_class>(cls_);
  if (!c->superclass.empty()) {
    auto super = ns_.find_class(c->superclass);
    if (!super) throw std::invalid_argument("unknown superclass " + wide_to_utf8(c->superclass));
    c->superclass = super->name;
    // Keeps the nearest-first order: if B derives from A, a class under B gets B, A. The last
    // entry is therefore the root of the chain.
    c->derivation.push_back(super->name);
    c->derivation.insert(c->derivation.end(), super->derivation.begin(), super->derivation.end());
    c->properties = super->properties;
    c->methods = super->methods;
    c->association = c->association || super->association;
  }
  for (const auto& p : own_) {
    // Redeclaring a property replaces its whole definition, key flag included, but at the
    // inherited index, so the order stays the superclass's. The search covers members added by
    // this loop too, so of two own properties with one name the later wins.
    int i = c->find_property(p.name);
    if (i >= 0)
      c->properties[static_cast<std::size_t>(i)] = p;
    else
      c->properties.push_back(p);
  }
  for (const auto& m : own_methods_) {
    bool replaced = false;
    for (auto& existing : c->methods) {
      // An override takes over the handler and both parameter classes along with the name.
      if (same_name(existing.name, m.name)) {
        existing = m;
        replaced = true;
      }
    }
    if (!replaced) c->methods.push_back(m);
  }
  ns_.add_class(c);
  return c;
}

// The array flag is masked off, so an array type gives the kind of its elements. uint32 and char16
// share a signed kind of the same width and are stored by bit pattern: uint32 4294967295 is held
// as VT_I4 -1. Readers need the CIM type to get the number back.
VARTYPE canonical_vartype(CIMTYPE type) {
  switch (type & ~CIM_FLAG_ARRAY) {
    case CIM_UINT8: return VT_UI1;
    case CIM_SINT8:
    case CIM_SINT16:
    case CIM_CHAR16: return VT_I2;
    case CIM_UINT16:
    case CIM_SINT32:
    case CIM_UINT32: return VT_I4;
    case CIM_REAL32: return VT_R4;
    case CIM_REAL64: return VT_R8;
    case CIM_BOOLEAN: return VT_BOOL;
    case CIM_OBJECT: return VT_UNKNOWN;
    default: return VT_BSTR;  // strings, datetimes, references, 64-bit integers
  }
}

namespace {

// Bits of an integer VARIANT kind; 0 for kinds that are not signed integers.
int signed_width(VARTYPE vt) {
  switch (vt) {
    case VT_I1: return 8;
    case VT_I2: return 16;
    case VT_I4: case VT_INT: return 32;
    case VT_I8: return 64;
    default: return 0;
  }
}

// Limits of an integer type, both inclusive. The width and signedness decide when a negative input
// may be read as an unsigned bit pattern.
struct int_range {
  long double lo, hi;
  int bits;
  bool is_unsigned;
};

// False means that the type is not an integer type, and r is then left unset.
bool range_of(CIMTYPE base, int_range& r) {
  switch (base) {
    case CIM_UINT8: r = {0, 255, 8, true}; return true;
    case CIM_SINT8: r = {-128, 127, 8, false}; return true;
    case CIM_UINT16: case CIM_CHAR16: r = {0, 65535, 16, true}; return true;
    case CIM_SINT16: r = {-32768, 32767, 16, false}; return true;
    case CIM_UINT32: r = {0, 4294967295.0L, 32, true}; return true;
    case CIM_SINT32: r = {-2147483648.0L, 2147483647.0L, 32, false}; return true;
    case CIM_UINT64: r = {0, 18446744073709551615.0L, 64, true}; return true;
    case CIM_SINT64: r = {-9223372036854775808.0L, 9223372036854775807.0L, 64, false}; return true;
    default: return false;
  }
}

// Reduces the input to sign and magnitude, checks that against the range, then writes the
// canonical kind. The split lets one code path hold both the uint64 maximum and the sint64
// minimum.
HRESULT canonical_integer(CIMTYPE base, const int_range& r, const VARIANT& in, VARIANT& out) {
  // The value as a signed or unsigned 64-bit number.
  bool negative = false;
  std::uint64_t mag = 0;  // the unsigned value, or the magnitude of a negative one
  variant tmp;
  if (in.vt == VT_BSTR || in.vt == VT_R4 || in.vt == VT_R8) {
    // Unsigned goes first so that numbers above the signed 64-bit maximum, such as
    // 18446744073709551615, are kept. What that conversion refuses gets a signed try.
    if (SUCCEEDED(VariantChangeType(&tmp, &in, 0, VT_UI8))) {
      mag = tmp.ullVal;
    } else if (SUCCEEDED(VariantChangeType(&tmp, &in, 0, VT_I8))) {
      negative = tmp.llVal < 0;
      // Negates in unsigned arithmetic, because the smallest 64-bit value has no positive signed
      // counterpart.
      mag = negative ? 0 - static_cast<std::uint64_t>(tmp.llVal) : static_cast<std::uint64_t>(tmp.llVal);
    } else {
      return WBEM_E_TYPE_MISMATCH;
    }
  } else if (SUCCEEDED(VariantChangeType(&tmp, &in, 0, VT_I8))) {
    std::int64_t v = tmp.llVal;
    int w = signed_width(in.vt);
    // VT_I2 -1 for a uint16 becomes 65535. VT_I4 -1 for a uint16 is wider than the target, stays
    // negative and fails the range check below. Width 64 has its own mask because shifting by 64
    // is undefined.
    if (v < 0 && r.is_unsigned && w && w <= r.bits) {
      // An unsigned value handed over in the signed kind of its width.
      mag = static_cast<std::uint64_t>(v) & (w == 64 ? ~0ull : ((1ull << w) - 1));
    } else {
      negative = v < 0;
      mag = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    }
  } else if (SUCCEEDED(VariantChangeType(&tmp, &in, 0, VT_UI8))) {
    mag = tmp.ullVal;
  } else {
    return WBEM_E_TYPE_MISMATCH;
  }
  long double value = negative ? -static_cast<long double>(mag) : static_cast<long double>(mag);
  if (value < r.lo || value > r.hi) return WBEM_E_TYPE_MISMATCH;
  VariantInit(&out);
  // Two's complement form of the value; the casts below keep its low bits, so sint16 -2 stays -2
  // and uint32 4294967295 becomes -1.
  std::int64_t s = negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
  switch (canonical_vartype(base)) {
    case VT_UI1: out.vt = VT_UI1; out.bVal = static_cast<BYTE>(mag); break;
    case VT_I2: out.vt = VT_I2; out.iVal = static_cast<std::int16_t>(static_cast<std::uint16_t>(s)); break;
    case VT_I4: out.vt = VT_I4; out.lVal = static_cast<LONG>(static_cast<std::uint32_t>(s)); break;
    default: {
      std::wstring text = negative ? L"-" + std::to_wstring(mag) : std::to_wstring(mag);
      // The kind is set only after the allocation succeeded, so on failure out is still empty and
      // clearing it frees nothing.
      out.bstrVal = SysAllocWide(text);
      if (!out.bstrVal) return E_OUTOFMEMORY;
      out.vt = VT_BSTR;
    }
  }
  return S_OK;
}

// Initialises out without freeing it, so the caller has to pass one that owns nothing.
HRESULT canonical_scalar(const property_def& prop, CIMTYPE base, const VARIANT& in, VARIANT& out) {
  VariantInit(&out);
  if (in.vt == VT_NULL || in.vt == VT_EMPTY) {
    out.vt = VT_NULL;
    return S_OK;
  }
  int_range r;
  switch (base) {
    case CIM_STRING:
    case CIM_DATETIME:
    case CIM_REFERENCE:
      if (in.vt != VT_BSTR) return WBEM_E_TYPE_MISMATCH;
      return VariantCopy(&out, &in);
    case CIM_BOOLEAN: {
      variant b;
      // Text is refused even if it reads TRUE; numbers go through the conversion, where nonzero is
      // true.
      if (in.vt == VT_BSTR || FAILED(VariantChangeType(&b, &in, 0, VT_BOOL))) return WBEM_E_TYPE_MISMATCH;
      out.vt = VT_BOOL;
      out.boolVal = b.boolVal ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
    case CIM_REAL32:
    case CIM_REAL64: {
      HRESULT hr = VariantChangeType(&out, &in, 0, base == CIM_REAL32 ? VT_R4 : VT_R8);
      return FAILED(hr) ? WBEM_E_TYPE_MISMATCH : S_OK;
    }
    case CIM_OBJECT: {
      if (in.vt != VT_UNKNOWN && in.vt != VT_DISPATCH) return WBEM_E_TYPE_MISMATCH;
      if (!in.punkVal) {
        out.vt = VT_NULL;
        return S_OK;
      }
      IWbemClassObject* o = nullptr;
      if (FAILED(in.punkVal->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(&o))) || !o)
        return WBEM_E_TYPE_MISMATCH;
      // Only this program's own object type can be embedded. The value stored is a clone, so later
      // changes to the caller's object do not reach it. obj is borrowed from o, hence the release
      // after cloning.
      cim_object* obj = cim_object::from(o);
      com_ptr<cim_object> copy = obj ? obj->clone() : com_ptr<cim_object>();
      o->Release();
      if (!copy) return WBEM_E_TYPE_MISMATCH;
      out.vt = VT_UNKNOWN;
      out.punkVal = static_cast<IWbemClassObject*>(copy.detach());
      return S_OK;
    }
    default:
      if (!range_of(base, r)) return WBEM_E_TYPE_MISMATCH;
      (void)prop;
      return canonical_integer(base, r, in, out);
  }
}

// One element of an array as a scalar VARIANT.
HRESULT array_element(SAFEARRAY* a, LONG i, variant& out) {
  VariantClear(&out);
  switch (a->vt) {
    case VT_VARIANT: return SafeArrayGetElement(a, &i, &out);
    case VT_BSTR: {
      BSTR b = nullptr;
      HRESULT hr = SafeArrayGetElement(a, &i, &b);
      if (FAILED(hr)) return hr;
      out.vt = VT_BSTR;
      // A null BSTR means an empty string, so the element becomes a real empty one.
      out.bstrVal = b ? b : SysAllocStringLen(nullptr, 0);
      return out.bstrVal ? S_OK : E_OUTOFMEMORY;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      IUnknown* p = nullptr;
      HRESULT hr = SafeArrayGetElement(a, &i, &p);
      if (FAILED(hr)) return hr;
      out.vt = VT_UNKNOWN;
      out.punkVal = p;
      return S_OK;
    }
    default: {
      // The scalar members of the VARIANT share one address, so the element's raw bytes can be
      // written through llVal whatever their width. The kind follows once that worked.
      HRESULT hr = SafeArrayGetElement(a, &i, &out.llVal);
      if (FAILED(hr)) return hr;
      out.vt = a->vt;
      return S_OK;
    }
  }
}

// Strings and interfaces are passed as the pointer itself, other kinds by the address of their
// data. The array takes its own copy or reference, so v keeps what it owns.
HRESULT put_element(SAFEARRAY* a, LONG i, const VARIANT& v) {
  switch (v.vt) {
    case VT_BSTR: return SafeArrayPutElement(a, &i, v.bstrVal);
    case VT_UNKNOWN: return SafeArrayPutElement(a, &i, v.punkVal);
    default: return SafeArrayPutElement(a, &i, &v.llVal);
  }
}

}  // namespace

HRESULT canonical_value(const property_def& prop, const VARIANT& in, VARIANT& out) {
  VariantInit(&out);
  if (in.vt == VT_NULL || in.vt == VT_EMPTY) {
    out.vt = VT_NULL;
    return S_OK;
  }
  CIMTYPE base = prop.type & ~CIM_FLAG_ARRAY;
  if (!(prop.type & CIM_FLAG_ARRAY)) {
    if (in.vt & VT_ARRAY) return WBEM_E_TYPE_MISMATCH;
    return canonical_scalar(prop, base, in, out);
  }
  // A by-reference array is refused, since parray is not the array itself in that form.
  if (!(in.vt & VT_ARRAY) || (in.vt & VT_BYREF)) return WBEM_E_TYPE_MISMATCH;
  if (!in.parray) {
    out.vt = VT_NULL;
    return S_OK;
  }
  ULONG n = in.parray->rgsabound[0].cElements;
  LONG lower = in.parray->rgsabound[0].lLbound;
  VARTYPE vt = canonical_vartype(base);
  // The result starts at index 0 whatever the source's lower bound: elements 1 to 3 land at 0 to
  // 2. An empty array stays an empty array and does not turn into null.
  SAFEARRAY* a = SafeArrayCreateVector(vt, 0, n);
  if (!a) return E_OUTOFMEMORY;
  variant element, converted;
  for (ULONG i = 0; i < n; ++i) {
    HRESULT hr = array_element(in.parray, lower + static_cast<LONG>(i), element);
    if (SUCCEEDED(hr)) {
      VariantClear(&converted);
      hr = canonical_scalar(prop, base, element, converted);
    }
    // A typed array has no way to mark a null element, so a single one rejects the whole value.
    if (SUCCEEDED(hr) && converted.vt == VT_NULL) hr = WBEM_E_TYPE_MISMATCH;
    if (SUCCEEDED(hr)) hr = put_element(a, static_cast<LONG>(i), converted);
    if (FAILED(hr)) {
      // Also frees the elements stored so far; out still holds nothing.
      SafeArrayDestroy(a);
      return hr;
    }
  }
  out.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  out.parray = a;
  return S_OK;
}

}  // namespace platform::wmi
