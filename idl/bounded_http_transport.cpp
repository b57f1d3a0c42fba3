/*
 * Turns a connection's bytes into one request body at a time and frames the bytes written back as
 * HTTP replies. read() parses a head when no body is open, then hands out bytes while left_ lasts;
 * for a chunked body next_chunk() refills left_. readEnd() drops the rest of the body and closes
 * it, which lets the next read() look for a new head. Heads, chunk sizes and body data share the
 * buffer in_, filled by fill(). Replies gather in out_ until write() or flush() sends them, framed
 * by what the last head said of the peer, so a request's head is read before its reply is written.
 */
#include "idl/bounded_http_transport.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include <thrift/transport/TTransportException.h>

#include "idl/message_boundary.hpp"

namespace cloud::quill {

using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

namespace {

constexpr size_t read_chunk = 16 * 1024;

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for a negative char, which a byte above 127 can
  // be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

// Header names other than the two below are accepted and ignored; why is set only when the result
// is false.
bool http_body_framing::take(const std::string& line, const char*& why) {
  const auto colon = line.find(':');
  if (colon == std::string::npos) {
    why = "a header line without a name";
    return false;
  }
  const std::string name = lower(trim(line.substr(0, colon)));
  const std::string value = trim(line.substr(colon + 1));
  if (name == "content-length") {
    // Nineteen digits stay below 2^64, so std::stoull below cannot overflow, and the digit test
    // keeps out signs, which it would accept.
    if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos) {
      why = "a Content-Length that is not a number";
      return false;
    }
    length = std::stoull(value);
    has_length = true;
  } else if (name == "transfer-encoding") {
    chunked = lower(value).find("chunked") != std::string::npos;
  }
  return true;
}

bool http_request_line(const std::string& line) {
  const auto sp = line.find(' ');
  return sp != std::string::npos && line.find(" HTTP/", sp) != std::string::npos;
}

bool http_chunk_size(const std::string& line, std::uint64_t& size) {
  // Without a ';' find gives npos, the largest size_t, so min picks the line's end.
  std::size_t end = std::min(line.find(';'), line.size());
  std::size_t at = 0;
  while (at < end && (line[at] == ' ' || line[at] == '\t')) ++at;
  while (end > at && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  // Eight hex digits at most keep the size within 32 bits. For "1a;x" the loop below computes 1 *
  // 16 + 10 = 26.
  if (at == end || end - at > 8) return false;
  size = 0;
  for (; at < end; ++at) {
    const int c = std::tolower(static_cast<unsigned char>(line[at]));
    if (!std::isxdigit(c)) return false;
    size = size * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return true;
}

bounded_http_server_transport::bounded_http_server_transport(std::shared_ptr<TTransport> socket,
                                                             std::int64_t body_limit)
    : socket_(std::move(socket)), body_limit_(body_limit) {}

// Bytes of a next request may already sit in in_, where the socket can no longer show them.
bool bounded_http_server_transport::peek() { return in_pos_ < in_.size() || socket_->peek(); }

// May return fewer bytes than asked for, but never 0 for a nonzero len: a closed peer becomes an
// END_OF_FILE exception. The socket is read only once in_ is used up, which keeps the bytes in
// order.
uint32_t bounded_http_server_transport::fill(uint8_t* buf, uint32_t len) {
  if (in_pos_ < in_.size()) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(len, in_.size() - in_pos_));
    std::memcpy(buf, in_.data() + in_pos_, n);
    in_pos_ += n;
    return n;
  }
  // Large reads go straight into the caller's memory.
  if (len >= read_chunk) {
    const uint32_t n = socket_->read(buf, len);
    if (n == 0) throw TTransportException(TTransportException::END_OF_FILE, "the HTTP peer closed the connection");
    return n;
  }
  in_.resize(read_chunk);
  const uint32_t got = socket_->read(reinterpret_cast<uint8_t*>(in_.data()), read_chunk);
  in_.resize(got);
  in_pos_ = 0;
  if (got == 0) throw TTransportException(TTransportException::END_OF_FILE, "the HTTP peer closed the connection");
  return fill(buf, len);
}

std::string bounded_http_server_transport::read_line() {
  std::string line;
  for (;;) {
    if (in_pos_ == in_.size()) {
      uint8_t byte;
      // A one-byte request is below read_chunk, so it goes through in_ and leaves in_pos_ at 1;
      // stepping back makes the byte part of the line again.
      fill(&byte, 1);
      --in_pos_;  // fill left it in in_
    }
    const char* start = in_.data() + in_pos_;
    const size_t avail = in_.size() - in_pos_;
    const void* nl = std::memchr(start, '\n', avail);
    const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
    // Checked before appending, so the line never grows past max_line, its line end included.
    if (line.size() + take > max_line) refuse(400, "Bad Request", "an HTTP line is too long");
    line.append(start, take);
    in_pos_ += take;
    if (nl) break;
  }
  // The loop ends only after a newline was appended, so there is one to remove; a line ended by a
  // bare newline is taken too.
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Never returns: the exception also unwinds the call in progress, so callers need no return after
// it.
void bounded_http_server_transport::refuse(int status, const char* reason, const std::string& why) {
  const std::string text = std::to_string(status) + " " + reason;
  const std::string answer = "HTTP/1.1 " + text + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(why.size()) + "\r\nConnection: close\r\n\r\n" + why;
  try {
    socket_->write(reinterpret_cast<const uint8_t*>(answer.data()), static_cast<uint32_t>(answer.size()));
    socket_->flush();
  } catch (const TTransportException&) {
    // The peer may be gone already; the connection closes either way.
  }
  socket_->close();
  throw TTransportException(TTransportException::CORRUPTED_DATA, "HTTP request refused (" + text + "): " + why);
}

void bounded_http_server_transport::charge_body(std::uint64_t bytes) {
  // body_ never exceeds the limit, so the subtraction cannot wrap, whereas body_ + bytes could for
  // a huge announced length. With a limit of 100 and 60 charged, 40 more pass and 41 are refused.
  if (bytes > static_cast<std::uint64_t>(body_limit_) - body_)
    refuse(413, "Payload Too Large", "the request body is larger than a message may be");
  body_ += bytes;
}

void bounded_http_server_transport::read_head() {
  for (int requests = 0;; ++requests) {
    std::string request = read_line();
    for (int blank = 0; request.empty(); ++blank) {
      if (blank >= max_header_lines) refuse(400, "Bad Request", "no request line");
      request = read_line();
    }
    if (!http_request_line(request)) refuse(400, "Bad Request", "not an HTTP request line");
    const std::string method = request.substr(0, request.find(' '));
    // An HTTP/1.0 peer reads no chunks: its replies go whole.
    old_peer_ = request.size() >= 8 && request.compare(request.size() - 8, 8, "HTTP/1.0") == 0;
    http_body_framing framing;
    for (int n = 0;; ++n) {
      if (n >= max_header_lines) refuse(400, "Bad Request", "too many header lines");
      const std::string line = read_line();
      if (line.empty()) break;
      const char* why = nullptr;
      if (!framing.take(line, why)) refuse(400, "Bad Request", why);
    }
    if (method == "OPTIONS") {
      // A browser's question before a cross-origin POST.
      const std::string answer =
          "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, OPTIONS\r\n"
          "Access-Control-Allow-Headers: Content-Type\r\nContent-Length: 0\r\n\r\n";
      socket_->write(reinterpret_cast<const uint8_t*>(answer.data()), static_cast<uint32_t>(answer.size()));
      socket_->flush();
      if (requests >= max_header_lines) refuse(400, "Bad Request", "no call after many questions");
      continue;
    }
    if (method != "POST") refuse(405, "Method Not Allowed", "only POST carries calls");
    body_ = 0;
    in_body_ = true;
    chunked_ = framing.chunked;
    last_chunk_ = false;
    chunk_started_ = false;
    left_ = 0;
    // A length sent beside chunked encoding is ignored. With neither, left_ stays 0 and the body
    // is empty.
    if (!chunked_) {
      charge_body(framing.has_length ? framing.length : 0);
      left_ = framing.length;
    }
    return;
  }
}

// For "5", "hello", "0" and an empty line, the first call sets left_ to 5. The second reads the
// empty remainder of the "hello" line, then the size 0, then the empty line that ends the trailer.
void bounded_http_server_transport::next_chunk() {
  if (chunk_started_ && !read_line().empty()) refuse(400, "Bad Request", "chunk data longer than its size");
  std::uint64_t size = 0;
  if (!http_chunk_size(read_line(), size)) refuse(400, "Bad Request", "a chunk size that is not a number");
  // Charged before any of the chunk's data is read, so an oversized chunk is refused on its
  // announcement.
  charge_body(size);
  chunk_started_ = true;
  if (size > 0) {
    left_ = size;
    return;
  }
  last_chunk_ = true;
  for (int n = 0;; ++n) {
    if (n >= max_header_lines) refuse(400, "Bad Request", "too many trailer lines");
    if (read_line().empty()) break;
  }
}

// Returns 0 at the body's end and keeps doing so, because in_body_ stays set until readEnd();
// otherwise a further read would run into the next request.
uint32_t bounded_http_server_transport::read(uint8_t* buf, uint32_t len) {
  if (!in_body_) read_head();
  while (left_ == 0) {
    if (!chunked_ || last_chunk_) return 0;  // the body has ended
    next_chunk();
  }
  const uint32_t n = fill(buf, static_cast<uint32_t>(std::min<std::uint64_t>(len, left_)));
  left_ -= n;
  return n;
}

uint32_t bounded_http_server_transport::readEnd() {
  // What is left of the body (its end, or bytes the call did not read) is
  // dropped, so that the next request starts at its head.
  if (in_body_) {
    uint8_t scrap[4096];
    while (read(scrap, sizeof scrap) > 0) {
    }
  }
  in_body_ = false;
  resetConsumedMessageSize();
  tell_message_read(socket_.get());
  return 0;
}

void bounded_http_server_transport::write(const uint8_t* buf, uint32_t len) {
  out_.append(reinterpret_cast<const char*>(buf), len);
  // The piece holds whatever has gathered, so it can be larger than reply_piece after a big write.
  // For an HTTP/1.0 peer the reply stays in out_ until flush().
  if (out_.size() >= reply_piece && !old_peer_) send_piece();
}

void bounded_http_server_transport::send(const std::string& bytes) {
  socket_->write(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
}

// Must not be called with out_ empty: a chunk of size 0 ends the reply. The size is in hex, so
// 262144 bytes are announced as 40000.
void bounded_http_server_transport::send_piece() {
  std::string head;
  if (!chunked_reply_) {
    head = "HTTP/1.1 200 OK\r\nContent-Type: application/x-thrift\r\nAccess-Control-Allow-Origin: *\r\n"
           "Transfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n";
    chunked_reply_ = true;
  }
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", out_.size());
  head += size;
  send(head);
  send(out_);
  send("\r\n");
  out_.clear();
}

void bounded_http_server_transport::flush() {
  if (chunked_reply_) {
    if (!out_.empty()) send_piece();
    send("0\r\n\r\n");
    // Makes the next reply on this connection begin with a head of its own.
    chunked_reply_ = false;
  } else {
    send("HTTP/1.1 200 OK\r\nContent-Type: application/x-thrift\r\nAccess-Control-Allow-Origin: *\r\n"
         "Content-Length: " +
         std::to_string(out_.size()) + "\r\nConnection: Keep-Alive\r\n\r\n");
    send(out_);
  }
  out_.clear();
  // clear() keeps the capacity, so a buffer grown by a large reply is given back here instead of
  // staying with an idle connection.
  if (out_.capacity() > reply_piece) out_.shrink_to_fit();
  socket_->flush();
}

}  // namespace cloud::quill
