// A snapshot protection job from end to end through the built server: the
// OpenStack stand-in serves over TLS with the test's certificates, the
// server's machine is its appliance (attached volumes enter the server's
// disk table), a test console over HTTPS gives the job's detail and the
// cloud's settings, and a Python console creates the job over TLS and
// watches it. The protected volume is a sparse 1 GiB GPT disk with an ext4
// and an NTFS volume; the test takes the snapshots (type 8) or the job its
// own (type 9). Each pass's chain, replayed by an independent Python reader,
// equals the snapshot it copied; afterwards the platform holds only the
// volume (and, for type 8, its snapshots). The kill tests slow the server's
// intake through its setting, so that a copy lasts long enough to be hit.
// The platform's waits are real (a minute before each volume is made), so a
// pass takes about two minutes.
#include <gtest/gtest.h>
#include <signal.h>

#include "tessel/common/json_parser.hpp"
#include <boost/property_tree/ptree.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "../../disk_images.hpp"
#include "../cloud/stand_in.hpp"
#include "checksum_requests.hpp"
#include "common/connections/t_curl_client.hpp"
#include "common/webdav/http_client.hpp"
#include "peers/test_certificates.hpp"
#include "peers/test_console.hpp"
#include "platform/process_env.hpp"
#include "program_process.hpp"
#include "program_run.hpp"
#include "python_peer.hpp"
#include "server/cloud/openstack_cloud_op.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/registry.hpp"
#include "test_support.hpp"
#include "tls_keys.hpp"

namespace {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
namespace pt = boost::property_tree;
using velmor_test::program_run;

constexpr std::uint64_t MiB = 1 << 20, GiB = 1ull << 30;
const char* const job_id = "7b2e4c6a-1d3f-4a5b-9c8d-0e1f2a3b4c5d";
// Image names begin with a braced GUID: the disk key.
const std::string base = "{6c5b4a39-2817-4f6e-8d5c-4b3a29180f7e}";
const int fixed_ports[] = {20000, 20001, 20002};
// The intake holds each stored batch this long before it answers, so that a
// copy lasts long enough to be killed at random instants within the span.
// Batches of 32 MiB at most: four workers take about 15 s over a volume.
constexpr std::uint32_t copy_batch_delay_ms = 3000;

bool fixed_ports_free() {
  for (int p : fixed_ports)
    if (!velmor_test::port_free(p)) return false;
  return true;
}

std::string sha256(const fs::path& p) {
  std::string out;
  velmor_test::sh("sha256sum " + velmor_test::quoted(p) + " | cut -c1-64", &out);
  return out;
}

// The console: snapshots are ready, discards are taken, the cloud's
// settings are those of the stand-in.
class snapshot_console : public velmor_test::peers::console_handler {
 public:
  bool check_snapshots(const std::string&, const std::string&) override { return true; }
  bool discard_snapshots(const std::string&, const std::string&) override { return true; }
  void get_cloud_info(std::string& out, const std::string& session, const std::string&) override {
    count("get_cloud_info", session);
    std::lock_guard g(lock_);
    out = settings_;
  }
  void set_settings(const std::string& text) {
    std::lock_guard g(lock_);
    settings_ = text;
  }
  // The first report of a closed pass after this waits (its caller with
  // it) until release(); held() tells that it came.
  void hold_closed_report() { hold_ = true; }
  bool held() const { return held_; }
  void release() {
    std::lock_guard g(hold_lock_);
    released_ = true;
    hold_changed_.notify_all();
  }
  void update_reading_job_state(const std::string& session, const quill::reading_job_detail& state) override {
    if ((state.state & quill::job_state::job_state_sche_completed) && hold_.exchange(false)) {
      held_ = true;
      std::unique_lock g(hold_lock_);
      hold_changed_.wait(g, [&] { return released_; });
      return;
    }
    console_handler::update_reading_job_state(session, state);
  }

 private:
  std::string settings_;
  std::atomic<bool> hold_{false}, held_{false};
  std::mutex hold_lock_;
  std::condition_variable hold_changed_;
  bool released_ = false;
};

class snapshot_rig {
 public:
  snapshot_rig() {
    fs::create_directories(repo);
    velmor_test::key_pair_options o;
    o.common_name = "localhost";
    o.alt_names = {"DNS:localhost", "IP:127.0.0.1"};
    keys = std::make_unique<velmor_test::tls_key_pair>(o);
    keys->write(dir / "server");
    platform::set_machine_root(server.machine_root());
    {
      tessel::windows::registry key(tessel::windows::registry::create);
      EXPECT_TRUE(key.open(L"Software\\Orvane"));
      key[L"DisableTimerSync"] = platform::DWORD{1};
      key[L"CompressChecksum"] = platform::DWORD{0};
    }
    platform::set_machine_root({});
  }
  // The platform, once the server tells its machine id: the stand-in takes
  // that machine for its appliance.
  void start_platform() {
    const fs::path key = dir / "server";
    auto id = idl_test::run_python_peer(
        "protection_console.py", {"20001", (key / "server.crt").string(), (key / "server.key").string(), job_id,
                                  std::to_string(console->port()), "30", (dir / "id.jsonl").string(), "machine-id"});
    ASSERT_EQ(id.exit_code, 0) << id.output;
    appliance = id.output.substr(0, id.output.find('\n'));
    ASSERT_EQ(appliance.size(), 36u) << id.output;
    peer = std::make_unique<cloud_test::stand_in>(
        "openstack_peer.py", std::vector<std::string>{server.machine_root().string(), appliance}, &certs);
    ASSERT_TRUE(peer->up());
    apache::thrift::transport::TCurlClient::set_ca_file(certs.ca.string());
    op = std::make_unique<server::clouds::openstack_cloud_op>(settings());
    ASSERT_TRUE(op->authenticate());
    std::ostringstream s;
    pt::write_json(s, settings(), false);
    handler->set_settings(s.str());
  }
  ~snapshot_rig() {
    if (target > 0) velmor_test::terminate(target);
    server.stop();
    join();  // only after a failure are they still watching
    apache::thrift::transport::TCurlClient::set_ca_file("");
  }

  pt::ptree settings() const {
    pt::ptree s;
    const std::string b = "https://127.0.0.1:" + std::to_string(peer->port());
    s.put("CloudType", "OpenStack");
    s.put("cloud_username", "admin");
    s.put("cloud_password", "secret");
    s.put("project_name", "Default");
    s.put("project_id", "p1");
    s.put("Endpoints.identity", b + "/identity");
    s.put("Endpoints.volumev3", b + "/volume/v3/p1");
    s.put("Endpoints.compute", b + "/compute/v2.1");
    return s;
  }
  std::string control(const std::string& path, const std::string& body) { return peer->control(path, body); }
  fs::path volume_file(const std::string& id) const { return peer->state() / "volumes" / id; }
  // (a copy the platform is still making, "<name>.part", is not one yet)
  std::vector<std::string> files_in(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(peer->state() / kind))
      if (e.path().extension() != ".part") out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Each batch the server's intake stores waits ms before it is answered
  // (read when the server starts).
  void slow_intake(std::uint32_t ms) {
    platform::set_machine_root(server.machine_root());
    {
      tessel::windows::registry key(tessel::windows::registry::create);
      EXPECT_TRUE(key.open(L"Software\\Orvane"));
      key[L"IntakeWriteDelayMs"] = platform::DWORD{ms};
    }
    platform::set_machine_root({});
  }
  // The job's status file as the server left it, through jq (while the
  // server runs, `expect` false: the file may not be there yet).
  std::string saved(const std::string& filter, bool expect = true) {
    fs::path file;
    for (const auto& e : fs::recursive_directory_iterator(dir / "server"))
      if (e.path().filename() == std::string(job_id) + ".prt.status") file = e.path();
    std::string out;
    const int rc = velmor_test::sh(
        "unzip -p " + velmor_test::quoted(file) + " 2>/dev/null | jq -c '" + filter + "' 2>/dev/null", &out);
    if (expect) {
      EXPECT_EQ(rc, 0) << file;
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The protected volume (from the disk image) and the appliance's own
  // boot volume, attached to it.
  void seed(const fs::path& disk) {
    control("/seed", "{\"id\": \"vol-src\", \"source\": \"" + disk.string() + "\", \"size_gib\": 1}");
    control("/seed", "{\"id\": \"vol-boot\", \"size_gib\": 1}");
    std::string device = "/dev/vda";
    ASSERT_TRUE(op->attach_volume(appliance, "vol-boot", device));
  }
  // A snapshot of the protected volume in the set; waits until available.
  std::string take(const std::string& set, const std::string& time) {
    auto id = op->create_snapshot("vol-src", "s-" + set, "test", {{"SnapshotId", set}, {"SnapshotTime", time}});
    EXPECT_FALSE(id.empty());
    for (int i = 0; i < 50 && op->get_snapshot_status(id) != "available"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return id;
  }

  // The job of the kind (8: the platform's snapshots, 9: its own).
  void start(bool filter, int kind = quill::job_type::snapshot_reading_job) {
    type = kind;
    handler = std::make_shared<snapshot_console>();
    console = std::make_unique<velmor_test::peers::test_console>(certs, handler);
    console->handler()->with_state([&](auto& st) {
      quill::reading_job_create_detail k;
      k.type = static_cast<quill::job_type::type>(kind);
      k.virtual_machine_id = "vm-src";
      k.disks = disks;
      k.connections.conn.type = quill::folder_type::LOCAL_FOLDER;
      k.worker_thread_number = 4;
      k.is_compressed_by_packer = true;
      k.file_system_filter_enable = filter;
      k.__set_cloud_uuid("os-1");
      k.__set_enable_non_cache_mode(false);
      k.checksum_verify = checksum_verify;
      st.reading_details[job_id] = k;
    });
    start_server();
    if (checksum_verify)
      target = velmor_test::spawn({IDL_PEER_PYTHON, std::string(IDL_PEER_SCRIPTS) + "/share_target.py", "--gen",
                                   IDL_PEER_PY, "echo", repo.string()},
                                  dir / "target.txt", dir / "target-root");
  }
  void start_server() {
    std::vector<std::pair<std::string, std::string>> environment{{"DAVROOT", repo.string()},
                                                                 {"VELMOR_CURL_CA_FILE", certs.ca.string()}};
    if (short_pauses) environment.emplace_back("VELMOR_TEST_SLEEP_CAP_MS", "1000");
    server.start(environment);
    ASSERT_TRUE(velmor_test::wait_listening({20000, 20001, 20002})) << server.what_happened();
  }
  bool ports_taken() {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return velmor_test::read_file(server.output()).find("Could not bind") != std::string::npos;
  }
  // Runs the console until the chain holds `images` closed images.
  bool pass(int images, const std::string& mode, const std::string& report_name) {
    const fs::path key = dir / "server";
    std::vector<std::string> args{"--type", std::to_string(type), "--images", repo.string(), base,
                                  std::to_string(images), "20001",
                                  (key / "server.crt").string(), (key / "server.key").string(), job_id,
                                  std::to_string(console->port()), "420", (dir / report_name).string(), mode, "-"};
    auto watched = idl_test::run_python_peer("protection_console.py", args);
    EXPECT_EQ(watched.exit_code, 0) << watched.output
                                    << velmor_test::tail(velmor_test::read_file(dir / report_name), 4000)
                                    << velmor_test::tail(server.what_happened(), 8000);
    return watched.exit_code == 0;
  }
  // An area a block of the chain carried, and when its block file was
  // written (seconds since the epoch).
  struct carried_area {
    std::uint64_t start, length;
    double written;
  };
  // The chain of a disk replayed into a file; the images and the bytes each
  // carried (and, when asked, every area carried).
  std::pair<std::vector<std::string>, std::map<std::string, std::uint64_t>> replay(
      const fs::path& out, const std::string& disk = base, std::vector<carried_area>* areas = nullptr) {
    auto run = idl_test::run_python_peer("snapshot_replay.py", {repo.string(), disk, out.string()});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    std::vector<std::string> images;
    std::map<std::string, std::uint64_t> carried;
    try {
      pt::ptree t;
      std::istringstream in(run.output.substr(0, run.output.find('\n')));
      pt::read_json(in, t);
      for (const auto& i : t.get_child("images")) images.push_back(i.second.data());
      for (const auto& [image, bytes] : t.get_child("carried")) carried[image] = bytes.get_value<std::uint64_t>();
      for (const auto& [k, a] : t.get_child("areas")) {
        if (!areas) break;
        auto it = a.begin();
        carried_area c{};
        c.start = it->second.get_value<std::uint64_t>();
        c.length = (++it)->second.get_value<std::uint64_t>();
        c.written = (++it)->second.get_value<double>();
        areas->push_back(c);
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << run.output << " (" << e.what() << ")";
    }
    return {images, carried};
  }

  // What a killed server had saved of a disk's copy: the offset, and the
  // blocks done beyond it ({start, length}).
  struct saved_copy {
    double killed_at = 0;
    std::uint64_t offset = 0;
    std::set<std::pair<std::uint64_t, std::uint64_t>> completed;
    // The lines each report held once the killed server could add no more.
    std::map<std::string, std::size_t> lines;
  };
  // The offset of the disk in the status file ("" when unread).
  std::string saved_offset(bool expect) {
    return saved(".progress[] | select(.key == \"" + base + "\") | .offset | tonumber", expect);
  }
  // Kills the server (-9) at a random instant (up to most ms) after the
  // status file first holds an offset past `past` (the copy has gone on and
  // saved it), reads what it saved, starts it again.
  saved_copy kill_during_copy(std::uint64_t past, int most, std::mt19937& random) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (std::stoull("0" + saved_offset(false)) <= past && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int delay = std::uniform_int_distribution<int>(0, most)(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    server.kill();
    saved_copy s;
    s.killed_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::cout << "killed the server " << delay << " ms after it saved an offset past " << past << std::endl;
    // Read back by this process, as the restarted server will find it.
    const std::string filter = ".progress[] | select(.key == \"" + base + "\")";
    s.offset = std::stoull("0" + saved_offset(true));
    EXPECT_GT(s.offset, past) << "nothing was saved to go on from";
    std::istringstream blocks(saved(filter + " | .completed_blocks | arrays | .[] | \"\\(.o) \\(.l)\""));
    for (std::string line; std::getline(blocks, line);) {
      std::istringstream l(line.substr(1, line.size() - 2));
      std::uint64_t o = 0, n = 0;
      l >> o >> n;
      s.completed.insert({o, n});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const auto& report : reports) {
      std::ifstream in(dir / report);
      std::size_t n = 0;
      for (std::string line; std::getline(in, line);) ++n;
      s.lines[report] = n;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    start_server();
    return s;
  }
  // No area written after the kill lies below the saved offset or repeats a
  // block the killed server had saved as done.
  static void expect_resumed_from(const saved_copy& s, const std::vector<carried_area>& areas) {
    int later = 0;
    for (const auto& a : areas) {
      if (a.written <= s.killed_at) continue;
      ++later;
      EXPECT_GE(a.start, s.offset) << "sent again below the saved offset";
      EXPECT_EQ(s.completed.count({a.start, a.length}), 0u) << "a saved completed block sent again: " << a.start;
    }
    EXPECT_GT(later, 0) << "nothing was sent after the kill";
  }
  // The volumes the platform holds apart from the appliance's boot volume,
  // and the server's disks beyond it.
  std::vector<std::string> leftover_volumes() {
    std::vector<std::string> out;
    for (const auto& v : files_in("volumes")) {
      bool protected_volume = v == "vol-boot";
      for (const auto& [key, volume] : disks) protected_volume = protected_volume || v == volume;
      if (!protected_volume) out.push_back(v);
    }
    return out;
  }
  int attached_disks() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(server.machine_root() / "disks"))
      n += e.path().extension() == ".disk";
    return n;
  }
  // Runs the console in a thread while the test kills and restarts the
  // server under it; join() waits for them all.
  void watch(const std::string& mode, const std::string& report) {
    reports.push_back(report);
    watchers.emplace_back([this, mode, report] { pass(1, mode, report); });
  }
  void join() {
    for (auto& w : watchers) w.join();
    watchers.clear();
  }
  // The console asks for the job's next pass and does not watch it.
  void resume_only() {
    const fs::path key = dir / "server";
    auto run = idl_test::run_python_peer(
        "protection_console.py", {"--type", std::to_string(type), "20001", (key / "server.crt").string(),
                                  (key / "server.key").string(), job_id, std::to_string(console->port()), "1",
                                  (dir / "resume_only.jsonl").string(), "resume", "-"});
    EXPECT_EQ(run.output.find("resume refused"), std::string::npos) << run.output;
  }
  // The offsets of a disk the console saw in a report, in order, each with
  // its line's number (a report before the pass's numbers left out).
  std::vector<std::pair<std::size_t, std::uint64_t>> offsets(const std::string& report) {
    std::vector<std::pair<std::size_t, std::uint64_t>> out;
    std::ifstream in(dir / report);
    std::size_t number = 0;
    for (std::string line; std::getline(in, line); ++number) {
      pt::ptree t;
      std::istringstream s(line);
      try {
        pt::read_json(s, t);
      } catch (const std::exception&) {
        continue;
      }
      auto p = t.get_child_optional("progress." + base);
      if (p && p->get<std::uint64_t>("offset", 0) != 0) out.emplace_back(number, p->get<std::uint64_t>("offset"));
    }
    return out;
  }
  // The snapshot ids the platform's log shows deleted (answered 202), each
  // with the number of times.
  std::map<std::string, int> deleted_snapshots() {
    std::map<std::string, int> out;
    for (const auto& r : peer->requests()) {
      const auto at = r.path.find("/snapshots/");
      if (r.method == "DELETE" && at != std::string::npos && r.status == 202) ++out[r.path.substr(at + 11)];
    }
    return out;
  }

  int type = quill::job_type::snapshot_reading_job;
  // The protected disks: key -> the platform's volume.
  std::map<std::string, std::string> disks{{base, "vol-src"}};
  velmor_test::temp_dir dir{"snapshot-process"};
  const fs::path repo = dir / "repo";
  std::unique_ptr<velmor_test::tls_key_pair> keys;
  program_run server{dir / "server", SERVER_BINARY, "server"};
  velmor_test::peers::certificate_files certs = velmor_test::peers::make_test_certificates(dir / "pki");
  std::string appliance;
  std::unique_ptr<cloud_test::stand_in> peer;
  std::unique_ptr<server::clouds::openstack_cloud_op> op;
  std::shared_ptr<snapshot_console> handler;
  std::unique_ptr<velmor_test::peers::test_console> console;
  std::vector<std::thread> watchers;
  std::vector<std::string> reports;  // of the watchers
  // Whether the job verifies its first pass against the target, which
  // answers every request without a checksum (share_target.py echo).
  bool checksum_verify = false;
  // Whether the job's fixed pauses (a minute and more before it makes and
  // attaches a disk of a set, for a platform that is slow to show it) last a
  // second at most: the stand-in shows its disks at once.
  bool short_pauses = false;
  pid_t target = -1;
};

// Partition 1 (ext4) and 2 (NTFS) of a sparse 1 GiB GPT disk, with files.
struct disk_layout {
  std::uint64_t ext_at = 1 * MiB, ext_size = 300 * MiB, ntfs_at = 301 * MiB, ntfs_size = 300 * MiB;
};

fs::path make_disk(const fs::path& folder, const disk_layout& l, unsigned noise_seed = 7) {
  const fs::path disk = folder / "source.img", content = folder / "content";
  fs::create_directories(content / "docs");
  std::ofstream(content / "docs" / "a.txt") << "alpha";
  {
    std::ofstream big(content / "big.bin", std::ios::binary);
    std::mt19937_64 gen(noise_seed);
    for (int i = 0; i < 3 * 1024 * 128; ++i) {
      std::uint64_t v = gen();
      big.write(reinterpret_cast<const char*>(&v), 8);
    }
  }
  velmor_test::make_gpt_image(disk, GiB, "-n 1:2048:+300M -t 1:8300 -n 2:616448:+300M -t 2:0700");
  velmor_test::format_range(disk, l.ext_at, l.ext_size,
                            "/usr/sbin/mkfs.ext4 -q -F -E root_owner=0:0 -d " + velmor_test::quoted(content) + " {}");
  velmor_test::format_range(disk, l.ntfs_at, l.ntfs_size,
                            "/usr/sbin/mkntfs -q -Q -F {} && ntfscp -q {} " +
                                velmor_test::quoted(content / "big.bin") + " big.bin");
  return disk;
}

TEST(snapshot_process, each_pass_copies_its_snapshot_set_and_the_platform_keeps_no_volume_of_it) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  snapshot_rig rig;
  disk_layout layout;
  const fs::path disk = make_disk(rig.dir.path(), layout);
  rig.checksum_verify = true;
  rig.short_pauses = true;
  rig.start(false);
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  rig.start_platform();
  rig.seed(disk);
  rig.take("set-1", "20240410T090000");
  const std::string s1 = sha256(rig.volume_file("vol-src"));

  ASSERT_TRUE(rig.pass(1, "create", "first.jsonl"));
  // CompressChecksum 0: the first pass asked the target in plain Thrift JSON.
  EXPECT_EQ(velmor_test::answered_request_forms(rig.dir / "target.txt"), std::vector<std::string>{"plain"});
  auto [images, carried] = rig.replay(rig.dir / "replay1.img");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(sha256(rig.dir / "replay1.img"), s1);
  EXPECT_TRUE(rig.leftover_volumes().empty()) << ::testing::PrintToString(rig.leftover_volumes());
  EXPECT_EQ(rig.attached_disks(), 1) << "only the appliance's boot volume stays attached";
  const std::string seen = velmor_test::read_file(rig.dir / "first.jsonl");
  for (auto m : {"Initiating protection process.", "Creating virtual disk(s) from snapshot.",
                 "Attaching disk(s) created from snapshot.", "read completed, data size is"})
    EXPECT_NE(seen.find(m), std::string::npos) << m << velmor_test::tail(seen, 3000);

  // A file is added to the ext4 volume; the next set is taken and the next
  // pass runs with the file-system filter on: the chain equals the set,
  // checks clean, and every file equals.
  const auto q = [](const fs::path& p) { return velmor_test::quoted(p); };
  const fs::path vol = rig.volume_file("vol-src"), part = rig.dir / "part.img";
  auto cut = [&](const fs::path& from, const fs::path& to, std::uint64_t at, std::uint64_t size) {
    return velmor_test::sh("dd if=" + q(from) + " of=" + q(to) + " bs=1M skip=" + std::to_string(at / MiB) +
                           " count=" + std::to_string(size / MiB) + " conv=sparse status=none");
  };
  ASSERT_EQ(cut(vol, part, layout.ext_at, layout.ext_size), 0);
  std::ofstream(rig.dir / "new.txt") << "a file of the second set";
  ASSERT_EQ(velmor_test::sh("/usr/sbin/debugfs -w -R \"write " + (rig.dir / "new.txt").string() + " /new.txt\" " +
                            q(part) + " >/dev/null 2>&1 && dd if=" + q(part) + " of=" + q(vol) + " bs=1M seek=" +
                            std::to_string(layout.ext_at / MiB) + " conv=notrunc status=none"),
            0);
  rig.take("set-2", "20240410T100000");
  const std::string s2 = sha256(vol);
  rig.handler->with_state([](auto& st) { st.reading_details[job_id].file_system_filter_enable = true; });
  ASSERT_TRUE(rig.pass(2, "resume", "second.jsonl"));
  const fs::path out = rig.dir / "replay2.img";
  auto second = rig.replay(out);
  ASSERT_EQ(second.first.size(), 2u);
  EXPECT_EQ(sha256(out), s2);
  EXPECT_LT(second.second[second.first[1]], 100 * MiB) << "only used areas travel";
  EXPECT_TRUE(rig.leftover_volumes().empty());
  const fs::path ext = rig.dir / "ext.img", ntfs = rig.dir / "ntfs.img";
  ASSERT_EQ(cut(out, ext, layout.ext_at, layout.ext_size), 0);
  ASSERT_EQ(cut(out, ntfs, layout.ntfs_at, layout.ntfs_size), 0);
  std::string log;
  EXPECT_EQ(velmor_test::sh("/usr/sbin/e2fsck -fn " + q(ext) + " 2>&1", &log), 0) << log;
  EXPECT_EQ(velmor_test::sh("ntfsfix -n " + q(ntfs) + " 2>&1", &log), 0) << log;
  EXPECT_EQ(velmor_test::sh("sgdisk -v " + q(out) + " 2>&1 | grep -q 'No problems found'", &log), 0) << log;
  auto ext_sums = [&](const fs::path& image) {
    std::string sums;
    velmor_test::sh("for f in /docs/a.txt /big.bin /new.txt; do /usr/sbin/debugfs -R \"cat $f\" " + q(image) +
                        " 2>/dev/null | sha256sum; done",
                    &sums);
    return sums;
  };
  EXPECT_EQ(ext_sums(ext), ext_sums(part));
  std::string n1, n2;
  velmor_test::sh("ntfscat " + q(ntfs) + " big.bin | sha256sum", &n1);
  velmor_test::sh("sha256sum < " + q(rig.dir / "content" / "big.bin"), &n2);
  EXPECT_EQ(n1, n2);

  // No newer set: the run says so and stays without a pass.
  rig.pass(2, "resume", "third.jsonl");
  bool said = false;
  for (int i = 0; i < 300 && !said; ++i) {
    said = rig.handler->with_state([](auto& st) {
      for (const auto& r : st.reading_states)
        for (const auto& h : r.histories)
          if (h.description.find("there there's no new snapshot") != std::string::npos &&
              r.state == quill::job_state::job_state_none)
            return true;
      return false;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(said);
  EXPECT_TRUE(rig.leftover_volumes().empty());
  EXPECT_EQ(rig.server.stop(), 0);
}

// The server killed (-9) at random instants of the copy (4 workers; the
// intake holds each stored batch unanswered for a while) and started again;
// the console's resume goes on from the saved offset and completed blocks:
// nothing below the offset and no block saved as done is sent again, the
// replay is exact, the progress the console sees never moves back (not even
// across a kill), and no volume or attachment of the pass is left.
TEST(snapshot_process, a_server_killed_during_the_copy_resumes_the_pass_and_the_replay_is_exact) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  snapshot_rig rig;
  disk_layout layout;
  const fs::path disk = make_disk(rig.dir.path(), layout);
  // A small third partition of noise (no file system: all of it travels).
  ASSERT_EQ(velmor_test::sh("sgdisk -n 3:1232896:+8M -t 3:8300 " + velmor_test::quoted(disk) + " >/dev/null"), 0);
  velmor_test::sh("head -c " + std::to_string(8 * MiB) + " /dev/urandom | dd of=" + velmor_test::quoted(disk) +
                  " bs=1M seek=602 conv=notrunc status=none");
  rig.slow_intake(copy_batch_delay_ms);
  rig.start(false);
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  rig.start_platform();
  rig.seed(disk);
  rig.take("set-1", "20240410T090000");
  const std::string s1 = sha256(rig.volume_file("vol-src"));
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::cout << "seed " << seed << std::endl;
  rig.watch("create", "first.jsonl");
  // Each kill once the copy has saved some of its progress, before it ends.
  const auto first = rig.kill_during_copy(0, 4000, random);
  rig.watch("resume", "second.jsonl");
  const auto second = rig.kill_during_copy(first.offset, 2500, random);
  const bool resumed = rig.pass(1, "resume", "resumed.jsonl");
  rig.join();
  ASSERT_TRUE(resumed);
  std::vector<snapshot_rig::carried_area> areas;
  auto [images, carried] = rig.replay(rig.dir / "replay.img", base, &areas);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(sha256(rig.dir / "replay.img"), s1);
  snapshot_rig::expect_resumed_from(first, areas);
  snapshot_rig::expect_resumed_from(second, areas);
  // Within each server's run the progress the console saw never moved
  // back, and each run after a kill began at or past what the killed
  // server had saved. (The console may have seen more than was saved: the
  // detail gives the counters of the running copy.)
  for (const std::string report : {"first.jsonl", "second.jsonl", "resumed.jsonl"}) {
    const auto seen = rig.offsets(report);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const snapshot_rig::saved_copy* killed = nullptr;  // the kill just before this line's run
      for (const auto* k : {&first, &second})
        if (k->lines.count(report) && seen[i].first >= k->lines.at(report)) killed = k;
      const bool run_begins = i == 0 || (killed && seen[i - 1].first < killed->lines.at(report));
      if (run_begins && killed) {
        EXPECT_GE(seen[i].second, killed->offset) << report << " line " << seen[i].first;
        if (i > 0 && seen[i - 1].second > killed->offset)
          std::cout << report << ": the console saw " << seen[i - 1].second << " before the kill, the file held "
                    << killed->offset << std::endl;
      } else if (!run_begins) {
        EXPECT_GE(seen[i].second, seen[i - 1].second) << report << " line " << seen[i].first;
      }
    }
  }
  EXPECT_TRUE(rig.leftover_volumes().empty());
  EXPECT_EQ(rig.attached_disks(), 1);
  EXPECT_EQ(rig.server.stop(), 0);
}

// The cloud job takes its own snapshot; the server is killed (-9) while the
// platform still makes it and started again: the snapshot of the stopped
// opening is deleted, the pass takes a new one, copies it exactly and,
// once closed, the platform holds no snapshot and no volume of the job.
TEST(snapshot_process, a_cloud_job_killed_while_its_snapshot_is_made_leaves_none_behind_and_copies_exactly) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  snapshot_rig rig;
  disk_layout layout;
  const fs::path disk = make_disk(rig.dir.path(), layout);
  rig.start(false, quill::job_type::cloud_reading_job);
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  rig.start_platform();
  rig.seed(disk);
  // A new snapshot reads "creating" for 20 looks (2 s apart).
  rig.control("/config", "{\"creating_reads\": 20}");
  const std::string s1 = sha256(rig.volume_file("vol-src"));
  std::atomic<int> ended_well{0};
  std::thread watcher([&] { ended_well += rig.pass(1, "create", "first.jsonl") ? 1 : 0; });
  std::vector<std::string> taken;
  for (int i = 0; i < 600 && taken.empty(); ++i) {
    taken = rig.files_in("snapshots");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(taken.size(), 1u);
  // Named and marked for the job.
  auto info = rig.op->get_snapshot_info(taken[0]);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "snap-" + base + "_" + info->snapshot_time);
  EXPECT_EQ(info->snapshot_id.size(), 36u);
  EXPECT_EQ(info->status, "creating");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  rig.server.kill();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(rig.files_in("snapshots"), taken) << "still on the platform after the kill";
  rig.control("/config", "{\"creating_reads\": 2}");
  rig.start_server();
  const bool resumed = rig.pass(1, "resume", "resumed.jsonl");
  watcher.join();
  ASSERT_TRUE(resumed);
  auto [images, carried] = rig.replay(rig.dir / "replay.img");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(sha256(rig.dir / "replay.img"), s1);
  // The pass closes once its report is in: then nothing of it is left.
  for (int i = 0; i < 600 && !(rig.files_in("snapshots").empty() && rig.leftover_volumes().empty()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(rig.files_in("snapshots").empty()) << ::testing::PrintToString(rig.files_in("snapshots"));
  EXPECT_TRUE(rig.leftover_volumes().empty()) << ::testing::PrintToString(rig.leftover_volumes());
  EXPECT_EQ(rig.attached_disks(), 1);
  EXPECT_EQ(rig.server.stop(), 0);
}

// A cloud job's server killed (-9) at a random instant of its copy, and
// again at the close, once the platform has dropped the pass's snapshot but
// before the status file says so; started again each time, the pass ends:
// the copy goes on from what was saved and replays exact, the platform holds
// no snapshot or volume of the job, and its log shows each deleted once
// (the repeated close finds the snapshot gone).
TEST(snapshot_process, a_cloud_job_killed_in_its_copy_and_at_its_close_ends_the_pass_and_deletes_each_snapshot_once) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  snapshot_rig rig;
  disk_layout layout;
  const fs::path disk = make_disk(rig.dir.path(), layout);
  rig.slow_intake(copy_batch_delay_ms);
  rig.start(false, quill::job_type::cloud_reading_job);
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  rig.start_platform();
  rig.seed(disk);
  const std::string s1 = sha256(rig.volume_file("vol-src"));
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::cout << "seed " << seed << std::endl;
  rig.watch("create", "first.jsonl");
  const auto killed = rig.kill_during_copy(0, 4000, random);
  // The platform answers the close's snapshot deletion late, and makes it
  // meanwhile: the server dies with the snapshot gone and unsaved.
  rig.peer->fault(R"([{"method": "DELETE", "path": "/snapshots/", "delay_ms": 2000, "times": 1}])");
  rig.watch("resume", "second.jsonl");
  for (int i = 0; i < 3000 && rig.peer->count("DELETE", "/snapshots/") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(rig.peer->count("DELETE", "/snapshots/"), 1) << velmor_test::tail(rig.server.what_happened(), 6000);
  rig.server.kill();
  for (int i = 0; i < 100 && !rig.files_in("snapshots").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(rig.files_in("snapshots").empty()) << "the platform did not make the deletion";
  EXPECT_NE(rig.saved(".snapshots | length"), "0") << "the close was saved before the kill";
  rig.start_server();
  const bool ended = rig.pass(1, "resume", "ended.jsonl");
  rig.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(rig.saved(".snapshots | length"), "0");
  std::vector<snapshot_rig::carried_area> areas;
  auto [images, carried] = rig.replay(rig.dir / "replay.img", base, &areas);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(sha256(rig.dir / "replay.img"), s1);
  snapshot_rig::expect_resumed_from(killed, areas);
  EXPECT_TRUE(rig.files_in("snapshots").empty()) << ::testing::PrintToString(rig.files_in("snapshots"));
  EXPECT_TRUE(rig.leftover_volumes().empty()) << ::testing::PrintToString(rig.leftover_volumes());
  EXPECT_EQ(rig.attached_disks(), 1);
  // One snapshot and one volume were made for the pass (none again after
  // a kill), and each went once.
  int taken = 0, made = 0;
  std::map<std::string, int> volumes_deleted;
  for (const auto& r : rig.peer->requests()) {
    taken += r.method == "POST" && r.path.size() >= 10 && r.path.substr(r.path.size() - 10) == "/snapshots";
    made += r.method == "POST" && r.path.size() >= 8 && r.path.substr(r.path.size() - 8) == "/volumes";
    if (r.method == "POST" && r.path.find("/action") != std::string::npos && r.status == 202)
      ++volumes_deleted[r.path];
  }
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(made, 1);
  const auto deleted = rig.deleted_snapshots();
  EXPECT_EQ(deleted.size(), 1u) << ::testing::PrintToString(deleted);
  for (const auto& [id, times] : deleted) EXPECT_EQ(times, 1) << id;
  EXPECT_EQ(volumes_deleted.size(), 1u) << ::testing::PrintToString(volumes_deleted);
  for (const auto& [volume, times] : volumes_deleted) EXPECT_EQ(times, 1) << volume;
  EXPECT_EQ(rig.server.stop(), 0);
}

// A cloud job over a machine of two volumes (GPT disks with ext4 and NTFS,
// different data): one snapshot per disk, named and marked for the job, one
// set (the same SnapshotId), waited for through "creating"; each disk's
// chain replays equal to its volume. The server is killed (-9) just after
// the close is saved (while it reports it): the file holds no snapshot or
// volume, the platform nothing of the job, and the next pass, once started
// again, closes nothing twice and takes a new set.
TEST(snapshot_process, a_cloud_job_of_two_volumes_takes_one_set_and_a_kill_after_the_saved_close_repeats_nothing) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  snapshot_rig rig;
  disk_layout layout;
  const std::string second = "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}";
  const fs::path disk = make_disk(rig.dir.path(), layout);
  fs::create_directories(rig.dir / "second");
  const fs::path disk2 = make_disk(rig.dir / "second", layout, 11);
  rig.disks[second] = "vol-two";
  rig.start(false, quill::job_type::cloud_reading_job);
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  rig.start_platform();
  rig.seed(disk);
  rig.control("/seed", "{\"id\": \"vol-two\", \"source\": \"" + disk2.string() + "\", \"size_gib\": 1}");
  // A new snapshot reads "creating" for 3 looks.
  rig.control("/config", "{\"creating_reads\": 3}");
  const std::string h1 = sha256(rig.volume_file("vol-src")), h2 = sha256(rig.volume_file("vol-two"));
  ASSERT_NE(h1, h2);
  rig.handler->hold_closed_report();
  rig.watch("create", "first.jsonl");
  for (int i = 0; i < 8000 && !rig.handler->held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(rig.handler->held()) << velmor_test::tail(rig.server.what_happened(), 6000);
  rig.server.kill();
  rig.handler->release();
  // Read back from the file the killed server left: the close is in it.
  EXPECT_EQ(rig.saved(".snapshots | length"), "0");
  EXPECT_EQ(rig.saved(".snapshot_disks | length"), "0");
  EXPECT_EQ(std::stoi("0" + rig.saved(".state | tonumber")) & quill::job_state::job_state_sche_completed,
            quill::job_state::job_state_sche_completed);
  EXPECT_TRUE(rig.files_in("snapshots").empty()) << ::testing::PrintToString(rig.files_in("snapshots"));
  EXPECT_TRUE(rig.leftover_volumes().empty()) << ::testing::PrintToString(rig.leftover_volumes());
  EXPECT_EQ(rig.attached_disks(), 1);
  for (const auto& [key, hash] : {std::pair{base, h1}, std::pair{second, h2}}) {
    auto [images, carried] = rig.replay(rig.dir / "replay.img", key);
    EXPECT_EQ(images.size(), 1u) << key;
    EXPECT_EQ(sha256(rig.dir / "replay.img"), hash) << key;
  }
  // The set as the platform was asked for it.
  std::string set_id;
  std::vector<std::string> ids;
  for (const auto& r : rig.peer->requests()) {
    if (r.method != "POST" || r.path.size() < 10 || r.path.substr(r.path.size() - 10) != "/snapshots") continue;
    pt::ptree t;
    std::istringstream in(r.body);
    pt::read_json(in, t);
    const auto& snap = t.get_child("snapshot");
    const std::string time = snap.get<std::string>("metadata.SnapshotTime");
    const std::string volume = snap.get<std::string>("volume_id");
    const std::string key = volume == "vol-src" ? base : second;
    EXPECT_EQ(snap.get<std::string>("name"), "snap-" + key + "_" + time);
    EXPECT_EQ(snap.get<std::string>("description"), "Snapshot Created By Orvane Service @ " + time + " UTC");
    EXPECT_EQ(snap.get<std::string>("metadata.JobUUID"), job_id);
    EXPECT_EQ(snap.get<std::string>("metadata.SnapshotId").size(), 36u);
    EXPECT_TRUE(snap.get_child_optional("metadata.Mgmt")) << r.body;
    EXPECT_EQ(time.size() >= 15 ? time.substr(8, 1) : "", "T") << time;
    if (set_id.empty()) set_id = snap.get<std::string>("metadata.SnapshotId");
    EXPECT_EQ(snap.get<std::string>("metadata.SnapshotId"), set_id);
    ids.push_back(volume);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"vol-src", "vol-two"}));
  const auto deleted = rig.deleted_snapshots();
  EXPECT_EQ(deleted.size(), 2u) << ::testing::PrintToString(deleted);
  for (const auto& [id, times] : deleted) {
    EXPECT_EQ(times, 1) << id;
    // Asked while "creating", then "available".
    EXPECT_GE(rig.peer->count("GET", "/snapshots/" + id), 4) << id;
  }
  // Without changed blocks no base is kept: the console was told none.
  {
    std::ifstream in(rig.dir / "first.jsonl");
    for (std::string line; std::getline(in, line);)
      EXPECT_EQ(line.find("\"journal\": \"{"), std::string::npos) << line;
  }
  // Started again after the saved close: the watcher sees the pass closed;
  // the next pass deletes nothing and takes a new set.
  rig.peer->control("/forget", "{}");
  rig.start_server();
  rig.join();
  // The new set stays "creating" until the server is stopped.
  rig.control("/config", "{\"creating_reads\": 1000}");
  rig.resume_only();
  std::vector<cloud_test::stand_in::request> next;
  for (int i = 0; i < 600; ++i) {
    next.clear();
    for (const auto& r : rig.peer->requests())
      if (r.method == "POST" && r.path.size() >= 10 && r.path.substr(r.path.size() - 10) == "/snapshots")
        next.push_back(r);
    if (next.size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(next.size(), 2u);
  for (const auto& r : next) EXPECT_EQ(r.body.find(set_id), std::string::npos) << "the closed set again";
  for (const auto& r : rig.peer->requests()) {
    EXPECT_NE(r.method, "DELETE") << r.path;
    EXPECT_EQ(r.path.find("/action"), std::string::npos) << r.path;
  }
  EXPECT_EQ(rig.server.stop(), 0);
}

}  // namespace
