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
// replays each pass's image onto a blank disk of the server's table, and a
// provision over that disk (its conversion skipped) ends finished with the
// disk unchanged.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <atomic>
#include <set>
#include <random>
#include <regex>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tessel/common/json_parser.hpp"
#include <boost/property_tree/ptree.hpp>

#include "../../client/program/journal_service.hpp"
#include "../../disk_images.hpp"
#include "../../foreign_partitions.hpp"
#include "../../name_cases.hpp"
#include "../../two_volume_disk.hpp"
#include "common/disk/disk_uri.hpp"
#include "peers/test_certificates.hpp"
#include "peers/test_console.hpp"
#include "peers/webdav_server.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/disks/partition_table.hpp"
#include "platform/journal_driver/journal_driver.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "program_process.hpp"
#include "program_run.hpp"
#include "python_peer.hpp"
#include "server/image_store/read_imagex.hpp"
#include "server/jobs/job_records.hpp"
#include "server/image_store/repository/local_connection_op.hpp"
#include "tessel/common/digest.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/storage/storage.hpp"
#include "test_support.hpp"
#include "tls_keys.hpp"

namespace {

using velmor_test::program_run;
using velmor_test::tail;
using velmor_test::wait_listening;
namespace fs = std::filesystem;
namespace quill = cloud::quill;

constexpr std::uint64_t MiB = 1 << 20;
const char* const job_id = "5d6f1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string disk_id = "{7c9e6679-7425-40de-944b-e07fc1f90ae7}";
const int fixed_ports[] = {20000, 20001, 20002, 20005};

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

// A repository's record of an image (the image record or its journal);
// false when absent or unreadable.
template <class Record>
bool read_record(const fs::path& repo, const std::string& name, Record& record) {
  auto op = server::connection_op::get_local_op(repo.string());
  std::int32_t bytes = 0;
  return op->exists(tessel::from_utf8(name)) && op->read_file(tessel::from_utf8(name), record, bytes, nullptr);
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
  // A pass rolled back: its snapshot closed or dropped, as the console does.
  // A writing job's checkpoint closes its snapshot, which is then ready as
  // a taken one is.
  bool close_snapshots(const std::string& session, const std::string& id, std::int32_t) override {
    count("close_snapshots", session);
    std::lock_guard g(m_);
    if (is_writing_snapshot(id)) taken_.insert(id);
    return true;
  }
  bool discard_snapshots(const std::string& session, const std::string&) override {
    count("discard_snapshots", session);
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

using velmor_test::sha256_of;

// The checksum exchange's files a repository holds after a pass (a
// request, an answer, a cascade level's partial answer: each has ".chk" in
// its name), and each name a server's intake refused to handle, as its log
// says. Empty when the pass left none and the intake refused none.
std::string checksum_leftovers(const fs::path& repo, const fs::path& log) {
  std::string found;
  for (const auto& e : fs::directory_iterator(repo))
    if (e.path().filename().string().find(".chk") != std::string::npos)
      found += "left in the repository: " + e.path().filename().string() + "\n";
  std::istringstream lines(velmor_test::read_file(log));
  for (std::string line; std::getline(lines, line);)
    if (line.find("refused the file name") != std::string::npos) found += "refused: " + line + "\n";
  return found;
}

// A server and a client as real processes, a console, and the client's disk:
// a sparse GPT image with one NTFS volume at 1 MiB filled by the NTFS tools.
// Each record of the disk's progress in a console's report, in order; a
// line the console is still writing is passed over.
void for_each_progress(const fs::path& report, const std::function<void(const boost::property_tree::ptree&)>& f) {
  std::istringstream lines(velmor_test::read_file(report));
  for (std::string line; std::getline(lines, line);) {
    try {
      boost::property_tree::ptree t;
      std::istringstream in(line);
      boost::property_tree::read_json(in, t);
      if (auto p = t.get_child_optional(boost::property_tree::ptree::path_type("progress/" + disk_id, '/'))) f(*p);
    } catch (const boost::property_tree::ptree_error&) {
    }
  }
}

class protection_rig {
 public:
  // The volume holds notes.txt and a file of `data_bytes` of noise. An
  // ext4 partition of `ext4_bytes` follows it when that is not 0, and the
  // partitions of `foreign_partitions` (ext4, XFS, FAT32, random) with
  // `with_foreign`; the pass sends them too. With `mbr` the disk has an MBR
  // table instead: the volume is primary partition 1, an extended
  // partition 2 fills the rest of the disk and the ext4 partition is its
  // first logical partition (5), its boot record 1 MiB before it.
  protection_rig(std::uint64_t disk_bytes, std::uint64_t volume_bytes, std::uint64_t data_bytes,
                 std::uint64_t ext4_bytes = 0, bool with_foreign = false, bool mbr = false)
      : volume_bytes_(volume_bytes) {
    fs::create_directories(repo);
    fs::create_directories(files);
    velmor_test::key_pair_options o;
    o.common_name = "localhost";
    o.alt_names = {"DNS:localhost", "IP:127.0.0.1", "IP:127.0.0.2"};
    keys = std::make_unique<velmor_test::tls_key_pair>(o);
    keys->write(dir / "server");
    keys->write(dir / "client");
    velmor_test::write_file(files / "notes.txt", [] {
      std::string t;
      for (int i = 0; i < 5000; ++i) t += "note " + std::to_string(i) + " of the protected volume\n";
      return t;
    }());
    const std::string noise = velmor_test::noise(data_bytes, 11);
    velmor_test::write_file(files / "data.bin", noise);
    if (mbr) {
      const std::uint64_t extended = volume_offset + volume_bytes;
      std::string layout = "label: dos\nstart=2048, size=" + std::to_string(volume_bytes / 512) + ", type=7\nstart=" +
                           std::to_string(extended / 512) + ", type=5\n";
      if (ext4_bytes)
        layout += "start=" + std::to_string((extended + MiB) / 512) + ", size=" + std::to_string(ext4_bytes / 512) +
                  ", type=83\n";
      velmor_test::make_mbr_image(image, disk_bytes, layout);
      if (ext4_bytes) ext4 = {extended + MiB, ext4_bytes};
    } else {
      std::string layout = "-n 1:2048:+" + std::to_string(volume_bytes / MiB) + "M -t 1:0700";
      if (ext4_bytes) layout += " -n 2:0:+" + std::to_string(ext4_bytes / MiB) + "M -t 2:8300";
      if (with_foreign) foreign = velmor_test::foreign_partitions();
      layout += velmor_test::foreign_layout(foreign, ext4_bytes ? 3 : 2);
      velmor_test::make_gpt_image(image, disk_bytes, layout);
      if (ext4_bytes) ext4 = {volume_offset + volume_bytes, ext4_bytes};
    }
    if (ext4_bytes) velmor_test::format_range(image, ext4.first, ext4_bytes, "mkfs.ext4 -F -q {}");
    velmor_test::fill_foreign_partitions(image, foreign, ext4_bytes ? 2 : 1, dir / "foreign-files");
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
  // turns on the volume's journal, as the driver's installation would; its
  // file of `journal_bytes`, records cut at `split` bytes (0: the driver's).
  void journal_on(std::uint64_t journal_bytes = 4 * MiB, std::uint64_t split = 0) {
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
    settings.journal_bytes = journal_bytes;
    settings.split_length = split;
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
  // The same for every journaled volume of the disk image, whichever the
  // client turned on.
  void journal_record_disk() {
    platform::set_machine_root(client.machine_root());
    platform::journal_driver::record_backing(image.string());
    platform::set_machine_root({});
  }

  // The console's record of the job: the client, the server and the disk.
  // Pieces of 1 MiB: a small change leaves most of the volume's pieces as
  // they were, so the next pass can tell them unchanged. A throughput limit
  // (KB/s, 0 for none) keeps a pass long enough to be cut. The client's
  // Traffic Control shapes no real traffic here (unless the client's
  // environment allows it), so its writers keep to the limit themselves;
  // with `own_send_limit` they are also told to ("ThroughputThrottling"),
  // as an administrator would where system traffic control does not shape
  // the job's traffic.
  // With `bypass`, a pass may go straight onto the targets of a writing
  // job of the same id (when that job can take it), past the block files.
  // Without `with_client`, only the console and the server start (the
  // images then come from elsewhere).
  void start(std::int32_t throughput_kb = 0, std::shared_ptr<protecting_console> handler = nullptr,
             bool bypass = false, bool with_client = true) {
    if (kind == quill::job_type::offline_reading_job) {
      // An offline source runs the recovery environment.
      platform::set_machine_root(client.machine_root());
      {
        tessel::windows::registry key(tessel::windows::registry::create);
        EXPECT_TRUE(key.open(L"Software\\Microsoft\\Windows NT\\CurrentVersion\\WinPE"));
      }
      platform::set_machine_root({});
    }
    if (throughput_kb > 0 && own_send_limit) {
      platform::set_machine_root(client.machine_root());
      {
        tessel::windows::registry key(tessel::windows::registry::create);
        const bool opened = key.open(L"Software\\Orvane");
        EXPECT_TRUE(opened) << "the client's settings key";
        if (opened) key[L"ThroughputThrottling"] = platform::DWORD(1);
      }
      platform::set_machine_root({});
    }
    console = std::make_unique<velmor_test::peers::test_console>(
        certs, handler ? handler : std::make_shared<protecting_console>());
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
      // Unless asked, every pass goes through the repository as block
      // files, also once a writing job of the same id could take its data
      // directly.
      k.__set_enable_non_cache_mode(bypass);
      s.reading_details[job_id] = k;
    });
    start_server();
    with_client_ = with_client;
    if (with_client) start_client();
  }
  void start_server() {
    server.start({{"DAVROOT", repo.string()},
                  {"VELMOR_CURL_CA_FILE", curl_ca.empty() ? certs.ca.string() : curl_ca.string()}});
    ASSERT_TRUE(wait_listening({20000, 20001, 20002})) << server.what_happened();
  }
  void start_client() {
    client.start(client_environment);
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
  // A pass that ends and is followed by the next between two looks of the
  // watcher (a continuous run starts at once) counts only when the server
  // told the console that it ended replicated, with that image.
  std::string watch(std::vector<std::string> mode, const std::string& report_name, bool killed = false) {
    const fs::path report = dir / report_name;
    const fs::path key = dir / "server";
    std::vector<std::string> args{"--or-settled", "--type", std::to_string(kind), "20001", (key / "server.crt").string(),
                                  (key / "server.key").string(), job_id, std::to_string(console->port()), "240",
                                  report.string()};
    args.insert(args.end(), mode.begin(), mode.end());
    auto watched = idl_test::run_python_peer("protection_console.py", args);
    EXPECT_EQ(watched.exit_code, 0) << watched.output << velmor_test::read_file(report) << server.what_happened()
                                    << client.what_happened();
    std::int64_t last = 0;
    std::string stored;
    for_each_progress(report, [&](const boost::property_tree::ptree& p) {
      // (The previous pass's record, until the next pass names its image.)
      if (mode.size() > 1 && p.get<std::string>("image") == mode[1]) return;
      stored = p.get<std::string>("image");
      auto offset = p.get<std::int64_t>("offset");
      if (!killed) {
        EXPECT_GE(offset, last) << "progress moved back";
      }
      last = offset;
    });
    if (watched.output.find("ok: settled") != std::string::npos) {
      const auto told = console->handler()->with_state([&](auto& s) -> std::optional<std::int64_t> {
        std::optional<std::int64_t> offset;
        for (const auto& r : s.reading_states) {
          auto it = r.progress.find(disk_id);
          if (r.id == job_id && !r.is_error && it != r.progress.end() && it->second.image_name == stored &&
              (r.state & (quill::job_state::job_state_replicated | quill::job_state::job_state_sche_completed)))
            offset = it->second.offset;
        }
        return offset;
      });
      EXPECT_TRUE(told.has_value()) << "the pass of " << stored << " was settled, never reported replicated\n"
                                    << tail(velmor_test::read_file(report), 3000);
      if (told) last = std::max(last, *told);
    }
    const std::string seen = velmor_test::read_file(report);
    EXPECT_EQ(last, static_cast<std::int64_t>(fs::file_size(image)))
        << "what the console saw last:\n"
        << tail(seen, 3000) << "\nthe server's last words:\n"
        << tail(server.what_happened(), 8000) << "\nthe client's last words:\n"
        << tail(client.what_happened(), 8000);
    return watched.exit_code == 0 ? stored : std::string();
  }

  // Creates the job, then gives the image of the first pass the server
  // reported to the console as replicated (its pushed records, not a look),
  // empty when none came within `seconds`. A continuous job's next run
  // follows its first pass at once, so a look may never see that pass.
  std::string create_until_reported_replicated(int seconds) {
    const fs::path key = dir / "server";
    auto made = idl_test::run_python_peer(
        "protection_console.py", {"20001", (key / "server.crt").string(), (key / "server.key").string(), job_id,
                                  std::to_string(console->port()), "30", (dir / "create.jsonl").string(), "create-only"});
    EXPECT_EQ(made.exit_code, 0) << made.output << server.what_happened();
    if (made.exit_code != 0) return {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      const std::string image = console->handler()->with_state([&](auto& s) {
        for (const auto& r : s.reading_states) {
          auto it = r.progress.find(disk_id);
          if (r.id == job_id && !r.is_error && it != r.progress.end() && !it->second.image_name.empty() &&
              (r.state & (quill::job_state::job_state_replicated | quill::job_state::job_state_sche_completed)))
            return it->second.image_name;
        }
        return std::string();
      });
      if (!image.empty() || std::chrono::steady_clock::now() >= deadline) {
        std::string all = console->handler()->with_state([&](auto& s) {
          std::string t;
          for (const auto& r : s.reading_states) {
            t += r.id + " state " + std::to_string(r.state) + " err " + std::to_string(r.is_error);
            for (auto& [k, p] : r.progress) t += " " + k + "=" + p.image_name;
            t += "\n";
          }
          return t;
        });
        EXPECT_FALSE(image.empty()) << "no pass was reported replicated\n" << all
                                    << tail(server.what_happened(), 6000) << tail(client.what_happened(), 6000);
        return image;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The replica: the stored image over the base. It equals the disk
  // byte for byte (free areas of the sparse fixture are zeros on both), its
  // volume passes ntfsfix and gives every file back as it was. The bytes
  // the image held go to `sent_bytes`. The image is read from the
  // repository given (the server's when none).
  std::string check(const std::string& stored, const std::string& base, const std::string& disk,
                    std::uint64_t& sent_bytes, const fs::path& repository = {}) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;
    std::string copy = replay(repository.empty() ? repo : repository, stored, base, sent);
    EXPECT_EQ(copy.size(), disk.size()) << "the stored image " << stored << " is not readable or not closed";
    if (copy.size() != disk.size()) return copy;
    EXPECT_FALSE(sent.empty());
    sent_bytes = 0;
    for (const auto& [offset, length] : sent) sent_bytes += length;
    for (std::uint64_t at = 0; at < disk.size(); at += MiB) {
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

  // A blank disk as large as the source (or of `bytes`), as disk 1 of the
  // server's table.
  fs::path add_blank_target(std::uint64_t bytes = 0) {
    const fs::path target = dir / "target.img";
    platform::set_machine_root(server.machine_root());
    velmor_test::sh("truncate -s " + std::to_string(bytes ? bytes : fs::file_size(image)) + " " +
                    velmor_test::quoted(target));
    velmor_test::add_image_disk(1, target);
    platform::set_machine_root({});
    return target;
  }

  // The writing detail of a writing job of the same id that writes the
  // stored images of the disk (`base`) onto disk 1 of the server's table.
  quill::writing_job_create_detail writing_detail(const std::string& base) {
    quill::writing_job_create_detail w;
    w.detect_type = quill::detect_type::LOCAL_DISK;
    w.disks = {base};
    w.lun_mapping[base] = R"({"serial_number":"VLM1001"})";
    w.size_of_disks[base] = static_cast<std::int64_t>(fs::file_size(image));
    w.conn.type = quill::folder_type::LOCAL_FOLDER;
    w.conn.detail.local.path = repo.string();
    w.worker_thread_number = 2;
    return w;
  }
  // The console has that job write the stored image of the snapshot: the
  // job takes the target snapshot and finishes, and nothing of the image is
  // left in the repository. The console's report of the job (empty when it
  // did not finish).
  std::string write_back(quill::writing_job_create_detail& w, const std::string& base, const std::string& snapshot,
                         const std::string& stored, const std::string& mode) {
    w.snapshots.push_back(snapshot);
    w.snapshot_mapping[snapshot][base] = stored;
    console->handler()->with_state([&](auto& s) { s.writing_details[job_id] = w; });
    const fs::path report = dir / ("write-" + snapshot + ".jsonl");
    const fs::path key = dir / "server";
    auto watched = idl_test::run_python_peer(
        "writing_console.py", {"20001", (key / "server.crt").string(), (key / "server.key").string(), job_id,
                               std::to_string(console->port()), "240", report.string(), mode, snapshot});
    const std::string seen = velmor_test::read_file(report);
    EXPECT_EQ(watched.exit_code, 0) << watched.output << seen << server.what_happened();
    if (watched.exit_code != 0) return {};
    EXPECT_NE(seen.find("Target snapshot created."), std::string::npos) << seen;
    auto* handler = dynamic_cast<protecting_console*>(console->handler());
    EXPECT_TRUE(handler && handler->taken().count(snapshot));
    for (const auto& e : fs::directory_iterator(repo))
      EXPECT_NE(e.path().filename().string().rfind(stored, 0), 0u) << "left in the repository: " << e.path();
    EXPECT_EQ(checksum_leftovers(repo, server.log()), "");
    return seen;
  }

  // The console's job made a continuous one (its passes follow each other,
  // each a checkpoint image of the chain); its first pass watched to its end.
  bool continuous() {
    console->handler()->with_state([&](auto& s) {
      auto& k = s.reading_details[job_id];
      k.is_continuous_data_replication = true;
      k.__set_is_ready_for_checkpoint(true);
    });
    // (The continuous passes follow the first at once: the console may see
    // one of them begin before it sees the first end.)
    return !watch({}, "first.jsonl", true).empty();
  }

  void stop() {
    if (with_client_) {
      EXPECT_EQ(client.stop(), 0) << tail(client.what_happened(), 6000);
    }
    EXPECT_EQ(server.stop(), 0) << tail(server.what_happened(), 6000);
  }

  static constexpr std::uint64_t volume_offset = 2048 * 512;
  // The job type the console creates and watches.
  int kind = quill::job_type::physical_reading_job;
  // A throughput limit also sets the client's own send limit.
  bool own_send_limit = true;
  std::vector<std::pair<std::string, std::string>> client_environment;
  velmor_test::temp_dir dir{"protection"};
  const fs::path repo = dir / "repo";
  const fs::path files = dir / "files";
  const fs::path image = dir / "disk0.img";
  std::unique_ptr<velmor_test::tls_key_pair> keys;
  program_run server{dir / "server", SERVER_BINARY, "server"};
  program_run client{dir / "client", CLIENT_BINARY, "client"};
  velmor_test::peers::certificate_files certs = velmor_test::peers::make_test_certificates(dir / "pki");
  // The CA file the server trusts for HTTPS peers (the console's CA when
  // empty).
  fs::path curl_ca;
  std::unique_ptr<velmor_test::peers::test_console> console;
  std::string disk_key;
  std::vector<std::string> file_names{"notes.txt", "data.bin"};
  // The ext4 partition after the volume (offset, length), when there is one.
  std::pair<std::uint64_t, std::uint64_t> ext4{0, 0};
  std::vector<velmor_test::foreign_partition> foreign;
  // Set by a change that waits before it writes: the number of images the
  // chain held when the write began (the images made while it waited are
  // not the change's).
  std::optional<std::size_t> images_at_write;

 private:
  std::uint64_t volume_bytes_;
  std::string guid_;
  bool with_client_ = true;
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
  // The ext4 partition is in the replica (compared with the rest above) and
  // passes its check there; no partition is named as left out.
  const std::string seen = velmor_test::read_file(rig.dir / "first.jsonl");
  EXPECT_EQ(seen.find("left out"), std::string::npos) << seen.substr(seen.size() > 2000 ? seen.size() - 2000 : 0);
  {
    const fs::path part = rig.dir / "ext4.part";
    velmor_test::write_file(part, replica.substr(rig.ext4.first, rig.ext4.second));
    std::string out;
    EXPECT_EQ(velmor_test::sh("e2fsck -fn " + velmor_test::quoted(part), &out), 0) << out;
  }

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

// The first disk a pass sent after `from` bytes of the client's log: the
// bytes its workers sent (the disk's "data size") and the seconds from the
// workers' start to the disk's end, by the log's own times; found is false
// when the log holds no such disk.
struct sent_disk {
  bool found = false;
  std::uint64_t bytes = 0;
  double seconds = 0;
  std::size_t end = 0;  // where in the log it ended
};
sent_disk sent_in_log(const std::string& log, std::size_t from) {
  sent_disk out;
  auto time_of = [&](std::size_t at) {
    const std::size_t line = log.rfind('\n', at);
    std::tm t{};
    int ms = 0;
    if (std::sscanf(log.c_str() + (line == std::string::npos ? 0 : line + 1), "%d-%d-%d %d:%d:%d.%d", &t.tm_year,
                    &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec, &ms) != 7)
      return -1.0;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<double>(::timegm(&t)) + ms / 1000.0;
  };
  const std::size_t start = log.find("Number of running threads is", from);
  if (start == std::string::npos) return out;
  static const std::regex done(R"(read completed, data size is (\d+)\.)");
  std::smatch m;
  const std::string rest = log.substr(start);
  if (!std::regex_search(rest, m, done)) return out;
  out.end = start + static_cast<std::size_t>(m.position(0));
  out.bytes = std::stoull(m[1]);
  out.seconds = time_of(out.end) - time_of(start);
  out.found = time_of(start) > 0 && out.seconds > 0;
  return out;
}

// What the client's command line lists of its throttlings (its output in
// the file named, in the rig's folder).
std::string list_throttlings(protection_rig& rig, const std::string& name) {
  const fs::path out = rig.dir / name;
  const pid_t pid = velmor_test::spawn({(rig.dir / "client" / "client").string(), "--list-throttlings"}, out,
                                       rig.client.machine_root());
  EXPECT_EQ(velmor_test::wait_exit(pid, std::chrono::seconds(60)), 0) << velmor_test::read_file(out);
  return velmor_test::read_file(out);
}
// What the kernel holds on the loopback ("qdisc", "class" or "filter").
std::string loopback_tc(const std::string& what) {
  std::string out;
  velmor_test::sh("tc " + what + " show dev lo", &out);
  return out;
}

// A job's throughput limit is a limit on the network. Where the client may
// shape real traffic (here in a network namespace the test makes for
// itself), Traffic Control takes the job's rule for the server's address and
// TLS port, `list_network_throttling` names it while the kernel holds it,
// and the pass's data leaves at no more than the limit (its own writers set
// none: the system throttles the job). The rule goes with the pass: the next
// pass, its limit lifted by the console, is not held.
TEST(protection_process, a_pass_throttled_on_the_network_sends_at_its_limit_and_the_next_freely) {
  if (!velmor_test::own_network()) GTEST_SKIP() << "no network namespace of the test's own: no traffic is shaped here";
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  std::string probe;
  if (velmor_test::sh("tc qdisc show dev lo", &probe) != 0) GTEST_SKIP() << "no tc program here: " << probe;
  constexpr std::int32_t limit_kb = 256;
  const double rate = limit_kb * 1024.0;  // bytes per second
  protection_rig rig(16 * MiB, 8 * MiB, 1 * MiB);
  ASSERT_FALSE(rig.disk_key.empty());
  const std::string at_snapshot = velmor_test::read_file(rig.image);
  rig.own_send_limit = false;
  rig.client_environment = {{"VELMOR_ALLOW_TRAFFIC_SHAPING", "1"}};
  rig.start(limit_kb);
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  auto list = [&](const std::string& name) { return list_throttlings(rig, name); };

  // While the pass runs: what the client lists, and what the kernel holds
  // at that moment.
  std::atomic<bool> watched{false};
  std::string listed, classes, filters;
  std::thread looker([&] {
    for (int n = 0; !watched && listed.empty(); ++n) {
      const std::string now = list("list" + std::to_string(n % 2) + ".txt");
      if (now.find(" : ") != std::string::npos) {
        listed = now;
        classes = loopback_tc("class");
        filters = loopback_tc("filter");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const std::string first = rig.watch({}, "first.jsonl");
  watched = true;
  looker.join();
  ASSERT_FALSE(first.empty());
  EXPECT_NE(listed.find("127.0.0.1:20001 : 2048 Kbit/sec"), std::string::npos) << listed;
  EXPECT_NE(classes.find("rate 2097Kbit ceil 2097Kbit"), std::string::npos) << classes;
  EXPECT_NE(filters.find("match 7f000001/ffffffff at 16"), std::string::npos) << filters;
  EXPECT_NE(filters.find("match 00004e21/0000ffff at 20"), std::string::npos) << filters;  // port 20001
  std::uint64_t first_bytes = 0;
  const std::string replica = rig.check(first, "", at_snapshot, first_bytes);

  const sent_disk one = sent_in_log(velmor_test::read_file(rig.client.log()), 0);
  ASSERT_TRUE(one.found) << tail(velmor_test::read_file(rig.client.log()), 6000);
  std::cout << "throttled pass: " << one.bytes << " bytes in " << one.seconds << " s, " << one.bytes / one.seconds / rate
            << " times the limit\n";
  // Large enough that the bucket's second at the start is within the margin.
  EXPECT_GE(one.bytes, static_cast<std::uint64_t>(12 * rate));
  EXPECT_LE(one.bytes / one.seconds, 1.1 * rate);
  // The rule went with the pass, from the list and from the kernel.
  EXPECT_EQ(list("after.txt").find(" : "), std::string::npos);
  EXPECT_EQ(loopback_tc("class").find("7e1:"), std::string::npos) << loopback_tc("class");
  EXPECT_NE(loopback_tc("qdisc").find("qdisc noqueue 0: root"), std::string::npos) << loopback_tc("qdisc");

  // The next pass, the whole data file rewritten and no limit set, is not
  // held by what the first left: the loopback has no shaping all along,
  // and the pass goes well past the old limit (what the host's disk allows
  // under load: twice the limit, where a held pass would stay below it).
  rig.console->handler()->with_state(
      [&](auto& s) { s.reading_details[job_id].network_throughput_throttling = 0; });
  // (A resume while the pass still winds down is not a new pass: the
  // console asks once the job's run has ended.)
  for (int i = 0; i < 600 && velmor_test::read_file(rig.server.log()).find(std::string(job_id) + ".prt) : exit") ==
                                 std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  velmor_test::write_file(rig.files / "data.bin", velmor_test::noise(1 * MiB, 12));
  rig.put_files({"data.bin"});
  const std::string changed = velmor_test::read_file(rig.image);
  watched = false;
  std::string shaped;
  std::thread second_looker([&] {
    while (!watched && shaped.empty()) {
      if (const std::string q = loopback_tc("qdisc"); q.find("qdisc noqueue 0: root") == std::string::npos) shaped = q;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const std::string second = rig.watch({"resume", first}, "second.jsonl");
  watched = true;
  second_looker.join();
  EXPECT_EQ(shaped, "");
  ASSERT_FALSE(second.empty());
  std::uint64_t second_bytes = 0;
  rig.check(second, replica, changed, second_bytes);
  const sent_disk two = sent_in_log(velmor_test::read_file(rig.client.log()), one.end);
  ASSERT_TRUE(two.found) << tail(velmor_test::read_file(rig.client.log()), 6000);
  std::cout << "next pass: " << two.bytes << " bytes in " << two.seconds << " s, " << two.bytes / two.seconds / rate
            << " times the first pass's limit\n";
  EXPECT_GE(two.bytes, 1 * MiB);
  EXPECT_GE(two.bytes / two.seconds, 2 * rate);
  rig.stop();
}

// Where the client may not shape real traffic (as by default), Traffic
// Control reports no interface: the job's rule is refused, nothing is
// listed or put into the kernel, and the client's own writers keep the
// job's limit, so the pass still leaves at no more than it.
TEST(protection_process, where_traffic_control_cannot_throttle_a_pass_the_clients_writers_keep_its_limit) {
  if (!velmor_test::own_network()) GTEST_SKIP() << "no network namespace of the test's own for the kernel's state";
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  // (The writers' limit has no bucket to spend first: a higher rate keeps
  // the pass short.)
  constexpr std::int32_t limit_kb = 1024;
  const double rate = limit_kb * 1024.0;
  protection_rig rig(16 * MiB, 8 * MiB, 1 * MiB);
  ASSERT_FALSE(rig.disk_key.empty());
  rig.own_send_limit = false;
  rig.start(limit_kb);
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  std::atomic<bool> watched{false};
  std::string listed, classes;
  std::thread looker([&] {
    for (int n = 0; !watched; ++n) {
      const std::string now = list_throttlings(rig, "list" + std::to_string(n % 2) + ".txt");
      if (now.find(" : ") != std::string::npos) listed = now;
      if (const std::string c = loopback_tc("class"); !c.empty()) classes = c;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const std::string first = rig.watch({}, "first.jsonl");
  watched = true;
  looker.join();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(listed, "");
  EXPECT_EQ(classes, "");
  const std::string log = velmor_test::read_file(rig.client.log());
  EXPECT_NE(log.find("Configuring network throttling"), std::string::npos);
  const sent_disk one = sent_in_log(log, 0);
  ASSERT_TRUE(one.found) << tail(log, 6000);
  std::cout << "pass held by the client's writers: " << one.bytes << " bytes in " << one.seconds << " s, "
            << one.bytes / one.seconds / rate << " times the limit\n";
  EXPECT_LE(one.bytes / one.seconds, 1.1 * rate);
  EXPECT_GE(one.bytes / one.seconds, 0.3 * rate);  // held, not stalled
  const std::string record = velmor_test::read_file(rig.client.machine_root() / "traffic_control" / "shaping.log");
  EXPECT_NE(record.find("Traffic Control reports no interface: shaping real traffic is not allowed here"),
            std::string::npos)
      << record;
  rig.stop();
}

// The disk of the killed-pass tests. A pass's reading is held to a
// throughput that makes it last six to eight seconds, well past the latest
// kill (3 s after the reading began, or once the server counts 60% of the
// file sent), so the kill always cuts a pass.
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

// A program killed (-9) during each of two passes and started again (the
// server at a random instant of each; the client in the first pass once
// the server counts a random part of the file sent, in the second at a
// random instant): every pass still ends with a replica equal to the disk,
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

  // On any failure the programs' logs are shown (the folder goes with the
  // test).
  struct logs_on_failure {
    protection_rig& rig;
    ~logs_on_failure() {
      if (::testing::Test::HasFailure())
        std::cout << "the server's last words:\n"
                  << tail(rig.server.what_happened(), 12000) << "\nthe client's last words:\n"
                  << tail(rig.client.what_happened(), 12000) << "\n";
    }
  } shown{rig};
  // The bytes of the pass the server counts as sent, as the console last
  // saw them (0 before the report names the pass's image).
  auto counted = [&](const std::string& report, const std::string& previous) {
    std::uint64_t sent = 0;
    for_each_progress(rig.dir / report, [&](const boost::property_tree::ptree& p) {
      if (p.get<std::string>("image") != previous) sent = p.get<std::uint64_t>("progress");
    });
    return sent;
  };
  // Kills the victim at a random instant after the pass began to read (a
  // pass the client was killed in reads twice: the count is taken at the
  // pass's start), or, when `once_counted` is not 0, as soon as the server
  // counts that many bytes of the pass sent; waits two seconds and starts
  // it again, while the console watches.
  auto reads = [&] {
    const std::string log = velmor_test::read_file(rig.client.log());
    int n = 0;
    for (auto at = log.find("Reading data from disk 0."); at != std::string::npos;
         at = log.find("Reading data from disk 0.", at + 1))
      ++n;
    return n;
  };
  auto pass_with_a_kill = [&](std::vector<std::string> mode, const std::string& report,
                              std::uint64_t once_counted = 0) {
    const int reads_before = reads();
    std::string stored;
    std::thread watcher([&] { stored = rig.watch(mode, report, true); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (reads() <= reads_before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string previous = mode.size() > 1 ? mode[1] : std::string();
    if (once_counted) {
      std::uint64_t sent = 0;
      while ((sent = counted(report, previous)) < once_counted && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::cout << "killed the client once the server counted " << sent << " bytes of the pass sent\n";
    } else {
      const int delay = std::uniform_int_distribution<int>(0, 3000)(random);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      std::cout << "killed " << (kill_server ? "the server" : "the client") << " " << delay << " ms into the pass\n";
    }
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
  // A client killed once the server counts part of the file sent: the
  // status it saved at the pass's start is older than what the server
  // tells the new process, which must still hand the next pass the sums
  // of every block, or the next pass sends those blocks again.
  const std::uint64_t once_counted =
      kill_server ? 0
                  : std::uniform_int_distribution<std::uint64_t>(killed_pass.data_bytes * 35 / 100,
                                                                 killed_pass.data_bytes * 60 / 100)(random);
  const std::string first = pass_with_a_kill({}, "first.jsonl", once_counted);
  ASSERT_FALSE(first.empty());
  std::uint64_t first_bytes = 0, second_bytes = 0;
  const std::string replica = rig.check(first, "", at_snapshot, first_bytes);
  ASSERT_EQ(replica.size(), at_snapshot.size());

  // About 1% of the used bytes change: 512 KiB of the data file, in place.
  rig.rewrite("data.bin", killed_pass.change_at, 512 * 1024, 'c');
  rig.put_files({"data.bin"});
  const std::string changed = velmor_test::read_file(rig.image);
  const std::string second = pass_with_a_kill({"resume", first}, "second.jsonl");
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
  const fs::path target = rig.add_blank_target();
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

  quill::writing_job_create_detail w = rig.writing_detail(base);
  std::string out;
  auto write_back = [&](const std::string& snapshot, const std::string& stored, const std::string& mode,
                        const std::string& disk) {
    if (rig.write_back(w, base, snapshot, stored, mode).empty()) return;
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

  // A provision over the written target, its conversion skipped: the
  // server finds the target by identity, reports the provision finished to
  // the console, and the target still holds the source disk.
  const std::string provision_id = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
  quill::recovery_job_create_detail p;
  p.detect_type = quill::detect_type::LOCAL_DISK;
  p.lun_mapping["boot"] = R"({"serial_number":"VLM1001"})";
  p.skip_system_injection = true;
  rig.console->handler()->with_state([&](auto& s) { s.recovery_details[provision_id] = p; });
  const fs::path report = rig.dir / "provision.jsonl";
  const fs::path key = rig.dir / "server";
  auto watched = idl_test::run_python_peer(
      "writing_console.py", {"20001", (key / "server.crt").string(), (key / "server.key").string(), provision_id,
                             std::to_string(rig.console->port()), "240", report.string(), "create", "-",
                             "--recovery"});
  ASSERT_EQ(watched.exit_code, 0) << watched.output << velmor_test::read_file(report) << rig.server.what_happened();
  const std::string seen = velmor_test::read_file(report);
  EXPECT_NE(seen.find("System conversion skipped."), std::string::npos) << seen;
  auto states = rig.console->handler()->with_state([](auto& s) { return s.recovery_states; });
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().id, provision_id);
  EXPECT_EQ(states.back().state, quill::job_state::job_state_finished);
  EXPECT_FALSE(states.back().is_error);
  EXPECT_TRUE(velmor_test::read_file(target) == changed) << "the provision changed the target";
  {
    platform::set_machine_root(rig.server.machine_root());
    auto entry = platform::disks::find_disk(1);
    platform::set_machine_root({});
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->offline) << "a target that is no boot disk of the machine goes offline";
  }
  // The writing job's thread looked for its targets with COM initialised:
  // the storage found its back-end.
  const std::string log = velmor_test::read_file(rig.server.log());
  EXPECT_EQ(log.find("CoCreateInstance failed"), std::string::npos) << velmor_test::tail(log, 6000);
  rig.stop();
}

// A pass written back onto a target 256 MiB larger than the source: the
// volume's bytes are the source's, and the target's GPT is whole, its
// backup header and array at the target's end (sgdisk finds no problem).
TEST(protection_process, a_write_back_onto_a_larger_target_moves_the_backup_table_to_its_end) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  protection_rig rig(40 * MiB, 32 * MiB, 4 * MiB);
  ASSERT_FALSE(rig.disk_key.empty());
  const std::string at_snapshot = velmor_test::read_file(rig.image);
  const fs::path target = rig.add_blank_target(at_snapshot.size() + 256 * MiB);
  rig.start();
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  const std::string first = rig.watch({}, "first.jsonl");
  ASSERT_FALSE(first.empty());
  const std::string base = image_base(rig.repo, first);
  auto w = rig.writing_detail(base);
  ASSERT_FALSE(rig.write_back(w, base, "w1", first, "create").empty());
  const std::string written = velmor_test::read_file(target);
  ASSERT_EQ(written.size(), at_snapshot.size() + 256 * MiB);
  EXPECT_TRUE(written.compare(protection_rig::volume_offset, 32 * MiB, at_snapshot, protection_rig::volume_offset,
                              32 * MiB) == 0)
      << "the volume's bytes differ";
  std::string out;
  EXPECT_EQ(velmor_test::sh("sgdisk -v " + velmor_test::quoted(target) + " 2>&1 | grep -q 'No problems found'"), 0)
      << (velmor_test::sh("sgdisk -v " + velmor_test::quoted(target), &out), out);
  // The primary header names the backup at the last sector and the usable
  // area up to the backup's 32 sectors of entries.
  auto le64 = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(written[at + i]);
    return v;
  };
  const std::uint64_t last = written.size() / 512 - 1;
  EXPECT_EQ(le64(512 + 32), last);
  EXPECT_EQ(le64(512 + 48), last - 33);
  EXPECT_EQ(written.compare(last * 512, 8, "EFI PART"), 0);
  rig.check_volume(written);
  rig.stop();
}

// A disk with ext4, XFS and FAT32 partitions and one of an unknown type
// full of random bytes beside its NTFS volume, protected and written back
// by a writing job of the same id: each partition of the target has the
// sha256 of the source's, each file system's check passes on it (the NTFS
// volume's files read back as they were), and neither job names a
// partition left out.
TEST(protection_process, every_partition_of_a_disk_is_protected_and_written_back) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  protection_rig rig(180 * MiB, 40 * MiB, 3 * MiB, 0, true);
  ASSERT_FALSE(rig.disk_key.empty());
  ASSERT_EQ(rig.foreign.size(), 4u);
  const fs::path target = rig.add_blank_target();
  const std::string at_snapshot = velmor_test::read_file(rig.image);
  rig.start();
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";

  const std::string first = rig.watch({}, "first.jsonl");
  ASSERT_FALSE(first.empty());
  const std::string protected_seen = velmor_test::read_file(rig.dir / "first.jsonl");
  EXPECT_EQ(protected_seen.find("left out"), std::string::npos) << tail(protected_seen, 3000);
  const std::string base = image_base(rig.repo, first);
  ASSERT_EQ(base, disk_id);
  auto w = rig.writing_detail(base);
  const std::string written_seen = rig.write_back(w, base, "w1", first, "create");
  ASSERT_FALSE(written_seen.empty());
  EXPECT_EQ(written_seen.find("left out"), std::string::npos) << tail(written_seen, 3000);

  const std::string written = velmor_test::read_file(target);
  ASSERT_EQ(written.size(), at_snapshot.size());
  rig.check_volume(written);
  std::string out;
  EXPECT_EQ(velmor_test::sh("sgdisk -v " + velmor_test::quoted(target), &out), 0) << out;
  auto t = velmor_test::read_sfdisk_json(rig.image);
  ASSERT_EQ(t.partitions.size(), 1 + rig.foreign.size());
  for (std::size_t i = 0; i < t.partitions.size(); ++i) {
    const std::uint64_t at = t.partitions[i].start * 512, length = t.partitions[i].size * 512;
    const fs::path was = rig.dir / "was.part", now = rig.dir / "now.part";
    velmor_test::write_file(was, at_snapshot.substr(at, length));
    velmor_test::write_file(now, written.substr(at, length));
    const std::string kind = i == 0 ? std::string("ntfs") : rig.foreign[i - 1].kind;
    EXPECT_EQ(sha256_of(now), sha256_of(was)) << "partition " << i + 1 << " (" << kind << ")";
    if (i > 0) {
      EXPECT_EQ(velmor_test::check_foreign(rig.foreign[i - 1], now, &out), 0) << kind << ": " << out;
    }
    fs::remove(was);
    fs::remove(now);
  }
  rig.stop();
}

// The files of a folder whose names start with the prefix: name -> bytes.
std::map<std::string, std::string> files_of(const fs::path& folder, const std::string& prefix) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && e.is_regular_file()) out[name] = velmor_test::read_file(e.path());
  }
  return out;
}

// The image of a disk stored into a server's repository through its image
// intake (plain port 20000 on 127.0.0.1) by the Python intake peer, which
// then replays the repository's files itself against the disk: what
// differs from `previous` (a first image: every byte that is not zero), as
// the next snapshot of disk `disk_id`. Its name, as the console would give
// it; empty when the peer failed.
std::string store_through_intake(const fs::path& repo, const fs::path& disk, int number,
                                 const fs::path& previous = {}) {
  char name[80];
  std::snprintf(name, sizeof name, "%s_7c9e6679-7425-40de-944b-e07fc1f9%04d", disk_id.c_str(), number);
  std::vector<std::string> args{"--port", "20000", "--source", disk.string(), "--repo", repo.string(),
                                "--job", job_id, "--key", disk_id, "--name", name};
  if (!previous.empty()) args.insert(args.end(), {"--previous", previous.string()});
  auto stored = idl_test::run_python_peer("../image_store/peer/intake_peer.py", args);
  EXPECT_EQ(stored.exit_code, 0) << stored.output;
  return stored.exit_code == 0 ? std::string(name) : std::string();
}

// Both volumes of a GPT disk, ext4 and NTFS, written by the built server:
// the disk's images, stored as two snapshots through the server's intake by
// the Python peer, are written by a writing job that a Python console
// creates over TLS, onto a blank disk of the server's table; the console
// reads the pass's messages. After each
// snapshot that disk equals the source; its table passes sgdisk -v, the
// ext4 volume e2fsck -fn and the NTFS volume ntfsfix -n with every file's
// sha256 as put there; the repository holds nothing of the written image.
TEST(protection_process, a_writing_job_writes_an_ext4_and_ntfs_disk_snapshot_by_snapshot) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  protection_rig rig(40 * MiB, 32 * MiB, 3 * MiB);
  fs::create_directories(rig.dir / "mixed");
  velmor_test::two_volume_disk disk(rig.dir / "mixed");
  const fs::path target = rig.add_blank_target(disk.disk_bytes);
  rig.start(0, nullptr, false, false);
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  auto* handler = dynamic_cast<protecting_console*>(rig.console->handler());
  ASSERT_TRUE(handler);

  quill::writing_job_create_detail w;
  w.detect_type = quill::detect_type::LOCAL_DISK;
  w.disks = {disk_id};
  w.lun_mapping[disk_id] = R"({"serial_number":"VLM1001"})";
  w.size_of_disks[disk_id] = static_cast<std::int64_t>(disk.disk_bytes);
  w.conn.type = quill::folder_type::LOCAL_FOLDER;
  w.conn.detail.local.path = rig.repo.string();
  w.worker_thread_number = 2;
  const fs::path key = rig.dir / "server";
  auto write_back = [&](const std::string& snapshot, const std::string& image, const std::string& mode) {
    w.snapshots.push_back(snapshot);
    w.snapshot_mapping[snapshot][disk_id] = image;
    rig.console->handler()->with_state([&](auto& s) { s.writing_details[job_id] = w; });
    const fs::path report = rig.dir / ("write-" + snapshot + ".jsonl");
    auto watched = idl_test::run_python_peer(
        "writing_console.py", {"20001", (key / "server.crt").string(), (key / "server.key").string(), job_id,
                               std::to_string(rig.console->port()), "240", report.string(), mode, snapshot});
    ASSERT_EQ(watched.exit_code, 0) << watched.output << tail(velmor_test::read_file(report), 3000)
                                    << rig.server.what_happened();
    // The console read the pass's messages through get_job.
    const std::string seen = velmor_test::read_file(report);
    for (const char* message : {"Writing data from disk", "Synchronized snapshot data.", "Target snapshot created."})
      EXPECT_NE(seen.find(message), std::string::npos) << message << "\n" << tail(seen, 3000);
    EXPECT_TRUE(handler->taken().count(snapshot));
    EXPECT_EQ(files_of(rig.repo, image).size(), 0u) << "the repository still holds some of " << image;
    const std::string written = velmor_test::read_file(target);
    EXPECT_TRUE(written == velmor_test::read_file(disk.image)) << "the target differs from the disk of " << snapshot;
    disk.check(target, written);
  };
  const std::string first = store_through_intake(rig.repo, disk.image, 1);
  ASSERT_FALSE(first.empty());
  write_back("w1", first, "create");

  const fs::path before = rig.dir / "mixed" / "first.img";
  fs::copy_file(disk.image, before);
  disk.change();
  const std::string second = store_through_intake(rig.repo, disk.image, 2, before);
  ASSERT_FALSE(second.empty());
  write_back("w2", second, "resume");
  rig.stop();
}

// Three images of the disk stored through the server's intake as a chain
// (each what differs from the disk the one before gave, its record naming
// that one as its parent), and a writing job that writes the second onto a
// blank disk of the server's table: it writes the first, then the second,
// and both leave the repository. Then a writing job of its own for each
// image, each onto the blank disk again: of the first and of the second
// (written and gone), and of the third (written over the second). Each
// ends at once with its error mark and the reason among its messages, the
// disk untouched and the third image still there.
TEST(protection_process, a_writing_job_of_an_image_the_repository_no_longer_holds_ends_at_once_with_the_reason) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  protection_rig rig(40 * MiB, 32 * MiB, 3 * MiB);
  const fs::path target = rig.add_blank_target();
  const std::uint64_t size = fs::file_size(target);
  rig.start(0, nullptr, false, false);
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  std::vector<std::string> chain, disks;
  const fs::path before = rig.dir / "before.img";
  for (int n = 1; n <= 3; ++n) {
    if (n > 1) {
      fs::copy_file(rig.image, before, fs::copy_options::overwrite_existing);
      rig.rewrite("data.bin", static_cast<std::size_t>(n - 2) * MiB, MiB / 2, static_cast<char>('a' + n));
      rig.put_files({"data.bin"});
    }
    const std::string name = store_through_intake(rig.repo, rig.image, n, n > 1 ? before : fs::path());
    ASSERT_FALSE(name.empty());
    if (n > 1) {
      server::image_file h;
      ASSERT_TRUE(read_record(rig.repo, name, h));
      h.parent = tessel::from_utf8(chain.back());
      ASSERT_TRUE(server::connection_op::get_local_op(rig.repo.string())->write_file(tessel::from_utf8(name), h));
    }
    chain.push_back(name);
    disks.push_back(velmor_test::read_file(rig.image));
  }
  const fs::path key = rig.dir / "server";
  // A writing job of its own (its id ends in n) that writes the image as
  // snapshot "w<n>": the console's exit code, what the console saw.
  auto write = [&](int n, const std::string& image, bool until_error) {
    quill::writing_job_create_detail w = rig.writing_detail(disk_id);
    const std::string writer = "9e8d7c6b-5a49-4837-a625-1403f2e1d0e" + std::to_string(n);
    const std::string snapshot = "w" + std::to_string(n);
    w.snapshots = {snapshot};
    w.snapshot_mapping[snapshot][disk_id] = image;
    rig.console->handler()->with_state([&](auto& s) { s.writing_details[writer] = w; });
    const fs::path report = rig.dir / ("write-" + snapshot + ".jsonl");
    std::vector<std::string> args{"20001", (key / "server.crt").string(), (key / "server.key").string(), writer,
                                  std::to_string(rig.console->port()), until_error ? "60" : "240", report.string(),
                                  "create", snapshot};
    if (until_error) args.push_back("--until-error");
    const int code = idl_test::run_python_peer("writing_console.py", args).exit_code;
    return std::make_pair(code, velmor_test::read_file(report));
  };
  {
    const auto [code, seen] = write(1, chain[1], false);
    ASSERT_EQ(code, 0) << tail(seen, 3000) << tail(rig.server.what_happened(), 6000);
    ASSERT_TRUE(velmor_test::read_file(target) == disks[1]) << "the target is not the disk of the second image";
    ASSERT_TRUE(files_of(rig.repo, chain[0]).empty() && files_of(rig.repo, chain[1]).empty())
        << "the images written are still in the repository";
  }
  const struct {
    const char* what;
    std::string image, reason;
  } cases[] = {
      {"the first image, written and gone", chain[0], "Image " + chain[0] + " is not in the repository"},
      {"the second image, written and gone", chain[1], "Image " + chain[1] + " is not in the repository"},
      {"the third image, written over the second", chain[2], "Image " + chain[2] + " is written over image " + chain[1]},
  };
  int n = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::resize_file(target, 0);
    fs::resize_file(target, size);
    const auto began = std::chrono::steady_clock::now();
    const auto [code, seen] = write(n++, c.image, true);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    std::cout << c.what << ": the job ended after " << took << " s\n";
    EXPECT_EQ(code, 2) << "the job did not end with its error mark\n" << tail(seen, 3000);
    EXPECT_LT(took, 30);
    EXPECT_NE(seen.find(c.reason), std::string::npos) << tail(seen, 3000);
    EXPECT_TRUE(velmor_test::read_file(target) == std::string(size, '\0')) << "the target was written";
    EXPECT_FALSE(files_of(rig.repo, chain[2]).empty()) << "the third image was removed";
  }
  rig.stop();
}

// Names of every kind (the table of names) as the file a writing job of the
// built server writes a disk into, VHDX and VHD: the console maps the disk
// to the name, the job writes the stored image into the file of that name
// in the virtual disk folder, and each either ends with the file holding
// the disk, read back by qemu-img, or fails with an error code in its
// messages; the server goes on all the while and stops cleanly.
TEST(protection_process, a_writing_job_writes_virtual_disk_files_of_every_kind_of_name) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  protection_rig rig(16 * MiB, 8 * MiB, 1 * MiB);
  rig.start(0, nullptr, false, false);
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  const fs::path vms = rig.dir / "vms", key = rig.dir / "server";
  const std::string disk = velmor_test::read_file(rig.image);
  int number = 0;
  for (const auto& n : velmor_test::name_cases()) {
    for (const auto type : {quill::virtual_disk_format::VHDX, quill::virtual_disk_format::VHD}) {
      const bool vhdx = type == quill::virtual_disk_format::VHDX;
      SCOPED_TRACE(std::string(n.label) + (vhdx ? " vhdx" : " vhd"));
      ++number;
      char id[48];
      std::snprintf(id, sizeof id, "5e7a0b1c-2d3e-4f5a-8b6c-7d8e9f0a1b%02d", number % 100);
      std::string name;
      ASSERT_TRUE(platform::name_to_utf8(n.stem, name));
      const std::string image = store_through_intake(rig.repo, rig.image, number);
      ASSERT_FALSE(image.empty());
      quill::writing_job_create_detail w;
      w.detect_type = quill::detect_type::VIRTUAL_DISK;
      w.disks = {disk_id};
      w.lun_mapping[disk_id] = name;
      w.size_of_disks[disk_id] = static_cast<std::int64_t>(disk.size());
      w.host_name = "host1";
      w.options.__isset.virtual_disk = true;
      w.options.virtual_disk.path = vms.string();
      w.options.virtual_disk.type = type;
      w.conn.type = quill::folder_type::LOCAL_FOLDER;
      w.conn.detail.local.path = rig.repo.string();
      w.worker_thread_number = 2;
      const std::string snapshot = "w" + std::to_string(number);  // a snapshot the console counts as taken once taken
      w.snapshots = {snapshot};
      w.snapshot_mapping[snapshot][disk_id] = image;
      rig.console->handler()->with_state([&](auto& s) { s.writing_details[id] = w; });
      const fs::path report = rig.dir / ("names-" + std::to_string(number) + ".jsonl");
      auto watched = idl_test::run_python_peer(
          "writing_console.py", {"20001", (key / "server.crt").string(), (key / "server.key").string(), id,
                                 std::to_string(rig.console->port()), "60", report.string(), "create", snapshot});
      const std::string seen = velmor_test::read_file(report);
      const fs::path file = vms / "host1" / (name + (vhdx ? ".vhdx" : ".vhd"));
      if (watched.exit_code == 0) {
        ASSERT_TRUE(fs::exists(file)) << "the job finished without the file";
        const fs::path raw = rig.dir / "names.raw";
        std::string out;
        EXPECT_EQ(velmor_test::sh("qemu-img convert -f " + std::string(vhdx ? "vhdx" : "vpc") + " -O raw " +
                                      velmor_test::quoted(file) + " " + velmor_test::quoted(raw),
                                  &out),
                  0)
            << out;
        EXPECT_TRUE(velmor_test::read_file(raw).substr(0, disk.size()) == disk) << "the file differs from the disk";
        fs::remove(raw);
      } else {
        // Refused: the job says why in its messages, as an error.
        EXPECT_NE(seen.find("Unable to create virtual disk file"), std::string::npos) << tail(seen, 3000);
      }
      ASSERT_TRUE(velmor_test::port_listening(20001)) << "the server ended\n" << rig.server.what_happened();
    }
  }
  rig.stop();
}

// A writing job of the protection job's id, writing in place onto a blank
// disk of the server's table with no server below it, takes the pass's data
// directly: the client's images go through the intake straight onto the
// disk, no block file is ever in the repository, the writing job learns the
// pass's snapshot (replicating; an offline job's pass is named by the job
// id), and after the pass the disk equals the source, its table and volume
// sound. The same for a physical and an offline job.
void direct_pass(int kind) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  protection_rig rig(40 * MiB, 32 * MiB, 3 * MiB);
  rig.kind = kind;
  ASSERT_FALSE(rig.disk_key.empty());
  const fs::path target = rig.add_blank_target();
  const std::string at_snapshot = velmor_test::read_file(rig.image);
  rig.start(0, nullptr, true);
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  auto* console = rig.console->handler();

  quill::writing_job_create_detail w;
  w.detect_type = quill::detect_type::LOCAL_DISK;
  w.disks = {disk_id};
  w.lun_mapping[disk_id] = R"({"serial_number":"VLM1001"})";
  w.size_of_disks[disk_id] = static_cast<std::int64_t>(fs::file_size(rig.image));
  w.conn.type = quill::folder_type::LOCAL_FOLDER;
  w.conn.detail.local.path = rig.repo.string();
  w.worker_thread_number = 2;
  console->with_state([&](auto& s) { s.writing_details[job_id] = w; });
  const fs::path key = rig.dir / "server";
  auto writing_console = [&](const std::string& mode, const std::string& report, int seconds) {
    return idl_test::run_python_peer("writing_console.py",
                                     {"20001", (key / "server.crt").string(), (key / "server.key").string(), job_id,
                                      std::to_string(rig.console->port()), std::to_string(seconds),
                                      (rig.dir / report).string(), mode, "-"});
  };
  auto made = writing_console("make", "make.jsonl", 30);
  ASSERT_EQ(made.exit_code, 0) << made.output << rig.server.what_happened();
  // The job's first run fetched its detail (and holds it a moment later).
  ASSERT_TRUE(console->wait_for_calls("get_writing_job_create_detail", 1, 30000)) << rig.server.what_happened();
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // Every block file that shows up in the repository during the pass.
  std::atomic<bool> passed{false};
  std::set<std::string> blocks;
  std::thread scanner([&] {
    const std::regex block_file(".*-[0-9]{8}");
    while (!passed) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(rig.repo, ec))
        if (std::regex_match(e.path().filename().string(), block_file)) blocks.insert(e.path().filename().string());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const std::string first = rig.watch({}, "first.jsonl");
  passed = true;
  scanner.join();
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(blocks.empty()) << "a block file went through the repository: " << *blocks.begin();
  const std::string written = velmor_test::read_file(target);
  EXPECT_TRUE(written == at_snapshot) << "the disk differs from the source";
  std::string out;
  EXPECT_EQ(velmor_test::sh("sgdisk -v " + velmor_test::quoted(target), &out), 0) << out;
  rig.check_volume(written);

  // The writing job replicates the pass's snapshot.
  writing_console("watch", "after.jsonl", 2);
  std::string last;
  std::istringstream lines(velmor_test::read_file(rig.dir / "after.jsonl"));
  for (std::string line; std::getline(lines, line);) last = line;
  ASSERT_FALSE(last.empty());
  boost::property_tree::ptree t;
  std::istringstream in(last);
  boost::property_tree::read_json(in, t);
  EXPECT_TRUE(t.get<int>("state") & quill::job_state::job_state_replicating) << last;
  EXPECT_FALSE(t.get<std::string>("snapshot").empty()) << last;
  if (kind == quill::job_type::offline_reading_job) {
    EXPECT_EQ(t.get<std::string>("snapshot"), job_id) << last;
  }
  rig.stop();
}

TEST(protection_process, a_pass_into_a_ready_writing_job_of_the_same_id_goes_straight_onto_its_disk) {
  direct_pass(quill::job_type::physical_reading_job);
}

TEST(protection_process, an_offline_pass_into_a_ready_writing_job_of_the_same_id_goes_straight_onto_its_disk) {
  direct_pass(quill::job_type::offline_reading_job);
}

// An offline job verifying its pass against a target that holds an older
// copy of the disk: before its client job the source's changed areas reach
// the target as the exchange's request; the target answers each area with
// the checksum of what it holds there; the console hears the answer came,
// the pass sends nothing of the areas the target holds unchanged, the
// exchange leaves no file behind, and the pass's image over the older copy
// gives the disk back byte for byte.
TEST(protection_process, an_offline_pass_verified_against_its_target_sends_only_the_areas_that_differ) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  protection_rig rig(40 * MiB, 32 * MiB, 3 * MiB);
  rig.kind = quill::job_type::offline_reading_job;
  ASSERT_FALSE(rig.disk_key.empty());
  const std::string older = velmor_test::read_file(rig.image);
  rig.rewrite("notes.txt", 0, 30, 'r');
  velmor_test::write_file(rig.files / "added.txt", std::string(300, 'a'));
  rig.put_files({"notes.txt", "added.txt"});
  const std::string disk = velmor_test::read_file(rig.image);
  ASSERT_EQ(older.size(), disk.size());
  rig.start();
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  rig.console->handler()->with_state([&](auto& s) { s.reading_details[job_id].checksum_verify = true; });

  // The target: it answers the request once, the result put in place whole.
  const fs::path request = rig.repo / (std::string(job_id) + job_id + ".chk");
  std::atomic<bool> done{false};
  std::size_t asked = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> differing, unchanged;
  std::string target_error;
  std::thread target([&] {
    while (!done && !fs::exists(request)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    try {
      quill::disks_checksums answer = server::disks_checksums_from_string(velmor_test::read_file(request));
      for (auto& [name, list] : answer.checksums)
        for (auto& c : list) {
          ++asked;
          const auto start = static_cast<std::uint64_t>(c.start), length = static_cast<std::uint64_t>(c.length);
          // The target's checksum of what it holds there.
          c.checksum = start + length > older.size() ? std::string() : tessel::md5_hex(older.substr(start, length));
          if (c.checksum.empty() || disk.compare(start, length, older, start, length) != 0)
            differing.emplace_back(start, length);
          else
            unchanged.emplace_back(start, length);
        }
      const fs::path part = rig.dir / "answer.part";
      velmor_test::write_file(part, server::disks_checksums_to_string(answer));
      fs::rename(part, fs::path(request.string() + ".result"));
    } catch (const std::exception& e) {
      target_error = e.what();
    }
  });
  const std::string stored = rig.watch({}, "verified.jsonl");
  done = true;
  target.join();
  ASSERT_TRUE(target_error.empty()) << target_error;
  ASSERT_GT(asked, 0u) << "no checksum request reached the target\n" << tail(rig.server.what_happened(), 6000);
  ASSERT_FALSE(differing.empty());
  EXPECT_LT(differing.size(), asked) << "the change touches a few areas only";
  ASSERT_FALSE(stored.empty());
  std::uint64_t sent_bytes = 0;
  rig.check(stored, older, disk, sent_bytes);
  // Nothing of an area the target holds unchanged was sent.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;
  replay(rig.repo, stored, older, sent);
  std::uint64_t needless = 0;
  for (const auto& [offset, length] : sent)
    for (const auto& [start, size] : unchanged)
      if (offset < start + size && start < offset + length)
        needless += std::min(offset + length, start + size) - std::max(offset, start);
  EXPECT_EQ(needless, 0u) << "bytes of areas the target holds unchanged were sent (" << sent_bytes << " sent)";
  const std::string seen = velmor_test::read_file(rig.dir / "verified.jsonl");
  EXPECT_NE(seen.find("Received target disk(s)' checksum result."), std::string::npos) << tail(seen, 3000);
  EXPECT_EQ(checksum_leftovers(rig.repo, rig.server.log()), "");
  rig.stop();
}

// A pass straight onto the disk of a ready writing job of the same id,
// with the server killed (-9) during it and started again: the pass ends
// with the disk equal to the source, and the console's next write (the
// pass's image as the writing job's snapshot "w1") ends as promptly as one
// without a kill, saying nothing of incorrect settings.
TEST(protection_process, after_a_kill_during_a_direct_pass_the_next_write_runs_at_once) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  protection_rig rig(killed_pass.disk_bytes, killed_pass.volume_bytes, killed_pass.data_bytes);
  ASSERT_FALSE(rig.disk_key.empty());
  const fs::path target = rig.add_blank_target();
  const std::string at_snapshot = velmor_test::read_file(rig.image);
  rig.start(killed_pass.throughput_kb, nullptr, true);
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  auto w = rig.writing_detail(disk_id);
  rig.console->handler()->with_state([&](auto& s) { s.writing_details[job_id] = w; });
  const fs::path key = rig.dir / "server";
  auto made = idl_test::run_python_peer("writing_console.py",
                                        {"20001", (key / "server.crt").string(), (key / "server.key").string(), job_id,
                                         std::to_string(rig.console->port()), "30", (rig.dir / "make.jsonl").string(),
                                         "make", "-"});
  ASSERT_EQ(made.exit_code, 0) << made.output << rig.server.what_happened();
  ASSERT_TRUE(rig.console->handler()->wait_for_calls("get_writing_job_create_detail", 1, 30000))
      << rig.server.what_happened();
  std::this_thread::sleep_for(std::chrono::seconds(1));

  std::string stored;
  std::thread watcher([&] { stored = rig.watch({}, "first.jsonl", true); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (velmor_test::read_file(rig.client.log()).find("Reading data from disk 0.") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  rig.server.kill();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  rig.start_server();
  watcher.join();
  ASSERT_FALSE(stored.empty());
  EXPECT_TRUE(velmor_test::read_file(target) == at_snapshot) << "the disk differs from the source";

  const auto began = std::chrono::steady_clock::now();
  const std::string seen = rig.write_back(w, disk_id, "w1", stored, "resume");
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
  std::cout << "the write after the kill took " << took << " s\n";
  EXPECT_EQ(seen.find("Incorrect process settings"), std::string::npos) << tail(seen, 3000);
  EXPECT_LT(took, 30) << tail(seen, 3000) << tail(rig.server.what_happened(), 6000);
  EXPECT_TRUE(velmor_test::read_file(target) == at_snapshot) << "the write changed the disk";
  rig.stop();
}

// The same with continuous replication: after a first pass straight onto
// the disk, the volume changes, the journal driver records it, and the
// continuous run (which the job's own trigger starts) has the client send
// its continuous images; they reach the disk through the intake with no
// block file in the repository, and the disk equals the changed source.
// The volume then changes again while the run waits for the next change,
// and the disk follows.
// The console's records for continuous protection straight onto the disk
// of a writing job of the same id (its disk 1, `target`), and the writing
// job made; false when it was not.
bool direct_continuous_protection(protection_rig& rig, const fs::path& target) {
  auto* console = rig.console->handler();
  console->with_state([&](auto& s) {
    auto& k = s.reading_details[job_id];
    k.is_continuous_data_replication = true;
    k.__set_cdp(true);
    k.__set_is_ready_for_checkpoint(true);
    quill::writing_job_create_detail w;
    w.detect_type = quill::detect_type::LOCAL_DISK;
    w.disks = {disk_id};
    w.lun_mapping[disk_id] = R"({"serial_number":"VLM1001"})";
    w.size_of_disks[disk_id] = static_cast<std::int64_t>(fs::file_size(target));
    w.conn.type = quill::folder_type::LOCAL_FOLDER;
    w.conn.detail.local.path = rig.repo.string();
    w.worker_thread_number = 2;
    w.is_continuous_data_replication = true;
    s.writing_details[job_id] = w;
  });
  const fs::path key = rig.dir / "server";
  auto made = idl_test::run_python_peer(
      "writing_console.py", {"20001", (key / "server.crt").string(), (key / "server.key").string(), job_id,
                             std::to_string(rig.console->port()), "30", (rig.dir / "make.jsonl").string(), "make", "-"});
  EXPECT_EQ(made.exit_code, 0) << made.output << rig.server.what_happened();
  if (made.exit_code != 0) return false;
  const bool asked = console->wait_for_calls("get_writing_job_create_detail", 1, 30000);
  EXPECT_TRUE(asked) << rig.server.what_happened();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return asked;
}

TEST(protection_process, continuous_images_into_a_writing_job_of_the_same_id_reach_its_disk_directly) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  protection_rig rig(64 * MiB, 56 * MiB, 8 * MiB);
  ASSERT_FALSE(rig.disk_key.empty());
  rig.journal_on();
  const fs::path target = rig.add_blank_target();
  const std::string at_snapshot = velmor_test::read_file(rig.image);
  rig.start(0, nullptr, true);
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  ASSERT_TRUE(direct_continuous_protection(rig, target));

  // Every block file that shows up in the repository, and whether the
  // protection job's saved status (a zip) ever named its pass continuous
  // and direct.
  std::atomic<bool> done{false}, continuous{false};
  std::set<std::string> blocks;
  std::thread scanner([&] {
    const std::regex block_file(".*-[0-9]{8}"), direct("\"cdp\": ?\"?true");
    for (int round = 0; !done; ++round) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(rig.repo, ec))
        if (std::regex_match(e.path().filename().string(), block_file)) blocks.insert(e.path().filename().string());
      if (round % 10 == 0)
        for (const auto& e : fs::recursive_directory_iterator(rig.dir / "server", ec)) {
          const std::string name = e.path().filename().string();
          std::string text;
          if (name.rfind(job_id, 0) == 0 && name.size() > 7 && name.substr(name.size() - 7) == ".status" &&
              velmor_test::sh("unzip -p " + velmor_test::quoted(e.path()), &text) == 0 &&
              std::regex_search(text, direct))
            continuous = true;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const std::string first = rig.create_until_reported_replicated(240);
  if (first.empty()) {  // (the scanner ends before the test does)
    done = true;
    scanner.join();
  }
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(velmor_test::read_file(target) == at_snapshot) << "the first pass did not reach the disk";
  // A change recorded after the first pass, then one recorded only once the
  // first is on the disk, so that it lands while the continuous run waits
  // for the next change with its position already taken: each reaches the
  // disk.
  auto change = [&](std::size_t at, char fill) {
    rig.rewrite("data.bin", at, 512 * 1024, fill);
    rig.put_files({"data.bin"});
    rig.journal_record();
    std::string changed = velmor_test::read_file(rig.image);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (velmor_test::read_file(target) != changed && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return changed;
  };
  const std::string changed = change(2 * MiB, 'c');
  const bool first_reached = velmor_test::read_file(target) == changed;
  const std::string changed_again = change(5 * MiB, 'd');
  const bool second_reached = velmor_test::read_file(target) == changed_again;
  // A partition added while the run goes on: the table at the disk's start
  // (which the cycles after the first must send too) and at its end.
  std::string out;
  ASSERT_EQ(velmor_test::sh("sgdisk -n 2:0:+4M -t 2:8300 " + velmor_test::quoted(rig.image), &out), 0) << out;
  const std::string relaid = velmor_test::read_file(rig.image);
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       velmor_test::read_file(target) != relaid && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  done = true;
  scanner.join();
  const std::string written = velmor_test::read_file(target);
  EXPECT_TRUE(first_reached) << "the continuous images of the first change did not reach the disk";
  EXPECT_TRUE(second_reached) << "the continuous images did not reach the disk\n"
                              << tail(rig.server.what_happened(), 6000) << tail(rig.client.what_happened(), 6000);
  std::string differing;
  for (std::uint64_t m = 0; m < relaid.size() && written.size() == relaid.size(); m += MiB)
    if (written.compare(m, MiB, relaid, m, MiB) != 0) differing += " " + std::to_string(m / MiB);
  EXPECT_TRUE(written == relaid) << "the table change did not reach the disk; MiB differing:" << differing << "\n"
                                 << tail(rig.client.what_happened(), 6000);
  EXPECT_TRUE(blocks.empty()) << "a block file went through the repository: " << *blocks.begin();
  EXPECT_TRUE(continuous) << "the protection job never ran a continuous pass straight onto the disk";
  rig.check_volume(written);
  rig.stop();
}

// Continuous protection straight onto the disk of a writing job of the
// same id, a disk 256 MiB larger than the source: after the first pass,
// and again after a change the continuous run sends, the volume's bytes on
// the disk are the source's and the disk's GPT is whole, its backup header
// and array at the disk's end (sgdisk finds no problem).
TEST(protection_process, continuous_images_onto_a_larger_disk_keep_its_gpt_whole) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  constexpr std::uint64_t volume_bytes = 32 * MiB;
  protection_rig rig(40 * MiB, volume_bytes, 4 * MiB);
  ASSERT_FALSE(rig.disk_key.empty());
  rig.journal_on();
  const std::string at_snapshot = velmor_test::read_file(rig.image);
  const fs::path target = rig.add_blank_target(at_snapshot.size() + 256 * MiB);
  rig.start(0, nullptr, true);
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  ASSERT_TRUE(direct_continuous_protection(rig, target));
  ASSERT_FALSE(rig.create_until_reported_replicated(240).empty());
  // Whether the disk soon holds the volume as the source has it, under a
  // whole table.
  std::string table;
  auto reaches = [&](const std::string& source) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const std::string written = velmor_test::read_file(target);
      const bool data = written.size() == source.size() + 256 * MiB &&
                        written.compare(protection_rig::volume_offset, volume_bytes, source,
                                        protection_rig::volume_offset, volume_bytes) == 0;
      table.clear();
      velmor_test::sh("sgdisk -v " + velmor_test::quoted(target), &table);
      if (data && table.find("No problems found") != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  };
  EXPECT_TRUE(reaches(at_snapshot)) << "after the first pass; sgdisk says:\n" << table;
  rig.rewrite("data.bin", MiB, 512 * 1024, 'c');
  rig.put_files({"data.bin"});
  rig.journal_record();
  const std::string changed = velmor_test::read_file(rig.image);
  EXPECT_TRUE(reaches(changed)) << "after a continuous change; sgdisk says:\n" << table
                                << tail(rig.server.what_happened(), 4000);
  rig.check_volume(velmor_test::read_file(target));
  rig.stop();
}

// The server killed (-9) at a random instant of a writing job's pass that
// replays a stored image onto a blank disk of its table, and started again:
// the job, loaded from its files, resumes and the target ends equal to the
// disk, its volume sound, with nothing of the image left in the repository.
TEST(protection_process, a_server_killed_during_a_write_back_ends_with_an_exact_replica) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  protection_rig rig(64 * MiB, 56 * MiB, 24 * MiB);
  ASSERT_FALSE(rig.disk_key.empty());
  const fs::path target = rig.add_blank_target();
  const std::string at_snapshot = velmor_test::read_file(rig.image);
  rig.start();
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  const std::string first = rig.watch({}, "first.jsonl");
  ASSERT_FALSE(first.empty());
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
  w.snapshots = {"w1"};
  w.snapshot_mapping["w1"][base] = first;
  rig.console->handler()->with_state([&](auto& s) { s.writing_details[job_id] = w; });
  const fs::path key = rig.dir / "server";
  auto console_run = [&](const std::string& mode, const std::string& report, int seconds) {
    return idl_test::run_python_peer("writing_console.py",
                                     {"20001", (key / "server.crt").string(), (key / "server.key").string(), job_id,
                                      std::to_string(rig.console->port()), std::to_string(seconds),
                                      (rig.dir / report).string(), mode, "w1"});
  };
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::cout << "seed " << seed << "\n";
  // The console creates the job and watches until the server dies under it.
  std::thread creator([&] { console_run("create", "write-first.jsonl", 60); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto writing_began = [&] {
    return velmor_test::read_file(rig.server.log()).find("Queue size") != std::string::npos;
  };
  while (!writing_began() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(writing_began()) << rig.server.what_happened();
  // The pass writes its 24 MiB in well under 100 ms on a quiet machine, so
  // a delay counted from the queue's start can fall after its end. The kill
  // is counted instead from the first bytes that land on the blank target
  // (the partition table, in the first MiB), a few milliseconds at most.
  auto target_touched = [&] {
    std::ifstream in(target, std::ios::binary);
    std::string head(1 * MiB, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    return head.find_first_not_of('\0') != std::string::npos;
  };
  while (!target_touched() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  ASSERT_TRUE(target_touched()) << "nothing reached the target\n" << rig.server.what_happened();
  const int delay = std::uniform_int_distribution<int>(0, 4)(random);
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  std::cout << "killed the server " << delay << " ms after the first write reached the target\n";
  rig.server.kill();
  creator.join();
  // The kill came before the job was done: its image was still stored.
  EXPECT_TRUE(fs::exists(rig.repo / first)) << "the write ended before the kill";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  rig.start_server();
  auto watched = console_run("resume", "write-second.jsonl", 240);
  ASSERT_EQ(watched.exit_code, 0) << watched.output << velmor_test::read_file(rig.dir / "write-second.jsonl")
                                  << rig.server.what_happened();
  for (const auto& e : fs::directory_iterator(rig.repo))
    EXPECT_NE(e.path().filename().string().rfind(first, 0), 0u) << "left in the repository: " << e.path();
  const std::string written = velmor_test::read_file(target);
  EXPECT_TRUE(written == at_snapshot) << "the target differs from the disk";
  std::string out;
  EXPECT_EQ(velmor_test::sh("sgdisk -v " + velmor_test::quoted(target), &out), 0) << out;
  rig.check_volume(written);
  rig.stop();
}

// ---------------------------------------------------------------------------
// A cascade between two built servers on one machine: A listens on
// 127.0.0.1 and takes the client's protection pass into its repository; its
// cascading job forwards the pass's image through B's image intake into B's
// repository; B listens on 127.0.0.2 on the same fixed ports. Both servers
// and the client hold the one key pair. The console declares the cascading
// snapshot ("c1") ready once B holds the closed image.

const char* const branch_key = "8e7d6c5b-4a39-4281-9f0e-1d2c3b4a5968";
const std::string a_machine = "machine-a", b_machine = "machine-b";

// A server's registry: no time server asked, the listeners on one address.
void set_server_values(const fs::path& machine_root, const std::string& address) {
  platform::set_machine_root(machine_root);
  tessel::windows::registry key(tessel::windows::registry::create);
  EXPECT_TRUE(key.open(L"Software\\Orvane"));
  key[L"DisableTimerSync"] = platform::DWORD{1};
  key[L"ListenAddress"] = tessel::from_utf8(address);
  platform::set_machine_root({});
}

bool holds_closed_image(const fs::path& repo, const std::string& image) {
  server::image_file record;
  return read_record(repo, image, record) && record.closed;
}


// The name of block file n of an image.
std::string block_name(const std::string& image, std::uint64_t n) {
  server::image_file record;
  record.name = tessel::from_utf8(image);
  return tessel::to_utf8(record.get_block_name(n));
}

// What B's repository holds of an image at any instant, seen from outside:
// no block without the image record before it, and no journal that counts
// a block B lacks. Empty when it holds, else what is wrong.
std::string cascade_order_fault(const fs::path& repo, const std::string& image) {
  auto blocks = files_of(repo, image + "-");
  server::image_file record;
  if (!blocks.empty() && !read_record(repo, image, record)) return "a block arrived before the image record";
  server::image_journal journal;
  if (read_record(repo, image + ".journal", journal))
    for (std::uint64_t n = 0; n < journal.block_count; ++n)
      if (!fs::exists(repo / block_name(image, n)))
        return "the journal counts " + std::to_string(journal.block_count) + " blocks, block " + std::to_string(n) +
               " is missing";
  return {};
}

// The console of the cascade: a cascading snapshot ("c" and a number) is
// ready once the test's readiness says so.
class cascading_console : public protecting_console {
 public:
  bool check_snapshots(const std::string& session, const std::string& id) override {
    if (id.size() > 1 && id[0] == 'c' && id.find_first_not_of("0123456789", 1) == std::string::npos) {
      count("check_snapshots", session);
      std::function<bool(const std::string&)> ready;
      {
        std::lock_guard g(m_);
        ready = ready_;
      }
      return ready && ready(id);
    }
    return protecting_console::check_snapshots(session, id);
  }
  void when_ready(std::function<bool(const std::string&)> ready) {
    std::lock_guard g(m_);
    ready_ = std::move(ready);
  }

 private:
  std::mutex m_;
  std::function<bool(const std::string&)> ready_;
};

class cascade_rig {
 public:
  // A client disk as the protection rig makes it; the cascade's forwarding
  // is held to `throughput_kb` (KB/s over the pass's two threads, 0: none).
  cascade_rig(std::uint64_t disk_bytes, std::uint64_t volume_bytes, std::uint64_t data_bytes,
              std::int32_t throughput_kb = 0)
      : rig(disk_bytes, volume_bytes, data_bytes), throughput_kb_(throughput_kb) {
    fs::create_directories(b_repo);
    rig.keys->write(rig.dir / "b");
    set_server_values(rig.server.machine_root(), "127.0.0.1");
    set_server_values(b.machine_root(), "127.0.0.2");
  }

  // The cascade's tree as the console hands it to A's jobs: A (this
  // server, its repository local) with one branch, B's repository reached
  // through B's image intake.
  quill::cascading b_node() const {
    quill::cascading n;
    n.level = 2;
    n.machine_id = b_machine;
    n.conn.id = "repo-b";
    n.conn.type = quill::folder_type::WEBDAV;
    n.conn.detail.remote.path = "127.0.0.2";
    return n;
  }
  quill::writing_job_create_detail cascade_detail() const {
    quill::writing_job_create_detail w;
    w.detect_type = quill::detect_type::LOCAL_DISK;
    w.disks = {disk_id};
    w.conn.type = quill::folder_type::LOCAL_FOLDER;
    w.conn.detail.local.path = rig.repo.string();
    w.worker_thread_number = 2;
    w.network_throughput_throttling = throughput_kb_;
    quill::cascading a;
    a.level = 1;
    a.machine_id = a_machine;
    a.branches[branch_key] = b_node();
    w.cascadings.branches[job_id] = a;
    return w;
  }

  // The console, A and the client as the protection rig starts them, the
  // branch to B in the protection job's tree and the cascading job's detail
  // (no snapshot yet); then B.
  bool start(bool with_client = true) {
    if (!velmor_test::bindable("127.0.0.2", 20000)) return false;
    rig.start(0, handler, false, with_client);
    rig.console->handler()->with_state([&](auto& s) {
      quill::cascading branch = b_node();
      branch.level = 1;
      s.reading_details[job_id].connections.branches[branch_key] = branch;
      s.writing_details[branch_key] = cascade_detail();
    });
    start_b();
    return true;
  }
  void start_b() {
    b.start({{"DAVROOT", b_repo.string()}, {"VELMOR_CURL_CA_FILE", rig.certs.ca.string()}});
    bool up = false;
    for (int i = 0; i < 400 && !up; ++i) {
      up = !velmor_test::bindable("127.0.0.2", 20000) && !velmor_test::bindable("127.0.0.2", 20001);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(up) << b.what_happened();
  }

  // The console names the pass's image for cascading snapshot "c1" (or
  // the next one), ready once B holds the image closed; the snapshots
  // before it are ready.
  void declare(const std::string& image, const std::string& snapshot = "c1") {
    // (The console's thread may ask while the rig goes: the readiness
    // holds its own copy of what it reads.)
    handler->when_ready([repo = b_repo, image, snapshot](const std::string& id) {
      return id < snapshot || holds_closed_image(repo, image);
    });
    rig.console->handler()->with_state([&](auto& s) {
      auto& w = s.writing_details[branch_key];
      w.snapshots.push_back(snapshot);
      w.snapshot_mapping[snapshot][disk_id] = image;
    });
  }
  // Watches the cascading job on A (asking it to run first, when `kick`)
  // until it ends snapshot c1 finished; whether it did. "poke" only asks
  // the job to run.
  bool watch(const std::string& report_name, const std::string& mode, const std::string& snapshot = "c1") {
    const fs::path report = rig.dir / report_name;
    const fs::path key = rig.dir / "server";
    // ("create": the console makes the job as a protection job would, for B.)
    auto watched = idl_test::run_python_peer(
        "writing_console.py", {"20001", (key / "server.crt").string(), (key / "server.key").string(), branch_key,
                               std::to_string(rig.console->port()), "300", report.string(), mode, snapshot,
                               "cascading_job", "--machine", b_machine});
    EXPECT_EQ(watched.exit_code, 0) << watched.output << tail(velmor_test::read_file(report), 3000) << "\nA:\n"
                                    << tail(rig.server.what_happened(), 8000) << "\nB:\n"
                                    << tail(b.what_happened(), 4000);
    return watched.exit_code == 0;
  }

  // B holds the image as A held it: the record closed, the journal with
  // A's block count, every block file byte for byte; the image rebuilt from
  // B equals the disk at the snapshot. A holds nothing of it (B was its
  // only consumer).
  void check_forwarded(const std::string& image, const std::map<std::string, std::string>& at_a,
                       const std::string& disk) {
    EXPECT_EQ(cascade_order_fault(b_repo, image), "");
    server::image_journal b_journal;
    ASSERT_TRUE(at_a.count(image + ".journal"));
    std::size_t blocks = 0;
    for (const auto& [name, bytes] : at_a) {
      if (name.rfind(image + "-", 0) != 0) continue;
      ++blocks;
      EXPECT_TRUE(velmor_test::read_file(b_repo / name) == bytes) << name << " differs on B";
    }
    EXPECT_GT(blocks, 0u);
    ASSERT_TRUE(read_record(b_repo, image + ".journal", b_journal));
    EXPECT_EQ(b_journal.block_count, blocks);
    EXPECT_TRUE(holds_closed_image(b_repo, image));
    // A's readers keep their copies of the journal on A: beside the image
    // B holds its journal only.
    for (const auto& [name, held] : files_of(b_repo, image + "."))
      EXPECT_EQ(name, image + ".journal") << "B holds a copy of another's: " << name;
    std::uint64_t bytes = 0;
    rig.check(image, "", disk, bytes, b_repo);
    EXPECT_EQ(files_of(rig.repo, image).size(), 0u) << "A still holds some of the forwarded image";
  }

  // A blank disk as large as the source (or of `bytes`), as disk 1 of B's
  // table.
  fs::path add_b_target(std::uint64_t bytes = 0) {
    const fs::path target = rig.dir / "b-target.img";
    platform::set_machine_root(b.machine_root());
    velmor_test::sh("truncate -s " + std::to_string(bytes ? bytes : fs::file_size(rig.image)) + " " +
                    velmor_test::quoted(target));
    velmor_test::add_image_disk(1, target);
    platform::set_machine_root({});
    return target;
  }

  // B's writing job of the protected machine's id writes the image of
  // snapshot "w1" (then "w2", ...) from B's repository onto disk 1 of B's
  // table; the console creates it on B (127.0.0.2), or asks it to go on,
  // and watches it to the end.
  // The source disk is `disk_bytes` long (the client's disk when 0).
  bool write_on_b(const std::string& image, const std::string& snapshot = "w1", std::uint64_t disk_bytes = 0) {
    quill::writing_job_create_detail w;
    w.detect_type = quill::detect_type::LOCAL_DISK;
    w.disks = {disk_id};
    w.lun_mapping[disk_id] = R"({"serial_number":"VLM1001"})";
    w.size_of_disks[disk_id] = static_cast<std::int64_t>(disk_bytes ? disk_bytes : fs::file_size(rig.image));
    w.conn.type = quill::folder_type::LOCAL_FOLDER;
    w.conn.detail.local.path = b_repo.string();
    w.worker_thread_number = 2;
    rig.console->handler()->with_state([&](auto& s) {
      if (s.writing_details.count(job_id)) w = s.writing_details[job_id];
      w.snapshots.push_back(snapshot);
      w.snapshot_mapping[snapshot][disk_id] = image;
      s.writing_details[job_id] = w;
    });
    const fs::path report = rig.dir / ("write-b-" + snapshot + ".jsonl");
    const fs::path key = rig.dir / "b";
    auto watched = idl_test::run_python_peer(
        "writing_console.py", {"20001", (key / "server.crt").string(), (key / "server.key").string(), job_id,
                               std::to_string(rig.console->port()), "240", report.string(),
                               snapshot == "w1" ? "create" : "resume", snapshot, "writing_job", "--address",
                               "127.0.0.2"});
    EXPECT_EQ(watched.exit_code, 0) << watched.output << tail(velmor_test::read_file(report), 3000) << "\nB:\n"
                                    << tail(b.what_happened(), 8000);
    return watched.exit_code == 0;
  }

  void stop() {
    EXPECT_EQ(b.stop(), 0);
    rig.stop();
  }

  std::shared_ptr<cascading_console> handler = std::make_shared<cascading_console>();
  protection_rig rig;
  program_run b{rig.dir / "b", SERVER_BINARY, "server"};
  const fs::path b_repo = rig.dir / "b-repo";

 private:
  std::int32_t throughput_kb_;
};

TEST(cascade_process, a_cascading_job_forwards_a_pass_to_a_second_server_byte_for_byte) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  cascade_rig cascade(40 * MiB, 32 * MiB, 3 * MiB);
  ASSERT_FALSE(cascade.rig.disk_key.empty());
  const std::string at_snapshot = velmor_test::read_file(cascade.rig.image);
  const fs::path b_target = cascade.add_b_target();
  if (!cascade.start()) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  if (cascade.rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";

  const std::string first = cascade.rig.watch({}, "first.jsonl");
  ASSERT_FALSE(first.empty());
  std::uint64_t bytes = 0;
  cascade.rig.check(first, "", at_snapshot, bytes);
  // Until the console names a snapshot, the cascade forwards nothing.
  EXPECT_EQ(files_of(cascade.b_repo, first).size(), 0u);
  const auto at_a = files_of(cascade.rig.repo, first);
  cascade.declare(first);
  ASSERT_TRUE(cascade.watch("cascade.jsonl", "kick"));
  cascade.check_forwarded(first, at_a, at_snapshot);

  // The console hears the cascading job's state through the kind's own
  // method (every 15 s while it runs): snapshot c1, finished, its disk's
  // bytes counted.
  auto* console = cascade.rig.console->handler();
  bool finished = false;
  for (int i = 0; i < 240 && !finished; ++i) {
    for (const auto& st : console->with_state([](auto& s) { return s.cascading_states; }))
      if (st.snapshot_id == "c1" && st.state == quill::job_state::job_state_finished && !st.is_error) {
        finished = true;
        ASSERT_TRUE(st.progress.count(disk_id));
        EXPECT_GT(st.progress.at(disk_id).transport, 0);
      }
    if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(console->calls("update_writing_job_state"), 0) << "a cascading job reported as a writing job";
  EXPECT_TRUE(finished) << "no finished report of the cascading job";

  // B's writing job puts the forwarded pass onto B's disk: the disk equals
  // the source, its table and volume sound, and B's repository keeps
  // nothing of the written image.
  ASSERT_TRUE(cascade.write_on_b(first));
  const std::string written = velmor_test::read_file(b_target);
  EXPECT_TRUE(written == at_snapshot) << "B's disk differs from the source";
  std::string out;
  EXPECT_EQ(velmor_test::sh("sgdisk -v " + velmor_test::quoted(b_target), &out), 0) << out;
  cascade.rig.check_volume(written);
  EXPECT_EQ(files_of(cascade.b_repo, first).size(), 0u) << "B still holds some of the written image";

  // A second pass after files changed, forwarded as c2 and written by B as
  // w2 over the first: B's disk equals the changed source.
  cascade.rig.rewrite("notes.txt", 0, 30, 'r');
  velmor_test::write_file(cascade.rig.files / "added.txt", std::string(300, 'a'));
  cascade.rig.put_files({"notes.txt", "added.txt"});
  const std::string changed = velmor_test::read_file(cascade.rig.image);
  const std::string second = cascade.rig.watch({"resume", first}, "second.jsonl");
  ASSERT_FALSE(second.empty());
  cascade.declare(second, "c2");
  ASSERT_TRUE(cascade.watch("cascade-2.jsonl", "kick", "c2"));
  EXPECT_EQ(cascade_order_fault(cascade.b_repo, second), "");
  EXPECT_TRUE(holds_closed_image(cascade.b_repo, second));
  EXPECT_EQ(files_of(cascade.rig.repo, second).size(), 0u) << "A still holds some of the second image";
  ASSERT_TRUE(cascade.write_on_b(second, "w2"));
  const std::string rewritten = velmor_test::read_file(b_target);
  EXPECT_TRUE(rewritten == changed) << "B's disk differs from the changed source";
  EXPECT_EQ(velmor_test::sh("sgdisk -v " + velmor_test::quoted(b_target), &out), 0) << out;
  cascade.rig.check_volume(rewritten);
  // After two cascade passes and B's two writing passes neither repository
  // holds a checksum request or answer, and neither intake refused one's
  // name.
  EXPECT_EQ(checksum_leftovers(cascade.rig.repo, cascade.rig.server.log()), "") << "on A";
  EXPECT_EQ(checksum_leftovers(cascade.b_repo, cascade.b.log()), "") << "on B";
  cascade.stop();
}

// Both volumes of a GPT disk, ext4 and NTFS, across the two servers: the
// disk's images, stored on A as two snapshots through A's intake by the
// Python peer (a protection pass of the client sends NTFS volumes only),
// are forwarded by a cascading job that the console creates on A, and
// written by B's writing job onto B's disk. After each snapshot B's
// repository held the image in order and closed, A holds nothing of it,
// and B's disk equals the source: its table passes sgdisk -v, the ext4
// volume e2fsck -fn and the NTFS volume ntfsfix -n with every file's sha256
// as put there, and B keeps nothing of the written image.
TEST(cascade_process, an_ext4_and_ntfs_disk_crosses_both_servers_snapshot_by_snapshot) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  cascade_rig cascade(40 * MiB, 32 * MiB, 3 * MiB);
  fs::create_directories(cascade.rig.dir / "mixed");
  velmor_test::two_volume_disk disk(cascade.rig.dir / "mixed");
  const fs::path b_target = cascade.add_b_target(disk.disk_bytes);
  if (!cascade.start(false)) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  if (cascade.rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";

  auto cross = [&](const std::string& image, const std::string& number, const std::string& mode) {
    cascade.declare(image, "c" + number);
    ASSERT_TRUE(cascade.watch("cascade-" + number + ".jsonl", mode, "c" + number));
    EXPECT_EQ(cascade_order_fault(cascade.b_repo, image), "");
    EXPECT_TRUE(holds_closed_image(cascade.b_repo, image));
    EXPECT_EQ(files_of(cascade.rig.repo, image).size(), 0u) << "A still holds some of " << image;
    ASSERT_TRUE(cascade.write_on_b(image, "w" + number, disk.disk_bytes));
    const std::string written = velmor_test::read_file(b_target);
    EXPECT_TRUE(written == velmor_test::read_file(disk.image)) << "B's disk differs from the source of c" << number;
    disk.check(b_target, written);
    EXPECT_EQ(files_of(cascade.b_repo, image).size(), 0u) << "B still holds some of " << image;
  };
  const std::string first = store_through_intake(cascade.rig.repo, disk.image, 1);
  ASSERT_FALSE(first.empty());
  cross(first, "1", "create");

  const fs::path before = cascade.rig.dir / "mixed" / "first.img";
  fs::copy_file(disk.image, before);
  disk.change();
  const std::string second = store_through_intake(cascade.rig.repo, disk.image, 2, before);
  ASSERT_FALSE(second.empty());
  cross(second, "2", "kick");
  cascade.stop();
}

// A cascade whose target's repository is A's own (a local folder
// connection, which A reaches through its own intake), beside a second
// consumer of A's images (machine-c, which has not begun to read it): the
// cascading job that the console creates on A leaves the target's position
// and closed marker beside the image, and A keeps the whole image, every
// block byte for byte, for machine-c. The console takes the snapshot as
// ready once the target's closed marker is there (or once the image is
// gone, so that the job's watch ends and the test says what went).
TEST(cascade_process, a_target_in_this_servers_repository_leaves_the_image_to_the_other_consumer) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  cascade_rig cascade(40 * MiB, 32 * MiB, 3 * MiB);
  ASSERT_FALSE(cascade.rig.disk_key.empty());
  cascade.rig.start(0, cascade.handler, false, false);
  if (cascade.rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  const std::string image = store_through_intake(cascade.rig.repo, cascade.rig.image, 1);
  ASSERT_FALSE(image.empty());
  const auto at_a = files_of(cascade.rig.repo, image);
  const std::string closed_marker = image + ".close." + b_machine;
  cascade.handler->when_ready([repo = cascade.rig.repo, image, closed_marker](const std::string&) {
    return fs::exists(repo / closed_marker) || !fs::exists(repo / image);
  });
  cascade.rig.console->handler()->with_state([&](auto& s) {
    quill::writing_job_create_detail w = cascade.cascade_detail();
    auto& a = w.cascadings.branches[job_id];
    auto& b = a.branches[branch_key];
    b.conn.type = quill::folder_type::LOCAL_FOLDER;
    b.conn.detail.local.path = cascade.rig.repo.string();
    quill::cascading c = b;
    c.machine_id = "machine-c";
    c.conn.id = "repo-c";
    a.branches["2f3e4d5c-6b7a-4988-9a0b-1c2d3e4f5a6b"] = c;
    w.snapshots = {"c1"};
    w.snapshot_mapping["c1"][disk_id] = image;
    s.writing_details[branch_key] = w;
  });
  ASSERT_TRUE(cascade.watch("cascade.jsonl", "create"));

  std::size_t blocks = 0;
  for (const auto& [name, bytes] : at_a) {
    ASSERT_TRUE(fs::exists(cascade.rig.repo / name)) << name << " went from A while machine-c still reads it";
    if (name.rfind(image + "-", 0) != 0) continue;
    ++blocks;
    EXPECT_TRUE(velmor_test::read_file(cascade.rig.repo / name) == bytes) << name << " changed";
  }
  EXPECT_GT(blocks, 0u);
  server::image_journal journal, taken;
  ASSERT_TRUE(read_record(cascade.rig.repo, image + ".journal", journal));
  ASSERT_TRUE(read_record(cascade.rig.repo, image + "." + b_machine, taken)) << "the target's position";
  EXPECT_EQ(taken.block_count, journal.block_count) << "the target took the whole journal";
  EXPECT_TRUE(fs::exists(cascade.rig.repo / closed_marker));
  cascade.rig.stop();
}

// The cascade's forwarding held to a throughput that makes it last five
// seconds or more, so that a kill up to two seconds after a block arrived
// on B falls inside it.
constexpr std::int32_t killed_cascade_kb = 1000;

// One of the two servers is killed (-9) at random instants while A
// forwards, twice, and started again each time: at each kill B's
// repository is in order (no block before the image record, no journal
// counting a block B lacks), and the resumed cascade ends with B exact and
// A empty.
void killed_cascade(bool forwarding_server) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  cascade_rig cascade(40 * MiB, 32 * MiB, 6 * MiB, killed_cascade_kb);
  ASSERT_FALSE(cascade.rig.disk_key.empty());
  const std::string at_snapshot = velmor_test::read_file(cascade.rig.image);
  if (!cascade.start()) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  if (cascade.rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::cout << "seed " << seed << "\n";
  const char* const killed = forwarding_server ? "A" : "B";

  const std::string first = cascade.rig.watch({}, "first.jsonl");
  ASSERT_FALSE(first.empty());
  const auto at_a = files_of(cascade.rig.repo, first);
  cascade.declare(first);
  bool forwarded = false;
  std::thread watcher([&] { forwarded = cascade.watch("cascade.jsonl", "kick"); });
  std::size_t seen = 0;
  int kills = 0;
  for (int round = 0; round < 2; ++round) {
    // Forwarding goes on: a block more on B than at the last kill.
    const auto waited = std::chrono::steady_clock::now();
    const auto deadline = waited + std::chrono::seconds(90);
    while (files_of(cascade.b_repo, first + "-").size() <= seen && !holds_closed_image(cascade.b_repo, first) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::cout << "forwarding went on " << std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - waited).count()
              << " ms after " << (round ? "the restart" : "the console named the snapshot") << "\n";
    const int delay = std::uniform_int_distribution<int>(0, 2000)(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (holds_closed_image(cascade.b_repo, first)) {
      std::cout << "the forwarding ended before kill " << round + 1 << "\n";
      break;
    }
    if (forwarding_server)
      cascade.rig.server.kill();
    else
      cascade.b.kill();
    ++kills;
    seen = files_of(cascade.b_repo, first + "-").size();
    std::cout << "killed " << killed << " " << delay << " ms after a block arrived; B holds " << seen << " blocks\n";
    EXPECT_EQ(cascade_order_fault(cascade.b_repo, first), "") << "at kill " << kills;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (forwarding_server)
      cascade.rig.start_server();
    else
      cascade.start_b();
    // The console asks A to go on at once (left alone, the job runs at its
    // next trigger).
    EXPECT_TRUE(cascade.watch("poke.jsonl", "poke"));
  }
  watcher.join();
  EXPECT_GE(kills, 1) << "no kill fell inside the forwarding";
  ASSERT_TRUE(forwarded);
  cascade.check_forwarded(first, at_a, at_snapshot);
  cascade.stop();
}

TEST(cascade_process, the_forwarding_server_killed_at_random_instants_resumes_and_ends_exact) {
  killed_cascade(true);
}

TEST(cascade_process, the_receiving_server_killed_at_random_instants_is_caught_up_exact) { killed_cascade(false); }

// A writing pass of a 1 GiB disk, its image read from a WebDAV repository
// over a slow link (Apache answering at 768 KiB/s a connection, on an
// address of its own; the server listens on 127.0.0.1 only, so the
// repository's address is no server's intake): the console reads the job's
// progress twice a second, as a console's bar would. It takes at least ten
// values on the way, never falls (neither the highest byte written nor the
// bytes written), and ends at 100% of the disk; the target equals the
// source, and the repository keeps nothing of the written image. (The
// volume's 32 MiB of data take some ten seconds at that pace, twenty
// readings or more: four writers raise the highest byte written only when
// the one writing the highest block moves, so a reading in two may find it
// where it was.)
TEST(protection_process, a_1_gib_write_read_twice_a_second_shows_its_progress_move_up_to_100) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  if (!velmor_test::bindable("127.0.0.3", 0)) GTEST_SKIP() << "127.0.0.3 cannot be bound here";
  constexpr std::uint64_t disk_bytes = 1024 * MiB;
  protection_rig rig(disk_bytes, 1000 * MiB, 32 * MiB);
  ASSERT_FALSE(rig.disk_key.empty());
  set_server_values(rig.server.machine_root(), "127.0.0.1");
  velmor_test::peers::webdav_server_options options;
  options.tls = true;
  options.address = "127.0.0.3";
  options.rate_limit_kib = 768;
  velmor_test::peers::webdav_server dav(options);
  rig.curl_ca = rig.dir / "trusted.pem";
  velmor_test::write_file(rig.curl_ca,
                          velmor_test::read_file(rig.certs.ca) + velmor_test::read_file(dav.certificates().ca));
  const fs::path target = rig.add_blank_target();
  rig.start();
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  const std::string first = rig.watch({}, "first.jsonl");
  ASSERT_FALSE(first.empty());
  const std::string base = image_base(rig.repo, first);
  ASSERT_EQ(base, disk_id);
  // The image moves to the WebDAV repository.
  std::size_t blocks = 0;
  for (const auto& [name, bytes] : files_of(rig.repo, first)) {
    fs::rename(rig.repo / name, dav.files() / name);
    fs::permissions(dav.files() / name, fs::perms::all);
    blocks += name.rfind(first + "-", 0) == 0;
  }
  std::cout << "the image holds " << blocks << " blocks\n";

  auto w = rig.writing_detail(base);
  w.conn.type = quill::folder_type::WEBDAV;
  w.conn.detail.remote.path = dav.url();
  w.conn.detail.remote.username = options.user;
  w.conn.detail.remote.password = options.password;
  w.conn.detail.remote.port = 0;  // the address names the port
  w.conn.detail.remote.timeout = 60;
  w.snapshots = {"w1"};
  w.snapshot_mapping["w1"][base] = first;
  rig.console->handler()->with_state([&](auto& s) { s.writing_details[job_id] = w; });
  const fs::path report = rig.dir / "write-w1.jsonl";
  const fs::path key = rig.dir / "server";
  const auto began = std::chrono::steady_clock::now();
  auto watched = idl_test::run_python_peer(
      "writing_console.py", {"20001", (key / "server.crt").string(), (key / "server.key").string(), job_id,
                             std::to_string(rig.console->port()), "240", report.string(), "create", "w1"});
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const std::string seen = velmor_test::read_file(report);
  ASSERT_EQ(watched.exit_code, 0) << watched.output << tail(seen, 3000) << tail(rig.server.what_happened(), 8000)
                                  << dav.error_log();

  std::set<std::int64_t> values;
  std::string trail;  // what the console saw at each reading
  std::int64_t last = -1, last_total = -1;
  std::istringstream lines(seen);
  for (std::string line; std::getline(lines, line);) {
    boost::property_tree::ptree t;
    std::istringstream in(line);
    boost::property_tree::read_json(in, t);
    auto p = t.get_child_optional(boost::property_tree::ptree::path_type("progress/" + base, '/'));
    if (!p) continue;
    const auto progress = p->get<std::int64_t>("progress"), total = p->get<std::int64_t>("total");
    EXPECT_GE(progress, last) << "the progress fell: " << line;
    EXPECT_GE(total, last_total) << "the bytes written fell: " << line;
    last = progress;
    last_total = total;
    values.insert(progress);
    trail += std::to_string(t.get<int>("state")) + ":" + std::to_string(progress) + "/" + std::to_string(total) + " ";
  }
  std::cout << "the write took " << took << " s; the console saw " << values.size() << " progress values\n";
  EXPECT_GE(values.size(), 10u) << "the progress stood still (state:progress/bytes written at each reading): "
                                << trail;
  EXPECT_EQ(last * 100 / static_cast<std::int64_t>(disk_bytes), 100) << tail(seen, 3000);
  std::string out;
  EXPECT_EQ(velmor_test::sh("cmp " + velmor_test::quoted(rig.image) + " " + velmor_test::quoted(target), &out), 0)
      << "the target differs from the source: " << out;
  EXPECT_EQ(files_of(dav.files(), first).size(), 0u) << "the repository still holds some of the written image";
  rig.stop();
}

}  // namespace

// The server killed (-9) at the end of a pass, in each of the windows where
// the pass is over on one side only: the client has read the whole disk
// (and the server may not know yet), or the server has just marked the pass
// replicated and is settling it with the client. Started again, the server
// must report the finished disk's final progress to the console, and the
// replica must equal the disk.
TEST(protection_process, a_server_killed_as_the_pass_ends_reports_the_finished_pass) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  struct moment {
    const char* what;
    bool in_server_log;
    const char* line;
  };
  for (const moment& m : {moment{"the client read the disk", false, "Disk 0 read completed"},
                          moment{"the server saw the pass replicated", true, "job state is replicated."}}) {
    SCOPED_TRACE(m.what);
    protection_rig rig(48 * MiB, 32 * MiB, 12 * MiB, 8 * MiB);
    ASSERT_FALSE(rig.disk_key.empty());
    const std::string at_snapshot = velmor_test::read_file(rig.image);
    rig.start();
    if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
    std::string stored;
    std::thread watcher([&] { stored = rig.watch({}, "first.jsonl", true); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const fs::path log = m.in_server_log ? rig.server.log() : rig.client.log();
    bool seen = false;
    while (!(seen = velmor_test::read_file(log).find(m.line) != std::string::npos) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    rig.server.kill();
    EXPECT_TRUE(seen) << "the pass never reached: " << m.line;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rig.start_server();
    watcher.join();
    ASSERT_FALSE(stored.empty());
    std::uint64_t bytes = 0;
    rig.check(stored, "", at_snapshot, bytes);
    rig.stop();
  }
}

namespace {

// A closed image of a chain: its name, checkpoint mark and close comment.
struct chained_image {
  std::string name;
  bool checkpoint = false;
  std::string comment;
};

// The closed, not cancelled images of a base in the repository, from the
// first (no parent) to the last, each followed by the one it is the parent
// of; empty when the chain forks.
std::vector<chained_image> image_chain(const fs::path& repo, const std::string& base) {
  std::map<std::string, std::vector<chained_image>> children;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(repo, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() != base.size() + 37 || name.compare(0, base.size() + 1, base + "_") != 0) continue;
    server::image_file h;
    if (!read_record(repo, name, h) || !h.closed || h.is_canceled) continue;
    children[tessel::to_utf8(h.parent)].push_back({name, h.is_checkpoint != 0, tessel::to_utf8(h.get_comment())});
  }
  std::vector<chained_image> chain;
  for (std::string at;;) {
    auto next = children.find(at);
    if (next == children.end()) break;
    if (next->second.size() != 1) return {};
    chain.push_back(next->second.front());
    at = chain.back().name;
  }
  return chain;
}

// The replica the image reader rebuilds from a chain; empty when an image
// cannot be read.
std::string rebuild(const fs::path& repo, const std::vector<chained_image>& chain) {
  std::string copy;
  for (const auto& image : chain) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;
    copy = replay(repo, image.name, copy, sent);
    if (copy.empty()) return {};
  }
  return copy;
}

bool quiescent_false(const chained_image& i) { return i.comment.find("\"quiescent\":false") != std::string::npos; }
bool current_checkpoint(const chained_image& i) {
  return i.checkpoint && i.comment.find("\"quiescent\":true") != std::string::npos;
}

// The index of the first image of the base's chain, from `from` on, whose
// replay gives the disk as it is at that look; -1 when none came within
// the seconds. `held` (when given) gets the bytes the images from `from`
// to that one held.
// (The disk as it is at each look: starting a journal writes its file.)
long first_image_giving(const fs::path& repo, const fs::path& disk, std::size_t from, int seconds,
                        std::uint64_t* held = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const std::string wanted = velmor_test::read_file(disk);
    const auto chain = image_chain(repo, disk_id);
    std::string copy;
    std::uint64_t bytes = 0;
    for (std::size_t n = 0; n < chain.size(); ++n) {
      std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;
      copy = replay(repo, chain[n].name, copy, sent);
      if (copy.empty()) break;
      if (n >= from)
        for (const auto& [offset, length] : sent) bytes += length;
      if (n >= from && copy == wanted) {
        if (held) *held = bytes;
        return static_cast<long>(n);
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// The disk key of the job as a console may write it: as the identity's
// text is written (trailing newline and all), as canonical JSON without
// the newline, and as the demo writes it, by its serial number alone.
struct key_form {
  const char* name;
  std::function<std::string(const std::string&)> of;
};
std::ostream& operator<<(std::ostream& out, const key_form& f) { return out << f.name; }

class continuous_store : public ::testing::TestWithParam<key_form> {};

}  // namespace

// Continuous replication into the image store through the built programs,
// with a journal of 3,840 slots: after the first pass one burst of 5,120
// writes of 4 KiB wraps the ring, then an ordinary burst follows. The job
// says the volume is sent again in full, the pass that found the journal
// inconsistent closes with the quiescent-false comment and not as a
// checkpoint, and the replica the image reader rebuilds from the chain
// equals the source after each burst; the last image is a current
// checkpoint. The job's disk key in each form a console writes.
TEST_P(continuous_store, an_overflowed_journal_is_sent_again_and_the_replica_converges) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  protection_rig rig(48 * MiB, 40 * MiB, 20 * MiB);
  ASSERT_FALSE(rig.disk_key.empty());
  rig.journal_on(64 * 1024, 4096);
  rig.start();
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  auto* console = rig.console->handler();
  console->with_state([&](auto& s) {
    auto& k = s.reading_details[job_id];
    k.disks[disk_id] = GetParam().of(rig.disk_key);
    k.is_continuous_data_replication = true;
    k.__set_is_ready_for_checkpoint(true);
  });
  const std::string at_snapshot = velmor_test::read_file(rig.image);
  // (The continuous passes follow the first at once: the console may see
  // one of them begin before it sees the first end.)
  ASSERT_FALSE(rig.watch({}, "first.jsonl", true).empty());

  // Waits until the chain rebuilds the disk as it is now.
  auto converges = [&](const char* what) {
    const std::string wanted = velmor_test::read_file(rig.image);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    std::string copy;
    do {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      copy = rebuild(rig.repo, image_chain(rig.repo, disk_id));
    } while (copy != wanted && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(copy == wanted) << "the replica did not follow the " << what << "\n"
                                << tail(rig.server.what_happened(), 6000) << tail(rig.client.what_happened(), 6000);
    return copy == wanted;
  };
  // Every 4 KiB of the file's 20 MiB rewritten, in records of one cluster.
  ASSERT_TRUE(converges("first pass"));
  rig.rewrite("data.bin", 0, 20 * MiB, 'x');
  rig.put_files({"data.bin"});
  rig.journal_record();
  ASSERT_TRUE(converges("burst that wrapped the journal"));
  rig.rewrite("data.bin", 2 * MiB, 512 * 1024, 'y');
  rig.put_files({"data.bin"});
  rig.journal_record();
  const bool followed = converges("ordinary burst");
  const std::vector<chained_image> chain = image_chain(rig.repo, disk_id);
  ASSERT_GT(chain.size(), 2u);
  bool resynced = false;
  for (std::size_t n = 1; n < chain.size(); ++n) {
    const auto& i = chain[n];
    EXPECT_FALSE(quiescent_false(i) && i.checkpoint) << i.name << " says it is a checkpoint after a lost journal";
    resynced = resynced || quiescent_false(i);
  }
  EXPECT_TRUE(resynced) << "no pass closed as the one that found the journal inconsistent";
  if (followed) {
    EXPECT_TRUE(current_checkpoint(chain.back())) << chain.back().name << ": " << chain.back().comment;
  }
  // The console was told, as an error, which volume is sent again.
  const bool told = console->with_state([](auto& s) {
    for (const auto& state : s.reading_states)
      for (const auto& h : state.histories)
        if (h.code == 1 && (h.description + h.format).find("is sent again in full") != std::string::npos)
          return true;
    return false;
  });
  EXPECT_TRUE(told) << "the console never saw the resync";
  rig.check_volume(rebuild(rig.repo, chain));
  rig.stop();
}

INSTANTIATE_TEST_SUITE_P(
    key_forms, continuous_store,
    ::testing::Values(key_form{"as_written", [](const std::string& key) { return key; }},
                      key_form{"canonical",
                               [](const std::string& key) {
                                 std::string k = key;
                                 while (!k.empty() && (k.back() == '\n' || k.back() == '\r')) k.pop_back();
                                 return k;
                               }},
                      key_form{"demo", [](const std::string&) { return std::string(R"({"serial_number": "VLM1000"})"); }}),
    [](const ::testing::TestParamInfo<key_form>& info) { return std::string(info.param.name); });

namespace {

// A change made to the client's disk while its continuous replication
// runs: a GPT disk with the journaled NTFS volume at 1 MiB and an ext4
// partition after it, a few MiB free at the end. `told` is a text the
// console's messages must hold afterwards (empty: none looked for).
struct disk_change {
  const char* name;
  std::function<void(protection_rig&)> make;
  const char* told;
  // A second step, made once a continuous job has seen the first.
  std::function<void(protection_rig&)> then = {};
  // The disk has an MBR table, its ext4 partition a logical one (the rig's
  // `mbr` layout).
  bool mbr = false;
  // When not 0: the images after the change, up to the one that gives the
  // disk, hold at most this many bytes more than the change's (the records
  // of the volume, the journal's own clusters).
  std::uint64_t change_bytes = 0;
};
std::ostream& operator<<(std::ostream& out, const disk_change& c) { return out << c.name; }

constexpr std::uint64_t change_disk_bytes = 112 * MiB, change_volume_bytes = 40 * MiB, change_data_bytes = 6 * MiB,
                        change_ext4_bytes = 24 * MiB;

// The bytes of a partition of the image, changed by `command` ("{}": a copy
// of them) and put back.
void change_partition(protection_rig& rig, std::uint64_t offset, std::uint64_t length, const std::string& command) {
  const fs::path part = rig.dir / "changed.part";
  std::string cmd = command;
  for (auto at = cmd.find("{}"); at != std::string::npos; at = cmd.find("{}"))
    cmd.replace(at, 2, velmor_test::quoted(part));
  std::string out;
  ASSERT_EQ(velmor_test::sh("dd if=" + velmor_test::quoted(rig.image) + " of=" + velmor_test::quoted(part) +
                                " bs=512 skip=" + std::to_string(offset / 512) + " count=" + std::to_string(length / 512) +
                                " conv=sparse status=none && " + cmd + " && dd if=" + velmor_test::quoted(part) +
                                " of=" + velmor_test::quoted(rig.image) + " bs=512 seek=" + std::to_string(offset / 512) +
                                " conv=notrunc status=none && rm -f " + velmor_test::quoted(part),
                            &out),
            0)
      << out;
}

void sgdisk(protection_rig& rig, const std::string& args) {
  std::string out;
  ASSERT_EQ(velmor_test::sh("sgdisk " + args + " " + velmor_test::quoted(rig.image), &out), 0) << out;
}

// Bytes the process wrote (files and sockets) since it started.
std::uint64_t written_by(pid_t pid) {
  std::istringstream in(velmor_test::read_file("/proc/" + std::to_string(pid) + "/io"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("wchar:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

// The repository's files by name with their sizes.
std::map<std::string, std::uintmax_t> repository_files(const fs::path& repo) {
  std::map<std::string, std::uintmax_t> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(repo, ec))
    if (e.is_regular_file(ec)) out[fs::relative(e.path(), repo, ec).string()] = e.file_size(ec);
  return out;
}

// Seconds a continuous job is left at rest (VELMOR_AT_REST_SECONDS, 60 by
// hand; 30 by default, two passes or more).
int at_rest_seconds() {
  const char* v = std::getenv("VELMOR_AT_REST_SECONDS");
  return v && *v ? std::max(1, std::atoi(v)) : 30;
}

// The disk left as it is for a while, with a continuous job running: the
// client sends next to nothing and the repository grows by the new
// images' records and the least a pass sends (one block of 4 KiB at the
// disk's start an image, stored packed). Then 1 MiB of the data file is
// rewritten.
void at_rest_then_1_mib_written(protection_rig& rig) {
  const pid_t client = rig.client.pid();
  ASSERT_NE(client, 0);
  const auto files_before = repository_files(rig.repo);
  const std::uint64_t written_before = written_by(client);
  std::this_thread::sleep_for(std::chrono::seconds(at_rest_seconds()));
  const std::uint64_t written = written_by(client) - written_before;
  std::uint64_t records = 0, data = 0;
  std::set<std::string> images;
  for (const auto& [name, bytes] : repository_files(rig.repo)) {
    auto was = files_before.find(name);
    if (was != files_before.end() && was->second == bytes) continue;
    const std::uint64_t grown = bytes - (was == files_before.end() ? 0 : std::min(bytes, was->second));
    const bool block_file = std::regex_match(name, std::regex(".*-[0-9]{8}"));
    (block_file ? data : records) += grown;
    if (name.rfind(disk_id + "_", 0) == 0) images.insert(name.substr(0, disk_id.size() + 37));
  }
  std::cout << at_rest_seconds() << " s at rest: the client wrote " << written << " bytes; " << images.size()
            << " images came, their records " << records << " bytes, their blocks " << data << " bytes\n";
  EXPECT_LE(written, 3 * MiB) << "the client sent what did not change";
  EXPECT_LE(data, images.size() * 4096) << "the store took in what did not change";
  rig.images_at_write = image_chain(rig.repo, disk_id).size();
  rig.rewrite("data.bin", 3 * MiB, MiB, 'm');
  rig.put_files({"data.bin"});
}

// A file of noise written into the ext4 partition.
void write_ext4_file(protection_rig& rig) {
  velmor_test::write_file(rig.dir / "ext4-new.bin", velmor_test::noise(3 * MiB + 5000, 31));
  change_partition(rig, rig.ext4.first, rig.ext4.second,
                   "debugfs -w -R \"write " + (rig.dir / "ext4-new.bin").string() + " new.bin\" {} >/dev/null 2>&1");
}

const disk_change disk_changes[] = {
    {"ext4_written", write_ext4_file, ""},
    {"partition_deleted", [](protection_rig& rig) { sgdisk(rig, "-d 2"); }, ""},
    {"partition_grown_in_place",
     [](protection_rig& rig) {
       const std::string guid = velmor_test::read_sfdisk_json(rig.image).partitions.at(1).uuid;
       const std::uint64_t first = rig.ext4.first / 512;
       sgdisk(rig, "-d 2 -n 2:" + std::to_string(first) + ":+" + std::to_string(change_ext4_bytes / MiB + 16) +
                       "M -t 2:8300 -u 2:" + guid);
       rig.ext4.second += 16 * MiB;
       change_partition(rig, rig.ext4.first, rig.ext4.second, "resize2fs -f {} >/dev/null 2>&1");
       write_ext4_file(rig);
     },
     ""},
    {"ntfs_volume_added",
     [](protection_rig& rig) {
       sgdisk(rig, "-n 3:0:+16M -t 3:0700");
       const auto p = velmor_test::read_sfdisk_json(rig.image).partitions.at(2);
       velmor_test::write_file(rig.dir / "p3.bin", velmor_test::noise(2 * MiB, 41));
       velmor_test::format_range(rig.image, p.start * 512, p.size * 512,
                                 "mkntfs -F -Q -L NEW {} && ntfscp -f {} " + velmor_test::quoted(rig.dir / "p3.bin") +
                                     " p3.bin");
     },
     "is new: it is sent in full"},
    {"ext4_partition_added",
     [](protection_rig& rig) {
       sgdisk(rig, "-n 3:0:+12M -t 3:8300");
       const auto p = velmor_test::read_sfdisk_json(rig.image).partitions.at(2);
       velmor_test::format_range(rig.image, p.start * 512, p.size * 512,
                                 "mkfs.ext4 -q -F -d " + velmor_test::quoted(rig.files) + " {}");
     },
     "is new: it is sent in full"},
    // The partition made again over the old volume's bytes, and formatted
    // only once the job has taken it for a new volume: its journal starts
    // over the old bytes and must follow the format.
    {"volume_made_again_under_a_new_guid",
     [](protection_rig& rig) {
       sgdisk(rig, "-d 1 -n 1:2048:+" + std::to_string(change_volume_bytes / MiB) + "M -t 1:0700");
     },
     "is new: it is sent in full",
     [](protection_rig& rig) {
       velmor_test::format_range(rig.image, protection_rig::volume_offset, change_volume_bytes,
                                 "mkntfs -F -Q -L DATA {} && ntfscp -f {} " +
                                     velmor_test::quoted(rig.files / "notes.txt") + " notes.txt && ntfscp -f {} " +
                                     velmor_test::quoted(rig.files / "data.bin") + " data.bin");
     }},
    {"only_ntfs_volume_deleted_then_ext4_written",
     [](protection_rig& rig) {
       sgdisk(rig, "-d 1");
       write_ext4_file(rig);
     },
     ""},
    // An MBR disk: a logical NTFS partition appended to the chain (the
    // ext4 partition's boot record then links to the new one's), and the
    // only logical partition deleted (its boot record emptied).
    {.name = "mbr_logical_partition_added",
     .make =
         [](protection_rig& rig) {
           std::string out;
           ASSERT_EQ(velmor_test::sh("echo 'size=16M, type=7' | sfdisk -q --append --no-reread --no-tell-kernel " +
                                         velmor_test::quoted(rig.image),
                                     &out),
                     0)
               << out;
           const auto p = velmor_test::read_sfdisk_json(rig.image).partitions.at(3);
           velmor_test::write_file(rig.dir / "p6.bin", velmor_test::noise(2 * MiB, 43));
           velmor_test::format_range(rig.image, p.start * 512, p.size * 512,
                                     "mkntfs -F -Q -L LOGICAL {} && ntfscp -f {} " +
                                         velmor_test::quoted(rig.dir / "p6.bin") + " p6.bin");
         },
     .told = "is new: it is sent in full",
     .mbr = true},
    {.name = "mbr_logical_partition_deleted",
     .make =
         [](protection_rig& rig) {
           std::string out;
           ASSERT_EQ(velmor_test::sh("sfdisk -q --delete --no-reread --no-tell-kernel " +
                                         velmor_test::quoted(rig.image) + " 5",
                                     &out),
                     0)
               << out;
         },
     .told = "",
     .mbr = true},
    {.name = "at_rest_then_1_mib_written", .make = at_rest_then_1_mib_written, .told = "", .change_bytes = MiB},
    // The NTFS volume made an ext4 file system in place: same partition,
    // same GUID and type; neither its journal nor a volume reader can tell
    // what it holds now.
    {"ntfs_volume_made_ext4_under_the_same_guid",
     [](protection_rig& rig) {
       // (Written back whole: the old volume's bytes must not show through
       // the new file system's zeros.)
       change_partition(rig, protection_rig::volume_offset, change_volume_bytes,
                        "mkfs.ext4 -q -F -d " + velmor_test::quoted(rig.files) + " {} >/dev/null");
     },
     "read from the disk"},
};

class continuous_disk_changes : public ::testing::TestWithParam<disk_change> {};

// The check of a replica's partition table (sgdisk for a GPT, sfdisk for
// an MBR) and of every file system its partitions hold, found by what is
// in them (a partition made again keeps its type).
void check_replica_file_systems(protection_rig& rig, const std::string& replica) {
  const fs::path copy = rig.dir / "replica.img";
  velmor_test::write_file(copy, replica);
  std::string out;
  const auto table = velmor_test::read_sfdisk_json(copy);
  if (table.label == "dos") {
    EXPECT_EQ(velmor_test::sh("sfdisk -V " + velmor_test::quoted(copy) + " 2>&1", &out), 0) << out;
  } else {
    EXPECT_EQ(velmor_test::sh("sgdisk -v " + velmor_test::quoted(copy) + " 2>&1 | grep -q 'No problems found'", &out),
              0)
        << velmor_test::sh("sgdisk -v " + velmor_test::quoted(copy), &out) << out;
  }
  EXPECT_FALSE(table.partitions.empty()) << "the replica's table lists no partition";
  for (const auto& p : table.partitions) {
    const fs::path part = rig.dir / "replica.part";
    velmor_test::write_file(part, replica.substr(p.start * 512, p.size * 512));
    std::string kind;
    velmor_test::sh("blkid -p -o value -s TYPE " + velmor_test::quoted(part) + " 2>/dev/null", &kind);
    while (!kind.empty() && std::isspace(static_cast<unsigned char>(kind.back()))) kind.pop_back();
    if (kind.rfind("ext", 0) == 0) {
      EXPECT_EQ(velmor_test::sh("e2fsck -fn " + velmor_test::quoted(part) + " 2>&1", &out), 0) << out;
    } else if (kind == "ntfs") {
      EXPECT_EQ(velmor_test::sh("ntfsfix -n " + velmor_test::quoted(part) + " 2>&1", &out), 0) << out;
    }
    fs::remove(part);
  }
  fs::remove(copy);
}

}  // namespace

// Continuous replication into the image store through the built programs
// while the disk changes under it: within three images after the change
// the replica the image reader rebuilds from the chain equals the disk
// byte for byte, its table and every file system check clean, no image
// before that one closes as a current checkpoint unless its cycle began
// before the change and it holds the disk as it was then, the NTFS volume
// is sent in full at most once, and the console is told what changed.
TEST_P(continuous_disk_changes, the_replica_follows_within_three_images) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  protection_rig rig(change_disk_bytes, change_volume_bytes, change_data_bytes, change_ext4_bytes, false,
                     GetParam().mbr);
  ASSERT_FALSE(rig.disk_key.empty());
  rig.journal_on();
  rig.start();
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  auto* console = rig.console->handler();
  ASSERT_TRUE(rig.continuous());
  auto converged = [&](std::size_t from, int seconds) { return first_image_giving(rig.repo, rig.image, from, seconds); };
  const long settled = converged(0, 60);
  ASSERT_GE(settled, 0) << "the replica never equalled the disk after the first pass\n"
                        << tail(rig.client.what_happened(), 6000);
  const std::size_t before = image_chain(rig.repo, disk_id).size();
  auto told_count = [&] {
    const std::string log = velmor_test::read_file(rig.client.log());
    std::size_t n = 0;
    for (auto at = log.find(GetParam().told); *GetParam().told && at != std::string::npos;
         at = log.find(GetParam().told, at + 1))
      ++n;
    return n;
  };
  const std::size_t told_before = told_count();
  // An image whose cycle began before a change ended may still close as a
  // current checkpoint of the disk as it was before: each earlier disk,
  // with the index the last such image can have (the one in flight).
  struct earlier_disk {
    std::string bytes;
    std::size_t last;
  };
  std::vector<earlier_disk> earlier{{velmor_test::read_file(rig.image), 0}};
  GetParam().make(rig);
  earlier.back().last = image_chain(rig.repo, disk_id).size();
  if (HasFatalFailure()) return;
  if (GetParam().then) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (told_count() == told_before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GT(told_count(), told_before) << "the job never took the change for what it is\n"
                                         << tail(rig.client.what_happened(), 6000);
    earlier.push_back({velmor_test::read_file(rig.image), 0});
    GetParam().then(rig);
    earlier.back().last = image_chain(rig.repo, disk_id).size();
    if (HasFatalFailure()) return;
  }
  // The files and tools above write the image past the disk's driver: the
  // journal driver is shown what they changed, as it sees every write.
  rig.journal_record_disk();
  const long at = converged(before, 90);
  const auto chain = image_chain(rig.repo, disk_id);
  auto differing = [&] {
    const std::string wanted = velmor_test::read_file(rig.image);
    std::string t, copy;
    for (const auto& image : chain) {
      std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;
      copy = replay(rig.repo, image.name, copy, sent);
      if (copy.empty()) return image.name + " does not replay";
    }
    for (std::uint64_t m = 0; m < wanted.size() && copy.size() == wanted.size(); m += MiB)
      if (copy.compare(m, MiB, wanted, m, MiB) != 0) t += " " + std::to_string(m / MiB);
    return "MiB differing:" + t;
  };
  ASSERT_GE(at, 0) << "the replica did not follow the change; " << chain.size() - before << " images since; "
                   << differing() << "\n"
                   << tail(rig.server.what_happened(), 4000) << tail(rig.client.what_happened(), 8000);
  const std::size_t written_at = rig.images_at_write.value_or(before);
  EXPECT_LE(static_cast<std::size_t>(at) - std::min<std::size_t>(written_at, at), 3u)
      << "the replica followed only after " << at - written_at + 1 << " images";
  // What each image after the change held of the NTFS volume, and whether
  // one before the replica was equal said it was current.
  int whole_volume = 0;
  std::string copy;
  for (std::size_t n = 0; n < chain.size(); ++n) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;
    copy = replay(rig.repo, chain[n].name, copy, sent);
    if (n < before) continue;
    std::uint64_t in_volume = 0;
    for (const auto& [offset, length] : sent)
      if (offset >= protection_rig::volume_offset && offset < protection_rig::volume_offset + change_volume_bytes)
        in_volume += length;
    if (in_volume >= change_data_bytes) ++whole_volume;
    if (static_cast<long>(n) < at && current_checkpoint(chain[n])) {
      const bool as_it_was = std::any_of(earlier.begin(), earlier.end(),
                                         [&](const earlier_disk& d) { return n <= d.last && copy == d.bytes; });
      EXPECT_TRUE(as_it_was) << chain[n].name << " closed as current while the replica differed";
    }
  }
  EXPECT_LE(whole_volume, 1) << "the NTFS volume was sent in full " << whole_volume << " times";
  if (GetParam().change_bytes) {
    std::uint64_t after = 0;
    copy.clear();
    for (std::size_t n = 0; n <= static_cast<std::size_t>(at); ++n) {
      std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;
      copy = replay(rig.repo, chain[n].name, copy, sent);
      if (n >= before)
        for (const auto& [offset, length] : sent) after += length;
    }
    std::cout << "the images after the change held " << after << " bytes\n";
    EXPECT_LE(after, GetParam().change_bytes + 512 * 1024) << "the images after the change sent what did not change";
    for (std::size_t n = static_cast<std::size_t>(at) + 1; n < chain.size(); ++n) {
      std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;
      copy = replay(rig.repo, chain[n].name, copy, sent);
    }
  }
  // With the replica equal, the job soon closes a current checkpoint again.
  bool current = false;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
       !current && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::seconds(1))) {
    const auto later = image_chain(rig.repo, disk_id);
    for (std::size_t n = static_cast<std::size_t>(at); n < later.size(); ++n) current = current || current_checkpoint(later[n]);
  }
  EXPECT_TRUE(current) << "no current checkpoint after the replica followed\n" << tail(rig.client.what_happened(), 4000);
  if (*GetParam().told) {
    const std::string wanted = GetParam().told;
    const bool told = console->with_state([&](auto& s) {
      for (const auto& state : s.reading_states)
        for (const auto& h : state.histories)
          if ((h.description + h.format).find(wanted) != std::string::npos) return true;
      return false;
    });
    EXPECT_TRUE(told) << "the console was never told \"" << wanted << "\"";
  }
  check_replica_file_systems(rig, copy);
  rig.stop();
}

INSTANTIATE_TEST_SUITE_P(changes, continuous_disk_changes, ::testing::ValuesIn(disk_changes),
                         [](const ::testing::TestParamInfo<disk_change>& info) { return std::string(info.param.name); });

// Continuous replication of a disk left as it is, once the replica equals
// it: pass after pass lists the least a pass sends, 4 KiB at the disk's
// start, and nothing of the GPT's head (the protective MBR, the header and
// the entry array), as the client's log says of each pass (no block of it
// read again and found unchanged); image after image holds those 4 KiB.
// The table then changes (the volume's partition renamed): the replica
// follows.
TEST(protection_process, at_rest_a_continuous_job_sends_the_gpt_head_only_once_it_changed) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  protection_rig rig(change_disk_bytes, change_volume_bytes, change_data_bytes);
  ASSERT_FALSE(rig.disk_key.empty());
  rig.journal_on();
  rig.start();
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  ASSERT_TRUE(rig.continuous());
  const long settled = first_image_giving(rig.repo, rig.image, 0, 60);
  ASSERT_GE(settled, 0) << "the replica never equalled the disk after the first pass\n"
                        << tail(rig.client.what_happened(), 6000);
  auto chain_of = [&](std::size_t images) {
    auto chain = image_chain(rig.repo, disk_id);
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         chain.size() < images && std::chrono::steady_clock::now() < deadline; chain = image_chain(rig.repo, disk_id))
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return chain;
  };
  // (The image after the one that settled may have begun before.)
  const std::size_t first_at_rest = static_cast<std::size_t>(settled) + 2, at_rest = 5;
  ASSERT_GE(chain_of(first_at_rest).size(), first_at_rest) << "the chain did not grow at rest";
  const std::size_t mark = velmor_test::read_file(rig.client.log()).size();
  const auto chain = chain_of(first_at_rest + at_rest);
  ASSERT_GE(chain.size(), first_at_rest + at_rest) << "the chain did not grow at rest";
  const std::string log = velmor_test::read_file(rig.client.log()).substr(mark);
  const std::regex read_completed("read completed, data size is ([0-9]+)\\.( \\(Deduped size ([0-9]+)\\))?");
  std::string passes;
  int counted = 0, least = 0;
  // (The first line may be of a pass that began before the mark.)
  std::sregex_iterator it(log.begin(), log.end(), read_completed), end;
  for (it = it == end ? it : std::next(it); it != end; ++it, ++counted) {
    passes += " " + (*it)[1].str() + ((*it)[3].matched ? " (" + (*it)[3].str() + " read, unchanged)" : "");
    least += (*it)[1].str() == "4096" && !(*it)[3].matched;
  }
  std::cout << "passes at rest:" << passes << "\n";
  EXPECT_GE(counted, static_cast<int>(at_rest) - 2) << tail(log, 4000);
  EXPECT_EQ(least, counted) << "passes at rest listed more than the least a pass sends:" << passes;
  std::string copy, held;
  bool least_held = true;
  for (std::size_t n = 0; n < first_at_rest + at_rest; ++n) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;
    copy = replay(rig.repo, chain[n].name, copy, sent);
    ASSERT_FALSE(copy.empty()) << chain[n].name << " does not replay";
    if (n < first_at_rest) continue;
    std::uint64_t bytes = 0;
    for (const auto& [offset, length] : sent) bytes += length;
    held += " " + std::to_string(bytes);
    least_held = least_held && bytes <= 4096;
  }
  EXPECT_TRUE(least_held) << "images at rest held more than the least a pass sends:" << held;
  sgdisk(rig, "-c 1:RENAMED");
  EXPECT_GE(first_image_giving(rig.repo, rig.image, image_chain(rig.repo, disk_id).size(), 90), 0)
      << "the replica did not follow the renamed partition\n" << tail(rig.client.what_happened(), 6000);
  rig.stop();
}

// A pass of a disk whose second partition is of a type no reader knows,
// full of noise, so sent whole in pieces: the client killed (-9) once the
// server tells the console a resume position inside that partition, and
// started again. The resumed pass goes on from that position: its image
// gives the disk back byte for byte and holds each byte of the partition
// in front of the position once (what came after it may have been in
// flight at the kill), not the partition anew.
TEST(protection_process, a_pass_killed_inside_a_partition_sent_whole_goes_on_from_where_it_was) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  constexpr std::uint64_t whole_bytes = 40 * MiB;
  {
    protection_rig rig(64 * MiB, 16 * MiB, 2 * MiB, whole_bytes);
    ASSERT_FALSE(rig.disk_key.empty());
    // The ext4 partition made one that no reader knows.
    sgdisk(rig, "-t 2:6a3c2b1e-9d4f-4e57-b1a2-3c4d5e6f7081");
    velmor_test::write_file(rig.dir / "noise.bin", velmor_test::noise(whole_bytes, 61));
    change_partition(rig, rig.ext4.first, rig.ext4.second,
                     "dd if=" + velmor_test::quoted(rig.dir / "noise.bin") + " of={} conv=notrunc status=none");
    const std::string disk = velmor_test::read_file(rig.image);
    // 2 MiB/s: the partition's walk lasts long enough for the server to
    // tell a position inside it (it hears of one every 15 seconds).
    rig.start(2048);
    if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
    std::string stored;
    std::thread watcher([&] { stored = rig.watch({}, "first.jsonl", true); });
    // The resume position the console was told last.
    auto told = [&] {
      std::int64_t offset = 0;
      for_each_progress(rig.dir / "first.jsonl",
                        [&](const boost::property_tree::ptree& p) { offset = p.get<std::int64_t>("offset"); });
      return static_cast<std::uint64_t>(std::max<std::int64_t>(0, offset));
    };
    const std::uint64_t end = rig.ext4.first + whole_bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::uint64_t position = 0;
    while ((position = told()) < rig.ext4.first + 2 * MiB && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rig.client.kill();
    std::cout << "killed the client at the resume position " << position << "\n";
    EXPECT_TRUE(position > rig.ext4.first && position < end) << "the kill fell outside the partition's walk";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rig.start_client();
    watcher.join();
    ASSERT_FALSE(stored.empty());
    std::uint64_t sent_bytes = 0;
    rig.check(stored, "", disk, sent_bytes);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;
    replay(rig.repo, stored, "", sent);
    // How often each byte of the partition in front of the position came.
    std::uint64_t twice = 0;
    for (std::uint64_t at = rig.ext4.first; at < std::min(position, end); at += 64 * 1024) {
      int times = 0;
      for (const auto& [offset, length] : sent) times += offset <= at && at < offset + length;
      if (times > 1) twice += 64 * 1024;
    }
    EXPECT_EQ(twice, 0u) << "the resumed pass sent again what lay in front of its resume position";
    rig.stop();
  }
}

// The sums of what the replica holds of a continuous job's disk (its ext4
// partition, compared from the disk) go with each pass to the next. Either
// program killed (-9) as a pass ends (the client once it has closed the
// pass's image, before it says the pass is over; the server once it has
// seen the pass replicated, before it keeps the pass's positions) and
// started again: after a change of 1 MiB the replica again equals the
// disk, and the images since the change hold about that MiB, not the
// partition again.
TEST(protection_process, the_replicas_sums_outlive_a_kill_of_either_program_as_a_continuous_pass_ends) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  protection_rig rig(change_disk_bytes, change_volume_bytes, change_data_bytes, change_ext4_bytes);
  ASSERT_FALSE(rig.disk_key.empty());
  // The ext4 partition holds files: what a pass would send again of it is
  // more than the change.
  change_partition(rig, rig.ext4.first, rig.ext4.second,
                   "mkfs.ext4 -F -q -d " + velmor_test::quoted(rig.files) + " {} >/dev/null");
  rig.journal_on();
  rig.start();
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  ASSERT_TRUE(rig.continuous());
  auto converged = [&](std::size_t from, std::uint64_t& held) {
    return first_image_giving(rig.repo, rig.image, from, 90, &held);
  };
  std::uint64_t held = 0;
  long at = converged(0, held);
  ASSERT_GE(at, 0);
  struct moment {
    const char* what;
    program_run& victim;
    const char* line;
  };
  const moment moments[] = {{"the client closed a pass's image", rig.client, "read completed, data size is"},
                            {"the server saw a pass replicated", rig.server, "job state is replicated."}};
  int round = 0;
  for (const auto& m : moments) {
    SCOPED_TRACE(m.what);
    auto seen = [&] {
      const std::string log = velmor_test::read_file(m.victim.log());
      std::size_t n = 0;
      for (auto p = log.find(m.line); p != std::string::npos; p = log.find(m.line, p + 1)) ++n;
      return n;
    };
    const std::size_t before = seen();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen() == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GT(seen(), before) << "no pass ended";
    m.victim.kill();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (&m.victim == &rig.server)
      rig.start_server();
    else
      rig.start_client();
    const std::size_t images = image_chain(rig.repo, disk_id).size();
    rig.rewrite("data.bin", static_cast<std::size_t>(round) * MiB, MiB, static_cast<char>('k' + round));
    ++round;
    rig.put_files({"data.bin"});
    rig.journal_record();
    at = converged(images, held);
    ASSERT_GE(at, 0) << "the replica did not follow the change after the kill\n"
                     << tail(rig.server.what_happened(), 4000) << tail(rig.client.what_happened(), 6000);
    std::cout << m.what << ": the images after the change held " << held << " bytes\n";
    EXPECT_LE(held, MiB + 512 * 1024) << "the replica's sums were lost: what did not change was sent again";
  }
  const auto chain = image_chain(rig.repo, disk_id);
  check_replica_file_systems(rig, rebuild(rig.repo, chain));
  rig.stop();
}

// Continuous replication into the image store makes a chain of four
// images, the disk changed between them (1 MiB of the data file each
// time); the client then stops. A writing job given checkpoint k alone,
// on a blank target, from the store as the chain left it, ends with the
// target equal to the disk the chain gives up to image k, and every image
// left in the store still has what it is written over: its parent in the
// store, or on the target. The same for one job given the four images in
// order, one snapshot each.
TEST(protection_process, a_write_back_of_each_checkpoint_of_a_continuous_chain_gives_the_disk_at_that_checkpoint) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  protection_rig rig(64 * MiB, 48 * MiB, 8 * MiB);
  ASSERT_FALSE(rig.disk_key.empty());
  rig.journal_on();
  const fs::path target = rig.add_blank_target();
  rig.start();
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  ASSERT_TRUE(rig.continuous());
  auto converged = [&](std::size_t from) { return first_image_giving(rig.repo, rig.image, from, 90); };
  long at = converged(0);
  ASSERT_GE(at, 0);
  for (int round = 0; round < 3 || image_chain(rig.repo, disk_id).size() < 4; ++round) {
    ASSERT_LT(round, 6) << "the chain did not grow to four images";
    rig.rewrite("data.bin", static_cast<std::size_t>(round) * MiB, MiB, static_cast<char>('p' + round));
    rig.put_files({"data.bin"});
    rig.journal_record();
    at = converged(static_cast<std::size_t>(at) + 1);
    ASSERT_GE(at, 0) << "the replica did not follow change " << round << "\n" << tail(rig.client.what_happened(), 6000);
  }
  EXPECT_EQ(rig.client.stop(), 0);
  // (A pass the stop cut short is rolled back by the server meanwhile.)
  std::this_thread::sleep_for(std::chrono::seconds(3));
  auto chain = image_chain(rig.repo, disk_id);
  ASSERT_GE(chain.size(), 4u);
  chain.resize(4);
  std::vector<std::string> at_checkpoint;
  {
    std::string copy;
    for (const auto& image : chain) {
      std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;
      copy = replay(rig.repo, image.name, copy, sent);
      ASSERT_FALSE(copy.empty()) << image.name;
      at_checkpoint.push_back(copy);
    }
  }
  const fs::path kept = rig.dir / "repo-kept";
  fs::copy(rig.repo, kept, fs::copy_options::recursive);
  // Each write-back from the store as the chain left it, onto a blank
  // target, by a writing job of its own.
  auto write_back = [&](int n, const std::vector<std::string>& images, const std::string& wanted) {
    SCOPED_TRACE("write-back " + std::to_string(n));
    fs::remove_all(rig.repo);
    fs::copy(kept, rig.repo, fs::copy_options::recursive);
    fs::resize_file(target, 0);
    fs::resize_file(target, fs::file_size(rig.image));
    const std::string writer = "9e8d7c6b-5a49-4837-a625-1403f2e1d0c" + std::to_string(n);
    quill::writing_job_create_detail w = rig.writing_detail(disk_id);
    std::string snapshot;
    for (std::size_t i = 0; i < images.size(); ++i) {
      // (Names of their own: the console holds every target snapshot taken.)
      snapshot = "w" + std::to_string(10 * n + static_cast<int>(i) + 1);
      w.snapshots.push_back(snapshot);
      w.snapshot_mapping[snapshot][disk_id] = images[i];
    }
    rig.console->handler()->with_state([&](auto& s) { s.writing_details[writer] = w; });
    const fs::path key = rig.dir / "server";
    const fs::path report = rig.dir / ("write-" + std::to_string(n) + ".jsonl");
    // With several snapshots the console asks the job to go on as each
    // ends, as it does when it has the next one (else the job waits its
    // half minute between them).
    std::atomic<bool> watching{true};
    std::thread poker([&] {
      while (images.size() > 1 && watching) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        if (!watching) break;
        idl_test::run_python_peer("writing_console.py",
                                  {"20001", (key / "server.crt").string(), (key / "server.key").string(), writer,
                                   std::to_string(rig.console->port()), "5", (rig.dir / "poke.jsonl").string(), "poke",
                                   snapshot});
      }
    });
    auto watched = idl_test::run_python_peer(
        "writing_console.py", {"20001", (key / "server.crt").string(), (key / "server.key").string(), writer,
                               std::to_string(rig.console->port()), "120", report.string(), "create", snapshot});
    watching = false;
    poker.join();
    const std::string written = velmor_test::read_file(target);
    std::string differing;
    for (std::uint64_t m = 0; m < wanted.size() && written.size() == wanted.size(); m += MiB)
      if (written.compare(m, MiB, wanted, m, MiB) != 0) differing += " " + std::to_string(m / MiB);
    EXPECT_TRUE(watched.exit_code == 0 && written == wanted)
        << "the target is not the disk at the checkpoint; MiB differing:" << differing << "\n"
        << watched.output << tail(velmor_test::read_file(report), 3000) << tail(rig.server.what_happened(), 6000);
    // What the store still holds can be written over what it needs.
    std::set<std::string> held;
    for (const auto& [name, bytes] : files_of(rig.repo, disk_id + "_")) held.insert(name.substr(0, disk_id.size() + 37));
    for (const auto& name : held) {
      server::image_file h;
      if (!read_record(rig.repo, name, h) || h.is_canceled) continue;
      const std::string parent = tessel::to_utf8(h.parent);
      EXPECT_TRUE(parent.empty() || held.count(parent) || parent == images.back())
          << name << " is left without its parent " << parent;
    }
  };
  for (int k = 0; k < 4; ++k) write_back(k, {chain[static_cast<std::size_t>(k)].name}, at_checkpoint[static_cast<std::size_t>(k)]);
  write_back(4, {chain[0].name, chain[1].name, chain[2].name, chain[3].name}, at_checkpoint[3]);
  EXPECT_EQ(rig.server.stop(), 0) << tail(rig.server.what_happened(), 6000);
}

namespace {

class snapshot_pass_disk_changes : public ::testing::TestWithParam<disk_change> {};

// The messages the console was told, one a line.
std::string console_messages(velmor_test::peers::test_console& console) {
  return console.handler()->with_state([](auto& s) {
    std::string t;
    for (const auto& state : s.reading_states)
      for (const auto& h : state.histories) t += h.description + "\n";
    return t;
  });
}

}  // namespace

// Snapshot passes, without a journal, with the disk changed between them:
// the second pass's image over the first replica equals the changed disk
// byte for byte, its table and every file system check clean.
TEST_P(snapshot_pass_disk_changes, the_next_pass_gives_the_changed_disk) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  protection_rig rig(change_disk_bytes, change_volume_bytes, change_data_bytes, change_ext4_bytes);
  ASSERT_FALSE(rig.disk_key.empty());
  rig.start();
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  const std::string at_snapshot = velmor_test::read_file(rig.image);
  const std::string first = rig.watch({}, "first.jsonl");
  ASSERT_FALSE(first.empty());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;
  const std::string replica = replay(rig.repo, first, "", sent);
  ASSERT_TRUE(replica == at_snapshot) << "the first pass did not give the disk";
  GetParam().make(rig);
  if (GetParam().then && !HasFatalFailure()) GetParam().then(rig);
  if (HasFatalFailure()) return;
  const std::string changed = velmor_test::read_file(rig.image);
  const std::string second = rig.watch({"resume", first}, "second.jsonl");
  ASSERT_FALSE(second.empty()) << "the console was told:\n" << console_messages(*rig.console);
  const std::string copy = replay(rig.repo, second, replica, sent);
  std::string differing;
  for (std::uint64_t m = 0; m < changed.size() && copy.size() == changed.size(); m += MiB)
    if (copy.compare(m, MiB, changed, m, MiB) != 0) differing += " " + std::to_string(m / MiB);
  EXPECT_TRUE(copy == changed) << "the replica differs from the changed disk; MiB differing:" << differing;
  if (copy.size() == changed.size()) check_replica_file_systems(rig, copy);
  rig.stop();
}

INSTANTIATE_TEST_SUITE_P(changes, snapshot_pass_disk_changes,
                         ::testing::Values(disk_changes[0], disk_changes[1], disk_changes[6]),
                         [](const ::testing::TestParamInfo<disk_change>& info) { return std::string(info.param.name); });

// The client killed (-9) while it sends a pass, `delay_ms` after it began
// to read, and everything of the base taken out of the repository before
// the client starts again (a folder cleaned up, a disk swapped): the
// resumed run finds no image to open (killed late, when the server had
// counted part of the pass) or makes it again (killed early, before
// anything was counted). Either way the pass ends cleanly: no image
// without the blocks that went is reported replicated or closed, and the
// replica the image reader rebuilds from the repository's chain equals the
// disk.
void resumed_pass_without_its_image(int delay_ms) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  protection_rig rig(killed_pass.disk_bytes, killed_pass.volume_bytes, killed_pass.data_bytes);
  ASSERT_FALSE(rig.disk_key.empty());
  rig.start(killed_pass.throughput_kb);
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  const std::string at_snapshot = velmor_test::read_file(rig.image);
  const fs::path key = rig.dir / "server";
  const fs::path report = rig.dir / "first.jsonl";
  idl_test::peer_result watched;
  std::jthread watcher([&] {
    watched = idl_test::run_python_peer("protection_console.py",
                                        {"20001", (key / "server.crt").string(), (key / "server.key").string(), job_id,
                                         std::to_string(rig.console->port()), "300", report.string()});
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (velmor_test::read_file(rig.client.log()).find("Reading data from disk 0.") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  rig.client.kill();
  std::set<std::string> gone;
  // (Whatever the image is made of by then, files or folders.)
  std::error_code listed;
  for (auto it = fs::directory_iterator(rig.repo, listed); !listed && it != fs::directory_iterator();
       it.increment(listed)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(disk_id + "_", 0) != 0) continue;
    gone.insert(name.substr(0, disk_id.size() + 37));
    std::error_code removed;
    fs::remove_all(it->path(), removed);
    EXPECT_FALSE(removed) << it->path() << ": " << removed.message();
  }
  EXPECT_FALSE(listed) << rig.repo << ": " << listed.message();
  if (gone.empty()) {
    watcher.join();
    FAIL() << "the pass had no image in the repository yet";
  }
  std::cout << "killed the client " << delay_ms << " ms into the pass; removed " << *gone.begin() << "\n";
  rig.start_client();
  watcher.join();
  ASSERT_EQ(watched.exit_code, 0) << watched.output << tail(velmor_test::read_file(report), 3000)
                                  << tail(rig.server.what_happened(), 8000) << tail(rig.client.what_happened(), 8000);
  const std::vector<chained_image> chain = image_chain(rig.repo, disk_id);
  ASSERT_FALSE(chain.empty()) << "no closed image chain in the repository\n" << tail(rig.server.what_happened(), 8000);
  // Every image the console was told is replicated is in the chain.
  const std::set<std::string> told = rig.console->handler()->with_state([&](auto& s) {
    std::set<std::string> names;
    for (const auto& r : s.reading_states) {
      auto it = r.progress.find(disk_id);
      if (it != r.progress.end() &&
          (r.state & (quill::job_state::job_state_replicated | quill::job_state::job_state_sche_completed)))
        names.insert(it->second.image_name);
    }
    return names;
  });
  for (const auto& name : told)
    EXPECT_TRUE(std::any_of(chain.begin(), chain.end(), [&](const chained_image& i) { return i.name == name; }))
        << name << " was reported replicated and is not in the repository's chain";
  std::cout << "the chain holds " << chain.size() << " image(s), the last " << chain.back().name
            << (gone.count(chain.back().name) ? " (the name that went, made again)" : " (a new pass)") << "\n";
  const std::string replica = rebuild(rig.repo, chain);
  EXPECT_TRUE(replica == at_snapshot) << "the replica differs from the disk\n"
                                      << tail(rig.server.what_happened(), 8000)
                                      << tail(rig.client.what_happened(), 8000);
  if (replica.size() == at_snapshot.size()) rig.check_volume(replica);
  rig.stop();
}

TEST(protection_process, a_pass_resumed_early_after_its_image_went_makes_it_again_whole) {
  resumed_pass_without_its_image(300);
}

TEST(protection_process, a_pass_resumed_late_after_its_image_went_ends_and_a_new_pass_gives_the_disk_back) {
  resumed_pass_without_its_image(4500);
}

// The console gone while a pass runs: every report of the job retries it.
// A stop (SIGTERM) cuts those retries short, and the server ends with exit
// code 0 well within the 30 seconds a service is given to stop.
TEST(protection_process, a_stop_while_the_console_cannot_be_reached_ends_the_server_at_once) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  protection_rig rig(40 * MiB, 32 * MiB, 8 * MiB);
  // 256 KB/s: the pass lasts well beyond the stop.
  rig.start(256);
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  const fs::path key = rig.dir / "server";
  // (The console goes while the watcher runs: its port is read before.)
  const std::string console_port = std::to_string(rig.console->port());
  std::thread watcher([&] {
    idl_test::run_python_peer("protection_console.py",
                              {"20001", (key / "server.crt").string(), (key / "server.key").string(), job_id,
                               console_port, "8", (rig.dir / "first.jsonl").string()});
  });
  const bool reported = rig.console->handler()->wait_for_calls("update_reading_job_state", 1, 60000);
  if (!reported) watcher.join();
  ASSERT_TRUE(reported) << rig.server.what_happened();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  rig.console.reset();
  std::this_thread::sleep_for(std::chrono::seconds(8));
  const auto began = std::chrono::steady_clock::now();
  const int rc = rig.server.stop();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  watcher.join();
  EXPECT_EQ(rc, 0) << tail(rig.server.what_happened(), 6000);
  EXPECT_LT(seconds, 20.0) << "the stop waited for the retries\n" << tail(rig.server.what_happened(), 6000);
  std::cout << "the server stopped in " << seconds << " s\n";
}

namespace {

// A console that stops answering the job's reports once told to: each is
// held (its caller waiting for the reply) until the console goes on.
class hanging_console : public protecting_console {
 public:
  void update_reading_job_state(const std::string& session, const quill::reading_job_detail& state) override {
    std::unique_lock<std::mutex> l(m_);
    if (hung_) {
      ++held_;
      changed_.notify_all();
      changed_.wait_for(l, std::chrono::seconds(90), [&] { return !hung_; });
      return;
    }
    l.unlock();
    protecting_console::update_reading_job_state(session, state);
  }
  void hang(bool on) {
    std::lock_guard<std::mutex> g(m_);
    hung_ = on;
    changed_.notify_all();
  }
  bool wait_held(int seconds) {
    std::unique_lock<std::mutex> l(m_);
    return changed_.wait_for(l, std::chrono::seconds(seconds), [&] { return held_ > 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  bool hung_ = false;
  int held_ = 0;
};

}  // namespace

// The console hangs while a pass runs (a report of the job waits for its
// reply): a stop (SIGTERM) ends the server with exit code 0 within 10 s.
TEST(protection_process, a_stop_while_the_console_hangs_ends_the_server_within_ten_seconds) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  protection_rig rig(40 * MiB, 32 * MiB, 8 * MiB);
  auto console = std::make_shared<hanging_console>();
  // 256 KB/s: the pass lasts well beyond the stop.
  rig.start(256, console);
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  const fs::path key = rig.dir / "server";
  std::thread watcher([&] {
    idl_test::run_python_peer("protection_console.py",
                              {"20001", (key / "server.crt").string(), (key / "server.key").string(), job_id,
                               std::to_string(rig.console->port()), "8", (rig.dir / "first.jsonl").string()});
  });
  const bool reported = console->wait_for_calls("update_reading_job_state", 1, 60000);
  if (reported) console->hang(true);
  const bool held = reported && console->wait_held(30);
  if (!held) {
    console->hang(false);
    watcher.join();
  }
  ASSERT_TRUE(held) << rig.server.what_happened();
  const auto began = std::chrono::steady_clock::now();
  const int rc = rig.server.stop();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  console->hang(false);
  watcher.join();
  EXPECT_EQ(rc, 0) << tail(rig.server.what_happened(), 6000);
  EXPECT_LT(seconds, 10.0) << "the stop waited for the console\n" << tail(rig.server.what_happened(), 6000);
  std::cout << "the server stopped in " << seconds << " s\n";
}

// Continuous protection straight onto a writing job's disk, the client
// killed (-9) at a random instant after each of five changes of 4 MiB (as
// the change is noticed, or while it is being sent) and started again: each
// time the disk equals the changed source within a minute of the restart.
// The restarted client answers for its reloaded job before that job's run
// has begun, or not at all for a moment: neither may pass for a job that
// stopped, or the server rolls the pass back under the resumed run.
TEST(protection_process, a_client_killed_during_continuous_protection_onto_a_disk_resumes_it) {
  if (!fixed_ports_free()) GTEST_SKIP() << "a fixed port is taken by another process";
  protection_rig rig(64 * MiB, 56 * MiB, 8 * MiB);
  ASSERT_FALSE(rig.disk_key.empty());
  rig.journal_on();
  const fs::path target = rig.add_blank_target();
  const std::string at_snapshot = velmor_test::read_file(rig.image);
  // 1 MiB/s: a change of 4 MiB is being sent for seconds.
  rig.start(1024, nullptr, true);
  if (rig.ports_taken()) GTEST_SKIP() << "a fixed port was taken by another process meanwhile";
  ASSERT_TRUE(direct_continuous_protection(rig, target));
  ASSERT_FALSE(rig.watch({}, "first.jsonl").empty());
  ASSERT_TRUE(velmor_test::read_file(target) == at_snapshot) << "the first pass did not reach the disk";
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::cout << "seed " << seed << "\n";
  for (int round = 0; round < 5; ++round) {
    rig.rewrite("data.bin", static_cast<std::size_t>(round) * MiB, 4 * MiB, static_cast<char>('e' + round));
    rig.put_files({"data.bin"});
    rig.journal_record();
    const std::string changed = velmor_test::read_file(rig.image);
    // Rounds 0 and 2 kill as the change is noticed, the others mostly while
    // it is being sent.
    const int delay = std::uniform_int_distribution<int>(0, round % 2 ? 5000 : 300)(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    rig.client.kill();
    std::cout << "round " << round << ": killed the client " << delay << " ms after the change\n";
    rig.start_client();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (velmor_test::read_file(target) != changed && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_TRUE(velmor_test::read_file(target) == changed)
        << "round " << round << ": the disk did not follow within a minute of the restart\n"
        << tail(rig.server.what_happened(), 6000) << tail(rig.client.what_happened(), 8000);
  }
  rig.check_volume(velmor_test::read_file(target));
  rig.stop();
}
