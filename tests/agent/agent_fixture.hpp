// What the agent tests share: a fresh agent folder with its log, a clean
// registry view of the values the agent reads, and helpers to read them back.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/agent_action.hpp"
#include "platform/host/host_profile.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/common/strings.hpp"
#include "test_support.hpp"

namespace agent_test {

namespace fs = std::filesystem;

inline void set_orvane(const wchar_t* name, platform::DWORD value) {
  tessel::windows::registry key(tessel::windows::registry::create);
  ASSERT_TRUE(key.open(L"Software\\Orvane"));
  key[name].set_dword(value);
}

inline bool orvane_has(const wchar_t* name) {
  tessel::windows::registry key;
  return key.open(L"Software\\Orvane") && key[name].exists();
}

class agent_folder_test : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::make_unique<velmor_test::temp_dir>("agent");
    agent::set_agent_folder(folder->path().wstring());
    log = folder->path() / "agent.log";
    tessel::trace_log_set_file(log.wstring());
    tessel::trace_log_set_level(4);
    // No time server is ever asked from a test.
    set_orvane(L"DisableTimerSync", 1);
  }
  void TearDown() override {
    tessel::trace_log_set_file(L"");
    agent::set_agent_folder(L"");
    platform::reset_host_profile();
  }
  std::string log_text() const { return velmor_test::read_file(log); }

  std::unique_ptr<velmor_test::temp_dir> folder;
  fs::path log;
};

}  // namespace agent_test
