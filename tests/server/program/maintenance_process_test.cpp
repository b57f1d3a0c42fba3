// The server's command-line maintenance actions, each run as the built
// program from a copy in a temporary program folder: against a server it
// starts itself, the service table's stand-in, a test console, a Python
// HTTP server and Apache WebDAV.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/connections/service_op.hpp"
#include "platform/process_env.hpp"
#include "server/program/server_service_handler.hpp"
#include "common_service.h"
#include "peers/test_certificates.hpp"
#include "peers/test_console.hpp"
#include "peers/webdav_server.hpp"
#include "program_process.hpp"
#include "python_peer.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using velmor_test::port_free;
using velmor_test::port_listening;
using velmor_test::read_file;
using velmor_test::write_file;

using environment = std::vector<std::pair<std::string, std::string>>;

// A program folder with a copy of the server, a key pair and a machine root
// of its own; runs actions and the service.
class action_folder {
 public:
  explicit action_folder(bool with_keys = true) : dir_("server") {
    fs::copy_file(SERVER_BINARY, dir_ / "server");
    EXPECT_EQ(velmor_test::run_tool({"env", "VELMOR_MACHINE_ROOT=" + (dir_ / "machine").string(), REG_TOOL, "add",
                                     "HKLM\\Software\\Orvane", "/v", "DisableTimerSync", "/t", "REG_DWORD", "/d", "1",
                                     "/f"}),
              0);
    if (with_keys) {
      EXPECT_EQ(velmor_test::run_tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                       key().string(), "-out", cert().string(), "-days", "2", "-subj",
                                       "/CN=velmor-node", "-addext", "subjectAltName=DNS:velmor-node"}),
                0);
      ::chmod(key().c_str(), 0600);
    }
  }
  ~action_folder() {
    if (pid_ > 0) velmor_test::terminate(pid_);
  }
  fs::path folder() const { return dir_.path(); }
  fs::path key() const { return dir_ / "server.key"; }
  fs::path cert() const { return dir_ / "server.crt"; }
  fs::path log() const { return dir_ / "logs" / "server.log"; }

  // Runs an action to its end; its exit code, its output in out(name).
  int run(std::vector<std::string> args, const std::string& name, const environment& env = {}) {
    args.insert(args.begin(), (dir_ / "server").string());
    pid_t pid = velmor_test::spawn(args, dir_ / name, dir_ / "machine", env);
    return velmor_test::wait_exit(pid, std::chrono::seconds(60));
  }
  std::string out(const std::string& name) const { return read_file(dir_ / name); }
  // Starts the program (service mode) and waits for its TLS port.
  bool start(std::vector<std::string> args = {}, const std::string& name = "service.txt") {
    args.insert(args.begin(), (dir_ / "server").string());
    pid_ = velmor_test::spawn(args, dir_ / name, dir_ / "machine");
    return wait_port(true);
  }
  int stop() {
    int rc = velmor_test::terminate(pid_);
    pid_ = -1;
    return rc;
  }
  static bool wait_port(bool listening) {
    for (int i = 0; i < 400; ++i) {
      if (port_listening(20001) == listening) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  velmor_test::temp_dir dir_;
  pid_t pid_ = -1;
};

#define REQUIRE_FREE_PORTS()                         \
  for (int p : {20000, 20001, 20002})                \
    if (!port_free(p)) GTEST_SKIP() << "port " << p << " is taken by another process"

TEST(server_actions, dump_prints_the_host_record_between_two_times) {
  action_folder s;
  ASSERT_EQ(s.run({"--dump"}, "dump.txt"), 0) << s.out("dump.txt");
  std::string out = s.out("dump.txt");
  std::regex shape(R"(^Start time : \d{4}-[A-Z][a-z]{2}-\d\d \d\d:\d\d:\d\d\n(.|\n)*\nEnd time : \d{4}-[A-Z][a-z]{2}-\d\d \d\d:\d\d:\d\d\n$)");
  EXPECT_TRUE(std::regex_search(out, shape)) << out;
  EXPECT_NE(out.find("uuid (string) = \""), std::string::npos) << out;
  EXPECT_NE(out.find("role (i32) = 2"), std::string::npos) << out;
}

TEST(server_actions, parser_prints_the_job_file_and_takes_the_start_up_path) {
  REQUIRE_FREE_PORTS();
  action_folder s;
  const std::string id = "0f7d1c52-8a8e-4b8e-9d55-3f3e0e6a1a07";
  ASSERT_TRUE(s.start({"--parser", "absent.wrt"}, "missing.txt")) << s.out("missing.txt");
  EXPECT_NE(s.out("missing.txt").find("'absent.wrt' doesnot exist!"), std::string::npos) << s.out("missing.txt");
  auto created = idl_test::run_python_peer("server_client.py",
                                           {"20001", s.cert().string(), s.key().string(), "create", id});
  ASSERT_EQ(created.exit_code, 0) << created.output;
  EXPECT_EQ(s.stop(), 0);
  ASSERT_TRUE(action_folder::wait_port(false));

  const std::string job_file = (s.folder() / "jobs" / (id + ".scr")).string();
  ASSERT_TRUE(s.start({"--parser", job_file}, "present.txt")) << s.out("present.txt");
  EXPECT_NE(s.out("present.txt").find("Job ID : " + id), std::string::npos) << s.out("present.txt");
  EXPECT_EQ(s.stop(), 0);
}

TEST(server_actions, rpc_actions_reach_the_running_service) {
  REQUIRE_FREE_PORTS();
  action_folder s;
  // No service: each says so and still ends with 0.
  EXPECT_EQ(s.run({"--debug", "3"}, "d0.txt"), 0);
  EXPECT_NE(s.out("d0.txt").find("Cannot connect to 127.0.0.1"), std::string::npos) << s.out("d0.txt");
  EXPECT_EQ(s.run({"--reset", "x"}, "r0.txt"), 0);
  EXPECT_NE(s.out("r0.txt").find("Cannot connect to service!"), std::string::npos) << s.out("r0.txt");
  EXPECT_EQ(s.run({"--renew", "x", "--management", "a"}, "n0.txt"), 0);
  EXPECT_NE(s.out("n0.txt").find("Cannot connect to service!"), std::string::npos) << s.out("n0.txt");

  ASSERT_TRUE(s.start()) << s.out("service.txt");
  auto level = [&] {
    cloud::quill::thrift_connect<cloud::quill::common_serviceClient> c(20001, "127.0.0.1", 30);
    if (!c.open(s.folder().wstring(), std::string(), false)) return -1;
    int l = c.client()->get_debug_level();
    c.close();
    return l;
  };
  struct row {
    const char* given;
    int sent;
  } rows[] = {{"9", 5}, {"0", 2}, {"3", 3}};
  for (const auto& r : rows) {
    EXPECT_EQ(s.run({"--debug", r.given}, "debug.txt"), 0);
    EXPECT_NE(s.out("debug.txt").find("Set debug level to " + std::to_string(r.sent)), std::string::npos)
        << s.out("debug.txt");
    EXPECT_EQ(level(), r.sent) << r.given;
  }
  // A job the service does not hold: nothing is reset, nothing printed.
  EXPECT_EQ(s.run({"--reset", "0f7d1c52-8a8e-4b8e-9d55-3f3e0e6a1a08"}, "reset.txt"), 0);
  EXPECT_EQ(s.out("reset.txt").find("Reset job"), std::string::npos) << s.out("reset.txt");
  // Renewing a writing job the service does not hold creates it anew; an
  // id that names no job is refused.
  EXPECT_EQ(s.run({"--renew", "0f7d1c52-8a8e-4b8e-9d55-3f3e0e6a1a08", "--management", "a, b;c"}, "renew.txt"), 0);
  EXPECT_NE(s.out("renew.txt").find("Renew writing job 0f7d1c52-8a8e-4b8e-9d55-3f3e0e6a1a08 with management a, b;c (443)"),
            std::string::npos)
      << s.out("renew.txt");
  EXPECT_EQ(s.run({"--renew", "not-a-job-id", "--management", "a"}, "renew-bad.txt"), 0);
  EXPECT_NE(s.out("renew-bad.txt").find("Failed to renew"), std::string::npos) << s.out("renew-bad.txt");
  // Jobs the service holds (due only in the far future, so that none runs):
  // a line for each type it holds the id under, reading job first.
  const std::string held = "0f7d1c52-8a8e-4b8e-9d55-3f3e0e6a1a09";
  auto hold = [&](const char* scenario) {
    auto created = idl_test::run_python_peer("server_client.py",
                                             {"20001", s.cert().string(), s.key().string(), scenario, held});
    ASSERT_EQ(created.exit_code, 0) << created.output;
  };
  hold("create-writing");
  EXPECT_EQ(s.run({"--reset", held}, "reset-wrt.txt"), 0);
  EXPECT_EQ(s.out("reset-wrt.txt"), "Reset job : " + held + ".wrt\n");
  hold("create-reading");
  EXPECT_EQ(s.run({"--reset", held}, "reset-both.txt"), 0);
  EXPECT_EQ(s.out("reset-both.txt"), "Reset job : " + held + ".prt\nReset job : " + held + ".wrt\n");
  EXPECT_EQ(s.stop(), 0);
}

// The start-up path puts the program and the repository folder on the
// scanner's exclusions, once however often it runs; in Windows PE it leaves
// them alone. A user's run without an installed service then ends with 0.
TEST(server_actions, the_start_up_path_adds_the_scanner_exclusions_outside_windows_pe) {
  action_folder s;
  const fs::path exclusions = s.folder() / "machine" / "defender" / "exclusions";
  const std::string program = (s.folder() / "server").string();
  const std::string repository = (s.folder() / "images").string();
  const environment as_user{{"VELMOR_LOCAL_SYSTEM", "0"}, {"DAVROOT", repository}};
  ASSERT_EQ(s.run({}, "first.txt", as_user), 0) << s.out("first.txt");
  EXPECT_EQ(read_file(exclusions),
            "ExclusionProcess\t" + program + "\nExclusionPath\t" + repository + "\n");
  std::string log = read_file(s.log());
  EXPECT_NE(log.find("Added Defender ExclusionProcess."), std::string::npos) << log;
  EXPECT_NE(log.find("Added Defender ExclusionPath."), std::string::npos) << log;
  // Again, and without DAVROOT: nothing is listed twice, nothing is taken off.
  ASSERT_EQ(s.run({}, "second.txt", {{"VELMOR_LOCAL_SYSTEM", "0"}, {"DAVROOT", ""}}), 0) << s.out("second.txt");
  EXPECT_EQ(read_file(exclusions),
            "ExclusionProcess\t" + program + "\nExclusionPath\t" + repository + "\n");

  action_folder pe;
  ASSERT_EQ(velmor_test::run_tool({"env", "VELMOR_MACHINE_ROOT=" + (pe.folder() / "machine").string(), REG_TOOL,
                                   "add", "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\WinPE", "/f"}),
            0);
  ASSERT_EQ(pe.run({}, "pe.txt", as_user), 0) << pe.out("pe.txt");
  EXPECT_FALSE(fs::exists(pe.folder() / "machine" / "defender" / "exclusions"));
  EXPECT_EQ(read_file(pe.log()).find("Added Defender"), std::string::npos);
}

TEST(server_actions, stop_start_and_restart_control_the_installed_service) {
  REQUIRE_FREE_PORTS();
  action_folder s;
  EXPECT_EQ(s.run({"--start"}, "none.txt"), 1);
  EXPECT_EQ(s.out("none.txt"), "");
  ASSERT_EQ(s.run({"-i"}, "install.txt"), 0) << s.out("install.txt");
  // Whatever happens below, the service's process is stopped at the end.
  struct stopper {
    action_folder& s;
    ~stopper() { s.run({"--stop"}, "final.txt"); }
  } stop_at_end{s};

  ASSERT_EQ(s.run({"--start"}, "start.txt"), 0) << s.out("start.txt");
  ASSERT_TRUE(action_folder::wait_port(true)) << read_file(s.log());
  ASSERT_EQ(s.run({"--stop"}, "stop.txt"), 0);
  EXPECT_TRUE(action_folder::wait_port(false));
  ASSERT_EQ(s.run({"--restart"}, "restart.txt"), 0);
  EXPECT_TRUE(action_folder::wait_port(true)) << read_file(s.log());
  ASSERT_EQ(s.run({"--restart"}, "restart2.txt"), 0);
  EXPECT_TRUE(action_folder::wait_port(true)) << read_file(s.log());
  std::string log = read_file(s.log());
  EXPECT_NE(log.find("Stopped the service Velmor."), std::string::npos) << log;
  EXPECT_NE(log.find("Starting the service Velmor."), std::string::npos) << log;
  // Every restart gave the service a new process: one service mode per start.
  std::size_t starts = 0;
  for (auto at = log.find("It is running on service mode."); at != std::string::npos;
       at = log.find("It is running on service mode.", at + 1))
    ++starts;
  EXPECT_EQ(starts, 3u) << log;
}

// The subject line of the certificate that the TLS listener serves, as
// openssl's client sees it.
std::string served_subject(const fs::path& folder) {
  const fs::path out = folder / "subject.txt";
  velmor_test::run_tool({"sh", "-c",
                         "openssl s_client -connect 127.0.0.1:20001 </dev/null 2>/dev/null | openssl x509 -noout "
                         "-subject > \"$0\"",
                         out.string()});
  return read_file(out);
}

// The registration as the installed service takes it: the new pair is
// written into its program folder, its restart goes through the built
// program's --restart, and the listener then serves the new certificate.
TEST(server_actions, a_registration_is_served_after_the_restart_it_starts) {
  REQUIRE_FREE_PORTS();
  action_folder s;
  ASSERT_EQ(s.run({"-i"}, "install.txt"), 0) << s.out("install.txt");
  struct stopper {
    action_folder& s;
    ~stopper() { s.run({"--stop"}, "final.txt"); }
  } stop_at_end{s};
  ASSERT_EQ(s.run({"--start"}, "start.txt"), 0) << s.out("start.txt");
  ASSERT_TRUE(action_folder::wait_port(true)) << read_file(s.log());
  EXPECT_NE(served_subject(s.folder()).find("CN = velmor-node"), std::string::npos) << served_subject(s.folder());

  velmor_test::temp_dir pki("pki");
  ASSERT_EQ(velmor_test::run_tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                   (pki / "new.key").string(), "-out", (pki / "new.crt").string(), "-days", "2",
                                   "-subj", "/CN=velmor-registered"}),
            0);
  struct registering : server::server_service_handler {
    action_folder& s;
    explicit registering(action_folder& f) : server_service_handler(false), s(f) {}
    void restart_after_registration(bool) override { EXPECT_EQ(s.run({"--restart"}, "restart.txt"), 0); }
  };
  platform::set_machine_root(s.folder() / "machine");
  platform::set_program_folder(s.folder());
  bool applied = false;
  {
    registering handler(s);
    applied = handler.apply_registration("127.0.0.1", read_file(pki / "new.key"), read_file(pki / "new.crt"));
  }
  platform::set_program_folder({});
  platform::set_machine_root({});
  ASSERT_TRUE(applied);
  std::string subject;
  for (int i = 0; i < 200 && subject.find("velmor-registered") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    subject = served_subject(s.folder());
  }
  EXPECT_NE(subject.find("CN = velmor-registered"), std::string::npos) << subject << read_file(s.log());
}

// A console whose discard answers true for "snap-ok" only.
class discarding_console : public velmor_test::peers::console_handler {
 public:
  bool discard_snapshots(const std::string& session, const std::string& snapshot) override {
    count("discard_snapshots", session);
    return snapshot == "snap-ok";
  }
};

TEST(server_actions, discard_asks_the_console) {
  action_folder s;
  velmor_test::temp_dir pki("pki");
  auto certs = velmor_test::peers::make_test_certificates(pki.path());
  const environment trust{{"VELMOR_CURL_CA_FILE", certs.ca.string()}};
  int port = 0;
  {
    auto handler = std::make_shared<discarding_console>();
    velmor_test::peers::test_console console(certs, handler);
    port = console.port();
    const std::string p = std::to_string(port);
    EXPECT_EQ(s.run({"--management", "127.0.0.1", "--port", p, "--discard", "snap-ok"}, "ok.txt", trust), 0)
        << s.out("ok.txt");
    EXPECT_NE(s.out("ok.txt").find("Successfully discard snapshot : snap-ok"), std::string::npos) << s.out("ok.txt");
    EXPECT_EQ(s.run({"--management", "127.0.0.1", "--port", p, "--discard", "snap-no"}, "no.txt", trust), 1);
    EXPECT_NE(s.out("no.txt").find("Failed to discard snapshot : snap-no"), std::string::npos) << s.out("no.txt");
    EXPECT_EQ(handler->calls("discard_snapshots"), 2);
    // One of the two options alone is a usage error.
    EXPECT_EQ(s.run({"--management", "127.0.0.1", "--port", p}, "half.txt", trust), 1);
    EXPECT_EQ(s.run({"--discard", "snap-ok"}, "half2.txt", trust), 1);
    EXPECT_EQ(handler->calls("discard_snapshots"), 2);
  }
  // The console has stopped.
  const std::string p = std::to_string(port);
  EXPECT_EQ(s.run({"--management", "127.0.0.1", "--port", p, "--discard", "snap-ok"}, "gone.txt", trust), 1);
  EXPECT_NE(s.out("gone.txt").find("Cannot connect management server : 127.0.0.1:" + p), std::string::npos)
      << s.out("gone.txt");
  // Without the key pair nothing is tried.
  action_folder bare(false);
  EXPECT_EQ(bare.run({"--management", "127.0.0.1", "--discard", "snap-ok"}, "bare.txt", trust), 1);
  EXPECT_EQ(bare.out("bare.txt"), "");
}

TEST(server_actions, url_downloads_by_swapping_the_new_file_in) {
  action_folder s;
  velmor_test::temp_dir files("files");
  write_file(files / "get", "downloaded bytes");
  velmor_test::port_peer peer({std::string(SERVER_TEST_SCRIPTS) + "/http_echo_peer.py", files.path().string()});
  ASSERT_NE(peer.port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port);
  velmor_test::temp_dir out("out");

  // Into a folder: the name comes from the URL's last element.
  EXPECT_EQ(s.run({"--url", base + "/files/get?name=a:b.txt", "--output", out.path().string()}, "d1.txt"), 0)
      << s.out("d1.txt");
  EXPECT_EQ(read_file(out / "ab.txt"), "downloaded bytes");
  EXPECT_NE(s.out("d1.txt").find("Successfully download the file"), std::string::npos) << s.out("d1.txt");

  // A failed download keeps the old file and leaves nothing else behind.
  write_file(out / "keep.txt", "old bytes");
  struct row {
    std::string url, line;
  } failing[] = {{base + "/files/missing", "Response: 404"},
                 {"http://127.0.0.1:1/x", "Error : "},
                 {"file:///etc/hostname", "Error : "}};
  for (const auto& r : failing) {
    EXPECT_EQ(s.run({"--url", r.url, "--output", (out / "keep.txt").string()}, "fail.txt"), 1) << r.url;
    EXPECT_NE(s.out("fail.txt").find(r.line), std::string::npos) << s.out("fail.txt");
    EXPECT_EQ(read_file(out / "keep.txt"), "old bytes") << r.url;
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"ab.txt", "keep.txt"}));

  // A good download replaces it.
  EXPECT_EQ(s.run({"--url", base + "/files/get", "--output", (out / "keep.txt").string()}, "d2.txt"), 0);
  EXPECT_EQ(read_file(out / "keep.txt"), "downloaded bytes");
  // Neither --output nor --upload: nothing to do.
  EXPECT_EQ(s.run({"--url", base + "/files/get"}, "nothing.txt"), 1);
  EXPECT_EQ(s.out("nothing.txt"), "");
}

TEST(server_actions, url_uploads_to_webdav_with_a_password_kept_off_the_command_line) {
  velmor_test::peers::webdav_server_options options;
  options.tls = true;
  velmor_test::peers::webdav_server dav(options);
  action_folder s;
  write_file(s.folder() / "report.bin", std::string("upload\0me", 9));
  const environment env{{"VELMOR_CURL_CA_FILE", dav.certificates().ca.string()},
                        {"VELMOR_URL_PASSWORD", options.password}};
  EXPECT_EQ(s.run({"--url", dav.url(), "--upload", (s.folder() / "report.bin").string(), "--user", options.user},
                  "up.txt", env),
            0)
      << s.out("up.txt") << dav.error_log();
  EXPECT_NE(s.out("up.txt").find("Successfully upload the file"), std::string::npos) << s.out("up.txt");
  EXPECT_EQ(read_file(dav.files() / "report.bin"), std::string("upload\0me", 9));

  const environment wrong{{"VELMOR_CURL_CA_FILE", dav.certificates().ca.string()},
                          {"VELMOR_URL_PASSWORD", "not-the-password"}};
  EXPECT_EQ(s.run({"--url", dav.url(), "--upload", (s.folder() / "report.bin").string(), "--user", options.user},
                  "wrong.txt", wrong),
            1);
  EXPECT_NE(s.out("wrong.txt").find("Cannot"), std::string::npos) << s.out("wrong.txt");
  // A connection refused says why on the line after the url.
  struct refused {
    std::string url, user, why;
    environment env;
  } refusals[] = {
      {dav.url(), options.user, "401 Unauthorized", wrong},
      {"http://127.0.0.1:1/dav", "bob", "Credentials are not sent over plain http", env},
      {"https://127.0.0.1:1/dav", "", "Couldn't connect to server", env},
  };
  int n = 0;
  for (const auto& r : refusals) {
    std::vector<std::string> args{"--url", r.url, "--upload", (s.folder() / "report.bin").string()};
    if (!r.user.empty()) args.insert(args.end(), {"--user", r.user});
    const std::string out = "refused" + std::to_string(++n) + ".txt";
    EXPECT_EQ(s.run(args, out, r.env), 1) << r.url;
    EXPECT_EQ(s.out(out), "Cannot connect the url \"" + r.url + "\"\n" + r.why + "\n") << r.url;
  }
  EXPECT_EQ(s.run({"--url", dav.url(), "--upload", (s.folder() / "absent.bin").string()}, "absent.txt", env), 1);
  EXPECT_NE(s.out("absent.txt").find("Please specify the correct uploading file!"), std::string::npos);
  EXPECT_EQ(read_file(s.log()).find(options.password), std::string::npos);
}

}  // namespace
