#include "common/services/first_call_scan.hpp"

#include <algorithm>

#include "idl/bounded_protocol.hpp"
#include "idl/decoded_budget.hpp"

namespace cloud::quill {

namespace {

constexpr int deepest = 64;

std::int32_t i32_at(const std::string& bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data()) + at;
  return static_cast<std::int32_t>((std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                                   (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]));
}

int fixed_size(std::uint8_t type) {
  switch (type) {
    case 2: case 3: return 1;   // bool, byte
    case 6: return 2;           // i16
    case 8: return 4;           // i32
    case 4: case 10: return 8;  // double, i64
    default: return 0;
  }
}

bool known(std::uint8_t type) { return fixed_size(type) != 0 || (type >= 11 && type <= 15); }

// The fewest bytes an element of the type takes.
std::uint64_t least_size(std::uint8_t type) {
  if (const int size = fixed_size(type)) return static_cast<std::uint64_t>(size);
  return type == 12 ? 1 : type == 13 ? 6 : 4;  // a struct's stop, a map's head, a count
}

}  // namespace

// Whether k more bytes (at least) fit in the room after the next `ahead`.
bool binary_call_scanner::fits(std::uint64_t k, std::size_t ahead) {
  if (k <= room_ - std::min(at_ + ahead, room_)) return true;
  result_ = call_scan::beyond;
  return false;
}

// Reads what the innermost part needs; false when the bytes end first or
// the scan has its result. A size past the reader's own bounds is refused by
// the worker at once: it ends the proof as malformed bytes do.
bool binary_call_scanner::step(const std::string& bytes) {
  const std::size_t have = bytes.size() - at_;
  auto bad = [&] {
    result_ = call_scan::malformed;
    return false;
  };
  part p = parts_.back();
  switch (p.what) {
    case kind::header: {
      if (have < 4) return false;
      const std::int32_t first = i32_at(bytes, at_);
      if (first < 0 && (static_cast<std::uint32_t>(first) & 0xffff0000u) != 0x80010000u) return bad();
      at_ += 4;
      parts_.back() = {kind::value, 12};  // the arguments, after the name and sequence number
      parts_.push_back({kind::bytes, 0, 0, 0, 4});
      if (first < 0) {
        parts_.push_back({kind::value, 11});
      } else {
        parts_.push_back({kind::bytes, 0, 0, 0, 1});
        parts_.push_back({kind::bytes, 0, 0, 0, static_cast<std::uint32_t>(first)});
      }
      return true;
    }
    case kind::bytes:
      if (!fits(p.left)) return false;
      if (have < p.left) return false;
      at_ += p.left;
      parts_.pop_back();
      return true;
    case kind::value: {
      if (p.depth > deepest) return bad();
      if (const int size = fixed_size(p.type)) {
        parts_.back() = {kind::bytes, 0, 0, p.depth, static_cast<std::uint64_t>(size)};
        return true;
      }
      switch (p.type) {
        case 11: {  // string, binary
          if (have < 4) return false;
          const std::int32_t length = i32_at(bytes, at_);
          if (length < 0 || length > max_string_size) return bad();
          at_ += 4;
          parts_.back() = {kind::bytes, 0, 0, p.depth, static_cast<std::uint32_t>(length)};
          return true;
        }
        case 12:  // struct: fields to the stop
          parts_.back() = {kind::fields, 0, 0, p.depth};
          return true;
        case 13: {  // map
          if (have < 6) return false;
          const std::uint8_t key = static_cast<std::uint8_t>(bytes[at_]);
          const std::uint8_t value = static_cast<std::uint8_t>(bytes[at_ + 1]);
          const std::int32_t n = i32_at(bytes, at_ + 2);
          if (n < 0 || n > max_message_elements) return bad();
          if (n > 0 && (!known(key) || !known(value))) return bad();
          if (!fits(static_cast<std::uint64_t>(n) * (least_size(key) + least_size(value)), 6)) return false;
          at_ += 6;
          parts_.back() = {kind::entries, key, value, p.depth, 2 * static_cast<std::uint64_t>(n)};
          return true;
        }
        case 14:
        case 15: {  // set, list
          if (have < 5) return false;
          const std::uint8_t element = static_cast<std::uint8_t>(bytes[at_]);
          const std::int32_t n = i32_at(bytes, at_ + 1);
          if (n < 0 || n > max_message_elements) return bad();
          if (n > 0 && !known(element)) return bad();
          if (!fits(static_cast<std::uint64_t>(n) * least_size(element), 5)) return false;
          at_ += 5;
          if (const int size = fixed_size(element))
            parts_.back() = {kind::bytes, 0, 0, p.depth, static_cast<std::uint64_t>(size) * static_cast<std::uint64_t>(n)};
          else
            parts_.back() = {kind::elements, element, 0, p.depth, static_cast<std::uint64_t>(n)};
          return true;
        }
        default:
          return bad();
      }
    }
    case kind::fields: {
      if (have < 1) return false;
      const std::uint8_t field = static_cast<std::uint8_t>(bytes[at_]);
      if (field == 0) {
        ++at_;
        parts_.pop_back();
        return true;
      }
      // (the field's type, then its number)
      if (!fits(2, 1) || have < 3) return false;
      at_ += 3;
      parts_.push_back({kind::value, field, 0, p.depth + 1});
      return true;
    }
    case kind::elements:
    case kind::entries:
      if (p.what == kind::elements && p.type == 12 && p.depth < deepest) {
        // Empty records, the most a list can announce for its bytes, at once.
        std::uint64_t empty = 0;
        while (empty < p.left && empty < have && bytes[at_ + empty] == 0) ++empty;
        at_ += empty;
        p.left = parts_.back().left -= empty;
      }
      if (p.left == 0) {
        parts_.pop_back();
        return true;
      }
      --parts_.back().left;
      // (a map's keys and values take turns, a key first)
      parts_.push_back({kind::value, p.what == kind::entries && p.left % 2 == 1 ? p.second : p.type, 0, p.depth + 1});
      return true;
  }
  return false;
}

call_scan binary_call_scanner::scan(const std::string& bytes) {
  while (result_ == call_scan::more || result_ == call_scan::beyond) {
    if (parts_.empty()) {
      result_ = call_scan::whole;
      break;
    }
    result_ = call_scan::more;
    if (!step(bytes)) break;
  }
  return result_;
}

// The lines of a request as the worker reads them: each ends at a line feed,
// a carriage return before it is dropped, and one longer than the worker's
// bound is refused.
http_request_scanner::got http_request_scanner::line(const std::string& bytes) {
  const std::size_t bound = bounded_http_server_transport::max_line;
  const std::size_t end = bytes.find('\n', std::max(at_, seen_));
  if (end == std::string::npos) {
    seen_ = bytes.size();
    return bytes.size() - at_ > bound ? got::refused : got::more;
  }
  if (end + 1 - at_ > bound) return got::refused;
  line_.assign(bytes, at_, end - at_);
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  at_ = seen_ = end + 1;
  return got::line;
}

// The head is read as the worker reads it (blank lines before the request
// line skipped, header names without case, the last length given); a head
// without a length or chunks has no body. Chunks end at the last one (of
// size 0) and the trailers' end; a size line that cannot be read, data
// longer than its size, or chunks larger together than a request may be end
// the proof too (the worker refuses the request). False when the bytes end
// first or the scan has its answer.
bool http_request_scanner::step(const std::string& bytes) {
  const int most_lines = bounded_http_server_transport::max_header_lines;
  auto answer = [&] {
    phase_ = phase::done;
    answered_ = true;
    return false;
  };
  auto next = [&] {
    const got g = line(bytes);
    if (g == got::refused) answer();
    return g == got::line;
  };
  switch (phase_) {
    case phase::blank:
      if (!next()) return false;
      if (line_.empty()) return lines_++ >= most_lines ? answer() : true;
      if (!http_request_line(line_)) return answer();
      // A question is answered, and a method other than POST refused, once
      // its head has come.
      post_ = line_.compare(0, 5, "POST ") == 0;
      lines_ = 0;
      phase_ = phase::head;
      return true;
    case phase::head:
      if (lines_ >= most_lines) return answer();
      if (!next()) return false;
      if (!line_.empty()) {
        const char* why = nullptr;
        if (!framing_.take(line_, why)) return answer();
        ++lines_;
        return true;
      }
      if (!post_) return answer();
      if (framing_.chunked) {
        phase_ = phase::chunk_size;
        return true;
      }
      if (framing_.length > static_cast<std::uint64_t>(max_message_memory)) return answer();
      phase_ = phase::by_length;
      return true;
    case phase::by_length:
      return bytes.size() - at_ >= framing_.length ? answer() : false;
    case phase::chunk_size:
      if (!next()) return false;
      if (!http_chunk_size(line_, chunk_)) return answer();
      body_ += chunk_;
      if (body_ > static_cast<std::uint64_t>(max_message_memory)) return answer();
      lines_ = 0;
      phase_ = chunk_ == 0 ? phase::trailers : phase::chunk_data;
      return true;
    case phase::chunk_data:
      if (bytes.size() - at_ < chunk_) return false;
      at_ = seen_ = at_ + chunk_;
      phase_ = phase::chunk_end;
      return true;
    case phase::chunk_end:
      if (!next()) return false;
      if (!line_.empty()) return answer();
      phase_ = phase::chunk_size;
      return true;
    case phase::trailers:
      if (lines_ >= most_lines) return answer();
      if (!next()) return false;
      if (line_.empty()) return answer();
      ++lines_;
      return true;
    case phase::done:
      return false;
  }
  return false;
}

bool http_request_scanner::whole(const std::string& bytes) {
  while (step(bytes)) {
  }
  return answered_;
}

call_scan scan_binary_call(const std::string& bytes, std::size_t room) { return binary_call_scanner(room).scan(bytes); }

bool http_request_whole(const std::string& bytes) { return http_request_scanner().whole(bytes); }

}  // namespace cloud::quill
