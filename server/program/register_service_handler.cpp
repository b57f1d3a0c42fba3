#include "server/program/register_service_handler.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <system_error>

#include "common/handlers/common_service_handler.hpp"
#include "platform/durable_file.hpp"
#include "platform/process_env.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/registry.hpp"

namespace server {

namespace fs = std::filesystem;
using tessel::trace_log;

namespace {

struct bio_free {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct key_free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct x509_free {
  void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<BIO, bio_free> memory_bio(const std::string& text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
  return std::unique_ptr<BIO, bio_free>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

bool register_service_handler::is_matching_pair(const std::string& key, const std::string& certificate) {
  if (key.empty() || certificate.empty()) return false;
  auto key_bio = memory_bio(key), cert_bio = memory_bio(certificate);
  if (!key_bio || !cert_bio) return false;
  // No pass phrase: an encrypted key could not be served unattended.
  std::unique_ptr<EVP_PKEY, key_free> pkey(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  std::unique_ptr<X509, x509_free> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!pkey || !cert) return false;
  return X509_check_private_key(cert.get(), pkey.get()) == 1;
}

bool register_service_handler::swap_key_pair(const fs::path& folder, const std::string& key,
                                             const std::string& certificate) {
  const fs::path key_path = folder / "server.key", cert_path = folder / "server.crt";
  const fs::path key_backup = folder / "server.key.backup", cert_backup = folder / "server.crt.backup";
  platform::replace_options key_options;
  key_options.permissions = 0600;
  key_options.backup = key_backup;
  platform::replace_options cert_options;
  cert_options.permissions = 0644;
  cert_options.backup = cert_backup;
  std::error_code ec;
  const bool had_key = fs::exists(key_path, ec), had_cert = fs::exists(cert_path, ec);
  platform::durable_file new_key(key_path, key_options), new_cert(cert_path, cert_options);
  if (!new_key.is_open() || !new_cert.is_open() || !new_key.write(key) || !new_cert.write(certificate) ||
      !new_key.flush() || !new_cert.flush())
    return false;
  if (!new_key.commit()) return false;
  if (!new_cert.commit()) {
    // The new key without its certificate would leave no working listener:
    // the old key goes back.
    if (had_key)
      fs::rename(key_backup, key_path, ec);
    else
      fs::remove(key_path, ec);
    return false;
  }
  // Both new files are in place: the old pair is no longer needed.
  if (had_key) fs::remove(key_backup, ec);
  if (had_cert) fs::remove(cert_backup, ec);
  return true;
}

void register_service_handler::restart_after_registration(bool in_winpe) {
  if (in_winpe)
    tessel::windows::process::start(L"wpeutil reboot");
  else
    tessel::windows::process::start(L"\"" + tessel::windows::get_module_path() + L"\" --restart");
}

bool register_service_handler::apply_registration(const std::string& server, const std::string& key,
                                                  const std::string& certificate) {
  const fs::path folder = platform::program_folder();
  if (key.empty() || certificate.empty()) return false;
  tessel::windows::registry settings;
  if (!settings.open(settings_key)) return false;
  if (!is_matching_pair(key, certificate)) {
    trace_log(1, L"The registration's key and certificate do not form a key pair; nothing is changed.");
    return false;
  }
  if (!swap_key_pair(folder, key, certificate)) {
    trace_log(1, L"The registration's key pair cannot be stored; nothing is changed.");
    return false;
  }
  settings[L"Server"] = tessel::from_utf8(server);
  settings.close();
  restart_after_registration(tessel::windows::is_winpe());
  return true;
}

}  // namespace server
