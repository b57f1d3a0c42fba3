// The script job against an HTTPS server on 127.0.0.1 that the tests start
// with a certificate they make; and its files as outside tools read them.
#include "server/jobs/script_job.hpp"

#include <gtest/gtest.h>

#include "program_process.hpp"
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "job_test_support.hpp"
#include "tessel/common/archive.hpp"
#include "tessel/common/log_capture.hpp"
#include "tessel/common/scheduler.hpp"
#include "tessel/windows/registry.hpp"

namespace {

using namespace jobs_test;
namespace fs = std::filesystem;

// Runs a program to its end; its standard output, or nothing on failure.
std::string run(const std::vector<std::string>& args, int* exit_code = nullptr) {
  int out[2];
  if (::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return text;
}

// The HTTPS server: a Python process serving a folder on 127.0.0.1.
class https_peer {
 public:
  explicit https_peer(const fs::path& dir) : files(dir / "www") {
    fs::create_directories(files);
    cert = (dir / "cert.pem").string();
    key = (dir / "key.pem").string();
    int rc = -1;
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
        &rc);
    if (rc != 0) return;
    server = std::make_unique<velmor_test::port_peer>(std::vector<std::string>{
        std::string(JOBS_TEST_SCRIPTS) + "/https_peer.py", cert, key, files.string()});
    port = server->port;
  }
  std::string url(const std::string& name) const { return "https://127.0.0.1:" + std::to_string(port) + "/" + name; }

  fs::path files;
  std::string cert, key;
  int port = 0;

 private:
  std::unique_ptr<velmor_test::port_peer> server;
};

class script_job_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(peer.port, 0) << "the HTTPS peer did not start";
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"ScriptCAFile"] = tessel::from_utf8(peer.cert);
  }

  void publish(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    auto z = tessel::archive::zip::create(peer.files / name);
    ASSERT_TRUE(z);
    for (const auto& [entry, text] : entries) ASSERT_TRUE(z->add_data(entry, text)) << entry;
    ASSERT_TRUE(z->close());
  }

  std::shared_ptr<server::script_job> make_job(std::set<std::string> scripts) {
    owner.console->script_detail.scripts = std::move(scripts);
    auto d = detail_of(quill::job_type::script_job, "grp");
    return std::dynamic_pointer_cast<server::script_job>(server::server_job::create(&owner, some_id, d));
  }

  static std::vector<std::string> descs(server::server_job& j) {
    std::vector<std::string> r;
    for (const auto& m : j.get_messages()) r.push_back(m.desc);
    return r;
  }

  velmor_test::temp_dir dir{"peer"};
  https_peer peer{dir.path()};
  program_folder folder;
  fake_owner owner;
};

TEST_F(script_job_test, first_address_404_second_delivers_and_the_script_runs_once) {
  publish("b-good.zip", {{"run.cmd", "echo hello from the script\nexit 0\n"}});
  auto job = make_job({peer.url("a-missing.zip"), peer.url("b-good.zip")});
  ASSERT_TRUE(job);
  velmor_test::log_capture log(1);
  job->execute();
  EXPECT_EQ(log.count(L"Cannot download the script file \"" + tessel::from_utf8(peer.url("a-missing.zip")) +
                      L"\" (404)"),
            1u);
  EXPECT_TRUE(fs::exists(job->get_script_archive()));
  EXPECT_EQ(job->get_output(), "hello from the script\n");
  EXPECT_EQ(job->get_state(), quill::job_state::job_state_finished);
  auto messages = descs(*job);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "Initializing script process.");

  quill::job_detail detail;
  job->get_job_detail(detail, boost::posix_time::ptime());
  EXPECT_FALSE(detail.s.is_error);
  EXPECT_EQ(detail.s.output, "hello from the script\n");
  auto reports = owner.console->script_reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().state, quill::job_state::job_state_finished);

  // A second trigger only refreshes the details.
  std::size_t fetches = owner.console->count("get_script_job_create_detail");
  job->execute();
  EXPECT_EQ(owner.console->count("get_script_job_create_detail"), fetches + 1);
  EXPECT_EQ(job->get_output(), "hello from the script\n");

  // The files as outside tools read them.
  int rc = -1;
  std::string out = run({"/usr/bin/python3", std::string(JOBS_TEST_SCRIPTS) + "/job_file_check.py", JOBS_TEST_PY,
                         fs::path(job->get_config_path()).string(), fs::path(job->get_status_path()).string()},
                        &rc);
  ASSERT_EQ(rc, 0) << out;
  for (const char* expected :
       {"listed=True", "config_entry=.txt", "keys=job_id,create_job_detail,job_detail",
        "job_id=3f2504e0-4f89-11d3-9a0c-0305e82c3301", "type=10", "group=grp", "management=console.test",
        "status_entry=3f2504e0-4f89-11d3-9a0c-0305e82c3301.scr.status.txt", "output=hello from the script",
        "state=1024", "first_message=Initializing script process."})
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  EXPECT_NE(out.find("scripts=" + peer.url("a-missing.zip") + ";" + peer.url("b-good.zip")), std::string::npos) << out;

  // Removed: the archive goes with the job's files.
  job->remove();
  EXPECT_FALSE(fs::exists(job->get_script_archive()));
  EXPECT_FALSE(fs::exists(job->get_config_path()));
}

TEST_F(script_job_test, an_archive_entry_leaving_the_folder_refuses_the_archive) {
  publish("slip.zip", {{"run.cmd", "echo ran > \"$0.ran\"\n"}, {"../../escaped.cmd", "echo escaped\n"}});
  auto job = make_job({peer.url("slip.zip")});
  job->execute();
  EXPECT_EQ(job->get_output(), "");
  auto messages = descs(*job);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Invalid process specifications."), messages.end());
  EXPECT_EQ(job->get_state(), quill::job_state::job_state_finished);
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "escaped.cmd"));
}

// The script's exit code is not looked at, and a script is never ended for
// taking long (ScriptTimeout bounds a provision's pre-script only).
TEST_F(script_job_test, a_script_is_run_to_its_end_and_its_exit_code_is_not_examined) {
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"ScriptTimeout"] = platform::DWORD(1);
  }
  publish("fail.zip", {{"run.cmd", "echo about to fail\nsleep 2\necho still here\nexit 3\n"}});
  auto job = make_job({peer.url("fail.zip")});
  job->execute();
  EXPECT_EQ(job->get_output(), "about to fail\nstill here\n");
  for (const auto& m : job->get_messages()) EXPECT_EQ(m.desc.find("exit code"), std::string::npos) << m.desc;
  quill::job_detail detail;
  job->get_job_detail(detail, boost::posix_time::ptime());
  EXPECT_FALSE(detail.s.is_error);
  EXPECT_EQ(detail.s.state, quill::job_state::job_state_finished);
}

TEST_F(script_job_test, plain_http_is_refused_unless_allowed) {
  auto job = make_job({"http://127.0.0.1:" + std::to_string(peer.port) + "/x.zip"});
  velmor_test::log_capture log(1);
  job->execute();
  EXPECT_TRUE(log.contains(L"(0)"));
  EXPECT_FALSE(fs::exists(job->get_script_archive()));
  auto messages = descs(*job);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Invalid process specifications."), messages.end());
}

TEST_F(script_job_test, details_not_retrieved_mark_the_job_in_error_and_it_never_runs) {
  publish("never.zip", {{"run.cmd", "echo should not run\n"}});
  auto job = make_job({peer.url("never.zip")});
  job->get_mgmt_op();
  auto link = owner.links.begin()->second;
  link->reachable = false;
  clock_pump* none = nullptr;
  (void)none;
  platform::fake_clock fake;
  platform::scoped_clock use(fake);
  {
    clock_pump pump(fake);
    job->execute();
  }
  quill::job_detail detail;
  job->get_job_detail(detail, boost::posix_time::ptime());
  EXPECT_TRUE(detail.s.is_error);
  EXPECT_EQ(detail.s.state, quill::job_state::job_state_none) << "the mark is reported apart from the state";
  EXPECT_TRUE(job->get_state() & 0x80000000);
  auto messages = descs(*job);
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Unable to retrieve script process details from management server."),
            messages.end());
  // Each attempt noted the console's address it tried; the status file,
  // read by another process, holds it.
  int rc = -1;
  std::string out = run({"/usr/bin/python3", std::string(JOBS_TEST_SCRIPTS) + "/job_file_check.py", JOBS_TEST_PY,
                         fs::path(job->get_config_path()).string(), fs::path(job->get_status_path()).string()},
                        &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("mgmt_addr=console.test\n"), std::string::npos) << out;
  // Four attempts, 5 seconds apart: none is waited for after the last.
  {
    clock_pump pump(fake);
    const int opens = link->opens;
    const std::uint64_t began = fake.tick_ms();
    EXPECT_FALSE(job->refresh_create_detail());
    EXPECT_EQ(link->opens - opens, 4);
    EXPECT_EQ(fake.tick_ms() - began, 15000u);
  }
  link->reachable = true;
  {
    clock_pump pump(fake);  // a pause where none belongs passes instead of hanging the test
    job->execute();  // only asks the console again
    EXPECT_EQ(job->get_output(), "");

    // A job the console no longer knows is removed.
    owner.console->script("get_script_job_create_detail", []() -> bool { throw quill::job_not_found(); });
    EXPECT_FALSE(job->refresh_create_detail());
    EXPECT_EQ(owner.calls().back(), "remove_job 3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  }

  // Removing a job whose archive was never fetched succeeds.
  fs::remove(job->get_script_archive());
  EXPECT_NO_THROW(job->remove());
}

TEST_F(script_job_test, a_new_job_stores_an_empty_output_and_a_running_job_is_removed_after_its_run) {
  auto fresh = make_job({});
  ASSERT_TRUE(fresh->save_job_status());
  boost::property_tree::ptree tree;
  ASSERT_TRUE(fresh->load_status(fresh->get_status_path(), tree));
  EXPECT_EQ(tree.get<std::string>("output", "missing"), "");

  fs::path started = dir / "started";
  publish("slow.zip", {{"run.cmd", "touch '" + started.string() + "'\nsleep 2\necho done\n"}});
  auto job = make_job({peer.url("slow.zip")});
  tessel::scheduler sched(1);
  sched.schedule_job(job, job->get_triggers());
  sched.run();
  for (int i = 0; i < 1000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(started));
  sched.remove_job(job->get_id());
  EXPECT_TRUE(fs::exists(job->get_script_archive()));
  EXPECT_TRUE(fs::exists(job->get_config_path()));
  for (int i = 0; i < 1000 && sched.is_scheduled(job->get_id()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(sched.is_scheduled(job->get_id()));
  auto messages = descs(*job);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Provisioning process aborted."), messages.end())
      << "a run cut short by its removal says so";
  EXPECT_FALSE(fs::exists(job->get_script_archive()));
  EXPECT_FALSE(fs::exists(job->get_config_path()));
  EXPECT_FALSE(fs::exists(job->get_status_path()));
}

}  // namespace

namespace {

// An archive already beside the configuration is run as it is: none of the
// addresses is asked again. An archive without "run.cmd" runs nothing,
// says so and still ends the job.
TEST_F(script_job_test, a_kept_archive_is_not_fetched_again_and_one_without_run_cmd_runs_nothing) {
  auto kept = make_job({peer.url("gone.zip")});
  {
    auto z = tessel::archive::zip::create(fs::path(kept->get_script_archive()));
    ASSERT_TRUE(z);
    ASSERT_TRUE(z->add_data("run.cmd", "true\n"));
    ASSERT_TRUE(z->close());
  }
  auto log = std::make_unique<velmor_test::log_capture>(1);
  kept->execute();
  EXPECT_FALSE(log->contains(L"Cannot download the script file")) << "no address was asked";
  EXPECT_TRUE(fs::exists(kept->get_script_archive()));
  EXPECT_TRUE(log->contains(L"Script return ()")) << "a silent script returns empty text";
  EXPECT_EQ(kept->get_output(), "");
  EXPECT_EQ(kept->get_state(), quill::job_state::job_state_finished);
  auto messages = descs(*kept);
  EXPECT_EQ(std::find(messages.begin(), messages.end(), "Invalid process specifications."), messages.end());
  kept->remove();

  publish("empty.zip", {{"readme.txt", "no command here\n"}});
  auto bare = make_job({peer.url("empty.zip")});
  log.reset();
  log = std::make_unique<velmor_test::log_capture>(1);
  bare->execute();
  EXPECT_TRUE(log->contains(L"run.cmd doesnot exist."));
  EXPECT_FALSE(log->contains(L"Script return"));
  messages = descs(*bare);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Invalid process specifications."), messages.end());
  EXPECT_EQ(bare->get_state(), quill::job_state::job_state_finished);
}

// The output is the kind's status key: a status file that holds it gives
// it back; one without it does not load, and the output stays as it was.
TEST_F(script_job_test, a_status_file_without_the_output_does_not_load) {
  auto job = make_job({});
  boost::property_tree::ptree with;
  with.put("output", "first line\nsecond line");
  ASSERT_TRUE(job->save_status(with));
  ASSERT_TRUE(job->load_job_status(job->get_status_path()));
  EXPECT_EQ(job->get_output(), "first line\nsecond line");
  boost::property_tree::ptree without;
  ASSERT_TRUE(job->save_status(without));
  EXPECT_THROW(job->load_job_status(job->get_status_path()), boost::property_tree::ptree_bad_path);
  EXPECT_EQ(job->get_output(), "first line\nsecond line");
}

// A finished script job runs its script no more: a later run of the
// scheduler only asks the console for the details again.
TEST_F(script_job_test, a_finished_job_does_not_run_its_script_again) {
  const fs::path runs = dir / "runs";
  auto job = make_job({peer.url("gone.zip")});
  {
    auto z = tessel::archive::zip::create(fs::path(job->get_script_archive()));
    ASSERT_TRUE(z);
    ASSERT_TRUE(z->add_data("run.cmd", "echo ran >> '" + runs.string() + "'\n"));
    ASSERT_TRUE(z->close());
  }
  job->execute();
  ASSERT_EQ(job->get_state(), quill::job_state::job_state_finished);
  job->execute();
  EXPECT_EQ(velmor_test::read_file(runs), "ran\n");
  EXPECT_EQ(job->get_state(), quill::job_state::job_state_finished);
  job->remove();
}

}  // namespace
