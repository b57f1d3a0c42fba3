// Throwaway TLS key pairs for tests, made at test time (nothing is ever kept
// in the tree). A pair is an EC P-256 or RSA 3072 key with an X.509
// certificate, self-signed or issued by another pair, written as PEM.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velmor_test {

enum class key_kind { ec_p256, rsa_3072 };

struct key_pair_options {
  std::string common_name = "velmor-test";
  // Subject-alternative names in order, each "DNS:name" or "IP:address".
  std::vector<std::string> alt_names;
  key_kind kind = key_kind::ec_p256;
  int valid_days = 2;
};

class tls_key_pair {
 public:
  // Self-signed when issuer is null.
  explicit tls_key_pair(const key_pair_options& options = {}, const tls_key_pair* issuer = nullptr);
  ~tls_key_pair();
  tls_key_pair(const tls_key_pair&) = delete;
  tls_key_pair& operator=(const tls_key_pair&) = delete;

  std::string certificate_pem() const;
  std::string private_key_pem() const;

  // Writes <folder>/<certificate> and <folder>/<key> (the key readable by
  // its owner only); the folder is created when missing.
  void write(const std::filesystem::path& folder, const std::string& certificate = "server.crt",
             const std::string& key = "server.key") const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace velmor_test
