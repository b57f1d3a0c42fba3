// Every text form of a journals status reads back to the same record.
#include <gtest/gtest.h>

#include "client/records/journal_text.hpp"

namespace client::replication {
namespace {

cloud::quill::journals_status sample() {
  cloud::quill::journals_status j;
  cloud::quill::change_block_tracking_journal t;
  t.id = 3;
  t.first_key = 10;
  t.latest_key = 99;
  j.journals[3] = t;
  cloud::quill::data_checksum c;
  c.start = 4096;
  c.length = 8192;
  c.checksum = "00112233445566778899aabbccddeeff";
  j.__set_checksums({{"base", {c}}});
  return j;
}

TEST(journal_text, every_form_reads_back) {
  const auto j = sample();
  const std::string json = journals_status_to_json(j);
  const std::string packed = pack_journals_status(j);
  const std::string b64 = journals_status_to_base64(j);
  EXPECT_EQ(packed.compare(0, 4, "PK\x03\x04"), 0);
  EXPECT_EQ(b64.size() % 4, 0u);
  std::string unpadded = b64;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  struct row {
    const char* what;
    std::string text;
    bool zipped;
  };
  for (const row& r : {row{"json", json, false}, row{"zip", packed, true}, row{"base64 of zip", b64, true},
                       row{"unpadded base64 of zip", unpadded, true}, row{"base64 of json", base64_encode(json), false}}) {
    bool zipped = false;
    EXPECT_EQ(journals_status_from_text(r.text, zipped), j) << r.what;
    EXPECT_EQ(zipped, r.zipped) << r.what;
  }
  EXPECT_EQ(journals_status_from_text(""), cloud::quill::journals_status());
  EXPECT_THROW(journals_status_from_text("not*base64"), std::invalid_argument);
  EXPECT_ANY_THROW(journals_status_from_text("{broken"));
}

TEST(journal_text, base64_against_known_values) {
  for (auto [plain, coded] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}}) {
    EXPECT_EQ(base64_encode(plain), coded);
    EXPECT_EQ(base64_decode(coded), plain);
  }
}

}  // namespace
}  // namespace client::replication
