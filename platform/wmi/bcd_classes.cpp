#include "platform/wmi/bcd_classes.hpp"

#include <cwctype>

#include "platform/bcd/bcd_store.hpp"
#include "platform/com/automation.hpp"
#include "platform/utf.hpp"
#include "platform/wmi/repository.hpp"

namespace platform::wmi {

namespace {

constexpr const wchar_t* bcd_namespace = L"root\\WMI";

HRESULT answer(method_call& call, bool ok) {
  call.out.set(L"ReturnValue", ok);
  return WBEM_S_NO_ERROR;
}

std::wstring text_in(const method_call& call, const wchar_t* name) {
  if (!call.in) return {};
  return call.in->text(name).value_or(L"");
}

// A 32-bit parameter as sent: the element type's bits are kept whatever
// its sign.
bool dword_in(const method_call& call, const wchar_t* name, DWORD& value) {
  if (!call.in) return false;
  auto n = call.in->number(name);
  if (!n || *n < INT32_MIN || *n > UINT32_MAX) return false;
  value = static_cast<DWORD>(static_cast<std::uint32_t>(*n));
  return true;
}

bool flag_in(const method_call& call, const wchar_t* name, bool& value) {
  if (!call.in) return false;
  const VARIANT* v = call.in->value(name);
  if (!v || v->vt == VT_NULL || v->vt == VT_EMPTY) return false;
  if (v->vt == VT_BOOL) {
    value = v->boolVal != 0;
    return true;
  }
  auto n = call.in->number(name);
  if (!n) return false;
  value = *n != 0;
  return true;
}

bool texts_in(const method_call& call, const wchar_t* name, std::vector<std::wstring>& out) {
  return text_array(call.in, name, out);
}

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// The store a call works on: the target's file, opened for the call.
std::unique_ptr<bcd::store> open_store(const std::wstring& file) {
  DWORD status = 0;
  return bcd::store::open(file, status);
}

com_ptr<cim_object> object_instance(cim_namespace& ns, const std::wstring& file, const std::wstring& id, DWORD type) {
  auto o = ns.new_instance(L"BcdObject");
  o->set(L"Id", id).set(L"StoreFilePath", file).set(L"Type", static_cast<unsigned>(type));
  ns.put_instance(o);
  return o;
}

// ---- BcdStore

HRESULT open_store_method(method_call& call) {
  std::wstring file = text_in(call, L"File");
  if (!open_store(file)) return answer(call, false);
  auto s = call.ns.new_instance(L"BcdStore");
  s->set(L"FilePath", file);
  call.ns.put_instance(s);
  call.out.set(L"Store", s);
  return answer(call, true);
}

std::wstring store_file(const method_call& call) {
  return call.target ? call.target->text(L"FilePath").value_or(L"") : std::wstring();
}

HRESULT open_object(method_call& call) {
  if (!call.target) return answer(call, false);
  std::wstring file = store_file(call), id = text_in(call, L"Id");
  auto store = open_store(file);
  DWORD type = 0;
  if (!store || store->object_type(id, type) != ERROR_SUCCESS) return answer(call, false);
  call.out.set(L"Object", object_instance(call.ns, file, id, type));
  return answer(call, true);
}

HRESULT copy_object(method_call& call) {
  if (!call.target) return answer(call, false);
  std::wstring file = store_file(call), source = text_in(call, L"SourceStoreFile"), id = text_in(call, L"SourceId");
  DWORD flags = 0;
  if (call.in && call.in->number(L"Flags")) flags = static_cast<DWORD>(*call.in->number(L"Flags"));
  // Copies within the one store file only.
  if (!source.empty() && lower(source) != lower(file)) return answer(call, false);
  auto store = open_store(file);
  if (!store) return answer(call, false);
  std::wstring copy = (flags & 1) ? bcd::new_object_id() : id;
  DWORD type = 0;
  if (store->copy_object(id, copy) != ERROR_SUCCESS || store->object_type(copy, type) != ERROR_SUCCESS ||
      store->flush() != ERROR_SUCCESS)
    return answer(call, false);
  call.out.set(L"Object", object_instance(call.ns, file, copy, type));
  return answer(call, true);
}

HRESULT delete_object(method_call& call) {
  if (!call.target) return answer(call, false);
  std::wstring file = store_file(call), id = text_in(call, L"Id");
  auto store = open_store(file);
  if (!store || store->delete_object(id) != ERROR_SUCCESS || store->flush() != ERROR_SUCCESS)
    return answer(call, false);
  call.ns.delete_instance(L"BcdObject.Id=\"" + id + L"\",StoreFilePath=\"" + file + L"\"");
  return answer(call, true);
}

// ---- BcdObject

// Runs a change on the target object's store; the change answers a status.
template <class Change>
HRESULT change_element(method_call& call, Change change) {
  if (!call.target) return answer(call, false);
  std::wstring id = call.target->text(L"Id").value_or(L"");
  DWORD type = 0;
  if (!dword_in(call, L"Type", type)) return answer(call, false);
  auto store = open_store(call.target->text(L"StoreFilePath").value_or(L""));
  if (!store) return answer(call, false);
  DWORD object_type = 0;
  if (store->object_type(id, object_type) != ERROR_SUCCESS) return answer(call, false);
  bool ok = false;
  if (!change(*store, id, type, ok)) return answer(call, false);
  return answer(call, ok && store->flush() == ERROR_SUCCESS);
}

std::wstring utf16_text(const std::vector<BYTE>& data) {
  std::wstring t = utf16le_to_wide(data.data(), data.size() & ~std::size_t(1));
  return t.substr(0, t.find(L'\0'));
}

HRESULT get_element(method_call& call) {
  if (!call.target) return answer(call, false);
  std::wstring file = call.target->text(L"StoreFilePath").value_or(L""), id = call.target->text(L"Id").value_or(L"");
  DWORD type = 0;
  if (!dword_in(call, L"Type", type)) return answer(call, false);
  auto store = open_store(file);
  DWORD reg_type = 0;
  std::vector<BYTE> data;
  if (!store || store->get(id, type, reg_type, data) != ERROR_SUCCESS) return answer(call, false);
  com_ptr<cim_object> e;
  switch (bcd::element_format(type)) {
    case 1:
      e = call.ns.new_instance(L"BcdDeviceElement");
      break;
    case 2:
      if (reg_type != REG_SZ) return answer(call, false);
      e = call.ns.new_instance(L"BcdStringElement");
      e->set(L"String", utf16_text(data));
      break;
    case 3:
      if (reg_type != REG_SZ) return answer(call, false);
      e = call.ns.new_instance(L"BcdObjectElement");
      e->set(L"Id", utf16_text(data));
      break;
    case 4: {
      if (reg_type != REG_MULTI_SZ) return answer(call, false);
      std::wstring all = utf16le_to_wide(data.data(), data.size() & ~std::size_t(1));
      std::vector<std::wstring> ids;
      for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find(L'\0', at);
        if (end == std::wstring::npos) end = all.size();
        if (end == at) break;
        ids.push_back(all.substr(at, end - at));
        at = end + 1;
      }
      e = call.ns.new_instance(L"BcdObjectListElement");
      e->set(L"Ids", ids);
      break;
    }
    case 5: {
      if (data.size() != 8) return answer(call, false);
      std::uint64_t v = 0;
      for (int i = 7; i >= 0; --i) v = v << 8 | data[static_cast<std::size_t>(i)];
      e = call.ns.new_instance(L"BcdIntegerElement");
      e->set(L"Integer", v);
      break;
    }
    case 6:
      if (data.size() != 1) return answer(call, false);
      e = call.ns.new_instance(L"BcdBooleanElement");
      e->set(L"Boolean", data[0] != 0);
      break;
    default:
      return answer(call, false);
  }
  e->set(L"StoreFilePath", file).set(L"ObjectId", id).set(L"Type", static_cast<unsigned>(type));
  call.out.set(L"Element", e);
  return answer(call, true);
}

void define(cim_namespace& ns) {
  ns.define_class(L"BcdStore")
      .key(L"FilePath", CIM_STRING)
      .method(L"OpenStore", {{L"File", CIM_STRING}},
              {{L"ReturnValue", CIM_BOOLEAN}, {L"Store", CIM_OBJECT, L"BcdStore"}}, open_store_method)
      .method(L"OpenObject", {{L"Id", CIM_STRING}},
              {{L"ReturnValue", CIM_BOOLEAN}, {L"Object", CIM_OBJECT, L"BcdObject"}}, open_object)
      .method(L"CopyObject",
              {{L"SourceStoreFile", CIM_STRING}, {L"SourceId", CIM_STRING}, {L"Flags", CIM_UINT32}},
              {{L"ReturnValue", CIM_BOOLEAN}, {L"Object", CIM_OBJECT, L"BcdObject"}}, copy_object)
      .method(L"DeleteObject", {{L"Id", CIM_STRING}}, {{L"ReturnValue", CIM_BOOLEAN}}, delete_object)
      .commit();
  const std::vector<param> ret{{L"ReturnValue", CIM_BOOLEAN}};
  ns.define_class(L"BcdObject")
      .key(L"Id", CIM_STRING)
      .key(L"StoreFilePath", CIM_STRING)
      .property(L"Type", CIM_UINT32)
      .method(L"GetElement", {{L"Type", CIM_SINT32}},
              {{L"ReturnValue", CIM_BOOLEAN}, {L"Element", CIM_OBJECT, L"BcdElement"}}, get_element)
      .method(L"SetIntegerElement", {{L"Type", CIM_SINT32}, {L"Integer", CIM_SINT32}}, ret,
              [](method_call& c) {
                return change_element(c, [&](bcd::store& s, const std::wstring& id, DWORD type, bool& ok) {
                  DWORD value = 0;
                  if (!dword_in(c, L"Integer", value)) return false;
                  ok = s.set_integer(id, type, value) == ERROR_SUCCESS;
                  return true;
                });
              })
      .method(L"SetBooleanElement", {{L"Type", CIM_SINT32}, {L"Boolean", CIM_BOOLEAN}}, ret,
              [](method_call& c) {
                return change_element(c, [&](bcd::store& s, const std::wstring& id, DWORD type, bool& ok) {
                  bool value = false;
                  if (!flag_in(c, L"Boolean", value)) return false;
                  ok = s.set_boolean(id, type, value) == ERROR_SUCCESS;
                  return true;
                });
              })
      .method(L"SetStringElement", {{L"Type", CIM_SINT32}, {L"String", CIM_STRING}}, ret,
              [](method_call& c) {
                return change_element(c, [&](bcd::store& s, const std::wstring& id, DWORD type, bool& ok) {
                  if (!c.in || !c.in->text(L"String")) return false;
                  ok = s.set_string(id, type, *c.in->text(L"String")) == ERROR_SUCCESS;
                  return true;
                });
              })
      .method(L"SetObjectElement", {{L"Type", CIM_SINT32}, {L"Id", CIM_STRING}}, ret,
              [](method_call& c) {
                return change_element(c, [&](bcd::store& s, const std::wstring& id, DWORD type, bool& ok) {
                  ok = s.set_object(id, type, text_in(c, L"Id")) == ERROR_SUCCESS;
                  return true;
                });
              })
      .method(L"SetObjectListElement", {{L"Type", CIM_SINT32}, {L"Ids", CIM_STRING | CIM_FLAG_ARRAY}}, ret,
              [](method_call& c) {
                return change_element(c, [&](bcd::store& s, const std::wstring& id, DWORD type, bool& ok) {
                  std::vector<std::wstring> ids;
                  if (!texts_in(c, L"Ids", ids)) return false;
                  ok = s.set_object_list(id, type, ids) == ERROR_SUCCESS;
                  return true;
                });
              })
      .method(L"SetDeviceElement",
              {{L"Type", CIM_SINT32}, {L"DeviceType", CIM_SINT32}, {L"AdditionalOptions", CIM_STRING}}, ret,
              [](method_call& c) {
                return change_element(c, [&](bcd::store& s, const std::wstring& id, DWORD type, bool& ok) {
                  DWORD device_type = 0;
                  // Only the boot device is a device without a path.
                  if (!dword_in(c, L"DeviceType", device_type) || device_type != 1) return false;
                  ok = s.set_device(id, type, bcd::boot_device()) == ERROR_SUCCESS;
                  return true;
                });
              })
      .method(L"SetPartitionDeviceElement",
              {{L"Type", CIM_SINT32},
               {L"DeviceType", CIM_SINT32},
               {L"AdditionalOptions", CIM_STRING},
               {L"Path", CIM_STRING}},
              ret,
              [](method_call& c) {
                return change_element(c, [&](bcd::store& s, const std::wstring& id, DWORD type, bool& ok) {
                  DWORD device_type = 0;
                  std::vector<BYTE> element;
                  if (!dword_in(c, L"DeviceType", device_type) || device_type != 2 ||
                      !bcd::partition_device(text_in(c, L"Path"), element))
                    return false;
                  ok = s.set_device(id, type, element) == ERROR_SUCCESS;
                  return true;
                });
              })
      .method(L"DeleteElement", {{L"Type", CIM_SINT32}}, ret,
              [](method_call& c) {
                return change_element(c, [&](bcd::store& s, const std::wstring& id, DWORD type, bool& ok) {
                  ok = s.remove(id, type) == ERROR_SUCCESS;
                  return true;
                });
              })
      .commit();
  ns.define_class(L"BcdElement")
      .key(L"StoreFilePath", CIM_STRING)
      .key(L"ObjectId", CIM_STRING)
      .key(L"Type", CIM_UINT32)
      .commit();
  ns.define_class(L"BcdStringElement", L"BcdElement").property(L"String", CIM_STRING).commit();
  ns.define_class(L"BcdObjectElement", L"BcdElement").property(L"Id", CIM_STRING).commit();
  ns.define_class(L"BcdObjectListElement", L"BcdElement").property(L"Ids", CIM_STRING | CIM_FLAG_ARRAY).commit();
  ns.define_class(L"BcdIntegerElement", L"BcdElement").property(L"Integer", CIM_UINT64).commit();
  ns.define_class(L"BcdBooleanElement", L"BcdElement").property(L"Boolean", CIM_BOOLEAN).commit();
  ns.define_class(L"BcdDeviceElement", L"BcdElement").commit();
}

}  // namespace

void install_bcd_classes(repository& repo, bool providers) {
  // The classes belong to the machine's provider; fake remote hosts have none.
  if (!providers) return;
  define(repo.ns(bcd_namespace));
}

}  // namespace platform::wmi
