// The command line of the emulator that boots the Windows launcher image:
// the launcher image as disk 0 (changes discarded), each recovered disk
// raw and written through after it, user networking that forwards one port
// of this machine's loopback only into the guest.
#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace conversion {

// Host and guest port of the launcher's service.
constexpr int launcher_service_port = 20007;

// "-cpu <text>" with the content of "cpu_module" beside the program (as it
// is, not trimmed); empty when the file is missing or empty.
std::wstring emulator_cpu_option();
// The emulator's memory in MB: 512, or MemorySize under Software\Orvane
// when it is at least 512, rounded up to a multiple of 128.
std::uint32_t emulator_memory_mb();
// The options that follow either launcher's own disk: " -enable-hax" when
// asked, then each job disk (identity -> physical drive number) in the
// map's order as hd1, hd2, ..., raw and written through.
std::wstring emulator_disk_options(const std::map<std::string, std::uint32_t>& disks, bool enable_hax);
// The whole command line; disks: job disk identity -> physical drive
// number, attached in the map's order as hd1, hd2, ...
std::wstring windows_emulator_command_line(const std::wstring& emulator_path, const std::wstring& cpu_option,
                                           std::uint32_t memory_mb, const std::wstring& launcher_image,
                                           const std::map<std::string, std::uint32_t>& disks, bool enable_hax);

}  // namespace conversion
