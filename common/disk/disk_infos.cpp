#include "common/disk/disk_infos.hpp"

#include <algorithm>

#include "common/disk/le.hpp"
#include "common/disk/linux_volume.hpp"
#include "common/disk/ntfs_parser.hpp"
#include "common/disk/partition_table.hpp"

namespace disk {

namespace {

using tessel::guid_from_string;

const tessel::guid_ linux_swap = guid_from_string(L"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F");
const tessel::guid_ readable_types[] = {
    guid_from_string(L"0FC63DAF-8483-4772-8E79-3D69D8477DE4"), guid_from_string(L"44479540-F297-41B2-9AF7-D131D5F0458A"),
    guid_from_string(L"4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709"), guid_from_string(L"933AC7E1-2EB4-4F13-B844-0E14E2AEF915"),
    guid_from_string(L"3B8F8425-20E0-4F3B-907F-1A25A76F98E8"), guid_from_string(L"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7")};

bool has_gpt_header(const std::string& area, std::uint64_t ss) {
  return has_boot_signature(area) && is_protective_mbr(area) && area.size() >= ss + 8 &&
         area.compare(ss, 8, "EFI PART") == 0;
}

bool readable(const universal_rw_ptr& rw, unsigned type, std::uint64_t offset, std::uint64_t length) {
  if (type == 0x07) return ntfs::volume::open(rw, offset) != nullptr;
  if (type == 0x83) return open_linux_volume(rw, offset, length) != nullptr;
  return false;
}

}  // namespace

std::vector<cloud::quill::disk_info> get_disk_infos(const std::map<std::string, universal_rw_ptr>& disks,
                                                    std::map<std::string, std::uint64_t>& sizes,
                                                    const std::vector<std::string>& system_disks) {
  std::vector<cloud::quill::disk_info> out;
  for (const auto& [name, rw] : disks) {
    if (!rw) continue;
    const std::uint64_t ss = rw->sector_size();
    std::string area;
    if (!rw->read(0, static_cast<std::uint32_t>(34 * ss), area) || area.size() < 2 * ss || area.size() < 512) continue;
    cloud::quill::physical_disk p;
    std::set<cloud::quill::partition_info> parts;
    auto add = [&](std::uint64_t offset, std::uint64_t length, int number) {
      cloud::quill::partition_info info;
      info.offset = static_cast<std::int64_t>(offset);
      info.size = static_cast<std::int64_t>(length);
      info.partition_number = number;
      parts.insert(info);
    };
    int number = 0;
    if (has_gpt_header(area, ss)) {
      p.style_of_partition = cloud::quill::partition_style::PARTITION_GPT;
      p.guid = tessel::guid_(bytes_of(area) + ss + 56).to_string();
      if (auto table = read_gpt(*rw, area, ~0ull)) {
        for (const auto& e : table->entries) {
          if (e.first_lba == 0 || e.last_lba == 0) continue;
          ++number;
          if (e.type == linux_swap || e.last_lba < e.first_lba) continue;
          if (std::find(std::begin(readable_types), std::end(readable_types), e.type) == std::end(readable_types))
            continue;
          const std::uint64_t offset = e.first_lba * ss, length = (e.last_lba - e.first_lba + 1) * ss;
          if (open_linux_volume(rw, offset, length) || ntfs::volume::open(rw, offset)) add(offset, length, number);
        }
      }
    } else {
      p.style_of_partition = cloud::quill::partition_style::PARTITION_MBR;
      p.signature = static_cast<std::int32_t>(le32(bytes_of(area) + 440));
      for (const auto& e : mbr_entries(area)) {
        const std::uint64_t offset = e.first_lba * ss, length = static_cast<std::uint64_t>(e.sectors) * ss;
        if (offset == 0 || length == 0) continue;
        ++number;
        if (e.type == 0x05 || e.type == 0x0F) {
          for_each_logical(*rw, e.first_lba, [&](const mbr_entry& l, std::uint64_t at) {
            ++number;
            const std::uint64_t len = static_cast<std::uint64_t>(l.sectors) * ss;
            if (readable(rw, l.type, at, len)) add(at, len, number);
            return false;
          });
        } else if (readable(rw, e.type, offset, length)) {
          add(offset, length, number);
        }
      }
    }
    if (parts.empty()) continue;
    p.partitions = std::move(parts);
    p.is_system = std::find(system_disks.begin(), system_disks.end(), name) != system_disks.end();
    cloud::quill::disk_info info;
    info.uri = name;
    info.size = static_cast<std::int64_t>(sizes[name]);
    info.type = static_cast<cloud::quill::machine_type::type>(0);
    info.detail.__set_p(p);
    info.__isset.detail = true;
    out.push_back(std::move(info));
  }
  return out;
}

bool is_boot_disk(universal_rw_ptr disk) {
  if (!disk) return false;
  std::string area;
  if (!read_table_area(*disk, area) || !has_boot_signature(area)) return false;
  if (is_protective_mbr(area)) {
    auto table = read_gpt(*disk, area, ~0ull);
    if (!table) return false;
    for (const auto& e : table->entries) {
      if (e.first_lba == 0) continue;
      const std::string type = format_guid(e.type);
      if (type == "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" || type == "21686148-6449-6E6F-744E-656564454649") return true;
    }
    return false;
  }
  for (const auto& e : mbr_entries(area)) {
    if (e.first_lba == 0 || e.sectors == 0) continue;
    if (e.boot) return true;
    if (e.type == 0x05 || e.type == 0x0F) {
      bool active = false;
      for_each_logical(*disk, e.first_lba, [&](const mbr_entry& l, std::uint64_t) { return active = l.boot != 0; });
      if (active) return true;
    }
  }
  return false;
}

}  // namespace disk
