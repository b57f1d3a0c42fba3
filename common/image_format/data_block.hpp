// The data block record: one range of plain disk data at a byte offset, as a
// disk writer applies it, and the form of the boot-disk header file. Kept
// beside the image records so every program that writes disks reads it.
//
//   u64 offset; u64 length; u32 size + data; u32 tag "DBLK" (not optional)
#pragma once
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace server {

inline constexpr std::uint32_t data_block_tag = 0x4B4C4244;  // "DBLK"

class data_block {
 public:
  explicit data_block(std::uint64_t offset = 0) : offset(offset) {}
  virtual ~data_block() = default;

  std::uint64_t offset;
  std::uint64_t length = 0;
  std::string data;
  std::uint32_t magic = data_block_tag;

  // Writes the four fields from offset 0; false (with an error line) on failure.
  virtual bool write(std::ostream& out);
  // Reads the four fields from offset 0; true when the tag read is "DBLK".
  // An empty data field leaves data as it was.
  virtual bool read(std::istream& in);
};

}  // namespace server
