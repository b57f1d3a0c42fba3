// Objects as text: the XML of the CIM DTD 2.0, and the text source object
// behind CLSID_WbemObjectTextSrc.
#include "platform/wmi/cim_object.hpp"
#include "platform/wmi/object_path.hpp"

namespace platform::wmi {

namespace {

// Text escaped for XML content and attributes; characters XML 1.0 cannot
// carry become U+FFFD.
std::wstring escaped(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    switch (c) {
      case L'&': out += L"&amp;"; break;
      case L'<': out += L"&lt;"; break;
      case L'>': out += L"&gt;"; break;
      case L'"': out += L"&quot;"; break;
      case L'\'': out += L"&apos;"; break;
      case L'\r': out += L"&#13;"; break;
      default: {
        auto u = static_cast<std::uint32_t>(c);
        bool allowed = u == 0x9 || u == 0xA || (u >= 0x20 && u <= 0xD7FF) || (u >= 0xE000 && u <= 0xFFFD) ||
                       (u >= 0x10000 && u <= 0x10FFFF);
        out.push_back(allowed ? c : L'\uFFFD');
      }
    }
  }
  return out;
}

const wchar_t* type_name(CIMTYPE type) {
  switch (type & ~CIM_FLAG_ARRAY) {
    case CIM_SINT8: return L"sint8";
    case CIM_UINT8: return L"uint8";
    case CIM_SINT16: return L"sint16";
    case CIM_UINT16: return L"uint16";
    case CIM_SINT32: return L"sint32";
    case CIM_UINT32: return L"uint32";
    case CIM_SINT64: return L"sint64";
    case CIM_UINT64: return L"uint64";
    case CIM_REAL32: return L"real32";
    case CIM_REAL64: return L"real64";
    case CIM_BOOLEAN: return L"boolean";
    case CIM_CHAR16: return L"char16";
    case CIM_DATETIME: return L"datetime";
    default: return L"string";
  }
}

std::wstring element_xml(const property_def& scalar, const VARIANT& v);

// An object path as an INSTANCENAME (or CLASSNAME) of a VALUE.REFERENCE.
std::wstring reference_xml(const std::wstring& path) {
  object_path p;
  if (FAILED(parse_object_path(path, p))) return {};
  if (!p.names_instance()) return L"<CLASSNAME NAME=\"" + escaped(p.cls) + L"\"/>";
  std::wstring name = L"<INSTANCENAME CLASSNAME=\"" + escaped(p.cls) + L"\">";
  for (const auto& [key, value] : p.keys) {
    const wchar_t* kind = value.vt == VT_BSTR ? L"string" : value.vt == VT_BOOL ? L"boolean" : L"numeric";
    property_def pd{key, value.vt == VT_BSTR ? CIM_STRING : value.vt == VT_BOOL ? CIM_BOOLEAN
                                                          : value.vt == VT_UI8  ? CIM_UINT64
                                                                                : CIM_SINT64,
                    false, {}};
    std::wstring text = scalar_text(pd, value).value_or(L"");
    std::wstring kv = L"<KEYVALUE VALUETYPE=\"" + std::wstring(kind) + L"\">" + escaped(text) + L"</KEYVALUE>";
    name += key.empty() ? kv : L"<KEYBINDING NAME=\"" + escaped(key) + L"\">" + kv + L"</KEYBINDING>";
  }
  name += L"</INSTANCENAME>";
  if (p.ns.empty()) return name;
  std::wstring nspath = L"<NAMESPACEPATH><HOST>" + escaped(p.server.empty() ? L"." : p.server) +
                        L"</HOST><LOCALNAMESPACEPATH>";
  std::size_t start = 0;
  while (start <= p.ns.size()) {
    std::size_t end = p.ns.find(L'\\', start);
    std::wstring part = p.ns.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (!part.empty()) nspath += L"<NAMESPACE NAME=\"" + escaped(part) + L"\"/>";
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  nspath += L"</LOCALNAMESPACEPATH></NAMESPACEPATH>";
  return L"<INSTANCEPATH>" + nspath + name + L"</INSTANCEPATH>";
}

// The content of one VALUE element.
std::wstring element_xml(const property_def& scalar, const VARIANT& v) {
  if ((scalar.type & ~CIM_FLAG_ARRAY) == CIM_OBJECT) {
    if ((v.vt != VT_UNKNOWN && v.vt != VT_DISPATCH) || !v.punkVal) return {};
    IWbemClassObject* o = nullptr;
    if (FAILED(v.punkVal->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(&o))) || !o) return {};
    auto held = com_ptr<IWbemClassObject>::adopt(o);
    cim_object* inner = cim_object::from(o);
    return inner ? escaped(object_xml(*inner)) : std::wstring();
  }
  return escaped(scalar_text(scalar, v).value_or(L""));
}

// One element of an array as a scalar VARIANT, or VT_NULL.
variant array_item(SAFEARRAY* a, LONG i) {
  variant out;
  out.vt = VT_NULL;
  if (a->vt == VT_BSTR) {
    BSTR b = nullptr;
    if (SUCCEEDED(SafeArrayGetElement(a, &i, &b))) {
      out.vt = VT_BSTR;
      out.bstrVal = b ? b : SysAllocStringLen(nullptr, 0);
    }
  } else if (a->vt == VT_UNKNOWN) {
    IUnknown* p = nullptr;
    if (SUCCEEDED(SafeArrayGetElement(a, &i, &p))) {
      out.vt = VT_UNKNOWN;
      out.punkVal = p;
    }
  } else if (SUCCEEDED(SafeArrayGetElement(a, &i, &out.llVal))) {
    out.vt = a->vt;
  }
  return out;
}

std::wstring property_xml(const property_def& p, const VARIANT& v) {
  std::wstring name = L" NAME=\"" + escaped(p.name) + L"\"";
  CIMTYPE base = p.type & ~CIM_FLAG_ARRAY;
  bool null = v.vt == VT_NULL || v.vt == VT_EMPTY;
  if (base == CIM_REFERENCE && !(p.type & CIM_FLAG_ARRAY)) {
    std::wstring x = L"<PROPERTY.REFERENCE" + name;
    if (!p.ref_class.empty()) x += L" REFERENCECLASS=\"" + escaped(p.ref_class) + L"\"";
    x += L">";
    if (!null && v.vt == VT_BSTR) {
      std::wstring ref = reference_xml(bstr_to_wide(v.bstrVal));
      if (!ref.empty()) x += L"<VALUE.REFERENCE>" + ref + L"</VALUE.REFERENCE>";
    }
    return x + L"</PROPERTY.REFERENCE>";
  }
  std::wstring type = L" TYPE=\"" + std::wstring(type_name(p.type)) + L"\"";
  if (base == CIM_OBJECT) type += L" EmbeddedObject=\"object\"";
  property_def scalar = p;
  scalar.type = base;
  if (p.type & CIM_FLAG_ARRAY) {
    std::wstring x = L"<PROPERTY.ARRAY" + name + type + L">";
    if (!null && (v.vt & VT_ARRAY) && v.parray) {
      x += L"<VALUE.ARRAY>";
      ULONG n = v.parray->rgsabound[0].cElements;
      for (ULONG i = 0; i < n; ++i) {
        variant item = array_item(v.parray, static_cast<LONG>(i));
        x += L"<VALUE>" + element_xml(scalar, item) + L"</VALUE>";
      }
      x += L"</VALUE.ARRAY>";
    }
    return x + L"</PROPERTY.ARRAY>";
  }
  std::wstring x = L"<PROPERTY" + name + type + L">";
  if (!null) x += L"<VALUE>" + element_xml(scalar, v) + L"</VALUE>";
  return x + L"</PROPERTY>";
}

class text_source final : public com_object<IWbemObjectTextSrc> {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IWbemObjectTextSrc) {
      *object = static_cast<IWbemObjectTextSrc*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }

  HRESULT GetText(LONG, IWbemClassObject* object, ULONG format, IWbemContext*, BSTR* text) override {
    if (!object || !text) return WBEM_E_INVALID_PARAMETER;
    *text = nullptr;
    if (format != WMI_OBJ_TEXT_CIM_DTD_2_0 && format != WMI_OBJ_TEXT_WMI_DTD_2_0) return WBEM_E_INVALID_PARAMETER;
    cim_object* o = cim_object::from(object);
    if (!o) return WBEM_E_INVALID_OBJECT;
    *text = SysAllocWide(object_xml(*o));
    return *text ? WBEM_S_NO_ERROR : E_OUTOFMEMORY;
  }
};

}  // namespace

std::wstring object_xml(const cim_object& object) {
  const cim_class& c = object.cls();
  std::wstring x;
  if (object.is_class()) {
    x = L"<CLASS NAME=\"" + escaped(c.name) + L"\"";
    if (!c.superclass.empty()) x += L" SUPERCLASS=\"" + escaped(c.superclass) + L"\"";
    x += L">";
  } else {
    x = L"<INSTANCE CLASSNAME=\"" + escaped(c.name) + L"\">";
  }
  for (const auto& p : c.properties) {
    const VARIANT* v = object.value(p.name);
    variant null = variant::null();
    x += property_xml(p, v && !object.is_class() ? *v : static_cast<const VARIANT&>(null));
  }
  return x + (object.is_class() ? L"</CLASS>" : L"</INSTANCE>");
}

HRESULT create_text_source(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  auto* s = new text_source;
  HRESULT hr = s->QueryInterface(riid, object);
  s->Release();
  return hr;
}

}  // namespace platform::wmi
