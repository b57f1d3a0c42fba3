// The oVirt connector and its image-transfer reader-writer against the
// Python stand-in (engine on the fixed port 443, image I/O on a second HTTPS
// port) over TLS with the test's certificates. Each test runs in a network
// namespace of its own, where the stand-in can take port 443; without the
// right to make one the tests skip. Every pause goes through a fake clock
// that a pump moves on whenever a thread waits on it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include "tessel/common/json_parser.hpp"
#include <fstream>
#include <sstream>
#include <thread>

#include "common/connections/t_curl_client.hpp"
#include "common/webdav/http_client.hpp"
#include "peers/test_certificates.hpp"
#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "program_process.hpp"
#include "ovirt_engine.hpp"
#include "server/cloud/ovirt_op.hpp"
#include "server/cloud/ovirt_rw.hpp"
#include "tessel/common/trace_log.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
using namespace server::clouds;
using velmor_test::peers::certificate_files;

constexpr std::uint64_t MiB = 1ULL << 20;
const std::string vm_id = cloud_test::ovirt_engine::vm_id;

pt::ptree parse(const std::string& text) {
  std::istringstream in(text);
  pt::ptree t;
  pt::read_json(in, t);
  return t;
}

using cloud_test::captured_log;
using cloud_test::header;
using request = cloud_test::stand_in::request;

// The engine stand-in with what these tests read of it.
class stand_in : public cloud_test::ovirt_engine {
 public:
  using ovirt_engine::ovirt_engine;
  fs::path frozen(const std::string& checkpoint, const std::string& disk) const {
    return state() / "checkpoints" / checkpoint / disk;
  }
  pt::ptree engine_state() { return parse(control("/state")); }
  // Requests of the method whose path holds the text (and, when given,
  // ends with the suffix).
  std::vector<request> matching(const std::string& method, const std::string& part, const std::string& suffix = "") {
    std::vector<request> out;
    for (auto& r : requests())
      if (r.method == method && r.path.find(part) != std::string::npos &&
          (suffix.empty() || (r.path.size() >= suffix.size() &&
                              r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0)))
        out.push_back(r);
    return out;
  }
};

void write_at(const fs::path& file, std::uint64_t offset, const std::string& bytes) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_at(const fs::path& file, std::uint64_t offset, std::size_t length) {
  std::ifstream f(file, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  std::string s(length, '\0');
  f.read(s.data(), static_cast<std::streamsize>(length));
  s.resize(static_cast<std::size_t>(f.gcount()));
  return s;
}

struct ovirt : ::testing::Test {
  velmor_test::temp_dir dir{"ovirt"};
  certificate_files certs;
  std::unique_ptr<stand_in> peer;
  platform::fake_clock clock;
  std::unique_ptr<platform::scoped_clock> installed;
  std::atomic<bool> pumping{true};
  std::thread pump;

  void SetUp() override {
    if (!velmor_test::own_network())
      GTEST_SKIP() << "no network namespace here (needs root): the engine's port 443 is not taken outside one";
    certs = velmor_test::peers::make_test_certificates(dir.path() / "pki");
    apache::thrift::transport::TCurlClient::set_ca_file(certs.ca.string());
    peer = std::make_unique<stand_in>(certs);
    if (!peer->up()) GTEST_SKIP() << "the stand-in could not take port 443";
    installed = std::make_unique<platform::scoped_clock>(clock);
    start_pump();
  }
  // Time moves only while someone waits: one second per turn.
  void start_pump() {
    pumping = true;
    pump = std::thread([this] {
      while (pumping) {
        if (clock.blocked() > 0) clock.advance(std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  void TearDown() override {
    pumping = false;
    if (pump.joinable()) pump.join();
    installed.reset();
    apache::thrift::transport::TCurlClient::set_ca_file("");
  }
  std::unique_ptr<ovirt_op> connector() {
    auto c = std::make_unique<ovirt_op>(peer->settings(), "factory");
    EXPECT_TRUE(c->authenticate());
    return c;
  }
  std::string token(ovirt_op& c) { return static_cast<std::string>(c.token); }
  std::string write_record(const std::string& disk, std::uint64_t size, const std::string& vm = vm_id) {
    backup_info r;
    r.uuid = disk;
    r.uri = "{\"vm\":\"" + vm + "\",\"name\":\"n\",\"size\":\"" + std::to_string(size) + "\"}";
    return r.to_json();
  }
};

TEST_F(ovirt, login_and_disks) {
  captured_log log(dir / "trace.log");
  // The password reaches the engine unchanged through the form encoding.
  const std::string password = "p&ss=w+rd%41 x";
  peer->control("/config", "{\"password\":\"" + password + "\"}");
  pt::ptree s = peer->settings();
  s.put("password", password);
  ovirt_op c(s, "factory");
  ASSERT_TRUE(c.authenticate());
  const std::string first = token(c);
  EXPECT_EQ(first.size(), 32u);
  const auto login = peer->matching("POST", "/sso/oauth/token");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(header(login[0], "Content-Type"), "application/x-www-form-urlencoded");

  // A login answered without a token is no login; the old token stays.
  peer->control("/config", R"({"no_token": true})");
  EXPECT_FALSE(c.authenticate());
  EXPECT_EQ(token(c), first);
  peer->control("/config", R"({"no_token": false})");
  pt::ptree wrong = s;
  wrong.put("password", "wrong-password");
  ovirt_op refused(wrong, "factory");
  EXPECT_FALSE(refused.authenticate());

  // Disk status and size.
  struct {
    std::string status, expected;
  } table[] = {{"ok", "available"}, {"illegal", "error"}, {"locked", ""}};
  for (const auto& row : table) {
    peer->seed_disk("disk-" + row.status, 5 * MiB, "", ",\"status\":\"" + row.status + "\"");
    EXPECT_EQ(c.get_volume_status("disk-" + row.status), row.expected) << row.status;
  }
  EXPECT_EQ(c.get_volume_info("disk-ok"), (std::pair<std::string, std::uint64_t>("name-disk-ok", 5 * MiB)));
  EXPECT_EQ(c.get_volume_info("no-such-disk"), (std::pair<std::string, std::uint64_t>("", 0)));
  // A disk record that comes with another success status than 200 is no answer.
  peer->control("/config", R"({"disk_status_code": 203})");
  EXPECT_EQ(c.get_volume_status("disk-ok"), "");
  EXPECT_EQ(c.get_volume_info("disk-ok"), (std::pair<std::string, std::uint64_t>("", 0)));
  peer->control("/config", R"({"disk_status_code": 200})");
  EXPECT_EQ(c.get_volume_status("no-such-disk"), "");
  // Ids are path segments, never paths.
  EXPECT_EQ(c.get_volume_info("../vms/x").second, 0u);
  EXPECT_EQ(peer->matching("GET", "/vms/x").size(), 0u);
  // A token that expired fails the operations until the next login.
  peer->control("/expire");
  EXPECT_EQ(c.get_volume_status("disk-ok"), "");
  ASSERT_TRUE(c.authenticate());
  EXPECT_EQ(c.get_volume_status("disk-ok"), "available");

  const std::string text = log.text();
  EXPECT_NE(text.find("/ovirt-engine/api/disks/disk-locked - "), std::string::npos);
  EXPECT_NE(text.find(", 200)"), std::string::npos);
  EXPECT_NE(text.find(", 404)"), std::string::npos);
  EXPECT_NE(text.find(", 400)"), std::string::npos);
  EXPECT_EQ(text.find(first), std::string::npos) << "token in the log";
  EXPECT_EQ(text.find(token(c)), std::string::npos) << "token in the log";
  EXPECT_EQ(text.find("p&ss"), std::string::npos);
  EXPECT_EQ(text.find("wrong-password"), std::string::npos);
}

TEST_F(ovirt, transfers_clean_up_stale_ones_poll_and_end) {
  captured_log log(dir / "trace.log");
  auto c = connector();
  const std::string disk = "disk-t";
  peer->seed_disk(disk, 8 * MiB);
  peer->seed_disk("disk-other", 8 * MiB);
  // Stale transfers of the disk in every kind of phase, and one of another
  // disk: only those still in progress are finalized.
  const std::vector<std::pair<std::string, bool>> phases{
      {"transferring", true},         {"initializing", true},     {"paused_system", true},
      {"finalizing_success", false},  {"finished_success", false}, {"cancelled_system", false},
      {"cancelled_user", false},      {"finished_cleanup", false}, {"failed", false}};
  std::map<std::string, bool> stale;
  for (const auto& [phase, finalized] : phases)
    stale[parse(peer->control("/stale", "{\"disk\":\"" + disk + "\",\"phase\":\"" + phase + "\"}")).get<std::string>("id")] =
        finalized;
  const std::string other =
      parse(peer->control("/stale", R"({"disk":"disk-other","phase":"transferring"})")).get<std::string>("id");

  peer->control("/forget");
  auto rw = ovirt_rw::open_download("127.0.0.1", 443, token(*c), disk, "");
  ASSERT_TRUE(rw);
  for (const auto& [id, finalized] : stale)
    EXPECT_EQ(peer->matching("POST", "/imagetransfers/" + id + "/finalize").size(), finalized ? 1u : 0u) << id;
  EXPECT_TRUE(peer->matching("POST", other).empty());
  const auto created = peer->matching("POST", "/imagetransfers", "/imagetransfers");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].body, "{\"disk\":{\"id\":\"disk-t\"},\"direction\":\"download\",\"format\":\"raw\"}\n");
  const std::string id = rw->session().get_transfer_id();
  const std::string url = rw->session().transfer_url();
  EXPECT_EQ(url.rfind("https://127.0.0.1:", 0), 0u);

  // A clone shares the transfer; its release ends nothing.
  auto copy = rw->clone();
  copy.reset();
  EXPECT_TRUE(peer->matching("POST", "/imagetransfers/" + id + "/finalize").empty());
  // The transfer answers 404 at the first look after the finalize: done.
  peer->fault("[{\"method\":\"GET\",\"path\":\"/imagetransfers/" + id + "$\",\"status\":404}]");
  peer->control("/forget");
  rw.reset();
  EXPECT_EQ(peer->matching("POST", "/imagetransfers/" + id + "/finalize").size(), 1u);
  EXPECT_EQ(peer->matching("GET", "/imagetransfers/" + id).size(), 1u);
  peer->control("/clear");

  // A transfer that never becomes ready: 30 polls, the time-out, nothing;
  // the next transfer of the disk finalizes it first.
  peer->control("/config", R"({"transfer_reads": 1000})");
  peer->control("/forget");
  EXPECT_FALSE(ovirt_rw::open_download("127.0.0.1", 443, token(*c), disk, ""));
  const auto created2 = peer->matching("POST", "/imagetransfers", "/imagetransfers");
  ASSERT_EQ(created2.size(), 1u);
  const std::string stuck = peer->engine_state().get_child("transfers").back().second.get<std::string>("id");
  EXPECT_EQ(peer->matching("GET", "/imagetransfers/" + stuck).size(), 30u);
  EXPECT_NE(log.text().find("Last known phase: initializing | Disk: disk-t"), std::string::npos);
  peer->control("/config", R"({"transfer_reads": 0})");
  rw = ovirt_rw::open_download("127.0.0.1", 443, token(*c), disk, "");
  ASSERT_TRUE(rw);
  EXPECT_EQ(peer->matching("POST", "/imagetransfers/" + stuck + "/finalize").size(), 1u);

  // Data extents from the disk's data and holes.
  write_at(peer->disk_file(disk), MiB, velmor_test::noise(128 * 1024, 1));
  write_at(peer->disk_file(disk), 6 * MiB, velmor_test::noise(4096, 2));
  extent_list data;
  ASSERT_TRUE(rw->query_extents(data, true));
  EXPECT_EQ(data, (extent_list{{MiB, 128 * 1024}, {6 * MiB, 4096}}));
  // No dirty context without an incremental backup.
  EXPECT_FALSE(rw->query_extents(data, false));
  // The engine's token never reaches the image I/O service.
  for (const auto& r : peer->matching("GET", "/images/")) EXPECT_EQ(header(r, "Authorization"), "<none>");
}

TEST_F(ovirt, reads_take_only_the_bytes_of_the_range_asked) {
  captured_log log(dir / "trace.log");
  auto c = connector();
  const std::string disk = "disk-r";
  const std::uint64_t size = 24 * MiB;
  peer->seed_disk(disk, size);
  const std::string bytes = velmor_test::noise(size, 7);
  write_at(peer->disk_file(disk), 0, bytes);
  auto rw = ovirt_rw::open_download("127.0.0.1", 443, token(*c), disk, "");
  ASSERT_TRUE(rw);
  const std::string ticket = rw->session().transfer_url().substr(rw->session().transfer_url().rfind('/') + 1);

  // 20 MiB in three GETs of at most 8 MiB.
  peer->control("/forget");
  std::string got;
  ASSERT_TRUE(rw->read(0, 20 * MiB, got));
  EXPECT_TRUE(got == bytes.substr(0, 20 * MiB));
  {
    auto gets = peer->matching("GET", "/images/");
    ASSERT_EQ(gets.size(), 3u);
    EXPECT_EQ(header(gets[0], "Range"), "bytes=0-8388607");
    EXPECT_EQ(header(gets[1], "Range"), "bytes=8388608-16777215");
    EXPECT_EQ(header(gets[2], "Range"), "bytes=16777216-20971519");
  }
  // Zero bytes: no request.
  peer->control("/forget");
  std::uint32_t n = 7;
  EXPECT_TRUE(rw->read(12345, 0, nullptr, n));
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(peer->matching("GET", "/images/").empty());

  struct row {
    const char* name;
    std::string config;  // switches of the stand-in
    std::string faults;
    std::uint64_t offset;
    bool ok;
  } table[] = {
      {"short bodies are asked again", R"({"short_max": 100000})", "[]", 777, true},
      {"the whole disk for a range past 0", R"({"range_200": true})", "[]", 4096, false},
      {"the whole disk for a range at 0", R"({"range_200": true})", "[]", 0, true},
      {"dropped connections", "{}", R"([{"method":"GET","path":"/images/","drop":true}])", 512, false},
      {"an empty 206", "{}", R"([{"method":"GET","path":"/images/","status":206,"body":"","times":1}])", 512, false},
      {"a 206 of another offset", "{}",
       R"([{"method":"GET","path":"/images/","status":206,"body":"xxxx","headers":[["Content-Range","bytes 0-3/25165824"]],"times":1}])",
       512, false},
  };
  for (const auto& r : table) {
    peer->control("/config", r.config);
    peer->fault(r.faults);
    std::string part;
    const bool ok = rw->read(r.offset, 300000, part);
    EXPECT_EQ(ok, r.ok) << r.name;
    if (ok) {
      EXPECT_TRUE(part == bytes.substr(r.offset, 300000)) << r.name;
    }
    peer->control("/config", R"({"short_max": 0, "range_200": false})");
    peer->control("/clear");
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("/images/<ticket>"), std::string::npos);
  EXPECT_EQ(text.find(ticket), std::string::npos) << "ticket in the log";
}

// Reads the extents of the backup's disk into the replica.
void apply(disk::universal_rw& rw, const changed_ranges& ranges, const fs::path& replica) {
  for (const auto& [start, length] : ranges) {
    for (std::uint64_t at = start; at < start + length; at += 4 * MiB) {
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(4 * MiB, start + length - at));
      std::string bytes;
      ASSERT_TRUE(rw.read(at, n, bytes));
      write_at(replica, at, bytes);
    }
  }
}

TEST_F(ovirt, backups_full_then_incremental_with_their_checkpoints) {
  auto c = connector();
  const std::string disk = "disk-b";
  const std::uint64_t size = 16 * MiB;
  peer->seed_disk(disk, size);
  write_at(peer->disk_file(disk), 0, velmor_test::noise(MiB, 1));
  write_at(peer->disk_file(disk), 9 * MiB, velmor_test::noise(300000, 2));
  const fs::path replica = dir / "replica";
  {
    std::ofstream(replica, std::ios::binary).close();
    fs::resize_file(replica, size);
  }
  disk_map disks{{"job-disk-0", disk}};

  // Pass 1: full.
  auto r1 = c->begin_backup(vm_id, "", disks);
  ASSERT_EQ(r1.size(), 1u);
  backup_info b1 = backup_info::from_json(r1["job-disk-0"]);
  EXPECT_TRUE(b1.is_full);
  EXPECT_TRUE(b1.uri.empty());
  EXPECT_EQ(b1.uuid, disk);
  EXPECT_FALSE(b1.cbt.empty());
  EXPECT_FALSE(b1.cbt_info.empty());
  EXPECT_EQ(peer->matching("PUT", "/diskattachments/").size(), 1u);
  EXPECT_EQ(peer->matching("POST", "/backups").back().body,
            "{\"disks\":{\"disk\":[{\"id\":\"disk-b\"}]}}\n");
  // The disk changes after the backup began: the backup still reads its own view.
  write_at(peer->disk_file(disk), 4 * MiB, velmor_test::noise(65536, 3));
  {
    std::shared_ptr<disk::universal_rw> rw = c->open_volume_snapshot(r1["job-disk-0"], 0);
    ASSERT_TRUE(rw);
    changed_ranges ranges;
    EXPECT_TRUE(c->get_changed_blocks("", rw, "", r1["job-disk-0"], ranges));
    EXPECT_EQ(ranges, (changed_ranges{{0, MiB}, {9 * MiB, 303104}}));
    apply(*rw, ranges, replica);
  }
  EXPECT_EQ(velmor_test::read_file(replica), velmor_test::read_file(peer->frozen(b1.cbt_info, disk)));
  EXPECT_TRUE(c->end_backup(vm_id, ""));
  EXPECT_TRUE(peer->matching("DELETE", "/checkpoints/").empty());

  // Pass 2: incremental from the first checkpoint.
  write_at(peer->disk_file(disk), 13 * MiB + 100, velmor_test::noise(5000, 4));
  auto r2 = c->begin_backup(vm_id, r1["job-disk-0"], disks);
  ASSERT_EQ(r2.size(), 1u);
  backup_info b2 = backup_info::from_json(r2["job-disk-0"]);
  EXPECT_FALSE(b2.is_full);
  EXPECT_EQ(b2.uri, b1.cbt_info);
  EXPECT_EQ(peer->matching("PUT", "/diskattachments/").size(), 1u) << "made incremental once";
  {
    std::shared_ptr<disk::universal_rw> rw = c->open_volume_snapshot(r2["job-disk-0"], 0);
    ASSERT_TRUE(rw);
    changed_ranges ranges;
    EXPECT_FALSE(c->get_changed_blocks("", rw, "", r2["job-disk-0"], ranges));
    EXPECT_EQ(ranges, (changed_ranges{{4 * MiB, 65536}, {13 * MiB, 65536}}));
    apply(*rw, ranges, replica);
  }
  EXPECT_EQ(velmor_test::read_file(replica), velmor_test::read_file(peer->frozen(b2.cbt_info, disk)));

  // While it runs the engine answers 409: the connector waits until cancelled.
  int asked = 0;
  auto cancel = c->cancel_signal.connect([&] { return ++asked > 2; });
  peer->control("/forget");
  EXPECT_TRUE(c->begin_backup(vm_id, r2["job-disk-0"], disks).empty());
  EXPECT_EQ(peer->matching("POST", "/backups").size(), 2u);
  cancel.disconnect();

  // Its end removes the first checkpoint, which it started from.
  EXPECT_TRUE(c->end_backup(vm_id, r1["job-disk-0"]));
  EXPECT_EQ(peer->matching("DELETE", "/checkpoints/" + b1.cbt_info).size(), 1u);
  EXPECT_FALSE(fs::exists(peer->frozen(b1.cbt_info, disk)));

  // Pass 3 still works from the second checkpoint.
  write_at(peer->disk_file(disk), 2 * MiB, velmor_test::noise(70000, 5));
  auto r3 = c->begin_backup(vm_id, r2["job-disk-0"], disks);
  ASSERT_EQ(r3.size(), 1u);
  backup_info b3 = backup_info::from_json(r3["job-disk-0"]);
  {
    std::shared_ptr<disk::universal_rw> rw = c->open_volume_snapshot(r3["job-disk-0"], 0);
    ASSERT_TRUE(rw);
    changed_ranges ranges;
    EXPECT_FALSE(c->get_changed_blocks("", rw, "", r3["job-disk-0"], ranges));
    EXPECT_EQ(ranges, (changed_ranges{{2 * MiB, 131072}}));
    apply(*rw, ranges, replica);
  }
  EXPECT_EQ(velmor_test::read_file(replica), velmor_test::read_file(peer->frozen(b3.cbt_info, disk)));
  EXPECT_TRUE(c->end_backup(vm_id, r2["job-disk-0"]));
  // The newest checkpoint is never removed.
  EXPECT_TRUE(c->end_backup(vm_id, r3["job-disk-0"]));
  auto listed = c->list_checkpoints(vm_id);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, b3.cbt_info);
  // Without a reader-writer: the whole disk.
  std::shared_ptr<disk::universal_rw> none;
  changed_ranges whole;
  EXPECT_FALSE(c->get_changed_blocks("", none, "", r3["job-disk-0"], whole));
  EXPECT_EQ(whole, (changed_ranges{{0, size}}));
  // Dropping the chain removes every checkpoint.
  EXPECT_TRUE(c->remove_change_tracking(vm_id));
  EXPECT_TRUE(c->list_checkpoints(vm_id).empty());
}

TEST_F(ovirt, writes_in_upload_mode_reach_the_disk) {
  auto c = connector();
  const std::string disk = "disk-u";
  const std::uint64_t size = 32 * MiB;
  peer->seed_disk(disk, size);
  disk_map disks{{"d", disk}};
  // Only a machine that is down has its disks written.
  peer->control("/seed_vm", "{\"id\":\"" + vm_id + "\",\"status\":\"up\"}");
  EXPECT_TRUE(c->export_nbd_volumes(vm_id, disks).empty());
  peer->control("/seed_vm", "{\"id\":\"" + vm_id + "\",\"status\":\"down\"}");
  auto exported = c->export_nbd_volumes(vm_id, disks);
  ASSERT_EQ(exported.size(), 1u);
  const backup_info r = backup_info::from_json(exported["d"]);
  EXPECT_EQ(r.uri, "{\"vm\":\"" + vm_id + "\",\"name\":\"name-disk-u\",\"size\":\"33554432\"}");
  disk_map missing{{"d", disk}, {"e", "no-such-disk"}};
  EXPECT_TRUE(c->export_nbd_volumes(vm_id, missing).empty());

  auto rw = c->open_volume_snapshot(exported["d"], 1);
  ASSERT_TRUE(rw);
  const std::string bytes = velmor_test::noise(20 * MiB, 11);
  peer->control("/forget");
  std::uint32_t written = 0;
  ASSERT_TRUE(rw->write(12345, bytes, written));
  EXPECT_EQ(written, bytes.size());
  auto puts = peer->matching("PUT", "/images/");
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(header(puts[0], "Content-Range"), "bytes 12345-8400952/33554432");
  EXPECT_EQ(header(puts[2], "Content-Range"), "bytes 16789561-20983864/33554432");
  for (const auto& p : puts) EXPECT_EQ(header(p, "Authorization"), "<none>");
  std::string back;
  ASSERT_TRUE(rw->read(12345, 20 * MiB, back));
  EXPECT_TRUE(back == bytes);
  // A write past the disk's end is refused by the service, and reported.
  EXPECT_FALSE(rw->write(size - 100, velmor_test::noise(200, 1), written));
  rw.reset();
  EXPECT_TRUE(read_at(peer->disk_file(disk), 12345, bytes.size()) == bytes);
  // Unknown access types and records without a size give nothing.
  EXPECT_FALSE(c->open_volume_snapshot(exported["d"], 3));
  backup_info sizeless = r;
  sizeless.uri = "{\"vm\":\"" + vm_id + "\"}";
  EXPECT_FALSE(c->open_volume_snapshot(sizeless.to_json(), 1));
  EXPECT_FALSE(c->open_volume_snapshot(sizeless.to_json(), 2));
}

TEST_F(ovirt, a_cow_disk_moves_as_raw_bytes_its_size_read_once_and_a_ready_transfer_taken_at_once) {
  captured_log log(dir / "trace.log");
  auto c = connector();
  const std::string disk = "disk-cow";
  peer->seed_disk(disk, 4 * MiB, vm_id, ",\"format\":\"cow\"");
  peer->control("/forget");
  auto rw = ovirt_rw::open_upload("127.0.0.1", 443, token(*c), disk, 4 * MiB);
  ASSERT_TRUE(rw);
  // The transfer asks for the bytes of the disk, whatever its format: the
  // format is named in the log only.
  const auto created = peer->matching("POST", "/imagetransfers", "/imagetransfers");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].body, "{\"disk\":{\"id\":\"disk-cow\"},\"direction\":\"upload\",\"format\":\"raw\"}\n");
  EXPECT_EQ(rw->session().format, "cow");
  EXPECT_NE(log.text().find("Transfer session (upload): format=raw (disk format=cow) for disk disk-cow"),
            std::string::npos);
  // Ready at the first look: one poll.
  EXPECT_EQ(peer->matching("GET", "/imagetransfers/" + rw->session().get_transfer_id()).size(), 1u);
  // The disk is read once; a second look sends nothing.
  EXPECT_EQ(peer->matching("GET", "/disks/" + disk).size(), 1u);
  EXPECT_TRUE(rw->session().query_disk_info());
  EXPECT_EQ(peer->matching("GET", "/disks/" + disk).size(), 1u);
  const std::string bytes = velmor_test::noise(MiB, 61);
  std::uint32_t written = 0;
  ASSERT_TRUE(rw->write(MiB, bytes, written));
  // Only 200, 201 and 204 take a piece: 205 fails the write.
  peer->fault(R"([{"method": "PUT", "path": "/images/", "status": 205, "body": "", "times": 1}])");
  EXPECT_FALSE(rw->write(0, velmor_test::noise(4096, 62), written));
  rw.reset();
  EXPECT_TRUE(read_at(peer->disk_file(disk), MiB, MiB) == bytes);
}

TEST(ovirt_cache_layout, chunk_sizes_at_their_bounds) {
  const std::pair<std::uint64_t, std::uint64_t> table[] = {
      {0, 0x100000},           {1ULL << 30, 0x100000},         {0x2000000000ULL, 0x100000},
      {0x2000000001ULL, 0x200000}, {0x8000000000ULL, 0x200000},   {0x8000000001ULL, 0x400000},
      {0x20000000000ULL, 0x400000}, {0x20000000001ULL, 0x800000}, {0x40000000000ULL, 0x800000},
      {0x40000000001ULL, 0x1000000}, {0xa0000000000ULL, 0x1000000}, {0xa0000000001ULL, 0x2000000}};
  for (const auto& [disk, chunk] : table) EXPECT_EQ(local_cache::chunk_size_for(disk), chunk) << disk;
}

TEST_F(ovirt, the_ticket_is_extended_every_thirty_seconds) {
  auto c = connector();
  peer->seed_disk("disk-e", 4 * MiB);
  auto rw = ovirt_rw::open_upload("127.0.0.1", 443, token(*c), "disk-e", 4 * MiB);
  ASSERT_TRUE(rw);
  // From here time moves by hand only, until the test ends (on every way
  // out: the release waits on the clock).
  pumping = false;
  pump.join();
  struct restart {
    ovirt& t;
    ~restart() { t.start_pump(); }
  } pump_again{*this};
  // The extending thread is the one waiting on the clock now. The pump may
  // have moved time while it already waited, even past the end of its
  // wait: what counts is the wait it is in once time stands still, read
  // from the clock (when it began, when it runs out), never a guess of how
  // far the pump went.
  auto settled_wait = [&] {
    for (;;) {
      const auto started = clock.waits_started();
      const auto pending = clock.pending_waits();
      if (pending.size() == 1 && pending[0].until > clock.tick_ms()) return pending[0];
      if (!clock.wait_for_waits_started(started + 1)) {
        ADD_FAILURE() << pending.size() << " waits on the clock, none of them the extending thread's";
        return platform::fake_clock::pending{};
      }
    }
  };
  auto wait = settled_wait();
  peer->control("/forget");
  const std::string extend = "/imagetransfers/" + rw->session().get_transfer_id() + "/extend";
  for (std::size_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    ASSERT_GT(wait.until, clock.tick_ms());
    // Each wait is 30 s from its start (the first began while the pump
    // still moved time, its start read a little late at most).
    if (n == 1) {
      EXPECT_LE(wait.until - wait.since, 30000u);
    } else {
      EXPECT_EQ(wait.until - wait.since, 30000u);
    }
    clock.advance(std::chrono::milliseconds(wait.until - 1 - clock.tick_ms()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(peer->matching("POST", extend).size(), n - 1) << "extended before 30 s";
    const auto waits = clock.waits_started();
    clock.advance(std::chrono::milliseconds(1));
    // The thread sends its extend, then waits again, from the moment it
    // was due.
    ASSERT_TRUE(clock.wait_for_waits_started(waits + 1));
    EXPECT_EQ(peer->matching("POST", extend).size(), n);
    const auto next = clock.pending_waits();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].since, wait.until);
    wait = next[0];
  }
}

// A reader-writer of another kind: the connector has no extents to ask it for.
struct foreign_rw : disk::universal_rw {
  using disk::universal_rw::read;
  using disk::universal_rw::write;
  std::wstring path() const override { return L"foreign"; }
  bool read(std::uint64_t, std::uint32_t, void*, std::uint32_t& n) override { return (n = 0), false; }
  bool write(std::uint64_t, const void*, std::uint32_t, std::uint32_t& n) override { return (n = 0), false; }
  bool read_sectors(std::uint64_t, std::uint32_t, void*, std::uint32_t& n) override { return (n = 0), false; }
  bool write_sectors(std::uint64_t, const void*, std::uint32_t, std::uint32_t& n) override { return (n = 0), false; }
  std::shared_ptr<disk::universal_rw> clone() override { return std::make_shared<foreign_rw>(); }
};

TEST_F(ovirt, changed_extents_fall_back_and_backups_end_through_the_engines_refusals) {
  captured_log log(dir / "trace.log");
  auto c = connector();
  const std::string disk = "disk-f", other = "disk-g";
  const std::uint64_t size = 8 * MiB;
  peer->seed_disk(disk, size);
  peer->seed_disk(other, 4 * MiB);
  write_at(peer->disk_file(disk), 0, velmor_test::noise(MiB, 1));
  disk_map disks{{"d", disk}};
  auto r1 = c->begin_backup(vm_id, "", disks);
  ASSERT_EQ(r1.size(), 1u);
  ASSERT_TRUE(c->end_backup(vm_id, ""));

  // Nothing changed since: the engine lists no dirty extent, the disk's
  // first block stands for them; the ranges are added to what the list holds.
  auto r2 = c->begin_backup(vm_id, r1["d"], disks);
  ASSERT_EQ(r2.size(), 1u);
  {
    std::shared_ptr<disk::universal_rw> rw = c->open_volume_snapshot(r2["d"], 0);
    ASSERT_TRUE(rw);
    changed_ranges ranges{{7, 7}};
    EXPECT_FALSE(c->get_changed_blocks("", rw, "", r2["d"], ranges));
    EXPECT_EQ(ranges, (changed_ranges{{7, 7}, {0, 65536}}));
    EXPECT_NE(log.text().find("CBT map empty, falling back to initial block."), std::string::npos);
    // The extents cannot be had: the whole disk, read in full.
    peer->fault(R"([{"method": "GET", "path": "/extents", "status": 500, "body": "", "times": 1}])");
    ranges.clear();
    EXPECT_TRUE(c->get_changed_blocks("", rw, "", r2["d"], ranges));
    EXPECT_EQ(ranges, (changed_ranges{{0, size}}));
  }
  // A reader-writer that is not the connector's: the whole disk as well.
  std::shared_ptr<disk::universal_rw> foreign = std::make_shared<foreign_rw>();
  changed_ranges whole;
  EXPECT_TRUE(c->get_changed_blocks("", foreign, "", r2["d"], whole));
  EXPECT_EQ(whole, (changed_ranges{{0, size}}));

  // The first finalize is refused (400, no line of its own): after a pause
  // the backups are listed again and the second finalize ends it; then the
  // checkpoint the ended pass started from goes.
  peer->control("/forget");
  std::size_t logged = log.text().size();
  peer->fault(R"([{"method": "POST", "path": "/backups/[^/]+/finalize$", "status": 400, "body": "{}", "times": 1}])");
  EXPECT_TRUE(c->end_backup(vm_id, r1["d"]));
  EXPECT_EQ(peer->matching("POST", "/backups/", "/finalize").size(), 2u);
  EXPECT_EQ(peer->matching("GET", "/backups", "/backups").size(), 2u);
  EXPECT_EQ(log.text().find("/finalize - ", logged), std::string::npos);
  EXPECT_EQ(peer->matching("DELETE", "/checkpoints/" + backup_info::from_json(r1["d"]).cbt_info).size(), 1u);

  // 204 is no success for a finalize: it is asked again, and said.
  auto r3 = c->begin_backup(vm_id, r2["d"], disks);
  ASSERT_EQ(r3.size(), 1u);
  peer->control("/forget");
  logged = log.text().size();
  peer->fault(R"([{"method": "POST", "path": "/backups/[^/]+/finalize$", "status": 204, "body": "", "times": 1}])");
  EXPECT_TRUE(c->end_backup(vm_id, ""));
  EXPECT_EQ(peer->matching("POST", "/backups/", "/finalize").size(), 2u);
  EXPECT_NE(log.text().find("/finalize - ", logged), std::string::npos);

  // A disk the backup's disk list does not name is left out of the records.
  disk_map two{{"d", disk}, {"e", other}};
  peer->fault(R"([{"method": "GET", "path": "/backups/[^/]+/disks$", "status": 200, "times": 1,
                   "body": "{\"disk\": [{\"id\": \"disk-f\", \"image_id\": \"i\"}]}"}])");
  auto r4 = c->begin_backup(vm_id, r3["d"], two);
  ASSERT_EQ(r4.size(), 1u);
  EXPECT_EQ(backup_info::from_json(r4["d"]).uuid, disk);
  ASSERT_TRUE(c->end_backup(vm_id, ""));

  // Cancelled before the first attempt: no backup is asked for.
  peer->control("/forget");
  auto cancel = c->cancel_signal.connect([] { return true; });
  EXPECT_TRUE(c->begin_backup(vm_id, r4["d"], disks).empty());
  EXPECT_TRUE(peer->matching("POST", "/backups").empty());
  cancel.disconnect();

  // A machine whose status is missing or cannot be read has no disk written.
  peer->fault(R"([{"method": "GET", "path": "/vms/[^/]+$", "status": 200, "body": "{\"id\": \"x\"}", "times": 1},
                  {"method": "GET", "path": "/vms/[^/]+$", "status": 200, "body": "down", "times": 1}])");
  EXPECT_TRUE(c->export_nbd_volumes(vm_id, disks).empty());
  EXPECT_TRUE(c->export_nbd_volumes(vm_id, disks).empty());
  EXPECT_EQ(c->export_nbd_volumes(vm_id, disks).size(), 1u);

  // Dropping the chain answers true even when the engine refuses everything.
  peer->fault(R"([{"path": "/vms/", "status": 500, "body": "{}"}])");
  EXPECT_TRUE(c->remove_change_tracking(vm_id));
  peer->control("/clear");
  EXPECT_FALSE(c->list_checkpoints(vm_id).empty());
  EXPECT_TRUE(c->remove_change_tracking(vm_id));
  EXPECT_TRUE(c->list_checkpoints(vm_id).empty());
}

struct ovirt_cache : ovirt {
  fs::path cache_folder;
  void SetUp() override {
    ovirt::SetUp();
    if (IsSkipped()) return;
    platform::set_program_folder(dir.path() / "program");
    cache_folder = dir.path() / "program" / "imagex";
    fs::create_directories(cache_folder);
  }
  fs::path cache_file(const std::string& disk) const { return cache_folder / (vm_id + "_" + disk + ".cache"); }
};

const std::string disk_a = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string disk_b = "1b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e";

TEST_F(ovirt_cache, a_cache_released_unwritten_still_opens_and_ends_an_upload) {
  captured_log log(dir / "trace.log");
  auto c = connector();
  peer->seed_disk(disk_b, 4 * MiB);
  {
    auto rw = c->open_volume_snapshot(write_record(disk_b, 4 * MiB), 2);
    ASSERT_TRUE(rw);
    EXPECT_TRUE(fs::exists(cache_file(disk_b)));
    peer->control("/forget");
  }
  const auto created = peer->matching("POST", "/imagetransfers", "/imagetransfers");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(created[0].body.find("\"direction\":\"upload\""), std::string::npos);
  EXPECT_TRUE(peer->matching("PUT", "/images/").empty());
  EXPECT_EQ(peer->matching("POST", "/finalize").size(), 2u) << "the download and the upload transfer";
  EXPECT_NE(log.text().find("Cache Flush completed cleanly. Total Synced: 0 bytes"), std::string::npos);
  EXPECT_FALSE(fs::exists(cache_file(disk_b)));
}

TEST_F(ovirt_cache, writes_gather_in_the_cache_and_the_flush_uploads_them) {
  auto c = connector();
  // A disk that ends inside a 64 KiB block.
  const std::uint64_t size = 5 * MiB + 1000;
  peer->seed_disk(disk_a, size);
  const std::string base = velmor_test::noise(size, 21);
  write_at(peer->disk_file(disk_a), 0, base);
  std::string expected = base;
  auto rw = c->open_volume_snapshot(write_record(disk_a, size), 2);
  ASSERT_TRUE(rw);
  struct stat st {};
  ASSERT_EQ(::stat(cache_file(disk_a).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  peer->control("/forget");
  std::uint32_t n = 0;
  // 100 bytes at 70000 fetch the block at 65536 first.
  const std::string small = velmor_test::noise(100, 22);
  ASSERT_TRUE(rw->write(70000, small, n));
  expected.replace(70000, 100, small);
  ASSERT_EQ(peer->matching("GET", "/images/").size(), 1u);
  EXPECT_EQ(header(peer->matching("GET", "/images/")[0], "Range"), "bytes=65536-131071");
  // Whole blocks are never fetched.
  const std::string whole = velmor_test::noise(131072, 23);
  ASSERT_TRUE(rw->write(131072, whole, n));
  expected.replace(131072, whole.size(), whole);
  // Odd offsets across a chunk boundary, and the disk's last bytes.
  const std::string across = velmor_test::noise(MiB + 333, 24);
  ASSERT_TRUE(rw->write(MiB - 777, across, n));
  expected.replace(MiB - 777, across.size(), across);
  const std::string tail = velmor_test::noise(500, 25);
  ASSERT_TRUE(rw->write(size - 500, tail, n));
  expected.replace(size - 500, tail.size(), tail);
  EXPECT_FALSE(rw->write(size - 10, tail, n)) << "past the disk's end";
  EXPECT_TRUE(peer->matching("PUT", "/images/").empty());
  // Reads mix cached blocks and the disk's.
  peer->control("/forget");
  std::string got;
  ASSERT_TRUE(rw->read(0, 3 * MiB, got));
  EXPECT_TRUE(got == expected.substr(0, 3 * MiB));
  ASSERT_TRUE(rw->read(65536, 65536, got));
  EXPECT_TRUE(got == expected.substr(65536, 65536));
  EXPECT_EQ(read_at(peer->disk_file(disk_a), 0, size), base) << "nothing reached the disk before the flush";

  // The flush: a new upload transfer, runs in ascending order, the last cut
  // at the disk's end; the disk then holds every write.
  peer->control("/forget");
  ASSERT_TRUE(rw->flush());
  auto puts = peer->matching("PUT", "/images/");
  ASSERT_FALSE(puts.empty());
  EXPECT_EQ(header(puts.back(), "Content-Range"), "bytes 5242880-5243879/5243880");
  EXPECT_TRUE(read_at(peer->disk_file(disk_a), 0, size) == expected);
  // Nothing more to upload at the release.
  peer->control("/forget");
  rw.reset();
  EXPECT_TRUE(peer->matching("PUT", "/images/").empty());
  EXPECT_FALSE(fs::exists(cache_file(disk_a)));
  EXPECT_TRUE(peer->engine_state().get_child("tickets").empty()) << "every transfer finalized";
}

TEST_F(ovirt_cache, a_flush_of_a_large_chunk_puts_runs_of_eight_mebibytes) {
  auto c = connector();
  // Past 10 TiB the chunks are 32 MiB (512 blocks); a sparse disk.
  const std::uint64_t size = 0xa0000000000ULL + 1;
  peer->seed_disk(disk_b, size);
  auto rw = c->open_volume_snapshot(write_record(disk_b, size), 2);
  ASSERT_TRUE(rw);
  const std::string bytes = velmor_test::noise(200 * 65536, 31);
  std::uint32_t n = 0;
  ASSERT_TRUE(rw->write(0, bytes, n));
  peer->control("/forget");
  rw.reset();
  auto puts = peer->matching("PUT", "/images/");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(header(puts[0], "Content-Range"), "bytes 0-8388607/" + std::to_string(size));
  EXPECT_EQ(header(puts[1], "Content-Range"), "bytes 8388608-13107199/" + std::to_string(size));
  EXPECT_TRUE(read_at(peer->disk_file(disk_b), 0, bytes.size()) == bytes);
}

// A record whose size is "0" and an engine that names no provisioned size:
// the disk's size is not known, and every cached run is uploaded whole,
// the one at the disk's head (its partition table) too.
TEST_F(ovirt_cache, a_disk_of_unknown_size_has_its_head_flushed) {
  captured_log log(dir / "trace.log");
  auto c = connector();
  const std::uint64_t size = 4 * MiB;
  peer->seed_disk(disk_a, size, vm_id, ",\"no_size\":true");
  auto rw = c->open_volume_snapshot(write_record(disk_a, 0), 2);
  ASSERT_TRUE(rw);
  const std::string head = velmor_test::noise(3 * 65536, 51), later = velmor_test::noise(65536, 52);
  std::uint32_t n = 0;
  ASSERT_TRUE(rw->write(0, head, n));
  ASSERT_TRUE(rw->write(2 * MiB, later, n));
  peer->control("/forget");
  ASSERT_TRUE(rw->flush());
  rw.reset();
  EXPECT_TRUE(read_at(peer->disk_file(disk_a), 0, head.size()) == head) << "the disk's head was not uploaded";
  EXPECT_TRUE(read_at(peer->disk_file(disk_a), 2 * MiB, later.size()) == later);
  EXPECT_NE(log.text().find("Total Synced: " + std::to_string(head.size() + later.size()) + " bytes"),
            std::string::npos);
}

TEST_F(ovirt_cache, faults_fail_the_write_or_the_flush_and_lose_nothing) {
  captured_log log(dir / "trace.log");
  auto c = connector();
  const std::uint64_t size = 4 * MiB;
  peer->seed_disk(disk_a, size);
  const std::string base = velmor_test::noise(size, 41);
  write_at(peer->disk_file(disk_a), 0, base);
  auto rw = c->open_volume_snapshot(write_record(disk_a, size), 2);
  ASSERT_TRUE(rw);
  // The base of a partial block cannot be read: the write fails.
  peer->fault(R"([{"method":"GET","path":"/images/","status":500,"times":1}])");
  std::uint32_t n = 99;
  EXPECT_FALSE(rw->write(100, velmor_test::noise(1000, 42), n));
  EXPECT_EQ(n, 0u);
  // No upload transfer can be opened: the flush says so.
  const std::string later = velmor_test::noise(65536, 43);
  ASSERT_TRUE(rw->write(65536, later, n));
  peer->fault(R"([{"method":"POST","path":"/imagetransfers$","status":500}])");
  EXPECT_FALSE(rw->flush());
  EXPECT_NE(log.text().find("Flush Failed: Could not initiate Upload Session for Disk " + disk_a), std::string::npos);
  peer->control("/clear");
  // Then it goes through; no zero reached the disk where the failed write was.
  ASSERT_TRUE(rw->flush());
  rw.reset();
  std::string expected = base;
  expected.replace(65536, later.size(), later);
  EXPECT_TRUE(read_at(peer->disk_file(disk_a), 0, size) == expected);

  // Cache names come only from UUIDs; leftovers are replaced, links refused.
  EXPECT_FALSE(c->open_volume_snapshot(write_record(disk_a, size, "../x"), 2));
  EXPECT_FALSE(c->open_volume_snapshot(write_record("../../etc/x", size), 2));
  velmor_test::write_file(cache_file(disk_a), "leftover");
  ::chmod(cache_file(disk_a).c_str(), 0644);
  auto again = c->open_volume_snapshot(write_record(disk_a, size), 2);
  ASSERT_TRUE(again);
  struct stat st {};
  ASSERT_EQ(::stat(cache_file(disk_a).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  again.reset();
  const fs::path target = dir / "target";
  velmor_test::write_file(target, "keep");
  fs::create_symlink(target, cache_file(disk_a));
  EXPECT_FALSE(c->open_volume_snapshot(write_record(disk_a, size), 2));
  EXPECT_EQ(velmor_test::read_file(target), "keep");
}

TEST_F(ovirt, an_expired_ticket_fails_the_transfer_and_extends_keep_it) {
  captured_log log(dir / "trace.log");
  auto c = connector();
  const std::string disk = "disk-x";
  peer->seed_disk(disk, 4 * MiB);
  peer->control("/config", R"({"ticket_ttl_s": 1})");
  auto rw = ovirt_rw::open_upload("127.0.0.1", 443, token(*c), disk, 4 * MiB);
  ASSERT_TRUE(rw);
  // The extend thread keeps the ticket alive past its life.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::uint32_t n = 0;
  EXPECT_TRUE(rw->write(0, velmor_test::noise(4096, 1), n));
  EXPECT_FALSE(peer->matching("POST", "/extend").empty());
  for (const auto& e : peer->matching("POST", "/extend")) EXPECT_EQ(header(e, "Authorization").rfind("Bearer ", 0), 0u);
  // Extends blocked: past its expiry the service answers 403, reported.
  peer->fault(R"([{"method":"POST","path":"/extend$","status":500}])");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(rw->write(0, velmor_test::noise(4096, 2), n));
  EXPECT_NE(log.text().find("Upload Segment Failed: URL: https://127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.text().find("/images/<ticket> - Response: no such ticket or it expired"), std::string::npos);
  EXPECT_NE(log.text().find("HTTP: 403"), std::string::npos);
}

// The writer of the test below, in a process of its own (disabled: run only
// as that child): writes through its cache until it is killed.
TEST(ovirt_child, DISABLED_writes_through_its_cache_until_killed) {
  const char* token = std::getenv("VELMOR_OVIRT_TOKEN");
  ASSERT_TRUE(token);
  apache::thrift::transport::TCurlClient::set_ca_file(std::getenv("VELMOR_OVIRT_CA"));
  platform::set_program_folder(std::getenv("VELMOR_OVIRT_PROGRAM"));
  const std::uint64_t size = std::stoull(std::getenv("VELMOR_OVIRT_SIZE"));
  pt::ptree s;
  s.put("CloudType", "OVIRT");
  s.put("server", "127.0.0.1");
  ovirt_op writer(s, "factory");
  writer.token = std::string(token);
  auto rw = writer.open_volume_snapshot(std::getenv("VELMOR_OVIRT_RECORD"), 2);
  ASSERT_TRUE(rw);
  const std::string bytes = velmor_test::noise(size, 51);
  for (std::uint64_t at = 0;; at = (at + 65536 + 123) % (size - 70000)) {
    std::uint32_t n = 0;
    ASSERT_TRUE(rw->write(at, bytes.data() + at, 70000, n));
  }
}

TEST_F(ovirt_cache, a_killed_writer_leaves_what_the_next_open_clears) {
  auto c = connector();
  const std::uint64_t size = 8 * MiB;
  peer->seed_disk(disk_a, size);
  const std::string bytes = velmor_test::noise(size, 51);
  const std::string record = write_record(disk_a, size);
  // A second process writes through its own cache; killed (-9) once its
  // cache holds a few chunks.
  const fs::path cache = cache_file(disk_a);
  velmor_test::run_own_test("ovirt_child.DISABLED_writes_through_its_cache_until_killed", dir / "child.txt",
                            dir / "child-machine",
                            {{"VELMOR_OVIRT_TOKEN", token(*c)},
                             {"VELMOR_OVIRT_CA", certs.ca.string()},
                             {"VELMOR_OVIRT_PROGRAM", (dir.path() / "program").string()},
                             {"VELMOR_OVIRT_SIZE", std::to_string(size)},
                             {"VELMOR_OVIRT_RECORD", record}},
                            [&] {
                              std::error_code ec;
                              return fs::file_size(cache, ec) >= 3 * MiB && !ec;
                            },
                            0);
  ASSERT_TRUE(fs::exists(cache)) << velmor_test::read_file(dir / "child.txt");
  EXPECT_GE(fs::file_size(cache), 3 * MiB);
  std::string stale;
  const pt::ptree state = peer->engine_state();
  for (const auto& [k, tr] : state.get_child("transfers"))
    if (tr.get<std::string>("phase") == "transferring") stale = tr.get<std::string>("id");
  ASSERT_FALSE(stale.empty());

  // The rerun: the stale transfer is finalized, the cache starts empty, and
  // the disk ends exact.
  auto rw = c->open_volume_snapshot(record, 2);
  ASSERT_TRUE(rw);
  EXPECT_EQ(peer->matching("POST", "/imagetransfers/" + stale + "/finalize").size(), 1u);
  EXPECT_EQ(fs::file_size(cache), 0u);
  std::uint32_t n = 0;
  for (std::uint64_t at = 0; at < size; at += 3 * MiB + 7) {
    const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(3 * MiB + 7, size - at));
    ASSERT_TRUE(rw->write(at, bytes.data() + at, len, n));
  }
  EXPECT_TRUE(rw->flush());
  rw.reset();
  EXPECT_TRUE(read_at(peer->disk_file(disk_a), 0, size) == bytes);
}

// Four threads on clones while the extend thread runs, one clone released
// early; the last release ends the one shared session.
TEST_F(ovirt_cache, clones_share_one_session_across_threads) {
  auto c = connector();
  const std::uint64_t size = 8 * MiB;
  for (int mode : {1, 2}) {
    const std::string& disk = mode == 1 ? disk_b : disk_a;
    peer->seed_disk(disk, size);
    const std::string bytes = velmor_test::noise(size, 60 + mode);
    auto rw = c->open_volume_snapshot(write_record(disk, size), mode);
    ASSERT_TRUE(rw);
    const std::string transfer = std::dynamic_pointer_cast<ovirt_rw>(rw)->session().get_transfer_id();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i, clone = rw->clone()]() mutable {
        const std::uint64_t part = size / 4;
        for (std::uint64_t at = i * part; at < (i + 1) * part; at += 300001) {
          const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(300001, (i + 1) * part - at));
          std::uint32_t n = 0;
          std::string back;
          if (!clone->write(at, bytes.data() + at, len, n) || !clone->read(at, len, back) ||
              back != bytes.substr(at, len))
            ++failures;
          if (i == 0 && at > part / 2) break;  // released first
        }
        clone.reset();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << mode;
    EXPECT_TRUE(peer->matching("POST", "/imagetransfers/" + transfer + "/finalize").empty()) << mode;
    ASSERT_TRUE(rw->flush());
    rw.reset();
    EXPECT_TRUE(read_at(peer->disk_file(disk), size / 4, 3 * size / 4) == bytes.substr(size / 4)) << mode;
    EXPECT_TRUE(peer->engine_state().get_child("tickets").empty()) << mode;
  }
}

}  // namespace
