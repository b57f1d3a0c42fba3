#include "peers/test_certificates.hpp"

#include "tls_keys.hpp"

namespace velmor_test::peers {

certificate_files make_test_certificates(const std::filesystem::path& folder,
                                         const std::vector<std::string>& more_names) {
  key_pair_options ca_options;
  ca_options.common_name = "Velmor test CA";
  tls_key_pair ca(ca_options);
  key_pair_options server_options;
  server_options.common_name = "localhost";
  // A host name first: the connection layer refuses a peer whose first name
  // is an address.
  server_options.alt_names = {"DNS:localhost", "IP:127.0.0.1"};
  server_options.alt_names.insert(server_options.alt_names.end(), more_names.begin(), more_names.end());
  tls_key_pair server(server_options, &ca);
  ca.write(folder, "ca.crt", "ca.key");
  server.write(folder, "server.crt", "server.key");
  return {folder / "ca.crt", folder / "server.crt", folder / "server.key"};
}

}  // namespace velmor_test::peers
