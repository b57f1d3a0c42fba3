// Mutation runs over the table, NTFS, ext, XFS and LVM readers: damaged
// bytes must end in an error or a used range, never in a crash or a read
// outside a buffer (run under the address sanitizer by the sanitizer build).
// Bounded: a fixed number of mutations from a fixed seed.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "common/disk/disk_infos.hpp"
#include "common/disk/disks_op.hpp"
#include "common/disk/lvm.hpp"
#include "disk_images.hpp"
#include "test_support.hpp"

namespace {

using disk_test::run;

// A disk held in memory: a shared seed with a few bytes changed.
class memory_rw : public disk::universal_rw {
 public:
  memory_rw(std::shared_ptr<const std::string> seed, std::map<std::size_t, char> changes)
      : seed_(std::move(seed)), changes_(std::move(changes)) {}
  std::wstring path() const override { return L"memory"; }
  using universal_rw::read;
  using universal_rw::write;
  bool read(std::uint64_t offset, std::uint32_t length, void* buffer, std::uint32_t& got) override {
    got = 0;
    if (offset >= seed_->size()) return true;
    got = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, seed_->size() - offset));
    std::memcpy(buffer, seed_->data() + offset, got);
    for (auto it = changes_.lower_bound(offset); it != changes_.end() && it->first < offset + got; ++it)
      static_cast<char*>(buffer)[it->first - offset] = it->second;
    return true;
  }
  bool write(std::uint64_t, const void*, std::uint32_t, std::uint32_t& n) override {
    n = 0;
    return false;
  }
  bool read_sectors(std::uint64_t first, std::uint32_t count, void* buffer, std::uint32_t& n) override {
    std::uint32_t got = 0;
    bool ok = read(first * 512, count * 512, buffer, got);
    n = got / 512;
    return ok;
  }
  bool write_sectors(std::uint64_t, const void*, std::uint32_t, std::uint32_t& n) override {
    n = 0;
    return false;
  }
  disk::universal_rw_ptr clone() override { return std::make_shared<memory_rw>(seed_, changes_); }
  std::size_t size() const { return seed_->size(); }

 private:
  std::shared_ptr<const std::string> seed_;
  std::map<std::size_t, char> changes_;
};

// Flips, overwrites with extreme values or zeroes a few bytes inside the
// given windows of the image.
std::map<std::size_t, char> mutate(const std::string& seed,
                                   const std::vector<std::pair<std::size_t, std::size_t>>& windows, std::mt19937& rng) {
  std::map<std::size_t, char> out;
  const int changes = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < changes; ++i) {
    const auto& [start, length] = windows[rng() % windows.size()];
    const std::size_t at = start + rng() % length;
    if (at + 4 >= seed.size()) continue;
    switch (rng() % 4) {
      case 0: out[at] = static_cast<char>(seed[at] ^ (1 << (rng() % 8))); break;
      case 1: out[at] = static_cast<char>(0xFF); break;
      case 2: out[at] = 0; break;
      default:
        for (int k = 0; k < 4; ++k) out[at + k] = static_cast<char>(rng() & 0xFF);
    }
  }
  return out;
}

void walk_all(const std::shared_ptr<const std::string>& seed, std::map<std::size_t, char> changes) {
  auto rw = std::make_shared<memory_rw>(seed, std::move(changes));
  disk::disks_op op(true, 0x2000000, 0x10000);
  auto result = op.final_changed_area(disk::disk_map{{L"memory", {rw, rw->size()}}});
  for (const auto& [path, list] : result)
    for (const auto& e : list) ASSERT_LE(e.end(), rw->size());
  std::map<std::string, std::uint64_t> sizes;
  disk::get_disk_infos({{"m", rw}}, sizes, {});
  disk::is_boot_disk(rw);
}

TEST(parser_fuzz, damaged_tables_and_file_systems) {
  if (!disk_test::have("mkntfs") || !disk_test::have("sfdisk") || !disk_test::have("mkfs.xfs"))
    GTEST_SKIP() << "tools missing";
  velmor_test::temp_dir dir("fuzz");
  auto image = dir / "disk.img";
  const std::uint64_t mib = 1 << 20;
  // MBR: NTFS, ext4 with 1 KiB blocks, XFS in a logical partition.
  disk_test::make_sparse(image, 360 * mib);
  run("printf 'label: dos\\nstart=2048, size=8192, type=7\\nsize=16384, type=83\\ntype=5\\nsize=614400, type=83\\n' | "
      "sfdisk -q '" + image.string() + "'");
  auto vol = dir / "ntfs.img";
  disk_test::make_sparse(vol, 4 * mib);
  run("mkntfs -q -F -Q -c 1024 '" + vol.string() + "'");
  run("dd if='" + vol.string() + "' of='" + image.string() + "' bs=1M seek=1 conv=notrunc,sparse status=none");
  run("mke2fs -q -F -t ext4 -b 1024 -E offset=" + std::to_string(5 * mib) + " '" + image.string() + "' 8M");
  auto xfs = dir / "xfs.img";
  disk_test::make_sparse(xfs, 300 * mib);
  run("mkfs.xfs -q -f '" + xfs.string() + "'");
  const std::uint64_t logical = (2048 + 8192 + 16384 + 2048) * 512ull;
  run("dd if='" + xfs.string() + "' of='" + image.string() + "' bs=512 seek=" + std::to_string(logical / 512) +
      " conv=notrunc,sparse status=none");
  const auto seed = std::make_shared<const std::string>(velmor_test::read_file(image));
  const std::uint64_t ntfs_mft = 1 * mib + 4 * 1024 * 4;  // the MFT lies near the volume's start at small sizes
  std::mt19937 rng(1234);
  const std::vector<std::pair<std::size_t, std::size_t>> windows = {
      {0, 512},                                          // MBR
      {1 * mib, 512},                                    // NTFS boot sector
      {1 * mib, 64 * 1024},                              // NTFS records and index blocks
      {static_cast<std::size_t>(ntfs_mft), 32 * 1024},  //
      {5 * mib, 8 * 1024},                               // ext superblock and descriptors
      {static_cast<std::size_t>(logical - 2048 * 512), 512},  // the EBR
      {static_cast<std::size_t>(logical), 16 * 1024},    // XFS superblock, AGF, free list, tree roots
  };
  walk_all(seed, {});
  for (int i = 0; i < 300; ++i) walk_all(seed, mutate(*seed, windows, rng));
}

TEST(parser_fuzz, damaged_lvm_texts) {
  const std::string seed = R"(vg0 {
id = "aaaaaa-bbbb-cccc-dddd-eeee-ffff-gggggg"
seqno = 7
extent_size = 8192
physical_volumes {
pv0 {
id = "PVPVPV-0000-1111-2222-3333-4444-555555"
dev_size = 41940992
pe_start = 2048
pe_count = 5119
}
}
logical_volumes {
root {
id = "LVLVLV-0000-1111-2222-3333-4444-000001"
segment_count = 2
segment1 {
start_extent = 0
extent_count = 4000
type = "striped"
stripe_count = 2
stripe_size = 128
stripes = [
"pv0", 0,
"pv0", 100
]
}
segment2 {
start_extent = 4000
extent_count = 10
type = "raid1"
raids = ["root_rmeta_0", "root_rimage_0"]
}
}
}
}
)";
  // The label and metadata-area header of a physical volume, damaged.
  {
    auto pv = std::make_shared<const std::string>(disk_test::hand_made_pv(seed, 300));
    std::mt19937 rng(7);
    const std::vector<std::pair<std::size_t, std::size_t>> windows = {{512, 128}, {4096, 64}};
    for (int i = 0; i < 2000; ++i) {
      auto rw = std::make_shared<memory_rw>(pv, mutate(*pv, windows, rng));
      disk::logical_volume_manager m;
      m.scan_pv(rw, 0);
      for (const auto& [path, list] : m.get_used_extents())
        for (const auto& e : list) ASSERT_LE(e.start, std::uint64_t{1} << 40);
    }
  }
  std::mt19937 rng(99);
  const char specials[] = "{}[]=\",#\n0123456789-";
  for (int i = 0; i < 3000; ++i) {
    std::string t = seed;
    const int changes = 1 + static_cast<int>(rng() % 6);
    for (int c = 0; c < changes; ++c) {
      const std::size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0: t[at] = specials[rng() % (sizeof specials - 1)]; break;
        case 1: t.erase(at, 1 + rng() % 20); break;
        default: t.insert(at, std::string(1 + rng() % 30, specials[rng() % (sizeof specials - 1)]));
      }
      if (t.empty()) t = "{";
    }
    disk::logical_volume_manager m;
    m.parse_metadata(t);
    // Whatever was accepted must be usable by the queries.
    m.get_used_extents();
    m.uses_pool_or_raid(L"x");
  }
}

}  // namespace
