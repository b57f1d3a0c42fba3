/*
 * Chooses between the two platform back-ends and runs the builder installed for it. The builders
 * and the version query sit in one shared record that is read and changed under a mutex;
 * storage::get works on a copy of it. A builder has to be installed before storage::get chooses
 * its back-end, or the call raises.
 */
#include "tessel/windows/storage/storage_factory.hpp"

#include <mutex>
#include <string>

#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/storage/local_storage.hpp"
#include "tessel/windows/wmi.hpp"

namespace tessel::windows {

namespace {

std::mutex parts_lock;
storage_factory_parts installed;

// Returns a copy, so builders and version queries run without the lock and may themselves call the
// functions that take it.
storage_factory_parts current_parts() {
  std::lock_guard g(parts_lock);
  return installed;
}

std::shared_ptr<storage> build(const storage_builder& builder, const wchar_t* name, const std::wstring& host,
                               const std::wstring& domain, const std::wstring& user, const std::wstring& password) {
  if (!builder) throw_located(storage::exception, wformat(L"The %s back-end is not available.", name));
  return builder(host, domain, user, password);
}

}  // namespace

storage_factory_parts set_storage_factory_parts(storage_factory_parts parts) {
  std::lock_guard g(parts_lock);
  // After the swap the parameter holds the former parts, which are returned.
  std::swap(installed, parts);
  return parts;
}

storage_factory_parts get_storage_factory_parts() { return current_parts(); }

void install_storage_builder(storage_builder storage_factory_parts::*slot, storage_builder builder) {
  std::lock_guard g(parts_lock);
  // The first builder stays: a later call for a filled slot changes nothing.
  if (!(installed.*slot)) installed.*slot = std::move(builder);
}

std::shared_ptr<storage> storage::get(const std::wstring& host, const std::wstring& user,
                                      const std::wstring& password) {
  storage_factory_parts parts = current_parts();
  std::wstring domain, user_name;
  if (!host.empty()) {
    // "corp\ann" gives domain "corp" and user "ann"; "ann" alone leaves the domain empty. For this
    // machine both stay empty.
    auto items = split(user, L"\\", 2);
    if (items.size() == 1) {
      user_name = items[0];
    } else if (items.size() == 2) {
      domain = items[0];
      user_name = items[1];
    }
  }
  // A number above 0 selects VDS before any version query is made; 0 or an unset variable leaves
  // the choice to the version.
  std::wstring setting = get_environment_variable(L"VDS_STORAGE");
  if (!setting.empty() && std::stoi(setting) > 0) return build(parts.vds, L"VDS", host, domain, user_name, password);

  std::pair<int, int> version;
  if (parts.os_version) {
    version = parts.os_version(host, user, password);
  } else {
    auto os = wmi::win32_operating_system::get(host, user, password);
    version = {os._major, os._minor};
  }
  // Version 6.1 goes to VDS; 6.2 and 10.0 go to MSFT.
  if (version.first < 6 || (version.first == 6 && version.second < 2))
    return build(parts.vds, L"VDS", host, domain, user_name, password);
  return build(parts.msft, L"MSFT", host, domain, user_name, password);
}

std::shared_ptr<storage> storage::get_local() {
  std::shared_ptr<storage> inner;
  // Any failure leaves inner empty, and local_storage is then built over an empty pointer.
  try {
    inner = get(L"", L"", L"");
  } catch (const exception_base& e) {
    trace_log_located(TRACE_LOG_LEVEL_WARNING, L"%s", get_diagnostic_message(&e));
  } catch (...) {
  }
  return std::make_shared<local_storage>(inner);
}

}  // namespace tessel::windows
