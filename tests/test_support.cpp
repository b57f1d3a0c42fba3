#include "test_support.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/registry/registry_api.hpp"

namespace velmor_test {

temp_dir::temp_dir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("velmor-" + prefix + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

temp_dir::~temp_dir() {
  // VELMOR_KEEP_TEST_FOLDERS=1 keeps every test's folder (its programs'
  // logs and outputs) for a look after the run.
  const char* keep = std::getenv("VELMOR_KEEP_TEST_FOLDERS");
  if (keep && std::string(keep) == "1") return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string await_process_state(int pid, const std::string& wanted) {
  std::string state;
  for (int i = 0; i < 500; ++i) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may hold blanks and parentheses of its own.
    const auto close = stat.rfind(')');
    state = close == std::string::npos || close + 2 >= stat.size() ? "" : stat.substr(close + 2, 1);
    if (state == wanted) break;
    usleep(10000);
  }
  return state;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string noise(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  return bytes;
}

std::filesystem::path fixtures_folder() { return std::filesystem::path(VELMOR_SOURCE_DIR) / "tests" / "fixtures"; }

bool enter_winpe() {
  platform::HKEY key = nullptr;
  if (platform::RegCreateKeyExW(platform::HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\WinPE", 0,
                                nullptr, 0, platform::KEY_ALL_ACCESS, nullptr, &key, nullptr) != platform::ERROR_SUCCESS)
    return false;
  platform::RegCloseKey(key);
  return true;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace velmor_test
