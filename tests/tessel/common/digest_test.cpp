#include "tessel/common/digest.hpp"
#include "platform/hex.hpp"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdio>
#include <string>

#include "test_support.hpp"

namespace {

std::string random_bytes(std::size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

// The digest that the openssl command prints for a file ("<hex> *<file>" with -r).
std::string openssl_dgst(const std::string& options, const std::string& file) {
  std::string command = "openssl dgst " + options + " -r '" + file + "' 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {};
  char line[512] = {};
  std::string out = std::fgets(line, sizeof line, p) ? line : "";
  ::pclose(p);
  return out.substr(0, out.find(' '));
}

TEST(Md5, Rfc1321Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (auto [input, digest] : vectors) EXPECT_EQ(tessel::md5_hex(input), digest) << input;
}

TEST(Md5, IncrementalContextFinalisesOnce) {
  tessel::md5_context m;
  EXPECT_EQ(m.hex_digest(), "");
  m.update("mess", 4);
  m.update("age digest", 10);
  m.final();
  EXPECT_EQ(m.hex_digest(), "f96b697d7cb7938d525a2f31aaf161d0");
  m.update("more", 4);  // ignored once finalised
  m.finalize();
  EXPECT_EQ(m.hex_digest(), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(Sha1, ContextResetsAfterEachDigest) {
  tessel::sha1 s;
  s.update("abc");
  EXPECT_EQ(platform::hex_string(s.digest()), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(platform::hex_string(s.digest()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");  // nothing fed since
  s.update("ab");
  s.update("c");
  EXPECT_EQ(platform::hex_string(s.digest()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(HmacSha1, Rfc2202Vectors) {
  struct {
    std::string key, data, digest;
  } vectors[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19",
       std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const auto& v : vectors) {
    std::string mac = tessel::hmac_sha1(v.data, v.key);
    EXPECT_EQ(mac.size(), 20u);
    EXPECT_EQ(platform::hex_string(mac), v.digest) << v.data;
  }
}

TEST(HmacSha1, KeyLongerThanTheBlockIsReplacedByItsDigest) {
  std::string message = "signed request";
  std::string key64 = random_bytes(64), key65 = random_bytes(65);
  tessel::sha1 s;
  s.update(key65);
  EXPECT_EQ(tessel::hmac_sha1(message, key65), tessel::hmac_sha1(message, s.digest()));
  s.update(key64);
  EXPECT_NE(tessel::hmac_sha1(message, key64), tessel::hmac_sha1(message, s.digest()));
}

TEST(Digests, EqualOpensslOnRandomData) {
  velmor_test::temp_dir dir("digest");
  for (std::size_t size : {1u, 55u, 56u, 64u, 1000u, 100000u}) {
    std::string data = random_bytes(size);
    std::string file = (dir / "data").string();
    velmor_test::write_file(file, data);
    std::string md5 = openssl_dgst("-md5", file);
    if (md5.empty()) GTEST_SKIP() << "the openssl command is not available";
    EXPECT_EQ(tessel::md5_hex(data), md5) << size;

    tessel::sha1 s;
    s.update(data);
    EXPECT_EQ(platform::hex_string(s.digest()), openssl_dgst("-sha1", file)) << size;

    std::string key = random_bytes(size % 100 + 1);
    EXPECT_EQ(platform::hex_string(tessel::hmac_sha1(data, key)),
              openssl_dgst("-sha1 -mac HMAC -macopt hexkey:" + platform::hex_string(key), file))
        << size;
  }
}

}  // namespace
