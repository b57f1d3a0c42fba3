// The HTTPS image writer against the intake served over HTTPS on loopback,
// the server's certificate verified against a CA the test made.
#include <gtest/gtest.h>

#include <atomic>

#include "client/replication/image_operation_https_rw.hpp"
#include "common/connections/t_curl_client.hpp"
#include "connection_test_support.hpp"
#include "peers/https_thrift_peer.hpp"
#include "peers/test_certificates.hpp"
#include "replication_fixture.hpp"

namespace client::replication::test {
namespace {

using namespace cloud::quill;
using apache::thrift::transport::TCurlClient;

// Counts the two ways of closing.
struct closes_counted : server::test::intake {
  using server::test::intake::intake;
  // Atomic because the peer may run the handler on a thread other than the one on which the test
  // reads the counts.
  std::atomic<int> close2_calls{0}, close3_calls{0};
  bool close2(const std::string& id, const bool canceled, const bool checkpoint) override {
    ++close2_calls;
    // Marks the base call, so that if it forwards to the virtual close3, which lands in the
    // override below, one client close2 is not also counted as a close3.
    inside_close2 = true;
    bool r = intake::close2(id, canceled, checkpoint);
    inside_close2 = false;
    return r;
  }
  // Per thread, so a close3 arriving on another thread while a close2 is running still counts.
  static inline thread_local bool inside_close2 = false;
  bool close3(const std::string& id, const bool canceled, const bool checkpoint, const std::string& c) override {
    if (!inside_close2) ++close3_calls;
    return intake::close3(id, canceled, checkpoint, c);
  }
};

// Member order matters: the certificates are written into pki, so the folder has to exist first,
// and the peer, declared last, uses both the certificates and the intake.
struct https_writer_test : ::testing::Test, server::test::folders {
  velmor_test::temp_dir pki{"pki"};
  velmor_test::peers::certificate_files certs = velmor_test::peers::make_test_certificates(pki.path());
  std::shared_ptr<closes_counted> intake = std::make_shared<closes_counted>(db_op(), repo_op());
  std::unique_ptr<velmor_test::peers::https_thrift_peer> peer;
  void SetUp() override {
    // The CA is a static setting of TCurlClient, shared by all its users in the process; TearDown
    // empties it so that this test's CA does not carry over into the next test.
    TCurlClient::set_ca_file(certs.ca.string());
    peer = std::make_unique<velmor_test::peers::https_thrift_peer>(
        certs, "/service", std::make_shared<image_operation_serviceProcessor>(intake));
  }
  void TearDown() override {
    peer.reset();
    TCurlClient::set_ca_file("");
  }
};

TEST_F(https_writer_test, posts_to_the_service_path_skips_empty_candidates_and_clones_keep_the_host) {
  image_operation_https_rw w({"", "127.0.0.1"}, "", peer->port(), "");
  ASSERT_TRUE(w.connect());
  EXPECT_EQ(w.current_host(), "127.0.0.1");
  ASSERT_TRUE(w.create(info(server::test::image_name(1))));
  // clone returns the base type; the cast proves the copy is still an HTTPS writer.
  auto c = std::dynamic_pointer_cast<image_operation_https_rw>(w.clone());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->current_host(), "127.0.0.1");
  EXPECT_EQ(c->image_id, w.image_id);
  std::int32_t result = 0;
  c->set_send_limit(1 << 10);
  EXPECT_TRUE(c->write(0, std::string(65536, 'h'), result));
  EXPECT_EQ(result, 65536);
  for (const auto& r : peer->requests()) EXPECT_EQ(r.path, "/service");
  // With checkpoint false the close goes out as close2, which has no parameter for the comment, so
  // the text never leaves the client.
  EXPECT_TRUE(w.close(false, false, "ignored"));
  EXPECT_EQ(intake->close2_calls, 1);
  EXPECT_EQ(intake->close3_calls, 0);
}

TEST_F(https_writer_test, a_checkpoint_closes_with_its_comment_and_an_unknown_host_gives_no_writer) {
  image_operation_https_rw w({"127.0.0.1"}, "127.0.0.1", peer->port(), "");
  ASSERT_TRUE(w.create(info(server::test::image_name(2))));
  EXPECT_TRUE(w.close(false, true, "{\"quiescent\":true}"));
  EXPECT_EQ(intake->close3_calls, 1);

  connection_test::instant_clock clock;
  // Installed before the connects that are meant to fail, so pauses taken on the platform clock
  // cost no real time.
  platform::scoped_clock use(clock);
  connect_parameters p;
  p.transport = transport_type::HTTPS;
  p.https_port = peer->port();
  EXPECT_FALSE(image_operation_rw::connect(p));  // no address at all
  p.server_addresses = {"127.0.0.1"};
  // This success matters for the last check: the parameters stay the same, so only the missing CA
  // can explain that failure.
  EXPECT_TRUE(image_operation_rw::connect(p));
  // Without the test CA the server's certificate is not trusted.
  TCurlClient::set_ca_file("");
  EXPECT_FALSE(image_operation_rw::connect(p));
}

TEST_F(https_writer_test, replicate_disk_over_https_into_the_intake) {
  program_folder program;
  velmor_test::temp_dir disks{"disks"};
  // 3 << 20 is 3,145,728 bytes, three times the 1 << 20 given to whole_disk below.
  const std::uint64_t size = 3 << 20;
  const std::string bytes = mixed_bytes(size, 13);
  velmor_test::write_file(disks / "d0.img", bytes);
  owner me;
  auto r = request(repo.path().string(), 4, true);
  r.transmit_type = transport_type::HTTPS;
  struct https_job : file_disk_job {
    using file_disk_job::file_disk_job;
    // Keeps everything the job derives from its request and replaces only the port, since the
    // peer's is known only at run time.
    connect_parameters make_connect_parameters() override {
      auto c = client_job::make_connect_parameters();
      c.https_port = port;
      return c;
    }
  };
  auto job = std::make_shared<https_job>(me, platform::utf8_to_wide(job_guid), r);
  job->port = peer->port();
  // Key 0 is the disk number passed to replicate_disk below, while "disk-0" is the same disk's key
  // in the request and in progress.
  job->disks[0] = disks / "d0.img";
  auto p = std::make_shared<client_job_progress>();
  p->size = size;
  ASSERT_TRUE(job->get_output_image_info("disk-0", *p));
  job->progress["disk-0"] = p;
  auto blocks = whole_disk(size, 1 << 20);
  ASSERT_TRUE(job->replicate_disk(0, size, blocks, {}, *p));
  // Compares content rebuilt from the repository folder, so a job that merely reports success does
  // not pass.
  EXPECT_EQ(replay(repo.path(), server::test::image_name(1), size), bytes);
}

}  // namespace
}  // namespace client::replication::test
