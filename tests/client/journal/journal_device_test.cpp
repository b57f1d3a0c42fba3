// The driver requests through the stand-in: a restart between requests, a
// second invalid handle, growing answers, and the journal file's extents
// against ntfsinfo's view of the same file.
#include <regex>
#include <sstream>

#include "common/disk/direct_io_rw.hpp"
#include "common/disk/ntfs_parser.hpp"
#include "journal_fixture.hpp"

namespace journal_test {

namespace {

std::uint32_t runtime_count(const std::vector<std::uint8_t>& r) {
  std::uint32_t n = 0;
  std::memcpy(&n, r.data() + jd::runtime_extents_at, 4);
  return n;
}

}  // namespace

TEST_F(journaled_volume, restart_reopens_once_and_a_second_failure_is_returned) {
  jd::settings s;
  s.journal_bytes = 1 * MiB;
  make(4096, s);
  auto device = cj::open_journal_device();
  ASSERT_NE(device, pd::INVALID_HANDLE_VALUE);
  auto first = cj::read_journal_checkpoint(device);
  ASSERT_EQ(first.size(), 1u);
  jd::restart();
  auto stale = device;
  auto again = cj::read_journal_checkpoint(device);
  EXPECT_NE(device, stale);  // the slot holds the new handle
  EXPECT_EQ(again, first);

  // Both the request and the retried request fail.
  jd::fail_requests(platform::ERROR_INVALID_HANDLE, 2);
  std::uint32_t flag = 1, out = 0;
  platform::DWORD size = 4;
  EXPECT_FALSE(cj::journal_device_ioctl(device, jd::IOCTL_ZKJR_OPTIMIZE_JOURNAL, &flag, 4, &out, size));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);
  EXPECT_TRUE(cj::journal_device_ioctl(device, jd::IOCTL_ZKJR_OPTIMIZE_JOURNAL, &flag, 4, &out, size));
  pd::CloseHandle(device);
  EXPECT_TRUE(cj::optimize_journal(true));

  // No driver: the device does not open, the requests give nothing.
  jd::uninstall();
  EXPECT_EQ(cj::open_journal_device(), pd::INVALID_HANDLE_VALUE);
  EXPECT_TRUE(cj::get_journal_checkpoint().empty());
  EXPECT_FALSE(cj::optimize_journal(false));
}

TEST_F(journaled_volume, fragmented_journal_grows_the_runtime_answer_and_matches_ntfsinfo) {
  jd::settings s;
  s.journal_bytes = 24 * 4096;
  s.fragments = 4;
  make(4096, s);
  auto device = cj::open_journal_device();
  platform::GUID g = pd::parse_guid(guid_);
  auto runtime = cj::get_journal_runtime(device, reinterpret_cast<const std::uint8_t*>(&g));
  pd::CloseHandle(device);
  ASSERT_GE(runtime.size(), 120u);
  std::uint32_t n = runtime_count(runtime);
  EXPECT_GE(n, 2u);
  EXPECT_GT(runtime.size(), 120u);
  EXPECT_EQ(runtime.size() % 120, 0u);  // grown in 120-byte steps

  // ntfsinfo of the volume's copy lists the same runs.
  auto part = images_.path() / "copy.part";
  std::string out;
  ASSERT_EQ(sh("dd if=" + quoted(image_) + " of=" + quoted(part) + " bs=1M skip=1 count=40 status=none && ntfsinfo -v -F '/System Volume Information/w10.journal' " + quoted(part), &out), 0) << out;
  std::regex run(R"(0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+))");
  std::vector<std::pair<std::int64_t, std::int64_t>> truth;  // {lcn, length}
  for (std::sregex_iterator i(out.begin(), out.end(), run), e; i != e; ++i)
    truth.emplace_back(std::stoll((*i)[2], nullptr, 16), std::stoll((*i)[3], nullptr, 16));
  auto given = retrieval_runs(runtime.data() + jd::runtime_extents_at);
  EXPECT_EQ(given, truth) << out;
  std::int64_t clusters = 0;
  for (auto [lcn, length] : given) clusters += length;
  EXPECT_EQ(clusters * 4096, 24 * 4096);

  // The project's own NTFS reader finds the same extents on the disk.
  auto rw = disk::direct_io_rw::open(image_.wstring(), true, false, true);
  auto ntfs_volume = ntfs::volume::open(rw, offset_);
  ASSERT_TRUE(ntfs_volume);
  auto folder = ntfs_volume->find_file(L"System Volume Information", nullptr);
  ASSERT_TRUE(folder);
  auto file = ntfs_volume->find_file(L"w10.journal", folder);
  ASSERT_TRUE(file);
  std::vector<std::pair<std::int64_t, std::int64_t>> parsed;
  for (auto& e : file->data_extents())
    parsed.emplace_back(static_cast<std::int64_t>((e.disk_offset - offset_) / 4096), static_cast<std::int64_t>(e.length / 4096));
  EXPECT_EQ(parsed, truth);

  // The parser reads through those extents.
  auto t = track();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->extents.size(), n);
  auto previous = checkpoint();
  std::string before = volume_bytes();
  change([&](velmor_test::ntfs_fill& f) { ASSERT_TRUE(f.make("/x", false, random_bytes(700000, 3))); });
  EXPECT_TRUE(apply(before, t->get_changed_areas(previous, checkpoint(), false)) == volume_bytes());

  // RUNTIME refused: no record.
  jd::fail_runtime(true);
  device = cj::open_journal_device();
  EXPECT_TRUE(cj::get_journal_runtime(device, reinterpret_cast<const std::uint8_t*>(&g)).empty());
  pd::CloseHandle(device);
}

// Many journaled volumes: the checkpoint answer grows by 480 bytes until
// all states fit.
TEST_F(journaled_volume, checkpoint_of_many_volumes_grows_its_buffer) {
  image_ = images_.path() / "many.img";
  std::string script = "label: gpt\n";
  for (int i = 0; i < 13; ++i) script += "size=3MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n";
  velmor_test::make_mbr_image(image_, 48 * MiB, script);
  auto table = velmor_test::read_sfdisk_json(image_);
  ASSERT_EQ(table.partitions.size(), 13u);
  for (auto& p : table.partitions)
    velmor_test::format_range(image_, p.start * 512, p.size * 512, "mkntfs -F -Q -q -c 4096 {}");
  velmor_test::add_image_disk(0, image_);
  jd::install();
  jd::settings s;
  s.journal_bytes = 8 * 4096;
  jd::configure(s);
  auto volumes = pd::list_volumes();
  ASSERT_EQ(volumes.size(), 13u);
  for (auto& v : volumes) {
    auto open = v.name.find(L'{'), close = v.name.find(L'}');
    guid_ = platform::wide_to_utf8(v.name.substr(open + 1, close - open - 1));
    ASSERT_TRUE(enable());
  }
  auto all = cj::get_journal_checkpoint();
  EXPECT_EQ(all.size(), 13u);
  // A negative status for one volume.
  jd::fail_volume_status(guid_, true);
  EXPECT_FALSE(enable(jd::IOCTL_ZKJR_IS_ENABLE));
  jd::fail_volume_status(guid_, false);
  EXPECT_TRUE(enable(jd::IOCTL_ZKJR_IS_ENABLE));
  EXPECT_TRUE(enable(jd::IOCTL_ZKJR_DISABLE));
  EXPECT_EQ(cj::get_journal_checkpoint().size(), 12u);
}

}  // namespace journal_test

namespace journal_test {

// The ring as an independent decoder reads it: every changed cluster of the
// volume is in a record of this loop, keys follow their slots, the trailer
// holds the checkpoint's key and id.
TEST_F(journaled_volume, python_decoder_reads_the_recorded_runs) {
  jd::settings s;
  s.journal_bytes = 64 * 4096;
  s.split_length = 16384;
  make(4096, s);
  std::string before = volume_bytes();
  change([&](velmor_test::ntfs_fill& f) { ASSERT_TRUE(f.make("/p", false, random_bytes(600000, 5))); });
  std::string after = volume_bytes();
  auto part = images_.path() / "dec.part";
  auto journal = images_.path() / "w10.journal";
  std::string out;
  ASSERT_EQ(sh("dd if=" + quoted(image_) + " of=" + quoted(part) + " bs=1M skip=1 count=40 status=none && ntfscat " +
                   quoted(part) + " '/System Volume Information/w10.journal' > " + quoted(journal) + " && python3 " +
                   quoted(velmor_test::fixtures_folder().parent_path() / "client/journal/tools/decode_journal.py") + " " +
                   quoted(journal) + " 4096",
               &out),
            0)
      << out;
  std::istringstream lines(out);
  std::string kind;
  std::uint64_t first = 0, loop = 0, latest = 0, id = 0, slots = 0;
  lines >> kind >> first >> loop >> latest >> id >> slots;
  auto now = checkpoint();
  EXPECT_EQ(static_cast<std::int64_t>(latest), now.latest_key);
  EXPECT_EQ(static_cast<std::int64_t>(id), now.id);
  std::vector<bool> covered(length_ / 4096);
  std::uint64_t key = 0, offset = 0, length = 0;
  while (lines >> kind >> key >> offset >> length) {
    ASSERT_LE(offset + length, length_);
    for (std::uint64_t c = offset / 4096; c < (offset + length + 4095) / 4096; ++c) covered[c] = true;
  }
  for (std::uint64_t c = 0; c < length_ / 4096; ++c)
    if (before.compare(c * 4096, 4096, after, c * 4096, 4096) != 0) {
      EXPECT_TRUE(covered[c]) << "cluster " << c;
    }
}

}  // namespace journal_test

namespace journal_test {

// Writes through a volume handle are recorded when the handle closes.
TEST_F(journaled_volume, writes_through_a_volume_handle_are_recorded_at_close) {
  jd::settings s;
  s.journal_bytes = 64 * 4096;
  make(4096, s);
  auto previous = checkpoint();
  std::string before = volume_bytes();
  std::wstring device = volume_;
  device.pop_back();  // no trailing separator: the device, not its root folder
  auto h = pd::CreateFileW(device, pd::GENERIC_READ | pd::GENERIC_WRITE, pd::FILE_SHARE_READ | pd::FILE_SHARE_WRITE,
                           pd::OPEN_EXISTING);
  ASSERT_NE(h, pd::INVALID_HANDLE_VALUE);
  std::string data = random_bytes(10000, 11);
  platform::DWORD done = 0;
  ASSERT_TRUE(pd::WriteFileAt(h, data.data(), static_cast<platform::DWORD>(data.size()), &done, 20 * MiB + 100));
  EXPECT_EQ(checkpoint(), previous);  // not yet: the write session is open
  ASSERT_TRUE(pd::CloseHandle(h));
  auto now = checkpoint();
  EXPECT_NE(now.latest_key, previous.latest_key);
  EXPECT_TRUE(apply(before, track()->get_changed_areas(previous, now, false)) == volume_bytes());
}

}  // namespace journal_test

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace journal_test {

// The driver killed while it records: its state and the journal read back
// from another process still give every change since the previous position.
TEST_F(journaled_volume, driver_killed_while_recording_loses_no_change) {
  jd::settings s;
  s.journal_bytes = 64 * 4096;
  s.split_length = 8192;
  make(4096, s);
  for (int round = 0; round < 4; ++round) {
    auto previous = checkpoint();
    std::string before = volume_bytes();
    // The files change; the recording is left to a process that is killed.
    auto part = images_.path() / "k.part";
    ASSERT_EQ(sh("dd if=" + quoted(image_) + " of=" + quoted(part) + " bs=1M skip=1 count=40 status=none"), 0);
    {
      velmor_test::ntfs_fill fill(part.string());
      ASSERT_TRUE(fill.make("/k" + std::to_string(round), false, random_bytes(900000, round)));
    }
    ASSERT_EQ(sh("dd if=" + quoted(part) + " of=" + quoted(image_) + " bs=1M seek=1 conv=notrunc status=none"), 0);
    pid_t child = ::fork();
    if (child == 0) {
      jd::record(guid_);
      ::_exit(0);
    }
    ::usleep(static_cast<useconds_t>(1000 + 15000 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(jd::record(guid_));  // the next run
    auto now = checkpoint();
    client::changed_areas areas;
    try {
      areas = track()->get_changed_areas(previous, now, false);
    } catch (const std::runtime_error&) {
      continue;  // reported, never short
    }
    EXPECT_TRUE(apply(before, areas) == volume_bytes()) << "round " << round;
  }
}

}  // namespace journal_test
