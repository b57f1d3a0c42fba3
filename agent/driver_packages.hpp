// The driver packages the conversion put into the agent folder: installed
// or preinstalled, storage controllers also copied as an OEM INF and merged
// with the entries the offline injection made, and the failed ones staged
// for the driver package installer tool at the next logon.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "tessel/windows/environment.hpp"

namespace tessel::windows {
class setup_inf_file;
class reg_edit_base;
}  // namespace tessel::windows

namespace agent {

std::wstring difx_error_text(std::uint32_t code);
// True when the package was installed or preinstalled. A catalog whose
// publisher is not yet trusted has its signer added to "TrustedPublisher"
// when the signature chains to a root of the machine, and the package is
// tried once more.
bool install_driver_package(const std::wstring& inf_path, bool force);
void merge_driver_database_entries(const tessel::windows::setup_inf_file& inf,
                                   const tessel::windows::operating_system& system, const std::wstring& windows_folder,
                                   tessel::windows::reg_edit_base& editor);
// The whole step; the installer of one package can be replaced (tests).
void install_driver_packages(const std::function<bool(const std::wstring&, bool)>& install = install_driver_package);

}  // namespace agent
