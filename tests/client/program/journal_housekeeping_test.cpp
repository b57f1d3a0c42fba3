// What the service-mode handler sets up for the changed-block journal: the
// journal-enabled flag from the driver's service, the boot options and its
// device, and the map-file job at the interval the registry gives.
#include <gtest/gtest.h>

#include "client/journal/continuous_data_replication.hpp"
#include "client/program/client_service_handler.hpp"
#include "platform/journal_driver/journal_driver.hpp"
#include "platform/process_env.hpp"
#include "journal_service.hpp"
#include "test_support.hpp"
#include "tessel/windows/registry.hpp"

namespace {

using client_test::add_driver_service;
using client_test::set_boot_options;
namespace jd = platform::journal_driver;

class journal_housekeeping : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_machine_root(dir.path() / "machine");
    platform::set_program_folder(dir.path() / "program");
  }
  void TearDown() override {
    client::journal_enabled = false;
    client::journal::set_journal_usable(false);
    platform::set_program_folder({});
    platform::set_machine_root({});
  }
  static void set_dword(const wchar_t* name, platform::DWORD value) {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[name] = value;
  }

  // What the host description tells a server about continuous data
  // replication.
  static bool cdr_support(client::client_service_handler& h) {
    cloud::quill::machine m;
    h.get_host_info(m, false);
    return m.is_cdr_support;
  }

  velmor_test::temp_dir dir{"journal-housekeeping"};
};

TEST_F(journal_housekeeping, the_flag_needs_the_service_the_boot_options_and_the_device) {
  {
    client::client_service_handler h(L"", true);
    EXPECT_FALSE(client::journal_enabled);  // no service
  }
  add_driver_service();
  set_boot_options(L" NOEXECUTE=OPTIN");
  {
    client::client_service_handler h(L"", true);
    EXPECT_FALSE(client::journal_enabled);  // the device does not open
  }
  jd::install();
  {
    client::client_service_handler h(L"", true);
    EXPECT_TRUE(client::journal_enabled);
    EXPECT_TRUE(client::journal::journal_usable());
    EXPECT_TRUE(cdr_support(h));
  }
  set_boot_options(L" NOEXECUTE=OPTIN  ZKJR:OFF");
  {
    client::client_service_handler h(L"", true);
    EXPECT_FALSE(client::journal_enabled);
    // The device opens, but the answer is the flag's.
    EXPECT_FALSE(cdr_support(h));
    EXPECT_FALSE(client::journal::journal_usable());
  }
}

TEST_F(journal_housekeeping, the_map_file_job_runs_at_the_registry_interval_unless_disabled) {
  struct row {
    int interval;  // -1: value absent
    int disable;   // -1: value absent
    int minutes;   // 0: no job
  };
  const row rows[] = {{-1, -1, 15}, {0, -1, 15}, {45, -1, 45}, {60, 0, 60}, {61, -1, 60}, {1000, -1, 60},
                      {45, 1, 0}};
  int n = 0;
  for (const auto& r : rows) {
    platform::set_machine_root(dir.path() / ("machine" + std::to_string(++n)));
    if (r.interval >= 0) set_dword(L"UMAPInterval", static_cast<platform::DWORD>(r.interval));
    if (r.disable >= 0) set_dword(L"DisableUMAP", static_cast<platform::DWORD>(r.disable));
    client::client_service_handler h(L"", true);
    auto triggers = h.get_scheduler().get_job_triggers(L"umap_job");
    if (r.minutes == 0) {
      EXPECT_TRUE(triggers.empty()) << r.interval;
      continue;
    }
    ASSERT_EQ(triggers.size(), 1u) << r.interval;
    auto interval = std::dynamic_pointer_cast<tessel::interval_trigger>(triggers[0]);
    ASSERT_TRUE(interval) << r.interval;
    EXPECT_EQ(interval->get_interval(), boost::posix_time::minutes(r.minutes)) << r.interval;
    EXPECT_EQ(interval->get_max_count(), 0u);
  }
}

}  // namespace
