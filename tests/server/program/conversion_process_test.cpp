// The conversion command line of the built server, run as a new user would
// run it from a copy in a program folder of its own: as the system account
// it converts the replica on a disk of the machine root's disk table (to a
// hybrid MBR and back), as another user it hands the same options to the
// system account's task and answers its code, one conversion at a time;
// --vhd converts a VHDX through a differencing disk merged only on success.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bootable_replica.hpp"
#include "conversion_result.hpp"
#include "common/conversion/boot_records.hpp"
#include "hive_damage.hpp"
#include "injection_fixture.hpp"
#include "offline_system.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "program_process.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/disks/partition_table.hpp"
#include "platform/disks/volume_files.hpp"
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

// True once the image's sector 0 is an MBR (boot signature, no 0xEE entry).
bool reads_as_mbr(const fs::path& image) {
  std::ifstream in(image, std::ios::binary);
  std::string s(512, '\0');
  if (!in.read(s.data(), 512)) return false;
  if (static_cast<unsigned char>(s[510]) != 0x55 || static_cast<unsigned char>(s[511]) != 0xAA) return false;
  for (int i = 0; i < 4; ++i)
    if (static_cast<unsigned char>(s[446 + 16 * i + 4]) == 0xEE) return false;
  return true;
}

std::string partition_sum(const fs::path& image, const velmor_test::sfdisk_partition& p) {
  std::string sum;
  sh("dd if=" + quoted(image) + " bs=512 skip=" + std::to_string(p.start) + " count=" + std::to_string(p.size) +
         " status=none | sha256sum",
     &sum);
  return sum;
}

// The disk back as the GPT it was: the same disk GUID and partitions (place,
// type, GUID, name, attributes), sgdisk finding no problem.
void expect_table_as_before(const fs::path& image, const velmor_test::sfdisk_table& before) {
  std::string out;
  EXPECT_EQ(sh("sgdisk -v " + quoted(image), &out), 0) << out;
  EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
  const auto after = velmor_test::read_sfdisk_json(image);
  EXPECT_EQ(after.label, "gpt");
  EXPECT_EQ(after.id, before.id);
  ASSERT_EQ(after.partitions.size(), before.partitions.size());
  for (std::size_t i = 0; i < after.partitions.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after.partitions[i].start, before.partitions[i].start);
    EXPECT_EQ(after.partitions[i].size, before.partitions[i].size);
    EXPECT_EQ(after.partitions[i].uuid, before.partitions[i].uuid);
    EXPECT_EQ(after.partitions[i].type, before.partitions[i].type);
    EXPECT_EQ(after.partitions[i].name, before.partitions[i].name);
    EXPECT_EQ(after.partitions[i].attrs, before.partitions[i].attrs);
  }
}

// And the partitions no conversion writes (reserved, recovery) byte for
// byte.
void expect_gpt_as_before(const fs::path& image, const velmor_test::sfdisk_table& before,
                          const std::vector<std::string>& untouched_sums) {
  expect_table_as_before(image, before);
  const auto after = velmor_test::read_sfdisk_json(image);
  ASSERT_EQ(after.partitions.size(), before.partitions.size());
  EXPECT_EQ(partition_sum(image, after.partitions[1]), untouched_sums[0]);
  EXPECT_EQ(partition_sum(image, after.partitions[3]), untouched_sums[1]);
}

// Rounds of the kill tests: a few by default, more with
// VELMOR_CONVERSION_KILL_ROUNDS.
int kill_rounds(int usual) {
  const char* more = std::getenv("VELMOR_CONVERSION_KILL_ROUNDS");
  return more && std::atoi(more) > 0 ? std::atoi(more) : usual;
}

// The processes that run the program now.
std::vector<pid_t> running(const fs::path& program) {
  std::vector<pid_t> out;
  std::error_code ec;
  const fs::path wanted = fs::weakly_canonical(program, ec);
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link;
    const fs::path exe = fs::read_symlink(it->path() / "exe", link);
    const std::string name = it->path().filename().string();
    if (!link && exe == wanted && name.find_first_not_of("0123456789") == std::string::npos)
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Whether the process runs (a zombie does not).
bool alive(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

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
  // A "Boot" folder some other start left in the root of the EFI system
  // partition: the BIOS start's folder takes its place whole.
  const std::string esp = velmor_test::quoted(r.image.string() + "@@" + std::to_string(r.esp_offset));
  std::string listing;
  velmor_test::write_file(dir_ / "stale.bin", "left by another start");
  ASSERT_EQ(sh("export MTOOLS_SKIP_CHECK=1; mmd -i " + esp + " ::/Boot && mcopy -i " + esp + " " + quoted(dir_ / "stale.bin") +
                   " ::/Boot/stale.bin",
               &listing),
            0)
      << listing;
  ASSERT_EQ(run({"--number", "2", "--type", "1"}, "mbr.txt"), 0) << out("mbr.txt") << read_file(log());
  ASSERT_EQ(sh("export MTOOLS_SKIP_CHECK=1; mdir -b -i " + esp + " ::/Boot", &listing), 0) << listing;
  EXPECT_NE(listing.find("::/Boot/BCD"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("stale"), std::string::npos) << listing;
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

// A conversion killed (-9) while its servicing tool runs leaves the tool's
// exit-code file in its temporary folder (no one reads that code any
// more); the next run removes it, but keeps a file that a running process
// holds the lock of (as a parent that waits for its tool does: a shell
// that takes it with flock and goes on as sleep).
TEST_F(conversion_command, the_next_run_removes_the_exit_code_files_a_killed_run_left) {
  auto r = windows_replica(2);
  const fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  const environment in_tmp{{"TMPDIR", tmp.string()}};
  auto exit_files = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().rfind("velmor-exit-", 0) == 0) names.insert(e.path().filename().string());
    return names;
  };
  const fs::path tool_log = machine() / "logs" / "dism.args";
  const pid_t pid = start({"--number", "2", "--type", "1"}, "killed.txt", in_tmp);
  bool servicing = false;
  for (int i = 0; i < 120000 && !servicing; ++i) {
    servicing = fs::exists(tool_log);
    if (!servicing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto left = exit_files();
  ::kill(pid, SIGKILL);
  velmor_test::wait_exit(pid, std::chrono::seconds(30));
  ASSERT_TRUE(servicing) << read_file(log());
  ASSERT_FALSE(left.empty()) << "no exit-code file while the tool ran";

  const fs::path held = tmp / "velmor-exit-h0Ld3r";
  velmor_test::write_file(held, "");
  const pid_t holder = velmor_test::spawn({"/bin/sh", "-c", "exec 9>>\"$0\" && flock 9 && exec sleep 120", held.string()},
                                          dir_ / "flock.txt", machine());
  for (int i = 0; i < 500 && velmor_test::lock_free(held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(velmor_test::lock_free(held)) << read_file(dir_ / "flock.txt");
  EXPECT_EQ(run({"--number", "2", "--type", "1"}, "again.txt", in_tmp), 0) << out("again.txt") << read_file(log());
  EXPECT_EQ(exit_files(), std::set<std::string>{held.filename().string()});
  ::kill(holder, SIGKILL);
  velmor_test::wait_exit(holder, std::chrono::seconds(30));
}

// A conversion killed (-9) after the table became MBR and before the store
// was pointed at it: the old head is on the active partition already, a
// new run to MBR says so and finishes the store, and the way back gives the
// GPT back whatever the store says.
TEST_F(conversion_command, a_conversion_stopped_after_its_table_change_is_finished_or_undone) {
  auto r = windows_replica(2);
  const auto before = velmor_test::read_sfdisk_json(r.image);
  ASSERT_EQ(before.partitions.size(), 4u);
  const std::vector<std::string> sums{partition_sum(r.image, before.partitions[1]),
                                      partition_sum(r.image, before.partitions[3])};
  std::string expected_head = read_file(r.image).substr(0, 17408);
  expected_head[510] = expected_head[511] = 0;
  // The GPT headers (the second sector and the last): a run killed after
  // the layout control wrote the MBR and before they were cleared leaves
  // them; the rerun clears them as a whole run does.
  const std::uint64_t last = fs::file_size(r.image) / 512 * 512 - 512;
  const std::string headers[2] = {read_file(r.image).substr(512, 512), read_file(r.image).substr(last, 512)};
  ASSERT_EQ(headers[0].substr(0, 8), "EFI PART");
  ASSERT_EQ(headers[1].substr(0, 8), "EFI PART");
  auto header_at = [&](std::uint64_t at) {
    std::ifstream in(r.image, std::ios::binary);
    std::string sector(512, '\0');
    in.seekg(static_cast<std::streamoff>(at));
    in.read(sector.data(), 512);
    return sector.substr(0, 8);
  };
  auto stop_after_table_change = [&](const std::string& name) {
    const pid_t pid = start({"--number", "2", "--type", "1"}, name);
    bool changed = false;
    for (int i = 0; i < 6000 && !changed; ++i) {
      changed = reads_as_mbr(r.image);
      if (!changed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    EXPECT_EQ(velmor_test::wait_exit(pid, std::chrono::seconds(30)), 128 + SIGKILL);
    ASSERT_TRUE(changed) << read_file(log());
    ASSERT_EQ(read_file(log()).find("Created hybrid MBR."), std::string::npos) << "killed too late";
  };
  std::string text;
  auto esp_file = [&](const std::string& path) {
    const fs::path got = dir_ / "esp.out";
    fs::remove(got);
    EXPECT_EQ(sh("export MTOOLS_SKIP_CHECK=1; mcopy -n -i " + velmor_test::quoted(r.image.string() + "@@" + std::to_string(r.esp_offset)) +
                     " ::" + path + " " + quoted(got),
                 &text),
              0)
        << path << ": " << text;
    return read_file(got);
  };

  stop_after_table_change("first.txt");
  EXPECT_TRUE(esp_file("/gpt.backup") == expected_head) << "gpt.backup is not the old head";
  {
    // As the kill left them at the earliest: both headers still there.
    std::fstream disk(r.image, std::ios::binary | std::ios::in | std::ios::out);
    disk.seekp(512);
    disk.write(headers[0].data(), 512);
    disk.seekp(static_cast<std::streamoff>(last));
    disk.write(headers[1].data(), 512);
  }
  ASSERT_TRUE(reads_as_mbr(r.image));
  // A new run to MBR finishes the table and the store.
  ASSERT_EQ(run({"--number", "2", "--type", "1"}, "again.txt"), 0) << read_file(log());
  EXPECT_NE(read_file(log()).find("The disk (2) is an MBR disk already."), std::string::npos) << read_file(log());
  EXPECT_NE(header_at(512), "EFI PART") << "the GPT header is left in the second sector";
  EXPECT_NE(header_at(last), "EFI PART") << "the GPT header is left in the last sector";
  velmor_test::write_file(dir_ / "BCD.out", esp_file("/Boot/BCD"));
  ASSERT_EQ(sh(std::string("python3 ") + BOOT_STORE_ENTRY + " " + quoted(dir_ / "BCD.out"), &text), 0) << text;
  std::istringstream entries(text);
  int mbr_elements = 0;
  for (std::string element, style, disk, offset; entries >> element >> style >> disk >> offset; ++mbr_elements) {
    EXPECT_EQ(style, "mbr") << text;
    EXPECT_EQ(offset, std::to_string(r.ntfs_offset)) << text;
  }
  EXPECT_EQ(mbr_elements, 2) << text;
  EXPECT_EQ(sh("sfdisk --verify " + quoted(r.image), &text), 0) << text;
  ASSERT_EQ(run({"--number", "2", "--style", "gpt", "--type", "1"}, "back.txt"), 0) << read_file(log());
  expect_gpt_as_before(r.image, before, sums);

  // Stopped again at the same point, the disk goes straight back.
  stop_after_table_change("second.txt");
  ASSERT_EQ(run({"--number", "2", "--style", "gpt", "--type", "1"}, "back2.txt"), 0) << read_file(log());
  expect_gpt_as_before(r.image, before, sums);

  // And without the store copied for the BIOS start: the system is not
  // found on the MBR disk, the way back needs only gpt.backup.
  stop_after_table_change("third.txt");
  ASSERT_EQ(sh("export MTOOLS_SKIP_CHECK=1; mdel -i " + velmor_test::quoted(r.image.string() + "@@" + std::to_string(r.esp_offset)) +
                   " ::/Boot/BCD",
               &text),
            0)
      << text;
  ASSERT_EQ(run({"--number", "2", "--style", "gpt", "--type", "1"}, "back3.txt"), 0) << read_file(log());
  EXPECT_NE(read_file(log()).find("its GPT is restored from gpt.backup"), std::string::npos);
  expect_gpt_as_before(r.image, before, sums);
}

// Killed (-9) at instants spread over a whole run to MBR, in four lanes of
// their own (machine root, program folder, replica) side by side: every
// disk goes back to its GPT with the built server's way back.
TEST_F(conversion_command, a_conversion_to_mbr_killed_at_any_instant_comes_back_to_gpt) {
  constexpr int lanes = 4, rounds = 5;
  struct lane {
    fs::path folder, machine;
    velmor_test::gpt_replica replica;
    velmor_test::sfdisk_table before;
    std::vector<std::string> sums;
  };
  std::vector<lane> all(lanes);
  for (int k = 0; k < lanes; ++k) {
    lane& l = all[static_cast<std::size_t>(k)];
    l.folder = dir_ / ("lane" + std::to_string(k));
    l.machine = l.folder / "machine";
    fs::create_directories(l.folder);
    fs::copy_file(SERVER_BINARY, l.folder / "server");
    conversion_test::write_agent_folders(l.folder);
    conversion_test::write_driver_tree(l.folder);
    platform::set_machine_root(l.machine);
    const fs::path system = platform::system_folder();
    fs::copy_file(CHKDSK_PATH, system / "chkdsk.exe");
    fs::copy_file(DISM_PATH, system / "dism");
    l.replica = velmor_test::make_windows_gpt_replica(l.folder, 2);
    platform::registry_store::close_all();
    l.before = velmor_test::read_sfdisk_json(l.replica.image);
    ASSERT_EQ(l.before.partitions.size(), 4u);
    l.sums = {partition_sum(l.replica.image, l.before.partitions[1]),
              partition_sum(l.replica.image, l.before.partitions[3])};
  }
  platform::set_machine_root(machine());
  auto run_in = [](const lane& l, const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> line{(l.folder / "server").string()};
    line.insert(line.end(), args.begin(), args.end());
    return velmor_test::spawn(line, l.folder / name, l.machine);
  };
  // The span of one whole run, which the kills are spread over.
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_EQ(velmor_test::wait_exit(run_in(all[0], {"--number", "2", "--type", "1"}, "whole.txt"), std::chrono::seconds(240)), 0)
      << read_file(all[0].folder / "logs" / "server.log");
  const auto span_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
  ASSERT_EQ(velmor_test::wait_exit(run_in(all[0], {"--number", "2", "--style", "gpt", "--type", "1"}, "whole_back.txt"),
                                   std::chrono::seconds(240)),
            0);
  expect_gpt_as_before(all[0].replica.image, all[0].before, all[0].sums);

  std::mt19937 random(70);
  std::vector<std::vector<long long>> instants(lanes);
  for (int i = 0; i < lanes * rounds; ++i)
    instants[static_cast<std::size_t>(i % lanes)].push_back(
        span_ms * i / (lanes * rounds) + static_cast<long long>(random() % static_cast<unsigned>(span_ms / (lanes * rounds) + 1)));
  std::vector<std::thread> threads;
  for (int k = 0; k < lanes; ++k)
    threads.emplace_back([&, k] {
      const lane& l = all[static_cast<std::size_t>(k)];
      for (int round = 0; round < rounds; ++round) {
        const long long at = instants[static_cast<std::size_t>(k)][static_cast<std::size_t>(round)];
        SCOPED_TRACE("lane " + std::to_string(k) + ", killed after " + std::to_string(at) + " ms");
        const pid_t pid = run_in(l, {"--number", "2", "--type", "1"}, "killed.txt");
        std::this_thread::sleep_for(std::chrono::milliseconds(at));
        ::kill(pid, SIGKILL);
        velmor_test::wait_exit(pid, std::chrono::seconds(30));
        const int back = velmor_test::wait_exit(run_in(l, {"--number", "2", "--style", "gpt", "--type", "1"}, "back.txt"),
                                                std::chrono::seconds(240));
        EXPECT_EQ(back, 0) << read_file(l.folder / "logs" / "server.log");
        if (back != 0) return;
        expect_gpt_as_before(l.replica.image, l.before, l.sums);
      }
    });
  for (auto& t : threads) t.join();
}

// A SYSTEM hive that cannot be walked to its end (a key listing itself, a
// subkey entry outside the hive, a huge subkey count): the run is refused
// naming the hive, before anything of the disk changes.
TEST_F(conversion_command, a_damaged_system_hive_is_refused_before_the_disk_changes) {
  const struct {
    const char* what;
    void (*change)(velmor_test::hive_patch&, std::uint32_t services);
  } cases[] = {
      {"Services lists itself", [](velmor_test::hive_patch& p, std::uint32_t s) { p.set_subkey_entry(s, 0, s); }},
      {"a subkey entry outside the hive",
       [](velmor_test::hive_patch& p, std::uint32_t s) { p.set_subkey_entry(s, 0, 0x7FFFFF00); }},
      {"a huge subkey count", [](velmor_test::hive_patch& p, std::uint32_t s) { p.set_subkey_count(s, 0x0FFFFFFF); }},
  };
  platform::DWORD n = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = windows_replica(n);
    velmor_test::extract_range(r.image, r.ntfs_offset, r.ntfs_length, dir_ / "ntfs.part");
    ASSERT_EQ(sh("ntfscat " + quoted(dir_ / "ntfs.part") + " /Windows/System32/config/SYSTEM > " + quoted(dir_ / "SYSTEM.in")), 0);
    velmor_test::hive_patch hive(read_file(dir_ / "SYSTEM.in"));
    const std::uint32_t services = hive.key("ControlSet001\\Services");
    ASSERT_NE(services, 0u);
    c.change(hive, services);
    std::wstring windows;
    for (const auto& v : platform::disks::list_volumes())
      if (v.disk_number == n && v.offset == r.ntfs_offset) windows = v.name;
    velmor_test::put_ntfs_files(windows, {{L"\\Windows\\System32\\config\\SYSTEM", hive.bytes()}}, {});
    platform::registry_store::close_all();
    std::string sum, again;
    ASSERT_EQ(sh("sha256sum < " + quoted(r.image), &sum), 0);
    const std::string number = std::to_string(n);
    EXPECT_EQ(run({"--number", number, "--type", "1"}, "damaged.txt"), 1) << read_file(log());
    ASSERT_EQ(sh("sha256sum < " + quoted(r.image), &again), 0);
    EXPECT_EQ(again, sum) << read_file(log());
    const std::string text = read_file(log());
    EXPECT_NE(text.find("is damaged or can't be read"), std::string::npos) << text;
    EXPECT_NE(text.find("SYSTEM"), std::string::npos) << text;
    EXPECT_EQ(text.find("Created hybrid MBR."), std::string::npos) << text;
    EXPECT_EQ(text.find("Enable safe mode"), std::string::npos) << text;
    ASSERT_TRUE(platform::disks::remove_disk(n));
    fs::remove(log());
    ++n;
  }
}

// Hives whose sizes or links disagree with their file: the base block's
// size of the bins past the file (a page over, or 0x7fff0000 for a 12 KB
// file) or not whole pages, the root cell outside the hive, a key cell
// running past its bin or out of step with the cells after it, a value's
// data outside the file, the file cut short. In SYSTEM, SOFTWARE and the
// EFI store, each run is refused with the disk as it was, and the refusal
// stays small (the size announced is never allocated).
TEST_F(conversion_command, hives_whose_sizes_disagree_with_their_file_are_refused_before_any_write) {
  struct hive_place {
    const char* name;
    const char* ntfs_path;  // null for the EFI store
    const char* key;
    const char* value;  // a value of the key with more than four bytes of data
  };
  const hive_place system{"SYSTEM", "/Windows/System32/config/SYSTEM", "ControlSet001\\Control\\TimeZoneInformation",
                          "TimeZoneKeyName"};
  const hive_place software{"SOFTWARE", "/Windows/System32/config/SOFTWARE", "Microsoft\\Cryptography", "MachineGuid"};
  const hive_place store{"BCD", nullptr, "Objects\\{e1}\\Elements\\22000002", "Element"};
  using damage = void (*)(velmor_test::hive_patch&, std::uint32_t key, std::uint32_t value);
  const damage bins_a_page_over = [](velmor_test::hive_patch& p, std::uint32_t, std::uint32_t) {
    p.set_base_field(0x28, p.bins_size() + 0x1000);
  };
  const damage bins_huge = [](velmor_test::hive_patch& p, std::uint32_t, std::uint32_t) { p.set_base_field(0x28, 0x7fff0000); };
  const damage bins_half_page = [](velmor_test::hive_patch& p, std::uint32_t, std::uint32_t) {
    p.set_base_field(0x28, p.bins_size() - 0x800);
  };
  const damage root_outside = [](velmor_test::hive_patch& p, std::uint32_t, std::uint32_t) { p.set_base_field(0x24, 0x7fff0000); };
  const damage cell_past_bin = [](velmor_test::hive_patch& p, std::uint32_t key, std::uint32_t) {
    p.set_cell_size(key, -0x100000);
  };
  const damage cell_out_of_step = [](velmor_test::hive_patch& p, std::uint32_t key, std::uint32_t) {
    p.set_cell_size(key, p.cell_size(key) - 4);
  };
  const damage data_outside = [](velmor_test::hive_patch& p, std::uint32_t, std::uint32_t value) {
    p.set_value_data(value, 0x7fff0000);
  };
  const damage cut_short = [](velmor_test::hive_patch& p, std::uint32_t, std::uint32_t) {
    p.truncate(p.bytes().size() - 0x800);
  };
  const struct {
    const hive_place& hive;
    const char* what;
    damage change;
  } cases[] = {
      {system, "bins a page over the file", bins_a_page_over},
      {system, "bins of 0x7fff0000", bins_huge},
      {system, "bins not whole pages", bins_half_page},
      {system, "root cell outside", root_outside},
      {system, "a key cell past its bin", cell_past_bin},
      {system, "a key cell out of step", cell_out_of_step},
      {system, "value data outside", data_outside},
      {system, "cut short", cut_short},
      {software, "bins a page over the file", bins_a_page_over},
      {software, "bins of 0x7fff0000", bins_huge},
      {software, "value data outside", data_outside},
      {software, "cut short", cut_short},
      {store, "bins a page over the file", bins_a_page_over},
      {store, "bins of 0x7fff0000", bins_huge},
      {store, "a key cell out of step", cell_out_of_step},
      {store, "cut short", cut_short},
  };
  auto r = windows_replica(2);
  velmor_test::extract_range(r.image, r.ntfs_offset, r.ntfs_length, dir_ / "ntfs.part");
  const std::string esp = velmor_test::quoted(r.image.string() + "@@" + std::to_string(r.esp_offset));
  auto put = [&](const hive_place& hive, const std::string& bytes) {
    if (hive.ntfs_path) {
      std::wstring windows;
      for (const auto& v : platform::disks::list_volumes())
        if (v.disk_number == 2 && v.offset == r.ntfs_offset) windows = v.name;
      std::wstring path(hive.ntfs_path, hive.ntfs_path + std::strlen(hive.ntfs_path));
      for (auto& c : path)
        if (c == L'/') c = L'\\';
      velmor_test::put_ntfs_files(windows, {{path, bytes}}, {});
      platform::registry_store::close_all();
    } else {
      velmor_test::write_file(dir_ / "BCD.in", bytes);
      ASSERT_EQ(sh("export MTOOLS_SKIP_CHECK=1; mcopy -o -i " + esp + " " + quoted(dir_ / "BCD.in") + " ::/EFI/Microsoft/Boot/BCD"), 0);
    }
  };
  auto sound = [&](const hive_place& hive) {
    const fs::path got = dir_ / (std::string(hive.name) + ".sound");
    if (!fs::exists(got)) {
      if (hive.ntfs_path)
        EXPECT_EQ(sh("ntfscat " + quoted(dir_ / "ntfs.part") + " " + hive.ntfs_path + " > " + quoted(got)), 0);
      else
        EXPECT_EQ(sh("export MTOOLS_SKIP_CHECK=1; mcopy -n -i " + esp + " ::/EFI/Microsoft/Boot/BCD " + quoted(got)), 0);
    }
    return read_file(got);
  };
  for (const auto& h : {&system, &software, &store}) sound(*h);
  // Each case on the replica as it was made.
  const fs::path made = dir_ / "made.img";
  fs::copy_file(r.image, made);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hive.name) + ": " + c.what);
    fs::copy_file(made, r.image, fs::copy_options::overwrite_existing);
    velmor_test::hive_patch hive(sound(c.hive));
    const std::uint32_t key = hive.key(c.hive.key);
    ASSERT_NE(key, 0u);
    const std::uint32_t value = hive.value(key, c.hive.value);
    ASSERT_NE(value, 0u);
    c.change(hive, key, value);
    put(c.hive, hive.bytes());
    std::string sum, again;
    ASSERT_EQ(sh("sha256sum < " + quoted(r.image), &sum), 0);
    fs::remove(log());
    fs::remove(dir_ / "damaged.txt");
    const int rc = velmor_test::wait_exit(
        velmor_test::spawn({"/usr/bin/time", "-f", "peak-kib %M", (dir_ / "server").string(), "--number", "2", "--type", "1"},
                           dir_ / "damaged.txt", machine()),
        std::chrono::seconds(240));
    const std::string text = read_file(log()), said = out("damaged.txt");
    EXPECT_EQ(rc, 1) << text;
    ASSERT_EQ(sh("sha256sum < " + quoted(r.image), &again), 0);
    EXPECT_EQ(again, sum) << text;
    EXPECT_EQ(text.find("Created hybrid MBR."), std::string::npos) << text;
    EXPECT_EQ(text.find("Enable safe mode"), std::string::npos) << text;
    EXPECT_NE(text.find(c.hive.name), std::string::npos) << text;
    const std::size_t peak = said.rfind("peak-kib ");
    ASSERT_NE(peak, std::string::npos) << said;
    EXPECT_LT(std::stol(said.substr(peak + 9)), 256L * 1024) << said;
  }
  // The replica as it was made converts.
  fs::copy_file(made, r.image, fs::copy_options::overwrite_existing);
  ASSERT_EQ(run({"--number", "2", "--type", "1"}, "sound.txt"), 0) << read_file(log());
}

// The two copies of a replica's GPT, edited in the image file: the primary
// (header at LBA 1) and the backup (header at the last LBA), each with its
// entry array; seal puts right the checksums of one copy, so that a copy
// left unsealed reads as damaged.
struct gpt_copies {
  explicit gpt_copies(const fs::path& image) : file(image), bytes(read_file(image)) {}
  std::uint64_t u64(std::size_t at) const {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | std::uint8_t(bytes[at + std::size_t(i)]);
    return v;
  }
  void put(std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes[at + std::size_t(i)] = char(v >> (8 * i));
  }
  std::size_t header(bool backup) const { return backup ? bytes.size() - 512 : 512; }
  std::size_t entry(bool backup, int i) const { return std::size_t(u64(header(backup) + 72)) * 512 + 128 * std::size_t(i); }
  // Both copies: the same change, both sealed.
  template <class F>
  void both(F change) {
    for (bool backup : {false, true}) {
      change(backup);
      seal(backup);
    }
  }
  void seal(bool backup) {
    const std::size_t h = header(backup);
    put(h + 88, platform::disks::crc32(bytes.data() + entry(backup, 0), 128 * 128), 4);
    put(h + 16, 0, 4);
    put(h + 16, platform::disks::crc32(bytes.data() + h, 92), 4);
  }
  void save() const { velmor_test::write_file(file, bytes); }
  fs::path file;
  std::string bytes;
};

// Tables damaged or unsound in the ways a disaster or a tool leaves them:
// each is either refused before the first write, the disk byte for byte as
// it was and the log naming the check, or converted and brought back with
// the table it had (the copy that was whole), sgdisk finding no problem and
// the reserved and recovery partitions unchanged. A gpt.backup damaged
// since it was saved is refused by the way back before it writes.
// The replica: 1 system (LBA 2048), 2 reserved, 3 Windows, 4 recovery; the
// usable area ends at LBA 163806, the backup array follows.
struct damaged_table_case {
  const char* name;  // the case's test name
  const char* what;
  void (*damage)(gpt_copies&);
  const char* refusal;  // null: converted and back
};

const damaged_table_case damaged_tables[] = {
    {"primary_entry_array_checksum", "primary entry array checksum",
     [](gpt_copies& g) {
       g.bytes[g.entry(false, 0)] ^= 1;       // the system partition's type
       g.bytes[g.entry(false, 2) + 16] ^= 1;  // the Windows partition's GUID
       g.bytes[g.entry(false, 3) + 56] ^= 1;  // the recovery partition's name
     },
     nullptr},
    {"primary_header_checksum", "primary header checksum", [](gpt_copies& g) { g.bytes[g.header(false) + 56] ^= 1; }, nullptr},
    {"backup_missing", "backup missing", [](gpt_copies& g) { std::fill_n(g.bytes.end() - 512, 512, '\0'); }, nullptr},
    {"entries_out_of_disk_order", "entries out of disk order",
     [](gpt_copies& g) {
       g.both([&](bool b) { std::swap_ranges(&g.bytes[g.entry(b, 2)], &g.bytes[g.entry(b, 2)] + 128, &g.bytes[g.entry(b, 3)]); });
     },
     nullptr},
    {"overlapping_entries", "overlapping entries",
     [](gpt_copies& g) { g.both([&](bool b) { g.put(g.entry(b, 3) + 32, g.u64(g.entry(b, 2) + 40), 8); }); },
     "partitions 3 and 4 overlap"},
    {"an_entry_in_the_gpts_own_areas", "an entry in the GPT's own areas",
     [](gpt_copies& g) {
       g.both([&](bool b) {
         g.put(g.entry(b, 3) + 32, 1, 8);
         g.put(g.entry(b, 3) + 40, 40, 8);
       });
     },
     "partition 4 (LBA 1 to 40) lies outside the usable area"},
    {"an_entry_past_the_usable_end", "an entry past the usable end",
     [](gpt_copies& g) { g.both([&](bool b) { g.put(g.entry(b, 3) + 40, 163806 + 16, 8); }); },
     "lies outside the usable area (LBA 34 to 163806)"},
    {"two_partitions_sharing_a_guid", "two partitions sharing a GUID",
     [](gpt_copies& g) { g.both([&](bool b) { std::copy_n(&g.bytes[g.entry(b, 2) + 16], 16, &g.bytes[g.entry(b, 3) + 16]); }); },
     "partitions 3 and 4 have the same GUID"},
    {"both_headers_placing_the_usable_area_over_the_primary_header", "both headers placing the usable area over the primary header",
     [](gpt_copies& g) { g.both([&](bool b) { g.put(g.header(b) + 40, 1, 8); }); },
     "is damaged (primary: its usable area (LBA 1 to 163806) is wrong; backup: its usable area"},
};

// Each case a test of its own, so that they run side by side.
class damaged_table : public conversion_command, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(damaged_table, is_refused_untouched_or_comes_back_whole) {
  auto sum_of = [](const fs::path& image) {
    std::string sum;
    EXPECT_EQ(sh("sha256sum < " + quoted(image), &sum), 0);
    return sum;
  };
  const damaged_table_case& c = damaged_tables[GetParam()];
  SCOPED_TRACE(c.what);
  {
    // The case on disk 2 of a machine of its own.
    const fs::path folder = dir_ / "case", machine = folder / "machine";
    fs::create_directories(folder);
    platform::set_machine_root(machine);
    fs::copy_file(CHKDSK_PATH, platform::system_folder() / "chkdsk.exe");
    fs::copy_file(DISM_PATH, platform::system_folder() / "dism");
    auto r = velmor_test::make_windows_gpt_replica(folder, 2);
    platform::registry_store::close_all();
    const std::string number = "2";
    auto run = [&](std::vector<std::string> args, const std::string& name) {
      args.insert(args.begin(), (dir_ / "server").string());
      return velmor_test::wait_exit(velmor_test::spawn(args, dir_ / name, machine), std::chrono::seconds(240));
    };
    gpt_copies table(r.image);
    c.damage(table);
    // The table the disk holds: the whole copy's, listed as sgdisk numbers
    // its entries.
    velmor_test::sfdisk_table before = velmor_test::read_sfdisk_json(r.image);
    table.save();
    if (std::string(c.what) == "entries out of disk order") before = velmor_test::read_sfdisk_json(r.image);
    ASSERT_EQ(before.partitions.size(), 4u);
    auto kept_sums = [&](const velmor_test::sfdisk_table& t) {
      std::vector<std::string> sums;
      for (const auto& p : t.partitions)
        if (p.type == "E3C9E316-0B5C-4DB8-817D-F92DF00215AE" || p.type == "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC")
          sums.push_back(p.uuid + partition_sum(r.image, p));
      return sums;
    };
    const auto sums = kept_sums(before);
    const std::string sum = sum_of(r.image);
    const int rc = run({"--number", number, "--type", "1"}, "mbr.txt");
    const std::string text = read_file(log());
    if (c.refusal) {
      EXPECT_EQ(rc, 1) << text;
      EXPECT_EQ(sum_of(r.image), sum) << text;
      EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
    } else {
      ASSERT_EQ(rc, 0) << text;
      ASSERT_EQ(run({"--number", number, "--style", "gpt", "--type", "1"}, "gpt.txt"), 0) << read_file(log());
      expect_table_as_before(r.image, before);
      EXPECT_EQ(kept_sums(velmor_test::read_sfdisk_json(r.image)), sums);
    }
    if (GetParam() == 0) {
      EXPECT_NE(text.find("its backup is saved in gpt.backup"), std::string::npos) << text;
    }
    if (std::string(c.what) == "backup missing") {
      EXPECT_NE(text.find("the primary one is saved in gpt.backup"), std::string::npos) << text;
      // Converted again, the saved head then damaged on the system
      // partition: the way back refuses it before it writes.
      ASSERT_EQ(run({"--number", number, "--type", "1"}, "again.txt"), 0) << read_file(log());
      const std::string esp = velmor_test::quoted(r.image.string() + "@@" + std::to_string(r.esp_offset));
      std::string out;
      ASSERT_EQ(sh("export MTOOLS_SKIP_CHECK=1; mcopy -n -i " + esp + " ::/gpt.backup " + quoted(dir_ / "gpt.backup"), &out), 0) << out;
      std::string saved = read_file(dir_ / "gpt.backup");
      saved[1024 + 2 * 128 + 56] ^= 1;
      velmor_test::write_file(dir_ / "gpt.backup", saved);
      ASSERT_EQ(sh("export MTOOLS_SKIP_CHECK=1; mcopy -o -i " + esp + " " + quoted(dir_ / "gpt.backup") + " ::/gpt.backup", &out), 0) << out;
      const std::string mbr = sum_of(r.image);
      EXPECT_EQ(run({"--number", number, "--style", "gpt", "--type", "1"}, "damaged_back.txt"), 1);
      EXPECT_EQ(sum_of(r.image), mbr);
      EXPECT_NE(read_file(log()).find("The gpt.backup file is damaged (its entry array checksum is wrong)"), std::string::npos)
          << read_file(log());
    }
    fs::remove(r.image);
    fs::remove(log());
  }
  platform::set_machine_root(machine());
}

INSTANTIATE_TEST_SUITE_P(tables, damaged_table, ::testing::Range<std::size_t>(0, std::size(damaged_tables)),
                         [](const ::testing::TestParamInfo<std::size_t>& i) { return damaged_tables[i.param].name; });

// The usual five (system, reserved, Windows, recovery, data), the reserved
// partition second: converted with the partitions after it in the
// extended chain, and back. Five without a reserved partition do not
// convert: refused before the system partition or the table is written.
TEST_F(conversion_command, five_partitions_with_the_reserved_one_second_convert_and_come_back) {
  auto r = windows_replica(2);
  std::string text;
  ASSERT_EQ(sh("sgdisk -n5:0:0 -t5:0700 -c5:data " + quoted(r.image), &text), 0) << text;
  const auto before = velmor_test::read_sfdisk_json(r.image);
  ASSERT_EQ(before.partitions.size(), 5u);
  const std::string reserved = partition_sum(r.image, before.partitions[1]);
  const std::string recovery = partition_sum(r.image, before.partitions[3]);
  const std::string data = partition_sum(r.image, before.partitions[4]);
  ASSERT_EQ(run({"--number", "2", "--type", "1"}, "mbr.txt"), 0) << read_file(log());
  EXPECT_EQ(sh("sfdisk --verify " + quoted(r.image) + " 2>&1", &text), 0) << text;
  const auto mbr = velmor_test::read_sfdisk_json(r.image);
  ASSERT_EQ(mbr.label, "dos");
  ASSERT_EQ(mbr.partitions.size(), 5u);
  EXPECT_TRUE(mbr.partitions[0].bootable);
  EXPECT_EQ(mbr.partitions[1].type, "5");
  EXPECT_EQ(mbr.partitions[2].start, before.partitions[2].start);
  EXPECT_EQ(mbr.partitions[2].type, "7");
  EXPECT_EQ(partition_sum(r.image, mbr.partitions[3]), recovery);
  EXPECT_EQ(partition_sum(r.image, mbr.partitions[4]), data);
  ASSERT_EQ(run({"--number", "2", "--style", "gpt", "--type", "1"}, "gpt.txt"), 0) << read_file(log());
  EXPECT_EQ(sh("sgdisk -v " + quoted(r.image), &text), 0) << text;
  const auto after = velmor_test::read_sfdisk_json(r.image);
  EXPECT_EQ(after.id, before.id);
  ASSERT_EQ(after.partitions.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after.partitions[i].start, before.partitions[i].start);
    EXPECT_EQ(after.partitions[i].size, before.partitions[i].size);
    EXPECT_EQ(after.partitions[i].uuid, before.partitions[i].uuid);
    EXPECT_EQ(after.partitions[i].type, before.partitions[i].type);
  }
  // The reserved partition too: what its boot records overwrote is back.
  EXPECT_EQ(partition_sum(r.image, after.partitions[1]), reserved);
  EXPECT_EQ(partition_sum(r.image, after.partitions[3]), recovery);
  EXPECT_EQ(partition_sum(r.image, after.partitions[4]), data);

  // The reserved partition made a basic one: five partitions an MBR cannot
  // hold, refused with nothing of the disk changed.
  ASSERT_EQ(sh("sgdisk -t2:0700 " + quoted(r.image), &text), 0) << text;
  std::string sum, again;
  ASSERT_EQ(sh("sha256sum < " + quoted(r.image), &sum), 0);
  EXPECT_EQ(run({"--number", "2", "--type", "1"}, "refused.txt"), 1);
  EXPECT_NE(read_file(log()).find("Can't support to create hybrid mbr for this disk."), std::string::npos);
  ASSERT_EQ(sh("sha256sum < " + quoted(r.image), &again), 0);
  EXPECT_EQ(again, sum);
}

// The BIOS boot manager missing from the Windows folder: the run refuses
// before its first write, naming the file.
TEST_F(conversion_command, a_missing_bios_boot_manager_is_refused_before_any_write) {
  auto r = windows_replica(2);
  std::wstring windows;
  for (const auto& v : platform::disks::list_volumes())
    if (v.disk_number == 2 && v.offset == r.ntfs_offset) windows = v.name;
  {
    platform::DWORD error = 0;
    auto volume = platform::disks::volume_files::open_for_writing(windows, error);
    ASSERT_TRUE(volume) << error;
    ASSERT_EQ(volume->remove(L"\\Windows\\Boot\\PCAT\\bootmgr"), 0u);
  }
  platform::registry_store::close_all();
  std::string sum, again;
  ASSERT_EQ(sh("sha256sum < " + quoted(r.image), &sum), 0);
  EXPECT_EQ(run({"--number", "2", "--type", "1"}, "refused.txt"), 1);
  ASSERT_EQ(sh("sha256sum < " + quoted(r.image), &again), 0);
  EXPECT_EQ(again, sum) << read_file(log());
  EXPECT_NE(read_file(log()).find("PCAT\\bootmgr) is missing; nothing is changed."), std::string::npos) << read_file(log());
}

// A run to MBR stopped after the boot records of the logical partitions
// went into the reserved partition, before sector 0 changed (the GPT still
// whole): the rerun keeps what the first run saved of those sectors, and
// the way back gives the reserved partition its own bytes again.
TEST_F(conversion_command, a_rerun_keeps_the_reserved_sectors_the_first_run_saved) {
  auto r = windows_replica(2);
  std::string text;
  ASSERT_EQ(sh("sgdisk -n5:0:0 -t5:0700 -c5:data " + quoted(r.image), &text), 0) << text;
  const auto before = velmor_test::read_sfdisk_json(r.image);
  ASSERT_EQ(before.partitions.size(), 5u);
  const std::string reserved = partition_sum(r.image, before.partitions[1]);
  const std::string gpt = read_file(r.image);
  ASSERT_EQ(run({"--number", "2", "--type", "1"}, "first.txt"), 0) << read_file(log());
  // The first run's writes but the table's own: the GPT's head and tail put
  // back as they were.
  {
    std::fstream f(r.image, std::ios::in | std::ios::out | std::ios::binary);
    f.write(gpt.data(), 34 * 512);
    f.seekp(static_cast<std::streamoff>(gpt.size() - 33 * 512));
    f.write(gpt.data() + gpt.size() - 33 * 512, 33 * 512);
  }
  ASSERT_NE(partition_sum(r.image, before.partitions[1]), reserved) << "no boot record in the reserved partition";
  ASSERT_EQ(velmor_test::read_sfdisk_json(r.image).label, "gpt");
  ASSERT_EQ(run({"--number", "2", "--type", "1"}, "rerun.txt"), 0) << read_file(log());
  ASSERT_EQ(run({"--number", "2", "--style", "gpt", "--type", "1"}, "back.txt"), 0) << read_file(log());
  EXPECT_EQ(sh("sgdisk -v " + quoted(r.image), &text), 0) << text;
  EXPECT_EQ(partition_sum(r.image, before.partitions[1]), reserved);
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
  // The store names the Windows partition by the MBR's signature and
  // offset: what the disk is once it starts as a disk of its own, not the
  // attached file it was converted as.
  std::string text;
  ASSERT_EQ(sh("export MTOOLS_SKIP_CHECK=1; mcopy -n -i " + velmor_test::quoted((dir_ / "back.raw").string() + "@@" + std::to_string(r.esp_offset)) +
                   " ::/Boot/BCD " + quoted(dir_ / "BCD.out"),
               &text),
            0)
      << text;
  ASSERT_EQ(sh(std::string("python3 ") + BOOT_STORE_ENTRY + " " + quoted(dir_ / "BCD.out"), &text), 0) << text;
  std::string signature;
  ASSERT_EQ(sh("dd if=" + quoted(dir_ / "back.raw") + " bs=1 skip=440 count=4 status=none | od -An -tx4 | tr -d ' \\n'",
               &signature),
            0);
  EXPECT_EQ(text, "11000001 mbr " + signature + " " + std::to_string(r.ntfs_offset) + "\n21000001 mbr " + signature +
                      " " + std::to_string(r.ntfs_offset) + "\n");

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

// A VHDX whose file cannot be written (immutable: the merge at the end
// would fail) is refused before anything is converted, and nothing says it
// succeeded.
TEST_F(conversion_command, a_virtual_disk_that_cannot_be_written_is_refused_before_anything_changes) {
  auto r = windows_replica(2);
  ASSERT_TRUE(platform::disks::remove_disk(2));
  const fs::path vhd = dir_ / "sys.vhdx";
  ASSERT_EQ(sh("qemu-img convert -O vhdx " + quoted(r.image) + " " + quoted(vhd)), 0);
  std::string sum, again, out;
  ASSERT_EQ(sh("sha256sum < " + quoted(vhd), &sum), 0);
  if (sh("chattr +i " + quoted(vhd), &out) != 0) GTEST_SKIP() << "no immutable files here: " << out;
  struct mutable_again {
    fs::path file;
    ~mutable_again() { sh("chattr -i " + quoted(file)); }
  } later{vhd};
  EXPECT_EQ(run({"--vhd", vhd.string(), "--type", "1"}, "refused.txt"), 1);
  const std::string text = read_file(log());
  EXPECT_NE(text.find("cannot be written"), std::string::npos) << text;
  EXPECT_EQ(text.find("Succeeded"), std::string::npos) << text;
  EXPECT_EQ(text.find("Created hybrid MBR."), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(dir_ / "sys_diff.vhdx"));
  ASSERT_EQ(sh("sha256sum < " + quoted(vhd), &again), 0);
  EXPECT_EQ(again, sum);
  // Made immutable while the run converts into its differencing disk: the
  // merge fails, the run fails, the differencing disk is kept, and nothing
  // said it succeeded first.
  ASSERT_EQ(sh("chattr -i " + quoted(vhd)), 0);
  fs::remove(log());
  const fs::path tool_log = machine() / "logs" / "dism.args";
  fs::remove(tool_log);
  const pid_t pid = start({"--vhd", vhd.string(), "--type", "1"}, "merge_refused.txt");
  bool servicing = false;
  for (int i = 0; i < 120000 && !servicing; ++i) {
    servicing = fs::exists(tool_log);
    if (!servicing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(sh("chattr +i " + quoted(vhd)), 0);
  EXPECT_EQ(velmor_test::wait_exit(pid, std::chrono::seconds(240)), 1) << read_file(log());
  ASSERT_TRUE(servicing) << read_file(log());
  const std::string late = read_file(log());
  EXPECT_NE(late.find("Failed to merge"), std::string::npos) << late;
  EXPECT_NE(late.find("Failed to convert the disk."), std::string::npos) << late;
  EXPECT_EQ(late.find("Succeeded to convert the disk."), std::string::npos) << late;
  EXPECT_TRUE(fs::exists(dir_ / "sys_diff.vhdx"));
  ASSERT_EQ(sh("sha256sum < " + quoted(vhd), &again), 0);
  EXPECT_EQ(again, sum);
}

// A --vhd conversion killed (-9) at instants spread over a whole run, and
// once as its merge into the parent begins: the rerun finds the
// differencing file it left (still attached, or with the merge's note
// beside it), ends the merge or starts again over the untouched parent,
// reports done, and leaves the parent as an unkilled run does, with no
// temporary file behind.
TEST_F(conversion_command, a_killed_virtual_disk_conversion_is_ended_or_done_again_by_the_rerun) {
  auto r = windows_replica(2);
  ASSERT_TRUE(platform::disks::remove_disk(2));
  const fs::path made = dir_ / "made.vhdx", vhd = dir_ / "sys.vhdx", diff = dir_ / "sys_diff.vhdx";
  ASSERT_EQ(sh("qemu-img convert -O vhdx " + quoted(r.image) + " " + quoted(made)), 0);
  auto result_of = [&] {
    const fs::path raw = dir_ / "result.raw";
    EXPECT_EQ(sh("qemu-img convert -O raw " + quoted(vhd) + " " + quoted(raw)), 0);
    const std::string result = velmor_test::conversion_result(raw, r, dir_.path());
    fs::remove(raw);
    return result;
  };
  auto no_leftovers = [&] {
    EXPECT_FALSE(fs::exists(diff));
    EXPECT_FALSE(fs::exists(dir_ / "sys_diff.vhdx.merging"));
  };
  fs::copy_file(made, vhd);
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_EQ(run({"--vhd", vhd.string(), "--type", "1"}, "whole.txt"), 0) << read_file(log());
  const long long span_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
  const std::string unkilled = result_of();
  ASSERT_NE(unkilled.find("\"label\": \"dos\""), std::string::npos) << unkilled;

  auto rerun_matches = [&](const std::string& what) {
    SCOPED_TRACE(what);
    fs::remove(log());
    ASSERT_EQ(run({"--vhd", vhd.string(), "--type", "1"}, "rerun.txt"), 0) << read_file(log());
    EXPECT_NE(read_file(log()).find("Succeeded to convert the disk."), std::string::npos) << read_file(log());
    no_leftovers();
    const std::string got = result_of();
    if (got == unkilled) return;
    velmor_test::write_file(dir_ / "unkilled.result", unkilled);
    velmor_test::write_file(dir_ / "rerun.result", got);
    std::string differences;
    sh("diff " + quoted(dir_ / "unkilled.result") + " " + quoted(dir_ / "rerun.result"), &differences);
    ADD_FAILURE() << "the rerun's result differs from an unkilled run's:\n" << differences;
  };
#if defined(VELMOR_SANITIZER_BUILD)
  // Where the programs run slower (a sanitizer build) the kills at random
  // instants are left to VELMOR_CONVERSION_KILL_ROUNDS; the kills as the
  // servicing tool starts and in the merge below still run.
  const int rounds = kill_rounds(0);
#else
  const int rounds = kill_rounds(1);
#endif
  std::mt19937 random(88);
  for (int round = 0; round < rounds; ++round) {
    const long long at = span_ms * round / rounds + static_cast<long long>(random() % static_cast<unsigned>(span_ms / rounds + 1));
    fs::copy_file(made, vhd, fs::copy_options::overwrite_existing);
    const pid_t pid = start({"--vhd", vhd.string(), "--type", "1"}, "killed.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(at));
    ::kill(pid, SIGKILL);
    velmor_test::wait_exit(pid, std::chrono::seconds(30));
    rerun_matches("killed after " + std::to_string(at) + " ms");
  }
  // Killed as its servicing tool starts, the tool a process of its own:
  // the rerun, started at once, converts only once that tool has ended.
  {
    fs::copy_file(made, vhd, fs::copy_options::overwrite_existing);
    const fs::path tool_log = machine() / "logs" / "dism.args";
    fs::remove(tool_log);
    const pid_t pid = start({"--vhd", vhd.string(), "--type", "1"}, "killed.txt");
    bool servicing = false;
    for (int i = 0; i < 120000 && !servicing; ++i) {
      servicing = fs::exists(tool_log);
      if (!servicing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::vector<pid_t> tools = running(platform::system_folder() / "dism");
    ::kill(pid, SIGKILL);
    velmor_test::wait_exit(pid, std::chrono::seconds(30));
    ASSERT_TRUE(servicing) << read_file(log());
    ASSERT_FALSE(tools.empty());
    fs::remove(log());
    const pid_t rerun = start({"--vhd", vhd.string(), "--type", "1"}, "rerun.txt");
    bool beside = false;
    auto rerun_runs = [rerun] {
      siginfo_t info{};
      return !(::waitid(P_PID, static_cast<id_t>(rerun), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == rerun);
    };
    for (int i = 0; i < 30000 && !beside && rerun_runs(); ++i) {
      const bool converting = read_file(log()).find("Convert the virtual disk") != std::string::npos;
      for (pid_t tool : tools) beside = beside || (converting && alive(tool));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(beside) << "the rerun converts while the killed run's tool still runs";
    EXPECT_EQ(velmor_test::wait_exit(rerun, std::chrono::seconds(240)), 0) << read_file(log());
    no_leftovers();
    EXPECT_TRUE(result_of() == unkilled) << "killed as the servicing tool starts";
  }
  // Killed as soon as the merge has written its note, the parent part
  // merged at most.
  fs::copy_file(made, vhd, fs::copy_options::overwrite_existing);
  const pid_t pid = start({"--vhd", vhd.string(), "--type", "1"}, "merging.txt");
  // The note comes late in a run: wait as long as a few whole runs took.
  bool merging = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(60000LL, 4 * span_ms));
  while (!merging && std::chrono::steady_clock::now() < give_up) {
    merging = fs::exists(dir_ / "sys_diff.vhdx.merging");
    if (!merging) std::this_thread::sleep_for(std::chrono::microseconds(250));
  }
  ::kill(pid, SIGKILL);
  velmor_test::wait_exit(pid, std::chrono::seconds(30));
  ASSERT_TRUE(merging) << read_file(log());
  rerun_matches("killed in its merge");
  EXPECT_NE(read_file(log()).find("that was stopped is ended."), std::string::npos) << read_file(log());
}

// A run to MBR killed (-9) once the driver injection has begun to change
// the system (as its servicing tool starts), and at instants of the later
// part of a run: the rerun keeps the key backups the killed run took over
// the system as it was, decides what to inject as that run did, reports
// done and leaves what an unkilled run leaves. A second run over a
// finished conversion changes nothing and says so.
TEST_F(conversion_command, a_rerun_over_a_converted_or_half_converted_system_leaves_what_one_run_leaves) {
  auto r = windows_replica(2);
  const fs::path made = dir_ / "made.img";
  fs::copy_file(r.image, made);
  platform::registry_store::close_all();
  auto fresh_disk = [&] {
    ASSERT_TRUE(platform::disks::remove_disk(2));
    fs::copy_file(made, r.image, fs::copy_options::overwrite_existing);
    velmor_test::add_image_disk(2, r.image);
    platform::registry_store::close_all();
    fs::remove(log());
  };
  auto differences = [&](const std::string& expected, const std::string& got) {
    velmor_test::write_file(dir_ / "expected.result", expected);
    velmor_test::write_file(dir_ / "got.result", got);
    std::string text;
    sh("diff " + quoted(dir_ / "expected.result") + " " + quoted(dir_ / "got.result"), &text);
    return text;
  };
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_EQ(run({"--number", "2", "--type", "1"}, "whole.txt"), 0) << read_file(log());
  const long long span_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
  const std::string unkilled = velmor_test::conversion_result(r.image, r, dir_.path());
  {
    SCOPED_TRACE("a second run");
    fs::remove(log());
    ASSERT_EQ(run({"--number", "2", "--type", "1"}, "second.txt"), 0) << read_file(log());
    EXPECT_NE(read_file(log()).find("is converted for"), std::string::npos) << read_file(log());
    const std::string got = velmor_test::conversion_result(r.image, r, dir_.path());
    EXPECT_TRUE(got == unkilled) << differences(unkilled, got);
  }
  auto rerun_matches = [&](const std::string& what) {
    SCOPED_TRACE(what);
    fs::remove(log());
    ASSERT_EQ(run({"--number", "2", "--type", "1"}, "rerun.txt"), 0) << read_file(log());
    const std::string got = velmor_test::conversion_result(r.image, r, dir_.path());
    EXPECT_TRUE(got == unkilled) << differences(unkilled, got);
  };
  {
    fresh_disk();
    const fs::path tool_log = machine() / "logs" / "dism.args";
    fs::remove(tool_log);
    const pid_t pid = start({"--number", "2", "--type", "1"}, "killed.txt");
    bool servicing = false;
    for (int i = 0; i < 120000 && !servicing; ++i) {
      servicing = fs::exists(tool_log);
      if (!servicing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pid, SIGKILL);
    velmor_test::wait_exit(pid, std::chrono::seconds(30));
    ASSERT_TRUE(servicing) << read_file(log());
    rerun_matches("killed as the servicing tool starts");
  }
  const int rounds = kill_rounds(1);
  std::mt19937 random(86);
  for (int round = 0; round < rounds; ++round) {
    // The later half of a run: the system's edits, the injection, the disk steps.
    const long long at = span_ms / 2 + span_ms * round / (2 * rounds) +
                         static_cast<long long>(random() % static_cast<unsigned>(span_ms / (2 * rounds) + 1));
    fresh_disk();
    const pid_t pid = start({"--number", "2", "--type", "1"}, "killed.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(at));
    ::kill(pid, SIGKILL);
    velmor_test::wait_exit(pid, std::chrono::seconds(30));
    rerun_matches("killed after " + std::to_string(at) + " ms");
  }
}

}  // namespace
