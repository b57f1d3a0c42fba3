#include "common/disk/linux_scan.hpp"

#include "common/disk/lvm.hpp"
#include "common/disk/partition_table.hpp"

namespace disk {

namespace {
const tessel::guid_ linux_swap = tessel::guid_from_string(L"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F");
const tessel::guid_ linux_lvm = tessel::guid_from_string(L"E6D6D379-F507-44C2-A23C-238F2A3DF928");

}  // namespace

std::map<std::string, std::set<std::wstring>> scan_linux_volumes(const std::vector<universal_rw_ptr>& disks) {
  logical_volume_manager lvm;
  for (const auto& rw : disks) {
    if (!rw) continue;
    std::string area;
    if (!read_table_area(*rw, area)) continue;
    const std::uint64_t ss = rw->sector_size();
    const bool gpt = has_boot_signature(area) && is_protective_mbr(area) && area.size() >= ss + 8 &&
                     area.compare(ss, 8, "EFI PART") == 0;
    if (gpt) {
      auto table = read_gpt(*rw, area, ~0ull);
      if (!table) continue;
      for (const auto& e : table->entries) {
        if (e.first_lba == 0 || e.last_lba == 0 || e.type == linux_swap) continue;
        if (!lvm.scan_pv(rw, e.first_lba * ss) && e.type == linux_lvm) lvm.scan_pv(rw, e.first_lba * ss);
      }
      continue;
    }
    for (const auto& e : mbr_entries(area)) {
      const std::uint64_t at = static_cast<std::uint64_t>(e.first_lba) * ss;
      if (lvm.scan_pv(rw, at)) continue;
      if (e.type == 0x8E) lvm.scan_pv(rw, at);
      else if (e.type == 0x05 || e.type == 0x0F)
        for_each_logical(*rw, e.first_lba, [&](const mbr_entry& l, std::uint64_t where) {
          if (!lvm.scan_pv(rw, where) && l.type == 0x8E) lvm.scan_pv(rw, where);
          return false;
        });
    }
  }
  return lvm.get_volume_group_devices();
}

std::map<std::string, std::set<std::wstring>> scan_linux_volumes(std::map<std::wstring, universal_rw_ptr> disks) {
  std::vector<universal_rw_ptr> list;
  for (auto& [key, rw] : disks) list.push_back(rw);
  return scan_linux_volumes(list);
}

}  // namespace disk
