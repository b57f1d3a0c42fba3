#include "common/disk/vhdx.hpp"

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <mutex>

#include "platform/errors.hpp"
#include "platform/host_path.hpp"
#include "platform/virtual_disk/attach.hpp"
#include "platform/virtual_disk/virtual_disk_file.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"

namespace disk {

namespace {

constexpr std::uint32_t error_not_supported = 50;
constexpr std::uint32_t error_invalid_data = 13;

// The host path of a name; a name no host file can bear is ERROR_INVALID_NAME.
std::uint32_t native(const std::wstring& path, std::filesystem::path& out) {
  return platform::host_path(path, out) ? 0u : static_cast<std::uint32_t>(platform::ERROR_INVALID_NAME);
}

bool has_extension(const std::wstring& path, const wchar_t* ext) {
  std::wstring e = platform::wide_name(platform::host_path(path).extension());
  std::wstring want = ext;
  if (e.size() != want.size()) return false;
  for (std::size_t i = 0; i < e.size(); ++i)
    if (std::towlower(static_cast<wint_t>(e[i])) != static_cast<wint_t>(want[i])) return false;
  return true;
}

// An ISO 9660 image: a flat disk of 2048-byte sectors, its size the
// file's. The primary volume descriptor (sector 16) names the format.
std::uint32_t iso_info(const std::wstring& path, virtual_disk_info& info) {
  constexpr std::uint32_t sector = 2048;
  std::filesystem::path file;
  if (std::uint32_t e = native(path, file)) return e;
  std::ifstream in(file, std::ios::binary);
  if (!in) return platform::ERROR_FILE_NOT_FOUND;
  char id[6] = {};
  in.seekg(16 * sector);
  if (!in.read(id, sizeof id) || std::string(id + 1, 5) != "CD001") return platform::ERROR_BAD_FORMAT;
  std::error_code ec;
  const std::uint64_t bytes = std::filesystem::file_size(file, ec);
  if (ec) return platform::ERROR_FILE_NOT_FOUND;
  info.path = path;
  info.provider_subtype = platform::vdisk::SUBTYPE_FIXED;
  info.device_id = platform::vdisk::DEVICE_ISO;
  info.physical_size = bytes;
  info.virtual_size = bytes;
  info.block_size = 0;
  info.sector_size = sector;
  info.physical_sector_size = sector;
  return 0;
}

std::uint32_t done(std::uint32_t error) {
  if (error == 0)
    trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"success");
  else
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"error = %u", error);
  return error;
}

}  // namespace

bool is_windows_8_or_later() { return tessel::windows::is_windows_version_or_greater(6, 2, 0); }

std::uint32_t create_virtual_disk(const std::wstring& path, std::uint64_t maximum_size, std::uint32_t block_size,
                                  std::uint32_t logical_sector_size, std::uint32_t physical_sector_size,
                                  const std::wstring& parent_path) {
  platform::vdisk::create_parameters p;
  p.size = maximum_size;
  p.block_size = block_size;
  p.logical_sector_size = logical_sector_size;
  p.physical_sector_size = physical_sector_size;
  if (!is_windows_8_or_later()) {
    // An older system knows only VHD files, whatever the extension, and
    // takes no physical sector size.
    p.device_id = platform::vdisk::DEVICE_VHD;
    p.physical_sector_size = 0;
  }
  std::filesystem::path file;
  if (std::uint32_t e = native(path, file)) return done(e);
  if (!parent_path.empty()) {
    if (std::uint32_t e = native(parent_path, p.parent)) return done(e);
    // A differencing file over a VHD takes its sizes from the parent.
    if (has_extension(parent_path, L".vhd")) p.size = p.block_size = p.logical_sector_size = p.physical_sector_size = 0;
  }
  return done(platform::vdisk::create(file, p));
}

std::uint32_t attach_virtual_disk(const std::wstring& path) {
  if (has_extension(path, L".iso")) return done(error_not_supported);
  platform::DWORD number = 0;
  std::filesystem::path file;
  if (std::uint32_t e = native(path, file)) return done(e);
  return done(platform::vdisk::attach(file, attached_disk_security, false, number));
}

std::uint32_t detach_virtual_disk(const std::wstring& path) {
  std::filesystem::path file;
  std::uint32_t e = native(path, file);
  if (e == 0) e = platform::vdisk::detach(file);
  if (e != 0) trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"DetachVirtualDisk error = %u", e);
  return done(e);
}

std::uint32_t merge_virtual_disk(const std::wstring& path) {
  std::filesystem::path file;
  if (std::uint32_t e = native(path, file)) return done(e);
  return done(platform::vdisk::merge_into_parent(file));
}

std::uint32_t get_virtual_disk_physical_path(const std::wstring& path, std::wstring& physical_path) {
  platform::DWORD number = 0;
  std::filesystem::path file;
  std::uint32_t e = native(path, file);
  if (e == 0) e = platform::vdisk::attached_number(file, number);
  if (e != 0) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"GetVirtualDiskPhysicalPath error = %u", e);
    return done(e);
  }
  physical_path = L"\\\\.\\PhysicalDrive" + std::to_wstring(number);
  return done(0);
}

std::uint32_t get_virtual_disk_info(const std::wstring& path, virtual_disk_info& info) {
  platform::vdisk::file_info f;
  // An ISO file is opened read-only and answers as a fixed disk.
  if (has_extension(path, L".iso")) return done(iso_info(path, info));
  std::filesystem::path file;
  if (std::uint32_t e = native(path, file)) return done(e);
  if (std::uint32_t e = platform::vdisk::get_info(file, f)) return done(e);
  info.path = path;
  info.provider_subtype = f.subtype;
  info.device_id = f.device_id;
  info.physical_size = f.physical_size;
  info.virtual_size = f.virtual_size;
  info.block_size = f.block_size;
  info.sector_size = f.logical_sector_size;
  info.physical_sector_size = is_windows_8_or_later() ? f.physical_sector_size : f.logical_sector_size;
  info.identifier = f.identifier;
  if (f.subtype == platform::vdisk::SUBTYPE_DIFFERENCING) {
    for (const auto& p : f.parent_paths)
      if (!p.empty()) info.parent_paths.push_back(p);
    info.parent_identifier = f.parent_identifier;
  }
  return done(0);
}

std::uint32_t get_virtual_disk_number(const std::wstring& path, int& number) {
  std::wstring physical;
  if (std::uint32_t e = get_virtual_disk_physical_path(path, physical)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"opStatus = %u", e);
    return e;
  }
  std::wstring upper = physical;
  for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  const std::wstring prefix = L"\\\\.\\PHYSICALDRIVE";
  const std::wstring digits = upper.rfind(prefix, 0) == 0 ? upper.substr(prefix.size()) : std::wstring();
  if (digits.empty() || digits.size() > 9 ||
      !std::all_of(digits.begin(), digits.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
    // A path that names no disk number is no answer.
    trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"opStatus = %u", error_invalid_data);
    return error_invalid_data;
  }
  number = std::stoi(digits);
  trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"success");
  return 0;
}

std::uint32_t get_all_attached_virtual_disk_physical_paths(std::vector<std::wstring>& paths) {
  auto files = platform::vdisk::attached_files();
  if (files.empty()) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"There are no loopback mounted virtual disks.");
    return 0;
  }
  for (const auto& f : files) paths.push_back(platform::wide_name(f));
  return 0;
}

std::uint32_t get_attached_virtual_disk_numbers(std::vector<int>& numbers) {
  std::vector<std::wstring> paths;
  if (std::uint32_t e = get_all_attached_virtual_disk_physical_paths(paths)) return e;
  for (const auto& p : paths) {
    int number = -1;  // a fresh value per path
    if (get_virtual_disk_number(p, number) == 0) numbers.push_back(number);
  }
  return 0;
}

namespace {

// The hidden attachment: the file's disk through the format code.
class win_vhdx_file_rw final : public universal_rw {
 public:
  win_vhdx_file_rw(std::shared_ptr<platform::vdisk::disk_file> file, const std::wstring& path, bool read_only,
                   std::uint32_t sector_size)
      : file_(std::move(file)), path_(path), read_only_(read_only), sector_size_(sector_size) {}

  std::wstring path() const override { return path_; }
  using universal_rw::read;
  using universal_rw::write;

  bool read(std::uint64_t offset, std::uint32_t length, void* buffer, std::uint32_t& bytes_read) override {
    bytes_read = 0;
    std::lock_guard<std::mutex> guard(lock_);
    std::size_t got = 0;
    if (std::uint32_t e = file_->read(offset, buffer, length, got)) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"ReadFile failed: error= %s (%u), offset=%llu, size=%u",
                        platform::error_text(e), e, offset, length);
      return false;
    }
    bytes_read = static_cast<std::uint32_t>(got);
    if (bytes_read != length)
      trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"Partial read: read=%u, expected=%u", bytes_read, length);
    return true;
  }

  bool write(std::uint64_t offset, const void* buffer, std::uint32_t length, std::uint32_t& bytes_written) override {
    bytes_written = 0;
    std::lock_guard<std::mutex> guard(lock_);
    if (std::uint32_t e = file_->write(offset, buffer, length)) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"WriteFile failed: error= %s (%u), offset=%llu, size=%u",
                        platform::error_text(e), e, offset, length);
      return false;
    }
    bytes_written = length;
    return true;
  }

  bool read_sectors(std::uint64_t first_sector, std::uint32_t count, void* buffer,
                    std::uint32_t& sectors_read) override {
    sectors_read = 0;
    std::uint32_t n = 0;
    if (!read(first_sector * sector_size_, count * sector_size_, buffer, n)) return false;
    sectors_read = n / sector_size_;
    return true;
  }

  bool write_sectors(std::uint64_t first_sector, const void* buffer, std::uint32_t count,
                     std::uint32_t& sectors_written) override {
    sectors_written = 0;
    std::uint32_t n = 0;
    if (!write(first_sector * sector_size_, buffer, count * sector_size_, n)) return false;
    sectors_written = n / sector_size_;
    return true;
  }

  std::shared_ptr<universal_rw> clone() override { return attach_virtual_disk_hidden(path_, read_only_); }
  // The file's logical sector size: the unit of the sector operations.
  std::uint32_t sector_size() const override { return sector_size_; }
  bool flush() override {
    std::lock_guard<std::mutex> guard(lock_);
    if (!file_->writable()) return true;
    return file_->flush() == 0;
  }

 private:
  std::mutex lock_;
  std::shared_ptr<platform::vdisk::disk_file> file_;
  std::wstring path_;
  bool read_only_;
  std::uint32_t sector_size_;
};

}  // namespace

std::shared_ptr<universal_rw> attach_virtual_disk_hidden(const std::wstring& path, bool read_only) {
  if (has_extension(path, L".iso") || !is_windows_8_or_later()) return nullptr;
  std::shared_ptr<platform::vdisk::disk_file> file;
  std::filesystem::path host;
  std::uint32_t e = native(path, host);
  if (e == 0) e = platform::vdisk::disk_file::open(host, !read_only, file);
  if (e != 0) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"error = %u", e);
    return nullptr;
  }
  const auto& info = file->info();
  if (info.logical_sector_size < 512 || info.virtual_size == 0) {
    // Without the file's sizes no transfer could be placed.
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"error = %u", static_cast<std::uint32_t>(error_invalid_data));
    return nullptr;
  }
  return std::make_shared<win_vhdx_file_rw>(std::move(file), path, read_only, info.logical_sector_size);
}

}  // namespace disk
