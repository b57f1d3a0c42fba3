#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "bmr/program/bmr_recovery_job.hpp"
#include "bmr/program/winpe_service_handler.hpp"
#include "bmr/program/winpe_settings.hpp"
#include "disk_images.hpp"
#include "fake_storage.hpp"
#include "http_peer.hpp"
#include "platform/clock.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/process_env.hpp"
#include "tessel/common/archive.hpp"
#include "tessel/common/trace_log.hpp"
#include "test_support.hpp"

namespace {

namespace quill = cloud::quill;
using bmr_test::fake_disk_spec;
using bmr_test::fake_storage;

constexpr std::uint64_t mbr_limit = 2'199'023'255'040ull;

struct script {
  std::set<std::uint32_t> systems;  // disks that hold a system
  bool convert_ok = true;
  bool gpt_ok = true;
  bool update = false;
  bool throws = false;
  std::string pre_script_run;  // run.cmd of a pre-script package the conversion leaves
  std::atomic<int> gpt_calls{0};
  std::mutex m;
  std::vector<convert::conversion_options> options;
};

class scripted_converter : public bmr::recovery_converter {
 public:
  explicit scripted_converter(script& s) : s_(s) {}
  bool find_system(std::uint32_t n) override {
    if (s_.throws) throw std::runtime_error("the back-end failed");
    return s_.systems.count(n) != 0;
  }
  bool convert_gpt_to_mbr() override {
    ++s_.gpt_calls;
    return s_.gpt_ok;
  }
  bool convert(const convert::conversion_options& o) override {
    {
      std::lock_guard<std::mutex> g(s_.m);
      s_.options.push_back(o);
    }
    if (!s_.pre_script_run.empty()) {
      auto z = tessel::archive::zip::create(bmr::bmr_recovery_job::pre_script_path());
      z->add_data("run.cmd", s_.pre_script_run);
      z->close();
    }
    return s_.convert_ok;
  }
  std::wstring os_name() override { return L"Windows Server 2019"; }
  std::wstring architecture() override { return L"amd64"; }
  std::wstring host_name() override { return L"RECOVERED"; }
  bool update_pending() override { return s_.update; }

 private:
  script& s_;
};

// The program folder, its log and the PE's system drive "X"; a fake clock
// that runs ahead while a job waits.
class recovery_job : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_program_folder(dir_.path());
    std::filesystem::create_directories(dir_.path() / "logs");
    saved_log_ = tessel::trace_log_get_file();
    tessel::trace_log_set_file((dir_.path() / "logs" / "bmr.log").wstring());
    ASSERT_TRUE(platform::disks::set_system_drive(L"X"));
  }
  void TearDown() override { tessel::trace_log_set_file(saved_log_); }

  static fake_disk_spec pe_disk() { return {0, true, 1, {{L"X", 1 << 20, 1 << 30}}, 0}; }

  bmr::converter_factory converters() {
    return [this] { return std::make_unique<scripted_converter>(script_); };
  }

  // Runs the body with the clock moving ahead; the result at the end.
  quill::bmr_recovery_job_result run(const quill::recovery_job_create_detail& d, std::shared_ptr<fake_storage> st) {
    bmr::bmr_recovery_job job(d, converters(), [st] { return st; });
    run_with_clock([&] { job.execute(); });
    return job.make_recovery_job_result();
  }
  void run_with_clock(const std::function<void()>& body) {
    platform::fake_clock clock;
    platform::scoped_clock use(clock);
    std::atomic<bool> done{false};
    std::thread ticker([&] {
      while (!done) {
        clock.advance(std::chrono::milliseconds(500));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    body();
    done = true;
    ticker.join();
  }
  static std::vector<std::string> descriptions(const quill::bmr_recovery_job_result& r) {
    std::vector<std::string> out;
    for (const auto& h : r.histories) out.push_back(h.description);
    return out;
  }

  velmor_test::temp_dir dir_{"bmrrec"};
  std::wstring saved_log_;
  script script_;
};

quill::recovery_job_create_detail detail(const std::string& replica) {
  quill::recovery_job_create_detail d;
  d.replica_id = replica;
  return d;
}

TEST_F(recovery_job, only_the_pe_disk_is_an_error_without_history) {
  auto st = std::make_shared<fake_storage>(std::vector<fake_disk_spec>{pe_disk()});
  auto r = run(detail("r1"), st);
  EXPECT_EQ(r.state, quill::job_state::job_state_finished);
  EXPECT_TRUE(r.is_error);
  EXPECT_TRUE(r.histories.empty());
  EXPECT_NE(r.logs.find("Cannot find any recovery disk"), std::string::npos) << r.logs;
  EXPECT_EQ(tessel::trace_log_get_file(), (dir_.path() / "logs" / "bmr.log").wstring()) << "the log is restored";
}

TEST_F(recovery_job, disks_without_a_system_go_offline_and_the_one_with_it_is_converted) {
  auto st = std::make_shared<fake_storage>(std::vector<fake_disk_spec>{pe_disk(), {1, false, 1, {}, 0}, {2, false, 1, {}, 2}});
  script_.systems = {2};
  script_.update = true;
  script_.pre_script_run = "echo pre-script-ran\n";
  auto d = detail("r2");
  d.target = quill::target_type::XEN;
  auto r = run(d, st);
  EXPECT_FALSE(r.is_error) << r.logs;
  EXPECT_EQ(r.state, quill::job_state::job_state_finished);
  EXPECT_EQ(r.os_name, "Windows Server 2019");
  EXPECT_EQ(r.architecture, "amd64");
  EXPECT_EQ(r.host_name, "RECOVERED");
  EXPECT_TRUE(r.is_windows_update);
  EXPECT_EQ(descriptions(r), (std::vector<std::string>{"Expect longer booting time due to system undergoing Windows Update.",
                                                       "System converted."}));
  EXPECT_TRUE(st->disk(1)->is_offline());
  EXPECT_EQ(st->disk(0)->offline_requests, 0) << "the PE disk is never touched";
  EXPECT_EQ(st->disk(2)->offline_requests, 3) << "asked until it reports itself offline";
  EXPECT_NE(r.logs.find("Pre script return (pre-script-ran"), std::string::npos) << r.logs;
  ASSERT_EQ(script_.options.size(), 1u);
  const auto& o = script_.options[0];
  EXPECT_EQ(o.kind, convert::conversion_kind::xen);
  EXPECT_EQ(o.service_start.at(L"xenbus"), 0u);
  EXPECT_EQ(o.service_start.at(L"xennet"), 3u);
  EXPECT_EQ(o.service_start.at(L"vminit"), 4u);
  EXPECT_EQ(o.sectors_per_track, 63u);
  EXPECT_EQ(o.tracks_per_cylinder, 255u);
  const std::regex simple_time(R"(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})?)");
  for (const auto& h : r.histories) EXPECT_TRUE(std::regex_match(h.time, simple_time)) << h.time;
}

TEST_F(recovery_job, the_post_script_comes_from_the_first_address_that_answers) {
  std::filesystem::create_directories(dir_.path() / "served");
  velmor_test::write_file(dir_.path() / "served" / "post.zip", "post-script bytes");
  bmr_test::http_peer http(dir_.path() / "served", dir_.path() / "http.log");
  auto st = std::make_shared<fake_storage>(std::vector<fake_disk_spec>{pe_disk(), {1, false, 1, {}, 0}});
  script_.systems = {1};
  auto d = detail("post");
  // In set order: a file URL (never fetched), a missing one, then the package.
  d.post_scripts = {"file:///etc/hostname", http.url("a-missing.zip"), http.url("post.zip"), ""};
  auto r = run(d, st);
  EXPECT_FALSE(r.is_error) << r.logs;
  EXPECT_NE(r.logs.find("Cannot download the post-script file \"" + http.url("a-missing.zip") + "\" (404)"),
            std::string::npos)
      << r.logs;
  EXPECT_NE(r.logs.find("Successfully download the post-script file \"" + http.url("post.zip") + "\""),
            std::string::npos);
  ASSERT_EQ(script_.options.size(), 1u);
  EXPECT_EQ(script_.options[0].post_script_path, bmr::bmr_recovery_job::post_script_path().string());
  EXPECT_EQ(velmor_test::read_file(bmr::bmr_recovery_job::post_script_path()), "post-script bytes");
  EXPECT_EQ(http.gets("post.zip"), 1);
}

// What an earlier job left in the program folder, a pre-script package and
// a post-script, is not this job's: neither is run nor handed on, and the
// post-script comes from this job's own address.
TEST_F(recovery_job, an_earlier_jobs_scripts_are_not_this_jobs) {
  std::filesystem::create_directories(dir_.path() / "served");
  velmor_test::write_file(dir_.path() / "served" / "post.zip", "this job's post-script");
  bmr_test::http_peer http(dir_.path() / "served", dir_.path() / "http.log");
  {
    auto z = tessel::archive::zip::create(bmr::bmr_recovery_job::pre_script_path());
    z->add_data("run.cmd", "echo left-over-pre-script\n");
    z->close();
  }
  velmor_test::write_file(bmr::bmr_recovery_job::post_script_path(), "an earlier job's post-script");
  auto st = std::make_shared<fake_storage>(std::vector<fake_disk_spec>{pe_disk(), {1, false, 1, {}, 0}});
  script_.systems = {1};
  auto d = detail("later");
  d.post_scripts = {http.url("post.zip")};
  auto r = run(d, st);
  EXPECT_FALSE(r.is_error) << r.logs;
  EXPECT_EQ(r.logs.find("left-over-pre-script"), std::string::npos) << r.logs;
  EXPECT_EQ(velmor_test::read_file(bmr::bmr_recovery_job::post_script_path()), "this job's post-script");
  EXPECT_EQ(http.gets("post.zip"), 1);
}

TEST(recovery_history_time, simple_time_text) {
  using boost::posix_time::ptime;
  using boost::gregorian::date;
  EXPECT_EQ(bmr::simple_time_text(ptime(date(2026, 12, 9), boost::posix_time::time_duration(7, 5, 3))),
            "2026-Dec-09 07:05:03");
  EXPECT_EQ(bmr::simple_time_text(ptime(date(2026, 1, 19), boost::posix_time::time_duration(23, 59, 59) +
                                                                boost::posix_time::microseconds(42))),
            "2026-Jan-19 23:59:59.000042");
}

TEST_F(recovery_job, conversion_options_follow_the_target) {
  struct row {
    quill::target_type::type target;
    convert::conversion_kind kind;
    const wchar_t* service;  // a service given 2, or null
    bool mtu;
  };
  for (const auto& r : {row{quill::target_type::OPENSTACK, convert::conversion_kind::openstack, nullptr, true},
                        row{quill::target_type::GCP, convert::conversion_kind::openstack, nullptr, false},
                        row{quill::target_type::VMWARE, convert::conversion_kind::vmware, L"VMTools", false},
                        row{quill::target_type::AUTO, convert::conversion_kind::any_to_any, nullptr, false},
                        row{quill::target_type::ALIYUN, convert::conversion_kind::aliyun, nullptr, false}}) {
    auto d = detail("opt");
    d.target = r.target;
    d.detect_type = quill::detect_type::VIRTUAL_DISK;
    d.callbacks = {"http://127.0.0.1:1/cb"};
    bmr::bmr_recovery_job job(d, converters());
    auto o = job.make_conversion_options();
    EXPECT_EQ(o.kind, r.kind) << r.target;
    EXPECT_TRUE(o.callbacks.empty()) << "virtual disks take no callbacks";
    EXPECT_EQ(o.network_settings_json.find("1400") != std::string::npos, r.mtu) << o.network_settings_json;
    if (r.service) {
      auto it = o.service_start.find(r.service);
      if (it != o.service_start.end()) {
        EXPECT_EQ(it->second, 2u);
      }
    }
    EXPECT_TRUE(o.post_script_path.empty());
  }
}

TEST_F(recovery_job, gpt_disks_convert_up_to_the_mbr_limit) {
  struct row {
    std::uint64_t end;
    bool ask;
    bool error;
    const char* history;
  };
  for (const auto& r : {row{mbr_limit, true, false, "System converted."},
                        row{mbr_limit + 1, true, true, "Unable to convert disk from GPT to MBR because disk size exceeds 2TB."},
                        row{mbr_limit + 1, false, false, "System converted."}}) {
    auto st = std::make_shared<fake_storage>(
        std::vector<fake_disk_spec>{pe_disk(), {1, false, 2, {{L"", 1 << 20, 4096}, {L"", r.end - 8192, 8192}}, 0}});
    script_.systems = {1};
    script_.gpt_calls = 0;
    auto d = detail("gpt");
    d.gpt_to_mbr = r.ask;
    auto res = run(d, st);
    EXPECT_EQ(res.is_error, r.error) << r.end;
    ASSERT_FALSE(res.histories.empty());
    EXPECT_EQ(res.histories.back().description, r.history);
    EXPECT_EQ(script_.gpt_calls, r.ask && r.end <= mbr_limit ? 1 : 0);
  }
}

TEST_F(recovery_job, failures_end_finished_with_an_error_and_the_log_restored) {
  struct row {
    bool convert_ok, throws;
    int ignored_offline;
    const char* last;  // last history entry, or null for none
  };
  for (const auto& r : {row{false, false, 0, "Failed to convert system."}, row{true, true, 0, nullptr},
                        row{true, false, -1, "Unable to offline the system disk."}}) {
    auto st = std::make_shared<fake_storage>(std::vector<fake_disk_spec>{pe_disk(), {1, false, 1, {}, r.ignored_offline}});
    script_.systems = {1};
    script_.convert_ok = r.convert_ok;
    script_.throws = r.throws;
    auto res = run(detail("fail"), st);
    EXPECT_EQ(res.state, quill::job_state::job_state_finished);
    EXPECT_TRUE(res.is_error);
    if (r.last) {
      ASSERT_FALSE(res.histories.empty());
      EXPECT_EQ(res.histories.back().description, r.last);
    } else {
      EXPECT_NE(res.logs.find("the back-end failed"), std::string::npos) << res.logs;
    }
    if (r.ignored_offline < 0) {
      EXPECT_EQ(st->disk(1)->offline_requests, bmr::bmr_recovery_job::max_offline_tries);
    }
    EXPECT_EQ(tessel::trace_log_get_file(), (dir_.path() / "logs" / "bmr.log").wstring());
  }
}

TEST_F(recovery_job, history_folds_repeats_and_keeps_the_newest_fifty) {
  bmr::bmr_recovery_job job(detail("h"), converters());
  run_with_clock([&] {
    job.add_history(1, "same");
    job.add_history(1, "same");
    job.add_history(0, "");
    for (int i = 0; i < 60; ++i) job.add_history(0, "entry " + std::to_string(i));
  });
  auto r = job.make_recovery_job_result();
  ASSERT_EQ(r.histories.size(), 50u);
  EXPECT_EQ(r.histories.front().description, "entry 10");
  EXPECT_EQ(r.histories.back().description, "entry 59");
  EXPECT_EQ(r.state, quill::job_state::job_state_none);

  // Only a repeat of the entry just before folds: the same text after
  // another is an entry of its own.
  bmr::bmr_recovery_job short_job(detail("f"), converters());
  run_with_clock([&] {
    for (const char* text : {"same", "same", "other", "same", "same"}) short_job.add_history(1, text);
  });
  std::vector<std::string> kept;
  for (const auto& h : short_job.make_recovery_job_result().histories) kept.push_back(h.description);
  EXPECT_EQ(kept, (std::vector<std::string>{"same", "other", "same"}));
}

TEST_F(recovery_job, replicas_at_once_each_keep_their_own_log_and_one_job_per_replica) {
  auto st = std::make_shared<fake_storage>(std::vector<fake_disk_spec>{pe_disk(), {1, false, 1, {}, 0}});
  bmr::winpe_settings settings;
  run_with_clock([&] {
    bmr::winpe_service_handler h(&settings, converters(), [st] { return st; });
    std::string id;
    for (const char* replica : {"replica-a", "replica-b", "replica-a"}) {
      h.create_recovery_job(id, detail(replica));
      EXPECT_EQ(id, replica);
    }
    quill::bmr_recovery_job_result a, b;
    for (int i = 0; i < 2000; ++i) {
      h.get_recovery_job_result(a, "replica-a");
      h.get_recovery_job_result(b, "replica-b");
      if (a.state == quill::job_state::job_state_finished && b.state == quill::job_state::job_state_finished) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(a.state, quill::job_state::job_state_finished);
    ASSERT_EQ(b.state, quill::job_state::job_state_finished);
    EXPECT_NE(a.logs.find("(replica-a)Failed to convert system."), std::string::npos) << a.logs;
    EXPECT_EQ(a.logs.find("replica-b"), std::string::npos) << a.logs;
    EXPECT_NE(b.logs.find("(replica-b)Failed to convert system."), std::string::npos) << b.logs;
    EXPECT_EQ(b.logs.find("replica-a"), std::string::npos) << b.logs;
  });
}

TEST_F(recovery_job, sixteen_callers_on_the_handler_while_jobs_run) {
  auto st = std::make_shared<fake_storage>(std::vector<fake_disk_spec>{pe_disk(), {1, false, 1, {}, 0}});
  script_.systems = {1};
  bmr::winpe_settings settings;
  run_with_clock([&] {
    bmr::winpe_service_handler h(&settings, converters(), [st] { return st; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 40; ++i) {
          std::string id;
          h.create_recovery_job(id, detail("rep-" + std::to_string((t + i) % 4)));
          quill::bmr_recovery_job_result r;
          h.get_recovery_job_result(r, id);
          h.option({}, "0123456789abcdef0123456789abcdef", quill::switch_action::CHECK);
          h.option({}, "../x", quill::switch_action::DISABLE);
        }
      });
    for (auto& t : threads) t.join();
    for (int r = 0; r < 4; ++r) {
      quill::bmr_recovery_job_result res;
      for (int i = 0; i < 4000 && res.state != quill::job_state::job_state_finished; ++i) {
        h.get_recovery_job_result(res, "rep-" + std::to_string(r));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      EXPECT_EQ(res.state, quill::job_state::job_state_finished) << r;
    }
  });
}

// Callers that make job after job, and one with a huge replica id: the
// handler keeps the last few finished jobs only (an older finished one goes
// when a new one comes), and makes no job for an id past its bound.
TEST_F(recovery_job, finished_jobs_beyond_the_last_few_go_and_overlong_ids_make_no_job) {
  auto st = std::make_shared<fake_storage>(std::vector<fake_disk_spec>{pe_disk(), {1, false, 1, {}, 0}});
  bmr::winpe_settings settings;
  run_with_clock([&] {
    bmr::winpe_service_handler h(&settings, converters(), [st] { return st; });
    std::string id;
    h.create_recovery_job(id, detail(std::string(8 << 20, 'r')));
    EXPECT_EQ(id, "");
    const int made = static_cast<int>(bmr::winpe_service_handler::kept_finished_jobs) + 12;
    auto finished = [&](const std::string& replica) {
      quill::bmr_recovery_job_result r;
      for (int i = 0; i < 4000; ++i) {
        h.get_recovery_job_result(r, replica);
        if (r.state == quill::job_state::job_state_finished) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return false;
    };
    for (int n = 0; n < made; ++n) {
      const std::string replica = "replica-" + std::to_string(n);
      h.create_recovery_job(id, detail(replica));
      EXPECT_EQ(id, replica);
      ASSERT_TRUE(finished(replica)) << replica;
    }
    int kept = 0;
    for (int n = 0; n < made; ++n) {
      quill::bmr_recovery_job_result r;
      h.get_recovery_job_result(r, "replica-" + std::to_string(n));
      if (r.state != quill::job_state::job_state_none) ++kept;
    }
    // The last few finished before the last came, and the last.
    EXPECT_EQ(kept, static_cast<int>(bmr::winpe_service_handler::kept_finished_jobs) + 1);
    quill::bmr_recovery_job_result last;
    h.get_recovery_job_result(last, "replica-" + std::to_string(made - 1));
    EXPECT_EQ(last.state, quill::job_state::job_state_finished);
  });
}

}  // namespace
