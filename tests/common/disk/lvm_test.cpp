// LVM: physical volumes, metadata and logical volumes made by the lvm2 tools
// on loop devices over the test's own images (metadata only: nothing is
// activated), and hand-written metadata texts for the parser's edges.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/disk/disks_op.hpp"
#include "common/disk/linux_scan.hpp"
#include "common/disk/lvm.hpp"
#include "../../disk_images.hpp"
#include "disk_images.hpp"
#include "test_support.hpp"

namespace {

using disk_test::run;
constexpr std::uint64_t mib = 1 << 20;
std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Loop devices over image files, detached again at the end, and the lvm2
// tools confined to them.
class lvm_lab {
 public:
  explicit lvm_lab(const velmor_test::temp_dir& dir) : dir_(dir) {
    std::filesystem::create_directory(dir / "lvm");
  }
  ~lvm_lab() {
    for (auto it = loops_.rbegin(); it != loops_.rend(); ++it) disk_test::run_status("losetup -d " + *it);
  }
  // Attaches a byte range of an image; empty when loop devices are not available.
  std::string attach(const std::filesystem::path& image, std::uint64_t offset = 0, std::uint64_t size = 0) {
    std::string cmd = "losetup -f --show";
    if (offset) cmd += " -o " + std::to_string(offset);
    if (size) cmd += " --sizelimit " + std::to_string(size);
    auto [rc, out] = disk_test::run_status(cmd + " " + q(image));
    if (rc != 0) return {};
    while (!out.empty() && out.back() == '\n') out.pop_back();
    loops_.push_back(out);
    return out;
  }
  std::string lvm(const std::string& command) {
    std::string filter;
    for (const auto& l : loops_) filter += "\"a|^" + l + "$|\",";
    const std::string config = "devices { filter=[" + filter + "\"r|.*|\"] global_filter=[" + filter +
                               "\"r|.*|\"] obtain_device_list_from_udev=0 } activation { udev_sync=0 udev_rules=0 } "
                               "backup { backup=0 archive=0 }";
    std::istringstream words(command);
    std::string tool;
    words >> tool;
    std::string rest;
    std::getline(words, rest);
    return run("LVM_SYSTEM_DIR=" + q(dir_ / "lvm") + " " + tool + " -q --nolocking --driverloaded n --config '" +
               config + "' " + rest + " 3>&- 4>&- 5>&- 2>/dev/null");
  }

 private:
  const velmor_test::temp_dir& dir_;
  std::vector<std::string> loops_;
};

struct lv_place {
  std::vector<std::pair<std::string, std::uint64_t>> stripes;  // device, first extent
  std::uint64_t stripe_size = 0;                                // bytes
  std::uint64_t extents = 0;
};

TEST(lvm_volumes, used_ranges_of_linear_striped_and_swap_volumes) {
  if (!disk_test::have("pvcreate") || !disk_test::have("losetup") || !disk_test::have("mke2fs"))
    GTEST_SKIP() << "lvm2 or util-linux missing";
  velmor_test::temp_dir dir("lvm");
  lvm_lab lab(dir);
  // Disk A: an MBR partition of type 8e holds a physical volume. Disk B: the
  // whole disk is one.
  auto a = dir / "a.img", b = dir / "b.img";
  disk_test::make_sparse(a, 80 * mib);
  disk_test::make_sparse(b, 80 * mib);
  run("printf 'label: dos\\nstart=2048, type=8e\\n' | sfdisk -q " + q(a));
  const std::uint64_t a_part = mib;
  const std::string la = lab.attach(a, a_part, 79 * mib);
  const std::string lb = lab.attach(b);
  if (la.empty() || lb.empty()) GTEST_SKIP() << "no loop devices";
  lab.lvm("pvcreate " + la + " " + lb);
  lab.lvm("vgcreate -s 1M vg0 " + la + " " + lb);
  lab.lvm("lvcreate -an -Zn -L 24M -n root vg0 " + la);
  lab.lvm("lvcreate -an -Zn -i2 -I64k -L 16M -n data vg0");
  lab.lvm("lvcreate -an -Zn -L 8M -n swap_7 vg0");
  lab.lvm("lvcreate -an -Zn -L 4M -n realswap vg0");

  // Where each volume lies, as lvs tells it.
  std::map<std::string, std::uint64_t> pe_start;
  std::istringstream pvs(lab.lvm("pvs --noheadings --units b --nosuffix -o pv_name,pe_start"));
  for (std::string dev; pvs >> dev;) pvs >> pe_start[dev];
  auto image_offset = [&](const std::string& dev, std::uint64_t pe) {
    return (dev == la ? a_part : 0) + pe_start[dev] + pe * mib;
  };
  std::map<std::string, lv_place> lvs;
  std::istringstream rows(lab.lvm("lvs --noheadings --units b --nosuffix -o lv_name,stripesize,seg_size_pe,seg_pe_ranges vg0"));
  for (std::string line; std::getline(rows, line);) {
    std::istringstream f(line);
    std::string name, range;
    lv_place p;
    f >> name >> p.stripe_size >> p.extents;
    while (f >> range) {
      auto colon = range.find(':');
      p.stripes.push_back({range.substr(0, colon), std::stoull(range.substr(colon + 1))});
    }
    lvs[name] = p;
  }
  ASSERT_EQ(lvs.size(), 4u);
  ASSERT_EQ(lvs["data"].stripes.size(), 2u);

  // root: ext4 written in place. data: an ext4 image spread over its stripes.
  const std::uint64_t root_at = image_offset(lvs["root"].stripes[0].first, lvs["root"].stripes[0].second);
  run("mke2fs -q -F -t ext4 -E offset=" + std::to_string(root_at) + " " + q(a) + " 24M");
  run("head -c 2000000 /dev/urandom > " + q(dir / "f"));
  run("debugfs -w -R 'write " + (dir / "f").string() + " f' '" + a.string() + "?offset=" + std::to_string(root_at) + "'");
  auto fs = dir / "data.fs";
  disk_test::make_sparse(fs, 16 * mib);
  run("mke2fs -q -F -t ext4 -b 4096 " + q(fs));
  run("debugfs -w -R 'write " + (dir / "f").string() + " f' " + q(fs));
  const auto& d = lvs["data"];
  auto stripe_byte = [&](std::uint64_t vpos) {  // volume byte -> {image, byte}
    const std::uint64_t k = vpos / d.stripe_size, w = vpos % d.stripe_size;
    const auto& st = d.stripes[k % 2];
    return std::make_pair(st.first == la ? a : b, image_offset(st.first, st.second) + (k / 2) * d.stripe_size + w);
  };
  {
    std::string bytes = velmor_test::read_file(fs);
    for (std::uint64_t pos = 0; pos < bytes.size(); pos += d.stripe_size) {
      auto [img, at] = stripe_byte(pos);
      std::fstream out(img, std::ios::binary | std::ios::in | std::ios::out);
      out.seekp(static_cast<std::streamoff>(at));
      out.write(bytes.data() + pos, static_cast<std::streamsize>(d.stripe_size));
    }
  }
  const std::uint64_t swap7_at = image_offset(lvs["swap_7"].stripes[0].first, lvs["swap_7"].stripes[0].second);
  auto swap7_img = lvs["swap_7"].stripes[0].first == la ? a : b;
  run("head -c 8000000 /dev/urandom | dd of=" + q(swap7_img) + " bs=1M seek=" + std::to_string(swap7_at) +
      " oflag=seek_bytes conv=notrunc status=none");
  const std::uint64_t swap_at = image_offset(lvs["realswap"].stripes[0].first, lvs["realswap"].stripes[0].second);
  auto swap_img = lvs["realswap"].stripes[0].first == la ? a : b;
  run("mkswap -q " + q(dir / "swap.img") + " 4096 2>/dev/null || (truncate -s 4M " + q(dir / "swap.img") +
      " && mkswap -q " + q(dir / "swap.img") + ")");
  run("dd if=" + q(dir / "swap.img") + " of=" + q(swap_img) + " bs=1M seek=" + std::to_string(swap_at) +
      " oflag=seek_bytes conv=notrunc status=none");

  auto ra = disk_test::open_image(a), rb = disk_test::open_image(b);
  // Both disks belong to the one group.
  auto groups = disk::scan_linux_volumes(std::vector<disk::universal_rw_ptr>{ra, rb});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups["vg0"], (std::set<std::wstring>{a.wstring(), b.wstring()}));

  disk::disks_op op(true, 0x2000000, 0x10000);
  auto result = op.final_changed_area(disk::disk_map{{a.wstring(), {ra, 80 * mib}}, {b.wstring(), {rb, 80 * mib}}});
  EXPECT_EQ(op.get_os_type(), cloud::quill::os_type::LINUX_OS);
  auto& ua = result[a.wstring()];
  auto& ub = result[b.wstring()];
  std::uint64_t hole = 0;
  EXPECT_TRUE(disk_test::covers(ua, disk_test::ext_used_by_dumpe2fs(a, root_at), &hole)) << hole;
  // The data volume's used blocks, carried to where its stripes put them.
  disk::extent_list on_a, on_b;
  for (const auto& e : disk_test::ext_used_by_dumpe2fs(fs, 0))
    for (std::uint64_t pos = e.start; pos < e.end(); pos += 4096) {
      auto [img, at] = stripe_byte(pos);
      (img == a ? on_a : on_b).push_back({at, 4096});
    }
  EXPECT_TRUE(disk_test::covers(ua, on_a, &hole)) << hole;
  EXPECT_TRUE(disk_test::covers(ub, on_b, &hole)) << hole;
  // A volume named like swap that holds no swap area is kept whole; a real
  // swap area only by its head.
  EXPECT_TRUE(disk_test::covers(swap7_img == a ? ua : ub, {{swap7_at, 8 * mib}}));
  EXPECT_TRUE(disk_test::covers(swap_img == a ? ua : ub, {{swap_at, 0x20000}}));
  EXPECT_FALSE(disk_test::covers(swap_img == a ? ua : ub, {{swap_at + 2 * mib, 4096}}));

  // Copies holding only those ranges still carry the group and its files.
  auto ca = dir / "ca.img", cb = dir / "cb.img";
  disk_test::zero_complement(a, ca, ua);
  disk_test::zero_complement(b, cb, ub);
  run("e2fsck -fn '" + ca.string() + "?offset=" + std::to_string(root_at) + "'");
  EXPECT_EQ(run("debugfs -R 'cat f' '" + ca.string() + "?offset=" + std::to_string(root_at) + "' 2>/dev/null | sha256sum"),
            run("sha256sum < " + q(dir / "f")));
  auto cfs = dir / "copy.fs";
  {
    std::string bytes(16 * mib, '\0');
    for (std::uint64_t pos = 0; pos < bytes.size(); pos += d.stripe_size) {
      auto [img, at] = stripe_byte(pos);
      std::ifstream in(img == a ? ca : cb, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(at));
      in.read(bytes.data() + pos, static_cast<std::streamsize>(d.stripe_size));
    }
    velmor_test::write_file(cfs, bytes);
  }
  run("e2fsck -fn " + q(cfs));
  EXPECT_EQ(run("debugfs -R 'cat f' " + q(cfs) + " 2>/dev/null | sha256sum"), run("sha256sum < " + q(dir / "f")));
  lvm_lab copies(dir);
  const std::string lca = copies.attach(ca, a_part, 79 * mib), lcb = copies.attach(cb);
  ASSERT_FALSE(lca.empty());
  EXPECT_EQ(copies.lvm("lvs --noheadings -o lv_name vg0 | sort | tr -d ' \\n'"), "datarealswaprootswap_7");
}

// ---------------------------------------------------------------- the parser

const char* const metadata = R"(vg0 {
id = "aaaaaa-bbbb-cccc-dddd-eeee-ffff-gggggg"
seqno = 7
format = "lvm2"
status = ["RESIZEABLE", "READ", "WRITE"]
extent_size = 8192
max_lv = 0
max_pv = 0

physical_volumes {

pv0 {
id = "PVPVPV-0000-1111-2222-3333-4444-555555"
device = "/dev/sda2"
dev_size = 41940992
pe_start = 2048
pe_count = 5119
}
}

logical_volumes {

root {
id = "LVLVLV-0000-1111-2222-3333-4444-000001"
status = ["READ", "WRITE", "VISIBLE"]
segment_count = 1

segment1 {
start_extent = 0
extent_count = 4000
type = "striped"
stripe_count = 1

stripes = [
"pv0", 0
]
}
}

pool {
id = "LVLVLV-0000-1111-2222-3333-4444-000002"
segment_count = 1

segment1 {
start_extent = 0
extent_count = 100
type = "thin-pool"
metadata = "pool_tmeta"
pool = "pool_tdata"
chunk_size = 128
}
}

mirror {
id = "LVLVLV-0000-1111-2222-3333-4444-000003"
segment_count = 1

segment1 {
start_extent = 0
extent_count = 10
type = "raid1"
device_count = 2
region_size = 1024
raids = [
"mirror_rmeta_0", "mirror_rimage_0",
"mirror_rmeta_1", "mirror_rimage_1"
]
}
}
}
}
# Generated by LVM2
contents = "Text Format Volume Group"
version = 1
)";

TEST(lvm_metadata, the_parser_builds_the_group_and_is_idempotent) {
  disk::logical_volume_manager m;
  ASSERT_TRUE(m.parse_metadata(metadata));
  ASSERT_TRUE(m.parse_metadata(metadata));  // a second copy adds nothing
  ASSERT_EQ(m.groups().size(), 1u);
  const auto& g = *m.groups()[0];
  EXPECT_EQ(g.name, "vg0");
  EXPECT_EQ(g.id.size(), 38u);
  EXPECT_EQ(g.seqno, 7);
  EXPECT_EQ(g.extent_size, 8192);
  ASSERT_EQ(g.physical_volumes.size(), 1u);
  EXPECT_EQ(g.physical_volumes[0]->id, "PVPVPV00001111222233334444555555");
  EXPECT_EQ(g.physical_volumes[0]->pe_start, 2048);
  EXPECT_EQ(g.physical_volumes[0]->dev_size, 41940992u);
  ASSERT_EQ(g.logical_volumes.size(), 3u);
  const auto& root = *g.logical_volumes[0];
  ASSERT_EQ(root.segments.size(), 1u);
  EXPECT_EQ(root.segments[0].type, "striped");
  ASSERT_EQ(root.segments[0].stripes.size(), 1u);
  EXPECT_EQ(root.segments[0].stripes[0].pv_name, "pv0");
  const auto& pool = g.logical_volumes[1]->segments.at(0);
  EXPECT_EQ(pool.metadata, "pool_tmeta");
  EXPECT_EQ(pool.pool, "pool_tdata");
  const auto& raid = g.logical_volumes[2]->segments.at(0);
  ASSERT_EQ(raid.raid_images.size(), 2u);
  EXPECT_EQ(raid.raid_images[1].rimage, "mirror_rimage_1");
  EXPECT_TRUE(raid.stripes.empty());

  // A later copy with one more segment adds only that segment.
  std::string more = metadata;
  more.replace(more.find("segment_count = 1"), 17, "segment_count = 2");
  more.replace(more.find("\n}\n}\n\npool {"), 0,
               "\n}\nsegment2 {\nstart_extent = 4000\nextent_count = 10\ntype = \"striped\"\nstripe_count = 1\n"
               "stripes = [\n\"pv0\", 4500\n]");
  ASSERT_TRUE(m.parse_metadata(more));
  ASSERT_EQ(g.logical_volumes[0]->segments.size(), 2u);
  EXPECT_EQ(g.logical_volumes[0]->segments[1].stripes[0].start_extent, 4500);
}

TEST(lvm_metadata, texts_that_are_not_a_group_are_refused_without_harm) {
  const std::string text = metadata;
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"no logical volumes section", text.substr(0, text.find("logical_volumes")) + "}\n"},
      {"truncated in an id", text.substr(0, text.find("PVPVPV") + 10)},
      {"unbalanced braces", text + "}}}}"},
      {"no extent size", [&] {
         std::string t = text;
         t.erase(t.find("extent_size = 8192"), 18);
         return t;
       }()},
      {"deep nesting", std::string(100000, '{')},
      {"binary noise", std::string("\x01\xff{\"\x00=[", 8)},
  };
  for (const auto& [what, t] : cases) {
    disk::logical_volume_manager m;
    EXPECT_FALSE(m.parse_metadata(t)) << what;
  }
}

// A physical volume written by hand: label in sector 1, metadata area at 4 KiB
// whose text wraps round the area's end.
TEST(lvm_metadata, labels_metadata_areas_and_wrapped_texts) {
  velmor_test::temp_dir dir("lvmlabel");
  auto image = dir / "pv.img";
  const std::uint64_t area_start = 4096, area_size = 8192;
  const std::string text = metadata;
  std::string disk = disk_test::hand_made_pv(text, 1000);
  auto put64 = [&](std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) disk[at + i] = static_cast<char>(v >> (8 * i));
  };
  velmor_test::write_file(image, disk);

  disk::logical_volume_manager m;
  auto rw = disk_test::open_image(image);
  EXPECT_TRUE(m.scan_pv(rw, 0));
  ASSERT_EQ(m.labels().size(), 1u);
  EXPECT_EQ(m.labels()[0].label_offset, 512u);
  EXPECT_EQ(m.labels()[0].metadata_text, text);
  EXPECT_EQ(m.groups().size(), 1u);

  // Sizes that do not fit the area are refused before anything is read.
  for (std::uint64_t bad_size : {area_size, std::uint64_t{1} << 40}) {
    put64(area_start + 48, bad_size);
    velmor_test::write_file(image, disk);
    disk::logical_volume_manager n;
    EXPECT_FALSE(n.scan_pv(disk_test::open_image(image), 0));
    EXPECT_TRUE(n.groups().empty());
  }
  // No label in the first four sectors: nothing found.
  disk::logical_volume_manager none;
  EXPECT_FALSE(none.scan_pv(rw, 1024));
}

// A physical volume holding a thin pool's data volume makes its disk one
// whose ranges cannot be read from file systems: the walk keeps it whole.
TEST(lvm_metadata, thin_pool_data_marks_the_disk) {
  velmor_test::temp_dir dir("lvmpool");
  std::string text = metadata;
  const std::string tdata = "pool_tdata {\nid = \"LVLVLV-0000-1111-2222-3333-4444-000009\"\nsegment_count = 1\n"
                            "segment1 {\nstart_extent = 0\nextent_count = 2\ntype = \"striped\"\nstripe_count = 1\n"
                            "stripes = [\n\"pv0\", 4000\n]\n}\n}\n";
  text.insert(text.find("mirror {"), tdata);
  for (const bool with_pool : {true, false}) {
    std::string t = text;
    if (!with_pool) t.replace(t.find("\"thin-pool\""), 11, "\"striped\"");
    auto image = dir / (with_pool ? "pool.img" : "plain.img");
    velmor_test::write_file(image, disk_test::hand_made_pv(t, 1000) + std::string(1 << 20, '\0'));
    auto rw = disk_test::open_image(image);
    disk::logical_volume_manager m;
    ASSERT_TRUE(m.scan_pv(rw, 0));
    EXPECT_EQ(m.uses_pool_or_raid(image.wstring()), with_pool);
    EXPECT_FALSE(m.uses_pool_or_raid(L"another disk"));
    if (!with_pool) continue;
    disk::disks_op op(true, 0x2000000, 0x10000);
    auto size = std::filesystem::file_size(image);
    auto result = op.final_changed_area(disk::disk_map{{image.wstring(), {rw, size}}});
    EXPECT_TRUE(disk_test::covers(result[image.wstring()], {{0, size}}));
  }
}

// Where the scan looks for physical volumes, each disk holding one written
// by hand at one partition: a GPT Linux swap partition is not probed (an old
// label there names a group no longer in use), any other GPT partition is;
// a logical partition inside an MBR extended partition is found through the
// extended chain, as is a primary one.
TEST(linux_scan, swap_partitions_are_left_and_logical_partitions_are_probed) {
  velmor_test::temp_dir dir("scan");
  const std::string pv = disk_test::hand_made_pv(metadata, 1000);
  struct row {
    const char* name;
    bool gpt;
    std::string layout;
    int partition;  // the partition that holds the physical volume
    bool found;
  } rows[] = {
      {"GPT Linux swap", true, "-n 1:2048:+4M -t 1:8200", 1, false},
      {"GPT Linux data", true, "-n 1:2048:+4M -t 1:8300", 1, true},
      {"GPT Linux data after a swap", true, "-n 1:2048:+4M -t 1:8200 -n 2:0:+4M -t 2:8300", 2, true},
      {"MBR primary", false, "label: dos\nstart=2048, size=8192, type=83\n", 1, true},
      {"MBR logical in an extended partition", false,
       "label: dos\nstart=2048, size=8192, type=83\nstart=12288, size=16384, type=5\nstart=14336, size=8192, type=83\n", 5,
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto image = dir / "disk.img";
    if (r.gpt)
      velmor_test::make_gpt_image(image, 32 * mib, r.layout);
    else
      velmor_test::make_mbr_image(image, 32 * mib, r.layout);
    // The partition's first sector, as the partitioning tool placed it.
    const std::string start = run(r.gpt ? "sgdisk -i " + std::to_string(r.partition) + " " + q(image) +
                                              " | sed -n 's/^First sector: \\([0-9]*\\).*/\\1/p'"
                                        : "sfdisk -d " + q(image) + " | sed -n 's/^.*disk.img" +
                                              std::to_string(r.partition) + " : start= *\\([0-9]*\\),.*/\\1/p'");
    ASSERT_FALSE(start.empty());
    const std::uint64_t at = std::stoull(start) * 512;
    {
      std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(at));
      f.write(pv.data(), static_cast<std::streamsize>(pv.size()));
    }
    auto groups = disk::scan_linux_volumes(std::vector<disk::universal_rw_ptr>{disk_test::open_image(image)});
    if (r.found) {
      ASSERT_EQ(groups.size(), 1u);
      EXPECT_EQ(groups.begin()->first, "vg0");
      EXPECT_EQ(groups.begin()->second, std::set<std::wstring>{disk_test::open_image(image)->path()});
    } else {
      EXPECT_TRUE(groups.empty());
    }
  }
}

}  // namespace
