// A signed driver package for the virtual adapter, made by the tests: a
// test root and a code-signing certificate it issued (openssl), a catalog
// signed with it (osslsigncode's signature of a small PE file, a bare
// PKCS #7 file as catalogs come), and the INF naming the catalog.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "disk_images.hpp"
#include "platform/pe/pe_image.hpp"
#include "test_support.hpp"

namespace velmor_test {

// ca.pem, signer.der (the signer's certificate) and package.cat in the
// folder; false when a tool failed.
inline bool make_signed_catalog(const std::filesystem::path& folder) {
  std::string d = folder.string();
  if (sh("cd '" + d +
         "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key"
         " -out ca.pem -days 2 -subj '/CN=Velmor Test Root' 2>/dev/null"
         " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout signer.key"
         " -out signer.csr -subj '/O=Orvane/CN=Orvane Drivers' 2>/dev/null"
         " && printf 'extendedKeyUsage=codeSigning\\n' > ext.cnf"
         " && openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
         " -extfile ext.cnf -out signer.pem 2>/dev/null && cat signer.pem ca.pem > chain.pem"
         " && openssl x509 -in signer.pem -outform DER -out signer.der") != 0)
    return false;
  auto image = platform::build_pe_image(platform::IMAGE_FILE_MACHINE_AMD64, platform::RT_VERSION,
                                        std::vector<std::uint8_t>(64, 0x5a));
  write_file(folder / "plain.sys", std::string(image.begin(), image.end()));
  return sh("cd '" + d +
            "' && osslsigncode sign -certs chain.pem -key signer.key -n 'Orvane adapter'"
            " -in plain.sys -out signed.sys >/dev/null && osslsigncode extract-signature -in signed.sys"
            " -out package.cat >/dev/null") == 0;
}

// The adapter's INF: a SCSI adapter whose root device "root\nimbusport" the
// service "nimbusport" runs; the catalog entry only when named.
inline std::string adapter_inf_text(const std::string& catalog, const std::string& version = "1.0.0.0") {
  return std::string("[Version]\nSignature=\"$Windows NT$\"\nClass=SCSIAdapter\n"
                     "ClassGuid={4D36E97B-E325-11CE-BFC1-08002BE10318}\nProvider=Orvane\nDriverVer=01/02/2026,") +
         version + "\n" + (catalog.empty() ? "" : "CatalogFile=" + catalog + "\n") +
         "[Manufacturer]\nOrvane=Models,NTamd64\n"
         "[Models.NTamd64]\n\"Virtual adapter\" = adapter_install, root\\nimbusport ; the root device\n"
         "[adapter_install.NTamd64.Services]\nAddService = nimbusport, 0x00000002, service_section\n"
         "[service_section]\nServiceType=1\nServiceBinary=%12%\\nimbusport.sys\n";
}

// The adapter's package in the folder: the INF naming nimbusport.cat, the
// catalog that make_signed_catalog made in `keys`, and nimbusport.sys:
// with a program given (the built host), that program, which the service
// manager runs once the adapter's node is installed; else a driver file of
// Windows, which runs nothing here.
inline void write_adapter_package(const std::filesystem::path& folder, const std::filesystem::path& keys,
                                  const std::string& version = "1.0.0.0",
                                  const std::filesystem::path& driver_program = {}) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  write_file(folder / "nimbusport.inf", adapter_inf_text("nimbusport.cat", version));
  if (driver_program.empty())
    write_file(folder / "nimbusport.sys", "driver " + version);
  else
    fs::copy_file(driver_program, folder / "nimbusport.sys", fs::copy_options::overwrite_existing);
  fs::copy_file(keys / "package.cat", folder / "nimbusport.cat", fs::copy_options::overwrite_existing);
}

}  // namespace velmor_test
