// A machine root and a folder of offline hives (System32\config) made from
// the hive template and filled by hivexregedit.
#pragma once
#include <gtest/gtest.h>

#include "hive_files.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/utf.hpp"
#include "test_support.hpp"

namespace offline_edit_test {

namespace fs = std::filesystem;

inline const char* class_key = "{4D36E97B-E325-11CE-BFC1-08002BE10318}";

inline std::string system_hive_text() {
  std::string cls = std::string("[\\ControlSet001\\Control\\Class\\") + class_key;
  return "[\\Select]\n\"Default\"=dword:00000001\n\"Current\"=dword:00000001\n\n"
         "[\\ControlSet001]\n\n[\\ControlSet001\\Services]\n\n"
         "[\\ControlSet001\\Services\\viostor]\n\"Start\"=dword:00000003\n\n"
         "[\\ControlSet001\\Control]\n\n[\\ControlSet001\\Control\\Class]\n\n" +
         cls + "]\n\"Class\"=\"SCSIAdapter\"\n\n" + cls + "\\0000]\n\n" + cls + "\\0001]\n\n" + cls + "\\0002]\n\n" +
         cls + "\\0003]\n\n" + cls + "\\0004]\n\n" + cls + "\\Properties]\n\n" +
         "[\\ControlSet001\\Control\\TimeZoneInformation]\n\"Bias\"=dword:00000000\n\n"
         "[\\ControlSet002]\n\n";
}

class offline_hives : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_machine_root(root_.path() / "machine");
    fs::create_directories(config_);
    velmor_test::make_hive(config_ / "SYSTEM", system_hive_text());
    velmor_test::make_hive(config_ / "SOFTWARE", "[\\Microsoft]\n\n");
    velmor_test::make_hive(config_ / "SECURITY", "[\\Policy]\n\n");
  }
  void TearDown() override {
    platform::registry_store::close_all();
    platform::set_machine_root({});
  }

  static std::wstring wide(const fs::path& p) { return p.wstring(); }

  velmor_test::temp_dir root_{"offline"};
  fs::path config_ = root_ / "Windows" / "System32" / "config";
};

}  // namespace offline_edit_test
