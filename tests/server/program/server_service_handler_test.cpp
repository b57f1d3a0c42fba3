#include "server/program/server_service_handler.hpp"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "common/connections/t_curl_client.hpp"
#include "peers/test_certificates.hpp"
#include "peers/test_console.hpp"
#include "platform/process_env.hpp"
#include "server/program/service_mode.hpp"
#include "tessel/common/archive.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/windows/registry.hpp"
#include "../../tessel/common/log_capture.hpp"
#include "test_support.hpp"

namespace {

namespace quill = cloud::quill;
namespace fs = std::filesystem;
using server::server_service_handler;

const char* const job_id = "{1B4E28BA-2FA1-11D2-883F-0016D3CCA427}";
const std::wstring key_base = L"1b4e28ba-2fa1-11d2-883f-0016d3cca427";
std::string key_base_text() { return tessel::to_utf8(key_base); }

// A fresh program folder for the jobs and the removing list.
class program_folder {
 public:
  program_folder() : dir_("program") { platform::set_program_folder(dir_.path()); }
  ~program_folder() { platform::set_program_folder({}); }
  fs::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  velmor_test::temp_dir dir_;
};

quill::create_job_detail script_detail(std::string start = "2099-Jan-01 00:00:00") {
  quill::create_job_detail d;
  d.type = quill::job_type::script_job;
  d.management = {"127.0.0.1"};
  d.port = 18443;
  quill::job_trigger t;
  t.type = quill::trigger_type::interval;
  t.start = start;
  t.interval = 60;
  d.triggers = {t};
  return d;
}

std::string why(const std::function<void()>& call) {
  try {
    call();
  } catch (const quill::invalid_operation& e) {
    EXPECT_EQ(e.code, 1);
    return e.why;
  }
  return "<no invalid_operation>";
}

TEST(server_service_handler, job_key_is_the_canonical_id_and_the_kind_extension) {
  struct row {
    std::int32_t type;
    const wchar_t* extension;
  } rows[] = {{1, L".prt"}, {2, L".prt"}, {3, L".prt"}, {4, L".wrt"}, {5, L".prv"},  {6, L".cas"},
              {7, L".prt"}, {8, L".prt"}, {9, L".prt"}, {10, L".scr"}, {11, L".prt"}, {12, L""},
              {0, L""},     {-3, L""}};
  for (const auto& r : rows)
    EXPECT_EQ(server_service_handler::get_job_file_name(job_id, r.type), key_base + r.extension) << r.type;
  EXPECT_EQ(server_service_handler::get_job_file_name("not a guid", 4), L"not a guid.wrt");
}

TEST(server_service_handler, fill_create_detail_sets_start_and_pulling_mode_addresses) {
  auto at = boost::posix_time::time_from_string("2024-01-05 10:20:30");
  quill::create_job_detail reading = script_detail("");
  reading.type = quill::job_type::physical_reading_job;
  EXPECT_EQ(server_service_handler::fill_create_detail(reading, at).triggers.front().start, "2024-Jan-05 10:20:30");
  EXPECT_EQ(server_service_handler::fill_create_detail(script_detail(""), at).triggers.front().start, "");

  tessel::windows::registry key(tessel::windows::registry::create);
  ASSERT_TRUE(key.open(L"Software\\Orvane"));
  struct row {
    const wchar_t* mgmt_addr;
    const char* host;
    std::int32_t port;
  } rows[] = {{L"console.example:8443", "console.example", 8443},
              {L"console.example", "console.example", 18443},
              {L"[fd00::5]:9443", "fd00::5", 9443},
              {L"[fd00::5]", "fd00::5", 18443},
              {L"fd00::5", "fd00::5", 18443}};
  server::pulling_mode = true;
  for (const auto& r : rows) {
    key[L"MgmtAddr"] = std::wstring(r.mgmt_addr);
    auto d = server_service_handler::fill_create_detail(script_detail(), at);
    EXPECT_EQ(d.management, std::vector<std::string>{r.host}) << tessel::to_utf8(r.mgmt_addr);
    EXPECT_EQ(d.port, r.port) << tessel::to_utf8(r.mgmt_addr);
  }
  server::pulling_mode = false;
  auto d = server_service_handler::fill_create_detail(script_detail(), at);
  EXPECT_EQ(d.management, std::vector<std::string>{"127.0.0.1"});
  key[L"MgmtAddr"].remove();
}

TEST(server_service_handler, create_job_refuses_what_it_cannot_create_or_store) {
  program_folder folder;
  server_service_handler handler(false);
  quill::job_detail out;
  auto no_triggers = script_detail();
  no_triggers.triggers.clear();
  EXPECT_EQ(why([&] { handler.create_job(out, job_id, no_triggers); }), "Invalid schedule configurations.");
  EXPECT_EQ(why([&] { handler.create_job(out, "nope", script_detail()); }),
            "Job creation failed due to invalid job ID.");
  auto no_kind = script_detail();
  no_kind.type = quill::job_type::virtual_reading_job;
  EXPECT_EQ(why([&] { handler.create_job(out, job_id, no_kind); }), "Job creation failed.");

  // The configuration cannot be stored: nothing is scheduled or kept.
  fs::create_directories(folder / "jobs" / tessel::to_utf8(key_base + L".scr"));
  EXPECT_NE(why([&] { handler.create_job(out, job_id, script_detail()); }).find("Job creation failed"),
            std::string::npos);
  EXPECT_FALSE(handler.has_job(key_base + L".scr"));
  EXPECT_FALSE(handler.get_scheduler().is_scheduled(key_base + L".scr"));
}

TEST(server_service_handler, job_calls_from_creation_to_removal) {
  program_folder folder;
  server_service_handler handler(false);
  const std::wstring key = key_base + L".scr";
  quill::job_detail created;
  handler.create_job(created, job_id, script_detail());
  EXPECT_TRUE(created.__isset.s);
  EXPECT_TRUE(handler.get_scheduler().is_scheduled(key));
  EXPECT_TRUE(fs::exists(folder / "jobs" / tessel::to_utf8(key)));

  quill::job_detail duplicate;
  handler.create_job(duplicate, "1b4e28ba-2fa1-11d2-883f-0016d3cca427", script_detail());
  EXPECT_EQ(duplicate, quill::job_detail());

  quill::job_detail got;
  handler.get_job(got, job_id, quill::job_type::script_job);
  EXPECT_TRUE(got.__isset.s);
  EXPECT_EQ(why([&] { handler.get_job(got, job_id, quill::job_type::writing_job); }),
            "Job \"1b4e28ba-2fa1-11d2-883f-0016d3cca427.wrt\" is not found.");
  EXPECT_TRUE(handler.update_job(job_id, script_detail()));
  EXPECT_TRUE(handler.interrupt_job(job_id, quill::job_type::script_job));
  EXPECT_TRUE(handler.resume_job(job_id, quill::job_type::script_job));
  EXPECT_FALSE(handler.is_running_job(job_id, quill::job_type::script_job));

  EXPECT_TRUE(handler.remove_job(job_id, quill::job_type::script_job));
  EXPECT_FALSE(handler.has_job(key));
  EXPECT_TRUE(handler.is_removing(key));
  EXPECT_NE(velmor_test::read_file(folder / "jobs" / "removing").find(tessel::to_utf8(key)), std::string::npos);
  EXPECT_EQ(why([&] { handler.get_job(got, job_id, quill::job_type::script_job); }),
            "Job \"1b4e28ba-2fa1-11d2-883f-0016d3cca427.scr\" is not found.");
  EXPECT_TRUE(handler.remove_job("{00000000-0000-0000-0000-0000000000AA}", quill::job_type::script_job));

  handler.process_removals();
  EXPECT_FALSE(handler.is_removing(key));
  EXPECT_FALSE(fs::exists(folder / "jobs" / tessel::to_utf8(key)));
  EXPECT_EQ(velmor_test::read_file(folder / "jobs" / "removing").find(tessel::to_utf8(key)), std::string::npos);
}

// A writing job counts as running while it runs continuously (a one-minute
// interval, not cancelled), whether or not the scheduler runs it just then.
TEST(server_service_handler, a_writing_job_runs_while_it_is_continuous) {
  program_folder folder;
  server_service_handler handler(false);
  quill::create_job_detail d = script_detail();
  d.type = quill::job_type::writing_job;
  d.triggers.front().interval = 1;
  handler.create_job(job_id, d);
  EXPECT_TRUE(handler.is_running_job(job_id, quill::job_type::writing_job));
  EXPECT_TRUE(handler.interrupt_job(job_id, quill::job_type::writing_job));
  EXPECT_FALSE(handler.is_running_job(job_id, quill::job_type::writing_job));
}

// A job created again under the key of a job whose removal has not
// finished is neither resumed nor reset until the removal is done.
TEST(server_service_handler, a_job_created_again_while_its_old_one_is_removed_is_not_resumed_or_reset) {
  program_folder folder;
  server_service_handler handler(false);
  const std::wstring key = key_base + L".scr";
  handler.create_job(job_id, script_detail());
  ASSERT_TRUE(handler.remove_job(job_id, quill::job_type::script_job));
  ASSERT_TRUE(handler.is_removing(key));
  quill::job_detail again;
  handler.create_job(again, job_id, script_detail());
  ASSERT_TRUE(handler.has_job(key));
  EXPECT_FALSE(handler.resume_job(job_id, quill::job_type::script_job));
  EXPECT_EQ(why([&] { handler.reset_job(job_id, quill::job_type::script_job); }),
            "Job \"1b4e28ba-2fa1-11d2-883f-0016d3cca427.scr\" is not found.");
}

// A removal that finds the job's run lock taken (a run still ending, or a
// status save of a lifecycle call) deletes nothing: the job stays in the
// removing list until a later pass has deleted its files, so that a restart
// in between does not bring the job back.
TEST(server_service_handler, a_removal_that_meets_a_held_run_lock_stays_listed_until_the_files_are_gone) {
  program_folder folder;
  server_service_handler handler(false);
  const std::wstring key = key_base + L".scr";
  const fs::path file = folder / "jobs" / tessel::to_utf8(key);
  handler.create_job(job_id, script_detail());
  auto job = handler.get_scheduler().get_job(key);
  ASSERT_TRUE(job);

  std::promise<void> held, release;
  std::thread holder([&] {
    std::lock_guard<boost::recursive_mutex> g(job->run_lock);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_TRUE(handler.remove_job(job_id, quill::job_type::script_job));
  handler.process_removals();
  EXPECT_TRUE(handler.is_removing(key));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_NE(velmor_test::read_file(folder / "jobs" / "removing").find(tessel::to_utf8(key)), std::string::npos);
  {
    // What a restart at this point reads back: the job is still one to remove.
    server_service_handler restarted(false);
    restarted.load_jobs();
    EXPECT_FALSE(restarted.has_job(key));
    EXPECT_TRUE(restarted.is_removing(key));
  }
  release.set_value();
  holder.join();

  handler.process_removals();
  EXPECT_FALSE(handler.is_removing(key));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(velmor_test::read_file(folder / "jobs" / "removing").find(tessel::to_utf8(key)), std::string::npos);
  server_service_handler restarted(false);
  restarted.load_jobs();
  EXPECT_FALSE(restarted.has_job(key));
  EXPECT_FALSE(restarted.is_removing(key));
}

TEST(server_service_handler, removing_list_reads_back_and_unknown_keys_are_dropped) {
  program_folder folder;
  fs::create_directories(folder / "jobs");
  velmor_test::write_file(folder / "jobs" / "removing",
                          "{\"removing_job\": [\"aaaaaaaa-0000-0000-0000-000000000001.scr\"]}");
  server_service_handler handler(false);
  handler.load_jobs();
  EXPECT_TRUE(handler.is_removing(L"aaaaaaaa-0000-0000-0000-000000000001.scr"));
  handler.process_removals();
  EXPECT_FALSE(handler.is_removing(L"aaaaaaaa-0000-0000-0000-000000000001.scr"));
  // An unreadable list is logged and leaves nothing behind.
  velmor_test::write_file(folder / "jobs" / "removing", "{ not json");
  server_service_handler again(false);
  again.load_jobs();
  EXPECT_FALSE(again.is_removing(L"aaaaaaaa-0000-0000-0000-000000000001.scr"));
}

TEST(server_service_handler, client_job_calls_name_the_job_they_miss) {
  program_folder folder;
  server_service_handler handler(false);
  quill::create_client_job create;
  EXPECT_EQ(why([&] { handler.update_client_job_detail(job_id, {}); }),
            "Job \"1b4e28ba-2fa1-11d2-883f-0016d3cca427.prt\" is not found.");
  EXPECT_EQ(why([&] { handler.take_checkpoint(job_id, "c"); }),
            "Job \"1b4e28ba-2fa1-11d2-883f-0016d3cca427.wrt\" is not found.");
  EXPECT_EQ(why([&] { handler.get_client_job_create_detail(create, job_id); }),
            "Job \"1b4e28ba-2fa1-11d2-883f-0016d3cca427.prt\" is not found.");
}

TEST(server_service_handler, a_passive_handler_starts_nothing_and_terminate_returns_at_once) {
  program_folder folder;
  server_service_handler handler(false);
  EXPECT_FALSE(handler.get_scheduler().is_scheduled(L"time_sync_job"));
  handler.terminate();
}

}  // namespace

namespace {

TEST(server_service_handler, service_mode_schedules_housekeeping_with_the_concurrency_setting) {
  program_folder folder;
  velmor_test::log_capture log(2);
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"HardwareConcurrency"] = platform::DWORD(2);
  }
  {
    server_service_handler handler(true);
    for (auto id : {L"time_sync_job", L"scheduler_job", L"removing_job", L"release_job"})
      EXPECT_TRUE(handler.get_scheduler().is_scheduled(id)) << tessel::to_utf8(id);
    EXPECT_EQ(log.count(L"boost::thread::hardware_concurrency : 2"), 1u);
  }
  tessel::windows::registry key(tessel::windows::registry::create);
  ASSERT_TRUE(key.open(L"Software\\Orvane"));
  key[L"HardwareConcurrency"] = platform::DWORD(0);
  {
    server_service_handler handler(true);
    EXPECT_EQ(log.count(L"boost::thread::hardware_concurrency : 0"), 0u);
  }
  key[L"HardwareConcurrency"].remove();
}

}  // namespace

namespace {

TEST(server_service_handler, concurrent_job_calls_keep_the_maps_consistent) {
  program_folder folder;
  constexpr int threads = 4, per_thread = 6;
  // The jobs' console answers, so that a run that a resume started ends at
  // once rather than after a minute of retries against no console: its
  // removal waits for it.
  velmor_test::temp_dir pki{"pki"};
  auto certs = velmor_test::peers::make_test_certificates(pki.path());
  apache::thrift::transport::TCurlClient::set_ca_file(certs.ca.string());
  velmor_test::peers::test_console console(certs);
  console.handler()->with_state([&](auto& state) {
    for (int t = 0; t < threads; ++t)
      for (int i = 0; i < per_thread; ++i) {
        char id[37];
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", t + 1, i + 1);
        state.script_details[id] = quill::script_job_create_detail();
      }
  });
  quill::create_job_detail detail = script_detail();
  detail.port = console.port();
  server_service_handler handler(true);
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int t = 0; t < threads; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        char id[37];
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", t + 1, i + 1);
        try {
          quill::job_detail d;
          handler.create_job(d, id, detail);
          handler.get_job(d, id, quill::job_type::script_job);
          handler.interrupt_job(id, quill::job_type::script_job);
          handler.resume_job(id, quill::job_type::script_job);
          handler.update_job(id, detail);
          if (i % 2) handler.remove_job(id, quill::job_type::script_job);
        } catch (const std::exception& e) {
          ++failures;
        }
      }
    });
  std::thread housekeeping([&] {
    for (int i = 0; i < 10; ++i) {
      handler.process_removals();
      handler.resume_jobs();
    }
  });
  for (auto& c : callers) c.join();
  housekeeping.join();
  // A job that a resume started is removed once its run ends: keep passing
  // until no removal is pending (bounded).
  auto pending = [&] {
    for (int t = 0; t < threads; ++t)
      for (int i = 0; i < per_thread; ++i) {
        char id[37];
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", t + 1, i + 1);
        if (handler.is_removing(tessel::from_utf8(id) + L".scr")) return true;
      }
    return false;
  };
  for (int pass = 0; pass < 1200; ++pass) {
    handler.process_removals();
    if (!pending()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(failures, 0);
  int kept = 0;
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < per_thread; ++i) {
      char id[37];
      std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", t + 1, i + 1);
      std::wstring key = tessel::from_utf8(id) + L".scr";
      EXPECT_EQ(handler.has_job(key), i % 2 == 0) << id;
      EXPECT_FALSE(handler.is_removing(key)) << id;
      EXPECT_EQ(fs::exists(folder / "jobs" / (std::string(id) + ".scr")), i % 2 == 0) << id;
      kept += handler.has_job(key);
    }
  EXPECT_EQ(kept, threads * per_thread / 2);
  handler.terminate();
}

}  // namespace

namespace {

// A script job removed through the server's call while its script runs:
// the server's removal pass (which removes a job at once when it can)
// leaves the running job's archive and configuration alone, and a later
// pass, once the run ended, removes them.
TEST(server_service_handler, a_script_job_removed_while_it_runs_keeps_its_files_until_the_run_ends) {
  program_folder folder;
  velmor_test::temp_dir pki{"pki"}, work{"script"};
  auto certs = velmor_test::peers::make_test_certificates(pki.path());
  apache::thrift::transport::TCurlClient::set_ca_file(certs.ca.string());
  velmor_test::peers::test_console console(certs);
  console.handler()->with_state(
      [&](auto& state) { state.script_details[key_base_text()] = quill::script_job_create_detail(); });
  quill::create_job_detail detail = script_detail();
  detail.port = console.port();
  server_service_handler handler(true);
  quill::job_detail created;
  handler.create_job(created, job_id, detail);
  const fs::path config = folder / "jobs" / tessel::to_utf8(key_base + L".scr");
  ASSERT_TRUE(fs::exists(config));
  const fs::path archive = config.string() + ".arch";
  const fs::path started = work / "started", release = work / "release";
  {
    auto z = tessel::archive::zip::create(archive);
    ASSERT_TRUE(z);
    ASSERT_TRUE(z->add_data("run.cmd", "touch '" + started.string() + "'\nfor i in $(seq 300); do [ -e '" +
                                           release.string() + "' ] && break; sleep 0.05; done\n"));
    ASSERT_TRUE(z->close());
  }
  ASSERT_TRUE(handler.resume_job(job_id, quill::job_type::script_job));
  for (int i = 0; i < 1500 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(started)) << "the script never ran";

  EXPECT_TRUE(handler.remove_job(job_id, quill::job_type::script_job));
  handler.process_removals();
  EXPECT_TRUE(fs::exists(archive)) << "the running job's archive was deleted";
  EXPECT_TRUE(fs::exists(config)) << "the running job's configuration was deleted";
  EXPECT_TRUE(handler.is_removing(key_base + L".scr"));

  velmor_test::write_file(release, "");
  for (int pass = 0; pass < 300 && handler.is_removing(key_base + L".scr"); ++pass) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    handler.process_removals();
  }
  EXPECT_FALSE(handler.is_removing(key_base + L".scr"));
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_FALSE(fs::exists(config));
  handler.terminate();
}

}  // namespace
