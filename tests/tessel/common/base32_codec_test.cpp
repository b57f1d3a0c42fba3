#include "tessel/common/base32_codec.hpp"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace tessel;

// The RFC 4648 alphabet, to compare the bit order with the published vectors.
std::string as_rfc4648(const std::vector<unsigned char>& values) {
  static const char rfc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  for (unsigned char v : values) out.push_back(rfc[v]);
  return out;
}

std::vector<unsigned char> encode(const std::string& input) {
  std::vector<unsigned char> out(base32_encoded_length(input.size()));
  EXPECT_TRUE(base32_encode(reinterpret_cast<const unsigned char*>(input.data()),
                            static_cast<std::ptrdiff_t>(input.size()), out.data()));
  return out;
}

TEST(Base32, BitOrderMatchesRfc4648WithoutPadding) {
  const std::pair<const char*, const char*> vectors[] = {
      {"f", "MY"},          {"fo", "MZXQ"},         {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},  {"fooba", "MZXW6YTB"},  {"foobar", "MZXW6YTBOI"},
  };
  for (auto [input, expected] : vectors) EXPECT_EQ(as_rfc4648(encode(input)), expected) << input;
}

TEST(Base32, LengthsAndRoundTrip) {
  // n bytes give ceil(8n/5) values; decoding gives the bytes back.
  const std::size_t expected_values[] = {0, 2, 4, 5, 7, 8, 10};
  for (std::size_t n = 1; n <= 6; ++n) EXPECT_EQ(base32_encoded_length(n), expected_values[n]);
  for (std::size_t n = 1; n <= 300; n += (n < 20 ? 1 : 37)) {
    bytes data(n);
    RAND_bytes(data.data(), static_cast<int>(n));
    std::string text = base32_encode_text(data);
    EXPECT_EQ(text.size(), base32_encoded_length(n));
    EXPECT_EQ(text.find_first_not_of(base32_alphabet), std::string::npos);
    EXPECT_EQ(base32_decode_text(text), data) << n;
  }
}

TEST(Base32, DecodesInPlaceAndPartialGroups) {
  // m trailing values give floor(5m/8) bytes.
  const std::size_t bytes_for[] = {0, 0, 1, 1, 2, 3, 3, 4, 5};
  for (std::size_t m = 1; m <= 8; ++m) EXPECT_EQ(base32_decoded_length(m), bytes_for[m]);
  unsigned char one = 7, out = 0xEE;
  EXPECT_TRUE(base32_decode(&one, 1, &out));  // one value: no byte
  EXPECT_EQ(out, 0xEE);

  std::vector<unsigned char> buffer = encode("in place decoding works");
  std::size_t values = buffer.size();
  ASSERT_TRUE(base32_decode(buffer.data(), static_cast<std::ptrdiff_t>(values), buffer.data()));
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + base32_decoded_length(values)), "in place decoding works");
}

TEST(Base32, RejectsBadArguments) {
  unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 31}, out[8];
  char chars[] = "K";
  EXPECT_FALSE(base32_encode(nullptr, 1, out));
  EXPECT_FALSE(base32_encode(data, 0, out));
  EXPECT_FALSE(base32_encode(data, -1, out));
  EXPECT_FALSE(base32_encode(data, 1, nullptr));
  EXPECT_FALSE(base32_decode(nullptr, 1, out));
  EXPECT_FALSE(base32_decode(data, 0, out));
  EXPECT_FALSE(base32_decode(data, 8, nullptr));
  data[3] = 32;
  EXPECT_FALSE(base32_decode(data, 8, out));
  EXPECT_FALSE(base32_from_chars(static_cast<char*>(nullptr), 1));
  EXPECT_FALSE(base32_from_chars(chars, 0));
}

TEST(Base32, CharactersOutsideTheAlphabetBecomeZero) {
  char text[] = {base32_alphabet[5], base32_alphabet[31], '!', 'k', base32_alphabet[0]};
  ASSERT_TRUE(base32_from_chars(text, 5));
  EXPECT_EQ(std::vector<int>(text, text + 5), (std::vector<int>{5, 31, 0, 0, 0}));
}

}  // namespace
