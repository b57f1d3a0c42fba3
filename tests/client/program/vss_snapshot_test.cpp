// The snapshot sets of the client over the shadow-copy stand-in, on two
// NTFS volumes of a disk image: records in the ordinal order of the names,
// a second name of a volume answered 0x8004230D, each failing call logged
// with its HRESULT and no set left behind by a failed take, sets seen and
// deleted by another process, deletion by GUID text with or without braces.
#include "client/snapshots/vss_snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "client/program/client_service_handler.hpp"
#include "ntfs_machine.hpp"
#include "platform/clock.hpp"
#include "platform/process/command_line.hpp"
#include "platform/scm/service_manager.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/service.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include "platform/disks/disk_table.hpp"
#include "platform/process_env.hpp"
#include "platform/vss/backup_components.hpp"
#include "tessel/common/trace_log.hpp"
#include "test_support.hpp"

namespace {

namespace vss = platform::vss;
using client::vss_snapshot;

// What a take whose every attempt gives a short set did: the attempts it
// made and the time it waited on the clock.
struct short_sets_run {
  std::size_t attempts = 0;
  std::uint64_t waited_ms = 0;
};

class vss_snapshot_test : public velmor_test::ntfs_machine {
 protected:
  void SetUp() override {
    ntfs_machine::SetUp();
    // The first volume is D:, the second C:.
    const auto names = add_ntfs_disk(2, {10, 10}, L"DC");
    ASSERT_EQ(names.size(), 2u);
    first = names[0];
    second = names[1];
    old_file = tessel::trace_log_get_file();
    old_level = tessel::trace_log_get_level();
    tessel::trace_log_set_level(4);
    tessel::trace_log_set_file((dir / "trace.log").wstring());
  }
  void TearDown() override {
    vss::clear_faults();
    tessel::trace_log_set_file(old_file);
    tessel::trace_log_set_level(old_level);
    ntfs_machine::TearDown();
  }
  std::string log() const { return velmor_test::read_file(dir / "trace.log"); }
  static std::size_t sets_on_machine() {
    vss_snapshot v;
    return v.query_snapshots().size();
  }

  // Takes a set of two names of one volume (every take gives one record for
  // two names) with the attempt and wait settings given; absent ones removed.
  short_sets_run take_short_sets(std::optional<platform::DWORD> retry, std::optional<platform::DWORD> timeout) {
    {
      tessel::windows::registry key(tessel::windows::registry::create);
      EXPECT_TRUE(key.open(L"Software\\Orvane"));
      if (retry) key[L"RetryVSSSnapshot"] = *retry; else key[L"RetryVSSSnapshot"].remove();
      if (timeout) key[L"SnapshotTimeout"] = *timeout; else key[L"SnapshotTimeout"].remove();
    }
    auto gather = client::client_service_handler::gather_volumes;
    client::client_service_handler::gather_volumes = [&](const std::set<std::string>&) {
      return std::vector<std::pair<std::wstring, std::wstring>>{{first, first}, {L"D:\\", first}};
    };
    const std::size_t logged = log().size();
    platform::fake_clock clock;
    platform::scoped_clock use(clock);
    const std::uint64_t began = clock.tick_ms();
    std::atomic<bool> done{false};
    // The pauses pass at once.
    std::thread pump([&] {
      while (!done) {
        if (clock.blocked() > 0) clock.advance(std::chrono::seconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    {
      client::client_service_handler h(L"", false);
      cloud::quill::take_snapshots_parameters p;
      p.disks = {"disk-2"};
      p.__set_replica_id("r-1");
      h._take_snapshots(p);
    }
    done = true;
    pump.join();
    client::client_service_handler::gather_volumes = gather;
    short_sets_run r;
    r.waited_ms = clock.tick_ms() - began;
    const std::string text = log().substr(logged);
    for (auto at = text.find("volumes.size() != snapshots.size()"); at != std::string::npos;
         at = text.find("volumes.size() != snapshots.size()", at + 1))
      ++r.attempts;
    return r;
  }

  std::wstring first, second;
  std::wstring old_file;
  int old_level = 0;
};

TEST_F(vss_snapshot_test, records_follow_the_ordinal_order_of_names_and_a_second_name_is_passed_over) {
  vss_snapshot v;
  // D: before C:, then the GUID name of D: again (already in the set) last.
  auto taken = v.take_snapshot({L"D:\\", L"C:\\", first});
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0]->original_volume_name, second);  // "C:\" sorts first
  EXPECT_EQ(taken[1]->original_volume_name, first);
  EXPECT_EQ(taken[0]->snapshot_set_id, taken[1]->snapshot_set_id);
  EXPECT_EQ(taken[0]->snapshots_count, 2);
  EXPECT_FALSE(taken[0]->creation_time_stamp.is_not_a_date_time());
  const std::string text = log();
  EXPECT_NE(text.find("Gathering metadata from writers..."), std::string::npos);
  EXPECT_NE(text.find("calling StartSnapshotSet..."), std::string::npos);
  EXPECT_NE(text.find("AddToSnapshotSet SnapshtSetId (" + taken[0]->snapshot_set_id.to_string() + ")..."),
            std::string::npos);
  EXPECT_NE(text.find("Preparing for backup..."), std::string::npos);
  EXPECT_NE(text.find("Taking snapshots..."), std::string::npos);
  std::string first_narrow(first.begin(), first.end());
  EXPECT_NE(text.find("AddToSnapshotSet (" + first_narrow + ") - Returned HRESULT = 0x8004230d"), std::string::npos)
      << text;

  // A name listed twice is added once: one snapshot in the set, and the
  // second name is never offered to the service.
  const std::size_t before = log().size();
  auto twice = v.take_snapshot({L"C:\\", L"C:\\"});
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0]->snapshots_count, 1);
  std::size_t in_set = 0;
  for (const auto& r : v.query_snapshots()) in_set += r->snapshot_set_id == twice[0]->snapshot_set_id;
  EXPECT_EQ(in_set, 1u);
  const std::string added = log().substr(before);
  std::size_t offered = 0;
  for (auto at = added.find("AddToSnapshotSet (C:\\) "); at != std::string::npos;
       at = added.find("AddToSnapshotSet (C:\\) ", at + 1))
    ++offered;
  EXPECT_EQ(offered, 1u) << added;
  EXPECT_EQ(added.find("Returned HRESULT"), std::string::npos) << added;
  EXPECT_EQ(sets_on_machine(), 3u);
  // No volume: nothing is taken.
  EXPECT_TRUE(v.take_snapshot({}).empty());
  EXPECT_EQ(sets_on_machine(), 3u);
}

TEST_F(vss_snapshot_test, every_failing_call_is_logged_and_leaves_no_set) {
  struct step {
    const char* call;
    const char* message;
  };
  const step steps[] = {
      {"CreateVssBackupComponents", "CreateVssBackupComponents - Returned HRESULT = 0x80042302"},
      {"InitializeForBackup", "InitializeForBackup - Returned HRESULT = 0x80042302"},
      {"SetContext", "SetContext - Returned HRESULT = 0x80042302"},
      {"GatherWriterMetadata", "_backup->GatherWriterMetadata - Returned HRESULT = 0x80042302"},
      {"GatherWriterMetadata.Wait", "_async->Wait() - Returned HRESULT = 0x80042302"},
      {"StartSnapshotSet", "StartSnapshotSet - Returned HRESULT = 0x80042302"},
      {"AddToSnapshotSet", "- Returned HRESULT = 0x80042302"},
      {"SetBackupState", "SetBackupState - Returned HRESULT = 0x80042302"},
      {"PrepareForBackup", "PrepareForBackup - Returned HRESULT = 0x80042302"},
      {"PrepareForBackup.Wait", "_prepare->Wait - Returned HRESULT = 0x80042302"},
      {"DoSnapshotSet", "DoSnapshotSet - Returned HRESULT = 0x80042302"},
      // The set is made by then: it is deleted again.
      {"DoSnapshotSet.Wait", "_do_shadow_copy->Wait - Returned HRESULT = 0x80042302"},
  };
  vss_snapshot v;
  for (const auto& s : steps) {
    vss::clear_faults();
    vss::inject_fault(s.call, static_cast<platform::HRESULT>(0x80042302));
    EXPECT_TRUE(v.take_snapshot({L"C:\\", L"D:\\"}).empty()) << s.call;
    EXPECT_NE(log().find(s.message), std::string::npos) << s.call;
    vss::clear_faults();
    EXPECT_EQ(sets_on_machine(), 0u) << s.call;
    std::size_t copies = 0;
    if (std::filesystem::exists(dir / "machine" / "vss"))
      for (const auto& e : std::filesystem::directory_iterator(dir / "machine" / "vss"))
        if (e.path().extension() == ".img" || e.path().extension() == ".tmp") ++copies;
    EXPECT_EQ(copies, 0u) << s.call;
  }
  // A snapshot whose properties cannot be read is missing from the result
  // (a short result the caller deletes); with none reported the set is a
  // failed take and goes too.
  vss::inject_fault("GetSnapshotProperties", static_cast<platform::HRESULT>(0x80042302));
  EXPECT_TRUE(v.take_snapshot({L"C:\\"}).empty());
  EXPECT_NE(log().find("_backup->GetSnapshotProperties - Returned HRESULT = 0x80042302"), std::string::npos);
  vss::clear_faults();
  EXPECT_EQ(sets_on_machine(), 0u);
}

TEST_F(vss_snapshot_test, another_process_sees_the_set_and_deletion_takes_braces_or_none) {
  vss_snapshot v;
  auto a = v.take_snapshot({L"C:\\"});
  auto b = v.take_snapshot({L"D:\\"});
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  const std::wstring a_set = a[0]->snapshot_set_id.to_wstring();
  pid_t pid = ::fork();
  if (pid == 0) {
    vss_snapshot other;
    auto all = other.query_snapshots();
    bool seen = all.size() == 2 && all[0]->snapshot_set_id == a[0]->snapshot_set_id &&
                all[0]->snapshot_device_object == a[0]->snapshot_device_object;
    std::int32_t deleted = 0;
    tessel::guid_ left;
    bool gone = other.delete_snapshot_set(L"{" + a_set + L"}", deleted, left) == vss::S_OK && deleted == 1;
    ::_exit(seen && gone ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto left_over = v.query_snapshots();
  ASSERT_EQ(left_over.size(), 1u);
  EXPECT_EQ(left_over[0]->snapshot_set_id, b[0]->snapshot_set_id);

  std::int32_t deleted = 0;
  tessel::guid_ non_deleted;
  // A short text is no GUID: the parser's exception, nothing deleted.
  EXPECT_ANY_THROW(v.delete_snapshot_set(b[0]->snapshot_set_id.to_wstring().substr(0, 30), deleted, non_deleted));
  EXPECT_EQ(sets_on_machine(), 1u);
  EXPECT_EQ(v.delete_snapshot_set(b[0]->snapshot_set_id.to_wstring(), deleted, non_deleted), vss::S_OK);
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(non_deleted, tessel::guid_());
  EXPECT_EQ(sets_on_machine(), 0u);
  // Deleting it again is the service's "not found", logged with the text given.
  EXPECT_EQ(v.delete_snapshot_set(a_set, deleted, non_deleted), vss::VSS_E_OBJECT_NOT_FOUND);
  std::string narrow(a_set.begin(), a_set.end());
  EXPECT_NE(log().find("DeleteSnapshots(" + narrow + ") - Returned HRESULT = 0x80042308"), std::string::npos);
}

TEST_F(vss_snapshot_test, the_service_deletes_each_short_set_before_it_tries_again) {
  auto r = take_short_sets(3, std::nullopt);
  EXPECT_EQ(r.attempts, 3u);
  EXPECT_EQ(sets_on_machine(), 0u);
}

// RetryVSSSnapshot counts only from 3; SnapshotTimeout waits its minutes
// before the first attempt only from 10.
TEST_F(vss_snapshot_test, the_attempts_and_the_wait_before_them_follow_their_lower_bounds) {
  struct row {
    std::optional<platform::DWORD> retry, timeout;
    std::size_t attempts;
    bool waits;
  };
  const row rows[] = {
      {2, std::nullopt, 5, false},
      {std::nullopt, std::nullopt, 5, false},
      {4, 9, 4, false},
      {3, 10, 3, true},
  };
  for (const auto& r : rows) {
    auto got = take_short_sets(r.retry, r.timeout);
    EXPECT_EQ(got.attempts, r.attempts) << (r.retry ? *r.retry : 0);
    const std::uint64_t pauses = (r.attempts - 1) * 5000;
    if (r.waits)
      EXPECT_GE(got.waited_ms, pauses + 600000u) << "ten minutes before the first attempt";
    else
      EXPECT_LT(got.waited_ms, 600000u) << (r.timeout ? *r.timeout : 0);
    EXPECT_EQ(sets_on_machine(), 0u);
  }
}

TEST_F(vss_snapshot_test, init_grants_the_access_asked_restarting_the_service_once_and_release_restores_it) {
  const auto starts = dir / "vss-starts.txt";
  {
    auto manager = platform::scm::OpenSCManagerW(L"", platform::scm::SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    platform::scm::service_definition d;
    d.name = L"vss";
    // The helper program notes each start and runs until it is stopped.
    d.binary_path_name = platform::process::make_command_line(
        L"/bin/sh", {L"-c", L"echo started >> '" + starts.wstring() + L"'; exec sleep 600"});
    auto service = platform::scm::CreateServiceW(manager, d, platform::scm::SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(platform::scm::StartServiceW(service));
    platform::scm::CloseServiceHandle(service);
    platform::scm::CloseServiceHandle(manager);
  }
  // The starts noted, once at least `least` are (or after 5 seconds).
  auto started = [&](std::size_t least) {
    std::size_t n = 0;
    for (int i = 0; i < 250; ++i) {
      std::string text = std::filesystem::exists(starts) ? velmor_test::read_file(starts) : std::string();
      n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
      if (n >= least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return n;
  };
  auto access = [] {
    tessel::windows::registry key(tessel::windows::registry::read_only);
    EXPECT_TRUE(key.open(L"SYSTEM\\CurrentControlSet\\Services\\VSS\\VssAccessControl"));
    return key[L"NT Authority\\NetworkService"].to_dword();
  };
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"SYSTEM\\CurrentControlSet\\Services\\VSS\\VssAccessControl"));
    key[L"NT Authority\\NetworkService"] = static_cast<platform::DWORD>(1);
    tessel::windows::registry settings(tessel::windows::registry::create);
    ASSERT_TRUE(settings.open(L"Software\\Orvane"));
    // Text is not honoured: the wanted value stays 1, nothing changes.
    settings[L"VssAccessControl"] = std::wstring(L"0");
  }
  ASSERT_EQ(started(1), 1u);
  {
    vss_snapshot v;
    v.init(L"out");
    EXPECT_FALSE(v.access_changed);
    EXPECT_EQ(v.output_folder, L"out");
  }
  EXPECT_EQ(access(), 1u);
  {
    tessel::windows::registry settings(tessel::windows::registry::create);
    ASSERT_TRUE(settings.open(L"Software\\Orvane"));
    settings[L"VssAccessControl"] = static_cast<platform::DWORD>(0);
  }
  vss_snapshot v;
  v.init(L"out");
  EXPECT_TRUE(v.access_changed);
  EXPECT_EQ(v.previous_access, 1u);
  EXPECT_EQ(access(), 0u);
  v.init(L"out");
  v.release();
  EXPECT_FALSE(v.access_changed);
  EXPECT_EQ(access(), 1u);
  // One restart in all: the second init and the release leave it be.
  EXPECT_EQ(started(2), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(started(0), 2u);

  // Someone else sets the value between two inits: the second init records
  // that value as the one to put back, and restarts the service again.
  v.init(L"out");
  EXPECT_EQ(access(), 0u);
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"SYSTEM\\CurrentControlSet\\Services\\VSS\\VssAccessControl"));
    key[L"NT Authority\\NetworkService"] = static_cast<platform::DWORD>(5);
  }
  v.init(L"out");
  EXPECT_EQ(v.previous_access, 5u);
  EXPECT_EQ(access(), 0u);
  v.release();
  EXPECT_EQ(access(), 5u);
  EXPECT_EQ(started(4), 4u);
  auto s = tessel::windows::service::get_service(L"vss");
  s.stop();

  // Without the service to restart, init raises the service's error to the
  // caller once the value is written; release still puts the old one back.
  ASSERT_TRUE(s.remove());
  vss_snapshot lone;
  EXPECT_THROW(lone.init(L"out"), tessel::windows::service_exception);
  EXPECT_TRUE(lone.access_changed);
  EXPECT_EQ(access(), 0u);
  lone.release();
  EXPECT_EQ(access(), 5u);
}

}  // namespace
