// The handler's job map: job calls by id, the saved job coming back in a new
// handler after the process that made it was killed, loading by kind, and
// the bounded stop.
#include "client/program/client_service_handler.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "platform/traffic_control/traffic_control.hpp"
#include "test_job_kind.hpp"
#include "disk_images.hpp"
#include "refusal.hpp"
#include "test_support.hpp"
#include "../../tessel/common/log_capture.hpp"
#include "tessel/windows/registry.hpp"

namespace {

namespace quill = cloud::quill;
using client::client_service_handler;
using client_test::test_job;

const std::string id_lower = "6b29fc40-ca47-1067-b31d-00dd010662da";
const std::string id_braced_upper = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";

class handler_test : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_program_folder(dir.path());
    client::job_kinds::clear();
    client_test::register_test_kind();
    client_test::refuse_saving = false;
    client_test::runs_forever = false;
  }
  void TearDown() override {
    client::job_kinds::clear();
    platform::set_program_folder({});
  }
  static quill::create_client_job request(int type) {
    quill::create_client_job r;
    r.type = static_cast<quill::job_type::type>(type);
    return r;
  }
  // A process that creates the job and is killed (-9) at once; whether it
  // was.
  static bool killed_after_creating(const std::string& id) {
    pid_t pid = ::fork();
    if (pid == 0) {
      client_service_handler h(L"", true);
      quill::client_job_detail d;
      h.create_job(d, id, request(1));
      ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status);
  }
  template <typename F>
  static quill::invalid_operation refusal(F&& call) {
    return client_test::refusal(std::forward<F>(call));
  }

  velmor_test::temp_dir dir{"client-handler"};
};

TEST_F(handler_test, job_calls_find_jobs_by_normalised_id_and_refuse_with_their_codes) {
  client_service_handler h(L"", true);
  quill::client_job_detail d;
  h.create_job(d, id_braced_upper, request(1));
  EXPECT_EQ(d.id, id_lower);
  EXPECT_TRUE(h.has_job(tessel::from_utf8(id_lower)));
  EXPECT_TRUE(std::filesystem::exists(dir / "jobs" / (id_lower + ".tst")));

  struct {
    const char* name;
    std::function<void()> call;
    int code;
    std::string why;
  } refusals[] = {
      {"duplicate", [&] { h.create_job(d, id_lower, request(3)); }, 3, "Job \"" + id_lower + "\" is duplicated"},
      {"unknown type", [&] { h.create_job(d, "7b29fc40-ca47-1067-b31d-00dd010662da", request(2)); }, 1,
       "Job creation failed."},
      {"bad id", [&] { h.create_job(d, "../jobs/x", request(1)); }, 1, "Job creation failed due to invalid job ID."},
      {"bad id, other type", [&] { h.create_job(d, "x", request(4)); }, 1, "Job creation failed."},
      {"not found", [&] { h.get_job(d, "{7B29FC40-CA47-1067-B31D-00DD010662DA}", "2026-01-01 00:00:00"); }, 1,
       "Job \"{7B29FC40-CA47-1067-B31D-00DD010662DA}\" is not found."},
      {"interrupt unknown", [&] { h.interrupt_job("7b29fc40-ca47-1067-b31d-00dd010662da"); }, 1,
       "Job \"7b29fc40-ca47-1067-b31d-00dd010662da\" is not found."},
  };
  for (auto& r : refusals) {
    auto e = refusal(r.call);
    EXPECT_EQ(e.code, r.code) << r.name;
    EXPECT_EQ(e.why, r.why) << r.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "jobs" / "7b29fc40-ca47-1067-b31d-00dd010662da.tst"));

  h.get_job(d, id_braced_upper, "2026-01-02 03:04:05");
  EXPECT_EQ(d.updated_time, "2026-Jan-02 03:04:05");
  EXPECT_TRUE(h.interrupt_job(id_braced_upper));
  EXPECT_EQ(velmor_test::read_file(dir / "jobs" / (id_lower + ".tst.status")), "canceled");
  EXPECT_TRUE(h.remove_job("7b29fc40-ca47-1067-b31d-00dd010662da"));
  EXPECT_THROW(h.remove_job("not a guid"), std::exception);
  EXPECT_TRUE(h.remove_job(id_braced_upper));
  EXPECT_FALSE(h.has_job(tessel::from_utf8(id_lower)));
  EXPECT_FALSE(std::filesystem::exists(dir / "jobs" / (id_lower + ".tst")));
  // The id is free again once the scheduler has let the job's run go (the
  // job runs at once when it is made, so its interrupted run may still be
  // ending; a make meanwhile is refused as a duplicate).
  for (int i = 0; i < 3000 && h.get_scheduler().get_job(tessel::from_utf8(id_lower)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  h.create_job(d, id_lower, request(1));
  EXPECT_TRUE(h.has_job(tessel::from_utf8(id_lower)));
}

TEST_F(handler_test, a_job_that_cannot_be_saved_is_refused_and_never_scheduled) {
  client_service_handler h(L"", true);
  client_test::refuse_saving = true;
  quill::client_job_detail d;
  auto e = refusal([&] { h.create_job(d, id_lower, request(1)); });
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.why, "Job creation failed.");
  EXPECT_FALSE(h.has_job(tessel::from_utf8(id_lower)));
  EXPECT_FALSE(h.get_scheduler().is_scheduled(tessel::from_utf8(id_lower)));
}

TEST_F(handler_test, a_created_job_is_back_after_its_process_was_killed) {
  ASSERT_TRUE(killed_after_creating(id_braced_upper));
  client_service_handler h(L"", true);
  EXPECT_TRUE(h.has_job(tessel::from_utf8(id_lower)));
  quill::client_job_detail d;
  EXPECT_EQ(refusal([&] { h.create_job(d, id_lower, request(1)); }).code, 3);
}

// A job loaded at the start resumes at the scheduler's next pass: until its
// run has ended it is not over, and a server asking then must not take it
// for a stopped one.
TEST_F(handler_test, a_job_loaded_at_the_start_answers_running_until_its_resumed_run_ends) {
  client_test::runs_forever = true;
  ASSERT_TRUE(killed_after_creating(id_lower));
  const std::wstring key = tessel::from_utf8(id_lower);
  client_service_handler h(L"", true);
  ASSERT_TRUE(h.has_job(key));
  // (The scheduler's first pass comes a second after the start.)
  const bool answer = h.is_running_job(id_lower);
  const bool begun = h.get_scheduler().is_pending(key);
  EXPECT_TRUE(answer) << (begun ? "its run began" : "loaded, its run not begun yet");
  for (int i = 0; i < 600 && !h.get_scheduler().is_running(key); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(h.get_scheduler().is_running(key));
  EXPECT_TRUE(h.is_running_job(id_lower));
  client_test::runs_forever = false;
  for (int i = 0; i < 400 && h.get_scheduler().is_running(key); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(h.is_running_job(id_lower)) << "its run has ended";
}

TEST_F(handler_test, loading_takes_each_kind_by_its_exact_extension) {
  std::vector<std::string> once_loaded, minute_loaded;
  client::job_kinds::add_file_kind({".once", client::job_placement::once,
                                    [&](client_service_handler&, const std::filesystem::path& f) {
                                      once_loaded.push_back(f.stem().string());
                                      return std::make_shared<test_job>(tessel::from_utf8(f.stem().string()), 1);
                                    }});
  client::job_kinds::add_file_kind({".every", client::job_placement::every_minute,
                                    [&](client_service_handler&, const std::filesystem::path& f) {
                                      minute_loaded.push_back(f.stem().string());
                                      return std::make_shared<test_job>(tessel::from_utf8(f.stem().string()), 1);
                                    }});
  auto jobs = dir / "jobs";
  std::filesystem::create_directories(jobs / "sub.tst");
  velmor_test::write_file(jobs / (id_lower + ".tst"), "1");
  velmor_test::write_file(jobs / (id_lower + ".tst.status"), "x");
  velmor_test::write_file(jobs / "7b29fc40-ca47-1067-b31d-00dd010662da.TST", "1");
  velmor_test::write_file(jobs / "8b29fc40-ca47-1067-b31d-00dd010662da.tst", "");  // yields no job
  velmor_test::write_file(jobs / (id_lower + ".once"), "");                         // the id of a mapped job
  velmor_test::write_file(jobs / "other.once", "");
  velmor_test::write_file(jobs / "check.every", "");
  velmor_test::write_file(jobs / "notes.txt", "");

  client_service_handler h(L"", true);
  EXPECT_TRUE(h.has_job(tessel::from_utf8(id_lower)));
  EXPECT_FALSE(h.has_job(L"7b29fc40-ca47-1067-b31d-00dd010662da"));
  EXPECT_FALSE(h.has_job(L"8b29fc40-ca47-1067-b31d-00dd010662da"));
  EXPECT_EQ(once_loaded.size(), 2u);
  EXPECT_EQ(minute_loaded, std::vector<std::string>{"check"});
  auto& s = h.get_scheduler();
  EXPECT_TRUE(s.is_scheduled(L"other") || s.get_job(L"other") == nullptr);  // may have run already
  auto triggers = s.get_job_triggers(L"check");
  ASSERT_EQ(triggers.size(), 1u);
  auto interval = std::dynamic_pointer_cast<tessel::interval_trigger>(triggers.front());
  ASSERT_TRUE(interval);
  EXPECT_EQ(interval->get_interval(), boost::posix_time::seconds(60));
}

TEST_F(handler_test, terminate_interrupts_the_jobs_and_ends_even_when_one_keeps_running) {
  client_test::runs_forever = true;
  client_service_handler h(L"", true);
  quill::client_job_detail d;
  h.create_job(d, id_lower, request(1));
  auto key = tessel::from_utf8(id_lower);
  for (int i = 0; i < 400 && !h.get_scheduler().is_running(key); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(h.is_running_job(id_lower));
  h.terminate();
  EXPECT_FALSE(h.is_running_job(id_lower));

  // A job that ignores the interruption holds the stop only for the bound.
  class stubborn : public test_job {
   public:
    using test_job::test_job;
    void interrupt() override {}
  };
  client::job_kinds::add_type(3, [](client_service_handler&, const std::wstring& k, const quill::create_client_job&) {
    return std::make_shared<stubborn>(k, 3);
  });
  h.create_job(d, "7b29fc40-ca47-1067-b31d-00dd010662da", request(3));
  for (int i = 0; i < 400 && !h.get_scheduler().is_running(L"7b29fc40-ca47-1067-b31d-00dd010662da"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  auto saved = client_service_handler::stop_wait_ms;
  client_service_handler::stop_wait_ms = 10000;
  std::atomic<bool> done{false};
  const std::uint64_t start = clock.tick_ms();
  std::thread stopper([&] {
    h.terminate();
    done = true;
  });
  for (int i = 0; i < 200 && !done; ++i) {
    clock.advance(std::chrono::milliseconds(1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stopper.join();
  EXPECT_GE(clock.tick_ms() - start, 10000u);
  client_service_handler::stop_wait_ms = saved;
  EXPECT_TRUE(h.is_running_job("7b29fc40-ca47-1067-b31d-00dd010662da"));
  client_test::runs_forever = false;
}

}  // namespace

namespace {

TEST(server_verification, unreachable_servers_and_unknown_kinds_answer_false) {
  velmor_test::temp_dir dir{"client-verify"};
  platform::set_program_folder(dir.path());
  client::client_service_handler h(L"", false);
  // Nothing listens on port 1 of the loopback; kinds 0 to 2 fail, others are
  // not tried at all.
  for (int type : {0, 1, 2, 3, -1}) EXPECT_FALSE(h.verify_client_to_server("127.0.0.1:1", type)) << type;
  platform::set_program_folder({});
}

}  // namespace

namespace {

TEST(host_info2, the_client_describes_itself) {
  client::client_service_handler h(L"", false);
  cloud::quill::machine m;
  h.get_host_info2(m, false, false);
  EXPECT_EQ(m.role, cloud::quill::machine_role::CLIENT);
  EXPECT_TRUE(m.__isset.role);
  EXPECT_FALSE(m.is_https);
  EXPECT_FALSE(m.is_vmware_support);
  EXPECT_TRUE(m.__isset.is_vmware_support);
  // A handler of a one-shot command opens no Traffic Control interface.
  EXPECT_TRUE(m.detail.p.__isset.is_traffic_control_enabled);
  EXPECT_FALSE(m.detail.p.is_traffic_control_enabled);
}

// The client's own wording of the firmware line, and its identity as the
// settings keep it.
TEST(host_info2, the_client_names_its_firmware_and_keeps_its_machine_id) {
  client::client_service_handler h(L"", false);
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"Machine"] = std::wstring(L"5d0c2a7e-1b3f-4e6a-9c8d-7f6e5d4c3b2a");
  }
  std::string id;
  h.get_machine_id(id);
  EXPECT_EQ(id, "5d0c2a7e-1b3f-4e6a-9c8d-7f6e5d4c3b2a");
  velmor_test::log_capture log(2);
  cloud::quill::machine m;
  h.get_host_info(m, false);
  EXPECT_EQ(log.count(L"BIOS Mode : Legacy") + log.count(L"BIOS Mode : UEFI"), 1u);
  EXPECT_EQ(log.count(L"Legacy BIOS Mode") + log.count(L"UEFI Mode"), 0u);
}

// A client handler whose restarts are counted, not started.
struct counted_client : client::client_service_handler {
  counted_client() : client::client_service_handler(L"", false) {}
  void restart() override { ++reboots; }
  void start_service_restart() override { ++restarts; }
  int reboots = 0, restarts = 0;
};

// The client's wording of the level and mode lines; a change of the mode
// restarts its service, never the recovery environment.
TEST(host_info2, the_client_says_its_level_and_mode_and_restarts_its_service) {
  counted_client h;
  velmor_test::log_capture log(2);
  const int old = h.get_debug_level();
  h.set_debug_level(3);
  EXPECT_EQ(log.count(L"To level (3)"), 1u);
  h.set_debug_level(old);
  tessel::windows::registry key(tessel::windows::registry::create);
  ASSERT_TRUE(key.open(L"Software\\Orvane"));
  key[L"MgmtAddr"] = std::wstring(L"192.0.2.9");
  h.switch_https_mode(1);
  EXPECT_EQ(log.count(L"mode : 1"), 1u);
  EXPECT_EQ(log.count(L"Connection mode"), 0u);
  EXPECT_EQ(h.restarts, 1);
  EXPECT_EQ(h.reboots, 0);
  for (const wchar_t* name : {L"MgmtAddr", L"Mode"}) key[name].remove();
}

}  // namespace

namespace {

TEST_F(handler_test, concurrent_job_calls_keep_the_map_and_the_scheduler_consistent) {
  client_service_handler h(L"", true);
  const std::vector<std::string> ids = {"6b29fc40-ca47-1067-b31d-00dd010662d1", "6b29fc40-ca47-1067-b31d-00dd010662d2",
                                        "6b29fc40-ca47-1067-b31d-00dd010662d3"};
  std::atomic<int> created{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        const auto& id = ids[static_cast<std::size_t>(round + t) % ids.size()];
        quill::client_job_detail d;
        try {
          switch ((round + t) % 5) {
            case 0:
              h.create_job(d, id, request(1));
              ++created;
              break;
            case 1: h.interrupt_job(id); break;
            case 2: h.resume_job(id); break;
            case 3: h.is_running_job(id); break;
            case 4: h.remove_job(id); break;
          }
        } catch (const quill::invalid_operation& e) {
          EXPECT_TRUE(e.code == 1 || e.code == 3) << e.why;
        }
      }
    });
  std::thread stopper([&] {
    for (int i = 0; i < 5; ++i) h.suspend_jobs();
  });
  for (auto& c : callers) c.join();
  stopper.join();
  EXPECT_GT(created.load(), 0);
  // What the map holds is exactly what has a file.
  for (const auto& id : ids)
    EXPECT_EQ(h.has_job(tessel::from_utf8(id)), std::filesystem::exists(dir / "jobs" / (id + ".tst"))) << id;
}

}  // namespace

namespace {

// The client lists its disks with the shared inventory, as the client: no
// by-id/by-path address.
TEST(client_disk_inventory, disks_of_the_disk_table_without_an_address) {
  velmor_test::temp_dir root{"machine"}, images{"images"};
  platform::set_machine_root(root.path());
  auto image = images.path() / "d0.img";
  velmor_test::make_mbr_image(image, 8u << 20, "");
  velmor_test::add_image_disk(0, image);
  {
    client::client_service_handler handler(L"test", false);
    std::set<quill::disk_info> disks;
    handler.enumerate_disks(disks, true);
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks.begin()->detail.p.serial_number, "VLM1000");
    EXPECT_FALSE(disks.begin()->detail.p.__isset.address);
  }
  platform::set_machine_root({});
}

}  // namespace

namespace {

// What the Traffic Control library of the machine root does.
void traffic_control_settings(const std::string& text) {
  std::filesystem::create_directories(platform::machine_root() / "traffic_control");
  velmor_test::write_file(platform::machine_root() / "traffic_control" / "settings", text);
}

// The service's handler registers with Traffic Control and throttles
// through the interfaces it opened; without the library it refuses every
// throttling and says so in the host description.
TEST_F(handler_test, throttling_goes_through_the_interfaces_opened_at_start) {
  traffic_control_settings("interfaces=eth0,eth1\n");
  {
    client_service_handler h(L"", true);
    quill::machine m;
    h.get_host_info2(m, false, false);
    EXPECT_TRUE(m.detail.p.is_traffic_control_enabled);
    EXPECT_TRUE(h.add_network_throttling({"10.0.0.5"}, 0, 1048576));
    EXPECT_TRUE(h.add_network_throttling({"10.0.0.6"}, 443, 2097152));
    std::map<std::string, std::string> listed;
    h.list_network_throttling(listed);
    EXPECT_EQ(listed, (std::map<std::string, std::string>{{"10.0.0.5", "8192 Kbit/sec"},
                                                          {"10.0.0.6:443", "16384 Kbit/sec"}}));
    // One flow per rate on each interface.
    EXPECT_EQ(platform::tc::recorded().flows.size(), 4u);
    EXPECT_FALSE(h.add_network_throttling({"backup.example"}, 0, 1048576));
    EXPECT_FALSE(h.add_network_throttling({"::1"}, 0, 1048576));
    // A failed destination makes the removal false even after a good one.
    EXPECT_FALSE(h.remove_network_throttling({"backup.example", "10.0.0.5"}, 0));
    EXPECT_TRUE(h.remove_network_throttling({"10.0.0.5"}, 0));
    EXPECT_TRUE(h.erase_all_network_throttling());
    listed.clear();
    h.list_network_throttling(listed);
    EXPECT_TRUE(listed.empty());
    EXPECT_TRUE(h.add_network_throttling({"10.0.0.7"}, 0, 1048576));
  }
  // The handler's end deletes what it installed and deregisters.
  EXPECT_TRUE(platform::tc::recorded().flows.empty());
  EXPECT_EQ(platform::tc::recorded().clients, 0);

  traffic_control_settings("library=absent\n");
  client_service_handler h(L"", true);
  quill::machine m;
  h.get_host_info2(m, false, false);
  EXPECT_FALSE(m.detail.p.is_traffic_control_enabled);
  EXPECT_FALSE(h.add_network_throttling({"10.0.0.5"}, 0, 1048576));
  EXPECT_TRUE(h.remove_network_throttling({"10.0.0.5"}, 0));
  EXPECT_TRUE(h.erase_all_network_throttling());
  std::map<std::string, std::string> listed;
  h.list_network_throttling(listed);
  EXPECT_TRUE(listed.empty());
}

}  // namespace

namespace {

// Callers on many threads throttle, list and erase at once: each call sees
// the set whole, and afterwards the set and the library still agree.
TEST_F(handler_test, concurrent_throttling_calls_keep_the_set_consistent) {
  traffic_control_settings("interfaces=eth0,eth1\n");
  client_service_handler h(L"", true);
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      const std::string dest = "10.0.1." + std::to_string(t + 1);
      for (int round = 0; round < 50; ++round) {
        switch (round % 4) {
          case 0: EXPECT_TRUE(h.add_network_throttling({dest}, round % 8 ? 443 : 0, 1048576 * (t + 1))); break;
          case 1: {
            std::map<std::string, std::string> listed;
            h.list_network_throttling(listed);
            for (const auto& [key, rate] : listed) EXPECT_NE(rate.find(" Kbit/sec"), std::string::npos) << key;
            break;
          }
          case 2: EXPECT_TRUE(h.remove_network_throttling({dest}, 0)); break;
          case 3:
            if (t == 0) {
              EXPECT_TRUE(h.erase_all_network_throttling());
            }
            break;
        }
      }
    });
  for (auto& c : callers) c.join();
  // The set and the library agree: erasing leaves no filter or flow behind.
  EXPECT_TRUE(h.erase_all_network_throttling());
  std::map<std::string, std::string> listed;
  h.list_network_throttling(listed);
  EXPECT_TRUE(listed.empty());
  EXPECT_TRUE(platform::tc::recorded().flows.empty());
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(h.add_network_throttling({"10.0.1." + std::to_string(t + 1)}, 0, 1048576));
  h.list_network_throttling(listed);
  EXPECT_EQ(listed.size(), 4u);
  // Every destination is on both interfaces, all in the one flow of its rate.
  auto state = platform::tc::recorded();
  ASSERT_EQ(state.flows.size(), 2u);
  for (const auto& f : state.flows) EXPECT_EQ(f.filters.size(), 4u);
}

}  // namespace
