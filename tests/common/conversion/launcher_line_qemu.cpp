// The Windows and the Linux launcher's emulator lines through real QEMU for
// x86-64: the recovered disks' device paths resolved to small raw images,
// the program at a path with a blank (so the line quotes it) and the guest
// held stopped (-S). QEMU parses every option, opens every drive and
// forwards the launcher's port (service or SSH) from the loopback only. The
// accelerator switch a line adds when HAXM runs is no option of this
// machine's QEMU, and is refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/conversion/linux_emulator.hpp"
#include "common/conversion/windows_emulator.hpp"
#include "disk_images.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/command_line.hpp"
#include "platform/utf.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

// The listening sockets of this network namespace on the port, as
// "address:port" in /proc's hexadecimal form.
std::vector<std::string> listeners_on(int port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  std::vector<std::string> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, hex) == 0) found.push_back(local);
    }
  }
  return found;
}

std::vector<fs::path> open_files(pid_t pid) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = fs::read_symlink(e.path(), ec);
    if (!ec) files.push_back(target);
  }
  return files;
}

std::wstring replaced(std::wstring text, const std::wstring& what, const std::wstring& with) {
  for (auto at = text.find(what); at != std::wstring::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

TEST(launcher_line_in_qemu, parsed_whole_with_every_drive_open_and_the_port_on_the_loopback_only) {
  std::string qemu;
  for (const char* dir : {"/usr/bin", "/usr/local/bin"})
    if (::access((std::string(dir) + "/qemu-system-x86_64").c_str(), X_OK) == 0) qemu = std::string(dir) + "/qemu-system-x86_64";
  ASSERT_FALSE(qemu.empty()) << "qemu-system-x86 (scripts/bootstrap) is not installed";

  velmor_test::temp_dir dir("qemuline");
  const fs::path program = dir / "emulator dir" / "qemu";
  fs::create_directories(program);
  fs::create_symlink(qemu, program / "qemu-system-x86_64");
  const fs::path launcher = dir / "windows_conv.img", a = dir / "disk3.img", b = dir / "disk5.img";
  velmor_test::make_mbr_image(launcher, 4ull << 20, "label: dos\nstart=2048, type=7, bootable\n");
  for (const auto& p : {a, b}) {
    std::ofstream(p).close();
    fs::resize_file(p, 8ull << 20);
  }
  // The disk table's drives 3 and 5 are these images here.
  auto line_for = [&](bool linux_line, bool hax) {
    const std::wstring path = (program / "qemu-system-x86_64").wstring();
    std::wstring line =
        linux_line ? conversion::linux_emulator_command_line(path, L"", launcher.wstring(), {{"disk-a", 3}, {"disk-b", 5}},
                                                             hax)
                   : conversion::windows_emulator_command_line(path, L"", 512, launcher.wstring(),
                                                               {{"disk-a", 3}, {"disk-b", 5}}, hax);
    line = replaced(line, L"\\\\.\\PhysicalDrive3", a.wstring());
    line = replaced(line, L"\\\\.\\PhysicalDrive5", b.wstring());
    return line + L" -S";
  };
  for (const bool linux_line : {false, true})
    EXPECT_EQ(line_for(linux_line, false).substr(0, 1), L"\"") << "the program path has a blank and is quoted";

  struct row {
    const char* why;
    bool linux_line;
    int port;
    bool hax;
    bool accepted;
  };
  for (const row r : {row{"Windows line, no accelerator, as on a machine without HAXM", false,
                          conversion::launcher_service_port, false, true},
                      row{"Windows line, the HAXM switch", false, conversion::launcher_service_port, true, false},
                      row{"Linux line, no accelerator", true, conversion::launcher_ssh_port, false, true},
                      row{"Linux line, the HAXM switch", true, conversion::launcher_ssh_port, true, false}}) {
    SCOPED_TRACE(r.why);
    const fs::path output = dir / (std::string("qemu-") + (r.linux_line ? "linux-" : "windows-") +
                                   (r.hax ? "hax" : "plain") + ".txt");
    platform::process::child_process emulator;
    platform::process::spawn_options options;
    options.output_file = output;
    ASSERT_EQ(emulator.spawn(platform::process::split_command_line(line_for(r.linux_line, r.hax)), options), 0u);
    if (!r.accepted) {
      emulator.wait();
      EXPECT_EQ(emulator.exit_code(), 1u);
      EXPECT_NE(velmor_test::read_file(output).find("-enable-hax: invalid option"), std::string::npos)
          << velmor_test::read_file(output);
      continue;
    }
    // Up once the forward listens and both recovered disks are open (in
    // either order); it stays up, stopped, until terminated.
    auto both_open = [&] {
      const auto files = open_files(emulator.pid());
      for (const auto& p : {a, b})
        if (std::find(files.begin(), files.end(), fs::canonical(p)) == files.end()) return false;
      return true;
    };
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((listeners_on(r.port).empty() || !both_open()) && !emulator.has_exited() &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string said = velmor_test::read_file(output);
    ASSERT_FALSE(emulator.has_exited()) << said;
    char loopback[16];
    std::snprintf(loopback, sizeof loopback, "0100007F:%04X", r.port);
    EXPECT_EQ(listeners_on(r.port), std::vector<std::string>{loopback});
    for (const char* fault : {"invalid option", "could not", "Could not", "unsupported", "error", "Error"})
      EXPECT_EQ(said.find(fault), std::string::npos) << fault << " in:\n" << said;
    // The two recovered disks are open written through; the launcher image
    // only under its snapshot. The emulator may open a drive again while it
    // sets up (a probe, then the open it keeps), so the check waits a
    // little for the drives to be open again.
    const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!both_open() && std::chrono::steady_clock::now() < settled)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto files = open_files(emulator.pid());
    for (const auto& p : {a, b})
      EXPECT_NE(std::find(files.begin(), files.end(), fs::canonical(p)), files.end()) << p;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(emulator.has_exited()) << velmor_test::read_file(output);
    ASSERT_TRUE(emulator.terminate(1));
    emulator.wait();
    EXPECT_TRUE(listeners_on(r.port).empty());
  }
}

}  // namespace
