#include "platform/wpe/wpe_library.hpp"

#include <algorithm>
#include <cwctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/errors.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/utf.hpp"

namespace platform::wpe {

namespace {

struct settings {
  DWORD initialize_result = 0;
  std::vector<std::string> missing;
};

settings read_settings() {
  settings s;
  std::ifstream in(machine_root() / "wpeutil" / "settings");
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    if (name == "InitializeNetworkW") s.initialize_result = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 0));
    if (name == "missing") {
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');)
        if (!item.empty()) s.missing.push_back(item);
    }
  }
  return s;
}

std::mutex record_lock;

void record(const char* entry, const wchar_t* command_line) {
  std::string line = entry;
  if (command_line && *command_line) line += " " + wide_to_utf8(command_line);
  const auto log = machine_root() / "host" / "wpeutil.log";
  std::lock_guard g(record_lock);
  std::error_code ec;
  std::filesystem::create_directories(log.parent_path(), ec);
  std::ofstream out(log, std::ios::app);
  out << line << "\n";
}

DWORD initialize_network(void*, void*, const wchar_t* command_line, int) {
  record("InitializeNetworkW", command_line);
  return read_settings().initialize_result;
}

DWORD set_mui_language(void*, void*, const wchar_t* command_line, int) {
  record("SetMuiLanguageW", command_line);
  return 0;
}

bool winpe_key_exists() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\WinPE", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

}  // namespace

struct module {
  std::vector<std::string> missing;
};

std::shared_ptr<module> load_library(const std::wstring& name) {
  std::wstring lower = name;
  for (auto& c : lower) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  if ((lower != L"wpeutil" && lower != L"wpeutil.dll") || !winpe_key_exists()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  auto m = std::make_shared<module>();
  m->missing = read_settings().missing;
  return m;
}

entry_point get_proc_address(module& library, const char* name) {
  const std::string wanted = name ? name : "";
  entry_point found = nullptr;
  if (wanted == "InitializeNetworkW") found = &initialize_network;
  if (wanted == "SetMuiLanguageW") found = &set_mui_language;
  if (!found || std::find(library.missing.begin(), library.missing.end(), wanted) != library.missing.end()) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return found;
}

}  // namespace platform::wpe
