// A served LUN as a real block device: the built host in a fresh machine
// root, the Python serving process over an image file, and the Debian
// tools on the loop device the host shows it on (root and /dev/fuse only).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/disks/disk_table.hpp"
#include "platform/process_env.hpp"
#include "program_process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

fs::path host_binary() { return fs::path(VELMOR_BUILD_DIR) / "nimbusport" / "nimbusport"; }
fs::path peer_script() { return velmor_test::fixtures_folder().parent_path() / "peers" / "nimbusport_peer.py"; }

std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

class served_disk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !fs::exists("/dev/fuse") || !fs::exists("/dev/loop-control")) {
      GTEST_SKIP() << "needs root, /dev/fuse and loop devices";
    }
    root_ = dir_ / "machine";
    fs::create_directories(root_);
    platform::set_machine_root(root_);
    start_host();
  }
  void TearDown() override {
    if (peer_ > 0) {
      ::kill(peer_, SIGKILL);
      velmor_test::wait_exit(peer_, std::chrono::seconds(10));
    }
    if (host_ > 0) {
      EXPECT_EQ(velmor_test::terminate(host_), 0) << velmor_test::read_file(dir_ / "host.log");
    }
    if (!root_.empty()) {
      EXPECT_EQ(leftovers(), "");
      platform::set_machine_root({});
    }
  }
  void start_host() {
    host_ = velmor_test::spawn({host_binary().string()}, dir_ / "host.log", root_);
    for (int i = 0; i < 200 && !fs::exists(socket()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(socket())) << velmor_test::read_file(dir_ / "host.log");
    EXPECT_EQ(fs::status(socket()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::path socket() const { return root_ / "storport" / "nimbusport.sock"; }
  // Loop devices and mounts of this machine root's host.
  std::string leftovers() {
    std::string folder = (root_ / "storport" / "disks").string();
    std::string out;
    std::istringstream loops(shell_output("losetup --list --noheadings --output NAME,BACK-FILE"));
    std::string line;
    while (std::getline(loops, line))
      if (line.find(folder) != std::string::npos) out += line + "\n";
    std::ifstream mounts("/proc/mounts");
    while (std::getline(mounts, line))
      if (line.find(folder) != std::string::npos) out += line + "\n";
    return out;
  }
  // Serves the image; the loop device once the disk table has it.
  std::string serve(const fs::path& image, const std::vector<std::string>& options = {"--merge"},
                    const std::string& name = "served-disk") {
    std::vector<std::string> args = {"/usr/bin/python3", peer_script().string(), "serve", socket().string(), name,
                                     image.string()};
    args.insert(args.end(), options.begin(), options.end());
    peer_ = velmor_test::spawn(args, dir_ / "peer.log", root_);
    for (int i = 0; i < 200; ++i) {
      for (auto& d : platform::disks::list_disks())
        if (d.serial == name && d.backing.string().rfind("/dev/loop", 0) == 0) return d.backing.string();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << velmor_test::read_file(dir_ / "peer.log") << velmor_test::read_file(dir_ / "host.log");
    return {};
  }
  fs::path image(std::uint64_t mib, const char* name = "served.img") {
    fs::path p = dir_ / name;
    { std::ofstream(p).close(); }
    fs::resize_file(p, mib << 20);
    return p;
  }

  velmor_test::temp_dir dir_;
  fs::path root_;
  pid_t host_ = -1, peer_ = -1;
};

TEST_F(served_disk, a_served_image_takes_a_partition_table_and_a_file_system) {
  fs::path img = image(256);
  std::string dev = serve(img);
  ASSERT_FALSE(dev.empty());
  EXPECT_EQ(shell_output("blockdev --getsize64 " + dev), std::to_string(256 << 20) + "\n");
  ASSERT_EQ(velmor_test::run_tool({"sgdisk", "-n", "1:2048:0", dev}), 0);
  // The partition through a loop device of its own over the disk's.
  // (its size kept off the backup table at the disk's end)
  std::string part = shell_output("losetup --offset 1048576 --sizelimit " + std::to_string(254 << 20) +
                                  " --find --show " + dev);
  while (!part.empty() && part.back() == '\n') part.pop_back();
  ASSERT_FALSE(part.empty());
  EXPECT_EQ(velmor_test::run_tool({"mkfs.ext4", "-q", "-F", part}), 0);
  fs::path mnt = dir_ / "mnt";
  fs::create_directories(mnt);
  ASSERT_EQ(velmor_test::run_tool({"mount", part, mnt.string()}), 0);
  std::string content;
  for (unsigned i = 0; i < 300000; ++i) content += char('A' + (i * 7919u) % 61);
  velmor_test::write_file(mnt / "one.txt", content);
  velmor_test::write_file(mnt / "two.bin", content.substr(1000) + content);
  EXPECT_EQ(velmor_test::run_tool({"umount", mnt.string()}), 0);
  ASSERT_EQ(velmor_test::run_tool({"mount", "-o", "ro", part, mnt.string()}), 0);
  std::string sums = shell_output("cd " + mnt.string() + " && sha256sum one.txt two.bin");
  velmor_test::write_file(dir_ / "one.txt", content);
  velmor_test::write_file(dir_ / "two.bin", content.substr(1000) + content);
  EXPECT_EQ(sums, shell_output("cd " + dir_.path().string() + " && sha256sum one.txt two.bin"));
  EXPECT_EQ(velmor_test::run_tool({"umount", mnt.string()}), 0);
  EXPECT_EQ(velmor_test::run_tool({"e2fsck", "-fn", part}), 0);
  EXPECT_EQ(velmor_test::run_tool({"losetup", "-d", part}), 0);
  EXPECT_NE(shell_output("sgdisk -v " + dev).find("No problems found"), std::string::npos);
  ::sync();
  EXPECT_EQ(velmor_test::run_tool({"cmp", dev, img.string()}), 0);

  // Removal: the serving process is told and ends; the device goes.
  ASSERT_EQ(velmor_test::run_tool({"python3", peer_script().string(), "remove", socket().string(), "served-disk"}), 0);
  EXPECT_EQ(velmor_test::wait_exit(peer_, std::chrono::seconds(20)), 0);
  peer_ = -1;
  for (int i = 0; i < 100 && !leftovers().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(platform::disks::list_disks().empty());

  // A smaller disk shown at once in the freed slot has its own size, not
  // the one the kernel last saw for that slot's file.
  fs::path second = image(16, "second.img");
  std::string again = serve(second, {"--merge"}, "second-disk");
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(shell_output("blockdev --getsize64 " + again), std::to_string(16 << 20) + "\n");
}

TEST_F(served_disk, a_failed_completion_is_an_io_error_on_the_device) {
  fs::path img = image(16);
  std::string dev = serve(img, {"--fail-writes"});
  ASSERT_FALSE(dev.empty());
  EXPECT_NE(velmor_test::run_tool({"dd", "if=/dev/zero", "of=" + dev, "bs=64k", "count=2", "oflag=direct"}), 0);
  EXPECT_EQ(velmor_test::run_tool({"dd", "if=" + dev, "of=/dev/null", "bs=64k", "count=2", "iflag=direct"}), 0);
}

// The requests the serving process logged ("write <block> <count>"), sorted.
std::vector<std::string> logged(const fs::path& log) {
  std::vector<std::string> lines;
  std::istringstream in(velmor_test::read_file(log));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(served_disk, adjacent_writes_queued_together_reach_the_peer_merged_only_in_merge_mode) {
  struct row {
    std::vector<std::string> options;
    std::vector<std::string> requests;  // "<kind> <first block> <bytes>"
  };
  int round = 0;
  for (const row& r : {row{{"--merge"}, {"write 0 131072"}}, row{{}, {"write 0 65536", "write 128 65536"}}}) {
    SCOPED_TRACE(r.options.empty() ? "plain" : "merge");
    std::string name = "merging-" + std::to_string(round++);
    fs::path img = dir_ / (name + ".img"), log = dir_ / (name + ".log"), hold = dir_ / "hold";
    { std::ofstream(img).close(); }
    fs::resize_file(img, 16 << 20);
    auto options = r.options;
    options.insert(options.end(), {"--log", log.string(), "--hold", hold.string()});
    std::string dev = serve(img, options, name);
    ASSERT_FALSE(dev.empty());
    // Merging is the adapter's: the block layer above it merges nothing.
    velmor_test::write_file(fs::path("/sys/block") / fs::path(dev).filename() / "queue" / "nomerges", "2");
    // The serving process stops asking, so that both writes queue up.
    velmor_test::write_file(hold, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    std::vector<std::thread> writers;
    std::atomic<int> written{0};
    for (int i = 0; i < 2; ++i)
      writers.emplace_back([&, i] {
        int fd = ::open(dev.c_str(), O_WRONLY | O_DIRECT);
        void* piece = nullptr;
        if (fd < 0 || ::posix_memalign(&piece, 4096, 64 << 10) != 0) return;
        std::memset(piece, 'a' + i, 64 << 10);
        if (::pwrite(fd, piece, 64 << 10, off_t(i) << 16) == 64 << 10) ++written;
        std::free(piece);
        ::close(fd);
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    fs::remove(hold);
    for (auto& t : writers) t.join();
    EXPECT_EQ(written, 2);
    EXPECT_EQ(logged(log), r.requests);
    std::string head = velmor_test::read_file(img).substr(0, 128 << 10);
    EXPECT_TRUE(head == std::string(64 << 10, 'a') + std::string(64 << 10, 'b'));
    ASSERT_EQ(velmor_test::run_tool({"python3", peer_script().string(), "remove", socket().string(), name}), 0);
    velmor_test::wait_exit(peer_, std::chrono::seconds(20));
    peer_ = -1;
  }
}

// A 4 MiB direct transfer on the device reaches the serving process in a
// few large pieces (the block layer's segments bound them), none over the
// FUSE request's mebibyte, together covering exactly its range, and the
// bytes land where they were sent.
TEST_F(served_disk, a_large_direct_transfer_reaches_the_unit_in_a_few_large_pieces) {
  fs::path img = image(16), log = dir_ / "requests.log", source = dir_ / "source.bin", back = dir_ / "back.bin";
  std::string dev = serve(img, {"--log", log.string()});
  ASSERT_FALSE(dev.empty());
  std::string content;
  for (unsigned i = 0; i < (4u << 20); ++i) content += char((i * 2654435761u) >> 24);
  velmor_test::write_file(source, content);
  struct row {
    const char* kind;
    std::vector<std::string> dd;
  };
  for (const row& r : {row{"write", {"dd", "if=" + source.string(), "of=" + dev, "bs=4M", "seek=1", "oflag=direct"}},
                       row{"read", {"dd", "if=" + dev, "of=" + back.string(), "bs=4M", "skip=1", "count=1",
                                    "iflag=direct"}}}) {
    SCOPED_TRACE(r.kind);
    velmor_test::write_file(log, "");
    ASSERT_EQ(velmor_test::run_tool(r.dd), 0);
    // Only the requests within the transfer's range (the device's probing
    // reads its start and end).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;  // first block, bytes
    for (auto& line : logged(log)) {
      std::istringstream l(line);
      std::string kind;
      std::uint64_t first = 0, bytes = 0;
      l >> kind >> first >> bytes;
      if (first < 8192 || first >= 16384) continue;
      EXPECT_EQ(kind, r.kind);
      EXPECT_LE(bytes, 1u << 20) << line;
      seen.emplace_back(first, bytes);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_LE(seen.size(), 8u);
    std::uint64_t next = 8192;
    for (auto& [first, bytes] : seen) {
      EXPECT_EQ(first, next);
      next = first + bytes / 512;
    }
    EXPECT_EQ(next, 16384u);
  }
  EXPECT_TRUE(velmor_test::read_file(back) == content);
  EXPECT_TRUE(velmor_test::read_file(img).substr(4 << 20, 4 << 20) == content);
}

TEST_F(served_disk, a_serving_process_killed_during_io_fails_the_io_its_disk_goes_and_the_host_lives) {
  fs::path img = image(64);
  std::string dev = serve(img);
  ASSERT_FALSE(dev.empty());
  pid_t reader = velmor_test::spawn({"/bin/sh", "-c", "while dd if=" + dev + " of=/dev/null bs=1M iflag=direct; do :; done; exit 3"},
                                    dir_ / "reader.log", root_);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(peer_, SIGKILL);
  velmor_test::wait_exit(peer_, std::chrono::seconds(10));
  peer_ = -1;
  // Nothing tells the adapter that the process is gone: its watchdog fails
  // the LUN's requests two minutes after its last exchange and removes it,
  // so the reading ends on dd's error and the disk leaves the table.
  auto start = std::chrono::steady_clock::now();
  int rc = velmor_test::wait_exit(reader, std::chrono::seconds(150));
  if (rc < 0) {
    ::kill(reader, SIGKILL);
    velmor_test::wait_exit(reader, std::chrono::seconds(10));
  }
  EXPECT_EQ(rc, 3) << velmor_test::read_file(dir_ / "reader.log");
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(100));
  for (int i = 0; i < 200 && !platform::disks::list_disks().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(platform::disks::list_disks().empty());
  // The host goes on: a new disk is served and shown.
  fs::path second = image(16, "second.img");
  std::string again = serve(second, {"--merge"}, "second-disk");
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(shell_output("blockdev --getsize64 " + again), std::to_string(16 << 20) + "\n");
}

TEST_F(served_disk, a_host_killed_leaves_its_devices_to_the_next_start) {
  fs::path img = image(16);
  ASSERT_FALSE(serve(img).empty());
  ::kill(host_, SIGKILL);
  velmor_test::wait_exit(host_, std::chrono::seconds(10));
  EXPECT_NE(leftovers(), "");
  velmor_test::wait_exit(peer_, std::chrono::seconds(20));  // its connection ended
  peer_ = -1;
  std::filesystem::remove(socket());  // the new host's socket tells it is up
  start_host();
  // The old loop device and mount are gone; the new host's mount is there.
  std::string left = leftovers();
  EXPECT_EQ(left.find("/dev/loop"), std::string::npos) << left;
  EXPECT_EQ(std::count(left.begin(), left.end(), '\n'), 1) << left;
  EXPECT_TRUE(platform::disks::list_disks().empty());
}

TEST_F(served_disk, a_host_stopped_while_its_device_is_held_open_still_ends) {
  fs::path img = image(16);
  std::string dev = serve(img);
  ASSERT_FALSE(dev.empty());
  // A holder keeps the loop device, and through it the FUSE file, open
  // past the host's end.
  int held = ::open(dev.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  EXPECT_EQ(velmor_test::terminate(host_), 0) << velmor_test::read_file(dir_ / "host.log");
  host_ = -1;
  char block[512];
  EXPECT_LT(::pread(held, block, sizeof block, 1 << 20), 0);  // the device answers no more
  ::close(held);
  for (int i = 0; i < 100 && !leftovers().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

namespace {

TEST_F(served_disk, control_records_packed_in_python_get_the_status_table) {
  std::string out = shell_output("/usr/bin/python3 " + peer_script().string() + " records " + socket().string());
  EXPECT_NE(out.find("records ok"), std::string::npos) << out;
}

}  // namespace

namespace {

TEST_F(served_disk, a_disk_backed_lun_reads_its_overlay_and_writes_it_back_at_detach) {
  // A disk of the table (its image) and a 4 KiB overlay.
  fs::path backing = dir_ / "backing.img";
  std::string original(8 << 20, '\0');
  for (std::size_t i = 0; i < original.size(); ++i) original[i] = char('a' + i % 23);
  velmor_test::write_file(backing, original);
  platform::disks::disk_entry d;
  d.number = 4;
  d.backing = backing;
  ASSERT_TRUE(platform::disks::save_disk(d));
  velmor_test::write_file(dir_ / "overlay", std::string(4096, 'O'));
  std::string peer = "/usr/bin/python3 " + peer_script().string() + " ";
  ASSERT_EQ(shell_output(peer + "attach " + socket().string() + " backed 4 8 " + (dir_ / "overlay").string()),
            "00000000\n");
  std::string dev;
  for (int i = 0; i < 200 && dev.empty(); ++i) {
    for (auto& e : platform::disks::list_disks())
      if (e.serial == "backed" && e.backing.string().rfind("/dev/loop", 0) == 0) dev = e.backing.string();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(dev.empty()) << velmor_test::read_file(dir_ / "host.log");
  // Blocks 0-7 are the overlay; a read across its end goes on with the disk.
  EXPECT_EQ(shell_output("dd if=" + dev + " bs=512 count=16 iflag=direct 2>/dev/null"),
            std::string(4096, 'O') + original.substr(4096, 4096));
  // Writes there stay in the overlay.
  EXPECT_EQ(velmor_test::run_tool({"dd", "if=" + (dir_ / "backing.img").string(), "of=" + dev, "bs=4096",
                                   "count=1", "skip=1", "oflag=direct"}),
            0);
  EXPECT_EQ(shell_output("dd if=" + dev + " bs=4096 count=1 iflag=direct 2>/dev/null"), original.substr(4096, 4096));
  EXPECT_EQ(velmor_test::read_file(backing), original);
  // DETACH with write-back returns once the LUN is gone, the overlay at offset 0.
  EXPECT_EQ(shell_output(peer + "detach " + socket().string() + " backed --write-back"), "00000000\n");
  EXPECT_EQ(shell_output(peer + "list " + socket().string()), "");
  // (xxd: the first 16 bytes now show what block 8 of the old disk held)
  EXPECT_EQ(shell_output("xxd -l 16 -s 0 " + backing.string()).substr(10),
            shell_output("xxd -l 16 -s 4096 " + backing.string()).substr(10));
  EXPECT_EQ(velmor_test::read_file(backing).substr(0, 4096), original.substr(4096, 4096));
  EXPECT_EQ(velmor_test::read_file(backing).substr(4096), original.substr(4096));
}

}  // namespace

namespace {

// A holder keeps an O_DIRECT descriptor on a LUN's device past the LUN's
// removal; the next LUN is served in the same slot. Nothing of the new
// LUN is read or written through the old descriptor.
TEST_F(served_disk, a_device_held_past_its_luns_removal_never_reaches_the_next_lun_of_the_slot) {
  fs::path a = dir_ / "a.img";
  fs::path b = dir_ / "b.img";
  velmor_test::write_file(a, std::string(16 << 20, 'A'));
  velmor_test::write_file(b, std::string(16 << 20, 'B'));
  std::string dev = serve(a, {"--merge"}, "disk-a");
  ASSERT_FALSE(dev.empty());
  int held = ::open(dev.c_str(), O_RDWR | O_DIRECT);
  ASSERT_GE(held, 0) << dev;
  void* raw = nullptr;
  ASSERT_EQ(::posix_memalign(&raw, 4096, 1 << 20), 0);
  std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(raw), &std::free);
  ASSERT_EQ(::pread(held, buffer.get(), 1 << 20, 0), 1 << 20);
  EXPECT_EQ(std::string(buffer.get(), 4), "AAAA");
  // The LUN goes (its serving process ends with it).
  std::string peer = "/usr/bin/python3 " + peer_script().string() + " ";
  EXPECT_EQ(shell_output(peer + "remove " + socket().string() + " disk-a"), "00000000\n");
  velmor_test::wait_exit(peer_, std::chrono::seconds(20));
  peer_ = -1;
  for (int i = 0; i < 200 && !platform::disks::list_disks().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string second = serve(b, {"--merge"}, "disk-b");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(shell_output(peer + "list " + socket().string()).find("disk-a"), std::string::npos);
  std::memset(buffer.get(), 0, 1 << 20);
  ssize_t got = ::pread(held, buffer.get(), 1 << 20, 0);
  EXPECT_LT(got, 0) << "the old descriptor read " << got << " bytes";
  if (got > 0) {
    EXPECT_EQ(std::string(buffer.get(), std::size_t(got)).find('B'), std::string::npos);
  }
  std::memset(buffer.get(), 'X', 1 << 20);
  EXPECT_LT(::pwrite(held, buffer.get(), 1 << 20, 0), 0);
  ::fsync(held);
  ::close(held);
  // The new LUN's device and image hold what they held.
  EXPECT_EQ(shell_output("dd if=" + second + " bs=4096 count=1 iflag=direct 2>/dev/null"), std::string(4096, 'B'));
  EXPECT_EQ(velmor_test::read_file(b), std::string(16 << 20, 'B'));
}

long mapping_count(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  long n = 0;
  while (std::getline(maps, line)) ++n;
  return n;
}

// Control connections opened and closed one after another: each one's
// thread is joined once it ended, so the host's threads and mappings stay
// flat (left unjoined, each kept its stack until the host ran out).
TEST_F(served_disk, many_control_connections_opened_and_closed_leave_no_thread_behind) {
  auto cycle = [&](int times) {
    for (int i = 0; i < times; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socket().c_str(), sizeof addr.sun_path - 1);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
      ::close(fd);
    }
  };
  cycle(200);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long threads = velmor_test::process_status(host_, "Threads");
  const long maps = mapping_count(host_);
  cycle(50'000);
  // The last ones are joined at the next connection (a thread that is still
  // ending, a slow one under a sanitizer, at one after it).
  long now = 0;
  for (int i = 0; i < 50; ++i) {
    cycle(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = velmor_test::process_status(host_, "Threads");
    if (now <= threads + 2) break;
  }
  ASSERT_EQ(::kill(host_, 0), 0) << velmor_test::read_file(dir_ / "host.log");
  // (50,000 were kept before; a few more here are the thread sanitizer's
  // and the FUSE loop's, which start threads of their own as they go)
  EXPECT_LE(now, threads + 8);
  // (two mappings a connection were kept before: 100,000 here; the thread
  // sanitizer's allocator maps a few hundred of its own as it goes)
  EXPECT_LE(mapping_count(host_), maps + 1000);
  // And it still serves.
  std::string out = shell_output("/usr/bin/python3 " + peer_script().string() + " records " + socket().string());
  EXPECT_NE(out.find("records ok"), std::string::npos) << out;
}

}  // namespace
