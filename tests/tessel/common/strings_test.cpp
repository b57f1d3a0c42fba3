/*
 * Fixes the exact results of the text and byte helpers: code page conversion, hex text, trimming,
 * splitting, case and replacement. The tests share no state and compare plain values, several of
 * them row by row from a table. Many rows hold odd input on purpose, because what happens to empty
 * pieces, stray characters and unpaired quotes is part of what callers get.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/common/bytes.hpp"
#include "tessel/common/strings.hpp"

using namespace tessel;

TEST(strings, utf8_round_trip) {
  // Covers UTF-8 sequences of one to four bytes. The last character lies above U+FFFF and takes
  // two units where wchar_t has 16 bits.
  std::wstring text = L"caf\u00e9 \u4e2d\u6587 \U0001F600";
  std::string u = to_utf8(text);
  EXPECT_EQ(u, "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80");
  EXPECT_EQ(from_utf8(u), text);
  EXPECT_EQ(utf8_to_wstring(u), text);
  EXPECT_EQ(to_string(L""), "");
  EXPECT_EQ(multibyte_to_wide(bytes(), 65001), L"");
}

TEST(strings, code_pages_round_trip) {
  struct row {
    unsigned cp;
    std::wstring text;
  } rows[] = {
      {1252, L"Gr\u00fc\u00dfe \u20ac"},
      {936, L"\u4e2d\u6587\u6d4b\u8bd5"},
      {932, L"\u65e5\u672c\u8a9e\u30c6\u30b9\u30c8"},
  };
  for (const auto& r : rows) {
    bytes b = wide_to_multibyte(r.text, r.cp);
    EXPECT_FALSE(b.empty()) << r.cp;
    EXPECT_EQ(multibyte_to_wide(b, r.cp), r.text) << r.cp;
  }
  // Known encodings: the euro sign in 1252, a GBK pair in 936.
  EXPECT_EQ(wide_to_multibyte(L"\u20ac", 1252), bytes({0x80}));
  EXPECT_EQ(wide_to_multibyte(L"\u4e2d", 936), bytes({0xD6, 0xD0}));
  // A character the code page cannot hold becomes the default character.
  EXPECT_EQ(wide_to_multibyte(L"a\u4e2db", 1252), bytes({'a', '?', 'b'}));
  // Embedded zeros are converted like any other character.
  EXPECT_EQ(multibyte_to_wide(bytes({'a', 0, 'b'}), 1252), std::wstring(L"a\0b", 3));
}

// Long texts are converted in pieces: a double-byte character cut by a
// piece's end stays whole, and a bad byte is still one replacement.
TEST(strings, long_multibyte_texts_convert_across_pieces) {
  // Without the leading letter the two-byte characters start at even offsets, with it at odd ones.
  // Wherever a piece ends, one of the two texts has a character cut there.
  for (std::size_t lead : {std::size_t(0), std::size_t(1)}) {
    std::wstring text(lead, L'a');
    while (text.size() < 70000) text += L"\u65e5\u672c";
    bytes b = wide_to_multibyte(text, 932);
    ASSERT_EQ(b.size(), lead + 2 * (text.size() - lead)) << lead;
    EXPECT_EQ(multibyte_to_wide(b, 932), text) << lead;
  }
  std::wstring text(100000, L'x');
  bytes b = wide_to_multibyte(text, 932);
  // Offset 65535 is the last byte of the first 64 KiB and its partner the first byte after it. The
  // space is no valid trail byte, so it must survive as a character of its own.
  b[65535] = 0x81;  // a lead byte whose trail is not one
  b[65536] = 0x20;
  std::wstring expected = text;
  expected[65535] = L'\ufffd';
  expected[65536] = L' ';
  EXPECT_EQ(multibyte_to_wide(b, 932), expected);
}

// A character that is no hex digit counts as the digit 0, and a piece keeps only its low byte: 1ff
// gives FF, and 0a with a trailing space reads as 0a0 and gives A0. An empty piece gives a zero
// byte, but an empty text gives no bytes. With no delimiters named, the comma separates.
TEST(strings, hex_text) {
  struct row {
    std::wstring text, delims;
    bytes want;
  } rows[] = {
      {L"0a,ff", L"", {0x0A, 0xFF}},
      {L"0a,,ff", L"", {0x0A, 0x00, 0xFF}},
      {L"0a,", L"", {0x0A, 0x00}},
      {L"1ff", L"", {0xFF}},
      {L"zz", L"", {0x00}},
      {L"0a ", L"", {0xA0}},
      {L"0a;ff", L"", {0xFF}},
      {L"0A FF", L" ", {0x0A, 0xFF}},
      {L"", L",", {}},
  };
  for (const auto& r : rows) EXPECT_EQ(bytes(r.text, r.delims), r.want) << std::string(r.text.begin(), r.text.end());
  // Only the first character of the delimiter text appears between the bytes.
  EXPECT_EQ(to_hex(bytes({0x0A, 0xFF}), L", "), L"0a,ff");
  EXPECT_EQ(to_hex(bytes(), L","), L"");
  bytes random;
  // 37 is odd, so the products modulo 256 take every byte value exactly once.
  for (int i = 0; i < 256; ++i) random.push_back(static_cast<unsigned char>(i * 37));
  EXPECT_EQ(bytes(to_hex(random, L":"), L":"), random);
}

TEST(strings, bytes_members) {
  bytes b;
  EXPECT_EQ(b.data(), nullptr);
  char out[4];
  // Asking for more bytes than there are throws, while taking the first 4 of 6 is fine.
  EXPECT_THROW(b.copy_to(out, 4), std::out_of_range);
  b.assign("abcdef", 6);
  b.copy_to(out, 4);
  EXPECT_EQ(std::string(out, 4), "abcd");
  b.assign("x", 0);
  EXPECT_TRUE(b.empty());
}

// Outer blanks go first, then one pair of quotes if both ends have one. Blanks inside the quotes
// stay, and so does a single quote.
TEST(strings, trim) {
  EXPECT_EQ(trim(std::wstring(L"  \"abc\"  ")), L"abc");
  EXPECT_EQ(trim(std::wstring(L"\"abc")), L"\"abc");
  EXPECT_EQ(trim(std::wstring(L"\"")), L"\"");
  EXPECT_EQ(trim(std::wstring(L"\" a \"")), L" a ");
  EXPECT_EQ(trim(std::string("\t\"x\"\r\n")), "x");
  EXPECT_EQ(trim_right(std::wstring(L" \t\f\v\n\r")), L"");
  EXPECT_EQ(trim_left(std::string(" \t\f\v\n\r")), "");
  EXPECT_EQ(trim_left(std::wstring(L"  a b  ")), L"a b  ");
}

TEST(strings, split) {
  using v = std::vector<std::wstring>;
  // Pieces are trimmed, and empty ones are dropped unless the last argument is true. The third
  // argument limits the number of pieces, with 0 for no limit.
  EXPECT_EQ(split(std::wstring(L"a, b,,c"), L","), (v{L"a", L"b", L"c"}));
  EXPECT_EQ(split(std::wstring(L"a, b,,c"), L",", 0, true), (v{L"a", L"b", L"", L"c"}));
  EXPECT_EQ(split(std::wstring(L",,"), L",", 0, true), (v{L"", L"", L""}));
  EXPECT_EQ(split(std::wstring(L",,"), L","), v{});
  EXPECT_EQ(split(std::wstring(L"a,b,c"), L",", 2), (v{L"a", L"b,c"}));
  // Once the limit is reached the rest is kept as it stands, including the delimiter it begins
  // with.
  EXPECT_EQ(split(std::wstring(L"a,,b,c"), L",", 2), (v{L"a", L",b,c"}));
  EXPECT_EQ(split(std::wstring(L"a,b,c"), L",", 1), (v{L"a,b,c"}));
  EXPECT_EQ(split(std::wstring(L""), L",", 0, true), v{});
  EXPECT_EQ(split(std::wstring(L"a,b"), L""), (v{L"a,b"}));
  EXPECT_EQ(split(std::wstring(L"a ,  , b"), L",", 0, true), (v{L"a", L"", L"b"}));
  EXPECT_EQ(split_core(std::string("x y;z"), " ;"), (std::vector<std::string>{"x", "y", "z"}));
}

TEST(strings, case_and_replace) {
  std::wstring w = L"\u00c9cole ABC";
  EXPECT_EQ(to_lower(w), L"\u00e9cole abc");
  EXPECT_EQ(to_upper(w), L"\u00c9COLE ABC");
  std::string n = "MiXeD";
  EXPECT_EQ(to_lower(n), "mixed");
  std::string a = "aaa";
  // Inserted text is not searched again, otherwise replacing a by aa would never end.
  EXPECT_EQ(replace_all(a, "a", "aa"), "aaaaaa");
  std::wstring b = L"x.y.z";
  EXPECT_EQ(replace_all(b, L".", L"::"), L"x::y::z");
  std::wstring c = L"keep";
  // An empty search text matches nothing and leaves the string as it was.
  EXPECT_EQ(replace_all(c, L"", L"x"), L"keep");
}
