// The journal driver's side of the machine as the client service sees it:
// its service "zkjr" in the service table and the boot options.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "platform/scm/service_manager.hpp"
#include "tessel/windows/registry.hpp"

namespace client_test {

// The driver's service, running once started.
inline void add_driver_service() {
  namespace scm = platform::scm;
  auto manager = scm::OpenSCManagerW(L"", scm::SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  scm::service_definition d;
  d.name = L"zkjr";
  d.binary_path_name = L"System32\\drivers\\zkjr.sys";
  d.service_type = scm::SERVICE_KERNEL_DRIVER;
  d.start_type = scm::SERVICE_SYSTEM_START;
  auto service = scm::CreateServiceW(manager, d, scm::SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  scm::CloseServiceHandle(service);
  scm::CloseServiceHandle(manager);
  ASSERT_TRUE(scm::simulate(L"", L"zkjr", {}));
}

inline void set_boot_options(const std::wstring& text) {
  tessel::windows::registry key(tessel::windows::registry::create);
  ASSERT_TRUE(key.open(L"System\\CurrentControlSet\\Control"));
  key[L"SystemStartOptions"] = text;
}

}  // namespace client_test
