/*
 * Exercises data protection through blobs sealed and reopened under a per-user or a machine key,
 * with both keys held as files below a temporary folder. A fixture points the two key locations
 * there before each test, and its helpers turn a call into a blob, or a blob into text or a
 * refusal marker. The tests build on key files appearing only when something is first protected,
 * so several move a key or change its mode between calls.
 */
#include "platform/dpapi/dpapi.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/process_env.hpp"
#include "test_support.hpp"

namespace {

using namespace platform;

class Dpapi : public ::testing::Test {
 protected:
  void SetUp() override {
    set_machine_root(root_.path() / "machine");
    set_dpapi_user_key_folder(root_.path() / "user" / "dpapi");
  }
  void TearDown() override {
    // These settings are made through free functions and would outlive the fixture, so they are
    // cleared before root_ is destroyed.
    set_machine_root({});
    set_dpapi_user_key_folder({});
  }

  static std::vector<std::uint8_t> protect(const std::string& plain, const std::wstring& description, DWORD flags) {
    std::vector<std::uint8_t> blob;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value; after a failure the blob is still returned.
    EXPECT_TRUE(CryptProtectData(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(), description, flags,
                                 blob))
        << GetLastError();
    return blob;
  }
  // The plain text, or "<refused>".
  static std::string unprotect(const std::vector<std::uint8_t>& blob, std::wstring* description = nullptr) {
    std::vector<std::uint8_t> plain;
    if (!CryptUnprotectData(blob.data(), blob.size(), description, 0, plain)) {
      // Every refusal must carry this one error, whether the blob is damaged, the key is missing
      // or the key file is too open.
      EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
      return "<refused>";
    }
    return std::string(plain.begin(), plain.end());
  }

  velmor_test::temp_dir root_{"dpapi"};
};

TEST_F(Dpapi, RoundTripInBothScopesWithDescription) {
  for (DWORD flags : {DWORD{0}, CRYPTPROTECT_LOCAL_MACHINE}) {
    auto blob = protect("correct horse battery staple", L"job credential \u00e9", flags);
    // The preset text proves the call writes the description; the later empty one must likewise
    // overwrite what the first call left.
    std::wstring description = L"unchanged";
    EXPECT_EQ(unprotect(blob, &description), "correct horse battery staple");
    EXPECT_EQ(description, L"job credential \u00e9");
    EXPECT_EQ(unprotect(protect("", L"", flags), &description), "");
    EXPECT_EQ(description, L"");
  }
}

TEST_F(Dpapi, PlainTextNeverAppearsInTheBlob) {
  const std::string secret = "SuperSecretPassword-1234567890";
  auto a = protect(secret, L"", CRYPTPROTECT_LOCAL_MACHINE);
  auto b = protect(secret, L"", CRYPTPROTECT_LOCAL_MACHINE);
  EXPECT_EQ(std::search(a.begin(), a.end(), secret.begin(), secret.end()), a.end());
  // The first eight characters alone, "SuperSec", catch a partial leak that the whole-string
  // search would miss.
  EXPECT_EQ(std::search(a.begin(), a.end(), secret.begin(), secret.begin() + 8), a.end());
  EXPECT_NE(a, b);  // a fresh nonce every time
}

TEST_F(Dpapi, AnyAlteredByteOrLengthIsRefused) {
  auto blob = protect("tamper evident", L"desc", CRYPTPROTECT_LOCAL_MACHINE);
  for (std::size_t i = 0; i < blob.size(); ++i) {
    auto bad = blob;
    // Flipping one bit guarantees a changed value at each position, whatever the byte was.
    bad[i] ^= 0x01;
    EXPECT_EQ(unprotect(bad), "<refused>") << "byte " << i;
  }
  // Starts at length 0, so an empty blob is covered too.
  for (std::size_t n = 0; n < blob.size(); n += 3)
    EXPECT_EQ(unprotect(std::vector<std::uint8_t>(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(n))),
              "<refused>");
  auto longer = blob;
  longer.push_back(0);
  EXPECT_EQ(unprotect(longer), "<refused>");
  EXPECT_EQ(unprotect({'n', 'o', 't', ' ', 'a', ' ', 'b', 'l', 'o', 'b'}), "<refused>");
}

TEST_F(Dpapi, KeysAreRandomPrivateAndMadeOnFirstUse) {
  auto machine_key = dpapi_key_path(true);
  EXPECT_FALSE(std::filesystem::exists(machine_key));
  EXPECT_EQ(unprotect(std::vector<std::uint8_t>(64, 0)), "<refused>");
  EXPECT_FALSE(std::filesystem::exists(machine_key));  // unprotecting makes no key
  protect("x", L"", CRYPTPROTECT_LOCAL_MACHINE);
  protect("x", L"", 0);
  for (bool machine : {true, false}) {
    struct stat st;
    ASSERT_EQ(::stat(dpapi_key_path(machine).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(::stat(dpapi_key_path(machine).parent_path().c_str(), &st), 0);
    // Only group and other bits are tested; the owner's may vary.
    EXPECT_EQ(st.st_mode & 0077, 0u);
  }
  EXPECT_NE(velmor_test::read_file(dpapi_key_path(true)), velmor_test::read_file(dpapi_key_path(false)));
}

TEST_F(Dpapi, BlobOfAnotherKeyIsRefused) {
  auto blob = protect("made under the first key", L"", CRYPTPROTECT_LOCAL_MACHINE);
  auto key = dpapi_key_path(true);
  // Renamed, not deleted, so the same key can return below; a key cached in memory would wrongly
  // open the blob here.
  std::filesystem::rename(key, key.string() + ".first");
  EXPECT_EQ(unprotect(blob), "<refused>");  // no key at all
  protect("y", L"", CRYPTPROTECT_LOCAL_MACHINE);  // a new key
  EXPECT_EQ(unprotect(blob), "<refused>");
  // Replaces the second key, since rename overwrites an existing file.
  std::filesystem::rename(key.string() + ".first", key);
  EXPECT_EQ(unprotect(blob), "made under the first key");

  // A user blob relabelled as a machine blob fails: the scope is authenticated.
  auto user = protect("user secret", L"", 0);
  user[5] = 1;
  EXPECT_EQ(unprotect(user), "<refused>");
}

TEST_F(Dpapi, KeyFileOthersCanReadIsRefused) {
  auto blob = protect("guarded", L"", CRYPTPROTECT_LOCAL_MACHINE);
  // The owner can still read the file, so the refusal comes from its mode, not from a failed open.
  ASSERT_EQ(::chmod(dpapi_key_path(true).c_str(), 0644), 0);
  EXPECT_EQ(unprotect(blob), "<refused>");
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(CryptProtectData(reinterpret_cast<const std::uint8_t*>("a"), 1, L"", CRYPTPROTECT_LOCAL_MACHINE, out));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
