// Setting up an iSCSI connection: the log-on commands keep every value one
// quoted PowerShell string and the CHAP secret off every command line and
// log, the job file keeps the credentials protected and survives a kill,
// and one run brings the target's disks online, letters and cleans their
// volumes and reports to the console.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TSimpleServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSSLServerSocket.h>

#include <thread>

#include "client/jobs/iscsi_setup_job.hpp"
#include "common/connections/ssl_socket_factory.hpp"
#include "program_process.hpp"
#include "server_service.h"
#include "tls_keys.hpp"
#include "client/jobs/job_kinds.hpp"
#include "client/program/client_service_handler.hpp"
#include "common/connections/t_curl_client.hpp"
#include "ntfs_machine.hpp"
#include "peers/test_certificates.hpp"
#include "peers/test_console.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/iscsi/initiator.hpp"
#include "platform/process/command_line.hpp"
#include "tessel/common/archive.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace {

namespace quill = cloud::quill;
using client::iscsi_setup_job;

const char* const iqn = "iqn.2026-01.test.velmor:target-1";

// PowerShell's reading of a command line: the arguments as the Windows
// splitter gives them, joined by blanks, then cut into words and
// single-quoted strings (any of the five quote characters opens and
// closes one; a doubled one stands for itself).
std::vector<std::wstring> powershell_words(const std::wstring& command_line) {
  auto argv = platform::process::split_command_line(command_line);
  std::wstring text;
  for (std::size_t i = 1; i < argv.size(); ++i) text += (i > 1 ? L" " : L"") + argv[i];
  auto quote = [](wchar_t c) { return c == L'\'' || (c >= 0x2018 && c <= 0x201B); };
  std::vector<std::wstring> words;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == L' ') {
      ++i;
      continue;
    }
    std::wstring word;
    if (quote(text[i])) {
      ++i;
      for (;;) {
        if (i >= text.size()) return {L"<unterminated>"};
        if (quote(text[i])) {
          if (i + 1 < text.size() && quote(text[i + 1])) {
            word += text[i];
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        word += text[i++];
      }
      words.push_back(L"'" + word);  // marked as a string
    } else {
      while (i < text.size() && text[i] != L' ') word += text[i++];
      words.push_back(word);
    }
  }
  return words;
}

TEST(iscsi_commands, every_value_stays_one_string_and_the_secret_stays_off_the_line) {
  auto plain = client::connect_command(L"iqn.2026-01.test.velmor:target-1", L"user", L"s3cret");
  EXPECT_EQ(plain.command_line,
            L"powershell Connect-IscsiTarget -NodeAddress 'iqn.2026-01.test.velmor:target-1' -IsPersistent $True "
            L"-ChapUsername 'user' -ChapSecret $env:VELMOR_CHAP_SECRET -AuthenticationType ONEWAYCHAP");
  EXPECT_EQ(client::get_target_command(L"iqn.2026-01.a:b").command_line,
            L"powershell Get-IscsiTarget -ErrorAction Ignore -NodeAddress 'iqn.2026-01.a:b'");
  EXPECT_EQ(client::new_portal_command(L"10.0.0.5").command_line,
            L"powershell New-IscsiTargetPortal -TargetPortalAddress '10.0.0.5'");

  const std::wstring users[] = {
      L"user",
      L"o'brien",
      L"a\u2018b\u2019c\u201Ad\u201Be",
      L"x'; Remove-Item -Recurse C:\\ ; '",
      L"x\u2019; calc; \u2018",
      L"$(calc)",
      L"\"quoted\" name",
      L"back`tick'",
      L"two  blanks",
      L"trailing\\",
      L"\\\"'",
  };
  const std::wstring secret = L"s'e\u2019c\"r$(et)";
  for (const auto& user : users) {
    auto c = client::connect_command(L"iqn.2026-01.test.velmor:target-1", user, secret);
    EXPECT_EQ(c.command_line.find(L"s'e"), std::wstring::npos);
    auto words = powershell_words(c.command_line);
    ASSERT_EQ(words.size(), 11u) << tessel::to_utf8(c.command_line);
    EXPECT_EQ(words[5], L"-ChapUsername");
    EXPECT_EQ(words[6], L"'" + user) << tessel::to_utf8(c.command_line);
    EXPECT_EQ(words[8], L"$env:VELMOR_CHAP_SECRET");
    ASSERT_EQ(c.environment.size(), 1u);
    EXPECT_EQ(c.environment[0].first, L"VELMOR_CHAP_SECRET");
    EXPECT_EQ(c.environment[0].second, secret);
  }

  struct name_row {
    const wchar_t* value;
    bool iqn, portal;
  };
  const name_row names[] = {
      {L"iqn.2026-01.test.velmor:target-1", true, false},
      {L"iqn.1991-05.com.microsoft:host-disk1", true, false},
      {L"eui.0123456789ABCDEF", true, true},
      {L"naa.60a98000486e2f34576f2f51715a4b30", true, true},
      {L"10.0.0.5", false, true},
      {L"storage-1.example.test", false, true},
      {L"fe80::1", false, true},
      {L"[2001:db8::5]", false, true},
      {L"iqn.2026-01.x:y' ; calc", false, false},
      {L"iqn.2026-01.x:y\u2019", false, false},
      {L"iqn.26-01.x:y", false, false},
      {L"eui.0123", false, true},
      {L"10.0.0.5' ; calc ; '", false, false},
      {L"host name", false, false},
      {L"-host", false, false},
      {L"$(calc)", false, false},
      {L"", false, false},
  };
  for (const auto& r : names) {
    EXPECT_EQ(client::is_iscsi_name(r.value), r.iqn) << tessel::to_utf8(r.value);
    EXPECT_EQ(client::is_portal_address(r.value), r.portal) << tessel::to_utf8(r.value);
  }
}

quill::iscsi_connection_info request(const std::string& id = "conn-1") {
  quill::iscsi_connection_info info;
  info.id = id;
  info.target = "127.0.0.1";
  info.target_initiator = iqn;
  info.username = "chap-user";
  info.password = "chap-s3cret-value";
  info.disks = {"TGT-0003"};
  return info;
}

class iscsi_setup_test : public velmor_test::ntfs_machine {
 protected:
  void SetUp() override {
    ntfs_machine::SetUp();
    iscsi_setup_job::pass_pause_ms = 0;
    iscsi_setup_job::online_pause_ms = 0;
    certs = velmor_test::peers::make_test_certificates(dir / "pki");
    apache::thrift::transport::TCurlClient::set_ca_file(certs.ca.string());
    old_level = tessel::trace_log_get_level();
    old_file = tessel::trace_log_get_file();
    tessel::trace_log_set_level(6);
    tessel::trace_log_set_file((dir / "trace.log").wstring());
  }
  void TearDown() override {
    tessel::trace_log_set_file(old_file);
    tessel::trace_log_set_level(old_level);
    apache::thrift::transport::TCurlClient::set_ca_file("");
    iscsi_setup_job::pass_pause_ms = 5000;
    iscsi_setup_job::online_pause_ms = 3000;
    if (!old_path.empty()) ::setenv("PATH", old_path.c_str(), 1);
    ntfs_machine::TearDown();
  }
  std::string trace() {
    tessel::trace_log_set_file(old_file);
    tessel::trace_log_set_file((dir / "trace.log").wstring());
    return velmor_test::read_file(dir / "trace.log");
  }

  // A request whose outcome goes to the console.
  static quill::iscsi_connection_info reporting_to(const velmor_test::peers::test_console& console) {
    auto info = request();
    info.management = console.host();
    info.__set_port(0);
    return info;
  }

  // The target's disk: two NTFS volumes; the first carries a list of what
  // its replication left out.
  std::vector<std::wstring> make_target_disk() {
    auto names = add_ntfs_disk(3, {8, 8}, L"  ");
    put(names[0], L"\\.excluded", "\\tmp\r\r\n\\..\\..\\x\r\n\\\r\n");
    put(names[0], L"\\tmp\\junk\\a.txt", "junk");
    put(names[0], L"\\keep.txt", "keep");
    platform::disks::remove_disk(3);
    platform::iscsi::target t;
    t.iqn = iqn;
    t.portal = "127.0.0.1";
    t.chap_user = "chap-user";
    t.chap_secret = "chap-s3cret-value";
    t.disks = {{3, "TGT-0003", (dir / "disk3.img").string()}};
    EXPECT_TRUE(platform::iscsi::add_target(t));
    return names;
  }
  void windows_version(platform::DWORD major, platform::DWORD minor) {
    platform::host_profile p;
    p.major = major;
    p.minor = minor;
    p.kernel32_version = {static_cast<platform::WORD>(major), static_cast<platform::WORD>(minor), 7601, 1};
    ASSERT_TRUE(platform::save_host_profile(p));
  }
  // A powershell on the path that records each call's words and the
  // secret variable, and logs on to the target when the secret is right.
  void powershell_on_path(bool target_known = false) {
    auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    // The entry the target's disk gets in the disk table, kept aside for the
    // script to put in place.
    const std::string disk_file = (platform::machine_root() / "disks" / "3.disk").string();
    auto entry = velmor_test::add_image_disk(3, dir / "disk3.img");
    entry.serial = "TGT-0003";
    entry.offline = true;
    ASSERT_TRUE(platform::disks::save_disk(entry));
    std::filesystem::copy_file(disk_file, dir / "staged.disk");
    platform::disks::remove_disk(3);
    velmor_test::write_file(
        bin / "powershell",
        "#!/bin/sh\n"
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + (dir / "calls.txt").string() + "'\n"
        "echo '--' >> '" + (dir / "calls.txt").string() + "'\n"
        "printf '%s\\n' \"$1 ${VELMOR_CHAP_SECRET}\" >> '" + (dir / "secrets.txt").string() + "'\n"
        + std::string(target_known ? "if [ \"$1\" = Get-IscsiTarget ]; then echo 'IsConnected : False'; fi\n" : "") +
        "if [ \"$1\" = Connect-IscsiTarget ] && [ \"$VELMOR_CHAP_SECRET\" = chap-s3cret-value ]; then\n"
        "  cp '" + (dir / "staged.disk").string() + "' '" + disk_file + "'\n"
        "  echo connected\n"
        "fi\n");
    ::chmod((bin / "powershell").c_str(), 0755);
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  }

  velmor_test::peers::certificate_files certs;
  std::string old_path;
  int old_level = 0;
  std::wstring old_file;
};

TEST_F(iscsi_setup_test, a_run_brings_the_disks_online_letters_and_cleans_them_and_reports_to_the_console) {
  add_ntfs_disk(1, {8}, L"C");
  auto target = make_target_disk();
  windows_version(6, 1);  // the discovery interface
  velmor_test::peers::test_console console(certs);
  auto info = reporting_to(console);
  info.post_script = "echo post-script-ran\n";
  iscsi_setup_job job(info);
  ASSERT_TRUE(job.save_config());
  job.execute();

  auto disk = platform::disks::find_disk(3);
  ASSERT_TRUE(disk);
  EXPECT_FALSE(disk->offline);
  auto d = platform::disks::resolve_volume(L"D:\\"), e = platform::disks::resolve_volume(L"E:\\");
  ASSERT_TRUE(d && e);
  EXPECT_EQ(d->name, target[0]);
  EXPECT_EQ(e->name, target[1]);
  EXPECT_FALSE(exists(L"D:", L"\\.excluded"));
  EXPECT_TRUE(exists(L"D:", L"\\tmp"));
  EXPECT_FALSE(exists(L"D:", L"\\tmp\\junk"));
  EXPECT_EQ(get(L"D:", L"\\keep.txt"), std::optional<std::string>("keep"));

  auto states = console.handler()->with_state([](auto& s) { return s.recovery_states; });
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].id, "conn-1");
  EXPECT_EQ(states[0].state, quill::job_state::job_state_finished);
  EXPECT_FALSE(states[0].is_error);
  ASSERT_EQ(states[0].histories.size(), 1u);
  EXPECT_EQ(states[0].histories[0].description, "iSCSI configuration is ready.");
  EXPECT_FALSE(states[0].updated_time.empty());
  EXPECT_TRUE(console.handler()->with_state([](auto& s) { return s.sessions.empty(); }));
  EXPECT_TRUE(job.removing);
  EXPECT_EQ(velmor_test::read_file(dir / "program" / "conn-1_iscsi_post_script.cmd"), "echo post-script-ran\n");
  const std::string log = trace();
  EXPECT_NE(log.find("ISCSI Post Script result : post-script-ran"), std::string::npos) << log;
  EXPECT_NE(log.find("Succeeded to set volume mount point (D:\\)"), std::string::npos) << log;
  EXPECT_EQ(log.find("chap-s3cret-value"), std::string::npos);
  job.remove();
  EXPECT_FALSE(std::filesystem::exists(job.file()));

  // The same set-up again: already logged on, the disks there, nothing new.
  iscsi_setup_job again(info);
  again.execute();
  EXPECT_TRUE(again.removing);
  EXPECT_EQ(console.handler()->with_state([](auto& s) { return s.recovery_states.size(); }), 2u);
}

TEST_F(iscsi_setup_test, powershell_gets_the_secret_in_its_environment_only) {
  add_ntfs_disk(1, {8}, L"C");
  make_target_disk();
  powershell_on_path();
  velmor_test::peers::test_console console(certs);
  auto info = reporting_to(console);
  info.username = "o'brien\xE2\x80\x98x";  // ' and U+2018
  iscsi_setup_job job(info);
  job.execute();

  const std::string calls = velmor_test::read_file(dir / "calls.txt");
  EXPECT_EQ(calls.find("chap-s3cret-value"), std::string::npos) << calls;
  EXPECT_EQ(calls,
            std::string("Get-IscsiTarget\n-ErrorAction\nIgnore\n-NodeAddress\n'") + iqn + "'\n--\n"
            "Remove-IscsiTargetPortal\n-ErrorAction\nIgnore\n-TargetPortalAddress\n'127.0.0.1'\n--\n"
            "New-IscsiTargetPortal\n-TargetPortalAddress\n'127.0.0.1'\n--\n"
            "Connect-IscsiTarget\n-NodeAddress\n'" + iqn + "'\n-IsPersistent\n$True\n-ChapUsername\n"
            "'o''brien\xE2\x80\x98\xE2\x80\x98x'\n-ChapSecret\n$env:VELMOR_CHAP_SECRET\n-AuthenticationType\nONEWAYCHAP\n--\n");
  const std::string secrets = velmor_test::read_file(dir / "secrets.txt");
  EXPECT_NE(secrets.find("Connect-IscsiTarget chap-s3cret-value"), std::string::npos) << secrets;
  EXPECT_NE(secrets.find("Get-IscsiTarget \n"), std::string::npos) << secrets;

  auto states = console.handler()->with_state([](auto& s) { return s.recovery_states; });
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].histories[0].description, "iSCSI configuration is ready.");
  EXPECT_TRUE(platform::disks::resolve_volume(L"D:\\"));
  EXPECT_EQ(trace().find("chap-s3cret-value"), std::string::npos);
}

// A target the initiator already knows keeps its portal: only an unknown
// one has its portal removed before it is added again.
TEST_F(iscsi_setup_test, powershell_keeps_the_portal_of_a_target_it_already_knows) {
  add_ntfs_disk(1, {8}, L"C");
  make_target_disk();
  powershell_on_path(true);
  velmor_test::peers::test_console console(certs);
  iscsi_setup_job job(reporting_to(console));
  job.execute();
  const std::string calls = velmor_test::read_file(dir / "calls.txt");
  EXPECT_EQ(calls.find("Remove-IscsiTargetPortal"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("Get-IscsiTarget"), 0u) << calls;
  EXPECT_NE(calls.find("--\nNew-IscsiTargetPortal\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("--\nConnect-IscsiTarget\n"), std::string::npos) << calls;
  EXPECT_TRUE(job.removing);
}

TEST_F(iscsi_setup_test, disks_that_never_come_are_reported_as_an_error_with_the_secret_masked) {
  make_target_disk();
  windows_version(6, 1);
  velmor_test::peers::test_console console(certs);
  auto info = reporting_to(console);
  info.password = "a-wrong-secret";
  iscsi_setup_job job(info);
  job.execute();
  auto states = console.handler()->with_state([](auto& s) { return s.recovery_states; });
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(states[0].is_error);
  EXPECT_EQ(states[0].state, quill::job_state::job_state_finished);
  EXPECT_EQ(states[0].histories[0].description, "iSCSI configuration is not ready.");
  EXPECT_FALSE(platform::disks::find_disk(3));
  const std::string log = trace();
  EXPECT_NE(log.find("LoginIScsiTarget Error : 0xEFFF0010"), std::string::npos) << log;
  EXPECT_NE(log.find("USERNAME: chap-user, PASSWORD: ********"), std::string::npos) << log;
  EXPECT_EQ(log.find("a-wrong-secret"), std::string::npos);
}

TEST_F(iscsi_setup_test, without_a_console_or_server_nothing_runs_and_the_job_waits_in_its_file) {
  make_target_disk();
  powershell_on_path();
  auto info = request();
  iscsi_setup_job job(info);
  ASSERT_TRUE(job.save_config());
  job.execute();
  EXPECT_FALSE(job.removing);
  EXPECT_TRUE(std::filesystem::exists(job.file()));
  EXPECT_FALSE(std::filesystem::exists(dir / "calls.txt"));
  EXPECT_FALSE(platform::disks::find_disk(3));
}

TEST_F(iscsi_setup_test, the_job_file_keeps_the_credentials_protected_and_loads_back) {
  auto info = request();
  info.post_script = "echo hi";
  iscsi_setup_job job(info);
  EXPECT_EQ(job.get_id(), L"conn-1");
  EXPECT_EQ(job.get_owner_id(), L"00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(job.save_config());
  EXPECT_EQ(job.file(), dir / "program" / "jobs" / "conn-1.ijob");
  struct stat st{};
  ASSERT_EQ(::stat(job.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto unzip = tessel::archive::unzip::open(job.file());
  ASSERT_TRUE(unzip);
  ASSERT_TRUE(unzip->extract(".txt", (dir / "entry.txt").string()));
  const std::string entry = velmor_test::read_file(dir / "entry.txt");
  EXPECT_NE(entry.find("\"iscsi_connection_info\""), std::string::npos) << entry;
  EXPECT_EQ(entry.find("chap-s3cret-value"), std::string::npos) << entry;
  EXPECT_EQ(entry.find("chap-user"), std::string::npos) << entry;

  auto kind = client::job_kinds::find_file_kind(".ijob");
  client::register_iscsi_setup_job_kind();
  kind = client::job_kinds::find_file_kind(".ijob");
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->placement, client::job_placement::once);
  auto loaded = iscsi_setup_job::load(job.file());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->connection().username, "chap-user");
  EXPECT_EQ(loaded->connection().password, "chap-s3cret-value");
  EXPECT_EQ(loaded->connection().post_script, "echo hi");
  EXPECT_EQ(loaded->connection().disks, info.disks);

  // The bare JSON text loads the same.
  std::filesystem::copy_file(dir / "entry.txt", dir / "program" / "jobs" / "bare.ijob");
  auto bare = iscsi_setup_job::load(dir / "program" / "jobs" / "bare.ijob");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->connection().password, "chap-s3cret-value");

  // Files that hold no job.
  velmor_test::write_file(dir / "empty.ijob", "{}");
  velmor_test::write_file(dir / "garbage.ijob", "not json at all");
  EXPECT_FALSE(iscsi_setup_job::load(dir / "empty.ijob"));
  EXPECT_FALSE(iscsi_setup_job::load(dir / "garbage.ijob"));

  // Another machine (another protection key) reads empty credentials.
  std::filesystem::copy_file(job.file(), dir / "copied.ijob");
  platform::set_machine_root(dir / "other-machine");
  auto foreign = iscsi_setup_job::load(dir / "copied.ijob");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->connection().username, "");
  EXPECT_EQ(foreign->connection().password, "");
  EXPECT_EQ(foreign->connection().target_initiator, iqn);

  for (const char* bad : {"a\\b", "a/b", "c:x", "", "../x"}) {
    EXPECT_THROW(iscsi_setup_job{request(bad)}, quill::invalid_operation) << bad;
  }
}

TEST_F(iscsi_setup_test, a_kill_while_saving_leaves_the_old_or_the_new_job_file) {
  auto first = request();
  first.post_script = std::string(200000, 'a');
  iscsi_setup_job(first).save_config();
  auto second = first;
  second.post_script = std::string(200000, 'b');
  for (int round = 0; round < 5; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) iscsi_setup_job(i % 2 ? first : second).save_config();
    }
    ::usleep(20000 + round * 7000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto loaded = iscsi_setup_job::load(dir / "program" / "jobs" / "conn-1.ijob");
    ASSERT_TRUE(loaded) << "round " << round;
    const auto& script = loaded->connection().post_script;
    EXPECT_TRUE(script == first.post_script || script == second.post_script) << "round " << round;
    EXPECT_EQ(loaded->connection().password, "chap-s3cret-value");
  }
}

}  // namespace

namespace {

TEST_F(iscsi_setup_test, the_call_stores_and_schedules_the_set_up_and_a_restart_finds_it_again) {
  client::register_iscsi_setup_job_kind();
  {
    client::client_service_handler h(L"", false);
    h.setup_iscsi_connection(request());
    EXPECT_TRUE(std::filesystem::exists(dir / "program" / "jobs" / "conn-1.ijob"));
    EXPECT_TRUE(h.get_scheduler().get_job(L"conn-1"));
    EXPECT_THROW(h.setup_iscsi_connection(request("..\\..\\x")), quill::invalid_operation);
    EXPECT_FALSE(h.get_scheduler().get_job(L"..\\..\\x"));
  }
  client::client_service_handler restarted(L"", false);
  restarted.load_jobs();
  auto job = std::dynamic_pointer_cast<iscsi_setup_job>(restarted.get_scheduler().get_job(L"conn-1"));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->connection().password, "chap-s3cret-value");
}

}  // namespace

namespace {

// A server on its TLS port that keeps the set-up results sent to it.
class result_server : public cloud::quill::server_serviceNull {
 public:
  void get_service_info(quill::service_info& out) override { out.id = "{E414F5D1-5BF0-4E8B-82AC-85C2EB08BEE5}"; }
  bool update_setup_iscsi_result(const std::string& id, const std::vector<std::string>& managemet, const int32_t port,
                                 const quill::recovery_job_detail& state) override {
    std::lock_guard l(lock);
    ids.push_back(id);
    consoles = managemet;
    ports.push_back(port);
    states.push_back(state);
    return false;  // delivered all the same
  }
  std::mutex lock;
  std::vector<std::string> ids, consoles;
  std::vector<int32_t> ports;
  std::vector<quill::recovery_job_detail> states;
};

TEST_F(iscsi_setup_test, without_a_console_the_result_goes_to_the_first_server_that_answers) {
  if (!velmor_test::port_free(20001)) GTEST_SKIP() << "port 20001 is taken by another process";
  velmor_test::tls_key_pair keys;
  keys.write(dir / "program");
  auto handler = std::make_shared<result_server>();
  auto socket = std::make_shared<apache::thrift::transport::TSSLServerSocket>(
      "127.0.0.1", 20001, cloud::quill::make_listener_ssl_factory((dir / "program").wstring()));
  apache::thrift::server::TSimpleServer server(std::make_shared<quill::server_serviceProcessor>(handler), socket,
                                               std::make_shared<apache::thrift::transport::TBufferedTransportFactory>(),
                                               std::make_shared<apache::thrift::protocol::TBinaryProtocolFactory>());
  std::thread serving([&] { server.serve(); });
  for (int i = 0; i < 500 && !velmor_test::port_listening(20001); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  make_target_disk();
  windows_version(6, 1);
  auto info = request();
  info.management = "127.0.0.1:1, ";  // no console there
  info.server = "127.0.0.2:1,127.0.0.1";
  iscsi_setup_job job(info);
  job.execute();
  server.stop();
  serving.join();

  EXPECT_TRUE(job.removing);
  std::lock_guard l(handler->lock);
  ASSERT_EQ(handler->ids, std::vector<std::string>{"conn-1"});
  EXPECT_EQ(handler->consoles, (std::vector<std::string>{"127.0.0.1:1", ""}));
  EXPECT_EQ(handler->ports, std::vector<int32_t>{443});
  EXPECT_EQ(handler->states[0].histories[0].description, "iSCSI configuration is ready.");
}

}  // namespace
