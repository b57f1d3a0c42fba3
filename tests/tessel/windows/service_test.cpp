#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <filesystem>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "../common/log_capture.hpp"
#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/process/command_line.hpp"
#include "platform/process/procfs.hpp"
#include "platform/process_env.hpp"
#include "platform/scm/service_manager.hpp"
#include "platform/utf.hpp"
#include "test_support.hpp"
#include "tessel/windows/service.hpp"

using namespace platform::scm;
using platform::DWORD;
using tessel::windows::service;
using tessel::windows::service_exception;
using velmor_test::log_capture;
namespace fs = std::filesystem;

namespace {

std::wstring helper_program() {
#ifdef VELMOR_TEST_SERVICE
  fs::path p = VELMOR_TEST_SERVICE;
#else
  fs::path p = platform::program_folder() / "velmor_test_service";
#endif
  return platform::utf8_to_wide(p.string());
}

class service_table : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_machine_root(root_.path()); }
  void TearDown() override { platform::set_machine_root({}); }

  void create(service_definition def, const std::wstring& machine = L"") {
    SC_HANDLE m = OpenSCManagerW(machine, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m, nullptr);
    SC_HANDLE s = CreateServiceW(m, def, SERVICE_ALL_ACCESS);
    ASSERT_NE(s, nullptr) << platform::GetLastError();
    CloseServiceHandle(s);
    CloseServiceHandle(m);
  }
  // A scripted service, running unless said otherwise.
  void create_simulated(const std::wstring& name, simulation how = {}, std::vector<std::wstring> deps = {},
                        bool running = true) {
    service_definition d;
    d.name = name;
    d.dependencies = std::move(deps);
    create(d);
    ASSERT_TRUE(simulate(L"", name, how));
    if (running) {
      ASSERT_TRUE(play(L"", name, {{0, SERVICE_RUNNING, 0, 0, 0}}));
    }
  }

  velmor_test::temp_dir root_{"scm"};
};

// A fake clock that counts the waits begun on it, so that a test can move
// time exactly once per wait of the code under test.
class stepping_clock final : public platform::clock {
 public:
  std::chrono::system_clock::time_point utc_now() override { return inner_.utc_now(); }
  std::uint64_t tick_ms() override { return inner_.tick_ms(); }
  void sleep_ms(std::uint64_t ms) override {
    deadline_ = inner_.tick_ms() + ms;
    ++waits_;
    inner_.sleep_ms(ms);
  }
  bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, std::uint64_t deadline,
                  const std::function<bool()>& pred) override {
    deadline_ = deadline;
    ++waits_;
    return inner_.wait_until(lk, cv, deadline, pred);
  }

  // Runs fn on a thread, moving time to the end of each of its waits.
  template <class Fn>
  auto drive(Fn fn, int max_steps = 400) {
    int seen = waits_;
    auto result = std::async(std::launch::async, fn);
    for (int i = 0; i < max_steps * 100; ++i) {
      if (result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
      if (waits_ > seen && inner_.wait_for_blocked(1, std::chrono::milliseconds(10))) {
        seen = waits_;
        const std::uint64_t now = inner_.tick_ms();
        inner_.advance(std::chrono::milliseconds(deadline_ > now ? deadline_ - now : 0));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return result.get();
  }

 private:
  platform::fake_clock inner_;
  std::atomic<int> waits_{0};
  std::atomic<std::uint64_t> deadline_{0};
};

}  // namespace

TEST_F(service_table, a_service_program_starts_runs_and_stops) {
  stepping_clock clock;
  platform::scoped_clock use(clock);
  service_definition d;
  d.name = L"VelmorHelper";
  d.binary_path_name = platform::process::make_command_line(helper_program(), {L"--exit-code", L"0"});
  create(d);

  service s = service::get_service(L"velmorhelper");
  EXPECT_EQ(s.get_path(), d.binary_path_name);
  EXPECT_EQ(s.query_status(), SERVICE_STOPPED);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(s.query_status(), SERVICE_RUNNING);

  SC_HANDLE m = OpenSCManagerW(L"", GENERIC_READ);
  SC_HANDLE h = OpenServiceW(m, L"VelmorHelper", GENERIC_READ);
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, &st, sizeof st, &needed));
  const DWORD pid = st.dwProcessId;
  ASSERT_NE(pid, 0u);
  std::wstring exe;
  ASSERT_TRUE(platform::process::read_executable_path(pid, exe));
  EXPECT_EQ(exe, helper_program());

  EXPECT_TRUE(clock.drive([&] { return s.stop(); }));
  EXPECT_EQ(s.query_status(), SERVICE_STOPPED);
  EXPECT_FALSE(platform::process::is_alive(pid));
  ASSERT_TRUE(QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, &st, sizeof st, &needed));
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  CloseServiceHandle(h);
  CloseServiceHandle(m);

  log_capture log;
  EXPECT_TRUE(s.stop());
  EXPECT_TRUE(log.contains(L"Service (velmorhelper) is already stopped"));
}

TEST_F(service_table, records_are_read_from_the_configuration) {
  service_definition d;
  d.name = L"Velmor";
  d.display_name = L"Velmor Replication";
  d.description = L"Replicates disks";
  d.binary_path_name = L"\"C:\\Program Files\\velmor\\server.exe\" -service";
  d.load_order_group = L"Base";
  d.dependencies = {L"Tcpip", L"Afd"};
  d.service_start_name = L"LocalSystem";
  d.start_type = SERVICE_AUTO_START;
  create(d);
  create_simulated(L"Plain", {}, {}, false);
  simulation unreadable;
  unreadable.description_error = platform::ERROR_ACCESS_DENIED;
  create_simulated(L"Secretive", unreadable, {}, false);

  service s = service::get_service(L"Velmor");
  EXPECT_EQ(s.get_name(), L"Velmor");
  EXPECT_EQ(s.get_display_name(), L"Velmor Replication");
  EXPECT_EQ(s.get_description(), L"Replicates disks");
  EXPECT_EQ(s.get_path(), d.binary_path_name);
  EXPECT_EQ(s.get_account(), L"LocalSystem");
  EXPECT_EQ(s.get_group(), L"Base");
  EXPECT_EQ(s.get_dependency(), L"Tcpip");
  EXPECT_EQ(s.get_start_type(), SERVICE_AUTO_START);
  EXPECT_EQ(s.get_service_type(), SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(s.get_machine(), L"");

  service named(L"Only");
  EXPECT_EQ(named.get_name(), L"Only");
  EXPECT_TRUE(named.get_path().empty());
  EXPECT_EQ(named.get_start_type(), 0u);

  log_capture log;
  EXPECT_TRUE(service::get_service(L"Plain").get_description().empty());
  EXPECT_FALSE(log.contains(L"Cannot query service description"));
  EXPECT_TRUE(service::get_service(L"Secretive").get_description().empty());
  EXPECT_TRUE(log.contains(L"Cannot query service description (Secretive) [Error: 5]"));

  auto all = service::enumerate(L"");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].get_name(), L"Plain");
  EXPECT_EQ(all[1].get_name(), L"Secretive");
  EXPECT_EQ(all[2].get_name(), L"Velmor");
  EXPECT_TRUE(service::exists(L"VELMOR"));
  EXPECT_FALSE(service::exists(L"Nope"));
}

TEST_F(service_table, missing_services_and_machines) {
  log_capture log;
  try {
    service::get_service(L"Nope");
    FAIL() << "no exception";
  } catch (const service_exception& e) {
    EXPECT_EQ(*boost::get_error_info<tessel::throw_errorno_>(e), platform::ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(*boost::get_error_info<tessel::throw_wmessage_>(e), L"Failed to OpenService (Nope)");
    EXPECT_EQ(*boost::get_error_info<tessel::throw_wfunction_>(e), L"tessel::windows::service::_get_service");
  }
  try {
    service::get_service(L"Any", L"NOWHERE");
    FAIL() << "no exception";
  } catch (const service_exception& e) {
    EXPECT_EQ(*boost::get_error_info<tessel::throw_errorno_>(e), platform::RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(*boost::get_error_info<tessel::throw_wmessage_>(e), L"Failed to OpenSCManager (NOWHERE)");
  }
  EXPECT_TRUE(service::enumerate(L"NOWHERE").empty());
  EXPECT_TRUE(log.contains(L"Failed to OpenSCManager (NOWHERE) [Error: 1722]"));

  service ghost(L"Ghost");
  EXPECT_EQ(ghost.query_status(), 0u);
  EXPECT_TRUE(log.contains(L"Failed to OpenService (Ghost) [Error: 1060]"));

  // A machine name that would lead to another table names no machine.
  create_simulated(L"Here");
  add_remote_machine(L"HOSTB");
  for (const wchar_t* bad : {L"../local", L"..\\local", L"HOSTB/../../local", L".."}) {
    add_remote_machine(bad);
    EXPECT_FALSE(service::exists(L"Here", bad)) << bad;
    EXPECT_TRUE(service::enumerate(bad).empty()) << bad;
    EXPECT_EQ(service(L"Here").query_status(), SERVICE_RUNNING);
  }
}

TEST_F(service_table, remote_records_act_on_their_machine) {
  add_remote_machine(L"HOSTB");
  service_definition d;
  d.name = L"RemoteSvc";
  create(d, L"\\\\HOSTB");
  ASSERT_TRUE(simulate(L"HOSTB", L"RemoteSvc", {}));

  auto list = service::enumerate(L"HOSTB");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].get_machine(), L"HOSTB");
  EXPECT_FALSE(service::exists(L"RemoteSvc"));
  EXPECT_TRUE(list[0].start());
  EXPECT_EQ(list[0].query_status(), SERVICE_RUNNING);
  EXPECT_EQ(service(L"RemoteSvc").query_status(), 0u);
}

TEST_F(service_table, start_cases) {
  stepping_clock clock;
  platform::scoped_clock use(clock);
  log_capture log;

  // Already running: nothing to do.
  create_simulated(L"Up");
  EXPECT_TRUE(service(L"Up").start());
  EXPECT_TRUE(log.contains(L"Cannot start the service (Up) because it is already running"));

  // Stop pending with advancing check points, then started.
  simulation slow;
  slow.on_start = {{0, SERVICE_START_PENDING, 1, 4000, 0}, {3000, SERVICE_START_PENDING, 2, 4000, 0},
                   {6000, SERVICE_RUNNING, 0, 0, 0}};
  create_simulated(L"Pending", slow);
  ASSERT_TRUE(play(L"", L"Pending", {{0, SERVICE_STOP_PENDING, 1, 3000, 0}, {2000, SERVICE_STOP_PENDING, 2, 3000, 0},
                                     {4000, SERVICE_STOPPED, 0, 0, 0}}));
  EXPECT_TRUE(clock.drive([] { return service(L"Pending").start(); }));
  EXPECT_EQ(service(L"Pending").query_status(), SERVICE_RUNNING);

  // A stop whose check point stops moving for longer than its hint.
  create_simulated(L"Stuck");
  ASSERT_TRUE(play(L"", L"Stuck", {{0, SERVICE_STOP_PENDING, 1, 2000, 0}}));
  EXPECT_FALSE(clock.drive([] { return service(L"Stuck").start(); }));
  EXPECT_TRUE(log.contains(L"Timeout waiting for service (Stuck) to stop"));

  // Disabled: a start is tried about once a second for 30 seconds.
  service_definition off;
  off.name = L"Off";
  off.start_type = SERVICE_DISABLED;
  create(off);
  const auto before = clock.tick_ms();
  EXPECT_FALSE(clock.drive([] { return service(L"Off").start(); }));
  const auto tries = log.count(L"StartService (Off) failed [Error: 1058]");
  EXPECT_GE(tries, 30u);
  EXPECT_LE(tries, 32u);
  EXPECT_GE(clock.tick_ms() - before, 30000u);

  // Someone else started it first (1056): started, not failed.
  simulation raced;
  raced.start_error = platform::ERROR_SERVICE_ALREADY_RUNNING;
  create_simulated(L"Raced", raced, {}, false);
  EXPECT_TRUE(service(L"Raced").start());
  EXPECT_FALSE(log.contains(L"StartService (Raced) failed"));

  // Paused is not running: it is continued and then runs.
  create_simulated(L"Paused");
  ASSERT_TRUE(play(L"", L"Paused", {{0, SERVICE_PAUSED, 0, 0, 0}}));
  EXPECT_TRUE(service(L"Paused").start());
  EXPECT_FALSE(log.contains(L"Cannot start the service (Paused)"));
  EXPECT_EQ(service(L"Paused").query_status(), SERVICE_RUNNING);

  // A service that stops again while starting.
  simulation dies;
  dies.on_start = {{0, SERVICE_START_PENDING, 1, 2000, 0}, {1000, SERVICE_STOPPED, 0, 0, 1067}};
  create_simulated(L"Dies", dies, {}, false);
  EXPECT_FALSE(clock.drive([] { return service(L"Dies").start(); }));
  EXPECT_TRUE(log.contains(L"Service (Dies) not started."));
  EXPECT_TRUE(log.contains(L"  Current State : 1"));
  EXPECT_TRUE(log.contains(L"  Exit Code: 1067"));
}

TEST_F(service_table, stop_cases) {
  stepping_clock clock;
  platform::scoped_clock use(clock);
  log_capture log;

  // Dependents are stopped first, those further down before the others.
  simulation slow_stop;
  slow_stop.on_stop = {{0, SERVICE_STOP_PENDING, 1, 3000, 0}, {2000, SERVICE_STOPPED, 0, 0, 0}};
  create_simulated(L"Base", slow_stop);
  create_simulated(L"Middle", slow_stop, {L"Base"});
  create_simulated(L"Top", slow_stop, {L"Middle"});
  create_simulated(L"Idle", {}, {L"Base"}, false);
  EXPECT_TRUE(clock.drive([] { return service(L"Base").stop(); }));
  for (const wchar_t* name : {L"Base", L"Middle", L"Top", L"Idle"}) EXPECT_EQ(service(name).query_status(), SERVICE_STOPPED) << name;

  // A dependent that refuses the stop control makes the stop fail.
  create_simulated(L"Root");
  simulation stubborn;
  stubborn.refuse_stop = platform::ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  create_simulated(L"Stubborn", stubborn, {L"Root"});
  EXPECT_FALSE(clock.drive([] { return service(L"Root").stop(); }));
  EXPECT_EQ(service(L"Root").query_status(), SERVICE_RUNNING);

  // A dependent that cannot be opened is skipped; the manager then refuses
  // to stop a service whose dependent still runs.
  create_simulated(L"Root2");
  simulation hidden;
  hidden.open_error = platform::ERROR_ACCESS_DENIED;
  create_simulated(L"Hidden", {}, {L"Root2"});
  ASSERT_TRUE(simulate(L"", L"Hidden", hidden));
  EXPECT_FALSE(clock.drive([] { return service(L"Root2").stop(); }));
  EXPECT_TRUE(log.contains(L"ControlService (Root2) failed [Error: 1051]"));

  // A wait hint of 0 is polled once a second, not in a busy loop.
  simulation no_hint;
  no_hint.on_stop = {{0, SERVICE_STOP_PENDING, 1, 0, 0}, {5000, SERVICE_STOPPED, 0, 0, 0}};
  create_simulated(L"NoHint", no_hint);
  const auto before = clock.tick_ms();
  EXPECT_TRUE(clock.drive([] { return service(L"NoHint").stop(); }));
  EXPECT_EQ(clock.tick_ms() - before, 5000u);

  // A long wait hint is polled at most every ten seconds.
  simulation long_hint;
  long_hint.on_stop = {{0, SERVICE_STOP_PENDING, 1, 200000, 0}, {5000, SERVICE_STOPPED, 0, 0, 0}};
  create_simulated(L"LongHint", long_hint);
  const auto long_before = clock.tick_ms();
  EXPECT_TRUE(clock.drive([] { return service(L"LongHint").stop(); }));
  EXPECT_EQ(clock.tick_ms() - long_before, 10000u);

  // A stop that never ends gives up after 30 seconds.
  simulation endless;
  endless.on_stop = {{0, SERVICE_STOP_PENDING, 1, 60000, 0}};
  create_simulated(L"Endless", endless);
  EXPECT_FALSE(clock.drive([] { return service(L"Endless").stop(); }));
  EXPECT_TRUE(log.contains(L"Service (Endless) stop timed out"));
}

TEST_F(service_table, size_protocols_of_the_manager) {
  service_definition d;
  d.name = L"Sized";
  d.binary_path_name = L"C:\\x.exe";
  create(d);
  SC_HANDLE m = OpenSCManagerW(L"", GENERIC_READ);
  SC_HANDLE h = OpenServiceW(m, L"Sized", GENERIC_READ);
  service_config config;
  DWORD needed = 0;
  EXPECT_FALSE(QueryServiceConfigW(h, nullptr, 0, &needed));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_FALSE(QueryServiceConfigW(h, &config, needed - 1, &needed));
  EXPECT_TRUE(QueryServiceConfigW(h, &config, needed, &needed));
  EXPECT_EQ(config.binary_path_name, L"C:\\x.exe");

  std::vector<enum_service_status> list;
  DWORD count = 0, resume = 0;
  EXPECT_FALSE(EnumServicesStatusW(m, SERVICE_WIN32 | SERVICE_DRIVER, SERVICE_STATE_ALL, nullptr, 0, &needed, &count, &resume));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_MORE_DATA);
  EXPECT_TRUE(EnumServicesStatusW(m, SERVICE_WIN32 | SERVICE_DRIVER, SERVICE_STATE_ALL, &list, needed, &needed, &count, &resume));
  EXPECT_EQ(count, 1u);

  // A handle opened for reading cannot start the service.
  EXPECT_FALSE(StartServiceW(h));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
  CloseServiceHandle(h);
  CloseServiceHandle(m);
}

namespace {

TEST_F(service_table, failure_actions_are_kept_in_the_table_and_removal_forgives_a_missing_service) {
  create_simulated(L"Restarted");
  service s = service::get_service(L"Restarted");
  EXPECT_FALSE(s.set_failure_actions({})) << "an empty list changes nothing";
  ASSERT_TRUE(s.set_failure_actions({60000, 0, 1500}));
  SC_HANDLE m = OpenSCManagerW(L"", SC_MANAGER_ALL_ACCESS);
  SC_HANDLE h = OpenServiceW(m, L"Restarted", SERVICE_QUERY_CONFIG);
  service_failure_actions read;
  ASSERT_TRUE(QueryServiceConfig2W(h, SERVICE_CONFIG_FAILURE_ACTIONS, &read));
  EXPECT_EQ(read.reset_period, 86400u);
  ASSERT_EQ(read.actions.size(), 3u);
  const DWORD delays[] = {60000, 5000, 1500};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read.actions[i].type, SC_ACTION_RESTART);
    EXPECT_EQ(read.actions[i].delay, delays[i]);
  }
  // A handle without the start right may not set restart actions.
  SC_HANDLE weak = OpenServiceW(m, L"Restarted", SERVICE_CHANGE_CONFIG);
  EXPECT_FALSE(ChangeServiceConfig2W(weak, SERVICE_CONFIG_FAILURE_ACTIONS, read));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
  CloseServiceHandle(weak);
  CloseServiceHandle(h);
  CloseServiceHandle(m);

  EXPECT_FALSE(service(L"Missing").set_failure_actions({60000}));
  EXPECT_TRUE(s.remove());
  EXPECT_FALSE(service::exists(L"Restarted"));
  EXPECT_TRUE(service(L"Restarted").remove()) << "a missing service counts as removed";
}

}  // namespace
