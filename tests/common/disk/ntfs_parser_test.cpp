// The NTFS reader against volumes made by mkntfs and filled with ntfscp;
// the volume's own $Bitmap read by ntfscat, and ntfsinfo's run lists, are
// the truth.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "common/disk/ntfs_parser.hpp"
#include "disk_images.hpp"
#include "test_support.hpp"

namespace {

using disk_test::run;

constexpr std::uint64_t part_offset = 1 << 20;

struct ntfs_image {
  std::filesystem::path volume;  // the bare volume, for the ntfs-3g tools
  std::filesystem::path disk;    // the volume at 1 MiB of a disk image
};

// A volume with the files the disk walk looks for, plus enough names that
// the root index needs index blocks.
ntfs_image make_ntfs(const velmor_test::temp_dir& dir, const std::string& options, int extra_files) {
  ntfs_image img{dir / "vol.img", dir / "disk.img"};
  disk_test::make_sparse(img.volume, 64 << 20);
  run("mkntfs -q -F -Q " + options + " '" + img.volume.string() + "'");
  auto src = dir / "src";
  run("head -c 300000 /dev/urandom > '" + src.string() + "'");
  run("ntfscp '" + img.volume.string() + "' '" + src.string() + "' PAGEFILE.SYS");
  run("head -c 2000000 /dev/urandom > '" + src.string() + "'");
  run("ntfscp '" + img.volume.string() + "' '" + src.string() + "' hiberfil.sys");
  run("head -c 100 /dev/urandom > '" + src.string() + "'");
  for (int i = 0; i < extra_files; ++i)
    run("ntfscp '" + img.volume.string() + "' '" + src.string() + "' file_with_a_long_name_" + std::to_string(i));
  run("ntfscp '" + img.volume.string() + "' '" + src.string() + "' zz_last");
  disk_test::make_sparse(img.disk, (64 << 20) + 2 * part_offset);
  run("dd if='" + img.volume.string() + "' of='" + img.disk.string() +
      "' bs=1M seek=1 conv=notrunc,sparse status=none");
  return img;
}

// Allocated clusters by the volume's own $Bitmap as ntfscat gives it.
disk::extent_list bitmap_truth(const ntfs_image& img, std::uint32_t cluster) {
  std::string raw = run("ntfscat '" + img.volume.string() + "' '$Bitmap' | od -An -v -tx1");
  disk::extent_list used;
  std::istringstream in(raw);
  std::string hex;
  std::uint64_t byte_index = 0;
  while (in >> hex) {
    const unsigned value = std::stoul(hex, nullptr, 16);
    for (int bit = 0; bit < 8; ++bit)
      if (value & (1u << bit)) disk::append_extent(used, part_offset + (byte_index * 8 + bit) * cluster, cluster);
    ++byte_index;
  }
  return used;
}

// The runs of a file's $DATA as ntfsinfo lists them: {disk offset, length}.
disk::extent_list runs_by_ntfsinfo(const ntfs_image& img, const std::string& file, std::uint32_t cluster) {
  std::string text = run("ntfsinfo -F '/" + file + "' -v '" + img.volume.string() + "'");
  disk::extent_list runs;
  std::istringstream lines(text.substr(text.find("Runlist:")));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string vcn, lcn, len;
    if (!(f >> vcn >> lcn >> len) || vcn.rfind("0x", 0) != 0) break;
    runs.push_back({part_offset + std::stoull(lcn, nullptr, 16) * cluster, std::stoull(len, nullptr, 16) * cluster});
  }
  return runs;
}

class ntfs_reader : public ::testing::TestWithParam<std::string> {};

TEST_P(ntfs_reader, allocated_extents_match_the_bitmap_and_files_are_found_by_name) {
  if (!disk_test::have("mkntfs") || !disk_test::have("ntfscp")) GTEST_SKIP() << "ntfs-3g missing";
  velmor_test::temp_dir dir("ntfs");
  auto img = make_ntfs(dir, GetParam(), 60);
  auto rw = disk_test::open_image(img.disk);
  auto v = ntfs::volume::open(rw, part_offset);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->version(), 0x0301);
  auto used = v->allocated_extents();
  // The bitmap may mark the partial cluster past the last whole one (the
  // backup boot sector); the walk counts that tail of the partition itself.
  disk::extent_list truth;
  for (auto e : bitmap_truth(img, v->bytes_per_cluster())) {
    const std::uint64_t end = part_offset + v->cluster_count() * v->bytes_per_cluster();
    if (e.start < end) truth.push_back({e.start, std::min(e.end(), end) - e.start});
  }
  EXPECT_EQ(disk::merge_extents(used), disk::merge_extents(truth));

  // Names in any case, in the root index and in its index blocks.
  for (const std::wstring name : {L"pagefile.sys", L"HIBERFIL.SYS", L"file_with_a_long_name_7", L"zz_last"}) {
    auto f = v->find_file(name, nullptr);
    ASSERT_TRUE(f) << std::string(name.begin(), name.end());
    EXPECT_EQ(f->name(), name);
  }
  EXPECT_FALSE(v->find_file(L"swapfile.sys", nullptr));
  EXPECT_FALSE(v->find_file(L"pagefile.sy", nullptr));

  auto page = v->find_file(L"pagefile.sys", nullptr);
  disk::extent_list extents;
  for (const auto& e : page->data_extents()) extents.push_back({e.disk_offset, e.length});
  EXPECT_EQ(extents, runs_by_ntfsinfo(img, "PAGEFILE.SYS", v->bytes_per_cluster()));
  // The file's bytes read through its runs equal the source.
  std::string data(300000, '\0');
  std::uint32_t got = 0;
  ASSERT_TRUE(page->read_data(0, data.data(), static_cast<std::uint32_t>(data.size()), got));
  EXPECT_EQ(got, data.size());
  velmor_test::write_file(dir / "read", data);
  EXPECT_EQ(run("ntfscat '" + img.volume.string() + "' PAGEFILE.SYS | sha256sum"),
            run("sha256sum < '" + (dir / "read").string() + "'"));

  // A copy holding only the allocated clusters is a sound volume.
  auto copy = dir / "copy.img";
  used.push_back({0, part_offset});
  used.push_back({part_offset + v->volume_size(), (64 << 20) - v->volume_size()});
  disk_test::zero_complement(img.disk, copy, used);
  auto bare = dir / "copy_vol.img";
  run("dd if='" + copy.string() + "' of='" + bare.string() + "' bs=1M skip=1 count=64 conv=sparse status=none");
  run("ntfsfix -n '" + bare.string() + "'");
  EXPECT_EQ(run("ntfscat '" + bare.string() + "' hiberfil.sys | sha256sum"),
            run("ntfscat '" + img.volume.string() + "' hiberfil.sys | sha256sum"));
}

INSTANTIATE_TEST_SUITE_P(layouts, ntfs_reader, ::testing::Values("", "-c 512", "-c 65536"),
                         [](const auto& info) {
                           return info.param.empty() ? std::string("default") : "cluster_" + info.param.substr(3);
                         });

// An index block whose update sequence does not match (a sector's last
// word is not the block's sequence number: a torn write), or that does not
// begin with "INDX", is not searched: none of the names it holds is found,
// though their bytes are whole.
TEST(ntfs_reader_damage, an_index_block_that_fails_its_fixup_is_not_searched) {
  if (!disk_test::have("mkntfs") || !disk_test::have("ntfscp")) GTEST_SKIP() << "ntfs-3g missing";
  const std::pair<const char*, std::size_t> damages[] = {{"torn sector", 510}, {"no magic", 3}};
  for (const auto& [what, spoiled] : damages) {
    velmor_test::temp_dir dir("ntfs");
    auto img = make_ntfs(dir, "", 60);
    std::vector<std::wstring> names{L"zz_last"};
    for (int i = 0; i < 60; ++i) names.push_back(L"file_with_a_long_name_" + std::to_wstring(i));
    auto found = [&](const std::wstring& name) {
      auto v = ntfs::volume::open(disk_test::open_image(img.disk), part_offset);
      return v && v->find_file(name, nullptr) != nullptr;
    };
    for (const auto& name : names) ASSERT_TRUE(found(name));
    // The index blocks that hold some of the names get the damage; the
    // names whose bytes lie whole in such a block are the ones to look for.
    auto utf16 = [](const std::wstring& w) {
      std::string out;
      for (wchar_t c : w) out += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
      return out;
    };
    std::string bytes = velmor_test::read_file(img.disk);
    std::vector<std::wstring> held;
    for (std::size_t at = part_offset; at + 4096 <= bytes.size(); at += 4096) {
      if (bytes.compare(at, 4, "INDX") != 0) continue;
      const std::string block = bytes.substr(at, 4096);
      bool ours = false;
      for (const auto& name : names) {
        // A name is held where its text follows its length (and one byte of
        // name space), as an index entry stores it.
        const std::string text = utf16(name);
        for (auto p = block.find(text); p != std::string::npos; p = block.find(text, p + 1))
          if (p >= 2 && static_cast<unsigned char>(block[p - 2]) == name.size()) {
            held.push_back(name);
            ours = true;
            break;
          }
      }
      if (ours) bytes[at + spoiled] = static_cast<char>(bytes[at + spoiled] ^ 0x5A);
    }
    ASSERT_FALSE(held.empty()) << what;
    velmor_test::write_file(img.disk, bytes);
    for (const auto& name : held) EXPECT_FALSE(found(name)) << what << ": " << std::string(name.begin(), name.end());
  }
}

TEST(ntfs_reader_damage, unreadable_bitmap_counts_the_whole_volume) {
  if (!disk_test::have("mkntfs")) GTEST_SKIP() << "ntfs-3g missing";
  velmor_test::temp_dir dir("ntfsbad");
  auto img = make_ntfs(dir, "", 0);
  auto v = ntfs::volume::open(disk_test::open_image(img.disk), part_offset);
  ASSERT_TRUE(v);
  // Spoil the sector trailer of record 6 ($Bitmap) in the disk image.
  const std::uint64_t mft =
      std::stoull(run("od -An -tu8 -j48 -N8 '" + img.volume.string() + "' | tr -d ' '")) * v->bytes_per_cluster();
  {
    std::fstream f(img.disk, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(part_offset + mft + 6 * v->bytes_per_file_record() + 510));
    f.write("\x12\x34", 2);
  }
  auto used = v->allocated_extents();
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0].start, part_offset);
  EXPECT_EQ(used[0].length, v->volume_size());
}

// The byte position, in a disk image, of the first attribute of a type in
// the MFT record that starts at a position (a fresh volume keeps its first
// records in one run).
std::size_t attribute_in_record(const std::string& bytes, std::size_t record, std::uint32_t type) {
  auto le = [&](std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  std::size_t pos = record + le(record + 0x14, 2);
  while (le(pos, 4) != type && le(pos, 4) != 0xFFFFFFFF) pos += le(pos + 4, 4);
  return pos;
}

// A $Bitmap that says it is shorter than the volume's clusters need tells
// nothing of the rest: the volume counts as wholly used. A file whose
// standard information marks it compressed is not read as a plain one.
TEST(ntfs_reader_damage, a_short_bitmap_and_a_compressed_file_are_not_trusted) {
  if (!disk_test::have("mkntfs") || !disk_test::have("ntfsinfo")) GTEST_SKIP() << "ntfs-3g missing";
  velmor_test::temp_dir dir("ntfsshort");
  auto img = make_ntfs(dir, "", 0);
  auto v = ntfs::volume::open(disk_test::open_image(img.disk), part_offset);
  ASSERT_TRUE(v);
  const std::size_t mft =
      part_offset +
      std::stoull(run("od -An -tu8 -j48 -N8 '" + img.volume.string() + "' | tr -d ' '")) * v->bytes_per_cluster();
  const std::size_t page = std::stoull(run("ntfsinfo -F /PAGEFILE.SYS '" + img.volume.string() +
                                           "' 2>/dev/null | sed -n 's/^Dumping Inode \\([0-9]*\\).*/\\1/p'"));
  std::string bytes = velmor_test::read_file(img.disk);
  const std::size_t data = attribute_in_record(bytes, mft + 6 * v->bytes_per_file_record(), 0x80);
  for (std::size_t field : {data + 0x30, data + 0x38}) {  // data size, initialised size
    std::uint64_t size = 0;
    std::memcpy(&size, bytes.data() + field, 8);
    size /= 2;
    std::memcpy(bytes.data() + field, &size, 8);
  }
  const std::size_t info = attribute_in_record(bytes, mft + page * v->bytes_per_file_record(), 0x10);
  const std::size_t flags = info + static_cast<unsigned char>(bytes[info + 0x14]) + 32;
  bytes[flags + 1] = static_cast<char>(bytes[flags + 1] | 0x08);  // 0x800: compressed
  velmor_test::write_file(img.disk, bytes);
  v = ntfs::volume::open(disk_test::open_image(img.disk), part_offset);
  ASSERT_TRUE(v);
  auto used = v->allocated_extents();
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0].length, v->volume_size());
  EXPECT_FALSE(v->find_file(L"pagefile.sys", nullptr));
  EXPECT_TRUE(v->find_file(L"hiberfil.sys", nullptr));
}

TEST(ntfs_reader_damage, boot_sectors_that_do_not_make_a_volume) {
  velmor_test::temp_dir dir("ntfsboot");
  auto image = dir / "b.img";
  std::string sector(4096, '\0');
  auto put = [&](std::size_t at, std::initializer_list<unsigned char> b) {
    for (auto c : b) sector[at++] = static_cast<char>(c);
  };
  put(3, {'N', 'T', 'F', 'S'});
  put(0x1FE, {0x55, 0xAA});
  put(0x0B, {0x00, 0x02});
  put(0x0D, {8});
  put(0x28, {0x00, 0x10});
  put(0x30, {4});
  put(0x40, {0xF6});
  put(0x44, {1});
  struct change {
    const char* what;
    std::size_t at;
    std::initializer_list<unsigned char> bytes;
  };
  const change changes[] = {
      {"no signature", 0x1FE, {0, 0}},
      {"zero bytes per sector", 0x0B, {0, 0}},
      {"zero sectors per cluster", 0x0D, {0}},
      {"records too small", 0x40, {0x04}},
      {"MFT outside the volume", 0x30, {0xFF, 0xFF, 0xFF}},
      {"nothing at the MFT", 0x0D, {8}},
  };
  for (const auto& c : changes) {
    std::string saved = sector;
    put(c.at, c.bytes);
    velmor_test::write_file(image, sector + std::string(1 << 20, '\0'));
    EXPECT_FALSE(ntfs::volume::open(disk_test::open_image(image), 0)) << c.what;
    sector = saved;
  }
}

TEST(ntfs_reader_runs, run_lists_decode_with_sparse_runs_and_signed_offsets) {
  // A non-resident attribute header with the run list at 0x40.
  std::string header(0x48 + 16, '\0');
  header[0] = static_cast<char>(0x80);
  header[4] = static_cast<char>(header.size());
  header[8] = 1;
  header[0x18] = 30;  // last VCN
  header[0x20] = 0x40;
  const unsigned char list[] = {0x21, 0x10, 0x00, 0x01, 0x11, 0x08, 0xFF, 0x01, 0x04, 0x00};
  std::memcpy(header.data() + 0x40, list, sizeof list);
  ntfs::attributes a(header, nullptr, 0, 4096, 1 << 20);
  ASSERT_TRUE(a.parse());
  ASSERT_EQ(a.runs().size(), 3u);
  EXPECT_EQ(a.runs()[0]->lcn, 256);
  EXPECT_EQ(a.runs()[0]->length, 16u);
  EXPECT_EQ(a.runs()[1]->lcn, 255);
  EXPECT_EQ(a.runs()[1]->first_vcn, 16u);
  EXPECT_EQ(a.runs()[2]->lcn, -1);
  EXPECT_EQ(a.runs()[2]->last_vcn, 27u);

  // Bad headers end the list and keep what came before; a run past the
  // header's VCN range refuses the attribute.
  header[0x40 + 4] = static_cast<char>(0x90);
  ntfs::attributes cut(header, nullptr, 0, 4096, 1 << 20);
  ASSERT_TRUE(cut.parse());
  EXPECT_EQ(cut.runs().size(), 1u);
  header[0x40 + 4] = 0x11;
  header[0x18] = 20;
  ntfs::attributes beyond(header, nullptr, 0, 4096, 1 << 20);
  EXPECT_FALSE(beyond.parse());
}

}  // namespace
