// A 64 MiB hive read and written back through the file layer on an NTFS and
// a FAT32 volume of a disk image in the disk table, beside the Debian tools
// doing the same in the same run: ntfscat + ntfscp on the NTFS volume's
// bytes, mtype + mcopy on the FAT volume. Compare the times of each pair
// (target: the file layer at least 80% of the tools' speed).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_folder.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/process_env.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::uint64_t hive_bytes = 64 * MiB;
// The partitions in bytes: 1 + 200 = 201 MiB is where the FAT one starts, and it ends at 401 MiB,
// which leaves the last MiB of the 402 MiB image for the backup partition table. The sgdisk sizes
// and the seek=1 and seek=201 of dd repeat these numbers, so change them together.
constexpr std::uint64_t ntfs_offset = MiB, ntfs_length = 200 * MiB, fat_offset = 201 * MiB, fat_length = 200 * MiB;

// A failed command ends the whole process, so nothing is measured on a half-made image.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}
// Quotes a path for the shell; the path must hold no single quote itself.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

struct setup {
  fs::path root = bench::bench_root("file-layer");
  // Built from root, so root has to stay declared before these.
  fs::path image = root / "disk.img", ntfs_part = root / "ntfs.part", hive = root / "hive", out = root / "out";
  std::string hive_data;
  setup() {
    platform::set_machine_root(root / "machine");
    std::string bytes(hive_bytes, '\0');
    // The fixed seed gives the same hive bytes in each run.
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      auto v = random();
      std::memcpy(&bytes[i], &v, 8);
    }
    std::memcpy(bytes.data(), "regf", 4);
    hive_data = bytes;
    // The temporary stream closes at the end of this statement, so the file is complete before
    // ntfscp and mcopy read it.
    std::ofstream(hive, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    run("truncate -s 402M " + q(image) + " && sgdisk -o -n1:2048:+200M -t1:0700 -n2:0:+200M -t2:EF00 " + q(image) +
        " >/dev/null");
    // The partition file stays for the ntfscat pair, while the file layer works on the copy in the
    // image. notrunc keeps the rest of the image; sparse skips blocks of zeros, which relies on
    // the image reading as zeros there.
    run("truncate -s 200M " + q(ntfs_part) + " && mkntfs -q -F -Q " + q(ntfs_part) + " >/dev/null && ntfscp -q " +
        q(ntfs_part) + " " + q(hive) + " /SYSTEM >/dev/null && dd if=" + q(ntfs_part) + " of=" + q(image) +
        " bs=1M seek=1 conv=notrunc,sparse status=none");
    fs::path fat = root / "fat.part";
    run("truncate -s 200M " + q(fat) + " && mkfs.fat -F 32 " + q(fat) + " >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -i " +
        q(fat) + " " + q(hive) + " ::/SYSTEM && dd if=" + q(fat) + " of=" + q(image) +
        " bs=1M seek=201 conv=notrunc,sparse status=none && rm -f " + q(fat));
    platform::disks::disk_entry d;
    d.number = 0;
    d.backing = image;
    d.instance_id = L"SCSI\\DISK&VEN_VELMOR&PROD_BENCH\\1";
    platform::disks::save_disk(d);
    auto volumes = platform::disks::list_volumes();
    // Relies on the volumes being listed in partition order, NTFS first; at() throws if one is
    // missing.
    platform::disks::add_mount_point(L"N:\\", volumes.at(0).name);
    platform::disks::add_mount_point(L"F:\\", volumes.at(1).name);
  }
};

// Built once, at the first call; the benchmarks call it before their loops, so the building is not
// timed.
setup& the_setup() {
  static setup s;
  return s;
}

void through_file_layer(benchmark::State& state, const wchar_t* path) {
  auto& s = the_setup();
  for (auto _ : state) {
    std::string bytes;
    if (platform::files::read_file(path, bytes) != 0 || bytes.size() != hive_bytes) state.SkipWithError("read");
    if (platform::files::replace_file(path, bytes) != 0) state.SkipWithError("write");
  }
  (void)s;
  // Times two because each iteration reads and writes the hive: 128 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hive_bytes * 2));
}

void BM_file_layer_ntfs(benchmark::State& state) { through_file_layer(state, L"N:\\SYSTEM"); }
void BM_file_layer_fat(benchmark::State& state) { through_file_layer(state, L"F:\\SYSTEM"); }

void BM_ntfscat_ntfscp(benchmark::State& state) {
  auto& s = the_setup();
  for (auto _ : state) {
    run("ntfscat " + q(s.ntfs_part) + " /SYSTEM > " + q(s.out));
    run("ntfscp -q -f " + q(s.ntfs_part) + " " + q(s.out) + " /SYSTEM >/dev/null");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hive_bytes * 2));
}

void BM_mtype_mcopy(benchmark::State& state) {
  auto& s = the_setup();
  // mtools takes the byte offset of a file system after "@@", here 201 * 1048576 = 210763776.
  const std::string volume = q(s.image.string() + "@@" + std::to_string(fat_offset));
  for (auto _ : state) {
    run("MTOOLS_SKIP_CHECK=1 mtype -i " + volume + " ::/SYSTEM > " + q(s.out));
    // -o overwrites the existing SYSTEM without asking.
    run("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + volume + " " + q(s.out) + " ::/SYSTEM");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hive_bytes * 2));
}

// Real time, because the tools work in child processes whose CPU time this process's own would not
// show.
BENCHMARK(BM_file_layer_ntfs)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ntfscat_ntfscp)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_file_layer_fat)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_mtype_mcopy)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
