// The checksum exchange with a target that is not a local folder: a WebDAV
// repository over TLS (Apache on loopback) answers beside a local folder.
#include <gtest/gtest.h>

#include <fstream>

#include "checksum_fixture.hpp"
#include "common/connections/t_curl_client.hpp"
#include "fake_time.hpp"
#include "job_test_support.hpp"
#include "peers/webdav_server.hpp"
#include "platform/utf.hpp"
#include "server/jobs/job_records.hpp"
#include "server/protection/physical_reading_job.hpp"
#include "test_support.hpp"

namespace {

using namespace jobs_test;
using namespace checksum_test;
namespace fs = std::filesystem;

quill::disks_checksums two_blocks(const std::string& second) {
  return sums({{"disk", {block(0, 16, "x"), block(16, 16, second)}}});
}

TEST(checksum_targets, a_webdav_target_answers_beside_a_local_folder) {
  // Apache is up before the clock turns fake.
  velmor_test::peers::webdav_server_options options;
  options.tls = true;
  velmor_test::peers::webdav_server dav(options);
  velmor_test::fake_time clock{"2024-04-10 09:00:00"};
  clock_pump pump{clock.clock};
  program_folder folder;
  fake_owner owner;
  velmor_test::temp_dir dir{"targets"};
  apache::thrift::transport::TCurlClient::set_ca_file(dav.certificates().ca.string());

  auto d = detail_of(quill::job_type::physical_reading_job);
  auto j = std::make_shared<probe>(&owner, job_id, d);
  quill::reading_job_create_detail k;
  k.connections.conn.type = quill::folder_type::LOCAL_FOLDER;
  k.connections.conn.detail.local.path = (dir.path() / "own").string();
  fs::create_directories(dir.path() / "own");
  quill::cascading local;
  local.machine_id = "target-local";
  local.conn.type = quill::folder_type::LOCAL_FOLDER;
  local.conn.detail.local.path = (dir.path() / "local").string();
  fs::create_directories(dir.path() / "local");
  quill::cascading remote;
  remote.machine_id = "target-dav";
  remote.conn.type = quill::folder_type::WEBDAV;
  remote.conn.detail.remote.path = dav.url();
  remote.conn.detail.remote.username = options.user;
  remote.conn.detail.remote.password = options.password;
  remote.conn.detail.remote.port = 0;  // the address names the port
  remote.conn.detail.remote.timeout = 60;
  k.connections.branches["branch-local"] = local;
  k.connections.branches["branch-dav"] = remote;
  owner.console->reading_detail = k;
  j->set_kind_detail(k);
  j->attach(owner.get_management_link("k", "", d));
  j->snapshot_id = set_id;

  const std::string request = std::string(job_id) + set_id + ".chk";
  const std::string result = request + ".result";
  auto mine = two_blocks("y");
  ASSERT_TRUE(j->request_checksums(mine, platform::utf8_to_wide(request)));
  EXPECT_EQ(server::read_disks_checksums((dav.files() / request).wstring()).checksums, mine.checksums)
      << "the request reached the WebDAV target";
  EXPECT_TRUE(fs::exists(dir.path() / "local" / request));

  std::ofstream(dir.path() / "local" / result, std::ios::binary) << server::disks_checksums_to_string(mine);
  std::ofstream(dav.files() / result, std::ios::binary) << server::disks_checksums_to_string(two_blocks("other"));
  ASSERT_TRUE(j->read_checksum_result(platform::utf8_to_wide(request), platform::utf8_to_wide(result)));
  auto merged = server::read_disks_checksums(j->get_checksums_file());
  EXPECT_EQ(merged.checksums.at("disk")[0].checksum, "x");
  EXPECT_EQ(merged.checksums.at("disk")[1].checksum, "") << "the WebDAV target saw another block";
  EXPECT_FALSE(fs::exists(dav.files() / request));
  EXPECT_FALSE(fs::exists(dav.files() / result));
  EXPECT_FALSE(fs::exists(dir.path() / "local" / result));
  apache::thrift::transport::TCurlClient::set_ca_file("");
}

}  // namespace
