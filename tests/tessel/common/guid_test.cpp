#include "tessel/common/guid.hpp"
#include "platform/hex.hpp"

#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tessel::guid_;

std::vector<std::string> run_lines(const std::string& command) {
  std::vector<std::string> lines;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return lines;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    lines.push_back(s);
  }
  ::pclose(p);
  return lines;
}

std::wstring message_of(const guid_::exception& e) {
  auto* m = boost::get_error_info<tessel::throw_wmessage_>(e);
  return m ? *m : L"";
}

// The text, the Windows byte layout (Python's bytes_le) and the canonical
// text of each GUID text, as Python's uuid module sees them.
TEST(Guid, TextAndBytesEqualPythonUuid) {
  std::vector<std::string> texts = {"00112233-4455-6677-8899-aabbccddeeff", "F0E1D2C3-B4A5-9687-7869-5A4B3C2D1E0F"};
  for (int i = 0; i < 20; ++i) texts.push_back(guid_::create().to_string());
  std::string command = "python3 -c 'import sys, uuid\nfor a in sys.argv[1:]:\n u = uuid.UUID(a)\n print(u.bytes_le.hex(), str(u))' ";
  for (const auto& t : texts) command += t + " ";
  auto lines = run_lines(command + "2>/dev/null");
  if (lines.size() != texts.size()) GTEST_SKIP() << "python3 is not available";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    guid_ g;
    g = texts[i];
    std::istringstream s(lines[i]);
    std::string bytes_le, canonical;
    s >> bytes_le >> canonical;
    EXPECT_EQ(platform::hex_string(g.data(), 16), bytes_le) << texts[i];
    EXPECT_EQ(g.to_string(), canonical);
    EXPECT_EQ(g.to_wstring(), std::wstring(canonical.begin(), canonical.end()));
  }
}

TEST(Guid, FieldsAreLittleEndianInMemory) {
  guid_ g = tessel::guid_from_string(L"{00112233-4455-6677-8899-AABBCCDDEEFF}");
  EXPECT_EQ(g.data1(), 0x00112233u);
  EXPECT_EQ(g.data2(), 0x4455);
  EXPECT_EQ(g.data3(), 0x6677);
  EXPECT_EQ(platform::hex_string(g.data(), 16), "33221100554477668899aabbccddeeff");
  EXPECT_EQ(g.to_string(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(guid_().to_string(), "00000000-0000-0000-0000-000000000000");
}

TEST(Guid, BracedBareAndUpperCaseTextsAreEqual) {
  guid_ a, b, c;
  a = std::wstring(L"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}");
  b = std::string("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  c = std::string("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(b == c);
  EXPECT_FALSE(a == guid_());
}

TEST(Guid, ParseFailuresRaiseWithTheirMessages) {
  struct {
    std::wstring text;
    std::wstring message;
  } cases[] = {
      {L"", L"the parameter is short"},
      {L"6ba7b810-9dad-11d1-80b4-00c04fd430c", L"the parameter is short"},    // 35 characters
      {L"{6ba7b810-9dad-11d1-80b4-00c04fd430c8", L"the parameter is invalid"},  // no closing brace
      {L"6ba7b810-9dad-11d1-80b4-00c04fd430c8 ", L"UuidFromStringW Failed"},  // 37 characters
      {L"6ba7b810+9dad-11d1-80b4-00c04fd430c8", L"UuidFromStringW Failed"},
      {L"6ba7b81g-9dad-11d1-80b4-00c04fd430c8", L"UuidFromStringW Failed"},
      {L"{6ba7b810-9dad-11d1-80b4-00c04fd430c}", L"UuidFromStringW Failed"},  // braces around 35
      {L"6ba7b810-9dad-11d1-80b4-00c04fd430c\u00e9", L"UuidFromStringW Failed"},
  };
  for (const auto& c : cases) {
    guid_ g = tessel::guid_from_string(L"11111111-2222-3333-4444-555555555555");
    try {
      g = c.text;
      ADD_FAILURE() << "parsed: " << std::string(c.text.begin(), c.text.end());
    } catch (const guid_::exception& e) {
      EXPECT_EQ(message_of(e), c.message);
      auto* function = boost::get_error_info<tessel::throw_wfunction_>(e);
      ASSERT_TRUE(function);
      EXPECT_EQ(*function, L"tessel::guid_::operator =");
    }
    EXPECT_EQ(g.to_string(), "11111111-2222-3333-4444-555555555555");  // unchanged
  }
  guid_ g;
  try {
    g = std::string("zba7b810-9dad-11d1-80b4-00c04fd430c8");
    ADD_FAILURE();
  } catch (const guid_::exception& e) {
    EXPECT_EQ(message_of(e), L"UuidFromStringA Failed");
  }
}

TEST(Guid, CreateMakesDistinctVersion4Guids) {
  guid_ a = guid_::create(), b = guid_::create();
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.data3() >> 12, 4);
  EXPECT_EQ(a.data4()[0] & 0xC0, 0x80);
  guid_ c;
  c = a.to_string();
  EXPECT_TRUE(a == c);
}

}  // namespace
