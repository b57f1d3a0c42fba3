// The server's adapter actions: --add and --remove run as the built program
// from a program folder with the driver package beside it, read back from
// this process afterwards; the boot-disk actions in Windows PE against a
// test host on the adapter's control socket that records what it is sent,
// and against the built adapter host.
#include "server/program/adapter_actions.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "adapter_host.hpp"
#include "common/conversion/virtual_adapter.hpp"
#include "disk_images.hpp"
#include "driver_package.hpp"
#include "platform/crypt/cert_store.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/setupapi/device_tree.hpp"
#include "platform/setupapi/difx.hpp"
#include "platform/utf.hpp"
#include "program_process.hpp"
#include "tessel/common/fake_time.hpp"
#include "tessel/common/log_capture.hpp"
#include "tessel/windows/certificates.hpp"
#include "tessel/windows/registry.hpp"

namespace {

namespace fs = std::filesystem;
namespace pd = platform::devices;

const std::wstring port_guid = L"{2accfe60-c130-11d2-b082-00a0c91efb8b}";

class adapter_actions : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = dir_ / "machine";
    platform::set_machine_root(machine_);
    platform::set_program_folder(dir_.path());
    ASSERT_TRUE(velmor_test::make_signed_catalog(keys_.path()));
    velmor_test::write_adapter_package(dir_ / "DRIVER", keys_.path());
  }
  void TearDown() override {
    platform::registry_store::close_all();
    platform::set_program_folder({});
    platform::set_machine_root({});
  }
  int run(const std::string& action, std::string& out) {
    fs::copy_file(ADAPTER_SERVER_BINARY, dir_ / "server", fs::copy_options::skip_existing);
    platform::registry_store::close_all();
    fs::path output = dir_ / ("out" + std::to_string(++runs_) + ".txt");
    pid_t pid = velmor_test::spawn({(dir_ / "server").string(), action}, output, machine_);
    int rc = velmor_test::wait_exit(pid, std::chrono::seconds(60));
    out = velmor_test::read_file(output);
    return rc;
  }
  std::vector<fs::path> store_copies() {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(platform::system_folder() / "DriverStore", ec), end; !ec && it != end;
         it.increment(ec))
      if (it->path().filename() == "nimbusport.inf") found.push_back(it->path());
    return found;
  }
  velmor_test::temp_dir dir_{"adapter-actions"}, keys_{"keys"};
  fs::path machine_;
  int runs_ = 0;
};

TEST_F(adapter_actions, add_then_remove_as_a_new_user_would) {
  ASSERT_TRUE(velmor_test::pin_adapter_signer(keys_.path()));
  std::string out;
  ASSERT_EQ(run("--add", out), 0);
  EXPECT_EQ(out, "StorPort Virtual Adapter device is ready.\n");
  // What the program left, read here after it ended.
  auto store = platform::crypt::system_store::open(L"TrustedPublisher");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->certificates().size(), 1u);
  EXPECT_EQ(store_copies().size(), 1u);
  std::vector<std::wstring> adapters;
  for (const auto& n : pd::load_device_tree())
    for (const auto& p : n.properties)
      if (p.id == pd::SPDRP_SERVICE && p.text == L"nimbusport") adapters.push_back(n.storage_port_interface);
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0], L"\\\\?\\root#scsiadapter#0000#" + port_guid);

  // Again: the adapter is there, its signer is not added a second time.
  ASSERT_EQ(run("--add", out), 0);
  EXPECT_EQ(out, "StorPort Virtual Adapter device is ready.\n");
  EXPECT_EQ(store->certificates().size(), 1u);

  // A second copy of the package in the store, and a node whose hardware id
  // differs in case only, which is not the adapter's root device.
  velmor_test::write_adapter_package(dir_ / "v2", keys_.path(), "2.0.0.0");
  ASSERT_EQ(platform::difx::DriverPackagePreinstallW(platform::utf8_to_wide((dir_ / "v2" / "nimbusport.inf").string()).c_str(), 0x12), 0u);
  ASSERT_EQ(store_copies().size(), 2u);
  auto nodes = pd::load_device_tree();
  pd::device_node other;
  other.instance_id = L"ROOT\\SCSIADAPTER\\0042";
  other.properties = {{pd::SPDRP_CLASS, 1, L"SCSIAdapter"}, {pd::SPDRP_HARDWAREID, 7, L"ROOT\\NIMBUSPORT"}};
  nodes.push_back(other);
  ASSERT_TRUE(pd::save_device_tree(nodes));

  ASSERT_EQ(run("--remove", out), 0);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(store_copies().empty());
  EXPECT_FALSE(fs::exists(platform::windows_folder() / "inf" / "oem0.inf"));
  std::vector<std::wstring> left;
  for (const auto& n : pd::load_device_tree()) left.push_back(n.instance_id);
  EXPECT_EQ(left, std::vector<std::wstring>{L"ROOT\\SCSIADAPTER\\0042"});
}

TEST_F(adapter_actions, an_adapter_that_cannot_come_up_is_not_ready) {
  velmor_test::fake_time time;
  velmor_test::clock_driver driver(time);
  std::ostringstream out;
  EXPECT_EQ(server::add_adapter_driver(out), 0);  // no signer pinned: the package stays untrusted
  EXPECT_EQ(out.str(), "StorPort Virtual Adapter device is not ready.\n");
  platform::crypt::system_store::open(L"TrustedPublisher");
  EXPECT_TRUE(platform::crypt::system_store::open(L"TrustedPublisher")->certificates().empty());
}

// A host on the adapter's control socket: keeps every request, answers
// success, or failure when told to.
class recording_host {
 public:
  explicit recording_host(const fs::path& socket_path) {
    fs::create_directories(socket_path.parent_path());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::uint32_t head[3];
        while (::recv(fd, head, sizeof head, MSG_WAITALL) == sizeof head) {
          std::string in(head[1], '\0');
          if (head[1] && ::recv(fd, in.data(), in.size(), MSG_WAITALL) != ssize_t(in.size())) break;
          {
            std::lock_guard g(m_);
            requests_.push_back(in);
          }
          std::int32_t answer[2] = {fail_ ? std::int32_t(0xC0000001) : 0, 0};
          ::send(fd, answer, sizeof answer, MSG_NOSIGNAL);
        }
        ::close(fd);
      }
    });
  }
  ~recording_host() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::vector<std::string> requests() {
    std::lock_guard g(m_);
    return requests_;
  }
  std::atomic<bool> fail_{false};

 private:
  int listener_ = -1;
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> requests_;
};

TEST_F(adapter_actions, boot_disk_actions_without_a_system_disk) {
  ASSERT_TRUE(velmor_test::enter_winpe());
  std::string id;
  {
    std::wstring node;
    ASSERT_EQ(pd::register_root_device(L"SCSIAdapter", L"{4D36E97B-E325-11CE-BFC1-08002BE10318}",
                                       {L"root\\nimbusport"}, node),
              0u);
    auto nodes = pd::load_device_tree();
    for (auto& n : nodes)
      if (n.instance_id == node) {
        n.properties.push_back({pd::SPDRP_SERVICE, 1, L"nimbusport"});
        n.storage_port_interface = L"\\\\?\\root#scsiadapter#0000#" + port_guid;
        n.problem = 0;
      }
    ASSERT_TRUE(pd::save_device_tree(nodes));
  }
  recording_host host(machine_ / "storport" / "nimbusport.sock");
  struct row {
    const char* what;
    server::boot_disk_request request;
    std::string printed;
    int flag;  // the write-back flag sent, -1 for nothing sent
  } rows[] = {
      {"detach", {false, true, false}, "Detached\n", 0},
      {"flush", {false, false, true}, "Detached\n", 1},
      {"detach and flush", {false, true, true}, "Detached\n", 0},
      {"attach without a header", {true, false, false}, "'" + (dir_ / "jobs" / "winpe_boot_disk_header.blk").string() + "' doesn't exist.\n", -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::size_t before = host.requests().size();
    std::ostringstream out;
    EXPECT_EQ(server::boot_disk_action(r.request, out), 0);
    EXPECT_EQ(out.str(), r.printed);
    auto sent = host.requests();
    if (r.flag < 0) {
      EXPECT_EQ(sent.size(), before);
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1);
    const std::string& d = sent.back();
    ASSERT_EQ(d.size(), 88u);
    std::uint32_t code;
    std::memcpy(&code, d.data(), 4);
    EXPECT_EQ(code, 0xFCDAB020u);
    EXPECT_EQ(d.substr(4, 22), std::string("Q\0Z\0B\0o\0o\0t\0D\0i\0s\0k\0\0\0", 22));
    EXPECT_EQ(d[84], r.flag);
  }
  // A failed detach prints nothing.
  host.fail_ = true;
  std::ostringstream quiet;
  server::boot_disk_action({false, true, false}, quiet);
  EXPECT_EQ(quiet.str(), "");
  host.fail_ = false;

  // A header announcing more than an overlay can hold is refused before it
  // is read; a good one without a system disk sends nothing either.
  fs::create_directories(dir_ / "jobs");
  std::string big(20, '\0');
  big[16] = 1;  // 0x00100001 bytes
  big[18] = 0x10;
  velmor_test::write_file(dir_ / "jobs" / "winpe_boot_disk_header.blk", big + "DBLK");
  std::size_t before = host.requests().size();
  {
    velmor_test::log_capture log(1);
    std::ostringstream out;
    server::boot_disk_action({true, false, false}, out);
    EXPECT_EQ(out.str(), "Failed to attach.\n");
    EXPECT_EQ(log.count(L"announces 1048577 bytes"), 1u);
  }
  std::string good(16, '\0');
  good += std::string("\x04\0\0\0", 4) + "HEAD" + "DBLK";
  velmor_test::write_file(dir_ / "jobs" / "winpe_boot_disk_header.blk", good);
  {
    velmor_test::log_capture log(1);
    std::ostringstream out;
    server::boot_disk_action({true, true, false}, out);
    EXPECT_EQ(out.str(), "Failed to attach.\n");
    EXPECT_EQ(log.count(L"No disk of this machine is its system disk."), 1u);
  }
  EXPECT_EQ(host.requests().size(), before);
}

}  // namespace

// The boot-disk actions against the built adapter host, as the program runs
// them in Windows PE once --add installed the adapter (whose driver, the
// built host, the service manager then runs): the boot disk's bytes through
// the host's device, its LUN as the host lists it to a second caller, and
// the system disk's head after a flush and after a detach; --remove stops
// the host.
TEST_F(adapter_actions, boot_disk_actions_against_the_adapter_host) {
  const std::string missing = velmor_test::adapter_host_missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  namespace dk = platform::disks;
  constexpr std::size_t MiB = 1 << 20;
  ASSERT_TRUE(velmor_test::enter_winpe());
  ASSERT_TRUE(velmor_test::pin_adapter_signer(keys_.path()));
  velmor_test::write_adapter_package(dir_ / "DRIVER", keys_.path(), "1.0.0.0", NIMBUSPORT_HOST);
  // The system disk: its first partition, C:, at 1 MiB; the area before it
  // holds bytes of its own.
  const fs::path system = dir_ / "system.img";
  velmor_test::make_mbr_image(system, 16 * MiB, "label: dos\nstart=2048, type=c\n");
  velmor_test::format_range(system, MiB, 15 * MiB, "mkfs.fat -F 16 {}");
  ASSERT_EQ(velmor_test::sh("dd if=/dev/urandom of=" + velmor_test::quoted(system) +
                            " bs=512 seek=1 count=2047 conv=notrunc status=none"),
            0);
  velmor_test::add_image_disk(0, system);
  for (const auto& v : dk::list_volumes())
    if (v.disk_number == 0 && v.partition_number == 1) {
      ASSERT_TRUE(dk::add_mount_point(L"C:\\", v.name));
    }
  ASSERT_TRUE(dk::set_system_drive(L"C"));
  const std::string original = velmor_test::read_file(system).substr(0, MiB);
  // The header: 64 KiB of the boot disk's own first bytes.
  std::string overlay(64 << 10, '\0');
  for (std::size_t i = 0; i < overlay.size(); ++i) overlay[i] = static_cast<char>((i * 7 + i / 512) & 0xFF);
  fs::create_directories(dir_ / "jobs");
  {
    std::string record(16, '\0');
    const auto size = static_cast<std::uint32_t>(overlay.size());
    record.append(reinterpret_cast<const char*>(&size), 4);
    velmor_test::write_file(dir_ / "jobs" / "winpe_boot_disk_header.blk", record + overlay + "DBLK");
  }

  std::string out;
  ASSERT_EQ(run("--add", out), 0);
  ASSERT_EQ(out, "StorPort Virtual Adapter device is ready.\n");
  velmor_test::adapter_host host(velmor_test::adapter_host::run_by_service{}, machine_);
  ASSERT_TRUE(host.running()) << host.log();
  EXPECT_EQ(velmor_test::adapter_service_state(), platform::scm::SERVICE_RUNNING);
  const std::string peer = velmor_test::quoted(velmor_test::fixtures_folder().parent_path() / "peers" /
                                               "nimbusport_peer.py");
  struct row {
    const char* action;
    bool written_back;
  } rows[] = {{"--flush", true}, {"--detach", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.action);
    velmor_test::write_file(system, original + velmor_test::read_file(system).substr(MiB));
    ASSERT_EQ(run("--attach", out), 0);
    ASSERT_EQ(out, "Attached\n") << host.log();
    ASSERT_TRUE(host.shows(1)) << host.log();
    // A second caller lists the LUN: one MiB, the area before C:.
    std::string listed;
    ASSERT_EQ(velmor_test::sh("python3 " + peer + " list " + velmor_test::quoted(host.socket()), &listed), 0) << listed;
    EXPECT_EQ(listed, "QZBootDisk 1 0 0 0 1\n");
    // Its bytes: the header's, then the system disk's own.
    const std::string shown = velmor_test::read_file(host.shown()[0].backing);
    ASSERT_EQ(shown.size(), MiB);
    EXPECT_TRUE(shown.compare(0, overlay.size(), overlay) == 0);
    EXPECT_TRUE(shown.compare(overlay.size(), std::string::npos, original, overlay.size()) == 0);

    ASSERT_EQ(run(r.action, out), 0);
    EXPECT_EQ(out, "Detached\n");
    EXPECT_TRUE(host.shows(0)) << host.log();
    const std::string head = velmor_test::read_file(system).substr(0, MiB);
    EXPECT_EQ(head.compare(0, overlay.size(), r.written_back ? overlay : original.substr(0, overlay.size())), 0);
    EXPECT_EQ(head.substr(overlay.size()), original.substr(overlay.size()));
  }
  // Nothing attached any more: a second detach finds nothing and says so by
  // printing nothing.
  ASSERT_EQ(run("--detach", out), 0);
  EXPECT_EQ(out, "");
  // Removed: the service is stopping or stopped, never left running.
  ASSERT_EQ(run("--remove", out), 0);
  EXPECT_NE(velmor_test::adapter_service_state(), platform::scm::SERVICE_RUNNING);
  EXPECT_EQ(host.stop(), 0) << host.log();
}
