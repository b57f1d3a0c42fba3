// Removing an iSCSI connection: its disks go offline at once, and the
// removal check ends itself when the disks are gone.
#include <gtest/gtest.h>

#include "client/jobs/iscsi_remove_job.hpp"
#include "client/program/client_service_handler.hpp"
#include "disk_images.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/process_env.hpp"
#include "tessel/common/trigger.hpp"
#include "tessel/windows/storage/storage.hpp"
#include "test_support.hpp"

namespace {

TEST(iscsi_remove, the_disks_go_offline_and_the_check_ends_when_they_are_gone) {
  velmor_test::temp_dir dir{"client-iscsi"};
  platform::set_program_folder(dir.path());
  auto image = dir / "target.img";
  velmor_test::make_mbr_image(image, 8 << 20, "label: dos\nlabel-id: 0x41\nstart=2048, size=8192, type=7\n");
  velmor_test::add_image_disk(1, image);  // serial VLM1001
  velmor_test::add_image_disk(2, dir / "target.img");  // serial VLM1002, not the connection's

  cloud::quill::iscsi_connection_info info;
  info.id = "conn-1";
  info.disks = {"VLM1001"};
  {
    client::client_service_handler h(L"", true);
    h.remove_iscsi_connection(info);
    auto storage = tessel::windows::storage::storage::get_local();
    ASSERT_TRUE(storage);
    EXPECT_TRUE(storage->get_disk(1)->is_offline());
    EXPECT_FALSE(storage->get_disk(2)->is_offline());
    auto triggers = h.get_scheduler().get_job_triggers(L"conn-1.rescan");
    ASSERT_EQ(triggers.size(), 1u);
    auto every = std::dynamic_pointer_cast<tessel::interval_trigger>(triggers.front());
    ASSERT_TRUE(every);
    EXPECT_EQ(every->get_interval(), boost::posix_time::seconds(15));
  }

  client::iscsi_remove_job check(info);
  EXPECT_EQ(check.get_id(), L"conn-1.rescan");
  check.execute();
  EXPECT_FALSE(check.removing);
  ASSERT_TRUE(platform::disks::remove_disk(1));
  check.execute();
  EXPECT_TRUE(check.removing);
  platform::set_program_folder({});
}

}  // namespace
