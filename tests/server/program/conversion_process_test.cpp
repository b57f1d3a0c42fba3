// The conversion command line of the built server, run as a new user would
// run it from a copy in a program folder of its own: as the system account
// it converts the replica on a disk of the machine root's disk table (to a
// hybrid MBR and back), as another user it hands the same options to the
// system account's task and answers its code, one conversion at a time;
// --vhd converts a VHDX through a differencing disk merged only on success.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bootable_replica.hpp"
#include "common/conversion/boot_records.hpp"
#include "injection_fixture.hpp"
#include "offline_system.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "program_process.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/task_scheduler/task_store.hpp"
#include "server/program/command_conversion.hpp"
#include "server/program/options.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using velmor_test::quoted;
using velmor_test::read_file;
using velmor_test::sh;
using environment = std::vector<std::pair<std::string, std::string>>;

const environment standard_user{{"VELMOR_LOCAL_SYSTEM", "0"}};

class conversion_command : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(SERVER_BINARY, dir_ / "server");
    platform::set_machine_root(machine());
    ::setenv("VELMOR_MACHINE_ROOT", machine().c_str(), 1);
    const fs::path system = platform::system_folder();
    fs::copy_file(CHKDSK_PATH, system / "chkdsk.exe");
    fs::copy_file(DISM_PATH, system / "dism");
    // The program folder holds the agents and the drivers of the targets.
    conversion_test::write_agent_folders(dir_.path());
    conversion_test::write_driver_tree(dir_.path());
  }
  void TearDown() override {
    platform::registry_store::close_all();
    platform::set_machine_root({});
    ::unsetenv("VELMOR_MACHINE_ROOT");
  }
  fs::path machine() const { return dir_ / "machine"; }
  fs::path log() const { return dir_ / "logs" / "server.log"; }
  pid_t start(std::vector<std::string> args, const std::string& name, const environment& env = {}) {
    args.insert(args.begin(), (dir_ / "server").string());
    return velmor_test::spawn(args, dir_ / name, machine(), env);
  }
  int run(std::vector<std::string> args, const std::string& name, const environment& env = {}) {
    return velmor_test::wait_exit(start(std::move(args), name, env), std::chrono::seconds(240));
  }
  std::string out(const std::string& name) const { return read_file(dir_ / name); }
  // The Windows Server replica, bootable, with the hives and the kernel
  // the conversion reads.
  velmor_test::gpt_replica windows_replica(platform::DWORD n) {
    return velmor_test::make_windows_gpt_replica(dir_.path(), n);
  }
  velmor_test::temp_dir dir_{"convcmd"};
};

// The geometry (sectors per track at 24, heads at 26) of the boot sector at
// that offset of the image.
std::pair<unsigned, unsigned> boot_sector_geometry(const fs::path& image, std::uint64_t at) {
  const std::string sector = read_file(image).substr(at, 512);
  auto u16 = [&](std::size_t o) { return unsigned(std::uint8_t(sector[o])) | unsigned(std::uint8_t(sector[o + 1])) << 8; };
  return {u16(24), u16(26)};
}
void set_boot_sector_geometry(const fs::path& image, std::uint64_t at, std::uint16_t sectors, std::uint16_t heads) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at + 24));
  const char bytes[4] = {char(sectors & 0xFF), char(sectors >> 8), char(heads & 0xFF), char(heads >> 8)};
  f.write(bytes, 4);
}

TEST_F(conversion_command, the_system_account_converts_a_disk_to_bios_start_and_back) {
  auto r = windows_replica(2);
  const auto before = velmor_test::read_sfdisk_json(r.image);
  // Boot sectors made for another geometry than the target's 255 heads and
  // 63 sectors per track.
  set_boot_sector_geometry(r.image, r.esp_offset, 32, 16);
  set_boot_sector_geometry(r.image, r.ntfs_offset, 32, 16);
  ASSERT_EQ(run({"--number", "2", "--type", "1"}, "mbr.txt"), 0) << out("mbr.txt") << read_file(log());
  {
    // The boot records were repaired for the target geometry: the CHS
    // addresses of the active entries and the boot sector of the active
    // partition.
    const std::string mbr = read_file(r.image).substr(0, 512);
    auto u32 = [&](std::size_t o) {
      std::uint32_t v = 0;
      for (int i = 3; i >= 0; --i) v = v << 8 | std::uint8_t(mbr[o + i]);
      return v;
    };
    int active = 0;
    for (std::size_t e = 446; e < 510; e += 16) {
      if (std::uint8_t(mbr[e]) != 0x80) continue;
      ++active;
      const std::uint32_t first = u32(e + 8), count = u32(e + 12);
      const auto start = conversion::chs_address(first, {255, 63}), end = conversion::chs_address(first + count - 1, {255, 63});
      EXPECT_EQ(mbr.substr(e + 1, 3), std::string(start.begin(), start.end()));
      EXPECT_EQ(mbr.substr(e + 5, 3), std::string(end.begin(), end.end()));
      EXPECT_EQ(boot_sector_geometry(r.image, std::uint64_t(first) * 512), (std::pair<unsigned, unsigned>{63, 255}));
    }
    EXPECT_EQ(active, 1);
  }
  const std::string first = read_file(log());
  EXPECT_NE(first.find("Convert the disk : 2"), std::string::npos) << first;
  EXPECT_NE(first.find("Created hybrid MBR."), std::string::npos) << first;
  EXPECT_NE(first.find("Succeeded to convert the disk."), std::string::npos) << first;
  const auto mbr = velmor_test::read_sfdisk_json(r.image);
  EXPECT_EQ(mbr.label, "dos");
  ASSERT_EQ(mbr.partitions.size(), 4u);
  EXPECT_TRUE(mbr.partitions[0].bootable);
  std::string verified;
  EXPECT_EQ(sh("sfdisk --verify " + quoted(r.image), &verified), 0) << verified;

  // "GPT" in any case removes the hybrid MBR again.
  ASSERT_EQ(run({"--number", "2", "--style", "GPT", "--type", "1"}, "gpt.txt"), 0) << read_file(log());
  std::string verify;
  EXPECT_EQ(sh("sgdisk -v " + quoted(r.image), &verify), 0) << verify;
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
  const auto after = velmor_test::read_sfdisk_json(r.image);
  EXPECT_EQ(after.label, "gpt");
  EXPECT_EQ(after.id, before.id);
  ASSERT_EQ(after.partitions.size(), before.partitions.size());
  for (std::size_t i = 0; i < after.partitions.size(); ++i) {
    EXPECT_EQ(after.partitions[i].uuid, before.partitions[i].uuid) << i;
    EXPECT_EQ(after.partitions[i].type, before.partitions[i].type) << i;
    EXPECT_EQ(after.partitions[i].name, before.partitions[i].name) << i;
    EXPECT_EQ(after.partitions[i].attrs, before.partitions[i].attrs) << i;
  }
  // A disk without a system: nothing found, exit 1.
  velmor_test::make_mbr_image(dir_ / "empty.img", 16ull << 20, "label: dos\nstart=2048, type=7\n");
  velmor_test::add_image_disk(3, dir_ / "empty.img");
  EXPECT_EQ(run({"--number", "3"}, "none.txt"), 1);
  EXPECT_NE(read_file(log()).find("Failed to find any system information."), std::string::npos);
}

// Another user's run goes through the task, whose parameters are each one
// argument; a second run meanwhile is told the first one runs.
TEST_F(conversion_command, another_user_runs_the_task_one_conversion_at_a_time) {
  namespace po = boost::program_options;
  {
    po::variables_map vm;
    ASSERT_TRUE(server::build_options({L"--number", L"2", L"--type", L"1"}, vm, std::cerr));
    EXPECT_EQ(server::convert_task_parameters(vm), L"--number 2 --style mbr -l 2 --type 1");
    po::variables_map seven;
    ASSERT_TRUE(server::build_options({L"--vhd", L"D:\\my images\\sys.vhdx", L"--type", L"7", L"--style", L"gpt"},
                                      seven, std::cerr));
    EXPECT_EQ(server::convert_task_parameters(seven), L"--vhd \"D:\\my images\\sys.vhdx\" --style gpt -l 2");
    EXPECT_EQ(server::differencing_disk_path(L"D:\\images\\sys.vhdx"), L"D:\\images\\sys_diff.vhdx");
  }
  auto r = windows_replica(2);
  const pid_t first = start({"--number", "2", "--type", "1"}, "task.txt", standard_user);
  // The task's run has begun when its line is in the log.
  bool running = false;
  for (int i = 0; i < 600 && !running; ++i) {
    running = read_file(log()).find("Convert the disk : 2") != std::string::npos;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(running) << read_file(log());
  EXPECT_EQ(run({"--number", "2", "--type", "1"}, "second.txt", standard_user), 0);
  EXPECT_EQ(out("second.txt"), "The application (server) is already running.\n");
  EXPECT_EQ(velmor_test::wait_exit(first, std::chrono::seconds(240)), 0) << out("task.txt") << read_file(log());
  EXPECT_EQ(out("task.txt"), "Succeeded to convert the disk.\n");
  EXPECT_EQ(velmor_test::read_sfdisk_json(r.image).label, "dos");
  // The task ran as the system account, and is gone.
  std::shared_ptr<platform::tasks::work_item> task;
  EXPECT_EQ(platform::tasks::task_store().Activate(L"convert_task", task), platform::tasks::HRESULT_TASK_NOT_FOUND);
  // A failing conversion through the task answers its code.
  velmor_test::make_mbr_image(dir_ / "empty.img", 16ull << 20, "label: dos\nstart=2048, type=7\n");
  velmor_test::add_image_disk(3, dir_ / "empty.img");
  EXPECT_EQ(run({"--number", "3"}, "failed.txt", standard_user), 1);
  EXPECT_EQ(out("failed.txt"), "Failed to convert the disk.\n");
}

// A conversion killed (-9) while it holds the conversion mutex leaves it
// abandoned: the next run takes it and converts.
TEST_F(conversion_command, a_killed_conversion_leaves_the_next_one_free_to_run) {
  auto r = windows_replica(2);
  const pid_t first = start({"--number", "2", "--type", "1"}, "killed.txt");
  bool started = false;
  for (int i = 0; i < 3000 && !started; ++i) {
    started = read_file(log()).find("Convert the disk : 2") != std::string::npos;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(started) << read_file(log());
  ::kill(first, SIGKILL);
  EXPECT_EQ(velmor_test::wait_exit(first, std::chrono::seconds(30)), 128 + SIGKILL);
  ASSERT_EQ(run({"--number", "2", "--type", "1"}, "again.txt"), 0) << out("again.txt") << read_file(log());
  EXPECT_EQ(out("again.txt").find("already running"), std::string::npos);
  EXPECT_EQ(velmor_test::read_sfdisk_json(r.image).label, "dos");
  std::string verified;
  EXPECT_EQ(sh("sfdisk --verify " + quoted(r.image), &verified), 0) << verified;
}

// A VHDX converted through its differencing disk: merged when the
// conversion succeeded, the parent untouched when it failed.
TEST_F(conversion_command, a_virtual_disk_takes_the_changes_only_when_converted) {
  auto r = windows_replica(2);
  ASSERT_TRUE(platform::disks::remove_disk(2));
  const fs::path vhd = dir_ / "sys.vhdx";
  ASSERT_EQ(sh("qemu-img convert -O vhdx " + quoted(r.image) + " " + quoted(vhd)), 0);
  ASSERT_EQ(run({"--vhd", vhd.string(), "--type", "1"}, "vhd.txt"), 0) << read_file(log());
  EXPECT_FALSE(fs::exists(dir_ / "sys_diff.vhdx"));
  ASSERT_EQ(sh("qemu-img convert -O raw " + quoted(vhd) + " " + quoted(dir_ / "back.raw")), 0);
  EXPECT_EQ(velmor_test::read_sfdisk_json(dir_ / "back.raw").label, "dos");

  const fs::path blank = dir_ / "blank.vhdx";
  ASSERT_EQ(sh("qemu-img create -q -f vhdx " + quoted(blank) + " 64M"), 0);
  std::string sum;
  ASSERT_EQ(sh("sha256sum < " + quoted(blank), &sum), 0);
  EXPECT_EQ(run({"--vhd", blank.string()}, "blank.txt"), 1);
  std::string again;
  ASSERT_EQ(sh("sha256sum < " + quoted(blank), &again), 0);
  EXPECT_EQ(again, sum);
  EXPECT_FALSE(fs::exists(dir_ / "blank_diff.vhdx"));
  EXPECT_NE(read_file(log()).find("Failed to find any system information."), std::string::npos);
}

}  // namespace
