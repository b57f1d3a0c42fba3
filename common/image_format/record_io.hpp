// Byte-level reading and writing of the image records (image_records,
// file_mode_records, data_block), for both programs: unsigned
// little-endian integers and count-prefixed texts on a std::istream or
// std::ostream. The reader knows how many bytes the record has left and
// refuses every count that announces more than that, before it allocates.
#pragma once
#include <cstdint>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace server {

// A record that does not fit the bytes present, or a stream that failed.
struct record_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class record_reader {
 public:
  // Measures the stream from its start to its end and positions it at 0.
  explicit record_reader(std::istream& in);

  std::uint64_t remaining() const { return size_ - position_; }
  std::uint64_t position() const { return position_; }
  std::uint64_t size() const { return size_; }

  std::uint8_t u8();
  std::uint32_t u32();
  std::uint64_t u64();
  // n bytes into out (replacing its content); n is checked against the bytes left.
  void bytes(std::uint64_t n, std::string& out);
  // n bytes into memory the caller gives; n is checked against the bytes left.
  void bytes(std::uint64_t n, char* out);
  // A 32-bit byte count and that many bytes.
  std::string counted_bytes();
  // A 32-bit byte count and UTF-16LE text, cut at its first zero code unit.
  std::wstring wide_text();

 private:
  void raw(void* to, std::uint64_t n);
  std::istream& in_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
};

class record_writer {
 public:
  // Makes the stream throw and positions it at 0.
  explicit record_writer(std::ostream& out);
  void u8(std::uint8_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void raw(const void* data, std::size_t n);
  // A 32-bit byte count and the bytes; more than 4 GiB - 1 bytes throw.
  void counted_bytes(std::string_view data);
  void wide_text(const std::wstring& text);

 private:
  std::ostream& out_;
};

// Bytes of a value in little-endian order, and back (for code that builds
// records in memory).
void put_u32(std::string& out, std::uint32_t v);
void put_u64(std::string& out, std::uint64_t v);
std::uint32_t get_u32(const char* p);
std::uint64_t get_u64(const char* p);

}  // namespace server
