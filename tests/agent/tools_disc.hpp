// A VMware tools disc for the agent's tests: its image put in a CD drive
// of the disk table, and the installer service the tools need.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "platform/disks/disk_table.hpp"
#include "platform/scm/service_manager.hpp"

namespace agent_test {

// The disc image in CD drive `number`, its volume mounted at `mount`.
inline void insert_disc(const std::string& image, platform::DWORD number, const std::wstring& mount) {
  namespace disks = platform::disks;
  disks::disk_entry cd;
  cd.number = number;
  cd.cdrom = true;
  cd.removable = true;
  cd.backing = image;
  ASSERT_TRUE(disks::save_disk(cd));
  std::wstring name;
  for (const auto& v : disks::list_volumes())
    if (v.cdrom && v.disk_number == number) name = v.name;
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(disks::add_mount_point(mount, name));
}

// The Windows Installer service, running.
inline void add_installer_service() {
  namespace scm = platform::scm;
  auto manager = scm::OpenSCManagerW(L"", scm::SC_MANAGER_ALL_ACCESS);
  scm::service_definition d;
  d.name = L"msiserver";
  d.display_name = L"Windows Installer";
  d.binary_path_name = L"/bin/true";
  auto s = scm::CreateServiceW(manager, d, scm::SERVICE_ALL_ACCESS);
  scm::simulate(L"", L"msiserver", {});
  if (s) scm::CloseServiceHandle(s);
  scm::CloseServiceHandle(manager);
}

}  // namespace agent_test
