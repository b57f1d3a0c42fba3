#include "common/conversion/partition_tables.hpp"

#include <algorithm>
#include <cstring>

#include "platform/disks/device_io.hpp"
#include "platform/disks/disk_records.hpp"
#include "platform/disks/partition_table.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/trace_log.hpp"

namespace conversion {

namespace pd = platform::disks;

namespace {

constexpr std::size_t header_bytes = 48, entry_bytes = 144;

std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }

guid_bytes bytes_of(const std::uint8_t* p) {
  guid_bytes g;
  std::memcpy(g.data(), p, 16);
  return g;
}

std::wstring name_of(const std::uint8_t* p) {
  std::wstring name;
  for (int c = 0; c < 36; ++c) {
    const wchar_t ch = static_cast<wchar_t>(p[2 * c] | p[2 * c + 1] << 8);
    if (ch == 0) break;
    name.push_back(ch);
  }
  return name;
}

// The entries the layout's count announces that its bytes hold.
std::size_t entry_count(const std::vector<std::uint8_t>& layout) {
  if (layout.size() < header_bytes) return 0;
  const std::size_t announced = le32(layout.data() + 4);
  return std::min(announced, (layout.size() - header_bytes) / entry_bytes);
}

template <class P>
void by_offset(std::vector<P>& list) {
  std::stable_sort(list.begin(), list.end(), [](const P& a, const P& b) { return a->offset < b->offset; });
}

struct handle_closer {
  pd::HANDLE h;
  ~handle_closer() {
    if (h != pd::INVALID_HANDLE_VALUE) pd::CloseHandle(h);
  }
};

}  // namespace

guid_bytes guid_from_text(const std::wstring& text) {
  std::wstring t = text;
  if (t.size() == 38 && t.front() == L'{' && t.back() == L'}') t = t.substr(1, 36);
  guid_bytes g{};
  if (t.size() != 36) return g;
  std::string narrow(t.begin(), t.end());
  const platform::GUID parsed = pd::parse_guid(narrow);
  g[0] = static_cast<std::uint8_t>(parsed.Data1), g[1] = static_cast<std::uint8_t>(parsed.Data1 >> 8);
  g[2] = static_cast<std::uint8_t>(parsed.Data1 >> 16), g[3] = static_cast<std::uint8_t>(parsed.Data1 >> 24);
  g[4] = static_cast<std::uint8_t>(parsed.Data2), g[5] = static_cast<std::uint8_t>(parsed.Data2 >> 8);
  g[6] = static_cast<std::uint8_t>(parsed.Data3), g[7] = static_cast<std::uint8_t>(parsed.Data3 >> 8);
  std::memcpy(g.data() + 8, parsed.Data4, 8);
  return g;
}

const guid_bytes efi_system_partition_type = guid_from_text(L"c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
const guid_bytes microsoft_reserved_type = guid_from_text(L"e3c9e316-0b5c-4db8-817d-f92df00215ae");
const guid_bytes windows_recovery_type = guid_from_text(L"de94bba4-06d1-4d40-a16a-bfd50179d6ac");
const guid_bytes ldm_data_type = guid_from_text(L"af9b60a0-1431-4f62-bc68-3311714a69ad");
const guid_bytes ldm_metadata_type = guid_from_text(L"5808c8aa-7e8f-42e0-85d2-e1e90434cfb3");

std::vector<std::uint8_t> get_drive_layout(tessel::windows::device_handle disk) {
  std::vector<std::uint8_t> layout;
  if (!tessel::windows::get_drive_layout(disk, layout)) layout.clear();
  return layout;
}

std::vector<gpt_partition_ptr> gpt_partitions_of_layout(const std::vector<std::uint8_t>& layout) {
  std::vector<gpt_partition_ptr> list;
  const std::size_t n = entry_count(layout);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* e = layout.data() + header_bytes + i * entry_bytes;
    auto p = std::make_shared<gpt_partition>();
    p->offset = le64(e + 8);
    p->length = le64(e + 16);
    p->type = bytes_of(e + 32);
    p->id = bytes_of(e + 48);
    p->attributes = le64(e + 64);
    p->name = name_of(e + 72);
    p->index = static_cast<std::uint32_t>(i);
    list.push_back(std::move(p));
  }
  by_offset(list);
  return list;
}

std::vector<mbr_partition_ptr> mbr_partitions_of_layout(const std::vector<std::uint8_t>& layout) {
  std::vector<mbr_partition_ptr> list;
  const std::size_t n = entry_count(layout);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* e = layout.data() + header_bytes + i * entry_bytes;
    const auto offset = static_cast<std::int64_t>(le64(e + 8));
    if (offset <= 0) continue;
    auto p = std::make_shared<mbr_partition>();
    p->offset = static_cast<std::uint64_t>(offset);
    p->length = le64(e + 16);
    p->type = e[32];
    p->boot_indicator = e[33] != 0;
    p->recognized = e[34] != 0;
    list.push_back(std::move(p));
  }
  by_offset(list);
  return list;
}

std::vector<gpt_partition_ptr> read_gpt_entries(const std::string& bytes, std::size_t count) {
  std::vector<gpt_partition_ptr> list;
  static const guid_bytes zero{};
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for (std::size_t i = 0; i < count && 128 * (i + 1) <= bytes.size(); ++i) {
    const std::uint8_t* e = data + 128 * i;
    if (bytes_of(e) == zero) continue;
    auto p = std::make_shared<gpt_partition>();
    p->type = bytes_of(e);
    p->id = bytes_of(e + 16);
    p->offset = le64(e + 32) * 512;
    const std::uint64_t last = le64(e + 40);
    if (last >= le64(e + 32) && last - le64(e + 32) < (1ull << 54)) p->length = (last - le64(e + 32) + 1) * 512;
    p->attributes = le64(e + 48);
    p->name = name_of(e + 56);
    p->index = static_cast<std::uint32_t>(i);
    list.push_back(std::move(p));
  }
  by_offset(list);
  return list;
}

bool unhide_active_partition(std::uint32_t n) {
  handle_closer disk{pd::CreateFileW(tessel::wformat(L"\\\\.\\PhysicalDrive%d", static_cast<int>(n)), pd::GENERIC_READ | pd::GENERIC_WRITE,
                                     pd::FILE_SHARE_READ | pd::FILE_SHARE_WRITE, pd::OPEN_EXISTING)};
  if (disk.h == pd::INVALID_HANDLE_VALUE) return false;
  auto layout = get_drive_layout(disk.h);
  if (layout.empty() || le32(layout.data()) != pd::PARTITION_STYLE_MBR) return false;
  const std::size_t count = entry_count(layout);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* e = layout.data() + header_bytes + i * entry_bytes;
    if (e[33] != 0 && e[32] == 0x17) {
      e[32] = 0x07;
      e[28] = 1;
      break;
    }
  }
  platform::DWORD returned = 0;
  if (!pd::DeviceIoControl(disk.h, pd::IOCTL_DISK_SET_DRIVE_LAYOUT_EX, layout.data(),
                           static_cast<platform::DWORD>(header_bytes + entry_bytes * count), nullptr, 0, &returned)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"IOCTL_DISK_SET_DRIVE_LAYOUT_EX Error (%d)",
                      static_cast<int>(platform::GetLastError()));
    return false;
  }
  return pd::DeviceIoControl(disk.h, pd::IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, &returned);
}

std::string gpt_head_image(const std::string& head) {
  if (head.size() != gpt_head_size) return {};
  std::string image = head;
  image[510] = 0;
  image[511] = 0;
  return image;
}

std::wstring gpt_header_fault(const std::string& sector, std::uint64_t at, std::uint64_t sectors, gpt_header& h) {
  h = gpt_header{};
  if (sector.size() < 512) return L"its header cannot be read";
  const auto* b = reinterpret_cast<const std::uint8_t*>(sector.data());
  if (sector.compare(0, 8, "EFI PART") != 0) return L"it has no header";
  h.size = le32(b + 12);
  if (h.size < 92 || h.size > 512) return tessel::wformat(L"its header size %u is wrong", h.size);
  std::string copy = sector.substr(0, h.size);
  std::memset(copy.data() + 16, 0, 4);
  if (pd::crc32(copy.data(), copy.size()) != le32(b + 16)) return L"its header checksum is wrong";
  h.current = le64(b + 24);
  h.other = le64(b + 32);
  h.first_usable = le64(b + 40);
  h.last_usable = le64(b + 48);
  h.disk_id = bytes_of(b + 56);
  h.array_lba = le64(b + 72);
  h.count = le32(b + 80);
  h.entry_size = le32(b + 84);
  h.array_crc = le32(b + 88);
  if (h.current != at) return tessel::wformat(L"its header says it lies at LBA %I64u, not %I64u", h.current, at);
  if (h.entry_size != 128) return tessel::wformat(L"its entry size %u is not 128", h.entry_size);
  if (h.count == 0 || h.count > 4096) return tessel::wformat(L"its entry count %u is wrong", h.count);
  auto usable = [&](std::uint64_t lba) { return lba >= h.first_usable && lba <= h.last_usable; };
  const std::uint64_t array_end = h.array_lba + h.array_sectors();  // past its last sector
  if (h.first_usable > h.last_usable || usable(0) || usable(h.current) || usable(h.other) || h.other == h.current)
    return tessel::wformat(L"its usable area (LBA %I64u to %I64u) is wrong", h.first_usable, h.last_usable);
  if (h.array_lba == 0 || (h.current >= h.array_lba && h.current < array_end) ||
      (h.array_lba <= h.last_usable && array_end > h.first_usable))
    return tessel::wformat(L"its entry array (LBA %I64u) overlaps another area", h.array_lba);
  if (sectors != 0 && (h.other >= sectors || h.last_usable >= sectors || array_end > sectors))
    return L"its header places areas past the end of the disk";
  return {};
}

std::wstring gpt_array_fault(const gpt_header& h, const std::string& array) {
  if (array.size() < h.array_bytes()) return L"its entry array cannot be read";
  if (pd::crc32(array.data(), static_cast<std::size_t>(h.array_bytes())) != h.array_crc)
    return L"its entry array checksum is wrong";
  return {};
}

std::wstring gpt_entries_fault(const gpt_header& h, const std::vector<gpt_partition_ptr>& entries) {
  // Ends in sectors, inclusive; a length of 0 marks an entry ending before
  // it begins.
  std::vector<const gpt_partition*> list;
  for (const auto& p : entries) {
    const std::uint64_t first = p->offset / 512;
    if (p->length == 0) return tessel::wformat(L"partition %u ends before it begins", p->index + 1);
    const std::uint64_t last = first + p->length / 512 - 1;
    if (first < h.first_usable || last > h.last_usable)
      return tessel::wformat(L"partition %u (LBA %I64u to %I64u) lies outside the usable area (LBA %I64u to %I64u)",
                             p->index + 1, first, last, h.first_usable, h.last_usable);
    list.push_back(p.get());
  }
  std::stable_sort(list.begin(), list.end(), [](const auto* a, const auto* b) { return a->offset < b->offset; });
  for (std::size_t i = 1; i < list.size(); ++i)
    if (list[i]->offset < list[i - 1]->offset + list[i - 1]->length)
      return tessel::wformat(L"partitions %u and %u overlap", list[i - 1]->index + 1, list[i]->index + 1);
  for (std::size_t i = 0; i < list.size(); ++i)
    for (std::size_t j = i + 1; j < list.size(); ++j)
      if (list[i]->id == list[j]->id)
        return tessel::wformat(L"partitions %u and %u have the same GUID", std::min(list[i]->index, list[j]->index) + 1,
                               std::max(list[i]->index, list[j]->index) + 1);
  return {};
}

std::wstring gpt_image_fault(const std::string& image) {
  if (image.size() < 596 || image.size() > gpt_head_size)
    return tessel::wformat(L"it has %d bytes", static_cast<int>(image.size()));
  gpt_header h;
  std::string header = image.substr(512, 512);
  header.resize(512, '\0');
  if (auto fault = gpt_header_fault(header, 1, 0, h); !fault.empty()) return fault;
  if (h.array_lba + h.array_sectors() > image.size() / 512) return L"its entries lie beyond its end";
  const std::string array = image.substr(static_cast<std::size_t>(h.array_lba * 512), static_cast<std::size_t>(h.array_bytes()));
  if (auto fault = gpt_array_fault(h, array); !fault.empty()) return fault;
  return gpt_entries_fault(h, read_gpt_entries(array, h.count));
}

bool gpt_image_entries(const std::string& image, std::vector<gpt_partition_ptr>& entries, std::wstring* fault) {
  entries.clear();
  const std::wstring found = gpt_image_fault(image);
  if (fault) *fault = found;
  if (!found.empty()) return false;
  const std::uint64_t array_lba = le64(reinterpret_cast<const std::uint8_t*>(image.data()) + 584);
  entries = read_gpt_entries(image.substr(static_cast<std::size_t>(array_lba * 512)), le32(reinterpret_cast<const std::uint8_t*>(image.data()) + 592));
  return true;
}

}  // namespace conversion
