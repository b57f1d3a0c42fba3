// The journal driver stand-in's requests with malformed input: counts that
// the input does not hold, short inputs, unknown codes, stale handles. No
// volume is needed for these; answers come before any is looked at.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/disks/device_io.hpp"
#include "platform/errors.hpp"
#include "platform/journal_driver/journal_driver.hpp"
#include "platform/process_env.hpp"
#include "test_support.hpp"

namespace jd = platform::journal_driver;
namespace pd = platform::disks;

// Every test gets an empty machine root of its own, unset again before root_ is destroyed.
class journal_driver_requests : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_machine_root(root_.path()); }
  void TearDown() override { platform::set_machine_root({}); }
  velmor_test::temp_dir root_{"machine"};
};

TEST_F(journal_driver_requests, malformed_requests_are_refused_and_nothing_is_read_past_the_input) {
  // The device name does not exist until install() runs. The second open spells it in lower case,
  // so the lookup ignores case.
  EXPECT_EQ(pd::CreateFileW(L"\\\\.\\ZKJR", 0, 3, pd::OPEN_EXISTING), pd::INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND);
  jd::install();
  auto h = pd::CreateFileW(L"\\\\.\\zkjr", 0, 3, pd::OPEN_EXISTING);
  ASSERT_NE(h, pd::INVALID_HANDLE_VALUE);

  // One request and the error it must give; out_size is the room offered for the answer.
  struct row {
    const char* what;
    platform::DWORD code;
    std::vector<std::uint8_t> in;
    platform::DWORD out_size;
    platform::DWORD error;
  };
  std::vector<std::uint8_t> huge_count(24, 0);
  // Little-endian 0x7FFFFFFF, a count of 2147483647 with just 20 bytes behind it. Trusting it
  // would read far past the input.
  huge_count[0] = 0xFF, huge_count[1] = 0xFF, huge_count[2] = 0xFF, huge_count[3] = 0x7F;
  // Some rows differ in how far they get: 8 bytes cannot hold a 16-byte GUID, while 20 can, so
  // that request reaches the volume lookup and fails there. The first row offers 1 MiB of output,
  // so lack of room cannot be its reason.
  std::vector<row> rows = {
      {"count beyond the list", jd::IOCTL_ZKJR_IS_ENABLE, huge_count, 1 << 20, platform::ERROR_INVALID_PARAMETER},
      {"list without a count", jd::IOCTL_ZKJR_ENABLE, {1, 0}, 48, platform::ERROR_INVALID_PARAMETER},
      {"runtime without a GUID", jd::IOCTL_ZKJR_RUNTIME, std::vector<std::uint8_t>(8), 120,
       platform::ERROR_INVALID_PARAMETER},
      {"runtime of an unknown volume", jd::IOCTL_ZKJR_RUNTIME, std::vector<std::uint8_t>(20), 120,
       platform::ERROR_FILE_NOT_FOUND},
      {"optimize without its flag", jd::IOCTL_ZKJR_OPTIMIZE_JOURNAL, {}, 4, platform::ERROR_INVALID_PARAMETER},
      {"unknown code", 0xB0003018, {}, 4, platform::ERROR_INVALID_FUNCTION},
      {"one volume, no room for its result", jd::IOCTL_ZKJR_IS_ENABLE, std::vector<std::uint8_t>(24, 0), 47,
       platform::ERROR_INSUFFICIENT_BUFFER},
  };
  // Sets the count of the last row to 1, so the one-volume row has to stay last in the list.
  rows.back().in[0] = 1;
  for (auto& r : rows) {
    // Exactly as large as the size passed on, so a driver writing more would leave the allocation.
    std::vector<std::uint8_t> out(r.out_size);
    // Preset to a value that no row expects, so the 47 checked below must come from the call.
    platform::DWORD returned = 99;
    // An empty input goes in as a null pointer with length 0.
    EXPECT_FALSE(pd::DeviceIoControl(h, r.code, r.in.empty() ? nullptr : r.in.data(),
                                     static_cast<platform::DWORD>(r.in.size()), out.data(), r.out_size, &returned))
        << r.what;
    EXPECT_EQ(platform::GetLastError(), r.error) << r.what;
    // The returned size is checked for this error alone; the other rows make no claim about it.
    if (r.error == platform::ERROR_INSUFFICIENT_BUFFER) {
      EXPECT_EQ(returned, r.out_size) << r.what;
    }
  }
  // An empty checkpoint fits in 4 bytes; reads and writes are no requests.
  std::uint8_t out[4];
  platform::DWORD returned = 0;
  EXPECT_TRUE(pd::DeviceIoControl(h, jd::IOCTL_ZKJR_CHECKPOINT, nullptr, 0, out, 4, &returned));
  EXPECT_EQ(returned, 4u);
  EXPECT_FALSE(pd::ReadFileAt(h, out, 4, &returned, 0));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_FUNCTION);

  // After a restart the old handle is stale.
  jd::restart();
  // The same request succeeded before the restart, so the handle is the sole reason for this
  // failure.
  EXPECT_FALSE(pd::DeviceIoControl(h, jd::IOCTL_ZKJR_CHECKPOINT, nullptr, 0, out, 4, &returned));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);
  pd::CloseHandle(h);
}
