// The LZ4 block made of a buffer as it arrives: one block that decodes to the
// buffer, whatever the shape of the data and however the arrivals cut it;
// what it has made is final as soon as it is there; and its size tells the
// same as a block compressed whole whether compressing pays.
#include <gtest/gtest.h>

#include <lz4.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/image_format/lz4_block_builder.hpp"

namespace server {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

// Data of a shape: noise, zeros, text, or pieces of the three.
std::string shaped(const std::string& shape, std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  const std::string text = "name=value; path=C:\\Windows\\System32\\drivers 0123456789\r\n";
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t piece = i / 65536;
    const char kind = shape == "mixed" ? "ntzn"[piece % 4] : shape[0];
    if (kind == 'n') out[i] = static_cast<char>(rng());
    if (kind == 't') out[i] = text[(i * 7 + i / 977) % text.size()];
  }
  return out;
}

std::string decoded(std::string_view block, std::size_t size) {
  std::string out(size, '\x55');
  const int n = LZ4_decompress_safe(block.data(), out.data(), static_cast<int>(block.size()), static_cast<int>(size));
  if (n < 0 || static_cast<std::size_t>(n) != size) return "(does not decode)";
  return out;
}

std::size_t whole_block_size(const std::string& data) {
  std::vector<char> out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(data.size()))));
  return static_cast<std::size_t>(
      LZ4_compress_default(data.data(), out.data(), static_cast<int>(data.size()), static_cast<int>(out.size())));
}

struct arrival_case {
  const char* shape;
  std::size_t size;
  std::size_t arrival;  // bytes that arrive at a time (0: in doubling steps from 64 KiB)
};

class lz4_block_builder_cases : public ::testing::TestWithParam<arrival_case> {};

TEST_P(lz4_block_builder_cases, the_block_decodes_to_the_buffer_and_what_was_made_stays) {
  const arrival_case c = GetParam();
  const std::string data = shaped(c.shape, c.size, static_cast<unsigned>(c.size));
  lz4_block_builder builder(data.size());
  // What was made before, checked against the end: never changed.
  std::string seen;
  std::size_t have = 0;
  while (have < data.size()) {
    const std::size_t step = c.arrival ? c.arrival : std::max<std::size_t>(65536, have);
    have = std::min(data.size(), have + step);
    builder.add(data.data(), have);
    EXPECT_LE(builder.taken(), have);
    const std::string_view made = builder.made();
    ASSERT_GE(made.size(), seen.size());
    ASSERT_EQ(made.substr(0, seen.size()), seen) << "made bytes changed after " << have;
    seen.assign(made);
  }
  builder.compress_rest(data.data());
  EXPECT_EQ(builder.taken(), data.size());
  const std::size_t announced = builder.size();
  builder.finish(data.data());
  const std::string_view block = builder.made();
  ASSERT_EQ(block.substr(0, seen.size()), seen);
  EXPECT_EQ(block.size(), announced);
  ASSERT_EQ(decoded(block, data.size()), data);
  // As large as the whole buffer's block, but for a few bytes a step; on
  // each side of the data's size as that block is.
  const std::size_t whole = whole_block_size(data);
  EXPECT_LE(block.size(), whole + 64 * (data.size() / lz4_block_builder::step + 1));
  EXPECT_EQ(block.size() < data.size(), whole < data.size());
}

INSTANTIATE_TEST_SUITE_P(
    shapes_and_cuts, lz4_block_builder_cases,
    ::testing::Values(arrival_case{"noise", 16 * MiB, 0}, arrival_case{"zeros", 16 * MiB, 0},
                      arrival_case{"text", 16 * MiB, 0}, arrival_case{"mixed", 16 * MiB + 4096 + 17, 0},
                      // steps cut anywhere, and a last step of a few bytes
                      arrival_case{"mixed", 3 * MiB + 5, 333333}, arrival_case{"text", 2 * MiB + 1, 1 * MiB},
                      arrival_case{"zeros", 1 * MiB + 12, 4096}, arrival_case{"noise", 1 * MiB - 1, 0},
                      // one step only, and less than LZ4 matches in
                      arrival_case{"text", 1 * MiB, 0}, arrival_case{"zeros", 11, 0}),
    [](const ::testing::TestParamInfo<arrival_case>& info) {
      return std::string(info.param.shape) + "_" + std::to_string(info.param.size) + "_by_" +
             std::to_string(info.param.arrival);
    });

// A builder ended straight after the bytes came (the last step not taken
// yet) makes the whole block; ending it again changes nothing; and a
// buffer past what LZ4 takes is refused before anything is made.
TEST(lz4_block_builder, an_end_takes_what_is_left_once) {
  const std::string data = shaped("mixed", 2 * MiB + 999, 3);
  lz4_block_builder builder(data.size());
  builder.add(data.data(), data.size());
  EXPECT_EQ(builder.taken(), 2 * MiB);
  builder.finish(data.data());
  const std::string block(builder.made());
  EXPECT_EQ(decoded(block, data.size()), data);
  builder.finish(data.data());
  EXPECT_EQ(builder.made(), block);
  EXPECT_THROW(lz4_block_builder(static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE) + 1), std::length_error);
}

// The size told before the end is the block's when the buffer ends there:
// a writer can judge from it which form to keep while the bytes come.
TEST(lz4_block_builder, the_size_so_far_is_the_block_of_what_was_taken) {
  const std::string data = shaped("mixed", 5 * MiB, 9);
  for (std::size_t cut : {1 * MiB, 2 * MiB, 4 * MiB}) {
    SCOPED_TRACE(cut);
    lz4_block_builder so_far(5 * MiB);
    so_far.add(data.data(), cut);
    ASSERT_EQ(so_far.taken(), cut);
    lz4_block_builder ended(cut);
    ended.add(data.data(), cut);
    ended.finish(data.data());
    EXPECT_EQ(so_far.size(), ended.made().size());
  }
}

// The steps of a buffer made on threads of their own, in any order, and
// taken in order, make the block that one builder makes of the buffer as it
// arrives: each step depends only on the bytes, never on the steps made
// before it.
TEST(lz4_block_builder, steps_made_apart_in_any_order_make_the_same_block) {
  const std::size_t step = lz4_block_builder::step;
  for (const std::size_t size : {7 * step + 12345, 4 * step}) {
    SCOPED_TRACE(size);
    const std::string data = shaped("mixed", size, 21);
    lz4_block_builder in_turn(data.size());
    in_turn.add(data.data(), data.size());
    in_turn.finish(data.data());
    const std::size_t whole = data.size() / step;
    std::vector<lz4_block_builder::piece> pieces(whole);
    std::vector<std::thread> makers;
    for (std::size_t k = whole; k-- > 0;)  // the last first
      makers.emplace_back([&, k] { pieces[k].make(data.data(), k * step, step); });
    for (auto& t : makers) t.join();
    lz4_block_builder apart(data.size());
    for (std::size_t k = 0; k < whole; ++k) apart.take(data.data(), pieces[k], step);
    EXPECT_EQ(apart.taken(), whole * step);
    apart.finish(data.data());
    EXPECT_TRUE(apart.made() == in_turn.made());
    EXPECT_EQ(decoded(apart.made(), data.size()), data);
  }
}

}  // namespace
}  // namespace server
