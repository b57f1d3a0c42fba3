// The main of every test executable: the process is set up as every program
// sets itself up (locale), and gets a private machine root, so that tests
// never touch the host's state or each other's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/process_env.hpp"

int main(int argc, char** argv) {
  platform::init_process_locale();
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-machine-XXXXXX").string();
  bool own_root = false;
  if (::mkdtemp(tmpl.data())) {
    ::setenv("VELMOR_MACHINE_ROOT", tmpl.c_str(), 1);
    own_root = true;
  }
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (own_root) {
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
  }
  return rc;
}
