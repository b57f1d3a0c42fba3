// Certificates, the local machine's system certificate stores and the
// Authenticode signature of a file (a PE file's embedded signature, or a
// bare PKCS #7 signature such as a driver catalog).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/system_time.hpp"

struct x509_st;

namespace tessel::windows {

// Names a certificate by its issuer (DER of the Name) and serial number
// (big-endian bytes of the INTEGER).
struct certificate_id {
  std::string issuer;
  std::string serial;
};

class certificate {
 public:
  // The certificate of a DER encoding; null when it does not parse.
  static std::shared_ptr<certificate> from_der(const std::string& der);
  // Takes one reference of an OpenSSL certificate.
  explicit certificate(x509_st* x509);
  virtual ~certificate();
  certificate(const certificate&) = delete;
  certificate& operator=(const certificate&) = delete;

  // The subject's display name: common name, else organisational unit,
  // else organisation, else e-mail address; empty when it has none.
  std::wstring get_subject_name() const;
  // Writes that name; 0, or an error code when the subject cannot be read.
  std::uint32_t get_name_string(std::wstring& name) const;
  std::wstring get_issuer_name() const;
  // The SHA-1 digest of the DER encoding, 40 upper-case hexadecimal digits.
  std::string sha1_thumbprint() const;
  certificate_id id() const;
  std::string der() const;
  x509_st* handle() const { return x509_; }

 private:
  x509_st* x509_;
};

class certificate_store {
 public:
  // The local machine's system store of that name (created when missing);
  // null when it cannot be opened.
  static std::shared_ptr<certificate_store> open(const std::wstring& name);
  // A store held in memory (the certificates carried by a signature).
  static std::shared_ptr<certificate_store> in_memory(std::vector<std::shared_ptr<certificate>> certificates);

  virtual std::shared_ptr<certificate> find(const certificate_id& id);
  virtual std::vector<std::shared_ptr<certificate>> get_certificates();
  virtual ~certificate_store();
  virtual void close();
  // Adds the certificate unless an equal one is in the store.
  bool add_certificate(const certificate& cert);
  bool is_open() const { return open_; }

 private:
  certificate_store() = default;
  std::wstring name_;  // empty for a store in memory
  std::vector<std::shared_ptr<certificate>> memory_;
  bool open_ = false;
};

struct authenticode_signed_info {
  std::wstring program_name;
  std::wstring publisher_link;
  std::wstring more_info_link;
  platform::SYSTEMTIME timestamp{};  // local time; all zero without a time stamp
  std::shared_ptr<certificate> signer_certificate;
  std::shared_ptr<certificate> timestamp_certificate;
  // The signer's signature is good and, for a PE file, the file's digest is
  // the signed one.
  bool signature_valid = false;
  // The signer's certificate chains to a certificate of the local machine's
  // "Root" store.
  bool chain_trusted = false;
};

// The signature of a PE file (its certificate table) or of a bare PKCS #7
// file; null when the file carries no readable signature.
std::shared_ptr<authenticode_signed_info> get_authenticode_signed_info(const std::wstring& path);

// Which signers a caller lets into "TrustedPublisher". Each is called only
// for a signature that is valid and has a signer certificate.
using publisher_policy = std::function<bool(const authenticode_signed_info&)>;
// The signer's chain reaches a certificate of the "Root" store.
bool chain_trusted_policy(const authenticode_signed_info& info);
// The signer's SHA-1 thumbprint equals the pinned one (hexadecimal, any
// case, blanks and colons ignored); an empty pin trusts nobody.
publisher_policy pinned_thumbprint_policy(const std::wstring& thumbprint);

// Adds the signer of the file (a driver catalog, say) to the local machine's
// "TrustedPublisher" store, only when its signature is valid and the policy
// accepts it. True when the signer is in the store afterwards.
bool add_trusted_publisher(const std::wstring& path, const publisher_policy& policy = chain_trusted_policy);

}  // namespace tessel::windows
