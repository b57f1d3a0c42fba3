// The journals texts as Python's Thrift library, zipfile and base64 write
// them read back equal; oversized archive entries and foreign characters
// are refused.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../../disk_images.hpp"
#include "client/analysis/journals_text.hpp"
#include "test_support.hpp"

namespace {

// Binary mode keeps the zip bytes unchanged. A missing or empty file gives an empty string, not an
// error.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The Python peer writes its files into the temporary folder with classes that thrift generates
// there first. The plain JSON form is read once as the reference, and then every listed form has
// to produce an equal status.
TEST(journals_text, forms_written_by_python_read_back_equal) {
  velmor_test::temp_dir dir("journals");
  std::string source = VELMOR_SOURCE_DIR;
  std::string out;
  ASSERT_EQ(velmor_test::sh("thrift --gen py -out " + dir.path().string() + " " + source + "/idl/quill.thrift && " +
                                "/usr/bin/python3 " + source + "/tests/client/analysis/journals_peer.py " +
                                dir.path().string() + " " + dir.path().string(),
                            &out),
            0)
      << out;
  auto want = client::deserialize_journals_status(slurp(dir.path() / "json"));
  // Checking the reference itself matters, because the loop below only compares the forms with it.
  // Five journals are expected, and the one under key 3 * 1000003 = 3000009 has latest key 33.
  ASSERT_EQ(want.journals.size(), 5u);
  EXPECT_EQ(want.journals.at(3 * 1000003).latest_key, 33);
  struct form {
    const char* file;
    bool zipped;
  };
  for (const form f : {form{"json", false}, {"zip", true}, {"b64", false}, {"b64_bare", false}, {"b64_zip", true}}) {
    bool zipped = std::string(f.file) == "json";  // the JSON form clears it; others only set it
    auto got = client::journals_status_from_text(slurp(dir.path() / f.file), zipped);
    EXPECT_EQ(got, want) << f.file;
    // The flag has to change for two kinds of form: json goes in true and comes out false, while
    // zip and b64_zip go in false and come out true.
    EXPECT_EQ(zipped, f.zipped) << f.file;
  }
  // The oversized entry has to end in a length_error, not in a status.
  EXPECT_THROW(client::journals_status_from_text(slurp(dir.path() / "bomb")), std::length_error);
}

TEST(journals_text, empty_and_foreign_texts) {
  // Starting from true shows that an empty text leaves the caller's flag as it was.
  bool zipped = true;
  auto empty = client::journals_status_from_text("", zipped);
  EXPECT_TRUE(empty.journals.empty());
  EXPECT_FALSE(empty.__isset.checksums);
  EXPECT_TRUE(zipped);
  EXPECT_THROW(client::journals_status_from_text("e30=*"), std::invalid_argument);
  EXPECT_THROW(client::journals_status_from_text("{not json"), std::exception);
  // Padding is optional: YQ== and YQ both give one byte, as two characters carry 12 bits, of which
  // 8 are used and 4 dropped.
  for (const auto& [text, plain] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"YQ==", "a"}, {"YQ", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"}, {"YWJjZA==", "abcd"}})
    EXPECT_EQ(client::base64_decode(text), plain) << text;
}

}  // namespace
