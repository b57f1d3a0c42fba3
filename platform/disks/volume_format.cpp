#include "platform/disks/volume_format.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cwctype>
#include <fstream>
#include <map>
#include <vector>

#include "platform/disks/device_io.hpp"
#include "platform/disks/disk_bytes.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "platform/host_path.hpp"

namespace platform::disks {

namespace {

constexpr std::uint64_t one_mib = 0x100000;

// ReFS volumes have no Linux tool: their format is recorded here, by volume
// name, with the label.
std::filesystem::path refs_record_file() { return disk_table_folder() / "refs_volumes"; }

std::map<std::wstring, std::wstring> read_refs_records() {
  std::map<std::wstring, std::wstring> out;
  std::ifstream in(refs_record_file());
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    out[fold_name(utf8_to_wide(line.substr(0, tab)))] = utf8_to_wide(line.substr(tab + 1));
  }
  return out;
}

bool write_refs_records(const std::map<std::wstring, std::wstring>& records) {
  std::filesystem::path tmp = refs_record_file().string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (auto& [name, label] : records) out << wide_to_utf8(name) << '\t' << wide_to_utf8(label) << '\n';
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, refs_record_file(), ec);
  return !ec;
}

}  // namespace

fs_facts file_system_of(const volume_info& v) {
  auto refs = read_refs_records();
  fs_facts f;
  if (GetVolumeInformationW(v.name, &f.label, 261, &f.serial, &f.max_component, nullptr, &f.name, 261)) {
    std::uint64_t available = 0;
    GetDiskFreeSpaceExW(v.name, &available, &f.total, &f.free);
    f.known = true;
    return f;
  }
  f.label.clear();
  auto it = refs.find(fold_name(v.name));
  if (it != refs.end()) {
    f.known = true;
    f.name = L"ReFS";
    f.label = it->second;
    f.total = v.length;
    f.max_component = 255;
  }
  return f;
}

namespace {

// Makes the file system in a sparse file of the volume's length with the
// tool, then copies its blocks into the volume: every block that is not
// zero, and the first and last MiB whole, so that no signature of the old
// file system stays where tools look for one.
std::uint32_t run_mkfs(const volume_info& vol, std::vector<std::wstring> argv, std::wstring& status) {
  std::filesystem::path folder = platform::machine_root() / "tmp";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::filesystem::path image = folder / ("format-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(reinterpret_cast<std::uintptr_t>(&vol)) + ".img");
  std::filesystem::remove(image, ec);
  {
    int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(vol.length)) != 0) {
      if (fd >= 0) ::close(fd);
      status = L"The format image cannot be made.";
      return format_failed;
    }
    ::close(fd);
  }
  argv.push_back(platform::wide_name(image));
  platform::process::child_process tool;
  platform::process::spawn_options options;
  options.discard_output = true;
  std::uint32_t result = format_ok;
  if (tool.spawn(argv, options) != 0) {
    status = L"The format tool " + argv[0] + L" cannot be started.";
    result = format_failed;
  } else {
    tool.wait();
    if (tool.exit_code() != 0) {
      status = L"The format tool " + argv[0] + L" failed with exit code " + std::to_wstring(tool.exit_code()) + L".";
      result = format_failed;
    }
  }
  if (result == format_ok) {
    int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    DWORD error = 0;
    auto out = backing_io::open(vol.backing, vol.format, true, error);
    std::vector<std::uint8_t> block(one_mib);
    // Holes of the sparse file are zeros: only its data and the edges are read.
    auto next_block = [&](std::uint64_t at) -> std::uint64_t {
      if (at < one_mib || at + one_mib >= vol.length) return at;
      const off_t data = ::lseek(in, static_cast<off_t>(at), SEEK_DATA);
      // From here every block is read: the last MiB's blocks are written whole.
      const std::uint64_t tail = vol.length > 2 * one_mib ? (vol.length - 2 * one_mib) / one_mib * one_mib : 0;
      if (data < 0) return std::max(at, tail);  // nothing but holes up to the end
      return std::min<std::uint64_t>(static_cast<std::uint64_t>(data) / one_mib * one_mib, std::max(at, tail));
    };
    for (std::uint64_t at = 0; in >= 0 && out && (at = next_block(at)) < vol.length && result == format_ok;
         at += block.size()) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), vol.length - at));
      if (::pread(in, block.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
        result = format_failed;
        break;
      }
      bool edge = at < one_mib || at + n + one_mib > vol.length;
      bool zero = std::all_of(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n), [](auto b) { return b == 0; });
      if ((edge || !zero) && out->write(vol.offset + at, block.data(), n) != ERROR_SUCCESS) result = format_failed;
    }
    if (in < 0 || !out) result = format_failed;
    if (out && out->flush() != ERROR_SUCCESS) result = format_failed;
    if (in >= 0) ::close(in);
    out.reset();
    if (result != format_ok) status = L"The volume cannot be written.";
  }
  std::filesystem::remove(image, ec);
  return result;
}

std::wstring upper_text(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return s;
}


bool clear_start(const volume_info& vol) {
  DWORD error = 0;
  auto io = backing_io::open(vol.backing, vol.format, true, error);
  if (!io) return false;
  std::vector<std::uint8_t> zeros(static_cast<std::size_t>(std::min<std::uint64_t>(one_mib, vol.length)), 0);
  return io->write(vol.offset, zeros.data(), zeros.size()) == ERROR_SUCCESS && io->flush() == ERROR_SUCCESS;
}

}  // namespace

std::uint32_t format_volume(const volume_info& vol, const std::wstring& file_system, const std::wstring& label,
                            std::uint32_t unit, bool full, std::wstring& status) {
  auto disk = find_disk(vol.disk_number);
  if (!disk || disk->read_only || vol.cdrom) {
    status = L"The volume is read only.";
    return format_read_only;
  }
  std::wstring fs = upper_text(file_system);
  if (unit && (unit % 512 || (unit & (unit - 1)))) {
    status = L"The specified cluster size is invalid.";
    return format_bad_cluster_size;
  }
  std::vector<std::wstring> argv;
  if (fs == L"NTFS") {
    argv = {L"mkntfs", L"-F", L"-q"};
    if (!full) argv.push_back(L"-Q");
    if (!label.empty()) argv.insert(argv.end(), {L"-L", label});
    if (unit) argv.insert(argv.end(), {L"-c", std::to_wstring(unit)});
  } else if (fs == L"FAT32" || fs == L"FAT") {
    argv = {L"mkfs.vfat"};
    if (fs == L"FAT32") argv.insert(argv.end(), {L"-F", L"32"});
    if (!label.empty()) argv.insert(argv.end(), {L"-n", label});
    if (unit) argv.insert(argv.end(), {L"-s", std::to_wstring(unit / 512)});
  } else if (fs == L"EXFAT") {
    argv = {L"mkfs.exfat"};
    if (!label.empty()) argv.insert(argv.end(), {L"-L", label});
    if (unit) argv.insert(argv.end(), {L"-c", std::to_wstring(unit)});
  } else if (fs != L"REFS") {
    status = L"The specified file system is not supported.";
    return format_not_supported;
  }
  auto refs = read_refs_records();
  refs.erase(fold_name(vol.name));
  std::uint32_t result;
  if (fs == L"REFS") {
    // No tool: the start is cleared so that no other file system is found,
    // and the format is recorded.
    result = clear_start(vol) ? format_ok : format_failed;
    if (result == format_ok)
      refs[fold_name(vol.name)] = label;
    else
      status = L"The volume cannot be written.";
  } else {
    result = run_mkfs(vol, argv, status);
  }
  if (!write_refs_records(refs) && result == format_ok) {
    result = format_failed;
    status = L"The format record cannot be written.";
  }
  return result;
}

}  // namespace platform::disks
