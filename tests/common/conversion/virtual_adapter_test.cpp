// Installing the virtual adapter: the package's signer trusted only when it
// is the pinned one, the root device created and found by its service, an
// adapter already there returned at once, and a device that comes up during
// the last wait still found.
#include "common/conversion/virtual_adapter.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "driver_package.hpp"
#include "platform/crypt/cert_store.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/setupapi/device_tree.hpp"
#include "platform/utf.hpp"
#include "tessel/common/fake_time.hpp"
#include "tessel/common/log_capture.hpp"
#include "tessel/windows/certificates.hpp"
#include "tessel/windows/registry.hpp"

namespace {

namespace fs = std::filesystem;
namespace pd = platform::devices;
using conversion::install_virtual_adapter_driver;

const std::wstring adapter_path = L"\\\\?\\root#scsiadapter#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}";

class virtual_adapter : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_machine_root(root_ / "machine");
    platform::set_program_folder(root_ / "program");
    fs::create_directories(root_ / "program" / "DRIVER");
    ASSERT_TRUE(velmor_test::make_signed_catalog(keys_.path()));
    velmor_test::write_file(root_ / "program" / "DRIVER" / "nimbusport.inf", velmor_test::adapter_inf_text("nimbusport.cat"));
    velmor_test::write_file(root_ / "program" / "DRIVER" / "nimbusport.sys", "driver");
    fs::copy_file(keys_ / "package.cat", root_ / "program" / "DRIVER" / "nimbusport.cat");
    auto signer = tessel::windows::certificate::from_der(velmor_test::read_file(keys_ / "signer.der"));
    ASSERT_TRUE(signer);
    thumbprint_ = signer->sha1_thumbprint();
  }
  void TearDown() override {
    platform::registry_store::close_all();
    platform::set_program_folder({});
    platform::set_machine_root({});
  }
  void pin(const std::wstring& thumbprint) {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"TrustedAdapterSigner"] = thumbprint;
  }
  std::size_t trusted() {
    auto store = platform::crypt::system_store::open(L"TrustedPublisher");
    return store ? store->certificates().size() : 0;
  }
  // Adds a present SCSI adapter node run by a service.
  void add_adapter(const std::wstring& id, const std::wstring& service) {
    auto nodes = pd::load_device_tree();
    pd::device_node n;
    n.instance_id = id;
    n.storage_port_interface = L"\\\\?\\" + id + L"#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
    n.properties = {{pd::SPDRP_CLASS, 1, L"SCSIAdapter"},
                    {pd::SPDRP_CLASSGUID, 1, L"{4D36E97B-E325-11CE-BFC1-08002BE10318}"},
                    {pd::SPDRP_SERVICE, 1, service}};
    nodes.push_back(n);
    ASSERT_TRUE(pd::save_device_tree(nodes));
  }
  velmor_test::temp_dir root_{"adapter"}, keys_{"keys"};
  std::string thumbprint_;
  velmor_test::fake_time time_;
};

TEST_F(virtual_adapter, an_untrusted_package_is_trusted_for_the_pinned_signer_only) {
  struct row {
    const char* what;
    std::wstring pin;
  } refused[] = {{"nothing pinned", L""}, {"another signer pinned", std::wstring(40, L'A')}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    pin(r.pin);
    velmor_test::log_capture log(4);
    velmor_test::clock_driver driver(time_);
    EXPECT_EQ(install_virtual_adapter_driver(false), L"");
    EXPECT_EQ(trusted(), 0u);
    // Two tries in each of three passes, each refused and logged with its text.
    EXPECT_EQ(log.count(L"Result (0xE0000242 - The publisher of an Authenticode(tm) signed catalog has not yet been "
                        L"established as trusted.)"),
              6u);
    // No root device is left without its driver.
    EXPECT_TRUE(pd::load_device_tree().empty());
  }

  // The pinned thumbprint, written as people copy it: lower case, spaced.
  std::wstring spaced;
  for (std::size_t i = 0; i < thumbprint_.size(); ++i)
    spaced += std::wstring(i && i % 2 == 0 ? L" " : L"") + static_cast<wchar_t>(std::tolower(thumbprint_[i]));
  pin(spaced);
  velmor_test::log_capture log(4);
  velmor_test::clock_driver driver(time_);
  std::uint64_t waits = time_.clock.waits_started();
  EXPECT_EQ(install_virtual_adapter_driver(false), adapter_path);
  EXPECT_EQ(time_.clock.waits_started() - waits, 1u);  // found on the second pass
  EXPECT_EQ(log.count(L"Add certificate(Orvane Drivers) into Trusted Publisher."), 1u);
  EXPECT_EQ(log.count(L"PreInstall Driver"), 0u);
  // The store as another process sees it: one certificate, named by its thumbprint.
  std::string listed;
  velmor_test::sh("ls '" + (root_ / "machine" / "certificates" / "TrustedPublisher").string() + "'", &listed);
  EXPECT_NE(listed.find(thumbprint_), std::string::npos) << listed;
  EXPECT_EQ(trusted(), 1u);
  auto nodes = pd::load_device_tree();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].instance_id, L"ROOT\\SCSIADAPTER\\0000");
  EXPECT_EQ(nodes[0].problem, 0u);
}

TEST_F(virtual_adapter, an_adapter_already_there_is_returned_at_once) {
  // Services that differ from the driver's name in case or length are not it.
  add_adapter(L"ROOT\\SCSIADAPTER\\0005", L"Nimbusport");
  add_adapter(L"ROOT\\SCSIADAPTER\\0006", L"nimbusport2");
  add_adapter(L"ROOT\\SCSIADAPTER\\0007", L"nimbusport");
  const std::wstring expected = L"\\\\?\\ROOT\\SCSIADAPTER\\0007#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
  std::uint64_t waits = time_.clock.waits_started();
  EXPECT_EQ(install_virtual_adapter_driver(false), expected);
  // No installer call without the update flag: the store stays empty.
  EXPECT_FALSE(fs::exists(platform::system_folder() / "DriverStore" / "FileRepository"));
  // With it, the package goes onto the machine (its signer is trusted here)
  // and the path does not change; a failed update changes nothing either.
  {
    auto store = platform::crypt::system_store::open(L"TrustedPublisher");
    ASSERT_TRUE(store && store->add_new(velmor_test::read_file(keys_ / "signer.der")));
  }
  EXPECT_EQ(install_virtual_adapter_driver(true), expected);
  EXPECT_TRUE(fs::exists(platform::windows_folder() / "inf" / "oem0.inf"));
  fs::remove(root_ / "program" / "DRIVER" / "nimbusport.cat");
  {
    velmor_test::log_capture log(4);
    EXPECT_EQ(install_virtual_adapter_driver(true), expected);
    EXPECT_EQ(log.count(L"Result (0x800B0100 - The driver package is not signed.)"), 1u);
  }
  fs::remove_all(root_ / "program" / "DRIVER");
  EXPECT_EQ(install_virtual_adapter_driver(true), expected);
  EXPECT_EQ(time_.clock.waits_started(), waits);
}

TEST_F(virtual_adapter, a_device_that_comes_up_during_the_last_wait_is_found) {
  fs::remove_all(root_ / "program" / "DRIVER");  // nothing to install: every try fails
  std::wstring result = L"unset";
  std::thread call([&] { result = install_virtual_adapter_driver(false); });
  for (int wait = 1; wait <= 3; ++wait) {
    ASSERT_TRUE(time_.clock.wait_for_waits_started(wait));
    ASSERT_TRUE(time_.clock.wait_for_blocked(1));
    if (wait == 3) add_adapter(L"ROOT\\SCSIADAPTER\\0009", L"nimbusport");
    time_.clock.advance(std::chrono::seconds(5));
  }
  call.join();
  EXPECT_EQ(result, L"\\\\?\\ROOT\\SCSIADAPTER\\0009#{2accfe60-c130-11d2-b082-00a0c91efb8b}");
  EXPECT_EQ(time_.clock.waits_started(), 3u);
}

}  // namespace
