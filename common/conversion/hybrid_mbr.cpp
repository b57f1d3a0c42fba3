#include "common/conversion/hybrid_mbr.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "common/conversion/partition_tables.hpp"
#include "common/offline_edit/reg_hive_edit.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/disks/disk_records.hpp"
#include "platform/errors.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/trace_log.hpp"

namespace conversion {

namespace pd = platform::disks;
using tessel::TRACE_LOG_LEVEL_ERROR;
using tessel::TRACE_LOG_LEVEL_WARNING;

namespace {

constexpr std::uint64_t sector = 512;
constexpr std::uint64_t tail_bytes = 33 * sector;  // the backup GPT array and header
// At most one boot record per GPT entry of a usual array.
constexpr std::size_t max_boot_records = 128;

std::uint32_t le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

void log_control_error(const wchar_t* control) {
  trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s Error (%d)", control, static_cast<int>(platform::GetLastError()));
}

bool is_extended(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// \\.\PhysicalDrive<n> opened for reading and writing, with what its first
// and last sectors held when it was opened, to be put back on failure.
class open_disk {
 public:
  explicit open_disk(std::uint32_t n) : number(n) {
    h = pd::CreateFileW(tessel::wformat(L"\\\\.\\PhysicalDrive%d", static_cast<int>(n)),
                        pd::GENERIC_READ | pd::GENERIC_WRITE, pd::FILE_SHARE_READ | pd::FILE_SHARE_WRITE,
                        pd::OPEN_EXISTING);
    if (h == nullptr) h = pd::INVALID_HANDLE_VALUE;
  }
  ~open_disk() {
    if (ok()) pd::CloseHandle(h);
  }
  open_disk(const open_disk&) = delete;
  open_disk& operator=(const open_disk&) = delete;

  bool ok() const { return h != pd::INVALID_HANDLE_VALUE; }

  bool read(std::uint64_t offset, std::string& bytes) const {
    platform::DWORD done = 0;
    return pd::ReadFileAt(h, bytes.data(), static_cast<platform::DWORD>(bytes.size()), &done, offset) &&
           done == bytes.size();
  }
  bool write(std::uint64_t offset, const std::string& bytes) const {
    platform::DWORD done = 0;
    return pd::WriteFileAt(h, bytes.data(), static_cast<platform::DWORD>(bytes.size()), &done, offset) &&
           done == bytes.size();
  }
  bool control(platform::DWORD code, const void* in = nullptr, std::size_t in_size = 0) const {
    platform::DWORD returned = 0;
    return pd::DeviceIoControl(h, code, const_cast<void*>(in), static_cast<platform::DWORD>(in_size), nullptr, 0,
                               &returned);
  }
  bool refresh() const { return control(pd::IOCTL_DISK_UPDATE_PROPERTIES); }

  // The disk's size in bytes; false when it cannot be had.
  bool length(std::uint64_t& bytes) const {
    pd::GET_LENGTH_INFORMATION info{};
    platform::DWORD returned = 0;
    if (!pd::DeviceIoControl(h, pd::IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof info, &returned) ||
        info.Length < 0)
      return false;
    bytes = static_cast<std::uint64_t>(info.Length);
    return true;
  }

  // Keeps the first head_bytes bytes and the last 33 sectors.
  bool save(std::size_t head_bytes) {
    std::uint64_t size = 0;
    if (!length(size) || size < head_bytes + tail_bytes) return false;
    saved_head.assign(head_bytes, '\0');
    saved_tail.assign(tail_bytes, '\0');
    tail_offset = (size / sector) * sector - tail_bytes;
    return read(0, saved_head) && read(tail_offset, saved_tail);
  }
  // Puts back what save kept and refreshes the disk; false when that failed
  // too. The tail goes first: the head's sector 0 decides how the disk reads.
  bool roll_back() const {
    const bool back = write(tail_offset, saved_tail) && write(0, saved_head) && refresh();
    if (back)
      trace_log_located(TRACE_LOG_LEVEL_WARNING, L"The partition table of disk (%d) is put back as it was.",
                        static_cast<int>(number));
    else
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to put back the partition table of disk (%d) (error %d).",
                        static_cast<int>(number), static_cast<int>(platform::GetLastError()));
    return back;
  }

  // Sector 0's first 440 bytes replaced by the master boot code.
  bool write_boot_code() const {
    std::string first(sector, '\0');
    if (!read(0, first)) return false;
    first.replace(0, master_boot_code().size(), master_boot_code());
    return write(0, first) && refresh();
  }

  pd::HANDLE h;
  const std::uint32_t number;
  std::string saved_head, saved_tail;
  std::uint64_t tail_offset = 0;
};

// A layout of `entries` entries (all zero) under the header given.
std::vector<std::uint8_t> layout_for(pd::DRIVE_LAYOUT_INFORMATION_EX header, std::size_t entries) {
  header.PartitionCount = static_cast<platform::DWORD>(entries);
  std::vector<std::uint8_t> layout(pd::drive_layout_size(entries), 0);
  std::memcpy(layout.data(), &header, pd::drive_layout_size(0));
  return layout;
}

// A random non-zero disk signature for the new MBR.
std::uint32_t new_signature() {
  std::random_device random;
  std::uint32_t signature = 0;
  while (signature == 0) signature = static_cast<std::uint32_t>(random());
  return signature;
}

void put_entry(std::vector<std::uint8_t>& layout, std::size_t i, const pd::PARTITION_INFORMATION_EX& p) {
  std::memcpy(layout.data() + pd::drive_layout_size(i), &p, sizeof p);
}

bool set_layout(const open_disk& disk, const std::vector<std::uint8_t>& layout) {
  if (disk.control(pd::IOCTL_DISK_SET_DRIVE_LAYOUT_EX, layout.data(), layout.size())) return true;
  log_control_error(L"IOCTL_DISK_SET_DRIVE_LAYOUT_EX");
  return false;
}

// The MBR type a partition's first sector shows: NTFS 0x07, FAT 0x06,
// FAT32 0x0B; 0xFB for anything else.
std::uint8_t type_of_first_sector(const std::string& s) {
  if (static_cast<std::uint8_t>(s[510]) != 0x55 || static_cast<std::uint8_t>(s[511]) != 0xAA) return 0xFB;
  if (s.compare(3, 4, "NTFS") == 0) return 0x07;
  if (s.compare(54, 3, "FAT") == 0) return 0x06;
  if (s.compare(82, 2, "FA") == 0) return s[84] == 'T' ? 0x0B : 0xFB;
  return 0xFB;
}


void put_le(std::string& b, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// One copy of a disk's GPT as read: its header sector and entry array, and
// what is wrong with them (empty when whole).
struct gpt_copy {
  gpt_header header;
  std::string sector, array;
  std::wstring fault;
};

gpt_copy read_gpt_copy(const open_disk& disk, std::uint64_t at, std::uint64_t sectors) {
  gpt_copy c;
  c.sector.assign(sector, '\0');
  if (at == 0 || at >= sectors || !disk.read(at * sector, c.sector)) {
    c.fault = L"its header cannot be read";
    return c;
  }
  c.fault = gpt_header_fault(c.sector, at, sectors, c.header);
  if (!c.fault.empty()) return c;
  c.array.assign(static_cast<std::size_t>(c.header.array_sectors() * sector), '\0');
  if (!disk.read(c.header.array_lba * sector, c.array)) {
    c.fault = L"its entry array cannot be read";
    return c;
  }
  c.fault = gpt_array_fault(c.header, c.array);
  return c;
}

// The head image a conversion saves, from both copies of the disk's GPT
// checked before anything is written: the head as it is when the primary
// is whole; the backup made the primary of sectors 1 to 33 (its own LBA 1,
// the other copy's its own, its array from LBA 2) when only the backup is;
// nothing when neither is, or when both are and disagree. The entries of
// the image must then make a table the disk can hold. False, with the
// reason logged, when there is nothing to save.
bool saved_gpt_image(const open_disk& disk, std::uint32_t n, const std::string& head, std::string& image) {
  image.clear();
  const int number = static_cast<int>(n);
  std::uint64_t size = 0;
  if (!disk.length(size) || size / sector < 68) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The size of disk (%d) cannot be read.", number);
    return false;
  }
  const std::uint64_t sectors = size / sector;
  const gpt_copy primary = read_gpt_copy(disk, 1, sectors);
  const gpt_copy backup = read_gpt_copy(disk, primary.fault.empty() ? primary.header.other : sectors - 1, sectors);
  if (!primary.fault.empty() && !backup.fault.empty()) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR,
                      L"The GPT of disk (%d) is damaged (primary: %s; backup: %s); nothing is changed.", number,
                      primary.fault, backup.fault);
    return false;
  }
  if (primary.fault.empty() && backup.fault.empty()) {
    const gpt_header &p = primary.header, &b = backup.header;
    if (p.disk_id != b.disk_id || p.first_usable != b.first_usable || p.last_usable != b.last_usable ||
        p.count != b.count || b.other != p.current ||
        primary.array.compare(0, static_cast<std::size_t>(p.array_bytes()), backup.array, 0,
                              static_cast<std::size_t>(b.array_bytes())) != 0) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The primary and backup GPT of disk (%d) differ; nothing is changed.",
                        number);
      return false;
    }
  }
  if (primary.fault.empty()) {
    if (!backup.fault.empty())
      trace_log_located(TRACE_LOG_LEVEL_WARNING,
                        L"The backup GPT of disk (%d) is damaged (%s); the primary one is saved in gpt.backup.", number,
                        backup.fault);
    image = gpt_head_image(head);
  } else {
    trace_log_located(TRACE_LOG_LEVEL_WARNING,
                      L"The primary GPT of disk (%d) is damaged (%s); its backup is saved in gpt.backup.", number,
                      primary.fault);
    const gpt_header& b = backup.header;
    if (b.array_bytes() > gpt_head_size - 2 * sector) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR,
                        L"The backup GPT of disk (%d) holds %u entries, more than its saved head can; nothing is changed.",
                        number, b.count);
      return false;
    }
    image = gpt_head_image(head);
    std::fill(image.begin() + static_cast<std::ptrdiff_t>(sector), image.end(), '\0');
    std::string header = backup.sector.substr(0, b.size);
    put_le(header, 24, 1, 8);
    put_le(header, 32, b.current, 8);
    put_le(header, 72, 2, 8);
    put_le(header, 16, 0, 4);
    put_le(header, 16, pd::crc32(header.data(), header.size()), 4);
    image.replace(sector, header.size(), header);
    image.replace(2 * sector, static_cast<std::size_t>(b.array_bytes()), backup.array, 0,
                  static_cast<std::size_t>(b.array_bytes()));
  }
  const std::wstring fault = gpt_image_fault(image);
  if (!fault.empty()) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The GPT of disk (%d) is refused: %s; nothing is changed.", number, fault);
    image.clear();
    return false;
  }
  return true;
}

}  // namespace

// Assembled from master_boot_code.S at build time.
extern const unsigned char master_boot_code_bytes[440];

const std::string& master_boot_code() {
  static const std::string code(reinterpret_cast<const char*>(master_boot_code_bytes), sizeof master_boot_code_bytes);
  return code;
}

const wchar_t* const boot_records_backup_name = L"ebr.backup";

std::string boot_records_backup(const hybrid_mbr_plan& plan) {
  std::string bytes;
  for (std::size_t i = 0; i < plan.boot_records.size() && i < plan.overwritten.size(); ++i) {
    for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<char>(plan.boot_records[i] >> (8 * b)));
    bytes += plan.overwritten[i];
  }
  return bytes;
}

bool keep_earlier_boot_records(hybrid_mbr_plan& plan, const std::string& earlier_image,
                               const std::string& earlier_records) {
  constexpr std::size_t record = 8 + sector;
  if (earlier_image != plan.image || earlier_records.size() % record != 0 ||
      earlier_records.size() > max_boot_records * record)
    return false;
  bool kept = false;
  for (std::size_t at = 0; at < earlier_records.size(); at += record) {
    std::uint64_t offset = 0;
    for (int b = 7; b >= 0; --b)
      offset = offset << 8 | static_cast<std::uint8_t>(earlier_records[at + static_cast<std::size_t>(b)]);
    for (std::size_t i = 0; i < plan.boot_records.size() && i < plan.overwritten.size(); ++i) {
      std::string& now = plan.overwritten[i];
      if (plan.boot_records[i] != offset || now.compare(0, sector, earlier_records, at + 8, sector) == 0 ||
          static_cast<std::uint8_t>(now[510]) != 0x55 || static_cast<std::uint8_t>(now[511]) != 0xAA)
        continue;
      now = earlier_records.substr(at + 8, sector);
      kept = true;
    }
  }
  return kept;
}

bool plan_hybrid_mbr(std::uint32_t n, hybrid_mbr_plan& plan) {
  plan = hybrid_mbr_plan{};
  open_disk disk(n);
  if (!disk.ok()) return false;
  const auto layout = get_drive_layout(disk.h);
  if (layout.size() < pd::drive_layout_size(0) || le32(std::string(layout.begin(), layout.begin() + 4), 0) !=
                                                       pd::PARTITION_STYLE_GPT)
    return false;
  // The table converted is the one saved, checked whole before anything
  // is written: the way back has nothing else to go by.
  std::string head(gpt_head_size, '\0');
  if (!disk.read(0, head)) return false;
  std::string image;
  std::vector<gpt_partition_ptr> parts;
  if (!saved_gpt_image(disk, n, head, image) || !gpt_image_entries(image, parts)) return false;
  const std::size_t count = parts.size();

  // The layouts an MBR can hold, decided before anything is written. Five
  // or more partitions: those before the (last) reserved partition stay
  // primary, so it must be among the first four and after the (last) EFI
  // system partition; it becomes the extended partition, and every
  // partition after it a logical one, whose boot records take the reserved
  // partition's first sectors, one each.
  std::size_t reserved = count;
  bool supported = count <= 4;
  if (!supported) {
    std::ptrdiff_t esp = -1, msr = -1;
    for (std::size_t j = 0; j < count; ++j) {
      if (parts[j]->type == efi_system_partition_type) esp = static_cast<std::ptrdiff_t>(j);
      if (parts[j]->type == microsoft_reserved_type) msr = static_cast<std::ptrdiff_t>(j);
    }
    supported = esp >= 0 && msr >= 0 && msr < 4 &&
                parts[static_cast<std::size_t>(esp)]->offset < parts[static_cast<std::size_t>(msr)]->offset;
    if (supported) {
      reserved = static_cast<std::size_t>(msr);
      const std::size_t logicals = count - reserved - 1;
      if (logicals * sector > parts[reserved]->length) {
        trace_log_located(TRACE_LOG_LEVEL_ERROR,
                          L"The reserved partition of disk (%d) has no room for the boot records of %d logical partitions.",
                          static_cast<int>(n), static_cast<int>(logicals));
        supported = false;
      }
    }
  }
  if (!supported) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't support to create hybrid mbr for this disk.");
    return false;
  }
  std::uint64_t end = 0;
  for (const auto& p : parts) end = std::max(end, p->offset + p->length);
  if (end > mbr_addressable_end) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR,
                      L"Can't create hybrid mbr for disk (%d): its partitions end beyond 2TB (%I64u bytes).",
                      static_cast<int>(n), end);
    return false;
  }
  // Each partition's first sector tells its MBR type; all are read first.
  std::vector<std::string> first_sectors(count, std::string(sector, '\0'));
  for (std::size_t j = 0; j < count; ++j)
    if (!disk.read(parts[j]->offset, first_sectors[j])) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't read the first sector of partition %d on disk (%d).",
                        static_cast<int>(j + 1), static_cast<int>(n));
      return false;
    }
  plan.head = head;
  plan.image = image;
  if (reserved < count) {
    plan.extended = reserved;
    for (std::size_t i = 0; i + reserved + 1 < count; ++i) {
      plan.boot_records.push_back(parts[reserved]->offset + i * sector);
      plan.overwritten.emplace_back(sector, '\0');
      if (!disk.read(plan.boot_records.back(), plan.overwritten.back())) return false;
    }
  }
  plan.parts = std::move(parts);
  plan.first_sectors = std::move(first_sectors);
  return true;
}

bool create_hybrid_mbr(std::uint32_t n, std::string& image) {
  image.clear();
  hybrid_mbr_plan plan;
  if (!plan_hybrid_mbr(n, plan) || !create_hybrid_mbr(n, plan)) return false;
  image = plan.image;
  return true;
}

bool create_hybrid_mbr(std::uint32_t n, const hybrid_mbr_plan& plan) {
  open_disk disk(n);
  if (!disk.ok() || plan.image.size() != gpt_head_size) return false;
  if (!disk.save(gpt_head_size)) return false;
  // The table changes only over the head the plan (and its saved image)
  // was made from.
  if (disk.saved_head != plan.head) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The partition table of disk (%d) changed since it was read.",
                      static_cast<int>(n));
    return false;
  }
  const auto& parts = plan.parts;
  const std::size_t count = parts.size();
  auto fail = [&] {
    disk.roll_back();
    return false;
  };
  // The new table replaces the GPT in one control, which keeps a whole
  // table on the disk at every instant: no empty table in between.
  const std::size_t r = plan.extended;
  const std::size_t logicals = plan.boot_records.size();
  pd::DRIVE_LAYOUT_INFORMATION_EX header{};
  header.PartitionStyle = pd::PARTITION_STYLE_MBR;
  header.Mbr.Signature = new_signature();
  std::vector<std::uint8_t> mbr = layout_for(header, 4 + 4 * logicals);
  const std::uint64_t last_end = parts.empty() ? 0 : parts.back()->offset + parts.back()->length;
  for (std::size_t j = 0; j < count; ++j) {
    const auto& p = *parts[j];
    pd::PARTITION_INFORMATION_EX e{};
    e.PartitionStyle = pd::PARTITION_STYLE_MBR;
    e.StartingOffset = static_cast<long long>(p.offset);
    e.PartitionLength = static_cast<long long>(p.length);
    e.PartitionNumber = static_cast<platform::DWORD>(j + 1);
    e.RewritePartition = 1;
    e.Mbr.PartitionType = type_of_first_sector(plan.first_sectors[j]);
    e.Mbr.RecognizedPartition = 1;
    if (p.type == efi_system_partition_type) {
      e.Mbr.BootIndicator = 1;
    } else if (p.type == ldm_data_type || p.type == ldm_metadata_type) {
      e.Mbr.PartitionType = 0x42;
    } else if (j == r) {
      e.Mbr.PartitionType = 0x05;
      e.PartitionLength = static_cast<long long>(last_end - p.offset);
    }
    // Primaries in their own slots; logical partition i first in group i
    // of four after them, the link to the next boot record second.
    if (j <= r || logicals == 0) {
      put_entry(mbr, j, e);
      continue;
    }
    const std::size_t i = j - r - 1;
    put_entry(mbr, 4 + 4 * i, e);
    if (i + 1 < logicals) {
      const auto& next = *parts[j + 1];
      pd::PARTITION_INFORMATION_EX link{};
      link.PartitionStyle = pd::PARTITION_STYLE_MBR;
      link.StartingOffset = static_cast<long long>(plan.boot_records[i + 1]);
      link.PartitionLength = static_cast<long long>(next.offset + next.length - plan.boot_records[i + 1]);
      link.RewritePartition = 1;
      link.Mbr.PartitionType = 0x05;
      put_entry(mbr, 4 + 4 * i + 1, link);
    }
  }
  if (!set_layout(disk, mbr)) return fail();
  if (!disk.write_boot_code()) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to write the master boot code on disk (%d).", static_cast<int>(n));
    return fail();
  }
  return true;
}

bool finish_hybrid_mbr(std::uint32_t n) {
  open_disk disk(n);
  std::uint64_t size = 0;
  std::string first(sector, '\0');
  if (!disk.ok() || !disk.length(size) || size < 2 * sector || !disk.read(0, first)) return false;
  // The GPT headers an MBR no longer uses, cleared last by the layout
  // control.
  for (const std::uint64_t at : {std::uint64_t{sector}, size / sector * sector - sector}) {
    std::string s(sector, '\0');
    if (!disk.read(at, s)) return false;
    if (s.compare(0, 8, "EFI PART") != 0) continue;
    if (!disk.write(at, std::string(sector, '\0'))) return false;
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"The GPT header at byte %I64u of disk (%d) is cleared.", at,
                      static_cast<int>(n));
  }
  if (first.compare(0, master_boot_code().size(), master_boot_code()) == 0) return disk.refresh();
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"The master boot code of disk (%d) is written.", static_cast<int>(n));
  return disk.write_boot_code();
}

bool finish_gpt_layout(std::uint32_t n, const std::string& boot_records) {
  open_disk disk(n);
  std::string first(sector, '\0');
  if (!disk.ok() || !disk.read(0, first)) return false;
  // The sectors the boot records overwrote get what they held.
  constexpr std::size_t record = 8 + sector;
  if (boot_records.size() % record == 0 && boot_records.size() <= max_boot_records * record)
    for (std::size_t at = 0; at < boot_records.size(); at += record) {
      std::uint64_t offset = 0;
      for (int b = 7; b >= 0; --b) offset = offset << 8 | static_cast<std::uint8_t>(boot_records[at + static_cast<std::size_t>(b)]);
      std::string now(sector, '\0');
      const std::string kept = boot_records.substr(at + 8, sector);
      if (!disk.read(offset, now)) return false;
      if (now != kept && !disk.write(offset, kept)) return false;
    }
  if (first.compare(0, master_boot_code().size(), master_boot_code()) == 0) return disk.refresh();
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"The master boot code of disk (%d) is written.", static_cast<int>(n));
  return disk.write_boot_code();
}

bool restore_gpt_layout(std::uint32_t n, std::string image, const std::string& boot_records) {
  // The saved table is checked again before it is used: the file may have
  // been damaged since it was written.
  if (image.size() < 596 || image.size() > gpt_head_size) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to remove hybrid mbr. The gpt.backup file has %d bytes.",
                      static_cast<int>(image.size()));
    return false;
  }
  const std::uint32_t entries = le32(image, 592);
  std::vector<gpt_partition_ptr> gpts;
  std::wstring fault;
  if (!gpt_image_entries(image, gpts, &fault)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to remove hybrid mbr. The gpt.backup file is damaged (%s).",
                      fault);
    return false;
  }
  open_disk disk(n);
  if (!disk.ok()) return false;
  const auto layout = get_drive_layout(disk.h);
  if (layout.size() < pd::drive_layout_size(0) || layout[0] != 0 || layout[1] != 0 || layout[2] != 0 || layout[3] != 0)
    return false;
  // The partitions: the primary slots and each boot record's logical
  // partition; the links between boot records are no partitions.
  std::vector<mbr_partition_ptr> mbrs;
  // The sectors holding the boot records: the extended partition's first
  // one and each link's.
  std::vector<std::uint64_t> record_sectors;
  {
    const std::size_t count = std::min<std::size_t>(
        le32(std::string(layout.begin() + 4, layout.begin() + 8), 0),
        (layout.size() - pd::drive_layout_size(0)) / sizeof(pd::PARTITION_INFORMATION_EX));
    for (std::size_t i = 0; i < count; ++i) {
      pd::PARTITION_INFORMATION_EX e;
      std::memcpy(&e, layout.data() + pd::drive_layout_size(i), sizeof e);
      if (e.StartingOffset > 0 && e.PartitionLength > 0 && is_extended(e.Mbr.PartitionType))
        record_sectors.push_back(static_cast<std::uint64_t>(e.StartingOffset));
      if (e.StartingOffset <= 0 || e.PartitionLength <= 0 || (i >= 4 && is_extended(e.Mbr.PartitionType))) continue;
      auto p = std::make_shared<mbr_partition>();
      p->offset = static_cast<std::uint64_t>(e.StartingOffset);
      p->length = static_cast<std::uint64_t>(e.PartitionLength);
      p->type = e.Mbr.PartitionType;
      p->boot_indicator = e.Mbr.BootIndicator != 0;
      mbrs.push_back(std::move(p));
    }
    std::stable_sort(mbrs.begin(), mbrs.end(), [](const auto& a, const auto& b) { return a->offset < b->offset; });
  }
  if (gpts.size() < mbrs.size()) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR,
                      L"Failed to remove hybrid mbr. The MBR partition number is more than GPT partition number.");
    return false;
  }
  if (gpts.size() > mbrs.size()) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR,
                      L"Failed to remove hybrid mbr. The MBR partition number is less than GPT partition number.");
    return false;
  }
  for (std::size_t i = 0; i < mbrs.size(); ++i) {
    const auto& m = *mbrs[i];
    const auto& type = gpts[i]->type;
    const wchar_t* broken = nullptr;
    if (m.boot_indicator) {
      if (type != efi_system_partition_type) broken = L"boot partition";
    } else if (m.type == 0x42) {
      if (type != ldm_data_type && type != ldm_metadata_type) broken = L"LDM partition";
    } else if (m.type == 0x05) {
      if (type != microsoft_reserved_type) broken = L"MSFT Reserved partition";
    }
    if (broken) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to remove hybrid mbr. The partiton layout is changed (%s).",
                        broken);
      return false;
    }
  }
  // What the boot records overwrote, kept beside the head image; only
  // sectors that hold a boot record now are given back.
  std::map<std::uint64_t, std::string> saved;
  if (!boot_records.empty()) {
    constexpr std::size_t record = 8 + sector;
    if (boot_records.size() % record != 0 || boot_records.size() > max_boot_records * record) {
      trace_log_located(TRACE_LOG_LEVEL_WARNING, L"The %s file has %d bytes; it is not used.", boot_records_backup_name,
                        static_cast<int>(boot_records.size()));
    } else {
      for (std::size_t at = 0; at < boot_records.size(); at += record) {
        std::uint64_t offset = 0;
        for (int b = 7; b >= 0; --b)
          offset = offset << 8 | static_cast<std::uint8_t>(boot_records[at + static_cast<std::size_t>(b)]);
        if (std::find(record_sectors.begin(), record_sectors.end(), offset) != record_sectors.end())
          saved[offset] = boot_records.substr(at + 8, sector);
      }
    }
  }
  if (!disk.save(gpt_head_size)) return false;
  auto fail = [&] {
    disk.roll_back();
    return false;
  };
  // As above: the GPT replaces the MBR in one control.
  pd::DRIVE_LAYOUT_INFORMATION_EX header{};
  header.PartitionStyle = pd::PARTITION_STYLE_GPT;
  std::memcpy(&header.Gpt.DiskId, image.data() + 568, 16);
  header.Gpt.MaxPartitionCount = entries;
  // Each entry goes back to its place in the array: the layout's
  // positions up to the last entry's, the unused ones empty.
  std::size_t slots = 0;
  for (const auto& g : gpts) slots = std::max<std::size_t>(slots, g->index + 1);
  std::vector<std::uint8_t> gpt = layout_for(header, slots);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (std::size_t i = 0; i < mbrs.size(); ++i) {
    const auto& m = *mbrs[i];
    const auto& g = *gpts[i];
    pd::PARTITION_INFORMATION_EX e{};
    e.PartitionStyle = pd::PARTITION_STYLE_GPT;
    e.StartingOffset = static_cast<long long>(m.offset);
    e.PartitionLength = static_cast<long long>(m.length);
    // The extended partition shrinks back to the reserved partition it
    // stood for: its saved length when that fits before the next one.
    if (m.type == 0x05 && i + 1 < mbrs.size()) {
      const std::uint64_t room = mbrs[i + 1]->offset - m.offset;
      e.PartitionLength = static_cast<long long>(g.offset == m.offset && g.length != 0 && g.length <= room ? g.length : room);
    }
    ranges.emplace_back(m.offset, m.offset + static_cast<std::uint64_t>(e.PartitionLength));
    e.PartitionNumber = g.index + 1;
    e.RewritePartition = 1;
    std::memcpy(&e.Gpt.PartitionType, g.type.data(), 16);
    std::memcpy(&e.Gpt.PartitionId, g.id.data(), 16);
    e.Gpt.Attributes = g.attributes;
    for (std::size_t c = 0; c < g.name.size() && c < 36; ++c) e.Gpt.Name[c] = static_cast<char16_t>(g.name[c]);
    put_entry(gpt, g.index, e);
  }
  if (!set_layout(disk, gpt)) return fail();
  if (!disk.write_boot_code()) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to write the master boot code on disk (%d).", static_cast<int>(n));
    return fail();
  }
  // The GPT is whole: the boot records' sectors get back what they held,
  // or are cleared in free space (left as they are inside a partition
  // whose old bytes were not kept).
  for (const std::uint64_t at : record_sectors) {
    const auto kept = saved.find(at);
    const bool in_partition = std::any_of(ranges.begin(), ranges.end(),
                                          [&](const auto& r) { return at >= r.first && at < r.second; });
    if (kept == saved.end() && in_partition) continue;
    if (!disk.write(at, kept != saved.end() ? kept->second : std::string(sector, '\0'))) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to put back sector %I64u of disk (%d).", at / sector,
                        static_cast<int>(n));
      return false;
    }
  }
  return true;
}

bool reset_bcd_boot_devices(const std::wstring& folder, const boot_entry& entry) {
  using namespace platform;
  offline_edit::reg_hive_edit editor(folder);
  const std::wstring objects = L"BCD\\Objects\\";
  const std::wstring manager = objects + L"{9dea862c-5cdd-4e70-acc1-f32b344d4795}\\Elements\\";
  auto read = [&](const std::wstring& key, DWORD& type, std::vector<BYTE>& data, bool& opened) {
    HKEY k = nullptr;
    opened = editor.open_key(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) == ERROR_SUCCESS;
    if (!opened) return false;
    DWORD size = 0;
    LSTATUS st = editor.query_value(k, L"Element", nullptr, &type, nullptr, &size);
    if (st == ERROR_SUCCESS && size <= (1u << 20)) {
      data.resize(size);
      st = editor.query_value(k, L"Element", nullptr, &type, data.data(), &size);
      data.resize(std::min<std::size_t>(size, data.size()));
    } else if (st == ERROR_SUCCESS) {
      st = ERROR_INVALID_DATA;
    }
    editor.close_key(k);
    return st == ERROR_SUCCESS;
  };
  auto text_of = [](const std::vector<BYTE>& d) {
    std::wstring t;
    for (std::size_t i = 0; i + 1 < d.size(); i += 2) {
      const wchar_t c = static_cast<wchar_t>(d[i] | d[i + 1] << 8);
      if (c == 0) break;
      t.push_back(c);
    }
    return t;
  };
  std::wstring id;
  DWORD type = 0;
  std::vector<BYTE> data;
  bool opened = false;
  if (read(manager + L"23000003", type, data, opened) || opened) {
    if (opened && !data.empty() && (type == REG_SZ || type == REG_EXPAND_SZ)) id = text_of(data);
  } else if (read(manager + L"24000001", type, data, opened) && type == REG_MULTI_SZ && data.size() > 31) {
    id = text_of(data);
  }
  if (id.empty()) return false;
  const std::wstring elements = objects + id + L"\\Elements\\";
  for (const wchar_t* key : {L"21000001", L"11000001"}) {
    std::vector<BYTE> d;
    if (!read(elements + key, type, d, opened)) return false;
  }
  std::vector<BYTE> device(88, 0);
  device[16] = 6;
  device[24] = 72;
  if (entry.is_mbr) {
    for (int i = 0; i < 8; ++i) device[32 + static_cast<std::size_t>(i)] = static_cast<BYTE>(entry.partition_offset >> (8 * i));
    device[52] = 1;
    for (int i = 0; i < 4; ++i) device[56 + static_cast<std::size_t>(i)] = static_cast<BYTE>(entry.mbr_signature >> (8 * i));
  } else {
    std::memcpy(device.data() + 32, entry.partition_guid.data(), 16);
    std::memcpy(device.data() + 56, entry.disk_guid.data(), 16);
  }
  for (const wchar_t* key : {L"11000001", L"21000001"}) {
    HKEY k = nullptr;
    if (editor.open_key(HKEY_LOCAL_MACHINE, (elements + key).c_str(), 0, KEY_READ | KEY_WRITE, &k) != ERROR_SUCCESS)
      return false;
    const LSTATUS st = editor.set_value(k, L"Element", 0, REG_BINARY, device.data(), static_cast<DWORD>(device.size()));
    editor.close_key(k);
    if (st != ERROR_SUCCESS) return false;
  }
  return true;
}

}  // namespace conversion
