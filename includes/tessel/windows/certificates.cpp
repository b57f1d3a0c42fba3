#include "tessel/windows/certificates.hpp"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "platform/crypt/cert_store.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace tessel::windows {

namespace {

// The error a signature query reports for a file without a signature.
constexpr std::uint32_t crypt_e_no_match = 0x80092009;
// The error a name query reports for a certificate without a subject.
constexpr std::uint32_t crypt_e_not_found = 0x80092004;

constexpr const char* opus_info_oid = "1.3.6.1.4.1.311.2.1.12";
constexpr const char* counter_signature_oid = "1.2.840.113549.1.9.6";
constexpr const char* signing_time_oid = "1.2.840.113549.1.9.5";

std::string i2d_string(const X509_NAME* name) {
  unsigned char* out = nullptr;
  int n = i2d_X509_NAME(name, &out);
  std::string s = n > 0 ? std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n)) : std::string();
  OPENSSL_free(out);
  return s;
}

std::string serial_bytes(const ASN1_INTEGER* serial) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)),
                     static_cast<std::size_t>(ASN1_STRING_length(serial)));
}

std::wstring name_entry(const X509_NAME* name, int nid) {
  int at = X509_NAME_get_index_by_NID(name, nid, -1);
  if (at < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::wstring s = from_utf8(std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n)));
  OPENSSL_free(utf8);
  return s;
}

std::wstring display_name(const X509_NAME* name) {
  if (!name) return {};
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    std::wstring s = name_entry(name, nid);
    if (!s.empty()) return s;
  }
  return {};
}

// The first value of the first attribute with the object identifier.
const ASN1_TYPE* attribute_value(const STACK_OF(X509_ATTRIBUTE) * attributes, const char* oid) {
  ASN1_OBJECT* wanted = OBJ_txt2obj(oid, 1);
  const ASN1_TYPE* found = nullptr;
  for (int i = 0; wanted && i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
    X509_ATTRIBUTE* a = sk_X509_ATTRIBUTE_value(attributes, i);
    if (OBJ_cmp(X509_ATTRIBUTE_get0_object(a), wanted) == 0) {
      found = X509_ATTRIBUTE_get0_type(a, 0);
      break;
    }
  }
  ASN1_OBJECT_free(wanted);
  return found;
}

// One element of DER: its tag number, class and content, bounded by end.
struct der_element {
  int tag = 0;
  int xclass = 0;
  bool constructed = false;
  const unsigned char* content = nullptr;
  long length = 0;
};

bool read_element(const unsigned char*& p, const unsigned char* end, der_element& e) {
  if (p >= end) return false;
  const unsigned char* start = p;
  int r = ASN1_get_object(&p, &e.length, &e.tag, &e.xclass, end - start);
  if (r & 0x80) return false;
  if (r & 0x01) return false;  // indefinite lengths are not DER
  e.constructed = (r & V_ASN1_CONSTRUCTED) != 0;
  e.content = p;
  if (e.length < 0 || e.length > end - p) return false;
  p += e.length;
  return true;
}

std::wstring bmp_to_wstring(const unsigned char* p, long n) {
  std::wstring s;
  for (long i = 0; i + 1 < n; i += 2) s += static_cast<wchar_t>((p[i] << 8) | p[i + 1]);
  return s;
}

// SpcString: [0] BMPString or [1] IA5String.
std::wstring spc_string(const unsigned char* p, const unsigned char* end) {
  der_element e;
  if (!read_element(p, end, e) || e.xclass != V_ASN1_CONTEXT_SPECIFIC) return {};
  if (e.tag == 0) return bmp_to_wstring(e.content, e.length);
  if (e.tag == 1) return from_utf8(std::string(reinterpret_cast<const char*>(e.content), e.length));
  return {};
}

// SpcLink: a URL ([0] IA5String) or a file ([2] SpcString) gives text; a
// moniker ([1]) gives none.
std::wstring spc_link(const unsigned char* p, const unsigned char* end) {
  der_element e;
  if (!read_element(p, end, e) || e.xclass != V_ASN1_CONTEXT_SPECIFIC) return {};
  if (e.tag == 0) return from_utf8(std::string(reinterpret_cast<const char*>(e.content), e.length));
  if (e.tag == 2) return spc_string(e.content, e.content + e.length);
  return {};
}

// The publisher information: program name [0], more-information link [1]
// and publisher link [2], each optional.
void read_opus_info(const ASN1_TYPE* value, authenticode_signed_info& info) {
  if (!value || value->type != V_ASN1_SEQUENCE) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"CryptDecodeObject failed with %x", crypt_e_no_match);
    return;
  }
  const unsigned char* p = value->value.sequence->data;
  const unsigned char* end = p + value->value.sequence->length;
  der_element seq;
  if (!read_element(p, end, seq) || seq.tag != V_ASN1_SEQUENCE) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"CryptDecodeObject failed with %x", crypt_e_no_match);
    return;
  }
  const unsigned char* q = seq.content;
  const unsigned char* qend = seq.content + seq.length;
  der_element field;
  while (q < qend) {
    if (!read_element(q, qend, field) || field.xclass != V_ASN1_CONTEXT_SPECIFIC) {
      info.program_name.clear();
      info.more_info_link.clear();
      info.publisher_link.clear();
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"CryptDecodeObject failed with %x", crypt_e_no_match);
      return;
    }
    const unsigned char* fend = field.content + field.length;
    if (field.tag == 0) info.program_name = spc_string(field.content, fend);
    if (field.tag == 1) info.more_info_link = spc_link(field.content, fend);
    if (field.tag == 2) info.publisher_link = spc_link(field.content, fend);
  }
}

std::shared_ptr<certificate> find_signer(certificate_store& store, const PKCS7_ISSUER_AND_SERIAL* ias) {
  if (!ias) return nullptr;
  return store.find({i2d_string(ias->issuer), serial_bytes(ias->serial)});
}

platform::SYSTEMTIME local_system_time(const ASN1_TYPE* value) {
  platform::SYSTEMTIME st{};
  if (!value || (value->type != V_ASN1_UTCTIME && value->type != V_ASN1_GENERALIZEDTIME)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"CryptDecodeObject failed with %x", crypt_e_no_match);
    return st;
  }
  std::tm utc{};
  if (!ASN1_TIME_to_tm(value->value.utctime, &utc)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"CryptDecodeObject failed with %x", crypt_e_no_match);
    return st;
  }
  std::time_t t = ::timegm(&utc);
  std::tm local{};
  ::localtime_r(&t, &local);
  st.wYear = static_cast<platform::WORD>(local.tm_year + 1900);
  st.wMonth = static_cast<platform::WORD>(local.tm_mon + 1);
  st.wDayOfWeek = static_cast<platform::WORD>(local.tm_wday);
  st.wDay = static_cast<platform::WORD>(local.tm_mday);
  st.wHour = static_cast<platform::WORD>(local.tm_hour);
  st.wMinute = static_cast<platform::WORD>(local.tm_min);
  st.wSecond = static_cast<platform::WORD>(local.tm_sec);
  return st;
}

std::uint32_t le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// Where a PE file keeps its checksum, its certificate-table directory entry
// and the table itself; found is false for a file that is not a PE file
// with a signature of type PKCS_SIGNED_DATA (2).
//   DOS header: e_lfanew at 0x3c; "PE\0\0", COFF header (20 bytes), then the
//   optional header: magic 0x10b (PE32) or 0x20b (PE32+), checksum at +64,
//   the number of directories at +92/+108 and the directories at +96/+112,
//   8 bytes each; directory 4 holds the table's file offset and size.
//   WIN_CERTIFICATE: length (4), revision (2), type (2), then the data.
struct pe_signature {
  bool found = false;
  std::size_t checksum = 0, directory = 0, table = 0, table_size = 0;
  std::string pkcs7;
};

pe_signature find_pe_signature(const std::string& b) {
  pe_signature s;
  if (b.size() < 0x40 || b.compare(0, 2, "MZ") != 0) return s;
  std::size_t pe = le32(b, 0x3c);
  if (pe > b.size() || b.size() - pe < 24 || b.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return s;
  std::size_t opt = pe + 24;
  std::size_t opt_size = le16(b, pe + 20);
  if (b.size() - opt < 2 || opt_size > b.size() - opt) return s;
  std::uint16_t magic = le16(b, opt);
  std::size_t count_at = magic == 0x10b ? 92 : magic == 0x20b ? 108 : 0;
  if (!count_at || opt_size < count_at + 4) return s;
  std::size_t dirs = count_at + 4;
  if (le32(b, opt + count_at) <= 4 || opt_size < dirs + 5 * 8) return s;
  s.checksum = opt + 64;
  s.directory = opt + dirs + 4 * 8;
  s.table = le32(b, s.directory);
  s.table_size = le32(b, s.directory + 4);
  if (s.table == 0 || s.table_size < 8 || s.table > b.size() || s.table_size > b.size() - s.table) return s;
  std::size_t length = le32(b, s.table);
  if (length < 8 || length > s.table_size || le16(b, s.table + 6) != 2) return s;
  s.pkcs7 = b.substr(s.table + 8, length - 8);
  s.found = true;
  return s;
}

// The Authenticode digest of a PE file: every byte except the checksum,
// the certificate-table directory entry and the table itself.
std::string pe_digest(const std::string& b, const pe_signature& s, const EVP_MD* md) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr) && EVP_DigestUpdate(ctx, b.data(), s.checksum) &&
            EVP_DigestUpdate(ctx, b.data() + s.checksum + 4, s.directory - s.checksum - 4) &&
            EVP_DigestUpdate(ctx, b.data() + s.directory + 8, s.table - s.directory - 8) &&
            EVP_DigestUpdate(ctx, b.data() + s.table + s.table_size, b.size() - s.table - s.table_size) &&
            EVP_DigestFinal_ex(ctx, out, &n);
  EVP_MD_CTX_free(ctx);
  return ok ? std::string(reinterpret_cast<char*>(out), n) : std::string();
}

// The signed content of a signature whose content is not plain data: the
// bytes of its SEQUENCE without the outer tag and length.
bool signed_content(PKCS7* p7, std::string& content) {
  PKCS7* inner = p7->d.sign->contents;
  if (!inner || PKCS7_type_is_data(inner) || !inner->d.other || inner->d.other->type != V_ASN1_SEQUENCE) return false;
  const ASN1_STRING* seq = inner->d.other->value.sequence;
  const unsigned char* p = seq->data;
  der_element e;
  if (!read_element(p, seq->data + seq->length, e)) return false;
  content.assign(reinterpret_cast<const char*>(e.content), static_cast<std::size_t>(e.length));
  return true;
}

// The digest that the signed content (SpcIndirectDataContent) names for the
// file: its second element, a DigestInfo.
bool signed_file_digest(const std::string& content, const EVP_MD*& md, std::string& digest) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(content.data());
  const unsigned char* end = p + content.size();
  der_element first, second;
  if (!read_element(p, end, first)) return false;
  const unsigned char* start = p;
  if (!read_element(p, end, second) || second.tag != V_ASN1_SEQUENCE) return false;
  const unsigned char* q = start;
  X509_SIG* sig = d2i_X509_SIG(nullptr, &q, p - start);
  if (!sig) return false;
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* value = nullptr;
  X509_SIG_get0(sig, &algorithm, &value);
  md = EVP_get_digestbyobj(algorithm->algorithm);
  digest.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                static_cast<std::size_t>(ASN1_STRING_length(value)));
  X509_SIG_free(sig);
  return md != nullptr;
}

bool chain_to_root(X509* signer, STACK_OF(X509) * carried) {
  auto roots = platform::crypt::system_store::open(L"Root");
  if (!roots || !signer) return false;
  X509_STORE* store = X509_STORE_new();
  for (const auto& der : roots->certificates()) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x) X509_STORE_add_cert(store, x);
    X509_free(x);
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = ctx && X509_STORE_CTX_init(ctx, store, signer, carried) == 1;
  if (ok) {
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_ANY);
    ok = X509_verify_cert(ctx) == 1;
  }
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

}  // namespace

// ---- certificate

std::shared_ptr<certificate> certificate::from_der(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return nullptr;
  auto c = std::make_shared<certificate>(x);
  X509_free(x);
  return c;
}

certificate::certificate(x509_st* x509) : x509_(x509) { X509_up_ref(x509_); }

certificate::~certificate() { X509_free(x509_); }

std::uint32_t certificate::get_name_string(std::wstring& name) const {
  const X509_NAME* subject = X509_get_subject_name(x509_);
  if (!subject) return crypt_e_not_found;
  name = display_name(subject);
  return 0;
}

std::wstring certificate::get_subject_name() const {
  std::wstring name;
  return get_name_string(name) == 0 ? name : std::wstring();
}

std::wstring certificate::get_issuer_name() const { return display_name(X509_get_issuer_name(x509_)); }

certificate_id certificate::id() const {
  return {i2d_string(X509_get_issuer_name(x509_)), serial_bytes(X509_get0_serialNumber(x509_))};
}

std::string certificate::der() const {
  unsigned char* out = nullptr;
  int n = i2d_X509(x509_, &out);
  std::string s = n > 0 ? std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n)) : std::string();
  OPENSSL_free(out);
  return s;
}

std::string certificate::sha1_thumbprint() const {
  std::string bytes = der();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (bytes.empty() || EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) != 1) return {};
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// ---- certificate_store

std::shared_ptr<certificate_store> certificate_store::open(const std::wstring& name) {
  if (!platform::crypt::system_store::open(name)) return nullptr;
  std::shared_ptr<certificate_store> s(new certificate_store());
  s->name_ = name;
  s->open_ = true;
  return s;
}

std::shared_ptr<certificate_store> certificate_store::in_memory(std::vector<std::shared_ptr<certificate>> certificates) {
  std::shared_ptr<certificate_store> s(new certificate_store());
  s->memory_ = std::move(certificates);
  s->open_ = true;
  return s;
}

certificate_store::~certificate_store() { close(); }

void certificate_store::close() { open_ = false; }

std::vector<std::shared_ptr<certificate>> certificate_store::get_certificates() {
  if (!open_) return {};
  if (name_.empty()) return memory_;
  std::vector<std::shared_ptr<certificate>> out;
  auto store = platform::crypt::system_store::open(name_);
  if (!store) return out;
  for (const auto& der : store->certificates())
    if (auto c = certificate::from_der(der)) out.push_back(c);
  return out;
}

std::shared_ptr<certificate> certificate_store::find(const certificate_id& id) {
  for (auto& c : get_certificates()) {
    certificate_id other = c->id();
    if (other.issuer == id.issuer && other.serial == id.serial) return c;
  }
  return nullptr;
}

bool certificate_store::add_certificate(const certificate& cert) {
  if (!open_) return false;
  std::string der = cert.der();
  if (name_.empty()) {
    for (auto& c : memory_)
      if (c->der() == der) return false;
    memory_.push_back(certificate::from_der(der));
    return true;
  }
  auto store = platform::crypt::system_store::open(name_);
  return store && store->add_new(der);
}

// ---- signatures

std::shared_ptr<authenticode_signed_info> get_authenticode_signed_info(const std::wstring& path) {
  auto info = std::make_shared<authenticode_signed_info>();
  std::ifstream in(to_string(path), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  pe_signature pe = find_pe_signature(bytes);
  const std::string& blob = pe.found ? pe.pkcs7 : bytes;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(blob.data());
  PKCS7* p7 = blob.empty() ? nullptr : d2i_PKCS7(nullptr, &p, static_cast<long>(blob.size()));
  if (!p7 || !PKCS7_type_is_signed(p7) || !p7->d.sign) {
    PKCS7_free(p7);
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"CryptQueryObject failed with %x\n", crypt_e_no_match);
    return nullptr;
  }
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> guard(p7, PKCS7_free);

  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_num(signers) > 0 ? sk_PKCS7_SIGNER_INFO_value(signers, 0) : nullptr;
  if (!si) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"CryptMsgGetParam failed with %x\n", crypt_e_no_match);
    return nullptr;
  }

  std::vector<std::shared_ptr<certificate>> carried;
  STACK_OF(X509)* certs = p7->d.sign->cert;
  for (int i = 0; i < sk_X509_num(certs); ++i) carried.push_back(std::make_shared<certificate>(sk_X509_value(certs, i)));
  auto store = certificate_store::in_memory(carried);

  if (const ASN1_TYPE* opus = attribute_value(si->auth_attr, opus_info_oid)) read_opus_info(opus, *info);
  info->signer_certificate = find_signer(*store, si->issuer_and_serial);

  if (const ASN1_TYPE* counter = attribute_value(si->unauth_attr, counter_signature_oid)) {
    PKCS7_SIGNER_INFO* cs = nullptr;
    if (counter->type == V_ASN1_SEQUENCE) {
      const unsigned char* q = counter->value.sequence->data;
      cs = d2i_PKCS7_SIGNER_INFO(nullptr, &q, counter->value.sequence->length);
    }
    if (!cs) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"CryptDecodeObject failed with %x", crypt_e_no_match);
    } else {
      info->timestamp_certificate = find_signer(*store, cs->issuer_and_serial);
      info->timestamp = local_system_time(attribute_value(cs->auth_attr, signing_time_oid));
      PKCS7_SIGNER_INFO_free(cs);
    }
  }

  // The signature over the signed content, and for a PE file the file's
  // own digest against the one signed.
  std::string content;
  bool valid = false;
  if (signed_content(p7, content)) {
    BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    valid = PKCS7_verify(p7, nullptr, nullptr, data, nullptr, PKCS7_NOVERIFY) == 1;
    BIO_free(data);
  } else {
    valid = PKCS7_verify(p7, nullptr, nullptr, nullptr, nullptr, PKCS7_NOVERIFY) == 1;
  }
  if (valid && pe.found) {
    const EVP_MD* md = nullptr;
    std::string digest;
    valid = signed_file_digest(content, md, digest) && pe_digest(bytes, pe, md) == digest;
  }
  info->signature_valid = valid && info->signer_certificate;
  info->chain_trusted = info->signer_certificate && chain_to_root(info->signer_certificate->handle(), certs);
  return info;
}

bool chain_trusted_policy(const authenticode_signed_info& info) { return info.chain_trusted; }

publisher_policy pinned_thumbprint_policy(const std::wstring& thumbprint) {
  std::string pin;
  for (wchar_t c : thumbprint) {
    if (c == L' ' || c == L':' || c == L'\t') continue;
    pin.push_back(static_cast<char>(c < 0x80 ? std::toupper(static_cast<int>(c)) : '?'));
  }
  return [pin](const authenticode_signed_info& info) {
    return !pin.empty() && info.signer_certificate && info.signer_certificate->sha1_thumbprint() == pin;
  };
}

bool add_trusted_publisher(const std::wstring& path, const publisher_policy& policy) {
  auto info = get_authenticode_signed_info(path);
  if (!info || !info->signature_valid || !info->signer_certificate || !policy || !policy(*info)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The signature of %s is not valid or not trusted; its signer is not added.",
                      path);
    return false;
  }
  auto store = certificate_store::open(L"TrustedPublisher");
  if (!store) return false;
  store->add_certificate(*info->signer_certificate);
  return store->find(info->signer_certificate->id()) != nullptr;
}

}  // namespace tessel::windows
