#include "tessel/common/digest.hpp"
#include "platform/hex.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace tessel {

namespace {

EVP_MD_CTX* new_context(const EVP_MD* md) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    throw std::bad_alloc();
  }
  return ctx;
}

}  // namespace

struct md5::state {
  EVP_MD_CTX* ctx = new_context(EVP_md5());
  bool finalized = false;
  std::string digest;
  ~state() { EVP_MD_CTX_free(ctx); }
};

md5::md5() : s_(std::make_unique<state>()) {}
md5::~md5() = default;

void md5::update(const void* data, std::uint32_t count) {
  if (s_->finalized || count == 0) return;
  EVP_DigestUpdate(s_->ctx, data, count);
}

void md5::finalize() {
  if (s_->finalized) return;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(s_->ctx, out, &n);
  s_->digest.assign(reinterpret_cast<const char*>(out), n);
  s_->finalized = true;
}

std::string md5::hex_digest() const { return s_->finalized ? platform::hex_string(s_->digest) : std::string(); }
std::string md5::digest() const { return s_->finalized ? s_->digest : std::string(); }

std::string md5_hex(std::string data) {
  md5 m;
  // update takes at most 4 GiB - 1 bytes a call.
  for (std::size_t at = 0; at < data.size(); at += 0x80000000u)
    m.update(data.data() + at, static_cast<std::uint32_t>(std::min<std::size_t>(data.size() - at, 0x80000000u)));
  m.finalize();
  return m.hex_digest();
}

struct sha1::state {
  EVP_MD_CTX* ctx = new_context(EVP_sha1());
  ~state() { EVP_MD_CTX_free(ctx); }
};

sha1::sha1() : s_(std::make_unique<state>()) {}
sha1::~sha1() = default;

void sha1::update(const std::string& data) { update(data.data(), data.size()); }
void sha1::update(const void* data, std::size_t count) {
  if (count) EVP_DigestUpdate(s_->ctx, data, count);
}

std::string sha1::digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(s_->ctx, out, &n);
  EVP_DigestInit_ex(s_->ctx, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string hmac_sha1(std::string message, std::string key) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  static const unsigned char empty = 0;
  if (key.size() > 64) {  // RFC 2104: a key longer than the block is replaced by its digest
    sha1 h;
    h.update(key);
    key = h.digest();
  }
  if (!HMAC(EVP_sha1(), key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data()),
            static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()), message.size(), out,
            &n))
    throw std::runtime_error("HMAC-SHA1 failed");
  return std::string(reinterpret_cast<const char*>(out), n);
}

}  // namespace tessel
