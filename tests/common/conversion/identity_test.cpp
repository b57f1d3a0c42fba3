// Identity values: the lengths the base-32 form gives, round trips through
// both keys, and the refusal of an empty second key.
#include <gtest/gtest.h>

#include "common/conversion/identity.hpp"

using namespace convert;

namespace {

TEST(identity, lengths_and_round_trips) {
  const std::string key = "a1b2c3d4-0000-4000-8000-replica00001";
  struct row {
    std::size_t text_bytes;
    std::size_t characters;
    std::size_t decoded_bytes;
  };
  for (const row& r : {row{10, 32, 20}, row{20, 32, 20}, row{21, 34, 21}, row{36, 58, 36}}) {
    std::string text;
    for (std::size_t i = 0; i < r.text_bytes; ++i) text += static_cast<char>('A' + i % 26);
    std::string value = encode_new_client(text, key);
    EXPECT_EQ(value.size(), r.characters) << r.text_bytes;
    for (char c : value) EXPECT_NE(std::string(identity_alphabet).find(c), std::string::npos);
    std::string back = unscramble_identity(value, key);
    ASSERT_EQ(back.size(), r.decoded_bytes);
    EXPECT_EQ(back.substr(0, text.size()), text);
    EXPECT_EQ(back.substr(text.size()), std::string(r.decoded_bytes - text.size(), '\0'));
    // Another second key reads other bytes of the same length, no error.
    std::string other = unscramble_identity(value, "another");
    EXPECT_EQ(other.size(), r.decoded_bytes);
    EXPECT_NE(other, back);
  }
  // 57 and 59 characters read as 35 and 36 bytes.
  EXPECT_EQ(unscramble_identity(std::string(57, identity_alphabet[3]), key).size(), 35u);
  EXPECT_EQ(unscramble_identity(std::string(59, identity_alphabet[3]), key).size(), 36u);
  EXPECT_EQ(unscramble_identity("", key), "");
  EXPECT_EQ(unscramble_identity(std::string(1, identity_alphabet[0]), key), "");
  // Characters outside the alphabet count as 0, without an error.
  EXPECT_EQ(unscramble_identity(std::string(58, '#'), key).size(), 36u);
}

TEST(identity, scrambling_is_two_repeating_xors) {
  // A one-byte second key XORs every byte with it; a key longer than the
  // text is used up to the text's length.
  tessel::bytes zero(60, 0);
  identity_scrambler::scramble(zero, "x");
  for (std::size_t i = 0; i < zero.size(); ++i)
    EXPECT_EQ(zero[i], static_cast<unsigned char>('x' ^ identity_key[i % 51])) << i;
  tessel::bytes a(5, 0), b(5, 0);
  identity_scrambler::xor_with(a, "abcde");
  identity_scrambler::xor_with(b, "abcdeFGHIJ");
  EXPECT_EQ(a, b);
  identity_scrambler::unscramble(zero, "x");
  EXPECT_EQ(zero, tessel::bytes(60, 0));
}

TEST(identity, an_empty_second_key_makes_and_reads_nothing) {
  EXPECT_EQ(encode_new_client("0123456789abcdef0123456789abcdef0123", ""), "");
  std::string value = encode_new_client("0123456789abcdef0123456789abcdef0123", "k");
  EXPECT_EQ(unscramble_identity(value, ""), "");
}

}  // namespace
