// The disk partitioner of the stand-in, for the scripts this system runs:
//   diskpart /s <script>
// with the lines "sel disk <n>" (or "select disk <n>"), "clean" and "exit".
// "clean" removes the partition table of the selected disk of the disk table
// (its first and last MiB become zeros, which takes the MBR, the GPT header
// and entries and the backup GPT); only disks of the disk table are reached.
// Every line read is appended to "<machine root>/logs/diskpart.log". A line
// the stand-in does not know, a missing disk or a failed write ends the run
// with exit code 1 (the lines before it took effect); 0 after "exit" or the
// end of the script.
#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/disks/backing_io.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/process_env.hpp"

namespace pd = platform::disks;

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::string w;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\r') {
      if (!w.empty()) out.push_back(lower(w));
      w.clear();
    } else {
      w += c;
    }
  }
  if (!w.empty()) out.push_back(lower(w));
  return out;
}

int fail(const std::string& text) {
  std::printf("DiskPart has encountered an error: %s\n", text.c_str());
  return 1;
}

bool clean(const pd::disk_entry& disk) {
  platform::DWORD error = 0;
  auto io = pd::backing_io::open(disk.backing, disk.format, true, error);
  if (!io) return false;
  std::uint64_t size = 0;
  if (io->size(size) != 0) return false;
  const std::uint64_t span = std::min<std::uint64_t>(size, 1u << 20);
  std::vector<char> zeros(span, 0);
  if (io->write(0, zeros.data(), span) != 0) return false;
  if (size > span && io->write(size - span, zeros.data(), span) != 0) return false;
  return io->flush() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  if (argc != 3 || lower(argv[1]) != "/s") return fail("The arguments specified for this command are not valid.");
  std::ifstream script(argv[2]);
  if (!script) return fail("The system cannot find the file specified.");
  std::error_code ec;
  std::filesystem::create_directories(platform::machine_root() / "logs", ec);
  std::ofstream log(platform::machine_root() / "logs" / "diskpart.log", std::ios::app);
  std::optional<pd::disk_entry> selected;
  std::string line;
  while (std::getline(script, line)) {
    log << line << '\n';
    log.flush();
    auto w = words(line);
    if (w.empty()) continue;
    if (w.size() == 3 && (w[0] == "sel" || w[0] == "select") && w[1] == "disk" &&
        std::all_of(w[2].begin(), w[2].end(), [](char c) { return c >= '0' && c <= '9'; }) && w[2].size() < 9) {
      selected = pd::find_disk(static_cast<platform::DWORD>(std::stoul(w[2])));
      if (!selected) return fail("The disk you specified is not valid.");
      std::printf("Disk %s is now the selected disk.\n", w[2].c_str());
    } else if (w.size() == 1 && w[0] == "clean") {
      if (!selected) return fail("There is no disk selected.");
      if (!clean(*selected)) return fail("The device is not ready.");
      std::printf("DiskPart succeeded in cleaning the disk.\n");
    } else if (w.size() == 1 && w[0] == "exit") {
      return 0;
    } else {
      return fail("The command is not known here: " + line);
    }
  }
  return 0;
}
