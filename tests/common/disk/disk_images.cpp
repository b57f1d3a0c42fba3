/*
 * Builds disk images for the disk tests and works out which byte ranges they must cover. Images
 * start as sparse files, which shell tools or the code here then fill. Of the two command runners,
 * one turns a failing command into a test failure and the other hands the status back. Range lists
 * from callers go through merge_extents before they are walked.
 */
#include "disk_images.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/disk/direct_io_rw.hpp"

namespace disk_test {

// Stderr is dropped so that warnings don't mix with text the caller parses. After a failing
// command the output read so far is still returned.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int rc = ::pclose(p);
  if (rc != 0) ADD_FAILURE() << "command failed (" << rc << "): " << command;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::pair<int, std::string> run_status(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, out};
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // The raw wait status, not the exit code: exit 1 arrives as 256 on Linux, so test it against 0.
  // The output keeps its trailing newline.
  return {::pclose(p), out};
}

bool have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

void make_sparse(const std::filesystem::path& file, std::uint64_t size) {
  // Resizing alone would keep an old file's data and blocks. resize_file needs an existing file,
  // hence the empty one made first.
  std::filesystem::remove(file);
  { std::ofstream create(file, std::ios::binary); }
  std::filesystem::resize_file(file, size);
}

disk::universal_rw_ptr open_image(const std::filesystem::path& file, bool read_only) {
  return disk::direct_io_rw::open(file.wstring(), read_only, false, true);
}

bool covers(const disk::extent_list& used, const disk::extent_list& truth, std::uint64_t* where) {
  auto merged = disk::merge_extents(used);
  for (const auto& t : disk::merge_extents(truth)) {
    std::uint64_t pos = t.start;
    for (const auto& u : merged) {
      if (u.end() <= pos) continue;
      // Relies on merged being in ascending order. For truth [100, 300) and used [0, 200), [250,
      // 400), pos moves to 200, the next start 250 lies beyond it, and 200 is reported in where.
      if (u.start > pos) break;
      pos = u.end();
      if (pos >= t.end()) break;
    }
    if (pos < t.end()) {
      if (where) *where = pos;
      return false;
    }
  }
  return true;
}

void zero_complement(const std::filesystem::path& from, const std::filesystem::path& to,
                     const disk::extent_list& keep) {
  const auto size = std::filesystem::file_size(from);
  // from and to must be different files: this deletes to before from is opened.
  make_sparse(to, size);
  std::ifstream in(from, std::ios::binary);
  // With out alone the stream would truncate the file and lose the size just set.
  std::fstream out(to, std::ios::binary | std::ios::in | std::ios::out);
  std::vector<char> buf(1 << 20);
  for (const auto& e : disk::merge_extents(keep)) {
    std::uint64_t pos = e.start;
    const std::uint64_t end = std::min<std::uint64_t>(e.end(), size);
    while (pos < end) {
      const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(buf.size(), end - pos));
      in.seekg(static_cast<std::streamoff>(pos));
      in.read(buf.data(), n);
      out.seekp(static_cast<std::streamoff>(pos));
      out.write(buf.data(), n);
      pos += static_cast<std::uint64_t>(n);
    }
  }
}

std::string hand_made_pv(const std::string& text, std::uint64_t before_end) {
  const std::uint64_t area_start = 4096, area_size = 8192;
  std::string disk(64 * 1024, '\0');
  auto put64 = [&](std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) disk[at + i] = static_cast<char>(v >> (8 * i));
  };
  disk.replace(512, 8, "LABELONE");
  disk.replace(512 + 32, 32, "PVPVPV00001111222233334444555555");
  put64(512 + 72, 1 << 20);  // one data area, then the terminator
  put64(512 + 80, 0);
  put64(512 + 104, area_start);
  put64(512 + 112, area_size);
  // Unsigned, so before_end must not exceed 8192. With before_end 100 and a 300-byte text the
  // offset is 8092: 100 bytes end the area and 200 go on at disk byte 4608 (4096 + 512).
  const std::uint64_t text_offset = area_size - before_end;
  put64(area_start + 24, area_start);
  put64(area_start + 32, area_size);
  put64(area_start + 40, text_offset);
  put64(area_start + 48, text.size());
  const std::uint64_t first = std::min<std::uint64_t>(before_end, text.size());
  disk.replace(area_start + text_offset, first, text.substr(0, first));
  if (first < text.size()) disk.replace(area_start + 512, text.size() - first, text.substr(first));
  return disk;
}

disk::extent_list ext_used_by_dumpe2fs(const std::filesystem::path& image, std::uint64_t offset) {
  // The e2fsprogs I/O layer takes a byte offset after a "?" in the name.
  std::string text = run("dumpe2fs '" + image.string() + "?offset=" + std::to_string(offset) + "'");
  std::smatch m;
  std::regex bs_re("Block size:\\s+(\\d+)");
  std::regex count_re("Block count:\\s+(\\d+)");
  std::regex first_re("First block:\\s+(\\d+)");
  if (!std::regex_search(text, m, bs_re)) return {};
  const std::uint64_t bs = std::stoull(m[1]);
  std::regex_search(text, m, count_re);
  const std::uint64_t count = std::stoull(m[1]);
  std::regex_search(text, m, first_re);
  const std::uint64_t first = std::stoull(m[1]);
  // Free ranges from the "Free blocks: a-b, c" lines; everything else is used.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> free;
  std::istringstream lines(text);
  std::string line;
  std::regex range_re("(\\d+)(?:-(\\d+))?");
  while (std::getline(lines, line)) {
    // The two leading spaces pick the lists of the block groups and pass over the superblock's
    // total, which starts its line; 15 is the length of this text.
    auto p = line.find("  Free blocks: ");
    if (p == std::string::npos) continue;
    std::string list = line.substr(p + 15);
    for (std::sregex_iterator it(list.begin(), list.end(), range_re), end; it != end; ++it) {
      std::uint64_t a = std::stoull((*it)[1]);
      std::uint64_t b = (*it)[2].matched ? std::stoull((*it)[2]) : a;
      free.emplace_back(a, b + 1);
    }
  }
  // The walk below needs ascending ranges. With first 1, count 30 and free blocks 9-12 and 20,
  // held as [9, 13) and [20, 21), the used blocks are [1, 9), [13, 20) and [21, 30).
  std::sort(free.begin(), free.end());
  disk::extent_list used;
  std::uint64_t pos = first;
  for (auto [a, b] : free) {
    if (a > pos) used.push_back({offset + pos * bs, (a - pos) * bs});
    pos = std::max(pos, b);
  }
  if (pos < count) used.push_back({offset + pos * bs, (count - pos) * bs});
  return used;
}

}  // namespace disk_test
