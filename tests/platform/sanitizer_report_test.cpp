// The process tests' guard: a spawned program whose output holds a
// sanitizer's report fails the test that waits for it, whatever its exit
// code. The children are tests of this program, run in processes of their
// own; in a sanitizer build one of them makes a real fault of that
// sanitizer's kind.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "program_process.hpp"
#include "test_support.hpp"

namespace {

velmor_test::temp_dir* folder = nullptr;

int run_child(const char* test) {
  return velmor_test::run_own_test(std::string("sanitizer_report_child.") + test,
                                   *folder / (std::string(test) + ".txt"), folder->path(), {});
}

int shared_counter = 0;

void count() { shared_counter = shared_counter + 1; }

}  // namespace

TEST(sanitizer_report_child, DISABLED_prints_a_report_heading_and_ends_well) {
  std::fprintf(stderr, "==1==WARNING: ThreadSanitizer: data race (pid=1)\n  Write of size 4\n");
}

TEST(sanitizer_report_child, DISABLED_makes_a_fault) {
#if defined(__SANITIZE_THREAD__)
  std::thread other(count);
  count();
  other.join();
#elif defined(__SANITIZE_ADDRESS__)
  std::vector<char> bytes(8);
  volatile std::size_t past_the_end = bytes.size();
  bytes.data()[past_the_end] = 1;
#endif
  count();
}

TEST(sanitizer_report_child, DISABLED_runs) { SUCCEED(); }

// The test framework's settings of the parent run (the shard it runs, a
// filter, repeats, its report file) do not reach a child that reruns one
// case: the child runs that case, once, whichever shard the parent runs,
// and writes no report of the parent's.
TEST(sanitizer_report, a_child_runs_its_case_once_whatever_the_parents_test_settings) {
  velmor_test::temp_dir dir("settings");
  folder = &dir;
  for (const char* shard : {"0", "1"}) {
    SCOPED_TRACE(shard);
    const std::vector<std::pair<const char*, std::string>> settings = {
        {"GTEST_TOTAL_SHARDS", "2"},        {"GTEST_SHARD_INDEX", shard},
        {"GTEST_FILTER", "-*"},             {"GTEST_REPEAT", "3"},
        {"GTEST_OUTPUT", "xml:" + (dir / "parent.xml").string()},
        {"GTEST_SHARD_STATUS_FILE", (dir / "status").string()}};
    for (const auto& [name, value] : settings) ::setenv(name, value.c_str(), 1);
    std::filesystem::remove(dir / "DISABLED_runs.txt");
    const int rc = run_child("DISABLED_runs");
    for (const auto& [name, value] : settings) ::unsetenv(name);
    EXPECT_EQ(rc, 0);
    // The framework's line for each run of the case.
    const std::string output = velmor_test::read_file(dir / "DISABLED_runs.txt");
    const std::string ran = "[       OK ] sanitizer_report_child.DISABLED_runs";
    std::size_t runs = 0;
    for (std::size_t at = output.find(ran); at != std::string::npos; at = output.find(ran, at + 1)) ++runs;
    EXPECT_EQ(runs, 1u) << output;
    EXPECT_FALSE(std::filesystem::exists(dir / "parent.xml"));
    EXPECT_FALSE(std::filesystem::exists(dir / "status"));
  }
  folder = nullptr;
}

TEST(sanitizer_report, a_report_in_a_childs_output_fails_the_waiting_test) {
  velmor_test::temp_dir dir("report");
  folder = &dir;
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(run_child("DISABLED_prints_a_report_heading_and_ends_well"), 0),
                          "with a sanitizer's report");
#if defined(__SANITIZE_THREAD__)
  EXPECT_NONFATAL_FAILURE(run_child("DISABLED_makes_a_fault"), "ThreadSanitizer: data race");
#elif defined(__SANITIZE_ADDRESS__)
  EXPECT_NONFATAL_FAILURE(run_child("DISABLED_makes_a_fault"), "AddressSanitizer: heap-buffer-overflow");
#else
  EXPECT_EQ(run_child("DISABLED_makes_a_fault"), 0) << "without a sanitizer the child ends well";
#endif
  folder = nullptr;
}
