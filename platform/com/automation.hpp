// OLE Automation values: BSTR (length-prefixed UTF-16 text), VARIANT and
// one-dimensional SAFEARRAY, with the conversions of VariantChangeType that
// the system uses: between the integer types (with range checks: a negative
// VT_I4 does not become VT_UI4), to and from BOOL, and between numbers and
// their decimal text. Anything else is DISP_E_TYPEMISMATCH.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/com_base.hpp"

namespace platform {

using OLECHAR = WCHAR;
using BSTR = OLECHAR*;
using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// Allocation failure gives null (callers turn it into E_OUTOFMEMORY).
BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
void SysFreeString(BSTR text);
// Length in UTF-16 units / bytes, terminator excluded; 0 for null.
UINT SysStringLen(const OLECHAR* text);
UINT SysStringByteLen(const OLECHAR* text);
// Conversions from and to the working wide text; a null BSTR reads as empty.
BSTR SysAllocWide(std::wstring_view text);
std::wstring bstr_to_wide(const OLECHAR* text);

enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

struct SAFEARRAY {
  std::uint16_t cDims;
  std::uint16_t fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
  VARTYPE vt;  // the element type
};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1, wReserved2, wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    std::int16_t iVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    LONG scode;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    std::int8_t cVal;
    std::uint16_t uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    INT intVal;
    UINT uintVal;
  };
};
using VARIANTARG = VARIANT;

void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// dest may be src. On failure dest is left as it was.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, std::uint16_t flags, VARTYPE vt);

// One-dimensional arrays of: VT_I1, VT_UI1, VT_I2, VT_UI2, VT_BOOL, VT_I4,
// VT_UI4, VT_INT, VT_UINT, VT_ERROR, VT_R4, VT_I8, VT_UI8, VT_R8, VT_BSTR,
// VT_UNKNOWN, VT_DISPATCH, VT_VARIANT. Null for anything else or when
// memory runs out.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lower_bound, ULONG count);
HRESULT SafeArrayDestroy(SAFEARRAY* array);
HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy);
// Element access: for VT_BSTR pv is the BSTR itself when putting and a BSTR*
// receiving a copy when getting; for VT_UNKNOWN / VT_DISPATCH the pointer /
// a pointer to a slot receiving an added reference; for VT_VARIANT a
// VARIANT*; otherwise a pointer to the value. DISP_E_BADINDEX out of bounds.
HRESULT SafeArrayGetElement(SAFEARRAY* array, const LONG* indices, void* pv);
HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* indices, const void* pv);
UINT SafeArrayGetDim(SAFEARRAY* array);
HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt);
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);

// An owned BSTR.
class bstr {
 public:
  bstr() = default;
  // Throws _com_error(E_OUTOFMEMORY) when the text cannot be allocated.
  explicit bstr(std::wstring_view text);
  ~bstr() { SysFreeString(p_); }
  bstr(const bstr&) = delete;
  bstr& operator=(const bstr&) = delete;
  bstr(bstr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  bstr& operator=(bstr&& o) noexcept;
  BSTR get() const { return p_; }
  BSTR* put();
  BSTR release();
  std::wstring str() const { return bstr_to_wide(p_); }

 private:
  BSTR p_ = nullptr;
};

// A VARIANT cleared when it goes out of scope.
class variant : public VARIANT {
 public:
  variant() { VariantInit(this); }
  ~variant() { VariantClear(this); }
  variant(const variant& o);
  variant& operator=(const variant& o);
  variant(variant&& o) noexcept : VARIANT(o) { VariantInit(&o); }
  variant& operator=(variant&& o) noexcept {
    if (this != &o) {
      VariantClear(this);
      static_cast<VARIANT&>(*this) = o;
      VariantInit(&o);
    }
    return *this;
  }
  variant(const VARIANT& o);
  // VT_BSTR; throws _com_error(E_OUTOFMEMORY) when it cannot be allocated.
  static variant text(std::wstring_view s);
  static variant null();
  static variant of_bool(bool b);
  static variant of_i4(LONG v);
  static variant of_i2(std::int16_t v);
  static variant of_ui4(ULONG v);
  static variant of_i8(LONGLONG v);
  static variant of_ui8(ULONGLONG v);
  // Takes over an interface reference (VT_UNKNOWN) or an array.
  static variant adopt_unknown(IUnknown* p);
  static variant adopt_array(SAFEARRAY* a);
};

}  // namespace platform
