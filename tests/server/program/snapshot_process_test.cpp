// A snapshot protection job from end to end through the built server: the
// OpenStack stand-in serves over TLS with the test's certificates, the
// server's machine is its appliance (attached volumes enter the server's
// disk table), a test console over HTTPS gives the job's detail and the
// cloud's settings, and a Python console creates the job over TLS and
// watches it. The protected volume is a sparse 1 GiB GPT disk with an ext4
// and an NTFS volume; the test takes the snapshots. Each pass's chain,
// replayed by an independent Python reader, equals the snapshot it copied;
// afterwards the platform holds only the volume and its snapshots. The
// platform's waits are real (a minute before each volume is made), so a
// pass takes about two minutes.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "../../disk_images.hpp"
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

 private:
  std::string settings_;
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
    peer = std::make_unique<velmor_test::port_peer>(std::vector<std::string>{
        std::string(CLOUD_PEERS) + "/openstack_peer.py", (dir / "platform").string(),
        server.machine_root().string(), appliance, certs.cert.string(), certs.key.string()});
    control_port = std::stoi("0" + velmor_test::read_file(dir / "platform" / "control_port"));
    ASSERT_TRUE(peer->port != 0 && control_port != 0);
    apache::thrift::transport::TCurlClient::set_ca_file(certs.ca.string());
    op = std::make_unique<server::clouds::openstack_cloud_op>(settings());
    ASSERT_TRUE(op->authenticate());
    std::ostringstream s;
    pt::write_json(s, settings(), false);
    handler->set_settings(s.str());
  }
  ~snapshot_rig() { apache::thrift::transport::TCurlClient::set_ca_file(""); }

  pt::ptree settings() const {
    pt::ptree s;
    const std::string b = "https://127.0.0.1:" + std::to_string(peer->port);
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
  std::string control(const std::string& path, const std::string& body) {
    common::http_client http(false);
    long status = 0;
    std::string answer, headers;
    http.post("http://127.0.0.1:" + std::to_string(control_port) + path, {}, body, status, answer, headers, 0);
    return answer;
  }
  fs::path volume_file(const std::string& id) const { return dir / "platform" / "volumes" / id; }
  std::vector<std::string> files_in(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir / "platform" / kind)) out.push_back(e.path().filename().string());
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
      k.disks[base] = "vol-src";
      k.connections.conn.type = quill::folder_type::LOCAL_FOLDER;
      k.worker_thread_number = 4;
      k.is_compressed_by_packer = true;
      k.file_system_filter_enable = filter;
      k.__set_cloud_uuid("os-1");
      k.__set_enable_non_cache_mode(false);
      st.reading_details[job_id] = k;
    });
    start_server();
  }
  void start_server() {
    server.start({{"DAVROOT", repo.string()}, {"VELMOR_CURL_CA_FILE", certs.ca.string()}});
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
                                  std::to_string(console->port()), "240", (dir / report_name).string(), mode, "-"};
    auto watched = idl_test::run_python_peer("protection_console.py", args);
    EXPECT_EQ(watched.exit_code, 0) << watched.output
                                    << velmor_test::tail(velmor_test::read_file(dir / report_name), 4000)
                                    << velmor_test::tail(server.what_happened(), 8000);
    return watched.exit_code == 0;
  }
  // The chain replayed into a file; the images and the bytes each carried.
  std::pair<std::vector<std::string>, std::map<std::string, std::uint64_t>> replay(const fs::path& out) {
    auto run = idl_test::run_python_peer("snapshot_replay.py", {repo.string(), base, out.string()});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    std::vector<std::string> images;
    std::map<std::string, std::uint64_t> carried;
    try {
      pt::ptree t;
      std::istringstream in(run.output.substr(0, run.output.find('\n')));
      pt::read_json(in, t);
      for (const auto& i : t.get_child("images")) images.push_back(i.second.data());
      for (const auto& [image, bytes] : t.get_child("carried")) carried[image] = bytes.get_value<std::uint64_t>();
    } catch (const std::exception& e) {
      ADD_FAILURE() << run.output << " (" << e.what() << ")";
    }
    return {images, carried};
  }
  // The volumes the platform holds apart from the appliance's boot volume,
  // and the server's disks beyond it.
  std::vector<std::string> leftover_volumes() {
    std::vector<std::string> out;
    for (const auto& v : files_in("volumes"))
      if (v != "vol-src" && v != "vol-boot") out.push_back(v);
    return out;
  }
  int attached_disks() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(server.machine_root() / "disks"))
      n += e.path().extension() == ".disk";
    return n;
  }
  int reads() {
    const std::string log = velmor_test::read_file(server.log());
    int n = 0;
    for (auto at = log.find(" - Threads : "); at != std::string::npos; at = log.find(" - Threads : ", at + 1)) ++n;
    return n;
  }

  int type = quill::job_type::snapshot_reading_job;
  velmor_test::temp_dir dir{"snapshot-process"};
  const fs::path repo = dir / "repo";
  std::unique_ptr<velmor_test::tls_key_pair> keys;
  program_run server{dir / "server", SERVER_BINARY, "server"};
  velmor_test::peers::certificate_files certs = velmor_test::peers::make_test_certificates(dir / "pki");
  std::string appliance;
  std::unique_ptr<velmor_test::port_peer> peer;
  int control_port = 0;
  std::unique_ptr<server::clouds::openstack_cloud_op> op;
  std::shared_ptr<snapshot_console> handler;
  std::unique_ptr<velmor_test::peers::test_console> console;
};

// Partition 1 (ext4) and 2 (NTFS) of a sparse 1 GiB GPT disk, with files.
struct disk_layout {
  std::uint64_t ext_at = 1 * MiB, ext_size = 300 * MiB, ntfs_at = 301 * MiB, ntfs_size = 300 * MiB;
};

fs::path make_disk(const fs::path& folder, const disk_layout& l) {
  const fs::path disk = folder / "source.img", content = folder / "content";
  fs::create_directories(content / "docs");
  std::ofstream(content / "docs" / "a.txt") << "alpha";
  {
    std::ofstream big(content / "big.bin", std::ios::binary);
    std::mt19937_64 gen(7);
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
  rig.start(false);
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  rig.start_platform();
  rig.seed(disk);
  rig.take("set-1", "20240410T090000");
  const std::string s1 = sha256(rig.volume_file("vol-src"));

  ASSERT_TRUE(rig.pass(1, "create", "first.jsonl"));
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

// The server killed (-9) at random instants of the copy and started again;
// the console's resume goes on from the saved offset and completed blocks:
// the replay is exact, the progress the console sees never moves back, and
// no volume or attachment of the pass is left once it closes.
TEST(snapshot_process, a_server_killed_during_the_copy_resumes_the_pass_and_the_replay_is_exact) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  snapshot_rig rig;
  disk_layout layout;
  const fs::path disk = make_disk(rig.dir.path(), layout);
  // A third partition of noise (no file system: all of it is copied) makes
  // the copy long enough to be hit.
  ASSERT_EQ(velmor_test::sh("sgdisk -n 3:1232896:+400M -t 3:8300 " + velmor_test::quoted(disk) + " >/dev/null"), 0);
  velmor_test::sh("head -c " + std::to_string(400 * MiB) + " /dev/urandom | dd of=" + velmor_test::quoted(disk) +
                  " bs=1M seek=602 conv=notrunc status=none");
  rig.start(false);
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  rig.start_platform();
  rig.seed(disk);
  rig.take("set-1", "20240410T090000");
  const std::string s1 = sha256(rig.volume_file("vol-src"));
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::cout << "seed " << seed << "\n";
  // Kills the server at a random instant after the copy's workers began
  // (while the console watches with `mode`), starts it again.
  std::vector<std::thread> watchers;
  std::atomic<int> ended_well{0};
  auto kill_during = [&](const std::string& mode, const std::string& report) {
    const int before = rig.reads();
    watchers.emplace_back([&rig, &ended_well, mode, report] { ended_well += rig.pass(1, mode, report) ? 1 : 0; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (rig.reads() <= before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int delay = std::uniform_int_distribution<int>(0, 1500)(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::cout << "killed the server " << delay << " ms into the copy\n";
    rig.server.kill();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rig.start_server();
  };
  kill_during("create", "first.jsonl");
  kill_during("resume", "second.jsonl");
  const bool resumed = rig.pass(1, "resume", "resumed.jsonl");
  for (auto& w : watchers) w.join();
  ASSERT_TRUE(resumed);
  auto [images, carried] = rig.replay(rig.dir / "replay.img");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(sha256(rig.dir / "replay.img"), s1);
  if (sha256(rig.dir / "replay.img") != s1) {
    // Which 1 MiB pieces differ, for the record.
    std::string pieces;
    velmor_test::sh("/usr/bin/python3 -c \"import sys\na=open(sys.argv[1],'rb');b=open(sys.argv[2],'rb')\n"
                    "i=0\nwhile True:\n x=a.read(1<<20);y=b.read(1<<20)\n if not x and not y: break\n"
                    " if x!=y: print(i, end=' ')\n i+=1\n\" " +
                        velmor_test::quoted(rig.dir / "replay.img") + " " +
                        velmor_test::quoted(rig.volume_file("vol-src")),
                    &pieces);
    ADD_FAILURE() << "pieces (MiB) that differ: " << pieces << "\n"
                  << velmor_test::tail(velmor_test::read_file(rig.server.log()), 6000);
  }
  // Progress as the console saw it never moved back.
  for (const auto* name : {"first.jsonl", "second.jsonl", "resumed.jsonl"}) {
    std::ifstream in(rig.dir / name);
    std::uint64_t last = 0;
    for (std::string line; std::getline(in, line);) {
      pt::ptree t;
      std::istringstream s(line);
      try {
        pt::read_json(s, t);
      } catch (const std::exception&) {
        continue;
      }
      auto p = t.get_child_optional("progress." + base);
      if (!p) continue;
      auto offset = p->get<std::uint64_t>("offset", 0);
      if (offset == 0) continue;  // a report before the pass's numbers
      EXPECT_GE(offset, last) << name << ": " << line;
      last = offset;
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

}  // namespace
