// Recovery onto exported platform volumes against the built adapter host:
// the volumes of the ZStack stand-in (qemu-nbd exports) served over TLS as
// units a file system is made on, the disks taken for them, the edge cases
// of open and cleanup over a platform in memory, the job's mutex taken over
// from a process killed holding it, and the oVirt cache whose failed flush
// fails cleanup. Pauses run on a fake clock that moves one second each
// 200 ms while someone waits on it.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include "tessel/common/json_parser.hpp"
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "../../adapter_host.hpp"
#include "../../disk_images.hpp"
#include "common/connections/t_curl_client.hpp"
#include "file_target.hpp"
#include "peers/test_certificates.hpp"
#include "platform/clock.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/registry/registry_api.hpp"
#include "recovery_fixture.hpp"
#include "server/cloud/ovirt_op.hpp"
#include "server/cloud/zstack_cloud_op.hpp"
#include "server/recovery/nbd_disk_recovery.hpp"
#include "ovirt_engine.hpp"
#include "stand_in.hpp"
#include "tessel/common/log_capture.hpp"
#include "tessel/windows/registry.hpp"

namespace {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
namespace quill = cloud::quill;
namespace clouds = server::clouds;
namespace pd = platform::disks;
using recovery_test::owner_stub;

constexpr std::uint64_t MiB = 1 << 20;

std::string shell(const std::string& command) {
  std::string out;
  velmor_test::sh(command, &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
std::string sha256(const fs::path& file) { return shell("sha256sum < " + velmor_test::quoted(file) + " | cut -c1-64"); }

// The job's side, with the platform connector it hands out.
struct platform_owner : owner_stub {
  std::shared_ptr<clouds::cloud_op> get_cloud(const std::string& id) override {
    ++asked;
    return id == "platform-1" ? connector : nullptr;
  }
  std::shared_ptr<clouds::cloud_op> connector;
  std::atomic<int> asked{0};
};

// A platform in memory: each volume reference is a file, exported under
// its own reference.
class memory_platform : public clouds::cloud_op {
 public:
  std::map<std::string, fs::path> volumes;
  std::atomic<bool> login{true};
  std::string unopenable;  // the export that does not open
  std::function<void()> on_export;
  std::atomic<int> exports{0}, unexports{0};
  std::vector<int> modes;

  bool authenticate() override { return login; }
  std::map<std::string, std::string> export_nbd_volumes(std::string, clouds::disk_map& disks) override {
    ++exports;
    if (on_export) on_export();
    std::map<std::string, std::string> out;
    for (const auto& [name, reference] : disks)
      if (volumes.count(reference)) out[name] = reference;
    return out;
  }
  bool unexport_nbd_volumes(std::string, clouds::disk_map&) override {
    ++unexports;
    return true;
  }
  std::pair<std::string, std::uint64_t> get_volume_info(std::string id) override {
    auto it = volumes.find(id);
    return it == volumes.end() ? std::pair<std::string, std::uint64_t>{"", 0} : std::pair{id, fs::file_size(it->second)};
  }
  std::shared_ptr<disk::universal_rw> open_volume_snapshot(std::string address, int mode) override {
    modes.push_back(mode);
    if (address == unopenable || !volumes.count(address)) return nullptr;
    return std::make_shared<writing_test::file_rw>(volumes[address]);
  }

  std::string create_snapshot(std::string, std::string, std::string, clouds::metadata_map) override { return {}; }
  bool delete_snapshot(std::string) override { return false; }
  std::string get_snapshot_status(std::string) override { return {}; }
  std::shared_ptr<clouds::cloud_snapshot_info> get_snapshot_info(std::string) override { return nullptr; }
  std::string create_volume_from_snapshot(std::string, std::string, std::uint64_t, std::string, clouds::metadata_map,
                                          std::string) override {
    return {};
  }
  bool delete_volume(std::string) override { return false; }
  bool attach_volume(std::string, std::string, std::string&) override { return false; }
  bool detach_volume(std::string, std::string) override { return false; }
  clouds::attachment_map list_vm_volumes(std::string) override { return {}; }
  clouds::snapshot_list list_snapshots(std::vector<std::string>, bool) override { return {}; }
  std::string get_volume_status(std::string) override { return {}; }
  std::string get_volume_image(std::string) override { return {}; }
  bool verify() override { return true; }
  bool get_changed_blocks(std::string, std::shared_ptr<disk::universal_rw>&, std::string, std::string,
                          clouds::changed_ranges&) override {
    return false;
  }
};

quill::recovery_job_create_detail nbd_detail(const std::map<std::string, std::string>& mapping) {
  quill::recovery_job_create_detail d;
  d.detect_type = quill::detect_type::NBD_DISK;
  d.__set_cloud_uuid("platform-1");
  d.lun_mapping = mapping;
  d.options.__isset.nbd = true;
  d.options.nbd.instance_uuid = "6f1c2a3b-0d4e-4f5a-8b6c-7d8e9f0a1b2c";
  return d;
}

class nbd_recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = velmor_test::adapter_host_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    machine_ = dir_ / "machine";
    program_ = dir_ / "program";
    fs::create_directories(program_);
    platform::set_machine_root(machine_);
    platform::set_program_folder(program_);
    ASSERT_TRUE(velmor_test::install_adapter_node());
    host_ = std::make_unique<velmor_test::adapter_host>(NIMBUSPORT_HOST, machine_, dir_ / "host.log");
    ASSERT_TRUE(host_->running()) << host_->log();
    pump_ = std::thread([this] {
      while (pumping_) {
        if (clock_.blocked() > 0) clock_.advance(std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  void TearDown() override {
    pumping_ = false;
    if (pump_.joinable()) pump_.join();
    if (host_) {
      EXPECT_EQ(host_->stop(), 0) << host_->log();
      host_.reset();
      EXPECT_EQ(loop_devices(), "");
    }
    platform::registry_store::close_all();
    platform::set_program_folder({});
    platform::set_machine_root({});
  }
  // A sparse file of that size.
  fs::path volume_file(const std::string& name, std::uint64_t size) {
    fs::path p = dir_ / name;
    std::ofstream(p).close();
    fs::resize_file(p, size);
    return p;
  }
  // Loop devices over this machine root's files.
  std::string loop_devices() {
    const std::string folder = machine_.string();
    std::string out, line;
    std::istringstream loops(shell("losetup --list --noheadings --output NAME,BACK-FILE"));
    while (std::getline(loops, line))
      if (line.find(folder) != std::string::npos) out += line + "\n";
    return out;
  }
  // LIST_LUNS from another process: one "name target lun ..." line a unit.
  std::string units() {
    const fs::path peer = velmor_test::fixtures_folder().parent_path() / "peers" / "nimbusport_peer.py";
    return shell("python3 " + velmor_test::quoted(peer) + " list " + velmor_test::quoted(host_->socket()));
  }
  // The served unit of that disk number (its entry), if it is one.
  std::optional<pd::disk_entry> unit(std::int32_t number) {
    if (number < 0) return std::nullopt;
    for (const auto& d : host_->shown())
      if (static_cast<std::int32_t>(d.number) == number) return d;
    return std::nullopt;
  }
  std::uint64_t now_ms() { return clock_.tick_ms(); }

  velmor_test::temp_dir dir_{"nbdrec"};
  fs::path machine_, program_;
  std::unique_ptr<velmor_test::adapter_host> host_;
  platform::fake_clock clock_{std::chrono::system_clock::now()};
  platform::scoped_clock use_clock_{clock_};
  std::atomic<bool> pumping_{true};
  std::thread pump_;
};

// ---------------------------------------------------------------------------
// The ZStack stand-in over TLS

TEST_F(nbd_recovery, exported_volumes_are_served_and_what_is_written_on_them_lands_in_the_volume_files) {
  const auto certs = velmor_test::peers::make_test_certificates(dir_.path() / "pki");
  apache::thrift::transport::TCurlClient::set_ca_file(certs.ca.string());
  cloud_test::stand_in zs("zstack_peer.py", {machine_.string(), "appliance000011112222333333333333"}, &certs);
  ASSERT_TRUE(zs.up());
  zs.control("/seed", R"({"id": "vol-boot", "size": 50331648})");
  zs.control("/seed", R"({"id": "vol-data", "size": 16777216})");
  zs.control("/machine", R"({"uuid": "vm-nbd", "volumes": ["vol-boot", "vol-data"]})");
  pt::ptree settings;
  settings.put("CloudType", "ZStack");
  settings.put("accesskeyid", "key-id-1");
  settings.put("accesskeysecrete", "zs-secret");
  settings.put("endpoint", "127.0.0.1");
  settings.put("port", std::to_string(zs.port()));
  settings.put("protocol", "https");
  settings.put("timezone_offset", "28800");
  auto connector = std::make_shared<clouds::zstack_cloud_op>(settings);
  connector->poll_pause_ms = 5;
  auto exports = [&zs] {
    pt::ptree state;
    std::istringstream in(zs.control("/state"));
    pt::read_json(in, state);
    return state.get_child("exports");
  };

  // A name longer than a unit's name, and one that is only its GUID.
  const std::string boot = "2a5e8c10-3b4d-4f6a-9b8c-7d6e5f4a3b2c-system-volume-of-the-machine";
  const std::string data = "3b6f9d21-4c5e-4a7b-8c9d-8e7f6a5b4c3d";
  platform_owner job;
  job.connector = connector;
  auto d = nbd_detail({{boot, "vol-boot"}, {data, "vol-data"}});
  d.options.nbd.instance_uuid = "vm-nbd";
  const fs::path files = dir_ / "files";
  fs::create_directories(files / "sub");
  velmor_test::write_file(files / "a.bin", velmor_test::noise(3 * MiB + 77, 5));
  velmor_test::write_file(files / "sub" / "b.txt", "served\n");
  const fs::path expected_data = dir_ / "data.expected";
  velmor_test::write_file(expected_data, velmor_test::noise(16 * MiB, 9));
  {
    auto recovery = server::disk_recovery::create(job, d);
    ASSERT_TRUE(std::dynamic_pointer_cast<server::nbd_disk_recovery>(recovery));
    ASSERT_TRUE(recovery->open()) << ::testing::PrintToString(job.texts()) << host_->log();
    EXPECT_EQ(exports().size(), 2u);
    const std::string listed = units();
    for (const auto& [name, mib] : std::vector<std::pair<std::string, std::uint64_t>>{{boot, 48}, {data, 16}}) {
      SCOPED_TRACE(name);
      auto served = unit(recovery->disk_number(name));
      ASSERT_TRUE(served) << recovery->disk_number(name);
      EXPECT_EQ(served->serial, name.substr(0, 20));
      EXPECT_TRUE(served->offline);
      EXPECT_FALSE(served->read_only);
      EXPECT_NE(listed.find(name.substr(0, 40) + " "), std::string::npos) << listed;
      EXPECT_EQ(shell("blockdev --getsize64 " + served->backing.string()), std::to_string(mib * MiB));
    }
    const std::string boot_dev = unit(recovery->disk_number(boot))->backing.string();
    const std::string data_dev = unit(recovery->disk_number(data))->backing.string();
    ASSERT_EQ(velmor_test::run_tool({"mkfs.ext4", "-q", "-F", "-d", files.string(), boot_dev}), 0);
    ASSERT_EQ(velmor_test::sh("dd if=" + velmor_test::quoted(expected_data) + " of=" + data_dev +
                              " bs=1M oflag=direct status=none"),
              0);
    ASSERT_EQ(velmor_test::run_tool({"sync"}), 0);
    EXPECT_EQ(velmor_test::run_tool({"e2fsck", "-fn", boot_dev}), 0);
    EXPECT_TRUE(recovery->finish(boot));
    EXPECT_TRUE(host_->shows(0));
    EXPECT_EQ(units(), "");
  }
  EXPECT_TRUE(job.get().empty()) << ::testing::PrintToString(job.texts());
  EXPECT_TRUE(exports().empty()) << "the exports are withdrawn";

  // The volume files hold what was written, read back by other processes.
  const fs::path boot_file = zs.state() / "volumes" / "vol-boot", data_file = zs.state() / "volumes" / "vol-data";
  EXPECT_EQ(velmor_test::run_tool({"e2fsck", "-fn", boot_file.string()}), 0);
  EXPECT_EQ(shell("debugfs -R 'cat /a.bin' " + velmor_test::quoted(boot_file) + " 2>/dev/null | sha256sum | cut -c1-64"),
            sha256(files / "a.bin"));
  EXPECT_EQ(sha256(data_file), sha256(expected_data));
  // And through a fresh export.
  clouds::disk_map again{{"d", "vol-data"}};
  auto fresh = connector->export_nbd_volumes("vm-nbd", again);
  ASSERT_EQ(fresh.size(), 1u);
  const std::string uri = clouds::backup_info::from_json(fresh["d"]).uri;
  EXPECT_EQ(velmor_test::run_tool({"qemu-img", "compare", "-q", "-f", "raw", "-F", "raw", expected_data.string(), uri}),
            0)
      << uri;
  EXPECT_TRUE(connector->unexport_nbd_volumes("vm-nbd", again));
  apache::thrift::transport::TCurlClient::set_ca_file("");
}

// ---------------------------------------------------------------------------
// The disks taken

// Two volumes whose names share their first 20 characters are served as two
// units of one serial; disks whose serial is short, or that are this
// machine's system disk, are never taken, and no disk is taken twice.
TEST_F(nbd_recovery, a_disk_is_taken_only_for_a_long_serial_and_never_twice_nor_the_system_disk) {
  const std::string a = "1c0ffee0-aaaa-4bbb-8ccc-000000000001-system";
  const std::string b = "1c0ffee0-aaaa-4bbb-8ccc-000000000002-data";
  // The system disk, C:, whose serial reads as the units' do.
  const fs::path system = dir_ / "system.img";
  velmor_test::make_mbr_image(system, 16 * MiB, "label: dos\nstart=2048, type=c\n");
  velmor_test::format_range(system, MiB, 15 * MiB, "mkfs.fat -F 16 {}");
  struct lying {
    platform::DWORD number;
    std::string serial;
  };
  const lying disks[] = {{0, a.substr(0, 20)}, {1, "1"}, {2, a.substr(0, 19)}};
  for (const auto& l : disks) {
    auto e = velmor_test::add_image_disk(l.number, l.number == 0 ? system : volume_file("lying" + l.serial, 4 * MiB));
    e.serial = l.serial;
    e.read_only = true;
    ASSERT_TRUE(pd::save_disk(e));
  }
  for (const auto& v : pd::list_volumes())
    if (v.disk_number == 0 && v.partition_number == 1) {
      ASSERT_TRUE(pd::add_mount_point(L"C:\\", v.name));
    }
  ASSERT_TRUE(pd::set_system_drive(L"C"));

  auto platform = std::make_shared<memory_platform>();
  platform->volumes = {{"va", volume_file("va", 8 * MiB)}, {"vb", volume_file("vb", 8 * MiB)}};
  platform_owner job;
  job.connector = platform;
  std::int32_t first = -1, second = -1;
  {
    server::nbd_disk_recovery recovery(job, nbd_detail({{a, "va"}, {b, "vb"}}));
    ASSERT_TRUE(recovery.open()) << ::testing::PrintToString(job.texts());
    first = recovery.disk_number(a);
    second = recovery.disk_number(b);
    EXPECT_NE(first, second);
    EXPECT_TRUE(unit(first)) << first;
    EXPECT_TRUE(unit(second)) << second;
    for (const auto& l : disks) {
      auto e = pd::find_disk(l.number);
      ASSERT_TRUE(e);
      EXPECT_FALSE(e->offline) << l.serial;
      EXPECT_TRUE(e->read_only) << l.serial;
    }
    EXPECT_EQ(platform->modes, (std::vector<int>{2, 2}));
    EXPECT_TRUE(recovery.cleanup());
  }
  EXPECT_EQ(platform->unexports, 1) << "the destructor's cleanup finds nothing left to do";
  EXPECT_TRUE(host_->shows(0));
  pd::set_system_drive(L"");
  for (platform::DWORD n = 0; n < 3; ++n) pd::remove_disk(n);

  // The rule itself.
  const std::wstring name = L"1c0ffee0-aaaa-4bbb-8ccc-000000000001-system";
  const std::pair<std::wstring, bool> serials[] = {
      {L"", false},          {L"1", false},         {name.substr(0, 19), false}, {name.substr(0, 20), true},
      {name, true},          {name + L"x", false},  {L"1C0FFEE0-AAAA-4BBB-8", false},
  };
  for (const auto& [serial, taken] : serials)
    EXPECT_EQ(server::nbd_disk_recovery::serial_names_unit(serial, name), taken) << platform::wide_to_utf8(serial);
}

// ---------------------------------------------------------------------------
// Open and cleanup over a platform in memory

TEST_F(nbd_recovery, open_and_cleanup_answer_for_what_the_platform_and_the_adapter_did) {
  const std::string name = "4d7a0e32-5d6f-4b8c-9dae-9f8a7b6c5d4e-disk";
  const std::string other = "5e8b1f43-6e7a-4c9d-8ebf-a09b8c7d6e5f";
  struct row {
    const char* what;
    std::function<void(memory_platform&, quill::recovery_job_create_detail&)> set;
    bool opened, cleaned;
    int asked, exports, units_shown;
    std::vector<std::string> messages;
    std::int64_t paused_ms;  // -1: as the units come up
  };
  const row rows[] = {
      {"the detail skips injection", [](memory_platform&, quill::recovery_job_create_detail& d) {
         d.skip_system_injection = true;
       }, true, true, 0, 0, 0, {}, 0},
      {"the marker skips injection", [this](memory_platform&, quill::recovery_job_create_detail&) {
         velmor_test::write_file(program_ / "skip_system_injection", "");
       }, true, true, 0, 0, 0, {}, 0},
      {"the login is refused", [](memory_platform& p, quill::recovery_job_create_detail&) { p.login = false; },
       false, true, 1, 0, 0, {}, 0},
      {"no platform", [](memory_platform&, quill::recovery_job_create_detail& d) { d.__set_cloud_uuid("other"); },
       false, true, 1, 0, 0, {}, 0},
      {"an empty mapping", [](memory_platform&, quill::recovery_job_create_detail& d) { d.lun_mapping.clear(); },
       true, true, 1, 1, 0, {}, 0},
      {"the registry skips injection", [](memory_platform&, quill::recovery_job_create_detail&) {
         tessel::windows::registry key(tessel::windows::registry::create);
         ASSERT_TRUE(key.open(L"Software\\Orvane"));
         key[L"SkipSystemInjection"] = static_cast<std::uint32_t>(1);
       }, true, true, 1, 1, 0, {}, 0},
      {"an export that does not open", [](memory_platform& p, quill::recovery_job_create_detail&) {
         p.unopenable = "v2";
       }, false, true, 1, 1, 0, {}, 0},
      {"a volume too small for a unit", [this](memory_platform& p, quill::recovery_job_create_detail&) {
         p.volumes["v2"] = volume_file("tiny", 512 * 1024);
       }, false, true, 1, 1, 1, {"Unable to find disk for the provisioning process."}, 20000},
      {"both served", [](memory_platform&, quill::recovery_job_create_detail&) {}, true, true, 1, 1, 2, {}, -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto platform = std::make_shared<memory_platform>();
    platform->volumes = {{"v1", volume_file("v1", 4 * MiB)}, {"v2", volume_file("v2", 6 * MiB)}};
    auto d = nbd_detail({{name, "v1"}, {other, "v2"}});
    r.set(*platform, d);
    platform_owner job;
    job.connector = platform;
    velmor_test::log_capture log(1);
    {
      server::nbd_disk_recovery recovery(job, d);
      const auto start = now_ms();
      EXPECT_EQ(recovery.open(), r.opened);
      if (r.paused_ms >= 0) {
        EXPECT_EQ(now_ms() - start, static_cast<std::uint64_t>(r.paused_ms));
      }
      EXPECT_EQ(host_->shown().size(), static_cast<std::size_t>(r.units_shown));
      EXPECT_EQ(job.asked, r.asked);
      EXPECT_EQ(platform->exports, r.exports);
      EXPECT_EQ(job.texts(), r.messages);
      EXPECT_EQ(recovery.cleanup(), r.cleaned);
      EXPECT_TRUE(host_->shows(0));
      EXPECT_EQ(platform->unexports, r.exports && platform->login ? 1 : 0);
    }
    EXPECT_EQ(log.count(L"Unable to open virtual disk (v2) for read/write."), std::string(r.what).find("not open") !=
                                                                                    std::string::npos
                                                                                ? 1u
                                                                                : 0u);
    fs::remove(program_ / "skip_system_injection");
    tessel::windows::registry key(0);
    if (key.open(L"Software\\Orvane")) key.delete_key();
  }

  // A login refused at cleanup: the units stop all the same and cleanup
  // fails; the exports are withdrawn once a later cleanup (finish with any
  // name) logs in.
  auto platform = std::make_shared<memory_platform>();
  const fs::path v1 = volume_file("w1", 4 * MiB);
  platform->volumes = {{"v1", v1}};
  platform_owner job;
  job.connector = platform;
  {
    server::nbd_disk_recovery recovery(job, nbd_detail({{name, "v1"}}));
    ASSERT_TRUE(recovery.open());
    auto served = unit(recovery.disk_number(name));
    ASSERT_TRUE(served);
    ASSERT_EQ(velmor_test::sh("printf 'written' | dd of=" + served->backing.string() +
                              " bs=512 conv=sync oflag=direct status=none"),
              0);
    platform->login = false;
    EXPECT_FALSE(recovery.cleanup());
    EXPECT_TRUE(host_->shows(0));
    EXPECT_EQ(velmor_test::read_file(v1).substr(0, 7), "written");
    EXPECT_EQ(platform->unexports, 0);
    platform->login = true;
    EXPECT_TRUE(recovery.finish("any name"));
    EXPECT_EQ(platform->unexports, 1);
  }
  EXPECT_EQ(platform->unexports, 1);

  // A name that does not begin with a GUID leaves open through the parser.
  {
    server::nbd_disk_recovery recovery(job, nbd_detail({{"not-a-guid-at-all", "v1"}}));
    EXPECT_ANY_THROW(recovery.open());
  }
  EXPECT_TRUE(host_->shows(0));
}

// Cleanup while writers keep both units busy: the units stop between two
// requests, the reader-writers are flushed only once their threads have
// ended, and every writer ends, cut off.
TEST_F(nbd_recovery, cleanup_in_the_middle_of_writes_stops_every_unit_and_every_writer_ends) {
  const std::string a = "8c1e4276-9bad-4fc0-b1e2-d3cebfa09b82", b = "9d2f5387-acbe-4ad1-82f3-e4dfc0b1ac93";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto platform = std::make_shared<memory_platform>();
    platform->volumes = {{"va", volume_file("sa", 128 * MiB)}, {"vb", volume_file("sb", 128 * MiB)}};
    platform_owner job;
    job.connector = platform;
    server::nbd_disk_recovery recovery(job, nbd_detail({{a, "va"}, {b, "vb"}}));
    ASSERT_TRUE(recovery.open());
    std::vector<pid_t> writers;
    for (const auto& name : {a, b}) {
      auto served = unit(recovery.disk_number(name));
      ASSERT_TRUE(served);
      writers.push_back(velmor_test::spawn({"/usr/bin/dd", "if=/dev/urandom", "of=" + served->backing.string(),
                                            "bs=64K", "oflag=direct", "status=none"},
                                           dir_ / "dd.log", machine_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + 150 * round));
    EXPECT_TRUE(recovery.cleanup());
    EXPECT_TRUE(host_->shows(0));
    // Each writer was cut off: its unit went away under it.
    for (pid_t w : writers) EXPECT_GT(velmor_test::wait_exit(w, std::chrono::seconds(60)), 0);
    EXPECT_EQ(platform->unexports, 1);
  }
}

// ---------------------------------------------------------------------------
// The job's mutex across processes

// The child: an open that holds the job's mutex and stays in the platform's
// export until it is killed.
TEST(nbd_recovery_child, DISABLED_holds_the_jobs_mutex_in_open) {
  const char* held = std::getenv("NBD_TEST_MARKER");
  const char* root = std::getenv("NBD_TEST_ROOT");
  ASSERT_TRUE(held && root);
  const fs::path marker = held;
  // The root the test main made goes now: a killed child never removes it.
  const char* own = std::getenv("VELMOR_MACHINE_ROOT");
  if (own && fs::path(own).filename().string().rfind("velmor-machine-", 0) == 0 &&
      fs::path(own).parent_path() == fs::temp_directory_path()) {
    std::error_code ec;
    fs::remove_all(own, ec);
  }
  platform::set_machine_root(root);
  auto platform = std::make_shared<memory_platform>();
  platform->volumes = {{"v1", marker.parent_path() / "child-volume"}};
  platform->on_export = [&] {
    velmor_test::write_file(marker, "holding");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  };
  platform_owner job;
  job.connector = platform;
  server::nbd_disk_recovery recovery(job, nbd_detail({{"6a9c2054-7f8b-4dae-9fc0-b1ac9d8e7f60", "v1"}}));
  recovery.open();
}

TEST_F(nbd_recovery, a_process_killed_holding_the_jobs_mutex_lets_the_next_open_go_on) {
  const fs::path marker = dir_ / "holding";
  const fs::path child_volume = volume_file("child-volume", 4 * MiB);
  auto platform = std::make_shared<memory_platform>();
  platform->volumes = {{"v1", child_volume}};
  platform_owner job;
  job.connector = platform;
  std::atomic<bool> checked{false};
  auto child = std::async(std::launch::async, [&] {
    return velmor_test::run_own_test("nbd_recovery_child.DISABLED_holds_the_jobs_mutex_in_open", dir_ / "child.log",
                                     machine_, {{"NBD_TEST_MARKER", marker.string()}, {"NBD_TEST_ROOT", machine_.string()}},
                                     [&] { return checked.load(); }, 0);
  });
  for (int i = 0; i < 600 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(marker)) << velmor_test::read_file(dir_ / "child.log");

  // Open and cleanup on one thread, the job's, as the mutex wants.
  std::atomic<bool> opened{false};
  struct outcome {
    bool opened = false, served = false, cleaned = false;
  };
  auto open = std::async(std::launch::async, [&] {
    outcome o;
    server::nbd_disk_recovery recovery(job, nbd_detail({{"6a9c2054-7f8b-4dae-9fc0-b1ac9d8e7f60", "v1"}}));
    o.opened = recovery.open();
    opened = true;
    o.served = unit(recovery.disk_number("6a9c2054-7f8b-4dae-9fc0-b1ac9d8e7f60")).has_value();
    o.cleaned = recovery.cleanup();
    return o;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_FALSE(opened);
  EXPECT_EQ(platform->exports, 0) << "the mutex held in another process keeps this open waiting";
  checked = true;
  EXPECT_EQ(child.get(), 128 + SIGKILL);
  ASSERT_EQ(open.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const outcome o = open.get();
  EXPECT_TRUE(o.opened) << ::testing::PrintToString(job.texts());
  EXPECT_TRUE(o.served);
  EXPECT_TRUE(o.cleaned);
  EXPECT_EQ(platform->exports, 1);
  EXPECT_EQ(platform->unexports, 1);
  EXPECT_TRUE(host_->shows(0));
}

// ---------------------------------------------------------------------------
// The oVirt cache

TEST_F(nbd_recovery, a_failed_flush_of_the_ovirt_cache_makes_cleanup_false_and_a_good_one_uploads) {
  if (!velmor_test::own_network()) GTEST_SKIP() << "no network namespace of its own: port 443 is not this test's";
  const auto certs = velmor_test::peers::make_test_certificates(dir_.path() / "pki");
  apache::thrift::transport::TCurlClient::set_ca_file(certs.ca.string());
  cloud_test::ovirt_engine engine(certs);
  ASSERT_TRUE(engine.up());
  fs::create_directories(program_ / "imagex");
  const std::string disk = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  engine.seed_disk(disk, 8 * MiB);
  platform_owner job;
  job.connector = std::make_shared<clouds::ovirt_op>(engine.settings(), "factory");
  const std::string name = "7b0d3165-8a9c-4ebf-a0d1-c2bdae9f8a71-boot";
  auto d = nbd_detail({{name, disk}});
  d.options.nbd.instance_uuid = cloud_test::ovirt_engine::vm_id;
  const fs::path disk_file = engine.disk_file(disk);
  for (const bool failing : {true, false}) {
    SCOPED_TRACE(failing ? "failing flush" : "good flush");
    const std::string bytes = velmor_test::noise(MiB, failing ? 1 : 2);
    const fs::path source = dir_ / "bytes";
    velmor_test::write_file(source, bytes);
    server::nbd_disk_recovery recovery(job, d);
    ASSERT_TRUE(recovery.open()) << ::testing::PrintToString(job.texts());
    auto served = unit(recovery.disk_number(name));
    ASSERT_TRUE(served);
    ASSERT_EQ(velmor_test::sh("dd if=" + velmor_test::quoted(source) + " of=" + served->backing.string() +
                              " bs=64K seek=16 oflag=direct status=none"),
              0);
    EXPECT_NE(velmor_test::read_file(disk_file).substr(MiB, MiB), bytes) << "cached until the flush";
    if (failing) engine.fault(R"([{"method":"POST","path":"/imagetransfers$","status":500}])");
    EXPECT_EQ(recovery.cleanup(), !failing);
    EXPECT_TRUE(host_->shows(0));
    engine.control("/clear");
    if (!failing) {
      EXPECT_TRUE(velmor_test::read_file(disk_file).substr(MiB, MiB) == bytes);
    }
  }
  apache::thrift::transport::TCurlClient::set_ca_file("");
}

}  // namespace
