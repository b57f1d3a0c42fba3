#include <gtest/gtest.h>

#include "platform/process/command_line.hpp"

using platform::process::make_command_line;
using platform::process::quote_argument;
using platform::process::split_command_line;

TEST(command_line, splits_by_the_windows_rules) {
  struct {
    const wchar_t* line;
    std::vector<std::wstring> args;
  } cases[] = {
      {L"", {}},
      {L"   ", {}},
      {L"prog", {L"prog"}},
      {L"  prog  a   b ", {L"prog", L"a", L"b"}},
      {L"\"C:\\Program Files\\x.exe\" -y", {L"C:\\Program Files\\x.exe", L"-y"}},
      {L"p \"a b\" c", {L"p", L"a b", L"c"}},
      {L"p a\\\\b", {L"p", L"a\\\\b"}},
      {L"p a\\\"b", {L"p", L"a\"b"}},
      {L"p a\\\\\"b c\"", {L"p", L"a\\b c"}},
      {L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},
      {L"p \"a\"\"b\"", {L"p", L"a\"b"}},
      {L"p \"\"", {L"p", L""}},
      {L"p ab\"c d\"e", {L"p", L"abc de"}},
      {L"p\ta\tb", {L"p", L"a", L"b"}},
      // The program takes no escapes: a backslash before a quote stays.
      {L"\"C:\\dir\\\\\" x", {L"C:\\dir\\\\", L"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.args) << std::wstring(c.line);
}

TEST(command_line, quoted_arguments_split_back_unchanged) {
  const std::vector<std::wstring> args = {L"plain",   L"with space", L"",          L"quote\"inside", L"trail\\",
                                          L"trail\\\\ sp", L"\\\"", L"a;b&c|d", L"$(rm -rf x)", L"tab\there"};
  for (const auto& a : args) {
    auto split = split_command_line(L"prog " + quote_argument(a));
    ASSERT_EQ(split.size(), 2u) << a;
    EXPECT_EQ(split[1], a);
  }
  auto line = make_command_line(L"/opt/my tools/run", args);
  auto split = split_command_line(line);
  ASSERT_EQ(split.size(), args.size() + 1);
  EXPECT_EQ(split[0], L"/opt/my tools/run");
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(split[i + 1], args[i]);
  EXPECT_EQ(quote_argument(L"simple"), L"simple");
}
