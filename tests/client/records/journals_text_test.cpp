// The journals texts as Python's Thrift library, zipfile and base64 write
// them read back equal; oversized archive entries and foreign characters
// are refused.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../../disk_images.hpp"
#include "client/records/journal_text.hpp"
#include "test_support.hpp"

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(journals_text, forms_written_by_python_read_back_equal) {
  velmor_test::temp_dir dir("journals");
  std::string source = VELMOR_SOURCE_DIR;
  std::string out;
  ASSERT_EQ(velmor_test::sh("thrift --gen py -out " + dir.path().string() + " " + source + "/idl/quill.thrift && " +
                                "/usr/bin/python3 " + source + "/tests/client/records/journals_peer.py " +
                                dir.path().string() + " " + dir.path().string(),
                            &out),
            0)
      << out;
  auto want = client::replication::deserialize_journals_status(slurp(dir.path() / "json"));
  ASSERT_EQ(want.journals.size(), 5u);
  EXPECT_EQ(want.journals.at(3 * 1000003).latest_key, 33);
  struct form {
    const char* file;
    bool zipped;
  };
  for (const form f : {form{"json", false}, {"zip", true}, {"b64", false}, {"b64_bare", false}, {"b64_zip", true}}) {
    bool zipped = std::string(f.file) == "json";  // the JSON form clears it; others only set it
    auto got = client::replication::journals_status_from_text(slurp(dir.path() / f.file), zipped);
    EXPECT_EQ(got, want) << f.file;
    EXPECT_EQ(zipped, f.zipped) << f.file;
  }
  EXPECT_THROW(client::replication::journals_status_from_text(slurp(dir.path() / "bomb")), std::length_error);
}

TEST(journals_text, empty_and_foreign_texts) {
  bool zipped = true;
  auto empty = client::replication::journals_status_from_text("", zipped);
  EXPECT_TRUE(empty.journals.empty());
  EXPECT_FALSE(empty.__isset.checksums);
  EXPECT_TRUE(zipped);
  EXPECT_THROW(client::replication::journals_status_from_text("e30=*"), std::invalid_argument);
  EXPECT_THROW(client::replication::journals_status_from_text("{not json"), std::exception);
  for (const auto& [text, plain] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"YQ==", "a"}, {"YQ", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"}, {"YWJjZA==", "abcd"}})
    EXPECT_EQ(client::replication::base64_decode(text), plain) << text;
}

}  // namespace

namespace {

TEST(journals_text, written_forms_read_back_here_and_by_python) {
  cloud::quill::journals_status status;
  for (int i = 1; i <= 4; ++i) {
    cloud::quill::change_block_tracking_journal j;
    j.id = i;
    j.latest_key = i * 100;
    status.journals[i * 77] = j;
  }
  for (const auto& text : {client::replication::journals_status_to_json(status), client::replication::pack_journals_status(status),
                           client::replication::journals_status_to_base64(status)})
    EXPECT_EQ(client::replication::journals_status_from_text(text), status);
  std::string b64 = client::replication::journals_status_to_base64(status);
  EXPECT_EQ(b64.size() % 4, 0u);
  // Python's zipfile opens the archive and finds the JSON text in ".txt".
  velmor_test::temp_dir dir("journals");
  std::ofstream(dir.path() / "b64", std::ios::binary) << b64;
  std::string out;
  ASSERT_EQ(velmor_test::sh("/usr/bin/python3 -c 'import base64,io,sys,zipfile; z=zipfile.ZipFile(io.BytesIO("
                            "base64.b64decode(open(sys.argv[1]).read()))); sys.stdout.write(z.read(\".txt\").decode())' " +
                                (dir.path() / "b64").string(),
                            &out),
            0)
      << out;
  EXPECT_EQ(out, client::replication::journals_status_to_json(status));
  // Every length of input round-trips through the coder.
  for (std::size_t n = 0; n < 10; ++n) {
    std::string bytes(n, '\xA5');
    EXPECT_EQ(client::replication::base64_decode(client::replication::base64_encode(bytes)), bytes) << n;
  }
  EXPECT_EQ(client::replication::base64_encode("ab"), "YWI=");
}

}  // namespace
