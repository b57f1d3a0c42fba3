// Stand-in for the changed-block journal driver behind the device "\\.\ZKJR".
//
// One driver serves every process of the machine: its state is the file
// <machine root>/journal_driver/state, changed under the named mutex
// "velmor.journal_driver". Opening the device fails with
// ERROR_FILE_NOT_FOUND until the driver is installed (install()).
//
// Controls (little-endian, packed):
//   ENABLE / DISABLE / IS_ENABLE  in: u32 n, n x {GUID, u32 journal MB}
//                                 (4 + 20n or 24 + 20n bytes);
//                                 out: u32 n, 4 reserved, n x {GUID, i32 status,
//                                 4 reserved, u64 journal id, u32 MB or flag
//                                 byte, 4 reserved}; a short output fails with
//                                 ERROR_INSUFFICIENT_BUFFER.
//   RUNTIME    in: {GUID, u32 selector}; out: the runtime record (below) with
//              the journal file's extents at byte 88; ERROR_INSUFFICIENT_BUFFER
//              when they do not fit.
//   CHECKPOINT out: u32 count, then 48-byte journal states from byte 4;
//              ERROR_NO_SYSTEM_RESOURCES when they do not fit.
//   OPTIMIZE_JOURNAL  in: u32 flag; out: u32 0 (when room is given).
// A short-buffer failure sets bytes-returned to the capacity it was given.
//
// The journal file is "System Volume Information\w10.journal" of the
// volume, made by ENABLE through libntfs-3g and preallocated; its clusters
// are then written in place in the disk image. c is the cluster size.
//   header (first cluster): 0 u32 first key (key of ring slot 0 in this
//     loop), 4 u32 loop, 8 u64 journal id, 16 u32 latest key, 20 u32 c,
//     32 u32 journal end E, 40 "zkjr", the rest 0.
//   ring [c, E): 16-byte records {u64 offset, u32 key, u32 length}. Offsets
//     are byte offsets from the start of the volume (the file-area offset
//     the runtime record gives is 0). Keys are consecutive through 0; the
//     slot of key k is (k - first key) mod 2^32, and every loop fills all
//     n = (E - c) / 16 slots.
//   trailer at the write slot p: 36 bytes {0-7 zero, 8-11 latest key, 12-15
//     zero, 16-23 journal id, 24-27 latest key ^ 0x80000000, 28-31 zero,
//     32-35 "zkjr"} followed by 12 bytes {zero, latest key ^ 0x80000000,
//     zero}; the two slots after p read as zero-length records with a key
//     no reader looks for, and the records they overwrote are gone. The
//     latest key is the key of the trailer's slot. The next append leaves
//     that slot as the zero-length record of the latest key and writes its
//     records from the slot after it, so a reader that holds the latest
//     key's record as read (a repeated read) misses none of them.
//   When fewer than three slots remain after p, the driver fills them with
//     zero-length records of consecutive keys and wraps: loop + 1, first
//     key = the next key, p = 0.
//
// Writes are recorded from real bytes: record() compares the volume with
// the copy kept at its last run, journals every changed cluster run (split
// at the split length) together with the journal clusters that the append
// rewrites, then refreshes the copy.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace platform::journal_driver {

constexpr DWORD IOCTL_ZKJR_ENABLE = 0xB0003000;
constexpr DWORD IOCTL_ZKJR_DISABLE = 0xB0003004;
constexpr DWORD IOCTL_ZKJR_IS_ENABLE = 0xB0003008;
constexpr DWORD IOCTL_ZKJR_RUNTIME = 0xB000300C;
constexpr DWORD IOCTL_ZKJR_OPTIMIZE_JOURNAL = 0xB0003010;
constexpr DWORD IOCTL_ZKJR_CHECKPOINT = 0xB0003014;

constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;
constexpr const wchar_t* device_name = L"\\\\.\\ZKJR";

#pragma pack(push, 1)
struct journal_state {
  std::uint32_t first_key;
  std::uint32_t loop;
  std::uint64_t latest_start;
  std::uint32_t latest_key;
  std::uint32_t latest_length;
  std::uint64_t journal_id;
  std::uint32_t journal_size;
  std::uint8_t unused[12];
};
static_assert(sizeof(journal_state) == 48);

struct runtime_record {
  std::uint8_t ready, check, initialized, reserved0;
  std::uint32_t cluster_size;
  std::uint32_t bytes_per_sector;
  std::uint32_t reserved1;
  std::uint32_t view_size;
  std::uint32_t reserved2;
  std::uint64_t view_offset;
  std::uint64_t file_area_offset;
  journal_state state;
  // At 88: u32 extent count, 4 reserved, u64 starting VCN, {u64 next VCN,
  // u64 LCN} per extent.
};
static_assert(sizeof(runtime_record) == 88);

// The journal's size when ENABLE asks for 0 MB and no setting gives one.
constexpr std::uint64_t default_journal_bytes = 64ull << 20;

struct volume_entry {
  std::uint8_t guid[16];
  std::uint32_t megabytes;
};
static_assert(sizeof(volume_entry) == 20);

struct volume_result {
  std::uint8_t guid[16];
  std::int32_t status;
  std::uint32_t reserved0;
  std::uint64_t journal_id;
  std::uint32_t value;  // MB (ENABLE) or a flag byte
  std::uint32_t reserved1;
};
static_assert(sizeof(volume_result) == 40);
#pragma pack(pop)

constexpr std::size_t runtime_extents_at = 88;

// One request on the device; the Win32 error (0 on success).
DWORD control(std::uint64_t handle_generation, DWORD code, const void* in, DWORD in_size, void* out,
              DWORD out_size, DWORD* returned);

// Driver lifetime. A handle opened before restart() fails with
// ERROR_INVALID_HANDLE.
bool installed();
void install();
void uninstall();
void restart();
std::uint64_t generation();

// Settings a test gives the driver.
struct settings {
  std::uint64_t journal_bytes = 0;    // size of new journal files; 0: the MB asked, default 64 MB
  std::uint64_t split_length = 0;     // longest record; 0: 0x10000000
  std::uint32_t first_key = 1;        // key of the first record of a new journal
  std::uint32_t fragments = 1;        // chunks a new journal file is made in
};
void configure(const settings& s);
settings current_settings();

// Faults: the next `count` requests fail with the error; RUNTIME fails with
// ERROR_NOT_READY while set; the volume's entries answer a negative status.
void fail_requests(DWORD error, int count);
void fail_runtime(bool on);
void fail_volume_status(const std::string& guid, bool on);
// The next ENABLE or DISABLE request, in whatever process, kills its
// process (SIGKILL) at the stage, as a kill -9 of the caller would at that
// instant: 1 the journal file is made, 2 its ring is written, 3 the kept
// copy is refreshed (the state not yet saved), 4 the state is saved (the
// answer not yet given). DISABLE has stages 3 (before the state is saved)
// and 4 (after, before the kept copies are removed).
void crash_next_change(int stage);

// Journals a volume's changes since the last run (guid: lower case, no
// braces). False with the error when the volume is not journaled.
bool record(const std::string& guid);
// Records every journaled volume whose backing file is this one.
void record_backing(const std::string& backing);
// Drops the journal's contents and gives it a new id, as after a driver
// lost its journal.
bool recreate(const std::string& guid);

// What a test reads back: the state and the journal file's clusters.
struct journal_info {
  std::string guid;
  std::uint64_t id = 0;
  std::uint32_t cluster_size = 0, first_key = 0, loop = 0, latest_key = 0, slots = 0, write_slot = 0;
  std::uint64_t journal_bytes = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> runs;  // {lcn, clusters} in file order
};
std::optional<journal_info> journal(const std::string& guid);

}  // namespace platform::journal_driver

namespace platform::journal_driver {

// The native folder that stands for "System Volume Information" of a
// volume ("\\?\Volume{GUID}\" and the other names of a volume) for the files
// the client keeps there beside the journal (map files): <machine
// root>/volume_files/<guid>/System Volume Information. Empty when the name
// is no volume.
std::filesystem::path system_volume_information(const std::wstring& volume_root);

}  // namespace platform::journal_driver
