#include "common/offline_edit/boot_ini_edit.hpp"

#include <filesystem>

#include "platform/files/file_attributes.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/files/private_profile.hpp"
#include "platform/utf.hpp"

namespace offline_edit {

using namespace platform;

namespace {

constexpr DWORD buffer_size = 512;
const wchar_t* const safe_mode_switches[] = {L" /safeboot:dsrepair", L" /safeboot:network", L" /sos", L" /bootlog",
                                             L" /noguiboot"};
const wchar_t* const debug_switches = L" /debug /debugport=COM1: /baudrate=115200";

void remove_all(std::wstring& text, const std::wstring& part) {
  for (std::size_t at; (at = text.find(part)) != std::wstring::npos;) text.erase(at, part.size());
}

}  // namespace

template <class Change>
bool boot_ini_edit::edit_default_entry(Change change) {
  platform::files::file_status status;
  if (platform::files::status(path, status) != 0) return false;
  DWORD attributes = GetFileAttributesW(path.c_str());
  bool restore = false;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & file_attribute::readonly))
    restore = SetFileAttributesW(path.c_str(), file_attribute::normal) != FALSE_;
  bool result = false;
  wchar_t buffer[buffer_size];
  // A text that fills the buffer may have been cut: it is not written back.
  DWORD n = GetPrivateProfileStringW(L"boot loader", L"default", L"", buffer, buffer_size, path.c_str());
  if (n > 0 && n < buffer_size - 1) {
    std::wstring entry(buffer, n);
    n = GetPrivateProfileStringW(L"operating systems", entry.c_str(), L"", buffer, buffer_size, path.c_str());
    if (n > 0 && n < buffer_size - 1) {
      std::wstring text(buffer, n);
      // A title alone, quoted whole, was read without its quotes: put them back.
      if (text.find(L'"') == std::wstring::npos) text = L"\"" + text + L"\"";
      change(text);
      result = WritePrivateProfileStringW(L"operating systems", entry.c_str(), text.c_str(), path.c_str()) != FALSE_;
    }
  }
  if (restore) SetFileAttributesW(path.c_str(), attributes);
  return result;
}

bool boot_ini_edit::set_safe_mode(bool enable, bool dsrepair) {
  return edit_default_entry([&](std::wstring& text) {
    for (const wchar_t* s : safe_mode_switches) remove_all(text, s);
    if (!enable) return;
    text += dsrepair ? L" /safeboot:dsrepair /sos" : L" /safeboot:network /sos /bootlog /noguiboot";
  });
}

bool boot_ini_edit::set_debug_settings() {
  return edit_default_entry([](std::wstring& text) {
    remove_all(text, debug_switches);
    text += debug_switches;
  });
}

bool set_boot_ini_safe_mode(const std::wstring& path, bool enable, bool dsrepair) {
  return boot_ini_edit(path).set_safe_mode(enable, dsrepair);
}

bool set_boot_ini_safe_mode(const std::wstring& path, bool dsrepair) {
  return set_boot_ini_safe_mode(path, true, dsrepair);
}

bool set_boot_ini_debug(const std::wstring& path) { return boot_ini_edit(path).set_debug_settings(); }

}  // namespace offline_edit
