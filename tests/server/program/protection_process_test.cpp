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
// first replica equals the changed disk. After each pass the console has a
// writing job of the same id replay the stored image onto a blank disk of
// the server's table: the target then equals the source disk as at that
// pass, and the repository holds nothing of the written image.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "../../disk_images.hpp"
#include "common/disk/disk_uri.hpp"
#include "peers/test_certificates.hpp"
#include "peers/test_console.hpp"
#include "platform/process_env.hpp"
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
  std::string what_happened() const {
    return "--- output\n" + velmor_test::read_file(output()) + "--- log\n" + velmor_test::read_file(log());
  }

 private:
  fs::path folder_;
  std::string name_;
  pid_t pid_ = -1;
};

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

TEST(protection_process, a_console_protects_a_client_disk_through_the_built_server_and_client) {
  for (int p : fixed_ports)
    if (!velmor_test::port_free(p)) GTEST_SKIP() << "port " << p << " is taken by another process";
  velmor_test::temp_dir dir{"protection"};
  const fs::path repo = dir / "repo";
  fs::create_directories(repo);

  // One key pair for both programs and the console's TLS calls.
  velmor_test::key_pair_options o;
  o.common_name = "localhost";
  o.alt_names = {"DNS:localhost", "IP:127.0.0.1"};
  velmor_test::tls_key_pair keys(o);
  program_run server(dir / "server", SERVER_BINARY, "server");
  program_run client(dir / "client", CLIENT_BINARY, "client");
  keys.write(dir / "server");
  keys.write(dir / "client");

  // The client's disk: GPT, one NTFS volume with files put in by the NTFS
  // tools; entered in the client's disk table.
  const fs::path image = dir / "disk0.img", files = dir / "files", target = dir / "target.img";
  fs::create_directories(files);
  velmor_test::write_file(files / "notes.txt", [] {
    std::string t;
    for (int i = 0; i < 5000; ++i) t += "note " + std::to_string(i) + " of the protected volume\n";
    return t;
  }());
  std::string noise(3 * MiB, '\0');
  std::uint32_t x = 11;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  velmor_test::write_file(files / "data.bin", noise);
  velmor_test::make_gpt_image(image, 40 * MiB, "-n 1:2048:+32M -t 1:0700");
  velmor_test::format_range(image, 2048 * 512, 32 * MiB,
                            "mkntfs -F -Q -L DATA {} && ntfscp -f {} " + velmor_test::quoted(files / "notes.txt") +
                                " notes.txt && ntfscp -f {} " + velmor_test::quoted(files / "data.bin") + " data.bin");
  std::string disk_key;
  {
    platform::set_machine_root(client.machine_root());
    velmor_test::add_image_disk(0, image);
    auto disk = tessel::windows::storage::get_local()->get_disk(0);
    ASSERT_TRUE(disk);
    disk_key = disk::disk_uri(*disk).to_string();
    platform::set_machine_root({});
  }
  const std::string at_snapshot = velmor_test::read_file(image);
  {
    // The server's clock stays as it is: no time server is asked.
    platform::set_machine_root(server.machine_root());
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"DisableTimerSync"] = platform::DWORD{1};
    // The writing job's target: a blank disk of the source's size, disk 1
    // of the server's table.
    velmor_test::sh("truncate -s " + std::to_string(fs::file_size(image)) + " " + velmor_test::quoted(target));
    velmor_test::add_image_disk(1, target);
    platform::set_machine_root({});
  }

  // The console: its HTTPS side answers the server's calls; its record of
  // the job names the client, the server and the disk.
  auto certs = velmor_test::peers::make_test_certificates(dir / "pki");
  auto handler = std::make_shared<protecting_console>();
  velmor_test::peers::test_console console(certs, handler);
  console.handler()->with_state([&](auto& s) {
    quill::reading_job_create_detail k;
    k.addr = {"127.0.0.1"};
    k.server = {"127.0.0.1"};
    k.disks[disk_id] = disk_key;
    k.connections.conn.type = quill::folder_type::LOCAL_FOLDER;
    k.transmit_type = quill::transport_type::RPC_SSL;
    k.__set_client_status_update_interval(1);
    s.reading_details[job_id] = k;
  });

  server.start({{"DAVROOT", repo.string()}, {"VELMOR_CURL_CA_FILE", certs.ca.string()}});
  client.start();
  ASSERT_TRUE(wait_listening({20000, 20001, 20002})) << server.what_happened();
  ASSERT_TRUE(wait_listening({20005})) << client.what_happened();
  // Another run on this machine may have taken a port after the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (const auto* run : {&server, &client})
    if (velmor_test::read_file(run->output()).find("Could not bind") != std::string::npos)
      GTEST_SKIP() << "a fixed port was taken by another process meanwhile";

  // One pass as the console sees it: per-disk progress that never falls and
  // ends at the disk's size; the pass's image. A resumed pass names the
  // previous image after "resume".
  const fs::path server_key = dir / "server";
  auto watch = [&](std::vector<std::string> mode, const std::string& report_name) {
    const fs::path report = dir / report_name;
    std::vector<std::string> args{"20001", (server_key / "server.crt").string(), (server_key / "server.key").string(),
                                  job_id, std::to_string(console.port()), "120", report.string()};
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
      EXPECT_GE(offset, last) << "progress moved back";
      last = offset;
    }
    EXPECT_EQ(last, static_cast<std::int64_t>(fs::file_size(image)));
    return watched.exit_code == 0 ? stored : std::string();
  };
  // The NTFS volume of a disk's bytes passes ntfsfix and gives the files
  // back as they were at the snapshot.
  std::string out;
  auto check_volume = [&](const std::string& copy, const std::map<std::string, std::string>& files_at_snapshot) {
    const fs::path volume = dir / "replica.ntfs";
    velmor_test::write_file(volume, copy.substr(2048 * 512, 32 * MiB));
    EXPECT_EQ(velmor_test::sh("ntfsfix -n " + velmor_test::quoted(volume), &out), 0) << out;
    for (const auto& [name, sha] : files_at_snapshot) {
      const fs::path back = dir / ("back-" + name);
      EXPECT_EQ(velmor_test::sh("ntfscat " + velmor_test::quoted(volume) + " " + name + " > " + velmor_test::quoted(back),
                                &out),
                0)
          << out;
      EXPECT_EQ(sha256_of(back), sha) << name;
    }
  };
  // The replica over the base equals the disk on every range the image
  // holds, passes ntfsfix and gives the files back as they were at the
  // snapshot. The replica, and the bytes the image held.
  auto check = [&](const std::string& stored, const std::string& base, const std::string& disk,
                   const std::map<std::string, std::string>& files_at_snapshot, std::uint64_t& sent_bytes) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;
    std::string copy = replay(repo, stored, base, sent);
    EXPECT_EQ(copy.size(), disk.size()) << "the stored image " << stored << " is not readable or not closed";
    if (copy.size() != disk.size()) return copy;
    EXPECT_FALSE(sent.empty());
    sent_bytes = 0;
    for (const auto& [offset, length] : sent) {
      EXPECT_TRUE(copy.compare(offset, length, disk, offset, length) == 0) << "range at " << offset << " differs";
      sent_bytes += length;
    }
    check_volume(copy, files_at_snapshot);
    return copy;
  };

  const std::string first = watch({}, "first.jsonl");
  ASSERT_FALSE(first.empty());
  std::uint64_t first_bytes = 0, second_bytes = 0;
  const std::string replica =
      check(first, "", at_snapshot, {{"notes.txt", sha256_of(files / "notes.txt")}, {"data.bin", sha256_of(files / "data.bin")}},
            first_bytes);
  ASSERT_EQ(replica.size(), at_snapshot.size());

  // The console has the stored image written back onto the server's target
  // disk by a writing job of the same id: its detail names the image of
  // snapshot "w1" under the disk's key (the image's base). The target then
  // holds the disk as at the snapshot, its table passes sgdisk, and the
  // repository holds nothing of the written image.
  const std::string base = image_base(repo, first);
  ASSERT_EQ(base, disk_id);
  quill::writing_job_create_detail w;
  w.detect_type = quill::detect_type::LOCAL_DISK;
  w.disks = {base};
  w.lun_mapping[base] = R"({"serial_number":"VLM1001"})";
  w.size_of_disks[base] = static_cast<std::int64_t>(fs::file_size(image));
  w.conn.type = quill::folder_type::LOCAL_FOLDER;
  w.conn.detail.local.path = repo.string();
  w.worker_thread_number = 2;
  auto write_back = [&](const std::string& snapshot, const std::string& stored, const std::string& mode) {
    w.snapshots.push_back(snapshot);
    w.snapshot_mapping[snapshot][base] = stored;
    console.handler()->with_state([&](auto& s) { s.writing_details[job_id] = w; });
    const fs::path report = dir / ("write-" + snapshot + ".jsonl");
    auto watched = idl_test::run_python_peer(
        "writing_console.py", {"20001", (dir / "server" / "server.crt").string(), (dir / "server" / "server.key").string(),
                               job_id, std::to_string(console.port()), "240", report.string(), mode, snapshot});
    EXPECT_EQ(watched.exit_code, 0) << watched.output << velmor_test::read_file(report) << server.what_happened();
    const std::string last = velmor_test::read_file(report);
    EXPECT_NE(last.find("Target snapshot created."), std::string::npos) << last;
    EXPECT_TRUE(handler->taken().count(snapshot));
    for (const auto& e : fs::directory_iterator(repo))
      EXPECT_NE(e.path().filename().string().rfind(stored, 0), 0u) << "left in the repository: " << e.path();
    return watched.exit_code == 0;
  };
  ASSERT_TRUE(write_back("w1", first, "create"));
  EXPECT_TRUE(velmor_test::read_file(target) == at_snapshot) << "the target differs from the disk at the snapshot";
  EXPECT_EQ(velmor_test::sh("sgdisk -v " + velmor_test::quoted(target), &out), 0) << out;
  check_volume(velmor_test::read_file(target), {{"notes.txt", sha256_of(files / "notes.txt")}, {"data.bin", sha256_of(files / "data.bin")}});

  // Files change on the client's disk; the console asks for the next pass,
  // whose image, over the first replica, gives the changed disk.
  velmor_test::write_file(files / "notes.txt", "rewritten after the first pass\n");
  velmor_test::write_file(files / "added.txt", std::string(200000, 'a'));
  const fs::path part = dir / "ntfs.part";
  const std::string dd = " bs=512 skip=2048 count=65536 status=none";
  ASSERT_EQ(velmor_test::sh("dd if=" + velmor_test::quoted(image) + " of=" + velmor_test::quoted(part) + dd +
                                " && ntfscp -f " + velmor_test::quoted(part) + " " + velmor_test::quoted(files / "notes.txt") +
                                " notes.txt && ntfscp -f " + velmor_test::quoted(part) + " " +
                                velmor_test::quoted(files / "added.txt") + " added.txt && dd if=" + velmor_test::quoted(part) +
                                " of=" + velmor_test::quoted(image) + " bs=512 seek=2048 conv=notrunc status=none",
                            &out),
            0)
      << out;
  const std::string changed = velmor_test::read_file(image);
  const std::string second = watch({"resume", first}, "second.jsonl");
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  check(second, replica, changed,
        {{"notes.txt", sha256_of(files / "notes.txt")},
         {"added.txt", sha256_of(files / "added.txt")},
         {"data.bin", sha256_of(files / "data.bin")}},
        second_bytes);
  std::cout << "first pass image held " << first_bytes << " bytes, the second " << second_bytes << "\n";

  // The next snapshot's image, written by the same job over the first.
  ASSERT_TRUE(write_back("w2", second, "resume"));
  EXPECT_TRUE(velmor_test::read_file(target) == changed) << "the target differs from the changed disk";
  EXPECT_EQ(velmor_test::sh("sgdisk -v " + velmor_test::quoted(target), &out), 0) << out;
  check_volume(velmor_test::read_file(target), {{"notes.txt", sha256_of(files / "notes.txt")},
                                                {"added.txt", sha256_of(files / "added.txt")},
                                                {"data.bin", sha256_of(files / "data.bin")}});

  EXPECT_EQ(client.stop(), 0);
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
