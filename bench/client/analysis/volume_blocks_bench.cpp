// Analysis of a mostly empty 1 TiB NTFS volume (a sparse file) read as a
// shadow copy: its bitmap read, cut into blocks with the fixed exclusions
// looked up, beside ntfscat reading the same volume's $Bitmap. The target
// is the analysis within twice ntfscat's time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../../../tests/tessel/windows/storage/storage_fakes.hpp"
#include "client/analysis/client_disks_op.hpp"
#include "platform/disks/volume_files.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"

namespace {

constexpr std::uint64_t volume_size = 1ull << 40;

std::filesystem::path folder() {
  auto dir = std::filesystem::temp_directory_path() / "velmor-analysis-bench";
  std::filesystem::create_directories(dir / "machine");
  return dir;
}

std::filesystem::path image() {
  auto file = folder() / "ntfs-1t.img";
  if (std::filesystem::exists(file)) return file;
  { std::ofstream create(file, std::ios::binary); }
  std::filesystem::resize_file(file, volume_size);
  std::string command = "mkntfs -q -F -Q '" + file.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) std::filesystem::remove(file);
  return file;
}

// A partition of the volume's size at offset 0 of the disk.
struct whole_partition : velmor_test::fake_partition {
  std::uint64_t size() override { return volume_size; }
};

void analysis(benchmark::State& state) {
  auto file = image();
  platform::set_machine_root(folder() / "machine");
  if (!std::filesystem::exists(file) || !platform::disks::add_shadow_copy(77, file, 0, volume_size)) {
    state.SkipWithError("cannot make the volume");
    return;
  }
  client::progress_map progress;
  cloud::quill::get_disks_changed_areas_parameters request;
  request.file_system_filter_enable = true;
  client::client_disks_op op(progress, request, nullptr, 16ull << 20, "");
  auto p = std::make_shared<whole_partition>();
  std::size_t blocks = 0;
  for (auto _ : state) {
    client::replication_blocks out;
    op.get_replication_blocks(out, *p, platform::wide_to_utf8(platform::disks::shadow_copy_device(77)), 0, {}, {}, {});
    blocks = out.size();
  }
  state.counters["blocks"] = static_cast<double>(blocks);
}
BENCHMARK(analysis)->Unit(benchmark::kMillisecond)->UseRealTime();

void ntfscat_bitmap(benchmark::State& state) {
  auto file = image();
  std::string command = "ntfscat -i 6 '" + file.string() + "' >/dev/null";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("ntfscat failed");
}
BENCHMARK(ntfscat_bitmap)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
