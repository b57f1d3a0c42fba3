/*
 * Checks how bmr's command line becomes an option map, printed text and the process-wide trace
 * level. Each case goes through parse, which expects true even for bad arguments, so errors show
 * only in the map and the text. The level's cap is a registry value that outlasts a parse, so the
 * test that sets it removes it again, and tests that change the trace level restore it.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "bmr/program/options.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/registry.hpp"

namespace {

namespace po = boost::program_options;

struct parsed {
  po::variables_map vm;
  std::string out;
};

parsed parse(const std::vector<std::wstring>& args) {
  parsed p;
  std::ostringstream out;
  EXPECT_TRUE(bmr::parse_options(args, "bmr", p.vm, out));
  p.out = out.str();
  return p;
}

// The ASSERT leaves only this function: if the key can't be opened, the caller still goes on to
// parse.
void set_cap(const std::function<void(tessel::windows::reg_value&)>& set) {
  tessel::windows::registry key(tessel::windows::registry::create);
  ASSERT_TRUE(key.open(L"Software\\Orvane"));
  set(key[L"MaxDebugLevel"]);
}

bool usage_printed(const parsed& p) { return p.out.find("Allowed options") != std::string::npos; }

TEST(bmr_options, levels_against_the_cap) {
  const int level_before = tessel::trace_log_get_level();
  struct row {
    std::vector<std::wstring> args;
    std::function<void(tessel::windows::reg_value&)> cap;  // null: no value
    bool usage;
  };
  // A cap counts only as a DWORD: were the string "9" taken, level 6 would pass. That row also
  // puts the cap used without a valid value below 6.
  const std::vector<row> rows = {
      {{}, nullptr, false},
      {{L"-l", L"7"}, nullptr, true},
      {{L"-l", L"7"}, [](auto& v) { v = platform::DWORD(6); }, true},
      {{L"-l", L"7"}, [](auto& v) { v = platform::DWORD(8); }, false},
      {{L"-l", L"6"}, [](auto& v) { v = platform::DWORD(3); }, true},
      {{L"-l", L"6"}, [](auto& v) { v = std::wstring(L"9"); }, true},
      {{L"--level=-1"}, nullptr, true},
      {{L"-h"}, nullptr, true},
  };
  for (const auto& r : rows) {
    // Rows without a cap remove the value, or the previous row's cap would decide them.
    set_cap([&](auto& v) {
      if (r.cap) r.cap(v);
      else v.remove();
    });
    auto p = parse(r.args);
    EXPECT_EQ(usage_printed(p), r.usage) << (r.args.empty() ? "" : std::string(r.args.back().begin(), r.args.back().end()))
                                         << "\n" << p.out;
  }
  set_cap([](auto& v) { v.remove(); });
  auto none = parse({});
  EXPECT_EQ(none.vm["level"].as<int>(), 2);
  // The one entry is level, present through its default.
  EXPECT_EQ(none.vm.size(), 1u);
  tessel::trace_log_set_level(level_before);
}

TEST(bmr_options, a_valid_level_becomes_the_trace_level) {
  const int before = tessel::trace_log_get_level();
  parse({L"-l", L"4"});
  EXPECT_EQ(tessel::trace_log_get_level(), 4);
  // The 4 checked next is left from the parse above.
  parse({L"-l", L"9"});
  EXPECT_EQ(tessel::trace_log_get_level(), 4) << "a level past the cap is not taken";
  tessel::trace_log_set_level(before);
}

TEST(bmr_options, errors_keep_what_came_before_them) {
  auto both = parse({L"-p", L"-c"});
  EXPECT_TRUE(both.vm.count("prepare") && both.vm.count("clean"));
  EXPECT_FALSE(usage_printed(both));

  auto before = parse({L"-p", L"-l", L"x"});
  EXPECT_TRUE(before.vm.count("prepare"));
  EXPECT_TRUE(usage_printed(before));
  EXPECT_EQ(before.vm.count("level"), 0u) << "no default after the error";

  // The reverse order: -c stands after the error and is lost.
  auto after = parse({L"-l", L"x", L"-c"});
  EXPECT_FALSE(after.vm.count("clean"));

  // Both spellings name one option, so the second is a repeat: an error that keeps the first.
  auto twice = parse({L"--prepare", L"-p"});
  EXPECT_TRUE(twice.vm.count("prepare"));
  EXPECT_NE(twice.out.find(" from option: "), std::string::npos) << twice.out;
  EXPECT_TRUE(usage_printed(twice)) << twice.out;
  EXPECT_EQ(twice.vm.count("level"), 0u) << "no default after the error";

  auto unknown = parse({L"--wipe"});
  EXPECT_TRUE(usage_printed(unknown));
  EXPECT_NE(unknown.out.find("wipe"), std::string::npos);
  // Searching backwards from position 0 matches only at the very start.
  EXPECT_EQ(unknown.out.rfind("bmr\n", 0), 0u) << "the usage starts with the command line";
}

}  // namespace
