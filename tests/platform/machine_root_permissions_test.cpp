// The machine root keeps secrets (the registry holds the relay session):
// a root made by the platform, and its registry folder, are readable by
// their owner only, also as seen from another process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/utf.hpp"
#include "test_support.hpp"

namespace {

using namespace platform;

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 0777;
}

TEST(machine_root, fresh_root_and_registry_are_the_owners_alone) {
  velmor_test::temp_dir parent{"root"};
  const auto root = parent.path() / "machine";
  set_machine_root(root);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Orvane", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  const std::u16string session = u"bearer-token";
  ASSERT_EQ(RegSetValueExW(key, L"SessionId", 0, REG_SZ, reinterpret_cast<const BYTE*>(session.c_str()),
                           static_cast<DWORD>((session.size() + 1) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  set_machine_root({});

  // Checked by a second process, as another reader of the machine would.
  pid_t pid = ::fork();
  if (pid == 0) {
    bool ok = mode_of(root) == 0700 && mode_of(root / "registry") == 0700;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << std::oct << mode_of(root) << " " << mode_of(root / "registry");
}

}  // namespace
