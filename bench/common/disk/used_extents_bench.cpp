// Scan time of the used-extent readers on large, mostly empty volumes (a
// 64 GiB ext4 and a 64 GiB NTFS, sparse files), beside the time dd takes to
// read as many bytes as the scan read.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/disk/direct_io_rw.hpp"
#include "common/disk/linux_volume.hpp"
#include "common/disk/ntfs_parser.hpp"

namespace {

// Formats a sparse image with the system's mkfs tools, then times a volume parser as it lists the
// ranges in use. The parser reads through a counting wrapper, whose total goes out as a counter
// and into a shared variable. The dd benchmark takes its length from that variable, so a scan has
// to run before it in the same process. Images stay in the temporary folder and are used again by
// later runs.
constexpr std::uint64_t volume_size = 64ull << 30;

// Counts the bytes read through it.
class counting_rw : public disk::universal_rw {
 public:
  explicit counting_rw(disk::universal_rw_ptr inner) : inner_(std::move(inner)) {}
  std::wstring path() const override { return inner_->path(); }
  using universal_rw::read;
  using universal_rw::write;
  bool read(std::uint64_t offset, std::uint32_t length, void* buffer, std::uint32_t& got) override {
    bool ok = inner_->read(offset, length, buffer, got);
    // Added even when the read fails, so bytes of a partial read count too.
    bytes += got;
    return ok;
  }
  // Writes are refused with a count of 0, so a scan through this wrapper leaves the reused image
  // as it was.
  bool write(std::uint64_t, const void*, std::uint32_t, std::uint32_t& n) override {
    n = 0;
    return false;
  }
  bool read_sectors(std::uint64_t first, std::uint32_t count, void* buffer, std::uint32_t& n) override {
    bool ok = inner_->read_sectors(first, count, buffer, n);
    // n counts sectors; it is widened before the multiplication so that the product is 64-bit.
    bytes += static_cast<std::uint64_t>(n) * inner_->sector_size();
    return ok;
  }
  bool write_sectors(std::uint64_t, const void*, std::uint32_t, std::uint32_t& n) override {
    n = 0;
    return false;
  }
  // A clone starts its own count at zero; its reads are not added to this object's total.
  disk::universal_rw_ptr clone() override { return std::make_shared<counting_rw>(inner_->clone()); }
  std::uint64_t bytes = 0;

 private:
  disk::universal_rw_ptr inner_;
};

std::filesystem::path image(const char* kind) {
  auto dir = std::filesystem::temp_directory_path() / "velmor-disk-bench";
  std::filesystem::create_directories(dir);
  auto file = dir / (std::string(kind) + ".img");
  // An existing image is taken as it is, so a changed volume_size has no effect until the old file
  // is deleted.
  if (std::filesystem::exists(file)) return file;
  { std::ofstream create(file, std::ios::binary); }
  std::filesystem::resize_file(file, volume_size);
  const std::string name = "'" + file.string() + "'";
  const std::string command = std::string(kind) == "ext4" ? "mke2fs -q -F -t ext4 " + name + " >/dev/null 2>&1"
                                                          : "mkntfs -q -F -Q " + name + " >/dev/null 2>&1";
  // A failed format removes the file: callers test for its existence, and a later run would
  // otherwise take it for a finished image.
  if (std::system(command.c_str()) != 0) std::filesystem::remove(file);
  return file;
}

std::uint64_t scanned_bytes = 0;

void scan(benchmark::State& state, const char* kind) {
  auto file = image(kind);
  if (!std::filesystem::exists(file)) {
    state.SkipWithError("the image could not be made");
    return;
  }
  for (auto _ : state) {
    // A new wrapper per iteration keeps the count to one scan; opening is part of the measured
    // time.
    auto rw = std::make_shared<counting_rw>(disk::direct_io_rw::open(file.wstring(), true, false, true));
    // Stays empty if the volume does not open, and used_ranges is then 0.
    disk::extent_list used;
    if (std::string(kind) == "ext4") {
      if (auto v = disk::open_linux_volume(rw, 0, volume_size)) used = v->used_extents();
    } else if (auto v = ntfs::volume::open(rw, 0)) {
      used = v->allocated_extents();
    }
    benchmark::DoNotOptimize(used);
    scanned_bytes = rw->bytes;
    state.counters["metadata_bytes"] = static_cast<double>(rw->bytes);
    state.counters["used_ranges"] = static_cast<double>(used.size());
  }
}

void dd_same_bytes(benchmark::State& state, const char* kind) {
  auto file = image(kind);
  if (!std::filesystem::exists(file) || scanned_bytes == 0) {
    state.SkipWithError("run the scan first");
    return;
  }
  const std::string command = "dd if='" + file.string() + "' of=/dev/null bs=64k count=" +
                              std::to_string((scanned_bytes + 65535) / 65536) + " status=none";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}

void ext4_scan(benchmark::State& s) { scan(s, "ext4"); }
void ext4_dd(benchmark::State& s) { dd_same_bytes(s, "ext4"); }
void ntfs_scan(benchmark::State& s) { scan(s, "ntfs"); }
void ntfs_dd(benchmark::State& s) { dd_same_bytes(s, "ntfs"); }

// Benchmarks run in registration order by default, so each dd directly follows the scan whose byte
// count it needs.
BENCHMARK(ext4_scan)->Unit(benchmark::kMillisecond);
BENCHMARK(ext4_dd)->Unit(benchmark::kMillisecond);
BENCHMARK(ntfs_scan)->Unit(benchmark::kMillisecond);
BENCHMARK(ntfs_dd)->Unit(benchmark::kMillisecond);

}  // namespace
