// The registry tool of the machine, for shells and set-up scripts:
//   reg add <key> /v <name> /t REG_SZ|REG_EXPAND_SZ|REG_DWORD /d <data> [/f]
//   reg query <key> [/v <name>]
// <key> starts with HKLM or HKEY_LOCAL_MACHINE (HKCU, HKCR, HKU likewise).
// Exit code 0 on success, 1 with a line on standard error otherwise.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/process_env.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/windows/registry.hpp"

namespace {

using tessel::windows::registry;

int fail(const std::string& text) {
  std::cerr << "ERROR: " << text << std::endl;
  return 1;
}

bool split_key(const std::wstring& text, platform::HKEY& root, std::wstring& path) {
  static const std::map<std::wstring, platform::HKEY> roots = {
      {L"HKLM", platform::HKEY_LOCAL_MACHINE}, {L"HKEY_LOCAL_MACHINE", platform::HKEY_LOCAL_MACHINE},
      {L"HKCU", platform::HKEY_CURRENT_USER},  {L"HKEY_CURRENT_USER", platform::HKEY_CURRENT_USER},
      {L"HKCR", platform::HKEY_CLASSES_ROOT},  {L"HKEY_CLASSES_ROOT", platform::HKEY_CLASSES_ROOT},
      {L"HKU", platform::HKEY_USERS},          {L"HKEY_USERS", platform::HKEY_USERS}};
  auto slash = text.find(L'\\');
  std::wstring head = text.substr(0, slash);
  tessel::to_upper(head);
  auto it = roots.find(head);
  if (it == roots.end()) return false;
  root = it->second;
  path = slash == std::wstring::npos ? std::wstring() : text.substr(slash + 1);
  return true;
}

std::wstring type_name(platform::DWORD type) {
  switch (type) {
    case platform::REG_SZ: return L"REG_SZ";
    case platform::REG_EXPAND_SZ: return L"REG_EXPAND_SZ";
    case platform::REG_DWORD: return L"REG_DWORD";
    case platform::REG_MULTI_SZ: return L"REG_MULTI_SZ";
    case platform::REG_BINARY: return L"REG_BINARY";
    default: return L"REG_NONE";
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::init_process_locale();
  std::vector<std::wstring> args;
  for (int i = 1; i < argc; ++i) args.push_back(tessel::from_utf8(argv[i]));
  const char* const usage = "usage: reg add|query <key> [/v name] [/t type] [/d data] [/f]";
  if (args.size() == 1 && (args[0] == L"--help" || args[0] == L"/?")) {
    std::printf("%s\n", usage);
    return 0;
  }
  if (args.size() < 2) return fail(usage);
  std::map<std::wstring, std::wstring> opts;
  for (std::size_t i = 2; i < args.size(); ++i) {
    std::wstring o = args[i];
    tessel::to_upper(o);
    if (o == L"/F") continue;
    if ((o == L"/V" || o == L"/T" || o == L"/D") && i + 1 < args.size())
      opts[o] = args[++i];
    else
      return fail("unknown argument " + tessel::to_utf8(args[i]));
  }
  platform::HKEY root;
  std::wstring path;
  if (!split_key(args[1], root, path)) return fail("invalid key name");
  std::wstring verb = args[0];
  tessel::to_lower(verb);
  if (verb == L"add") {
    registry key(registry::create);
    if (!key.open(path, root)) return fail("the key cannot be created");
    if (!opts.count(L"/V")) return 0;
    auto& value = key[opts[L"/V"]];
    std::wstring type = opts.count(L"/T") ? opts[L"/T"] : L"REG_SZ";
    tessel::to_upper(type);
    std::wstring data = opts[L"/D"];
    if (type == L"REG_DWORD") {
      value = static_cast<platform::DWORD>(std::wcstoul(data.c_str(), nullptr, 0));
    } else if (type == L"REG_SZ") {
      value = data;
    } else if (type == L"REG_EXPAND_SZ") {
      value.set_expand_string(data.c_str());
    } else {
      return fail("unsupported type");
    }
    std::cout << "The operation completed successfully." << std::endl;
    return 0;
  }
  if (verb == L"query") {
    registry key(registry::read_only);
    if (!key.open(path, root)) return fail("The system was unable to find the specified registry key or value.");
    std::cout << tessel::to_utf8(args[1]) << std::endl;
    for (std::size_t i = 0; i < key.value_count(); ++i) {
      auto& v = key[static_cast<int>(i)];
      if (opts.count(L"/V") && !tessel::iequals(v.name(), opts[L"/V"])) continue;
      std::wstring data = v.is_dword() ? std::to_wstring(v.to_dword()) : std::wstring(v);
      if (v.is_multi_string()) {
        // Items separated by the two characters "\0", as Windows shows them.
        data.clear();
        for (std::size_t n = 0; n < v.multi_string_count(); ++n) data += (n ? L"\\0" : L"") + v.multi_string_items()[n];
      }
      std::cout << "    " << tessel::to_utf8(v.name()) << "    " << tessel::to_utf8(type_name(v.type())) << "    "
                << tessel::to_utf8(data) << std::endl;
    }
    return 0;
  }
  return fail("unknown operation");
}
