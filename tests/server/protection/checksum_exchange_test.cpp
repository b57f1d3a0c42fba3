// The checksum exchange with two target repositories (local folders): the
// request reaches both, the results merge into the job's checksums file,
// and a block only one target confirmed loses its checksum.
#include <gtest/gtest.h>

#include <fstream>

#include "checksum_fixture.hpp"
#include "fake_time.hpp"
#include "idl/t_serialize_transport.hpp"
#include "job_test_support.hpp"
#include "server/jobs/job_records.hpp"
#include "server/protection/physical_reading_job.hpp"
#include "tessel/windows/registry.hpp"

namespace {

using namespace jobs_test;
using namespace checksum_test;
namespace fs = std::filesystem;

TEST(checksum_merge, a_block_keeps_its_checksum_only_when_every_target_confirms_it) {
  auto first = sums({{"a", {block(0, 16, "x"), block(16, 16, "y"), block(32, 16, "z")}}, {"b", {block(0, 16, "q")}}});
  auto second = sums({{"a", {block(0, 16, "x"), block(16, 16, "DIFF"), block(48, 16, "extra")}}});
  auto merged = server::reading_job::merge_checksums({first, second});
  ASSERT_EQ(merged.checksums.at("a").size(), 3u);
  EXPECT_EQ(merged.checksums.at("a")[0].checksum, "x");
  EXPECT_EQ(merged.checksums.at("a")[1].checksum, "") << "differs";
  EXPECT_EQ(merged.checksums.at("a")[2].checksum, "") << "the second target lacks the block";
  EXPECT_EQ(merged.checksums.at("b")[0].checksum, "") << "the second target lacks the disk";
  EXPECT_EQ(merged.checksums.count("c"), 0u);
  EXPECT_EQ(server::reading_job::merge_checksums({first}).checksums, first.checksums);
}

class checksum_exchange : public ::testing::Test {
 protected:
  std::shared_ptr<probe> make_job(int targets) {
    auto d = detail_of(quill::job_type::physical_reading_job);
    auto j = std::make_shared<probe>(&owner, job_id, d);
    quill::reading_job_create_detail k;
    k.connections.conn.type = quill::folder_type::LOCAL_FOLDER;
    k.connections.conn.detail.local.path = (dir.path() / "own").string();
    for (int i = 0; i < targets; ++i) {
      quill::cascading b;
      b.machine_id = "target-" + std::to_string(i);
      b.conn.type = quill::folder_type::LOCAL_FOLDER;
      b.conn.detail.local.path = (dir.path() / b.machine_id).string();
      fs::create_directories(b.conn.detail.local.path);
      k.connections.branches["branch-" + std::to_string(i)] = b;
    }
    fs::create_directories(k.connections.conn.detail.local.path);
    owner.console->reading_detail = k;
    j->set_kind_detail(k);
    j->attach(owner.get_management_link("k", "", d));
    j->snapshot_id = set_id;
    return j;
  }

  velmor_test::fake_time clock{"2024-04-10 09:00:00"};
  clock_pump pump{clock.clock};
  program_folder folder;
  fake_owner owner;
  velmor_test::temp_dir dir{"targets"};
  std::wstring request = std::wstring(L"3f2504e0-4f89-11d3-9a0c-0305e82c3301") + L"6a1d2f7e-0b3c-4d5e-8f90-123456789abc.chk";
  std::wstring result = request + L".result";
};

TEST_F(checksum_exchange, two_targets_answer_and_the_results_merge) {
  auto j = make_job(2);
  auto mine = sums({{"a", {block(0, 16, "x"), block(16, 16, "y")}}});
  ASSERT_TRUE(j->request_checksums(mine, request));
  EXPECT_TRUE(j->is_waiting_checksum_result());
  for (auto t : {"target-0", "target-1"}) {
    auto got = server::read_disks_checksums((dir.path() / t / fs::path(request)).wstring());
    EXPECT_EQ(got.checksums, mine.checksums) << t;
  }
  // The targets answer: the second one saw a different second block.
  {
    std::ofstream(dir.path() / "target-0" / fs::path(result), std::ios::binary)
        << server::disks_checksums_to_string(mine);
    std::ofstream(dir.path() / "target-1" / fs::path(result), std::ios::binary)
        << server::disks_checksums_to_string(sums({{"a", {block(0, 16, "x"), block(16, 16, "other")}}}));
  }
  ASSERT_TRUE(j->read_checksum_result(request, result));
  EXPECT_FALSE(j->is_waiting_checksum_result());
  fs::path file(j->get_checksums_file());
  EXPECT_EQ(file.filename().string(), std::string(job_id) + "_" + set_id + ".chk");
  auto merged = server::read_disks_checksums(file.wstring());
  EXPECT_EQ(merged.checksums.at("a")[0].checksum, "x");
  EXPECT_EQ(merged.checksums.at("a")[1].checksum, "");
  for (auto t : {"target-0", "target-1"}) {
    EXPECT_FALSE(fs::exists(dir.path() / t / fs::path(request))) << t;
    EXPECT_FALSE(fs::exists(dir.path() / t / fs::path(result))) << t;
  }
}

// The request travels packed unless CompressChecksum is the DWORD 0: then
// as the plain Thrift JSON text.
TEST_F(checksum_exchange, the_request_is_packed_unless_compression_is_turned_off) {
  velmor_test::temp_dir machine("machine");
  platform::set_machine_root(machine.path());
  struct row {
    const char* what;
    std::function<void(tessel::windows::reg_value&)> set;
    bool packed;
  } rows[] = {
      {"absent", [](auto& v) { v.remove(); }, true},
      {"1", [](auto& v) { v = platform::DWORD{1}; }, true},
      {"0", [](auto& v) { v = platform::DWORD{0}; }, false},
      {"7", [](auto& v) { v = platform::DWORD{7}; }, true},
      {"text 0", [](auto& v) { v = std::wstring(L"0"); }, true},
  };
  const auto mine = sums({{"a", {block(0, 16, "x"), block(16, 16, "y")}}});
  for (const auto& r : rows) {
    {
      tessel::windows::registry key(tessel::windows::registry::create);
      ASSERT_TRUE(key.open(L"Software\\Orvane"));
      r.set(key[L"CompressChecksum"]);
    }
    auto j = make_job(1);
    const fs::path sent = dir.path() / "target-0" / fs::path(request);
    fs::remove(sent);
    ASSERT_TRUE(j->request_checksums(mine, request)) << r.what;
    const std::string text = velmor_test::read_file(sent);
    if (r.packed) {
      EXPECT_EQ(text.substr(0, 4), std::string("PK\x03\x04", 4)) << r.what;
    } else {
      EXPECT_EQ(text, serialize_to_string(mine)) << r.what;
    }
    EXPECT_EQ(server::read_disks_checksums(sent.wstring()).checksums, mine.checksums) << r.what;
  }
  platform::set_machine_root({});
}

TEST_F(checksum_exchange, a_stopping_job_places_no_request_and_waits_for_none) {
  auto j = make_job(1);
  j->interrupted = true;
  EXPECT_FALSE(j->request_checksums(sums({{"a", {block(0, 16, "x")}}}), request));
  EXPECT_FALSE(j->is_waiting_checksum_result());
  EXPECT_FALSE(fs::exists(dir.path() / "target-0" / fs::path(request)));
}

TEST_F(checksum_exchange, a_canceled_wait_discards_the_snapshot_and_cleans_up) {
  auto j = make_job(1);
  ASSERT_TRUE(j->request_checksums(sums({{"a", {block(0, 16, "x")}}}), request));
  j->canceled = true;
  EXPECT_FALSE(j->read_checksum_result(request, result));
  EXPECT_EQ(owner.console->count("discard_snapshots"), 1u);
  EXPECT_FALSE(j->is_waiting_checksum_result());
  EXPECT_FALSE(fs::exists(dir.path() / "target-0" / fs::path(request)));
}

}  // namespace

namespace {

// A target whose repository cannot take the request yet holds the exchange
// in its cycles until it can; a request already at a target is left as it is.
TEST_F(checksum_exchange, the_request_cycles_until_every_target_holds_it_and_a_placed_one_stays) {
  auto j = make_job(2);
  const fs::path late = dir.path() / "target-0";
  fs::remove_all(late);
  std::ofstream(dir.path() / "target-1" / fs::path(request), std::ios::binary) << "placed before";

  std::atomic<bool> done{false};
  bool placed = false;
  std::thread t([&] {
    placed = j->request_checksums(sums({{"a", {block(0, 16, "x")}}}), request);
    done = true;
  });
  // Several cycles pass with the first target missing.
  const auto begun = tessel::universal_time_now();
  while (!done && (tessel::universal_time_now() - begun).total_seconds() < 60)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(done) << "the exchange ended while a target lacked the request";
  EXPECT_FALSE(j->is_waiting_checksum_result());
  fs::create_directories(late);
  t.join();
  EXPECT_TRUE(placed);
  EXPECT_TRUE(j->is_waiting_checksum_result());
  EXPECT_TRUE(fs::exists(late / fs::path(request)));
  std::ifstream kept(dir.path() / "target-1" / fs::path(request), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "placed before") << "a placed request is not written again";
}

}  // namespace
