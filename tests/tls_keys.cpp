#include "tls_keys.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace velmor_test {

struct tls_key_pair::impl {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  ~impl() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
};

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test key pair: ") + what);
}

template <class Write, class Object>
std::string to_pem(Write write, Object* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr, "BIO_new");
  const bool ok = write(bio, object) == 1;
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  check(ok, "PEM write");
  return text;
}

void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(extension != nullptr, "extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

}  // namespace

tls_key_pair::tls_key_pair(const key_pair_options& options, const tls_key_pair* issuer) : impl_(new impl) {
  impl_->key = options.kind == key_kind::ec_p256 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                                 : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{3072});
  check(impl_->key != nullptr, "key generation");

  X509* c = X509_new();
  impl_->certificate = c;
  X509_set_version(c, 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof(serial)) == 1, "serial");
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(c));
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400L * options.valid_days);
  X509_set_pubkey(c, impl_->key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(options.common_name.c_str()), -1, -1, 0);
  X509* issuer_certificate = issuer ? issuer->impl_->certificate : c;
  EVP_PKEY* signing_key = issuer ? issuer->impl_->key : impl_->key;
  X509_set_issuer_name(c, X509_get_subject_name(issuer_certificate));

  add_extension(c, issuer_certificate, NID_basic_constraints, issuer ? "critical,CA:FALSE" : "critical,CA:TRUE");
  add_extension(c, issuer_certificate, NID_subject_key_identifier, "hash");
  add_extension(c, issuer_certificate, NID_authority_key_identifier, "keyid:always");
  if (!options.alt_names.empty()) {
    std::string names;
    for (const auto& n : options.alt_names) names += (names.empty() ? "" : ",") + n;
    add_extension(c, issuer_certificate, NID_subject_alt_name, names);
  }
  check(X509_sign(c, signing_key, EVP_sha256()) > 0, "signing");
}

tls_key_pair::~tls_key_pair() = default;

std::string tls_key_pair::certificate_pem() const { return to_pem(PEM_write_bio_X509, impl_->certificate); }

std::string tls_key_pair::private_key_pem() const {
  return to_pem([](BIO* bio, EVP_PKEY* key) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); },
                impl_->key);
}

void tls_key_pair::write(const std::filesystem::path& folder, const std::string& certificate,
                         const std::string& key) const {
  std::filesystem::create_directories(folder);
  {
    std::ofstream f(folder / certificate, std::ios::binary | std::ios::trunc);
    f << certificate_pem();
  }
  const auto key_path = folder / key;
  {
    std::ofstream f(key_path, std::ios::binary | std::ios::trunc);
  }
  std::filesystem::permissions(key_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace);
  std::ofstream f(key_path, std::ios::binary | std::ios::trunc);
  f << private_key_pem();
}

}  // namespace velmor_test
