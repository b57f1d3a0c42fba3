// The image records: the image header, the journal, the block record with
// its packed range list, and the LZ4 rules of block data. Both sides of the
// intake speak them: the client packs its blocks in them, the server's image
// store keeps its images in them, and a disk writer reads them back.
//
// Every record is a sequence of fields without header or padding; integers
// are unsigned little-endian; a wide text is a 32-bit byte count followed by
// that many bytes of UTF-16LE, without terminator; the record's 32-bit tag is
// its last field.
//
//   image_file  "IMGE"  base, name, parent, source, replica_id, attributes
//                       (six wide texts); u64 size; u8 closed, is_canceled,
//                       reserved, cdr; and when the markers hold ".v1":
//                       u32 buffer_size; u8 is_checkpoint; u32 tag (optional)
//   image_journal "JURL" wide name; u64 block_count; u8 closed;
//                       u32 byte count (8 x entries) + u64 tags (optional);
//                       u32 tag (optional)
//   image_block "BLCK"  u64 start; u32 length; u8 compressed;
//                       u32 size + data; u32 tag (optional)
//   packed list         (the data of a block whose start is all ones, after
//                       expansion) u32 count; per entry u64 start, u32 length,
//                       u32 size + bytes; no tag
//
// Loading measures the stream first and refuses any count that announces
// more bytes than are left; a refused record loads as false with an error
// line, never a crash.
#pragma once
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace server {

class imagex_base {
 public:
  virtual ~imagex_base() = default;
  // Writes the record from the start of the stream; false (with an error
  // line) when the stream fails.
  virtual bool save(std::ostream& out) = 0;
  // Reads the record from the start of the stream; true when it was read
  // whole and its tag matched. The stream is left at offset 0.
  virtual bool load(std::istream& in) = 0;
};

// Tags as the 32-bit numbers that hold their four characters in file order.
inline constexpr std::uint32_t image_file_tag = 0x45474D49;     // "IMGE"
inline constexpr std::uint32_t image_journal_tag = 0x4C52554A;  // "JURL"
inline constexpr std::uint32_t image_block_tag = 0x4B434C42;    // "BLCK"

// Reserved block starts (as unsigned 64-bit values).
inline constexpr std::uint64_t packed_list_start = 0xFFFFFFFFFFFFFFFFull;

// Largest number of bytes a block may stand for: a block travels in one
// message whose sizes are signed 32-bit.
inline constexpr std::uint32_t max_block_length = 0x7FFFFFFF;

class image_file : public virtual imagex_base {
 public:
  std::wstring base;
  std::wstring name;
  std::wstring parent;
  std::wstring source;
  std::wstring replica_id;
  std::wstring attributes = L".v1";
  std::uint64_t size = 0;
  std::uint8_t closed = 0;
  std::uint8_t is_canceled = 0;
  std::uint8_t reserved = 1;
  std::uint8_t cdr = 0;
  std::uint32_t buffer_size = 0;
  std::uint8_t is_checkpoint = 0;
  std::uint32_t magic = image_file_tag;

  bool save(std::ostream& out) override;
  bool load(std::istream& in) override;

  // name and the block number as "%s-%08llu".
  std::wstring get_block_name(std::uint64_t number) const;
  // The creation markers: attributes up to the first "{" (where a close
  // comment begins). Only they decide the header version and the modes.
  std::wstring markers() const;
  bool is_second_version() const;
  bool is_direct_mode() const;
  bool is_non_cache_mode() const;
  // attributes from the first "{" on; empty when there is none.
  std::wstring get_comment() const;
};

class image_journal : public virtual imagex_base {
 public:
  std::wstring name;
  std::uint64_t block_count = 0;
  std::uint8_t closed = 0;
  std::vector<std::uint64_t> tags;
  std::uint32_t magic = image_journal_tag;

  bool save(std::ostream& out) override;
  bool load(std::istream& in) override;
};

// One range of disk data (an entry of a packed list).
struct block_range {
  std::uint64_t start = 0;
  std::uint32_t length = 0;
  std::string data;
};

class image_block : public virtual imagex_base {
 public:
  std::uint64_t start = 0;
  std::uint32_t length = 0;
  std::uint8_t compressed = 0;
  std::string data;  // owned data (what load fills)
  std::uint32_t magic = image_block_tag;

  // Refers to a buffer the caller owns and keeps alive while the block is
  // saved; save writes it instead of the owned data.
  void refer(std::string_view buffer) { ref_ = buffer.data(), ref_size_ = buffer.size(), referring_ = true; }
  // The stored bytes: the referred buffer when set, else the owned data.
  std::string_view stored() const { return referring_ ? std::string_view(ref_, ref_size_) : std::string_view(data); }
  // Where load puts the stored bytes: when set, it is asked for room for
  // them once their size has been checked against the record, and the
  // block then refers to that room (a reader keeping them in memory of its
  // own, aligned for unbuffered writes); null from it fails the load.
  std::function<char*(std::size_t)> payload_room;

  bool save(std::ostream& out) override;
  bool load(std::istream& in) override;
  // The same, also accepting an uncompressed block without stored data
  // whatever length it stands for (an answer that means "nothing to write").
  bool load(std::istream& in, bool empty_payload_allowed);

  // The saved form in three pieces, for writers that send the data without
  // copying it: the fields before the data, the stored data, the tag.
  struct parts {
    std::string head;
    std::string_view data;
    std::string tail;
  };
  parts save_parts() const;
  // The fields before the data of a block whose stored data is `stored`
  // bytes (the head of save_parts), and their size; the tag after the data.
  static constexpr std::size_t head_size = 17;
  std::string head(std::uint32_t stored) const;
  std::string tail() const;

  // A block of received data at start: LZ4-compressed into a buffer of the
  // data's own size when that makes it smaller, else referring to the data
  // unchanged.
  static std::shared_ptr<image_block> from_data(std::uint64_t start, std::string_view data);
  // The content the block stands for: exactly length bytes. Compressed data
  // must decode to exactly length bytes; stored data must be length bytes.
  // Throws record_error otherwise.
  std::string expand() const;
  // The same into `out`, which has room for length bytes; stored data that
  // is already there is left in place.
  void expand_into(char* out) const;
  // Checks the fields against each other (compressed is 0 or 1; stored
  // data of length bytes; compressed data that can stand for length bytes).
  // Throws record_error with the reason.
  void check() const;

 private:
  const char* ref_ = nullptr;
  std::size_t ref_size_ = 0;
  bool referring_ = false;
  // The compressed bytes from_data made, which the block refers to.
  std::shared_ptr<char[]> packed_;
};

// The entries of a packed list, in stored order; every entry's data is its
// length in bytes and the entries fill the bytes exactly. Throws record_error.
std::vector<block_range> read_packed_block_list(std::string_view bytes);
// The same entries, their data left where it lies in `bytes`.
struct block_range_view {
  std::uint64_t start = 0;
  std::uint32_t length = 0;
  std::string_view data;
};
std::vector<block_range_view> read_packed_block_views(std::string_view bytes);
// The packed list of the ranges (each range's data is its length in bytes).
std::string write_packed_block_list(const std::vector<block_range>& ranges);
// The same list written into `out`, which keeps its reserved capacity: the
// block batch a client's disk worker sends in one write, each record's
// `start` being its place in the image.
void serialize_batch(const std::vector<block_range>& records, std::string& out);

// A packed list written in place: each entry's bytes are put straight where
// they belong in the list (a disk worker reads a block into it), so a batch
// is never assembled by copying. `out` serves as a buffer whose size only
// grows: a buffer kept from one list to the next costs no fill, and size()
// tells how much of it the list takes.
class packed_list_builder {
 public:
  explicit packed_list_builder(std::string& out);
  // Room for the `size` data bytes of an entry at `start` standing for
  // `length` bytes; the pointer holds until the next call.
  char* add(std::uint64_t start, std::uint32_t length, std::uint32_t size);
  // The entry just added stands for, and holds, only its first `size` bytes
  // (no larger than it was given).
  void shorten_last(std::uint32_t size);
  // Takes back the entry just added.
  void drop_last();
  std::uint32_t count() const { return count_; }
  std::size_t size() const { return used_; }

 private:
  void set_count();
  std::string& out_;
  std::size_t used_ = 4;
  std::size_t last_ = 0;  // where the entry just added begins; 0: none
  std::uint32_t count_ = 0;
};

// LZ4 block decoding into exactly length bytes; record_error otherwise.
std::string lz4_expand(std::string_view compressed, std::uint32_t length);
// The same into `out`, which has room for length bytes.
void lz4_expand_into(std::string_view compressed, std::uint32_t length, char* out);
// LZ4 block compression into at most capacity bytes; empty when the result
// would not fit.
std::string lz4_compress(std::string_view data, std::size_t capacity);
// The same into `out`, which has room for capacity bytes: the size of the
// result, 0 when it would not fit.
std::size_t lz4_compress_into(std::string_view data, char* out, std::size_t capacity);

// Logs a failed save or load the way every record does.
void log_record_failure(const wchar_t* source, const std::exception_ptr& error);

}  // namespace server
