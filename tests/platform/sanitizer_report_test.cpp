// The process tests' guard: a spawned program whose output holds a
// sanitizer's report fails the test that waits for it, whatever its exit
// code. The children are tests of this program, run in processes of their
// own; in a sanitizer build one of them makes a real fault of that
// sanitizer's kind.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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
