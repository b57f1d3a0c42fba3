// The program of a command line reaches its tool under the machine root
// however the system names it: a bare name in any letter case, with or
// without ".exe", or the system folder's text joined with a backslash. Each
// case is proved by what the started tool recorded of its run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/program_path.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace pp = platform::process;

// Runs the argument vector to its end; its exit code, or the start's error
// with the high bit set.
unsigned run(const std::vector<std::wstring>& argv) {
  pp::child_process child;
  const platform::DWORD error = child.spawn(argv, {});
  if (error != platform::ERROR_SUCCESS) return 0x80000000u | error;
  child.wait();
  return child.exit_code();
}

// A machine root whose system folder holds the Windows PE utility as
// "wpeutil.exe" and the registration tool as "regsvr32" (no extension, as
// the tree builds it), with a relative path when asked (as a caller may
// give it): the rule must work from the caller's current folder.
class program_path : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    fs::current_path(dir_.path());
    root_ = GetParam() ? fs::path("machine") : dir_.path() / "machine";
    platform::set_machine_root(root_);
    system_ = root_ / "Windows" / "System32";
    fs::create_directories(system_);
    fs::copy_file(WPEUTIL_BINARY, system_ / "wpeutil.exe");
    fs::copy_file(REGSVR32_BINARY, system_ / "regsvr32");
  }
  void TearDown() override {
    platform::set_machine_root({});
    fs::current_path(old_);
  }
  std::string wpeutil_log() const { return velmor_test::read_file(root_ / "host" / "wpeutil.log"); }
  std::string regsvr32_args() const { return velmor_test::read_file(root_ / "logs" / "regsvr32.args"); }

  fs::path old_ = fs::current_path();
  velmor_test::temp_dir dir_{"progpath"};
  fs::path root_, system_;
};

}  // namespace

TEST_P(program_path, every_form_of_a_tools_name_starts_the_tool) {
  const std::wstring system = platform::utf8_to_wide(system_.string());
  const std::wstring root = platform::utf8_to_wide(root_.string());
  struct row {
    std::wstring program;
    bool wpeutil;  // else regsvr32
  } rows[] = {
      {L"wpeutil", true},
      {L"wpeutil.exe", true},
      {L"WpeUtil.EXE", true},
      {system + L"/wpeutil.exe", true},
      {system + L"\\wpeutil.exe", true},  // the folder's text joined as on Windows
      {system + L"\\wpeutil", true},
      {root + L"\\Windows\\System32\\wpeutil.exe", true},
      {system + L"\\WPEUTIL.exe", true},
      {L"Regsvr32", false},
      {L"regsvr32.exe", false},
      {system + L"\\Regsvr32.exe", false},
  };
  int n = 0;
  std::string expected_wpeutil, expected_regsvr32;
  for (const auto& row : rows) {
    SCOPED_TRACE(platform::wide_to_utf8(row.program));
    const std::wstring mark = L"case" + std::to_wstring(n++);
    if (row.wpeutil) {
      EXPECT_EQ(run({row.program, L"SetMuiLanguage", mark}), 0u);
      expected_wpeutil += "SetMuiLanguage " + platform::wide_to_utf8(mark) + "\n";
      EXPECT_EQ(wpeutil_log(), expected_wpeutil);
    } else {
      EXPECT_EQ(run({row.program, L"/s", mark}), 0u);
      expected_regsvr32 += "/s\t" + platform::wide_to_utf8(mark) + "\n";
      EXPECT_EQ(regsvr32_args(), expected_regsvr32);
    }
  }
  // A tool the folder does not hold is not found, in either form, and
  // nothing else runs in its place.
  for (const std::wstring& missing : {std::wstring(L"powercfg.exe"), system + L"\\powercfg.exe", std::wstring(L".exe")}) {
    SCOPED_TRACE(platform::wide_to_utf8(missing));
    EXPECT_EQ(run({missing, L"/s", L"x"}), 0x80000000u | platform::ERROR_FILE_NOT_FOUND);
  }
  EXPECT_EQ(wpeutil_log(), expected_wpeutil);
  EXPECT_EQ(regsvr32_args(), expected_regsvr32);
}

// A command script named in Windows form runs through the shell from its
// host file.
TEST_P(program_path, a_script_named_with_backslashes_runs) {
  fs::create_directories(root_ / "oem");
  velmor_test::write_file(root_ / "oem" / "run.cmd", "echo \"ran $1\" > \"$(dirname \"$0\")/ran.txt\"\nexit 4\n");
  EXPECT_EQ(run({platform::utf8_to_wide(root_.string()) + L"\\oem\\run.cmd", L"now"}), 4u);
  EXPECT_EQ(velmor_test::read_file(root_ / "oem" / "ran.txt"), "ran now\n");
}

// The path the system names a tool by is the file the rule starts.
TEST_P(program_path, system_tool_path_names_the_started_file) {
  EXPECT_EQ(pp::system_tool_path(L"wpeutil.exe"), system_ / "wpeutil.exe");
  EXPECT_EQ(pp::system_tool_path(L"WPEUTIL"), system_ / "wpeutil.exe");
  EXPECT_EQ(pp::system_tool_path(L"regsvr32.exe"), system_ / "regsvr32");
  EXPECT_EQ(pp::system_tool_path(L"powercfg.exe"), system_ / "powercfg.exe");
  // The path a caller builds from it runs the tool.
  EXPECT_EQ(run({platform::utf8_to_wide(pp::system_tool_path(L"wpeutil.exe").string()), L"Reboot"}), 0u);
  EXPECT_EQ(wpeutil_log(), "Reboot\n");
}

INSTANTIATE_TEST_SUITE_P(roots, program_path, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "relative" : "absolute"; });
