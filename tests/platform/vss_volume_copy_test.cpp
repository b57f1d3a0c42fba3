// The shadow-copy stand-in's copy of a volume on a file system without
// shared blocks: the copy holds the range's bytes exactly, whatever its
// length against the pieces the copy reads ahead in, with the backing
// file's holes and the range's zeroed 64 KiB steps left as holes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/vss/volume_clone.hpp"
#include "test_support.hpp"

namespace {

namespace vss = platform::vss;
constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB;

struct shape {
  const char* name;
  std::uint64_t offset, length;
};

TEST(vss_copy, a_sparse_copy_holds_the_range_and_leaves_its_zeros_as_holes) {
  velmor_test::temp_dir dir("vss-copy");
  // The backing file: noise, a zeroed stretch inside the data, a hole, and
  // data again up to a length that is no multiple of any piece.
  const auto backing = dir / "disk.img";
  std::string bytes = velmor_test::noise(9 * MiB + 3 * KiB, 74);
  bytes.replace(2 * MiB, 640 * KiB, std::string(640 * KiB, '\0'));
  bytes += std::string(6 * MiB, '\0');  // becomes a hole below
  bytes += velmor_test::noise(5 * MiB + 512, 75);
  velmor_test::write_file(backing, bytes);
  {
    // Punch the hole: a file that has one, as a sparse image does.
    const int fd = ::open(backing.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int punched = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                    static_cast<off_t>(9 * MiB + 3 * KiB), static_cast<off_t>(6 * MiB));
    ::close(fd);
    if (punched != 0) GTEST_SKIP() << "the file system punches no holes";
  }
  for (const auto& s : std::vector<shape>{
           {"the whole file", 0, bytes.size()},
           {"from 1 MiB to the end", MiB, bytes.size() - MiB},
           {"less than one piece", MiB, 3 * MiB + 5},
           {"past the end of the file", MiB, bytes.size() + 2 * MiB},
           {"inside the hole", 10 * MiB, 2 * MiB},
       }) {
    SCOPED_TRACE(s.name);
    vss::volume_range range;
    range.backing = backing;
    range.offset = s.offset;
    range.length = s.length;
    const auto copy = dir / "copy.img";
    const auto method = vss::copy_volume_range(range, copy, vss::copy_flush::later);
    ASSERT_NE(method, vss::copy_method::none);
    std::string want = s.offset < bytes.size() ? bytes.substr(s.offset, s.length) : std::string();
    want.resize(s.length, '\0');
    const std::string got = velmor_test::read_file(copy);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the copy differs from the range";
    if (method == vss::copy_method::sparse) {
      struct stat st {};
      ASSERT_EQ(::stat(copy.c_str(), &st), 0);
      std::uint64_t zeros = 0;
      for (std::uint64_t at = 0; at + 64 * KiB <= want.size(); at += 64 * KiB)
        if (want.compare(at, 64 * KiB, std::string(64 * KiB, '\0')) == 0) zeros += 64 * KiB;
      EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, want.size() - zeros + 64 * KiB)
          << "zeroed steps were written";
    }
    std::filesystem::remove(copy);
  }
}

}  // namespace
