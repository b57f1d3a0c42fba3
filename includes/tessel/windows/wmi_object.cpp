// WMI objects: typed property reads and writes, methods, associations,
// text and copies; and the property element.
#include <cstring>

#include "tessel/windows/wmi_detail.hpp"

namespace tessel::windows {

using namespace platform;
using wmi_detail::traced;

// ---------------------------------------------------------------- element

wmi_element::wmi_element(wmi_object& owner, std::wstring name) : _owner(owner), _name(std::move(name)) {}

wmi_element& wmi_element::set_name(std::wstring name) {
  _name = std::move(name);
  return *this;
}

template <class T>
T wmi_element::read() {
  T value{};
  HRESULT hr = _owner.get_parameter(_name, value);
  _succeeded = SUCCEEDED(hr);
  return value;
}

wmi_element::operator std::uint8_t() { return read<std::uint8_t>(); }
wmi_element::operator std::uint16_t() { return read<std::uint16_t>(); }
wmi_element::operator std::uint32_t() { return read<std::uint32_t>(); }
wmi_element::operator std::uint64_t() { return read<std::uint64_t>(); }
wmi_element::operator bool() { return read<bool>(); }
wmi_element::operator std::wstring() { return read<std::wstring>(); }
wmi_element::operator std::vector<std::wstring>() { return read<std::vector<std::wstring>>(); }
wmi_element::operator std::vector<std::uint16_t>() { return read<std::vector<std::uint16_t>>(); }
wmi_element::operator std::vector<std::uint32_t>() { return read<std::vector<std::uint32_t>>(); }

wmi_element& wmi_element::set_value(bool value) {
  _owner.set_parameter(_name, value);
  return *this;
}

wmi_element& wmi_element::set_value(const std::vector<std::uint16_t>& value) {
  _owner.set_parameter(_name, value);
  return *this;
}

wmi_element& wmi_element::set_value(const std::vector<std::wstring>& value) {
  _owner.set_parameter(_name, value);
  return *this;
}

// ---------------------------------------------------------------- object

wmi_object::wmi_object() : _element(*this, L"") {}

wmi_object::wmi_object(IWbemClassObject* object, const wmi_services& services)
    : _obj_ptr(object), _services(services), _element(*this, L"") {}

wmi_object::wmi_object(const wmi_object& other) : wmi_object() { *this = other; }

wmi_object& wmi_object::operator=(const wmi_object& other) {
  if (this == &other) return *this;
  if (_obj_ptr.get() != other._obj_ptr.get()) _obj_ptr = other._obj_ptr;
  _path = other._path;
  _relpath = other._relpath;
  _class_name = other._class_name;
  _services = other._services;
  return *this;
}

wmi_object::~wmi_object() = default;

wmi_object& wmi_object::attach(IWbemClassObject* object) {
  if (object != _obj_ptr.get()) {
    // The cached identity belongs to the object held so far.
    _path.clear();
    _relpath.clear();
    _class_name.clear();
  }
  _obj_ptr = com_ptr<IWbemClassObject>(object);
  return *this;
}

wmi_object& wmi_object::set_services(const wmi_services& services) {
  if (&services != &_services) _services = services;
  return *this;
}

wmi_element& wmi_object::operator[](const std::wstring& name) { return _element.set_name(name); }
wmi_element& wmi_object::operator[](const wchar_t* name) { return _element.set_name(name ? name : L""); }

HRESULT wmi_object::get_parameter(std::wstring name, VARIANT& value, CIMTYPE& type) {
  HRESULT hr = S_OK;
  trace_scope scope(L"tessel::windows::wmi_object::get_parameter", traced(hr));
  type = CIM_ILLEGAL;
  trace_log_located(TRACE_LOG_LEVEL_DEBUG, L"parameter = %s", name);
  if (!_obj_ptr) TESSEL_WMI_FAIL_TEXT(hr = E_POINTER, L"_obj_ptr is NULL.");
  hr = _obj_ptr->Get(name.c_str(), 0, &value, &type, nullptr);
  if (FAILED(hr))
    TESSEL_WMI_FAIL(hr, L"_obj_ptr->Get (%s) failed (0x%08X).", L"_obj_ptr->Get (%s) failed.", name);
  if (value.vt == VT_NULL) trace_log_located(TRACE_LOG_LEVEL_INFO, L"_obj_ptr->Get (%s) return VT_NULL.", name);
  return hr;
}

namespace {

// Converts a value to a VARIANT kind; a value that does not convert raises
// the COM error of the conversion.
variant converted(const VARIANT& value, VARTYPE vt) {
  variant out;
  HRESULT hr = VariantChangeType(&out, &value, 0, vt);
  if (FAILED(hr)) throw _com_error(hr);
  return out;
}

// Reads a property into value: reset to T() first, then, unless the value is
// null, set to what from(variant, CIM type) makes of it. A failed read is
// raised by get_parameter.
template <class T, class From>
HRESULT read_property(wmi_object& object, const std::wstring& name, T& value, From from) {
  variant v;
  CIMTYPE type;
  HRESULT hr = object.get_parameter(name, v, type);
  value = T();
  if (v.vt != VT_NULL) value = from(v, type);
  return hr;
}

// For read_property: the variant's field when it is of kind vt, else the
// field of its conversion to vt.
template <class T>
auto field_as(VARTYPE vt, T VARIANT::*field) {
  return [vt, field](const VARIANT& v, CIMTYPE) { return v.vt == vt ? v.*field : converted(v, vt).*field; };
}

}  // namespace

HRESULT wmi_object::get_parameter(std::wstring name, std::uint8_t& value) {
  return read_property(*this, name, value, field_as(VT_UI1, &VARIANT::bVal));
}

HRESULT wmi_object::get_parameter(std::wstring name, std::uint16_t& value) {
  return read_property(*this, name, value, field_as(VT_UI2, &VARIANT::uiVal));
}

HRESULT wmi_object::get_parameter(std::wstring name, std::uint32_t& value) {
  return read_property(*this, name, value, [](const VARIANT& v, CIMTYPE type) {
    if (v.vt == VT_I4 && (type == CIM_UINT32 || type == CIM_UINT16))
      return static_cast<std::uint32_t>(v.lVal);  // WMI delivers uint32 as VT_I4; the bits are the value
    return field_as(VT_UI4, &VARIANT::ulVal)(v, type);
  });
}

HRESULT wmi_object::get_parameter(std::wstring name, std::uint64_t& value) {
  return read_property(*this, name, value, field_as(VT_UI8, &VARIANT::ullVal));
}

HRESULT wmi_object::get_parameter(std::wstring name, bool& value) {
  return read_property(*this, name, value, [](const VARIANT& v, CIMTYPE) {
    return v.vt == VT_BOOL ? v.boolVal != 0 : converted(v, VT_BOOL).boolVal == VARIANT_TRUE;
  });
}

HRESULT wmi_object::get_parameter(std::wstring name, std::wstring& value) {
  return read_property(*this, name, value, [](const VARIANT& v, CIMTYPE) {
    return bstr_to_wide(v.vt == VT_BSTR ? v.bstrVal : converted(v, VT_BSTR).bstrVal);
  });
}

template <class T>
HRESULT wmi_object::read_array(const std::wstring& name, std::vector<T>& value) {
  variant v;
  CIMTYPE type;
  HRESULT hr = get_parameter(name, v, type);
  value.clear();
  SAFEARRAY* copy = nullptr;
  if (v.vt != VT_NULL && (v.vt & VT_ARRAY) && v.parray) SafeArrayCopy(v.parray, &copy);
  ULONG count = copy && copy->cDims ? copy->rgsabound[0].cElements : 0;
  for (ULONG i = 0; i < count; ++i) {
    LONG index = static_cast<LONG>(i);
    if constexpr (std::is_same_v<T, std::wstring>) {
      if (copy->vt != VT_BSTR) {
        hr = DISP_E_TYPEMISMATCH;
        continue;
      }
      BSTR element = nullptr;
      hr = SafeArrayGetElement(copy, &index, &element);
      if (FAILED(hr)) continue;
      value.push_back(bstr_to_wide(element));
      SysFreeString(element);
    } else {
      // Numbers are read into a zeroed 32-bit buffer (WMI hands 16-bit
      // values over in 32-bit arrays).
      if (copy->cbElements > 4 || copy->vt == VT_BSTR || copy->vt == VT_UNKNOWN || copy->vt == VT_DISPATCH ||
          copy->vt == VT_VARIANT) {
        hr = DISP_E_TYPEMISMATCH;
        continue;
      }
      std::uint32_t buffer = 0;
      hr = SafeArrayGetElement(copy, &index, &buffer);
      if (FAILED(hr)) continue;
      value.push_back(static_cast<T>(buffer));
    }
  }
  SafeArrayDestroy(copy);
  return hr;
}

HRESULT wmi_object::get_parameter(std::wstring name, std::vector<std::wstring>& value) {
  return read_array(name, value);
}
HRESULT wmi_object::get_parameter(std::wstring name, std::vector<std::uint16_t>& value) {
  return read_array(name, value);
}
HRESULT wmi_object::get_parameter(std::wstring name, std::vector<std::uint32_t>& value) {
  return read_array(name, value);
}

HRESULT wmi_object::get_parameter(std::wstring name, wmi_object& value) {
  variant v;
  CIMTYPE type;
  HRESULT hr = get_parameter(name, v, type);
  if (v.vt == VT_NULL) return hr;
  IWbemClassObject* embedded = nullptr;
  if ((v.vt == VT_UNKNOWN || v.vt == VT_DISPATCH) && v.punkVal &&
      FAILED(v.punkVal->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(&embedded))))
    embedded = nullptr;
  auto held = com_ptr<IWbemClassObject>::adopt(embedded);
  if (&value != this) value.set_services(_services);
  value.attach(held.get());
  return hr;
}

HRESULT wmi_object::set_parameter(std::wstring name, const VARIANT& value, CIMTYPE type) {
  HRESULT hr = S_OK;
  trace_scope scope(L"tessel::windows::wmi_object::set_parameter", traced(hr));
  if (!_obj_ptr) TESSEL_WMI_FAIL_TEXT(hr = E_POINTER, L"_obj_ptr is NULL.");
  if (type == 0) {
    variant scratch;
    CIMTYPE present = 0;
    if (SUCCEEDED(_obj_ptr->Get(name.c_str(), 0, &scratch, &present, nullptr))) type = present;
  }
  hr = _obj_ptr->Put(name.c_str(), 0, const_cast<VARIANT*>(&value), type);
  if (FAILED(hr))
    TESSEL_WMI_FAIL(hr, L"_obj_ptr->Put (%s) failed (0x%08X).", L"_obj_ptr->Put (%s) failed.", name);
  return hr;
}

HRESULT wmi_object::set_parameter(std::wstring name, std::uint64_t value) {
  return set_parameter(std::move(name), variant::text(wformat(L"%llu", value)), CIM_UINT64);
}

HRESULT wmi_object::set_parameter(std::wstring name, std::uint32_t value) {
  return set_parameter(std::move(name), variant::of_i4(static_cast<LONG>(value)), CIM_UINT32);
}

HRESULT wmi_object::set_parameter(std::wstring name, std::uint16_t value) {
  return set_parameter(std::move(name), variant::of_i2(static_cast<std::int16_t>(value)), CIM_UINT16);
}

HRESULT wmi_object::set_parameter(std::wstring name, char16_t value) {
  return set_parameter(std::move(name), variant::of_i2(static_cast<std::int16_t>(value)), CIM_CHAR16);
}

HRESULT wmi_object::set_parameter(std::wstring name, bool value) {
  return set_parameter(std::move(name), variant::of_bool(value), 0);
}

HRESULT wmi_object::set_parameter(std::wstring name, const std::wstring& value) {
  return set_parameter(std::move(name), variant::text(value), 0);
}

HRESULT wmi_object::set_parameter(std::wstring name, const wchar_t* value) {
  return set_parameter(std::move(name), variant::text(value ? value : L""), 0);
}

HRESULT wmi_object::write_array(const std::wstring& name, VARTYPE vt, std::size_t count,
                                const std::function<HRESULT(SAFEARRAY*, LONG)>& put) {
  HRESULT hr = S_OK;
  trace_scope scope(L"tessel::windows::wmi_object::set_parameter", traced(hr));
  SAFEARRAYBOUND bound{static_cast<ULONG>(count), 0};
  SAFEARRAY* array = SafeArrayCreate(vt, 1, &bound);
  if (!array) TESSEL_WMI_FAIL(hr = E_OUTOFMEMORY, L"sa.create failed (0x%08X).", L"sa.create failed.");
  variant holder = variant::adopt_array(array);
  for (std::size_t i = 0; i < count; ++i) {
    hr = put(array, static_cast<LONG>(i));
    if (FAILED(hr)) TESSEL_WMI_FAIL(hr, L"sa.put_element failed (0x%08X).", L"sa.put_element failed.");
  }
  hr = set_parameter(name, holder, 0);
  return hr;
}

HRESULT wmi_object::set_parameter(std::wstring name, const std::vector<std::wstring>& value) {
  return write_array(name, VT_BSTR, value.size(), [&](SAFEARRAY* array, LONG i) {
    bstr text(value[static_cast<std::size_t>(i)]);
    return SafeArrayPutElement(array, &i, text.get());
  });
}

HRESULT wmi_object::set_parameter(std::wstring name, const std::vector<std::uint16_t>& value) {
  return write_array(name, VT_I2, value.size(), [&](SAFEARRAY* array, LONG i) {
    auto element = static_cast<std::int16_t>(value[static_cast<std::size_t>(i)]);
    return SafeArrayPutElement(array, &i, &element);
  });
}

HRESULT wmi_object::exec_method(std::wstring method, const wmi_object& in_parameters, wmi_object& out_parameters,
                                std::uint32_t& return_value, std::wstring& description) {
  if (_path.empty()) get_parameter(L"__PATH", _path);
  if (_relpath.empty()) get_parameter(L"__Relpath", _relpath);
  const std::wstring& path = _path.empty() ? _relpath : _path;
  if (path.empty()) return E_POINTER;
  return _services.exec_method(path, std::move(method), in_parameters, out_parameters, return_value, description);
}

HRESULT wmi_object::exec_method(std::wstring method, const wmi_object& in_parameters, wmi_object& out_parameters,
                                bool& return_value) {
  std::uint32_t scratch = 0;
  std::wstring description;
  HRESULT hr = exec_method(std::move(method), in_parameters, out_parameters, scratch, description);
  if (FAILED(hr)) return hr;
  return out_parameters.get_parameter(L"ReturnValue", return_value);
}

HRESULT wmi_object::exec_method(std::wstring method, const wmi_object& in_parameters, bool& return_value) {
  wmi_object out;
  return exec_method(std::move(method), in_parameters, out, return_value);
}

wmi_object wmi_object::exec_method(std::wstring method, const wmi_object& in_parameters) {
  wmi_object out;
  std::uint32_t return_value = 0;
  std::wstring description;
  HRESULT hr = exec_method(method, in_parameters, out, return_value, description);
  if (FAILED(hr))
    throw_located_error(wmi_exception,
                        wformat(L"exec_method(%s) failed. - %s. Return(%d).", method, description, return_value), hr);
  return out;
}

HRESULT wmi_object::get_input_parameters(std::wstring method, wmi_object& in_parameters) {
  if (_class_name.empty()) get_parameter(L"__Class", _class_name);
  if (_class_name.empty()) return E_POINTER;
  return _services.get_input_parameters(_class_name, std::move(method), in_parameters);
}

wmi_object wmi_object::get_input_parameters(std::wstring method) {
  wmi_object in;
  HRESULT hr = get_input_parameters(method, in);
  if (FAILED(hr)) throw_located_error(wmi_exception, wformat(L"get_input_parameters(%s) failed.", method), hr);
  return in;
}

std::vector<wmi_object> wmi_object::get_relateds(std::wstring result_class, std::wstring assoc_class) {
  if (!wmi_detail::is_identifier(result_class) || !wmi_detail::is_identifier(assoc_class))
    TESSEL_WMI_FAIL(WBEM_E_INVALID_CLASS, L"Invalid class name (%s) or (%s) (0x%08X).",
                    L"Invalid class name (%s) or (%s).", result_class, assoc_class);
  if (_path.empty()) get_parameter(L"__PATH", _path);
  return _services.exec_query(
      wformat(L"ASSOCIATORS OF {%s} WHERE RESULTCLASS=%s ASSOCCLASS=%s", _path, result_class, assoc_class));
}

wmi_object wmi_object::get_related(std::wstring result_class, std::wstring assoc_class) {
  std::vector<wmi_object> related = get_relateds(result_class, assoc_class);
  if (related.empty())
    throw_located_error(wmi_exception,
                        wformat(L"Query \"ASSOCIATORS OF {%s} WHERE RESULTCLASS=%s ASSOCCLASS=%s\" returned empty.",
                                _path, result_class, assoc_class),
                        ERROR_OBJECT_NOT_FOUND);
  return related.front();
}

HRESULT wmi_object::get_text(std::wstring& text) {
  HRESULT hr = S_OK;
  trace_scope scope(L"tessel::windows::wmi_object::get_text", traced(hr));
  if (!_obj_ptr) TESSEL_WMI_FAIL_TEXT(hr = E_POINTER, L"_obj_ptr is NULL.");
  com_ptr<IWbemObjectTextSrc> source;
  hr = CoCreateInstance(CLSID_WbemObjectTextSrc, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemObjectTextSrc,
                        reinterpret_cast<void**>(source.put()));
  if (FAILED(hr))
    TESSEL_WMI_FAIL(hr, L"CoCreateInstance for CLSID_WbemObjectTextSrc failed (0x%08X).",
                    L"CoCreateInstance for CLSID_WbemObjectTextSrc failed.");
  bstr result;
  hr = source->GetText(0, _obj_ptr.get(), WMI_OBJ_TEXT_CIM_DTD_2_0, nullptr, result.put());
  if (FAILED(hr)) TESSEL_WMI_FAIL(hr, L"pTextSrc->GetText failed (0x%08X).", L"pTextSrc->GetText failed.");
  text = result.str();
  return hr;
}

HRESULT wmi_object::clone(wmi_object& target) {
  HRESULT hr = S_OK;
  trace_scope scope(L"tessel::windows::wmi_object::clone", traced(hr));
  if (!_obj_ptr) TESSEL_WMI_FAIL_TEXT(hr = E_POINTER, L"_obj_ptr is NULL.");
  com_ptr<IWbemClassObject> copy;
  hr = _obj_ptr->Clone(copy.put());
  if (FAILED(hr)) TESSEL_WMI_FAIL(hr, L"m_pObject->Clone failed (0x%08X).", L"m_pObject->Clone failed.");
  if (&target != this) target.set_services(_services);
  target.attach(copy.get());
  return hr;
}

}  // namespace tessel::windows
