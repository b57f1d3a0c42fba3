#include "bmr/environment/kit_disk.hpp"

#include <cstdlib>
#include <cwctype>
#include <vector>

#include "common/disk/direct_io_rw.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/disks/volume_files.hpp"
#include "platform/errors.hpp"
#include "tessel/common/exception.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/service.hpp"
#include "platform/durable_file.hpp"
#include "platform/utf.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/process.hpp"

namespace bmr {

namespace {

std::string n(std::uint64_t v) { return std::to_string(v); }

}  // namespace

std::uint64_t kit_start_kib(std::uint64_t size) {
  const std::uint64_t gib = size >> 30;
  return gib < 5 ? 0 : (gib - 5) * 1048576;
}

std::vector<std::string> conversion_script(std::uint32_t disk, std::uint64_t size_mib, std::uint64_t offset_kib,
                                           wchar_t letter) {
  return {"sel disk " + n(disk), "convert gpt",
          "create partition primary size=" + n(size_mib) + " offset=" + n(offset_kib),
          "assign letter=" + std::string(1, static_cast<char>(letter)), "exit"};
}

std::vector<std::string> winpe_script(std::uint32_t disk, std::uint64_t kit_kib, bool bios) {
  std::vector<std::string> lines = {"sel disk " + n(disk), "create partition primary size=3995 offset=" + n(kit_kib),
                                    "format quick fs=ntfs label=\"WinPE\"", "assign letter=P"};
  if (bios) lines.push_back("active");
  lines.push_back("exit");
  return lines;
}

std::vector<std::string> uefi_system_script(std::uint32_t disk, std::uint64_t kit_kib) {
  return {"sel disk " + n(disk),
          "sel partition 1",
          "del partition",
          "create partition efi size=100 offset=" + n(kit_kib + 4090880),
          "format quick fs=fat32 label=\"System\"",
          "assign letter=Q",
          "create partition primary size=1024 offset=" + n(kit_kib + 4193280),
          "format quick fs=ntfs label=\"ImageX\"",
          "exit"};
}

std::vector<std::string> bios_system_script(std::uint32_t disk, std::uint64_t kit_kib) {
  return {"sel disk " + n(disk),
          "create partition primary size=1024 offset=" + n(kit_kib + 4090880),
          "format quick fs=ntfs label=\"ImageX\"",
          "sel partition 1",
          "del partition",
          "exit"};
}

std::vector<std::string> clean_script(std::uint32_t disk) { return {"sel disk " + n(disk), "clean", "exit"}; }

bool run_diskpart_script(const std::filesystem::path& path, const std::vector<std::string>& lines, const wchar_t* prefix) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  {
    platform::durable_file f(path);
    if (!f.is_open() || !f.write(text) || !f.commit()) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot write the script (%s).",
                        platform::utf8_to_wide(path.string()));
      return false;
    }
  }
  std::wstring output;
  const bool ok = tessel::windows::process::exec_console_application_with_timeout(
      tessel::windows::process::make_command_line(L"diskpart", {L"/s", platform::utf8_to_wide(path.string())}), output,
      UINT64_MAX);
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"%sResult: %s\n%s", std::wstring(prefix),
                    std::wstring(ok ? L"true" : L"false"), output);
  return ok;
}

bool write_kit_marker(std::uint32_t disk, std::uint64_t size, const std::array<std::uint8_t, 16>& marker) {
  if (size / 512 < 40) return false;
  auto io = disk::direct_io_rw::open(tessel::wformat(L"\\\\.\\PhysicalDrive%d", disk), false);
  if (!io) return false;
  const std::uint32_t sector = io->sector_size() ? io->sector_size() : 512;
  const std::uint64_t byte = (size / 512 - 40) * 512 + 496;
  const std::uint64_t first = byte / sector;
  std::vector<std::uint8_t> buffer(sector);
  std::uint32_t done = 0;
  if (!io->read_sectors(first, 1, buffer.data(), done) || done != 1) return false;
  const std::uint64_t at = byte - first * sector;
  std::copy(marker.begin(), marker.end(), buffer.begin() + static_cast<long>(at));
  return io->write_sectors(first, buffer.data(), 1, done) && done == 1;
}

namespace {

constexpr platform::DWORD directory_attribute = 0x10;

// Deletes a folder of a volume with everything in it.
platform::DWORD remove_tree(platform::disks::volume_files& files, const std::wstring& path) {
  std::vector<platform::disks::volume_file> entries;
  platform::DWORD error = files.list(path, entries);
  if (error != platform::ERROR_SUCCESS) return error;
  for (const auto& e : entries) {
    if (e.name == L"." || e.name == L"..") continue;
    const std::wstring child = path + L"\\" + e.name;
    error = (e.attributes & directory_attribute) ? remove_tree(files, child) : files.remove(child);
    if (error != platform::ERROR_SUCCESS) return error;
  }
  return files.remove(path);
}

void remove_stale_locks() {
  std::wstring device, relative;
  if (!platform::disks::split_volume_path(L"Z:\\", device, relative)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot open the volume (Z:\\).");
    return;
  }
  platform::DWORD error = 0;
  auto files = platform::disks::volume_files::open_for_writing(device, error);
  std::vector<platform::disks::volume_file> entries;
  if (!files || (error = files->list(L"\\", entries)) != platform::ERROR_SUCCESS) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot list the folder (Z:\\) (%d).", error);
    return;
  }
  for (const auto& e : entries) {
    if (!(e.attributes & directory_attribute) || (L"Z:\\" + e.name).find(L".lock") == std::wstring::npos) continue;
    error = remove_tree(*files, L"\\" + e.name);
    if (error != platform::ERROR_SUCCESS) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot delete the folder (Z:\\%s) (%d).", e.name, error);
      return;
    }
  }
}

void install_web_server(const std::filesystem::path& program_folder) {
  const std::filesystem::path httpd = program_folder / "apache24" / "bin" / "httpd.exe";
  std::error_code ec;
  if (!std::filesystem::exists(httpd, ec)) return;
  std::wstring output;
  const bool ok = tessel::windows::process::exec_console_application_with_timeout(
      platform::utf8_to_wide(httpd.string()) + L" -k install -n \"Apache24\"", output, UINT64_MAX);
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Result: %s\n%s", std::wstring(ok ? L"true" : L"false"), output);
  try {
    tessel::windows::service::get_service(L"Apache24").start();
  } catch (const boost::exception& e) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"%s", tessel::get_diagnostic_message(&e));
  }
}

}  // namespace

bool boot_from_kit(const std::filesystem::path& program_folder,
                   const std::shared_ptr<tessel::windows::storage>& storage) {
  if (!storage) return false;
  const std::wstring system = platform::disks::system_drive();
  if (system.empty()) return false;
  const wchar_t running = static_cast<wchar_t>(std::towupper(system[0]));
  const auto disks = storage->get_disks();
  bool kit = false;
  for (const auto& d : disks) {
    if (!d->is_boot()) continue;
    for (const auto& v : d->get_volumes()) {
      const std::wstring l = v->drive_letter();
      kit = kit || (!l.empty() && static_cast<wchar_t>(std::towupper(l[0])) == running);
    }
  }
  if (!kit) return false;
  for (const auto& d : disks) {
    if (!d->is_boot()) continue;
    std::shared_ptr<tessel::windows::storage::volume> image_store;
    for (const auto& v : d->get_volumes())
      if (v->file_system_label() == L"ImageX") {
        image_store = v;
        break;
      }
    if (!image_store) continue;
    const std::wstring letter = image_store->drive_letter();
    if (!letter.empty()) platform::disks::DeleteVolumeMountPointW(tessel::wformat(L"%s:\\", letter.substr(0, 1)));
    std::wstring name = image_store->path();
    if (!name.empty() && name.back() != L'\\') name += L'\\';
    if (!platform::disks::SetVolumeMountPointW(L"Z:\\", name)) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                        L"Failed to set volume mount point (z:\\) for volume (%s). Error : %d", image_store->path(),
                        platform::GetLastError());
      continue;
    }
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Succeeded to set volume mount point (z:\\) for volume (%s).",
                      image_store->path());
    ::setenv("DAVROOT", "Z:", 1);
    {
      tessel::windows::registry key(tessel::windows::registry::create);
      if (key.open(L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment"))
        key[L"DAVROOT"].set_expand_string(L"Z:");
    }
    remove_stale_locks();
    install_web_server(program_folder);
  }
  return true;
}

namespace {

// Whether a file exists on a lettered volume ("D:\\sources\\boot.wim").
bool volume_has_file(const std::wstring& path) {
  std::wstring device, relative;
  if (!platform::disks::split_volume_path(path, device, relative)) return false;
  platform::DWORD error = 0;
  auto files = platform::disks::volume_files::open(device, error);
  platform::disks::volume_file file;
  return files && files->find(relative, file) == platform::ERROR_SUCCESS && !(file.attributes & directory_attribute);
}

}  // namespace

std::optional<kit_target> find_kit_target(const std::shared_ptr<tessel::windows::storage>& storage) {
  if (!storage) return std::nullopt;
  for (const auto& d : storage->get_disks()) {
    for (const auto& v : d->get_volumes()) {
      const std::wstring l = v->drive_letter();
      if (l.empty()) continue;
      const std::wstring image = l.substr(0, 1) + L":\\sources\\boot.wim";
      if (!volume_has_file(image)) continue;
      if (d->bus_type() != 7 && (d->size() >> 30) >= 7)
        return kit_target{d->number(), d->size(), d->partition_style(), static_cast<wchar_t>(std::towupper(l[0])), image};
      break;  // this disk's media volume does not qualify
    }
  }
  return std::nullopt;
}

void clean_boot_disk(const std::filesystem::path& program_folder,
                     const std::shared_ptr<tessel::windows::storage>& storage) {
  if (!storage) return;
  const std::wstring system = platform::disks::system_drive();
  const wchar_t running = system.empty() ? 0 : static_cast<wchar_t>(std::towupper(system[0]));
  for (const auto& d : storage->get_disks()) {
    bool has_c = false, runs_windows = false;
    for (const auto& p : d->get_partitions()) {
      const std::wstring l = p->drive_letter();
      if (l.empty()) continue;
      const wchar_t letter = static_cast<wchar_t>(std::towupper(l[0]));
      has_c = has_c || letter == L'C';
      runs_windows = runs_windows || (d->is_boot() && letter == running);
    }
    if (!has_c) continue;
    if (runs_windows) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS,
                        L"The disk (%d) holds the running Windows; it is not cleaned.", d->number());
      continue;
    }
    run_diskpart_script(program_folder / "clean_disk.txt", clean_script(d->number()));
  }
}

}  // namespace bmr
