// The emulator the tests put at emulator/qemu/qemu-system-x86_64.exe: it
// takes exactly the options the conversions give the x86-64 system
// emulator, boots nothing, and plays the parts the conversions rely on:
// - any other option, a malformed value, a forward that would listen on
//   more than 127.0.0.1, a drive it cannot open: a message on standard
//   error and exit code 1, before anything starts;
// - its argument vector is appended to <machine root>/logs/qemu-system-x86_64.args
//   (one line, tab separated), and each drive with what it opened to
//   <machine root>/logs/qemu-system-x86_64.drives ("hdN<tab>path", one line
//   each, "\\.\PhysicalDriveN" resolved through the disk table);
// - user networking: it listens on 127.0.0.1:<host port> and relays each
//   connection to where the launcher image maps the guest port;
// - it runs until terminated, or until its guest stops it (then it appends
//   "stopped by its guest" to <machine root>/logs/qemu-system-x86_64.ends).
// The launcher image (drive hd0) is a text file, one directive a line:
//   forward <guest port> <host>:<port>   the guest's service on that port
//   exit <code>                          the guest stops at once with code
//   stop <path>                          the guest shuts down (exit 0) once
//                                        the file exists
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/disks/disk_table.hpp"
#include "platform/process_env.hpp"
#include "platform/socket_io.hpp"
#include "platform/utf.hpp"

namespace fs = std::filesystem;

namespace {

struct drive {
  int index = -1;
  std::string file;
  bool snapshot = false;
};

struct settings {
  int host_port = 0, guest_port = 0;
  std::map<std::string, drive> drives;  // by id ("hd0", ...)
  std::vector<std::string> devices;     // scsi-hd drive ids in order
};

[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr, "qemu-system-x86_64: %s\n", why.c_str());
  std::exit(1);
}

bool matches(const std::string& text, const char* pattern, std::smatch& m) {
  return std::regex_match(text, m, std::regex(pattern));
}

settings parse(const std::vector<std::string>& args) {
  settings s;
  bool net_nic = false, net_user = false, controller = false, memory = false, name = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& o = args[i];
    if (o == "-nographic" || o == "-enable-hax") continue;
    if (i + 1 >= args.size()) refuse("option " + o + " needs a value or is unknown");
    const std::string& v = args[++i];
    std::smatch m;
    if (o == "-cpu" && !v.empty()) continue;
    if (o == "-smp" && v == "4,cores=2,threads=2") continue;
    if (o == "-boot" && v == "once=c") continue;
    if (o == "-m" && matches(v, "[1-9][0-9]*", m)) {
      memory = true;
      continue;
    }
    if (o == "-name" && !v.empty()) {
      name = true;
      continue;
    }
    if (o == "-net" && v == "nic,macaddr=ba:be:00:fa:ce:01,model=virtio") {
      net_nic = true;
      continue;
    }
    if (o == "-net" && matches(v, "user,hostfwd=tcp:127\\.0\\.0\\.1:([0-9]{1,5})-:([0-9]{1,5})", m)) {
      s.host_port = std::stoi(m[1]);
      s.guest_port = std::stoi(m[2]);
      net_user = true;
      continue;
    }
    if (o == "-device" && v == "virtio-scsi-pci,id=scsi") {
      controller = true;
      continue;
    }
    if (o == "-device" && matches(v, "scsi-hd,drive=(hd[0-9]+)", m)) {
      s.devices.push_back(m[1]);
      continue;
    }
    if (o == "-drive" &&
        matches(v, "if=none,id=(hd[0-9]+),file=([^,]+),index=([0-9]+),media=disk,snapshot=(on|off)(,format=raw)?", m)) {
      drive d{std::stoi(m[3]), m[2], m[4] == "on"};
      if (m[1] != "hd" + std::to_string(d.index)) refuse("drive " + std::string(m[1]) + " has index " + std::string(m[3]));
      if (!s.drives.emplace(m[1], d).second) refuse("duplicate drive " + std::string(m[1]));
      continue;
    }
    refuse("invalid option " + o + " " + v);
  }
  if (!net_nic || !net_user || !controller || !memory || !name) refuse("incomplete command line");
  for (const auto& id : s.devices)
    if (!s.drives.count(id)) refuse("no drive " + id);
  if (s.devices.size() != s.drives.size()) refuse("a drive without its device");
  if (!s.drives.count("hd0")) refuse("no boot drive");
  return s;
}

struct image {
  std::map<int, std::pair<std::string, int>> forwards;
  std::optional<int> exit_code;
  std::string stop_file;
};

image read_image(const std::string& path) {
  std::ifstream in(path);
  if (!in) refuse("could not open disk image " + path);
  image img;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string what;
    words >> what;
    if (what == "forward") {
      int guest = 0;
      std::string to;
      words >> guest >> to;
      const auto colon = to.rfind(':');
      if (colon != std::string::npos) img.forwards[guest] = {to.substr(0, colon), std::atoi(to.c_str() + colon + 1)};
    } else if (what == "exit") {
      int code = 0;
      words >> code;
      img.exit_code = code;
    } else if (what == "stop") {
      std::getline(words >> std::ws, img.stop_file);
    }
  }
  return img;
}

void pump(int from, int to) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    if (n <= 0 || !platform::send_all(to, buffer, static_cast<std::size_t>(n))) break;
  }
  ::shutdown(to, SHUT_WR);
  ::shutdown(from, SHUT_RD);
}

void relay(int client, std::pair<std::string, int> target) {
  const int guest = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(target.second));
  if (guest >= 0 && ::inet_pton(AF_INET, target.first.c_str(), &a.sin_addr) == 1 &&
      ::connect(guest, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::thread back(pump, guest, client);
    pump(client, guest);
    back.join();
  }
  if (guest >= 0) ::close(guest);
  ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
  platform::init_process_locale();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const settings s = parse(args);

  const fs::path logs = platform::machine_root() / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  {
    std::ofstream log(logs / "qemu-system-x86_64.args", std::ios::app);
    for (std::size_t i = 0; i < args.size(); ++i) log << (i ? "\t" : "") << args[i];
    log << '\n';
  }
  std::string boot_file;
  std::ostringstream opened;
  for (const auto& [id, d] : s.drives) {
    std::string path = d.file;
    if (id == "hd0") {
      if (!d.snapshot) refuse("the boot drive must be a snapshot");
      boot_file = path;
    } else {
      if (d.snapshot) refuse("drive " + id + " is not written through");
      path = platform::disks::disk_backing_path(platform::utf8_to_wide(d.file)).string();
      if (path.empty()) refuse("could not open '" + d.file + "'");
    }
    opened << id << '\t' << path << '\n';
  }
  const image img = read_image(boot_file);
  {
    std::ofstream log(logs / "qemu-system-x86_64.drives", std::ios::app);
    log << opened.str();
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(s.host_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 16) != 0)
    refuse("could not set up host forwarding rule 'tcp:127.0.0.1:" + std::to_string(s.host_port) + "'");
  if (img.exit_code) return *img.exit_code;

  const auto target = img.forwards.find(s.guest_port);
  for (;;) {
    if (!img.stop_file.empty() && fs::exists(img.stop_file, ec)) {
      std::ofstream(logs / "qemu-system-x86_64.ends", std::ios::app) << "stopped by its guest\n";
      return 0;
    }
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    if (target == img.forwards.end()) {
      ::close(client);  // nothing listens on that port of the guest
      continue;
    }
    std::thread(relay, client, target->second).detach();
  }
}
