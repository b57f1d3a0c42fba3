#include "platform/host/shell_folders.hpp"

#include <filesystem>

#include "platform/process_env.hpp"
#include "platform/host_path.hpp"

namespace platform {

long SHGetFolderPathW(int csidl, std::wstring& path) {
  constexpr long e_fail = static_cast<long>(0x80004005L);
  path.clear();
  if (csidl != CSIDL_COMMON_DESKTOPDIRECTORY) return e_fail;
  const auto folder = machine_root() / "Users" / "Public" / "Desktop";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!std::filesystem::is_directory(folder, ec)) return e_fail;
  path = platform::wide_name(folder);
  return 0;
}

}  // namespace platform
