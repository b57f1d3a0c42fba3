#include "bmr/environment/kit_disk.hpp"

#include <cstdlib>
#include <cwctype>
#include <vector>

#include "bmr/dialogs/progress_dialog.hpp"
#include "common/disk/direct_io_rw.hpp"
#include "platform/clock.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/host/host_profile.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/windows/files.hpp"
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
  const auto result = tessel::windows::process::run_logged(
      tessel::windows::process::make_command_line(L"diskpart", {L"/s", platform::utf8_to_wide(path.string())}),
      UINT64_MAX);
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"%sResult: %s\n%s", std::wstring(prefix),
                    std::wstring(result.ok ? L"true" : L"false"), result.output);
  return result.ok;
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
  const auto result = tessel::windows::process::run_logged(
      platform::utf8_to_wide(httpd.string()) + L" -k install -n \"Apache24\"", UINT64_MAX);
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Result: %s\n%s", std::wstring(result.ok ? L"true" : L"false"),
                    result.output);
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
    set_davroot(L"Z:");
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

void set_davroot(const std::wstring& value) {
  ::setenv("DAVROOT", platform::wide_to_utf8(value).c_str(), 1);
  tessel::windows::registry key(tessel::windows::registry::create);
  if (key.open(L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment"))
    key[L"DAVROOT"].set_expand_string(value.c_str());
}

bool is_uefi_firmware() {
  platform::GetFirmwareEnvironmentVariableA("", "{00000000-0000-0000-0000-000000000000}", nullptr, 0);
  return platform::GetLastError() != platform::ERROR_INVALID_FUNCTION;
}

void flush_file_buffers(const std::wstring& path) {
  namespace pd = platform::disks;
  pd::HANDLE h = pd::CreateFileW(path, pd::GENERIC_READ | pd::GENERIC_WRITE, pd::FILE_SHARE_READ | pd::FILE_SHARE_WRITE,
                                 pd::OPEN_EXISTING);
  if (h == pd::INVALID_HANDLE_VALUE) return;
  pd::FlushFileBuffers(h);
  pd::CloseHandle(h);
}

namespace {

void pause_a_second() { platform::current_clock().sleep_ms(1000); }

bool update_properties(platform::disks::HANDLE h) {
  platform::DWORD returned = 0;
  return platform::disks::DeviceIoControl(h, platform::disks::IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0,
                                          &returned);
}

// UEFI with an MBR target: the disk becomes GPT with the media volume at
// the same place under the same letter. Its first bytes, which the new
// partition's creation clears, are put back.
void convert_to_gpt(const std::filesystem::path& folder, const std::shared_ptr<tessel::windows::storage>& storage,
                    const kit_target& target, const std::wstring& disk_path) {
  namespace pd = platform::disks;
  std::shared_ptr<tessel::windows::storage::partition> media;
  for (const auto& p : storage->get_partitions(target.disk)) {
    const std::wstring l = p->drive_letter();
    if (!l.empty() && static_cast<wchar_t>(std::towupper(l[0])) == target.letter) {
      media = p;
      break;
    }
  }
  if (!media) return;
  pd::HANDLE h = pd::CreateFileW(disk_path, pd::GENERIC_READ | pd::GENERIC_WRITE,
                                 pd::FILE_SHARE_READ | pd::FILE_SHARE_WRITE, pd::OPEN_EXISTING);
  if (h == pd::INVALID_HANDLE_VALUE) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Invalid handle.");
    return;
  }
  struct closer {
    pd::HANDLE h;
    ~closer() { pd::CloseHandle(h); }
  } close{h};
  const std::uint64_t offset = media->offset(), size = media->size();
  std::vector<std::uint8_t> header(2048);
  platform::DWORD done = 0;
  if (!pd::ReadFileAt(h, header.data(), 2048, &done, offset) || done != 2048) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to read partition header info.");
    return;
  }
  const std::vector<std::uint8_t> zeros(1024, 0);
  if (!pd::WriteFileAt(h, zeros.data(), 1024, &done, 0) || done != 1024 || !pd::FlushFileBuffers(h)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to clear partition table info.");
    return;
  }
  if (!update_properties(h)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"IOCTL_DISK_UPDATE_PROPERTIES Error (%d)", platform::GetLastError());
    return;
  }
  if (!run_diskpart_script(folder / "create_partition.txt",
                           conversion_script(target.disk, size >> 20, offset / 1024, target.letter), L"MBR to GPT "))
    return;
  if (!pd::WriteFileAt(h, header.data(), 2048, &done, offset) || done != 2048 || !pd::FlushFileBuffers(h)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to write partition header info.");
    return;
  }
  if (!update_properties(h))
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"IOCTL_DISK_UPDATE_PROPERTIES Error (%d)", platform::GetLastError());
}

void run_logged(const std::wstring& command_line) {
  const auto result = tessel::windows::process::run_logged(command_line, UINT64_MAX);
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Result: %s\n%s", std::wstring(result.ok ? L"true" : L"false"),
                    result.output);
}

// A program on a lettered volume cannot be started here: the system
// folder's tool of the same name stands for it once the file is there.
void run_volume_program(const std::wstring& program, const std::wstring& arguments) {
  platform::files::file_status st;
  std::wstring name = program.substr(program.rfind(L'\\') + 1);
  if (platform::files::status(program, st) != platform::ERROR_SUCCESS &&
      platform::files::status(program + L".exe", st) != platform::ERROR_SUCCESS) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Result: false\nThe program %s is missing.", program);
    return;
  }
  for (auto& c : name) c = static_cast<wchar_t>(std::towlower(c));
  run_logged(name + L" " + arguments);
}

bool folder_exists(const std::wstring& path) {
  platform::files::file_status st;
  return platform::files::status(path, st) == platform::ERROR_SUCCESS && (st.attributes & directory_attribute);
}

}  // namespace

bool prepare_kit_disk(bool& kit, const std::filesystem::path& program_folder,
                      const std::shared_ptr<tessel::windows::storage>& storage) {
  std::error_code ec;
  if (!std::filesystem::exists(program_folder / "Velmor.exe", ec)) return false;
  if (!storage) return false;
  if (platform::disks::system_drive().empty()) return false;
  if (boot_from_kit(program_folder, storage)) {
    kit = true;
    return false;
  }
  set_davroot(platform::utf8_to_wide((program_folder / "imagex").string()));
  const auto target = find_kit_target(storage);
  if (!target) return false;
  const bool uefi = is_uefi_firmware();
  CProgressDlg progress;
  progress.start();
  const std::uint64_t k = kit_start_kib(target->size);
  const std::wstring disk_path = tessel::wformat(L"\\\\.\\PhysicalDrive%d", target->disk);
  const std::wstring media = std::wstring(1, target->letter) + L":\\";

  if (uefi && target->partition_style == 1) convert_to_gpt(program_folder, storage, *target, disk_path);

  run_diskpart_script(program_folder / "create_partition.txt", winpe_script(target->disk, k, !uefi));
  progress.progress_set_pos(1);
  flush_file_buffers(disk_path);
  pause_a_second();

  run_logged(L"dism /Apply-Image /ImageFile:\"" + media + L"sources\\boot.wim\" /Index:1 /ApplyDir:P:\\");
  progress.progress_set_pos(2);
  flush_file_buffers(L"\\\\?\\P:");
  flush_file_buffers(disk_path);

  if (folder_exists(media + L"emulator")) tessel::windows::copy_directory(media + L"emulator", L"p:\\emulator");
  if (folder_exists(media + L"apache24"))
    tessel::windows::copy_directory(media + L"apache24", tessel::wformat(L"p:\\%s\\apache24", std::wstring(L"Orvane")));
  progress.progress_set_pos(3);
  flush_file_buffers(disk_path);
  pause_a_second();

  run_diskpart_script(program_folder / "delete_partition.txt",
                      uefi ? uefi_system_script(target->disk, k) : bios_system_script(target->disk, k));
  progress.progress_set_pos(4);
  flush_file_buffers(disk_path);
  pause_a_second();

  const std::wstring system = uefi ? L"Q" : L"P";
  run_volume_program(L"P:\\Windows\\system32\\BCDboot", L"P:\\Windows /s " + system + L": /f ALL");
  flush_file_buffers(tessel::wformat(L"\\\\?\\%s:", system));
  flush_file_buffers(disk_path);
  pause_a_second();

  std::array<std::uint8_t, 16> marker{};
  const auto id = tessel::guid_::create();
  std::copy(id.data(), id.data() + 16, marker.begin());
  for (int attempt = 1; attempt <= 10; ++attempt) {
    if (write_kit_marker(target->disk, target->size, marker)) break;
    if (attempt < 10) platform::current_clock().sleep_ms(5000);
  }
  progress.finish();
  return true;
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
