// The server side of RPC over HTTP (one POST per call) with the bounds of the
// other transports: the request head is read in lines of bounded length and
// number, and the body is streamed to the protocol as it arrives instead of
// being kept whole in memory. A body announced (by Content-Length, or by the
// sizes of its chunks) past the body limit is answered with 413 and the
// connection closed; a head that cannot be read is answered with 400 and the
// connection closed. A reply is sent whole with its Content-Length when it
// is short, and in chunks of reply_piece bytes as it is written when it is
// longer, so that a large reply is never held whole (but for an HTTP/1.0
// peer, which reads no chunks).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <thrift/transport/TTransport.h>
#include <thrift/transport/TVirtualTransport.h>

namespace cloud::quill {

// What a request's head says of its body, as the server reads it: header
// lines taken one by one (each without its line end), names without case and
// values without the spaces and tabs around them; the last length given
// holds, and chunks hold over a length.
struct http_body_framing {
  bool chunked = false;
  bool has_length = false;
  std::uint64_t length = 0;
  // Takes one header line; false, with the reason, when it cannot be read.
  bool take(const std::string& line, const char*& why);
};

// Whether the line is a request line: a method, then " HTTP/" after it.
bool http_request_line(const std::string& line);

// The size of a chunk from its size line (what follows ';' is ignored);
// false when that is not a number of at most 8 hex digits.
bool http_chunk_size(const std::string& line, std::uint64_t& size);

class bounded_http_server_transport
    : public apache::thrift::transport::TVirtualTransport<bounded_http_server_transport> {
 public:
  static constexpr size_t max_line = 8 * 1024;
  static constexpr int max_header_lines = 100;
  static constexpr size_t reply_piece = 256 * 1024;

  bounded_http_server_transport(std::shared_ptr<apache::thrift::transport::TTransport> socket,
                                std::int64_t body_limit);

  bool isOpen() const override { return socket_->isOpen(); }
  bool peek() override;
  void open() override { socket_->open(); }
  void close() override { socket_->close(); }

  uint32_t read(uint8_t* buf, uint32_t len);
  // The connection's socket below.
  const std::shared_ptr<apache::thrift::transport::TTransport>& socket() const { return socket_; }
  uint32_t readEnd() override;
  void write(const uint8_t* buf, uint32_t len);
  void flush() override;

 private:
  // Reads the head of the next POST (answering OPTIONS in passing).
  void read_head();
  // The next line without its CRLF; throws past max_line.
  std::string read_line();
  // Reads the size line of the next chunk (and the trailer after the last).
  void next_chunk();
  [[noreturn]] void refuse(int status, const char* reason, const std::string& why);
  void send(const std::string& bytes);
  // Sends what is written so far as a chunk (the head first).
  void send_piece();
  uint32_t fill(uint8_t* buf, uint32_t len);
  void charge_body(std::uint64_t bytes);

  std::shared_ptr<apache::thrift::transport::TTransport> socket_;
  const std::int64_t body_limit_;
  // Bytes read from the socket and not yet given out.
  std::string in_;
  size_t in_pos_ = 0;
  bool in_body_ = false;
  bool chunked_ = false;
  bool last_chunk_ = false;
  bool chunk_started_ = false;  // a chunk's data was read: its CRLF comes next
  std::uint64_t left_ = 0;  // of the body (by length) or of the current chunk
  std::uint64_t body_ = 0;  // body bytes announced so far
  std::string out_;
  bool chunked_reply_ = false;  // the reply's head is sent: chunks follow
  bool old_peer_ = false;       // the request was HTTP/1.0
};

class bounded_http_server_transport_factory : public apache::thrift::transport::TTransportFactory {
 public:
  explicit bounded_http_server_transport_factory(std::int64_t body_limit) : body_limit_(body_limit) {}
  std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
      std::shared_ptr<apache::thrift::transport::TTransport> transport) override {
    return std::make_shared<bounded_http_server_transport>(std::move(transport), body_limit_);
  }

 private:
  const std::int64_t body_limit_;
};

}  // namespace cloud::quill
