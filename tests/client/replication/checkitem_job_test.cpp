// The check job against a Python server_service on TLS on loopback: the
// MD5s it keeps equal md5sum's, a changed file and a stopped or missing
// service are reported, answers that differ (a type only the server names
// included) are saved, the same lists in another order are not, an empty
// answer or an unknown job ends it with its files.
#include <gtest/gtest.h>

#include "tessel/common/json_parser.hpp"
#include <fstream>
#include <sstream>

#include "../../disk_images.hpp"
#include "client/replication/checkitem_job.hpp"
#include "platform/process_env.hpp"
#include "platform/scm/service_manager.hpp"
#include "program_process.hpp"
#include "replication_fixture.hpp"
#include "tessel/common/scheduler.hpp"
#include "tessel/common/trigger.hpp"
#include "tls_keys.hpp"

namespace client::replication::test {
namespace {

namespace scm = platform::scm;
namespace quill = cloud::quill;
constexpr std::int8_t file_type = quill::checkitem_type::CHECKITEM_FILE;
constexpr std::int8_t service_type = quill::checkitem_type::CHECKITEM_SERVICE;

struct checkitem : ::testing::Test {
  velmor_test::temp_dir root{"machine"};
  program_folder program;
  velmor_test::temp_dir work{"checks"};
  owner me;
  fs::path script = work.path() / "script.json";
  fs::path calls = work.path() / "calls.jsonl";
  std::unique_ptr<velmor_test::port_peer> peer;

  void SetUp() override {
    platform::set_machine_root(root.path());
    velmor_test::tls_key_pair keys;
    keys.write(program.dir.path());
    add_service(L"alpha", true);
    add_service(L"beta", false);
    add_service(L"delta", true, true);
    answer({});
    peer = std::make_unique<velmor_test::port_peer>(std::vector<std::string>{
        std::string(CHECK_TEST_PEERS) + "/server_service_peer.py", "--gen", CHECK_TEST_PY, "--cert",
        (program.dir.path() / "server.crt").string(), "--key", (program.dir.path() / "server.key").string(),
        "--script", script.string(), "--calls", calls.string()});
    ASSERT_NE(peer->port, 0);
    checkitem_job::server_port = peer->port;
  }
  void TearDown() override {
    peer.reset();
    checkitem_job::server_port = 0;
    platform::set_machine_root({});
  }
  static void add_service(const std::wstring& name, bool running, bool start_pending = false) {
    auto manager = scm::OpenSCManagerW(L"", scm::SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    scm::service_definition d;
    d.name = name;
    d.binary_path_name = L"C:\\Program Files\\" + name + L".exe";
    auto service = scm::CreateServiceW(manager, d, scm::SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    scm::simulation how;
    // A start that stays pending for the life of the test.
    if (start_pending) how.on_start = {{0, scm::SERVICE_START_PENDING, 1, 3600000, 0}};
    ASSERT_TRUE(scm::simulate(L"", name, how));
    if (running) {
      ASSERT_TRUE(scm::StartServiceW(service));
    }
    scm::CloseServiceHandle(service);
    scm::CloseServiceHandle(manager);
  }
  // The server's next answer: the lists by type.
  void answer(const std::map<std::int8_t, std::vector<std::string>>& items) {
    boost::property_tree::ptree root, lists;
    for (const auto& [t, list] : items) {
      boost::property_tree::ptree l;
      for (const auto& i : list) l.push_back({"", boost::property_tree::ptree(i)});
      lists.add_child(std::to_string(t), l);
    }
    root.add_child("answer", lists);
    std::ofstream out(script);
    boost::property_tree::write_json(out, root);
  }
  void refuse(int code) { velmor_test::write_file(script, "{\"raise\": " + std::to_string(code) + "}"); }
  // The results of every report so far: type -> item -> code, one per call.
  std::vector<std::map<std::string, std::map<std::string, int>>> reports() {
    std::vector<std::map<std::string, std::map<std::string, int>>> out;
    std::ifstream in(calls);
    for (std::string line; std::getline(in, line);) {
      std::istringstream s(line);
      boost::property_tree::ptree t;
      boost::property_tree::read_json(s, t);
      std::map<std::string, std::map<std::string, int>> r;
      for (const auto& [type, items] : t.get_child("results"))
        for (const auto& [item, code] : items) r[type][item] = code.get_value<int>();
      out.push_back(r);
    }
    return out;
  }
  std::shared_ptr<checkitem_job> make_job(const std::map<std::int8_t, std::vector<std::string>>& items) {
    quill::create_client_job r;
    r.type = quill::job_type::type(1);
    r.server = {"127.0.0.1"};
    r.__set_checkitems(items);
    auto j = create_checkitem_job(me, job_guid, r);
    EXPECT_TRUE(j->save_config());
    return j;
  }
  static std::string md5sum(const fs::path& file) {
    std::string out;
    velmor_test::sh("md5sum " + velmor_test::quoted(file), &out);
    return out.substr(0, 32);
  }
};

TEST_F(checkitem, checksums_equal_md5sum_and_changes_and_services_are_reported) {
  const auto a = work.path() / "a.conf", b = work.path() / "b.dat";
  velmor_test::write_file(a, "setting=1\n");
  velmor_test::write_file(b, mixed_bytes(3 << 20, 4));  // more than one read chunk
  const std::map<std::int8_t, std::vector<std::string>> items = {{file_type, {a.string(), b.string()}},
                                                                {service_type, {"alpha"}}};
  answer(items);
  auto job = make_job(items);
  job->execute();
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_TRUE(reports()[0].empty());
  // The first sight of the files changed the checksums: they are saved.
  auto again = load_checkitem_job(me, job->config_path, job->status_path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->checksums.at(a.string()), md5sum(a));
  EXPECT_EQ(again->checksums.at(b.string()), md5sum(b));
  EXPECT_EQ(again->create_client_job.checkitems, items);

  velmor_test::write_file(a, "setting=2\n");
  job->execute();
  job->execute();
  auto r = reports();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1], (std::map<std::string, std::map<std::string, int>>{
                      {"0", {{a.string(), quill::check_exception::CHECK_EXCEPTION_FILE_CHANGED}}}}));
  EXPECT_TRUE(r[2].empty());
  EXPECT_EQ(job->checksums.at(a.string()), md5sum(a));

  // A stopped, then a missing service; a missing file is found first.
  struct row {
    std::vector<std::string> services;
    bool remove_file;
    std::string type, item;
    int code;
  };
  const row rows[] = {
      {{"alpha", "beta"}, false, "1", "beta", quill::check_exception::CHECK_EXCEPTION_SERVICE_STOPPED},
      {{"alpha", "gamma"}, false, "1", "gamma", quill::check_exception::CHECK_EXCEPTION_SERVICE_MISSING},
      // A service still starting passes; the stopped one after it is found.
      {{"delta", "beta"}, false, "1", "beta", quill::check_exception::CHECK_EXCEPTION_SERVICE_STOPPED},
      {{"beta"}, true, "0", b.string(), quill::check_exception::CHECK_EXCEPTION_FILE_MISSING},
  };
  for (const auto& w : rows) {
    if (w.remove_file) fs::remove(b);
    job->create_client_job.checkitems = {{file_type, {a.string(), b.string()}}, {service_type, w.services}};
    answer(job->create_client_job.checkitems);
    job->execute();
    EXPECT_EQ(reports().back(), (std::map<std::string, std::map<std::string, int>>{{w.type, {{w.item, w.code}}}}))
        << w.item;
  }
}

TEST_F(checkitem, differing_answers_are_saved_and_the_same_lists_in_another_order_are_not) {
  const auto a = work.path() / "a.conf", b = work.path() / "b.conf";
  velmor_test::write_file(a, "1");
  velmor_test::write_file(b, "2");
  auto job = make_job({{file_type, {a.string(), b.string()}}});
  struct row {
    std::map<std::int8_t, std::vector<std::string>> answer;
    bool saved;
  };
  const row rows[] = {
      {{{file_type, {b.string(), a.string()}}}, false},
      // A type only the server names is a change too.
      {{{file_type, {b.string(), a.string()}}, {service_type, {"alpha"}}}, true},
      {{{file_type, {a.string()}}, {service_type, {"alpha"}}}, true},
  };
  for (const auto& r : rows) {
    auto before = job->create_client_job.checkitems;
    answer(r.answer);
    job->execute();
    std::string id, machine;
    auto stored = client_job_base::load_config(job->config_path, id, machine);
    EXPECT_EQ(stored.checkitems, r.saved ? r.answer : before);
    EXPECT_EQ(job->create_client_job.checkitems, r.saved ? r.answer : before);
  }
  // The dropped file's checksum goes in the next clean run.
  EXPECT_EQ(job->checksums.count(b.string()), 1u);
  job->execute();
  EXPECT_EQ(job->checksums.count(b.string()), 0u);
}

TEST_F(checkitem, an_empty_answer_or_an_unknown_job_ends_it_with_its_files) {
  const auto a = work.path() / "a.conf";
  velmor_test::write_file(a, "1");
  for (bool unknown : {false, true}) {
    auto job = make_job({{file_type, {a.string()}}});
    job->save_status();
    ASSERT_TRUE(fs::exists(job->config_path));
    if (unknown)
      refuse(quill::exception_code::EXCEPTION_JOB_NOT_FOUND);
    else
      answer({});
    tessel::scheduler s(0);
    s.run();
    s.schedule_job(job, std::make_shared<tessel::interval_trigger>(
                            boost::posix_time::seconds(60), 0, boost::posix_time::ptime(), boost::posix_time::ptime(),
                            boost::posix_time::ptime()));
    for (int i = 0; i < 200 && s.get_job(job->get_id()); ++i) ::usleep(50000);
    EXPECT_FALSE(s.get_job(job->get_id())) << unknown;
    EXPECT_FALSE(fs::exists(job->config_path)) << unknown;
    EXPECT_FALSE(fs::exists(job->status_path)) << unknown;
  }
  // Any other refusal changes nothing.
  auto job = make_job({{file_type, {a.string()}}});
  refuse(quill::exception_code::EXCEPTION_GENERAL_ERROR);
  job->execute();
  EXPECT_FALSE(job->removing);
  EXPECT_TRUE(fs::exists(job->config_path));
}

TEST_F(checkitem, no_server_that_opens_means_nothing_is_checked) {
  const auto a = work.path() / "a.conf";
  velmor_test::write_file(a, "1");
  auto job = make_job({{file_type, {a.string()}}});
  peer.reset();
  job->execute();
  EXPECT_TRUE(job->checksums.empty());
  EXPECT_FALSE(fs::exists(job->status_path));
}

}  // namespace
}  // namespace client::replication::test
