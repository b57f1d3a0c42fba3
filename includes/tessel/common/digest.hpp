// MD5 (RFC 1321), SHA-1 (FIPS 180) and HMAC-SHA1 (RFC 2104) through
// OpenSSL's EVP interface.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace tessel {

// Incremental MD5: update, finalize once, then read the digest.
class md5 {
 public:
  md5();
  ~md5();
  md5(const md5&) = delete;
  md5& operator=(const md5&) = delete;

  // Feeds count bytes; ignored once the digest is finalised.
  void update(const void* data, std::uint32_t count);
  // Completes the digest; later calls do nothing.
  void finalize();
  // Same as finalize.
  void final() { finalize(); }
  // 32 lower-case hexadecimal digits; empty until finalised.
  std::string hex_digest() const;
  // The 16 raw bytes; empty until finalised.
  std::string digest() const;

 private:
  struct state;
  std::unique_ptr<state> s_;
};
using md5_context = md5;

// The MD5 of the bytes as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string data);

// SHA-1 whose digest puts the context back into its initial state, so that
// one context serves several digests in turn.
class sha1 {
 public:
  sha1();
  ~sha1();
  sha1(const sha1&) = delete;
  sha1& operator=(const sha1&) = delete;

  void update(const std::string& data);
  void update(const void* data, std::size_t count);
  // The 20 raw bytes of the digest of everything fed since the last one.
  std::string digest();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

// HMAC-SHA1 of the message under the key: 20 raw bytes.
std::string hmac_sha1(std::string message, std::string key);

}  // namespace tessel
