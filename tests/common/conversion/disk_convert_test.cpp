// The converter factory and the facts a converter gathers of the machine
// that converts: kinds by operating-system type, the emulator time-out from
// the registry, the maker, model and firmware version from WMI, Windows PE.
#include <gtest/gtest.h>

#include "conversion_run.hpp"
#include "platform/hyperv/host_state.hpp"

#include "common/conversion/disk_convert.hpp"
#include "platform/errors.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "tessel/common/log_capture.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/registry.hpp"
#include "test_support.hpp"

using namespace conversion;
using conversion_test::job_disks;
namespace quill = cloud::quill;

namespace {

struct fake_job : conversion_job {
  bool interrupted = false;
  std::vector<std::string> messages;
  system_facts facts;
  int saves = 0;
  bool is_interrupted() const override { return interrupted; }
  void record_message(std::int32_t, const std::string& format, const std::vector<std::string>&) override {
    messages.push_back(format);
  }
  system_facts get_system_facts() const override { return facts; }
  void set_system_facts(const system_facts& f) override { facts = f; }
  void save_recovery_status() override { ++saves; }
};

class converters : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_machine_root(root_.path() / "machine"); }
  void TearDown() override {
    tessel::windows::set_winpe_key_probe(nullptr);
    platform::registry_store::close_all();
    platform::set_machine_root({});
  }
  velmor_test::temp_dir root_{"convert"};
  fake_job job_;
  job_disks disks_;
};

TEST_F(converters, the_factory_picks_a_kind_by_operating_system_type) {
  struct row {
    int os;
    quill::detect_type::type detect;
    const char* kind;  // "" no converter
  };
  const row rows[] = {
      {quill::os_type::WINDOWS_OS, quill::detect_type::LOCAL_DISK, "windows"},
      {quill::os_type::LINUX_OS, quill::detect_type::CLOUD_DISK, "linux"},
      {quill::os_type::UNKNOWN_OS, quill::detect_type::CLOUD_DISK, "plain"},
      {quill::os_type::UNKNOWN_OS, quill::detect_type::LOCAL_DISK, ""},
      {3, quill::detect_type::CLOUD_DISK, ""},
  };
  for (const auto& r : rows) {
    quill::recovery_job_create_detail d;
    d.os_type = static_cast<quill::os_type::type>(r.os);
    d.detect_type = r.detect;
    velmor_test::log_capture log(5);
    auto c = disk_convert::create(job_, d, disks_);
    const std::string kind = !c                                                  ? ""
                             : dynamic_cast<windows_disk_convert*>(c.get())     ? "windows"
                             : dynamic_cast<linux_disk_convert*>(c.get())       ? "linux"
                                                                                : "plain";
    EXPECT_EQ(kind, r.kind) << r.os << " " << r.detect;
    EXPECT_EQ(log.count(L"Invalid OS type."), c ? 0u : 1u) << r.os;
    if (kind == "plain") {
      EXPECT_TRUE(c->locate());
      EXPECT_TRUE(c->convert());
    } else if (kind == "windows") {
      // A job without disks: nothing located, nothing converted.
      EXPECT_FALSE(c->locate());
      EXPECT_FALSE(c->convert());
    } else if (c) {
      // No emulator beside the program: nothing located, and a conversion
      // asked all the same starts nothing and fails.
      EXPECT_FALSE(c->locate());
      EXPECT_EQ(log.count(L"does not exist."), 1u);
      EXPECT_FALSE(c->convert());
      EXPECT_EQ(log.count(L"Cannot launch Linux emulator."), 1u);
    }
  }
  EXPECT_EQ(job_.messages, (std::vector<std::string>{"Initiating system conversion process.", "Failed to convert system.",
                                                     "Initiating system conversion process."}));
}

TEST_F(converters, the_emulator_time_out_only_grows_from_a_dword) {
  struct row {
    const char* name;
    std::optional<platform::DWORD> dword;
    const wchar_t* text;
    std::uint32_t expected;
  };
  const row rows[] = {
      {"missing", std::nullopt, nullptr, 30}, {"smaller", 20, nullptr, 30},
      {"larger", 45, nullptr, 45},           {"text", std::nullopt, L"90", 30},
  };
  quill::recovery_job_create_detail d;
  d.os_type = quill::os_type::WINDOWS_OS;
  for (const auto& r : rows) {
    {
      tessel::windows::registry key(tessel::windows::registry::create);
      ASSERT_TRUE(key.open(L"Software\\Orvane"));
      if (r.dword) key[L"ConvertTimeout"] = *r.dword;
      if (r.text) key[L"ConvertTimeout"] = std::wstring(r.text);
    }
    auto c = disk_convert::create(job_, d, disks_);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->get_convert_timeout(), r.expected) << r.name;
  }
}

TEST_F(converters, machine_facts_are_lower_case_and_windows_pe_is_any_key_but_a_missing_one) {
  platform::host_profile p;
  p.manufacturer = L"VMware, Inc.";
  p.model = L"VMware7,1";
  p.bios_version = L"VMW71.00V.Z1";
  ASSERT_TRUE(platform::save_host_profile(p));
  quill::recovery_job_create_detail d;
  d.os_type = quill::os_type::LINUX_OS;
  struct row {
    long status;
    bool winpe;
  };
  for (const row r : {row{platform::ERROR_FILE_NOT_FOUND, false}, row{platform::ERROR_ACCESS_DENIED, true},
                      row{platform::ERROR_SUCCESS, true}}) {
    tessel::windows::set_winpe_key_probe([s = r.status] { return s; });
    auto c = disk_convert::create(job_, d, disks_);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->get_is_winpe(), r.winpe) << r.status;
    EXPECT_EQ(c->get_manufacturer(), L"vmware, inc.");
    EXPECT_NE(c->get_manufacturer().find(L"vmware"), std::wstring::npos);
    EXPECT_EQ(c->get_model(), L"vmware7,1");
    EXPECT_EQ(c->get_bios_version(), L"vmw71.00v.z1");
    EXPECT_FALSE(c->get_is_hyperv_host());
  }
  // A Hyper-V role with a switch makes the machine a Hyper-V host; one
  // without a switch does not.
  tessel::windows::set_winpe_key_probe([] { return static_cast<long>(platform::ERROR_FILE_NOT_FOUND); });
  std::filesystem::create_directories(platform::hyperv::role_folder());
  EXPECT_FALSE(disk_convert::create(job_, d, disks_)->get_is_hyperv_host());
  ASSERT_TRUE(platform::hyperv::write_switches({{L"8A1C2D3E-0000-4000-8000-00000000000A", L"External"}}));
  EXPECT_TRUE(disk_convert::create(job_, d, disks_)->get_is_hyperv_host());
  std::filesystem::remove_all(platform::hyperv::role_folder());
  // Without a key, the real registry answers: this machine root is no PE.
  tessel::windows::set_winpe_key_probe(nullptr);
  EXPECT_FALSE(disk_convert::create(job_, d, disks_)->get_is_winpe());
  ASSERT_TRUE(velmor_test::enter_winpe());
  EXPECT_TRUE(disk_convert::create(job_, d, disks_)->get_is_winpe());
}

TEST_F(converters, a_new_context_is_empty) {
  conversion_context c;
  EXPECT_TRUE(c.system_volume_path.empty());
  EXPECT_FALSE(c.uses_boot_ini);
  EXPECT_FALSE(c.storage || c.boot_disk || c.system_disk || c.bcd || c.boot_volume || c.system_volume);
  EXPECT_EQ(c.get_os().version.dwMajorVersion, 0u);
  EXPECT_TRUE(c.boot_disk_header.empty());
}

}  // namespace
