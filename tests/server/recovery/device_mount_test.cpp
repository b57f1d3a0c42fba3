// Served disks: the buffer of recent ranges as a table of cases, and disks
// served from files through the built adapter host (root, /dev/fuse and
// loop devices only), used by the Debian tools on their loop devices.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "file_target.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/process_env.hpp"
#include "platform/clock.hpp"
#include "platform/setupapi/device_tree.hpp"
#include "platform/utf.hpp"
#include "program_process.hpp"
#include "server/recovery/device_mount.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

// Deterministic filler. The remainder binds before the sum, so byte i is seed + (i * 7) % 251:
// seed 1 gives 1, 8, 15, and so on. The bytes repeat only after 251 positions, which does not
// divide 512, so neighbouring sectors differ and data landing at a wrong sector shows up.
std::string pattern(std::size_t n, char seed) {
  std::string s(n, 0);
  for (std::size_t i = 0; i < n; ++i) s[i] = char(seed + i * 7 % 251);
  return s;
}

// One buffer entry as the expectations spell it: bytes from start up to but not including end,
// with age 0 for the entry used last.
struct range {
  std::uint64_t start, end;
  std::uint32_t age;
};

// Keeps the order in which the task lists its entries, so a comparison with a row's `after` checks
// their places as well as their contents.
std::vector<range> entries(const server::device_mount_task& t) {
  std::vector<range> v;
  for (auto& e : t.buffer_entries()) v.push_back({e->start, e->end, e->age});
  return v;
}

// Comparing two vectors of ranges needs this operator, and the one below lets a failed expectation
// print readable ranges instead of raw bytes.
bool operator==(const range& a, const range& b) { return a.start == b.start && a.end == b.end && a.age == b.age; }
std::ostream& operator<<(std::ostream& o, const range& r) { return o << "[" << r.start << "," << r.end << ")@" << r.age; }

// Start and end of an entry that was emptied. It stays in the list, and the age below, the largest
// value there is, makes it the first to be given away.
constexpr std::uint64_t invalid = ~0ull;
constexpr std::uint32_t old = 0xFFFFFFFF;

TEST(device_mount_buffer, ranges_merge_grow_age_and_give_way_as_stored) {
  struct stored {
    std::uint64_t offset;
    std::uint32_t length;
  };
  // Each row runs on a fresh task: `stores` are applied in order, then the whole list must equal
  // `after`. In the last row the third store begins before the entry at +8192 and replaces it,
  // while the entry at +0, which it also overlaps, is left as the invalid one.
  struct row {
    const char* what;
    std::vector<stored> stores;
    std::vector<range> after;
  } rows[] = {
      {"a range inside an entry is copied in place", {{0, 65536}, {4096, 4096}}, {{0, 65536, 0}}},
      {"one reaching past the end grows the entry up to the limit",
       {{1 << 20, 8192}, {(1 << 20) + 4096, 8192}},
       {{1 << 20, (1 << 20) + 12288, 0}}},
      {"one that would grow it past the limit takes its place",
       {{1 << 20, 65536}, {(1 << 20) + 16384, 65536}},
       {{(1 << 20) + 16384, (1 << 20) + 16384 + 65536, 0}}},
      {"one beginning before an entry it overlaps replaces it", {{8192, 4096}, {4096, 8192}}, {{4096, 12288, 0}}},
      {"a fourth range replaces the oldest; the one at byte 0 never ages",
       {{0, 512}, {100 << 20, 512}, {200 << 20, 512}, {300 << 20, 512}},
       {{0, 512, 0}, {300 << 20, (300 << 20) + 512, 0}, {200 << 20, (200 << 20) + 512, 1}}},
      {"entries the range also covers after its merge are invalidated, and stay the oldest",
       {{1 << 20, 4096}, {(1 << 20) + 8192, 4096}, {(1 << 20) + 2048, 8192}, {5 << 20, 512}},
       {{5 << 20, (5 << 20) + 512, 0}, {(1 << 20) + 2048, (1 << 20) + 10240, 1}, {invalid, invalid, old}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    server::device_mount_task task(nullptr, 1024, L"buffer", nullptr);
    char seed = 1;
    // The last argument is the growth limit, here 73728 bytes. Growing 8192 bytes to 12288 stays
    // under it; 65536 bytes stored at +16384 would need an entry of 81920, so that row expects a
    // replacement. Each store gets its own seed.
    for (const auto& s : r.stores) task.buffer_store(s.offset, s.length, pattern(s.length, seed++).data(), 65536 + 8192);
    EXPECT_EQ(entries(task), r.after);
  }
  // What a lookup answers is the latest bytes of the range.
  server::device_mount_task task(nullptr, 1024, L"buffer", nullptr);
  task.buffer_store(0, 65536, pattern(65536, 1).data(), 1 << 20);
  // Falls wholly inside the first entry and so must overwrite bytes 4096 to 4607 in place; the
  // lookup below then has to return old and new bytes mixed.
  task.buffer_store(4096, 512, pattern(512, 9).data(), 1 << 20);
  std::string got(8192, 0);
  ASSERT_TRUE(task.buffer_lookup(0, 8192, got.data()));
  std::string want = pattern(65536, 1).substr(0, 8192);
  want.replace(4096, 512, pattern(512, 9));
  EXPECT_EQ(got, want);
  // 65024 + 1024 is 66048, beyond the entry's end at 65536. A range held only in part counts as
  // not found, even though its first 512 bytes are there.
  EXPECT_FALSE(task.buffer_lookup(65024, 1024, got.data()));  // past the entry's end
}

// Returns what the command wrote to standard output. Its exit status is dropped, and a shell that
// cannot be started gives an empty string. Lines are read as C strings, so binary content has to
// be hashed inside the command rather than returned.
std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

// A reader-writer whose writes fail while `failing` is set.
class failing_rw : public writing_test::file_rw {
 public:
  using file_rw::file_rw;
  using file_rw::write;
  // Fails before anything reaches the file and reports zero bytes done. Overriding one `write`
  // would hide the base's other overloads, hence the using declaration above.
  bool write(std::uint64_t offset, const void* buffer, std::uint32_t length, std::uint32_t& done) override {
    if (failing) {
      ++failures;
      done = 0;
      return false;
    }
    return file_rw::write(offset, buffer, length, done);
  }
  // Atomic because the test sets it while the unit is already being served.
  std::atomic<bool> failing{false};
  std::atomic<int> failures{0};
};

// Runs the real adapter host on a private machine root. The device tree is saved before the host
// is spawned, and a test starts units only once the host's socket exists.
class served_disks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Leaving here keeps root_ empty and host_ at -1. TearDown still runs after a skip and relies
    // on both to know that there is nothing to end or look for.
    if (::geteuid() != 0 || !fs::exists("/dev/fuse") || !fs::exists("/dev/loop-control"))
      GTEST_SKIP() << "needs root, /dev/fuse and loop devices";
    root_ = dir_ / "machine";
    fs::create_directories(root_);
    platform::set_machine_root(root_);
    namespace pd = platform::devices;
    pd::device_node n;
    n.instance_id = L"ROOT\\SCSIADAPTER\\0000";
    n.storage_port_interface = adapter_path;
    n.properties = {{pd::SPDRP_CLASS, 1, L"SCSIAdapter"},
                    {pd::SPDRP_CLASSGUID, 1, L"{4D36E97B-E325-11CE-BFC1-08002BE10318}"},
                    {pd::SPDRP_SERVICE, 1, L"nimbusport"}};
    ASSERT_TRUE(pd::save_device_tree({n}));
    host_ = velmor_test::spawn({(fs::path(VELMOR_BUILD_DIR) / "nimbusport" / "nimbusport").string()},
                               dir_ / "host.log", root_);
    // The socket's appearance is the sign that the host is up; the wait lasts up to 200 * 50 ms,
    // ten seconds.
    for (int i = 0; i < 200 && !fs::exists(socket()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(socket())) << velmor_test::read_file(dir_ / "host.log");
    // The same string as the interface in the saved device node, which ties the repository to that
    // adapter.
    repository_.adapter_path = adapter_path;
  }
  // The order matters: units are stopped while the host can still answer, then the host must exit
  // with 0, and only after that are its loop devices and mount expected to be gone.
  void TearDown() override {
    repository_.stop_all();
    if (host_ > 0) {
      EXPECT_EQ(velmor_test::terminate(host_), 0) << velmor_test::read_file(dir_ / "host.log");
    }
    // With an empty root the searched folder would shrink to "storport" and could match devices of
    // some other process.
    if (!root_.empty()) {
      EXPECT_EQ(leftovers(), "");
      platform::set_machine_root({});
    }
  }
  fs::path socket() const { return root_ / "storport" / "nimbusport.sock"; }
  // Loop devices over this machine root's files.
  std::string loop_devices() {
    // Matching on the backing file's folder leaves the machine's other loop devices out. Whole
    // lines are returned so that a failed comparison names the devices.
    std::string folder = (root_ / "storport").string(), out, line;
    std::istringstream loops(shell_output("losetup --list --noheadings --output NAME,BACK-FILE"));
    while (std::getline(loops, line))
      if (line.find(folder) != std::string::npos) out += line + "\n";
    return out;
  }
  // With the host gone: its loop devices and its mount.
  std::string leftovers() {
    std::string folder = (root_ / "storport").string(), out = loop_devices(), line;
    std::ifstream mounts("/proc/mounts");
    while (std::getline(mounts, line))
      if (line.find(folder) != std::string::npos) out += line + "\n";
    return out;
  }
  // LIST_LUNS from another process: one "name target lun ..." line a unit.
  std::string units() {
    fs::path peer = velmor_test::fixtures_folder().parent_path() / "peers" / "nimbusport_peer.py";
    return shell_output("python3 " + peer.string() + " list " + socket().string());
  }
  // The file is created empty first because resize_file needs an existing one; growing it then
  // gives `mib` MiB that read as zeros.
  fs::path image(const std::string& name, std::uint64_t mib) {
    fs::path p = dir_ / name;
    { std::ofstream(p).close(); }
    fs::resize_file(p, mib << 20);
    return p;
  }
  // The loop device of the unit whose serial begins its name; empty when
  // the disk table has none.
  std::string device_of(const std::wstring& name, int tries = 200) {
    // A disk's serial may be shorter than the unit's name, so the name is cut to the serial's
    // length before comparing. An empty serial would match every name and is passed over. By
    // default this waits about ten seconds for the device; with `tries` at 1 it looks once and
    // does not sleep.
    for (int i = 0; i < tries; ++i) {
      for (auto& d : platform::disks::list_disks())
        if (!d.serial.empty() && platform::utf8_to_wide(d.serial) == name.substr(0, d.serial.size()) &&
            d.backing.string().rfind("/dev/loop", 0) == 0)
          return d.backing.string();
      if (tries > 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

  // Whether the unit's device is gone from the disk table within a few
  // seconds (a device still open elsewhere, by a probe of the system's
  // device manager, leaves once that probe closes it).
  bool device_gone(const std::wstring& name) {
    // Each round takes a single look, since device_of's default would itself wait ten seconds for
    // a device that is meant to be absent.
    for (int i = 0; i < 100; ++i) {
      if (device_of(name, 1).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  const std::wstring adapter_path = L"\\\\?\\ROOT#SCSIADAPTER#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
  // Declared ahead of the repository and therefore destroyed after it, so the folder outlasts the
  // repository that serves files from it.
  velmor_test::temp_dir dir_{"served"};
  fs::path root_;
  pid_t host_ = -1;
  server::device_mount_repository repository_;
};

TEST_F(served_disks, a_file_system_made_on_the_unit_lands_in_the_backing_file_and_stopping_takes_the_unit_away) {
  fs::path backing = image("volume.img", 64);
  const std::wstring name = L"served-volume-0123456789-abcdefghijklmnopqrstuvwxyz-ABC";  // 50+ characters
  auto rw = std::make_shared<writing_test::file_rw>(backing);
  auto task = std::make_shared<server::device_mount_task>(rw, 64, name, &repository_);
  // The slot answers with the repository's quit flag. It captures the fixture, which has to
  // outlive the task.
  task->stop.connect([this] { return repository_.quit.load(); });
  repository_.start(task);
  std::string dev = device_of(name);
  ASSERT_FALSE(dev.empty()) << velmor_test::read_file(dir_ / "host.log");
  // Its first 40 characters name the unit.
  EXPECT_NE(units().find(platform::wide_to_utf8(name.substr(0, 40)) + " "), std::string::npos) << units();
  // The size given to the task is in MiB: 64 must show up as a device of 67108864 bytes.
  EXPECT_EQ(shell_output("blockdev --getsize64 " + dev), std::to_string(64 << 20) + "\n");

  fs::path files = dir_ / "files";
  fs::create_directories(files);
  velmor_test::write_file(files / "a.bin", pattern(3 << 20, 5));
  velmor_test::write_file(files / "b.txt", "served\n");
  // With -d, mkfs.ext4 fills the new file system from the folder, so file data passes through the
  // unit without a mount. The sync then pushes cached writes out before e2fsck checks the device,
  // read-only because of -n.
  ASSERT_EQ(velmor_test::run_tool({"mkfs.ext4", "-q", "-F", "-d", files.string(), dev}), 0);
  ASSERT_EQ(velmor_test::run_tool({"sync"}), 0);
  EXPECT_EQ(velmor_test::run_tool({"e2fsck", "-fn", dev}), 0);

  repository_.stop_all();
  EXPECT_EQ(units(), "");
  EXPECT_TRUE(device_gone(name)) << device_of(name, 1);
  EXPECT_EQ(loop_devices(), "");
  // What the tools wrote is in the file, whole.
  EXPECT_EQ(velmor_test::run_tool({"e2fsck", "-fn", backing.string()}), 0);
  // debugfs reads the file out of the image without mounting it. Both hashes are taken from
  // standard input, so both lines end in "-" and can be compared as they are.
  EXPECT_EQ(shell_output("debugfs -R 'cat /a.bin' " + backing.string() + " 2>/dev/null | sha256sum"),
            shell_output("sha256sum < " + (files / "a.bin").string()));
}

TEST_F(served_disks, a_write_failing_four_times_stops_every_unit_of_the_repository) {
  auto failing = std::make_shared<failing_rw>(image("failing.img", 16));
  auto healthy = std::make_shared<writing_test::file_rw>(image("healthy.img", 16));
  repository_.start(std::make_shared<server::device_mount_task>(failing, 16, L"failing-unit", &repository_));
  repository_.start(std::make_shared<server::device_mount_task>(healthy, 16, L"healthy-unit", &repository_));
  std::string dev = device_of(L"failing-unit");
  ASSERT_FALSE(dev.empty());
  ASSERT_FALSE(device_of(L"healthy-unit").empty());
  // Set only after both devices have appeared, so starting the units is not disturbed. The direct
  // flag makes dd's single 4096-byte write go to the device itself instead of ending in the page
  // cache.
  failing->failing = true;
  // The writer may wait for an answer that never comes: the unit goes.
  pid_t writer = velmor_test::spawn({"/usr/bin/dd", "if=/dev/zero", "of=" + dev, "bs=4096", "count=1", "oflag=direct"},
                                    dir_ / "dd.log", root_);
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    gone = units().empty();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << units();
  EXPECT_TRUE(repository_.quit);
  // One request accounts for all four: the same write is tried again until the fourth failure,
  // which raises quit and takes the healthy unit down too.
  EXPECT_EQ(failing->failures, 4);
  EXPECT_NE(velmor_test::wait_exit(writer, std::chrono::seconds(60)), 0);  // the write failed
  repository_.stop_all();
  EXPECT_TRUE(device_gone(L"healthy-unit")) << device_of(L"healthy-unit", 1);
}

// Counts the sectors read from the backing file.
class counting_rw : public writing_test::file_rw {
 public:
  using file_rw::file_rw;
  // Counts the sectors asked for, whether or not the read succeeds; a read answered from the
  // buffer does not come through here.
  bool read_sectors(std::uint64_t first, std::uint32_t count, void* buffer, std::uint32_t& done) override {
    sectors_read += count;
    return file_rw::read_sectors(first, count, buffer, done);
  }
  std::atomic<std::uint64_t> sectors_read{0};
};

// A Python peer plays the adapter's host on its socket and hands out the
// requests it is given; no root needed.
class scripted_host : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "machine";
    // The peer creates its socket in this folder, so the folder has to exist before start_peer.
    fs::create_directories(root_ / "storport");
    platform::set_machine_root(root_);
    namespace pd = platform::devices;
    pd::device_node n;
    n.instance_id = L"ROOT\\SCSIADAPTER\\0000";
    n.storage_port_interface = adapter_path;
    n.properties = {{pd::SPDRP_CLASS, 1, L"SCSIAdapter"}, {pd::SPDRP_SERVICE, 1, L"nimbusport"}};
    ASSERT_TRUE(pd::save_device_tree({n}));
    repository_.adapter_path = adapter_path;
  }
  void TearDown() override {
    // Units are stopped while the peer still lives, so their removal can be answered. The peer is
    // then killed outright, as its exit status is of no interest, and waited for so that no zombie
    // remains.
    repository_.stop_all();
    if (peer_ > 0) {
      ::kill(peer_, SIGKILL);
      velmor_test::wait_exit(peer_, std::chrono::seconds(10));
    }
    platform::set_machine_root({});
  }
  // The peer gets the transfer size it is to announce and the requests to hand out in order, each
  // written as kind:sector:bytes, with a fill byte added for writes.
  void start_peer(std::uint32_t max_transfer, const std::vector<std::string>& requests) {
    fs::path peer = velmor_test::fixtures_folder().parent_path() / "peers" / "adapter_host_peer.py";
    fs::path socket = root_ / "storport" / "nimbusport.sock";
    std::vector<std::string> args = {"/usr/bin/python3", peer.string(), socket.string(), log().string(),
                                     std::to_string(max_transfer)};
    args.insert(args.end(), requests.begin(), requests.end());
    peer_ = velmor_test::spawn(args, dir_ / "peer.out", root_);
    for (int i = 0; i < 200 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(socket)) << velmor_test::read_file(dir_ / "peer.out");
  }
  fs::path log() const { return dir_ / "peer.log"; }
  std::vector<std::string> lines(const std::string& prefix) {
    std::vector<std::string> v;
    std::istringstream in(velmor_test::read_file(log()));
    for (std::string l; std::getline(in, l);)
      if (l.rfind(prefix, 0) == 0) v.push_back(l);
    return v;
  }
  // Polls the growing log for at least n lines, for up to ten seconds. These sleeps use real time,
  // so it also works while a fake clock is installed.
  bool wait_lines(const std::string& prefix, std::size_t n) {
    for (int i = 0; i < 400; ++i) {
      if (lines(prefix).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  std::string sha_of(const std::string& bytes) {
    fs::path f = dir_ / "sha.in";
    velmor_test::write_file(f, bytes);
    // Keeps just the 64 hex digits, dropping the "-" and the line end, to match the hash field of
    // the peer's log.
    return shell_output("sha256sum < " + f.string() + " | cut -c1-64").substr(0, 64);
  }

  const std::wstring adapter_path = L"\\\\?\\ROOT#SCSIADAPTER#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
  velmor_test::temp_dir dir_{"served-peer"};
  fs::path root_;
  pid_t peer_ = -1;
  server::device_mount_repository repository_;
};

TEST_F(scripted_host, requests_are_answered_from_the_disk_or_the_buffer_and_hostile_ones_touch_nothing) {
  constexpr std::uint32_t max = 65536;
  const std::string ok = "00000000", refused = "c000000d";
  fs::path backing = dir_ / "disk.img";
  std::string original = pattern(2 << 20, 3);
  velmor_test::write_file(backing, original);
  // sectors_read is a running total: 128 for the first read, 2 for the one at 4000, 1 for the
  // last, 131 in all. The disk has 4096 sectors, so sector 4096 is the first outside it. Sector
  // ~0ull / 512 starts at byte 2^64 - 512, where adding 512 wraps to 0, so a plain comparison of
  // the range's end would let it through.
  struct row {
    std::string request, status;
    std::uint32_t length;
    std::string bytes;             // what a completed read hands back
    std::uint64_t sectors_read;    // from the backing file, after the request
  } rows[] = {
      // sector 0 reads its first 64 KiB, a later range of them comes from the buffer
      {"read:0:512", ok, 512, original.substr(0, 512), 128},
      {"read:8:4096", ok, 4096, original.substr(4096, 4096), 128},
      // a write reaches the disk and then answers the read of its range
      {"write:2048:4096:7", ok, 4096, "", 128},
      {"read:2048:4096", ok, 4096, std::string(4096, 7), 128},
      {"read:4000:1024", ok, 1024, original.substr(4000 * 512, 1024), 130},
      // more than the buffers hold, a range past the end, one straddling it
      {"write:100:" + std::to_string(max + 4096) + ":9", refused, 0, "", 130},
      {"read:4096:512", refused, 0, "", 130},
      {"write:4095:1024:9", refused, 0, "", 130},
      {"read:" + std::to_string(~0ull / 512) + ":512", refused, 0, "", 130},
      {"read:200:512", ok, 512, original.substr(200 * 512, 512), 131},
  };
  std::vector<std::string> requests;
  for (auto& r : rows) requests.push_back(r.request);
  start_peer(max, requests);
  auto rw = std::make_shared<counting_rw>(backing);
  const std::wstring name(50, L'n');
  repository_.start(std::make_shared<server::device_mount_task>(rw, 2, name, &repository_));
  ASSERT_TRUE(wait_lines("complete", std::size(rows))) << velmor_test::read_file(log());
  auto done = lines("complete");
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(r.request);
    std::istringstream f(done[i]);
    std::string word, status, sha;
    std::uint32_t id = 0, length = 0;
    f >> word >> id >> status >> length >> sha;
    // The requests are numbered from 1, so this also proves that they were completed in the order
    // given.
    EXPECT_EQ(id, i + 1);
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(length, r.length);
    if (!r.bytes.empty()) {
      EXPECT_EQ(sha, sha_of(r.bytes));
    }
  }
  // Ends the serving before the counter, the removal line and the backing file are examined.
  repository_.stop_all();
  EXPECT_EQ(rw->sectors_read, rows[std::size(rows) - 1].sectors_read);
  // The unit was created under the name's first 40 characters and removed.
  EXPECT_EQ(lines("create"), std::vector<std::string>{"create " + std::string(40, 'n') + " 2 0"});
  EXPECT_EQ(lines("remove"), std::vector<std::string>{"remove " + std::string(40, 'n')});
  // Every exchange has room for the largest transfer plus 24 bytes, here 65560.
  for (auto& e : lines("exchange")) EXPECT_EQ(e, "exchange " + std::to_string(max + 24));
  // Only the one accepted write changed the disk.
  std::string expected = original;
  expected.replace(2048 * 512, 4096, std::string(4096, 7));
  EXPECT_TRUE(velmor_test::read_file(backing) == expected);
}

TEST_F(scripted_host, an_idle_unit_is_polled_every_ten_seconds_and_no_transfer_size_means_four_mib) {
  platform::fake_clock clock;
  // Installed before the task starts, so that its waits are measured on the fake clock from the
  // beginning.
  platform::scoped_clock installed(clock);
  start_peer(0, {});
  velmor_test::write_file(dir_ / "disk.img", std::string(1 << 20, 0));
  auto rw = std::make_shared<writing_test::file_rw>(dir_ / "disk.img");
  repository_.start(std::make_shared<server::device_mount_task>(rw, 1, L"idle", &repository_));
  // The event is never set: the first ask comes when the first wait ends.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  settle();
  // Stops 10 ms short of the period, where no exchange may have happened yet; the loop's first
  // step adds the missing 10 ms, and the later ones a full ten seconds each.
  clock.advance(std::chrono::milliseconds(9990));
  settle();
  EXPECT_EQ(lines("exchange").size(), 0u);
  for (std::size_t n = 1; n <= 3; ++n) {
    clock.advance(std::chrono::milliseconds(n == 1 ? 10 : 10000));
    ASSERT_TRUE(wait_lines("poll", n)) << velmor_test::read_file(log());
    settle();  // back in its wait, with the deadline counted from now
  }
  // Must happen inside the test body: the fake clock is destroyed at its end, before TearDown
  // runs.
  repository_.stop_all();
  auto exchanges = lines("exchange");
  ASSERT_EQ(exchanges.size(), 3u);
  // The peer announced a transfer size of 0, so the request falls back to 4 MiB plus the same 24
  // bytes, 4194328.
  EXPECT_EQ(exchanges[0], "exchange " + std::to_string((4u << 20) + 24));
  EXPECT_EQ(lines("remove").size(), 1u);
}

}  // namespace
