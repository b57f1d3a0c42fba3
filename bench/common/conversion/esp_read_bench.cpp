// A 256 MiB file read from a 512 MiB FAT32 EFI system partition of a GPT
// disk, in one run, two ways through the same file layer:
//   esp_read_physical   from the physical disk's own volume at a temporary
//                       letter: the baseline
//   esp_read_adapter    from the volume of the adapter's virtual disk (the
//                       partition presented through the built adapter host,
//                       whose device reads the physical disk); "of_physical"
//                       is its throughput over a physical read made just
//                       before it; "device_of_image" splits the cost: the
//                       throughput of 1 MiB reads of the partition's bytes
//                       from the virtual disk's device over the same reads
//                       from the image (no file layer; mean of 3 each)
// Before each read the image's cached pages are dropped, so both start from
// the disk. The bytes read are compared with the file's ("equal" 1).
// Needs root, /dev/fuse and loop devices (skipped otherwise). Folder:
// VELMOR_BENCH_DIR, else the temporary folder. Target: esp_read_adapter at
// 40% or more of esp_read_physical.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../bench_folder.hpp"
#include "../../mixed_corpus.hpp"
#include "common/conversion/temp_drive_letter.hpp"
#include "common/conversion/uefi_system_partition.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/process_env.hpp"
#include "platform/setupapi/device_tree.hpp"

namespace {

namespace fs = std::filesystem;
namespace pd = platform::disks;
constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t file_bytes = 256 * MiB;

int sh(const std::string& command) { return std::system(command.c_str()); }
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// The machine: the GPT disk 0 (the ESP at 1 MiB holding big.bin), the
// adapter's node, and the host serving it, for the whole run.
struct machine_under_test {
  machine_under_test() {
    if (::geteuid() != 0 || !fs::exists("/dev/fuse") || !fs::exists("/dev/loop-control")) {
      why = "needs root, /dev/fuse and loop devices";
      return;
    }
    const fs::path root = bench::bench_root("esp-read");
    machine = root / "machine";
    fs::create_directories(machine / "Windows" / "System32");
    platform::set_machine_root(machine);
    image = root / "disk.img";
    content = root / "big.bin";
    {
      std::ofstream out(content, std::ios::binary | std::ios::trunc);
      for (std::uint64_t i = 0; i < file_bytes / (8 * MiB); ++i) {
        const std::string d = bench::mixed_corpus(8 * MiB, 2463534242u ^ static_cast<std::uint32_t>(i * 2654435761u),
                                                  i * 128);
        out.write(d.data(), static_cast<std::streamsize>(d.size()));
      }
    }
    const fs::path part = root / "esp.img";
    if (sh("truncate -s 600M " + q(image) + " && sgdisk -o -n1:2048:+512M -t1:ef00 " + q(image) +
           " >/dev/null && truncate -s 512M " + q(part) + " && mkfs.fat -F 32 -n ESPBENCH " + q(part) +
           " >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -i " + q(part) + " " + q(content) + " ::/big.bin && dd if=" +
           q(part) + " of=" + q(image) + " bs=1M seek=1 conv=notrunc,sparse status=none && rm " + q(part)) != 0) {
      why = "the disk could not be made";
      return;
    }
    pd::disk_entry d;
    d.number = 0;
    d.backing = image;
    d.instance_id = L"SCSI\\DISK&VEN_VELMOR&PROD_VIRTUAL_DISK\\5&1F00&0&000000";
    d.serial = "VLM1000";
    pd::save_disk(d);
    namespace dev = platform::devices;
    dev::device_node adapter;
    adapter.instance_id = L"ROOT\\SCSIADAPTER\\0000";
    adapter.storage_port_interface = L"\\\\?\\root#scsiadapter#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
    adapter.properties = {{dev::SPDRP_CLASS, 1, L"SCSIAdapter"},
                          {dev::SPDRP_CLASSGUID, 1, L"{4D36E97B-E325-11CE-BFC1-08002BE10318}"},
                          {dev::SPDRP_HARDWAREID, 7, L"root\\nimbusport"},
                          {dev::SPDRP_SERVICE, 1, L"nimbusport"}};
    dev::save_device_tree({adapter});
    host = ::fork();
    if (host == 0) {
      ::setenv("VELMOR_MACHINE_ROOT", machine.c_str(), 1);
      const int log = ::open((root / "host.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::execl(NIMBUSPORT_HOST, NIMBUSPORT_HOST, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !fs::exists(machine / "storport" / "nimbusport.sock"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(machine / "storport" / "nimbusport.sock")) {
      why = "the adapter host did not start";
      return;
    }
    storage = tessel::windows::storage::get_local();
    if (storage)
      for (const auto& p : storage->get_partitions(0))
        if (p->partition_number() == 1) esp = p;
    if (!esp) why = "the partition is not listed";
  }
  ~machine_under_test() {
    esp.reset();
    storage.reset();
    if (host > 0) {
      ::kill(host, SIGTERM);
      ::waitpid(host, nullptr, 0);
    }
    platform::set_machine_root({});
  }
  fs::path machine, image, content;
  pid_t host = -1;
  std::string why;
  std::shared_ptr<tessel::windows::storage> storage;
  tessel::windows::storage::partition_ptr esp;
};

machine_under_test& machine() {
  static machine_under_test m;
  return m;
}

void drop_cached_pages(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Seconds to read big.bin from the letter's volume; -1 when it fails. The
// cached pages of the image and of the device in front of it go first.
double read_seconds(const std::wstring& root, bool& equal, const fs::path& device = {}) {
  drop_cached_pages(machine().image);
  if (!device.empty()) drop_cached_pages(device);
  std::string bytes;
  const auto start = std::chrono::steady_clock::now();
  if (platform::files::read_file(root + L"big.bin", bytes) != 0) return -1;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ifstream in(machine().content, std::ios::binary);
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  equal = equal && bytes == want;
  return seconds;
}

// Seconds to read the file's size of the file's bytes from `offset` in 1 MiB
// reads, after its cached pages (and the image's) are dropped.
double raw_seconds(const fs::path& file, std::uint64_t offset) {
  drop_cached_pages(machine().image);
  drop_cached_pages(file);
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  std::vector<char> buffer(MiB);
  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  for (std::uint64_t at = 0; ok && at < file_bytes; at += MiB)
    ok = ::pread(fd, buffer.data(), MiB, static_cast<off_t>(offset + at)) == static_cast<ssize_t>(MiB);
  ::close(fd);
  return ok ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() : -1;
}

double physical_seconds(bool& equal) {
  auto letter = conversion::mount_harddisk_partition(0, 1);
  if (!letter) return -1;
  return read_seconds(letter->root(), equal);
}

void esp_read_physical(benchmark::State& state) {
  if (!machine().why.empty()) {
    state.SkipWithError(machine().why.c_str());
    return;
  }
  bool equal = true;
  for (auto _ : state) {
    const double seconds = physical_seconds(equal);
    if (seconds < 0) {
      state.SkipWithError("the physical read failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
  state.counters["equal"] = equal ? 1 : 0;
}

void esp_read_adapter(benchmark::State& state) {
  if (!machine().why.empty()) {
    state.SkipWithError(machine().why.c_str());
    return;
  }
  auto mounted = conversion::mount_uefi_system_partition(machine().storage, machine().esp, [](std::uint64_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return true;
  });
  if (!mounted) {
    state.SkipWithError("the partition could not be presented through the adapter");
    return;
  }
  fs::path device;
  for (const auto& d : pd::list_disks())
    if (d.instance_id.find(L"&NIMBUSPORT&") != std::wstring::npos) device = d.backing;
  // The partition starts at 1 MiB of the image and at 1 MiB of the virtual
  // disk (behind its head overlay).
  double image_raw = 0, device_raw = 0;
  for (int i = 0; i < 3; ++i) {
    const double a = raw_seconds(machine().image, MiB), b = raw_seconds(device, MiB);
    if (a < 0 || b < 0) {
      state.SkipWithError("a raw read failed");
      return;
    }
    image_raw += a;
    device_raw += b;
  }
  state.counters["device_of_image"] = image_raw / device_raw;
  bool equal = true;
  double ratio_sum = 0;
  for (auto _ : state) {
    const double physical = physical_seconds(equal);
    const double seconds = read_seconds(mounted->root(), equal, device);
    if (seconds < 0 || physical < 0) {
      state.SkipWithError("a read failed");
      return;
    }
    state.SetIterationTime(seconds);
    ratio_sum += physical / seconds;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
  state.counters["equal"] = equal ? 1 : 0;
  state.counters["of_physical"] = ratio_sum / static_cast<double>(state.iterations());
}

BENCHMARK(esp_read_physical)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(esp_read_adapter)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
