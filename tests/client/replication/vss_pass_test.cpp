// A pass over a shadow copy: the NTFS volume of a GPT disk is taken as a
// snapshot set, then changed on the live disk; the pass reads the volume's
// ranges through the snapshot's device object, so the replica holds the
// volume of the snapshot's moment, which checks clean.
#include <gtest/gtest.h>

#include "../../disk_images.hpp"
#include "client/snapshots/vss_snapshot.hpp"
#include "common/disk/disk_uri.hpp"
#include "platform/process_env.hpp"
#include "tessel/common/digest.hpp"
#include "pass_fixture.hpp"

namespace client::replication::test {
namespace {

constexpr std::uint64_t MiB = 1 << 20;

// An owner that answers the snapshot sets of the machine, as the client
// service does.
struct snapshot_owner : owner {
  void get_all_snapshots(std::map<std::string, std::vector<cloud::quill::snapshot>>& out) override {
    client::vss_snapshot vss;
    for (const auto& r : vss.query_snapshots()) out[r->snapshot_set_id.to_string()].push_back(to_snapshot_record(*r));
  }
};

using vss_pass = pass_machine<snapshot_owner>;

TEST_F(vss_pass, the_pass_reads_the_volume_as_it_stood_at_its_snapshot) {
  const auto image = images.path() / "disk0.img";
  const auto part = images.path() / "ntfs.part";
  const auto before = images.path() / "before.bin", after = images.path() / "after.bin";
  velmor_test::write_file(before, mixed_bytes(2 * MiB, 11));
  velmor_test::write_file(after, mixed_bytes(2 * MiB, 12));
  std::string out;
  // The file of the snapshot's moment, put in with the NTFS tools.
  velmor_test::make_gpt_image(image, 40 * MiB, "-n 1:2048:+32M -t 1:0700");
  velmor_test::format_range(image, 2048 * 512, 32 * MiB,
                            "mkntfs -F -Q -L DATA {} && ntfscp -f {} " + velmor_test::quoted(before) + " data.bin");
  velmor_test::add_image_disk(0, image);
  auto volumes = platform::disks::list_volumes();
  ASSERT_EQ(volumes.size(), 1u);

  client::vss_snapshot vss;
  auto taken = vss.take_snapshot({volumes[0].name});
  ASSERT_EQ(taken.size(), 1u);
  // Then the live volume gets other content in that file.
  const std::string dd = " bs=512 skip=2048 count=65536 status=none";
  ASSERT_EQ(velmor_test::sh("dd if=" + velmor_test::quoted(image) + " of=" + velmor_test::quoted(part) + dd +
                                " && ntfscp -f " + velmor_test::quoted(part) + " " + velmor_test::quoted(after) +
                                " data.bin && dd if=" + velmor_test::quoted(part) + " of=" + velmor_test::quoted(image) +
                                " bs=512 seek=2048 conv=notrunc status=none",
                            &out),
            0)
      << out;
  const std::string live = velmor_test::read_file(image);

  auto disk = tessel::windows::storage::get_local()->get_disk(0);
  ASSERT_TRUE(disk);
  const std::string key = disk::disk_uri(*disk).to_string();
  auto r = request(repo.path().string(), 2, true);
  auto info = r.disks.at("disk-0");
  r.disks.clear();
  r.disks[key] = info;
  r.snapshots = {to_snapshot_record(*taken[0])};
  auto job = std::make_shared<file_disk_job>(me, platform::utf8_to_wide(job_guid), r);
  job->port = server.port();
  job->disks[0] = image;

  job->execute();

  EXPECT_EQ(job->state.load(), static_cast<std::uint32_t>(cloud::quill::job_state::job_state_finished));
  const std::string replica = replay(repo.path(), server::test::image_name(1), live.size());
  // Over zeros the volume checks clean and holds the file as it was.
  velmor_test::write_file(part, replica.substr(2048 * 512, 32 * MiB));
  EXPECT_EQ(velmor_test::sh("ntfsfix -n " + velmor_test::quoted(part), &out), 0) << out;
  ASSERT_EQ(velmor_test::sh("ntfscat " + velmor_test::quoted(part) + " data.bin | md5sum", &out), 0) << out;
  EXPECT_EQ(out.substr(0, 32), tessel::md5_hex(velmor_test::read_file(before)));
}

}  // namespace
}  // namespace client::replication::test
