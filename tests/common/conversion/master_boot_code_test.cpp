// The master boot code run for real: a GPT disk turned into a hybrid MBR by
// the converter's own writer is started in the x86 system emulator's BIOS
// (no network, no reboot, each run bounded). The active partition's boot
// sector is a probe (boot_probe_sector.S) that writes what it was started
// with to the debug console and ends the emulator; the failures show their
// message on the BIOS's screen, which the emulator copies to its serial
// file. A first sector that hides the BIOS's extended disk calls
// (no_extensions_sector.S) makes the code take its CHS path.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "common/conversion/hybrid_mbr.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/process_env.hpp"
#include "disk_images.hpp"
#include "program_process.hpp"
#include "tessel/common/fake_time.hpp"
#include "test_support.hpp"

using namespace conversion;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t sector = 512;
constexpr std::size_t table = 0x1BE;

std::string emulator() {
  std::string out;
  if (velmor_test::sh("command -v qemu-system-x86_64", &out) != 0) return {};
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

struct bios_run {
  int exit_code = -1;   // 99: the probe's exit; -1: stopped by the test
  std::string console;  // the debug console's bytes
  std::string screen;   // the serial copy of the BIOS's screen
};

// Starts the image in the emulator; returns once it ended, once the screen
// shows `until`, or after 20 seconds.
bios_run start_bios(const std::string& qemu, const fs::path& image, const fs::path& folder, const std::string& until) {
  const fs::path console = folder / "console.out", screen = folder / "screen.out", log = folder / "qemu.log";
  fs::remove(console);
  fs::remove(screen);
  const pid_t pid = velmor_test::spawn(
      {qemu, "-nographic", "-monitor", "none", "-serial", "file:" + screen.string(), "-no-reboot", "-nic", "none",
       "-m", "32", "-drive", "file=" + image.string() + ",format=raw,if=ide", "-debugcon",
       "file:" + console.string(), "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"},
      log, folder);
  bios_run r;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    r.exit_code = velmor_test::wait_exit(pid, std::chrono::seconds(1));
    if (r.exit_code >= 0 || velmor_test::read_file(screen).find(until) != std::string::npos) break;
  }
  if (r.exit_code < 0) velmor_test::terminate(pid);
  r.console = velmor_test::read_file(console);
  r.screen = velmor_test::read_file(screen);
  if (r.exit_code >= 0 && r.exit_code != 99) r.screen += "\n(emulator: " + velmor_test::read_file(log) + ")";
  return r;
}

std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
  return v;
}
void put_le32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

class master_boot_code_test : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_machine_root(root_.path() / "machine");
    fs::create_directories(root_.path() / "machine");
  }
  void TearDown() override { platform::set_machine_root({}); }
  velmor_test::temp_dir root_{"mbr-boot"};
  velmor_test::fake_time time_;
};

TEST_F(master_boot_code_test, the_bios_starts_the_active_partition_or_says_why_not) {
  const std::string qemu = emulator();
  if (qemu.empty()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";

  // Data partition first, so the active ESP is the second entry.
  const fs::path image = root_ / "disk.img";
  velmor_test::make_gpt_image(image, 8 << 20, "-n1:2048:+2M -t1:0700 -n2:0:+2M -t2:EF00");
  velmor_test::add_image_disk(1, image);
  std::string head;
  {
    velmor_test::clock_driver driver(time_);
    ASSERT_TRUE(create_hybrid_mbr(1, head));
  }
  std::string disk = velmor_test::read_file(image);
  ASSERT_EQ(disk.substr(0, 440), master_boot_code());
  const std::size_t active = table + 16;
  ASSERT_EQ(static_cast<std::uint8_t>(disk[active]), 0x80);
  ASSERT_EQ(disk[table], 0);
  const std::size_t esp = std::size_t{le32(disk, active + 8)} * sector;
  const std::string probe = velmor_test::read_file(BOOT_PROBE_SECTOR);
  ASSERT_EQ(probe.size(), sector);
  disk.replace(esp, sector, probe);

  // The probe's report: DL 0x80, DS 0, SI at the second entry (0x7CE), the
  // 16 bytes there the active entry's own.
  const std::string started = "booted\x80" + std::string("\0\0\xCE\x07", 4) + disk.substr(active, 16);
  const std::string invalid = "Invalid partition table", error = "Error loading operating system",
                    missing = "Missing operating system";
  struct boot_case {
    const char* what;
    bool without_extensions;
    std::function<void(std::string&)> change;
    std::string console;  // what the probe reports, empty when it never runs
    std::string screen;   // the message shown, empty when none
  };
  const boot_case cases[] = {
      {"the extended read", false, [](std::string&) {}, started, ""},
      // 'x': asked once for the extensions, never tried the extended read.
      {"CHS on a BIOS without extensions", true, [](std::string&) {}, "x" + started, ""},
      {"no active entry", false, [&](std::string& d) { d[active] = 0; }, "", invalid},
      {"two active entries", false, [&](std::string& d) { d[table] = '\x80'; }, "", invalid},
      {"a mark neither 0 nor 0x80", false, [&](std::string& d) { d[table] = '\x81'; }, "", invalid},
      {"a boot sector without its signature", false, [&](std::string& d) { d[esp + 510] = 0; }, "", missing},
      {"a partition past the disk's end", false, [&](std::string& d) { put_le32(d, active + 8, 0x00F00000); }, "",
       error},
      {"a partition past the disk's end, by CHS", true,
       [&](std::string& d) { put_le32(d, active + 8, 0x00F00000); }, "x", error},
  };
  const std::string shim = velmor_test::read_file(NO_EXTENSIONS_SECTOR);
  ASSERT_EQ(shim.size(), sector);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string d = disk;
    c.change(d);
    if (c.without_extensions) {
      // The MBR under test moves to the second sector (free: the
      // partitions start at 1 MiB), the hiding sector takes the first.
      d.replace(sector, sector, d.substr(0, sector));
      d.replace(0, sector, shim);
    }
    const fs::path run_image = root_ / "run.img";
    velmor_test::write_file(run_image, d);
    const auto r = start_bios(qemu, run_image, root_.path(), c.screen.empty() ? "\x01" : c.screen);
    EXPECT_EQ(r.console, c.console) << r.screen;
    if (c.screen.empty()) {
      EXPECT_EQ(r.exit_code, 99) << r.screen;
    } else {
      EXPECT_NE(r.screen.find(c.screen), std::string::npos) << r.screen;
      // Only the one message.
      for (const auto& other : {invalid, error, missing}) {
        if (other != c.screen) {
          EXPECT_EQ(r.screen.find(other), std::string::npos) << r.screen;
        }
      }
    }
  }
}

}  // namespace
