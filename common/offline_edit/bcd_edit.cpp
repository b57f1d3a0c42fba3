#include "common/offline_edit/bcd_edit.hpp"

#include <algorithm>
#include <cwctype>

#include <boost/exception/get_error_info.hpp>

#include "platform/com/automation.hpp"
#include "platform/disks/disk_table.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"

namespace offline_edit {

using namespace platform;
using tessel::windows::wmi_object;

namespace {

const wchar_t* const boot_manager_id = L"{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
const wchar_t* const debugger_settings_id = L"{4636856e-540f-4170-a130-a84776f4c654}";
constexpr HRESULT cant_access_file = static_cast<HRESULT>(0x80070780);

// The load options that mark a driver-disabled copy of the default entry.
const wchar_t* const driver_disabled_options = L"DIZO:OFF";

// "Type", "Integer" and "DeviceType" go as signed 32-bit integers.
HRESULT put_int(wmi_object& in, const wchar_t* name, std::int32_t value) {
  return in.set_parameter(name, variant::of_i4(value), CIM_SINT32);
}

struct traced {
  const wchar_t* name;
  const HRESULT& status;
  traced(const wchar_t* n, const HRESULT& s) : name(n), status(s) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ENTRY, L"%s - Entered (0x%08X).", name, static_cast<unsigned>(status));
  }
  ~traced() {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ENTRY, L"%s - Exit (0x%08X).", name, static_cast<unsigned>(status));
  }
};

bool ends_in_efi(const std::wstring& path) {
  if (path.size() <= 3) return false;
  std::wstring tail = path.substr(path.size() - 3);
  for (auto& c : tail) c = static_cast<wchar_t>(std::towlower(c));
  return tail == L"efi";
}

}  // namespace

bcd_edit::bcd_edit(std::wstring store_file) {
  HRESULT status = 0;
  traced t(L"bcd_edit::bcd_edit", status);
  tessel::windows::enable_privilege(L"SeRestorePrivilege");
  tessel::windows::enable_privilege(L"SeBackupPrivilege");
  try {
    status = _services.connect(L"WMI", L".", L"", L"");
  } catch (const tessel::windows::wmi_exception& e) {
    auto* error = boost::get_error_info<tessel::throw_errorno_>(e);
    status = error ? static_cast<HRESULT>(*error) : static_cast<HRESULT>(0x80004005);
  }
  if (FAILED(status)) throw_located_error(exception, L"Can't connect the WMI namespace", status);
  wmi_object in;
  if (FAILED(status = _services.get_input_parameters(L"BCDStore", L"OpenStore", in)))
    throw_located_error(exception, L"Can't get the input parameter object for OpenStore method.", status);
  if (FAILED(status = in.set_parameter(L"File", store_file)))
    throw_located_error(exception, tessel::wformat(L"Can't set the File path (%s).", store_file), status);
  wmi_object out;
  std::uint32_t ignored = 0;
  std::wstring text;
  if (FAILED(status = _services.exec_method(L"BCDStore", L"OpenStore", in, out, ignored, text)))
    throw_located_error(exception, tessel::wformat(L"Can't open the Store Object (%s)", store_file), status);
  bool ok = false;
  if (FAILED(status = out.get_parameter(L"ReturnValue", ok)) || !ok) {
    if (!FAILED(status)) status = cant_access_file;
    throw_located_error(exception, tessel::wformat(L"The return value of the OpenStore(%s) method is failed.", store_file),
                        status);
  }
  if (FAILED(status = out.get_parameter(L"Store", _store)) || !_store.get())
    throw_located_error(exception, L"Can't get the Store Object", FAILED(status) ? status : cant_access_file);
  _store.set_services(_services);
  _store_file = std::move(store_file);
}

template <class Fill>
bool bcd_edit::call(wmi_object& target, const wchar_t* method, Fill fill, wmi_object* out, HRESULT& status) {
  wmi_object in;
  if (FAILED(target.get_input_parameters(method, in))) {
    status = cant_access_file;
    return false;
  }
  if (FAILED(status = fill(in))) return false;
  wmi_object result;
  bool ok = false;
  status = target.exec_method(method, in, result, ok);
  if (FAILED(status)) return false;
  if (!ok) {
    status = cant_access_file;
    return false;
  }
  status = 0;
  if (out) {
    *out = result;
    out->set_services(_services);
  }
  return true;
}

wmi_object bcd_edit::_get_bcd_boot_manager() {
  HRESULT status = 0;
  traced t(L"bcd_edit::_get_bcd_boot_manager", status);
  wmi_object in;
  if (FAILED(status = _store.get_input_parameters(L"OpenObject", in)))
    throw_located_error(exception, L"Can't get the OpenObject intput parameters object.", status);
  in.set_parameter(L"Id", boot_manager_id);
  wmi_object out;
  bool ok = false;
  status = _store.exec_method(L"OpenObject", in, out, ok);
  if (FAILED(status) || !ok)
    throw_located_error(exception, L"Can't OpenObject WINDOWS_BOOT_MANAGER object.", FAILED(status) ? status : cant_access_file);
  wmi_object manager;
  out.get_parameter(L"Object", manager);
  manager.set_services(_services);
  return manager;
}

bool bcd_edit::_read_element(wmi_object& target, std::int32_t type, wmi_object& element, HRESULT& status) {
  try {
    wmi_object out;
    return call(target, L"GetElement", [type](wmi_object& in) { return put_int(in, L"Type", type); }, &out, status) &&
           SUCCEEDED(out.get_parameter(L"Element", element));
  } catch (const std::exception&) {
    return false;
  }
}

bool bcd_edit::_get_element(wmi_object& target, std::int32_t type, wmi_object& element, HRESULT& status) {
  wmi_object probe;
  if (FAILED(status = target.get_input_parameters(L"GetElement", probe)))
    throw_located_error(exception, L"Can't get the GetElement intput parameters object.", status);
  return _read_element(target, type, element, status);
}

bool bcd_edit::_get_display_order(wmi_object& boot_manager, std::vector<std::wstring>& ids, HRESULT& status) {
  wmi_object element;
  return _get_element(boot_manager, 0x24000001, element, status) && SUCCEEDED(element.get_parameter(L"Ids", ids));
}

std::wstring bcd_edit::_get_bcd_default_entry(wmi_object& boot_manager) {
  HRESULT status = 0;
  traced t(L"bcd_edit::_get_bcd_default_entry", status);
  std::wstring id;
  wmi_object element;
  if (_get_element(boot_manager, 0x23000003, element, status)) element.get_parameter(L"Id", id);
  std::vector<std::wstring> ids;
  if (id.empty() && _get_display_order(boot_manager, ids, status) && !ids.empty()) id = ids.front();
  return id;
}

wmi_object bcd_edit::_get_bcd_default_boot_entry(wmi_object& boot_manager) {
  HRESULT status = 0;
  traced t(L"bcd_edit::_get_bcd_default_boot_entry", status);
  std::wstring id = _get_bcd_default_entry(boot_manager);
  if (id.empty()) throw_located_error(exception, L"Can't get Default Boot Entry ID.", cant_access_file);
  wmi_object in = _store.get_input_parameters(L"OpenObject");
  in.set_parameter(L"Id", id);
  wmi_object out;
  bool ok = false;
  status = _store.exec_method(L"OpenObject", in, out, ok);
  if (FAILED(status) || !ok)
    throw_located_error(exception, L"Can't Open the Default Boot Entry Object.", FAILED(status) ? status : cant_access_file);
  wmi_object entry;
  if (FAILED(status = out.get_parameter(L"Object", entry)) || !entry.get())
    throw_located_error(exception, L"Can't get the Default Boot Entry Object.", FAILED(status) ? status : cant_access_file);
  entry.set_services(_services);
  return entry;
}

bool bcd_edit::set_safe_mode(bool enable, bool dsrepair) {
  HRESULT status = 0;
  traced t(L"bcd_edit::set_safe_mode", status);
  wmi_object manager = _get_bcd_boot_manager();
  wmi_object entry = _get_bcd_default_boot_entry(manager);
  call(entry, enable ? L"SetIntegerElement" : L"DeleteElement",
       [&](wmi_object& in) {
         HRESULT hr = put_int(in, L"Type", 0x25000080);
         if (SUCCEEDED(hr) && enable) hr = put_int(in, L"Integer", dsrepair ? 2 : 1);
         return hr;
       },
       nullptr, status);
  return status == 0;
}

bool bcd_edit::set_boot_status_policy_option(bool set, int policy) {
  HRESULT status = 0;
  traced t(L"bcd_edit::set_boot_status_policy_option", status);
  wmi_object manager = _get_bcd_boot_manager();
  wmi_object entry = _get_bcd_default_boot_entry(manager);
  call(entry, set ? L"SetIntegerElement" : L"DeleteElement",
       [&](wmi_object& in) {
         HRESULT hr = put_int(in, L"Type", 0x250000E0);
         if (SUCCEEDED(hr) && set) hr = put_int(in, L"Integer", policy);
         return hr;
       },
       nullptr, status);
  return status == 0;
}

bool bcd_edit::set_detect_hal_option(bool detect) {
  HRESULT status = 0;
  traced t(L"bcd_edit::set_detect_hal_option", status);
  wmi_object manager = _get_bcd_boot_manager();
  wmi_object entry = _get_bcd_default_boot_entry(manager);
  call(entry, L"SetBooleanElement",
       [&](wmi_object& in) {
         HRESULT hr = put_int(in, L"Type", 0x26000010);
         return SUCCEEDED(hr) ? in.set_parameter(L"Boolean", detect) : hr;
       },
       nullptr, status);
  return status == 0;
}

bool bcd_edit::set_debug_settings(bool kernel_debugging, bool boot_debugging) {
  HRESULT status = 0;
  traced t(L"bcd_edit::set_debug_settings", status);
  wmi_object manager = _get_bcd_boot_manager();
  wmi_object entry = _get_bcd_default_boot_entry(manager);
  bool last = false;
  if (kernel_debugging || boot_debugging) {
    wmi_object out, settings;
    last = call(_store, L"OpenObject", [](wmi_object& in) { return in.set_parameter(L"Id", debugger_settings_id); },
                &out, status) &&
           SUCCEEDED(out.get_parameter(L"Object", settings));
    if (last) settings.set_services(_services);
    const std::pair<std::int32_t, std::int32_t> values[] = {{0x15000011, 0}, {0x15000013, 1}, {0x15000014, 115200}};
    for (const auto& [type, value] : values) {
      if (!last) break;
      last = call(settings, L"SetIntegerElement",
                  [&](wmi_object& in) {
                    HRESULT hr = put_int(in, L"Type", type);
                    return SUCCEEDED(hr) ? put_int(in, L"Integer", value) : hr;
                  },
                  nullptr, status);
    }
    auto set_boolean = [&](wmi_object& target, std::int32_t type, bool value) {
      return call(target, L"SetBooleanElement",
                  [&](wmi_object& in) {
                    HRESULT hr = put_int(in, L"Type", type);
                    return SUCCEEDED(hr) ? in.set_parameter(L"Boolean", value) : hr;
                  },
                  nullptr, status);
    };
    if (last) last = set_boolean(manager, 0x16000010, boot_debugging);
    if (last) last = set_boolean(entry, 0x16000010, boot_debugging);
    if (last) last = set_boolean(entry, 0x260000A0, kernel_debugging);
  }
  if (!last && status == 0) status = cant_access_file;
  return status == 0;
}

bool bcd_edit::set_boot_system_device(std::wstring volume, bool on_virtual_disk) {
  HRESULT status = 0;
  traced t(L"bcd_edit::set_boot_system_device", status);
  wmi_object manager = _get_bcd_boot_manager();
  wmi_object entry = _get_bcd_default_boot_entry(manager);
  if (volume.empty()) return false;
  // The volume's NT device name, found before anything changes.
  std::wstring name;
  if (volume.rfind(L"\\\\?\\", 0) == 0) {
    if (volume.back() == L'\\') volume.pop_back();
    name = volume.substr(4);
  } else {
    name = volume.substr(0, 1) + L":";
  }
  wchar_t device[260] = {};
  if (disks::QueryDosDeviceW(name.c_str(), device, 260) == 0) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"QueryDosDeviceW(%s) failed ( 0x%08X ).", name,
                      static_cast<unsigned>(GetLastError()));
    return false;
  }
  std::wstring device_name(device);
  // The boot manager's path goes; a path that is not there is no failure.
  {
    wmi_object in;
    if (FAILED(manager.get_input_parameters(L"DeleteElement", in))) return false;
    put_int(in, L"Type", 0x12000002);
    bool ignored = false;
    wmi_object out;
    if (FAILED(status = manager.exec_method(L"DeleteElement", in, out, ignored))) return false;
    status = 0;
  }
  if (!call(manager, L"SetDeviceElement",
            [](wmi_object& in) {
              HRESULT hr = put_int(in, L"Type", 0x11000001);
              if (SUCCEEDED(hr)) hr = put_int(in, L"DeviceType", 1);
              return SUCCEEDED(hr) ? in.set_parameter(L"AdditionalOptions", L"") : hr;
            },
            nullptr, status))
    return false;
  if (!on_virtual_disk) {
    for (std::int32_t type : {0x11000001, 0x21000001}) {
      if (!call(entry, L"SetPartitionDeviceElement",
                [&](wmi_object& in) {
                  HRESULT hr = put_int(in, L"Type", type);
                  if (SUCCEEDED(hr)) hr = put_int(in, L"DeviceType", 2);
                  if (SUCCEEDED(hr)) hr = in.set_parameter(L"AdditionalOptions", L"");
                  return SUCCEEDED(hr) ? in.set_parameter(L"Path", device_name) : hr;
                },
                nullptr, status))
        return false;
    }
  }
  wmi_object element;
  std::wstring path;
  if (!_read_element(entry, 0x12000002, element, status)) {
    if (status == 0) status = cant_access_file;
    return false;
  }
  if (FAILED(status = element.get_parameter(L"String", path))) return false;
  // A firmware loader cannot start from BIOS: winload.efi (any case) becomes winload.exe.
  if (ends_in_efi(path)) {
    path.replace(path.size() - 3, 3, L"exe");
    if (!call(entry, L"SetStringElement",
              [&](wmi_object& in) {
                HRESULT hr = put_int(in, L"Type", 0x12000002);
                return SUCCEEDED(hr) ? in.set_parameter(L"String", path) : hr;
              },
              nullptr, status))
      return false;
  }
  return status == 0;
}

bool bcd_edit::_edit_display_order(const wchar_t* function,
                                   const std::function<bool(std::vector<std::wstring>&)>& change) {
  HRESULT status = 0;
  traced t(function, status);
  wmi_object manager = _get_bcd_boot_manager();
  std::vector<std::wstring> ids;
  _get_display_order(manager, ids, status);
  try {
    if (change(ids))
      call(manager, L"SetObjectListElement",
           [&](wmi_object& in) {
             HRESULT hr = put_int(in, L"Type", 0x24000001);
             return SUCCEEDED(hr) ? in.set_parameter(L"Ids", ids) : hr;
           },
           nullptr, status);
  } catch (const std::exception&) {
  }
  return status == 0;
}

bool bcd_edit::_add_to_display_order(const std::wstring& id) {
  return _edit_display_order(L"bcd_edit::_add_to_display_order", [&](std::vector<std::wstring>& ids) {
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) return false;
    ids.push_back(id);
    return true;
  });
}

bool bcd_edit::_remove_from_display_order(const std::wstring& id) {
  return _edit_display_order(L"bcd_edit::_remove_from_display_order", [&](std::vector<std::wstring>& ids) {
    const auto kept = std::remove(ids.begin(), ids.end(), id);
    if (kept == ids.end()) return false;
    ids.erase(kept, ids.end());
    return true;
  });
}

bool bcd_edit::_find_entry(const std::wstring& description, std::wstring& id) {
  HRESULT status = 0;
  traced t(L"bcd_edit::_find_entry", status);
  wmi_object manager = _get_bcd_boot_manager();
  auto folded = [](std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
  };
  std::vector<std::wstring> ids;
  if (!_get_display_order(manager, ids, status)) return false;
  try {
    for (const auto& candidate : ids) {
      wmi_object opened, object, text;
      HRESULT st = 0;
      if (!call(_store, L"OpenObject", [&](wmi_object& in) { return in.set_parameter(L"Id", candidate); }, &opened,
                st) ||
          FAILED(opened.get_parameter(L"Object", object)))
        continue;
      object.set_services(_services);
      std::wstring name;
      if (!_read_element(object, 0x12000004, text, st) || FAILED(text.get_parameter(L"String", name))) continue;
      if (folded(name) == folded(description)) {
        id = candidate;
        return true;
      }
    }
  } catch (const std::exception&) {
  }
  return false;
}

bool bcd_edit::add_driver_disabled_boot_entry(const std::wstring& description) {
  HRESULT status = 0;
  traced t(L"bcd_edit::add_driver_disabled_boot_entry", status);
  std::wstring found;
  if (_find_entry(description, found)) return true;
  wmi_object manager = _get_bcd_boot_manager();
  wmi_object entry = _get_bcd_default_boot_entry(manager);
  std::wstring source;
  entry.get_parameter(L"Id", source);
  wmi_object out, copy;
  bool last = call(_store, L"CopyObject",
                   [&](wmi_object& in) {
                     HRESULT hr = in.set_parameter(L"SourceStoreFile", _store_file);
                     if (SUCCEEDED(hr)) hr = in.set_parameter(L"SourceId", source);
                     return SUCCEEDED(hr) ? in.set_parameter(L"Flags", std::uint32_t{1}) : hr;
                   },
                   &out, status) &&
              SUCCEEDED(out.get_parameter(L"Object", copy));
  if (last) {
    copy.set_services(_services);
    std::wstring id;
    std::uint32_t type = 0;
    copy.get_parameter(L"Id", id);
    copy.get_parameter(L"Type", type);
    std::uint32_t image = (type >> 20) & 0xF, application = type & 0xFFFFF;
    if (image >= 2 && application != 1 && application != 2) _add_to_display_order(id);
    auto set_string = [&](std::int32_t element_type, const std::wstring& text) {
      return call(copy, L"SetStringElement",
                  [&](wmi_object& in) {
                    HRESULT hr = put_int(in, L"Type", element_type);
                    return SUCCEEDED(hr) ? in.set_parameter(L"String", text) : hr;
                  },
                  nullptr, status);
    };
    last = set_string(0x12000004, description) && set_string(0x12000030, driver_disabled_options);
  }
  if (!last && status == 0) status = cant_access_file;
  return status == 0;
}

bool bcd_edit::remove_driver_disabled_boot_entry(const std::wstring& description) {
  HRESULT status = 0;
  traced t(L"bcd_edit::remove_driver_disabled_boot_entry", status);
  std::wstring id;
  if (!_find_entry(description, id)) return true;
  if (call(_store, L"DeleteObject", [&](wmi_object& in) { return in.set_parameter(L"Id", id); }, nullptr, status))
    _remove_from_display_order(id);
  return status == 0;
}

}  // namespace offline_edit
