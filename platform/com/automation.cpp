#include "platform/com/automation.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <limits>
#include <new>

#include "platform/utf.hpp"

namespace platform {

// ---------------------------------------------------------------- BSTR

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  if (length > 0x3FFFFFF0u) return nullptr;
  auto* raw = static_cast<std::uint8_t*>(std::malloc(4 + static_cast<std::size_t>(length) * 2 + 2));
  if (!raw) return nullptr;
  std::uint32_t bytes = length * 2;
  std::memcpy(raw, &bytes, 4);
  auto* s = reinterpret_cast<OLECHAR*>(raw + 4);
  if (text)
    std::memcpy(s, text, static_cast<std::size_t>(length) * 2);
  else
    std::memset(s, 0, static_cast<std::size_t>(length) * 2);
  s[length] = 0;
  return s;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(std::char_traits<char16_t>::length(text)));
}

void SysFreeString(BSTR text) {
  if (text) std::free(reinterpret_cast<std::uint8_t*>(text) - 4);
}

UINT SysStringByteLen(const OLECHAR* text) {
  if (!text) return 0;
  std::uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<const std::uint8_t*>(text) - 4, 4);
  return bytes;
}

UINT SysStringLen(const OLECHAR* text) { return SysStringByteLen(text) / 2; }

BSTR SysAllocWide(std::wstring_view text) {
  std::u16string u = wide_to_utf16(text);
  return SysAllocStringLen(u.data(), static_cast<UINT>(u.size()));
}

std::wstring bstr_to_wide(const OLECHAR* text) {
  if (!text) return {};
  return utf16_to_wide(std::u16string_view(text, SysStringLen(text)));
}

bstr::bstr(std::wstring_view text) : p_(SysAllocWide(text)) {
  if (!p_) throw _com_error(E_OUTOFMEMORY);
}

bstr& bstr::operator=(bstr&& o) noexcept {
  if (this != &o) {
    SysFreeString(p_);
    p_ = o.p_;
    o.p_ = nullptr;
  }
  return *this;
}

BSTR* bstr::put() {
  SysFreeString(p_);
  p_ = nullptr;
  return &p_;
}

BSTR bstr::release() {
  BSTR p = p_;
  p_ = nullptr;
  return p;
}

// ---------------------------------------------------------------- SAFEARRAY

namespace {

ULONG element_size(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR: case VT_R4: return 4;
    case VT_I8: case VT_UI8: case VT_R8: return 8;
    case VT_BSTR: return sizeof(BSTR);
    case VT_UNKNOWN: case VT_DISPATCH: return sizeof(IUnknown*);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
  }
}

void* element_at(SAFEARRAY* a, ULONG i) { return static_cast<std::uint8_t*>(a->pvData) + std::size_t(i) * a->cbElements; }

void clear_elements(SAFEARRAY* a) {
  ULONG n = a->rgsabound[0].cElements;
  for (ULONG i = 0; i < n; ++i) {
    void* e = element_at(a, i);
    switch (a->vt) {
      case VT_BSTR: {
        BSTR& b = *static_cast<BSTR*>(e);
        SysFreeString(b);
        b = nullptr;
        break;
      }
      case VT_UNKNOWN: case VT_DISPATCH: {
        IUnknown*& p = *static_cast<IUnknown**>(e);
        if (p) p->Release();
        p = nullptr;
        break;
      }
      case VT_VARIANT: VariantClear(static_cast<VARIANT*>(e)); break;
      default: break;
    }
  }
}

HRESULT element_index(SAFEARRAY* a, const LONG* indices, ULONG& index) {
  if (!a || !indices) return E_INVALIDARG;
  long long i = static_cast<long long>(indices[0]) - a->rgsabound[0].lLbound;
  if (i < 0 || i >= static_cast<long long>(a->rgsabound[0].cElements)) return DISP_E_BADINDEX;
  index = static_cast<ULONG>(i);
  return S_OK;
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds) {
  ULONG size = element_size(vt);
  if (dims != 1 || !bounds || size == 0) return nullptr;
  auto* a = new (std::nothrow) SAFEARRAY{};
  if (!a) return nullptr;
  a->cDims = 1;
  a->cbElements = size;
  a->rgsabound[0] = bounds[0];
  a->vt = vt;
  if (bounds[0].cElements) {
    a->pvData = std::calloc(bounds[0].cElements, size);
    if (!a->pvData) {
      delete a;
      return nullptr;
    }
  }
  return a;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lower_bound, ULONG count) {
  SAFEARRAYBOUND b{count, lower_bound};
  return SafeArrayCreate(vt, 1, &b);
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (!array) return S_OK;
  if (array->cLocks) return DISP_E_ARRAYISLOCKED;
  clear_elements(array);
  std::free(array->pvData);
  delete array;
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy) {
  if (!copy) return E_INVALIDARG;
  *copy = nullptr;
  if (!array) return E_INVALIDARG;
  SAFEARRAY* c = SafeArrayCreate(array->vt, 1, array->rgsabound);
  if (!c) return E_OUTOFMEMORY;
  ULONG n = array->rgsabound[0].cElements;
  for (ULONG i = 0; i < n; ++i) {
    void* from = element_at(array, i);
    void* to = element_at(c, i);
    switch (array->vt) {
      case VT_BSTR: {
        BSTR b = *static_cast<BSTR*>(from);
        if (b) {
          BSTR d = SysAllocStringLen(b, SysStringLen(b));
          if (!d) {
            SafeArrayDestroy(c);
            return E_OUTOFMEMORY;
          }
          *static_cast<BSTR*>(to) = d;
        }
        break;
      }
      case VT_UNKNOWN: case VT_DISPATCH: {
        IUnknown* p = *static_cast<IUnknown**>(from);
        if (p) p->AddRef();
        *static_cast<IUnknown**>(to) = p;
        break;
      }
      case VT_VARIANT: {
        HRESULT hr = VariantCopy(static_cast<VARIANT*>(to), static_cast<VARIANT*>(from));
        if (FAILED(hr)) {
          SafeArrayDestroy(c);
          return hr;
        }
        break;
      }
      default: std::memcpy(to, from, array->cbElements); break;
    }
  }
  *copy = c;
  return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* array, const LONG* indices, void* pv) {
  ULONG i = 0;
  HRESULT hr = element_index(array, indices, i);
  if (FAILED(hr)) return hr;
  if (!pv) return E_INVALIDARG;
  void* e = element_at(array, i);
  switch (array->vt) {
    case VT_BSTR: {
      BSTR b = *static_cast<BSTR*>(e);
      BSTR d = nullptr;
      if (b && !(d = SysAllocStringLen(b, SysStringLen(b)))) return E_OUTOFMEMORY;
      *static_cast<BSTR*>(pv) = d;
      return S_OK;
    }
    case VT_UNKNOWN: case VT_DISPATCH: {
      IUnknown* p = *static_cast<IUnknown**>(e);
      if (p) p->AddRef();
      *static_cast<IUnknown**>(pv) = p;
      return S_OK;
    }
    case VT_VARIANT: {
      VARIANT* out = static_cast<VARIANT*>(pv);
      VariantInit(out);
      return VariantCopy(out, static_cast<VARIANT*>(e));
    }
    default: std::memcpy(pv, e, array->cbElements); return S_OK;
  }
}

HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* indices, const void* pv) {
  ULONG i = 0;
  HRESULT hr = element_index(array, indices, i);
  if (FAILED(hr)) return hr;
  void* e = element_at(array, i);
  switch (array->vt) {
    case VT_BSTR: {
      const OLECHAR* b = static_cast<const OLECHAR*>(pv);
      BSTR d = nullptr;
      if (b && !(d = SysAllocStringLen(b, SysStringLen(b)))) return E_OUTOFMEMORY;
      SysFreeString(*static_cast<BSTR*>(e));
      *static_cast<BSTR*>(e) = d;
      return S_OK;
    }
    case VT_UNKNOWN: case VT_DISPATCH: {
      auto* p = const_cast<IUnknown*>(static_cast<const IUnknown*>(pv));
      if (p) p->AddRef();
      IUnknown*& slot = *static_cast<IUnknown**>(e);
      if (slot) slot->Release();
      slot = p;
      return S_OK;
    }
    case VT_VARIANT: {
      if (!pv) return E_INVALIDARG;
      variant copy;
      hr = VariantCopy(&copy, static_cast<const VARIANT*>(pv));
      if (FAILED(hr)) return hr;
      VariantClear(static_cast<VARIANT*>(e));
      *static_cast<VARIANT*>(e) = copy;
      VariantInit(&copy);
      return S_OK;
    }
    default:
      if (!pv) return E_INVALIDARG;
      std::memcpy(e, pv, array->cbElements);
      return S_OK;
  }
}

UINT SafeArrayGetDim(SAFEARRAY* array) { return array ? array->cDims : 0; }

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound) {
  if (!array || !bound) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *bound = array->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound) {
  if (!array || !bound) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *bound = static_cast<LONG>(array->rgsabound[0].lLbound + static_cast<long long>(array->rgsabound[0].cElements) - 1);
  return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) {
  if (!array || !vt) return E_INVALIDARG;
  *vt = array->vt;
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
  if (!array || !data) return E_INVALIDARG;
  ++array->cLocks;
  *data = array->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) {
  if (!array) return E_INVALIDARG;
  if (!array->cLocks) return E_UNEXPECTED;
  --array->cLocks;
  return S_OK;
}

// ---------------------------------------------------------------- VARIANT

void VariantInit(VARIANT* v) {
  if (!v) return;
  v->vt = VT_EMPTY;
  v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
  v->llVal = 0;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (v->vt & VT_ARRAY) {
    if (!(v->vt & VT_BYREF)) SafeArrayDestroy(v->parray);
  } else if (!(v->vt & VT_BYREF)) {
    switch (v->vt) {
      case VT_BSTR: SysFreeString(v->bstrVal); break;
      case VT_UNKNOWN: case VT_DISPATCH:
        if (v->punkVal) v->punkVal->Release();
        break;
      default: break;
    }
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  VARIANT tmp;
  VariantInit(&tmp);
  tmp.vt = src->vt;
  tmp.llVal = src->llVal;
  if ((src->vt & VT_ARRAY) && !(src->vt & VT_BYREF)) {
    tmp.parray = nullptr;
    if (src->parray) {
      HRESULT hr = SafeArrayCopy(src->parray, &tmp.parray);
      if (FAILED(hr)) return hr;
    }
  } else if (src->vt == VT_BSTR) {
    tmp.bstrVal = nullptr;
    if (src->bstrVal && !(tmp.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal))))
      return E_OUTOFMEMORY;
  } else if (src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) {
    if (tmp.punkVal) tmp.punkVal->AddRef();
  }
  VariantClear(dest);
  *dest = tmp;
  return S_OK;
}

namespace {

// A number taken out of a VARIANT or parsed from text.
struct number {
  enum kind { sint, uint, real } k = sint;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
};

bool read_number(const VARIANT& v, number& n) {
  switch (v.vt) {
    case VT_EMPTY: n = {number::sint, 0, 0, 0}; return true;
    case VT_I1: n = {number::sint, v.cVal, 0, 0}; return true;
    case VT_I2: n = {number::sint, v.iVal, 0, 0}; return true;
    case VT_BOOL: n = {number::sint, v.boolVal, 0, 0}; return true;
    case VT_I4: case VT_INT: n = {number::sint, v.lVal, 0, 0}; return true;
    case VT_I8: n = {number::sint, v.llVal, 0, 0}; return true;
    case VT_UI1: n = {number::uint, 0, v.bVal, 0}; return true;
    case VT_UI2: n = {number::uint, 0, v.uiVal, 0}; return true;
    case VT_UI4: case VT_UINT: n = {number::uint, 0, v.ulVal, 0}; return true;
    case VT_UI8: n = {number::uint, 0, v.ullVal, 0}; return true;
    case VT_R4: n = {number::real, 0, 0, v.fltVal}; return true;
    case VT_R8: n = {number::real, 0, 0, v.dblVal}; return true;
    default: return false;
  }
}

// Decimal text: optional white space, sign, digits, fraction and exponent.
HRESULT parse_number(const std::wstring& text, number& n) {
  std::size_t b = 0, e = text.size();
  while (b < e && std::iswspace(static_cast<wint_t>(text[b]))) ++b;
  while (e > b && std::iswspace(static_cast<wint_t>(text[e - 1]))) --e;
  std::string s;
  for (std::size_t i = b; i < e; ++i) {
    if (text[i] > 0x7F) return DISP_E_TYPEMISMATCH;
    s.push_back(static_cast<char>(text[i]));
  }
  if (s.empty()) return DISP_E_TYPEMISMATCH;
  bool negative = s[0] == '-';
  std::size_t start = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (start == s.size()) return DISP_E_TYPEMISMATCH;
  bool integral = s.find_first_not_of("0123456789", start) == std::string::npos;
  if (integral) {
    std::uint64_t mag = 0;
    auto r = std::from_chars(s.data() + start, s.data() + s.size(), mag);
    if (r.ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return DISP_E_TYPEMISMATCH;
    if (!negative) {
      n = {number::uint, 0, mag, 0};
    } else {
      if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return DISP_E_OVERFLOW;
      n = {number::sint, static_cast<std::int64_t>(0 - mag), 0, 0};
    }
    return S_OK;
  }
  double d = 0;
  auto r = std::from_chars(s.data() + start, s.data() + s.size(), d);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.find_first_of("nN", start) != std::string::npos ||
      s.find_first_of("iI", start) != std::string::npos)
    return DISP_E_TYPEMISMATCH;
  n = {number::real, 0, 0, negative ? -d : d};
  return S_OK;
}

// The number as an integer in [lo, hi] (two's-complement ranges); reals are
// rounded half to even.
HRESULT fit(const number& n, long double lo, long double hi, std::int64_t& si, std::uint64_t& ui, bool& neg) {
  switch (n.k) {
    case number::sint:
      if (n.i < lo || n.i > hi) return DISP_E_OVERFLOW;
      neg = n.i < 0;
      si = n.i;
      ui = static_cast<std::uint64_t>(n.i);
      return S_OK;
    case number::uint:
      if (static_cast<long double>(n.u) > hi) return DISP_E_OVERFLOW;
      neg = false;
      ui = n.u;
      si = static_cast<std::int64_t>(n.u);
      return S_OK;
    case number::real: {
      if (!std::isfinite(n.d)) return DISP_E_OVERFLOW;
      long double r = std::nearbyint(static_cast<long double>(n.d));
      if (r < lo || r > hi) return DISP_E_OVERFLOW;
      neg = r < 0;
      if (neg)
        si = static_cast<std::int64_t>(r), ui = static_cast<std::uint64_t>(si);
      else
        ui = static_cast<std::uint64_t>(r), si = static_cast<std::int64_t>(ui);
      return S_OK;
    }
  }
  return DISP_E_TYPEMISMATCH;
}

double as_double(const number& n) {
  return n.k == number::real ? n.d : n.k == number::sint ? static_cast<double>(n.i) : static_cast<double>(n.u);
}

std::wstring number_text(const number& n) {
  char buf[64];
  std::to_chars_result r;
  if (n.k == number::sint)
    r = std::to_chars(buf, buf + sizeof buf, n.i);
  else if (n.k == number::uint)
    r = std::to_chars(buf, buf + sizeof buf, n.u);
  else
    r = std::to_chars(buf, buf + sizeof buf, n.d);
  return std::wstring(buf, r.ptr);
}

HRESULT make_from_number(const number& n, VARTYPE vt, VARIANT& out) {
  std::int64_t si = 0;
  std::uint64_t ui = 0;
  bool neg = false;
  HRESULT hr = S_OK;
  VariantInit(&out);
  auto range = [&](long double lo, long double hi) { return fit(n, lo, hi, si, ui, neg); };
  switch (vt) {
    case VT_I1: hr = range(-128, 127); out.cVal = static_cast<std::int8_t>(si); break;
    case VT_UI1: hr = range(0, 255); out.bVal = static_cast<BYTE>(ui); break;
    case VT_I2: hr = range(-32768, 32767); out.iVal = static_cast<std::int16_t>(si); break;
    case VT_UI2: hr = range(0, 65535); out.uiVal = static_cast<std::uint16_t>(ui); break;
    case VT_I4: case VT_INT: hr = range(-2147483648.0L, 2147483647.0L); out.lVal = static_cast<LONG>(si); break;
    case VT_UI4: case VT_UINT: hr = range(0, 4294967295.0L); out.ulVal = static_cast<ULONG>(ui); break;
    case VT_I8:
      hr = range(-9223372036854775808.0L, 9223372036854775807.0L);
      out.llVal = si;
      break;
    case VT_UI8: hr = range(0, 18446744073709551615.0L); out.ullVal = ui; break;
    case VT_R4: out.fltVal = static_cast<float>(as_double(n)); break;
    case VT_R8: out.dblVal = as_double(n); break;
    case VT_BOOL: out.boolVal = as_double(n) != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_BSTR:
      out.bstrVal = SysAllocWide(number_text(n));
      if (!out.bstrVal) return E_OUTOFMEMORY;
      break;
    default: return DISP_E_TYPEMISMATCH;
  }
  if (FAILED(hr)) return hr;
  out.vt = vt;
  return S_OK;
}

bool is_integer_kind(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_INT: case VT_UINT:
    case VT_I8: case VT_UI8: return true;
    default: return false;
  }
}

bool equals_ignoring_case(const std::wstring& a, const wchar_t* b) {
  std::size_t n = std::wcslen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
  return true;
}

}  // namespace

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, std::uint16_t, VARTYPE vt) {
  if (!dest || !src) return E_INVALIDARG;
  VARIANT result;
  VariantInit(&result);
  HRESULT hr = S_OK;
  if (src->vt == vt) {
    hr = VariantCopy(&result, src);
  } else if ((src->vt & (VT_ARRAY | VT_BYREF)) || (vt & (VT_ARRAY | VT_BYREF)) || src->vt == VT_NULL ||
             vt == VT_NULL) {
    hr = DISP_E_TYPEMISMATCH;
  } else if (vt == VT_EMPTY) {
    hr = S_OK;
  } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    if (src->vt != VT_UNKNOWN && src->vt != VT_DISPATCH) {
      hr = DISP_E_TYPEMISMATCH;
    } else {
      result.vt = vt;
      result.punkVal = src->punkVal;
      if (result.punkVal) result.punkVal->AddRef();
    }
  } else if (src->vt == VT_BOOL && is_integer_kind(vt)) {
    // True is all bits set in whatever integer it becomes.
    bool b = src->boolVal != 0;
    result.vt = vt;
    switch (element_size(vt)) {
      case 1: result.bVal = b ? 0xFF : 0; break;
      case 2: result.uiVal = b ? 0xFFFF : 0; break;
      case 4: result.ulVal = b ? 0xFFFFFFFFu : 0; break;
      default: result.ullVal = b ? ~0ull : 0; break;
    }
  } else if (src->vt == VT_BSTR) {
    std::wstring text = bstr_to_wide(src->bstrVal);
    if (vt == VT_BOOL && (equals_ignoring_case(text, L"true") || equals_ignoring_case(text, L"false"))) {
      result.vt = VT_BOOL;
      result.boolVal = equals_ignoring_case(text, L"true") ? VARIANT_TRUE : VARIANT_FALSE;
    } else {
      number n;
      hr = parse_number(text, n);
      if (SUCCEEDED(hr)) hr = make_from_number(n, vt, result);
    }
  } else if (src->vt == VT_EMPTY && vt == VT_BSTR) {
    result.vt = VT_BSTR;
    result.bstrVal = SysAllocStringLen(nullptr, 0);
    if (!result.bstrVal) hr = E_OUTOFMEMORY;
  } else {
    number n;
    if (!read_number(*src, n))
      hr = DISP_E_TYPEMISMATCH;
    else
      hr = make_from_number(n, vt, result);
  }
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  VariantClear(dest);
  *dest = result;
  return S_OK;
}

// ---------------------------------------------------------------- variant

variant::variant(const variant& o) : variant() {
  HRESULT hr = VariantCopy(this, &o);
  if (FAILED(hr)) throw _com_error(hr);
}

variant::variant(const VARIANT& o) : variant() {
  HRESULT hr = VariantCopy(this, &o);
  if (FAILED(hr)) throw _com_error(hr);
}

variant& variant::operator=(const variant& o) {
  HRESULT hr = VariantCopy(this, &o);
  if (FAILED(hr)) throw _com_error(hr);
  return *this;
}

variant variant::text(std::wstring_view s) {
  variant v;
  v.bstrVal = SysAllocWide(s);
  if (!v.bstrVal) throw _com_error(E_OUTOFMEMORY);
  v.vt = VT_BSTR;
  return v;
}

variant variant::null() {
  variant v;
  v.vt = VT_NULL;
  return v;
}

namespace {
// A variant of one type holding one value in the member that type uses.
template <class Member, class Value>
variant holding(VARTYPE type, Member VARIANT::*member, Value value) {
  variant v;
  v.vt = type;
  v.*member = static_cast<Member>(value);
  return v;
}
}  // namespace

variant variant::of_bool(bool b) { return holding(VT_BOOL, &VARIANT::boolVal, b ? VARIANT_TRUE : VARIANT_FALSE); }
variant variant::of_i4(LONG x) { return holding(VT_I4, &VARIANT::lVal, x); }
variant variant::of_i2(std::int16_t x) { return holding(VT_I2, &VARIANT::iVal, x); }
variant variant::of_ui4(ULONG x) { return holding(VT_UI4, &VARIANT::ulVal, x); }
variant variant::of_i8(LONGLONG x) { return holding(VT_I8, &VARIANT::llVal, x); }
variant variant::of_ui8(ULONGLONG x) { return holding(VT_UI8, &VARIANT::ullVal, x); }
variant variant::adopt_unknown(IUnknown* p) { return holding(VT_UNKNOWN, &VARIANT::punkVal, p); }

variant variant::adopt_array(SAFEARRAY* a) {
  variant v;
  v.vt = static_cast<VARTYPE>(VT_ARRAY | (a ? a->vt : VARTYPE(VT_EMPTY)));
  v.parray = a;
  return v;
}

}  // namespace platform
