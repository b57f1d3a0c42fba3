// Which disks hold the physical volumes of each LVM volume group: every
// partition (and the disk start) of the given disks is probed for a
// physical volume, with one manager for all of them.
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/disk/universal_rw.hpp"

namespace disk {

std::map<std::string, std::set<std::wstring>> scan_linux_volumes(const std::vector<universal_rw_ptr>& disks);
std::map<std::string, std::set<std::wstring>> scan_linux_volumes(std::map<std::wstring, universal_rw_ptr> disks);

}  // namespace disk
