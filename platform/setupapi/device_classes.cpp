#include "platform/setupapi/device_classes.hpp"

#include <cwctype>
#include <fstream>

#include "platform/errors.hpp"
#include "platform/process_env.hpp"
#include "platform/setupapi/device_tree.hpp"
#include "platform/utf.hpp"

namespace platform::devices {

namespace {

const setup_class standard_classes[] = {
    {L"{4d36e965-e325-11ce-bfc1-08002be10318}", L"CDROM", L"DVD/CD-ROM drives"},
    {L"{4d36e967-e325-11ce-bfc1-08002be10318}", L"DiskDrive", L"Disk drives"},
    {L"{4d36e968-e325-11ce-bfc1-08002be10318}", L"Display", L"Display adapters"},
    {L"{4d36e96a-e325-11ce-bfc1-08002be10318}", L"hdc", L"IDE ATA/ATAPI controllers"},
    {L"{4d36e96b-e325-11ce-bfc1-08002be10318}", L"Keyboard", L"Keyboards"},
    {L"{4d36e96f-e325-11ce-bfc1-08002be10318}", L"Mouse", L"Mice and other pointing devices"},
    {L"{4d36e972-e325-11ce-bfc1-08002be10318}", L"Net", L"Network adapters"},
    {L"{4d36e978-e325-11ce-bfc1-08002be10318}", L"Ports", L"Ports (COM & LPT)"},
    {L"{4d36e97b-e325-11ce-bfc1-08002be10318}", L"SCSIAdapter", L"Storage controllers"},
    {L"{4d36e97d-e325-11ce-bfc1-08002be10318}", L"System", L"System devices"},
    {L"{4d36e97e-e325-11ce-bfc1-08002be10318}", L"Unknown", L"Other devices"},
    {L"{36fc9e60-c465-11cf-8056-444553540000}", L"USB", L"Universal Serial Bus controllers"},
    {L"{88bae032-5a81-49f0-bc3d-a4ff138216d6}", L"USBDevice", L"USB Devices"},
    {L"{50127dc3-0f36-415e-a6cc-4cb3be910b65}", L"Processor", L"Processors"},
    {L"{71a27cdd-812a-11d0-bec7-08002be2f302}", L"Volume", L"Storage volumes"},
    {L"{8ecc055d-047f-11d1-a537-0000f8753ed1}", L"LegacyDriver", L"Non-Plug and Play Drivers"},
};

bool same_guid(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

bool local(const std::wstring& machine) { return machine.empty() || machine == L"." || machine == L"localhost"; }

}  // namespace

DWORD list_setup_classes(const std::wstring& machine, std::vector<setup_class>& classes) {
  classes.clear();
  if (!local(machine)) return ERROR_INVALID_MACHINENAME;
  classes.assign(std::begin(standard_classes), std::end(standard_classes));
  std::ifstream in(machine_root() / "setupapi" / "classes");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    auto tab2 = line.find('\t', tab + 1);
    setup_class c{utf8_to_wide(line.substr(0, tab)),
                  utf8_to_wide(line.substr(tab + 1, tab2 == std::string::npos ? std::string::npos : tab2 - tab - 1)),
                  tab2 == std::string::npos ? std::wstring() : utf8_to_wide(line.substr(tab2 + 1))};
    if (c.guid.size() != 38 || c.guid.front() != L'{' || c.guid.back() != L'}' || c.name.empty()) continue;
    bool replaced = false;
    for (auto& known : classes)
      if (same_guid(known.guid, c.guid)) {
        known = c;
        replaced = true;
      }
    if (!replaced) classes.push_back(c);
  }
  return ERROR_SUCCESS;
}

}  // namespace platform::devices
