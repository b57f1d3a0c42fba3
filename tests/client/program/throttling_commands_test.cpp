// Throttling rates given in MiB per second become bytes per second only
// within what the call can carry.
#include "client/program/throttling_commands.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(throttling_rate, only_rates_from_one_byte_to_the_largest_positive_count_pass) {
  struct {
    float mib;
    std::int32_t bytes;
  } cases[] = {
      {1.0f, 1048576},
      {0.5f, 524288},
      {2047.0f, 2146435072},
      {2048.0f, 0},  // 2^31: one past the largest count
      {1e9f, 0},
      {0.0f, 0},
      {-1.0f, 0},
      {1e-7f, 0},  // less than a byte
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(client::throttling_rate(c.mib), c.bytes) << c.mib;
}

}  // namespace
