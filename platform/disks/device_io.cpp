/*
 * Answers Win32-style device calls for the disks and volumes of the disk table, the journal
 * driver's device and storage adapters. CreateFileW resolves a name into a device_object, which is
 * the handle itself; DeviceIoControl, ReadFileAt and WriteFileAt work on it until CloseHandle
 * deletes it. Controls go first to an adapter or the journal driver if the handle belongs to one,
 * otherwise to the volume or disk handlers, which read the disk's entry anew where attributes
 * matter. Volume handles share the disk's backing, so volume offsets are shifted by the volume's
 * start. Failures return false, INVALID_HANDLE_VALUE or null and leave their code in the last
 * error.
 */
#include "platform/disks/device_io.hpp"

#include "platform/disks/disk_bytes.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <memory>
#include <optional>
#include <vector>

#include "platform/disks/file_system.hpp"
#include "platform/disks/volume_files.hpp"
#include "platform/errors.hpp"
#include "platform/journal_driver/journal_driver.hpp"
#include "platform/storport/adapter_port.hpp"

namespace platform::disks {

// State behind one handle. It has no destructor of its own: io is released with the object, but
// the bare descriptors volume_lock and adapter must be closed by CloseHandle before the delete.
struct device_object {
  bool is_volume = false;
  // The entry as found at open. Code that depends on attributes such as read_only goes through
  // current() instead.
  disk_entry disk;
  volume_info volume;
  std::unique_ptr<backing_io> io;  // none for the journal driver's device
  // The access asked for at open. Opening does not compare it with the disk's read-only attribute,
  // so the single calls test both the bits here and the attribute.
  DWORD access = 0;
  std::uint64_t journal_driver = 0;  // the driver's generation for a handle of "\\.\ZKJR"
  bool wrote = false;                // the journal driver records the writes when the handle closes
  int volume_lock = -1;              // FSCTL_LOCK_VOLUME: the volume's writer lock, held
  int adapter = -1;                  // a storage adapter's control channel: its host connection
};

// A snapshot of volume names taken by FindFirstVolumeW; next is the index of the name to hand out,
// so volumes that come or go during the search do not shift it.
struct volume_find {
  std::vector<std::wstring> names;
  std::size_t next = 0;
};

namespace {

// Sets the last error and yields false, so that a failing path can be written as one return
// statement.
bool fail(DWORD error) {
  SetLastError(error);
  return false;
}

// Rules out just the two sentinel values. A handle that was already closed still passes, so
// callers must not use one after CloseHandle.
bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// The disk's current entry (attributes change under open handles).
disk_entry current(const device_object& o) {
  // When the disk has left the table, the entry from open time is used, so an open handle keeps
  // working with its last known attributes.
  auto d = find_disk(o.disk.number);
  return d ? *d : o.disk;
}

// Size of the whole disk, also for a volume handle. A handle without io and every failure of the
// backing come out as ERROR_NOT_READY; the backing's own code is dropped.
bool disk_size(const device_object& o, std::uint64_t& size) {
  if (!o.io || o.io->size(size) != ERROR_SUCCESS) return fail(ERROR_NOT_READY);
  return true;
}

// Hands out a fixed-size structure whole or not at all. memcpy is used because the caller's buffer
// need not be aligned for T.
template <class T>
bool put(const T& value, void* out, DWORD out_size, DWORD* returned) {
  if (out == nullptr || out_size < sizeof(T)) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(out, &value, sizeof(T));
  if (returned) *returned = sizeof(T);
  return true;
}

// Fills a fixed-width field: text longer than width is cut, shorter text is padded, and no
// terminator is added. Four letters in a field of 8 padded with spaces give the letters and four
// spaces.
void copy_text(char* dst, std::size_t width, const std::string& text, char pad) {
  std::memset(dst, pad, width);
  std::memcpy(dst, text.data(), std::min(width, text.size()));
}

// Builds the descriptor as a fixed part followed by the NUL-terminated strings, each found by its
// byte offset from the start. With a fixed part of 36 bytes, a three-letter vendor gets offset 36
// and the product after it offset 40.
bool device_descriptor(const disk_entry& d, void* out, DWORD out_size, DWORD* returned) {
  std::vector<std::uint8_t> buffer(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));
  STORAGE_DEVICE_DESCRIPTOR desc{};
  auto append = [&](const std::string& text) -> DWORD {
    // Offset 0 tells the reader that the string is absent; no real string can have it, since the
    // fixed part lies there.
    if (text.empty()) return 0;
    auto offset = static_cast<DWORD>(buffer.size());
    buffer.insert(buffer.end(), text.begin(), text.end());
    buffer.push_back(0);
    return offset;
  };
  desc.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
  desc.DeviceType = d.cdrom ? 5 : 0;
  desc.RemovableMedia = d.removable || d.cdrom ? 1 : 0;
  desc.CommandQueueing = 0;
  desc.VendorIdOffset = append(d.vendor);
  desc.ProductIdOffset = append(d.product);
  desc.ProductRevisionOffset = append(d.revision);
  desc.SerialNumberOffset = append(d.serial);
  desc.BusType = d.bus_type;
  desc.Size = static_cast<DWORD>(buffer.size());
  // The fixed part goes in last, because the offsets and Size are known only after the strings
  // have been appended.
  std::memcpy(buffer.data(), &desc, offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));
  if (out == nullptr || out_size < 8) return fail(ERROR_INSUFFICIENT_BUFFER);
  // A short buffer gets as much as fits and the call still succeeds. A caller can thus pass 8
  // bytes, read Size from them, and ask again with a buffer of that size.
  DWORD n = std::min<DWORD>(out_size, static_cast<DWORD>(buffer.size()));
  std::memcpy(out, buffer.data(), n);
  if (returned) *returned = n;
  return true;
}

bool query_property(const disk_entry& d, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) {
  if (in == nullptr || in_size < 8) return fail(ERROR_INVALID_PARAMETER);
  STORAGE_PROPERTY_QUERY q{};
  // Only the property id and the query type are needed, so 8 bytes of input suffice and the rest
  // of q stays zero.
  std::memcpy(&q, in, 8);
  if (q.QueryType != PropertyStandardQuery) return fail(ERROR_NOT_SUPPORTED);
  if (q.PropertyId == StorageDeviceProperty) return device_descriptor(d, out, out_size, returned);
  if (q.PropertyId == StorageAccessAlignmentProperty) {
    STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR a{};
    a.Version = a.Size = sizeof a;
    a.BytesPerCacheLine = 64;
    a.BytesPerLogicalSector = d.logical_sector_size;
    a.BytesPerPhysicalSector = d.physical_sector_size;
    return put(a, out, out_size, returned);
  }
  return fail(ERROR_NOT_SUPPORTED);
}

// Answers a SCSI command from the disk's table entry without touching a device. INQUIRY is the one
// command served; any other completes as a successful control whose ScsiStatus reports the
// refusal, so callers must look at both results.
bool scsi_pass_through(const disk_entry& d, const void* in, DWORD in_size, void* out, DWORD out_size,
                       DWORD* returned) {
  if (!d.scsi) return fail(ERROR_INVALID_FUNCTION);
  if (in == nullptr || in_size < sizeof(SCSI_PASS_THROUGH) || out == nullptr || out_size < sizeof(SCSI_PASS_THROUGH))
    return fail(ERROR_INVALID_PARAMETER);
  SCSI_PASS_THROUGH spt;
  std::memcpy(&spt, in, sizeof spt);
  if (spt.Length != sizeof(SCSI_PASS_THROUGH) || spt.CdbLength == 0 || spt.CdbLength > 16)
    return fail(ERROR_INVALID_PARAMETER);
  // The offset is tested first so that the subtraction cannot wrap. With a 100-byte buffer and
  // offset 60, a transfer of 40 passes and one of 41 is refused.
  if (spt.DataTransferLength > 0 &&
      (spt.DataBufferOffset > out_size || spt.DataTransferLength > out_size - spt.DataBufferOffset))
    return fail(ERROR_INVALID_PARAMETER);
  // The reply header shares the buffer with the data, so the request is carried over first. The
  // two buffers may overlap, hence memmove; spt was copied out before and is not affected.
  if (out != in) std::memmove(out, in, std::min(in_size, out_size));
  auto* base = static_cast<std::uint8_t*>(out);
  SCSI_PASS_THROUGH reply = spt;
  if (spt.Cdb[0] != SCSIOP_INQUIRY || spt.DataIn != SCSI_IOCTL_DATA_IN) {
    reply.ScsiStatus = 2;  // check condition: the command is not supported
    reply.DataTransferLength = 0;
  } else {
    std::uint8_t data[56] = {};
    data[0] = d.cdrom ? 5 : 0;
    data[1] = d.removable || d.cdrom ? 0x80 : 0;
    data[2] = 5;
    data[3] = 2;
    // The additional length counts the bytes after the first five: 56 - 5 = 51.
    data[4] = sizeof data - 5;
    copy_text(reinterpret_cast<char*>(data + 8), 8, d.vendor, ' ');
    copy_text(reinterpret_cast<char*>(data + 16), 16, d.product, ' ');
    copy_text(reinterpret_cast<char*>(data + 32), 4, d.revision, ' ');
    copy_text(reinterpret_cast<char*>(data + 36), 20, d.serial, '\0');
    // The reply is limited by the caller's buffer, the 56 bytes built here and the allocation
    // length in CDB byte 4. An allocation length of 36 returns everything up to the revision and
    // leaves out the serial; 0 returns no data.
    DWORD n = std::min<DWORD>({spt.DataTransferLength, sizeof data, spt.Cdb[4] ? DWORD{spt.Cdb[4]} : 0u});
    std::memcpy(base + spt.DataBufferOffset, data, n);
    reply.ScsiStatus = 0;
    reply.DataTransferLength = n;
  }
  std::memcpy(base, &reply, sizeof reply);
  // Counts from the start of the buffer, so the gap between header and data is included.
  if (returned) *returned = static_cast<DWORD>(spt.DataBufferOffset + reply.DataTransferLength);
  return true;
}

// Reads the partition table from the disk and turns it into the variable-length layout structure.
// The size is checked before anything is written, and drive_layout_size(i) serves both as the size
// of a layout with i entries and as the offset of entry i.
bool drive_layout(const disk_entry& d, void* out, DWORD out_size, DWORD* returned) {
  partition_table t;
  std::string error;
  if (!read_disk_table(d, t, error)) return fail(ERROR_INVALID_DATA);
  std::size_t count = t.style == table_style::raw ? 0 : t.entries.size();
  // Room for one entry is demanded even when there is none, so a raw or empty disk needs the same
  // buffer as a disk with one partition.
  std::size_t needed = drive_layout_size(std::max<std::size_t>(count, 1));
  if (out == nullptr || out_size < needed) return fail(ERROR_INSUFFICIENT_BUFFER);
  // Records are copied into the caller's buffer, which need not be aligned.
  std::memset(out, 0, needed);
  DRIVE_LAYOUT_INFORMATION_EX header{};
  header.PartitionCount = static_cast<DWORD>(count);
  if (t.style == table_style::raw) {
    header.PartitionStyle = PARTITION_STYLE_RAW;
  } else if (t.style == table_style::mbr) {
    header.PartitionStyle = PARTITION_STYLE_MBR;
    header.Mbr.Signature = t.signature;
  } else {
    header.PartitionStyle = PARTITION_STYLE_GPT;
    header.Gpt.DiskId = t.disk_id;
    header.Gpt.StartingUsableOffset = static_cast<LONGLONG>(t.first_usable);
    header.Gpt.UsableLength = static_cast<LONGLONG>(t.usable_length);
    header.Gpt.MaxPartitionCount = t.max_entries;
  }
  // Copies only the part before the entry array; the entries follow one by one below.
  std::memcpy(out, &header, drive_layout_size(0));
  for (std::size_t i = 0; i < count; ++i) {
    const table_entry& e = t.entries[i];
    PARTITION_INFORMATION_EX p{};
    p.PartitionStyle = header.PartitionStyle;
    p.StartingOffset = static_cast<LONGLONG>(e.offset);
    p.PartitionLength = static_cast<LONGLONG>(e.length);
    p.PartitionNumber = e.number;
    if (t.style == table_style::mbr) {
      p.Mbr.PartitionType = e.mbr_type;
      p.Mbr.BootIndicator = e.boot ? 1 : 0;
      p.Mbr.RecognizedPartition = e.length != 0 && is_recognized_mbr_type(e.mbr_type) ? 1 : 0;
      p.Mbr.HiddenSectors = e.hidden_sectors;
    } else {
      p.Gpt.PartitionType = e.type;
      p.Gpt.PartitionId = e.id;
      p.Gpt.Attributes = e.attributes;
      // The name field holds 36 UTF-16 units. A shorter name is followed by zeros from p's
      // initialisation, one of full length has no terminator.
      std::copy_n(e.name.begin(), std::min<std::size_t>(e.name.size(), 36), p.Gpt.Name);
    }
    std::memcpy(static_cast<std::uint8_t*>(out) + drive_layout_size(i), &p, sizeof p);
  }
  if (returned) *returned = static_cast<DWORD>(needed);
  return true;
}

// Writes one 16-byte MBR slot, start and count in sectors. An unused slot is left all zero.
void put_slot(std::uint8_t* e, bool boot, std::uint8_t type, std::uint64_t start, std::uint64_t count) {
  std::memset(e, 0, 16);
  if (type == 0 || count == 0) return;
  e[0] = boot ? 0x80 : 0;
  // Fixed CHS bytes for both start and end; the real position is in the LBA fields below.
  e[1] = 0xFE, e[2] = 0xFF, e[3] = 0xFF;
  e[4] = type;
  e[5] = 0xFE, e[6] = 0xFF, e[7] = 0xFF;
  // Little-endian whatever the host: start 2048 (0x800) becomes the bytes 00 08 00 00.
  for (int i = 0; i < 4; ++i) e[8 + i] = static_cast<std::uint8_t>(start >> (8 * i));
  for (int i = 0; i < 4; ++i) e[12 + i] = static_cast<std::uint8_t>(count >> (8 * i));
}

// The sectors of an MBR layout's extended boot records: group k of four
// entries (from entry 4) is the EBR at the container's start (k = 0) or at
// the previous group's link; its first entry is the logical partition, its
// second the link to the next EBR. Starts and ends are checked by the caller.
bool ebr_chain(const std::vector<table_entry>& entries, std::uint32_t bps, sector_writes& out) {
  const table_entry* container = nullptr;
  for (std::size_t i = 0; i < 4 && i < entries.size(); ++i)
    if (entries[i].length && is_extended_mbr_type(entries[i].mbr_type)) container = &entries[i];
  // Without groups beyond the primary slots there is no chain, and nothing is added to out.
  if (entries.size() <= 4) return true;
  // With no container there is nowhere to put logical partitions, so the further groups are
  // accepted only if they are all empty.
  if (!container) {
    for (std::size_t i = 4; i < entries.size(); ++i)
      if (entries[i].length) return false;
    return true;
  }
  const std::uint64_t base = container->offset / bps, end = base + container->length / bps;
  std::uint64_t ebr = base;
  // Expects a multiple of four entries, which set_drive_layout checks before the call; a trailing
  // partial group would not be looked at.
  for (std::size_t g = 4; g + 4 <= entries.size(); g += 4) {
    const table_entry& logical = entries[g];
    const table_entry& link = entries[g + 1];
    if (entries[g + 2].length || entries[g + 3].length) return false;
    if (link.length && !is_extended_mbr_type(link.mbr_type)) return false;
    std::vector<std::uint8_t> sector(bps, 0);
    // A logical partition must start after its own EBR sector and end within the container. It may
    // not itself be an extended type, as that is reserved for the link entry.
    if (logical.length) {
      if (is_extended_mbr_type(logical.mbr_type) || logical.offset / bps <= ebr ||
          logical.offset / bps + logical.length / bps > end)
        return false;
      // The two starts have different origins: the logical one counts from this EBR, the link
      // below from the container. With the container at sector 2048, a logical at 4096 is stored
      // as 2048 and a link to 10240 as 8192; in the EBR at 10240, a logical at 12288 is stored as
      // 2048 again.
      put_slot(sector.data() + 446, logical.boot, logical.mbr_type, logical.offset / bps - ebr, logical.length / bps);
    }
    const bool more = link.length != 0;
    if (more) {
      // Each link must point further on than the current EBR, so the chain cannot loop or
      // overwrite an EBR already built.
      if (link.offset / bps <= ebr || link.offset / bps + link.length / bps > end) return false;
      put_slot(sector.data() + 462, false, 0x05, link.offset / bps - base, link.length / bps);
    }
    sector[510] = 0x55;
    sector[511] = 0xAA;
    out.emplace_back(ebr * bps, std::move(sector));
    // The chain ends at the first group without a link. Used entries after it could not be reached
    // by a reader, so they make the layout invalid.
    if (!more) {
      for (std::size_t i = g + 4; i < entries.size(); ++i)
        if (entries[i].length) return false;
      return true;
    }
    ebr = link.offset / bps;
  }
  return true;
}

// IOCTL_DISK_SET_DRIVE_LAYOUT_EX: the layout written through the table
// writer, of either style whatever the disk holds. MBR: a count that is a multiple of four, entries 0 to 3 the
// primary slots, each further four one extended boot record; GPT: the used
// entries with their GUIDs, attributes and names. A layout that overlaps,
// lies outside the disk or past 2^32 sectors (MBR) is ERROR_INVALID_PARAMETER.
bool set_drive_layout(device_object& o, const disk_entry& d, const void* in, DWORD in_size) {
  if (!(o.access & GENERIC_WRITE)) return fail(ERROR_ACCESS_DENIED);
  if (d.read_only) return fail(ERROR_WRITE_PROTECT);
  if (in == nullptr || in_size < drive_layout_size(0)) return fail(ERROR_INVALID_PARAMETER);
  DRIVE_LAYOUT_INFORMATION_EX header{};
  std::memcpy(&header, in, drive_layout_size(0));
  const std::size_t count = header.PartitionCount;
  // The cap comes first, so that the size computed from the caller's count stays small; after it
  // the input is known to hold all the entries the loop reads.
  if (count > 4096 || in_size < drive_layout_size(count)) return fail(ERROR_INVALID_PARAMETER);
  std::uint64_t size = 0;
  if (!disk_size(o, size)) return false;
  const std::uint32_t bps = d.logical_sector_size ? d.logical_sector_size : 512;
  partition_table t;
  // Byte ranges [start, end) of the partitions that may not overlap.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> used;
  for (std::size_t i = 0; i < count; ++i) {
    PARTITION_INFORMATION_EX p;
    std::memcpy(&p, static_cast<const std::uint8_t*>(in) + drive_layout_size(i), sizeof p);
    table_entry e;
    if (p.StartingOffset < 0 || p.PartitionLength < 0) return fail(ERROR_INVALID_PARAMETER);
    e.offset = static_cast<std::uint64_t>(p.StartingOffset);
    e.length = static_cast<std::uint64_t>(p.PartitionLength);
    // Offset and length must be whole sectors within the disk. Testing the offset first keeps size
    // - e.offset from wrapping, and the sum is never formed before it is known to fit.
    if (e.offset % bps || e.length % bps || e.offset > size || e.length > size - e.offset)
      return fail(ERROR_INVALID_PARAMETER);
    if (header.PartitionStyle == PARTITION_STYLE_MBR) {
      e.mbr_type = p.Mbr.PartitionType;
      e.boot = p.Mbr.BootIndicator != 0;
      // Type 0 marks an unused MBR slot whatever its length says. The entry is still kept, because
      // the position in the list decides which slot or boot record it belongs to.
      if (e.mbr_type == 0) e.length = 0;
      // MBR slots store 32-bit sector numbers. At 512 bytes a sector, a partition may end at 2 TiB
      // exactly, but not beyond.
      if (e.length && (e.offset / bps > 0xFFFFFFFFu || e.length / bps > 0xFFFFFFFFu ||
                       (e.offset + e.length) / bps > 0x100000000ull))
        return fail(ERROR_INVALID_PARAMETER);
      e.container = e.length && is_extended_mbr_type(e.mbr_type);
    } else if (header.PartitionStyle == PARTITION_STYLE_GPT) {
      e.type = p.Gpt.PartitionType;
      e.id = p.Gpt.PartitionId;
      e.attributes = p.Gpt.Attributes;
      for (int c = 0; c < 36 && p.Gpt.Name[c]; ++c) e.name.push_back(p.Gpt.Name[c]);
      // Unused GPT entries are dropped, so the ones that follow move up; their order is kept.
      if (is_zero_guid(e.type)) continue;
    } else {
      return fail(ERROR_INVALID_PARAMETER);
    }
    // Containers stay out of the overlap check because logical partitions lie inside them. Link
    // entries of the boot records have an extended type too and are left out in the same way.
    if (e.length && !e.container) used.emplace_back(e.offset, e.offset + e.length);
    t.entries.push_back(std::move(e));
  }
  // Once sorted by start, comparing neighbours finds any overlap. Ranges that merely touch are
  // fine: one ending at 2 MiB and the next starting there pass.
  std::sort(used.begin(), used.end());
  for (std::size_t i = 1; i < used.size(); ++i)
    if (used[i].first < used[i - 1].second) return fail(ERROR_INVALID_PARAMETER);
  sector_writes writes;
  std::string error;
  if (header.PartitionStyle == PARTITION_STYLE_MBR) {
    // Must be settled before ebr_chain, which walks the entries in groups of four.
    if (count % 4 != 0) return fail(ERROR_INVALID_PARAMETER);
    t.style = table_style::mbr;
    t.signature = header.Mbr.Signature;
    // Sector 0 keeps its boot code.
    std::vector<std::uint8_t> boot(bps, 0);
    std::size_t done = 0;
    if (o.io->read(0, boot.data(), boot.size(), done) != ERROR_SUCCESS || done != boot.size())
      return fail(ERROR_READ_FAULT);
    if (!build_table_sectors(t, size, bps, boot, writes, error)) return fail(ERROR_INVALID_PARAMETER);
    if (!ebr_chain(t.entries, bps, writes)) return fail(ERROR_INVALID_PARAMETER);
  } else {
    t.style = table_style::gpt;
    t.disk_id = header.Gpt.DiskId;
    t.max_entries = header.Gpt.MaxPartitionCount;
    if (!build_table_sectors(t, size, bps, {}, writes, error)) return fail(ERROR_INVALID_PARAMETER);
  }
  // A layout of the other style changes the disk in one control, in an
  // order where a writer stopped at any point leaves a whole table: what
  // sector 0 will point to first, then sector 0 itself (its 0xEE entry or
  // its absence decides the style), and only then the GPT headers an MBR
  // no longer uses are cleared.
  std::stable_partition(writes.begin(), writes.end(), [](const auto& w) { return w.first != 0; });
  // The places a GPT header can be: LBA 1 and the last whole sector. A disk of 1000100 bytes with
  // 512-byte sectors has 1953 whole sectors, so the second place is byte 999424.
  if (header.PartitionStyle == PARTITION_STYLE_MBR)
    for (const std::uint64_t at : {std::uint64_t{bps}, size / bps * bps - bps}) {
      std::vector<std::uint8_t> s(bps, 0);
      std::size_t done = 0;
      if (o.io->read(at, s.data(), s.size(), done) != ERROR_SUCCESS || done != s.size()) return fail(ERROR_READ_FAULT);
      // Only a sector with the GPT signature is cleared, since under an MBR layout the last sector
      // may belong to a partition's data. All reads happen before the first write, so a read error
      // leaves the disk unchanged.
      if (std::memcmp(s.data(), "EFI PART", 8) == 0) writes.emplace_back(at, std::vector<std::uint8_t>(bps, 0));
    }
  // Stops at the first error; sectors written before it stay written, which is why the order above
  // matters.
  for (const auto& [offset, bytes] : writes)
    if (DWORD e = o.io->write(offset, bytes.data(), bytes.size())) return fail(e);
  o.wrote = true;
  return true;
}

// IOCTL_DISK_CREATE_DISK: an empty table. MBR: sector 0 keeps its boot code
// and gets the signature (0: a random non-zero one), its four entries
// cleared; both GPT headers (LBA 1 and the last LBA) are zeroed so that no
// reader takes the disk for a damaged GPT. GPT: the disk GUID and the entry
// count, both headers and both (empty) arrays.
bool create_disk(device_object& o, const disk_entry& d, const void* in, DWORD in_size) {
  if (!(o.access & GENERIC_WRITE)) return fail(ERROR_ACCESS_DENIED);
  if (d.read_only) return fail(ERROR_WRITE_PROTECT);
  if (in == nullptr || in_size < sizeof(CREATE_DISK)) return fail(ERROR_INVALID_PARAMETER);
  CREATE_DISK request;
  std::memcpy(&request, in, sizeof request);
  std::uint64_t size = 0;
  if (!disk_size(o, size)) return false;
  const std::uint32_t bps = d.logical_sector_size ? d.logical_sector_size : 512;
  // Holds for both styles: at 512 bytes a sector, a disk below 34816 bytes is refused. It also
  // ensures that sector 0, LBA 1 and the last sector are three different sectors.
  if (size / bps < 68) return fail(ERROR_INVALID_PARAMETER);
  sector_writes writes;
  if (request.PartitionStyle == PARTITION_STYLE_MBR) {
    std::vector<std::uint8_t> mbr(bps, 0);
    std::size_t done = 0;
    if (o.io->read(0, mbr.data(), mbr.size(), done) != ERROR_SUCCESS || done != mbr.size())
      return fail(ERROR_READ_FAULT);
    std::uint32_t signature = request.Mbr.Signature;
    // Zero asks for a signature to be drawn, and the loop draws again should the random bytes come
    // out as zero.
    while (signature == 0) {
      std::uint8_t b[4] = {};
      if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) return fail(ERROR_GEN_FAILURE);
      // The top byte is widened to unsigned before the shift, as shifting it by 24 as an int could
      // reach the sign bit.
      signature = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    }
    for (int i = 0; i < 4; ++i) mbr[440 + i] = static_cast<std::uint8_t>(signature >> (8 * i));
    // The four slots of 16 bytes, 446 to 509; the boot code before the signature at 440 is left as
    // read.
    std::memset(mbr.data() + 446, 0, 64);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    writes.emplace_back(0, std::move(mbr));
    // The headers are cleared without looking for a signature first, unlike in set_drive_layout:
    // the new table is empty, so no partition can own these sectors.
    writes.emplace_back(bps, std::vector<std::uint8_t>(bps, 0));
    writes.emplace_back(size / bps * bps - bps, std::vector<std::uint8_t>(bps, 0));
  } else if (request.PartitionStyle == PARTITION_STYLE_GPT) {
    partition_table t;
    t.style = table_style::gpt;
    t.disk_id = request.Gpt.DiskId;
    t.max_entries = request.Gpt.MaxPartitionCount;
    std::string error;
    if (!build_table_sectors(t, size, bps, {}, writes, error)) return fail(ERROR_INVALID_PARAMETER);
  } else {
    return fail(ERROR_INVALID_PARAMETER);
  }
  for (const auto& [offset, bytes] : writes)
    if (DWORD e = o.io->write(offset, bytes.data(), bytes.size())) return fail(e);
  o.wrote = true;
  return true;
}

// Controls for whole-disk handles. Works on the entry as it is now, so an attribute changed
// through another handle takes effect here at once.
bool disk_control(device_object& o, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                  DWORD* returned) {
  disk_entry d = current(o);
  if (code == IOCTL_DISK_GET_DISK_ATTRIBUTES) {
    GET_DISK_ATTRIBUTES a{};
    a.Version = sizeof a;
    a.Attributes = (d.offline ? DISK_ATTRIBUTE_OFFLINE : 0) | (d.read_only ? DISK_ATTRIBUTE_READ_ONLY : 0);
    return put(a, out, out_size, returned);
  }
  if (code == IOCTL_DISK_SET_DISK_ATTRIBUTES) {
    if (!(o.access & GENERIC_WRITE)) return fail(ERROR_ACCESS_DENIED);
    SET_DISK_ATTRIBUTES a;
    if (in == nullptr || in_size < sizeof a) return fail(ERROR_INVALID_PARAMETER);
    std::memcpy(&a, in, sizeof a);
    // Version must equal the structure's size, and a mask bit other than the two known attributes
    // fails the whole request rather than being ignored.
    if (a.Version != sizeof a || (a.AttributesMask & ~(DISK_ATTRIBUTE_OFFLINE | DISK_ATTRIBUTE_READ_ONLY)))
      return fail(ERROR_INVALID_PARAMETER);
    // Only attributes named in the mask change. A mask of just READ_ONLY with Attributes 0 makes
    // the disk writable and leaves its offline state alone.
    bool offline = (a.AttributesMask & DISK_ATTRIBUTE_OFFLINE) ? (a.Attributes & DISK_ATTRIBUTE_OFFLINE) != 0 : d.offline;
    bool read_only =
        (a.AttributesMask & DISK_ATTRIBUTE_READ_ONLY) ? (a.Attributes & DISK_ATTRIBUTE_READ_ONLY) != 0 : d.read_only;
    if (!set_disk_attributes(d.number, offline, read_only)) return fail(ERROR_GEN_FAILURE);
    if (returned) *returned = 0;
    return true;
  }
  // Nothing to refresh: the entry is looked up again for each control, so the request simply
  // succeeds.
  if (code == IOCTL_DISK_UPDATE_PROPERTIES) {
    if (returned) *returned = 0;
    return true;
  }
  if (code == IOCTL_DISK_GET_DRIVE_LAYOUT_EX) return drive_layout(d, out, out_size, returned);
  if (code == IOCTL_DISK_SET_DRIVE_LAYOUT_EX) return set_drive_layout(o, d, in, in_size);
  if (code == IOCTL_DISK_CREATE_DISK) return create_disk(o, d, in, in_size);
  if (code == IOCTL_DISK_IS_WRITABLE) {
    if (d.read_only) return fail(ERROR_WRITE_PROTECT);
    if (returned) *returned = 0;
    return true;
  }
  if (code == IOCTL_DISK_IS_CLUSTERED) {
    if (out == nullptr || out_size < 1) return fail(ERROR_INSUFFICIENT_BUFFER);
    *static_cast<std::uint8_t*>(out) = d.clustered ? 1 : 0;
    if (returned) *returned = 1;
    return true;
  }
  if (code == IOCTL_SCSI_GET_ADDRESS) {
    if (!d.scsi) return fail(ERROR_INVALID_FUNCTION);
    SCSI_ADDRESS a{sizeof(SCSI_ADDRESS), d.scsi->port, d.scsi->path_id, d.scsi->target_id, d.scsi->lun};
    return put(a, out, out_size, returned);
  }
  if (code == IOCTL_SCSI_PASS_THROUGH) return scsi_pass_through(d, in, in_size, out, out_size, returned);
  return fail(ERROR_INVALID_FUNCTION);
}

// FSCTL_LOCK_VOLUME takes the volume's writer lock (the one of every process
// that writes its files) without waiting: ERROR_ACCESS_DENIED while another
// holder has it; unlocking releases it. FSCTL_DISMOUNT_VOLUME marks the file
// system dismounted (with or without the lock, as a forced dismount) until
// a file of it is reached again; FSCTL_IS_VOLUME_MOUNTED fails meanwhile.
bool volume_lock_control(device_object& o, DWORD code, DWORD* returned) {
  if (returned) *returned = 0;
  if (code == FSCTL_LOCK_VOLUME) {
    // A second lock through the same handle fails too; volume_lock being 0 or more means that this
    // handle holds the lock.
    if (o.volume_lock >= 0) return fail(ERROR_ACCESS_DENIED);
    // An optical disc has no writers to keep out: the handle holds the lock.
    if (o.volume.cdrom) {
      // A placeholder descriptor keeps that meaning of volume_lock, so unlocking and CloseHandle
      // treat discs and other volumes alike.
      o.volume_lock = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      return o.volume_lock >= 0 ? true : fail(ERROR_ACCESS_DENIED);
    }
    volume_slice slice;
    DWORD error = 0;
    int fd = lock_volume(o.volume.name, true, slice, error, false);
    // A write-protected volume keeps its own code; every other reason is reported as access
    // denied.
    if (fd < 0) return fail(error == ERROR_WRITE_PROTECT ? ERROR_WRITE_PROTECT : ERROR_ACCESS_DENIED);
    o.volume_lock = fd;
    return true;
  }
  if (code == FSCTL_DISMOUNT_VOLUME) {
    // Forced without the lock: open files of the volume are cut off.
    mark_volume_dismounted(o.volume.disk_number, o.volume.offset);
    return true;
  }
  if (code == FSCTL_IS_VOLUME_MOUNTED) {
    if (volume_dismounted(o.volume.disk_number, o.volume.offset)) return fail(ERROR_NOT_READY);
    return true;
  }
  // FSCTL_UNLOCK_VOLUME is the one code left here, as volume_control passes on just these four.
  if (o.volume_lock < 0) return fail(ERROR_NOT_LOCKED);
  ::close(o.volume_lock);
  o.volume_lock = -1;
  return true;
}

// IOCTL_STORAGE_EJECT_MEDIA on an optical drive's volume: the drive's
// entry loses its medium (its backing).
bool eject_media(device_object& o, DWORD* returned) {
  if (returned) *returned = 0;
  if (!o.volume.cdrom) return fail(ERROR_INVALID_FUNCTION);
  auto entry = find_disk(o.volume.disk_number);
  if (!entry) return fail(ERROR_NOT_READY);
  // Works on a fresh copy of the table entry and saves it. The handle's own io stays open, so the
  // change shows when the drive is opened the next time.
  entry->backing.clear();
  return save_disk(*entry) ? true : fail(ERROR_WRITE_FAULT);
}

// Controls for volume handles. Eject and the lock family come first because they also apply to
// optical volumes, which the extents query refuses.
bool volume_control(device_object& o, DWORD code, void* out, DWORD out_size, DWORD* returned) {
  if (code == IOCTL_STORAGE_EJECT_MEDIA) return eject_media(o, returned);
  if (code == FSCTL_LOCK_VOLUME || code == FSCTL_UNLOCK_VOLUME || code == FSCTL_DISMOUNT_VOLUME ||
      code == FSCTL_IS_VOLUME_MOUNTED)
    return volume_lock_control(o, code, returned);
  if (code != IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS || o.volume.cdrom) return fail(ERROR_INVALID_FUNCTION);
  if (out == nullptr || out_size < sizeof(VOLUME_DISK_EXTENTS)) return fail(ERROR_INSUFFICIENT_BUFFER);
  VOLUME_DISK_EXTENTS e{};
  // A volume here is one contiguous slice of one disk, so a single extent describes it.
  e.NumberOfDiskExtents = 1;
  e.Extents[0].DiskNumber = o.volume.disk_number;
  e.Extents[0].StartingOffset = static_cast<LONGLONG>(o.volume.offset);
  e.Extents[0].ExtentLength = static_cast<LONGLONG>(o.volume.length);
  return put(e, out, out_size, returned);
}

// Reads of a volume's bytes for the file-system probe.
bool probe(const volume_info& v, file_system_info& info) {
  DWORD error = 0;
  // Opens its own read-only view of the backing, since the callers have a volume name and no
  // handle; it is closed on return.
  auto io = backing_io::open(v.backing, v.format, false, error);
  if (!io) return fail(ERROR_NOT_READY);
  volume_reader reader = [&](std::uint64_t offset, void* buffer, std::size_t size) {
    std::size_t done = 0;
    // Shifts offsets from the volume to the disk and treats a short read as failure, so the probe
    // never interprets a partly filled buffer.
    return io->read(v.offset + offset, buffer, size, done) == ERROR_SUCCESS && done == size;
  };
  bool ok = probe_file_system(reader, v.length, info);
  if (!ok) return fail(ERROR_UNRECOGNIZED_VOLUME);
  return true;
}

// Resolves a root path for the calls that take one. The trailing backslash is required, and the
// last error is set on either failure, so callers can return at once.
std::optional<volume_info> root_volume(const std::wstring& root) {
  if (root.empty() || root.back() != L'\\') {
    SetLastError(ERROR_INVALID_NAME);
    return std::nullopt;
  }
  auto v = resolve_volume(root);
  if (!v) SetLastError(ERROR_PATH_NOT_FOUND);
  return v;
}

// length counts the terminator: a label of four letters needs 5. A null target means the caller
// does not want the text and always fits. The last error is left to the caller.
bool fits(std::wstring* target, const std::wstring& text, DWORD length) {
  if (!target) return true;
  if (text.size() + 1 > length) return false;
  *target = text;
  return true;
}

}  // namespace

// Tries the name as the journal device, an adapter interface, a disk and then a volume, and the
// first match decides the kind of handle. The share mode and flags are ignored, and nothing can be
// created, so only OPEN_EXISTING is accepted. The object belongs to the unique_ptr until release()
// passes it to the caller, who must give it to CloseHandle.
HANDLE CreateFileW(const std::wstring& name, DWORD access, DWORD, DWORD disposition, DWORD) {
  if (disposition != OPEN_EXISTING) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  auto o = std::make_unique<device_object>();
  o->access = access;
  if (fold_name(name) == fold_name(journal_driver::device_name)) {
    // Generation 0 means there is no driver to open. The value is kept because each control passes
    // it back, and a non-zero one marks the handle as the driver's.
    o->journal_driver = journal_driver::generation();
    if (o->journal_driver == 0) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    return o.release();
  }
  // An empty service name means the name is not an adapter interface, and the search goes on.
  if (std::wstring service = storport::adapter_service_of_interface(name); !service.empty()) {
    DWORD error = 0;
    o->adapter = storport::connect_adapter_host(service, error);
    if (o->adapter < 0) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
    return o.release();
  }
  if (auto d = resolve_disk_name(name)) {
    o->disk = *d;
  } else if (auto v = resolve_volume(name)) {
    if (!name.empty() && name.back() == L'\\' && fold_name(name).rfind(L"\\\\?\\volume{", 0) == 0) {
      // "\\?\Volume{...}\" names the root folder, not the device.
      SetLastError(ERROR_PATH_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    // The volume's disk is needed as well, because reads, writes and attribute checks all go
    // through the disk's entry.
    auto d = find_disk(v->disk_number);
    if (!d) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    o->is_volume = true;
    o->disk = *d;
    o->volume = *v;
  } else {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  DWORD e = 0;
  // Opens the backing of the whole disk for volumes too; ReadFileAt and WriteFileAt add the
  // volume's offset. It is opened even when access is 0, since controls such as the geometry query
  // need the size.
  o->io = backing_io::open(o->disk.backing, o->disk.format, (access & GENERIC_WRITE) != 0, e);
  if (!o->io) {
    // The name itself was found, so a missing backing means a drive without its medium and not a
    // missing device.
    SetLastError(e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? ERROR_NOT_READY : e);
    return INVALID_HANDLE_VALUE;
  }
  return o.release();
}

bool CloseHandle(HANDLE handle) {
  if (!valid(handle)) return fail(ERROR_INVALID_HANDLE);
  // Comes before the delete because it needs the backing's path. It runs once per handle, however
  // many writes were made, and not at all if wrote was never set.
  if (handle->wrote) journal_driver::record_backing(handle->disk.backing.string());
  if (handle->volume_lock >= 0) ::close(handle->volume_lock);
  if (handle->adapter >= 0) ::close(handle->adapter);
  delete handle;
  return true;
}

bool FlushFileBuffers(HANDLE handle) {
  // Handles of the journal driver and of adapters have no io and are refused as invalid.
  if (!valid(handle) || !handle->io) return fail(ERROR_INVALID_HANDLE);
  if (DWORD e = handle->io->flush()) return fail(e);
  return true;
}

// Entry point of all controls. The order matters: adapter and journal handles have no disk entry
// and must leave before current() is consulted; after them the entry's forced failures apply, then
// the controls shared by disks and volumes, then those of one kind.
bool DeviceIoControl(HANDLE handle, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                     DWORD* returned) {
  if (!valid(handle)) return fail(ERROR_INVALID_HANDLE);
  if (returned) *returned = 0;
  if (handle->adapter >= 0) {
    DWORD error = storport::adapter_control(handle->adapter, code, in, in_size, out, out_size, returned);
    return error == ERROR_SUCCESS ? (SetLastError(ERROR_SUCCESS), true) : fail(error);
  }
  if (handle->journal_driver) {
    DWORD error = journal_driver::control(handle->journal_driver, code, in, in_size, out, out_size, returned);
    return error == ERROR_SUCCESS ? (SetLastError(ERROR_SUCCESS), true) : fail(error);
  }
  disk_entry d = current(*handle);
  // The table can name controls that fail on this disk with a given error. Checked before the
  // switch, so such an entry overrides every disk and volume control below.
  for (auto& [failing, error] : d.failing_controls)
    if (failing == code) return fail(error);
  switch (code) {
    case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
      // Partition number 0 stands for the whole disk; a volume reports its own number together
      // with the number of its disk.
      STORAGE_DEVICE_NUMBER n{d.cdrom ? FILE_DEVICE_CD_ROM : FILE_DEVICE_DISK, d.number,
                              handle->is_volume ? handle->volume.partition_number : 0};
      return put(n, out, out_size, returned);
    }
    case IOCTL_STORAGE_QUERY_PROPERTY:
      return query_property(d, in, in_size, out, out_size, returned);
    case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: {
      std::uint64_t size = 0;
      if (!disk_size(*handle, size)) return false;
      DISK_GEOMETRY_EX g{};
      g.Geometry.MediaType = d.removable ? RemovableMedia : FixedMedia;
      g.Geometry.TracksPerCylinder = 255;
      g.Geometry.SectorsPerTrack = 63;
      g.Geometry.BytesPerSector = d.logical_sector_size;
      // Geometry is nominal, with 255 heads and 63 sectors, and the division rounds down: 1 GiB at
      // 512 bytes a sector gives 130 cylinders of 8225280 bytes. DiskSize below holds the exact
      // length.
      g.Geometry.Cylinders = static_cast<LONGLONG>(size / (255ull * 63 * d.logical_sector_size));
      g.DiskSize = static_cast<LONGLONG>(size);
      return put(g, out, out_size, returned);
    }
    case IOCTL_DISK_GET_LENGTH_INFO: {
      if (!(handle->access & GENERIC_READ)) return fail(ERROR_ACCESS_DENIED);
      std::uint64_t size = 0;
      // A volume reports the length of its slice, not that of the disk, and needs no query of the
      // backing.
      if (handle->is_volume)
        size = handle->volume.length;
      else if (!disk_size(*handle, size))
        return false;
      GET_LENGTH_INFORMATION l{static_cast<LONGLONG>(size)};
      return put(l, out, out_size, returned);
    }
    case FSCTL_LOCK_VOLUME:
    case FSCTL_UNLOCK_VOLUME:
    case FSCTL_DISMOUNT_VOLUME:
    case FSCTL_IS_VOLUME_MOUNTED:
    case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS:
    case IOCTL_STORAGE_EJECT_MEDIA:
      if (!handle->is_volume) return fail(ERROR_INVALID_FUNCTION);
      return volume_control(*handle, code, out, out_size, returned);
    default:
      // Disk controls are refused on volume handles, so a partition table cannot be rewritten
      // through one.
      if (handle->is_volume) return fail(ERROR_INVALID_FUNCTION);
      return disk_control(*handle, code, in, in_size, out, out_size, returned);
  }
}

bool ReadFileAt(HANDLE handle, void* buffer, DWORD size, DWORD* done, std::uint64_t offset) {
  if (done) *done = 0;
  if (!valid(handle)) return fail(ERROR_INVALID_HANDLE);
  if (handle->journal_driver) return fail(ERROR_INVALID_FUNCTION);
  if (!(handle->access & GENERIC_READ)) return fail(ERROR_ACCESS_DENIED);
  std::uint64_t base = 0;
  std::size_t want = size;
  if (handle->is_volume) {
    // Reading at or past a volume's end succeeds with 0 bytes, as at the end of a file.
    if (offset >= handle->volume.length) return true;
    // Cut at the volume's end so that the next partition's bytes are not returned: 200 bytes asked
    // at offset 900 of a 1000-byte volume become 100. For a whole disk the backing itself stops
    // short.
    want = static_cast<std::size_t>(std::min<std::uint64_t>(size, handle->volume.length - offset));
    base = handle->volume.offset;
  }
  std::size_t n = 0;
  if (DWORD e = handle->io->read(base + offset, buffer, want, n)) return fail(e);
  if (done) *done = static_cast<DWORD>(n);
  return true;
}

bool WriteFileAt(HANDLE handle, const void* buffer, DWORD size, DWORD* done, std::uint64_t offset) {
  if (done) *done = 0;
  if (!valid(handle)) return fail(ERROR_INVALID_HANDLE);
  if (handle->journal_driver) return fail(ERROR_INVALID_FUNCTION);
  if (!(handle->access & GENERIC_WRITE)) return fail(ERROR_ACCESS_DENIED);
  // An offline disk takes raw writes (none of its volumes is mounted); a
  // read-only one does not.
  disk_entry d = current(*handle);
  // Tests the entry of this moment, so a disk made read-only after the handle was opened refuses
  // writes as well.
  if (d.read_only) return fail(ERROR_WRITE_PROTECT);
  // The range in which the handle may write, relative to its own start. Unlike a read, a write
  // that crosses the end is refused whole and not shortened: 200 bytes at offset 900 of 1000 write
  // nothing.
  std::uint64_t base = 0, limit = 0;
  if (handle->is_volume) {
    base = handle->volume.offset;
    limit = handle->volume.length;
  } else if (!disk_size(*handle, limit)) {
    return false;
  }
  // A disk does not grow: writes end at its last byte.
  if (offset > limit || size > limit - offset) return fail(ERROR_SECTOR_NOT_FOUND);
  // The table can make chosen writes fail with a CRC error. The offset passed is that on the disk,
  // so a write through a volume and one through the disk to the same place match alike.
  if (d.refused_writes && take_refused_write(d.number, base + offset)) return fail(ERROR_CRC);
  if (DWORD e = handle->io->write(base + offset, buffer, size)) return fail(e);
  const std::size_t written = size;
  if (done) *done = static_cast<DWORD>(written);
  // Stays set once a write has gone through; a write of 0 bytes does not set it, so CloseHandle
  // then has nothing to record.
  handle->wrote = handle->wrote || written > 0;
  return true;
}

// Takes the list of names once and returns the first through FindNextVolumeW. On failure the
// snapshot is freed and null returned; on success the caller owns it until FindVolumeClose.
FIND_HANDLE FindFirstVolumeW(std::wstring& name, DWORD length) {
  auto f = std::make_unique<volume_find>();
  for (auto& v : list_volumes()) f->names.push_back(v.name);
  if (!FindNextVolumeW(f.get(), name, length)) {
    // An empty list is the end of the search for the second call, but for the first it means that
    // no volume was found.
    if (GetLastError() == ERROR_NO_MORE_FILES) SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return f.release();
}

bool FindNextVolumeW(FIND_HANDLE find, std::wstring& name, DWORD length) {
  if (find == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (find->next >= find->names.size()) return fail(ERROR_NO_MORE_FILES);
  const std::wstring& n = find->names[find->next];
  // length counts the terminator. The position has not moved yet, so the same name can be asked
  // for again with a larger length.
  if (n.size() + 1 > length) return fail(ERROR_FILENAME_EXCED_RANGE);
  ++find->next;
  name = n;
  return true;
}

bool FindVolumeClose(FIND_HANDLE find) {
  if (find == nullptr) return fail(ERROR_INVALID_HANDLE);
  delete find;
  return true;
}

bool GetVolumePathNamesForVolumeNameW(const std::wstring& volume_name, std::u16string& buffer, DWORD length,
                                      DWORD* returned) {
  // Only the volume GUID form with its trailing backslash is accepted; a drive letter is
  // ERROR_INVALID_NAME even if it would resolve.
  if (volume_name.empty() || volume_name.back() != L'\\' || fold_name(volume_name).rfind(L"\\\\?\\volume{", 0) != 0)
    return fail(ERROR_INVALID_NAME);
  auto v = resolve_volume(volume_name);
  if (!v) return fail(ERROR_FILE_NOT_FOUND);
  // A list of NUL-terminated paths closed by one more NUL. The single path "C:\" takes 3 + 1 + 1 =
  // 5 units.
  std::u16string multi;
  for (auto& p : v->access_paths) {
    for (wchar_t c : p) multi.push_back(static_cast<char16_t>(c));
    multi.push_back(0);
  }
  multi.push_back(0);
  // Without any access path the list is still two NULs long, an empty string and the closing NUL.
  if (multi.size() == 1) multi.push_back(0);
  // Set before the length check, so a caller that gets ERROR_MORE_DATA knows how many units to
  // provide.
  if (returned) *returned = static_cast<DWORD>(multi.size());
  if (multi.size() > length) return fail(ERROR_MORE_DATA);
  buffer = multi;
  return true;
}

// Reads the details from the file system on the volume at each call, nothing is cached. Every
// output pointer may be null when that value is not wanted.
bool GetVolumeInformationW(const std::wstring& root, std::wstring* label, DWORD label_length, DWORD* serial,
                           DWORD* max_component_length, DWORD* flags, std::wstring* file_system,
                           DWORD file_system_length) {
  auto v = root_volume(root);
  if (!v) return false;
  file_system_info info;
  if (!probe(*v, info)) return false;
  // Checked in this order, so the label may already be filled in when the file system's name turns
  // out not to fit.
  if (!fits(label, info.label, label_length) || !fits(file_system, info.name, file_system_length))
    return fail(ERROR_MORE_DATA);
  if (serial) *serial = info.serial;
  if (max_component_length) *max_component_length = info.max_component_length;
  if (flags) *flags = info.flags;
  return true;
}

UINT GetDriveTypeW(const std::wstring& root) {
  auto v = root_volume(root);
  // There is no error return: a malformed root and an unknown volume both give DRIVE_NO_ROOT_DIR,
  // with the last error telling them apart.
  if (!v) return DRIVE_NO_ROOT_DIR;
  // Tested first, so an optical drive is DRIVE_CDROM even if its volume is also marked removable.
  if (v->cdrom) return DRIVE_CDROM;
  return v->removable ? DRIVE_REMOVABLE : DRIVE_FIXED;
}

bool GetDiskFreeSpaceExW(const std::wstring& root, std::uint64_t* available, std::uint64_t* total,
                         std::uint64_t* total_free) {
  auto v = root_volume(root);
  if (!v) return false;
  file_system_info info;
  if (!probe(*v, info)) return false;
  // No quota is applied, so the space available to the caller equals the total free space.
  if (available) *available = info.free_bytes;
  if (total) *total = info.total_bytes;
  if (total_free) *total_free = info.free_bytes;
  return true;
}

}  // namespace platform::disks
