// The client's own job kinds in the service handler: create_job of types 1
// and 3 makes replication jobs the handler owns, whose pass runs at once
// (its snapshot set is found through the handler; a job disk this machine
// lacks then ends it as an error with its message); a
// request with check items brings its check job; a new handler loads all
// three back from the jobs folder.
#include <gtest/gtest.h>

#include <thread>

#include "client/program/client_service_handler.hpp"
#include "client/replication/checkitem_job.hpp"
#include "client/replication/offline_client_job.hpp"
#include "client/snapshots/vss_snapshot.hpp"
#include "ntfs_machine.hpp"
#include "platform/process_env.hpp"
#include "test_support.hpp"
#include "tessel/common/strings.hpp"

namespace {

namespace quill = cloud::quill;
namespace fs = std::filesystem;
using client::client_service_handler;

const std::string replica_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string offline_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class handler_job_kinds : public velmor_test::ntfs_machine {
 protected:
  void SetUp() override {
    ntfs_machine::SetUp();
    client::job_kinds::clear();
    client::register_client_job_kinds();
    // A machine with one NTFS volume and a snapshot set of it.
    const auto names = add_ntfs_disk(1, {10}, L" ");
    ASSERT_EQ(names.size(), 1u);
    client::vss_snapshot vss;
    auto taken = vss.take_snapshot({names[0]});
    ASSERT_EQ(taken.size(), 1u);
    snapshot = client::to_snapshot_record(*taken[0]);
  }
  void TearDown() override {
    client::job_kinds::clear();
    ntfs_machine::TearDown();
  }
  quill::create_client_job request(int type) const {
    quill::create_client_job r;
    r.snapshots = {snapshot};
    r.type = static_cast<quill::job_type::type>(type);
    // No server listens here: the pass fails on its own, before sending.
    r.server = {"127.0.0.1"};
    quill::disk_image_info d;
    d.name = "image-1";
    r.disks["{\"serial_number\":\"ABSENT-DISK\"}"] = d;
    return r;
  }
  static bool has_message(const quill::client_job_detail& d, const std::string& text) {
    for (const auto& h : d.histories)
      if (h.description.find(text) != std::string::npos) return true;
    return false;
  }

  quill::snapshot snapshot;
};

TEST_F(handler_job_kinds, create_job_runs_a_pass_owned_by_the_handler_and_brings_the_check_job) {
  const auto program = dir / "program";
  {
    client_service_handler h(L"", true);
    auto r = request(1);
    r.__set_checkitems({{quill::checkitem_type::CHECKITEM_FILE, {(program / "watched.txt").string()}}});
    quill::client_job_detail d;
    h.create_job(d, replica_id, r);
    h.create_job(d, offline_id, request(3));

    // A job whose run has ended leaves the scheduler: the handler keeps it.
    auto replica = std::dynamic_pointer_cast<client::replication::client_job>(h.job_of(tessel::from_utf8(replica_id)));
    ASSERT_TRUE(replica);
    EXPECT_EQ(replica->owner, &h.job_owner());
    EXPECT_TRUE(std::dynamic_pointer_cast<client::replication::offline_client_job>(h.job_of(tessel::from_utf8(offline_id))));
    auto check = std::dynamic_pointer_cast<client::replication::checkitem_job>(
        h.get_scheduler().get_job(tessel::from_utf8(replica_id) + L".kjob"));
    ASSERT_TRUE(check);
    EXPECT_EQ(check->owner, &h.job_owner());
    EXPECT_TRUE(fs::exists(program / "jobs" / (replica_id + ".kjob")));

    // The pass runs at once and finds no disk of the job on this machine.
    bool failed = false;
    for (int i = 0; i < 600 && !failed; ++i) {
      h.get_job(d, replica_id, "2000-01-01 00:00:00");
      failed = has_message(d, "Failed to protect disk") && !h.is_running_job(replica_id);
      if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(d.state & quill::job_state::job_state_finished, 0);
    std::string id, machine;
    client::replication::client_job_base::load_config(replica->config_path, id, machine);
    EXPECT_EQ(machine, h.job_owner().get_machine_id());
    h.terminate();
  }
  // A new service loads the three jobs back by their files.
  client_service_handler again(L"", true);
  EXPECT_TRUE(std::dynamic_pointer_cast<client::replication::client_job>(again.job_of(tessel::from_utf8(replica_id))));
  EXPECT_TRUE(
      std::dynamic_pointer_cast<client::replication::offline_client_job>(again.job_of(tessel::from_utf8(offline_id))));
  EXPECT_TRUE(std::dynamic_pointer_cast<client::replication::checkitem_job>(
      again.get_scheduler().get_job(tessel::from_utf8(replica_id) + L".kjob")));
  again.terminate();
}

}  // namespace
