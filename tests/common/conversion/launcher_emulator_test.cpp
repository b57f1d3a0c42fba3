// The tests' x86-64 emulator, run with the Windows launcher's own command
// line: it takes exactly those options, records them and the drives it
// opened through the disk table, relays its loopback port to the guest the
// launcher image names, and ends when terminated or stopped by its guest.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/conversion/windows_emulator.hpp"
#include "disk_images.hpp"
#include "injection_fixture.hpp"
#include "peers/loopback_port.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/command_line.hpp"
#include "platform/socket_io.hpp"

using namespace conversion_test;
namespace proc = platform::process;

namespace {

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

bool ends_within(proc::child_process& p, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!p.has_exited()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::wstring replaced(std::wstring text, const std::wstring& what, const std::wstring& with) {
  const auto at = text.find(what);
  if (at != std::wstring::npos) text.replace(at, what.size(), with);
  return text;
}

class launcher_emulator : public injection {
 protected:
  void SetUp() override {
    injection::SetUp();
    velmor_test::make_mbr_image(root_ / "a.img", 8ull << 20, "label: dos\nstart=2048, type=7\n");
    velmor_test::make_mbr_image(root_ / "b.img", 8ull << 20, "label: dos\nstart=2048, type=7\n");
    velmor_test::add_image_disk(3, root_ / "a.img");
    velmor_test::add_image_disk(5, root_ / "b.img");
    port_ = velmor_test::peers::free_port();
  }
  // The launcher's line for drives 3 and 5, its port moved to a free one.
  std::wstring line(const std::wstring& cpu = L"", bool hax = false) {
    const auto l = conversion::windows_emulator_command_line(platform::utf8_to_wide(LAUNCHER_EMULATOR), cpu, 640, image_.wstring(),
                                                             {{"disk-a", 3}, {"disk-b", 5}}, hax);
    return replaced(l, L"127.0.0.1:20007-", L"127.0.0.1:" + std::to_wstring(port_) + L"-");
  }
  void start(proc::child_process& p, const std::wstring& command) {
    proc::spawn_options o;
    o.discard_output = true;
    ASSERT_EQ(p.spawn(proc::split_command_line(command), o), 0u);
  }
  std::string logged(const char* name) { return velmor_test::read_file(root_ / "machine" / "logs" / name); }
  fs::path image_ = root_ / "windows_conv.img";
  int port_ = 0;
};

TEST_F(launcher_emulator, relays_its_port_to_the_guest_until_the_guest_stops_it) {
  // The guest's service: answers each connection with what it read, marked.
  const int guest = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(guest, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(guest, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(guest, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread service([guest] {
    for (int i = 0; i < 2; ++i) {
      const int c = ::accept(guest, nullptr, nullptr);
      char buffer[64] = {};
      const auto n = ::recv(c, buffer, sizeof buffer, 0);
      const std::string answer = "guest:" + std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
      platform::send_all(c, answer.data(), answer.size());
      ::close(c);
    }
  });
  velmor_test::write_file(image_, "forward 20007 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "\nstop " +
                                      (root_ / "halted").string() + "\n");
  const auto command = line(L"-cpu host", true);
  proc::child_process p;
  start(p, command);

  for (const std::string text : {"ping", "a second connection"}) {
    int fd = -1;
    for (int i = 0; i < 250 && fd < 0; ++i) {
      fd = connect_loopback(port_);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(platform::send_all(fd, text.data(), text.size()));
    std::string answer(64, '\0');
    std::size_t got = 0;
    for (ssize_t n; (n = ::recv(fd, answer.data() + got, answer.size() - got, 0)) > 0;) got += static_cast<std::size_t>(n);
    ::close(fd);
    EXPECT_EQ(answer.substr(0, got), "guest:" + text);
  }
  service.join();
  ::close(guest);
  EXPECT_FALSE(p.has_exited());

  // Its argument vector as split, the drives resolved through the table.
  std::string args;
  const auto v = proc::split_command_line(command);
  for (std::size_t i = 1; i < v.size(); ++i) args += (i > 1 ? "\t" : "") + platform::wide_to_utf8(v[i]);
  EXPECT_EQ(logged("qemu-system-x86_64.args"), args + "\n");
  EXPECT_NE(args.find("file=\\\\.\\PhysicalDrive5,index=2"), std::string::npos) << args;
  EXPECT_EQ(logged("qemu-system-x86_64.drives"), "hd0\t" + image_.string() + "\nhd1\t" +
                                                      platform::disks::disk_backing_path(L"\\\\.\\PhysicalDrive3").string() +
                                                      "\nhd2\t" + platform::disks::disk_backing_path(L"\\\\.\\PhysicalDrive5").string() +
                                                      "\n");
  EXPECT_EQ(platform::disks::disk_backing_path(L"\\\\.\\PhysicalDrive3"), root_ / "a.img");

  velmor_test::write_file(root_ / "halted", "");
  ASSERT_TRUE(ends_within(p, std::chrono::seconds(10)));
  EXPECT_EQ(p.exit_code(), 0u);
}

TEST_F(launcher_emulator, refuses_what_the_launcher_never_asks_and_opens_nothing) {
  velmor_test::write_file(image_, "forward 20007 127.0.0.1:1\n");
  const std::wstring good = line();
  const struct {
    const char* why;
    std::wstring command;
  } cases[] = {
      {"a forward on every interface", replaced(good, L"tcp:127.0.0.1:", L"tcp::")},
      {"a forward to another address", replaced(good, L"tcp:127.0.0.1:", L"tcp:0.0.0.0:")},
      {"an option of its own", good + L" -vga std"},
      {"a disk the table does not have", replaced(good, L"PhysicalDrive5", L"PhysicalDrive9")},
      {"a drive without its device", replaced(good, L" -device scsi-hd,drive=hd2", L"")},
      {"a device without its drive", good + L" -device scsi-hd,drive=hd3"},
      {"an index that is not its drive's", replaced(good, L"index=2", L"index=4")},
      {"the launcher image written through", replaced(good, L"snapshot=on", L"snapshot=off")},
      {"a recovered disk discarding its writes", replaced(good, L"index=1,media=disk,snapshot=off", L"index=1,media=disk,snapshot=on")},
      {"no memory size", replaced(good, L"-m 640 ", L"")},
      {"another card", replaced(good, L"macaddr=ba:be:00:fa:ce:01", L"macaddr=ba:be:00:fa:ce:02")},
      {"no launcher image", replaced(good, image_.wstring(), (root_ / "missing.img").wstring())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_NE(c.command, good);
    proc::child_process p;
    start(p, c.command);
    ASSERT_TRUE(ends_within(p, std::chrono::seconds(10)));
    EXPECT_EQ(p.exit_code(), 1u);
    EXPECT_FALSE(velmor_test::peers::accepts(port_));
  }
  EXPECT_FALSE(fs::exists(root_ / "machine" / "logs" / "qemu-system-x86_64.drives"));

  // The same line, as it stands, runs until terminated; a guest that stops
  // at once gives its code.
  proc::child_process p;
  start(p, good);
  for (int i = 0; i < 250 && !velmor_test::peers::accepts(port_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(velmor_test::peers::accepts(port_));
  EXPECT_FALSE(p.has_exited());
  ASSERT_TRUE(p.terminate(1));
  ASSERT_TRUE(ends_within(p, std::chrono::seconds(10)));
  EXPECT_EQ(p.exit_code(), 1u);
  velmor_test::write_file(image_, "exit 3\n");
  proc::child_process q;
  start(q, good);
  ASSERT_TRUE(ends_within(q, std::chrono::seconds(10)));
  EXPECT_EQ(q.exit_code(), 3u);
}

}  // namespace
