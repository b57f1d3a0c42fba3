// A protection job from end to end between the built programs: the server
// and the client run as real processes on loopback, each from a copy in a
// program folder of its own with its own machine root; both hold the same
// key pair, so each trusts the other over TLS. The client's disk table holds
// a small sparse GPT disk with an NTFS volume filled by the NTFS tools. A
// Python console creates the physical protection job on the server over TLS
// and watches it; the server reads the job's details from the test console
// over HTTPS, drives the client on its TLS port, the client takes the
// snapshot and sends the disk into the server's image store. The stored
// image, replayed by the image reader, equals the disk at the snapshot. Then
// files change and the console asks for the next pass: its image over the
// first replica equals the changed disk. A writing job of the same id then
// replays each pass's image onto a blank disk of the server's table.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <random>
#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "../../client/program/journal_service.hpp"
#include "../../disk_images.hpp"
#include "common/disk/disk_uri.hpp"
#include "peers/test_certificates.hpp"
#include "peers/test_console.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/disks/partition_table.hpp"
#include "platform/journal_driver/journal_driver.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "program_process.hpp"
#include "python_peer.hpp"
#include "server/image_store/read_imagex.hpp"
#include "server/image_store/repository/local_connection_op.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/storage/storage.hpp"
#include "test_support.hpp"
#include "tls_keys.hpp"

namespace {

namespace fs = std::filesystem;
namespace quill = cloud::quill;

constexpr std::uint64_t MiB = 1 << 20;
const char* const job_id = "5d6f1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string disk_id = "{7c9e6679-7425-40de-944b-e07fc1f90ae7}";
const int fixed_ports[] = {20000, 20001, 20002, 20005};

// A built program run from a copy in its folder, with the key pair given,
// its own machine root and the environment given.
class program_run {
 public:
  program_run(const fs::path& folder, const char* binary, const std::string& name) : folder_(folder), name_(name) {
    fs::create_directories(folder);
    fs::copy_file(binary, folder / name);
  }
  ~program_run() { stop(); }
  fs::path machine_root() const { return folder_ / "machine"; }
  fs::path output() const { return folder_ / "output.txt"; }
  fs::path log() const { return folder_ / "logs" / (name_ + ".log"); }
  void start(std::vector<std::pair<std::string, std::string>> environment = {}) {
    pid_ = velmor_test::spawn({(folder_ / name_).string()}, output(), machine_root(), environment);
  }
  int stop() {
    if (pid_ <= 0) return -1;
    int rc = velmor_test::terminate(pid_);
    pid_ = -1;
    return rc;
  }
  // Kills the program (-9) and reaps it.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    velmor_test::wait_exit(pid_, std::chrono::seconds(30));
    pid_ = -1;
  }
  std::string what_happened() const {
    return "--- output\n" + velmor_test::read_file(output()) + "--- log\n" + velmor_test::read_file(log());
  }

 private:
  fs::path folder_;
  std::string name_;
  pid_t pid_ = -1;
};

std::string tail(const std::string& text, std::size_t n) { return text.size() > n ? text.substr(text.size() - n) : text; }

bool wait_listening(std::initializer_list<int> ports) {
  for (int i = 0; i < 400; ++i) {
    bool all = true;
    for (int p : ports) all = all && velmor_test::port_listening(p);
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The stored image replayed by the image reader over the base (zeros when
// empty); the ranges it
// held are added to `sent`. Empty when the image cannot be read or is not
// closed.
std::string replay(const fs::path& repo, const std::string& image, const std::string& base,
                   std::vector<std::pair<std::uint64_t, std::uint64_t>>& sent) {
  std::list<std::wstring> none;
  auto op = std::dynamic_pointer_cast<server::local_connection_op>(server::connection_op::get_local_op(repo.string()));
  server::read_imagex reader(op, image, nullptr, std::string("me"), none, none);
  auto journal = reader.get_journal_info();
  auto header = reader.get_image_info();
  if (!journal || !header || !header->closed) return {};
  std::string copy = base.empty() ? std::string(header->size, '\0') : base;
  if (copy.size() != header->size) return {};
  for (std::uint64_t n = 0; n < journal->block_count; ++n) {
    std::int32_t bytes = 0;
    auto block = reader.get_image_block(header->get_block_name(n), bytes);
    std::vector<std::shared_ptr<server::data_block>> blocks;
    if (!block || !server::read_imagex::get_data_blocks(*block, blocks)) return {};
    for (const auto& d : blocks) {
      copy.replace(d->offset, d->data.size(), d->data);
      sent.emplace_back(d->offset, d->data.size());
    }
  }
  return copy;
}

// The base of a stored image (the disk key its writing job uses); empty
// when the image cannot be read.
std::string image_base(const fs::path& repo, const std::string& image) {
  std::list<std::wstring> none;
  auto op = std::dynamic_pointer_cast<server::local_connection_op>(server::connection_op::get_local_op(repo.string()));
  server::read_imagex reader(op, image, nullptr, std::string("me"), none, none);
  auto header = reader.get_image_info();
  return header ? tessel::to_utf8(header->base) : std::string();
}

// The console as the protection job expects it between passes: the target
// snapshot of a finished pass is ready. The writing job's snapshots ("w"
// and a number) are ready once the job has taken them on its target.
class protecting_console : public velmor_test::peers::console_handler {
 public:
  bool check_snapshots(const std::string& session, const std::string& id) override {
    count("check_snapshots", session);
    std::lock_guard g(m_);
    return !is_writing_snapshot(id) || taken_.count(id) != 0;
  }
  bool take_snapshots(const std::string& session, const std::string& id) override {
    count("take_snapshots", session);
    std::lock_guard g(m_);
    taken_.insert(id);
    return true;
  }
  std::set<std::string> taken() {
    std::lock_guard g(m_);
    return taken_;
  }

 private:
  static bool is_writing_snapshot(const std::string& id) {
    return id.size() > 1 && id[0] == 'w' && id.find_first_not_of("0123456789", 1) == std::string::npos;
  }
  std::mutex m_;
  std::set<std::string> taken_;
};

std::string sha256_of(const fs::path& file) {
  std::string out;
  velmor_test::sh("sha256sum " + velmor_test::quoted(file) + " | cut -c1-64", &out);
  return out;
}

// A server and a client as real processes, a console, and the client's disk:
// a sparse GPT image with one NTFS volume at 1 MiB filled by the NTFS tools.
class protection_rig {
 public:
  // The volume holds notes.txt and a file of `data_bytes` of noise. An
  // ext4 partition of `ext4_bytes` follows it when that is not 0: the pass
  // leaves it out, and says so.
  protection_rig(std::uint64_t disk_bytes, std::uint64_t volume_bytes, std::uint64_t data_bytes,
                 std::uint64_t ext4_bytes = 0)
      : volume_bytes_(volume_bytes) {
    fs::create_directories(repo);
    fs::create_directories(files);
    velmor_test::key_pair_options o;
    o.common_name = "localhost";
    o.alt_names = {"DNS:localhost", "IP:127.0.0.1"};
    keys = std::make_unique<velmor_test::tls_key_pair>(o);
    keys->write(dir / "server");
    keys->write(dir / "client");
    velmor_test::write_file(files / "notes.txt", [] {
      std::string t;
      for (int i = 0; i < 5000; ++i) t += "note " + std::to_string(i) + " of the protected volume\n";
      return t;
    }());
    std::string noise(data_bytes, '\0');
    std::uint32_t x = 11;
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    velmor_test::write_file(files / "data.bin", noise);
    std::string layout = "-n 1:2048:+" + std::to_string(volume_bytes / MiB) + "M -t 1:0700";
    if (ext4_bytes) layout += " -n 2:0:+" + std::to_string(ext4_bytes / MiB) + "M -t 2:8300";
    velmor_test::make_gpt_image(image, disk_bytes, layout);
    if (ext4_bytes) {
      left_out = {volume_offset + volume_bytes, ext4_bytes};
      velmor_test::format_range(image, left_out.first, ext4_bytes, "mkfs.ext4 -F -q {}");
    }
    velmor_test::format_range(image, volume_offset, volume_bytes,
                              "mkntfs -F -Q -L DATA {} && ntfscp -f {} " + velmor_test::quoted(files / "notes.txt") +
                                  " notes.txt && ntfscp -f {} " + velmor_test::quoted(files / "data.bin") + " data.bin");
    platform::set_machine_root(client.machine_root());
    velmor_test::add_image_disk(0, image);
    auto disk = tessel::windows::storage::get_local()->get_disk(0);
    EXPECT_TRUE(disk);
    if (disk) disk_key = disk::disk_uri(*disk).to_string();
    platform::set_machine_root({});
    {
      // The server's clock stays as it is: no time server is asked.
      platform::set_machine_root(server.machine_root());
      tessel::windows::registry key(tessel::windows::registry::create);
      EXPECT_TRUE(key.open(L"Software\\Orvane"));
      key[L"DisableTimerSync"] = platform::DWORD{1};
      platform::set_machine_root({});
    }
  }

  // Installs the changed-block journal driver on the client's machine and
  // turns on the volume's journal, as the driver's installation would.
  void journal_on() {
    namespace jd = platform::journal_driver;
    platform::set_machine_root(client.machine_root());
    auto volumes = platform::disks::list_volumes();
    ASSERT_EQ(volumes.size(), 1u);
    const std::wstring& name = volumes[0].name;
    auto open = name.find(L'{'), close = name.find(L'}');
    guid_ = platform::wide_to_utf8(name.substr(open + 1, close - open - 1));
    client_test::add_driver_service();
    client_test::set_boot_options(L" NOEXECUTE=OPTIN");
    jd::install();
    jd::settings settings;
    settings.journal_bytes = 4 * MiB;
    jd::configure(settings);
    std::uint8_t in[24] = {};
    const std::uint32_t one = 1;
    std::memcpy(in, &one, 4);
    const platform::GUID g = platform::disks::parse_guid(guid_);
    std::memcpy(in + 4, &g, 16);
    std::uint8_t out[48] = {};
    platform::DWORD returned = 0;
    EXPECT_EQ(jd::control(jd::generation(), jd::IOCTL_ZKJR_ENABLE, in, sizeof in, out, sizeof out, &returned), 0u);
    platform::set_machine_root({});
  }
  // The driver records what changed on the journaled volume.
  void journal_record() {
    platform::set_machine_root(client.machine_root());
    EXPECT_TRUE(platform::journal_driver::record(guid_));
    platform::set_machine_root({});
  }

  // The console's record of the job: the client, the server and the disk.
  // Pieces of 1 MiB: a small change leaves most of the volume's pieces as
  // they were, so the next pass can tell them unchanged. A throughput limit
  // (KB/s, 0 for none) keeps a pass long enough to be cut.
  void start(std::int32_t throughput_kb = 0) {
    console = std::make_unique<velmor_test::peers::test_console>(certs, std::make_shared<protecting_console>());
    console->handler()->with_state([&](auto& s) {
      quill::reading_job_create_detail k;
      k.addr = {"127.0.0.1"};
      k.server = {"127.0.0.1"};
      k.disks[disk_id] = disk_key;
      k.connections.conn.type = quill::folder_type::LOCAL_FOLDER;
      k.transmit_type = quill::transport_type::RPC_SSL;
      k.__set_client_status_update_interval(1);
      k.checksum_block_size = 1;
      k.network_throughput_throttling = throughput_kb;
      // Every pass goes through the repository as block files, also once a
      // writing job of the same id could take its data directly.
      k.__set_enable_non_cache_mode(false);
      s.reading_details[job_id] = k;
    });
    start_server();
    start_client();
  }
  void start_server() {
    server.start({{"DAVROOT", repo.string()}, {"VELMOR_CURL_CA_FILE", certs.ca.string()}});
    ASSERT_TRUE(wait_listening({20000, 20001, 20002})) << server.what_happened();
  }
  void start_client() {
    client.start();
    ASSERT_TRUE(wait_listening({20005})) << client.what_happened();
  }
  // Another run on this machine may have taken a port after the check.
  bool ports_taken() {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const auto* run : {&server, &client})
      if (velmor_test::read_file(run->output()).find("Could not bind") != std::string::npos) return true;
    return false;
  }

  // One pass as the console sees it: per-disk progress that never falls
  // (unless a program was killed: `killed`) and ends at the disk's size; the
  // pass's image. A resumed pass names the previous image after "resume".
  std::string watch(std::vector<std::string> mode, const std::string& report_name, bool killed = false) {
    const fs::path report = dir / report_name;
    const fs::path key = dir / "server";
    std::vector<std::string> args{"20001", (key / "server.crt").string(), (key / "server.key").string(),
                                  job_id, std::to_string(console->port()), "240", report.string()};
    args.insert(args.end(), mode.begin(), mode.end());
    auto watched = idl_test::run_python_peer("protection_console.py", args);
    EXPECT_EQ(watched.exit_code, 0) << watched.output << velmor_test::read_file(report) << server.what_happened()
                                    << client.what_happened();
    std::int64_t last = 0;
    std::string stored;
    std::istringstream lines(velmor_test::read_file(report));
    for (std::string line; std::getline(lines, line);) {
      boost::property_tree::ptree t;
      std::istringstream in(line);
      boost::property_tree::read_json(in, t);
      auto p = t.get_child_optional(boost::property_tree::ptree::path_type("progress/" + disk_id, '/'));
      // (The previous pass's record, until the next pass names its image.)
      if (!p || (mode.size() > 1 && p->get<std::string>("image") == mode[1])) continue;
      stored = p->get<std::string>("image");
      auto offset = p->get<std::int64_t>("offset");
      if (!killed) {
        EXPECT_GE(offset, last) << "progress moved back";
      }
      last = offset;
    }
    const std::string seen = velmor_test::read_file(report);
    EXPECT_EQ(last, static_cast<std::int64_t>(fs::file_size(image)))
        << "what the console saw last:\n"
        << tail(seen, 3000) << "\nthe server's last words:\n"
        << tail(server.what_happened(), 8000) << "\nthe client's last words:\n"
        << tail(client.what_happened(), 8000);
    return watched.exit_code == 0 ? stored : std::string();
  }

  // The replica: the stored image over the base. It equals the disk
  // byte for byte (free areas of the sparse fixture are zeros on both), its
  // volume passes ntfsfix and gives every file back as it was. The bytes
  // the image held go to `sent_bytes`.
  std::string check(const std::string& stored, const std::string& base, const std::string& disk,
                    std::uint64_t& sent_bytes) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;
    std::string copy = replay(repo, stored, base, sent);
    EXPECT_EQ(copy.size(), disk.size()) << "the stored image " << stored << " is not readable or not closed";
    if (copy.size() != disk.size()) return copy;
    EXPECT_FALSE(sent.empty());
    sent_bytes = 0;
    for (const auto& [offset, length] : sent) sent_bytes += length;
    for (std::uint64_t at = 0; at < disk.size(); at += MiB) {
      if (at >= left_out.first && at < left_out.first + left_out.second) continue;
      if (copy.compare(at, MiB, disk, at, MiB) != 0) {
        ADD_FAILURE() << "the replica differs from the disk in the MiB at " << at;
        break;
      }
    }
    check_volume(copy);
    return copy;
  }

  // The NTFS volume of a disk's bytes passes ntfsfix and gives every file
  // back as it is now.
  void check_volume(const std::string& copy) {
    const fs::path volume = dir / "replica.ntfs";
    velmor_test::write_file(volume, copy.substr(volume_offset, volume_bytes_));
    std::string out;
    EXPECT_EQ(velmor_test::sh("ntfsfix -n " + velmor_test::quoted(volume), &out), 0) << out;
    for (const auto& name : file_names) {
      const fs::path back = dir / ("back-" + name);
      EXPECT_EQ(velmor_test::sh("ntfscat " + velmor_test::quoted(volume) + " " + name + " > " + velmor_test::quoted(back),
                                &out),
                0)
          << out;
      EXPECT_EQ(sha256_of(back), sha256_of(files / name)) << name;
    }
    fs::remove(volume);
  }

  // Files of the volume rewritten (or added) with the NTFS tools, in a
  // copy of the volume put back into the disk.
  void put_files(const std::vector<std::string>& names) {
    const fs::path part = dir / "ntfs.part";
    const std::string sectors =
        " bs=512 skip=" + std::to_string(volume_offset / 512) + " count=" + std::to_string(volume_bytes_ / 512);
    std::string cmd = "dd if=" + velmor_test::quoted(image) + " of=" + velmor_test::quoted(part) + sectors +
                      " conv=sparse status=none";
    for (const auto& name : names) {
      cmd += " && ntfscp -f " + velmor_test::quoted(part) + " " + velmor_test::quoted(files / name) + " " + name;
      if (std::find(file_names.begin(), file_names.end(), name) == file_names.end()) file_names.push_back(name);
    }
    cmd += " && dd if=" + velmor_test::quoted(part) + " of=" + velmor_test::quoted(image) + " bs=512 seek=" +
           std::to_string(volume_offset / 512) + " conv=notrunc status=none && rm -f " + velmor_test::quoted(part);
    std::string out;
    ASSERT_EQ(velmor_test::sh(cmd, &out), 0) << out;
  }
  // Rewrites `length` bytes at `at` of a file of the volume, its size kept
  // (and so its clusters).
  void rewrite(const std::string& name, std::size_t at, std::size_t length, char fill) {
    std::string text = velmor_test::read_file(files / name);
    text.replace(at, length, std::string(length, fill));
    velmor_test::write_file(files / name, text);
  }

  void stop() {
    EXPECT_EQ(client.stop(), 0);
    EXPECT_EQ(server.stop(), 0);
  }

  static constexpr std::uint64_t volume_offset = 2048 * 512;
  velmor_test::temp_dir dir{"protection"};
  const fs::path repo = dir / "repo";
  const fs::path files = dir / "files";
  const fs::path image = dir / "disk0.img";
  std::unique_ptr<velmor_test::tls_key_pair> keys;
  program_run server{dir / "server", SERVER_BINARY, "server"};
  program_run client{dir / "client", CLIENT_BINARY, "client"};
  velmor_test::peers::certificate_files certs = velmor_test::peers::make_test_certificates(dir / "pki");
  std::unique_ptr<velmor_test::peers::test_console> console;
  std::string disk_key;
  std::vector<std::string> file_names{"notes.txt", "data.bin"};
  // The partition the pass leaves out (offset, length): not compared.
  std::pair<std::uint64_t, std::uint64_t> left_out{0, 0};

 private:
  std::uint64_t volume_bytes_;
  std::string guid_;
};

bool fixed_ports_free() {
  for (int p : fixed_ports)
    if (!velmor_test::port_free(p)) return false;
  return true;
}

TEST(protection_process, a_console_protects_a_client_disk_through_the_built_server_and_client) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  protection_rig rig(48 * MiB, 32 * MiB, 12 * MiB, 8 * MiB);
  ASSERT_FALSE(rig.disk_key.empty());
  const std::string at_snapshot = velmor_test::read_file(rig.image);
  rig.start();
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";

  const std::string first = rig.watch({}, "first.jsonl");
  ASSERT_FALSE(first.empty());
  std::uint64_t first_bytes = 0, second_bytes = 0;
  const std::string replica = rig.check(first, "", at_snapshot, first_bytes);
  ASSERT_EQ(replica.size(), at_snapshot.size());
  // The console read why the ext4 partition is not in the replica.
  const std::string seen = velmor_test::read_file(rig.dir / "first.jsonl");
  EXPECT_NE(seen.find("Partition 2 of disk 0 (offset " + std::to_string(rig.left_out.first) + ", size " +
                      std::to_string(rig.left_out.second) + ") is left out of the replica"),
            std::string::npos)
      << seen.substr(seen.size() > 2000 ? seen.size() - 2000 : 0);

  // Files change on the client's disk; the console asks for the next pass,
  // whose image, over the first replica, gives the changed disk. notes.txt
  // keeps its size (and so its clusters); added.txt fits in its file record.
  rig.rewrite("notes.txt", 0, 30, 'r');
  velmor_test::write_file(rig.files / "added.txt", std::string(300, 'a'));
  rig.put_files({"notes.txt", "added.txt"});
  const std::string changed = velmor_test::read_file(rig.image);
  const std::string second = rig.watch({"resume", first}, "second.jsonl");
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  rig.check(second, replica, changed, second_bytes);
  std::cout << "first pass image held " << first_bytes << " bytes, the second " << second_bytes << "\n";
  // The next pass sends what changed: the pieces of the changed file and of
  // the volume's records, not the unchanged 12 MiB file again.
  EXPECT_LE(second_bytes * 4, first_bytes) << "an incremental pass sent what did not change";
  rig.stop();
}

// The disk of the killed-pass tests. A pass's reading is held to a
// throughput that makes it last six to eight seconds, well past the latest
// kill (3 s after the reading began), so the kill always cuts a pass.
// Under a sanitizer the programs and this test run several times slower:
// the disk is smaller and the throughput lower in proportion, so the kill
// still falls inside the pass.
struct killed_pass_disk {
  std::uint64_t disk_bytes, volume_bytes, data_bytes;
  std::int32_t throughput_kb;
  std::uint64_t change_at;  // of the data file, 512 KiB changed there
};
#if defined(VELMOR_SANITIZER_BUILD)
constexpr killed_pass_disk killed_pass{64 * MiB, 56 * MiB, 16 * MiB, 2 * 1024, 6 * MiB};
#else
constexpr killed_pass_disk killed_pass{256 * MiB, 240 * MiB, 48 * MiB, 8 * 1024, 20 * MiB};
#endif

// A program killed (-9) at a random instant of each of two passes and
// started again: every pass still ends with a replica equal to the disk,
// and the second pass sends about what changed.
void killed_passes(bool kill_server) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  protection_rig rig(killed_pass.disk_bytes, killed_pass.volume_bytes, killed_pass.data_bytes);
  ASSERT_FALSE(rig.disk_key.empty());
  rig.start(killed_pass.throughput_kb);
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  program_run& victim = kill_server ? rig.server : rig.client;
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::cout << "seed " << seed << "\n";

  // Kills the victim at a random instant after the pass began to read,
  // waits two seconds and starts it again, while the console watches.
  auto pass_with_a_kill = [&](std::vector<std::string> mode, const std::string& report, int reads_before) {
    std::string stored;
    std::thread watcher([&] { stored = rig.watch(mode, report, true); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto reads = [&] {
      const std::string log = velmor_test::read_file(rig.client.log());
      int n = 0;
      for (auto at = log.find("Reading data from disk 0."); at != std::string::npos;
           at = log.find("Reading data from disk 0.", at + 1))
        ++n;
      return n;
    };
    while (reads() <= reads_before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int delay = std::uniform_int_distribution<int>(0, 3000)(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::cout << "killed " << (kill_server ? "the server" : "the client") << " " << delay << " ms into the pass\n";
    victim.kill();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (kill_server)
      rig.start_server();
    else
      rig.start_client();
    watcher.join();
    return stored;
  };

  const std::string at_snapshot = velmor_test::read_file(rig.image);
  const std::string first = pass_with_a_kill({}, "first.jsonl", 0);
  ASSERT_FALSE(first.empty());
  std::uint64_t first_bytes = 0, second_bytes = 0;
  const std::string replica = rig.check(first, "", at_snapshot, first_bytes);
  ASSERT_EQ(replica.size(), at_snapshot.size());

  // About 1% of the used bytes change: 512 KiB of the data file, in place.
  rig.rewrite("data.bin", killed_pass.change_at, 512 * 1024, 'c');
  rig.put_files({"data.bin"});
  const std::string changed = velmor_test::read_file(rig.image);
  const std::string second = pass_with_a_kill({"resume", first}, "second.jsonl", 1);
  ASSERT_FALSE(second.empty());
  rig.check(second, replica, changed, second_bytes);
  std::cout << "first pass image held " << first_bytes << " bytes, the second " << second_bytes << "\n";
  // What changed, in 1 MiB pieces, plus what the kill made the pass send
  // again: far below the first pass.
  EXPECT_LE(second_bytes * 4, first_bytes) << "an incremental pass sent what did not change";
  rig.stop();
}

TEST(protection_process, a_server_killed_during_each_pass_loses_nothing) { killed_passes(true); }

TEST(protection_process, a_client_killed_during_each_pass_loses_nothing) { killed_passes(false); }

// With the journal driver, a next pass reads what the journal recorded: a
// change of 1% of the used bytes sends a few percent, one of 10% about ten
// times as much; each replica equals the disk.
TEST(protection_process, with_the_journal_driver_a_next_pass_sends_the_changes_it_recorded) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  protection_rig rig(256 * MiB, 240 * MiB, 48 * MiB);
  ASSERT_FALSE(rig.disk_key.empty());
  rig.journal_on();
  rig.start();
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  auto timed_pass = [&](std::vector<std::string> mode, const std::string& report, double& seconds) {
    const auto began = std::chrono::steady_clock::now();
    std::string stored = rig.watch(mode, report);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return stored;
  };
  double first_time = 0, second_time = 0, third_time = 0;
  std::uint64_t first_bytes = 0, second_bytes = 0, third_bytes = 0;
  const std::string at_snapshot = velmor_test::read_file(rig.image);
  const std::string first = timed_pass({}, "first.jsonl", first_time);
  ASSERT_FALSE(first.empty());
  const std::string replica = rig.check(first, "", at_snapshot, first_bytes);
  ASSERT_EQ(replica.size(), at_snapshot.size());

  rig.rewrite("data.bin", 8 * MiB, 512 * 1024, 'a');
  rig.put_files({"data.bin"});
  rig.journal_record();
  const std::string changed = velmor_test::read_file(rig.image);
  const std::string second = timed_pass({"resume", first}, "second.jsonl", second_time);
  ASSERT_FALSE(second.empty());
  const std::string replica2 = rig.check(second, replica, changed, second_bytes);
  ASSERT_EQ(replica2.size(), changed.size());

  rig.rewrite("data.bin", 16 * MiB, 5 * MiB, 'b');
  rig.put_files({"data.bin"});
  rig.journal_record();
  const std::string changed_more = velmor_test::read_file(rig.image);
  const std::string third = timed_pass({"resume", second}, "third.jsonl", third_time);
  ASSERT_FALSE(third.empty());
  rig.check(third, replica2, changed_more, third_bytes);

  std::cout << "passes held " << first_bytes << ", " << second_bytes << " and " << third_bytes << " bytes in "
            << first_time << ", " << second_time << " and " << third_time << " s\n";
  EXPECT_LE(second_bytes * 100, first_bytes * 3) << "1% changed: at most 3% of the used bytes";
  EXPECT_GE(third_bytes, 5 * MiB) << "10% changed: every changed byte";
  EXPECT_LE(third_bytes * 100, first_bytes * 15) << "10% changed: about as much again";
  rig.stop();
}

// After each pass the console has a writing job of the same id replay the
// stored image onto a blank disk of the server's table: its detail names
// the pass's image for snapshot "w1", then "w2", under the disk's key (the
// image's base, the disk id). The target then equals the source disk as at
// that pass, its table passes sgdisk, its volume ntfsfix with every file as
// on the source, and the repository holds nothing of the written image.
TEST(protection_process, a_writing_job_of_the_same_id_writes_each_pass_onto_a_server_disk) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  protection_rig rig(40 * MiB, 32 * MiB, 3 * MiB);
  ASSERT_FALSE(rig.disk_key.empty());
  const fs::path target = rig.dir / "target.img";
  {
    platform::set_machine_root(rig.server.machine_root());
    velmor_test::sh("truncate -s " + std::to_string(fs::file_size(rig.image)) + " " + velmor_test::quoted(target));
    velmor_test::add_image_disk(1, target);
    platform::set_machine_root({});
  }
  const std::string at_snapshot = velmor_test::read_file(rig.image);
  rig.start();
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  auto* handler = dynamic_cast<protecting_console*>(rig.console->handler());
  ASSERT_TRUE(handler);

  const std::string first = rig.watch({}, "first.jsonl");
  ASSERT_FALSE(first.empty());
  std::uint64_t first_bytes = 0, second_bytes = 0;
  const std::string replica = rig.check(first, "", at_snapshot, first_bytes);
  ASSERT_EQ(replica.size(), at_snapshot.size());
  const std::string base = image_base(rig.repo, first);
  ASSERT_EQ(base, disk_id);

  quill::writing_job_create_detail w;
  w.detect_type = quill::detect_type::LOCAL_DISK;
  w.disks = {base};
  w.lun_mapping[base] = R"({"serial_number":"VLM1001"})";
  w.size_of_disks[base] = static_cast<std::int64_t>(fs::file_size(rig.image));
  w.conn.type = quill::folder_type::LOCAL_FOLDER;
  w.conn.detail.local.path = rig.repo.string();
  w.worker_thread_number = 2;
  std::string out;
  auto write_back = [&](const std::string& snapshot, const std::string& stored, const std::string& mode,
                        const std::string& disk) {
    w.snapshots.push_back(snapshot);
    w.snapshot_mapping[snapshot][base] = stored;
    rig.console->handler()->with_state([&](auto& s) { s.writing_details[job_id] = w; });
    const fs::path report = rig.dir / ("write-" + snapshot + ".jsonl");
    const fs::path key = rig.dir / "server";
    auto watched = idl_test::run_python_peer(
        "writing_console.py", {"20001", (key / "server.crt").string(), (key / "server.key").string(), job_id,
                               std::to_string(rig.console->port()), "240", report.string(), mode, snapshot});
    ASSERT_EQ(watched.exit_code, 0) << watched.output << velmor_test::read_file(report) << rig.server.what_happened();
    const std::string seen = velmor_test::read_file(report);
    EXPECT_NE(seen.find("Target snapshot created."), std::string::npos) << seen;
    EXPECT_TRUE(handler->taken().count(snapshot));
    for (const auto& e : fs::directory_iterator(rig.repo))
      EXPECT_NE(e.path().filename().string().rfind(stored, 0), 0u) << "left in the repository: " << e.path();
    const std::string written = velmor_test::read_file(target);
    EXPECT_TRUE(written == disk) << "the target differs from the disk of snapshot " << snapshot;
    EXPECT_EQ(velmor_test::sh("sgdisk -v " + velmor_test::quoted(target), &out), 0) << out;
    rig.check_volume(written);
  };
  write_back("w1", first, "create", at_snapshot);

  rig.rewrite("notes.txt", 0, 30, 'r');
  velmor_test::write_file(rig.files / "added.txt", std::string(300, 'a'));
  rig.put_files({"notes.txt", "added.txt"});
  const std::string changed = velmor_test::read_file(rig.image);
  const std::string second = rig.watch({"resume", first}, "second.jsonl");
  ASSERT_FALSE(second.empty());
  rig.check(second, replica, changed, second_bytes);
  write_back("w2", second, "resume", changed);
  rig.stop();
}

}  // namespace
