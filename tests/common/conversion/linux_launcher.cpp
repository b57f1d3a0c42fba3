// The Linux conversion inside the launcher emulator, on the fake clock: the
// tests' emulator beside the program boots a launcher image that maps the
// launcher's SSH port to a real OpenSSH server whose root home is the
// test's. There a fake tool records its argument vector and prints the
// test's answer, and fake "sync" and "shutdown" record their calls; the
// shutdown stops the emulator, which records that its guest stopped it.
// No emulator outlives convert().
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "common/conversion/disk_convert.hpp"
#include "common/conversion/identity.hpp"
#include "common/conversion/linux_emulator.hpp"
#include "common/services/program_start.hpp"
#include "disk_images.hpp"
#include "idl/t_serialize_transport.hpp"
#include "injection_fixture.hpp"
#include "conversion_run.hpp"
#include "peers/loopback_port.hpp"
#include "peers/sshd_server.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/command_line.hpp"
#include "platform/scm/service_manager.hpp"
#include "platform/sync/named_mutex.hpp"
#include "tessel/common/fake_time.hpp"
#include "tessel/common/log_capture.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/registry.hpp"

using namespace conversion;
using namespace conversion_test;
namespace quill = cloud::quill;
using velmor_test::peers::sshd_server;
using velmor_test::peers::sshd_server_options;

namespace {

const std::string replica = "5d9b8c1e-2f4a-4b6c-9d8e-7f6a5b4c3d2e";
const std::string client_id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

struct launcher_job : conversion_job {
  std::vector<std::string> messages;
  system_facts facts;
  std::wstring post_script;
  std::atomic<bool> interrupted{false};
  bool is_interrupted() const override { return interrupted; }
  void record_message(std::int32_t type, const std::string& format, const std::vector<std::string>& args) override {
    // (a text with a placeholder and nothing to put there: a text of
    // outside input taken as the format)
    std::string text = format;
    if (auto at = text.find("%1%"); at != std::string::npos) {
      if (args.empty()) text = "<format without arguments>";
      else text.replace(at, 3, args[0]);
    }
    messages.push_back(std::to_string(type) + " " + text);
  }
  system_facts get_system_facts() const override { return facts; }
  void set_system_facts(const system_facts& f) override { facts = f; }
  void save_recovery_status() override {}
  std::wstring post_script_path() const override { return post_script; }
  void set_gpt_to_mbr() override { gpt_to_mbr = true; }
  bool gpt_to_mbr = false;
};

void make_script(const fs::path& p, const std::string& text) {
  velmor_test::write_file(p, "#!/bin/sh\n" + text);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

class linux_launcher : public injection {
 protected:
  void SetUp() override {
    if (!sshd_server::available()) GTEST_SKIP() << "needs root, sshd and unshare";
    injection::SetUp();
    tessel::windows::set_winpe_key_probe([] { return static_cast<long>(platform::ERROR_FILE_NOT_FOUND); });
    platform::set_program_folder(program_);
    cloud::quill::install_storage_back_ends();
    fs::create_directories(program_ / "emulator" / "qemu");
    fs::copy_file(LAUNCHER_EMULATOR, emulator_);
    velmor_test::write_file(program_ / "emulator" / "version.txt", "launcher 1.0.217\n");
    // The launcher's root home: the tool, sync and shutdown of the test.
    fs::create_directories(home_ / "bin");
    fs::create_directories(home_ / ".ssh");
    velmor_test::write_file(home_ / ".ssh" / "environment", "PATH=/root/bin:/usr/sbin:/usr/bin:/sbin:/bin\n");
    make_script(home_ / "linux2v",
                "echo linux2v >> /root/calls\n: > /root/argv\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> /root/argv; "
                "done\ncat /root/answer\n");
    make_script(home_ / "bin" / "sync", "echo sync >> /root/calls\nexec /bin/sync\n");
    // (it returns at once, as a real one does; the guest powers off a
    // moment later)
    make_script(home_ / "bin" / "shutdown",
                "echo \"shutdown $*\" >> /root/calls\n: > /root/shutting\n(sleep 0.3; : > " + halted_.string() +
                    ") >/dev/null 2>&1 </dev/null &\n");
    answer("PLATFORM : Rocky Linux 9.2\nARCHITECTURE : x86_64\nHOSTNAME : web-1\nSucceeded\n");
    velmor_test::make_mbr_image(root_ / "a.img", 8ull << 20, "label: dos\nstart=2048, type=83\n");
    velmor_test::make_mbr_image(root_ / "b.img", 8ull << 20, "label: dos\nstart=2048, type=83\n");
    velmor_test::add_image_disk(3, root_ / "a.img");
    velmor_test::add_image_disk(5, root_ / "b.img");
    detail_.os_type = quill::os_type::LINUX_OS;
    detail_.replica_id = replica;
    detail_.target = quill::target_type::OPENSTACK;
    detail_.lun_mapping = {{"disk-b", "{}"}, {"disk-a", "{}"}};
    detail_.callbacks = {"https://b.example/cb", "https://a.example/cb"};
    detail_.callback_timeout = 30;
    detail_.gpt_to_mbr = false;
    disks_.numbers = {{"disk-a", 3}, {"disk-b", 5}};
  }
  void TearDown() override {
    if (IsSkipped()) return;
    server_.reset();
    platform::set_program_folder({});
    injection::TearDown();
  }
  // The launcher's SSH server, its key beside the image, the image mapping
  // port 22 to it and stopping once the shutdown ran.
  void start_launcher(const std::string& password = default_launcher_password) {
    sshd_server_options o;
    o.password = password;
    o.root_home = home_;
    server_ = std::make_unique<sshd_server>(o);
    velmor_test::write_file(program_ / "emulator" / "linux_conv.pub", server_->host_public_key());
    image("forward 22 127.0.0.1:" + std::to_string(server_->port()) + "\nstop " + halted_.string() + "\n");
  }
  void image(const std::string& text) { velmor_test::write_file(program_ / "emulator" / "linux_conv.img", text); }
  void answer(const std::string& text) { velmor_test::write_file(home_ / "answer", text); }
  void fresh_records() {
    for (const auto& p : {home_ / "calls", home_ / "argv", home_ / "shutting", halted_, ends_, args_}) fs::remove(p);
  }
  bool emulator_running() const { return !!tessel::windows::process::find_by_executable_path(emulator_.wstring()); }
  // locate and convert as the recovery job runs them, the clock moved a
  // second whenever the conversion waits on it, but never while an emulator
  // is being started, a started one is not yet listening or a stopped guest
  // has not yet ended it.
  bool run(launcher_job& job, const std::function<void()>& meanwhile = {}, bool others_emulator = false) {
    bool listening = false;  // (the emulator that runs now has been seen listening)
    auto settled = [&] {
      if (!emulator_running()) return a_child_in_passage() == child_passage::none && !(listening = false);
      if (fs::exists(home_ / "shutting") && !fs::exists(ends_)) return false;
      return others_emulator || listening || (listening = velmor_test::peers::accepts(launcher_ssh_port));
    };
    const bool converted = convert_on_fake_clock(job, detail_, disks_, settled, meanwhile);
    if (!others_emulator) {
      EXPECT_FALSE(emulator_running());
    }
    return converted;
  }
  std::vector<std::string> argv() { return lines_of(home_ / "argv"); }

  fs::path program_ = root_ / "program";
  fs::path home_ = root_ / "home";
  fs::path emulator_ = program_ / "emulator" / "qemu" / "qemu-system-x86_64.exe";
  fs::path halted_ = home_ / "halted";
  fs::path ends_ = root_ / "machine" / "logs" / "qemu-system-x86_64.ends";
  fs::path args_ = root_ / "machine" / "logs" / "qemu-system-x86_64.args";
  std::unique_ptr<sshd_server> server_;
  quill::recovery_job_create_detail detail_;
  job_disks disks_;
  tessel::windows::com_init com_;
};

TEST_F(linux_launcher, the_tool_gets_the_uploads_and_the_jobs_choices_and_its_output_becomes_the_facts) {
  start_launcher();
  // A post-script package of 1 MiB and one adapter's settings.
  std::string package(1 << 20, '\0');
  std::mt19937 random(7);
  for (auto& c : package) c = static_cast<char>(random());
  velmor_test::write_file(root_ / "post.tar.gz", package);
  quill::network_info adapter;
  adapter.adapter_name = "eth0";
  adapter.mac = "52:54:00:12:34:56";
  adapter.is_dhcp_v4 = true;
  detail_.networks.network_infos = {adapter};
  launcher_job job;
  job.post_script = (root_ / "post.tar.gz").wstring();
  velmor_test::log_capture log(10);
  const bool converted = run(job);
  std::string seen;
  for (const auto& l : log.lines()) seen += platform::wide_to_utf8(l) + "\n";
  ASSERT_TRUE(converted) << seen << server_->log();

  // Both uploads as the tool finds them, each with mode 0644.
  EXPECT_EQ(velmor_test::read_file(home_ / "post_script.tar.gz"), package);
  EXPECT_EQ(deserialize_from_string<quill::network_settings>(velmor_test::read_file(home_ / "network_infos.json")),
            detail_.networks);
  for (const char* name : {"post_script.tar.gz", "network_infos.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((home_ / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
  }
  EXPECT_TRUE(log.contains(L"Uploaded post script file : " + job.post_script));
  EXPECT_TRUE(log.contains(L"Uploaded network settings file"));

  // The tool's arguments; then the launcher synced, shut down, and the
  // emulator ended by its guest, not terminated.
  EXPECT_EQ(argv(), (std::vector<std::string>{"-t", "1", "-c", "https://a.example/cb;https://b.example/cb",
                                              "--timeout", "30", "--firmware", "1"}));
  EXPECT_EQ(lines_of(home_ / "calls"), (std::vector<std::string>{"linux2v", "sync", "shutdown -P now"}));
  EXPECT_EQ(lines_of(ends_), std::vector<std::string>{"stopped by its guest"});

  EXPECT_EQ(job.facts.platform, "Rocky Linux 9.2");
  EXPECT_EQ(job.facts.arch, "x86_64");
  EXPECT_EQ(job.facts.name, "web-1");
  EXPECT_EQ(job.messages, (std::vector<std::string>{"0 Initiating system conversion process."}));
  EXPECT_TRUE(log.contains(L"Connected to Linux launcher emulator"));
  EXPECT_TRUE(log.contains(L"Conversion type : OpenStack"));
  EXPECT_TRUE(log.contains(L"Exit convertor"));
  EXPECT_FALSE(log.contains(platform::utf8_to_wide(default_launcher_password)));

  // The emulator's line: the launcher image first, the disks in identity
  // order, each opened through the disk table; the forward on the loopback.
  const auto line = linux_emulator_command_line(emulator_.wstring(), L"",
                                                (program_ / "emulator" / "linux_conv.img").wstring(),
                                                {{"disk-a", 3}, {"disk-b", 5}}, false);
  const std::string args = emulator_arguments(line);
  EXPECT_EQ(velmor_test::read_file(args_), args + "\n");
  EXPECT_NE(args.find("user,hostfwd=tcp:127.0.0.1:20006-:22\t"), std::string::npos);
  EXPECT_NE(args.find("-m\t256\t-name\tLinuxRecovery"), std::string::npos);
  EXPECT_EQ(lines_of(root_ / "machine" / "logs" / "qemu-system-x86_64.drives"),
            (std::vector<std::string>{"hd0\t" + (program_ / "emulator" / "linux_conv.img").string(),
                                      "hd1\t" + (root_ / "a.img").string(), "hd2\t" + (root_ / "b.img").string()}));
  EXPECT_TRUE(emulator_lock_free()) << "the lock of emulator conversions is free again for another thread";
}

TEST_F(linux_launcher, the_tools_arguments_follow_the_type_the_firmware_and_the_switches) {
  start_launcher();
  velmor_test::write_file(program_ / "emulator" / "version.txt", "1.0.218");
  struct row {
    const char* why;
    std::function<void(quill::recovery_job_create_detail&)> setup;
    std::vector<std::string> expected;
  };
  using D = quill::recovery_job_create_detail;
  const std::string cbs = "https://a.example/cb;https://b.example/cb";
  auto tail = [&](std::vector<std::string> v, const std::string& code = "1", const std::string& c = "") {
    std::vector<std::string> all{"-t", code, "-c", c.empty() ? cbs : c, "--timeout", "30"};
    all.insert(all.end(), v.begin(), v.end());
    return all;
  };
  const row rows[] = {
      {"BIOS target", [](D& d) { d.gpt_to_mbr = true; }, tail({"--replica-id", replica})},
      {"LSI SAS", [](D& d) {
         d.target = quill::target_type::VMWARE;
         d.options.vmware.scsi_controller_type = quill::vm_controller_type::VM_CTRL_LSI_LOGIC_SAS;
       }, tail({"--firmware", "1", "--replica-id", replica}, "7")},
      {"VADP on EFI", [](D& d) {
         d.target = quill::target_type::VMWARE;
         d.options.vmware.scsi_controller_type = quill::vm_controller_type::VM_CTRL_BUS_LOGIC;
         d.detect_type = quill::detect_type::VMWARE_VADP;
         d.options.vmware.firmware = quill::firmware_type::FIRMWARE_EFI;
       }, tail({"--firmware", "1", "--replica-id", replica}, "4")},
      {"VADP on BIOS", [](D& d) {
         d.detect_type = quill::detect_type::VMWARE_VADP;
         d.options.vmware.firmware = quill::firmware_type::FIRMWARE_BIOS;
       }, tail({"--replica-id", replica})},
      {"SELinux off", [](D& d) { d.target = quill::target_type::ALIYUN; },
       tail({"--disable-selinux", "--firmware", "1", "--replica-id", replica})},
      {"new client", [](D& d) {
         d.mode = quill::recovery_mode::DISASTER_RECOVERY;
         d.associated_id = convert::encode_new_client(" " + client_id + "\n", replica);
         d.skip_driver_injection = true;
         d.target = quill::target_type::GCP;
       }, tail({"--firmware", "1", "--new-client-id", client_id, "--replica-id", replica, "--google-cloud-support",
                "--skip-inject-driver"})},
      {"test recovery keeps its id", [](D& d) {
         d.mode = quill::recovery_mode::TEST_RECOVERY;
         d.associated_id = convert::encode_new_client(client_id, replica);
       }, tail({"--firmware", "1", "--replica-id", replica})},
      {"no GUID, no id", [](D& d) {
         d.mode = quill::recovery_mode::MIGRATION_RECOVERY;
         d.associated_id = convert::encode_new_client("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2'$(x)", replica);
         d.replica_id = "replica-7";
       }, tail({"--firmware", "1"})},
      {"virtual disk: no callbacks", [](D& d) { d.detect_type = quill::detect_type::VIRTUAL_DISK; },
       {"-t", "1", "-c", "", "--timeout", "30", "--firmware", "1", "--replica-id", replica}},
      // Callbacks reach the tool as they are, shell text included; those
      // with characters no URL holds (or the list's separator) stay out.
      {"hostile callbacks", [&](D& d) {
         d.callbacks = {"http://h/a?x=$(touch$IFS" + (home_ / "pwned").string() + ")&y='z'",
                        "http://h/ b", "http://h/\nreboot", "http://h/a;reboot", ""};
         d.callback_timeout = -5;
       }, {"-t", "1", "-c", "http://h/a?x=$(touch$IFS" + (home_ / "pwned").string() + ")&y='z'", "--timeout", "-5",
           "--firmware", "1", "--replica-id", replica}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    const D saved = detail_;
    r.setup(detail_);
    fresh_records();
    launcher_job job;
    EXPECT_TRUE(run(job));
    EXPECT_EQ(argv(), r.expected);
    detail_ = saved;
  }
  EXPECT_FALSE(fs::exists(home_ / "pwned"));
  // The accelerator running: the tool is asked to compress either way, the
  // emulator uses it only when the job allows.
  {
    namespace scm = platform::scm;
    auto manager = scm::OpenSCManagerW(L"", scm::SC_MANAGER_ALL_ACCESS);
    scm::service_definition d;
    d.name = L"intelhaxm";
    d.binary_path_name = L"/bin/true";
    auto service = scm::CreateServiceW(manager, d, scm::SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(scm::simulate(L"", L"intelhaxm", {}));
    ASSERT_TRUE(scm::StartServiceW(service));
    scm::CloseServiceHandle(service);
    scm::CloseServiceHandle(manager);
  }
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "accelerated" : "not accelerated");
    detail_.__set_is_enable_hax(allowed);
    fresh_records();
    launcher_job job;
    velmor_test::log_capture log(5);
    EXPECT_TRUE(run(job));
    EXPECT_TRUE(log.contains(L"Intel HAXM is running."));
    EXPECT_EQ(argv(), tail({"--firmware", "1", "--replica-id", replica, "--compress"}));
    EXPECT_EQ(velmor_test::read_file(args_).find("\t-enable-hax\t") != std::string::npos, allowed);
  }
  // The registry's switch, in Windows PE (the accelerator still running):
  // legacy BIOS keeps the plain line, UEFI firmware asks for its own.
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"SkipInjectTTYConsole"] = std::wstring(L"1");
  }
  tessel::windows::set_winpe_key_probe([] { return 0L; });
  for (const bool uefi : {false, true}) {
    SCOPED_TRACE(uefi ? "UEFI" : "legacy BIOS");
    platform::host_profile p = platform::load_host_profile();
    p.uefi = uefi;
    ASSERT_TRUE(platform::save_host_profile(p));
    fresh_records();
    launcher_job job;
    velmor_test::log_capture log(5);
    EXPECT_TRUE(run(job));
    EXPECT_TRUE(log.contains(uefi ? L"UEFI Mode" : L"Legacy BIOS Mode"));
    EXPECT_EQ(job.gpt_to_mbr, !uefi) << "the detail takes gpt_to_mbr in legacy BIOS mode";
    EXPECT_EQ(argv(), uefi ? tail({"--firmware", "1", "--replica-id", replica, "--skip-inject-tty-console", "--compress"})
                           : tail({"--replica-id", replica, "--skip-inject-tty-console", "--compress"}));
  }
}

TEST_F(linux_launcher, a_failed_tool_an_emulator_that_stops_or_a_launcher_of_another_key_or_password) {
  start_launcher();
  // No success line: the job's failure, nothing of the output read.
  answer("PLATFORM : Debian 12\nARCHITECTURE : x86_64\nERROR MESSAGE : no root file system\n Succeeded\n");
  {
    launcher_job job;
    velmor_test::log_capture log(2);
    EXPECT_FALSE(run(job));
    EXPECT_TRUE(log.contains(L"Unable to convert system. \r\n"));
    EXPECT_EQ(job.messages.back(), "1 Failed to convert system.");
    EXPECT_TRUE(job.facts.platform.empty());
    EXPECT_EQ(lines_of(ends_), std::vector<std::string>{"stopped by its guest"});
  }
  // A success with an error line: recorded as it stands, still true.
  answer("ERROR MESSAGE : 50% of %1% done\nPLATFORM : Debian 12\nARCHITECTURE : x86_64\nSucceeded\n");
  {
    fresh_records();
    launcher_job job;
    EXPECT_TRUE(run(job));
    EXPECT_EQ(job.messages.back(), "0 Initiating system conversion process.");
    answer("PLATFORM : Debian 12\nERROR MESSAGE : 50% of %1% done\nARCHITECTURE : x86_64\nSucceeded\n");
    fresh_records();
    launcher_job second;
    EXPECT_TRUE(run(second));
    EXPECT_EQ(second.messages.back(), "1 50% of %1% done");
  }
  // An emulator that stops at once: never connected.
  image("exit 3\n");
  {
    fresh_records();
    launcher_job job;
    velmor_test::log_capture log(2);
    EXPECT_FALSE(run(job));
    EXPECT_TRUE(log.contains(L"Unable to launch Linux launcher emulator. exit code (3)"));
    EXPECT_FALSE(fs::exists(home_ / "calls"));
  }
  // The launcher's key missing, or another key beside the image: no login.
  struct key_row {
    const char* why;
    std::string key;  // empty: no file
    const wchar_t* line;
  };
  const key_row keys[] = {{"no key", "", L"is missing: no login."},
                          {"a stranger's key", server_->other_public_key(), L"is not the expected one."}};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.why);
    start_launcher();
    fs::remove(program_ / "emulator" / "linux_conv.pub");
    if (!k.key.empty()) velmor_test::write_file(program_ / "emulator" / "linux_conv.pub", k.key);
    fresh_records();
    launcher_job job;
    velmor_test::log_capture log(2);
    EXPECT_FALSE(run(job));
    EXPECT_TRUE(log.contains(k.line));
    EXPECT_TRUE(log.contains(L"Cannot connect to Linux launcher emulator (timeout)."));
    EXPECT_FALSE(fs::exists(home_ / "calls"));
  }

  // Another password: stored protected for this machine, read back by a
  // second process, and used for the login.
  const std::string password = "Other.pw-9";
  ASSERT_TRUE(set_launcher_root_password(password));
  {
    tessel::windows::registry key(tessel::windows::registry::read_only);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    const auto stored = key[L"LauncherPassword"].get_binary();
    EXPECT_EQ(key[L"LauncherPassword"].type(), platform::REG_BINARY);
    EXPECT_EQ(std::search(stored.begin(), stored.end(), password.begin(), password.end()), stored.end());
  }
  platform::registry_store::close_all();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t reader = ::fork();
  if (reader == 0) {
    const auto seen = launcher_root_password();
    (void)!::write(out[1], seen.data(), seen.size());
    ::_exit(0);
  }
  ::close(out[1]);
  char buffer[64] = {};
  const auto n = ::read(out[0], buffer, sizeof buffer);
  ::close(out[0]);
  ::waitpid(reader, nullptr, 0);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), password);
  start_launcher(password);
  answer("PLATFORM : Debian 12\nARCHITECTURE : x86_64\nSucceeded\n");
  {
    fresh_records();
    launcher_job job;
    velmor_test::log_capture log(10);
    EXPECT_TRUE(run(job));
    EXPECT_FALSE(log.contains(platform::utf8_to_wide(password)));
  }
  // A value written in the clear is no protected value: no login.
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"LauncherPassword"] = std::wstring(L"Other.pw-9");
  }
  fresh_records();
  launcher_job clear;
  velmor_test::log_capture log(2);
  EXPECT_FALSE(run(clear));
  EXPECT_TRUE(log.contains(L"is not protected for this machine: no login."));
  EXPECT_FALSE(log.contains(L"Other.pw-9"));
  EXPECT_FALSE(fs::exists(home_ / "calls"));
}

// A process that holds "LinuxConvert" until told (by a byte on the pipe) to
// release it, or is killed.
struct lock_holder {
  pid_t pid = -1;
  int release_fd = -1;
  lock_holder() {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      auto m = platform::sync::named_mutex::open(L"LinuxConvert");
      const char held = m && m->wait(0) == platform::WAIT_OBJECT_0 ? 'y' : 'n';
      (void)!::write(ready[1], &held, 1);
      char c;
      (void)!::read(release[0], &c, 1);
      m->release();
      ::_exit(0);
    }
    char held = 0;
    (void)!::read(ready[0], &held, 1);
    if (held != 'y') pid = -1;
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(release[0]);
    release_fd = release[1];
  }
  void release() {
    (void)!::write(release_fd, "x", 1);
    ::waitpid(pid, nullptr, 0);
  }
  ~lock_holder() { ::close(release_fd); }
};

TEST_F(linux_launcher, one_conversion_at_a_time_across_processes_and_after_a_kill_9) {
  start_launcher();
  // Another process's conversion holds the lock: this one waits, starting
  // nothing, and runs once the lock is given back.
  {
    lock_holder other;
    ASSERT_GT(other.pid, 0);
    launcher_job job;
    velmor_test::log_capture log(5);
    EXPECT_TRUE(run(job, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(fs::exists(args_));
      other.release();
    }));
    EXPECT_EQ(job.messages, (std::vector<std::string>{"0 Initiating system conversion process."}));
    EXPECT_EQ(lines_of(home_ / "calls"), (std::vector<std::string>{"linux2v", "sync", "shutdown -P now"}));
  }
  // A holder killed with its emulator still running on the launcher's
  // port: the waiting conversion gives up when its job is stopped; the next
  // one takes the abandoned lock, ends the leftover emulator and converts.
  fresh_records();
  velmor_test::write_file(root_ / "old.img", "\n");
  platform::process::child_process leftover;
  platform::process::spawn_options quiet;
  quiet.discard_output = true;
  ASSERT_EQ(leftover.spawn(platform::process::split_command_line(linux_emulator_command_line(
                               emulator_.wstring(), L"", (root_ / "old.img").wstring(), {}, false)),
                           quiet),
            0u);
  lock_holder killed;
  ASSERT_GT(killed.pid, 0);
  for (int i = 0; i < 200 && !velmor_test::peers::accepts(launcher_ssh_port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  launcher_job waiting;
  EXPECT_FALSE(run(waiting, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    waiting.interrupted = true;
  }, true));
  EXPECT_TRUE(waiting.messages.empty());
  EXPECT_FALSE(leftover.has_exited());
  ASSERT_EQ(::kill(killed.pid, SIGKILL), 0);
  ::waitpid(killed.pid, nullptr, 0);
  fresh_records();
  launcher_job next;
  velmor_test::log_capture log(2);
  EXPECT_TRUE(run(next));
  EXPECT_TRUE(log.contains(L"Terminate running emulater " + emulator_.wstring() + L"."));
  EXPECT_TRUE(leftover.has_exited());
  EXPECT_EQ(lines_of(home_ / "calls"), (std::vector<std::string>{"linux2v", "sync", "shutdown -P now"}));
}

}  // namespace
