// The ZStack connector against the Python stand-in over TLS with the test's
// certificates: signatures and Date texts, the job wait on a fake clock, a
// round as the jobs play it over a real ext4 volume (snapshots, a volume
// attached to the appliance, changed ranges of the difference service,
// writing through the block-device export), change-tracking tasks, machine
// actions and hook scripts, and the platform's faults.
#include <gtest/gtest.h>

#include "tessel/common/json_parser.hpp"
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/connections/t_curl_client.hpp"
#include "common/disk/direct_io_rw.hpp"
#include "common/disk/disk_uri.hpp"
#include "common/disk/nbd_rw.hpp"
#include "common/webdav/http_client.hpp"
#include "peers/test_certificates.hpp"
#include "platform/clock.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/process_env.hpp"
#include "program_process.hpp"
#include "server/cloud/zstack_cloud_op.hpp"
#include "server/writing/nbd_disk_writer.hpp"
#include "disk_images.hpp"
#include "tessel/common/trace_log.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
using namespace server::clouds;
using velmor_test::peers::certificate_files;

constexpr std::uint64_t MiB = 1 << 20;
const std::string appliance = "appliance-0000-1111-2222-333333333333";
// The same id as above with its dashes taken out. The peer is started with this form while the
// calls to the connector mostly pass the dashed one, so those calls succeed only if the connector
// removes the dashes before it builds a path.
const std::string appliance_flat = "appliance000011112222333333333333";

// Raises a parser error on text that is not JSON, an empty text included. The members of a JSON
// array become children with empty keys, which is why the loops over such trees use only the
// second half of each pair.
pt::ptree json_of(const std::string& text) {
  std::istringstream in(text);
  pt::ptree t;
  pt::read_json(in, t);
  return t;
}

// The standard output of a shell command.
std::string shell(const std::string& command) {
  std::string out;
  // Only the standard output comes back. The exit code from pclose is dropped, so a test that
  // needs it either calls std::system or lets the command end in "echo $?" and compares the text
  // with "0". Line ends at the tail are cut, so one-line results compare directly.
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Makes one shell word of any text. Inside single quotes the shell treats nothing as special but
// the quote itself, so that one closes the word, adds an escaped quote and opens the word again:
// a'b becomes 'a'\''b'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The file goes in as standard input, and the cut keeps the 64 hex digits of the digest without
// the name column, so the results for two different paths can be compared as they are.
std::string sha256(const fs::path& file) { return shell("sha256sum < " + quoted(file.string()) + " | cut -c1-64"); }

// Runs the Python peer and gives the tests two ways to reach it: the platform's own interface,
// through connectors made here, and a separate control port for seeding volumes and machines,
// setting faults and reading back what the peer holds and which requests it saw. The control port
// speaks plain HTTP even when the platform side uses TLS.
class zstack_stand_in {
 public:
  // A null tls starts the peer without certificates, and the addresses handed out then say http.
  // The two extra port files are read in the body because peer_, which starts the program, has
  // been constructed by then.
  explicit zstack_stand_in(const certificate_files* tls)
      : peer_(arguments(tls)), tls_(tls != nullptr) {
    const std::string c = velmor_test::read_file(state_ / "control_port");
    // std::stoi raises on an empty text, so an empty port file is turned into 0, which up()
    // reports as not started. The tests assert up() before anything else for that reason.
    control_ = c.empty() ? 0 : std::stoi(c);
    const std::string d = velmor_test::read_file(state_ / "diff_port");
    diff_ = d.empty() ? 0 : std::stoi(d);
  }
  bool up() const { return peer_.port != 0 && control_ != 0 && diff_ != 0; }
  int port() const { return peer_.port; }
  fs::path state() const { return state_.path(); }
  std::string difference_service() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(diff_) + "/diff";
  }

  // The status is not looked at and only the body is returned, so a failed control call shows up
  // later, in kept() as a parser error or in an expectation that does not hold. Control calls do
  // not appear among the recorded requests: the tests count exact numbers of requests with control
  // calls in between.
  std::string control(const std::string& path, const std::string& body = "{}") {
    common::http_client http(false);
    long status = 0;
    std::string answer, headers;
    http.post("http://127.0.0.1:" + std::to_string(control_) + path, {}, body, status, answer, headers, 0);
    return answer;
  }
  // The text is a JSON array of rules. The tests give a rule a method and a path pattern, then
  // what shall happen: a status with a body, a delay or a dropped connection. With "times" it is
  // meant for that many requests; without it the tests take it back through "/clear".
  void fault(const std::string& rules) { control("/faults", rules); }
  pt::ptree kept() { return json_of(control("/state")); }

  struct request {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(const std::string& name) const {
      for (const auto& [k, v] : headers)
        if (k == name) return v;
      return "<none>";
    }
  };
  std::vector<request> requests() {
    common::http_client http(false);
    long status = 0;
    std::string answer;
    http.get("http://127.0.0.1:" + std::to_string(control_) + "/requests", {}, {}, status, answer);
    std::vector<request> out;
    // The answer is a bare array. Putting it under the key "r" gives the loop a named child to
    // walk through.
    const pt::ptree all = json_of("{\"r\":" + answer + "}");
    for (const auto& [k, r] : all.get_child("r")) {
      request q{r.get<std::string>("method"), r.get<std::string>("path"), r.get<std::string>("body"), {}};
      for (const auto& [k2, h] : r.get_child("headers")) {
        // A header arrives as an array of two, name and value, and both have empty keys in the
        // tree. They can therefore be told apart only by position: the first child is the name,
        // the next one the value.
        auto it = h.begin();
        q.headers.emplace_back(it->second.data(), std::next(it)->second.data());
      }
      out.push_back(std::move(q));
    }
    return out;
  }
  // Requests whose method matches and whose path (with the query) holds the text.
  int count(const std::string& method, const std::string& path_part) {
    int n = 0;
    // Adds one for each request where both conditions hold. The path is searched for plain text,
    // not a pattern, so a "?" in the argument stands for itself. Each call fetches the whole
    // record anew and counts from the last "/forget".
    for (const auto& r : requests()) n += r.method == method && r.path.find(path_part) != std::string::npos;
    return n;
  }
  int polls() { return count("GET", "/zstack/v1/api-jobs/"); }
  // The requests but the polls of jobs.
  std::vector<request> calls() {
    std::vector<request> out;
    for (auto& r : requests())
      if (r.path.find("/zstack/v1/api-jobs/") == std::string::npos) out.push_back(std::move(r));
    return out;
  }

  // What a connector needs to reach this peer, all values put as text. The offset is in seconds
  // east of UTC, so the default 28800 is 8 hours. Another secret than the default makes a
  // connector whose signatures the peer refuses.
  pt::ptree settings(std::int32_t offset = 28800, const std::string& secret = "zs-secret") const {
    pt::ptree s;
    s.put("CloudType", "ZStack");
    s.put("accesskeyid", "key-id-1");
    s.put("accesskeysecrete", secret);
    s.put("endpoint", "127.0.0.1");
    s.put("port", std::to_string(peer_.port));
    s.put("protocol", tls_ ? "https" : "http");
    s.put("timezone_offset", std::to_string(offset));
    return s;
  }
  // A connector whose job waits pause briefly.
  std::unique_ptr<zstack_cloud_op> connector(std::int32_t offset = 28800, const std::string& secret = "zs-secret") {
    auto c = std::make_unique<zstack_cloud_op>(settings(offset, secret));
    // A new connector waits 5000 ms between polls, as the job wait test checks. With 5 ms the
    // other tests can run through real job waits on the real clock without being slowed down.
    c->poll_pause_ms = 5;
    c->difference_service = difference_service();
    return c;
  }

 private:
  // Runs while peer_ is being initialised, so of the members it may use only state_, which is
  // declared earlier. The order is fixed by position: script, state folder, machine root, the
  // appliance's id, and then certificate and key only when TLS is wanted.
  std::vector<std::string> arguments(const certificate_files* tls) {
    std::vector<std::string> a{std::string(CLOUD_PEERS) + "/zstack_peer.py", state_.path().string(),
                               platform::machine_root().string(), appliance_flat};
    if (tls) {
      a.push_back(tls->cert.string());
      a.push_back(tls->key.string());
    }
    return a;
  }
  // Has to stay above peer_. Members are built in the order of their declaration, and the peer's
  // arguments hold this folder's path. They are destroyed in reverse, so the peer object goes
  // before the folder it writes into.
  velmor_test::temp_dir state_{"zsstate"};
  velmor_test::port_peer peer_;
  bool tls_;
  int control_ = 0;
  int diff_ = 0;
};

// Sends the trace log to a file of its own for as long as the object lives and then puts the
// former file and level back. File and level belong to the whole process, so without the restore
// later tests would go on writing into a folder that is gone.
class captured_log {
 public:
  // The former file name is taken in the initialiser list, before the body sets the new one. Read
  // any later, it would be the name of the capture file, and the destructor would restore that.
  explicit captured_log(const fs::path& file) : file_(file), old_(tessel::trace_log_get_file()) {
    level_ = tessel::trace_log_get_level();
    tessel::trace_log_set_level(5);
    tessel::trace_log_set_file(file.wstring());
  }
  ~captured_log() {
    tessel::trace_log_set_file(old_);
    tessel::trace_log_set_level(level_);
  }
  // Reads the file as it stands at the moment of the call, so a test can look for a line while the
  // capture goes on. Lines from earlier blocks of the same test are still in it.
  std::string text() const { return velmor_test::read_file(file_); }

 private:
  fs::path file_;
  std::wstring old_;
  int level_;
};

struct zstack : ::testing::Test {
  // Declared before certs because the certificates are written into its "pki" folder during
  // construction.
  velmor_test::temp_dir dir{"zstack"};
  certificate_files certs = velmor_test::peers::make_test_certificates(dir.path() / "pki");
  // The file of accepted authorities is a static setting of the client class, not of one
  // connection. It must be set before the first TLS call of a test, and TearDown empties it again
  // so that it does not reach into tests that run later in the process.
  void SetUp() override { apache::thrift::transport::TCurlClient::set_ca_file(certs.ca.string()); }
  void TearDown() override { apache::thrift::transport::TCurlClient::set_ca_file(""); }
};

// ---------------------------------------------------------------------------
// Signed requests

TEST_F(zstack, signatures_pass_the_platforms_check_and_dates_read_back_in_their_zone) {
  zstack_stand_in zs(&certs);
  ASSERT_TRUE(zs.up());
  zs.control("/seed", R"({"id": "vol-1", "name": "data", "size": 1048576})");
  captured_log log(dir / "trace.log");

  struct row {
    std::int32_t offset;
    const char* suffix;
  };
  // Offsets in seconds and the suffix they must give: 19800 is 5 * 3600 + 30 * 60, hence +05:30,
  // and the negative value mirrors it. Zero is expected with a minus sign, so only offsets above
  // zero get the plus.
  for (const row r : {row{28800, " +08:00"}, row{19800, " +05:30"}, row{-19800, " -05:30"}, row{0, " -00:00"}}) {
    auto c = zs.connector(r.offset);
    zs.control("/forget");
    // Taken before the call, so the Date in the request can be the same second or a later one, not
    // an earlier one.
    const auto before = std::chrono::system_clock::now();
    EXPECT_EQ(c->get_volume_info("vol-1"), (std::pair<std::string, std::uint64_t>("data", MiB))) << r.offset;
    auto rs = zs.requests();
    ASSERT_EQ(rs.size(), 1u);
    const std::string date = rs[0].header("Date");
    // The suffix is 7 characters long: a blank, the sign, and hours and minutes with a colon
    // between them.
    EXPECT_EQ(date.substr(date.size() - 7), r.suffix);
    // Python reads the offset with its colon back to the moment of the request.
    const long long read_back = std::stoll(shell(
        "python3 -c 'import sys, datetime; print(int(datetime.datetime.strptime(sys.argv[1], "
        "\"%a, %d %b %Y %H:%M:%S %z\").timestamp()))' " + quoted(date)));
    const long long sent = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    // Both moments are cut to whole seconds. A request sent at 10.99 s may carry the Date of
    // second 11 while the moment noted before it gives 10, so a difference of one is allowed.
    EXPECT_LE(std::llabs(read_back - sent), 1) << date;
  }

  // One captured request recomputed by openssl.
  {
    zs.control("/forget");
    auto c = zs.connector();
    EXPECT_FALSE(c->get_volume_status("vol-1").empty());
    const auto r = zs.requests().at(0);
    // The recorded path starts with "/zstack", but the signature is made over the path without it,
    // beginning at "/v1". The prefix is therefore cut off before openssl repeats the computation.
    const std::string path = r.path.substr(std::string("/zstack").size());
    const std::string auth = r.header("Authorization");
    ASSERT_EQ(auth.rfind("ZStack key-id-1:", 0), 0u) << auth;
    const std::string signature = auth.substr(std::string("ZStack key-id-1:").size());
    // A SHA-1 digest has 20 bytes. Base64 turns 18 of them into 24 characters and the last 2 into
    // 3 characters and one "=", which makes 28 characters ending in a single "=".
    EXPECT_EQ(signature.size(), 28u);
    EXPECT_EQ(signature.back(), '=');
    // The signed text is method, Date and path with a line feed between them and none at the end.
    // printf is used because echo would add a line feed and so change the digest. The Date must be
    // the one that was sent, since it is part of the signed text.
    EXPECT_EQ(shell("printf 'GET\\n%s\\n%s' " + quoted(r.header("Date")) + " " + quoted(path) +
                    " | openssl dgst -sha1 -hmac zs-secret -binary | base64"),
              signature);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The header lines in their order, no blank after the colons.
    const auto lines = c->sign_request("/v1/volumes/vol-1", "GET");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("Authorization:ZStack key-id-1:", 0), 0u);
    EXPECT_EQ(lines[1], "Content-Type: application/json");
    EXPECT_EQ(lines[2].rfind("Date:", 0), 0u);
    // "Date:" takes up indices 0 to 4, so index 5 is the first character of the value.
    EXPECT_NE(lines[2][5], ' ');
  }
  // Within one second the same request signs the same.
  {
    platform::fake_clock frozen(std::chrono::system_clock::from_time_t(1797420642));  // Wed, 16 Dec 2026 11:30:42
    // Connector and test read the same installed clock. With the time standing still both calls
    // build the same Date and so the same signature; on the real clock the second might change
    // between them and the comparison would fail now and then. From 11:30:42 UTC the two offsets
    // give 19:30:42 and 06:00:42.
    platform::scoped_clock installed(frozen);
    auto c = zs.connector(28800);
    EXPECT_EQ(c->date_text(), "Wed, 16 Dec 2026 19:30:42 +08:00");
    EXPECT_EQ(c->sign_request("/v1/cbt-task", "GET"), c->sign_request("/v1/cbt-task", "GET"));
    // The method is part of the signed text, so a signature made for a GET does not fit a POST on
    // the same path.
    EXPECT_NE(c->sign_request("/v1/cbt-task", "GET"), c->sign_request("/v1/cbt-task", "POST"));
    auto west = zs.connector(-19800);
    EXPECT_EQ(west->date_text(), "Wed, 16 Dec 2026 06:00:42 -05:30");
  }
  // The query is no part of the signed path; ids are encoded as one value
  // each, and the signature covers what was sent.
  {
    zs.control("/forget");
    auto c = zs.connector();
    // The slashes, the question mark and the equals sign of this id must arrive as %2F, %3F and
    // %3D. Sent unencoded, the id would lead to another path and add a query of its own.
    EXPECT_TRUE(c->get_volume_info("../volumes/vol-1?x=1").first.empty());
    auto sizes = c->list_snapshots({"vol-1", "a,b", "c/d"}, false);
    EXPECT_TRUE(sizes.empty());
    auto rs = zs.requests();
    // One request comes from get_volume_info and two from list_snapshots, which asks for the
    // snapshots first and then for the sizes of the volumes. In those queries the commas between
    // ids stay as they are, while the comma inside "a,b" becomes %2C, so the list still reads as
    // three ids.
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(rs[0].path, "/zstack/v1/volumes/..%2Fvolumes%2Fvol-1%3Fx%3D1");
    EXPECT_EQ(rs[1].path, "/zstack/v1/volume-snapshots?q=volumeUuid?=vol-1,a%2Cb,c%2Fd");
    EXPECT_EQ(rs[2].path, "/zstack/v1/volumes?q=uuid?=vol-1,a%2Cb,c%2Fd");
    EXPECT_EQ(log.text().find("signature mismatch"), std::string::npos);
    EXPECT_FALSE(c->delete_snapshot(".."));
    EXPECT_TRUE(c->get_volume_image("").empty());
    // Still three: the id ".." and the empty id were answered with failure values without a
    // request being sent.
    EXPECT_EQ(zs.requests().size(), 3u);
  }
  // A wrong secret and a Date 20 minutes off: 401, failure values, no poll.
  {
    zs.control("/forget");
    auto wrong = zs.connector(28800, "not-the-secret");
    EXPECT_TRUE(wrong->get_volume_info("vol-1").first.empty());
    EXPECT_TRUE(wrong->create_snapshot("vol-1", "s", "", {}).empty());
    EXPECT_FALSE(wrong->delete_volume("vol-1"));
    // Moves only the connector's idea of the time. The peer runs as another process on the real
    // clock, so it sees a Date 20 minutes ahead and refuses it although the signature is right.
    platform::fake_clock late(std::chrono::system_clock::now() + std::chrono::minutes(20));
    platform::scoped_clock installed(late);
    auto c = zs.connector();
    EXPECT_TRUE(c->create_snapshot("vol-1", "s", "", {}).empty());
    EXPECT_FALSE(c->start_vm_instance(appliance_flat));
    EXPECT_EQ(zs.polls(), 0);
    // Three calls with the wrong secret and two with the late clock. Each made exactly one
    // request, so a 401 is neither tried again nor followed by a wait for a job.
    EXPECT_EQ(zs.requests().size(), 5u);
    const std::string text = log.text();
    EXPECT_NE(text.find("signature mismatch"), std::string::npos);
    EXPECT_NE(text.find("date out of range"), std::string::npos);
    EXPECT_NE(text.find(", 401)"), std::string::npos);
    EXPECT_EQ(text.find("zs-secret"), std::string::npos);
    EXPECT_EQ(text.find("not-the-secret"), std::string::npos);
  }
  EXPECT_TRUE(zs.kept().get_child("snapshots").empty());
  // The difference service check: answers true; without an address false
  // and nothing sent.
  auto c = zs.connector();
  EXPECT_TRUE(c->verify());
  zs.control("/config", R"({"verify_answer": {"other": true}})");
  EXPECT_FALSE(c->verify()) << "an answer without its result";
  zs.control("/config", R"({"verify_answer": {"result": true}})");
  // A write answered 200 at once is taken only where 200 is accepted (the
  // machine action), not where only a job counts (a snapshot).
  zs.control("/machine", R"({"uuid": "vm-at-once"})");
  zs.control("/config", R"({"job_at_once": true})");
  EXPECT_TRUE(c->create_snapshot("vol-1", "at-once", "", {}).empty());
  EXPECT_TRUE(c->start_vm_instance("vm-at-once"));
  zs.control("/config", R"({"job_at_once": false})");
  // The address is a plain public field that is read when the call is made, so clearing it on a
  // connector already in use is enough to reach the case without an address.
  c->difference_service.clear();
  zs.control("/forget");
  EXPECT_FALSE(c->verify());
  EXPECT_TRUE(zs.requests().empty());
}

// ---------------------------------------------------------------------------
// The job wait, paced by a fake clock

TEST_F(zstack, the_job_wait_polls_every_five_seconds_and_stops_when_asked) {
  zstack_stand_in zs(&certs);
  ASSERT_TRUE(zs.up());
  zs.control("/machine", R"({"uuid": "vm1"})");
  // Starts at the real time because the Date is built from this clock and the peer refuses one
  // that is 20 minutes off. The rows together expect 13 polls of 5 seconds each, so the clock runs
  // ahead by little more than a minute.
  platform::fake_clock clock(std::chrono::system_clock::now());
  platform::scoped_clock installed(clock);
  captured_log log(dir / "trace.log");

  // One course of a job. The fields job_polls, job_error and faults prepare the peer,
  // cancel_after_two works the stop signal, and ok and polls are the expected outcome. A job_polls
  // of 3 means three answers of 202 and then the result, so four polls. A 429 is the one failing
  // status here after which polling goes on.
  struct row {
    const char* name;
    int job_polls;
    bool job_error;
    std::string faults;
    bool cancel_after_two;
    bool ok;
    int polls;
  };
  const row rows[] = {
      {"202 three times then 200", 3, false, "[]", false, true, 4},
      {"error.code in the result", 1, true, "[]", false, false, 2},
      {"404 on a poll", 5, false, R"([{"method": "GET", "path": "/api-jobs/", "status": 404, "body": "{}", "times": 1}])",
       false, false, 1},
      {"202 without location", 0, false,
       R"([{"method": "PUT", "path": "/actions", "status": 202, "body": "{\"state\": \"x\"}", "times": 1}])", false,
       false, 0},
      {"429 then 200", 0, false, R"([{"method": "GET", "path": "/api-jobs/", "status": 429, "body": "slow", "times": 1}])",
       false, true, 2},
      {"401 on a poll", 3, false, R"([{"method": "GET", "path": "/api-jobs/", "status": 401, "body": "{}", "times": 1}])",
       false, false, 1},
      {"502 on a poll", 3, false, R"([{"method": "GET", "path": "/api-jobs/", "status": 502, "body": "{}", "times": 1}])",
       false, false, 1},
      {"a job that never ends, stopped", 1000000, false, "[]", true, false, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    zs.control("/clear");
    zs.control("/forget");
    zs.fault(r.faults);
    zs.control("/config", "{\"job_polls\": " + std::to_string(r.job_polls) + ", \"job_error\": " +
                              (r.job_error ? "true" : "false") + "}");
    // Built from the settings directly and not through connector(), which would shorten the pause.
    // The next line makes sure that the pause of 5000 ms under test is the connector's own
    // default.
    zstack_cloud_op c(zs.settings());
    EXPECT_EQ(c.poll_pause_ms, 5000u);
    std::atomic<bool> stop{false};
    c.cancel_signal.connect([&] { return stop.load(); });
    // The call blocks in its pauses until somebody moves the fake clock, so it has to run in a
    // thread of its own while this one advances the time.
    auto done = std::async(std::launch::async, [&] { return c.start_vm_instance("vm1"); });
    int pauses = 0;
    std::uint64_t seen = clock.waits_started();
    for (;;) {
      // A new pause begun, or the call over.
      while (clock.waits_started() == seen && done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      }
      // The inner loop ends for one of two reasons. If the count of pauses has not moved, the call
      // itself has returned, and there is nothing left to advance.
      if (clock.waits_started() == seen) break;
      seen = clock.waits_started();
      if (pauses == 0) {
        // A pause is five seconds: a moment less polls nothing.
        const int before = zs.polls();
        clock.advance(std::chrono::milliseconds(4999));
        // Real time, not fake: it gives the other thread the chance to wake and poll if the pause
        // were shorter than five seconds. Without it the unchanged count on the next line would
        // prove nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(zs.polls(), before);
        EXPECT_EQ(clock.blocked(), 1);
        clock.advance(std::chrono::milliseconds(1));
      } else {
        clock.advance(std::chrono::seconds(5));
      }
      ++pauses;
      // The job of the last row would take a million polls, so only the signal can end that call.
      // It is raised after the second pause has been let go, and the row expects two polls.
      if (r.cancel_after_two && pauses == 2) stop = true;
    }
    EXPECT_EQ(done.get(), r.ok);
    EXPECT_EQ(zs.polls(), r.polls);
    // Pauses and polls are equal in number because a pause comes before each poll, the first one
    // included. The row without a location has neither, since there is nothing to ask about.
    EXPECT_EQ(pauses, r.polls);
    zs.control("/clear");
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("the job wait was stopped"), std::string::npos);
  EXPECT_NE(text.find("SYS.1000"), std::string::npos);
  zs.control("/config", R"({"job_polls": 1, "job_error": false})");
}

// ---------------------------------------------------------------------------
// A round as the jobs play it

// A disk of the machine's table whose identity matches the text, as the
// reading job matches them (serial, else the device address of its slot).
std::optional<std::uint32_t> disk_number_of(const std::string& identity) {
  const disk::disk_uri_ex wanted(identity);
  for (const auto& d : platform::disks::list_disks()) {
    disk::storage_disk s;
    s.serial_number = std::wstring(d.serial.begin(), d.serial.end());
    s.ui_number = d.ui_number;
    s.unique_id_format = 0;
    // The comparison of the identity class decides, not a comparison of texts, so an identity that
    // holds only a device address can match too. The first match in the table wins. No match gives
    // no number, which the round test uses to see that a detached disk is gone.
    if (disk::disk_uri_ex(s) == wanted) return d.number;
  }
  return std::nullopt;
}

std::wstring drive(std::uint32_t n) { return L"\\\\.\\PhysicalDrive" + std::to_wstring(n); }

std::string file_bytes(const fs::path& file, std::uint64_t offset, std::uint64_t length) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string s(length, '\0');
  in.read(s.data(), static_cast<std::streamsize>(length));
  // Cuts the text to what was really read. Past the end of a file the result is shorter, and empty
  // if the file can't be opened, so missing data is not taken for zero bytes.
  s.resize(static_cast<std::size_t>(in.gcount()));
  return s;
}

// Test data that is the same on each run for the same seed, in units of 64 KiB that take turns:
// repeated letters, zeros, then mixed bytes. A longer result begins with the shorter one of the
// same seed, as the size only sets where the loop stops.
std::string mixed(std::uint64_t size, std::uint32_t seed) {
  std::string s(size, '\0');
  // The shifts and exclusive-ors below would keep a zero state at zero forever, so the lowest bit
  // is set. Neighbouring seeds can fall together by this: 2 and 3 both start from 3, while 1 and 2
  // give different data.
  std::uint32_t x = seed | 1;
  for (std::uint64_t i = 0; i < size; i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if ((i / 65536) % 3 == 1) continue;  // zeroed space
    for (int b = 0; b < 4 && i + b < size; ++b) s[i + b] = static_cast<char>((i / 65536) % 3 ? x >> (8 * b) : 'a' + x % 26);
  }
  return s;
}

// Writes the image through four clones of the reader-writer at once, in 4 MiB calls.
bool write_with_clones(disk::universal_rw& rw, const std::string& image) {
  std::vector<std::future<bool>> workers;
  for (int w = 0; w < 4; ++w) {
    auto clone = rw.clone();
    // Leaving early does not leave threads behind that still read the image: the destructor of a
    // future from std::async waits for its thread to end.
    if (!clone) return false;
    workers.push_back(std::async(std::launch::async, [clone, w, &image] {
      // Worker w starts at w * 4 MiB and steps by 16 MiB, so worker 1 writes at 4, 20 and 36 MiB
      // of a 48 MiB image. The four never touch the same range and together cover the whole image;
      // the minimum on the next line shortens the last piece.
      for (std::uint64_t at = w * 4 * MiB; at < image.size(); at += 16 * MiB) {
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(4 * MiB, image.size() - at));
        std::uint32_t done = 0;
        if (!clone->write(at, image.data() + at, n, done)) return false;
      }
      return clone->flush();
    }));
  }
  bool ok = true;
  // get() stands before the "&&" so that it runs for each worker, also after one has failed. The
  // other way round, the first failure would skip the remaining results.
  for (auto& w : workers) ok = w.get() && ok;
  return ok && rw.flush();
}

TEST_F(zstack, a_round_of_snapshots_attachment_changed_ranges_and_export_over_tls) {
  zstack_stand_in zs(&certs);
  ASSERT_TRUE(zs.up());
  velmor_test::temp_dir program{"zsprog"};
  platform::set_program_folder(program.path());
  // The connector takes the address of its difference service from this file when it is
  // constructed, so the file must be written before that. The line end is not part of the address,
  // as the comparison with the peer's own address shows.
  velmor_test::write_file(program / "zstack", zs.difference_service() + "\n");

  // A volume holding ext4 with files, on a machine; the appliance with its own disk.
  const fs::path src = dir / "files";
  fs::create_directories(src / "d");
  std::string numbers;
  for (int i = 0; i < 200000; ++i) numbers += std::to_string(i * 7919LL) + "\n";
  velmor_test::write_file(src / "d" / "numbers.txt", numbers);
  velmor_test::write_file(src / "hello", "hello zstack\n");
  const fs::path image = dir / "vol.img";
  ASSERT_EQ(std::system(("truncate -s 256M " + image.string() + " && mkfs.ext4 -q -F -E nodiscard -d " + src.string() +
                         " " + image.string() + " >/dev/null 2>&1")
                            .c_str()),
            0);
  const std::string vol = "0f0e0d0c0b0a09080706050403020100";
  zs.control("/seed", R"({"id": ")" + vol + R"(", "name": "data", "source": ")" + image.string() +
                          R"(", "size": 268435456})");
  zs.control("/seed", R"({"id": "appliance-root", "size": 1048576})");
  zs.control("/machine", R"({"uuid": "protected0001", "host": "host-a", "volumes": [")" + vol + R"("]})");
  // The appliance sits on another host than the machine that owns the volume. Only so can the
  // later checks tell whether the new volume was placed on the appliance's host, host-b, or on
  // that of its source.
  zs.control("/machine", R"({"uuid": ")" + appliance_flat + R"(", "host": "host-b", "volumes": ["appliance-root"]})");

  zstack_cloud_op c(zs.settings());
  c.poll_pause_ms = 5;
  ASSERT_EQ(c.difference_service, zs.difference_service());
  ASSERT_TRUE(c.authenticate());
  ASSERT_TRUE(c.verify());
  EXPECT_TRUE(c.supports_change_tracking());
  EXPECT_FALSE(c.use_change_tracking("protected0001"));
  const metadata_map meta{{"JobUUID", "j1"}, {"SnapshotId", "7"}, {"Mgmt", "m"}, {"SnapshotTime", "100"}};
  const std::string s1 = c.create_snapshot(vol, "snap-1", "made by the job", meta);
  ASSERT_FALSE(s1.empty());
  {
    auto rs = zs.requests();
    // Only a starting value. The loop goes on replacing it and so ends with the latest POST, which
    // belongs to the snapshot just made.
    auto post = rs.front();
    for (const auto& r : rs)
      if (r.method == "POST") post = r;
    EXPECT_EQ(post.path, "/zstack/v1/volumes/" + vol + "/volume-snapshots");
    // The metadata travels as a user tag that is itself JSON text, hence the doubly escaped
    // quotes. Its keys come out in alphabetical order, not in the order they were given above, and
    // a line feed ends the inner text as well as the whole body.
    EXPECT_EQ(post.body,
              "{\"params\":{\"name\":\"snap-1\",\"description\":\"made by the job\"},\"userTags\":[\"{\\\"metadata\\\":"
              "{\\\"JobUUID\\\":\\\"j1\\\",\\\"Mgmt\\\":\\\"m\\\",\\\"SnapshotId\\\":\\\"7\\\",\\\"SnapshotTime\\\":"
              "\\\"100\\\"}}\\n\"]}\n");
  }
  EXPECT_EQ(c.get_snapshot_status(s1), "available");
  auto info = c.get_snapshot_info(s1);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->volume_id, vol);
  EXPECT_EQ(info->size, 256 * MiB);
  // This is the number the job stored in the metadata, not the platform's id held in s1. Both have
  // to come back, as the job finds its own snapshot by the one and addresses the platform by the
  // other.
  EXPECT_EQ(info->snapshot_id, "7");
  EXPECT_EQ(info->snapshot_time, "100");
  EXPECT_EQ(info->status, "available");
  EXPECT_FALSE(info->is_checkpoint);

  // Files change on the volume; a second snapshot.
  const fs::path live = zs.state() / "volumes" / vol;
  velmor_test::write_file(dir / "more.txt", std::string(3 * MiB, 'm'));
  // debugfs writes a file straight into the unmounted image that backs the peer's volume. That
  // changes the volume between two snapshots without a mount, and the 3 MiB file gives the lower
  // limit for the changed ranges checked further down.
  ASSERT_EQ(std::system(("debugfs -w -R 'write " + (dir / "more.txt").string() + " more.txt' " + live.string() +
                         " >/dev/null 2>&1")
                            .c_str()),
            0);
  const std::string s2 = c.create_snapshot(vol, "snap-2", "", {{"SnapshotId", "8"}, {"SnapshotTime", "200"}});
  const std::string cp = c.create_snapshot(vol, "cp", "", {{"SnapshotId", "9"}, {"IsCheckPoint", "true"}});
  const std::string foreign = c.create_snapshot(vol, "foreign", "", {});
  ASSERT_FALSE(s2.empty() || cp.empty() || foreign.empty());

  // One snapshot query, one size query, one tag query per snapshot.
  zs.control("/forget");
  auto listed = c.list_snapshots({vol}, false);
  EXPECT_EQ(zs.count("GET", "/zstack/v1/volume-snapshots?q=volumeUuid?=" + vol), 1);
  EXPECT_EQ(zs.count("GET", "/zstack/v1/volumes?q=uuid?=" + vol), 1);
  EXPECT_EQ(zs.count("GET", "/zstack/v1/user-tags?q=resourceUuid="), 4);
  // The six are one snapshot query, one size query and four tag queries, one each for s1, s2, cp
  // and foreign. The tags have to be read for all four, since only they show which snapshots carry
  // the job's metadata.
  EXPECT_EQ(zs.requests().size(), 6u);
  // Four snapshots exist, but the one marked as a checkpoint and the one without metadata are left
  // out. The two that remain come in the order of their making, s1 before s2.
  ASSERT_EQ(listed[vol].size(), 2u);
  EXPECT_EQ(listed[vol].front()->id, s1);
  EXPECT_EQ(listed[vol].back()->id, s2);
  EXPECT_EQ(listed[vol].back()->size, 256 * MiB);
  auto checkpoints = c.list_snapshots({vol}, true);
  ASSERT_EQ(checkpoints[vol].size(), 1u);
  EXPECT_EQ(checkpoints[vol].front()->id, cp);
  zs.control("/forget");
  EXPECT_TRUE(c.list_snapshots({}, false).empty());
  EXPECT_TRUE(zs.requests().empty());

  // A volume from the second snapshot on the appliance's host, attached.
  const std::string host = c.get_vm_host(appliance);
  EXPECT_EQ(host, "host-b");
  const std::string vid = c.create_volume_from_snapshot(s2, "readable", 1, "", {}, host);
  ASSERT_FALSE(vid.empty());
  EXPECT_EQ(c.get_volume_status(vid), "available");
  {
    auto tags = zs.kept().get_child("system_tags").get_child(vid);
    std::vector<std::string> t;
    for (const auto& [k, v] : tags) t.push_back(v.data());
    EXPECT_EQ(t, (std::vector<std::string>{"localStorage::hostUuid::host-b", "ephemeral::volume::fastCreate"}));
  }
  std::string device;
  ASSERT_TRUE(c.attach_volume(appliance, vid, device));
  // The appliance's own disk already holds "a", so the new volume gets the next letter.
  EXPECT_EQ(device, "b");
  auto attached = c.list_vm_volumes(appliance);
  ASSERT_EQ(attached.size(), 2u);
  EXPECT_EQ(attached[vid].first, "b");
  // The identity names the disk in two ways: the first 20 characters of the volume id as serial
  // number, and the device address. The matching below finds the same disk with the whole text and
  // with the address alone.
  EXPECT_EQ(attached[vid].second,
            "{ \"serial_number\": \"" + vid.substr(0, 20) + "\", \"zstack\": \"pci-0000:00:06.0\" }");
  EXPECT_EQ(attached["appliance-root"].first, "a");
  // Found by the whole identity and by the device address alone.
  auto number = disk_number_of(attached[vid].second);
  ASSERT_TRUE(number) << shell("cat " + (platform::machine_root() / "disks").string() + "/*.disk");
  EXPECT_EQ(disk_number_of("{ \"zstack\": \"pci-0000:00:06.0\" }"), number);
  {
    auto rw = disk::direct_io_rw::open(drive(*number), true);
    ASSERT_TRUE(rw);
    std::string head;
    ASSERT_TRUE(rw->read(0, 4 * MiB, head));
    // Compared with the file of the second snapshot and not with the live volume, since the
    // attached volume has to show the snapshot's state.
    EXPECT_EQ(head, file_bytes(zs.state() / "snapshots" / s2, 0, 4 * MiB));
  }
  EXPECT_EQ(std::system(("e2fsck -fn " + (zs.state() / "volumes" / vid).string() + " >/dev/null 2>&1").c_str()), 0);

  // The changed ranges between the snapshots, read from the attached volume
  // onto a copy of the first, give the second.
  const std::string image_name = c.get_volume_image(vol);
  EXPECT_EQ(image_name, "pool/" + vol);
  std::shared_ptr<disk::universal_rw> none;
  changed_ranges ranges;
  // The result does not mean success. False says that the ranges are the answer of the difference
  // service; true says that no difference could be had and the ranges stand for the whole volume.
  // The calls below show both, as well as false with no ranges when no address is set.
  EXPECT_FALSE(c.get_changed_blocks(image_name, none, s1, s2, ranges));
  ASSERT_FALSE(ranges.empty());
  std::uint64_t changed = 0;
  for (const auto& [offset, length] : ranges) {
    EXPECT_EQ(offset % (64 * 1024), 0u);
    changed += length;
  }
  // The file added between the snapshots has 3 MiB, so less would mean lost changes. The upper
  // limit of 64 MiB out of 256 makes sure that the ranges are a real difference and not the
  // fallback to the whole volume.
  EXPECT_GE(changed, 3 * MiB);
  EXPECT_LT(changed, 64 * MiB);
  {
    const fs::path rebuilt = dir / "rebuilt.img";
    fs::copy_file(zs.state() / "snapshots" / s1, rebuilt);
    auto rw = disk::direct_io_rw::open(drive(*number), true);
    ASSERT_TRUE(rw);
    std::fstream out(rebuilt, std::ios::in | std::ios::out | std::ios::binary);
    for (const auto& [offset, length] : ranges) {
      std::string bytes;
      ASSERT_TRUE(rw->read(offset, static_cast<std::uint32_t>(length), bytes));
      out.seekp(static_cast<std::streamoff>(offset));
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // The digest is computed by another process that reads the file, so bytes still held in the
    // stream's buffer must be written out first.
    out.close();
    EXPECT_EQ(sha256(rebuilt), sha256(zs.state() / "snapshots" / s2));
  }
  // Without a base: the used units of the target.
  ranges.clear();
  EXPECT_FALSE(c.get_changed_blocks(image_name, none, "", s1, ranges));
  EXPECT_FALSE(ranges.empty());
  // A service that does not answer: the whole volume, and true.
  zs.control("/config", R"({"diff": "down"})");
  ranges.clear();
  EXPECT_TRUE(c.get_changed_blocks(image_name, none, s1, s2, ranges));
  EXPECT_EQ(ranges, (changed_ranges{{0, 256 * MiB}}));
  // ... also when the platform cannot size it: all of it, never nothing.
  ranges.clear();
  EXPECT_TRUE(c.get_changed_blocks("pool/no-such-volume", none, s1, s2, ranges));
  // With the size unknown the length is the largest 64-bit value. A reader that stops at the end
  // of its disk then covers all of it, whereas a length of 0 would look as if nothing had changed.
  EXPECT_EQ(ranges, (changed_ranges{{0, ~0ULL}}));
  // An empty answer: the first MiB.
  zs.control("/config", R"({"diff": "empty"})");
  ranges.clear();
  EXPECT_FALSE(c.get_changed_blocks(image_name, none, s1, s2, ranges));
  EXPECT_EQ(ranges, (changed_ranges{{0, MiB}}));
  zs.control("/config", R"({"diff": "normal"})");
  {
    auto rs = zs.requests();
    std::vector<std::string> bodies;
    for (const auto& r : rs)
      if (r.path == "/diff") bodies.push_back(r.body);
    ASSERT_GE(bodies.size(), 2u);
    // The image name "pool/..." is split at the slash into two fields, and "from" holds the
    // earlier snapshot. The last body recorded is that of the call answered with an empty list.
    EXPECT_EQ(bodies.back(), "{\"pool\":\"pool\",\"image\":\"" + vol + "\",\"snapshot\":\"" + s2 + "\",\"from\":\"" +
                                 s1 + "\"}\n");
  }
  // No address: false and no range.
  {
    zstack_cloud_op bare(zs.settings());
    // A new connector picks up the address from the program folder prepared at the start of this
    // test, so it has to be cleared to reach the case without one.
    bare.difference_service.clear();
    ranges.clear();
    EXPECT_FALSE(bare.get_changed_blocks(image_name, none, s1, s2, ranges));
    EXPECT_TRUE(ranges.empty());
  }

  // Writing through the export of two volumes: each opened from its text,
  // written by four clones at once, flushed and released.
  zs.control("/seed", R"({"id": "target-a", "size": 33554432})");
  zs.control("/seed", R"({"id": "target-b", "size": 50331648})");
  zs.control("/machine", R"({"uuid": "restored01", "volumes": ["target-a", "target-b"]})");
  disk_map disks{{"disk-1", "target-a"}, {"disk-2", "target-b"}};
  auto texts = c.export_nbd_volumes("restored01", disks);
  ASSERT_EQ(texts.size(), 2u);
  // The sizes match the seeded volumes exactly, 32 MiB being 33554432 bytes and 48 MiB being
  // 50331648. The whole volume can therefore be compared by its digest afterwards, with no rest of
  // unknown content.
  const std::map<std::string, std::string> images{{"disk-1", mixed(32 * MiB, 1)}, {"disk-2", mixed(48 * MiB, 2)}};
  for (const auto& [disk_id, text] : texts) {
    const auto b = backup_info::from_json(text);
    EXPECT_EQ(b.uuid, disks[disk_id]);
    EXPECT_TRUE(b.is_full);
    EXPECT_EQ(b.uri.rfind("nbd://127.0.0.1:", 0), 0u);
    EXPECT_EQ(c.get_volume_info(b.uuid).second, images.at(disk_id).size());
    // The second argument chooses how the export is opened: with 1 it takes writes, with 0 it
    // reads and refuses a write, and with 2 it is read here as well.
    auto rw = c.open_volume_snapshot(text, 1);
    ASSERT_TRUE(rw) << text;
    ASSERT_TRUE(write_with_clones(*rw, images.at(disk_id)));
    auto reader = c.open_volume_snapshot(text, 0);
    ASSERT_TRUE(reader);
    std::uint32_t n = 0;
    EXPECT_FALSE(reader->write(0, std::string(512, 'x'), n));
    std::string back;
    ASSERT_TRUE(reader->read(0, MiB, back));
    EXPECT_EQ(back, images.at(disk_id).substr(0, MiB));
    auto recovery = c.open_volume_snapshot(text, 2);
    ASSERT_TRUE(recovery);
    ASSERT_TRUE(recovery->read(MiB, MiB, back));
    EXPECT_EQ(back, images.at(disk_id).substr(MiB, MiB));
  }
  ASSERT_TRUE(c.unexport_nbd_volumes("restored01", disks));
  // The exports must be gone before the volume files are compared, so that the digest is taken of
  // files nobody is still serving.
  EXPECT_TRUE(zs.kept().get_child("exports").empty());
  for (const auto& [disk_id, volume] : disks) {
    velmor_test::write_file(dir / ("want-" + disk_id), images.at(disk_id));
    EXPECT_EQ(sha256(zs.state() / "volumes" / volume), sha256(dir / ("want-" + disk_id))) << disk_id;
  }
  // qemu's client agrees over a fresh export.
  auto again = c.export_nbd_volumes("restored01", disks);
  ASSERT_EQ(again.size(), 2u);
  for (const auto& [disk_id, text] : again) {
    // The address is taken from the new text. The earlier texts belong to exports that have been
    // released.
    const std::string uri = backup_info::from_json(text).uri;
    EXPECT_EQ(std::system(("qemu-img compare -q -f raw -F raw " + (dir / ("want-" + disk_id)).string() + " " +
                           quoted(uri)).c_str()),
              0)
        << uri;
    EXPECT_EQ(shell("nbdinfo --size " + quoted(uri)), std::to_string(images.at(disk_id).size()));
  }
  ASSERT_TRUE(c.unexport_nbd_volumes("restored01", disks));

  // Detach and delete everything: nothing of the platform is left.
  ASSERT_TRUE(c.detach_volume(appliance, vid));
  zs.control("/forget");
  EXPECT_FALSE(disk_number_of(attached[vid].second));
  EXPECT_EQ(c.list_vm_volumes(appliance).size(), 1u);
  for (const auto& v : {vid, vol, std::string("target-a"), std::string("target-b"), std::string("appliance-root")}) {
    ASSERT_TRUE(c.delete_volume(v)) << v;
    EXPECT_TRUE(c.get_volume_status(v).empty());
  }
  // Deleting a volume takes two requests, the DELETE itself and an action that expunges it. Five
  // volumes give five of each; the detach is not counted, as the record was emptied after it.
  EXPECT_EQ(zs.count("DELETE", "/zstack/v1/volumes/"), 5);
  EXPECT_EQ(zs.count("PUT", "/actions"), 5);
  for (const auto& s : {s1, s2, cp, foreign}) ASSERT_TRUE(c.delete_snapshot(s));
  auto kept = zs.kept();
  EXPECT_TRUE(kept.get_child("volumes").empty());
  EXPECT_TRUE(kept.get_child("snapshots").empty());
  EXPECT_TRUE(kept.get_child("files").empty());
  EXPECT_EQ(kept.get<int>("tags"), 0);
}

// ---------------------------------------------------------------------------
// Change-tracking tasks

TEST_F(zstack, change_tracking_follows_the_state_of_the_machines_task) {
  zstack_stand_in zs(&certs);
  ASSERT_TRUE(zs.up());
  zs.control("/seed", R"({"id": "vol-a", "size": 4194304})");
  zs.control("/seed", R"({"id": "vol-c", "size": 2097152})");
  zs.control("/machine", R"({"uuid": "1234abcd", "volumes": ["vol-a", "vol-c"]})");
  auto c = zs.connector();
  const std::string vm = "1234-abcd";
  // Runs one call and returns how many requests of each kind it made, under keys such as "POST
  // enable". A path like ".../cbt-task/create" gives the segment "create"; an id or nothing gives
  // an empty one, so the key keeps its trailing blank, as in "GET " or "DELETE ". Job polls are
  // left out because their number depends on how soon a job ends.
  auto counted = [&](const std::function<void()>& call) {
    zs.control("/forget");
    call();
    std::map<std::string, int> n;
    for (const auto& r : zs.requests()) {
      if (r.path.find("/api-jobs/") != std::string::npos) continue;
      const std::string p = r.path.substr(std::string("/zstack/v1/cbt-task").size());
      std::string segment = p.empty() ? "" : p.substr(1, p.find('/', 1) - 1);
      if (segment != "create" && segment != "enable" && segment != "disable") segment.clear();
      n[r.method + " " + segment]++;
    }
    return n;
  };
  using counts = std::map<std::string, int>;

  // No task.
  EXPECT_EQ(counted([&] { EXPECT_TRUE(c->enable_cbt_task(vm, "").empty()); }), (counts{{"GET ", 1}}));
  EXPECT_EQ(counted([&] { EXPECT_FALSE(c->disable_cbt_task(vm)); }), (counts{{"GET ", 1}}));
  // With no task, deleting counts as done and answers true, while disabling it and removing change
  // tracking answer false. Each of these learns it from one listing and sends nothing else.
  EXPECT_EQ(counted([&] { EXPECT_TRUE(c->delete_cbt_task(vm)); }), (counts{{"GET ", 1}}));
  EXPECT_EQ(counted([&] { EXPECT_FALSE(c->is_change_tracking_ready(vm)); }), (counts{{"GET ", 1}}));
  EXPECT_EQ(counted([&] { EXPECT_FALSE(c->remove_change_tracking(vm)); }), (counts{{"GET ", 1}}));
  EXPECT_TRUE(c->probe_cbt_tasks());
  EXPECT_EQ(counted([&] { EXPECT_TRUE(c->create_cbt_task(vm, "task", "of the job")); }),
            (counts{{"GET ", 1}, {"POST create", 1}}));
  EXPECT_NE(zs.requests()[1].body.find("\"vmInstanceUuid\":\"1234abcd\""), std::string::npos);
  // A task, not running.
  EXPECT_EQ(counted([&] { EXPECT_TRUE(c->create_cbt_task(vm, "task", "")); }), (counts{{"GET ", 1}}));
  // Disabling a task that is not running answers true without a POST, and creating one that exists
  // does the same above. Both look at the state first and act only if something has to change.
  EXPECT_EQ(counted([&] { EXPECT_TRUE(c->disable_cbt_task(vm)); }), (counts{{"GET ", 1}}));
  EXPECT_FALSE(c->is_change_tracking_ready(vm));

  // The first pass: an empty bitmap name, each disk its volume's record;
  // a volume no disk names is dropped, a disk whose volume is missing absent.
  disk_map disks{{"disk-a", "vol-a"}, {"disk-b", "vol-b"}};
  std::map<std::string, std::string> first;
  EXPECT_EQ(counted([&] { first = c->begin_backup(vm, "", disks); }),
            (counts{{"GET ", 2}, {"POST enable", 1}}));
  // The requests stand in the order they were sent: two listings at 0 and 1, the enable at 2. An
  // empty bitmap name means that there is no earlier pass to compare with, so the records come
  // back as full.
  EXPECT_NE(zs.requests()[2].body.find("\"bitmapName\":\"\""), std::string::npos);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first.count("disk-a"), 1u);
  const auto b1 = backup_info::from_json(first["disk-a"]);
  EXPECT_EQ(b1.uuid, "vol-a");
  EXPECT_TRUE(b1.is_full);
  EXPECT_FALSE(b1.cbt_info.empty());
  EXPECT_FALSE(b1.cbt.empty());
  EXPECT_TRUE(c->is_change_tracking_ready(vm));
  EXPECT_EQ(shell("nbdinfo --size " + quoted(b1.uri)), "4194304");
  // Its export reads the frozen bytes, read-only.
  {
    auto rw = c->open_volume_snapshot(first["disk-a"], 0);
    ASSERT_TRUE(rw);
    std::uint32_t n = 0;
    EXPECT_FALSE(rw->write(0, std::string(512, 'x'), n));
    // The export of a running pass holds the frozen state of the volume. Opening it for writing
    // gives nothing at all, while opening it for reading works and only the write fails.
    EXPECT_FALSE(c->open_volume_snapshot(first["disk-a"], 1));
  }
  EXPECT_EQ(counted([&] { EXPECT_TRUE(c->end_backup(vm, first["disk-a"])); }),
            (counts{{"GET ", 1}, {"POST disable", 1}}));
  EXPECT_NE(zs.requests()[1].body.find("\"force\":\"true\""), std::string::npos);

  // The volume changes in its second 64 KiB unit; the second pass names the
  // first pass's bitmap and gets the change.
  {
    std::fstream f(zs.state() / "volumes" / "vol-a", std::ios::in | std::ios::out | std::ios::binary);
    // Byte 65636 lies 100 bytes into the unit that runs from 65536 to 131071, clear of both its
    // edges, so exactly one unit changes.
    f.seekp(65536 + 100);
    f << "changed";
  }
  std::map<std::string, std::string> second;
  EXPECT_EQ(counted([&] { second = c->begin_backup(vm, first["disk-a"], disks); }),
            (counts{{"GET ", 2}, {"POST enable", 1}}));
  // The text kept from the first pass carries the name of its bitmap in cbt_info, and the second
  // pass sends that name. This is what ties a pass to the one before it, so the text has to be
  // kept between them.
  EXPECT_NE(zs.requests()[2].body.find("\"bitmapName\":\"" + b1.cbt_info + "\""), std::string::npos);
  const auto b2 = backup_info::from_json(second.at("disk-a"));
  EXPECT_FALSE(b2.is_full);
  EXPECT_NE(b2.cbt_info, b1.cbt_info);
  // One bit stands for 64 KiB, so the 4 MiB volume has 64 bits, which are 8 bytes. The first byte
  // is 02, that is bit 1 counted from the lowest, and this is the unit from 65536 to 131071 that
  // was written above.
  EXPECT_EQ(shell("python3 -c 'import sys, base64; print(base64.b64decode(sys.argv[1]).hex())' " + quoted(b2.cbt)),
            "0200000000000000");
  // Only the mode "full" is a whole disk; a record without a mode is one too.
  for (const auto& [mode, full] : std::vector<std::pair<std::string, bool>>{
           {"null", true}, {"\"incremental\"", false}, {"\"Full\"", false}, {"\"full\"", true}}) {
    // The peer is made to answer with each mode in turn. The comparison is exact, so "Full" with a
    // capital letter is not a full disk, while a missing mode is read as full and leads to too
    // much being copied, not too little.
    zs.control("/config", "{\"enable_mode\": " + mode + "}");
    auto again = c->begin_backup(vm, second["disk-a"], disks);
    ASSERT_EQ(again.count("disk-a"), 1u) << mode;
    EXPECT_EQ(backup_info::from_json(again["disk-a"]).is_full, full) << mode;
  }
  zs.control("/config", R"({"enable_mode": "as-is"})");
  // A running task: disabled (forced), then enabled again.
  EXPECT_EQ(counted([&] { EXPECT_FALSE(c->begin_backup(vm, second["disk-a"], disks).empty()); }),
            (counts{{"GET ", 2}, {"POST disable", 1}, {"POST enable", 1}}));
  // Removal: disable, then delete.
  EXPECT_EQ(counted([&] { EXPECT_TRUE(c->remove_change_tracking(vm)); }),
            (counts{{"GET ", 2}, {"POST disable", 1}, {"DELETE ", 1}}));
  EXPECT_TRUE(zs.kept().get_child("tasks").empty());
  EXPECT_TRUE(zs.kept().get_child("exports").empty());
  EXPECT_TRUE(zs.kept().get_child("files").size() == 2u);

  // The kept text: empty, or without a usable address.
  EXPECT_FALSE(c->open_volume_snapshot("", 0));
  EXPECT_FALSE(c->open_volume_snapshot(R"({"uri": "nbd+unix:///x?socket=/tmp/s"})", 0));
  EXPECT_FALSE(c->open_volume_snapshot(R"({"uri": "file:///etc/passwd"})", 1));
  EXPECT_FALSE(c->open_volume_snapshot("not json", 0));
}

// ---------------------------------------------------------------------------
// Machine actions and hook scripts

TEST_F(zstack, machine_actions_and_hook_scripts_follow_the_management_version) {
  zstack_stand_in zs(&certs);
  ASSERT_TRUE(zs.up());
  zs.control("/machine", R"({"uuid": "vm-7"})");
  auto c = zs.connector();
  ASSERT_TRUE(c->stop_vm_instance("vm-7", true));
  // The flag chooses the way of stopping: true asks the machine to shut down in order, false cuts
  // it off.
  EXPECT_EQ(zs.kept().get<std::string>("machines.vm-7.stop_type"), "grace");
  ASSERT_TRUE(c->stop_vm_instance("vm-7", false));
  EXPECT_EQ(zs.kept().get<std::string>("machines.vm-7.stop_type"), "cold");
  ASSERT_TRUE(c->start_vm_instance("vm-7"));
  EXPECT_EQ(zs.kept().get<std::string>("machines.vm-7.state"), "Running");
  // An action answered 200 goes through the wait; 204 fails.
  zs.fault(R"([{"method": "PUT", "path": "/actions", "status": 200, "body": "{\"inventory\": {}}", "times": 1}])");
  EXPECT_TRUE(c->start_vm_instance("vm-7"));
  zs.fault(R"([{"method": "PUT", "path": "/actions", "status": 204, "body": "", "times": 1}])");
  EXPECT_FALSE(c->start_vm_instance("vm-7"));

  // The lengths are 1, 2, 7 and 57 bytes, which leave 1, 2, 1 and 0 over when divided by 3. All
  // the ways base64 text can end are met, which matters because the script is sent without its "="
  // signs.
  const std::string scripts[] = {"<", "<h", "<hook/>", "<domain><devices><disk type='block'/></devices></domain>\n"};
  auto decoded = [&](const std::string& text) {
    return shell("python3 -c 'import sys, base64; t = sys.argv[1]; "
                 "sys.stdout.write(base64.b64decode(t + \"=\" * (-len(t) % 4)).hex())' " + quoted(text));
  };
  // Going through unsigned char keeps bytes above 127 from being widened to negative numbers,
  // which would print as more than two digits and be cut short by the buffer of three.
  auto hex = [](const std::string& s) {
    std::string out;
    char b[3];
    for (unsigned char ch : s) {
      std::snprintf(b, sizeof b, "%02x", ch);
      out += b;
    }
    return out;
  };
  // 5.1.9 stands just below the change and 5.2.0 on it. 5.10.0 is there because it sorts before
  // 5.2.0 as text: only a comparison of the parts as numbers puts it on the newer side.
  for (const char* version : {"5.1.9", "5.2.0", "5.10.0"}) {
    SCOPED_TRACE(version);
    zs.control("/config", std::string(R"({"version": ")") + version + "\"}");
    EXPECT_EQ(c->get_management_version(), version);
    const bool objects = std::string(version) != "5.1.9";
    for (const auto& script : scripts) {
      zs.control("/forget");
      ASSERT_TRUE(c->set_xml_hook_script("vm-7", script));
      auto rs = zs.calls();
      EXPECT_EQ(rs[0].body, "{\"getVersion\":{}}");
      std::string sent;
      if (!objects) {
        // On the older platform the script is kept at the machine itself. From 5.2.0 on it is an
        // object of its own that is created first and then attached to the machine, which with the
        // version query makes three calls.
        sent = zs.kept().get<std::string>("machines.vm-7.hook");
      } else {
        const pt::ptree kept = zs.kept();
        for (const auto& [k, h] : kept.get_child("hooks")) sent = h.get<std::string>("hookScript");
        EXPECT_EQ(zs.kept().get<std::string>("machines.vm-7.hook_object"),
                  zs.kept().get_child("hooks").begin()->first);
        ASSERT_EQ(rs.size(), 3u);
        const auto& attach = rs.back();
        EXPECT_EQ(attach.path, "/zstack/v1/xmlhook/" + zs.kept().get_child("hooks").begin()->first + "/vm-instances/vm-7");
        EXPECT_EQ(attach.body, "{\"params\": {\"startupStrategy\" : \"None\"}, \"systemTags\" : [] ,\"userTags\" : []}");
        EXPECT_EQ(attach.body.size(), 76u);
      }
      EXPECT_EQ(sent.find('='), std::string::npos);
      // Six bits go into a character, rounded up: 1 byte gives 13 / 6 = 2 characters, 2 bytes give
      // 21 / 6 = 3, and 57 bytes give 461 / 6 = 76.
      EXPECT_EQ(sent.size(), (script.size() * 8 + 5) / 6);
      EXPECT_EQ(decoded(sent), hex(script));
      zs.control("/forget");
      ASSERT_TRUE(c->remove_xml_hook_script("vm-7"));
      EXPECT_EQ(zs.calls().size(), objects ? 4u : 1u);
      EXPECT_TRUE(zs.kept().get_child("hooks").empty());
    }
  }
  // No object to remove: one error line from the find, true.
  zs.control("/config", R"({"version": "5.2.0"})");
  {
    captured_log log(dir.path() / "find.log");
    EXPECT_TRUE(c->remove_xml_hook_script("vm-7"));
    EXPECT_NE(log.text().find("/v1/vm-instances/xml-hook-script - "), std::string::npos);
  }
  // A failed version query counts as an old platform.
  zs.fault(R"([{"method": "PUT", "path": "/management-nodes/actions", "status": 202, "body": "{}"}])");
  // The rule set above has no "times", as it has to cover this query and the one made inside the
  // removal after it. It is taken back by "/clear" only then.
  EXPECT_TRUE(c->get_management_version().empty());
  EXPECT_TRUE(c->remove_xml_hook_script("vm-7"));
  zs.control("/clear");
  // A create answered 200 instead of 202 fails, and nothing is attached.
  zs.fault(R"([{"method": "POST", "path": "/xml-hook-script$", "status": 200, "body": "{}", "times": 1}])");
  EXPECT_FALSE(c->set_xml_hook_script("vm-7", "<x/>"));
  // The volume devices of a dashed id.
  zs.control("/seed", R"({"id": "v9", "size": 65536})");
  zs.control("/machine", R"({"uuid": "12ab34cd", "volumes": ["v9"]})");
  std::string id = "12ab-34cd";
  auto devices = c->get_vm_volume_devices(id);
  // The id is passed by reference and comes back without its dashes, so the caller's own variable
  // changes. That is why it is a variable here and not a literal.
  EXPECT_EQ(id, "12ab34cd");
  EXPECT_EQ(devices["v9"], (std::pair<std::string, std::string>("pci", "0000:00:05.0")));
  // The fixed texts: 17, 25 and 49 characters, byte for byte.
  zs.control("/forget");
  std::string dev;
  ASSERT_TRUE(c->attach_volume("12ab-34cd", "v9", dev));
  EXPECT_EQ(dev, "b");
  ASSERT_TRUE(c->delete_volume("v9"));
  for (const auto& r : zs.requests()) {
    if (r.method == "POST") {
      EXPECT_EQ(r.body, "{\"params\": {},\"systemTags\" : [] ,\"userTags\" : []}");
    }
    if (r.method == "PUT") {
      EXPECT_EQ(r.body, "{\"expungeDataVolume\": {}}");
    }
  }
  EXPECT_EQ(zs.count("POST", "/zstack/v1/volumes/v9/vm-instances/12ab34cd"), 1);
}

// ---------------------------------------------------------------------------
// The platform's faults

// A snapshot's status from its state and status as the platform reports
// them: the two named pairs map to "error" and "available", any other pair
// answers the platform's status text itself, and a snapshot not listed yet
// is "creating".
TEST_F(zstack, each_snapshot_state_answers_its_status) {
  zstack_stand_in zs(&certs);
  ASSERT_TRUE(zs.up());
  auto c = zs.connector();
  // The text for inventories is put into the "body" of a rule, which is itself a JSON string, so
  // its quotes are written with backslashes. The peer then answers with an object whose
  // "inventories" is this list. A row without a status expects an empty text, not a failure.
  struct row {
    const char* inventories;
    const char* status;
  } rows[] = {
      {R"([{\"state\": \"Enabled\", \"status\": \"Ready\"}])", "available"},
      {R"([{\"state\": \"Disabled\", \"status\": \"Ready\"}])", "error"},
      {R"([{\"state\": \"Disabled\", \"status\": \"Creating\"}])", "error"},
      {R"([{\"state\": \"Enabled\", \"status\": \"Creating\"}])", "Creating"},
      {R"([{\"state\": \"Enabled\", \"status\": \"Deleting\"}])", "Deleting"},
      {R"([{\"state\": \"Paused\", \"status\": \"Ready\"}])", "Ready"},
      {R"([{\"state\": \"Enabled\"}])", ""},
      {R"([])", "creating"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.inventories);
    zs.control("/clear");
    zs.fault(std::string(R"([{"method": "GET", "path": "/volume-snapshots/snap-s$", "status": 200, "body": "{\"inventories\": )") +
             r.inventories + R"(}", "times": 1}])");
    EXPECT_EQ(c->get_snapshot_status("snap-s"), r.status);
  }
}

TEST_F(zstack, the_platforms_faults_end_in_failure_values) {
  zstack_stand_in zs(&certs);
  ASSERT_TRUE(zs.up());
  zs.control("/seed", R"({"id": "vol-f", "size": 1048576})");
  zs.control("/machine", R"({"uuid": "vmf", "volumes": ["vol-f"]})");
  auto c = zs.connector();
  // One second is the limit the delays below are measured against: an answer after 300 ms has to
  // pass and one after 2500 ms has to fail.
  c->timeout_seconds = 1;
  const std::string snap = c->create_snapshot("vol-f", "s", "", {{"SnapshotId", "1"}});
  ASSERT_FALSE(snap.empty());
  auto read_ok = [&] { return c->get_volume_info("vol-f").second == MiB; };
  // Goes through a POST, the wait for its job and a delete, so one fault can strike at the request
  // or at the poll. The snapshot is removed again, which keeps the rows independent of each other.
  auto write_ok = [&] {
    const std::string s = c->create_snapshot("vol-f", "t", "", {});
    return !s.empty() && c->delete_snapshot(s);
  };
  struct row {
    const char* name;
    std::string rules;
    std::function<bool()> call;
    bool ok;
  };
  // The "$" ties the rule to the volume itself. Without it the rule would also fit longer paths
  // that begin the same way.
  const std::string get = R"("method": "GET", "path": "/zstack/v1/volumes/vol-f$")";
  const std::string post = R"("method": "POST", "path": "/volume-snapshots$")";
  const std::string poll = R"("method": "GET", "path": "/api-jobs/")";
  std::vector<row> rows;
  for (int status : {401, 429, 500, 503}) {
    const std::string s = std::to_string(status);
    rows.push_back({"read", "[{" + get + ", \"status\": " + s + ", \"body\": \"{}\", \"times\": 1}]", read_ok, false});
    rows.push_back({"write", "[{" + post + ", \"status\": " + s + ", \"body\": \"{}\", \"times\": 1}]", write_ok, false});
    // Only a 429 on a poll is overcome, because the wait polls again after it. The same status on
    // the read or on the write itself ends the call, as the two rows before this one expect.
    rows.push_back({"poll", "[{" + poll + ", \"status\": " + s + ", \"body\": \"{}\", \"times\": 1}]", write_ok,
                    status == 429});
  }
  rows.push_back({"slow read below the limit", "[{" + get + ", \"delay_ms\": 300, \"times\": 1}]", read_ok, true});
  rows.push_back({"slow read above the limit", "[{" + get + ", \"delay_ms\": 2500, \"times\": 1}]", read_ok, false});
  rows.push_back({"slow poll above the limit", "[{" + poll + ", \"delay_ms\": 2500, \"times\": 1}]", write_ok, false});
  rows.push_back({"dropped read", "[{" + get + ", \"drop\": true, \"times\": 1}]", read_ok, false});
  rows.push_back({"dropped write", "[{" + post + ", \"drop\": true, \"times\": 1}]", write_ok, false});
  // (libcurl sends a request again, once, when a connection it reuses closes unanswered.)
  rows.push_back({"dropped poll", "[{" + poll + ", \"drop\": true, \"times\": 2}]", write_ok, false});
  rows.push_back({"a write answered 200", "[{" + post + ", \"status\": 200, \"body\": \"{}\", \"times\": 1}]", write_ok,
                  false});
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name + (" " + r.rules));
    zs.control("/clear");
    zs.fault(r.rules);
    EXPECT_EQ(r.call(), r.ok);
    zs.control("/clear");
    // After each fault the same connector has to work again at once, so a failed or broken-off
    // request leaves nothing behind that spoils the next one.
    EXPECT_TRUE(read_ok());
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the slow answers end

  // Bodies that are not JSON: the operations that parse them raise.
  zs.control("/clear");
  // The rest of a rule, to be put after its path. The status must be 200, because only a
  // successful answer is parsed; a failing status would give the failure values of the rows above.
  // There is no "times", so the rule holds until it is cleared.
  const std::string garbage = R"(, "status": 200, "body": "<html>oops</html>"})";
  struct raising {
    const char* name;
    std::string rule;
    std::function<void()> call;
  };
  const raising raisers[] = {
      {"snapshot status", R"([{"method": "GET", "path": "/volume-snapshots/")" + garbage + "]",
       [&] { c->get_snapshot_status(snap); }},
      {"snapshot listing", R"([{"method": "GET", "path": "/volume-snapshots\\?")" + garbage + "]",
       [&] { c->list_snapshots({"vol-f"}, false); }},
      {"volume read", "[{" + get + garbage + "]", [&] { c->get_volume_info("vol-f"); }},
      {"machine volumes", R"([{"method": "GET", "path": "/vm-instances/vmf$")" + garbage + "]",
       [&] { c->list_vm_volumes("vmf"); }},
      {"a job's answer", "[{" + poll + garbage + "]", [&] { c->start_vm_instance("vmf"); }},
      {"task listing", R"([{"method": "GET", "path": "/cbt-task$")" + garbage + "]", [&] { c->is_change_tracking_ready("vmf"); }},
      {"version", R"([{"method": "PUT", "path": "/management-nodes/")" + garbage + "]",
       [&] { c->get_management_version(); }},
      {"difference service", R"([{"method": "POST", "path": "/diff")" + garbage + "]", [&] {
         std::shared_ptr<disk::universal_rw> none;
         changed_ranges r;
         c->get_changed_blocks("pool/vol-f", none, "", snap, r);
       }},
  };
  for (const auto& r : raisers) {
    SCOPED_TRACE(r.name);
    zs.control("/clear");
    zs.fault(r.rule);
    // The common base class is named here: text that is no JSON raises the parser's own error,
    // which derives from it. The check after the loop names the narrower class, as there the JSON
    // is good and only the expected array is missing.
    EXPECT_THROW(r.call(), boost::property_tree::ptree_error);
  }
  zs.control("/clear");
  // A successful listing without its array raises too.
  zs.fault(R"([{"method": "GET", "path": "/cbt-task$", "status": 200, "body": "{\"x\": []}"}])");
  EXPECT_THROW(c->is_change_tracking_ready("vmf"), boost::property_tree::ptree_bad_path);
  zs.control("/clear");
  // An export's server killed mid-write: the write answers false.
  disk_map disks{{"d", "vol-f"}};
  auto texts = c->export_nbd_volumes("vmf", disks);
  ASSERT_EQ(texts.size(), 1u);
  auto rw = c->open_volume_snapshot(texts["d"], 1);
  ASSERT_TRUE(rw);
  std::uint32_t n = 0;
  // This write has to succeed first. It shows that the connection was working, so the failure
  // after the server is killed comes from the kill.
  ASSERT_TRUE(rw->write(0, std::string(65536, 'a'), n));
  zs.control("/kill_export", R"({"volume": "vol-f"})");
  EXPECT_FALSE(rw->write(65536, std::string(65536, 'b'), n));
  EXPECT_FALSE(rw->flush());
  // The client's end is let go before the export is released. The release has to answer true
  // although the server behind it is already gone.
  rw.reset();
  EXPECT_TRUE(c->unexport_nbd_volumes("vmf", disks));
}

// ---------------------------------------------------------------------------
// A writer killed mid-write

// Child: writes the image named by the environment through the kept text
// until it is killed (no fixture: it leaves nothing behind).
TEST(zstack_child, DISABLED_writes_through_a_kept_text) {
  // The text is handed over by the parent test through the environment. The DISABLED_ prefix keeps
  // both children out of a normal run, where the variable is not set; the parent starts them by
  // name.
  const char* text = std::getenv("VELMOR_ZS_TEXT");
  ASSERT_TRUE(text);
  pt::ptree settings;
  // The platform is not called here, so the settings need no usable address or keys. All that is
  // needed to reach the export stands in the kept text, which is what this test is about.
  settings.put("port", "0");
  zstack_cloud_op c(settings);
  auto rw = c.open_volume_snapshot(text, 1);
  ASSERT_TRUE(rw);
  const std::string block = mixed(4 * MiB, 5);
  // There is no way out but a failed write or the kill from outside. Each round goes over the 64
  // MiB in 16 blocks, so the kill finds the writer at work however late it comes.
  for (int round = 0;; ++round) {
    for (std::uint64_t at = 0; at < 64 * MiB; at += block.size()) {
      std::uint32_t n = 0;
      ASSERT_TRUE(rw->write(at, block, n));
    }
  }
}

// Child: opens the kept text anew, writes the whole image with four clones
// and flushes.
TEST(zstack_child, DISABLED_rewrites_through_a_kept_text) {
  const char* text = std::getenv("VELMOR_ZS_TEXT");
  ASSERT_TRUE(text);
  pt::ptree settings;
  settings.put("port", "0");
  zstack_cloud_op c(settings);
  auto rw = c.open_volume_snapshot(text, 1);
  ASSERT_TRUE(rw);
  ASSERT_TRUE(write_with_clones(*rw, mixed(64 * MiB, 9)));
}

TEST_F(zstack, a_writer_killed_mid_write_leaves_a_text_a_new_process_rewrites) {
  zstack_stand_in zs(&certs);
  ASSERT_TRUE(zs.up());
  zs.control("/seed", R"({"id": "vol-k", "size": 67108864})");
  zs.control("/machine", R"({"uuid": "vmk", "volumes": ["vol-k"]})");
  auto c = zs.connector();
  disk_map disks{{"d", "vol-k"}};
  auto texts = c->export_nbd_volumes("vmk", disks);
  ASSERT_EQ(texts.size(), 1u);
  const std::string kept = texts["d"];
  const fs::path volume = zs.state() / "volumes" / "vol-k";
  // The child is killed once the 16 bytes at 8 MiB are no longer zero. They are the start of its
  // third block, and a block begins with letters, so by then two whole blocks have been sent and
  // the rest of the image is still to come.
  const int rc = velmor_test::run_own_test(
      "zstack_child.DISABLED_writes_through_a_kept_text", dir / "child.txt", dir / "child-machine",
      {{"VELMOR_ZS_TEXT", kept}}, [&] { return file_bytes(volume, 8 * MiB, 16) != std::string(16, '\0'); }, 20);
  // 128 plus 9 is the usual way to report an end by signal 9, the kill. Any other value means that
  // the child ended by itself, for example through a failed assertion.
  EXPECT_EQ(rc, 128 + 9) << velmor_test::read_file(dir / "child.txt");
  // Makes sure that the rewrite below has something to change. The comparison with 4 MiB is enough
  // because the data of seed 9 begins the same way at any size.
  EXPECT_NE(file_bytes(volume, 0, 4 * MiB), mixed(4 * MiB, 9));
  // A new process opens the kept text, rewrites and flushes.
  EXPECT_EQ(velmor_test::run_own_test("zstack_child.DISABLED_rewrites_through_a_kept_text", dir / "child2.txt",
                                      dir / "child-machine", {{"VELMOR_ZS_TEXT", kept}}),
            0)
      << velmor_test::read_file(dir / "child2.txt");
  velmor_test::write_file(dir / "want.img", mixed(64 * MiB, 9));
  EXPECT_EQ(sha256(volume), sha256(dir / "want.img"));
  ASSERT_TRUE(c->unexport_nbd_volumes("vmk", disks));
}

}  // namespace

// ---------------------------------------------------------------------------
// The writer into exported volumes

namespace {

// The least an owner must offer the writer: a target in the cloud, no interruption, and the
// connector under the one id "zs-1". Messages are collected so that the test can show them on a
// failure and check at the end that none was recorded.
struct nbd_owner : server::disk_writer_owner {
  std::wstring get_id() const override { return L"nbd-writer"; }
  bool is_interrupted() const override { return false; }
  bool has_cloud_target() override { return true; }
  void record_message(std::int32_t, const server::message_format& m) override { messages.push_back(m.str()); }
  // Answers only for the id that the job detail carries as its cloud id; for any other it returns
  // null.
  std::shared_ptr<server::clouds::cloud_op> get_cloud(const std::string& id) override {
    return id == "zs-1" ? connector : nullptr;
  }
  std::shared_ptr<server::clouds::cloud_op> connector;
  std::vector<std::string> messages;
};

}  // namespace

TEST_F(zstack, the_nbd_writer_writes_two_snapshots_into_the_exported_volume) {
  zstack_stand_in zs(nullptr);
  ASSERT_TRUE(zs.up());
  constexpr std::uint64_t size = 48 * MiB;
  zs.control("/seed", R"({"id": "nbd-target", "size": 50331648})");
  zs.control("/machine", R"({"uuid": "vm-nbd", "volumes": ["nbd-target"]})");
  nbd_owner owner;
  owner.connector = std::shared_ptr<server::clouds::cloud_op>(zs.connector().release());
  cloud::quill::writing_job_create_detail d;
  d.detect_type = cloud::quill::detect_type::NBD_DISK;
  d.__set_cloud_uuid("zs-1");
  d.lun_mapping = {{"disk-1", "nbd-target"}};
  // The nested fields are set directly, which does not raise their flag as a generated setter
  // would. Thrift marks an optional field as present by this flag, so it is set by hand.
  d.options.__isset.nbd = true;
  d.options.nbd.instance_uuid = "vm-nbd";

  const fs::path image = dir / "source.img", files = dir / "files";
  // The second round uses a new writer on the same volume, which still holds the first snapshot.
  // It shows that finish leaves the volume ready for another export and that the newer image
  // replaces the older one completely.
  for (int snapshot = 1; snapshot <= 2; ++snapshot) {
    SCOPED_TRACE(snapshot);
    // A GPT disk with an ext4 volume holding this snapshot's files, and an NTFS volume.
    fs::remove_all(files);
    fs::create_directories(files / "sub");
    velmor_test::write_file(files / "a.txt", "snapshot " + std::to_string(snapshot) + "\n");
    velmor_test::write_file(files / "sub" / "b.bin", mixed(300000 + snapshot * 4096, snapshot));
    // The first partition starts at sector 2048, which is 1 MiB with sectors of 512 bytes, and has
    // 20 MiB, so the second follows at 21 MiB. The offsets in the two lines below and in the
    // checks after the write have to match this layout.
    velmor_test::make_gpt_image(image, size, "-n1:2048:+20M -t1:8300 -n2:0:+20M -t2:0700");
    velmor_test::format_range(image, MiB, 20 * MiB, "mkfs.ext4 -q -F -d " + quoted(files.string()) + " {}");
    velmor_test::format_range(image, 21 * MiB, 20 * MiB, "mkntfs -F -Q -L DATA {} >/dev/null");
    const std::string bytes = velmor_test::read_file(image);

    auto writer = server::disk_writer::create(owner, d);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->initial()) << ::testing::PrintToString(owner.messages);
    EXPECT_FALSE(zs.kept().get_child("exports").empty());
    auto rw = writer->open("disk-1", false);
    ASSERT_TRUE(rw);
    // The mapping knows only "disk-1", so any other disk gets no reader-writer.
    EXPECT_FALSE(writer->open("disk-2", false));
    ASSERT_TRUE(write_with_clones(*rw, bytes));
    ASSERT_TRUE(rw->flush());
    // The reader-writer is let go before finish, which has to take the export away.
    rw.reset();
    EXPECT_TRUE(writer->finish("s" + std::to_string(snapshot), false, ""));
    EXPECT_TRUE(zs.kept().get_child("exports").empty()) << "finish leaves no export";

    const fs::path volume = zs.state() / "volumes" / "nbd-target";
    EXPECT_EQ(sha256(volume), sha256(image));
    EXPECT_EQ(shell("sgdisk -v " + quoted(volume.string()) + " >/dev/null 2>&1; echo $?"), "0");
    const fs::path part = dir / "part";
    // Each file system is cut out of the volume by dd in blocks of 1 MiB, so an offset of 21 MiB
    // becomes skip=21. The checkers then work on a plain file that starts with the file system,
    // and only report, without repairing.
    for (const auto& [offset, check] : std::vector<std::pair<std::uint64_t, std::string>>{
             {MiB, "e2fsck -fn"}, {21 * MiB, "ntfsfix -n"}}) {
      EXPECT_EQ(shell("dd if=" + quoted(volume.string()) + " of=" + quoted(part.string()) + " bs=1M skip=" +
                      std::to_string(offset / MiB) + " count=20 status=none && " + check + " " +
                      quoted(part.string()) + " >/dev/null 2>&1; echo $?"),
                "0")
          << check;
    }
    // Reads one file back out of the written volume through the file system itself. This goes
    // beyond the equal digests above: it shows that the content put into the source folder is
    // reachable at its path in the target.
    EXPECT_EQ(shell("dd if=" + quoted(volume.string()) + " of=" + quoted(part.string()) +
                    " bs=1M skip=1 count=20 status=none && debugfs -R 'cat /sub/b.bin' " + quoted(part.string()) +
                    " 2>/dev/null | sha256sum | cut -c1-64"),
              shell("sha256sum < " + quoted((files / "sub" / "b.bin").string()) + " | cut -c1-64"));
  }
  EXPECT_TRUE(owner.messages.empty()) << ::testing::PrintToString(owner.messages);
}
