// The connector records and the factory, the factory over the test console.
#include <gtest/gtest.h>

#include "tessel/common/json_parser.hpp"
#include <cstdio>
#include <future>
#include <thread>

#include "common/connections/t_curl_client.hpp"
#include "peers/test_console.hpp"
#include "platform/process_env.hpp"
#include "server/cloud/openstack_cloud_op.hpp"
#include "server/cloud/ovirt_op.hpp"
#include "server/cloud/phegda_cloud_op.hpp"
#include "server/cloud/zstack_cloud_op.hpp"
#include "server/jobs/mgmt_op_link.hpp"
#include "test_support.hpp"

namespace {

using namespace server::clouds;
using namespace velmor_test::peers;
namespace quill = cloud::quill;

// The flag travels as the text "true" or "false" rather than a JSON boolean, an object with
// nothing set counts as full, and the text ends in a newline.
TEST(cloud_records, backup_info_texts) {
  EXPECT_EQ(backup_info{}.to_json(), "{\"cbt\":\"\",\"cbt_info\":\"\",\"uri\":\"\",\"uuid\":\"\",\"is_full\":\"true\"}\n");
  backup_info b;
  b.uri = "nbd://h/x";
  b.cbt = "AAE=";
  // The quote inside this value makes the round trip cover escaping in to_json and unescaping in
  // from_json.
  b.uuid = "v\"1";
  b.is_full = false;
  auto back = backup_info::from_json(b.to_json());
  EXPECT_EQ(back.uri, b.uri);
  EXPECT_EQ(back.cbt, b.cbt);
  EXPECT_EQ(back.uuid, b.uuid);
  EXPECT_FALSE(back.is_full);
  // Empty text, broken JSON, an empty object and an array all give the default object instead of
  // an exception, so a caller sees empty fields and is_full true.
  for (const char* text : {"", "not json {", "{}", "[1,2]"}) {
    SCOPED_TRACE(text);
    auto d = backup_info::from_json(text);
    EXPECT_TRUE(d.uri.empty() && d.cbt.empty() && d.cbt_info.empty() && d.uuid.empty());
    EXPECT_TRUE(d.is_full);
  }
  EXPECT_FALSE(backup_info::from_json("{\"is_full\":\"false\"}").is_full);
  // A word that is neither "true" nor "false" falls back to the default, true.
  EXPECT_TRUE(backup_info::from_json("{\"is_full\":\"maybe\"}").is_full);
}

TEST(cloud_records, curl_errors_snapshot_names_and_ids) {
  EXPECT_EQ(format_curl_error(CURLE_OK), "[0]No error");
  EXPECT_EQ(format_curl_error(CURLE_PEER_FAILED_VERIFICATION).substr(0, 4), "[60]");
  boost::property_tree::ptree none;
  none.put("CloudType", "OpenStack");
  openstack_cloud_op o(none);
  cloud_op& c = o;
  // The prefix comes off once and only at the start: "snapshot-snapshot-a" keeps its second
  // prefix, "x-snapshot-abc" is left whole, and a bare "snapshot-" leaves an empty id.
  const std::pair<const char*, const char*> ids[] = {
      {"abc", "abc"}, {"snapshot-abc", "abc"}, {"x-snapshot-abc", "x-snapshot-abc"}, {"snapshot-", ""},
      {"snapshot-snapshot-a", "snapshot-a"}};
  for (const auto& [in, id] : ids) {
    SCOPED_TRACE(in);
    EXPECT_EQ(c.get_snapshot_id(in), id);
  }
  EXPECT_EQ(c.get_snapshot_name("abc"), "snapshot-abc");
  EXPECT_EQ(c.get_snapshot_name("snapshot-abc"), "snapshot-abc");
  EXPECT_EQ(c.get_volume_image("v1"), "volume-v1");
  EXPECT_FALSE(c.verify());
  // The reader-writer stays null: this connector answers false and leaves the ranges empty even
  // without a disk to read.
  std::shared_ptr<disk::universal_rw> rw;
  changed_ranges ranges;
  EXPECT_FALSE(c.get_changed_blocks("i", rw, "a", "b", ranges));
  EXPECT_TRUE(ranges.empty());
  EXPECT_FALSE(c.supports_change_tracking());
  EXPECT_FALSE(c.use_change_tracking("m"));
  EXPECT_EQ(c.get_cloud_type(), "OpenStack");
}

TEST(cloud_records, snapshot_objects_identity_texts_and_segments) {
  std::istringstream in(R"({"id":"s","size":2,"volume_id":"v","metadata":{"SnapshotId":"7","IsCheckPoint":"1"}})");
  boost::property_tree::ptree t;
  boost::property_tree::read_json(in, t);
  auto i = openstack_cloud_op::read_snapshot(t);
  // The platform counts in GiB and the record in bytes: 2 * 2^30 = 2147483648, a value that no
  // longer fits a signed 32-bit integer.
  EXPECT_EQ(i.size, 2147483648ULL);
  EXPECT_EQ(i.snapshot_id, "7");
  EXPECT_TRUE(i.is_checkpoint);
  // "1" marks a checkpoint, but "yes" and the upper-case "TRUE" do not; the empty entry leaves the
  // key out altogether. A size that is no number reads as 0 and does not throw.
  for (const char* mark : {"yes", "TRUE", ""}) {
    boost::property_tree::ptree s;
    if (*mark) s.put("metadata.IsCheckPoint", mark);
    s.put("size", "x");
    auto r = openstack_cloud_op::read_snapshot(s);
    EXPECT_FALSE(r.is_checkpoint) << mark;
    EXPECT_EQ(r.size, 0u);
  }
  // The identity keeps the first 20 characters, so "KLMN" is dropped from this 24-character id.
  // The next case shows that quotes and backslashes are escaped.
  EXPECT_EQ(openstack_cloud_op::disk_identity("0123456789abcdefghijKLMN"),
            "{ \"serial_number\": \"0123456789abcdefghij\" }");
  EXPECT_EQ(openstack_cloud_op::disk_identity("a\"b\\"), "{ \"serial_number\": \"a\\\"b\\\\\" }");
  // Letters, digits and "-", "_", "~", "." pass unchanged. A slash must become %2F, or an id could
  // reach another resource; a percent sign is itself encoded, so "%2e" cannot turn into a dot on
  // the other side.
  const std::pair<const char*, const char*> segments[] = {
      {"9b1c-AZ_~.x", "9b1c-AZ_~.x"}, {"../volumes/X", "..%2Fvolumes%2FX"}, {"a?b#c d", "a%3Fb%23c%20d"},
      {"%2e", "%252e"}};
  for (const auto& [id, want] : segments) {
    std::string out;
    ASSERT_TRUE(rest::encode_segment(id, out)) << id;
    EXPECT_EQ(out, want);
  }
  std::string out;
  for (const char* bad : {"", ".", ".."}) EXPECT_FALSE(rest::encode_segment(bad, out)) << bad;
}

TEST(cloud_records, zone_texts) {
  // The offset is in seconds, and zero takes the minus sign. Seconds below a full minute are
  // dropped: 90 gives 00:01, while -19800 is 5 hours 30 minutes west.
  const std::pair<int, const char*> zones[] = {{0, "UTC-00:00"},     {3600, "UTC+01:00"}, {-3600, "UTC-01:00"},
                                               {90, "UTC+00:01"},    {28800, "UTC+08:00"}, {-19800, "UTC-05:30"}};
  for (const auto& [offset, text] : zones) EXPECT_EQ(zone_text(offset), text) << offset;
}

// A console that answers get_cloud_info from the documents a test stores.
class cloud_console : public console_handler {
 public:
  void get_cloud_info(std::string& out, const std::string& session, const std::string& id) override {
    // Counted before the sleep and the lookup, so calls that time out or end in an exception are
    // in the count too.
    count("get_cloud_info", session);
    if (id == "silent") std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // Taken after the sleep, so a silent call does not hold the lock while it waits.
    std::lock_guard g(lock_);
    auto it = clouds.find(id);
    if (it == clouds.end()) {
      quill::invalid_operation e;
      e.why = "no such cloud";
      throw e;
    }
    out = it->second;
  }
  std::map<std::string, std::string> clouds;  // filled before serving
};

// The members depend on their order: the certificates are written below dir, which must exist
// first. The CA file and the program folder are process-wide settings, so TearDown resets both, or
// later tests would inherit them. The handler is shared with the console, which lets a test read
// the call counts afterwards.
struct cloud_factory : ::testing::Test {
  velmor_test::temp_dir dir{"cloudf"};
  certificate_files certs = make_test_certificates(dir.path() / "pki");
  std::shared_ptr<cloud_console> handler = std::make_shared<cloud_console>();
  void SetUp() override { apache::thrift::transport::TCurlClient::set_ca_file(certs.ca.string()); }
  void TearDown() override {
    apache::thrift::transport::TCurlClient::set_ca_file("");
    platform::set_program_folder({});
  }
};

// Gives the 32 hex digits that the md5sum program prints and cuts off the rest of its output.
// Using a separate program keeps the expected digest independent of the code under test.
std::string md5sum(const std::string& text) {
  velmor_test::temp_dir d{"md5"};
  velmor_test::write_file(d / "in", text);
  std::string cmd = "md5sum < " + (d / "in").string();
  std::FILE* p = ::popen(cmd.c_str(), "r");
  char buffer[64] = {};
  std::size_t n = std::fread(buffer, 1, 32, p);
  ::pclose(p);
  return std::string(buffer, n);
}

// Each cloud_op::get asks the console once, also when the settings are then refused. The final
// count of 14 is made up of os, four refused ids, zs, zs-plain, ph, ph-empty, ov, zs-noport,
// garbled, os from the second thread, and zs again.
TEST_F(cloud_factory, each_cloud_type_builds_its_connector_over_the_wire) {
  velmor_test::temp_dir program{"prog"};
  platform::set_program_folder(program.path());
  // The trailing blank, line ends and tab are there to be trimmed; the connector below must hold
  // the address without them.
  velmor_test::write_file(program / "zstack", "https://diff.test:8443/x \r\n\t");
  handler->clouds = {
      {"os", R"({"CloudType":"OpenStack","cloud_username":"u","Endpoints":{"identity":"https://a/identity"}})"},
      {"os-lower", R"({"CloudType":"openstack"})"},
      {"os-blank", R"({"CloudType":"OpenStack "})"},
      {"none", R"({"endpoint":"x"})"},
      {"zs", R"({"CloudType":"ZSphere","port":8080,"timezone_offset":"-19800"})"},
      {"zs-plain", R"({"CloudType":"ZStack","port":"443"})"},
      {"zs-noport", R"({"CloudType":"ZStack"})"},
      {"ph", R"({"CloudType":"Phegda","access_username":"operator","access_password":"name"})"},
      {"ph-empty", R"({"CloudType":"Phegda","access_username":""})"},
      {"ov", R"({"CloudType":"OVIRT","server":"engine"})"},
      {"garbled", "not json"},
  };
  test_console console(certs, handler);
  server::mgmt_op_link link({console.host()}, "", 0);

  EXPECT_TRUE(std::dynamic_pointer_cast<openstack_cloud_op>(cloud_op::get(link, "os")));
  // The type is compared exactly: another case, a trailing blank, no type at all and an id the
  // console answers with an exception all give a null pointer.
  for (const char* id : {"os-lower", "os-blank", "none", "missing"}) EXPECT_FALSE(cloud_op::get(link, id)) << id;

  auto zs = std::dynamic_pointer_cast<zstack_cloud_op>(cloud_op::get(link, "zs"));
  ASSERT_TRUE(zs);
  EXPECT_EQ(zs->get_cloud_type(), "ZSphere");
  // The offset arrives as text, and the port as a number here but as text in "zs-plain". That
  // entry has no offset, which counts as 0 and gives "UTC-00:00".
  EXPECT_EQ(zs->zone, "UTC-05:30");
  EXPECT_EQ(zs->port, 8080);
  EXPECT_EQ(zs->difference_service, "https://diff.test:8443/x");
  auto zs2 = std::dynamic_pointer_cast<zstack_cloud_op>(cloud_op::get(link, "zs-plain"));
  ASSERT_TRUE(zs2);
  EXPECT_EQ(zs2->zone, "UTC-00:00");
  EXPECT_EQ(zs2->get_cloud_type(), "ZStack");

  auto ph = std::dynamic_pointer_cast<phegda_cloud_op>(cloud_op::get(link, "ph"));
  ASSERT_TRUE(ph);
  // The digest is MD5 taken twice, the second time over the 32 hex digits of the first, and its
  // source is access_username. The login name comes from access_password.
  EXPECT_EQ(static_cast<std::string>(ph->login_digest), md5sum(md5sum("operator")));
  EXPECT_EQ(static_cast<std::string>(ph->login_name), "name");
  auto ph2 = std::dynamic_pointer_cast<phegda_cloud_op>(cloud_op::get(link, "ph-empty"));
  ASSERT_TRUE(ph2);
  EXPECT_EQ(static_cast<std::string>(ph2->login_digest), md5sum(md5sum("")));

  auto ov = std::dynamic_pointer_cast<ovirt_op>(cloud_op::get(link, "ov"));
  ASSERT_TRUE(ov);
  EXPECT_EQ(ov->factory_host, link.get_host());
  // Without this check, two empty hosts would pass the comparison above.
  EXPECT_FALSE(ov->factory_host.empty());

  // Errors of the settings reach the caller and leave the lock free for
  // the next user on another thread.
  EXPECT_THROW(cloud_op::get(link, "zs-noport"), std::invalid_argument);
  EXPECT_THROW(cloud_op::get(link, "garbled"), boost::property_tree::json_parser_error);
  auto other = std::async(std::launch::async, [&] { return cloud_op::get(link, "os") != nullptr; });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(other.get());

  // Without the "zstack" file the difference service is empty.
  velmor_test::temp_dir bare{"prog2"};
  // The folder is looked up again for each connector built, so the switch takes effect without a
  // new link.
  platform::set_program_folder(bare.path());
  auto zs3 = std::dynamic_pointer_cast<zstack_cloud_op>(cloud_op::get(link, "zs"));
  ASSERT_TRUE(zs3);
  EXPECT_TRUE(zs3->difference_service.empty());
  // Every call asked the console anew, with an empty session id.
  EXPECT_EQ(handler->calls("get_cloud_info"), 14);
}

TEST_F(cloud_factory, a_silent_console_gives_no_connector_after_two_tries) {
  handler->clouds = {{"silent", R"({"CloudType":"OpenStack"})"}};
  test_console console(certs, handler);
  server::mgmt_op_link link({console.host()}, "", 0);
  // The limit is set on the link's own client, the one cloud_op::get uses. The handler sleeps 2.5
  // seconds, so each try gives up after about one, and two tries stay far below the 10 seconds
  // allowed.
  link.get()->timeout = 1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cloud_op::get(link, "silent"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(handler->calls("get_cloud_info"), 2);
}

TEST_F(cloud_factory, an_unreachable_console_gives_no_connector) {
  int port = 0;
  {
    // Started just to obtain a port; when the block ends the console is gone and nothing should
    // listen there.
    test_console gone(certs, handler);
    port = gone.port();
  }
  server::mgmt_op_link link({"127.0.0.1:" + std::to_string(port)}, "", 0);
  EXPECT_FALSE(cloud_op::get(link, "os"));
  // The lock is free again.
  EXPECT_TRUE(link.get()->mutex.try_lock());
  // The successful try_lock above took the mutex, so it has to be given back before the link goes
  // away.
  link.get()->mutex.unlock();
}

}  // namespace
