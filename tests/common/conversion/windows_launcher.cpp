// The Windows conversion inside the launcher emulator, on the fake clock:
// the tests' emulator beside the program boots a launcher image that maps
// the service port to a scripted guest (the launcher's recovery program,
// played in Python over TLS). The guest records every detail it gets; the
// emulator records its command line. No emulator outlives convert().
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/conversion/disk_convert.hpp"
#include "common/conversion/windows_emulator.hpp"
#include "common/services/program_start.hpp"
#include "disk_images.hpp"
#include "injection_fixture.hpp"
#include "conversion_run.hpp"
#include "peers/loopback_port.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/command_line.hpp"
#include "platform/scm/service_manager.hpp"
#include "platform/setupapi/device_tree.hpp"
#include "platform/sync/named_mutex.hpp"
#include "program_process.hpp"
#include "tessel/common/fake_time.hpp"
#include "tessel/common/log_capture.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/registry.hpp"
#include "tls_keys.hpp"

using namespace conversion;
using namespace conversion_test;
namespace quill = cloud::quill;

namespace {

struct launcher_job : conversion_job {
  std::vector<std::string> messages;
  system_facts facts;
  std::atomic<bool> interrupted{false};
  bool is_interrupted() const override { return interrupted; }
  void record_message(std::int32_t type, const std::string& format, const std::vector<std::string>&) override {
    messages.push_back(std::to_string(type) + " " + format);
  }
  system_facts get_system_facts() const override { return facts; }
  void set_system_facts(const system_facts& f) override { facts = f; }
  void save_recovery_status() override {}
};

int count_of(const std::vector<std::string>& lines, const std::string& what) {
  int n = 0;
  for (const auto& l : lines) n += l.find(what) != std::string::npos;
  return n;
}

class windows_launcher : public injection {
 protected:
  void SetUp() override {
    injection::SetUp();
    tessel::windows::set_winpe_key_probe([] { return static_cast<long>(platform::ERROR_FILE_NOT_FOUND); });
    platform::set_program_folder(program_);
    cloud::quill::install_storage_back_ends();
    fs::create_directories(program_ / "emulator" / "qemu");
    fs::copy_file(LAUNCHER_EMULATOR, emulator_);
    keys_.write(program_);
    velmor_test::make_mbr_image(root_ / "a.img", 8ull << 20, "label: dos\nstart=2048, type=7\n");
    velmor_test::make_mbr_image(root_ / "b.img", 8ull << 20, "label: dos\nstart=2048, type=7\n");
    velmor_test::add_image_disk(3, root_ / "a.img");
    velmor_test::add_image_disk(5, root_ / "b.img");
    detail_.os_type = quill::os_type::WINDOWS_OS;
    detail_.replica_id = "replica-7";
    detail_.target = quill::target_type::OPENSTACK;
    detail_.lun_mapping = {{"disk-a", "{}"}, {"disk-b", "{}"}};
    disks_.numbers = {{"disk-a", 3}, {"disk-b", 5}};
    script({});
  }
  void TearDown() override {
    guest_.reset();
    platform::set_program_folder({});
    injection::TearDown();
  }
  void script(const std::string& json) { velmor_test::write_file(root_ / "script.json", json.empty() ? "{}" : json); }
  // The guest, and the launcher image mapping the service port to it.
  void start_guest() {
    guest_ = std::make_unique<velmor_test::port_peer>(std::vector<std::string>{
        LAUNCHER_PEER, "--gen", GENERATED_PY, "--cert", (program_ / "server.crt").string(), "--key",
        (program_ / "server.key").string(), "--script", (root_ / "script.json").string(), "--calls",
        calls_.string()});
    ASSERT_GT(guest_->port, 0);
    image("forward 20007 127.0.0.1:" + std::to_string(guest_->port) + "\nstop " + halted_.string() + "\n");
  }
  void image(const std::string& text) { velmor_test::write_file(program_ / "emulator" / "windows_conv.img", text); }
  bool emulator_running() const { return !!tessel::windows::process::find_by_executable_path(emulator_.wstring()); }
  // Whether the conversion's emulator has ended so far that it can be
  // waited for (or was never started): no child of ours runs it, starts or
  // ends.
  bool emulator_gone() const {
    return !a_child_runs(fs::weakly_canonical(emulator_)) && a_child_in_passage() == child_passage::none;
  }
  // locate and convert, as the recovery job runs them, the clock moved a
  // second whenever the conversion waits on it and the gate, when given,
  // lets it; but never while an emulator is being started or a started one
  // is not yet listening (a slower build takes longer to get there than
  // the fake pauses of the conversion last). Unless another's emulator
  // runs, none is left afterwards.
  bool run(launcher_job& job, const std::function<void()>& meanwhile = {}, bool others_emulator = false,
           const std::function<bool()>& gate = {}) {
    bool listening = false;  // (the emulator that runs now has been seen listening)
    const fs::path emulator = fs::weakly_canonical(emulator_);
    auto settled = [&] {
      if (gate && !gate()) return false;
      if (!a_child_runs(emulator)) return a_child_in_passage() == child_passage::none && !(listening = false);
      return others_emulator || listening || (listening = velmor_test::peers::accepts(20007));
    };
    const bool converted = convert_on_fake_clock(job, detail_, disks_, settled, meanwhile);
    if (!others_emulator) {
      EXPECT_FALSE(emulator_running());
    }
    return converted;
  }
  std::vector<std::string> calls() { return lines_of(calls_); }

  fs::path program_ = root_ / "program";
  fs::path emulator_ = program_ / "emulator" / "qemu" / "qemu-system-x86_64.exe";
  fs::path calls_ = root_ / "calls.jsonl";
  fs::path halted_ = root_ / "halted";
  velmor_test::tls_key_pair keys_;
  std::unique_ptr<velmor_test::port_peer> guest_;
  quill::recovery_job_create_detail detail_;
  job_disks disks_;
  tessel::windows::com_init com_;
};

TEST_F(windows_launcher, the_job_goes_to_the_launcher_and_its_result_comes_back) {
  // The first try is refused; the job runs one poll, then ends well.
  script(R"({"create": [{"raise": 5}, {"id": "replica-7"}],
             "results": [{"state": 2}, {"state": 1024, "os_name": "Windows Server 2019", "architecture": "amd64",
                          "host_name": "SRV19", "is_windows_update": true, "logs": "guest line one"}]})");
  start_guest();
  velmor_test::write_file(program_ / "force_remove_virtio_driver_before_injection", "");
  velmor_test::write_file(program_ / "cpu_module", "host");
  // The second job disk is the one the machine starts from (its partition
  // active): the job's boot disk, whatever comes first.
  std::string out;
  ASSERT_EQ(velmor_test::sh("sfdisk -q --activate " + velmor_test::quoted(root_ / "b.img") + " 1", &out), 0) << out;
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"MemorySize"] = platform::DWORD(1000);
  }
  launcher_job job;
  velmor_test::log_capture log(10);
  const bool converted = run(job);
  std::string seen;
  for (const auto& l : log.lines()) seen += platform::wide_to_utf8(l) + "\n";
  ASSERT_TRUE(converted) << seen << velmor_test::read_file(calls_);
  EXPECT_EQ(job.messages, (std::vector<std::string>{"0 Initiating system conversion process.",
                                                    "0 Initiating system conversion process.",
                                                    "0 Expect longer booting time due to system undergoing Windows Update."}));
  EXPECT_EQ(job.facts.platform, "Windows Server 2019");
  EXPECT_EQ(job.facts.arch, "amd64");
  EXPECT_EQ(job.facts.name, "SRV19");
  EXPECT_TRUE(job.facts.windows_update);
  EXPECT_EQ(job.facts.boot, "disk-b");
  EXPECT_TRUE(log.contains(L"Success to create provision job : replica-7"));
  EXPECT_TRUE(log.contains(L"guest line one"));
  EXPECT_TRUE(log.contains(L"exit"));

  // The guest got the detail twice, with the switch beside the program sent
  // as set, and was polled for that job until it ended.
  const auto c = calls();
  ASSERT_EQ(c.size(), 4u) << velmor_test::read_file(calls_);
  for (int i : {0, 1}) {
    EXPECT_NE(c[i].find("\"call\": \"create_recovery_job\""), std::string::npos);
    EXPECT_NE(c[i].find("\"replica_id\": \"replica-7\""), std::string::npos) << c[i];
    EXPECT_NE(c[i].find("\"lun_mapping\": {\"disk-a\": \"{}\", \"disk-b\": \"{}\"}"), std::string::npos) << c[i];
    EXPECT_NE(c[i].find("\"target\": 1,"), std::string::npos) << c[i];
    EXPECT_NE(c[i].find("\"gpt_to_mbr\": true"), std::string::npos) << c[i];
    EXPECT_NE(c[i].find("\"remove_virtio_driver_before_injection\": true"), std::string::npos) << c[i];
    EXPECT_NE(c[i].find("\"disable_dism_driver_injection\": false"), std::string::npos) << c[i];
  }
  EXPECT_EQ(c[2], R"({"call": "get_recovery_job_result", "id": "replica-7"})");
  EXPECT_EQ(c[3], c[2]);

  // The emulator ran the launcher's line: its memory, its CPU, the disks in
  // identity order, each opened through the disk table.
  const auto line = windows_emulator_command_line(emulator_.wstring(), L"-cpu host", 1024,
                                                  (program_ / "emulator" / "windows_conv.img").wstring(),
                                                  {{"disk-a", 3}, {"disk-b", 5}}, false);
  const std::string args = emulator_arguments(line);
  EXPECT_EQ(velmor_test::read_file(root_ / "machine" / "logs" / "qemu-system-x86_64.args"), args + "\n");
  EXPECT_EQ(lines_of(root_ / "machine" / "logs" / "qemu-system-x86_64.drives"),
            (std::vector<std::string>{"hd0\t" + (program_ / "emulator" / "windows_conv.img").string(),
                                      "hd1\t" + (root_ / "a.img").string(), "hd2\t" + (root_ / "b.img").string()}));
  EXPECT_TRUE(platform::disks::find_disk(3)->offline);
  EXPECT_TRUE(emulator_lock_free()) << "the lock of emulator conversions is free again for another thread";
}

TEST_F(windows_launcher, the_watch_ends_at_the_time_limit_the_emulators_exit_or_interruption) {
  struct row {
    const char* why;
    const char* script;
    platform::DWORD minutes;  // ConvertTimeout
    int polls;                // exactly, or at most when interrupted
    const wchar_t* line;
  };
  const row rows[] = {
      {"time runs out", R"({"create": [{"id": "j"}], "results": [{"state": 2}]})", 60, 720,
       L"[retry : 0, state : 2]"},
      {"ended in error", R"({"create": [{"id": "j"}], "results": [{"state": 1024, "is_error": true}]})", 0, 1,
       L"[retry : 359, state : 1024]"},
      {"a failing poll counts", R"({"create": [{"id": "j"}], "results": [{"raise": 9}, {"state": 1024, "is_error": true}]})",
       0, 2, L"[retry : 358, state : 1024]"},
      {"the guest shuts down", R"({"create": [{"id": "j"}], "results": [{"state": 2}], "halt": {"after": 3, "file": "HALT", "port": 20007}})",
       0, 3, L"state : 2]"},
      {"interrupted", R"({"create": [{"id": "j"}], "results": [{"state": 2}], "delay_ms": 30})", 0, 6, L"state : 2]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    std::string text = r.script;
    if (auto at = text.find("HALT"); at != std::string::npos) text.replace(at, 4, halted_.string());
    script(text);
    fs::remove(calls_);
    fs::remove(halted_);
    if (r.minutes) {
      tessel::windows::registry key(tessel::windows::registry::create);
      ASSERT_TRUE(key.open(L"Software\\Orvane"));
      key[L"ConvertTimeout"] = r.minutes;
    }
    start_guest();
    launcher_job job;
    const bool interrupt = std::string(r.why) == "interrupted";
    velmor_test::log_capture log(2);
    EXPECT_FALSE(run(job, [&] {
      if (!interrupt) return;
      while (count_of(calls(), "get_recovery_job_result") < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      job.interrupted = true;
    }));
    const int polls = count_of(calls(), "get_recovery_job_result");
    if (interrupt) {
      EXPECT_GE(polls, 4);
      EXPECT_LE(polls, r.polls);
    } else {
      EXPECT_EQ(polls, r.polls);
    }
    EXPECT_TRUE(log.contains(r.line)) << platform::wide_to_utf8(r.line);
    EXPECT_EQ(job.messages.back(), "1 Failed to convert system.");
    guest_.reset();
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"ConvertTimeout"] = platform::DWORD(0);
  }
}

TEST_F(windows_launcher, an_emulator_that_stops_at_once_or_a_guest_that_never_takes_the_job) {
  // Stops before the service is reached: no job message of failure.
  image("exit 3\n");
  launcher_job job;
  {
    velmor_test::log_capture log(10);
    // (the first 15 seconds end only once the emulator has gone, so far
    // that it can be waited for: an ending process leaves its executable
    // some milliseconds before that, far longer in a sanitizer's build)
    const auto drives = root_ / "machine" / "logs" / "qemu-system-x86_64.drives";
    EXPECT_FALSE(run(job, {}, false, [&] { return fs::exists(drives) && emulator_gone(); }));
    EXPECT_TRUE(log.contains(L"exit"));
  }
  EXPECT_EQ(job.messages, (std::vector<std::string>{"0 Initiating system conversion process.",
                                                    "0 Initiating system conversion process."}));
  // Nothing serves the guest port: no connection within the time.
  image("\n");
  launcher_job lonely;
  {
    velmor_test::log_capture log(2);
    EXPECT_FALSE(run(lonely));
    EXPECT_TRUE(log.contains(L"Cannot connect to Windows launcher emulator (timeout)."));
  }
  EXPECT_EQ(lonely.messages.back(), "1 Failed to convert system.");
  // Every try refused: thirty of them, then no job.
  script(R"({"create": [{"raise": 5}]})");
  start_guest();
  launcher_job refused;
  velmor_test::log_capture log(2);
  EXPECT_FALSE(run(refused));
  EXPECT_TRUE(log.contains(L"Failed to create provision job."));
  EXPECT_EQ(count_of(calls(), "create_recovery_job"), 30);
  EXPECT_EQ(count_of(calls(), "get_recovery_job_result"), 0);
  EXPECT_EQ(refused.messages.back(), "1 Failed to convert system.");
  // The machine goes off while it refuses: the tries end with it.
  guest_.reset();
  fs::remove(calls_);
  script(R"({"create": [{"raise": 5}], "halt": {"after": 2, "file": ")" + halted_.string() +
         R"(", "port": 20007, "call": "create_recovery_job"}})");
  start_guest();
  launcher_job halted;
  velmor_test::log_capture tries(1);
  // The machine takes the connection with it as it goes: the failed try is
  // logged while its process may not yet be seen ended (it ends a moment
  // after its connections close, longer in a sanitizer's build). The log
  // holds that line until the process has ended, as a slower converter
  // would find it, so that the look at the machine after the try is the
  // same on every run.
  tries.on_each_line([&](const std::wstring& line) {
    if (line.find(L"|E|") == std::wstring::npos || !fs::exists(halted_)) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!emulator_gone() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  EXPECT_FALSE(run(halted));
  EXPECT_EQ(count_of(calls(), "create_recovery_job"), 2);
  EXPECT_EQ(tries.count(L"|E|"), 3u) << "two failed tries and the missing job:\n" << [&] {
    std::string all;
    for (const auto& l : tries.lines()) all += platform::wide_to_utf8(l) + "\n";
    return all;
  }();
  EXPECT_EQ(halted.messages.back(), "1 Failed to convert system.");
}

// The accelerator is named only when its service runs and the job asks for
// it; a service that is missing, stopped or not asked for leaves it out.
TEST_F(windows_launcher, the_accelerator_only_when_its_service_runs_and_the_job_asks) {
  namespace scm = platform::scm;
  struct row {
    const char* why;
    bool installed, running, asked;
    const wchar_t* logged;      // or nullptr: neither line
    bool named;
  };
  const row rows[] = {
      {"no such service", false, false, true, L"Intel HAXM is not running.", false},
      {"installed, stopped", true, false, true, nullptr, false},
      {"running, not asked", true, true, false, L"Intel HAXM is running.", false},
      {"running and asked", true, true, true, L"Intel HAXM is running.", true},
  };
  // The rows go from no service to a stopped one to a running one.
  const fs::path args = root_ / "machine" / "logs" / "qemu-system-x86_64.args";
  auto manager = scm::OpenSCManagerW(L"", scm::SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  scm::SC_HANDLE service = nullptr;
  bool started = false;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    if (r.installed && !service) {
      scm::service_definition d;
      d.name = L"intelhaxm";
      d.binary_path_name = L"C:\\Windows\\System32\\drivers\\IntelHaxm.sys";
      d.service_type = scm::SERVICE_KERNEL_DRIVER;
      service = scm::CreateServiceW(manager, d, scm::SERVICE_ALL_ACCESS);
      ASSERT_NE(service, nullptr);
      ASSERT_TRUE(scm::simulate(L"", L"intelhaxm", {}));
    }
    if (r.running && !started) {
      ASSERT_TRUE(scm::StartServiceW(service));
      started = true;
    }
    detail_.is_enable_hax = r.asked;
    script(R"({"create": [{"id": "replica-7"}], "results": [{"state": 1024, "os_name": "W", "architecture": "amd64", "host_name": "H"}]})");
    fs::remove(calls_);
    fs::remove(args);
    start_guest();
    launcher_job job;
    velmor_test::log_capture log(10);
    EXPECT_TRUE(run(job));
    for (const wchar_t* line : {L"Intel HAXM is running.", L"Intel HAXM is not running."})
      EXPECT_EQ(log.contains(line), r.logged && std::wstring(r.logged) == line) << platform::wide_to_utf8(line);
    const std::string recorded = velmor_test::read_file(args);
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.find("\t-enable-hax\t") != std::string::npos, r.named) << recorded;
    guest_.reset();
  }
  scm::CloseServiceHandle(service);
  scm::CloseServiceHandle(manager);
}

// An emulator that cannot be started: the error and the line are logged,
// the job gets no failure message of its own, the guest is never asked and
// the lock is free again.
TEST_F(windows_launcher, an_emulator_that_cannot_start_leaves_nothing_behind) {
  fs::remove(emulator_);
  velmor_test::write_file(emulator_, "not a program\n");
  fs::permissions(emulator_, fs::perms::owner_read | fs::perms::owner_write);
  script(R"({"create": [{"id": "replica-7"}], "results": [{"state": 1024}]})");
  start_guest();
  launcher_job job;
  velmor_test::log_capture log(10);
  EXPECT_FALSE(run(job));
  EXPECT_TRUE(log.contains(L"Cannot launch Windows launcher emulator. Error("));
  EXPECT_TRUE(log.contains(L"Command: "));
  EXPECT_TRUE(log.contains(L"exit"));
  EXPECT_EQ(job.messages, (std::vector<std::string>{"0 Initiating system conversion process.",
                                                    "0 Initiating system conversion process."}));
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(fs::exists(root_ / "machine" / "logs" / "qemu-system-x86_64.args"));
  std::thread([] {
    auto m = platform::sync::named_mutex::open(L"LinuxConvert");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->wait(0), platform::WAIT_OBJECT_0);
    m->release();
  }).join();
}

TEST_F(windows_launcher, a_killed_holder_leaves_the_lock_and_its_emulator_to_the_next_conversion) {
  // A conversion of another process holds the lock, its emulator running
  // on the service port.
  velmor_test::write_file(root_ / "old.img", "\n");
  platform::process::child_process leftover;
  platform::process::spawn_options quiet;
  quiet.discard_output = true;
  ASSERT_EQ(leftover.spawn(platform::process::split_command_line(windows_emulator_command_line(
                               emulator_.wstring(), L"", 512, (root_ / "old.img").wstring(), {}, false)),
                           quiet),
            0u);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto m = platform::sync::named_mutex::open(L"LinuxConvert");
    const char held = m && m->wait(0) == platform::WAIT_OBJECT_0 ? 'y' : 'n';
    (void)!::write(ready[1], &held, 1);
    for (;;) ::pause();
  }
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(held, 'y');

  // Meanwhile a conversion waits for the lock until its job is stopped,
  // and starts nothing.
  script(R"({"create": [{"id": "replica-7"}], "results": [{"state": 1024}]})");
  start_guest();
  launcher_job waiting;
  velmor_test::log_capture log(3);
  EXPECT_FALSE(run(waiting, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    waiting.interrupted = true;
  }, true));
  EXPECT_EQ(waiting.messages, std::vector<std::string>{"0 Initiating system conversion process."});
  EXPECT_FALSE(fs::exists(root_ / "machine" / "logs" / "qemu-system-x86_64.drives") &&
               velmor_test::read_file(root_ / "machine" / "logs" / "qemu-system-x86_64.drives").find("PhysicalDrive") !=
                   std::string::npos);
  EXPECT_EQ(calls().size(), 0u);
  EXPECT_FALSE(leftover.has_exited());

  // Killed, it leaves both: the next conversion takes the abandoned lock,
  // ends the leftover emulator and converts. Another job of this process
  // has the lock's name open meanwhile, so the lock outlives its holder
  // and the next conversion finds it abandoned, not made afresh; once
  // done, it leaves the lock free for the conversion after it.
  auto other_job = platform::sync::named_mutex::open(L"LinuxConvert");
  ASSERT_TRUE(other_job);
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  ::waitpid(holder, nullptr, 0);
  launcher_job next;
  const bool converted = run(next);
  EXPECT_TRUE(converted);
  EXPECT_TRUE(log.contains(L"Terminate running qemu emulater " + emulator_.wstring() + L"."));
  EXPECT_TRUE(leftover.has_exited());
  EXPECT_EQ(count_of(calls(), "create_recovery_job"), 1);
  EXPECT_TRUE(emulator_lock_free());
}

TEST_F(windows_launcher, the_launchers_detail_names_the_target_the_job_left_open) {
  struct row {
    const wchar_t *manufacturer, *model, *bios;
    quill::target_type::type target;
  };
  const row rows[] = {
      {L"VMware, Inc.", L"VMware7,1", L"", quill::target_type::VMWARE},
      {L"Microsoft Corporation", L"Virtual Machine", L"", quill::target_type::HYPERV},
      {L"Red Hat", L"OpenStack Nova", L"", quill::target_type::OPENSTACK},
      {L"Bochs", L"Bochs", L"", quill::target_type::OPENSTACK},
      {L"Alibaba Cloud", L"ECS", L"", quill::target_type::ALIYUN},
      {L"Tencent Cloud", L"CVM", L"", quill::target_type::OPENSTACK},
      {L"Google", L"Google Compute Engine", L"", quill::target_type::OPENSTACK},
      {L"Xen", L"HVM domU", L"4.11.amazon", quill::target_type::AWS},
      {L"Xen", L"HVM domU", L"4.2", quill::target_type::XEN},
      {L"Inspur", L"KVM Virtual Machine", L"", quill::target_type::OPENSTACK},
      {L"Dell Inc.", L"PowerEdge R740", L"2.1", quill::target_type::AUTO},
  };
  detail_.target = quill::target_type::AUTO;
  image("\n");
  for (const auto& r : rows) {
    SCOPED_TRACE(platform::wide_to_utf8(r.manufacturer));
    platform::host_profile p;
    p.manufacturer = r.manufacturer;
    p.model = r.model;
    p.bios_version = r.bios;
    ASSERT_TRUE(platform::save_host_profile(p));
    launcher_job job;
    auto c = std::dynamic_pointer_cast<windows_disk_convert>(disk_convert::create(job, detail_, disks_));
    ASSERT_TRUE(c);
    const auto d = c->emulator_job_detail();
    EXPECT_EQ(d.target, r.target);
    EXPECT_TRUE(d.gpt_to_mbr);
    EXPECT_FALSE(d.remove_virtio_driver_before_injection);
    EXPECT_FALSE(d.disable_dism_driver_injection);
  }
  // A virtio disk adapter in the device tree names the target only in
  // Windows PE: the devices elsewhere are the conversion host's own.
  {
    namespace pd = platform::devices;
    pd::device_node n;
    n.instance_id = L"PCI\\VEN_1AF4&DEV_1001\\0000";
    n.properties = {{pd::SPDRP_CLASS, 1, L"SCSIAdapter"},
                    {pd::SPDRP_CLASSGUID, 1, L"{4D36E97B-E325-11CE-BFC1-08002BE10318}"},
                    {pd::SPDRP_SERVICE, 1, L"VioStor"}};
    ASSERT_TRUE(pd::save_device_tree({n}));
    platform::host_profile p;
    p.manufacturer = L"Dell Inc.";
    p.model = L"PowerEdge R740";
    ASSERT_TRUE(platform::save_host_profile(p));
    for (const bool winpe : {false, true}) {
      SCOPED_TRACE(winpe ? "in Windows PE" : "outside Windows PE");
      tessel::windows::set_winpe_key_probe(
          [winpe] { return winpe ? 0L : static_cast<long>(platform::ERROR_FILE_NOT_FOUND); });
      launcher_job job;
      auto c = std::dynamic_pointer_cast<windows_disk_convert>(disk_convert::create(job, detail_, disks_));
      ASSERT_TRUE(c);
      EXPECT_EQ(c->emulator_job_detail().target, winpe ? quill::target_type::OPENSTACK : quill::target_type::AUTO);
    }
    tessel::windows::set_winpe_key_probe([] { return static_cast<long>(platform::ERROR_FILE_NOT_FOUND); });
    ASSERT_TRUE(pd::save_device_tree({}));
  }
  // A job's own target stays; the switch beside the program turns the
  // style change off and the other driver switch on.
  detail_.target = quill::target_type::XEN;
  velmor_test::write_file(program_ / "skip_gpt_to_mbr", "");
  velmor_test::write_file(program_ / "disable_dism_driver_injection", "");
  velmor_test::write_file(program_ / "force_normal_boot", "");
  launcher_job job;
  auto c = std::dynamic_pointer_cast<windows_disk_convert>(disk_convert::create(job, detail_, disks_));
  const auto d = c->emulator_job_detail();
  EXPECT_EQ(d.target, quill::target_type::XEN);
  EXPECT_FALSE(d.gpt_to_mbr);
  EXPECT_TRUE(d.is_force_normal_boot);
  EXPECT_TRUE(d.__isset.disable_dism_driver_injection && d.disable_dism_driver_injection);
  EXPECT_FALSE(d.remove_virtio_driver_before_injection);
}

}  // namespace
