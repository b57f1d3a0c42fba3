#include "tessel/windows/certificates.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "disk_images.hpp"
#include "platform/pe/pe_image.hpp"
#include "tessel/common/log_capture.hpp"
#include "tessel/common/strings.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessel::windows;

// A test CA, a code-signing certificate it issued, an unsigned PE file and
// that file signed with the certificate (chain included).
class authenticode_test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string d = dir_.path().string();
    ASSERT_EQ(velmor_test::sh("cd '" + d +
                  "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key"
                  " -out ca.pem -days 2 -subj '/O=Velmor Test/CN=Velmor Test Root'"
                  " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout signer.key"
                  " -out signer.csr -subj '/O=Velmor Test/OU=Drivers/CN=Velmor Test Signer'"
                  " && printf 'extendedKeyUsage=codeSigning\\n' > ext.cnf"
                  " && openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                  " -extfile ext.cnf -out signer.pem && cat signer.pem ca.pem > chain.pem"
                  " && openssl x509 -in ca.pem -outform DER -out ca.der"),
              0);
    auto image = platform::build_pe_image(platform::IMAGE_FILE_MACHINE_AMD64, platform::RT_VERSION,
                                          std::vector<std::uint8_t>(64, 0x5a));
    velmor_test::write_file(dir_ / "plain.dll", std::string(image.begin(), image.end()));
    ASSERT_EQ(velmor_test::sh("cd '" + d +
                  "' && osslsigncode sign -certs chain.pem -key signer.key -n 'Velmor Driver'"
                  " -i 'https://drivers.example.invalid/info' -in plain.dll -out signed.dll"
                  " && osslsigncode extract-signature -in signed.dll -out signature.p7"),
              0);
  }
  std::wstring path(const std::string& name) { return (dir_ / name).wstring(); }
  velmor_test::temp_dir dir_{"sig"};
};

TEST_F(authenticode_test, signer_fields_match_what_openssl_prints) {
  auto info = get_authenticode_signed_info(path("signed.dll"));
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->signer_certificate);
  EXPECT_TRUE(info->signature_valid);
  EXPECT_EQ(info->program_name, L"Velmor Driver");
  EXPECT_EQ(info->more_info_link, L"https://drivers.example.invalid/info");
  EXPECT_EQ(info->publisher_link, L"");
  EXPECT_FALSE(info->timestamp_certificate);
  EXPECT_EQ(info->timestamp.wYear, 0);

  std::string printed;
  ASSERT_EQ(velmor_test::sh("openssl pkcs7 -inform DER -in '" + (dir_ / "signature.p7").string() + "' -print_certs -noout", &printed),
            0);
  std::string subject = tessel::to_utf8(info->signer_certificate->get_subject_name());
  std::string issuer = tessel::to_utf8(info->signer_certificate->get_issuer_name());
  EXPECT_EQ(subject, "Velmor Test Signer");
  EXPECT_NE(printed.find("subject=O = Velmor Test, OU = Drivers, CN = " + subject + "\n"
                         "issuer=O = Velmor Test, CN = " + issuer + "\n"),
            std::string::npos)
      << printed;

  // The same signature as a bare PKCS #7 file, the way catalogs come.
  auto bare = get_authenticode_signed_info(path("signature.p7"));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->signature_valid);
  EXPECT_EQ(bare->signer_certificate->der(), info->signer_certificate->der());
}

TEST_F(authenticode_test, unsigned_and_tampered_files) {
  velmor_test::log_capture log(1);
  EXPECT_FALSE(get_authenticode_signed_info(path("plain.dll")));
  EXPECT_FALSE(get_authenticode_signed_info(path("missing.dll")));
  EXPECT_TRUE(log.contains(L"CryptQueryObject failed with 80092009"));

  std::string signed_bytes = velmor_test::read_file(dir_ / "signed.dll");
  std::string signature = velmor_test::read_file(dir_ / "signature.p7");
  std::size_t at = signed_bytes.find(signature);
  ASSERT_NE(at, std::string::npos);

  // A changed byte of the signature value, and a changed byte of the file.
  std::string bad_signature = signed_bytes;
  bad_signature[at + signature.size() - 3] ^= 0x01;
  velmor_test::write_file(dir_ / "bad_signature.dll", bad_signature);
  std::string bad_content = signed_bytes;
  bad_content[0x200 + 8] ^= 0x01;
  velmor_test::write_file(dir_ / "bad_content.dll", bad_content);
  for (std::string name : {"bad_signature.dll", "bad_content.dll"}) {
    SCOPED_TRACE(name);
    auto info = get_authenticode_signed_info(path(name));
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->signature_valid);
    EXPECT_FALSE(add_trusted_publisher(path(name)));
  }
  // Cut short inside the certificate table: not readable at all.
  velmor_test::write_file(dir_ / "short.dll", signed_bytes.substr(0, at + signature.size() / 2));
  EXPECT_FALSE(get_authenticode_signed_info(path("short.dll")));
}

TEST_F(authenticode_test, signer_is_trusted_only_after_its_chain_checks) {
  // No root yet: the signature is good but its chain is not trusted.
  auto info = get_authenticode_signed_info(path("signed.dll"));
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->chain_trusted);
  EXPECT_FALSE(add_trusted_publisher(path("signed.dll")));
  auto publishers = certificate_store::open(L"TrustedPublisher");
  ASSERT_TRUE(publishers);
  EXPECT_TRUE(publishers->get_certificates().empty());

  auto root = certificate_store::open(L"Root");
  ASSERT_TRUE(root);
  auto ca = certificate::from_der(velmor_test::read_file(dir_ / "ca.der"));
  ASSERT_TRUE(ca);
  EXPECT_TRUE(root->add_certificate(*ca));
  EXPECT_FALSE(root->add_certificate(*ca));

  EXPECT_TRUE(get_authenticode_signed_info(path("signed.dll"))->chain_trusted);
  EXPECT_TRUE(add_trusted_publisher(path("signed.dll")));
  auto listed = publishers->get_certificates();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->der(), info->signer_certificate->der());
  EXPECT_TRUE(publishers->find(info->signer_certificate->id()));
  EXPECT_FALSE(publishers->add_certificate(*info->signer_certificate));
  EXPECT_TRUE(add_trusted_publisher(path("signed.dll")));

  publishers->close();
  publishers->close();
  EXPECT_TRUE(publishers->get_certificates().empty());
}

TEST(certificate_store, names_stay_inside_the_machine) {
  for (std::wstring bad : {L"", L"..", L"a/b", L"..\\Root", L"C:"}) EXPECT_FALSE(certificate_store::open(bad));
  EXPECT_TRUE(certificate_store::open(L"My"));
  EXPECT_FALSE(certificate::from_der("not a certificate"));
}

}  // namespace
