// The Windows PE library as start-up uses it, over the platform's stand-in
// on a machine root of its own.
#include <gtest/gtest.h>

#include <sstream>

#include "bmr/environment/environment_checks.hpp"
#include "bmr/program/winpe_library.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/ui/host.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

// gtest builds a new fixture object for each test, so the call log, the script and the host
// profile under root_ do not carry over. SetUp makes the wpeutil folder because tests write a
// settings script into it.
class winpe_library : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_machine_root(root_.path());
    fs::create_directories(root_.path() / "wpeutil");
  }
  void TearDown() override {
    // Keys are closed while the root they were opened under is still set; root_ is a member and
    // outlives TearDown.
    platform::registry_store::close_all();
    platform::set_machine_root({});
  }
  // Loads the stored profile first, so that its other fields keep their values. It returns void
  // because ASSERT_TRUE does a bare return, which leaves this helper but not the calling test.
  static void set_architecture(platform::WORD a) {
    auto p = platform::load_host_profile();
    p.architecture = a;
    ASSERT_TRUE(platform::save_host_profile(p));
  }
  // One log line is one recorded call, in the order of the calls. A log that was removed has to
  // read as no calls, which the language test counts on.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(velmor_test::read_file(root_.path() / "host" / "wpeutil.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  velmor_test::temp_dir root_{"wpelib"};
};

TEST_F(winpe_library, loads_only_while_the_windows_pe_key_exists) {
  // A 64-bit system, so that set_language(0) below fails for want of the library and not because
  // of the architecture.
  set_architecture(platform::PROCESSOR_ARCHITECTURE_AMD64);
  {
    const bmr::winpe_library outside;
    EXPECT_FALSE(outside.loaded());
    // Asked for right after the load attempt, before calls that might set an error of their own.
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(outside.initialize_network_entry(), nullptr);
    EXPECT_FALSE(outside.set_language(0));
  }
  ASSERT_TRUE(velmor_test::enter_winpe());
  EXPECT_TRUE(bmr::winpe_library().loaded());
  // Inside Windows PE the name is matched without regard to case, while another extension, another
  // library and an empty name are still refused.
  for (const wchar_t* name : {L"WPEUTIL.DLL", L"wpeutil.dll"}) EXPECT_TRUE(platform::wpe::load_library(name)) << name;
  for (const wchar_t* name : {L"wpeutil.exe", L"traffic.dll", L""}) EXPECT_FALSE(platform::wpe::load_library(name));
  EXPECT_TRUE(calls().empty()) << "loading calls nothing";
}

// The language text per index, set only on a 64-bit system.
TEST_F(winpe_library, the_language_is_set_on_64bit_systems_for_the_three_known_indexes) {
  ASSERT_TRUE(velmor_test::enter_winpe());
  set_architecture(platform::PROCESSOR_ARCHITECTURE_INTEL);
  EXPECT_FALSE(bmr::winpe_library().set_language(0));
  EXPECT_TRUE(calls().empty());
  const struct {
    platform::WORD architecture;
    int index;
    const char* recorded;  // null: nothing called
  } cases[] = {
      {platform::PROCESSOR_ARCHITECTURE_AMD64, 0, "SetMuiLanguageW en-US;en-US"},
      {platform::PROCESSOR_ARCHITECTURE_AMD64, 1, "SetMuiLanguageW ZH-TW;en-US"},
      {platform::PROCESSOR_ARCHITECTURE_IA64, 2, "SetMuiLanguageW ZH-CN;en-US"},
      {platform::PROCESSOR_ARCHITECTURE_AMD64, 3, nullptr},
      {platform::PROCESSOR_ARCHITECTURE_AMD64, -1, nullptr},
      {platform::PROCESSOR_ARCHITECTURE_INTEL, 1, nullptr},
  };
  for (const auto& c : cases) {
    // The log is compared as a whole, so a line left by the row before would fail this one.
    fs::remove(root_.path() / "host" / "wpeutil.log");
    set_architecture(c.architecture);
    const bmr::winpe_library library;
    EXPECT_EQ(library.set_language(c.index), c.recorded != nullptr) << c.index;
    EXPECT_EQ(calls(), c.recorded ? std::vector<std::string>{c.recorded} : std::vector<std::string>{}) << c.index;
  }
  // A library without the entry point sets nothing.
  velmor_test::write_file(root_.path() / "wpeutil" / "settings", "missing=SetMuiLanguageW\n");
  fs::remove(root_.path() / "host" / "wpeutil.log");
  EXPECT_FALSE(bmr::winpe_library().set_language(0));
  EXPECT_TRUE(calls().empty());
}

// The network start answers as scripted; a failure is shown, a missing
// entry point gives the lookup's error.
TEST_F(winpe_library, the_network_start_gives_the_scripted_result) {
  ASSERT_TRUE(velmor_test::enter_winpe());
  const auto settings = root_.path() / "wpeutil" / "settings";
  const struct {
    const char* script;
    int result;
    const wchar_t* box;  // null: none
  } cases[] = {
      {"", 0, nullptr},
      {"InitializeNetworkW=0x4c7\n", 0x4c7, L"Initialize failed: 0x000004c7"},
      {"missing=InitializeNetworkW\n", static_cast<int>(platform::ERROR_PROC_NOT_FOUND), nullptr},
  };
  for (const auto& c : cases) {
    velmor_test::write_file(settings, c.script);
    fs::remove(platform::ui::boxes_log_path());
    const bmr::winpe_library library;
    // The entry stays empty when the library gives a null pointer. That is the third row, where
    // initialize_network returns ERROR_PROC_NOT_FOUND and shows no box.
    bmr::initialize_network_entry entry;
    if (auto f = library.initialize_network_entry()) entry = f;
    EXPECT_EQ(bmr::initialize_network(entry), c.result) << c.script;
    const auto boxes = platform::ui::read_boxes_log();
    ASSERT_EQ(boxes.size(), c.box ? 1u : 0u) << c.script;
    if (c.box) {
      EXPECT_EQ(boxes[0].text, c.box);
    }
  }
  // The log is not cleared between the rows: the first two leave one line each, and the third has
  // no entry to call.
  EXPECT_EQ(calls(), (std::vector<std::string>{"InitializeNetworkW", "InitializeNetworkW"}));
}

}  // namespace
