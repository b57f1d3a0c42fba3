// The performance-counter stand-in: counter paths made and split, and the
// answers for objects, counters and instances it does not have.
#include <gtest/gtest.h>

#include "platform/pdh/pdh.hpp"
#include "platform/process_env.hpp"
#include "test_support.hpp"

namespace {

namespace pdh = platform::pdh;

// Every case goes both ways: PdhMakeCounterPathW builds the path from its elements, and
// parse_counter_path takes the same path apart again, so a change to one side alone fails here.
TEST(pdh, counter_paths_made_and_split) {
  struct {
    const wchar_t *object, *instance, *counter, *path;
  } cases[] = {
      {L"Memory", nullptr, L"Available Bytes", L"\\Memory\\Available Bytes"},
      {L"Processor", L"0", L"% Processor Time", L"\\Processor(0)\\% Processor Time"},
      {L"PhysicalDisk", L"0 C: D:", L"Disk Read Bytes/sec", L"\\PhysicalDisk(0 C: D:)\\Disk Read Bytes/sec"},
      {L"Network Interface", L"Intel[R] Ethernet _2", L"Bytes Sent/sec",
       L"\\Network Interface(Intel[R] Ethernet _2)\\Bytes Sent/sec"},
  };
  for (const auto& c : cases) {
    pdh::PDH_COUNTER_PATH_ELEMENTS_W e;
    e.szObjectName = c.object;
    e.szInstanceName = c.instance;
    e.szCounterName = c.counter;
    wchar_t buffer[260];
    // The size goes in as the buffer's room in characters and can come back changed, so it is set
    // again for every case.
    platform::DWORD size = 260;
    ASSERT_EQ(pdh::PdhMakeCounterPathW(&e, buffer, &size), 0u);
    EXPECT_EQ(std::wstring(buffer), c.path);
    std::wstring o, i, n;
    ASSERT_TRUE(pdh::parse_counter_path(c.path, o, i, n));
    EXPECT_EQ(o, c.object);
    // A path without parentheses parses to an empty instance; the null of the Memory case has to
    // be turned into L"" before it can be compared.
    EXPECT_EQ(i, c.instance ? c.instance : L"");
    EXPECT_EQ(n, c.counter);
  }
  // Too small a buffer: the size needed.
  pdh::PDH_COUNTER_PATH_ELEMENTS_W e;
  e.szObjectName = L"Memory";
  e.szCounterName = L"Available Bytes";
  wchar_t small[4];
  platform::DWORD size = 4;
  EXPECT_EQ(pdh::PdhMakeCounterPathW(&e, small, &size), static_cast<pdh::PDH_STATUS>(pdh::PDH_MORE_DATA));
  // The needed size is 24: "\Memory\" is 8 characters, "Available Bytes" 15, and the terminator 1.
  EXPECT_EQ(size, 24u);  // with the terminator
  e.szCounterName = L"";
  // An empty counter name is reported as a bad argument, not as a short buffer.
  EXPECT_EQ(pdh::PdhMakeCounterPathW(&e, small, &size), static_cast<pdh::PDH_STATUS>(pdh::PDH_INVALID_ARGUMENT));
  std::wstring o, i, n;
  // In order: nothing at all, no leading backslash, a host prefix, an empty instance, an unclosed
  // parenthesis, an empty counter and an empty object.
  for (const wchar_t* bad : {L"", L"Memory\\Available Bytes", L"\\\\host\\Memory\\x", L"\\Memory()\\x",
                             L"\\Memory(a\\x", L"\\Memory\\", L"\\(a)\\x"})
    EXPECT_FALSE(pdh::parse_counter_path(bad, o, i, n)) << bad;
}

TEST(pdh, unknown_objects_counters_and_instances) {
  velmor_test::temp_dir root("machine");
  // The machine root is shared by the whole process, so the test points it at a fresh folder and
  // clears it again at its end.
  platform::set_machine_root(root.path());
  pdh::PDH_HQUERY q = nullptr;
  ASSERT_EQ(pdh::PdhOpenQueryW(&q), 0u);
  struct {
    const wchar_t* path;
    pdh::PDH_STATUS status;
  } cases[] = {
      {L"\\Memory\\Available Bytes", 0},
      {L"\\Memory\\Committed Bytes", pdh::PDH_CSTATUS_NO_COUNTER},
      {L"\\Cache\\Copy Reads/sec", pdh::PDH_CSTATUS_NO_OBJECT},
      {L"\\Processor(_Total)\\% Processor Time", 0},
      {L"\\Processor(99999)\\% Processor Time", pdh::PDH_CSTATUS_NO_INSTANCE},
      {L"\\PhysicalDisk(7 C:)\\Disk Read Bytes/sec", pdh::PDH_CSTATUS_NO_INSTANCE},
      {L"\\LogicalDisk(C)\\% Free Space", pdh::PDH_CSTATUS_NO_INSTANCE},
      {L"\\Network Interface(no such adapter)\\Bytes Sent/sec", pdh::PDH_CSTATUS_NO_INSTANCE},
      {L"not a path", pdh::PDH_CSTATUS_BAD_COUNTERNAME},
  };
  for (const auto& c : cases) {
    pdh::PDH_HCOUNTER h = nullptr;
    // The status comes from adding the counter, before any data is collected: object, counter and
    // instance each have their own code, and text that is no path has another.
    EXPECT_EQ(pdh::PdhAddEnglishCounterW(q, c.path, &h), c.status) << c.path;
  }
  double v = 0;
  pdh::PDH_HCOUNTER cpu = nullptr;
  ASSERT_EQ(pdh::PdhAddEnglishCounterW(q, L"\\Processor(_Total)\\% Processor Time", &cpu), 0u);
  // One collection is not enough for a share of time.
  ASSERT_EQ(pdh::PdhCollectQueryData(q), 0u);
  // The collection itself succeeds; only reading the value reports that the data is not there yet.
  EXPECT_EQ(pdh::PdhGetFormattedCounterValue(cpu, pdh::PDH_FMT_DOUBLE, &v), static_cast<pdh::PDH_STATUS>(pdh::PDH_INVALID_DATA));
  EXPECT_EQ(pdh::PdhRemoveCounter(cpu), 0u);
  EXPECT_EQ(pdh::PdhCloseQuery(q), 0u);
  // The variable q still holds the old handle value, so a closed query must be recognised as such
  // by both calls.
  EXPECT_EQ(pdh::PdhCloseQuery(q), static_cast<pdh::PDH_STATUS>(pdh::PDH_INVALID_HANDLE));
  EXPECT_EQ(pdh::PdhCollectQueryData(q), static_cast<pdh::PDH_STATUS>(pdh::PDH_INVALID_HANDLE));
  platform::set_machine_root({});
}

}  // namespace
