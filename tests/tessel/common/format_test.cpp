#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/code_page.hpp"
#include "tessel/common/format.hpp"

using tessel::format;
using tessel::wformat;

TEST(format, windows_conventions) {
  std::uint64_t big = 18446744073709551615ull;
  std::int64_t neg = -5;
  std::uint32_t dw = 0xDEADBEEF;
  std::wstring wide = L"wide";
  std::string narrow = "narrow";
  struct row {
    std::wstring got, want;
  } rows[] = {
      {wformat(L"%s", wide), L"wide"},
      {wformat(L"%s", L"literal"), L"literal"},
      {wformat(L"%S", narrow), L"narrow"},
      {wformat(L"%hs|%ls|%ws", "h", L"l", L"w"), L"h|l|w"},
      {wformat(L"%I64u", big), L"18446744073709551615"},
      {wformat(L"%I64d", neg), L"-5"},
      {wformat(L"%llu", big), L"18446744073709551615"},
      {wformat(L"%Iu", std::size_t{42}), L"42"},
      {wformat(L"%08X", dw), L"DEADBEEF"},
      {wformat(L"0x%08X", 5u), L"0x00000005"},
      {wformat(L"%x", 255), L"ff"},
      {wformat(L"%#x", 255), L"0xff"},
      {wformat(L"%lu", dw), L"3735928559"},
      {wformat(L"%d", -1), L"-1"},
      {wformat(L"%u", -1), L"4294967295"},
      {wformat(L"%hu", 70000), L"4464"},
      {wformat(L"%4d|%-4d|%04d", 7, 7, 7), L"   7|7   |0007"},
      {wformat(L"%*d", 5, 42), L"   42"},
      {wformat(L"%.2f", 3.14159), L"3.14"},
      {wformat(L"%c%C", L'x', 'y'), L"xy"},
      {wformat(L"%5s|%-5s|%.2s", L"ab", L"ab", L"abcdef"), L"   ab|ab   |ab"},
      {wformat(L"100%%"), L"100%"},
      {wformat(L"%s", static_cast<const wchar_t*>(nullptr)), L"(null)"},
      {wformat(L"%d %s", true, L"x"), L"1 x"},
      {wformat(L"%p", reinterpret_cast<void*>(0x12FF7C)), L"000000000012FF7C"},
      {wformat(L"%s", std::wstring(L"\u00e9\u4e2d")), L"\u00e9\u4e2d"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
}

TEST(format, narrow_conventions_swap_s_and_S) {
  EXPECT_EQ(format("%s-%S", std::string("n"), std::wstring(L"w")), "n-w");
  EXPECT_EQ(format("%d:%02d", 5, 3), "5:03");
}

TEST(format, output_grows_past_any_fixed_buffer) {
  std::wstring big(10000, L'a');
  std::wstring out = wformat(L"[%s]", big);
  ASSERT_EQ(out.size(), 10002u);
  EXPECT_EQ(out.front(), L'[');
  EXPECT_EQ(out.back(), L']');
  EXPECT_EQ(wformat(L"%5000d", 1).size(), 5000u);
}

TEST(format, narrow_argument_of_S_is_read_in_the_ansi_code_page) {
  // 0xE9 is e-acute in code page 1252.
  platform::set_ansi_code_page(1252);
  EXPECT_EQ(wformat(L"%S", std::string("\xE9")), L"\u00e9");
}

TEST(format, runtime_format_never_reads_past_its_arguments) {
  // A format that came through a variable cannot be checked at compile time:
  // missing or mismatched arguments print a marker instead.
  auto one = tessel::make_format_args(7);
  EXPECT_EQ(tessel::wformat_v(L"%d %d", one), L"7 %!d");
  auto text = tessel::make_format_args(std::wstring(L"x"));
  EXPECT_EQ(tessel::wformat_v(L"%d", text), L"%!d");
  std::wstring target = L"kept";
  EXPECT_EQ(tessel::wformat_to(target, nullptr, one), L"kept");
}

TEST(format, fixed_buffer) {
  wchar_t buf[128];
  EXPECT_EQ(tessel::wformat_fixed(buf, L"\\StringFileInfo\\%04x%04x\\%s", 0x409u, 0x4b0u, L"FileVersion"), 36);
  EXPECT_EQ(std::wstring(buf), L"\\StringFileInfo\\040904b0\\FileVersion");
  EXPECT_EQ(tessel::wformat_fixed(buf, L"%s", std::wstring(200, L'x')), -1);
  EXPECT_EQ(std::wstring(buf).size(), 127u);
}

// The result ends at its first zero character, wherever the zero came from;
// an empty view is empty text, only a null pointer prints "(null)".
TEST(format, text_ends_at_first_zero_and_empty_views_print_nothing) {
  wchar_t path[16] = L"C:\\x";
  std::wstring with_zeros(L"ab\0cd", 5);
  std::string narrow_zeros("ab\0cd", 5);
  struct row {
    std::wstring got, want;
  } rows[] = {
      {wformat(L"[%c]", L'\0'), L"["},
      {wformat(L"[%s] after", with_zeros), L"[ab"},
      {wformat(L"<%s>", std::wstring(path, 16)), L"<C:\\x"},
      {wformat(L"<%s>", path), L"<C:\\x>"},
      {wformat(L"<%s>", std::wstring_view()), L"<>"},
      {wformat(L"<%S>", std::string_view()), L"<>"},
      {wformat(L"<%s>", std::wstring_view(L"")), L"<>"},
      {wformat(L"<%s>", static_cast<const wchar_t*>(nullptr)), L"<(null)>"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
  EXPECT_EQ(format("[%s]", narrow_zeros), "[ab");
  EXPECT_EQ(format("<%s>", std::string_view()), "<>");
  wchar_t fixed[128];
  EXPECT_EQ(tessel::wformat_fixed(fixed, L"%s!", with_zeros), 2);
  EXPECT_EQ(std::wstring(fixed), L"ab");
}
