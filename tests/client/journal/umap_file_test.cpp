// Map files: the layout read back field by field by Python's struct module,
// resolutions, marking, the chain's continuity, coverage and rotation.
#include <gtest/gtest.h>

#include <fstream>

#include "../../disk_images.hpp"
#include "client/journal/journal_parser.hpp"
#include "client/journal/umap_file.hpp"
#include "platform/journal_driver/journal_driver.hpp"
#include "platform/process_env.hpp"
#include "test_support.hpp"

namespace cj = client::journal;
namespace jd = platform::journal_driver;

namespace {

std::vector<std::uint8_t> runtime(std::uint64_t id, std::uint32_t size) {
  std::vector<std::uint8_t> r(120, 0);
  jd::runtime_record rec{};
  rec.cluster_size = 4096;
  rec.state.journal_id = id;
  rec.state.journal_size = size;
  std::memcpy(r.data(), &rec, sizeof rec);
  return r;
}

cj::umap_image file(std::uint64_t id, std::uint64_t sf, std::uint64_t sk, std::uint64_t sl, std::uint64_t ef,
                    std::uint64_t ek, std::uint64_t el) {
  auto image = cj::new_umap(1ull << 30, runtime(id, 1 << 20), sf, sk, sl);
  auto h = cj::read_header(image);
  h.first_key = ef;
  h.latest_key = ek;
  h.loop = el;
  cj::write_header(image, h);
  return image;
}

cj::position pos(std::int64_t id, std::int64_t latest, std::int64_t loop) {
  cj::position p;
  p.__set_id(id);
  p.__set_latest_key(latest);
  p.__set_loop(loop);
  return p;
}

class umap_files : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_machine_root(root_.path()); }
  void TearDown() override { platform::set_machine_root({}); }
  velmor_test::temp_dir root_{"machine"}, volume_{"volume"};
  std::wstring root() { return volume_.path().wstring(); }
};

}  // namespace

TEST_F(umap_files, layout_read_by_python_struct) {
  auto image = cj::new_umap((1ull << 35) - 1, runtime(0x1234, 5 << 20), 7, 9, 3);
  auto h = cj::read_header(image);
  EXPECT_EQ(h.resolution, 16u);
  EXPECT_EQ(cj::umap_resolution(1ull << 35), 17u);
  cj::mark_umap_area(image.data() + cj::umap_bitmap_at, 65535, 2, 16);  // bits 0 and 1
  cj::mark_umap_area(image.data() + cj::umap_bitmap_at, 10ull << 16, 5ull << 32, 16);  // > 4 GiB: 327,680 bits
  h.first_key = 11;
  h.latest_key = 12;
  h.loop = 4;
  cj::write_header(image, h);
  auto path = cj::umap_path(root(), 0);
  ASSERT_TRUE(cj::write_umap_file(path, image));
  std::string out;
  ASSERT_EQ(velmor_test::sh("python3 -c \"import struct,sys\n"
                            "b=open(sys.argv[1],'rb').read()\n"
                            "f=struct.unpack_from('<QIIQQQQQQQQQ',b,0)\n"
                            "bits=b[88:88+65536]\n"
                            "n=sum(bin(x).count('1') for x in bits)\n"
                            "print(len(b),*f[:10],f[10]==f[11],bits[0],n,b[-4:].decode())\" " +
                                velmor_test::quoted(path),
                            &out),
            0)
      << out;
  EXPECT_EQ(out, "65628 4660 5242880 16 34359738367 7 9 3 11 12 4 True 3 327682 zkjr\n");
  EXPECT_EQ(cj::read_umap_file(path), image);

  // Areas: maximal runs of set bits.
  auto areas = cj::umap_to_changed_areas(image);
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_EQ(areas[0].start, 0);
  EXPECT_EQ(areas[0].length, 2 << 16);
  EXPECT_EQ(areas[1].start, 10ll << 16);
  EXPECT_EQ(areas[1].length, 5ll << 32);

  // A short file or a missing tag ends the chain.
  std::ofstream(cj::umap_path(root(), 1), std::ios::binary) << std::string(100, 'x');
  EXPECT_TRUE(cj::read_umap_file(cj::umap_path(root(), 1)).empty());
  EXPECT_EQ(cj::load_umap_files(root()).size(), 1u);
}

TEST_F(umap_files, chain_continuity_coverage_and_rotation) {
  // 2 <- 1 <- 0: each file begins where the older one ends.
  ASSERT_TRUE(cj::write_umap_file(cj::umap_path(root(), 2), file(5, 1, 10, 0, 1, 20, 0)));
  ASSERT_TRUE(cj::write_umap_file(cj::umap_path(root(), 1), file(5, 1, 20, 0, 1, 30, 0)));
  auto newest = file(5, 1, 30, 0, 40, 45, 1);
  cj::mark_umap_area(newest.data() + cj::umap_bitmap_at, 0, 1, cj::read_header(newest).resolution);
  ASSERT_TRUE(cj::write_umap_file(cj::umap_path(root(), 0), newest));
  EXPECT_EQ(cj::load_umap_files(root()).size(), 3u);

  cj::position end;
  auto areas = cj::get_umap_changed_areas(root(), pos(5, 15, 0), end);
  EXPECT_EQ(areas.size(), 1u);
  EXPECT_EQ(end.first_key, 40);
  EXPECT_EQ(end.latest_key, 45);
  EXPECT_EQ(end.loop, 1);
  cj::position untouched;
  EXPECT_TRUE(cj::get_umap_changed_areas(root(), pos(5, 5, 0), untouched).empty());  // older than the chain
  EXPECT_TRUE(cj::get_umap_changed_areas(root(), pos(6, 15, 0), untouched).empty());  // another journal
  EXPECT_EQ(untouched.id, 0);

  // A file that does not continue the chain is deleted by the load.
  ASSERT_TRUE(cj::write_umap_file(cj::umap_path(root(), 3), file(5, 1, 0, 0, 2, 10, 0)));
  EXPECT_EQ(cj::load_umap_files(root()).size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(cj::umap_path(root(), 3)));

  // Loop wraps and spans beyond the limit cover every key.
  auto h = cj::read_header(file(5, 10, 100, 0xFFFFFFFF, 20, 5, 2));
  EXPECT_TRUE(cj::umap_covers(h, 1, 12345, 1));
  EXPECT_FALSE(cj::umap_covers(h, 3, 12345, 1));

  // Rotation with 30 files kept.
  for (std::uint32_t i = 0; i <= 30; ++i) std::ofstream(cj::umap_path(root(), i)) << i;
  cj::archive_umap_files(cj::umap_path(root(), 0), 30);
  EXPECT_FALSE(std::filesystem::exists(cj::umap_path(root(), 0)));
  for (std::uint32_t i = 1; i <= 30; ++i) {
    std::ifstream in(cj::umap_path(root(), i));
    std::uint32_t v = 99;
    in >> v;
    EXPECT_EQ(v, i - 1);
  }
  EXPECT_FALSE(std::filesystem::exists(cj::umap_path(root(), 31)));
  cj::remove_umap_files(cj::umap_path(root(), 0));
  EXPECT_FALSE(std::filesystem::exists(cj::umap_folder(root())));
}
