// The boot store editor of the stand-in, for the command lines this system
// runs (and no others):
//   bcdedit [/store <file>] /set <object> <name> <value>
//   bcdedit [/store <file>] /deletevalue <object> <name>
//   bcdedit [/store <file>] /debug <object> on|off
//   bcdedit [/store <file>] /bootdebug <object> on|off
// Objects: {bootmgr}, {default}, {dbgsettings} or an id. Names: safeboot
// (minimal, network, dsrepair), bootstatuspolicy (displayallfailures,
// ignoreallfailures, ignoreshutdownfailures, ignorebootfailures), detecthal
// (yes, no), path <text>, device boot | partition=<NT device> |
// hd_partition=<NT device>, osdevice partition=<NT device>. Without /store
// the machine's own store is edited. Every run appends its argument vector
// to <machine root>/logs/bcdedit.args (one line, arguments percent-escaped
// and separated by tabs). Exit code 0 on success, 1 otherwise.
#include <clocale>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/bcd/bcd_store.hpp"
#include "platform/errors.hpp"
#include "platform/process_env.hpp"
#include "platform/state_file.hpp"
#include "platform/utf.hpp"

using namespace platform;

namespace {

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

int fail(const std::wstring& text, DWORD status = 0) {
  std::string out = "An error occurred: " + wide_to_utf8(text);
  if (status) out += " (" + wide_to_utf8(error_text(status)) + ")";
  std::printf("%s\n", out.c_str());
  return 1;
}

struct change {
  DWORD type = 0;
  enum { integer, boolean, string, device, remove } kind = remove;
  std::uint64_t number = 0;
  std::wstring text;
  std::vector<BYTE> bytes;
};

// The element a /set names, with its value; false with a message.
bool set_change(const std::wstring& name, const std::wstring& value, change& c, std::wstring& message) {
  static const std::map<std::wstring, std::uint64_t> safeboot = {{L"minimal", 0}, {L"network", 1}, {L"dsrepair", 2}};
  static const std::map<std::wstring, std::uint64_t> policies = {{L"displayallfailures", 0},
                                                                 {L"ignoreallfailures", 1},
                                                                 {L"ignoreshutdownfailures", 2},
                                                                 {L"ignorebootfailures", 3}};
  std::wstring n = lower(name), v = lower(value);
  auto from = [&](const std::map<std::wstring, std::uint64_t>& table, DWORD type) {
    auto it = table.find(v);
    if (it == table.end()) return message = L"The value " + value + L" is not valid.", false;
    c.type = type, c.kind = change::integer, c.number = it->second;
    return true;
  };
  if (n == L"safeboot") return from(safeboot, 0x25000080);
  if (n == L"bootstatuspolicy") return from(policies, 0x250000E0);
  if (n == L"detecthal") {
    if (v != L"yes" && v != L"no" && v != L"on" && v != L"off") return message = L"The value is not valid.", false;
    c.type = 0x26000010, c.kind = change::boolean, c.number = v == L"yes" || v == L"on";
    return true;
  }
  if (n == L"path") {
    c.type = 0x12000002, c.kind = change::string, c.text = value;
    return true;
  }
  if (n == L"device" || n == L"osdevice") {
    c.type = n == L"device" ? 0x11000001 : 0x21000001;
    c.kind = change::device;
    if (n == L"device" && v == L"boot") {
      c.bytes = bcd::boot_device();
      return true;
    }
    std::size_t eq = value.find(L'=');
    std::wstring kind = lower(value.substr(0, eq == std::wstring::npos ? 0 : eq));
    if ((kind == L"partition" || (kind == L"hd_partition" && n == L"device")) &&
        bcd::partition_device(value.substr(eq + 1), c.bytes))
      return true;
    return message = L"The device " + value + L" was not found.", false;
  }
  return message = L"The element name " + name + L" is not known here.", false;
}

bool remove_change(const std::wstring& name, change& c, std::wstring& message) {
  static const std::map<std::wstring, DWORD> types = {{L"safeboot", 0x25000080}, {L"bootstatuspolicy", 0x250000E0},
                                                      {L"detecthal", 0x26000010}, {L"path", 0x12000002},
                                                      {L"device", 0x11000001},   {L"osdevice", 0x21000001}};
  auto it = types.find(lower(name));
  if (it == types.end()) return message = L"The element name " + name + L" is not known here.", false;
  c.type = it->second, c.kind = change::remove;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  platform::record_arguments("bcdedit", argc, argv);
  std::vector<std::wstring> args;
  for (int i = 1; i < argc; ++i) args.push_back(utf8_to_wide(argv[i]));
  std::wstring file;
  std::size_t at = 0;
  if (args.size() >= 2 && lower(args[0]) == L"/store") {
    file = args[1];
    at = 2;
  }
  if (at >= args.size()) return fail(L"No command was given.");
  std::wstring command = lower(args[at]);
  std::vector<std::wstring> rest(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end());
  change c;
  std::wstring message;
  bool ok = false;
  if (command == L"/set" && rest.size() == 3) {
    ok = set_change(rest[1], rest[2], c, message);
  } else if (command == L"/deletevalue" && rest.size() == 2) {
    ok = remove_change(rest[1], c, message);
  } else if ((command == L"/debug" || command == L"/bootdebug") && rest.size() == 2) {
    std::wstring v = lower(rest[1]);
    ok = v == L"on" || v == L"off";
    c.type = command == L"/debug" ? 0x260000A0 : 0x16000010, c.kind = change::boolean, c.number = v == L"on";
    if (!ok) message = L"The value " + rest[1] + L" is not valid.";
  } else {
    return fail(L"The command line is not one this program serves.");
  }
  if (!ok) return fail(message);

  DWORD status = 0;
  auto store = bcd::store::open(file, status);
  if (!store) return fail(L"The boot configuration data store could not be opened.", status);
  std::wstring id;
  if ((status = store->resolve(rest[0], id)) != ERROR_SUCCESS) return fail(L"The object " + rest[0] + L" was not found.", status);
  switch (c.kind) {
    case change::integer: status = store->set_integer(id, c.type, c.number); break;
    case change::boolean: status = store->set_boolean(id, c.type, c.number != 0); break;
    case change::string: status = store->set_string(id, c.type, c.text); break;
    case change::device: status = store->set_device(id, c.type, c.bytes); break;
    case change::remove:
      // An element that is not there is removed already.
      status = store->remove(id, c.type);
      if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
      break;
  }
  if (status != ERROR_SUCCESS) return fail(L"The element could not be changed.", status);
  if ((status = store->flush()) != ERROR_SUCCESS) return fail(L"The store could not be written.", status);
  std::printf("The operation completed successfully.\n");
  return 0;
}
