// A machine root with the stand-in's servicing tool and agent folders
// beside the program, and offline Windows folders of any version, for the
// driver injection tests.
#pragma once
#include <gtest/gtest.h>

#include "common/conversion/driver_injection.hpp"
#include "offline_system.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/utf.hpp"

namespace conversion_test {

using convert::located_system;

class injection : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("VELMOR_MACHINE_ROOT")) old_root_ = old;
    ::setenv("VELMOR_MACHINE_ROOT", (root_ / "machine").c_str(), 1);
    platform::set_machine_root(root_ / "machine");
    fs::copy_file(DISM_PATH, platform::system_folder() / "dism");
    write_agent_folders(root_ / "program");
    tessel::windows::set_winpe_key_probe([] { return 2L; });
  }
  void TearDown() override {
    tessel::windows::set_winpe_key_probe({});
    platform::registry_store::close_all();
    platform::set_machine_root({});
    if (old_root_.empty())
      ::unsetenv("VELMOR_MACHINE_ROOT");
    else
      ::setenv("VELMOR_MACHINE_ROOT", old_root_.c_str(), 1);
  }
  // A system of the version on a native "volume" folder.
  located_system system(const char* version, platform::WORD machine = 0x8664, const char* product = "ServerNT",
                        const std::string& extra_system = "") {
    system_texts t = server_2012r2();
    t.software.replace(t.software.find("6.3"), 3, version);
    t.system.replace(t.system.find("\"ServerNT\""), 10, std::string("\"") + product + "\"");
    t.system += extra_system;
    volume_ = root_ / ("volume" + std::to_string(++n_));
    make_offline_windows(volume_, t, kernel_image(machine));
    located_system s;
    s.system_volume_path = volume_.wstring();
    s.boot_volume_path = volume_.wstring();
    s.boot_entry.windows_directory = L"Windows";
    return s;
  }
  fs::path windows() const { return volume_ / "Windows"; }
  std::vector<std::string> dism_runs() {
    std::vector<std::string> runs;
    std::ifstream in(root_ / "machine" / "logs" / "dism.args");
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
  }
  std::string old_root_;
  velmor_test::temp_dir root_{"inject"};
  fs::path volume_;
  int n_ = 0;
};

}  // namespace conversion_test
