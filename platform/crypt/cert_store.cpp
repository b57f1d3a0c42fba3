#include "platform/crypt/cert_store.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "platform/durable_file.hpp"
#include "platform/process_env.hpp"
#include "platform/host_path.hpp"

namespace platform::crypt {

namespace fs = std::filesystem;

std::optional<system_store> system_store::open(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L".." || name.find_first_of(L"/\\:") != std::wstring::npos)
    return std::nullopt;
  fs::path folder = machine_root() / "certificates" / platform::host_path(name);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  return system_store(folder);
}

fs::path system_store::file_of(const std::string& der) const {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
  static const char* digits = "0123456789ABCDEF";
  std::string name;
  for (unsigned char b : md) {
    name += digits[b >> 4];
    name += digits[b & 15];
  }
  return folder_ / (name + ".cer");
}

std::vector<std::string> system_store::certificates() const {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".cer" && it->is_regular_file(ec)) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.good() || in.eof()) out.push_back(std::move(der));
  }
  return out;
}

bool system_store::add_new(const std::string& der) {
  if (der.empty()) return false;
  fs::path file = file_of(der);
  std::error_code ec;
  if (fs::exists(file, ec)) return false;
  return replace_file_contents(file, der);
}

}  // namespace platform::crypt
