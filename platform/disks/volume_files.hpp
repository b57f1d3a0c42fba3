// Volume and file controls of the disk stand-in: the file system on a
// volume device, read from the bytes of the slice of a disk image that the
// device stands for.
//
// Devices: a volume GUID path "\\?\Volume{GUID}", a drive "\\?\C:" or
// "\\.\C:", a mount folder, and a shadow copy
// "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN": the copy the
// shadow-copy service stand-in took, or else a frozen clone of a volume
// listed in <machine root>/disks/shadow_copies as lines of
// "N\t<backing file>\t<offset>\t<length>". A trailing "\" is ignored.
//
// NTFS is read through libntfs-3g over the slice; FAT12/16/32 and exFAT
// from their own boot sector and allocation table. Answers follow the
// Windows controls their callers send:
//   FSCTL_GET_VOLUME_BITMAP       {starting LCN, bitmap size in clusters,
//                                 bits}; ERROR_MORE_DATA with the header
//                                 filled when the bits do not all fit.
//                                 NTFS: the data of $Bitmap; FAT: cluster
//                                 k is bit k - 2.
//   FSCTL_GET_RETRIEVAL_POINTER_BASE  sectors from the volume start to
//                                 cluster 0 (0 on NTFS, the first data
//                                 sector on FAT).
//   FSCTL_GET_RETRIEVAL_POINTERS  {extent count, starting VCN, {next VCN,
//                                 LCN}...} of the unnamed $DATA: holes
//                                 have LCN -1; a resident or empty stream
//                                 is ERROR_HANDLE_EOF; a short buffer
//                                 ERROR_MORE_DATA after the extents that
//                                 fit.
// File ids are MFT references with their sequence number. Paths inside a
// volume are written from its root with a leading "\", letter case
// ignored; "." and ".." are refused (ERROR_INVALID_NAME).
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/disks/backing_io.hpp"
#include "platform/disks/volume_slice.hpp"
#include "platform/types.hpp"

namespace platform::disks {

constexpr DWORD FSCTL_GET_VOLUME_BITMAP = 0x9006F;
constexpr DWORD FSCTL_GET_RETRIEVAL_POINTERS = 0x90073;
constexpr DWORD FSCTL_GET_RETRIEVAL_POINTER_BASE = 0x90234;

struct VOLUME_BITMAP_BUFFER {
  LONGLONG StartingLcn;
  LONGLONG BitmapSize;
  BYTE Buffer[8];
};
constexpr std::size_t volume_bitmap_header = 16;
static_assert(sizeof(VOLUME_BITMAP_BUFFER) == 24);

struct RETRIEVAL_POINTERS_BUFFER {
  DWORD ExtentCount;
  DWORD Reserved;
  LONGLONG StartingVcn;
  struct {
    LONGLONG NextVcn;
    LONGLONG Lcn;
  } Extents[1];
};
constexpr std::size_t retrieval_pointers_header = 16;
static_assert(sizeof(RETRIEVAL_POINTERS_BUFFER) == 32);

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1, FILE_ATTRIBUTE_HIDDEN = 0x2, FILE_ATTRIBUTE_SYSTEM = 0x4,
                FILE_ATTRIBUTE_DIRECTORY = 0x10, FILE_ATTRIBUTE_ARCHIVE = 0x20, FILE_ATTRIBUTE_NORMAL = 0x80,
                FILE_ATTRIBUTE_SPARSE_FILE = 0x200, FILE_ATTRIBUTE_REPARSE_POINT = 0x400,
                FILE_ATTRIBUTE_COMPRESSED = 0x800;

// Shadow copies: the clone of a volume that a snapshot froze (a slice of
// an image file). Adding replaces the number's entry.
bool add_shadow_copy(DWORD number, const std::filesystem::path& backing, std::uint64_t offset, std::uint64_t length);
bool remove_shadow_copy(DWORD number);
std::wstring shadow_copy_device(DWORD number);

// The slice of a device path; empty when no volume or shadow copy has it.
std::optional<volume_slice> resolve_volume_device(const std::wstring& device);
// Splits a full path ("\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy3\a\b",
// "\\?\Volume{...}\a", "C:\a") into its device and the path on the
// volume ("\a", "\" for the root); false when no device starts it.
bool split_volume_path(const std::wstring& path, std::wstring& device, std::wstring& relative);

struct volume_file {
  std::wstring name;        // the name in its folder ("" for the root)
  DWORD attributes = 0;     // FILE_ATTRIBUTE_*
  std::uint64_t id = 0;     // file index (NTFS: MFT reference with sequence)
  std::uint64_t size = 0;   // bytes of the unnamed data stream
  std::uint64_t last_write = 0;  // last change of the data, as a FILETIME (0: unknown)
};

// The file system of one volume device, read-only.
class volume_files {
 public:
  virtual ~volume_files() = default;
  // Opens the device's file system; empty with the error: ERROR_FILE_NOT_FOUND
  // for an unknown device, ERROR_UNRECOGNIZED_VOLUME (1005) for a volume
  // whose bytes hold no file system read here.
  static std::shared_ptr<volume_files> open(const std::wstring& device, DWORD& error);
  // Opens the device's file system for writing (NTFS only): one writer per
  // volume across processes, waiting for the one before it. Shadow copies
  // and volumes of read-only or offline disks fail with
  // ERROR_WRITE_PROTECT. Changes reach the image when the object goes.
  static std::shared_ptr<volume_files> open_for_writing(const std::wstring& device, DWORD& error);

  // "NTFS", "FAT", "FAT32", "exFAT".
  virtual std::wstring file_system() const = 0;
  virtual DWORD bytes_per_sector() const = 0;
  virtual DWORD sectors_per_cluster() const = 0;
  virtual std::uint64_t cluster_count() const = 0;

  // The controls, with the answers described above; ERROR_SUCCESS or the
  // error.
  DWORD get_volume_bitmap(LONGLONG starting_lcn, void* out, DWORD out_size, DWORD* returned);
  virtual LONGLONG retrieval_pointer_base() const = 0;
  DWORD get_retrieval_pointers(std::uint64_t file_id, LONGLONG starting_vcn, void* out, DWORD out_size,
                               DWORD* returned);

  // Files by their path on the volume, by id, and folder listings.
  virtual DWORD find(const std::wstring& path, volume_file& file) = 0;
  virtual DWORD find_by_id(std::uint64_t id, volume_file& file, std::wstring& path) = 0;
  virtual DWORD list(const std::wstring& folder, std::vector<volume_file>& files) = 0;

  // The bytes of a file's data; ERROR_FILE_TOO_LARGE (223) past max_bytes.
  virtual DWORD read_file(const std::wstring& path, std::string& bytes, std::uint64_t max_bytes = 1ull << 30);
  // Replaces a file's data with the bytes, creating it in an existing
  // folder; makes a folder. ERROR_WRITE_PROTECT when opened for reading.
  virtual DWORD write_file(const std::wstring& path, const std::string& bytes);
  virtual DWORD create_folder(const std::wstring& path);
  // Deletes a file, or a folder that is empty (ERROR_DIR_NOT_EMPTY
  // otherwise). The root and the file system's own files are refused
  // (ERROR_ACCESS_DENIED); a link is removed itself, never what it names.
  virtual DWORD remove(const std::wstring& path);
  // Writes the bytes at a byte offset of a file, creating the file (in an
  // existing folder) when missing and keeping the rest of its data.
  virtual DWORD write_range(const std::wstring& path, std::uint64_t offset, const std::string& bytes);
  // Cuts or extends a file's data to size bytes.
  virtual DWORD set_size(const std::wstring& path, std::uint64_t size);
  // Sets a file's creation and last write times (FILETIMEs; 0 leaves one
  // as it is).
  virtual DWORD set_times(const std::wstring& path, std::uint64_t creation, std::uint64_t last_write);
  // Bytes of the volume not in use; false when unknown.
  virtual bool free_bytes(std::uint64_t& bytes);
  // Gives a file or folder a new path on the volume (its folder must
  // exist); a file of the new name is replaced, a folder refused
  // (ERROR_ACCESS_DENIED).
  virtual DWORD rename(const std::wstring& from, const std::wstring& to);
  // Sets the read-only, hidden, system and archive attributes.
  virtual DWORD set_attributes(const std::wstring& path, DWORD attributes);

  // One extent of a file's data: clusters [vcn, vcn + count) at lcn (-1: a hole).
  struct run {
    LONGLONG vcn, lcn, count;
  };

 protected:
  // The bits of clusters [first, first + count) (a multiple of 8 from a
  // multiple of 8), least significant bit first.
  virtual bool read_bitmap(std::uint64_t first_byte, std::uint64_t bytes, std::uint8_t* out) = 0;
  // The runs of a file's unnamed data stream; ERROR_HANDLE_EOF when it has
  // no clusters.
  virtual DWORD runs(std::uint64_t file_id, std::vector<run>& runs) = 0;
};

// The lock of a volume's writers (one across processes): exclusive for a
// writer, shared for readers, waiting for the holder. The descriptor to
// close, or -1 with the error (ERROR_WRITE_PROTECT for a writer on a
// shadow copy or a read-only or offline disk). slice: the volume's bytes.
// Without wait a held lock is ERROR_ACCESS_DENIED at once.
int lock_volume(const std::wstring& device, bool exclusive, volume_slice& slice, DWORD& error, bool wait = true);

// The volume's file system was dismounted (FSCTL_DISMOUNT_VOLUME) and no
// file of it has been reached since; the mark lives in the disk table (all
// processes see it) and every file access through lock_volume clears it.
bool volume_dismounted(DWORD disk_number, std::uint64_t offset);
void mark_volume_dismounted(DWORD disk_number, std::uint64_t offset);

// IOCTL_VOLUME_LOGICAL_TO_PHYSICAL of a volume device: the disk number
// and disk offset of a byte of the volume, as {count, pad, {disk, pad,
// offset}...}. ERROR_INSUFFICIENT_BUFFER below the header and one entry,
// ERROR_MORE_DATA when the entries do not all fit, ERROR_INVALID_PARAMETER
// past the volume's end; shadow copies lie on no disk (ERROR_INVALID_FUNCTION).
constexpr DWORD IOCTL_VOLUME_LOGICAL_TO_PHYSICAL = 0x560020;
DWORD volume_logical_to_physical(const std::wstring& device, LONGLONG logical, void* out, DWORD out_size,
                                 DWORD* returned);

// Whether a name matches a pattern of "*" and "?" (letter case ignored).
bool wildcard_match(const std::wstring& pattern, const std::wstring& name);

}  // namespace platform::disks
