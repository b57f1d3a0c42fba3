// The disk checker of the stand-in, for the command line this system runs:
//   chkdsk /f /x <letter>:
// It opens the letter's volume for reading only, prints the file system it
// found (type, label, serial, size) and never writes: the switches that
// would let it repair or force a dismount are accepted and ignored. Every
// run appends its argument vector to <machine root>/logs/chkdsk.args (one
// line, arguments separated by tabs). Exit code 0 when the volume was read,
// 3 when it could not be (no such letter, an unreadable file system).
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/disks/device_io.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"

using namespace platform;

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  {
    std::error_code ec;
    auto folder = machine_root() / "logs";
    std::filesystem::create_directories(folder, ec);
    std::ofstream log(folder / "chkdsk.args", std::ios::app);
    for (int i = 1; i < argc; ++i) log << (i > 1 ? "\t" : "") << argv[i];
    log << '\n';
  }
  std::wstring letter;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() == 2 && a[1] == ':' && std::isalpha(static_cast<unsigned char>(a[0]))) letter = utf8_to_wide(a);
  }
  if (letter.empty()) {
    std::printf("Invalid parameter - no drive letter was given.\n");
    return 3;
  }
  const std::wstring root = letter + L"\\";
  std::wstring label, file_system;
  DWORD serial = 0;
  if (!disks::GetVolumeInformationW(root, &label, 261, &serial, nullptr, nullptr, &file_system, 261)) {
    std::printf("Cannot open volume for direct access (error %u).\n", static_cast<unsigned>(GetLastError()));
    return 3;
  }
  std::uint64_t total = 0, free_bytes = 0;
  disks::GetDiskFreeSpaceExW(root, nullptr, &total, &free_bytes);
  std::printf("The type of the file system is %s.\n", wide_to_utf8(file_system).c_str());
  std::printf("Volume label is %s.\n", wide_to_utf8(label).c_str());
  std::printf("Volume Serial Number is %04X-%04X\n", static_cast<unsigned>(serial >> 16),
              static_cast<unsigned>(serial & 0xFFFF));
  std::printf("%llu bytes total disk space.\n%llu bytes available on disk.\n",
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(free_bytes));
  std::printf("Windows has checked the file system and found no problems.\n");
  return 0;
}
