/*
 * Keeps attachments as entries of the shared disk table and holds no state of its own. Attaching
 * validates the descriptor, refuses a file already in the table, probes the image for its format
 * and sector sizes, then adds an entry backed by it. Detaching and the lookups find that entry
 * again by comparing resolved paths, skipping raw-format disks.
 */
#include "platform/virtual_disk/attach.hpp"

#include <sys/stat.h>

#include <optional>

#include "platform/disks/disk_table.hpp"
#include "platform/errors.hpp"
#include "platform/utf.hpp"
#include "platform/virtual_disk/virtual_disk_file.hpp"

namespace platform::vdisk {

namespace {

// The path need not exist in full, so an entry whose file has since gone can still be looked up.
// If resolving fails, the absolute path stands in.
std::filesystem::path canonical_or_given(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(p, ec);
  return ec ? std::filesystem::absolute(p, ec) : c;
}

// Both sides are resolved before comparing, so a relative or symlinked name finds the same entry.
std::optional<disks::disk_entry> entry_of(const std::filesystem::path& file) {
  const auto want = canonical_or_given(file);
  for (auto& d : disks::list_disks())
    if (d.format != disks::backing_format::raw && canonical_or_given(d.backing) == want) return d;
  return std::nullopt;
}

// Whether a DACL entry of the descriptor grants anything to Everyone.
bool grants_everyone(const std::string& sddl) {
  auto dacl = sddl.find("D:");
  if (dacl == std::string::npos) return false;
  for (auto at = sddl.find('(', dacl); at != std::string::npos; at = sddl.find('(', at + 1)) {
    auto end = sddl.find(')', at);
    if (end == std::string::npos) break;
    std::string ace = sddl.substr(at + 1, end - at - 1);
    // "(A;;GA;;;WD)" yields "A;;GA;;;WD", which passes; a deny entry such as "D;;GA;;;WD" fails on
    // its first letter.
    if (ace.rfind("A;", 0) == 0 && ace.size() >= 3 && ace.compare(ace.size() - 3, 3, ";WD") == 0) return true;
  }
  return false;
}

}  // namespace

DWORD attach(const std::filesystem::path& file, const std::string& security, bool read_only, DWORD& number) {
  if (security.rfind("O:", 0) != 0 || security.find("D:") == std::string::npos) return ERROR_INVALID_PARAMETER;
  const auto path = canonical_or_given(file);
  if (entry_of(path)) return ERROR_SHARING_VIOLATION;
  file_info info;
  if (DWORD e = get_info(path, info)) return e;
  disks::disk_entry d;
  d.backing = path;
  d.format = info.device_id == DEVICE_VHDX ? disks::backing_format::vhdx : disks::backing_format::vhd;
  d.security = security;
  d.product = "Virtual Disk";
  d.vendor = "Msft";
  d.read_only = read_only;
  d.logical_sector_size = info.logical_sector_size >= 512 ? info.logical_sector_size : 512;
  // Falls back to the logical size already settled above: logical 4096 with physical 0 gives 4096
  // for both.
  d.physical_sector_size = info.physical_sector_size >= 512 ? info.physical_sector_size : d.logical_sector_size;
  d.serial = disks::guid_string(disks::name_based_guid("vdisk:" + path.string()));
  d.instance_id = L"SCSI\\DISK&VEN_MSFT&PROD_VIRTUAL_DISK\\2&" + utf8_to_wide(d.serial);
  d.bus_type = 0x0F;  // BusTypeFileBackedVirtual
  auto n = disks::add_disk_at_free_number(d);
  if (!n) return ERROR_WRITE_FAULT;
  // Set only on success, and needed below to build the entry's file name.
  number = *n;
  if (!grants_everyone(security)) {
    // What this machine exposes of the disk is its owner's alone.
    ::chmod((disks::disk_table_folder() / (std::to_string(number) + ".disk")).c_str(), 0600);
    ::chmod(path.c_str(), 0600);
  }
  return ERROR_SUCCESS;
}

DWORD detach(const std::filesystem::path& file) {
  auto d = entry_of(file);
  if (!d) return ERROR_DEV_NOT_EXIST;
  return disks::remove_disk(d->number) ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

DWORD attached_number(const std::filesystem::path& file, DWORD& number) {
  auto d = entry_of(file);
  if (!d) return ERROR_DEV_NOT_EXIST;
  number = d->number;
  return ERROR_SUCCESS;
}

// Paths come back as the entries store them; attach stores the resolved form, which may differ
// from the caller's spelling.
std::vector<std::filesystem::path> attached_files() {
  std::vector<std::filesystem::path> out;
  for (auto& d : disks::list_disks())
    if (d.format != disks::backing_format::raw) out.push_back(d.backing);
  return out;
}

}  // namespace platform::vdisk
