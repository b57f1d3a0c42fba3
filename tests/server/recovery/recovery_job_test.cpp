// The recovery job in this process: target disks are disk images of the
// machine's disk table, the console is an in-process one that hands out the
// create detail, and the clock is a fake one that moves whenever a thread
// waits on it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/disks/disk_table.hpp"
#include "platform/host/restart.hpp"
#include "recovery_fixture.hpp"
#include "tessel/common/log_capture.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/registry.hpp"

namespace {

using namespace recovery_test;
using jobs_test::fake_owner;

class recovery_job_test : public ::testing::Test {
 protected:
  void SetUp() override {
    server::register_recovery_kind();
    restore_local_kind();
    use_converter(nullptr);
    platform::clear_shutdown_record();
  }
  void TearDown() override {
    leave_winpe();
    for (platform::DWORD n = 0; n < 4; ++n) platform::disks::remove_disk(n);
    restore_local_kind();
    use_converter(nullptr);
    tessel::windows::registry key(tessel::windows::registry::create);
    if (key.open(L"Software\\Orvane")) {
      key[L"SkipSystemInjection"].remove();
      key[L"RecoveryImageReady"].remove();
    }
  }

  std::shared_ptr<server::recovery_job> make_job(const quill::recovery_job_create_detail& d) {
    {
      owner.console->recovery_detail = d;
    }
    auto c = jobs_test::detail_of(quill::job_type::recovery_job, "grp");
    return std::dynamic_pointer_cast<server::recovery_job>(server::server_job::create(&owner, job_id, c));
  }

  // A local-disk detail over disks 1 and 2.
  quill::recovery_job_create_detail local_detail() {
    make_disk(dir.path(), 1, 8 << 20);
    make_disk(dir.path(), 2, 8 << 20);
    quill::recovery_job_create_detail d;
    d.replica_id = "replica-9";
    d.detect_type = quill::detect_type::LOCAL_DISK;
    d.lun_mapping["boot"] = identity_of(1);
    d.lun_mapping["data"] = identity_of(2);
    return d;
  }

  std::shared_ptr<call_log> record_kind(quill::detect_type::type kind) {
    auto log = std::make_shared<call_log>();
    server::disk_recovery::register_kind(kind, [log](server::disk_recovery_owner& job,
                                                     const server::disk_recovery::detail_type& d) {
      return std::shared_ptr<server::disk_recovery>(std::make_shared<recording_recovery>(job, d, log));
    });
    return log;
  }

  void run(server::recovery_job& job) {
    jobs_test::clock_pump pump(clock);
    job.execute();
  }

  velmor_test::temp_dir dir{"recov"};
  jobs_test::program_folder folder;
  fake_owner owner;
  platform::fake_clock clock;
  platform::scoped_clock use_clock{clock};
};

// Each of the three settings skips the conversion: the disks are found,
// taken offline (the boot disk too, since it is no boot disk of this
// machine), finished with an empty name, and the run ends finished.
TEST_F(recovery_job_test, each_skip_setting_finishes_without_conversion) {
  enum class way { detail, marker, registry };
  for (way w : {way::detail, way::marker, way::registry}) {
    SCOPED_TRACE(static_cast<int>(w));
    auto d = local_detail();
    if (w == way::detail) d.skip_system_injection = true;
    if (w == way::marker) std::ofstream(folder.path() / "skip_system_injection").close();
    if (w == way::registry) {
      tessel::windows::registry key(tessel::windows::registry::create);
      ASSERT_TRUE(key.open(L"Software\\Orvane"));
      key[L"SkipSystemInjection"] = static_cast<std::uint32_t>(1);
    }
    auto script = std::make_shared<converter_script>();
    use_converter(script);
    auto job = make_job(d);
    ASSERT_TRUE(job);
    run(*job);
    auto m = descs(*job);
    EXPECT_TRUE(has(m, "Initializing provision process."));
    EXPECT_TRUE(has(m, "System conversion skipped."));
    EXPECT_FALSE(has(m, "System converted."));
    EXPECT_TRUE(script->numbers_seen.empty()) << "the converter ran";
    EXPECT_EQ(job->get_state(), quill::job_state::job_state_finished);
    for (platform::DWORD n : {1u, 2u}) {
      auto e = platform::disks::find_disk(n);
      ASSERT_TRUE(e);
      EXPECT_TRUE(e->offline) << n;
    }
    auto reports = owner.console->recovery_reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().state, quill::job_state::job_state_finished);
    EXPECT_FALSE(reports.back().is_error);
    EXPECT_FALSE(tessel::windows::is_winpe());
    EXPECT_TRUE(platform::recorded_shutdown_requests().empty()) << "outside Windows PE nothing restarts";
    // The next trigger only asks the console again.
    std::size_t fetches = owner.console->count("get_recovery_job_create_detail");
    run(*job);
    EXPECT_EQ(owner.console->count("get_recovery_job_create_detail"), fetches + 1);
    job->remove();
    fs::remove(folder.path() / "skip_system_injection");
    tessel::windows::registry key(tessel::windows::registry::create);
    if (key.open(L"Software\\Orvane")) key[L"SkipSystemInjection"].remove();
    for (platform::DWORD n : {1u, 2u}) platform::disks::remove_disk(n);
  }
}

// The conversion's outcomes: every failure after a successful open cleans
// the recovery up (also when there is no converter at all), success
// finishes it with the converted boot disk's name.
TEST_F(recovery_job_test, conversion_outcomes_clean_up_or_finish_with_the_boot_disk) {
  struct outcome_case {
    const char* name;
    bool has_converter, locate, convert, open;
    std::vector<std::string> calls;
    const char* message;  // recorded error (or nullptr)
    bool error;
  };
  const outcome_case cases[] = {
      {"no converter", false, true, true, true, {"open", "cleanup"}, "Failed to convert system.", true},
      {"locate fails", true, false, true, true, {"open", "cleanup"}, "Failed to convert system.", true},
      {"convert fails", true, true, false, true, {"open", "cleanup"}, nullptr, true},
      {"open fails", true, true, true, false, {"open", "cleanup"}, "Failed to access job devices.", true},
      {"converted", true, true, true, true, {"open", "finish:boot"}, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = record_kind(quill::detect_type::LOCAL_DISK);
    log->open_answer = c.open;
    std::shared_ptr<converter_script> script;
    if (c.has_converter) {
      script = std::make_shared<converter_script>();
      script->locate = c.locate;
      script->convert = c.convert;
      script->facts = {"boot", "Windows Server 2019", "AMD64", "host-7", true};
    }
    use_converter(script);
    quill::recovery_job_create_detail d;
    d.replica_id = "replica-9";
    d.lun_mapping["boot"] = identity_of(1);
    d.lun_mapping["data"] = identity_of(2);
    auto job = make_job(d);
    run(*job);
    EXPECT_EQ(log->get(), c.calls);
    auto m = descs(*job);
    if (c.message) {
      EXPECT_TRUE(has(m, c.message)) << c.message;
    } else if (c.error) {
      EXPECT_FALSE(has(m, "Failed to convert system."));
    }
    EXPECT_EQ(has(m, "System converted."), !c.error);
    quill::job_detail detail;
    job->get_job_detail(detail, boost::posix_time::ptime());
    EXPECT_EQ(detail.v.is_error, c.error);
    if (!c.error) {
      EXPECT_EQ(script->numbers_seen, (std::vector<std::int32_t>{7, 7}));
      EXPECT_EQ(detail.v.state, quill::job_state::job_state_finished);
      EXPECT_EQ(detail.v.boot_disk, "boot");
      EXPECT_EQ(detail.v.os_name, "Windows Server 2019");
      EXPECT_EQ(detail.v.architecture, quill::architecture_type::X64);
      EXPECT_EQ(detail.v.host_name, "host-7");
      EXPECT_TRUE(detail.v.is_windows_update);
      EXPECT_EQ(detail.v.replica_id, "replica-9");
      EXPECT_TRUE(detail.v.__isset.port);
      EXPECT_EQ(detail.v.port, 0);
      // The status keys as a second job object reads them back.
      auto again = std::make_shared<server::recovery_job>(&owner, job_id,
                                                          jobs_test::detail_of(quill::job_type::recovery_job, "grp"));
      ASSERT_TRUE(again->load_job_status(job->get_status_path()));
      auto f = again->get_system_facts();
      EXPECT_EQ(f.boot, "boot");
      EXPECT_EQ(f.platform, "Windows Server 2019");
      EXPECT_EQ(f.arch, "amd64") << "the job detail lower-cases it in place";
      EXPECT_EQ(f.name, "host-7");
      EXPECT_TRUE(f.windows_update);
    }
    job->remove();
  }
}

TEST_F(recovery_job_test, job_detail_architecture_and_a_status_file_missing_a_key) {
  auto job = make_job(quill::recovery_job_create_detail());
  const std::pair<const char*, quill::architecture_type::type> arches[] = {
      {"x86", quill::architecture_type::X86},
      {"X86", quill::architecture_type::X86},
      {"amd64", quill::architecture_type::X64},
      {"", quill::architecture_type::X86},  // left at its default
  };
  for (const auto& [arch, expected] : arches) {
    SCOPED_TRACE(arch);
    job->set_system_facts({"", "", arch, "", false});
    quill::job_detail detail;
    job->get_job_detail(detail, boost::posix_time::ptime());
    EXPECT_EQ(detail.v.architecture, expected);
  }
  ASSERT_TRUE(job->save_job_status());
  // Drop one key: the file no longer loads.
  boost::property_tree::ptree tree;
  ASSERT_TRUE(job->load_status(job->get_status_path(), tree));
  tree.erase("windows_update");
  ASSERT_TRUE(job->server::server_job::save_status(tree));
  EXPECT_ANY_THROW(job->load_job_status(job->get_status_path()));
}

TEST_F(recovery_job_test, kinds_that_cannot_present_their_targets_and_an_empty_mapping) {
  struct kind_case {
    quill::detect_type::type type;
    quill::ceph_access_type::type access;
    bool mapped;
    const char* message;
    bool error;
  };
  const kind_case cases[] = {
      {quill::detect_type::OPENSTACK_DISK, quill::ceph_access_type::ISCSI, true, "Invalid process specifications.", true},
      {quill::detect_type::AZURE_BLOB, quill::ceph_access_type::ISCSI, true, "Invalid process specifications.", true},
      {quill::detect_type::CEPH_DISK, quill::ceph_access_type::FILEMODE, true, "Invalid process specifications.", true},
      // No platform to export the volumes from: the open fails.
      {quill::detect_type::NBD_DISK, quill::ceph_access_type::ISCSI, true, "Failed to access job devices.", true},
      {quill::detect_type::LOCAL_DISK, quill::ceph_access_type::ISCSI, false, "Failed to access job devices.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    quill::recovery_job_create_detail d;
    d.detect_type = c.type;
    d.options.ceph.type = c.access;
    if (c.mapped) d.lun_mapping["a"] = identity_of(1);
    auto job = make_job(d);
    run(*job);
    EXPECT_TRUE(has(descs(*job), c.message));
    EXPECT_EQ((job->get_state() & server::recovery_job::error_bit) != 0, c.error);
    job->remove();
  }
  // A cloud disk needs no mapping and is finished without a skip message.
  quill::recovery_job_create_detail cloud;
  cloud.detect_type = quill::detect_type::CLOUD_DISK;
  auto job = make_job(cloud);
  run(*job);
  EXPECT_EQ(job->get_state(), quill::job_state::job_state_finished);
  EXPECT_FALSE(has(descs(*job), "System conversion skipped."));
}

TEST_F(recovery_job_test, refresh_collapses_doubled_backslashes_and_a_lost_job_is_removed) {
  const std::pair<std::string, std::string> paths[] = {
      {"D:\\\\vm\\\\disks", "D:\\vm\\disks"},
      {"a\\\\\\b", "a\\\\b"},
      {"a\\\\\\\\b", "a\\\\b"},
      {"plain\\path", "plain\\path"},
  };
  for (const auto& [sent, kept] : paths) {
    quill::recovery_job_create_detail d;
    d.options.__set_virtual_disk(quill::virtual_disk_options());
    d.options.virtual_disk.path = sent;
    auto job = make_job(d);
    ASSERT_TRUE(job->refresh_create_detail());
    EXPECT_EQ(job->get_kind_detail().options.virtual_disk.path, kept) << sent;
  }
  auto job = make_job(quill::recovery_job_create_detail());
  owner.console->script("get_recovery_job_create_detail", []() -> bool { throw quill::job_not_found(); });
  EXPECT_FALSE(job->refresh_create_detail());
  EXPECT_EQ(owner.calls().back(), std::string("remove_job ") + job_id);
}

// The storage platform's credentials are kept protected in the
// configuration file and come back in clear.
TEST_F(recovery_job_test, ceph_credentials_are_stored_protected) {
  quill::recovery_job_create_detail d;
  d.detect_type = quill::detect_type::CEPH_DISK;
  d.options.__set_ceph(quill::ceph_options());
  d.options.ceph.username = "storage-admin";
  d.options.ceph.password = "s3cret-pa55";
  auto job = make_job(d);
  ASSERT_TRUE(job->refresh_create_detail());
  ASSERT_TRUE(job->download_scripts());
  const std::string stored = velmor_test::read_file(fs::path(job->get_config_path()));
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.find("s3cret-pa55"), std::string::npos);
  EXPECT_EQ(stored.find("storage-admin"), std::string::npos);
  server::recovery_job again(&owner, job_id, jobs_test::detail_of(quill::job_type::recovery_job, "grp"));
  ASSERT_TRUE(again.load_config(job->get_config_path()));
  EXPECT_EQ(again.get_kind_detail().options.ceph.password, "s3cret-pa55");
  EXPECT_EQ(again.get_kind_detail().options.ceph.username, "storage-admin");
}

// In Windows PE a finished provision flags the environment ready, clears the
// files of DAVROOT and restarts the environment ten times over.
TEST_F(recovery_job_test, in_windows_pe_the_environment_is_flagged_and_restarted) {
  ASSERT_TRUE(velmor_test::enter_winpe());
  const fs::path davroot = dir / "davroot";
  fs::create_directories(davroot / "keep");
  velmor_test::write_file(davroot / "old.blk", "x");
  velmor_test::write_file(davroot / "keep" / "inner.blk", "y");
  ::setenv("DAVROOT", davroot.c_str(), 1);
  const fs::path system = fs::path(tessel::to_utf8(tessel::windows::get_system_folder()));
  fs::create_directories(system);
  const fs::path record = dir / "wpeutil.calls";
  velmor_test::write_file(system / "wpeutil.exe", "#!/bin/sh\necho \"$@\" >> '" + record.string() + "'\n");
  fs::permissions(system / "wpeutil.exe", fs::perms::owner_all);

  quill::recovery_job_create_detail d;
  d.detect_type = quill::detect_type::CLOUD_DISK;
  d.reboot_winpe = true;
  d.is_enable_debug_on_successful = true;
  auto job = make_job(d);
  run(*job);
  ::unsetenv("DAVROOT");
  EXPECT_EQ(job->get_state(), quill::job_state::job_state_finished);
  {
    tessel::windows::registry key(tessel::windows::registry::read_only);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    EXPECT_EQ(key[L"RecoveryImageReady"].to_dword(), 1u);
  }
  const std::string calls = velmor_test::read_file(record);
  std::size_t lines = static_cast<std::size_t>(std::count(calls.begin(), calls.end(), '\n'));
  EXPECT_EQ(lines, 10u) << calls;
  EXPECT_EQ(calls.substr(0, 7), "reboot\n");
  EXPECT_EQ(platform::recorded_shutdown_requests().size(), 10u);
  const std::string log = velmor_test::read_file(platform::machine_root() / "host" / "restart.log");
  EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), 10u) << log;
  EXPECT_FALSE(fs::exists(davroot / "old.blk"));
  EXPECT_TRUE(fs::exists(davroot / "keep" / "inner.blk"));
  EXPECT_EQ(owner.console->uploads().size(), 1u);
}

}  // namespace
