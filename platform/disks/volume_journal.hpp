// The writes of one file-system operation on a volume, made together or not
// at all, so that a writer killed at any instant leaves the volume as it was
// before the operation or after it, never torn (as a journaling file system
// keeps its metadata).
//
// While an operation runs its writes go to the volume's journal, a file of
// the disk table's folder "journals" named after the backing and the
// volume's offset; reads of the volume see them there. commit() makes the
// journal durable with a closing record after every record, then makes the
// journal's copy mark ("<journal>.copying") durable beside it, copies the
// writes onto the volume, flushes the volume, and removes the mark and then
// the journal.
//
// What the next one to reach the volume finds tells what happened:
// - no mark, the journal closed and whole: the volume took none of it, or
//   all of it (killed before the journal went); it is copied (again).
// - no mark, the journal not closed or failing its check: the volume took
//   none of it (or all of it); it is dropped.
// - the mark, the journal closed and whole: killed while it copied; the
//   copy is made again.
// - the mark, the journal gone or failing any check: the copy began and the
//   volume may be torn, with nothing whole left to mend it. The volume is
//   refused (ERROR_DISK_CORRUPT, volume_refusal() says why) and nothing is
//   written to it until a person removes the journal and its mark.
//
// Layout, little-endian: a header of 48 bytes ("VJOURNL2", the volume's
// offset and length on its disk, the backing file's inode u64 (a device's
// number) and birth time in seconds u64 and nanoseconds u32, CRC-32 of the
// 44 bytes before: a journal is for that file alone, not for one made
// later under its name); then records of a 24-byte head ("WRIT", data
// length u32, volume offset u64, CRC-32 of the data u32, CRC-32 of the 20
// head bytes before u32) and the data; then, as the last 24 bytes, the
// closing record ("DONE", record count u32, bytes of data u64, CRC-32 of
// every record head u32, CRC-32 of the 20 bytes before u32). The mark holds
// 32 bytes: "VJCOPYMK", the journal's length u64 and inode u64, CRC-32 of
// the 24 bytes before u32, 4 bytes zero.
//
// Journals of the earlier layout ("VJOURNAL", the header's last 4 bytes and
// the records' and closing record's last 4 bytes zero, never a mark) are
// read as that layout was: closed ones are copied, the rest dropped.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/disks/volume_slice.hpp"
#include "platform/types.hpp"

namespace platform::disks {

// A volume refused for its journal: "The disk structure is corrupted and
// unreadable."
constexpr DWORD ERROR_DISK_CORRUPT = 1393;

class volume_journal {
 public:
  ~volume_journal();
  volume_journal(const volume_journal&) = delete;
  volume_journal& operator=(const volume_journal&) = delete;

  // The journal of the slice over its open backing. A writer (the volume's
  // lock held exclusive) first copies a journal left closed onto the
  // volume and drops an unclosed one; a reader reads a closed one through.
  // Both refuse a volume whose copy began from a journal damaged since
  // (ERROR_DISK_CORRUPT).
  static std::unique_ptr<volume_journal> open(const volume_slice& slice, backing_io& io, bool writer, DWORD& error);

  // Offsets count from the start of the volume; the callers keep them
  // within it.
  DWORD write(std::uint64_t offset, const void* data, std::size_t length);
  DWORD read(std::uint64_t offset, void* buffer, std::size_t length, std::size_t& done);
  // The writes since the last commit onto the volume, together.
  DWORD commit();
  bool pending() const { return !segments_.empty() && fd_ >= 0 && !closed_; }

 private:
  volume_journal(const volume_slice& slice, backing_io& io, bool writer);
  DWORD append(const void* data, std::size_t length);
  // Records that the volume's bytes [start, end) lie at `at` of the journal.
  void put(std::uint64_t start, std::uint64_t end, std::uint64_t at);
  DWORD apply();
  DWORD mark_copying();
  void drop();

  volume_slice slice_;
  backing_io& io_;
  bool writer_;
  std::filesystem::path path_;
  struct {
    std::uint64_t inode, born_seconds, born_nanoseconds;
  } identity_{};
  int fd_ = -1;
  std::uint64_t end_ = 0, records_ = 0, data_bytes_ = 0;
  std::uint32_t heads_crc_ = 0;
  bool closed_ = false;  // closed: taken to the volume, no more writes
  // Volume byte ranges [start, end) and where their bytes lie in the journal.
  struct segment {
    std::uint64_t end, at;
  };
  std::map<std::uint64_t, segment> segments_;
};

// Whether a journal of the slice's volume or its copy mark is there.
bool volume_journal_left(const volume_slice& slice);
// Why the slice's volume is refused, naming the journal and what of it is
// damaged; empty when it is not. It changes nothing.
std::string volume_refusal(const volume_slice& slice);
// The same for the volume of a path ("E:\...", "\\?\Volume{...}\..."):
// empty for a native path.
std::string volume_refusal(const std::wstring& path);
// Copies a closed journal left on the slice's volume onto it (the volume's
// lock held exclusive), before anyone else reaches the volume.
DWORD recover_volume_journal(const volume_slice& slice);

}  // namespace platform::disks
