#include "common/conversion/windows_emulator.hpp"

#include <filesystem>

#include "platform/files/file_layer.hpp"
#include "platform/utf.hpp"
#include "tessel/common/format.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/registry.hpp"
#include "platform/host_path.hpp"

namespace conversion {

std::wstring emulator_cpu_option() {
  std::string text;
  const std::wstring file = platform::wide_name(platform::host_path(tessel::windows::get_module_folder()) / "cpu_module");
  if (platform::files::read_file(file, text, 4096) != 0 || text.empty()) return {};
  return L"-cpu " + platform::utf8_to_wide(text);
}

std::uint32_t emulator_memory_mb() {
  std::uint32_t memory = 512;
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (key.open(L"Software\\Orvane")) {
    auto& value = key[L"MemorySize"];
    if (value.exists()) {
      const std::uint32_t asked = value.to_dword();
      if (asked >= 512) memory = ((asked - 1) & ~0x7Fu) + 128;
    }
  }
  return memory;
}

std::wstring emulator_disk_options(const std::map<std::string, std::uint32_t>& disks, bool enable_hax) {
  std::wstring options = enable_hax ? L" -enable-hax" : L"";
  int index = 1;
  for (const auto& [key, number] : disks) {
    options += tessel::wformat(
        L" -device scsi-hd,drive=hd%d -drive if=none,id=hd%d,file=\"\\\\.\\PhysicalDrive%d\",index=%d,media=disk,"
        L"snapshot=off,format=raw",
        index, index, static_cast<int>(number), index);
    ++index;
  }
  return options;
}

std::wstring windows_emulator_command_line(const std::wstring& emulator_path, const std::wstring& cpu_option,
                                           std::uint32_t memory_mb, const std::wstring& launcher_image,
                                           const std::map<std::string, std::uint32_t>& disks, bool enable_hax) {
  // The program path is quoted, and the forwarded port listens on the
  // loopback only: the guest's service writes raw disks.
  std::wstring line = tessel::wformat(
      L"%s %s -smp 4,cores=2,threads=2 -nographic -net nic,macaddr=ba:be:00:fa:ce:01,model=virtio -net "
      L"user,hostfwd=tcp:127.0.0.1:%d-:%d -boot once=c -m %d -name WindowsRecovery -device virtio-scsi-pci,id=scsi "
      L"-device scsi-hd,drive=hd0 -drive if=none,id=hd0,file=\"%s\",index=0,media=disk,snapshot=on",
      tessel::windows::process::quote_argument(emulator_path), cpu_option, launcher_service_port,
      launcher_service_port, static_cast<int>(memory_mb), launcher_image);
  return line + emulator_disk_options(disks, enable_hax);
}

}  // namespace conversion
