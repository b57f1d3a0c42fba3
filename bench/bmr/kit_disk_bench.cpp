// Preparing a kit disk from the media (option "prepare", legacy BIOS): a
// 10 GiB sparse media disk whose NTFS volume D: holds a 256 MiB boot.wim
// (stored, not compressed) and a 64 MiB emulator folder; the kit's volumes
// are made, the image applied, the folder copied, the boot files written.
// The baseline, in the same run: the same file systems made by mkntfs, the
// same image applied by wimlib-imagex onto the Windows PE volume through a
// loop device, the folder copied by cp -a, and the four one-second pauses
// the preparation keeps between its steps. One run each; the target is the
// preparation within 1.25 times the baseline.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "../bench_folder.hpp"
#include "bmr/environment/kit_disk.hpp"
#include "common/services/program_start.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/process_env.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/files.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace {

namespace fs = std::filesystem;
namespace pd = platform::disks;

constexpr std::uint64_t disk_size = 10ull << 30;

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

bool sh(const std::string& script) { return std::system(("set -e; " + script + " >/dev/null 2>&1").c_str()) == 0; }

struct media {
  fs::path root, wim, emulator;
  media() {
    root = bench::bench_root("kit-disk");
    const fs::path tree = root / "tree";
    fs::create_directories(tree / "Windows" / "Boot" / "PCAT");
    fs::create_directories(tree / "Windows" / "System32");
    fs::create_directories(root / "emulator");
    std::mt19937_64 random(7);
    auto fill = [&](const fs::path& file, std::uint64_t bytes) {
      std::ofstream out(file, std::ios::binary);
      std::vector<std::uint64_t> block(1 << 17);
      for (std::uint64_t done = 0; done < bytes; done += block.size() * 8) {
        for (auto& w : block) w = random();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      }
    };
    for (int i = 0; i < 16; ++i) fill(tree / "Windows" / "System32" / ("part" + std::to_string(i) + ".dll"), 16ull << 20);
    std::ofstream(tree / "Windows" / "Boot" / "PCAT" / "bootmgr") << "legacy boot manager";
    std::ofstream(tree / "Windows" / "System32" / "bcdboot.exe") << "boot file tool";
    fs::create_directories(tree / "Windows" / "Boot" / "EFI");
    std::ofstream(tree / "Windows" / "Boot" / "EFI" / "bootmgfw.efi") << "firmware boot manager";
    for (int i = 0; i < 4; ++i) fill(root / "emulator" / ("disk" + std::to_string(i) + ".bin"), 16ull << 20);
    wim = root / "boot.wim";
    emulator = root / "emulator";
    if (!sh("wimlib-imagex capture " + q(tree) + " " + q(wim) + " WinPE --compress=none")) std::abort();
  }
};

media& fixture() {
  static media m;
  return m;
}

// A fresh machine: the media disk as disk 1 with D:, the Windows folder on
// a RAM disk, the system tools in its system folder.
fs::path fresh_machine(const std::string& name) {
  auto& m = fixture();
  const fs::path root = m.root / name;
  fs::remove_all(root);
  platform::set_machine_root(root / "machine");
  const fs::path system32 = root / "machine" / "Windows" / "System32";
  fs::create_directories(system32);
  for (const char* tool : {"diskpart", "dism", "bcdboot"}) fs::copy_file(fs::path(TOOLS_DIR) / tool, system32 / tool);
  auto profile = platform::load_host_profile();
  profile.uefi = false;
  platform::save_host_profile(profile);
  pd::set_system_drive(L"X");
  const fs::path image = root / "media.img";
  if (!sh("truncate -s " + std::to_string(disk_size) + " " + q(image) +
          " && printf 'label: dos\\nstart=2048, size=1048576, type=7\\n' | sfdisk -q " + q(image) +
          " && truncate -s 512M " + q(root / "d.part") + " && mkntfs -F -Q -L MEDIA " + q(root / "d.part") +
          " && dd if=" + q(root / "d.part") + " of=" + q(image) +
          " bs=1M seek=1 conv=notrunc,sparse status=none && rm " + q(root / "d.part")))
    std::abort();
  pd::disk_entry d;
  d.number = 1;
  d.backing = image;
  d.instance_id = L"SCSI\\DISK&VEN_VELMOR&PROD_VIRTUAL_DISK\\5&1F00&0&000001";
  pd::save_disk(d);
  for (const auto& v : pd::list_volumes())
    if (v.disk_number == 1) pd::add_mount_point(L"D:\\", v.name);
  return root;
}

void baseline(benchmark::State& state) {
  auto& m = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = m.root / "baseline";
    fs::remove_all(root);
    fs::create_directories(root / "mnt");
    state.ResumeTiming();
    const bool ok = sh("cd " + q(root) + " && truncate -s 3995M winpe.img && mkntfs -F -Q -L WinPE winpe.img" +
                       " && truncate -s 1024M store.img && mkntfs -F -Q -L ImageX store.img" +
                       " && L=$(losetup --find --show winpe.img) && wimlib-imagex apply " + q(m.wim) +
                       " 1 $L; r=$?; losetup --detach $L; test $r = 0" + " && cp -a " + q(m.emulator) + " " +
                       q(root / "mnt"));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    if (!ok) state.SkipWithError("the tools failed");
    state.PauseTiming();
    fs::remove_all(root);
    state.ResumeTiming();
  }
}

void preparation(benchmark::State& state) {
  auto& m = fixture();
  cloud::quill::install_storage_back_ends();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = fresh_machine("prepare");
    const fs::path program = root / "program";
    fs::create_directories(program);
    std::ofstream(program / "Velmor.exe") << "server";
    platform::files::create_folder(L"D:\\sources");
    std::string bytes;
    {
      std::ifstream in(m.wim, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    platform::files::replace_file(L"D:\\sources\\boot.wim", bytes);
    bytes.clear();
    tessel::windows::copy_directory(m.emulator.wstring(), L"D:\\emulator");
    tessel::windows::com_init com;
    auto storage = tessel::windows::storage::get(L"", L"", L"");
    state.ResumeTiming();
    bool kit = false;
    if (!bmr::prepare_kit_disk(kit, program, storage)) state.SkipWithError("not prepared");
    state.PauseTiming();
    platform::files::file_status applied;
    if (platform::files::status(L"P:\\Windows\\System32\\part15.dll", applied) != 0)
      state.SkipWithError("the image is not on P:");
    if (platform::files::status(L"P:\\bootmgr", applied) != 0) state.SkipWithError("no boot files on P:");
    fs::remove_all(root);
    state.ResumeTiming();
  }
}

BENCHMARK(baseline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(preparation)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
