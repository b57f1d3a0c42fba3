#include "platform/setupapi/device_tree.hpp"

#include <unistd.h>

#include <chrono>
#include <cwctype>
#include <map>
#include <thread>

#include "platform/disks/disk_table.hpp"
#include "platform/durable_file.hpp"
#include "platform/errors.hpp"
#include "platform/file_system.hpp"
#include "platform/host/host_identity.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/scm/service_manager.hpp"
#include "platform/setupapi/difx.hpp"
#include "platform/setupapi/profile_reader.hpp"
#include "platform/storport/adapter_port.hpp"
#include "platform/utf.hpp"

namespace platform::devices {
namespace {

const wchar_t* const disk_drive_guid = L"{4d36e967-e325-11ce-bfc1-08002be10318}";

const wchar_t* const disk_interface_guid = L"{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

std::filesystem::path tree_file() { return machine_root() / "setupapi" / "device_tree"; }
std::filesystem::path reenumerated_file() { return machine_root() / "setupapi" / "reenumerated"; }

bool same(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

bool local(const std::wstring& machine) {
  if (machine.empty()) return true;
  std::wstring name = machine;
  while (!name.empty() && name[0] == L'\\') name.erase(0, 1);
  return same(name, L"localhost") || same(name, L".");
}

const device_node::property* find_property(const device_node& node, DWORD id) {
  for (const auto& p : node.properties)
    if (p.id == id) return &p;
  return nullptr;
}

std::wstring text_of(const device_node& node, DWORD id) {
  auto p = find_property(node, id);
  return p ? p->text : std::wstring();
}

std::vector<device_node>::iterator find_node(std::vector<device_node>& nodes, const std::wstring& id) {
  for (auto it = nodes.begin(); it != nodes.end(); ++it)
    if (same(it->instance_id, id)) return it;
  return nodes.end();
}

std::vector<std::wstring> split_bar(const std::wstring& text) {
  std::vector<std::wstring> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto bar = text.find(L'|', start);
    if (bar == std::wstring::npos) bar = text.size();
    if (bar > start) items.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
  return items;
}

std::vector<std::uint8_t> encode(const device_node::property& p) {
  std::vector<std::uint8_t> data;
  auto add_text = [&](const std::wstring& t) {
    auto le = wide_to_utf16le(t);
    data.insert(data.end(), le.begin(), le.end());
    data.push_back(0);
    data.push_back(0);
  };
  if (p.type == 4) {
    DWORD v = static_cast<DWORD>(std::wcstoul(p.text.c_str(), nullptr, 0));
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  } else if (p.type == 7) {
    for (const auto& item : split_bar(p.text)) add_text(item);
    data.push_back(0);
    data.push_back(0);
  } else {
    add_text(p.text);
  }
  return data;
}

}  // namespace

std::vector<device_node> load_device_tree() {
  std::vector<device_node> nodes;
  std::string bytes;
  if (read_whole_file(tree_file(), bytes) == 0) {
    std::wstring text = utf8_to_wide(bytes);
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find(L'\n', start);
      if (end == std::wstring::npos) end = text.size();
      std::wstring line = text.substr(start, end - start);
      start = end + 1;
      if (!line.empty() && line.back() == L'\r') line.pop_back();
      auto space = line.find(L' ');
      std::wstring word = line.substr(0, space), rest = space == std::wstring::npos ? L"" : line.substr(space + 1);
      if (word == L"device") {
        nodes.emplace_back();
        nodes.back().instance_id = rest;
        continue;
      }
      if (nodes.empty()) continue;
      auto& n = nodes.back();
      if (word == L"parent")
        n.parent = rest;
      else if (word == L"status")
        n.status = static_cast<DWORD>(std::wcstoul(rest.c_str(), nullptr, 0));
      else if (word == L"problem")
        n.problem = static_cast<DWORD>(std::wcstoul(rest.c_str(), nullptr, 0));
      else if (word == L"absent")
        n.present = false;
      else if (word == L"restart")
        n.restart = true;
      else if (word == L"interface")
        n.storage_port_interface = rest;
      else if (word == L"property") {
        wchar_t* after = nullptr;
        DWORD id = static_cast<DWORD>(std::wcstoul(rest.c_str(), &after, 0));
        DWORD type = static_cast<DWORD>(std::wcstoul(after, &after, 0));
        std::wstring value = *after == L' ' ? std::wstring(after + 1) : std::wstring();
        n.properties.push_back({id, type, value});
      }
    }
  }
  // The disks of the disk table, unless the tree names them.
  for (const auto& disk : disks::list_disks()) {
    if (disk.cdrom || disk.instance_id.empty() || find_node(nodes, disk.instance_id) != nodes.end()) continue;
    device_node n;
    n.instance_id = disk.instance_id;
    n.properties = {{SPDRP_CLASS, 1, L"DiskDrive"},
                    {SPDRP_CLASSGUID, 1, disk_drive_guid},
                    {SPDRP_DEVICEDESC, 1, L"Disk drive"},
                    {SPDRP_SERVICE, 1, L"disk"}};
    if (disk.ui_number != 0xFFFFFFFF) n.properties.push_back({SPDRP_UI_NUMBER, 4, std::to_wstring(disk.ui_number)});
    nodes.push_back(n);
  }
  return nodes;
}

bool save_device_tree(const std::vector<device_node>& nodes) {
  std::wstring text;
  for (const auto& n : nodes) {
    for (const auto* field : {&n.instance_id, &n.parent, &n.storage_port_interface})
      if (field->find_first_of(L"\r\n") != std::wstring::npos) return false;
    text += L"device " + n.instance_id + L"\n";
    if (!n.parent.empty()) text += L"parent " + n.parent + L"\n";
    text += L"status " + std::to_wstring(n.status) + L"\nproblem " + std::to_wstring(n.problem) + L"\n";
    if (!n.present) text += L"absent\n";
    if (n.restart) text += L"restart\n";
    if (!n.storage_port_interface.empty()) text += L"interface " + n.storage_port_interface + L"\n";
    for (const auto& p : n.properties) {
      if (p.text.find_first_of(L"\r\n") != std::wstring::npos) return false;
      text += L"property " + std::to_wstring(p.id) + L" " + std::to_wstring(p.type) + L" " + p.text + L"\n";
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(tree_file().parent_path(), ec);
  return replace_file_contents(tree_file(), wide_to_utf8(text));
}

DWORD class_guids_from_name(const std::wstring& machine, const std::wstring& class_name,
                            std::vector<std::wstring>& guids) {
  guids.clear();
  if (!local(machine)) return ERROR_INVALID_MACHINENAME;
  if (same(class_name, L"DiskDrive")) guids.push_back(disk_drive_guid);
  for (const auto& n : load_device_tree()) {
    if (!same(text_of(n, SPDRP_CLASS), class_name)) continue;
    std::wstring guid = text_of(n, SPDRP_CLASSGUID);
    bool known = guid.empty();
    for (const auto& g : guids) known |= same(g, guid);
    if (!known) guids.push_back(guid);
  }
  return ERROR_SUCCESS;
}

DWORD present_devices(const std::wstring& machine, const std::wstring& class_guid, std::vector<std::wstring>& ids) {
  ids.clear();
  if (!local(machine)) return ERROR_INVALID_MACHINENAME;
  for (const auto& n : load_device_tree())
    if (n.present && (class_guid.empty() || same(text_of(n, SPDRP_CLASSGUID), class_guid))) ids.push_back(n.instance_id);
  return ERROR_SUCCESS;
}

DWORD reenumerate_interface_devices(const std::wstring& machine, const std::wstring& interface_class,
                                    std::vector<std::wstring>& ids) {
  ids.clear();
  if (!local(machine)) return ERROR_INVALID_MACHINENAME;
  if (!same(interface_class, disk_interface_guid)) return ERROR_INVALID_CLASS;
  DWORD error = present_devices(machine, disk_drive_guid, ids);
  if (error != ERROR_SUCCESS || ids.empty()) return error;
  std::string log;
  if (read_whole_file(reenumerated_file(), log) != 0) log.clear();
  for (const auto& id : ids) log += wide_to_utf8(id) + "\n";
  std::error_code ec;
  std::filesystem::create_directories(reenumerated_file().parent_path(), ec);
  return replace_file_contents(reenumerated_file(), log) ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

std::vector<std::wstring> reenumerated_devices() {
  std::string bytes;
  std::vector<std::wstring> ids;
  if (read_whole_file(reenumerated_file(), bytes) != 0) return ids;
  std::string line;
  for (char c : bytes) {
    if (c != '\n') {
      line += c;
      continue;
    }
    ids.push_back(utf8_to_wide(line));
    line.clear();
  }
  return ids;
}

DWORD get_device_property(const std::wstring& machine, const std::wstring& id, DWORD property, DWORD* type,
                          BYTE* buffer, DWORD size, DWORD* required) {
  if (!local(machine)) return ERROR_INVALID_MACHINENAME;
  auto nodes = load_device_tree();
  auto it = find_node(nodes, id);
  if (it == nodes.end()) return ERROR_NO_SUCH_DEVINST;
  auto p = find_property(*it, property);
  if (p == nullptr) return ERROR_INVALID_DATA;
  auto data = encode(*p);
  if (type) *type = p->type;
  if (required) *required = static_cast<DWORD>(data.size());
  if (buffer == nullptr || size < data.size()) return ERROR_INSUFFICIENT_BUFFER;
  std::copy(data.begin(), data.end(), buffer);
  return ERROR_SUCCESS;
}

DWORD get_device_status(const std::wstring& machine, const std::wstring& id, DWORD& status, DWORD& problem) {
  if (!local(machine)) return ERROR_INVALID_MACHINENAME;
  auto nodes = load_device_tree();
  auto it = find_node(nodes, id);
  if (it == nodes.end()) return ERROR_NO_SUCH_DEVINST;
  status = it->status;
  problem = it->problem;
  return ERROR_SUCCESS;
}

DWORD get_parent(const std::wstring& machine, const std::wstring& id, std::wstring& parent) {
  if (!local(machine)) return ERROR_INVALID_MACHINENAME;
  auto nodes = load_device_tree();
  auto it = find_node(nodes, id);
  if (it == nodes.end() || it->parent.empty()) return ERROR_NO_SUCH_DEVINST;
  parent = it->parent;
  return ERROR_SUCCESS;
}

DWORD get_children(const std::wstring& machine, const std::wstring& id, std::vector<std::wstring>& children) {
  children.clear();
  if (!local(machine)) return ERROR_INVALID_MACHINENAME;
  auto nodes = load_device_tree();
  if (find_node(nodes, id) == nodes.end()) return ERROR_NO_SUCH_DEVINST;
  for (const auto& n : nodes)
    if (same(n.parent, id)) children.push_back(n.instance_id);
  return ERROR_SUCCESS;
}

DWORD remove_device(const std::wstring& machine, const std::wstring& id, bool& restart) {
  if (!local(machine)) return ERROR_INVALID_MACHINENAME;
  auto nodes = load_device_tree();
  auto it = find_node(nodes, id);
  if (it == nodes.end()) return ERROR_NO_SUCH_DEVINST;
  restart = it->restart;
  std::wstring service = text_of(*it, SPDRP_SERVICE);
  nodes.erase(it);
  if (!save_device_tree(nodes)) return ERROR_WRITE_FAULT;
  difx::stop_unused_service(service);
  return ERROR_SUCCESS;
}

DWORD storage_port_interface(const std::wstring& machine, const std::wstring& id, std::wstring& path) {
  if (!local(machine)) return ERROR_INVALID_MACHINENAME;
  auto nodes = load_device_tree();
  auto it = find_node(nodes, id);
  if (it == nodes.end() || !it->present || it->storage_port_interface.empty()) return ERROR_NO_MORE_ITEMS;
  path = it->storage_port_interface;
  return ERROR_SUCCESS;
}

DWORD inf_class(const std::wstring& inf_path, std::wstring& class_guid, std::wstring& class_name) {
  std::vector<wchar_t> buffer(32768, 0);
  DWORD count = GetPrivateProfileSectionW(L"Version", buffer.data(), static_cast<DWORD>(buffer.size()), inf_path.c_str());
  class_guid.clear();
  class_name.clear();
  for (std::size_t at = 0; at < count && buffer[at] != 0;) {
    std::wstring line(buffer.data() + at);
    at += line.size() + 1;
    auto eq = line.find(L'=');
    if (eq == std::wstring::npos) continue;
    auto clean = [](std::wstring t) {
      const wchar_t* blanks = L" \t\"";
      auto a = t.find_first_not_of(blanks), b = t.find_last_not_of(blanks);
      return a == std::wstring::npos ? std::wstring() : t.substr(a, b - a + 1);
    };
    std::wstring key = clean(line.substr(0, eq)), value = clean(line.substr(eq + 1));
    auto semicolon = value.find(L';');
    if (semicolon != std::wstring::npos) value = clean(value.substr(0, semicolon));
    if (same(key, L"Class")) class_name = value;
    if (same(key, L"ClassGuid")) class_guid = value;
  }
  return class_guid.empty() || class_name.empty() ? ERROR_INVALID_CLASS : ERROR_SUCCESS;
}

DWORD register_root_device(const std::wstring& class_name, const std::wstring& class_guid,
                           const std::vector<std::wstring>& hardware_ids, std::wstring& id) {
  auto nodes = load_device_tree();
  std::wstring prefix = L"ROOT\\";
  for (wchar_t c : class_name) prefix.push_back(static_cast<wchar_t>(std::towupper(c)));
  prefix += L"\\";
  for (int number = 0; number < 10000; ++number) {
    wchar_t suffix[8];
    std::swprintf(suffix, 8, L"%04d", number);
    if (find_node(nodes, prefix + suffix) != nodes.end()) continue;
    device_node n;
    n.instance_id = prefix + suffix;
    n.parent = L"HTREE\\ROOT\\0";
    n.status = DN_HAS_PROBLEM;
    n.problem = CM_PROB_FAILED_INSTALL;
    std::wstring ids;
    for (const auto& h : hardware_ids) ids += (ids.empty() ? L"" : L"|") + h;
    n.properties = {{SPDRP_CLASS, 1, class_name}, {SPDRP_CLASSGUID, 1, class_guid}, {SPDRP_HARDWAREID, 7, ids}};
    nodes.push_back(n);
    if (!save_device_tree(nodes)) return ERROR_WRITE_FAULT;
    id = n.instance_id;
    return ERROR_SUCCESS;
  }
  return ERROR_NO_SUCH_DEVINST;
}

namespace {

// A storage adapter is started once its driver's host answers on its
// control socket: waits (in real time, ten seconds at most) while the
// service runs.
bool adapter_host_answers(const std::wstring& service) {
  namespace scm = platform::scm;
  for (int i = 0; i < 200; ++i) {
    DWORD error = 0;
    if (int fd = storport::connect_adapter_host(service, error); fd >= 0) {
      ::close(fd);
      return true;
    }
    scm::SERVICE_STATUS status{};
    scm::SC_HANDLE manager = scm::OpenSCManagerW(L"", scm::SC_MANAGER_CONNECT);
    scm::SC_HANDLE h = manager ? scm::OpenServiceW(manager, service, scm::SERVICE_QUERY_STATUS) : nullptr;
    const bool running = h && scm::QueryServiceStatus(h, &status) && status.dwCurrentState == scm::SERVICE_RUNNING;
    if (h) scm::CloseServiceHandle(h);
    if (manager) scm::CloseServiceHandle(manager);
    if (!running) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The update function of the driver-update module: every present node with
// the hardware id gets the package's driver; nodes marked "restart" ask for
// one. False with ERROR_NO_SUCH_DEVINST when no node has the id.
BOOL update_driver_for_devices(void*, const wchar_t* hardware_id, const wchar_t* inf_path, DWORD, BOOL* restart) {
  if (hardware_id == nullptr || inf_path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring guid, name;
  if (DWORD e = inf_class(inf_path, guid, name); e != ERROR_SUCCESS) {
    SetLastError(e);
    return 0;
  }
  // A silent install takes an unsigned package (its prompt answered) but
  // not one whose signature fails or whose publisher is not trusted.
  if (DWORD verdict = difx::package_signature_verdict(inf_path);
      verdict != ERROR_SUCCESS && verdict != difx::TRUST_E_NOSIGNATURE) {
    SetLastError(verdict);
    return 0;
  }
  auto nodes = load_device_tree();
  bool any = false, needs_restart = false;
  const auto service = difx::service_install_for_id(inf_path, hardware_id);
  std::vector<std::wstring> updated;
  for (auto& n : nodes) {
    if (!n.present) continue;
    bool matches = false;
    for (DWORD property : {DWORD(SPDRP_HARDWAREID), DWORD(SPDRP_COMPATIBLEIDS)})
      for (const auto& h : split_bar(text_of(n, property))) matches |= same(h, hardware_id);
    if (!matches) continue;
    any = true;
    needs_restart |= n.restart;
    n.status = DN_DRIVER_LOADED | DN_STARTED;
    n.problem = 0;
    std::wstring inf_name = utf8_to_wide(std::filesystem::path(wide_to_utf8(inf_path)).filename().string());
    // The driver key: the node's own, else the next free number of the class.
    std::wstring driver = text_of(n, SPDRP_DRIVER);
    if (driver.empty() || driver.compare(0, guid.size(), guid) != 0) {
      for (int number = 0; number < 10000; ++number) {
        wchar_t suffix[8];
        std::swprintf(suffix, 8, L"%04d", number);
        std::wstring candidate = guid + L"\\" + suffix;
        HKEY probe = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (L"SYSTEM\\CurrentControlSet\\Control\\Class\\" + candidate).c_str(), 0,
                          KEY_READ, &probe) == ERROR_SUCCESS) {
          RegCloseKey(probe);
          continue;
        }
        driver = candidate;
        break;
      }
    }
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, (L"SYSTEM\\CurrentControlSet\\Control\\Class\\" + driver).c_str(), 0, nullptr,
                        0, KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS) {
      auto data = wide_to_utf16le(inf_name);
      data.push_back(0);
      data.push_back(0);
      RegSetValueExW(key, L"InfPath", 0, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
      RegCloseKey(key);
    }
    std::vector<device_node::property> kept;
    for (auto& p : n.properties)
      if (p.id != SPDRP_DRIVER && p.id != SPDRP_CLASS && p.id != SPDRP_CLASSGUID) kept.push_back(p);
    kept.push_back({SPDRP_CLASS, 1, name});
    kept.push_back({SPDRP_CLASSGUID, 1, guid});
    kept.push_back({SPDRP_DRIVER, 1, driver});
    // The service the package's model adds for the id runs the device.
    if (!service.name.empty()) {
      std::vector<device_node::property> others;
      for (auto& p : kept)
        if (p.id != SPDRP_SERVICE) others.push_back(p);
      others.push_back({SPDRP_SERVICE, 1, service.name});
      kept = others;
    }
    n.properties = kept;
    updated.push_back(n.instance_id);
    if (same(name, L"SCSIAdapter") && n.storage_port_interface.empty())
      n.storage_port_interface = difx::storage_port_interface_of(n.instance_id);
  }
  if (!any) {
    SetLastError(ERROR_NO_SUCH_DEVINST);
    return 0;
  }
  if (!save_device_tree(nodes)) {
    SetLastError(ERROR_WRITE_FAULT);
    return 0;
  }
  // The devices start: their driver's service is started. A package that
  // ships no binary this machine can run leaves them as they are (nothing
  // to run); one whose service does not start leaves them with problem 10.
  if (!service.name.empty()) {
    DWORD started = difx::start_package_service(inf_path, service);
    if (started == ERROR_SUCCESS && same(name, L"SCSIAdapter") && !adapter_host_answers(service.name))
      started = ERROR_SERVICE_REQUEST_TIMEOUT;
    if (started != ERROR_SUCCESS && started != ERROR_FILE_NOT_FOUND && started != ERROR_NOT_SUPPORTED) {
      nodes = load_device_tree();
      for (auto& n : nodes)
        for (const auto& id : updated)
          if (same(n.instance_id, id)) {
            n.status = DN_DRIVER_LOADED | DN_HAS_PROBLEM;
            n.problem = CM_PROB_FAILED_START;
          }
      save_device_tree(nodes);
    }
  }
  if (restart) *restart = needs_restart ? 1 : 0;
  return 1;
}

int module_token;

}  // namespace

void* load_library(const std::wstring& full_path) {
  auto expected = system_folder() / "newdev.dll";
  if (std::filesystem::path(wide_to_utf8(full_path)).lexically_normal() != expected.lexically_normal()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return &module_token;
}

void* get_proc_address(void* module, const char* name) {
  if (module != &module_token || name == nullptr || std::string(name) != "UpdateDriverForPlugAndPlayDevicesW") {
    SetLastError(127);  // ERROR_PROC_NOT_FOUND
    return nullptr;
  }
  return reinterpret_cast<void*>(&update_driver_for_devices);
}

void free_library(void*) {}

}  // namespace platform::devices
