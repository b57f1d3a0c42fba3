#include "server/program/options.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <optional>

#include "tessel/windows/registry.hpp"
#include "tessel/windows/service.hpp"

namespace {

struct parsed {
  bool go_on;
  std::string out;
  server::po::variables_map vm;
};

parsed parse(std::vector<std::wstring> args) {
  parsed p;
  std::ostringstream out;
  p.go_on = server::build_options(args, p.vm, out);
  p.out = out.str();
  return p;
}

void set_max_debug_level(std::optional<platform::DWORD> value) {
  tessel::windows::registry key(tessel::windows::registry::create);
  ASSERT_TRUE(key.open(L"Software\\Orvane"));
  if (value)
    key[L"MaxDebugLevel"] = *value;
  else
    key[L"MaxDebugLevel"].remove();
}

TEST(server_options, help_lists_every_group_but_conversion) {
  for (auto flag : {L"--help", L"-h"}) {
    auto p = parse({flag});
    EXPECT_FALSE(p.go_on);
    EXPECT_EQ(p.out.rfind("\nAllowed options", 0), 0u) << p.out;
    for (const char* caption : {"General:", "Service:", "Driver:", "Snapshot:", "Debug:"})
      EXPECT_NE(p.out.find(caption), std::string::npos) << caption;
    EXPECT_EQ(p.out.find("Conversion"), std::string::npos);
    EXPECT_NE(p.out.find("install Orvane Virtual Disk Adapter"), std::string::npos);
    EXPECT_NE(p.out.find("unistall service"), std::string::npos);
    // The default shown is the address the level is set on, named so.
    EXPECT_NE(p.out.find("--set address (=127.0.0.1)"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("Without options the server runs its service in the foreground"), std::string::npos);
  }
}

TEST(server_options, level_rule_follows_max_debug_level) {
  struct row {
    std::optional<platform::DWORD> max;
    const wchar_t* level;
    bool go_on;
  } rows[] = {
      {std::nullopt, L"5", true}, {std::nullopt, L"6", false}, {std::nullopt, L"-1", false},
      {10, L"6", true},           {10, L"10", true},           {10, L"11", false},
      {3, L"5", true},            {3, L"6", false},
  };
  for (const auto& r : rows) {
    set_max_debug_level(r.max);
    auto p = parse({L"-l", r.level});
    EXPECT_EQ(p.go_on, r.go_on) << "level " << r.level << " max " << (r.max ? *r.max : 0);
    if (!r.go_on) {
      EXPECT_NE(p.out.find("Allowed options"), std::string::npos);
    }
  }
  set_max_debug_level(std::nullopt);
}

TEST(server_options, errors_print_the_help_and_the_library_text) {
  auto twice = parse({L"--level", L"3", L"--level", L"4"});
  EXPECT_FALSE(twice.go_on);
  EXPECT_NE(twice.out.find(" from option: "), std::string::npos) << twice.out;
  EXPECT_NE(twice.out.find("level"), std::string::npos);

  auto attach = parse({L"--attach"});  // only inside the recovery environment
  EXPECT_FALSE(attach.go_on);
  EXPECT_NE(attach.out.find("unrecognised option"), std::string::npos) << attach.out;
}

TEST(server_options, defaults_are_always_present) {
  auto p = parse({L"--number", L"1"});
  ASSERT_TRUE(p.go_on) << p.out;
  EXPECT_EQ(p.vm["style"].as<std::wstring>(), L"mbr");
  EXPECT_EQ(p.vm["level"].as<int>(), 2);
  EXPECT_EQ(p.vm["type"].as<int>(), -1);
  EXPECT_EQ(p.vm["port"].as<int>(), 443);
  EXPECT_EQ(p.vm["set"].as<std::string>(), "127.0.0.1");
  EXPECT_EQ(p.vm["name"].as<std::wstring>(), L"Velmor");
  EXPECT_EQ(p.vm["user"].as<std::string>(), "");
}

TEST(server_options, installer_step_takes_only_its_own_options) {
  std::ostringstream out;
  EXPECT_FALSE(server::build_service_options({}, L"/opt/velmor/server", out));
  EXPECT_THROW(server::build_service_options({L"-i", L"--level", L"2"}, L"/opt/velmor/server", out),
               server::po::unknown_option);
  EXPECT_TRUE(server::build_service_options({L"-i", L"--name", L"VelmorTest"}, L"/opt/velmor/server", out));
  EXPECT_TRUE(tessel::windows::service::exists(L"VelmorTest"));
  EXPECT_EQ(tessel::windows::service::get_service(L"VelmorTest").get_path(), L"\"/opt/velmor/server\"");
  EXPECT_TRUE(server::build_service_options({L"-u", L"--name", L"VelmorTest"}, L"/opt/velmor/server", out));
  EXPECT_FALSE(tessel::windows::service::exists(L"VelmorTest"));
}

}  // namespace
