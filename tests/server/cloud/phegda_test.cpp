// The Phegda connector against its Python stand-in (api family on 9000,
// hippo family on 12001, over TLS with the test's certificates). The ports
// are the platform's fixed ones, so every test runs in a network namespace
// of its own. Waits and polls run on the fake clock.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include "tessel/common/json_parser.hpp"
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>

#include "common/connections/t_curl_client.hpp"
#include "common/disk/direct_io_rw.hpp"
#include "disk_images.hpp"
#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "server/cloud/phegda_cloud_op.hpp"
#include "stand_in.hpp"
#include "tessel/common/trace_log.hpp"

namespace {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
using namespace server::clouds;
using cloud_test::captured_log;
using cloud_test::header;
using cloud_test::stand_in;
using velmor_test::peers::certificate_files;

constexpr std::uint64_t MiB = 1ULL << 20;
const std::string appliance = "appliance-vm";
// md5 of the md5 of "operator", as the stand-in checks it.
const std::string digest = "a2ac1e2a67f66b89e4b181d542c8fcca";

// The value under access_password goes out as the login name, and the one under access_username is
// what gets hashed into the password: the checks on the wire expect "name" with the digest of
// "operator". A free function, because the child process's test has no fixture to take it from.
pt::ptree phegda_settings(const std::string& protocol = "https") {
  pt::ptree s;
  s.put("CloudType", "Phegda");
  s.put("access_password", "name");
  s.put("access_username", "operator");
  s.put("endpoint", "127.0.0.1");
  s.put("hippo_version", "v2");
  s.put("pds_version", "v1");
  s.put("protocol", protocol);
  return s;
}

struct phegda : ::testing::Test {
  velmor_test::temp_dir dir{"phegda"};
  certificate_files certs;
  std::unique_ptr<stand_in> ph;
  platform::fake_clock clock;
  std::unique_ptr<platform::scoped_clock> on_clock;

  void SetUp() override {
    // GTEST_SKIP leaves SetUp here, and gtest then passes over the test body but still calls
    // TearDown. That is why TearDown has to cope with a null ph and a null on_clock.
    if (!velmor_test::own_network())
      GTEST_SKIP() << "no network namespace of the test's own (root needed) for the fixed ports 9000 and 12001";
    certs = velmor_test::peers::make_test_certificates(dir.path() / "pki");
    // A static setting that every connector of this process shares, so it has to be in place
    // before the first TLS request.
    apache::thrift::transport::TCurlClient::set_ca_file(certs.ca.string());
    on_clock = std::make_unique<platform::scoped_clock>(clock);
  }
  // Puts back what outlives the fixture object. Without it a later test in the same process would
  // inherit the test CA, the fake clock or the opt-in for plain credentials.
  void TearDown() override {
    ph.reset();
    on_clock.reset();
    apache::thrift::transport::TCurlClient::set_ca_file("");
    cloud_test::set_plain_opt_in(false);
  }
  void start(bool tls = true) {
    ph.reset();
    ph = std::make_unique<stand_in>("phegda_peer.py",
                                    std::vector<std::string>{platform::machine_root().string(), appliance},
                                    tls ? &certs : nullptr);
    ASSERT_TRUE(ph->up());
  }
  pt::ptree settings(const std::string& protocol = "https") const { return phegda_settings(protocol); }
  // The volume's full id is pool, separator and uuid, so pool1 and vol-7 give pool1.vol-7, and a
  // "/" gives pool2/vol-9. The values are pasted into the JSON without escaping, so they must hold
  // no quotes or backslashes. Without a source an empty path is sent.
  void seed(const std::string& pool, const std::string& uuid, const std::string& name, std::uint64_t size,
            const fs::path& source = {}, const std::string& separator = ".") {
    ph->control("/seed", R"({"pool": ")" + pool + R"(", "uuid": ")" + uuid + R"(", "name": ")" + name +
                             R"(", "size": )" + std::to_string(size) + R"(, "source": ")" + source.string() +
                             R"(", "separator": ")" + separator + "\"}");
  }
  // Runs the call on a thread of its own while this one moves the fake
  // clock 20 s on whenever the call sleeps; each sleep first calls the hook.
  template <class F>
  auto pumped(F call, const std::function<void()>& before_each_sleep = {}) {
    // The async policy is needed: a deferred call would never report ready, and the loop below
    // would not end.
    auto done = std::async(std::launch::async, call);
    // This one millisecond is real time, not the fake clock's, so the loop keeps looking whether
    // the call has finished or gone to sleep.
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
      if (clock.blocked() > 0) {
        // The call is still asleep here, so whatever the hook changes is in place when it wakes.
        // The hook runs before every advance and so must bear being repeated; setting a cancel
        // flag does.
        if (before_each_sleep) before_each_sleep();
        clock.advance(std::chrono::seconds(20));
      }
    // Also rethrows here, on the test's thread, an exception the call ended with.
    return done.get();
  }
  // The part is a plain substring of the path, not a pattern. The order of the requests is kept,
  // so back() is the latest match.
  std::vector<stand_in::request> recorded(const std::string& method, const std::string& part) {
    std::vector<stand_in::request> out;
    for (auto& r : ph->requests())
      if (r.method == method && r.path.find(part) != std::string::npos) out.push_back(r);
    return out;
  }
  std::size_t files(const std::string& kind) const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(ph->state() / kind)) n += e.is_regular_file();
    return n;
  }
};

std::string sha256(const fs::path& file) {
  std::string out;
  velmor_test::sh("sha256sum " + velmor_test::quoted(file), &out);
  // The tool prints 64 hex digits and then the file name. The name is cut off, or two equal files
  // would never compare equal.
  return out.substr(0, 64);
}

// The basic credentials header of the user and password (base64 from the tool).
std::string basic(const std::string& user, const std::string& password = "x") {
  std::string out;
  // printf adds no newline that would be encoded along, and -w0 stops base64 from breaking a long
  // token's output into lines. Both texts stand in single quotes, so they must not hold one.
  velmor_test::sh("printf %s '" + user + ":" + password + "' | base64 -w0", &out);
  return "Basic " + out;
}

// The text as a JSON string.
std::string json_text(const std::string& text) {
  // Lets the JSON writer do the escaping: the text is written as the one value of an object, then
  // cut out with its quotes. For a:b the object is {"k":"a:b"}. The first colon is the key's own
  // and the last brace the object's own, whatever the text holds, and the writer's closing newline
  // falls away behind the brace.
  pt::ptree t;
  t.put("k", text);
  std::ostringstream out;
  pt::write_json(out, t, false);
  const std::string j = out.str();
  const std::size_t open = j.find(':') + 1;
  return j.substr(open, j.rfind('}') - open);
}

// A fault rule that answers requests of the method whose path matches with
// the status and body (times 0: every request).
std::string answer_rule(const std::string& method, const std::string& path, int status, const std::string& body,
                        int times = 1) {
  // With times 0 the key is left out, and the rule goes on answering until the rules are cleared.
  // The path is a pattern, which is why callers can end it with $ to keep longer paths out.
  return "[{\"method\": \"" + method + "\", \"path\": " + json_text(path) + ", \"status\": " +
         std::to_string(status) + (times ? ", \"times\": " + std::to_string(times) : std::string()) +
         ", \"body\": " + json_text(body) + "}]";
}

// Each login is preceded by a probe, the version for the api family and the role list for the
// hippo family, and is made only if the probe is refused. The numbers in a row are the requests
// expected for version, api login, role list and hippo login.
TEST_F(phegda, authenticate_logs_in_only_where_a_token_is_refused) {
  start();
  captured_log log(dir / "trace.log");
  phegda_cloud_op c(settings());
  struct row {
    const char* name;
    std::function<void()> before;
    phegda_cloud_op* connector;
    bool result;
    int version, api_login, roles, hippo_login;
  };
  // A connector keeps its tokens, so the failing rows get connectors of their own that start
  // without any. The rows on c build on each other instead: "both tokens alive" holds because the
  // row before it logged in.
  pt::ptree wrong = settings();
  wrong.put("access_username", "not-the-operator");
  phegda_cloud_op refused(wrong);
  phegda_cloud_op tokenless(settings());
  phegda_cloud_op hippo_refused(settings());
  const row rows[] = {
      {"no tokens yet", [] {}, &c, true, 1, 1, 1, 1},
      {"both tokens alive", [] {}, &c, true, 1, 0, 1, 0},
      {"api token expired", [&] { ph->control("/expire", R"({"family": "api"})"); }, &c, true, 1, 1, 1, 0},
      {"hippo token expired", [&] { ph->control("/expire", R"({"family": "hippo"})"); }, &c, true, 1, 0, 1, 1},
      {"both expired",
       [&] {
         ph->control("/expire", R"({"family": "api"})");
         ph->control("/expire", R"({"family": "hippo"})");
       },
       &c, true, 1, 1, 1, 1},
      {"login refused: the hippo family is not tried", [] {}, &refused, false, 1, 1, 0, 0},
      {"a login answered without a token",
       [&] {
         // The answer looks like a success, with status 200 and retcode 0, but carries no token.
         // It has to end the attempt before the role list is asked for.
         ph->fault(R"([{"method": "GET", "path": "/login", "status": 200, "times": 1,
                       "body": "{\"rc\": {\"retcode\": 0}, \"body\": {\"user_login_response\": {}}}"}])");
       },
       &tokenless, false, 1, 1, 0, 0},
      {"the hippo login refused after the api login",
       [&] { ph->fault(R"([{"method": "POST", "path": "/login", "status": 500, "times": 1}])"); },
       &hippo_refused, false, 1, 1, 1, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ph->control("/clear");
    // The counts below are exact, so the requests of the row before must not be among them.
    ph->control("/forget");
    // Runs after the clearing above, which would otherwise remove the fault rules it sets.
    r.before();
    EXPECT_EQ(r.connector->authenticate(), r.result);
    EXPECT_EQ(ph->count("GET", "/api/v1/instances/product/version"), r.version);
    EXPECT_EQ(ph->count("GET", "/api/v1/login?record=true"), r.api_login);
    EXPECT_EQ(ph->count("GET", "/hippo/v2/instances/role/list"), r.roles);
    EXPECT_EQ(ph->count("POST", "/hippo/v2/login"), r.hippo_login);
  }

  // What went on the wire: no credentials while the token is empty, the
  // token with the password "x" once there is one, the hippo login's body.
  ph->control("/forget");
  phegda_cloud_op fresh(settings());
  ASSERT_TRUE(fresh.authenticate());
  ASSERT_TRUE(fresh.authenticate());
  auto rs = ph->requests();
  // The first call makes four requests (version, api login, role list, hippo login). The second
  // finds both tokens accepted and makes just the two probes, at indexes 4 and 5.
  ASSERT_EQ(rs.size(), 6u);
  EXPECT_EQ(header(rs[0], "Authorization"), "<none>");
  EXPECT_EQ(header(rs[1], "Authorization"), basic("name", digest));
  EXPECT_EQ(rs[3].body, "{\"username\":\"name\",\"password\":\"" + digest + "\"}\n");
  EXPECT_EQ(header(rs[3], "Authorization"), "<none>");
  EXPECT_EQ(header(rs[3], "Content-Type"), "application/json");
  const std::string api_token = static_cast<std::string>(fresh.api_token);
  const std::string hippo_token = static_cast<std::string>(fresh.hippo_token);
  EXPECT_EQ(header(rs[4], "Authorization"), basic(api_token));
  EXPECT_EQ(header(rs[5], "Authorization"), basic(hippo_token));

  // Refusals are logged with the URL; no token, digest or password is.
  const std::string text = log.text();
  EXPECT_NE(text.find("https://127.0.0.1:9000/api/v1/login?record=true - "), std::string::npos);
  // An empty secret would be found at position 0 and fail the check, so missing tokens cannot pass
  // unnoticed. The word "operator" also covers the refused connector, whose "not-the-operator"
  // contains it.
  for (const std::string& secret : {api_token, hippo_token, digest, std::string("operator")})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(phegda, replies_are_judged_by_status_and_result_code) {
  start();
  phegda_cloud_op c(settings());
  ASSERT_TRUE(c.authenticate());
  // A refusal comes back as false, while an answer that cannot be read as expected raises, so the
  // two are told apart here.
  enum outcome { success, failure, raises };
  struct row {
    const char* name;
    int status;
    const char* body;
    outcome expected;
  };
  // Just status 200 counts as success; 201 fails even with retcode 0. A missing or unreadable
  // retcode inside rc passes as no error, but rc itself has to be there.
  const row rows[] = {
      {"an empty rc", 200, R"({"rc": {}})", success},
      {"a retcode that is no number", 200, R"({"rc": {"retcode": "x"}})", success},
      {"a retcode as text", 200, R"({"rc": {"retcode": "0"}})", success},
      {"a non-zero retcode", 200, R"({"rc": {"retcode": 7}})", failure},
      {"a negative retcode", 200, R"({"rc": {"retcode": -1}})", failure},
      {"201 with retcode 0", 201, R"({"rc": {"retcode": 0}})", failure},
      {"204", 204, "", failure},
      {"500", 500, R"({"rc": {"retcode": 0}})", failure},
      {"no rc", 200, R"({"retcode": 0})", raises},
      {"not JSON", 200, "<html>", raises},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ph->control("/clear");
    ph->fault(answer_rule("GET", "product/version", r.status, r.body));
    outcome got = failure;
    try {
      // Both raising rows arrive in the handler below, because the parser's error for bad JSON and
      // the error for a missing path derive from ptree_error.
      got = c.get_product_version() ? success : failure;
    } catch (const pt::ptree_error&) {
      got = raises;
    }
    EXPECT_EQ(got, r.expected);
  }
  ph->control("/clear");

  // A GET that takes longer than the time-out, a dropped connection, and a
  // complete answer whose length announces more than was sent.
  c.timeout_seconds = 1;
  // The two rules for product/version serve one request each, in this order: the first call meets
  // the delay and the later one the short answer. That last body is the "empty rc" that counted as
  // a success above, so nothing but the 64 missing bytes can make the call fail.
  ph->fault(R"([{"method": "GET", "path": "product/version", "delay_ms": 2500, "times": 1},
               {"method": "GET", "path": "role/list", "drop": true, "times": 1},
               {"method": "GET", "path": "product/version", "status": 200, "body": "{\"rc\": {}}",
                "announce_extra": 64, "times": 1}])");
  EXPECT_FALSE(c.get_product_version());
  EXPECT_FALSE(c.list_roles());
  EXPECT_FALSE(c.get_product_version());
  // All rules are used up by now, and the same connector works again after three broken transfers.
  EXPECT_TRUE(c.authenticate());
}

TEST_F(phegda, plain_http_carries_nothing_without_the_opt_in) {
  start(false);
  captured_log log(dir / "trace.log");
  phegda_cloud_op c(settings("http"));
  EXPECT_FALSE(c.authenticate());
  // Not even the version probe goes out, so the refusal comes before any request and not merely
  // before the login.
  EXPECT_TRUE(ph->requests().empty());
  EXPECT_NE(log.text().find("AllowPlainCloudCredentials"), std::string::npos);
  cloud_test::set_plain_opt_in(true);
  EXPECT_TRUE(c.authenticate());
  EXPECT_EQ(ph->count("GET", "/api/v1/login"), 1);
}

// A volume holding ext4 is snapshotted, changed and snapshotted again; a
// volume made from the second is attached and read; the difference map
// between the two brings a copy of the first up to the second.
TEST_F(phegda, a_round_of_snapshots_clone_attachment_and_difference_map) {
  start();
  const fs::path src = dir / "files";
  fs::create_directories(src / "d");
  std::string numbers;
  for (int i = 0; i < 200000; ++i) numbers += std::to_string(i * 7919LL) + "\n";
  velmor_test::write_file(src / "d" / "numbers.txt", numbers);
  velmor_test::write_file(src / "hello", "hello storage\n");
  const fs::path image = dir / "vol.img";
  std::string out;
  // mkfs.ext4 -d fills the file system straight from the directory, so nothing has to be mounted.
  // The image starts as a sparse file of 64 MiB.
  ASSERT_EQ(velmor_test::sh("truncate -s 64M " + image.string() + " && mkfs.ext4 -q -F -E nodiscard -d " +
                                src.string() + " " + image.string(),
                            &out),
            0)
      << out;
  seed("pool1", "src", "source-volume", 64 * MiB, image);
  // These numbers return below: clone_reads 2 means two waits for the clone, pending_polls 3 means
  // three waits and four polls for the map, and obj_size makes every changed range start on a
  // whole MiB.
  ph->control("/config", R"({"clone_reads": 2, "pending_polls": 3, "obj_size": 1048576})");

  phegda_cloud_op c(settings());
  ASSERT_TRUE(c.authenticate());
  metadata_map meta{{"JobUUID", "j1"}, {"SnapshotId", "7"}};
  const std::string s1 = c.create_snapshot("src", "first", "made by the job", meta);
  ASSERT_FALSE(s1.empty());
  // Neither the description nor the metadata passed above is sent, and the bare "src" has been
  // resolved to the full id with its pool.
  EXPECT_EQ(recorded("POST", "/api/v1/instances/snapshots").back().body,
            "{\"volume_id\":\"pool1.src\",\"snapshot_name\":\"first\"}\n");
  EXPECT_EQ(c.get_snapshot_status(s1), "available");
  auto info = c.get_snapshot_info(s1);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->volume_id, "pool1.src");
  EXPECT_EQ(info->name, "first");
  EXPECT_EQ(info->status, "available");

  // The files change inside the volume: one removed, one written.
  velmor_test::write_file(dir / "new.txt", std::string(3 * MiB, 'n'));
  const fs::path volume = ph->state() / "volumes" / "pool1.src";
  ASSERT_EQ(velmor_test::sh("debugfs -w -R 'rm hello' " + volume.string() + " && debugfs -w -R 'write " +
                                (dir / "new.txt").string() + " new.txt' " + volume.string(),
                            &out),
            0)
      << out;
  const std::string s2 = c.create_snapshot("src", "second", "", meta);
  ASSERT_FALSE(s2.empty());

  // A volume from the second: clone, two reads not ready (two waits), import.
  ph->control("/forget");
  const std::uint64_t sleeps = clock.waits_started();
  // The call sleeps on the fake clock, so made directly it would wait for an advance that nobody
  // gives.
  const std::string vid = pumped([&] { return c.create_volume_from_snapshot(s2, "restored", 0, "from s2", {}, ""); });
  ASSERT_FALSE(vid.empty());
  EXPECT_EQ(clock.waits_started() - sleeps, 2u);
  auto clones = recorded("POST", "/clone");
  ASSERT_EQ(clones.size(), 1u);
  EXPECT_EQ(clones[0].path, "/api/v1/instances/snapshots/id/" + s2 + "/clone");
  pt::ptree clone_body;
  std::istringstream cb(clones[0].body);
  pt::read_json(cb, clone_body);
  EXPECT_EQ(clone_body.get<std::string>("clone_type"), "snapshot");
  // The clone first gets a name of its own, 36 characters long. The caller's "restored" appears
  // later, in the import.
  EXPECT_EQ(clone_body.get<std::string>("volume_name").size(), 36u);
  auto imports = recorded("POST", "/hippo/v2/instances/volume/import");
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0].body.find("{\"pool\":\"pool1\",\"uuid\":\""), 0u);
  EXPECT_NE(imports[0].body.find("\",\"name\":\"restored\",\"desc\":\"from s2\",\"mode\":\"2\"}\n"), std::string::npos);
  // The size passed in was 0, and the volume has the full 64 MiB of its snapshot.
  EXPECT_EQ(c.get_volume_info(vid), (std::pair<std::string, std::uint64_t>("restored", 64 * MiB)));
  EXPECT_EQ(c.get_volume_status(vid), "available");

  // Attached to the appliance and found by its identity text.
  std::string device;
  ASSERT_TRUE(c.attach_volume(appliance, vid, device));
  EXPECT_EQ(recorded("PATCH", "/vm/volume/attach").back().body,
            "{\"uuid\":\"" + appliance + "\",\"volume\":[{\"uuid\":\"" + vid + "\"}]}\n");
  auto attached = c.list_vm_volumes(appliance);
  ASSERT_EQ(attached.size(), 2u);  // the system volume and this one
  EXPECT_EQ(attached.count("sys-" + appliance), 1u);
  ASSERT_EQ(attached.count(vid), 1u);
  EXPECT_EQ(attached[vid].second, "{ \"serial_number\": \"" + vid + "\" }");
  auto d = cloud_test::disk_of(attached[vid].second);
  ASSERT_TRUE(d);
  // -f checks even a file system marked as clean, and -n opens it read-only, so the check cannot
  // change the blocks that are compared further down.
  EXPECT_EQ(velmor_test::sh("e2fsck -fn " + d->backing.string(), &out), 0) << out;

  // The difference map on the fake clock: pending three times, then the map.
  ph->control("/forget");
  changed_ranges ranges;
  std::shared_ptr<disk::universal_rw> none;
  const std::uint64_t before = clock.waits_started();
  // False goes with ranges that come from a map. When a map cannot be had, the result is true
  // together with the whole volume, as the tests of difference maps show.
  const bool whole = pumped([&] { return c.get_changed_blocks("src", none, s1, s2, ranges); });
  EXPECT_FALSE(whole);
  EXPECT_EQ(clock.waits_started() - before, 3u);
  EXPECT_EQ(ph->count("GET", "/exportdiffmap/task/"), 4);
  ASSERT_FALSE(ranges.empty());
  std::uint64_t covered = 0;
  for (const auto& [at, length] : ranges) {
    EXPECT_EQ(at % MiB, 0u);
    EXPECT_LE(at + length, 64 * MiB);
    covered += length;
  }
  // The new file alone is 3 MiB of non-zero bytes, so less than that would mean lost changes. Half
  // the volume as the upper bound shows that the map narrowed something down.
  EXPECT_LT(covered, 32 * MiB);
  EXPECT_GE(covered, 3 * MiB);

  // The ranges read through the attachment onto a copy of the first
  // snapshot give the second.
  const fs::path replica = dir / "replica";
  ASSERT_EQ(velmor_test::sh("cp --sparse=always " + (ph->state() / "snapshots" / s1).string() + " " + replica.string()),
            0);
  {
    auto rw = disk::direct_io_rw::open(cloud_test::drive(*d), true);
    ASSERT_TRUE(rw);
    // The block closes this stream and the device before the replica is hashed; bytes still in the
    // stream's buffer would be missing from the sum.
    std::fstream f(replica, std::ios::in | std::ios::out | std::ios::binary);
    for (const auto& [at, length] : ranges) {
      std::string bytes;
      // The narrowing to 32 bits loses nothing, since each range was checked above to end within
      // 64 MiB.
      ASSERT_TRUE(rw->read(at, static_cast<std::uint32_t>(length), bytes));
      ASSERT_EQ(bytes.size(), length);
      f.seekp(static_cast<std::streamoff>(at));
      f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }
  EXPECT_EQ(sha256(replica), sha256(ph->state() / "snapshots" / s2));
  // Without this the equality above would prove little, as an untouched copy of the first snapshot
  // would pass too.
  EXPECT_NE(sha256(ph->state() / "snapshots" / s1), sha256(ph->state() / "snapshots" / s2));

  // Without a base: the whole volume, and false.
  changed_ranges all;
  EXPECT_FALSE(c.get_changed_blocks("src", none, "", s2, all));
  EXPECT_EQ(all, (changed_ranges{{0, 64 * MiB}}));

  // Written through the attachment: the bytes reach the platform's volume.
  std::string pattern;
  // Numbered text instead of one repeated byte, so that data landing at a wrong offset is noticed.
  // It is cut to exactly 1 MiB, which with the offset of 40 MiB keeps the direct write on sector
  // boundaries.
  for (int i = 0; pattern.size() < MiB; ++i) pattern += "block " + std::to_string(i) + ";";
  pattern.resize(MiB);
  {
    auto rw = disk::direct_io_rw::open(cloud_test::drive(*d), false);
    ASSERT_TRUE(rw);
    std::uint32_t n = 0;
    ASSERT_TRUE(rw->write(40 * MiB, pattern, n));
    // The bytes are read back below through the backing file and not through this handle, so they
    // have to be pushed out first.
    ASSERT_TRUE(rw->flush());
  }
  {
    std::ifstream f(d->backing, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(40 * MiB));
    std::string back(MiB, '\0');
    f.read(back.data(), static_cast<std::streamsize>(back.size()));
    EXPECT_EQ(back, pattern);
  }

  // Detach and delete everything: the stand-in keeps nothing.
  ASSERT_TRUE(c.detach_volume(appliance, vid));
  EXPECT_FALSE(cloud_test::disk_of(attached[vid].second));
  EXPECT_EQ(c.list_vm_volumes(appliance).count(vid), 0u);
  EXPECT_FALSE(c.detach_volume(appliance, vid));  // no longer attached
  ASSERT_TRUE(c.delete_volume(vid));
  EXPECT_FALSE(c.delete_volume(vid));
  EXPECT_TRUE(c.get_volume_status(vid).empty());
  for (const auto& s : {s1, s2}) {
    ASSERT_TRUE(c.delete_snapshot(s));
    EXPECT_FALSE(c.delete_snapshot(s));
  }
  // Takes the full id with the pool, unlike delete_volume, which was given the bare one. The
  // source volume goes too, which the counts of zero below depend on.
  ASSERT_TRUE(c.delete_api_volume("pool1.src"));
  EXPECT_EQ(files("volumes"), 0u);
  EXPECT_EQ(files("snapshots"), 0u);
}

// Volumes whose ids hold one another: each operation takes the one named.
TEST_F(phegda, the_volume_named_is_the_one_taken) {
  start();
  // The names are seeded in both orders, the longer before the shorter (vol-71, vol-7) and the
  // shorter before the longer (vol-1, vol-10). Matching by prefix or substring would give a wrong
  // size or id somewhere below.
  seed("pool1", "vol-71", "n71", 2 * MiB);
  seed("pool1", "vol-7", "n7", 1 * MiB);
  seed("pool1", "vol-1", "n1", 3 * MiB);
  seed("pool1", "vol-10", "n10", 4 * MiB);
  seed("pool2", "vol-9", "slash", 5 * MiB, {}, "/");
  phegda_cloud_op c(settings());
  ASSERT_TRUE(c.authenticate());
  ASSERT_FALSE(c.create_snapshot("vol-7", "a", "", {}).empty());
  EXPECT_EQ(recorded("POST", "/instances/snapshots").back().body,
            "{\"volume_id\":\"pool1.vol-7\",\"snapshot_name\":\"a\"}\n");
  const std::string s10 = c.create_snapshot("vol-10", "b", "", {});
  const std::string s1 = c.create_snapshot("vol-1", "c", "", {});
  ASSERT_FALSE(s10.empty() || s1.empty());
  // "vol-" is the beginning of every seeded uuid and the empty text is part of any, yet neither
  // may pick a volume.
  EXPECT_TRUE(c.create_snapshot("vol-", "d", "", {}).empty());
  EXPECT_TRUE(c.create_snapshot("", "d", "", {}).empty());

  EXPECT_EQ(c.get_volume_info("vol-7"), (std::pair<std::string, std::uint64_t>("n7", MiB)));
  EXPECT_EQ(c.get_volume_info("vol-1"), (std::pair<std::string, std::uint64_t>("n1", 3 * MiB)));
  EXPECT_EQ(c.get_volume_info("pool1.vol-10"), (std::pair<std::string, std::uint64_t>("n10", 4 * MiB)));
  EXPECT_EQ(c.get_volume_info("vol"), (std::pair<std::string, std::uint64_t>("", 0)));
  EXPECT_EQ(c.get_volume_info("vol-9"), (std::pair<std::string, std::uint64_t>("slash", 5 * MiB)));
  EXPECT_EQ(c.get_volume_info("pool2/vol-9"), (std::pair<std::string, std::uint64_t>("slash", 5 * MiB)));
  EXPECT_EQ(c.get_volume_status("vol-71"), "available");
  {
    // A volume that is not there gives an empty status and no log line under that name, in
    // contrast to one that exists but is not ready, which does write a line.
    captured_log log(dir / "status.log");
    EXPECT_EQ(c.get_volume_status("vol-none"), "");
    EXPECT_EQ(log.text().find("get_volume_status"), std::string::npos);
  }

  auto listed = c.list_snapshots({"vol-1", "vol-71", "vol-none"}, false);
  // Checked before the lookups because operator[] would add a missing key. The unknown volume gets
  // no entry at all, while vol-71, which exists without snapshots, gets an empty list.
  ASSERT_EQ(listed.size(), 2u);
  ASSERT_EQ(listed["vol-1"].size(), 1u);
  EXPECT_EQ(listed["vol-1"].front()->id, s1);
  EXPECT_EQ(listed["vol-1"].front()->size, 3 * MiB);
  EXPECT_EQ(listed["vol-1"].front()->volume_id, "pool1.vol-1");
  EXPECT_TRUE(listed["vol-71"].empty());

  // Without a base the whole of the named volume; one nobody holds is read
  // to its end, whatever that is.
  std::shared_ptr<disk::universal_rw> none;
  changed_ranges r7, unknown;
  EXPECT_FALSE(c.get_changed_blocks("vol-7", none, "", "", r7));
  EXPECT_EQ(r7, (changed_ranges{{0, MiB}}));
  EXPECT_FALSE(c.get_changed_blocks("vol-none", none, "", "", unknown));
  // With no size to be had, the length is the largest 64-bit value.
  EXPECT_EQ(unknown, (changed_ranges{{0, ~0ULL}}));

  // Ids go into the URL as one segment: nothing else is reached.
  ph->control("/forget");
  EXPECT_FALSE(c.delete_snapshot("../volumes/id/pool1.vol-7"));
  // The slashes are sent as %2F, so the text stays a single segment and does not climb to the
  // volume it names.
  EXPECT_EQ(ph->requests().front().path, "/api/v1/instances/snapshots/id/..%2Fvolumes%2Fid%2Fpool1.vol-7");
  for (const char* bad : {"", ".", ".."}) EXPECT_FALSE(c.delete_volume(bad)) << bad;
  // Still the one request from delete_snapshot: an empty id, "." and ".." are refused before
  // anything is sent, as encoding would leave them unchanged.
  EXPECT_EQ(ph->requests().size(), 1u);
  EXPECT_EQ(c.get_volume_status("vol-7"), "available");
}

TEST_F(phegda, difference_maps_that_cannot_describe_the_volume_give_all_of_it) {
  start();
  seed("pool1", "vol-7", "n7", 12 * MiB);
  phegda_cloud_op c(settings());
  ASSERT_TRUE(c.authenticate());
  const std::string s1 = c.create_snapshot("vol-7", "a", "", {});
  const std::string s2 = c.create_snapshot("vol-7", "b", "", {});
  ASSERT_FALSE(s1.empty() || s2.empty());
  // The volume has 12 MiB and no map below claims that size, so this result shows that the
  // fallback takes the length from the volume and not from the map.
  const changed_ranges whole{{0, 12 * MiB}};
  struct row {
    const char* name;
    std::string map;
    bool result;
    changed_ranges ranges;
  };
  // The lowest bit of the first byte is object 0. For 10 MiB by 4 MiB there are three objects; 05
  // sets bits 0 and 2, and object 2 starts at 8 MiB and is cut to 2 MiB. In 0001 the set bit is
  // the first of the second byte, object 8. With no bit set the first object is still given. The
  // short map has 24 bits for 25 objects and is rejected.
  const row rows[] = {
      {"10 MiB by 4 MiB, the last cut at the end", R"({"volume_size": 10485760, "obj_size": 4194304, "bits_hex": "05"})",
       false, {{0, 4 * MiB}, {8 * MiB, 2 * MiB}}},
      {"every object of a whole byte", R"({"volume_size": 33554432, "obj_size": 4194304, "bits_hex": "81"})", false,
       {{0, 4 * MiB}, {28 * MiB, 4 * MiB}}},
      {"nine objects over two bytes", R"({"volume_size": 9437184, "obj_size": 1048576, "bits_hex": "0001"})", false,
       {{8 * MiB, MiB}}},
      {"no bit set", R"({"volume_size": 10485760, "obj_size": 4194304, "bits_hex": "00"})", false, {{0, 4 * MiB}}},
      {"obj_size 0", R"({"volume_size": 10485760, "obj_size": 0, "bits_hex": "ff"})", true, whole},
      {"no obj_size", R"({"volume_size": 10485760, "bits_hex": "ff"})", true, whole},
      {"volume_size 0", R"({"volume_size": 0, "obj_size": 4194304, "bits_hex": "ff"})", true, whole},
      {"a map shorter than its objects", R"({"volume_size": 104857600, "obj_size": 4194304, "bits_hex": "ffffff"})",
       true, whole},
      {"a character outside Base64", R"({"volume_size": 10485760, "obj_size": 4194304, "bitmap": "B$=="})", true,
       whole},
  };
  std::shared_ptr<disk::universal_rw> none;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ph->control("/map", r.map);
    changed_ranges got;
    EXPECT_EQ(c.get_changed_blocks("vol-7", none, s1, s2, got), r.result);
    EXPECT_EQ(got, r.ranges);
  }
  // The last row's unreadable map would also give the whole volume and true, and the cases below
  // would then prove nothing.
  ph->control("/map", "{}");

  // The export refused, or the task failing: all of it, true.
  ph->fault(R"([{"method": "POST", "path": "exportdiffmap$", "status": 200, "times": 1,
                "body": "{\"rc\": {\"retcode\": 5}}"},
               {"method": "GET", "path": "exportdiffmap/task/", "status": 503, "times": 1}])");
  // The first pass has its export refused with retcode 5. By the second that rule is spent, so the
  // export is accepted and the poll of the task gets the 503. Neither pass sleeps, so pumped is
  // not needed.
  for (int i = 0; i < 2; ++i) {
    changed_ranges got;
    EXPECT_TRUE(c.get_changed_blocks("vol-7", none, s1, s2, got));
    EXPECT_EQ(got, whole);
  }

  // Cancelled while the task is pending: no further poll, all of it, true.
  ph->control("/config", R"({"pending_polls": 1000})");
  ph->control("/forget");
  // Atomic, because the hook sets it on the test's thread while the call reads it on another.
  std::atomic<bool> cancel{false};
  c.cancel_signal.connect([&] { return cancel.load(); });
  changed_ranges got;
  EXPECT_TRUE(pumped([&] { return c.get_changed_blocks("vol-7", none, s1, s2, got); }, [&] { cancel = true; }));
  EXPECT_EQ(got, whole);
  // The one poll before the sleep. The cancellation is noticed on waking, before a second poll.
  EXPECT_EQ(ph->count("GET", "exportdiffmap/task/"), 1);
}

TEST_F(phegda, a_clone_that_is_not_imported_is_removed) {
  start();
  seed("pool1", "vol-7", "n7", 4 * MiB);
  phegda_cloud_op c(settings());
  ASSERT_TRUE(c.authenticate());
  const std::string s = c.create_snapshot("vol-7", "a", "", {});
  ASSERT_FALSE(s.empty());
  std::atomic<bool> cancel{false};
  c.cancel_signal.connect([&] { return cancel.load(); });
  // Cancelled during the wait: the clone task is cancelled and the clone deleted.
  ph->control("/config", R"({"clone_reads": 1000})");
  ph->control("/forget");
  EXPECT_TRUE(pumped([&] { return c.create_volume_from_snapshot(s, "v", 0, "", {}, ""); }, [&] { cancel = true; })
                  .empty());
  auto cancels = recorded("PATCH", "/taskcancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].body, "{\"task_type\":\"clone\"}");
  auto deletes = recorded("DELETE", "/api/v1/instances/volumes/id/");
  ASSERT_EQ(deletes.size(), 1u);
  // Ties both requests to the same clone: the cancelled task and the deleted volume have the same
  // id in their paths.
  EXPECT_EQ(cancels[0].path, deletes[0].path + "/taskcancel");
  EXPECT_EQ(files("volumes"), 1u);

  // The task cancellation refused: nothing is deleted.
  cancel = false;
  ph->control("/forget");
  ph->fault(R"([{"method": "PATCH", "path": "taskcancel", "status": 200, "times": 1,
                "body": "{\"rc\": {\"retcode\": 9}}"}])");
  EXPECT_TRUE(pumped([&] { return c.create_volume_from_snapshot(s, "v", 0, "", {}, ""); }, [&] { cancel = true; })
                  .empty());
  EXPECT_EQ(ph->count("DELETE", "/instances/volumes/id/"), 0);
  // The source volume and the clone that was left behind, since its task could not be cancelled.
  EXPECT_EQ(files("volumes"), 2u);
  std::vector<std::string> left;
  // The names are collected first because the loop below deletes volumes from this directory.
  for (const auto& e : fs::directory_iterator(ph->state() / "volumes")) left.push_back(e.path().filename().string());
  {
    // The clone left behind is not ready: no "available", a line with its state.
    captured_log log(dir / "status.log");
    for (const auto& id : left) {
      if (id != "pool1.vol-7") {
        EXPECT_EQ(c.get_volume_status(id), "");
        EXPECT_NE(log.text().find("get_volume_status(" + id + ") (state : 3)"), std::string::npos);
        EXPECT_TRUE(c.delete_api_volume(id));
      }
    }
  }
  EXPECT_EQ(files("volumes"), 1u);

  // The import refused: the clone is deleted.
  cancel = false;
  // The clone is ready at the first read, so the job gets as far as the import, which is then
  // refused.
  ph->control("/config", R"({"clone_reads": 0, "fail_import": true})");
  ph->control("/forget");
  EXPECT_TRUE(pumped([&] { return c.create_volume_from_snapshot(s, "v", 0, "", {}, ""); }).empty());
  EXPECT_EQ(ph->count("POST", "/volume/import"), 1);
  EXPECT_EQ(ph->count("DELETE", "/api/v1/instances/volumes/id/"), 1);
  EXPECT_EQ(files("volumes"), 1u);

  // A clone whose id does not hold its pool cannot be imported: deleted at once.
  ph->control("/forget");
  // The answer names pool-long but the id is p.1, so the pool is no prefix of the id and no uuid
  // for the import can be cut from it. The clone is deleted under the id just as it was given.
  ph->fault(R"([{"method": "POST", "path": "/clone$", "status": 200, "times": 1,
                "body": "{\"rc\": {}, \"body\": {\"clone_volume_response\": {\"volume_info\": {\"pool_id\": \"pool-long\", \"volume_id\": \"p.1\"}}}}"}])");
  EXPECT_TRUE(c.create_volume_from_snapshot(s, "v", 0, "", {}, "").empty());
  auto removed = recorded("DELETE", "/instances/volumes/id/");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].path, "/api/v1/instances/volumes/id/p.1");
  EXPECT_EQ(ph->count("POST", "/volume/import"), 0);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable reads as empty text, since a std::string must not be built from a null
  // pointer.
  return v ? v : "";
}

// Played by a child process: a job that waits for its clone (on the real
// clock) until it is killed.
TEST(phegda_job, DISABLED_waits_for_a_clone) {
  apache::thrift::transport::TCurlClient::set_ca_file(env("PHEGDA_CA"));
  tessel::trace_log_set_level(5);
  tessel::trace_log_set_file(platform::utf8_to_wide(env("PHEGDA_LOG")));
  phegda_cloud_op c(phegda_settings());
  ASSERT_TRUE(c.authenticate());
  c.create_volume_from_snapshot(env("PHEGDA_SNAPSHOT"), "v", 0, "", {}, "");
}

// A job killed (-9) while it waits for its clone has named the clone in its
// log; a second connector removes it by that name.
TEST_F(phegda, the_clone_of_a_killed_job_is_named_and_can_be_removed) {
  start();
  seed("pool1", "vol-7", "n7", 4 * MiB);
  phegda_cloud_op c(settings());
  ASSERT_TRUE(c.authenticate());
  const std::string s = c.create_snapshot("vol-7", "a", "", {});
  ASSERT_FALSE(s.empty());
  // So many reads that the clone cannot become ready while the child waits; the child therefore
  // has to be killed in the middle of its wait.
  ph->control("/config", R"({"clone_reads": 1000000})");
  const fs::path log = dir / "job.log";
  // The condition holds once a volume has been read through the api family, which means that the
  // clone exists and the child has begun to wait for it.
  const int code = velmor_test::run_own_test(
      "phegda_job.DISABLED_waits_for_a_clone", dir / "job.out", platform::machine_root(),
      {{"PHEGDA_CA", certs.ca.string()}, {"PHEGDA_LOG", log.string()}, {"PHEGDA_SNAPSHOT", s}},
      [&] { return ph->count("GET", "/api/v1/instances/volumes/id/") > 0; }, 50);
  // A process ended by a signal is reported as 128 plus the signal's number, here 128 + 9 = 137.
  // Any other code would mean that the child finished or failed by itself.
  EXPECT_EQ(code, 128 + SIGKILL);
  EXPECT_EQ(files("volumes"), 2u);
  const std::string text = velmor_test::read_file(log);
  const std::string head = "Clone ";
  const std::size_t at = text.find(head);
  ASSERT_NE(at, std::string::npos) << text;
  // Takes the word after "Clone ": it starts 6 characters after the match and runs up to the next
  // space. The file looked for below confirms that this word is the clone's full id.
  const std::string clone = text.substr(at + head.size(), text.find(' ', at + head.size()) - at - head.size());
  EXPECT_TRUE(fs::exists(ph->state() / "volumes" / clone)) << clone;
  EXPECT_NE(text.find("of the snapshot " + s), std::string::npos);
  ASSERT_TRUE(c.delete_api_volume(clone));
  EXPECT_EQ(files("volumes"), 1u);
}

TEST_F(phegda, machine_records_list_their_volumes_by_key) {
  start();
  seed("pool1", "sn43", "data", MiB);
  // The two machines cover both forms of a system volume's id: pool1.sn42 is listed under sn42,
  // its part after the pool, and sysonly, which has no pool, under its whole text.
  ph->control("/machine", R"({"uuid": "vm-1", "sys_volume_uuid": "pool1.sn42"})");
  ph->control("/machine", R"({"uuid": "vm-bare", "sys_volume_uuid": "sysonly"})");
  phegda_cloud_op c(settings());
  ASSERT_TRUE(c.authenticate());
  const std::string s = c.create_snapshot("sn43", "a", "", {});
  ph->control("/config", R"({"clone_reads": 0})");
  const std::string vid = c.create_volume_from_snapshot(s, "data-copy", 0, "", {}, "");
  ASSERT_FALSE(vid.empty());
  std::string device;
  ASSERT_TRUE(c.attach_volume("vm-1", vid, device));
  auto listed = c.list_vm_volumes("vm-1");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed["sn42"], (std::pair<std::string, std::string>("pool1.sn42", "{ \"serial_number\": \"sn42\" }")));
  ASSERT_EQ(listed.count(vid), 1u);
  EXPECT_EQ(listed[vid].first.substr(0, 6), "pool1.");
  EXPECT_EQ(listed[vid].second, "{ \"serial_number\": \"" + vid + "\" }");
  // Attached elsewhere than the appliance: nothing is plugged here.
  EXPECT_FALSE(cloud_test::disk_of(listed[vid].second));
  auto bare = c.list_vm_volumes("vm-bare");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare["sysonly"].first, "sysonly");
  EXPECT_TRUE(c.list_vm_volumes("vm-none").empty());

  // Refusals: a second attach, an unknown machine; a 204 is no success.
  captured_log log(dir / "trace.log");
  EXPECT_FALSE(c.attach_volume("vm-1", vid, device));
  EXPECT_FALSE(c.attach_volume("vm-none", vid, device));
  // The first 20 characters of the latest body are {"uuid":"vm-none","v, enough to hold the
  // machine's name, so the line found belongs to the second refusal.
  EXPECT_NE(log.text().find("(" + recorded("PATCH", "attach").back().body.substr(0, 20)), std::string::npos);
  ph->fault(R"([{"method": "PATCH", "path": "detach", "status": 204, "times": 1}])");
  EXPECT_FALSE(c.detach_volume("vm-1", vid));
  EXPECT_EQ(c.list_vm_volumes("vm-1").count(vid), 1u);
  EXPECT_TRUE(c.detach_volume("vm-1", vid));
  EXPECT_TRUE(c.delete_volume(vid));
}

TEST_F(phegda, snapshot_records_read_as_the_jobs_keep_them) {
  start();
  seed("pool1", "vol-7", "n7", MiB);
  phegda_cloud_op c(settings());
  ASSERT_TRUE(c.authenticate());
  struct row {
    const char* name;
    const char* info;
    const char* created_at;
    const char* snapshot_time;
    const char* status;
  };
  // The time is in seconds since 1970 in UTC and may come as a number or as text: 1614953002 is
  // 14:03:22 on 5 March 2021. A missing time reads like 0. State 10 is "available"; state 3 and a
  // missing state give an empty status.
  const row rows[] = {
      {"the epoch", R"({"snapshot_id": "s", "create_time": 0, "res_state": 10})", "1970-Jan-01 00:00:00",
       "19700101T000000", "available"},
      {"a day in March", R"({"snapshot_id": "s", "create_time": "1614953002", "res_state": "10"})",
       "2021-Mar-05 14:03:22", "20210305T140322", "available"},
      {"not ready", R"({"snapshot_id": "s", "create_time": 1614953002, "res_state": 3})", "2021-Mar-05 14:03:22",
       "20210305T140322", ""},
      {"no time, no state", R"({"snapshot_id": "s"})", "1970-Jan-01 00:00:00", "19700101T000000", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The rule of the row before has no limit on its uses and would go on answering for this one.
    ph->control("/clear");
    // Times is 0 because each row reads the record twice, once for the info and once for the
    // status.
    ph->fault(answer_rule("GET", "/snapshots/id/s$",  200,
                          std::string(R"({"rc": {}, "body": {"get_snapshot_info_response": {"snapshot_info": )") +
                              r.info + "}}}",
                          0));
    auto info = c.get_snapshot_info("s");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->id, "s");
    EXPECT_EQ(info->created_at, r.created_at);
    EXPECT_EQ(info->snapshot_time, r.snapshot_time);
    EXPECT_EQ(info->status, r.status);
    EXPECT_EQ(c.get_snapshot_status("s"), r.status);
  }
  ph->control("/clear");
  // A create answer without "snapshot_id" is an empty id; one without "body" raises.
  ph->fault(R"([{"method": "POST", "path": "/snapshots$", "status": 200, "times": 1,
                "body": "{\"rc\": {}, \"body\": {\"create_snapshot_response\": {\"snapshot_info\": {}}}}"},
               {"method": "POST", "path": "/snapshots$", "status": 200, "times": 1, "body": "{\"rc\": {}}"}])");
  EXPECT_TRUE(c.create_snapshot("vol-7", "a", "", {}).empty());
  EXPECT_THROW(c.create_snapshot("vol-7", "a", "", {}), pt::ptree_bad_path);
}

}  // namespace
