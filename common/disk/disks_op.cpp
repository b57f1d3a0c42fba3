#include "common/disk/disks_op.hpp"

#include <algorithm>
#include <cwctype>

#include "common/disk/le.hpp"
#include "common/disk/linux_volume.hpp"
#include "common/disk/lvm.hpp"
#include "common/disk/partition_table.hpp"
#include "tessel/common/trace_log.hpp"

namespace disk {

namespace {

using tessel::guid_from_string;
using os = cloud::quill::os_type;

constexpr std::uint64_t one_mib = 0x100000;
constexpr std::uint64_t swap_head = 0x20000;
constexpr int max_ebr_chain = 256;

const tessel::guid_ efi_system = guid_from_string(L"c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
const tessel::guid_ shadow_copy = guid_from_string(L"caddebf1-4400-4de8-b103-12117dcf3ccf");
const tessel::guid_ linux_swap = guid_from_string(L"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F");
const tessel::guid_ windows_recovery = guid_from_string(L"de94bba4-06d1-4d40-a16a-bfd50179d6ac");
const tessel::guid_ microsoft_reserved = guid_from_string(L"e3c9e316-0b5c-4db8-817d-f92df00215ae");
const tessel::guid_ ldm_data = guid_from_string(L"af9b60a0-1431-4f62-bc68-3311714a69ad");
const tessel::guid_ ldm_metadata = guid_from_string(L"5808c8aa-7e8f-42e0-85d2-e1e90434cfb3");
const tessel::guid_ linux_lvm = guid_from_string(L"E6D6D379-F507-44C2-A23C-238F2A3DF928");
const tessel::guid_ bios_boot = guid_from_string(L"21686148-6449-6E6F-744E-656564454649");
const tessel::guid_ probed_types[] = {
    guid_from_string(L"0FC63DAF-8483-4772-8E79-3D69D8477DE4"), guid_from_string(L"44479540-F297-41B2-9AF7-D131D5F0458A"),
    guid_from_string(L"4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709"), guid_from_string(L"933AC7E1-2EB4-4F13-B844-0E14E2AEF915"),
    guid_from_string(L"3B8F8425-20E0-4F3B-907F-1A25A76F98E8"), efi_system,
    guid_from_string(L"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7")};

bool by_start(const extent& a, const extent& b) { return a.start < b.start; }

}  // namespace

bool no_case_less::operator()(const std::wstring& a, const std::wstring& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
    return std::towlower(static_cast<wint_t>(x)) < std::towlower(static_cast<wint_t>(y));
  });
}

struct disks_op::walk {
  std::wstring key;
  const disk_entry& d;
  logical_volume_manager& lvm;
  extent_list& used;
  extent_list& excluded;
  std::uint64_t ss;
  bool dynamic = false;
  // The GPT's own arrays and backup header: kept, but added after the
  // leading extent is chosen so that they do not shorten it.
  extent_list tables = {};
};

disks_op::disks_op(bool file_system_filter_enable, std::uint64_t max_chunk, std::uint64_t min_gap)
    : file_system_filter_enable_(file_system_filter_enable), max_chunk_(max_chunk ? max_chunk : 1), min_gap_(min_gap) {}

// ------------------------------------------------------------ interval arithmetic

extent_list disks_op::final_changed_area(const extent_list& areas, const extent_list& excluded) {
  tessel::plain_trace_scope scope(L"disks_op::final_changed_area");
  extent_list pieces;
  if (areas.empty()) return pieces;
  // Excluded ranges sorted and joined, so that each area is cut against
  // the ranges that really cover it, whatever order the areas come in.
  const extent_list x = merge_extents(excluded);
  for (const auto& a : areas) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_DEBUG, L"s/%llu:%llu", a.start, a.length);
    if (a.length == 0) continue;
    std::uint64_t cur = a.start;
    const std::uint64_t end = a.end();
    auto it = std::upper_bound(x.begin(), x.end(), cur, [](std::uint64_t v, const extent& e) { return v < e.end(); });
    for (; it != x.end() && it->start < end && cur < end; ++it) {
      if (it->start > cur) {
        pieces.push_back({cur, it->start - cur});
        trace_log_located(tessel::TRACE_LOG_LEVEL_DEBUG, L"t1/%llu:%llu", cur, it->start - cur);
      }
      cur = std::max(cur, it->end());
    }
    if (cur < end) {
      pieces.push_back({cur, end - cur});
      trace_log_located(tessel::TRACE_LOG_LEVEL_DEBUG, L"t2/%llu:%llu", cur, end - cur);
    }
  }
  extent_list out;
  for (const auto& p : pieces) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_DEBUG, L"chunk/%llu:%llu", p.start, p.length);
    std::uint64_t s = p.start;
    std::uint64_t l = p.length;
    while (l > max_chunk_) {
      out.push_back({s, max_chunk_});
      s += max_chunk_;
      l -= max_chunk_;
    }
    if (l) out.push_back({s, l});
  }
  std::stable_sort(out.begin(), out.end(), by_start);
  return out;
}

extent_list disks_op::get_excluded_extents(const extent_list& used, std::uint64_t disk_size) {
  tessel::plain_trace_scope scope(L"disks_op::get_excluded_extents");
  extent_list gaps;
  if (used.empty()) return gaps;
  // The end of everything seen so far, never of the last range alone: a
  // range inside an earlier, longer one must not open a gap.
  const extent_list u = merge_extents(used);
  std::uint64_t prev = 0;
  for (const auto& e : u) {
    if (prev != 0 && prev < e.start && e.start - prev >= min_gap_) {
      gaps.push_back({prev, e.start - prev});
      trace_log_located(tessel::TRACE_LOG_LEVEL_DEBUG, L"%llu:%llu", prev, e.start - prev);
    }
    prev = std::max(prev, e.end());
  }
  if (disk_size > prev && disk_size - prev >= min_gap_) {
    gaps.push_back({prev, disk_size - prev});
    trace_log_located(tessel::TRACE_LOG_LEVEL_DEBUG, L"%llu:%llu", prev, disk_size - prev);
  }
  return gaps;
}

// ------------------------------------------------------------ reserved area

bool disks_op::get_vss_reserved_sectors(universal_rw& rw, extent& reserved, bool& boot) {
  tessel::plain_trace_scope scope(L"disks_op::get_vss_reserved_sectors");
  std::string area;
  if (!read_table_area(rw, area)) return false;
  const std::uint64_t ss = rw.sector_size();
  if (is_protective_mbr(area)) {
    auto table = read_gpt(rw, area, ~0ull);
    if (!table) return true;
    for (const auto& e : table->entries)
      if (e.type == efi_system) {
        boot = true;
        break;
      }
    for (const auto& e : table->entries) {
      if (!(e.type == shadow_copy) || e.last_lba < e.first_lba) continue;
      os_type_ = os::WINDOWS_OS;
      trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Hit PARTITION_SHADOW_COPY_GUID partition.");
      reserved = {e.first_lba * ss, (e.last_lba - e.first_lba + 1) * ss};
      trace_log_located(tessel::TRACE_LOG_LEVEL_DEBUG, L"%llu:%llu", reserved.start, reserved.length);
      break;
    }
    return true;
  }
  for (std::uint64_t unit = 1; unit < 34 && (unit + 1) * 512 <= area.size(); ++unit) {
    if (area.compare(unit * 512, 8, "SNAPPART") != 0) continue;
    os_type_ = os::WINDOWS_OS;
    trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Hit MBR VSS partition.");
    reserved = {unit * 512, 512};
    trace_log_located(tessel::TRACE_LOG_LEVEL_DEBUG, L"%llu:%llu", reserved.start, reserved.length);
    break;
  }
  for (const auto& e : mbr_entries(area))
    if (e.boot) boot = true;
  return true;
}

// ------------------------------------------------------------ excluded files

extent_list disks_op::get_excluded_files(ntfs::volume& v, bool& system) {
  extent_list out;
  auto root = v.root_directory();
  if (!root) return out;
  auto add_file = [&](const ntfs::file_record_ptr& f) {
    if (!f) return;
    for (const auto& e : f->data_extents())
      if (e.disk_offset != ~0ull) out.push_back({e.disk_offset, e.length});
  };
  auto page = v.find_file(L"pagefile.sys", root);
  if (page) os_type_ = os::WINDOWS_OS;
  add_file(page);
  add_file(v.find_file(L"hiberfil.sys", root));
  add_file(v.find_file(L"swapfile.sys", root));
  if (auto windows = v.find_file(L"windows", root)) {
    os_type_ = os::WINDOWS_OS;
    if (v.find_file(L"system32", windows)) system = true;
    add_file(v.find_file(L"memory.dmp", windows));
  }
  return out;
}

// ------------------------------------------------------------ the walk

void disks_op::lvm_check(walk& w, std::uint64_t offset, std::uint64_t length) {
  if (w.lvm.scan_pv(w.d.rw, offset) && !w.lvm.uses_pool_or_raid(w.d.rw->path())) return;
  w.used.push_back({offset, length});
}

bool disks_op::probe_ntfs(walk& w, std::uint64_t offset, std::uint64_t length) {
  auto v = ntfs::volume::open(w.d.rw, offset);
  if (!v) return false;
  if (v->volume_size() == 0 || v->volume_size() > length) {
    // A boot sector that claims more than its partition holds cannot be
    // trusted about what is free in it.
    trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING,
                      L"NTFS volume at %I64u claims %I64u bytes in a partition of %I64u; kept whole.", offset,
                      v->volume_size(), length);
    w.used.push_back({offset, length});
    return true;
  }
  {
    auto allocated = v->allocated_extents();
    w.used.insert(w.used.end(), allocated.begin(), allocated.end());
    // What lies between the volume's end and the partition's (the backup
    // boot sector) is kept as it is.
    if (length > v->volume_size()) w.used.push_back({offset + v->volume_size(), length - v->volume_size()});
    bool system = false;
    auto files = get_excluded_files(*v, system);
    w.excluded.insert(w.excluded.end(), files.begin(), files.end());
    if (system) system_disks_.insert(w.key);
  }
  return true;
}

void disks_op::probe(walk& w, std::uint64_t offset, std::uint64_t length) {
  if (probe_ntfs(w, offset, length)) return;
  if (auto v = open_linux_volume(w.d.rw, offset, length)) {
    os_type_ = os::LINUX_OS;
    auto used = v->used_extents();
    w.used.insert(w.used.end(), used.begin(), used.end());
    return;
  }
  lvm_check(w, offset, length);
}

void disks_op::unpartitioned(walk& w) {
  if (file_system_filter_enable_) {
    if (auto v = open_linux_volume(w.d.rw, 0, w.d.size)) {
      os_type_ = os::LINUX_OS;
      auto used = v->used_extents();
      w.used.insert(w.used.end(), used.begin(), used.end());
      trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"V != NULL : %I64u ", w.d.size);
      return;
    }
  }
  w.used.push_back({0, w.d.size});
  trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"disk_op_rw.second.size : %I64u", w.d.size);
}

void disks_op::walk_gpt(walk& w, const std::string& area) {
  trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"part_table->PartitionRecord[0].PartitionType == 0xEE: %I64u ",
                    w.d.size);
  auto table = read_gpt(*w.d.rw, area, w.d.size);
  if (!table) {
    // A table that cannot be read whole cannot tell what is free.
    w.used.push_back({0, w.d.size});
    return;
  }
  // Both copies of the table belong to the disk.
  w.tables.push_back(table->primary_array);
  w.tables.insert(w.tables.end(), table->backup.begin(), table->backup.end());
  const bool filter = file_system_filter_enable_;
  for (const auto& e : table->entries) {
    if (e.first_lba == 0 || e.last_lba < e.first_lba) continue;
    const std::uint64_t offset = e.first_lba * w.ss;
    const std::uint64_t length = (e.last_lba - e.first_lba + 1) * w.ss;
    if (e.type == linux_swap) {
      os_type_ = os::LINUX_OS;
      w.used.push_back({offset, std::min(length, swap_head)});
    } else if (e.type == windows_recovery || e.type == microsoft_reserved) {
      w.used.push_back({offset, length});
    } else if (e.type == ldm_data || e.type == ldm_metadata) {
      os_type_ = os::WINDOWS_OS;
      w.used.push_back({offset, length});
    } else if (e.type == linux_lvm) {
      os_type_ = os::LINUX_OS;
      if (filter) lvm_check(w, offset, length);
      else w.used.push_back({offset, length});
    } else if (std::find(std::begin(probed_types), std::end(probed_types), e.type) != std::end(probed_types)) {
      if (filter) {
        probe(w, offset, length);
        if (e.type == efi_system) boot_disk_ = w.key;
      } else {
        w.used.push_back({offset, length});
      }
    } else {
      if (e.type == bios_boot) boot_disk_ = w.key;
      w.used.push_back({offset, length});
    }
  }
}

void disks_op::handle_mbr_entry(walk& w, unsigned type, std::uint64_t offset, std::uint64_t length, bool logical) {
  const bool filter = file_system_filter_enable_;
  switch (type) {
    case 0x07:
      if (!filter) break;
      if (!probe_ntfs(w, offset, length)) lvm_check(w, offset, length);
      return;
    case 0x42:
      if (!logical)
        trace_log_located(tessel::TRACE_LOG_LEVEL_INFO,
                          L"part_table->PartitionRecord[index].PartitionType == 0x42 : %I64u ", w.d.size);
      w.dynamic = true;
      break;
    case 0x82:
      os_type_ = os::LINUX_OS;
      w.used.push_back({offset, std::min(length, swap_head)});
      return;
    case 0x83:
      os_type_ = os::LINUX_OS;
      if (!filter) break;
      if (auto v = open_linux_volume(w.d.rw, offset, length)) {
        auto used = v->used_extents();
        w.used.insert(w.used.end(), used.begin(), used.end());
      } else {
        lvm_check(w, offset, length);
      }
      return;
    case 0x8E:
      os_type_ = os::LINUX_OS;
      if (filter || !logical) {
        lvm_check(w, offset, length);
        return;
      }
      break;
    default:
      if (logical && filter) {
        lvm_check(w, offset, length);
        return;
      }
      break;
  }
  w.used.push_back({offset, length});
}

void disks_op::walk_extended(walk& w, std::uint64_t first_lba, std::uint64_t extended_length) {
  const std::uint64_t base = first_lba * w.ss;
  const std::uint64_t extended_end = std::min(base + extended_length, w.d.size);
  // What the chain has described: its own records and its logical drives.
  extent_list described;
  // A chain that breaks (a link outside its container, a record that cannot
  // be read or has no signature, a loop) says nothing of what it has not
  // reached: all of the extended partition but what it described is kept.
  auto keep_the_rest = [&] {
    std::uint64_t at = base;
    for (const auto& e : merge_extents(described)) {
      if (e.start > at && at < extended_end) w.used.push_back({at, std::min(e.start, extended_end) - at});
      at = std::max(at, e.end());
    }
    if (at < extended_end) w.used.push_back({at, extended_end - at});
  };
  std::uint64_t current = base;
  std::set<std::uint64_t> seen;
  for (int hops = 0;; ++hops) {
    if (hops >= max_ebr_chain || !seen.insert(current).second || current < base || current >= extended_end) {
      keep_the_rest();
      return;
    }
    std::string sector;
    if (!w.d.rw->read(current, static_cast<std::uint32_t>(w.ss), sector) || sector.size() < 512 ||
        !has_boot_signature(sector)) {
      keep_the_rest();
      return;
    }
    w.used.push_back({current, w.ss});
    described.push_back({current, w.ss});
    auto entries = mbr_entries(sector);
    bool linked = false;
    for (int i = 0; i < 2 && !linked; ++i) {
      const auto& e = entries[i];
      if (e.type == 0x05 || e.type == 0x0F) {
        current = (static_cast<std::uint64_t>(e.first_lba) + first_lba) * w.ss;
        linked = true;
        break;
      }
      if (e.first_lba == 0 || e.sectors == 0) return;
      const std::uint64_t offset = current + e.first_lba * w.ss;
      const std::uint64_t length = static_cast<std::uint64_t>(e.sectors) * w.ss;
      described.push_back({offset, length});
      handle_mbr_entry(w, e.type, offset, length, true);
    }
    if (!linked) return;
  }
}

void disks_op::walk_mbr(walk& w, const std::string& area) {
  trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"part_table->PartitionRecord[0].PartitionType != 0xEE: %I64u ",
                    w.d.size);
  auto entries = mbr_entries(area);
  int count = 0;
  for (int i = 0; i < 4; ++i) {
    const auto& e = entries[i];
    trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"Index : %d , StartingLBA : %d, SizeInLBA : %d , Type : 0x%x ", i,
                      e.first_lba, e.sectors, e.type);
    if (e.first_lba != 0 && e.sectors != 0) ++count;
  }
  if (count == 0) {
    unpartitioned(w);
    return;
  }
  for (int i = 0; i < 4; ++i) {
    const auto& e = entries[i];
    if (e.boot) boot_disk_ = w.key;
    if (e.sectors == 0) continue;
    const std::uint64_t offset = e.first_lba * w.ss;
    const std::uint64_t length = static_cast<std::uint64_t>(e.sectors) * w.ss;
    if (e.type == 0x05 || e.type == 0x0F) walk_extended(w, e.first_lba, length);
    else handle_mbr_entry(w, e.type, offset, length, false);
  }
  if (w.dynamic && w.d.size >= one_mib) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"mbr_dymanic_disk : %I64u ", w.d.size);
    w.used.push_back({w.d.size - one_mib, one_mib});
  }
}

void disks_op::walk_disk(const std::wstring& key, const disk_entry& d, logical_volume_manager& lvm, extent_list& used,
                         extent_list& excluded) {
  extent reserved;
  bool boot = false;
  get_vss_reserved_sectors(*d.rw, reserved, boot);
  if (boot) boot_disk_ = key;
  if (reserved.length) excluded.insert(excluded.begin(), reserved);

  walk w{key, d, lvm, used, excluded, d.rw->sector_size()};
  std::string area;
  if (!read_table_area(*d.rw, area)) {
    // Nothing can be said of a disk whose first sectors cannot be read.
    used.push_back({0, d.size});
  } else if (lvm.scan_pv(d.rw, 0)) {
    os_type_ = os::LINUX_OS;
    if (lvm.uses_pool_or_raid(d.rw->path()) || !file_system_filter_enable_) used.assign(1, {0, d.size});
  } else if (!has_boot_signature(area)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"part_table->Signature != 0xAA55 , file_system_filter_enable = %s",
                      file_system_filter_enable_ ? L"TRUE" : L"FALSE");
    unpartitioned(w);
  } else if (is_protective_mbr(area)) {
    walk_gpt(w, area);
  } else {
    walk_mbr(w, area);
  }
  std::sort(used.begin(), used.end(), by_start);
  std::sort(excluded.begin(), excluded.end(), by_start);
  std::uint64_t lead = one_mib;
  if (!used.empty() && used.front().start < one_mib) lead = used.front().start;
  if (lead) used.insert(used.begin(), {0, lead});
  used.insert(used.end(), w.tables.begin(), w.tables.end());
}

extent_map disks_op::final_changed_area(const disk_map& disks) {
  tessel::plain_trace_scope scope(L"disks_op::final_changed_area");
  logical_volume_manager lvm;
  std::map<std::wstring, std::pair<extent_list, extent_list>> per_disk;
  std::map<std::wstring, std::uint64_t> sizes;
  for (const auto& [key, d] : disks) {
    if (!d.rw) continue;
    extent_list used, excluded;
    walk_disk(key, d, lvm, used, excluded);
    auto& slot = per_disk[d.rw->path()];
    slot.first.insert(slot.first.end(), used.begin(), used.end());
    slot.second.insert(slot.second.end(), excluded.begin(), excluded.end());
    sizes[d.rw->path()] = d.size;
  }
  for (const auto& [path, ranges] : lvm.get_used_extents()) {
    os_type_ = os::LINUX_OS;
    auto& slot = per_disk[path].first;
    slot.insert(slot.end(), ranges.begin(), ranges.end());
  }
  extent_map result;
  for (auto& [path, lists] : per_disk) {
    // Sorted and joined before the subtraction: ranges appended out of order
    // must never leave a used byte in a gap.
    // Each range is cut to the disk before the join: a range a damaged
    // table announces past the disk must not swallow the free space between.
    auto size = sizes.find(path);
    extent_list used = merge_extents(size != sizes.end() ? clip_extents(lists.first, size->second) : lists.first);
    result[path] = final_changed_area(used, lists.second);
  }
  if (!boot_disk_.empty()) system_disks_.insert(boot_disk_);
  return result;
}

extent_map disks_op::calculate_changed_areas(const disk_map& disks, const extent_map& changed) {
  extent_map used;
  if (file_system_filter_enable_) used = final_changed_area(disks);
  std::map<std::wstring, extent_list, no_case_less> excluded;
  for (const auto& [key, d] : disks) {
    if (!d.rw) continue;
    extent_list x;
    auto it = used.find(key);
    if (it != used.end()) x = get_excluded_extents(it->second, d.size);
    extent reserved;
    bool boot = false;
    get_vss_reserved_sectors(*d.rw, reserved, boot);
    if (boot) boot_disk_ = key;
    if (reserved.length) x.insert(x.begin(), reserved);
    excluded[key] = std::move(x);
  }
  extent_map result;
  for (const auto& [key, areas] : changed) {
    auto it = excluded.find(key);
    // A platform that could not size the volume announces (0, 2^64 - 1):
    // nothing past the disk's end is read.
    extent_list bounded;
    auto d = disks.find(key);
    const std::uint64_t size = d == disks.end() ? 0 : d->second.size;
    for (const auto& a : areas) {
      if (size && a.start >= size) continue;
      bounded.push_back(size ? extent{a.start, std::min(a.length, size - a.start)} : a);
    }
    result[key] = final_changed_area(bounded, it == excluded.end() ? extent_list{} : it->second);
  }
  if (!boot_disk_.empty()) system_disks_.insert(boot_disk_);
  return result;
}

}  // namespace disk
