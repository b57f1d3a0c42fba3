// Virtual disk files (VHD and VHDX): the disk a file holds, read and written
// at byte offsets of the virtual disk, with the chain of parents behind a
// differencing file. The formats themselves live in vhd_file.cpp and
// vhdx_file.cpp; this layer chooses one by the file's signature, keeps one
// shared state per open file in the process (so that clones and parallel
// writers agree on which blocks exist), resolves parents, and answers the
// sharing rules: a file open here, or attached through the disk table, is
// in use, and merging, deleting or replacing it fails with
// ERROR_SHARING_VIOLATION.
//
// Across processes an open file holds a shared lock on its first byte, so a
// merge or a delete elsewhere sees it in use; block allocation takes an
// exclusive lock on the second byte and reads the block table again, so two
// processes writing one file never hand out the same space.
//
// Every call answers a Win32 error code (0 on success) and never throws.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/com_base.hpp"
#include "platform/types.hpp"

namespace platform::vdisk {

// Win32 errors of these files beyond the general ones of errors.hpp.
constexpr DWORD ERROR_SECTOR_NOT_FOUND = 27;
constexpr DWORD ERROR_FILE_CORRUPT = 1392;
// A differencing file over a parent other than the one it was made over:
// its identifier (VHDX: its data write identifier) or, for a VHD, its time
// stamp differ from what the child recorded.
constexpr DWORD ERROR_VHD_CHILD_PARENT_ID_MISMATCH = 0xC03A000E;
constexpr DWORD ERROR_VHD_CHILD_PARENT_TIMESTAMP_MISMATCH = 0xC03A000F;
// A parent location outside the folders parents may be opened from.
constexpr DWORD ERROR_VHD_PARENT_VHD_ACCESS_DENIED = 0xC03A0016;

// Storage types (device ids) and provider subtypes as VirtDisk numbers them.
enum : DWORD { DEVICE_ISO = 1, DEVICE_VHD = 2, DEVICE_VHDX = 3 };
enum : DWORD { SUBTYPE_FIXED = 2, SUBTYPE_DYNAMIC = 3, SUBTYPE_DIFFERENCING = 4 };

struct create_parameters {
  std::uint64_t size = 0;           // bytes of the disk; 0 with a parent: the parent's
  DWORD block_size = 0;             // 0: the format's default
  DWORD logical_sector_size = 0;    // 0: 512 (a VHD is always 512)
  DWORD physical_sector_size = 0;   // 0: the logical size
  bool fixed = false;               // every block allocated at creation
  GUID id{};                        // the file's identifier; all zero: a new random one
  std::filesystem::path parent;     // a differencing file over this parent
  // DEVICE_VHD or DEVICE_VHDX: the format whatever the extension; 0: the
  // extension's (VirtDisk's unknown storage type).
  DWORD device_id = 0;
};

struct file_info {
  DWORD device_id = 0;      // DEVICE_VHD or DEVICE_VHDX
  DWORD subtype = 0;        // SUBTYPE_*
  GUID identifier{};
  std::uint64_t physical_size = 0, virtual_size = 0;
  DWORD block_size = 0, logical_sector_size = 0, physical_sector_size = 0;
  // Differencing files: the parent's identifier (VHDX: the parent's data
  // write identifier, its linkage) and the parent locations the file holds,
  // most specific first; the first one that names an existing file is the
  // one opened.
  GUID parent_identifier{};
  std::vector<std::wstring> parent_paths;
};

class image_state;

// One open virtual disk file with its parents. Handles made by open() on the
// same file share one state; each handle has its own access.
class disk_file {
 public:
  ~disk_file();
  disk_file(const disk_file&) = delete;
  disk_file& operator=(const disk_file&) = delete;

  // Opens the file at path (VHD or VHDX, told by its bytes). An open for
  // reading never writes to the file: a VHDX log left by an interrupted
  // writer is put in place by an open for writing, and only read through
  // by one for reading. ERROR_FILE_NOT_FOUND, ERROR_BAD_FORMAT (not a
  // virtual disk), ERROR_FILE_CORRUPT (damaged; for writing also a file cut
  // short, which still opens for reading), ERROR_NOT_SUPPORTED,
  // ERROR_PATH_NOT_FOUND for a differencing file whose parent cannot be
  // found, ERROR_VHD_PARENT_VHD_ACCESS_DENIED when its parent lies outside
  // the allowed folders (allow_parent_folder), and the
  // ERROR_VHD_CHILD_PARENT_* mismatches when the parent found is not the
  // one the file was made over.
  static DWORD open(const std::filesystem::path& path, bool writable, std::shared_ptr<disk_file>& out);

  const file_info& info() const;
  const std::filesystem::path& path() const;
  bool writable() const { return writable_; }

  // Reads up to length bytes at a byte offset of the disk; a read that runs
  // past the end stops there (done counts what was read).
  DWORD read(std::uint64_t offset, void* buffer, std::size_t length, std::size_t& done);
  // Writes length bytes; ERROR_ACCESS_DENIED on a read-only handle,
  // ERROR_SECTOR_NOT_FOUND past the end of the disk (nothing written).
  // Offsets and lengths need not be sector-aligned.
  DWORD write(std::uint64_t offset, const void* buffer, std::size_t length);
  // Makes every completed write durable.
  DWORD flush();

 private:
  disk_file(std::shared_ptr<image_state> state, bool writable) : state_(std::move(state)), writable_(writable) {}
  std::shared_ptr<image_state> state_;
  bool writable_ = false;
};

// Creates a new file (VHDX when the path ends in ".vhdx", letter case
// ignored, otherwise VHD, unless the parameters name the format). The file appears whole or not at all.
// ERROR_FILE_EXISTS when path exists; ERROR_INVALID_PARAMETER for sizes the
// format cannot hold.
DWORD create(const std::filesystem::path& path, const create_parameters& parameters);

// The file's information (opens it read-only, parents included).
DWORD get_info(const std::filesystem::path& path, file_info& info);

// Writes a differencing file's data into its immediate parent. Both must be
// free: ERROR_SHARING_VIOLATION when either is open or attached.
// ERROR_INVALID_PARAMETER for a file that has no parent. A merge cut short
// leaves the child opening over the changed parent, and merging it again
// ends the merge; once merged the child no longer matches its parent: it is
// refused by open (and by another merge) until it is removed with
// remove_file.
DWORD merge_into_parent(const std::filesystem::path& child);

// Whether the file is open (in any process) or attached through the disk
// table.
bool in_use(const std::filesystem::path& path);

// Deletes a virtual disk file unless it is in use (ERROR_SHARING_VIOLATION),
// with what a merge of it left beside it.
DWORD remove_file(const std::filesystem::path& path);

// Whether the path's extension is ".vhdx" (letter case ignored).
bool is_vhdx_path(const std::filesystem::path& path);

// Parents of differencing files are opened only from the child's own folder
// (links resolved) and from the folders allowed here, for the whole
// process; a parent location that leads elsewhere is not followed.
void allow_parent_folder(const std::filesystem::path& folder);

// Tests only: the next VHDX block-table update stops after its log entry is
// durable, as a process killed at that instant would; the file's state in
// this process is then dropped without closing.
void test_stop_after_next_log_write();
// Tests only: the next merge kills its process (SIGKILL) right after its
// first write into the parent.
void test_kill_merge_after_first_write();

}  // namespace platform::vdisk
