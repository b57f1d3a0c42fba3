// The records and control codes of the disk and volume device controls, in
// the x64 layout the callers read: fixed-width fields, WCHAR as char16_t,
// every size checked at compile time. The disk stand-in fills them from the
// disk table and the disk's own bytes; the storage library reads them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/com/com_base.hpp"
#include "platform/types.hpp"

namespace platform::disks {

// Control code: device type, function, transfer method and access.
constexpr DWORD control_code(DWORD device_type, DWORD function, DWORD method, DWORD access) {
  // The fields share one 32-bit word: method in bits 0 to 1, function in bits 2 to 13, access in
  // bits 14 to 15, device type from bit 16 up. Nothing is masked here, so a function above 0xFFF
  // would spill into the access bits. Type 0x2D with function 0x420 gives 0x2D0000 | 0x1080 =
  // 0x2D1080.
  return (device_type << 16) | (access << 14) | (function << 2) | method;
}
constexpr DWORD FILE_DEVICE_CONTROLLER = 0x04;
constexpr DWORD FILE_DEVICE_DISK = 0x07;
constexpr DWORD FILE_DEVICE_MASS_STORAGE = 0x2D;
constexpr DWORD VOLUME_CONTROL_TYPE = 0x56;  // 'V'
constexpr DWORD METHOD_BUFFERED = 0;
constexpr DWORD FILE_ANY_ACCESS = 0;
constexpr DWORD FILE_READ_ACCESS = 1;
// Both access bits set, which adds 0xC000 to a code; read access alone adds 0x4000. Function 0x15
// on a disk thus becomes 0x70000 | 0xC000 | 0x54 = 0x7C054.
constexpr DWORD FILE_READ_WRITE_ACCESS = 3;

constexpr DWORD IOCTL_STORAGE_GET_DEVICE_NUMBER =
    control_code(FILE_DEVICE_MASS_STORAGE, 0x420, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_STORAGE_QUERY_PROPERTY =
    control_code(FILE_DEVICE_MASS_STORAGE, 0x500, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Ejects the medium of a removable drive (an optical drive's disc).
constexpr DWORD IOCTL_STORAGE_EJECT_MEDIA =
    control_code(FILE_DEVICE_MASS_STORAGE, 0x202, METHOD_BUFFERED, FILE_READ_ACCESS);
constexpr DWORD IOCTL_DISK_IS_WRITABLE = control_code(FILE_DEVICE_DISK, 0x9, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_DISK_GET_DRIVE_LAYOUT_EX =
    control_code(FILE_DEVICE_DISK, 0x14, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_DISK_SET_DRIVE_LAYOUT_EX =
    control_code(FILE_DEVICE_DISK, 0x15, METHOD_BUFFERED, FILE_READ_WRITE_ACCESS);
// Makes the disk an empty MBR or GPT disk (CREATE_DISK).
constexpr DWORD IOCTL_DISK_CREATE_DISK = control_code(FILE_DEVICE_DISK, 0x16, METHOD_BUFFERED, FILE_READ_WRITE_ACCESS);
constexpr DWORD IOCTL_DISK_GET_LENGTH_INFO = control_code(FILE_DEVICE_DISK, 0x17, METHOD_BUFFERED, FILE_READ_ACCESS);
constexpr DWORD IOCTL_DISK_GET_DRIVE_GEOMETRY_EX =
    control_code(FILE_DEVICE_DISK, 0x28, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_DISK_GET_DISK_ATTRIBUTES =
    control_code(FILE_DEVICE_DISK, 0x3C, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_DISK_SET_DISK_ATTRIBUTES =
    control_code(FILE_DEVICE_DISK, 0x3D, METHOD_BUFFERED, FILE_READ_WRITE_ACCESS);
constexpr DWORD IOCTL_DISK_IS_CLUSTERED = control_code(FILE_DEVICE_DISK, 0x3E, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_DISK_UPDATE_PROPERTIES =
    control_code(FILE_DEVICE_DISK, 0x50, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_SCSI_PASS_THROUGH =
    control_code(FILE_DEVICE_CONTROLLER, 0x401, METHOD_BUFFERED, FILE_READ_WRITE_ACCESS);
constexpr DWORD IOCTL_SCSI_GET_ADDRESS = control_code(FILE_DEVICE_CONTROLLER, 0x406, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS =
    control_code(VOLUME_CONTROL_TYPE, 0, METHOD_BUFFERED, FILE_ANY_ACCESS);

// The file system controls are given as finished numbers, in the same bit layout: 0x90018 is
// device type 9, function 6, buffered, any access.
constexpr DWORD FSCTL_LOCK_VOLUME = 0x90018;
constexpr DWORD FSCTL_UNLOCK_VOLUME = 0x9001C;
constexpr DWORD FSCTL_DISMOUNT_VOLUME = 0x90020;
constexpr DWORD FSCTL_IS_VOLUME_MOUNTED = 0x90028;

// These pin the computed codes to the numbers callers send, so a slip in a shift or in an access
// constant stops the build instead of turning a request into an unknown control.
static_assert(IOCTL_STORAGE_GET_DEVICE_NUMBER == 0x2D1080);
static_assert(IOCTL_STORAGE_QUERY_PROPERTY == 0x2D1400);
static_assert(IOCTL_STORAGE_EJECT_MEDIA == 0x2D4808);
static_assert(IOCTL_DISK_GET_DRIVE_LAYOUT_EX == 0x70050);
static_assert(IOCTL_DISK_SET_DRIVE_LAYOUT_EX == 0x7C054);
static_assert(IOCTL_DISK_GET_DRIVE_GEOMETRY_EX == 0x700A0);
static_assert(IOCTL_DISK_CREATE_DISK == 0x7C058);
static_assert(IOCTL_DISK_GET_LENGTH_INFO == 0x7405C);
static_assert(IOCTL_DISK_SET_DISK_ATTRIBUTES == 0x7C0F4);
static_assert(IOCTL_SCSI_GET_ADDRESS == 0x41018);
static_assert(IOCTL_SCSI_PASS_THROUGH == 0x4D004);
static_assert(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS == 0x560000);

constexpr DWORD FILE_DEVICE_CD_ROM = 0x02;

struct STORAGE_DEVICE_NUMBER {
  DWORD DeviceType;
  DWORD DeviceNumber;
  DWORD PartitionNumber;
};
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12);

// Bits of the Attributes fields below; in the set record, AttributesMask uses the same bits to say
// which of them the request touches.
constexpr ULONGLONG DISK_ATTRIBUTE_OFFLINE = 0x1;
constexpr ULONGLONG DISK_ATTRIBUTE_READ_ONLY = 0x2;

// PartitionStyle 0 MBR (then the signature), 1 GPT (then the disk GUID and
// the number of entries of the array).
struct CREATE_DISK {
  DWORD PartitionStyle;
  // The GUID arm needs only 4-byte alignment, so the union starts right at byte 4: 4 + 16 + 4
  // makes the 24 bytes checked below. PartitionStyle must be read first, as it tells which arm
  // holds data.
  union {
    struct {
      DWORD Signature;
    } Mbr;
    struct {
      GUID DiskId;
      DWORD MaxPartitionCount;
    } Gpt;
  };
};
static_assert(sizeof(CREATE_DISK) == 24);

struct GET_DISK_ATTRIBUTES {
  DWORD Version;  // sizeof the record: 16
  DWORD Reserved1;
  ULONGLONG Attributes;
};
static_assert(sizeof(GET_DISK_ATTRIBUTES) == 16);

struct SET_DISK_ATTRIBUTES {
  DWORD Version;  // sizeof the record: 40
  std::uint8_t Persist;
  // Fills bytes 5 to 7, so that Attributes falls on byte 8 without hidden padding.
  std::uint8_t Reserved1[3];
  ULONGLONG Attributes;
  ULONGLONG AttributesMask;
  DWORD Reserved2[4];
};
static_assert(sizeof(SET_DISK_ATTRIBUTES) == 40);
static_assert(offsetof(SET_DISK_ATTRIBUTES, Attributes) == 8);
static_assert(offsetof(SET_DISK_ATTRIBUTES, AttributesMask) == 16);

// Property ids and query types of IOCTL_STORAGE_QUERY_PROPERTY.
constexpr DWORD StorageDeviceProperty = 0;
constexpr DWORD StorageAccessAlignmentProperty = 6;
constexpr DWORD PropertyStandardQuery = 0;

struct STORAGE_PROPERTY_QUERY {
  DWORD PropertyId;
  DWORD QueryType;
  // A one-byte placeholder for what may follow. It ends at byte 9 and the record is padded to 12,
  // so sizeof counts three bytes that carry nothing.
  BYTE AdditionalParameters[1];
};
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);

// A fixed head followed by text in the same buffer. The four offset fields are byte distances from
// the start of the record, so the descriptor stays valid when the whole buffer is copied
// elsewhere.
struct STORAGE_DEVICE_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  BYTE DeviceType;
  BYTE DeviceTypeModifier;
  BYTE RemovableMedia;
  BYTE CommandQueueing;
  DWORD VendorIdOffset;
  DWORD ProductIdOffset;
  DWORD ProductRevisionOffset;
  DWORD SerialNumberOffset;
  DWORD BusType;  // STORAGE_BUS_TYPE
  DWORD RawPropertiesLength;
  // Starts at byte 36, before the end of the padded record: sizeof is 40. Code that places data
  // after the fixed fields must choose between the two and set the offsets to match.
  BYTE RawDeviceProperties[1];
};
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, VendorIdOffset) == 12);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) == 28);

struct STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  DWORD BytesPerCacheLine;
  DWORD BytesOffsetForCacheAlignment;
  DWORD BytesPerLogicalSector;
  DWORD BytesPerPhysicalSector;
  DWORD BytesOffsetForSectorAlignment;
};
static_assert(sizeof(STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR) == 28);

struct SCSI_ADDRESS {
  DWORD Length;
  BYTE PortNumber;
  BYTE PathId;
  BYTE TargetId;
  BYTE Lun;
};
static_assert(sizeof(SCSI_ADDRESS) == 8);

constexpr BYTE SCSI_IOCTL_DATA_IN = 1;
constexpr BYTE SCSIOP_INQUIRY = 0x12;

// Mixed field widths leave gaps that the layout depends on: nine bytes of small fields are padded
// to 12, and DataBufferOffset is moved from 20 to 24 for its 8-byte alignment. Cdb then covers 36
// to 51 and the end is padded to 56.
struct SCSI_PASS_THROUGH {
  WORD Length;
  BYTE ScsiStatus;
  BYTE PathId;
  BYTE TargetId;
  BYTE Lun;
  BYTE CdbLength;
  BYTE SenseInfoLength;
  BYTE DataIn;
  DWORD DataTransferLength;
  DWORD TimeOutValue;
  // Held as a 64-bit integer whatever the build, since a narrower type would pull SenseInfoOffset
  // and Cdb forward.
  std::uint64_t DataBufferOffset;  // ULONG_PTR
  DWORD SenseInfoOffset;
  BYTE Cdb[16];
};
static_assert(sizeof(SCSI_PASS_THROUGH) == 56);
static_assert(offsetof(SCSI_PASS_THROUGH, DataBufferOffset) == 24);
static_assert(offsetof(SCSI_PASS_THROUGH, Cdb) == 36);

// The pass-through buffer of an INQUIRY: the request, 4 filler bytes, the
// sense area and the data area.
struct SCSI_PASS_THROUGH_WITH_BUFFERS {
  SCSI_PASS_THROUGH Spt;
  // Takes bytes 56 to 59, which puts the sense area at 60 and the data area at 92. The offsets in
  // the request count from the start of this whole buffer.
  DWORD Filler;
  BYTE SenseBuf[32];
  BYTE DataBuf[192];
};
// The bytes sent are those up to the end of the data area (the record
// itself is padded to 288).
constexpr std::size_t inquiry_buffer_size = offsetof(SCSI_PASS_THROUGH_WITH_BUFFERS, DataBuf) + 192;
// 92 + 192 = 284. The sizeof of the record is 4 larger because its 8-byte member rounds it up, so
// sizeof is not the length to send.
static_assert(inquiry_buffer_size == 284);
static_assert(offsetof(SCSI_PASS_THROUGH_WITH_BUFFERS, SenseBuf) == 60);
static_assert(offsetof(SCSI_PASS_THROUGH_WITH_BUFFERS, DataBuf) == 92);

constexpr DWORD FixedMedia = 12;
constexpr DWORD RemovableMedia = 11;

struct DISK_GEOMETRY {
  LONGLONG Cylinders;
  DWORD MediaType;
  DWORD TracksPerCylinder;
  DWORD SectorsPerTrack;
  DWORD BytesPerSector;
};
static_assert(sizeof(DISK_GEOMETRY) == 24);

// DiskSize sits at byte 24 and Data at 32; the single placeholder byte is then padded out to a
// record of 40.
struct DISK_GEOMETRY_EX {
  DISK_GEOMETRY Geometry;
  LONGLONG DiskSize;
  BYTE Data[1];
};
static_assert(sizeof(DISK_GEOMETRY_EX) == 40);

struct GET_LENGTH_INFORMATION {
  LONGLONG Length;
};
static_assert(sizeof(GET_LENGTH_INFORMATION) == 8);

constexpr DWORD PARTITION_STYLE_MBR = 0;
constexpr DWORD PARTITION_STYLE_GPT = 1;
constexpr DWORD PARTITION_STYLE_RAW = 2;

// The four single bytes fill one DWORD, so the record is 4 + 4 + 16 = 24 bytes, far less than the
// 112 of its GPT counterpart that shares the union.
struct PARTITION_INFORMATION_MBR {
  BYTE PartitionType;
  BYTE BootIndicator;
  BYTE RecognizedPartition;
  BYTE Reserved;
  DWORD HiddenSectors;
  GUID PartitionId;
};
static_assert(sizeof(PARTITION_INFORMATION_MBR) == 24);

struct PARTITION_INFORMATION_GPT {
  GUID PartitionType;
  GUID PartitionId;
  ULONGLONG Attributes;
  // 36 UTF-16 units, 72 bytes. A name that uses every unit leaves no room for a terminator, so a
  // reader has to stop at 36 by itself.
  WCHAR Name[36];
};
static_assert(sizeof(PARTITION_INFORMATION_GPT) == 112);

// The ull suffix matters: shifting a 32-bit one by 60 or more is undefined.
constexpr ULONGLONG GPT_BASIC_DATA_ATTRIBUTE_READ_ONLY = 1ull << 60;
constexpr ULONGLONG GPT_BASIC_DATA_ATTRIBUTE_HIDDEN = 1ull << 62;
constexpr ULONGLONG GPT_BASIC_DATA_ATTRIBUTE_NO_DRIVE_LETTER = 1ull << 63;

// One entry of a drive layout. Its size is set by the larger GPT arm, 32 + 112 = 144, so MBR
// entries take the same 144 bytes and the array can be stepped through without knowing the style.
struct PARTITION_INFORMATION_EX {
  DWORD PartitionStyle;
  // Spells out the gap that the 8-byte alignment of StartingOffset would otherwise leave.
  DWORD Reserved0;
  LONGLONG StartingOffset;
  LONGLONG PartitionLength;
  DWORD PartitionNumber;
  BYTE RewritePartition;
  BYTE IsServicePartition;
  BYTE Reserved1[2];
  union {
    PARTITION_INFORMATION_MBR Mbr;
    PARTITION_INFORMATION_GPT Gpt;
  };
};
static_assert(sizeof(PARTITION_INFORMATION_EX) == 144);
static_assert(offsetof(PARTITION_INFORMATION_EX, StartingOffset) == 8);
static_assert(offsetof(PARTITION_INFORMATION_EX, Mbr) == 32);

struct DRIVE_LAYOUT_INFORMATION_MBR {
  DWORD Signature;
  DWORD CheckSum;
};

struct DRIVE_LAYOUT_INFORMATION_GPT {
  GUID DiskId;
  LONGLONG StartingUsableOffset;
  LONGLONG UsableLength;
  DWORD MaxPartitionCount;
};
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION_GPT) == 40);

// Head of a variable-length record: PartitionCount entries follow from byte 48. The union takes 40
// bytes after the two DWORDs, so the entries start at the same place for MBR, whose arm uses just
// 8 of them.
struct DRIVE_LAYOUT_INFORMATION_EX {
  DWORD PartitionStyle;
  DWORD PartitionCount;
  union {
    DRIVE_LAYOUT_INFORMATION_MBR Mbr;
    DRIVE_LAYOUT_INFORMATION_GPT Gpt;
  };
  // Declared with one element, so sizeof is 48 + 144 = 192 and already covers the first entry.
  PARTITION_INFORMATION_EX PartitionEntry[1];
};
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) == 48);
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION_EX) == 192);
// Bytes of a layout with room for n entries.
constexpr std::size_t drive_layout_size(std::size_t entries) {
  // Counts from the start of the array rather than from sizeof, which would add one entry too
  // many. Four entries need 48 + 4 * 144 = 624 bytes, and none need 48.
  return offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) + entries * sizeof(PARTITION_INFORMATION_EX);
}
static_assert(drive_layout_size(4) == 624);

struct DISK_EXTENT {
  DWORD DiskNumber;
  DWORD Reserved;
  LONGLONG StartingOffset;
  LONGLONG ExtentLength;
};
static_assert(sizeof(DISK_EXTENT) == 24);

// A count padded to 8 bytes, then the extents of 24 bytes each: one extent takes 32 bytes, two
// take 56.
struct VOLUME_DISK_EXTENTS {
  DWORD NumberOfDiskExtents;
  DWORD Reserved;
  DISK_EXTENT Extents[1];
};
static_assert(sizeof(VOLUME_DISK_EXTENTS) == 32);

// STORAGE_BUS_TYPE values the stand-in hands out.
enum : DWORD {
  BusTypeUnknown = 0,
  BusTypeScsi = 1,
  BusTypeAtapi = 2,
  BusTypeAta = 3,
  BusTypeUsb = 7,
  BusTypeiScsi = 9,
  BusTypeSas = 10,
  BusTypeSata = 11,
  BusTypeVirtual = 14,
  BusTypeFileBackedVirtual = 15,
  BusTypeNvme = 17,
};

}  // namespace platform::disks
