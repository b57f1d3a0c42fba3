// The server handler's host, file-system and Windows PE calls, the
// registration of a key pair and the relay of an iSCSI set-up's result,
// each against a machine root and a program folder of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/host/host_profile.hpp"
#include "platform/process_env.hpp"
#include "program_process.hpp"
#include "server/jobs/server_job_ex.hpp"
#include "server/program/server_service_handler.hpp"
#include "host_fixtures.hpp"
#include "storage_fakes.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/windows/registry.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
using velmor_test::read_file;
using velmor_test::write_file;

using velmor_test::machine;
using velmor_test::recording_wpeutil;
using velmor_test::scoped_env;
using velmor_test::writing_probe;

class handler_under_test : public server::server_service_handler {
 public:
  handler_under_test() : server_service_handler(false) {}
  void add(const std::wstring& key, std::shared_ptr<server::server_job> job) {
    tessel::windows::auto_lock g(jobs_lock);
    jobs[key] = std::move(job);
  }
  int restarts = 0;
  bool restarted_in_winpe = false;

 protected:
  void restart_after_registration(bool in_winpe) override {
    ++restarts;
    restarted_in_winpe = in_winpe;
  }
};

std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

TEST(server_host_calls, host_record_role_extra_and_marks) {
  machine m;
  server::server_service_handler handler(false);
  quill::machine plain;
  handler.get_host_info(plain, false);
  EXPECT_EQ(plain.role, quill::machine_role::SERVER);
  EXPECT_TRUE(plain.__isset.role);
  EXPECT_TRUE(plain.__isset.is_vmware_support);
  EXPECT_FALSE(plain.is_vmware_support);
  EXPECT_FALSE(plain.is_https);
  EXPECT_FALSE(plain.__isset.extra);
  EXPECT_TRUE(plain.detail.p.__isset.is_traffic_control_enabled);
  EXPECT_FALSE(plain.detail.p.is_traffic_control_enabled);

  // Trailing white space goes, the text's own blanks stay.
  write_file(m.program() / "extra", "  kit\tone two \r\n");
  quill::machine extra;
  handler.get_host_info(extra, false);
  EXPECT_TRUE(extra.__isset.extra);
  EXPECT_EQ(extra.extra, "  kit\tone two");
  write_file(m.program() / "extra", "\r\n \t");
  handler.get_host_info(extra, false);
  EXPECT_EQ(extra.extra, "");

  ASSERT_TRUE(velmor_test::enter_winpe());
  struct row {
    const char* davroot;
    quill::machine_role::type role;
  } rows[] = {{nullptr, quill::machine_role::REPLICATION_KIT},
              {"Z:", quill::machine_role::REPLICATION_KIT_DISK},
              {"z:", quill::machine_role::REPLICATION_KIT},
              {"Z:\\", quill::machine_role::REPLICATION_KIT}};
  for (const auto& r : rows) {
    std::unique_ptr<scoped_env> env;
    if (r.davroot) env = std::make_unique<scoped_env>("DAVROOT", r.davroot);
    else ::unsetenv("DAVROOT");
    quill::machine kit;
    handler.get_host_info(kit, false);
    EXPECT_EQ(kit.role, r.role) << (r.davroot ? r.davroot : "(unset)");
  }
}

TEST(server_host_calls, writing_disks_come_from_the_writing_jobs_in_both_calls) {
  machine m;
  auto storage = std::make_shared<velmor_test::fake_storage>();
  for (std::uint32_t n : {0u, 1u, 2u}) {
    auto d = std::make_shared<velmor_test::fake_disk>();
    d->disk_number = n;
    storage->disks.push_back(d);
  }
  handler_under_test handler;
  handler.storage_source = [storage] { return storage; };
  // In key order: a writing job of disk 1, then one of disk 2, and a script
  // job that would claim every disk but is no writing job.
  auto first = std::make_shared<writing_probe>("1b4e28ba-2fa1-11d2-883f-0016d3cca401", std::set<std::int16_t>{1});
  auto second = std::make_shared<writing_probe>("1b4e28ba-2fa1-11d2-883f-0016d3cca402", std::set<std::int16_t>{2});
  auto script = std::make_shared<writing_probe>("1b4e28ba-2fa1-11d2-883f-0016d3cca403",
                                                std::set<std::int16_t>{0, 1, 2}, quill::job_type::script_job);
  handler.add(L"1b4e28ba-2fa1-11d2-883f-0016d3cca401.wrt", first);
  handler.add(L"1b4e28ba-2fa1-11d2-883f-0016d3cca402.wrt", second);
  handler.add(L"1b4e28ba-2fa1-11d2-883f-0016d3cca403.scr", script);

  auto check = [](const quill::disk_info& d) {
    SCOPED_TRACE(d.detail.p.number);
    EXPECT_TRUE(d.detail.p.__isset.is_writing_disk);
    EXPECT_EQ(d.detail.p.is_writing_disk, d.detail.p.number == 1 || d.detail.p.number == 2);
  };
  quill::machine host;
  handler.get_host_info(host, true);
  ASSERT_EQ(host.disks.size(), 3u);
  for (const auto& d : host.disks) check(d);
  std::set<quill::disk_info> disks;
  handler.enumerate_disks(disks, false);
  ASSERT_EQ(disks.size(), 3u);
  for (const auto& d : disks) check(d);
  EXPECT_EQ(script->asked.load(), 0);
  // The first job claims disk 1: the second is not asked about it.
  EXPECT_EQ(first->asked.load(), 6);
  EXPECT_EQ(second->asked.load(), 4);
}

TEST(server_host_calls, xray_archives_the_logs_the_jobs_and_the_dism_log_in_winpe) {
  machine m;
  fs::create_directories(m.program() / "logs");
  fs::create_directories(m.program() / "jobs");
  fs::create_directories(platform::windows_folder() / "Logs" / "DISM");
  write_file(m.program() / "logs" / "server.log", "log line\n");
  write_file(m.program() / "jobs" / "abc.wrt", "job");
  write_file(m.program() / "jobs" / "abc.wrt.tmp", "half");
  write_file(m.program() / "jobs" / "abc.chk", "sums");
  write_file(m.program() / "jobs" / "other.prt", "other");
  server::server_service_handler handler(false);
  auto listing = [&](const std::string& archive) {
    write_file(m.program() / "x.zip", archive);
    return run_output("unzip -l '" + (m.program() / "x.zip").string() + "'");
  };
  std::string all;
  handler.take_xray(all);
  std::string names = listing(all);
  EXPECT_NE(names.find("logs/server.log"), std::string::npos) << names;
  EXPECT_NE(names.find("jobs/abc.wrt"), std::string::npos) << names;
  EXPECT_EQ(names.find("abc.wrt.tmp"), std::string::npos) << names;
  EXPECT_EQ(names.find("abc.chk"), std::string::npos) << names;
  EXPECT_EQ(names.find("dism.log"), std::string::npos) << names;

  std::string one;
  handler.take_job_xray(one, "abc");
  names = listing(one);
  EXPECT_NE(names.find("jobs/abc.wrt"), std::string::npos) << names;
  EXPECT_NE(names.find("jobs/abc.chk"), std::string::npos) << names;
  EXPECT_EQ(names.find("other.prt"), std::string::npos) << names;

  // In Windows PE the deployment tool's log comes along; a stale copy of it
  // goes first.
  write_file(m.program() / "logs" / "dism.log", "stale");
  handler.take_xray(all);
  EXPECT_FALSE(fs::exists(m.program() / "logs" / "dism.log"));
  ASSERT_TRUE(velmor_test::enter_winpe());
  write_file(platform::windows_folder() / "Logs" / "DISM" / "dism.log", "dism says");
  handler.take_xray(all);
  names = listing(all);
  EXPECT_NE(names.find("logs/dism.log"), std::string::npos) << names;
  EXPECT_EQ(read_file(m.program() / "logs" / "dism.log"), "dism says");
}

TEST(server_host_calls, shutdown_winpe_stops_the_jobs_and_shuts_down_only_in_winpe) {
  machine m;
  recording_wpeutil wpeutil;
  handler_under_test handler;
  handler.stop_wait_ms = 2000;
  auto job = std::make_shared<writing_probe>("1b4e28ba-2fa1-11d2-883f-0016d3cca401", std::set<std::int16_t>{});
  handler.add(L"1b4e28ba-2fa1-11d2-883f-0016d3cca401.wrt", job);
  EXPECT_FALSE(handler.shutdown_winpe());
  EXPECT_FALSE(job->is_stopped());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(wpeutil.record()));

  ASSERT_TRUE(velmor_test::enter_winpe());
  EXPECT_TRUE(handler.shutdown_winpe());
  EXPECT_TRUE(job->is_stopped());
  EXPECT_EQ(wpeutil.wait_for_record(), "shutdown\n");
}

// Key pairs made by openssl: two of them, and a certificate of neither.
class key_pairs : public ::testing::Test {
 protected:
  static void make(const fs::path& key, const fs::path& cert) {
    ASSERT_EQ(velmor_test::run_tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                     key.string(), "-out", cert.string(), "-days", "2", "-subj", "/CN=velmor-node"}),
              0);
  }
  void SetUp() override {
    make(pki / "a.key", pki / "a.crt");
    make(pki / "b.key", pki / "b.crt");
  }
  std::string text(const std::string& name) { return read_file(pki / name); }
  // Puts pair a in place as the server's pair.
  void install_a(const machine& m) {
    write_file(m.program() / "server.key", text("a.key"));
    write_file(m.program() / "server.crt", text("a.crt"));
  }
  static std::wstring server_value() {
    tessel::windows::registry key(tessel::windows::registry::read_only);
    if (!key.open(L"Software\\Orvane") || !key[L"Server"].exists()) return L"<none>";
    return key[L"Server"];
  }
  velmor_test::temp_dir pki{"pki"};
};

TEST_F(key_pairs, registration_writes_a_matching_pair_only) {
  machine m;
  install_a(m);
  handler_under_test handler;
  struct row {
    const char* name;
    std::string key, cert;
  } refused[] = {
      {"mismatched", text("b.key"), text("a.crt")},
      {"empty certificate", text("b.key"), ""},
      {"empty key", "", text("b.crt")},
      {"no PEM", "not a key", "not a certificate"},
      {"certificate as key", text("b.crt"), text("b.crt")},
      {"truncated key", text("b.key").substr(0, 300), text("b.crt")},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(handler.apply_registration("10.0.0.9", r.key, r.cert));
    EXPECT_EQ(read_file(m.program() / "server.key"), text("a.key"));
    EXPECT_EQ(read_file(m.program() / "server.crt"), text("a.crt"));
    EXPECT_EQ(server_value(), L"<none>");
    EXPECT_EQ(handler.restarts, 0);
  }

  EXPECT_TRUE(handler.apply_registration("10.0.0.9", text("b.key"), text("b.crt")));
  EXPECT_EQ(read_file(m.program() / "server.key"), text("b.key"));
  EXPECT_EQ(read_file(m.program() / "server.crt"), text("b.crt"));
  struct stat st {};
  ASSERT_EQ(::stat((m.program() / "server.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(server_value(), L"10.0.0.9");
  EXPECT_EQ(handler.restarts, 1);
  EXPECT_FALSE(handler.restarted_in_winpe);
  for (const auto& e : fs::directory_iterator(m.program()))
    EXPECT_EQ(e.path().filename().string().find(".backup"), std::string::npos) << e.path();
}

TEST_F(key_pairs, registration_without_the_settings_key_changes_nothing) {
  machine m(false);
  install_a(m);
  handler_under_test handler;
  EXPECT_FALSE(handler.apply_registration("10.0.0.9", text("b.key"), text("b.crt")));
  EXPECT_EQ(read_file(m.program() / "server.key"), text("a.key"));
  EXPECT_EQ(handler.restarts, 0);
  tessel::windows::registry key(tessel::windows::registry::read_only);
  EXPECT_FALSE(key.open(L"Software\\Orvane"));
}

TEST_F(key_pairs, registration_in_winpe_reboots_the_machine) {
  machine m;
  recording_wpeutil wpeutil;
  ASSERT_TRUE(velmor_test::enter_winpe());
  server::server_service_handler handler(false);
  EXPECT_TRUE(handler.apply_registration("mgmt.example", text("b.key"), text("b.crt")));
  EXPECT_EQ(wpeutil.wait_for_record(), "reboot\n");
  EXPECT_EQ(read_file(m.program() / "server.crt"), text("b.crt"));
}

TEST_F(key_pairs, a_first_registration_needs_no_old_pair) {
  machine m;
  handler_under_test handler;
  EXPECT_TRUE(handler.apply_registration("10.0.0.9", text("a.key"), text("a.crt")));
  EXPECT_EQ(read_file(m.program() / "server.key"), text("a.key"));
  EXPECT_EQ(read_file(m.program() / "server.crt"), text("a.crt"));
}

}  // namespace
