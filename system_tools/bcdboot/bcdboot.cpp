// The boot file tool of the stand-in, for the command line this system runs:
//   bcdboot <drive>:\Windows /s <drive>: /f UEFI|BIOS|ALL
// It copies the boot manager of the Windows folder onto the system volume
// given by /s and writes a boot store there whose default entry starts the
// Windows of that folder:
//   BIOS   <S>:\bootmgr (from Windows\Boot\PCAT\bootmgr), <S>:\Boot\BCD
//   UEFI   <S>:\EFI\Microsoft\Boot\bootmgfw.efi and <S>:\EFI\Boot\bootx64.efi
//          (from Windows\Boot\EFI\bootmgfw.efi), <S>:\EFI\Microsoft\Boot\BCD
//   ALL    both
// The store is a registry hive: the boot manager object, with the loader as
// its default and only entry; the loader with the Windows volume as device
// and os device, its path and "\Windows" as system root. Every run appends
// its argument vector to <machine root>/logs/bcdboot.args. Exit code 0 on
// success, 87 for another command line, 1 when a step fails.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cwctype>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/bcd/bcd_store.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/errors.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/host/host_identity.hpp"
#include "platform/registry/hive_template.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/state_file.hpp"
#include "platform/utf.hpp"
#include "platform/host_path.hpp"

using namespace platform;

namespace {

constexpr int bad_command = 87, failed = 1;

int fail(const std::string& text) {
  std::printf("Failure when attempting to copy boot files. %s\n", text.c_str());
  return failed;
}

std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return s;
}

std::wstring hex8(DWORD v) {
  wchar_t b[9];
  std::swprintf(b, 9, L"%08x", v);
  return b;
}

LSTATUS put(HKEY root, const std::wstring& key, const wchar_t* name, DWORD type, const std::vector<BYTE>& data) {
  HKEY k = nullptr;
  LSTATUS st = RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (st != ERROR_SUCCESS) return st;
  st = RegSetValueExW(k, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
  RegCloseKey(k);
  return st;
}

std::vector<BYTE> text_bytes(const std::vector<std::wstring>& items, bool multi) {
  std::vector<BYTE> out;
  for (const auto& t : items) {
    auto b = wide_to_utf16le(t);
    out.insert(out.end(), b.begin(), b.end());
    out.push_back(0), out.push_back(0);
  }
  if (multi) out.push_back(0), out.push_back(0);
  return out;
}

// The store's bytes: a fresh hive with the two objects.
bool make_store(const std::vector<BYTE>& device, bool uefi, std::string& bytes) {
  std::error_code ec;
  const auto file = std::filesystem::temp_directory_path(ec) / ("velmor-bcdboot-" + std::to_string(::getpid()));
  if (!hive_template::write(file)) return false;
  enable_thread_privilege(L"SeRestorePrivilege");
  enable_thread_privilege(L"SeBackupPrivilege");
  const std::wstring name = L"_bcdboot" + std::to_wstring(::getpid());
  bool ok = RegLoadKeyW(HKEY_LOCAL_MACHINE, name.c_str(), platform::wide_name(file).c_str()) == ERROR_SUCCESS;
  if (ok) {
    HKEY root = nullptr;
    ok = RegOpenKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, KEY_ALL_ACCESS, &root) == ERROR_SUCCESS;
    if (ok) {
      const std::wstring loader = bcd::new_object_id();
      auto dword = [](DWORD v) {
        return std::vector<BYTE>{BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)};
      };
      auto element = [&](const std::wstring& id, DWORD type, DWORD reg_type, const std::vector<BYTE>& data) {
        return put(root, L"Objects\\" + id + L"\\Elements\\" + hex8(type), L"Element", reg_type, data) == ERROR_SUCCESS;
      };
      const std::wstring manager = bcd::boot_manager_id;
      ok = put(root, L"Objects\\" + manager + L"\\Description", L"Type", REG_DWORD, dword(0x10100002)) == 0 &&
           put(root, L"Objects\\" + loader + L"\\Description", L"Type", REG_DWORD, dword(0x10200003)) == 0 &&
           element(manager, 0x23000003, REG_SZ, text_bytes({loader}, false)) &&
           element(manager, 0x24000001, REG_MULTI_SZ, text_bytes({loader}, true)) &&
           element(loader, 0x11000001, REG_BINARY, device) && element(loader, 0x21000001, REG_BINARY, device) &&
           element(loader, 0x12000002, REG_SZ,
                   text_bytes({uefi ? L"\\Windows\\system32\\winload.efi" : L"\\Windows\\system32\\winload.exe"},
                              false)) &&
           element(loader, 0x22000002, REG_SZ, text_bytes({L"\\Windows"}, false));
      RegFlushKey(root);
      RegCloseKey(root);
    }
    RegUnLoadKeyW(HKEY_LOCAL_MACHINE, name.c_str());
  }
  if (ok) {
    std::string native;
    ok = files::read_file(platform::wide_name(file), native) == ERROR_SUCCESS;
    bytes = std::move(native);
  }
  std::filesystem::remove(file, ec);
  return ok;
}

bool copy(const std::wstring& from, const std::wstring& to) {
  std::string bytes;
  if (files::read_file(from, bytes) != ERROR_SUCCESS) return false;
  const auto slash = to.rfind(L'\\');
  if (slash != std::wstring::npos && files::create_folder(to.substr(0, slash)) != ERROR_SUCCESS) return false;
  return files::replace_file(to, bytes) == ERROR_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  record_arguments("bcdboot", argc, argv);
  if (argc != 6 || upper(utf8_to_wide(argv[2])) != L"/S" || upper(utf8_to_wide(argv[4])) != L"/F") return bad_command;
  const std::wstring windows = utf8_to_wide(argv[1]);
  const std::wstring system = upper(utf8_to_wide(argv[3]));
  const std::wstring firmware = upper(utf8_to_wide(argv[5]));
  if (system.size() != 2 || !std::iswalpha(static_cast<wint_t>(system[0])) || system[1] != L':' ||
      windows.size() < 4 || windows[1] != L':' || (firmware != L"UEFI" && firmware != L"BIOS" && firmware != L"ALL"))
    return bad_command;
  files::file_status st;
  if (files::status(windows, st) != ERROR_SUCCESS || !(st.attributes & 0x10)) return fail("No Windows folder.");
  if (!disks::resolve_volume(system + L"\\")) return fail("No system volume.");
  wchar_t nt[256] = {};
  std::vector<BYTE> device;
  const std::wstring drive = upper(windows.substr(0, 2));
  if (!disks::QueryDosDeviceW(drive.c_str(), nt, 256) || !bcd::partition_device(nt, device))
    return fail("The Windows volume has no device.");
  const bool bios = firmware != L"UEFI", uefi = firmware != L"BIOS";
  const std::wstring boot = windows + L"\\Boot";
  std::string store;
  if (bios) {
    if (!copy(boot + L"\\PCAT\\bootmgr", system + L"\\bootmgr")) return fail("No boot manager for BIOS.");
    if (!make_store(device, false, store) || files::create_folder(system + L"\\Boot") != ERROR_SUCCESS ||
        files::replace_file(system + L"\\Boot\\BCD", store) != ERROR_SUCCESS)
      return fail("The boot store cannot be written.");
  }
  if (uefi) {
    const std::wstring efi = boot + L"\\EFI\\bootmgfw.efi";
    if (!copy(efi, system + L"\\EFI\\Microsoft\\Boot\\bootmgfw.efi") || !copy(efi, system + L"\\EFI\\Boot\\bootx64.efi"))
      return fail("No boot manager for UEFI.");
    if (!make_store(device, true, store) || files::replace_file(system + L"\\EFI\\Microsoft\\Boot\\BCD", store) != ERROR_SUCCESS)
      return fail("The boot store cannot be written.");
  }
  std::printf("Boot files successfully created.\n");
  return 0;
}
