// The server-wide calls: the console's lease on the fake clock and between
// processes, the service record, the repository check and clean-up, and the
// customized id of a disk image read back with dd and Python's uuid module.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "disk_images.hpp"
#include "../../tessel/common/log_capture.hpp"
#include "common/connections/t_curl_client.hpp"
#include "peers/test_console.hpp"
#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/trigger.hpp"
#include "server/program/server_service_handler.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/windows/registry.hpp"
#include "loopback_port.hpp"
#include "test_support.hpp"

namespace {

namespace quill = cloud::quill;
namespace fs = std::filesystem;
using server::server_service_handler;
using tessel::windows::registry;
using namespace std::chrono_literals;

std::wstring lease_text() {
  registry key(registry::create);
  if (!key.open(L"Software\\Orvane") || !key[L"PelgarLock"].exists()) return L"<none>";
  return key[L"PelgarLock"];
}

// A machine root and program folder of its own, DAVROOT on a repository.
struct server_calls : ::testing::Test {
  velmor_test::temp_dir root{"machine"}, program{"program"}, repository{"repository"}, images{"images"};
  // A blank sparse disk of 8 MiB as disk n of the disk table.
  std::filesystem::path add_blank_disk(platform::DWORD n) {
    auto image = images.path() / ("d" + std::to_string(n) + ".img");
    velmor_test::make_mbr_image(image, 8u << 20, "");
    velmor_test::add_image_disk(n, image);
    return image;
  }
  void SetUp() override {
    platform::set_machine_root(root.path());
    platform::set_program_folder(program.path());
    ::setenv("DAVROOT", repository.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("DAVROOT");
    platform::set_program_folder({});
    platform::set_machine_root({});
  }
};

TEST_F(server_calls, lease_lasts_at_least_thirty_seconds_and_expires_on_the_clock) {
  platform::fake_clock clock;
  platform::scoped_clock installed{clock};
  server_service_handler h(false);
  velmor_test::log_capture log;

  EXPECT_TRUE(h.create_mutex("console-a", 5));
  EXPECT_EQ(log.count(L"create mutex from console-a"), 1u);
  EXPECT_EQ(log.count(L"Lock mutex"), 1u);
  auto until = boost::posix_time::time_from_string(tessel::to_utf8(lease_text()));
  auto now = tessel::universal_time_now();
  EXPECT_EQ((until - now).total_seconds(), 30);
  // The simple text form: "2026-Dec-17 23:05:01".
  EXPECT_EQ(lease_text().size(), 20u);

  EXPECT_FALSE(h.create_mutex("console-b", 5));
  clock.advance(30s);
  EXPECT_FALSE(h.create_mutex("console-b", -7));  // at the expiry second the lease still holds
  clock.advance(1s);
  EXPECT_TRUE(h.create_mutex("console-b", -7));
  EXPECT_EQ(log.count(L"Lock mutex timeout"), 1u);

  // A longer timeout gives a longer lease.
  EXPECT_TRUE(h.release_mutex("console-b"));
  EXPECT_EQ(log.count(L"Unlock mutex"), 1u);
  EXPECT_EQ(lease_text(), L"<none>");
  EXPECT_TRUE(h.create_mutex("console-c", 300));
  clock.advance(200s);
  EXPECT_FALSE(h.create_mutex("console-d", 5));
  clock.advance(101s);
  EXPECT_TRUE(h.create_mutex("console-d", 5));

  // Release without a lease: true, and no "Unlock mutex" line.
  EXPECT_TRUE(h.release_mutex("x"));
  EXPECT_TRUE(h.release_mutex("x"));
  EXPECT_EQ(log.count(L"Unlock mutex"), 2u);
  EXPECT_EQ(log.count(L"release mutex from x"), 2u);
}

TEST_F(server_calls, a_lease_value_that_is_no_time_raises_and_stays) {
  server_service_handler h(false);
  {
    registry key(registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"PelgarLock"] = std::wstring(L"not a time");
  }
  EXPECT_ANY_THROW(h.create_mutex("a", 30));
  EXPECT_EQ(lease_text(), L"not a time");
  // The named mutex was given back: the next call is not blocked.
  EXPECT_TRUE(h.release_mutex("a"));
  EXPECT_TRUE(h.create_mutex("a", 30));
}

// The child side of the two-process test: asks for the lease once the
// parent lets it go, and exits 0 when it got it, 3 when not.
TEST(server_calls_child, ask_for_the_lease) {
  const char* shared = std::getenv("VELMOR_LEASE_ROOT");
  if (!shared) GTEST_SKIP() << "run by the two-process test";
  platform::set_machine_root(shared);
  server_service_handler h(false);
  fs::path go = fs::path(shared) / "go";
  for (int i = 0; i < 2000 && !fs::exists(go); ++i) std::this_thread::sleep_for(5ms);
  bool got = h.create_mutex("child", 600);
  std::fflush(nullptr);
  std::_Exit(got ? 0 : 3);
}

TEST_F(server_calls, two_processes_asking_at_once_never_both_hold_the_lease) {
  server_service_handler h(false);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    fs::remove(root.path() / "go");
    std::string cmd = "VELMOR_LEASE_ROOT='" + root.path().string() + "' /proc/" + std::to_string(::getpid()) +
                      "/exe --gtest_filter=server_calls_child.ask_for_the_lease >/dev/null 2>&1";
    std::vector<std::future<int>> children;
    for (int i = 0; i < 3; ++i)
      children.push_back(std::async(std::launch::async, [cmd] {
        int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }));
    std::this_thread::sleep_for(100ms);
    velmor_test::write_file(root.path() / "go", "");
    int holders = 0, refused = 0;
    for (auto& c : children) {
      int rc = c.get();
      holders += rc == 0;
      refused += rc == 3;
    }
    EXPECT_EQ(holders, 1);
    EXPECT_EQ(refused, 2);
    EXPECT_TRUE(h.release_mutex("parent"));
  }
}

TEST_F(server_calls, service_record_describes_the_server_and_counts_its_uptime) {
  platform::fake_clock clock;
  platform::scoped_clock installed{clock};
  server_service_handler h(false);
  clock.advance(5s);
  quill::service_info first, second;
  h.get_service_info(first);
  clock.advance(1s);
  h.get_service_info(second);
  EXPECT_EQ(first.id, "{E414F5D1-5BF0-4E8B-82AC-85C2EB08BEE5}");
  EXPECT_EQ(first.version, "10.1.131.0");
  EXPECT_EQ(first.path, program.path().string());
  EXPECT_EQ(first.data_path, repository.path().string());
  EXPECT_EQ(first.os_type, quill::os_type_t::WINDOWS_OS);
  EXPECT_TRUE(first.__isset.os_type && first.__isset.uptime && first.__isset.timestamp);
  EXPECT_EQ(first.uptime, 5);
  EXPECT_EQ(second.uptime, 6);
  EXPECT_EQ(second.timestamp, first.timestamp + 1);
  EXPECT_EQ(first.timestamp,
            std::chrono::duration_cast<std::chrono::seconds>(clock.utc_now().time_since_epoch()).count() - 1);
  ::unsetenv("DAVROOT");
  h.get_service_info(second);
  EXPECT_EQ(second.data_path, "");
}

TEST_F(server_calls, test_connection_checks_the_image_folder) {
  server_service_handler h(false);
  quill::connection c;
  c.type = quill::folder_type::LOCAL_FOLDER;
  struct row {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool expected;
  } rows[] = {
      {"present", [](const fs::path& p) { fs::create_directories(p); }, true},
      {"missing", [](const fs::path&) {}, false},
      {"a file in its place", [](const fs::path& p) { velmor_test::write_file(p, "x"); }, false},
  };
  int n = 0;
  for (auto& r : rows) {
    auto p = repository.path() / ("folder" + std::to_string(n++));
    r.make(p);
    c.detail.local.path = p.string();
    EXPECT_EQ(h.test_connection(c), r.expected) << r.what;
  }
}

TEST_F(server_calls, image_removal_takes_the_named_image_and_base_only) {
  server_service_handler h(false);
  fs::path db = program.path() / "db";
  fs::create_directories(db);
  auto make = [](const fs::path& folder, std::initializer_list<const char*> names) {
    for (auto n : names) velmor_test::write_file(folder / n, "x");
  };
  make(repository.path(), {"1_snapA", "1_snapA-00000001", "1_snapA.journal", "1_snapB", "10", "10_snapA",
                           "10_snapA-00000001", "10_snapA.journal"});
  make(db, {"1", "1_snapA", "1_snapB", "1.journal", "1-00000001", "10", "10_snapA", "10.journal"});
  velmor_test::write_file(program.path() / "x", "keep");
  velmor_test::write_file(repository.path().parent_path() / "x", "keep");

  EXPECT_FALSE(h.remove_image_files({}));
  auto image = [](std::string name, std::string base) {
    quill::image_file_info i;
    i.name = std::move(name);
    i.base = std::move(base);
    return i;
  };
  // Names outside the image store's scheme remove nothing.
  for (auto bad : {image("../x", "1"), image("1_snapA", "../x"), image("a/b", ""), image("", "1"),
                   image("..", ""), image("1_snapA", "sub\\1")}) {
    EXPECT_FALSE(h.remove_image_files({bad, image("1_snapB", "1")})) << bad.name << " " << bad.base;
    EXPECT_TRUE(fs::exists(repository.path() / "1_snapB"));
    EXPECT_TRUE(fs::exists(db / "1"));
  }
  EXPECT_TRUE(fs::exists(program.path() / "x"));
  EXPECT_TRUE(fs::exists(repository.path().parent_path() / "x"));

  EXPECT_TRUE(h.remove_image_files({image("1_snapA", "1")}));
  for (auto gone : {"1_snapA", "1_snapA-00000001", "1_snapA.journal"})
    EXPECT_FALSE(fs::exists(repository.path() / gone)) << gone;
  for (auto gone : {"1", "1_snapA", "1_snapB", "1.journal", "1-00000001"}) EXPECT_FALSE(fs::exists(db / gone)) << gone;
  for (auto kept : {"1_snapB", "10", "10_snapA", "10_snapA-00000001", "10_snapA.journal"})
    EXPECT_TRUE(fs::exists(repository.path() / kept)) << kept;
  for (auto kept : {"10", "10_snapA", "10.journal"}) EXPECT_TRUE(fs::exists(db / kept)) << kept;
}

TEST_F(server_calls, management_check_opens_a_connection_to_the_console) {
  velmor_test::temp_dir pki{"pki"};
  auto certs = velmor_test::peers::make_test_certificates(pki.path());
  apache::thrift::transport::TCurlClient::set_ca_file(certs.ca.string());
  server_service_handler h(false);
  {
    velmor_test::peers::test_console console(certs);
    EXPECT_TRUE(h.verify_management("127.0.0.1", console.port()));
  }
  velmor_test::log_capture log(1);
  int closed = velmor_test::unused_loopback_port();
  EXPECT_FALSE(h.verify_management("127.0.0.1", closed));
  EXPECT_EQ(log.count(L"Cannot connect to management 127.0.0.1:" + std::to_wstring(closed)), 1u);
  apache::thrift::transport::TCurlClient::set_ca_file("");
}

constexpr std::uint64_t MiB = 1 << 20;

// The output of a shell script without its line end.
std::string output_of(const std::string& script) {
  std::string out;
  velmor_test::sh(script, &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string sector_guid_hex(const fs::path& image, std::uint64_t size) {
  return output_of("dd if=" + velmor_test::quoted(image) + " bs=512 skip=" + std::to_string(size / 512 - 40) +
                   " count=1 status=none | xxd -p -s 496 -l 16");
}

std::string python_bytes_le(const std::string& id) {
  return output_of("python3 -c 'import uuid,sys; print(uuid.UUID(sys.argv[1]).bytes_le.hex())' " + id);
}

TEST_F(server_calls, customized_id_is_written_where_the_disk_keeps_it_and_finds_the_disk_again) {
  std::vector<fs::path> disks;
  for (platform::DWORD n : {0u, 1u}) {
    disks.push_back(images.path() / ("d" + std::to_string(n) + ".img"));
    velmor_test::make_mbr_image(disks.back(), (8 + n) * MiB, "label: dos\nstart=2048, size=4096, type=7\n");
    velmor_test::add_image_disk(n, disks.back());
  }
  // Bytes around the id are kept.
  ASSERT_EQ(velmor_test::sh("printf 'KEEP' | dd of=" + velmor_test::quoted(disks[1]) + " bs=1 seek=" +
                            std::to_string((9 * MiB / 512 - 40) * 512 + 10) + " conv=notrunc status=none"),
            0);
  server_service_handler h(false);
  const std::string first = "6b29fc40-ca47-1067-b31d-00dd010662da";
  const std::string second = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

  ASSERT_TRUE(h.set_customized_id("2:0:1:0", first));
  EXPECT_EQ(sector_guid_hex(disks[1], 9 * MiB), python_bytes_le(first));
  EXPECT_EQ(sector_guid_hex(disks[0], 8 * MiB), std::string(32, '0'));
  std::string kept;
  velmor_test::sh("dd if=" + velmor_test::quoted(disks[1]) + " bs=1 skip=" +
                      std::to_string((9 * MiB / 512 - 40) * 512 + 10) + " count=4 status=none",
                  &kept);
  EXPECT_EQ(kept, "KEEP");

  // Found again by that GUID (any letter case), and given a new one.
  std::string upper = first;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(h.set_customized_id(upper, second));
  EXPECT_EQ(sector_guid_hex(disks[1], 9 * MiB), python_bytes_le(second));

  // A 38-character id (braces) is refused before anything is written.
  EXPECT_FALSE(h.set_customized_id("2:0:0:0", "{" + first + "}"));
  EXPECT_EQ(sector_guid_hex(disks[0], 8 * MiB), std::string(32, '0'));
  // No such address; no disk with that id.
  EXPECT_FALSE(h.set_customized_id("2:0:7:0", first));
  EXPECT_FALSE(h.set_customized_id(first, second));
  // Neither four numbers nor GUID text: the GUID error, once a sector was read.
  EXPECT_THROW(h.set_customized_id("2:0:1", first), tessel::guid_::exception);
}

TEST_F(server_calls, customized_id_gives_up_after_ten_attempts_on_the_clock) {
  auto image = add_blank_disk(0);
  server_service_handler h(false);
  std::set<quill::disk_info> listed;
  h.enumerate_disks(listed, false);  // the handler now knows the disk
  ASSERT_EQ(listed.size(), 1u);
  fs::remove(image);

  platform::fake_clock clock;
  platform::scoped_clock installed{clock};
  velmor_test::log_capture log(1);
  auto call = std::async(std::launch::async, [&] { return h.set_customized_id("2:0:0:0", std::string(36, 'a')); });
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(clock.wait_for_waits_started(static_cast<std::uint64_t>(i + 1)));
    ASSERT_TRUE(clock.wait_for_blocked(1));
    clock.advance(5s);
  }
  EXPECT_FALSE(call.get());
  EXPECT_EQ(clock.waits_started(), 10u);
  EXPECT_EQ(log.count(L"Failded to set disk id : " + std::wstring(36, L'a') + L" (2:0:0:0)"), 1u);
}

TEST_F(server_calls, a_disk_is_ready_once_a_rescan_has_shown_it) {
  add_blank_disk(0);
  server_service_handler h(false);
  EXPECT_TRUE(h.is_disk_ready(R"({"serial_number":"VLM1000"})"));

  add_blank_disk(1);
  EXPECT_FALSE(h.is_disk_ready(R"({"serial_number":"VLM1001"})"));
  EXPECT_TRUE(h.is_disk_ready(R"({"serial_number":"VLM1001"})"));
  EXPECT_FALSE(h.is_disk_ready(R"({"serial_number":"VLM1009"})"));
  EXPECT_FALSE(h.is_disk_ready("not json"));
}

}  // namespace

namespace {

TEST_F(server_calls, readiness_asked_on_many_threads_rescans_one_at_a_time) {
  add_blank_disk(0);
  server_service_handler h(false);
  EXPECT_TRUE(h.is_disk_ready(R"({"serial_number":"VLM1000"})"));

  add_blank_disk(1);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        if (h.is_disk_ready(R"({"serial_number":"VLM1001"})")) ++ready;
    });
  for (auto& t : threads) t.join();
  EXPECT_GT(ready.load(), 0);
  EXPECT_TRUE(h.is_disk_ready(R"({"serial_number":"VLM1001"})"));
}

}  // namespace
