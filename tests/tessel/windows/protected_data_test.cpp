#include "tessel/windows/protected_data.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "platform/dpapi/dpapi.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "tessel/common/strings.hpp"
#include "test_support.hpp"

namespace {

using namespace tessel;
using tessel::windows::protected_data;

class ProtectedData : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_machine_root(root_.path() / "machine");
    platform::set_dpapi_user_key_folder(root_.path() / "user");
  }
  void TearDown() override {
    platform::set_machine_root({});
    platform::set_dpapi_user_key_folder({});
  }
  velmor_test::temp_dir root_{"protected"};
};

TEST_F(ProtectedData, TextRoundTripsAndIsNeverHeldInTheClear) {
  const std::wstring secret = L"P@ssw0rd \u00e9\u4e2d";
  protected_data p(secret);
  EXPECT_EQ(static_cast<std::wstring>(p), secret);
  auto units = platform::wide_to_utf16le(secret);
  EXPECT_EQ(std::search(p.data.begin(), p.data.end(), units.begin(), units.end()), p.data.end());

  protected_data copy = p;
  EXPECT_EQ(static_cast<std::wstring>(copy), secret);
  p = std::wstring();  // the empty text keeps the password
  EXPECT_EQ(static_cast<std::wstring>(p), secret);

  protected_data narrow(std::string("user name"));
  EXPECT_EQ(static_cast<std::string>(narrow), "user name");
  EXPECT_TRUE(protected_data().empty());
  EXPECT_EQ(static_cast<std::wstring>(protected_data()), L"");
}

TEST_F(ProtectedData, ProtectAndUnprotectBytes) {
  bytes plain = {'k', 'e', 'y', 0, 1, 2};
  for (bool machine : {false, true}) {
    bytes blob = protected_data::protect(plain, machine, L"host information");
    ASSERT_FALSE(blob.empty());
    std::wstring description = L"before";
    EXPECT_EQ(protected_data::unprotect(blob, machine, description), plain);
    EXPECT_EQ(description, L"host information");

    blob[blob.size() / 2] ^= 0x40;
    description = L"before";
    EXPECT_TRUE(protected_data::unprotect(blob, machine, description).empty());
    EXPECT_EQ(description, L"before");
  }
  std::wstring description = L"kept";
  EXPECT_TRUE(protected_data::unprotect(bytes{'n', 'o', 'p', 'e'}, true, description).empty());
  EXPECT_EQ(description, L"kept");
}

TEST_F(ProtectedData, StorableTextForm) {
  std::string stored = windows::protect_text("s3cret");
  EXPECT_TRUE(std::regex_match(stored, std::regex("[0-9a-f]{2}(,[0-9a-f]{2})*"))) << stored;
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  EXPECT_EQ(windows::unprotect_text(stored), "s3cret");
  std::string upper = stored;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_EQ(windows::unprotect_text(upper), "s3cret");
  EXPECT_EQ(windows::protect_text(""), "");
  EXPECT_EQ(windows::unprotect_text(""), "");
  std::string tampered = stored;
  tampered[tampered.size() - 1] = tampered.back() == '0' ? '1' : '0';
  EXPECT_EQ(windows::unprotect_text(tampered), "");
  EXPECT_EQ(windows::unprotect_string(windows::protect_string("utf-8 \xc3\xa9")), "utf-8 \xc3\xa9");
}

// A secret that cannot be protected is reported, not stored as nothing.
TEST_F(ProtectedData, ProtectionFailureIsReported) {
  protected_data p(L"first");
  ASSERT_EQ(::chmod(platform::dpapi_key_path(false).c_str(), 0644), 0);  // the key is no longer trusted
  EXPECT_THROW(p = std::wstring(L"second"), windows::protected_data_exception);
  windows::protect_text("x");  // machine scope still works
  ASSERT_EQ(::chmod(platform::dpapi_key_path(true).c_str(), 0666), 0);
  EXPECT_THROW(windows::protect_text("job password"), windows::protected_data_exception);
  EXPECT_TRUE(protected_data::protect(bytes{1}, true, L"").empty());
  ASSERT_EQ(::chmod(platform::dpapi_key_path(false).c_str(), 0600), 0);
  EXPECT_EQ(static_cast<std::wstring>(p), L"first");  // what was stored before is kept
}

}  // namespace
