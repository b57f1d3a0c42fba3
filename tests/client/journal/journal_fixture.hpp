// A machine with one disk image holding an NTFS volume under the journal
// driver stand-in. Files change through libntfs-3g on a copy of the
// volume's bytes that is then written back over the partition, and the
// driver records the difference, as it would have seen the writes.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "../../disk_images.hpp"
#include "../../platform/disks/ntfs_fill.hpp"
#include "client/journal/changed_blocks_track.hpp"
#include "client/journal/continuous_data_replication.hpp"
#include "client/journal/journal_device.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/disks/partition_table.hpp"
#include "platform/errors.hpp"
#include "platform/utf.hpp"
#include "platform/journal_driver/journal_driver.hpp"
#include "platform/process_env.hpp"
#include "test_support.hpp"

namespace journal_test {

namespace pd = platform::disks;
namespace jd = platform::journal_driver;
namespace cj = client::journal;
using velmor_test::quoted;
using velmor_test::sh;

constexpr std::uint64_t MiB = 1 << 20;

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

inline std::string read_range(const std::filesystem::path& file, std::uint64_t at, std::uint64_t size) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(at));
  std::string s(size, '\0');
  in.read(s.data(), static_cast<std::streamsize>(size));
  s.resize(static_cast<std::size_t>(in.gcount()));
  return s;
}

// The runs {lcn, clusters} of a retrieval-pointers buffer (count at 0,
// starting VCN at 8, {next VCN, LCN} from 16).
inline std::vector<std::pair<std::int64_t, std::int64_t>> retrieval_runs(const std::uint8_t* buffer) {
  std::uint32_t count = 0;
  std::int64_t vcn = 0;
  std::memcpy(&count, buffer, 4);
  std::memcpy(&vcn, buffer + 8, 8);
  std::vector<std::pair<std::int64_t, std::int64_t>> runs;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::int64_t next = 0, lcn = 0;
    std::memcpy(&next, buffer + 16 + 16 * i, 8);
    std::memcpy(&lcn, buffer + 24 + 16 * i, 8);
    runs.emplace_back(lcn, next - vcn);
    vcn = next;
  }
  return runs;
}

class journaled_volume : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_machine_root(root_.path()); }
  void TearDown() override { platform::set_machine_root({}); }

  // Makes the disk (MBR or GPT) and the volume, installs the driver with
  // the settings and enables the volume's journal (unless told not to).
  void make(std::uint32_t cluster, jd::settings settings, bool gpt = false, std::uint64_t volume_bytes = 40 * MiB,
            bool journaled = true) {
    cluster_ = cluster;
    image_ = images_.path() / "disk.img";
    offset_ = MiB;
    length_ = volume_bytes;
    std::string size = std::to_string(volume_bytes / 512);
    if (gpt)
      velmor_test::make_gpt_image(image_, volume_bytes + 4 * MiB, "-n 1:2048:+" + std::to_string(volume_bytes / 1024) + "K -t 1:0700");
    else
      velmor_test::make_mbr_image(image_, volume_bytes + 4 * MiB, "label: dos\nstart=2048, size=" + size + ", type=7\n");
    velmor_test::format_range(image_, offset_, length_,
                              "mkntfs -F -Q -q -s 512 -c " + std::to_string(cluster) + " {}");
    velmor_test::add_image_disk(0, image_);
    auto volumes = pd::list_volumes();
    ASSERT_EQ(volumes.size(), 1u);
    volume_ = volumes[0].name;
    auto open = volume_.find(L'{'), close = volume_.find(L'}');
    guid_ = platform::wide_to_utf8(volume_.substr(open + 1, close - open - 1));
    jd::install();
    jd::configure(settings);
    if (journaled) {
      ASSERT_TRUE(enable());
    }
  }

  bool enable(platform::DWORD code = jd::IOCTL_ZKJR_ENABLE) {
    auto device = cj::open_journal_device();
    if (device == pd::INVALID_HANDLE_VALUE) return false;
    std::uint8_t in[24] = {};
    std::uint32_t one = 1;
    std::memcpy(in, &one, 4);
    platform::GUID g = pd::parse_guid(guid_);
    std::memcpy(in + 4, &g, 16);
    std::uint8_t out[48] = {};
    platform::DWORD size = sizeof out;
    bool ok = cj::journal_device_ioctl(device, code, in, sizeof in, out, size);
    std::int32_t status = 0;
    std::memcpy(&status, out + 8 + 16, 4);
    pd::CloseHandle(device);
    return ok && status >= 0;
  }

  std::string volume_bytes() { return read_range(image_, offset_, length_); }

  // Changes the volume's files, writes the bytes back and lets the driver
  // record them.
  void change(const std::function<void(velmor_test::ntfs_fill&)>& edit) {
    auto part = images_.path() / "volume.part";
    std::string out;
    ASSERT_EQ(sh("dd if=" + quoted(image_) + " of=" + quoted(part) + " bs=1M skip=" + std::to_string(offset_ / MiB) +
                     " count=" + std::to_string(length_ / MiB) + " status=none",
                 &out),
              0)
        << out;
    {
      velmor_test::ntfs_fill fill(part.string());
      ASSERT_TRUE(fill.ok());
      edit(fill);
    }
    ASSERT_EQ(sh("dd if=" + quoted(part) + " of=" + quoted(image_) + " bs=1M seek=" + std::to_string(offset_ / MiB) +
                     " conv=notrunc status=none && rm -f " + quoted(part),
                 &out),
              0)
        << out;
    ASSERT_TRUE(jd::record(guid_));
  }

  cj::position checkpoint() {
    auto all = cj::get_journal_checkpoint();
    auto j = jd::journal(guid_);
    if (!j || !all.count(static_cast<std::int64_t>(j->id))) return {};
    return all[static_cast<std::int64_t>(j->id)];
  }

  cj::track_ptr track(bool no_fallback = false) {
    auto device = cj::open_journal_device();
    platform::GUID g = pd::parse_guid(guid_);
    auto runtime = cj::get_journal_runtime(device, reinterpret_cast<const std::uint8_t*>(&g));
    pd::CloseHandle(device);
    return cj::changed_blocks_track::from_runtime(runtime, volume_, no_fallback);
  }

  // The old bytes with the changed areas read from the live volume.
  std::string apply(std::string old, const client::changed_areas& areas) {
    for (auto& a : areas) {
      EXPECT_GE(a.start, 0);
      EXPECT_LE(static_cast<std::uint64_t>(a.start + a.length), length_);
      auto now = read_range(image_, offset_ + static_cast<std::uint64_t>(a.start), static_cast<std::uint64_t>(a.length));
      std::memcpy(old.data() + a.start, now.data(), now.size());
    }
    return old;
  }

  velmor_test::temp_dir root_{"machine"}, images_{"images"};
  std::filesystem::path image_;
  std::uint64_t offset_ = 0, length_ = 0;
  std::uint32_t cluster_ = 0;
  std::wstring volume_;
  std::string guid_;
};

// The same machine with the process-wide journal flag set, as the client
// service sets it when the driver is there.
class usable_journal : public journaled_volume {
 protected:
  void SetUp() override {
    journaled_volume::SetUp();
    cj::set_journal_usable(true);
  }
  void TearDown() override {
    cj::set_journal_usable(false);
    journaled_volume::TearDown();
  }
};

}  // namespace journal_test
