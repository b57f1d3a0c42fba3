// The local machine's system certificate stores: each store is a folder of
// DER files under the machine root ("certificates/<store name>"), one file
// per certificate named by its SHA-1 thumbprint. Opening a store creates it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::crypt {

class system_store {
 public:
  // The store of that name, created when missing; nothing for a name that
  // is not a plain folder name or a folder that cannot be made.
  static std::optional<system_store> open(const std::wstring& name);

  // The DER encodings of the stored certificates, in thumbprint order.
  std::vector<std::string> certificates() const;
  // Stores the certificate unless an equal one is there; false when it was
  // there already or could not be written.
  bool add_new(const std::string& der);
  const std::filesystem::path& folder() const { return folder_; }

 private:
  explicit system_store(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path file_of(const std::string& der) const;
  std::filesystem::path folder_;
};

}  // namespace platform::crypt
