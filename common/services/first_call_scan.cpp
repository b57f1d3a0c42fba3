#include "common/services/first_call_scan.hpp"

#include <algorithm>
#include <cstdint>

#include "idl/bounded_http_transport.hpp"
#include "idl/bounded_protocol.hpp"
#include "idl/decoded_budget.hpp"

namespace cloud::quill {

namespace {

// A call that announces more than the first `room` bytes can hold proves
// nothing by that: the worker reads it within its bounds, or refuses it with
// its reason.
class binary_call_scan {
 public:
  using result = call_scan;
  binary_call_scan(const std::string& bytes, std::size_t room)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), n_(bytes.size()), room_(room) {}

  result scan() {
    std::int32_t first;
    if (!i32(first)) return out();
    if (first < 0) {
      if ((static_cast<std::uint32_t>(first) & 0xffff0000u) != 0x80010000u) return result::malformed;
      if (!skip_string() || !skip(4)) return out();
    } else {
      if (!skip(static_cast<std::uint32_t>(first)) || !skip(1) || !skip(4)) return out();
    }
    if (!skip_value(12, 0)) return out();
    return result::whole;
  }

 private:
  static constexpr int deepest = 64;
  result out() const { return malformed_ ? result::malformed : beyond_ ? result::beyond : result::more; }
  bool skip(std::uint64_t k) {
    if (!fits(k)) return false;
    if (n_ - at_ < k) return false;
    at_ += k;
    return true;
  }
  // Whether k more bytes (at least) fit in the room.
  bool fits(std::uint64_t k) {
    if (k <= room_ - std::min(at_, room_)) return true;
    beyond_ = true;
    return false;
  }
  // The fewest bytes an element of the type takes.
  static std::uint64_t least_size(std::uint8_t type) {
    if (const int size = fixed_size(type)) return static_cast<std::uint64_t>(size);
    return type == 12 ? 1 : type == 13 ? 6 : 4;  // a struct's stop, a map's head, a count
  }
  bool byte(std::uint8_t& b) {
    if (at_ >= n_) return false;
    b = p_[at_++];
    return true;
  }
  bool i32(std::int32_t& v) {
    if (n_ - at_ < 4) return false;
    v = static_cast<std::int32_t>((std::uint32_t(p_[at_]) << 24) | (std::uint32_t(p_[at_ + 1]) << 16) |
                                  (std::uint32_t(p_[at_ + 2]) << 8) | std::uint32_t(p_[at_ + 3]));
    at_ += 4;
    return true;
  }
  bool count(std::int32_t& v) {
    if (!i32(v)) return false;
    if (v < 0) return bad();
    return true;
  }
  bool bad() {
    malformed_ = true;
    return false;
  }
  // A size past the reader's own bounds is refused by the worker at once:
  // it ends the proof as malformed bytes do.
  bool skip_string() {
    std::int32_t length;
    if (!count(length)) return false;
    if (length > max_string_size) return bad();
    return skip(static_cast<std::uint32_t>(length));
  }
  bool elements(std::int32_t n) { return n <= max_message_elements || bad(); }
  static int fixed_size(std::uint8_t type) {
    switch (type) {
      case 2: case 3: return 1;   // bool, byte
      case 6: return 2;           // i16
      case 8: return 4;           // i32
      case 4: case 10: return 8;  // double, i64
      default: return 0;
    }
  }
  bool skip_value(std::uint8_t type, int depth) {
    if (depth > deepest) return bad();
    if (const int size = fixed_size(type)) return skip(size);
    switch (type) {
      case 11:  // string, binary
        return skip_string();
      case 12:  // struct: fields to the stop
        for (;;) {
          std::uint8_t field;
          if (!byte(field)) return false;
          if (field == 0) return true;
          if (!skip(2) || !skip_value(field, depth + 1)) return false;
        }
      case 13: {  // map
        std::uint8_t key, value;
        std::int32_t n;
        if (!byte(key) || !byte(value) || !count(n) || !elements(n)) return false;
        if (n > 0 && (!known(key) || !known(value))) return bad();
        if (!fits(static_cast<std::uint64_t>(n) * (least_size(key) + least_size(value)))) return false;
        for (std::int32_t i = 0; i < n; ++i)
          if (!skip_value(key, depth + 1) || !skip_value(value, depth + 1)) return false;
        return true;
      }
      case 14:
      case 15: {  // set, list
        std::uint8_t element;
        std::int32_t n;
        if (!byte(element) || !count(n) || !elements(n)) return false;
        if (n > 0 && !known(element)) return bad();
        if (!fits(static_cast<std::uint64_t>(n) * least_size(element))) return false;
        if (const int size = fixed_size(element))
          return skip(static_cast<std::uint64_t>(size) * static_cast<std::uint64_t>(n));
        for (std::int32_t i = 0; i < n; ++i)
          if (!skip_value(element, depth + 1)) return false;
        return true;
      }
      default:
        return bad();
    }
  }
  static bool known(std::uint8_t type) { return fixed_size(type) != 0 || (type >= 11 && type <= 15); }
  const std::uint8_t* p_;
  const std::size_t n_;
  std::size_t at_ = 0;
  const std::size_t room_;
  bool malformed_ = false;
  bool beyond_ = false;
};

// The lines of a request as the worker reads them: each ends at a line feed,
// a carriage return before it is dropped, and one longer than the worker's
// bound is refused.
class request_lines {
 public:
  enum class got { line, more, refused };
  request_lines(const std::string& bytes, std::size_t at) : bytes_(bytes), at_(at) {}
  got next(std::string& line) {
    const std::size_t end = bytes_.find('\n', at_);
    const std::size_t bound = bounded_http_server_transport::max_line;
    if (end == std::string::npos) return bytes_.size() - at_ > bound ? got::refused : got::more;
    if (end + 1 - at_ > bound) return got::refused;
    line.assign(bytes_, at_, end - at_);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at_ = end + 1;
    return got::line;
  }
  std::size_t at() const { return at_; }
  void skip(std::size_t n) { at_ += n; }

 private:
  const std::string& bytes_;
  std::size_t at_;
};

// Whether the chunks of a body from the lines' place on have ended within the
// bytes: the last chunk (of size 0) and the trailers' end have come. A size
// line that cannot be read, data longer than its size, or chunks larger
// together than a request may be end the proof too (the worker refuses the
// request).
bool chunks_whole(const std::string& bytes, request_lines& lines) {
  const int most_lines = bounded_http_server_transport::max_header_lines;
  std::uint64_t body = 0;
  std::string line;
  for (bool started = false;; started = true) {
    if (started) {
      const auto got = lines.next(line);
      if (got != request_lines::got::line) return got == request_lines::got::refused;
      if (!line.empty()) return true;
    }
    const auto got = lines.next(line);
    if (got != request_lines::got::line) return got == request_lines::got::refused;
    std::uint64_t size = 0;
    if (!http_chunk_size(line, size)) return true;
    body += size;
    if (body > static_cast<std::uint64_t>(max_message_memory)) return true;
    if (size == 0) {
      for (int n = 0; n < most_lines; ++n) {
        const auto trailer = lines.next(line);
        if (trailer != request_lines::got::line) return trailer == request_lines::got::refused;
        if (line.empty()) return true;
      }
      return true;
    }
    if (bytes.size() - lines.at() < size) return false;
    lines.skip(size);
  }
}

}  // namespace

call_scan scan_binary_call(const std::string& bytes, std::size_t room) { return binary_call_scan(bytes, room).scan(); }

// The head is read as the worker reads it (blank lines before the request
// line skipped, header names without case, the last length given); a head
// without a length or chunks has no body.
bool http_request_whole(const std::string& bytes) {
  const int most_lines = bounded_http_server_transport::max_header_lines;
  request_lines lines(bytes, 0);
  std::string line;
  auto next = [&](request_lines::got& got) {
    got = lines.next(line);
    return got == request_lines::got::line;
  };
  request_lines::got got;
  int blank = 0;
  for (;; ++blank) {
    if (!next(got)) return got == request_lines::got::refused;
    if (!line.empty()) break;
    if (blank >= most_lines) return true;
  }
  if (!http_request_line(line)) return true;
  const bool question = line.compare(0, 8, "OPTIONS ") == 0;
  const bool post = line.compare(0, 5, "POST ") == 0;
  http_body_framing framing;
  for (int n = 0;; ++n) {
    if (n >= most_lines) return true;
    if (!next(got)) return got == request_lines::got::refused;
    if (line.empty()) break;
    const char* why = nullptr;
    if (!framing.take(line, why)) return true;
  }
  if (question || !post) return true;
  if (framing.chunked) return chunks_whole(bytes, lines);
  if (framing.length > static_cast<std::uint64_t>(max_message_memory)) return true;
  return bytes.size() - lines.at() >= framing.length;
}

}  // namespace cloud::quill
