// A shared-folder job from end to end through the built server: the server
// runs as a real process from a copy in its own program folder, with an NFS
// export of its machine table mapped to a local folder of the test. A Python
// console creates the job (type 7) over TLS and watches it; the server reads
// the job's details from the test console over HTTPS. A Python target
// answers the job's checksum requests from the images already stored, and
// after each pass a Python rebuild reads the repository folder itself,
// replays the chain of file-mode images and must give the share back:
// folders, every file's bytes, size and write time.
#include <gtest/gtest.h>

#include "tessel/common/json_parser.hpp"
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "checksum_requests.hpp"
#include "peers/smbd_server.hpp"
#include "peers/test_certificates.hpp"
#include "peers/test_console.hpp"
#include "platform/net/wnet.hpp"
#include "platform/process_env.hpp"
#include "program_run.hpp"
#include "python_peer.hpp"
#include "tessel/windows/registry.hpp"
#include "test_support.hpp"
#include "tls_keys.hpp"

namespace {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
namespace pt = boost::property_tree;
using velmor_test::program_run;

constexpr std::uint64_t MiB = 1 << 20;
const char* const job_id = "8e3b7a10-2c4d-4f6e-9a1b-3c5d7e9f1a2b";
// Image names begin with a braced GUID.
const std::string base = "{4d3c2b1a-0f9e-4d8c-8b7a-6f5e4d3c2b1a}";
const int fixed_ports[] = {20000, 20001, 20002};

// The console between passes: every snapshot is ready, a discard is taken.
class share_console : public velmor_test::peers::console_handler {
 public:
  bool check_snapshots(const std::string&, const std::string&) override { return true; }
  bool discard_snapshots(const std::string&, const std::string&) override { return true; }
};

// Bytes of noise, different for each seed.
std::string noise(std::uint64_t size, std::uint32_t seed) {
  std::string s(size, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint64_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&s[i], &x, 8);
  }
  return s;
}

// The data size of the last "read completed" message the console saw.
std::uint64_t reported_data_size(const std::string& seen) {
  const std::string mark = "read completed, data size is ";
  const auto at = seen.rfind(mark);
  if (at == std::string::npos) return 0;
  return std::strtoull(seen.c_str() + at + mark.size(), nullptr, 10);
}

bool fixed_ports_free() {
  for (int p : fixed_ports)
    if (!velmor_test::port_free(p)) return false;
  return true;
}

// What the rebuild of the repository gave: the chain of images, the file
// bytes each carried (in all and by file), and the differences from the
// share.
struct rebuilt {
  int exit_code = -1;
  std::string output;
  std::vector<std::string> images;
  std::map<std::string, std::uint64_t> carried;
  std::map<std::string, std::map<std::string, std::uint64_t>> by_file;
};

// The job reads the share "share1" of the Samba server with the account
// it serves, verifying no checksums.
void over_smb(quill::reading_job_create_detail& k, const velmor_test::peers::smbd_server& smbd) {
  k.data_source.type = quill::folder_type::SMB;
  k.data_source.detail.remote.path = "\\\\127.0.0.1";
  k.data_source.detail.remote.username = smbd.user();
  k.data_source.detail.remote.password = smbd.password();
  k.data_source.detail.remote.__set_paths({"share1"});
  k.checksum_verify = false;
}

class share_rig {
 public:
  share_rig() {
    fs::create_directories(repo);
    fs::create_directories(share);
    velmor_test::key_pair_options o;
    o.common_name = "localhost";
    o.alt_names = {"DNS:localhost", "IP:127.0.0.1"};
    keys = std::make_unique<velmor_test::tls_key_pair>(o);
    keys->write(dir / "server");
    platform::set_machine_root(server.machine_root());
    {
      tessel::windows::registry key(tessel::windows::registry::create);
      EXPECT_TRUE(key.open(L"Software\\Orvane"));
      // The server's clock stays as it is; checksum files travel as plain
      // Thrift JSON, which the Python target reads.
      key[L"DisableTimerSync"] = platform::DWORD{1};
      key[L"CompressChecksum"] = platform::DWORD{0};
    }
    platform::wnet_add_server(L"\\\\nas01", L"NFS Network", L"", L"");
    platform::wnet_add_nfs_export(L"nas01:/export", share);
    platform::set_machine_root({});
  }
  ~share_rig() { stop_target(); }

  void put(const std::string& name, const std::string& bytes) {
    fs::create_directories((share / name).parent_path());
    std::ofstream(share / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Rewrites bytes in place and moves the write time on, as an editor would.
  void rewrite(const std::string& name, std::uint64_t at, const std::string& bytes) {
    {
      std::fstream f(share / name, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(at));
      f << bytes;
    }
    fs::last_write_time(share / name, fs::last_write_time(share / name) + std::chrono::seconds(5));
  }

  // The server's machine table gets the Samba server as \\127.0.0.1.
  void serve_over_smb(const velmor_test::peers::smbd_server& smbd) {
    platform::set_machine_root(server.machine_root());
    platform::wnet_add_smb_server(L"\\\\127.0.0.1", "127.0.0.1", smbd.port());
    platform::set_machine_root({});
  }

  using detail_change = std::function<void(quill::reading_job_create_detail&)>;
  void start(std::int32_t workers = 3, const detail_change& change = {}) {
    console = std::make_unique<velmor_test::peers::test_console>(certs, std::make_shared<share_console>());
    if (pulling) {
      // A registration's settings, the console's address its own: the
      // server serves in pulling mode and reaches the console there.
      platform::set_machine_root(server.machine_root());
      {
        tessel::windows::registry key(tessel::windows::registry::create);
        EXPECT_TRUE(key.open(L"Software\\Orvane"));
        key[L"SessionId"] = std::wstring(L"session-1");
        key[L"MgmtAddr"] = std::wstring(L"127.0.0.1:") + std::to_wstring(console->port());
        key[L"Mode"] = platform::DWORD{2};
      }
      platform::set_machine_root({});
    }
    console->handler()->with_state([&](auto& s) {
      quill::reading_job_create_detail k;
      quill::connection source;
      source.detail.remote.path = "nas01:/export";
      k.__set_data_source(source);
      k.disks[base] = "";
      k.connections.conn.type = quill::folder_type::LOCAL_FOLDER;
      k.checksum_verify = true;
      k.__set_checksum_block_size(16);
      k.worker_thread_number = workers;
      if (change) change(k);
      s.reading_details[job_id] = k;
    });
    start_server();
    start_target();
  }
  void start_server() {
    server.start({{"DAVROOT", repo.string()}, {"VELMOR_CURL_CA_FILE", certs.ca.string()}});
    ASSERT_TRUE(velmor_test::wait_listening({20000, 20001, 20002})) << server.what_happened();
  }
  void start_target() {
    target = velmor_test::spawn({IDL_PEER_PYTHON, std::string(IDL_PEER_SCRIPTS) + "/share_target.py", "--gen",
                                 IDL_PEER_PY, "target", repo.string(), base},
                                dir / "target.txt", dir / "target-root");
  }
  void stop_target() {
    if (target > 0) velmor_test::terminate(target);
    target = -1;
  }
  bool ports_taken() {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return velmor_test::read_file(server.output()).find("Could not bind") != std::string::npos;
  }

  // Runs the console until the pass that leaves `images` closed images in
  // the chain has been committed; true when it was.
  // The pass's bound is the console's longest wait, in seconds.
  bool pass(int images, const std::string& mode, const std::string& report_name, int seconds = 120) {
    const fs::path report = dir / report_name;
    const fs::path key = dir / "server";
    std::vector<std::string> args{"--type",
                                  "7",
                                  "--images",
                                  repo.string(),
                                  base,
                                  std::to_string(images),
                                  "20001",
                                  (key / "server.crt").string(),
                                  (key / "server.key").string(),
                                  job_id,
                                  std::to_string(console->port()),
                                  std::to_string(seconds),
                                  report.string(),
                                  mode,
                                  "-"};
    auto watched = idl_test::run_python_peer("protection_console.py", args);
    EXPECT_EQ(watched.exit_code, 0) << watched.output << velmor_test::tail(velmor_test::read_file(report), 4000)
                                    << velmor_test::tail(server.what_happened(), 8000);
    return watched.exit_code == 0;
  }

  // The independent rebuild of the share from the repository; paths in
  // skip are not compared.
  rebuilt rebuild(const std::string& skip = "") {
    rebuilt r;
    auto run = idl_test::run_python_peer("share_target.py", {"rebuild", repo.string(), base, share.string(), skip});
    r.exit_code = run.exit_code;
    r.output = run.output;
    try {
      pt::ptree t;
      std::istringstream in(run.output.substr(0, run.output.find('\n')));
      pt::read_json(in, t);
      for (const auto& i : t.get_child("images")) r.images.push_back(i.second.data());
      for (const auto& [image, bytes] : t.get_child("carried")) r.carried[image] = bytes.get_value<std::uint64_t>();
      for (const auto& [image, files] : t.get_child("by_file"))
        for (const auto& [file, bytes] : files)
          r.by_file[image][file] = bytes.get_value<std::uint64_t>();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "rebuild output: " << run.output << " (" << e.what() << ")";
    }
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r;
  }
  // How often the server's log says a wave of workers began.
  int reads() {
    const std::string log = velmor_test::read_file(server.log());
    int n = 0;
    for (auto at = log.find(" - Threads : "); at != std::string::npos; at = log.find(" - Threads : ", at + 1))
      ++n;
    return n;
  }
  // Image headers of the base in the repository (closed or not).
  int image_headers() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(repo)) {
      auto name = e.path().filename().string();
      if (name.rfind(base + "_", 0) == 0 && name.size() == base.size() + 37) ++n;
    }
    return n;
  }

  velmor_test::temp_dir dir{"share-process"};
  const fs::path repo = dir / "repo";
  const fs::path share = dir / "share";
  std::unique_ptr<velmor_test::tls_key_pair> keys;
  program_run server{dir / "server", SERVER_BINARY, "server"};
  velmor_test::peers::certificate_files certs = velmor_test::peers::make_test_certificates(dir / "pki");
  std::unique_ptr<velmor_test::peers::test_console> console;
  pid_t target = -1;
  // Whether the server is started in pulling mode.
  bool pulling = false;
};

TEST(share_process, each_pass_of_a_share_rebuilds_from_its_images_and_only_changed_pieces_travel) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  share_rig rig;
  rig.put("big.bin", noise(100 * MiB, 1));
  rig.put("shrinks.bin", noise(40 * MiB, 2));
  rig.put("gone.txt", "to be deleted");
  rig.put("docs/a.txt", "alpha");
  rig.put("docs/deeper/b.txt", noise(5000, 3));
  rig.put("empty.txt", "");
  fs::create_directories(rig.share / "empty folder");
  rig.start();
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";

  ASSERT_TRUE(rig.pass(1, "create", "first.jsonl"));
  auto first = rig.rebuild();
  ASSERT_EQ(first.images.size(), 1u);
  EXPECT_EQ(first.carried[first.images[0]], 140 * MiB + 5 + 5000 + 13);
  // CompressChecksum 0: the request reached the target as plain Thrift JSON.
  EXPECT_EQ(velmor_test::answered_request_forms(rig.dir / "target.txt"), std::vector<std::string>{"plain"});

  // A change in the middle of the big file, a deletion, a new folder, a
  // file cut short.
  rig.rewrite("big.bin", 50 * MiB, std::string(4096, 'x'));
  fs::remove(rig.share / "gone.txt");
  rig.put("new folder/c.txt", "a new file");
  fs::resize_file(rig.share / "shrinks.bin", 10 * MiB + 7);
  ASSERT_TRUE(rig.pass(2, "resume", "second.jsonl"));
  auto second = rig.rebuild();
  ASSERT_EQ(second.images.size(), 2u);
  const auto& sent = second.by_file[second.images[1]];
  // The target held every 16 MiB piece but the changed one: only that one
  // travelled; the shrunk file's remaining bytes were all held already.
  EXPECT_EQ(sent.count("big.bin") ? sent.at("big.bin") : 0, 16 * MiB);
  EXPECT_EQ(sent.count("shrinks.bin") ? sent.at("shrinks.bin") : 0, 0u);
  EXPECT_EQ(sent.count("new folder\\c.txt") ? sent.at("new folder\\c.txt") : 0, 10u);
  EXPECT_EQ(second.carried[second.images[1]], 16 * MiB + 10);
  const std::string seen = velmor_test::read_file(rig.dir / "second.jsonl");
  EXPECT_NE(seen.find("Deduped size"), std::string::npos) << velmor_test::tail(seen, 3000);
  rig.stop_target();
  EXPECT_EQ(rig.server.stop(), 0);
}

// The server killed (-9) at a random instant of each of two passes and
// started again: each pass resumes into its own image (no other is made),
// and each rebuild is exact.
TEST(share_process, a_server_killed_during_each_pass_resumes_into_the_same_image) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  share_rig rig;
  for (int i = 0; i < 8; ++i) rig.put("data/f" + std::to_string(i) + ".bin", noise(40 * MiB + i, 10 + i));
  rig.put("small.txt", "small");
  rig.start(2);
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::cout << "seed " << seed << "\n";

  // Kills the server at a random instant after the pass's workers began,
  // starts it again and asks for the pass at once; both watches end.
  auto pass_with_a_kill = [&](int images, const std::string& mode, const std::string& report, int reads_before) {
    bool watched = false;
    std::thread watcher([&] { watched = rig.pass(images, mode, report); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rig.reads() <= reads_before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int delay = std::uniform_int_distribution<int>(0, 1500)(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::cout << "killed the server " << delay << " ms into the pass\n";
    rig.server.kill();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rig.start_server();
    bool resumed = rig.pass(images, "resume", report + ".resumed");
    watcher.join();
    return watched && resumed;
  };

  ASSERT_TRUE(pass_with_a_kill(1, "create", "first.jsonl", 0));
  auto first = rig.rebuild();
  EXPECT_EQ(first.images.size(), 1u);
  EXPECT_EQ(rig.image_headers(), 1) << "the resumed pass made another image";

  rig.rewrite("data/f3.bin", 20 * MiB, std::string(1000, 'y'));
  fs::remove(rig.share / "data/f5.bin");
  rig.put("later.txt", "later");
  const int reads = rig.reads();
  ASSERT_TRUE(pass_with_a_kill(2, "resume", "second.jsonl", reads));
  auto second = rig.rebuild();
  EXPECT_EQ(second.images.size(), 2u);
  EXPECT_EQ(rig.image_headers(), 2) << "the resumed pass made another image";
  rig.stop_target();
  EXPECT_EQ(rig.server.stop(), 0);
}

// The share served by a real Samba server, reached with the account the
// console gives: a file the served account may not read stays unreadable
// through every wave. The pass still completes, says the file is in use,
// carries none of its bytes, and the next pass, once the file is readable,
// copies it, while a folder closed meanwhile keeps its files: each rebuild
// equals the share.
TEST(share_process, a_file_denied_through_every_wave_over_smb_is_reported_in_use_and_copied_later) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  if (!velmor_test::peers::smbd_server::available()) GTEST_SKIP() << "smbd is not installed";
  share_rig rig;
  const fs::path served = rig.share / "share1";
  rig.put("share1/a.txt", "alpha");
  rig.put("share1/sub/b.bin", noise(3 * MiB + 5, 4));
  rig.put("share1/denied.bin", noise(2 * MiB, 5));
  rig.put("share1/closed/kept.txt", "kept while its folder is closed");
  for (const auto& folder : {rig.dir.path(), rig.share, served, served / "sub", served / "closed"})
    fs::permissions(folder, fs::perms(0755));
  for (const char* file : {"a.txt", "sub/b.bin", "closed/kept.txt"}) fs::permissions(served / file, fs::perms(0644));
  // Neither the current user nor, when the tests run as root, "nobody"
  // opens it.
  fs::permissions(served / "denied.bin", fs::perms::none);
  velmor_test::peers::smbd_server smbd({{{"share1", served}}});
  rig.serve_over_smb(smbd);
  rig.start(2, [&](quill::reading_job_create_detail& k) { over_smb(k, smbd); });
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";

  // Each wave tries the denied file over SMB again and the waves pause
  // between them: on a loaded machine such a pass takes minutes.
  const int pass_seconds = 300;
  ASSERT_TRUE(rig.pass(1, "create", "first.jsonl", pass_seconds));
  const std::string seen = velmor_test::read_file(rig.dir / "first.jsonl");
  EXPECT_NE(seen.find("File share1\\\\denied.bin is in use, protection skipped."), std::string::npos)
      << velmor_test::tail(seen, 3000);
  auto first = rig.rebuild("share1\\denied.bin");
  ASSERT_EQ(first.images.size(), 1u);
  EXPECT_EQ(first.carried[first.images[0]], 3 * MiB + 5 + 5 + 31);
  EXPECT_EQ(first.by_file[first.images[0]].count("share1\\denied.bin"), 0u);
  // The skipped file was neither sent nor found held by a checksum (the job
  // verifies none): the data size is what the image carried (with its
  // lists of names), and nothing is deduplicated.
  EXPECT_EQ(seen.find("Deduped size"), std::string::npos) << velmor_test::tail(seen, 3000);
  const std::uint64_t reported = reported_data_size(seen);
  EXPECT_GE(reported, first.carried[first.images[0]]) << velmor_test::tail(seen, 3000);
  EXPECT_LT(reported, first.carried[first.images[0]] + 64 * 1024) << velmor_test::tail(seen, 3000);

  // Readable now, and otherwise unchanged: the next pass copies it. A
  // folder closed to the served account meanwhile is not taken for
  // deleted: its files keep their records, and the job says so.
  fs::permissions(served / "denied.bin", fs::perms(0644));
  fs::permissions(served / "closed", fs::perms::owner_all);
  ASSERT_TRUE(rig.pass(2, "resume", "second.jsonl", pass_seconds));
  const std::string second_seen = velmor_test::read_file(rig.dir / "second.jsonl");
  if (smbd.user() != "root") {
    EXPECT_NE(second_seen.find("The folder share1\\\\closed could not be read"), std::string::npos)
        << velmor_test::tail(second_seen, 3000);
  }
  auto second = rig.rebuild();
  ASSERT_EQ(second.images.size(), 2u);
  EXPECT_EQ(second.carried[second.images[1]], 2 * MiB);
  rig.stop_target();
  EXPECT_EQ(rig.server.stop(), 0);
}

// A server in pulling mode, the job's transmit type HTTPS: the pass's
// image is created for the port of the console's address, the files come
// over a real Samba server, and the rebuild equals the share.
TEST(share_process, over_https_in_pulling_mode_the_image_is_made_for_the_consoles_port) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  if (!velmor_test::peers::smbd_server::available()) GTEST_SKIP() << "smbd is not installed";
  share_rig rig;
  const fs::path served = rig.share / "share1";
  rig.put("share1/a.txt", "alpha");
  rig.put("share1/sub/b.bin", noise(MiB + 3, 6));
  for (const auto& folder : {rig.dir.path(), rig.share, served, served / "sub"}) fs::permissions(folder, fs::perms(0755));
  for (const char* file : {"a.txt", "sub/b.bin"}) fs::permissions(served / file, fs::perms(0644));
  velmor_test::peers::smbd_server smbd({{{"share1", served}}});
  rig.serve_over_smb(smbd);
  rig.pulling = true;
  rig.start(2, [&](quill::reading_job_create_detail& k) {
    over_smb(k, smbd);
    k.transmit_type = quill::transport_type::HTTPS;
  });
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";

  ASSERT_TRUE(rig.pass(1, "create", "first.jsonl"));
  auto first = rig.rebuild();
  ASSERT_EQ(first.images.size(), 1u);
  EXPECT_EQ(first.carried[first.images[0]], MiB + 3 + 5);
  rig.stop_target();
  EXPECT_EQ(rig.server.stop(), 0);
  const std::string log = velmor_test::read_file(rig.server.log());
  EXPECT_NE(log.find("Running in pulling mode."), std::string::npos) << velmor_test::tail(log, 4000);
  const std::string made = "(transmit type 2, port " + std::to_string(rig.console->port()) + ").";
  EXPECT_NE(log.find(made), std::string::npos) << velmor_test::tail(log, 8000);
}

}  // namespace
