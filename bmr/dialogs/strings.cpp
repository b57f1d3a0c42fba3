#include "bmr/dialogs/strings.hpp"

#include <atomic>
#include <map>

#include "bmr/dialogs/resource.hpp"

namespace bmr {

namespace {

using table = std::map<int, std::wstring>;

// The English texts. The traditional and simplified Chinese tables hold the
// same texts until translations are given.
const table& english() {
  using namespace res;
  static const table t = {
      {IDS_DISCONNECTED, L"Disconnected"},
      {IDS_CONNECTED, L"Connected"},
      {IDS_CONNECTING, L"Connecting"},
      {IDS_NO_DISK, L"Please make sure you have disk available for operation!"},
      {IDS_NO_STORAGE_ADAPTER, L"Please make sure SCSI adaptor or IDE device driver is ready!"},
      {IDS_NO_NETWORK_ADAPTER, L"Please make sure network adapter driver is ready!"},
      {IDS_LOW_MEMORY_2GB, L"Memory on this machine is less than 2GB; will require more memory for Linux replication."},
      {IDS_LOW_MEMORY_1GB, L"Memory on this machine is less than 1GB; will require more memory for Linux replication."},
      {IDS_REBOOT_NOW, L"System will start to reboot. Please remove media!"},
      {IDS_BOOT_MISMATCH,
       L"Please correct mismatched booting configurations. This machine is configured by UEFI boot and source "
       L"machine is configured by MBR type system disk."},
      {IDS_APPLY_HOST_NAME, L"Apply new host name?"},
      {IDS_HOST_NAME_REQUIRED, L"Host name is required."},
      {IDS_HOST_NAME_TOO_LONG, L"Host name is limited to 15 characters."},
      {IDS_HOST_NAME_FIRST_CHARACTER, L"The first character of the new host name \"%s\" is invalid."},
      {IDS_HOST_NAME_CHARACTERS,
       L"New host name \"%s\" contains characters that are not allowed. Characters that are not allowed: "
       L"' ~ ! @ # $ %% ^ & * ( ) = + _ [ ] { } \\ | ; : . ' \" ,  < > / and ? "},
      {IDS_RPC_MODE, L"RPC Mode"},
      {IDS_HTTP_MODE, L"HTTP Mode"},
      {IDS_NO_CONNECTED_ADAPTER, L"Doesn't have any connected network adapter!"},
      {IDS_NETWORK_CHANGE_FAILED, L"Unable to change network settings!"},
      {IDS_PROPERTIES, L"Properties"},
      {IDS_SHUTDOWN, L"Shutdown"},
      {IDS_REBOOT, L"Reboot"},
      {IDS_CONFIRM_SHUTDOWN, L"Are you sure you want to shutdown?"},
      {IDS_MGMT_ADDRESS_REQUIRED, L"The address of the management server is required."},
      {IDS_MGMT_CODE_REQUIRED, L"The security code is required."},
      {IDS_MGMT_CONNECT_FAILED, L"Unable to connect to the management server \"%s\": %s"},
      {IDS_MGMT_LOCAL_SERVICE_FAILED, L"Unable to reach the local service \"%s\"."},
      {IDS_COMMAND_FAILED, L"The command \"%s\" failed (%s)."},
  };
  return t;
}

const table& table_of(int language_index) {
  static const table traditional = english();
  static const table simplified = english();
  switch (language_index) {
    case 1: return traditional;
    case 2: return simplified;
    default: return english();
  }
}

std::atomic<int> current{0};

}  // namespace

int language_id(int language_index) {
  switch (language_index) {
    case 1: return 1028;
    case 2: return 2052;
    default: return 1033;
  }
}

void set_interface_language(int language_index) { current.store(language_index); }
int interface_language() { return current.load(); }

std::wstring load_string(int id) { return load_string(id, interface_language()); }

std::wstring load_string(int id, int language_index) {
  const auto& t = table_of(language_index);
  auto it = t.find(id);
  return it == t.end() ? std::wstring() : it->second;
}

std::vector<int> string_ids(int language_index) {
  std::vector<int> ids;
  for (const auto& [id, text] : table_of(language_index)) ids.push_back(id);
  return ids;
}

}  // namespace bmr
