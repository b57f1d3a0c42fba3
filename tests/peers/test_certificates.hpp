// Certificates made by the tests themselves: a CA and a server certificate
// it issues for localhost and 127.0.0.1 (EC P-256), written as PEM files into
// a folder: "ca.crt" (with "ca.key"), "server.crt", "server.key".
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace velmor_test::peers {

struct certificate_files {
  std::filesystem::path ca;    // the CA certificate
  std::filesystem::path cert;  // the server certificate
  std::filesystem::path key;   // the server key (mode 0600)
};

// Makes a fresh CA and server pair in folder (created when missing); the
// server certificate names `more_names` too ("IP:127.0.0.3", ...).
certificate_files make_test_certificates(const std::filesystem::path& folder,
                                         const std::vector<std::string>& more_names = {});

}  // namespace velmor_test::peers
