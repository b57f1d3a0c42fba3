// The writes of one file-system operation on a volume, made together or not
// at all, so that a writer killed at any instant leaves the volume as it was
// before the operation or after it, never torn (as a journaling file system
// keeps its metadata).
//
// While an operation runs its writes go to the volume's journal, a file of
// the disk table's folder "journals" named after the backing and the
// volume's offset; reads of the volume see them there. commit() makes the
// journal durable with a closing record, then copies its writes onto the
// volume, flushes the volume and removes the journal. A journal whose
// closing record is there (its writer was killed while it copied) is copied
// again by the next writer of the volume before it changes anything, and
// read through by readers until then; one without it never reached the
// volume and is dropped.
//
// Layout, little-endian: a header of 48 bytes ("VJOURNAL", the volume's
// offset and length on its disk, the backing file's inode u64 (a device's
// number) and birth time in seconds u64 and nanoseconds u32, 4 bytes zero:
// a journal is for that file alone, not for one made later under its
// name); then records of a 24-byte head ("WRIT", data length u32, volume
// offset u64, CRC-32 of the data u32, 4 bytes zero) and the data; then the
// closing record ("DONE", record count u32, bytes of data u64, CRC-32 of
// every record head u32, 4 bytes zero). A record or closing record that
// does not check makes the journal one without its closing record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>

#include "platform/disks/volume_slice.hpp"
#include "platform/types.hpp"

namespace platform::disks {

class volume_journal {
 public:
  ~volume_journal();
  volume_journal(const volume_journal&) = delete;
  volume_journal& operator=(const volume_journal&) = delete;

  // The journal of the slice over its open backing. A writer (the volume's
  // lock held exclusive) first copies a journal left closed onto the
  // volume and drops an unclosed one; a reader reads a closed one through.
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
  bool closed_ = false;  // the journal read is a closed one of a writer killed before it was done
  // Volume byte ranges [start, end) and where their bytes lie in the journal.
  struct segment {
    std::uint64_t end, at;
  };
  std::map<std::uint64_t, segment> segments_;
};

// Whether a journal of the slice's volume is there (closed or not).
bool volume_journal_left(const volume_slice& slice);
// Copies a closed journal left on the slice's volume onto it (the volume's
// lock held exclusive), before anyone else reaches the volume.
DWORD recover_volume_journal(const volume_slice& slice);

}  // namespace platform::disks
