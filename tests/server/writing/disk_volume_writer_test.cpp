// The file-mode writer: records made by the image store's serialisers turn
// an empty local disk into one NTFS volume holding exactly the listed files
// (read back by the NTFS tools from the disk's bytes); names that leave the
// volume are refused; a restarted writer reloads the zipped list; finish
// without a list deletes nothing.
#include "server/writing/disk_volume_writer.hpp"
#include "server/writing/local_disk_writer.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "../../disk_images.hpp"
#include "common/services/program_start.hpp"
#include "job_test_support.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/disks/volume_files.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
using velmor_test::quoted;
using velmor_test::sh;

constexpr std::uint64_t MiB = 1024 * 1024;
const std::string key = "disk-a";
// 2024-03-01 12:00:00 and 2023-07-15 08:30:00 UTC.
constexpr std::uint64_t t1 = 1709294400, t2 = 1689409800;

struct recording_owner : server::disk_writer_owner {
  std::wstring get_id() const override { return L"file-mode-job"; }
  bool is_interrupted() const override { return false; }
  bool has_cloud_target() override { return false; }
  void record_message(std::int32_t, const server::message_format& m) override { messages.push_back(m.str()); }
  std::vector<std::string> messages;
};

std::string serialised(server::imagex_base& record) {
  std::ostringstream out;
  EXPECT_TRUE(record.save(out));
  return out.str();
}

std::shared_ptr<server::image_file_block> file_block(const std::string& path, std::uint64_t size,
                                                     std::vector<std::pair<std::uint64_t, std::string>> ranges,
                                                     std::uint64_t modified = t1) {
  auto b = std::make_shared<server::image_file_block>(path);
  b->size = size;
  b->created = t2;
  b->modified = modified;
  for (auto& [at, data] : ranges) b->ranges.push_back({at, static_cast<std::uint32_t>(data.size()), data});
  return b;
}

std::shared_ptr<server::file_info> entry(const std::string& path, std::uint64_t type, std::uint64_t size,
                                         std::uint64_t modified = t1) {
  auto f = std::make_shared<server::file_info>();
  f->path = path;
  f->type = type;
  f->size = size;
  f->created = t2;
  f->modified = modified;
  return f;
}

bool send(disk::universal_rw& rw, std::int64_t offset, server::imagex_base& record) {
  std::string bytes = serialised(record);
  std::uint32_t written = 0;
  return rw.write(static_cast<std::uint64_t>(offset), bytes.data(), static_cast<std::uint32_t>(bytes.size()), written);
}

class disk_volume_writer_test : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud::quill::install_storage_back_ends();
    std::ofstream(target).close();
    fs::resize_file(target, 64 * MiB);
    velmor_test::add_image_disk(1, target);
  }

  quill::writing_job_create_detail detail() {
    quill::writing_job_create_detail d;
    d.detect_type = quill::detect_type::LOCAL_DISK;
    d.disks = {key};
    d.lun_mapping[key] = R"({"serial_number":"VLM1001"})";
    d.size_of_disks[key] = static_cast<std::int64_t>(64 * MiB);
    d.options.__isset.local_disk = true;
    d.options.local_disk.is_disk_volume = true;
    return d;
  }

  std::unique_ptr<server::disk_volume_writer> make_writer() {
    auto w = std::make_unique<server::disk_volume_writer>(owner, detail());
    w->min_free_bytes = 0;
    return w;
  }

  // The NTFS partition of the target's bytes, as a file the tools read.
  fs::path ntfs_part() {
    auto json = velmor_test::read_sfdisk_json(target);
    EXPECT_EQ(json.partitions.size(), 1u);
    if (json.partitions.empty()) return {};
    const fs::path part = dir / "part.ntfs";
    std::string log;
    EXPECT_EQ(sh("dd if=" + quoted(target) + " of=" + quoted(part) + " bs=512 skip=" +
                     std::to_string(json.partitions[0].start) + " count=" + std::to_string(json.partitions[0].size) +
                     " status=none",
                 &log),
              0)
        << log;
    return part;
  }

  // ntfsls of a folder of the volume (with -l: sizes and times).
  std::string ls(const std::string& folder, bool long_form = false) {
    std::string out;
    sh("ntfsls " + std::string(long_form ? "-l " : "") + "-p '" + folder + "' " + quoted(ntfs_part()) + " 2>&1", &out);
    return out;
  }
  std::string cat(const std::string& file) {
    std::string out;
    sh("ntfscat " + quoted(ntfs_part()) + " '" + file + "' 2>&1", &out);
    return out;
  }

  jobs_test::program_folder folder;
  velmor_test::temp_dir dir{"filemode"};
  fs::path target = dir / "target.img";
  recording_owner owner;
};

}  // namespace

// The factory: a local disk in file mode gets this writer, a local disk
// otherwise the local disk writer, and an appliance's disk none, whatever
// its file-mode flag says.
TEST_F(disk_volume_writer_test, the_factory_table_for_local_and_appliance_disks) {
  struct row {
    quill::detect_type::type type;
    bool volume;
    const char* made;  // "volume", "local" or "" for none
  } rows[] = {
      {quill::detect_type::LOCAL_DISK, true, "volume"},
      {quill::detect_type::LOCAL_DISK, false, "local"},
      {quill::detect_type::CEPH_DISK, true, ""},
      {quill::detect_type::CEPH_DISK, false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(static_cast<int>(r.type)) + (r.volume ? " volume" : " disk"));
    auto d = detail();
    d.detect_type = r.type;
    d.options.local_disk.is_disk_volume = r.volume;
    auto made = server::disk_writer::create(owner, d);
    const std::string kind = !made                                                          ? ""
                             : std::dynamic_pointer_cast<server::disk_volume_writer>(made)  ? "volume"
                             : std::dynamic_pointer_cast<server::local_disk_writer>(made)   ? "local"
                                                                                            : "other";
    EXPECT_EQ(kind, r.made);
  }
}

TEST_F(disk_volume_writer_test, records_make_the_volume_equal_to_the_list) {
  auto writer = make_writer();
  ASSERT_TRUE(writer->initial());
  auto rw = writer->open(key, false);
  ASSERT_TRUE(rw);
  EXPECT_FALSE(writer->open("other", false));

  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  auto a = file_block("a.txt", 11, {{0, "hello world"}});
  ASSERT_TRUE(send(*rw, -2, *a));
  {
    platform::DWORD e = 0;
    auto v = platform::disks::volume_files::open(writer->get_volume_path(), e);
    ASSERT_TRUE(v) << e;
    platform::disks::volume_file f;
    ASSERT_EQ(v->find(L"\\a.txt", f), 0u);
    // Its size and times are applied once the record holds the whole file.
    EXPECT_EQ(f.size, 11u);
    EXPECT_EQ(f.last_write, t1 * 10000000ull + 116444736000000000ull);
  }
  server::image_files_block several;
  several.files.push_back(file_block("dir/b.bin", big.size(), {{0, big.substr(0, 70000)}, {70000, big.substr(70000)}}, t2));
  several.files.push_back(file_block("dir/stale.txt", 3, {{0, "old"}}));
  several.files.push_back(file_block("gone/x.txt", 1, {{0, "x"}}));
  ASSERT_TRUE(send(*rw, -5, several));
  // A later record of a file: its data arrives in pieces.
  ASSERT_TRUE(send(*rw, -2, *file_block("dir/b.bin", big.size(), {{199990, big.substr(199990)}}, t2)));

  server::image_missing_files missing;
  missing.files = {"gone"};
  ASSERT_TRUE(send(*rw, -4, missing));

  server::image_files_list list;
  for (auto f : {entry("a.txt", 0, 11), entry("dir", 1, 0), entry("dir/b.bin", 0, big.size(), t2),
                 entry("dir/sub", 1, 0), entry("empty.txt", 0, 0)})
    list.files[f->path] = f;
  ASSERT_TRUE(send(*rw, -3, list));
  EXPECT_TRUE(fs::exists(writer->list_file()));
  // Unknown offsets and records that do not load are refused.
  std::uint32_t n = 0;
  EXPECT_FALSE(rw->write(0, "abc", 3, n));
  EXPECT_FALSE(rw->write(static_cast<std::uint64_t>(-2), "abc", 3, n));

  // A file of the volume opens by its relative path (either separator);
  // a missing one, a folder and a name that leaves the volume open nothing.
  auto file = writer->open("dir/b.bin", true);
  ASSERT_TRUE(file);
  std::string got;
  ASSERT_TRUE(file->read(69990, 20, got));
  EXPECT_TRUE(got == big.substr(69990, 20));
  std::uint32_t n2 = 0;
  EXPECT_FALSE(file->write(0, "x", 1, n2)) << "opened for reading only";
  auto other_separator = writer->open("dir\\b.bin", false);
  ASSERT_TRUE(other_separator);
  ASSERT_TRUE(other_separator->read(0, 10, got));
  EXPECT_TRUE(got == big.substr(0, 10));
  for (const char* none : {"dir/missing.bin", "dir", "../a.txt", "\\a.txt"}) EXPECT_FALSE(writer->open(none, true)) << none;

  ASSERT_TRUE(writer->finish("", false, ""));
  EXPECT_FALSE(fs::exists(writer->list_file()));
  EXPECT_TRUE(platform::disks::find_disk(1)->offline);

  const std::string root = ls("/");
  EXPECT_NE(root.find("a.txt"), std::string::npos) << root;
  EXPECT_NE(root.find("empty.txt"), std::string::npos) << root;
  EXPECT_EQ(root.find("gone"), std::string::npos) << root;
  const std::string sub = ls("/dir", true);
  EXPECT_NE(sub.find("b.bin"), std::string::npos) << sub;
  EXPECT_NE(sub.find("sub"), std::string::npos) << sub;
  EXPECT_EQ(sub.find("stale.txt"), std::string::npos) << sub;
  EXPECT_NE(sub.find("200000 Jul 15 08:30 2023 b.bin"), std::string::npos) << sub;
  EXPECT_EQ(cat("a.txt"), "hello world");
  EXPECT_TRUE(cat("dir/b.bin") == big);
  EXPECT_NE(ls("/", true).find("11 Mar  1 12:00 2024 a.txt"), std::string::npos) << ls("/", true);
}

// Names that leave the volume write and delete nothing; a files list keeps
// none of them.
TEST_F(disk_volume_writer_test, names_that_leave_the_volume_are_refused) {
  auto writer = make_writer();
  ASSERT_TRUE(writer->initial());
  auto rw = writer->open(key, false);
  ASSERT_TRUE(rw);
  ASSERT_TRUE(send(*rw, -2, *file_block("keep.txt", 4, {{0, "keep"}})));
  for (const char* name : {"../evil.txt", "\\abs.txt", "/abs.txt", "c:evil.txt", "a/../../evil.txt", "keep.txt:ads",
                           "./dot.txt", "a//b.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(send(*rw, -2, *file_block(name, 1, {{0, "e"}})));
  }
  server::image_missing_files missing;
  missing.files = {"..", "../keep.txt", "/keep.txt", "keep.txt/.."};
  ASSERT_TRUE(send(*rw, -4, missing));
  server::image_files_list list;
  list.files["keep.txt"] = entry("keep.txt", 0, 4);
  list.files["../outside"] = entry("../outside", 1, 0);
  ASSERT_TRUE(send(*rw, -3, list));
  ASSERT_TRUE(writer->finish("", false, ""));
  EXPECT_EQ(cat("keep.txt"), "keep");
  const std::string root = ls("/");
  EXPECT_EQ(root, "keep.txt\n");
}

// The list outlives the writer: a writer made again for the job reloads it
// and finishes against it; a writer that never had a list deletes nothing.
TEST_F(disk_volume_writer_test, a_restart_reloads_the_list_and_no_list_deletes_nothing) {
  {
    auto writer = make_writer();
    ASSERT_TRUE(writer->initial());
    auto rw = writer->open(key, false);
    for (const char* name : {"one.txt", "two.txt"}) ASSERT_TRUE(send(*rw, -2, *file_block(name, 3, {{0, "abc"}})));
    // No list yet: finishing deletes nothing.
    ASSERT_TRUE(writer->finish("", false, ""));
  }
  EXPECT_EQ(ls("/"), "one.txt\ntwo.txt\n");
  {
    auto writer = make_writer();
    ASSERT_TRUE(writer->initial());
    auto rw = writer->open(key, false);
    server::image_files_list list;
    list.files["two.txt"] = entry("two.txt", 0, 3);
    ASSERT_TRUE(send(*rw, -3, list));
    // Killed here: no finish.
  }
  ASSERT_TRUE(fs::exists(folder.jobs() / "file-mode-job.list"));
  {
    auto writer = make_writer();
    ASSERT_TRUE(writer->initial());
    ASSERT_TRUE(writer->finish("", false, ""));
  }
  EXPECT_EQ(ls("/"), "two.txt\n");
  // A list file that does not load is no list.
  velmor_test::write_file(folder.jobs() / "file-mode-job.list", "not a zip");
  {
    auto writer = make_writer();
    ASSERT_TRUE(writer->initial());
    ASSERT_TRUE(writer->finish("", false, ""));
  }
  EXPECT_EQ(ls("/"), "two.txt\n");
}

// With less free space than the writer keeps, file records write nothing.
TEST_F(disk_volume_writer_test, too_little_free_space_refuses_file_records) {
  auto writer = make_writer();
  ASSERT_TRUE(writer->initial());
  writer->min_free_bytes = 1ull << 30;
  auto rw = writer->open(key, false);
  EXPECT_FALSE(send(*rw, -2, *file_block("a.txt", 1, {{0, "a"}})));
  ASSERT_TRUE(writer->finish("", false, ""));
  EXPECT_EQ(ls("/"), "");
}
