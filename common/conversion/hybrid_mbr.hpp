// A GPT boot disk rewritten in place as an MBR disk for BIOS start (every
// partition at its offset and length: a hybrid MBR), and back again from
// the saved head ("gpt.backup"). The disk never holds less than a whole
// table: the new table replaces the old one in a single layout control
// (so a process killed at any instant leaves the old table or the new),
// and a failure after the first write puts the disk's saved first 17,408
// bytes and its last 33 sectors back and refreshes the disk.
//
// MBR layouts are built in groups of four entries: the four primary slots,
// then one extended boot record per logical partition. Five or more GPT
// partitions fit with the Microsoft reserved partition among the first four
// and after the EFI system partition: the partitions before it stay
// primary, it becomes the extended partition reaching to the end of the
// last one, and each partition after it is a logical one whose boot record
// lies in one of the reserved partition's first sectors (none lies in free
// space or in another partition).
//
// Sectors are 512 bytes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/conversion/boot_entry.hpp"
#include "common/conversion/partition_tables.hpp"

namespace conversion {

// The end of the last partition an MBR can address: (2^32 - 1) sectors.
constexpr std::uint64_t mbr_addressable_end = 0x1FFFFFFFE00ull;

// The 440 bytes of code the MBR starts with (bytes 0 to 439 of sector 0):
// on a BIOS start it loads and starts the active partition's boot sector
// (master_boot_code.S).
const std::string& master_boot_code();

// What create_hybrid_mbr will write on a disk, read before anything is
// written: the head image ("gpt.backup") and the partitions with their
// first sectors.
struct hybrid_mbr_plan {
  // The disk's first 17,408 bytes as read, and the image saved of them.
  std::string head;
  std::string image;
  std::vector<gpt_partition_ptr> parts;
  std::vector<std::string> first_sectors;
  // Five or more partitions: the position (in parts) of the reserved
  // partition that becomes the extended one, and the byte offsets of the
  // logical partitions' boot records, one per partition after it.
  std::size_t extended = static_cast<std::size_t>(-1);
  std::vector<std::uint64_t> boot_records;
  // What those sectors held before.
  std::vector<std::string> overwritten;
};

// The file beside "gpt.backup" that keeps what the boot records of the
// logical partitions overwrite: per sector its byte offset (8 bytes,
// little-endian) and its 512 bytes.
extern const wchar_t* const boot_records_backup_name;
std::string boot_records_backup(const hybrid_mbr_plan& plan);
// A run over a disk that an earlier run began to convert: that run saved
// the sectors of the boot records before it wrote them, and the disk may
// hold its boot records there now. Where the earlier run's head image is
// the plan's and its file of sectors holds one of the plan's boot-record
// sectors that now reads otherwise, as a boot record (0x55 0xAA at 510),
// the plan keeps the earlier bytes. True when any was kept.
bool keep_earlier_boot_records(hybrid_mbr_plan& plan, const std::string& earlier_image,
                               const std::string& earlier_records);

// Reads disk n's GPT and works out its hybrid MBR without writing. The
// table saved and converted is the primary GPT when it is whole (header
// and entry array checksums, header fields), its backup when only that one
// is (logged); both whole must agree. False for a GPT neither of whose
// copies is whole, whose entries overlap, lie outside its usable area or
// share a partition GUID (each logged with its reason), a layout that does
// not fit (logged "Can't support to create hybrid mbr for this disk."),
// partitions ending past mbr_addressable_end, a disk that is not GPT or
// cannot be read.
bool plan_hybrid_mbr(std::uint32_t n, hybrid_mbr_plan& plan);
// Rewrites disk n's GPT as the plan's hybrid MBR. Refused before any
// write: a disk whose head is no longer the plan's. False after a write:
// the disk restored.
bool create_hybrid_mbr(std::uint32_t n, const hybrid_mbr_plan& plan);
// Both in one: image receives the disk's former first 17,408 bytes.
bool create_hybrid_mbr(std::uint32_t n, std::string& image);

// A disk that create_hybrid_mbr left MBR but unfinished (killed after its
// layout control wrote sector 0): the GPT headers cleared and the master
// boot code written, where they are not yet. False when the disk cannot be
// read or written.
bool finish_hybrid_mbr(std::uint32_t n);
// The same for restore_gpt_layout on a disk that is GPT again: the master
// boot code written and the sectors kept in boot_records (the file beside
// "gpt.backup") given back, where they are not yet.
bool finish_gpt_layout(std::uint32_t n, const std::string& boot_records);

// Turns disk n's hybrid MBR back into the GPT of the head image, every
// partition keeping its current offset and length and getting back its
// type, identity, attributes, name and place in the entry array; the disk
// gets back its GUID. Refused before any write: an image that
// gpt_image_fault does not find sound, partition counts or kinds that
// differ. False after a write: the
// disk restored.
// The sectors of the MBR's boot records (its extended partition's first
// sector and every link) are then given back what boot_records (the file
// above) kept of them, or cleared when they lie outside every partition;
// saved sectors that hold no boot record now are not written.
bool restore_gpt_layout(std::uint32_t n, std::string image, const std::string& boot_records = {});

// Rewrites the application and OS devices (11000001, 21000001) of the
// default entry of the store in the folder to the entry's partition: MBR by
// offset and signature, else GPT by GUIDs. True when both were written.
bool reset_bcd_boot_devices(const std::wstring& folder, const boot_entry& entry);

}  // namespace conversion
