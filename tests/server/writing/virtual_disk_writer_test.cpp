// Writing into virtual disk files: a writing job replays snapshots of a GPT
// disk with ext4 and NTFS into a VHDX and a VHD file that qemu-img reads back
// equal and the file-system tools find clean; a base that holds data takes a
// run's changes in a delta merged at finish; a base that does not read, or
// is too small, is kept and fails the job.
#include "server/writing/virtual_disk_writer.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "../../disk_images.hpp"
#include "common/disk/vhdx.hpp"
#include "job_test_support.hpp"
#include "platform/virtual_disk/virtual_disk_file.hpp"
#include "program_process.hpp"
#include "server/writing/writing_job.hpp"
#include "test_support.hpp"
#include "writing_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
using namespace writing_test;
using velmor_test::quoted;
using velmor_test::sh;

constexpr std::uint64_t KiB = 1024, MiB = 1024 * 1024;
const char* const job_id = "5b2c3d4e-6f70-4a8b-9c0d-1e2f3a4b5c6d";
const std::string key = "disk-a";

std::wstring w(const fs::path& p) { return tessel::from_utf8(p.string()); }

std::string qemu_raw(const fs::path& file) {
  const std::string fmt = file.extension() == ".vhdx" ? "vhdx" : "vpc";
  fs::path raw = file.string() + ".raw";
  std::string log;
  EXPECT_EQ(sh("qemu-img convert -f " + fmt + " -O raw " + quoted(file) + " " + quoted(raw), &log), 0) << log;
  std::string bytes = velmor_test::read_file(raw);
  fs::remove(raw);
  return bytes;
}

// A 48 MiB GPT disk: ext4 and NTFS partitions holding files; version
// changes the files.
void make_source_image(const fs::path& image, int version) {
  const fs::path files = image.string() + ".files";
  fs::remove_all(files);
  fs::create_directories(files / "etc");
  velmor_test::write_file(files / "etc" / "hostname", "replica-" + std::to_string(version) + "\n");
  std::string big(300 * KiB + 17 * version, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31 + version) >> 3);
  velmor_test::write_file(files / "data.bin", big);
  velmor_test::make_gpt_image(image, 48 * MiB, "-U 11111111-2222-4333-8444-555555555555 -n 1:2048:+20M -t 1:8300 "
                                               "-u 1:aaaaaaaa-2222-4333-8444-555555555555 -n 2:0:+20M -t 2:0700 "
                                               "-u 2:bbbbbbbb-2222-4333-8444-555555555555");
  velmor_test::format_range(image, 2048 * 512, 20 * MiB,
                            "mkfs.ext4 -q -F -E root_owner=0:0 -U 0f0f0f0f-2222-4333-8444-555555555555 -T default "
                            "-d " + quoted(files) + " {}");
  const fs::path ntfs = image.string() + ".ntfs";
  std::string log;
  ASSERT_EQ(sh("rm -f " + quoted(ntfs) + " && truncate -s 20M " + quoted(ntfs) + " && mkntfs -F -Q -q -L Data " +
                   quoted(ntfs) + " && ntfscp -q " + quoted(ntfs) + " " + quoted(files / "data.bin") +
                   " data.bin && dd if=" + quoted(ntfs) + " of=" + quoted(image) + " bs=512 seek=" +
                   std::to_string((2048 * 512 + 20 * MiB) / 512) + " conv=notrunc status=none && rm -f " + quoted(ntfs),
               &log),
            0)
      << log;
  fs::remove_all(files);
}

// The 64 KiB pieces of now that differ from before, as image ranges.
std::vector<range> changes(const std::string& before, const std::string& now) {
  std::vector<range> out;
  for (std::uint64_t at = 0; at < now.size(); at += 64 * KiB) {
    std::string piece = now.substr(at, 64 * KiB);
    if (before.compare(at, piece.size(), piece) != 0) out.push_back({at, piece});
  }
  return out;
}

// The file-system tools on the raw form of a written target.
void check_file_systems(const fs::path& raw) {
  std::string log;
  EXPECT_EQ(sh("sgdisk -v " + quoted(raw), &log), 0) << log;
  const fs::path part = raw.string() + ".part";
  EXPECT_EQ(sh("dd if=" + quoted(raw) + " of=" + quoted(part) + " bs=512 skip=2048 count=40960 status=none && e2fsck -fn " +
                   quoted(part),
               &log),
            0)
      << log;
  EXPECT_EQ(sh("dd if=" + quoted(raw) + " of=" + quoted(part) + " bs=512 skip=" +
                   std::to_string(2048 + 40960) + " count=40960 status=none && ntfsfix -n " + quoted(part),
               &log),
            0)
      << log;
  fs::remove(part);
}

// A writing console that also looks at the files when the job reports a
// snapshot written and not yet finished (finish merges a delta after that
// report): whether the delta was there, and the base's disk then.
class watching_console : public writing_console {
 public:
  void update_writing_job_state(const std::string&, const quill::writing_job_detail& d) override {
    std::lock_guard g(m);
    if (d.state != quill::job_state::job_state_replicated || d.snapshot_id != watched || seen) return;
    seen = true;
    delta_there = std::filesystem::exists(delta);
    base_then = qemu_raw(base);
  }
  std::string watched;
  std::filesystem::path base, delta;
  bool seen = false, delta_there = false;
  std::string base_then;
};

// A job's side of the writer in these tests: the messages it records.
struct recording_owner : server::disk_writer_owner {
  std::wstring get_id() const override { return L"writer-test"; }
  bool is_interrupted() const override { return false; }
  bool has_cloud_target() override { return false; }
  void record_message(std::int32_t, const server::message_format& m) override { messages.push_back(m.str()); }
  std::vector<std::string> messages;
};

class virtual_disk_writer_test : public ::testing::Test {
 protected:
  void SetUp() override {
    server::register_writing_kinds();
    fs::create_directories(repo_dir);
    repo = server::connection_op::get_local_op(repo_dir.string());
    ASSERT_TRUE(repo);
    console = std::make_shared<writing_console>();
    owner.console = console;
  }

  quill::writing_job_create_detail detail(const std::vector<std::string>& snapshots, quill::virtual_disk_format::type type,
                                          std::uint64_t size) {
    quill::writing_job_create_detail d;
    d.detect_type = quill::detect_type::VIRTUAL_DISK;
    d.disks = {key};
    d.lun_mapping[key] = "disk1";
    d.size_of_disks[key] = static_cast<std::int64_t>(size);
    d.host_name = "host1";
    d.options.__isset.virtual_disk = true;
    d.options.virtual_disk.path = vms.string();
    d.options.virtual_disk.type = type;
    d.snapshots = snapshots;
    for (const auto& s : snapshots) d.snapshot_mapping[s][key] = "img-" + s;
    d.conn.type = quill::folder_type::LOCAL_FOLDER;
    d.conn.detail.local.path = repo_dir.string();
    d.worker_thread_number = 3;
    return d;
  }

  std::shared_ptr<server::writing_job> make_job() { return writing_test::create_writing_job(&owner, job_id); }

  platform::fake_clock clock;
  platform::scoped_clock use_clock{clock};
  jobs_test::clock_pump pump{clock};
  jobs_test::program_folder folder;
  velmor_test::temp_dir dir{"vdwriting"};
  fs::path repo_dir = dir / "repo";
  fs::path vms = dir / "vms";
  std::shared_ptr<server::connection_op> repo;
  std::shared_ptr<writing_console> console;
  jobs_test::fake_owner owner;
};

}  // namespace

TEST_F(virtual_disk_writer_test, two_snapshots_of_a_gpt_disk_become_an_exact_vhdx_and_vhd) {
  const fs::path v1 = dir / "v1.img", v2 = dir / "v2.img";
  ASSERT_NO_FATAL_FAILURE(make_source_image(v1, 1));
  ASSERT_NO_FATAL_FAILURE(make_source_image(v2, 2));
  const std::string first = velmor_test::read_file(v1), second = velmor_test::read_file(v2);
  for (auto type : {quill::virtual_disk_format::VHDX, quill::virtual_disk_format::VHD}) {
    const bool vhdx = type == quill::virtual_disk_format::VHDX;
    SCOPED_TRACE(vhdx ? "vhdx" : "vhd");
    fs::remove_all(folder.jobs());
    fs::remove_all(vms);
    console->taken.clear();
    store_image(*repo, "img-s1", key, first.size(), changes(std::string(first.size(), '\0'), first), {10});
    store_image(*repo, "img-s2", key, second.size(), changes(first, second), {});
    {
      std::lock_guard g(console->m);
      console->writing = detail({"s1", "s2"}, type, first.size());
    }
    auto job = make_job();
    job->execute();
    EXPECT_EQ(job->get_state() & 0x7FFFFFFF, quill::job_state::job_state_finished);
    EXPECT_EQ(console->taken, (std::vector<std::string>{"s1", "s2"}));
    const fs::path file = vms / "host1" / (vhdx ? "disk1.vhdx" : "disk1.vhd");
    ASSERT_TRUE(fs::exists(file));
    std::string log;
    if (vhdx) {
      EXPECT_EQ(sh("qemu-img check -f vhdx " + quoted(file), &log), 0) << log;
    }
    const std::string back = qemu_raw(file);
    ASSERT_GE(back.size(), second.size());
    EXPECT_TRUE(back.substr(0, second.size()) == second);
    EXPECT_EQ(back.find_first_not_of('\0', second.size()), std::string::npos);
    const fs::path raw = dir / "back.raw";
    velmor_test::write_file(raw, back);
    check_file_systems(raw);
    fs::remove(raw);
  }
}

// With the staging folder, a base that holds data takes the run's changes
// in a delta beside it, which finish merges back and deletes; a later open
// starts a fresh delta. Without the folder the base is written in place.
TEST_F(virtual_disk_writer_test, a_base_with_data_takes_changes_through_a_merged_delta) {
  for (auto type : {quill::virtual_disk_format::VHDX, quill::virtual_disk_format::VHD}) {
    const bool vhdx = type == quill::virtual_disk_format::VHDX;
    SCOPED_TRACE(vhdx ? "vhdx" : "vhd");
    fs::remove_all(vms);
    fs::remove_all(folder.path() / "temp_vhd");
    const auto d = detail({}, type, 32 * MiB);
    const fs::path base = vms / "host1" / (vhdx ? "disk1.vhdx" : "disk1.vhd");
    const fs::path delta = vms / "host1" / (vhdx ? "disk1.delta.vhdx" : "disk1.delta.vhd");
    std::string expected(32 * MiB, '\0');
    auto write = [&](server::disk_writer& writer, std::uint64_t at, std::uint32_t length, char fill) {
      auto rw = writer.open(key, false);
      ASSERT_TRUE(rw);
      std::string data(length, fill);
      std::uint32_t n = 0;
      ASSERT_TRUE(rw->write(at, data.data(), length, n));
      expected.replace(at, length, data);
    };
    {
      recording_owner job;
      server::virtual_disk_writer writer(job, d);
      ASSERT_TRUE(writer.initial());
      EXPECT_EQ(writer.get_targets().at(key), w(base));
      EXPECT_EQ(writer.get_target_size(key), 32 * MiB);
      write(writer, 5 * MiB, 6 * MiB, 'a');  // the base now holds data
      ASSERT_TRUE(writer.finish("", false, ""));
    }
    ASSERT_GT(fs::file_size(base), server::virtual_disk_writer::empty_base_size);
    {
      // No staging folder: in place.
      recording_owner job;
      server::virtual_disk_writer writer(job, d);
      ASSERT_TRUE(writer.initial());
      EXPECT_EQ(writer.get_targets().at(key), w(base));
    }
    fs::create_directories(folder.path() / "temp_vhd");
    {
      recording_owner job;
      server::virtual_disk_writer writer(job, d);
      ASSERT_TRUE(writer.initial());
      ASSERT_EQ(writer.get_targets().at(key), w(delta));
      write(writer, 9 * MiB + 512, 300 * KiB, 'b');
      disk::virtual_disk_info info;
      ASSERT_EQ(disk::get_virtual_disk_info(w(delta), info), 0u);
      EXPECT_EQ(info.provider_subtype, 4u);
      std::string log;
      ASSERT_EQ(sh("vhdiinfo " + quoted(delta), &log), 0) << log;
      EXPECT_NE(log.find(base.filename().string()), std::string::npos) << log;
      // The delta exists and is large enough: a second writer reuses it.
      {
        recording_owner again;
        server::virtual_disk_writer reuse(again, d);
        ASSERT_TRUE(reuse.initial());
        EXPECT_EQ(reuse.get_targets().at(key), w(delta));
      }
      ASSERT_TRUE(writer.finish("", false, ""));
      EXPECT_FALSE(fs::exists(delta));
      EXPECT_TRUE(qemu_raw(base).substr(0, expected.size()) == expected);
      // The next pass of the same run starts a fresh delta over the base.
      write(writer, 20 * MiB, 64 * KiB, 'c');
      EXPECT_TRUE(fs::exists(delta));
      ASSERT_TRUE(writer.finish("", false, ""));
      EXPECT_FALSE(fs::exists(delta));
    }
    std::string log;
    if (vhdx) {
      EXPECT_EQ(sh("qemu-img check -f vhdx " + quoted(base), &log), 0) << log;
    }
    EXPECT_TRUE(qemu_raw(base).substr(0, expected.size()) == expected);
  }
}

// A delta left by an earlier run holds data its base lacks until finish
// merges it, however small the base is (a base whose unused space an open
// gave back is as small as a new one): the run goes on in the delta, with
// or without the staging folder, and finish merges it.
TEST_F(virtual_disk_writer_test, a_delta_over_an_empty_base_takes_the_run_and_is_merged) {
  for (auto type : {quill::virtual_disk_format::VHDX, quill::virtual_disk_format::VHD}) {
    for (const bool staging : {true, false}) {
      const bool vhdx = type == quill::virtual_disk_format::VHDX;
      SCOPED_TRACE(std::string(vhdx ? "vhdx" : "vhd") + (staging ? ", staging folder" : ", no staging folder"));
      fs::remove_all(vms);
      fs::remove_all(folder.path() / "temp_vhd");
      if (staging) fs::create_directories(folder.path() / "temp_vhd");
      const auto d = detail({}, type, 32 * MiB);
      const fs::path base = vms / "host1" / (vhdx ? "disk1.vhdx" : "disk1.vhd");
      const fs::path delta = vms / "host1" / (vhdx ? "disk1.delta.vhdx" : "disk1.delta.vhd");
      fs::create_directories(base.parent_path());
      ASSERT_EQ(disk::create_virtual_disk(w(base), 32 * MiB, 0, 512, 512, L""), 0u);
      ASSERT_LE(fs::file_size(base), server::virtual_disk_writer::empty_base_size);
      ASSERT_EQ(disk::create_virtual_disk(w(delta), 32 * MiB, 0, 512, 512, w(base)), 0u);
      std::string expected(32 * MiB, '\0');
      auto put = [&](const std::shared_ptr<platform::vdisk::disk_file>& f, std::uint64_t at, std::size_t length,
                     char fill) {
        const std::string data(length, fill);
        ASSERT_EQ(f->write(at, data.data(), data.size()), 0u);
        expected.replace(at, length, data);
      };
      {
        std::shared_ptr<platform::vdisk::disk_file> f;
        ASSERT_EQ(platform::vdisk::disk_file::open(delta, true, f), 0u);
        put(f, 3 * MiB, 2 * MiB, 'd');
        ASSERT_EQ(f->flush(), 0u);
      }
      recording_owner job;
      server::virtual_disk_writer writer(job, d);
      ASSERT_TRUE(writer.initial());
      EXPECT_EQ(writer.get_targets().at(key), w(delta));
      {
        auto rw = writer.open(key, false);
        ASSERT_TRUE(rw);
        const std::string data(64 * KiB, 'e');
        std::uint32_t n = 0;
        ASSERT_TRUE(rw->write(4 * MiB, data.data(), static_cast<std::uint32_t>(data.size()), n));
        expected.replace(4 * MiB, data.size(), data);
      }
      ASSERT_TRUE(writer.finish("", false, ""));
      EXPECT_FALSE(fs::exists(delta));
      EXPECT_TRUE(qemu_raw(base).substr(0, expected.size()) == expected) << "the delta's data did not reach the base";
    }
  }
}

// A base or delta whose information does not read, or that holds less than
// the source, keeps the replica's data: it is left as it is and initial
// fails, naming it. Names that leave the folder are refused.
TEST_F(virtual_disk_writer_test, an_unusable_base_is_kept_and_fails_initial) {
  fs::create_directories(folder.path() / "temp_vhd");
  const fs::path base = vms / "host1" / "disk1.vhdx";
  const fs::path delta = vms / "host1" / "disk1.delta.vhdx";
  fs::create_directories(base.parent_path());
  struct case_ {
    const char* name;
    std::function<void()> make;
    fs::path kept;
  };
  std::vector<case_> cases = {
      {"unreadable base", [&] { velmor_test::write_file(base, std::string(5 * MiB, 'z')); }, base},
      {"small base", [&] { ASSERT_EQ(disk::create_virtual_disk(w(base), 16 * MiB, 0, 512, 512, L""), 0u); }, base},
      {"small delta",
       [&] {
         ASSERT_EQ(disk::create_virtual_disk(w(base), 64 * MiB, 0, 512, 512, L""), 0u);
         platform::vdisk::create_parameters p;
         p.size = 16 * MiB;
         ASSERT_EQ(platform::vdisk::create(delta, p), 0u);
       },
       delta},
      {"unreadable delta",
       [&] {
         ASSERT_EQ(disk::create_virtual_disk(w(base), 64 * MiB, 0, 512, 512, L""), 0u);
         velmor_test::write_file(delta, "not a virtual disk");
       },
       delta},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(base);
    fs::remove(delta);
    ASSERT_NO_FATAL_FAILURE(c.make());
    const std::string before = velmor_test::read_file(c.kept);
    recording_owner job;
    server::virtual_disk_writer writer(job, detail({}, quill::virtual_disk_format::VHDX, 32 * MiB));
    EXPECT_FALSE(writer.initial());
    EXPECT_FALSE(writer.open(key, false));
    ASSERT_EQ(job.messages.size(), 1u);
    EXPECT_EQ(job.messages[0],
              "Unable to create virtual disk file " + c.kept.string() + " with disk image protection process.");
    EXPECT_TRUE(velmor_test::read_file(c.kept) == before);
  }

  // Through a job: it stops visibly, the base untouched.
  fs::remove(delta);
  velmor_test::write_file(base, std::string(5 * MiB, 'z'));
  {
    std::lock_guard g(console->m);
    console->writing = detail({"s1"}, quill::virtual_disk_format::VHDX, 32 * MiB);
  }
  store_image(*repo, "img-s1", key, 32 * MiB, {{0, std::string(64 * KiB, 'q')}}, {});
  auto job = make_job();
  job->execute();
  EXPECT_NE(job->get_state() & 0x7FFFFFFF, quill::job_state::job_state_finished);
  bool named = false;
  for (const auto& m : job->get_messages())
    named = named || m.desc == "Unable to create virtual disk file " + base.string() + " with disk image protection process.";
  EXPECT_TRUE(named);
  EXPECT_EQ(velmor_test::read_file(base), std::string(5 * MiB, 'z'));

  for (const char* name : {"../escape", "/abs/disk", "a/../../b", "c:stream"}) {
    SCOPED_TRACE(name);
    auto d = detail({}, quill::virtual_disk_format::VHD, 8 * MiB);
    d.lun_mapping[key] = name;
    recording_owner owner2;
    server::virtual_disk_writer writer(owner2, d);
    EXPECT_FALSE(writer.initial());
    EXPECT_FALSE(fs::exists(dir / "escape.vhd"));
    EXPECT_FALSE(fs::exists(vms / "escape.vhd"));
  }
  auto d = detail({}, quill::virtual_disk_format::VHD, 8 * MiB);
  d.host_name = "..";
  recording_owner owner3;
  server::virtual_disk_writer writer(owner3, d);
  EXPECT_FALSE(writer.initial());
  EXPECT_FALSE(fs::exists(dir / "disk1.vhd"));
}

// Two ranges stores of one disk: the first snapshot writes many pieces (a
// pass long enough to be killed in), the second changes some of them. The
// disk as at the second snapshot.
std::string store_vd_snapshots(server::connection_op& repo, std::uint64_t size, std::uint32_t seed) {
  source_disk source(size);
  std::vector<range> first, second;
  for (int i = 0; i < 48; ++i) first.push_back(source.change(i * 320 * KiB + (i % 4) * 512, 192 * KiB, seed + i));
  store_image(repo, "img-s1", key, size, first, {16, 32});
  for (int i = 0; i < 16; ++i) second.push_back(source.change(i * 900 * KiB + 4 * KiB, 40 * KiB + 512, seed + 100 + i));
  store_image(repo, "img-s2", key, size, second, {6});
  return source.bytes;
}

// With the staging folder "temp_vhd": the first run writes the first
// snapshot into the new, empty base in place; the next run finds the base
// holding data and writes the second snapshot into a delta, which is there
// when the snapshot is written and reported, while the base still holds the
// first snapshot; finish merges it into the base and deletes it.
TEST_F(virtual_disk_writer_test, a_job_writes_a_later_snapshot_through_a_delta_that_finish_merges) {
  auto watcher = std::make_shared<watching_console>();
  owner.console = watcher;
  fs::create_directories(folder.path() / "temp_vhd");
  const std::uint64_t size = 16 * MiB;
  source_disk source(size);
  std::vector<range> first, second;
  for (int i = 0; i < 20; ++i) first.push_back(source.change(i * 640 * KiB, 256 * KiB + 512 * i, 40 + i));
  const std::string at_first = source.bytes;
  for (int i = 0; i < 6; ++i) second.push_back(source.change(i * 2 * MiB + 12 * KiB, 96 * KiB, 400 + i));
  store_image(*repo, "img-s1", key, size, first, {8});
  store_image(*repo, "img-s2", key, size, second, {});
  const fs::path base = vms / "host1" / "disk1.vhdx", delta = vms / "host1" / "disk1.delta.vhdx";
  {
    std::lock_guard g(watcher->m);
    watcher->writing = detail({"s1"}, quill::virtual_disk_format::VHDX, size);
    watcher->watched = "s2";
    watcher->base = base;
    watcher->delta = delta;
  }
  make_job()->execute();
  ASSERT_TRUE(fs::exists(base));
  EXPECT_FALSE(fs::exists(delta)) << "the first snapshot goes into the empty base in place";
  EXPECT_TRUE(qemu_raw(base).substr(0, size) == at_first);
  {
    std::lock_guard g(watcher->m);
    watcher->writing = detail({"s1", "s2"}, quill::virtual_disk_format::VHDX, size);
  }
  auto job = make_job();
  job->execute();
  EXPECT_EQ(job->get_current_snapshot(), "s2");
  EXPECT_EQ(job->get_state() & 0x7FFFFFFF, quill::job_state::job_state_finished);
  {
    std::lock_guard g(watcher->m);
    ASSERT_TRUE(watcher->seen) << "no report of the second snapshot written";
    EXPECT_TRUE(watcher->delta_there) << "the second snapshot did not go to a delta";
    EXPECT_TRUE(watcher->base_then.substr(0, size) == at_first) << "the base changed before finish merged the delta";
  }
  EXPECT_FALSE(fs::exists(delta)) << "finish left the delta";
  std::string log;
  EXPECT_EQ(sh("qemu-img check -f vhdx " + quoted(base), &log), 0) << log;
  EXPECT_TRUE(qemu_raw(base).substr(0, size) == source.bytes) << "the base differs from the disk";
  EXPECT_EQ(files_named(repo_dir, "img-"), 0u);
}

// The job writing into a VHDX (with the staging folder, so that a run that
// finds the base holding data goes on in a delta) in a process of its own,
// killed with SIGKILL at random instants: after each kill the base opens and
// qemu-img finds it consistent (its log replayed, on a copy), and a delta
// left opens here (or is one whose merge ended); the last process, left
// alone, ends with a base whose raw
// form equals the disk at the second snapshot, no delta, and nothing of
// either image in the repository.
TEST_F(virtual_disk_writer_test, a_job_killed_at_random_instants_leaves_files_that_open_and_ends_exact) {
  fs::create_directories(folder.path() / "temp_vhd");
  const std::uint64_t size = 20 * MiB;
  const std::string wanted = store_vd_snapshots(*repo, size, 23);
  const fs::path base = vms / "host1" / "disk1.vhdx", delta = vms / "host1" / "disk1.delta.vhdx";
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::cout << "seed " << seed << "\n";
  const std::string child_test = "virtual_disk_writer_test.DISABLED_child_runs_the_job_of_its_parent";
  fs::create_directories(dir / "child-tmp");
  const std::vector<std::pair<std::string, std::string>> env{{"TMPDIR", (dir / "child-tmp").string()},
                                                             {"VELMOR_VD_CHILD", dir.path().string()},
                                                             {"VELMOR_VD_PROGRAM", folder.path().string()}};
  // The whole job takes well under 100 ms once its process is up, so the
  // kill is counted from the first change the child makes to the base or
  // the delta, not from its start.
  auto stamp = [&] {
    std::string s;
    for (const auto& f : {base, delta}) {
      std::error_code ec;
      const auto size = fs::file_size(f, ec);
      const auto time = fs::last_write_time(f, ec);
      s += std::to_string(ec ? 0 : size) + ":" + std::to_string(time.time_since_epoch().count()) + ";";
    }
    return s;
  };
  int killed = 0;
  for (int round = 0; round < 8; ++round) {
    const int after = std::uniform_int_distribution<int>(0, 30)(random);
    const std::string before = stamp();
    const int rc = velmor_test::run_own_test(child_test, dir / "child.txt", dir / "child-machine", env,
                                             [&] { return stamp() != before; }, after);
    std::cout << "round " << round << ": killed " << after << " ms after its first write, exit " << rc << "\n";
    ASSERT_TRUE(rc == 0 || rc == 128 + SIGKILL) << velmor_test::read_file(dir / "child.txt");
    if (rc != 0) ++killed;
    if (fs::exists(base)) {
      const fs::path copy = dir / "copy.vhdx";
      fs::copy_file(base, copy, fs::copy_options::overwrite_existing);
      std::string log;
      EXPECT_EQ(sh("qemu-img check -r all -f vhdx " + quoted(copy), &log), 0) << "round " << round << "\n" << log;
      fs::remove(copy);
    }
    if (fs::exists(delta)) {
      // A delta left opens, unless its merge had ended (the process was
      // killed before it removed the delta): then it no longer matches its
      // base, no merge note speaks for it, and the next run removes it.
      disk::virtual_disk_info info;
      const std::uint32_t opened = disk::get_virtual_disk_info(w(delta), info);
      if (opened == platform::vdisk::ERROR_VHD_CHILD_PARENT_ID_MISMATCH) {
        EXPECT_FALSE(fs::exists(delta.string() + ".merging")) << "round " << round;
      } else {
        EXPECT_EQ(opened, 0u) << "round " << round;
      }
    }
  }
  EXPECT_GT(killed, 0) << "no process was killed";
  EXPECT_EQ(velmor_test::run_own_test(child_test, dir / "child.txt", dir / "child-machine", env), 0)
      << velmor_test::read_file(dir / "child.txt");
  std::string log;
  EXPECT_EQ(sh("qemu-img check -f vhdx " + quoted(base), &log), 0) << log;
  EXPECT_TRUE(qemu_raw(base).substr(0, size) == wanted) << "the replica differs from the disk";
  EXPECT_FALSE(fs::exists(delta));
  std::string left;
  for (const auto& e : fs::directory_iterator(repo_dir)) left += e.path().filename().string() + " ";
  EXPECT_EQ(files_named(repo_dir, "img-"), 0u) << left;
}

// The child of the case above: the job of the parent's folders, run until
// the second snapshot is written.
TEST_F(virtual_disk_writer_test, DISABLED_child_runs_the_job_of_its_parent) {
  const char* shared = std::getenv("VELMOR_VD_CHILD");
  const char* program = std::getenv("VELMOR_VD_PROGRAM");
  if (!shared || !program) GTEST_SKIP() << "run by the killed-process case only";
  const fs::path parent = shared;
  platform::set_program_folder(program);
  repo_dir = parent / "repo";
  vms = parent / "vms";
  {
    std::lock_guard g(console->m);
    console->record = parent / "taken.txt";
    console->writing = detail({"s1", "s2"}, quill::virtual_disk_format::VHDX, 20 * MiB);
  }
  const fs::path config = fs::path(program) / "jobs" / (std::string(job_id) + ".wrt");
  std::shared_ptr<server::writing_job> job;
  if (fs::exists(config)) {
    job = writing_test::load_writing_job(&owner, config);
  } else {
    job = make_job();
  }
  ASSERT_TRUE(job);
  for (int run = 0; run < 4; ++run) {
    if (job->get_current_snapshot() == "s2" && (job->get_state() & 0x7FFFFFFF) == quill::job_state::job_state_finished)
      break;
    job->execute();
  }
  EXPECT_EQ(job->get_current_snapshot(), "s2");
  EXPECT_EQ(job->get_state() & 0x7FFFFFFF, quill::job_state::job_state_finished);
  if (HasFailure())
    for (const auto& m : job->get_messages()) std::cout << "message: " << m.desc << "\n";
}

// An object-storage target takes a job but gives no reader-writer.
TEST_F(virtual_disk_writer_test, object_storage_writer_does_no_work) {
  auto d = detail({}, quill::virtual_disk_format::VHD, 8 * MiB);
  d.detect_type = quill::detect_type::S3_STORAGE;
  recording_owner job;
  auto writer = server::disk_writer::create(job, d);
  ASSERT_TRUE(writer);
  EXPECT_TRUE(writer->initial());
  EXPECT_FALSE(writer->open(key, false));
  EXPECT_TRUE(writer->finish("", false, ""));
}
