// The changed-areas call: what a pass is told to check per disk (the
// publishing filter, areas of 2 GiB and more, a volume's areas at their
// place on the disk), the two-step protocol on the
// fake clock, a failed computation reported as one, and the cache file of a
// snapshot set read back with Python.
#include "client/program/changed_areas.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <random>
#include <thread>
#include <sstream>

#include "client/program/client_service_handler.hpp"
#include "common/disk/disk_uri.hpp"
#include "disk_images.hpp"
#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "refusal.hpp"
#include "test_support.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/mutex.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace {

namespace quill = cloud::quill;
using client::client_service_handler;

client::replication_block_ptr block(std::int64_t start, std::int64_t length) {
  return std::make_shared<client::replication_block>(start, length, start);
}

TEST(changed_areas_publishing, the_filter_drops_byte_zero_and_short_areas_and_large_areas_come_in_pieces) {
  constexpr std::int64_t MiB = 1 << 20;
  client::block_map blocks;
  blocks["d1"] = {block(5 * MiB, MiB - 1), block(0, 8 * MiB), block(3 * MiB, MiB)};
  blocks["d2"] = {block(0, MiB)};
  blocks["d3"] = {block(8 * MiB, 5LL << 30)};
  const std::map<std::string, std::string> names{{"d1", "disk one"}, {"d2", "disk two"}, {"d3", "disk three"}};

  auto on = client::publish_changed_areas(blocks, names, 4, true);
  ASSERT_EQ(on.count("disk one"), 1u);
  ASSERT_EQ(on["disk one"].size(), 1u);
  EXPECT_EQ(on["disk one"][0].start, 3 * MiB);
  EXPECT_EQ(on["disk one"][0].length, MiB);
  EXPECT_EQ(on.count("disk two"), 0u);  // only byte 0

  auto off = client::publish_changed_areas(blocks, names, 4, false);
  ASSERT_EQ(off["disk one"].size(), 2u);
  EXPECT_EQ(off["disk one"][0].start, 3 * MiB);  // sorted by start
  EXPECT_EQ(off["disk one"][1].length, MiB - 1);

  // 5 GiB: consecutive positive pieces that add up to the whole.
  std::int64_t at = 8 * MiB, total = 0;
  for (const auto& c : on["disk three"]) {
    EXPECT_GT(c.length, 0);
    EXPECT_EQ(c.start, at);
    at += c.length;
    total += c.length;
  }
  EXPECT_EQ(total, 5LL << 30);
  EXPECT_GT(on["disk three"].size(), 2u);
}

// The areas of a volume start where the volume does: published, they name
// their place on the disk, the volume's first bytes among them.
TEST(changed_areas_publishing, the_areas_of_a_volume_are_published_at_their_place_on_the_disk) {
  constexpr std::int64_t MiB = 1 << 20, partition = 7 * MiB;
  client::block_map blocks;
  blocks["d1"] = {std::make_shared<client::replication_block>(3 * MiB, 2 * MiB, partition + 3 * MiB),
                  std::make_shared<client::replication_block>(0, MiB, partition),
                  std::make_shared<client::replication_block>(0, MiB, 0), block(2 * MiB, MiB)};
  auto lists = client::publish_changed_areas(blocks, {{"d1", "disk one"}}, 4, true);
  ASSERT_EQ(lists["disk one"].size(), 3u);
  EXPECT_EQ(lists["disk one"][0].start, 2 * MiB);
  EXPECT_EQ(lists["disk one"][1].start, partition);
  EXPECT_EQ(lists["disk one"][1].length, MiB);
  EXPECT_EQ(lists["disk one"][2].start, partition + 3 * MiB);
  EXPECT_EQ(lists["disk one"][2].length, 2 * MiB);
}

class changed_areas_call : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_machine_root(dir.path() / "machine");
    platform::set_program_folder(dir.path() / "program");
  }
  void TearDown() override {
    platform::set_program_folder({});
    platform::set_machine_root({});
  }
  static void set_value(const wchar_t* name, platform::DWORD value) {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[name] = value;
  }
  static quill::get_disks_changed_areas_parameters request(const std::string& replica, bool reenter, int type) {
    quill::get_disks_changed_areas_parameters p;
    p.__set_replica_id(replica);
    p.__set_is_reenter(reenter);
    p.type = static_cast<quill::job_type::type>(type);
    p.__set_checksum_block_size(4);
    return p;
  }
  template <typename F>
  static quill::invalid_operation refusal(F&& call) {
    return client_test::refusal(std::forward<F>(call));
  }

  velmor_test::temp_dir dir{"changed-areas"};
};

TEST_F(changed_areas_call, a_long_run_answers_code_7_then_its_result_once) {
  set_value(L"LongGetChangedAreasTest", 15);
  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  client_service_handler h(L"", false);
  std::map<std::string, std::vector<quill::data_checksum>> out;

  auto first = std::async(std::launch::async, [&] {
    return refusal([&] { h.get_disks_changed_areas(out, request("A", false, 3)); });
  });
  ASSERT_TRUE(clock.wait_for_blocked(2));  // the call waits, the worker sleeps
  clock.advance(std::chrono::seconds(539));
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  auto e = first.get();
  EXPECT_EQ(e.code, 7);
  EXPECT_EQ(e.why, "getting disks changed areas...");

  // While the worker runs: its replica hears code 7, another code 1.
  EXPECT_EQ(refusal([&] { h.get_disks_changed_areas(out, request("A", true, 3)); }).code, 7);
  auto other = refusal([&] { h.get_disks_changed_areas(out, request("B", true, 3)); });
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.why, "client is operated by another server.");

  clock.advance(std::chrono::minutes(15));
  quill::invalid_operation last;
  for (int i = 0; i < 500; ++i) {
    last = refusal([&] { h.get_disks_changed_areas(out, request("A", true, 3)); });
    if (last.code != 7) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(last.code, -1);  // collected (nothing matched: an empty map)
  EXPECT_TRUE(out.empty());
  out[""] = {};
  EXPECT_EQ(refusal([&] { h.get_disks_changed_areas(out, request("A", true, 3)); }).code, -1);
  EXPECT_TRUE(out.empty());
}

TEST_F(changed_areas_call, a_failed_computation_is_reported_and_the_substitute_record_computes) {
  client_service_handler h(L"", false);
  std::map<std::string, std::vector<quill::data_checksum>> out;
  auto gone = request("A", false, 1);
  quill::snapshot s;
  s.snapshot_set_id = "6b29fc40-ca47-1067-b31d-00dd010662da";
  s.snapshot_id = "7b29fc40-ca47-1067-b31d-00dd010662da";
  s.original_volume_name = "\\\\?\\Volume{8b29fc40-ca47-1067-b31d-00dd010662da}\\";
  gone.snapshots = {s};
  auto e = refusal([&] { h.get_disks_changed_areas(out, gone); });
  EXPECT_EQ(e.code, 1);
  EXPECT_NE(e.why.find("failed"), std::string::npos) << e.why;
  // The failure is collected once.
  EXPECT_EQ(refusal([&] { h.get_disks_changed_areas(out, request("A", true, 1)); }).code, -1);

  auto substitute = gone;
  substitute.snapshots[0].original_volume_name = "vss_disabled";
  substitute.snapshots[0].snapshot_device_object = "vss_disabled";
  EXPECT_EQ(refusal([&] { h.get_disks_changed_areas(out, substitute); }).code, -1);
  EXPECT_TRUE(out.empty());
  // Type 2 computes nothing and publishes nothing.
  EXPECT_EQ(refusal([&] { h.get_disks_changed_areas(out, request("A", false, 2)); }).code, -1);
  EXPECT_TRUE(out.empty());
}

// Another process holding "cbj" holds the analysis back; killed, it lets
// the analysis go on, which learns that the lock was abandoned.
TEST_F(changed_areas_call, another_process_holding_cbj_holds_the_analysis_back_until_it_dies) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    tessel::windows::mutex cbj(L"cbj");
    cbj.lock();
    char one = 1;
    if (::write(ready[1], &one, 1) != 1) ::_exit(2);
    for (;;) ::pause();
  }
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  // A handle of our own keeps the mutex alive across the kill, whether or not
  // the call has opened it by then: a mutex nobody holds open starts afresh.
  tessel::windows::mutex keep(L"cbj");

  const auto log_file = dir.path() / "cbj.log";
  const std::wstring old_log = tessel::trace_log_get_file();
  const int old_level = tessel::trace_log_get_level();
  tessel::trace_log_set_level(2);
  tessel::trace_log_set_file(log_file.wstring());
  {
    client_service_handler h(L"", false);
    auto p = request("A", false, 1);
    quill::snapshot s;
    s.snapshot_set_id = "6b29fc40-ca47-1067-b31d-00dd010662da";
    s.original_volume_name = s.snapshot_device_object = "vss_disabled";
    p.snapshots = {s};
    std::map<std::string, std::vector<quill::data_checksum>> out;
    auto call = std::async(std::launch::async, [&] { return refusal([&] { h.get_disks_changed_areas(out, p); }); });
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(call.get().code, -1);
  }
  tessel::trace_log_set_file(old_log);
  tessel::trace_log_set_level(old_level);
  std::ifstream in(log_file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Mutex (cbj) was not released properly"), std::string::npos) << text.str();
}

TEST_F(changed_areas_call, the_cache_is_written_whole_read_by_python_and_named_only_by_a_guid) {
  client::progress_map progress;
  quill::get_disks_changed_areas_parameters p;
  client::client_disks_op op(progress, p, nullptr, 4 << 20, "");
  client::block_map blocks;
  auto b = block(4096, 8192);
  b->offset = 12288;
  b->source_path = std::make_shared<std::string>("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1");
  blocks["disk"] = {block(0, 4096), b};
  const std::string set = "6B29FC40-CA47-1067-B31D-00DD010662DA";
  const auto cache = dir.path() / "program" / "cache";
  const auto file = cache / "6b29fc40-ca47-1067-b31d-00dd010662da";

  client::save_changed_areas_cache(set, blocks, op);  // not enabled
  EXPECT_FALSE(std::filesystem::exists(file));
  set_value(L"EnableCache", 1);
  client::save_changed_areas_cache(set, blocks, op);
  ASSERT_TRUE(std::filesystem::exists(file));
  std::string text;
  ASSERT_EQ(velmor_test::sh("python3 -c " + velmor_test::quoted(
                                "import zipfile,json,sys; z=zipfile.ZipFile(sys.argv[1]); assert z.namelist()==['.txt'];"
                                " d=json.loads(z.read('.txt')); r=d['results'][0];"
                                " print(d['snapshot'], d['system_disks']=='', r['disk'],"
                                " [(p['path'], [(x['o'], x['l'], x['t']) for x in p['blocks']]) for p in r['parts']])") +
                                " " + velmor_test::quoted(file),
                            &text),
            0)
      << text;
  EXPECT_EQ(text,
            set + " True disk [('', [('0', '4096', '0')]), "
                  "('\\\\\\\\?\\\\GLOBALROOT\\\\Device\\\\HarddiskVolumeShadowCopy1', [('4096', '8192', '12288')])]\n");

  // A traversal text names no file: nothing is removed or written.
  std::filesystem::create_directories(dir.path() / "program" / "jobs");
  velmor_test::write_file(dir.path() / "program" / "jobs" / "x.src", "keep");
  client::save_changed_areas_cache("../jobs/x.src", blocks, op);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "program" / "jobs" / "x.src"));
  EXPECT_EQ(std::filesystem::directory_iterator(cache) == std::filesystem::directory_iterator(), false);

  // "EnableCache" as text: the old file is removed and none written.
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"EnableCache"] = std::wstring(L"1");
  }
  client::save_changed_areas_cache(set, blocks, op);
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Callers of two replicas at once, first calls and collecting calls mixed:
// every answer is a result, code 7 or code 1, and once all have ended
// nothing is left to collect twice.
TEST_F(changed_areas_call, callers_of_two_replicas_at_once_get_only_protocol_answers) {
  client_service_handler h(L"", false);
  std::atomic<int> odd{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < 25; ++i) {
        const std::string replica = (random() % 2) ? "A" : "B";
        std::map<std::string, std::vector<quill::data_checksum>> out;
        auto e = refusal([&] { h.get_disks_changed_areas(out, request(replica, random() % 3 == 0, 3)); });
        if (e.code != -1 && e.code != 7 && !(e.code == 1 && e.why == "client is operated by another server."))
          ++odd;
        if (!out.empty()) ++odd;  // no disk matches: every result is empty
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(odd, 0);
  for (const char* replica : {"A", "B"}) {
    std::map<std::string, std::vector<quill::data_checksum>> out;
    EXPECT_EQ(refusal([&] { h.get_disks_changed_areas(out, request(replica, true, 3)); }).code, -1);
    EXPECT_EQ(refusal([&] { h.get_disks_changed_areas(out, request(replica, true, 3)); }).code, -1);
    EXPECT_TRUE(out.empty());
  }
}

// A writer of the cache killed with -9 at any instant leaves no file or a
// whole one, which Python reads as the archive of one of the texts written.
TEST_F(changed_areas_call, a_cache_writer_killed_at_any_instant_leaves_no_file_or_a_whole_one) {
  set_value(L"EnableCache", 1);
  client::progress_map progress;
  quill::get_disks_changed_areas_parameters p;
  client::client_disks_op op(progress, p, nullptr, 4 << 20, "");
  // Two results of a thousand blocks each, written in turn.
  client::block_map results[2];
  for (int r = 0; r < 2; ++r)
    for (std::int64_t i = 0; i < 1000; ++i) results[r]["disk"].push_back(block((i + 1) * 65536, 4096 * (r + 1)));
  const std::string set = "6b29fc40-ca47-1067-b31d-00dd010662da";
  const auto file = dir.path() / "program" / "cache" / set;
  std::mt19937 random(7);
  int whole = 0;
  for (int round = 0; round < 12; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        client::save_changed_areas_cache(set, results[i % 2], op);
        char one = 1;
        if (i == 0 && ::write(ready[1], &one, 1) != 1) ::_exit(2);
        ::usleep(20000);  // a pass between two workers on the same set
      }
    }
    ::close(ready[1]);
    char got = 0;
    ASSERT_EQ(::read(ready[0], &got, 1), 1);
    ::close(ready[0]);
    // Somewhere within the next few writes.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 150000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!std::filesystem::exists(file)) continue;  // killed between the removal and the write
    std::string text;
    ASSERT_EQ(velmor_test::sh("python3 -c " +
                                  velmor_test::quoted("import zipfile,json,sys; z=zipfile.ZipFile(sys.argv[1]);"
                                                      " assert z.namelist()==['.txt'];"
                                                      " b=json.loads(z.read('.txt'))['results'][0]['parts'][0]['blocks'];"
                                                      " print(len(b), set(x['l'] for x in b))") +
                                  " " + velmor_test::quoted(file),
                              &text),
              0)
        << "round " << round << ": " << text;
    EXPECT_TRUE(text == "1000 {'4096'}\n" || text == "1000 {'8192'}\n") << text;
    ++whole;
  }
  EXPECT_GT(whole, 0);
}

}  // namespace

namespace {

// The size filter of a pass's areas is the default; only the registry value
// DisableFilterChecksumBlockSize switches it off. The areas of a fresh NTFS
// volume include some far below a quarter of the checksum block.
TEST_F(changed_areas_call, the_size_filter_goes_only_when_the_machine_switches_it_off) {
  const auto image = dir.path() / "disk.img";
  velmor_test::make_mbr_image(image, 48 << 20, "label: dos\nlabel-id: 0x31\nstart=2048, size=61440, type=7\n");
  velmor_test::format_range(image, 2048 * 512, 61440 * 512, "mkntfs -F -Q -L DATA {}");
  velmor_test::add_image_disk(1, image);
  auto storage = tessel::windows::storage::storage::get_local();
  ASSERT_TRUE(storage);
  auto d = storage->get_disk(1);
  ASSERT_TRUE(d);
  client_service_handler h(L"", false);
  auto areas = [&](const std::string& replica) {
    auto p = request(replica, false, 3);
    p.disks = {{disk::disk_uri(*d).to_string(), "disk one"}};
    std::map<std::string, std::vector<quill::data_checksum>> out;
    EXPECT_EQ(refusal([&] { h.get_disks_changed_areas(out, p); }).code, -1);
    return out["disk one"];
  };
  auto shortest = [](const std::vector<quill::data_checksum>& list) {
    std::int64_t s = INT64_MAX;
    for (const auto& a : list) s = std::min<std::int64_t>(s, a.length);
    return s;
  };
  const auto filtered = areas("A");
  ASSERT_FALSE(filtered.empty());
  EXPECT_GE(shortest(filtered), 1 << 20) << "a quarter of the 4 MiB checksum block";
  set_value(L"DisableFilterChecksumBlockSize", 0);
  EXPECT_GE(shortest(areas("B")), 1 << 20) << "0 leaves the filter on";
  set_value(L"DisableFilterChecksumBlockSize", 1);
  const auto all = areas("C");
  EXPECT_GT(all.size(), filtered.size());
  EXPECT_LT(shortest(all), 1 << 20);
}

}  // namespace
