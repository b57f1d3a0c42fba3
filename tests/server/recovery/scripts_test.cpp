// A provision's scripts from an HTTPS server on 127.0.0.1 that the tests
// start with certificates they make: downloads are verified, the archive is
// unpacked in confinement and its run.cmd is bounded in time.
#include <gtest/gtest.h>

#include <chrono>

#include "peers/https_server.hpp"
#include "recovery_fixture.hpp"
#include "tessel/common/archive.hpp"
#include "tessel/common/log_capture.hpp"
#include "tls_keys.hpp"

namespace {

using namespace recovery_test;

class recovery_scripts_test : public ::testing::Test {
 protected:
  void SetUp() override {
    server::register_recovery_kind();
    certificates = velmor_test::peers::make_test_certificates(dir / "certs");
    web = std::make_unique<velmor_test::peers::https_server>(certificates, [this](const velmor_test::peers::http_request& r) {
      std::lock_guard g(m);
      requests.push_back(r.path);
      auto it = files.find(r.path);
      velmor_test::peers::http_response a;
      if (it == files.end()) {
        a.status = 404;
        a.body = "no such script";
      } else {
        a.body = it->second;
      }
      a.content_type = "application/octet-stream";
      return a;
    });
    trust(certificates.ca);
  }
  void TearDown() override {
    web.reset();
    tessel::windows::registry key(tessel::windows::registry::create);
    if (key.open(L"Software\\Orvane")) {
      key[L"ScriptCAFile"].remove();
      key[L"ScriptTimeout"].remove();
    }
  }

  void trust(const fs::path& ca) {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"ScriptCAFile"] = tessel::from_utf8(ca.string());
  }

  std::string url(const std::string& name) const { return "https://127.0.0.1:" + std::to_string(web->port()) + name; }

  void publish(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    fs::path z = dir / "archive.zip";
    fs::remove(z);
    auto w = tessel::archive::zip::create(z);
    ASSERT_TRUE(w);
    for (const auto& [entry, text] : entries) ASSERT_TRUE(w->add_data(entry, text)) << entry;
    ASSERT_TRUE(w->close());
    std::lock_guard g(m);
    files[name] = velmor_test::read_file(z);
  }

  std::shared_ptr<server::recovery_job> make_job(const quill::recovery_job_create_detail& d) {
    owner.console->recovery_detail = d;
    auto job = std::dynamic_pointer_cast<server::recovery_job>(
        server::server_job::create(&owner, job_id, jobs_test::detail_of(quill::job_type::recovery_job, "grp")));
    EXPECT_TRUE(job && job->refresh_create_detail());
    return job;
  }

  std::vector<std::string> seen() {
    std::lock_guard g(m);
    return requests;
  }

  velmor_test::temp_dir dir{"rscr"};
  jobs_test::program_folder folder;
  jobs_test::fake_owner owner;
  velmor_test::peers::certificate_files certificates;
  std::unique_ptr<velmor_test::peers::https_server> web;
  std::mutex m;
  std::map<std::string, std::string> files;
  std::vector<std::string> requests;
};

TEST_F(recovery_scripts_test, a_404_then_a_200_and_the_pre_script_runs_with_its_output_logged) {
  publish("/b-pre.zip", {{"run.cmd", "echo pre-script ran\n"}});
  quill::recovery_job_create_detail d;
  d.pre_scripts = {url("/a-missing.zip"), url("/b-pre.zip"), ""};
  d.post_scripts = {url("/post.cmd")};
  {
    std::lock_guard g(m);
    files["/post.cmd"] = "echo post\n";
  }
  auto job = make_job(d);
  velmor_test::log_capture log(1);
  ASSERT_TRUE(job->download_scripts());
  EXPECT_EQ(log.count(L"Cannot download the pre-script file \"" + tessel::from_utf8(url("/a-missing.zip")) + L"\" (404)"),
            1u);
  EXPECT_EQ(velmor_test::read_file(job->get_pre_script_file()), files["/b-pre.zip"]);
  EXPECT_EQ(velmor_test::read_file(job->get_post_script_file()), "echo post\n");
  job->run_script();
  EXPECT_EQ(log.count(L"Pre script return (pre-script ran\n)"), 1u);
  // A file once fetched is not fetched again.
  const auto before = seen().size();
  ASSERT_TRUE(job->download_scripts());
  EXPECT_EQ(seen().size(), before);
  // The files go with the job.
  job->remove();
  EXPECT_FALSE(fs::exists(job->get_pre_script_file()));
  EXPECT_FALSE(fs::exists(job->get_post_script_file()));

  // A 404 alone keeps nothing of its answer.
  d.pre_scripts = {url("/a-missing.zip")};
  d.post_scripts = {url("/a-missing.cmd")};
  auto missing = make_job(d);
  missing->download_scripts();
  EXPECT_FALSE(fs::exists(missing->get_pre_script_file()));
  EXPECT_FALSE(fs::exists(missing->get_post_script_file()));
  missing->run_script();
  EXPECT_EQ(log.count(L"Pre script return"), 1u) << "nothing ran without a script";
  missing->remove();
}

TEST_F(recovery_scripts_test, unverified_or_plain_downloads_and_escaping_entries_are_refused) {
  publish("/pre.zip", {{"run.cmd", "echo must not run\n"}});
  struct refused_case {
    const char* name;
    std::string address;
    bool wrong_host;
  };
  const refused_case cases[] = {
      {"plain http", "http://127.0.0.1:" + std::to_string(web->port()) + "/pre.zip", false},
      {"certificate for another host", url("/pre.zip"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<velmor_test::peers::https_server> other;
    std::string address = c.address;
    if (c.wrong_host) {
      // A server whose certificate names another host, trusted as such.
      velmor_test::key_pair_options o;
      o.common_name = "elsewhere.test";
      o.alt_names = {"DNS:elsewhere.test"};
      velmor_test::tls_key_pair pair(o);
      pair.write(dir / "other");
      velmor_test::peers::certificate_files f{dir / "other" / "server.crt", dir / "other" / "server.crt",
                                               dir / "other" / "server.key"};
      other = std::make_unique<velmor_test::peers::https_server>(f, [this](const velmor_test::peers::http_request&) {
        velmor_test::peers::http_response a;
        std::lock_guard g(m);
        a.body = files["/pre.zip"];
        return a;
      });
      trust(f.cert);
      address = "https://127.0.0.1:" + std::to_string(other->port()) + "/pre.zip";
    }
    quill::recovery_job_create_detail d;
    d.pre_scripts = {address};
    auto job = make_job(d);
    ASSERT_TRUE(job->download_scripts());
    EXPECT_FALSE(fs::exists(job->get_pre_script_file()));
    if (other) {
      EXPECT_EQ(other->requests(), 0u) << "a request went over the unverified connection";
    }
    trust(certificates.ca);
    job->remove();
  }

  // An entry that leaves the folder refuses the whole archive.
  const fs::path escaped = fs::temp_directory_path() / "x";
  fs::remove(escaped);
  publish("/slip.zip", {{"run.cmd", "echo ran\n"}, {"../x", "escaped\n"}});
  quill::recovery_job_create_detail d;
  d.pre_scripts = {url("/slip.zip")};
  auto job = make_job(d);
  ASSERT_TRUE(job->download_scripts());
  velmor_test::log_capture log(1);
  job->run_script();
  EXPECT_EQ(log.count(L"Pre script return"), 0u);
  EXPECT_FALSE(fs::exists(escaped));
}

TEST_F(recovery_scripts_test, a_hung_pre_script_is_stopped_by_the_timeout) {
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"ScriptTimeout"] = static_cast<std::uint32_t>(1);
  }
  publish("/hang.zip", {{"run.cmd", "echo started\nsleep 60\necho never\n"}});
  quill::recovery_job_create_detail d;
  d.pre_scripts = {url("/hang.zip")};
  auto job = make_job(d);
  ASSERT_TRUE(job->download_scripts());
  velmor_test::log_capture log(1);
  const auto start = std::chrono::steady_clock::now();
  job->run_script();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(log.count(L"never"), 0u);
}

TEST_F(recovery_scripts_test, a_linux_post_script_file_holds_the_sorted_addresses) {
  quill::recovery_job_create_detail d;
  d.os_type = quill::os_type::LINUX_OS;
  d.post_scripts = {url("/z-second.sh"), url("/a-first.sh"), ""};
  auto job = make_job(d);
  ASSERT_TRUE(job->download_scripts());
  EXPECT_EQ(velmor_test::read_file(job->get_post_script_file()),
            url("/a-first.sh") + "\n" + url("/z-second.sh") + "\n");
  EXPECT_TRUE(seen().empty()) << "nothing is downloaded for a Linux system";
  // An empty set removes the file.
  owner.console->recovery_detail.post_scripts.clear();
  ASSERT_TRUE(job->refresh_create_detail());
  ASSERT_TRUE(job->download_scripts());
  EXPECT_FALSE(fs::exists(job->get_post_script_file()));
}

}  // namespace
