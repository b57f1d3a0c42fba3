// Whether the first bytes of a connection on a port without login hold its
// first call whole, judged as the worker that is handed the connection will
// read them. A call proves its connection only once it has come whole; bytes
// the worker refuses at once end the proof too (it answers them with their
// reason or status), and so does a size past the reader's own bounds.
//
// A scanner keeps its place: each scan goes on where the last one stopped,
// so that a peer sending its call a byte at a time costs the listener no
// more than one sending it at once. The bytes given to a scan begin with
// those given to the scan before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "idl/bounded_http_transport.hpp"

namespace cloud::quill {

enum class call_scan {
  more,       // the call has not come whole
  whole,      // a whole call
  malformed,  // the worker refuses it at once
  beyond,     // it announces more than the first `room` bytes can hold
};

// A call of the binary protocol: its header, then its arguments to their
// end. A call that announces more than the first `room` bytes can hold
// proves nothing by that: the worker reads it within its bounds, or refuses
// it with its reason.
class binary_call_scanner {
 public:
  explicit binary_call_scanner(std::size_t room) : room_(room) {}
  call_scan scan(const std::string& bytes);

 private:
  enum class kind : std::uint8_t { header, value, fields, elements, entries, bytes };
  // What is still to be read, innermost last.
  struct part {
    kind what;
    std::uint8_t type = 0, second = 0;  // a value's type; a container's element (key, value) types
    int depth = 0;
    std::uint64_t left = 0;  // elements (keys and values) of a container, or bytes
  };
  bool step(const std::string& bytes);
  bool fits(std::uint64_t k, std::size_t ahead = 0);
  std::size_t room_;
  std::size_t at_ = 0;
  call_scan result_ = call_scan::more;
  std::vector<part> parts_{{kind::header}};
};

// An HTTP request: its head and a body of the length it gives, or chunks to
// the last and the end of the trailers (or an OPTIONS question, which is
// answered before the next request is read). Whole also where the worker
// refuses the request at once.
class http_request_scanner {
 public:
  bool whole(const std::string& bytes);

 private:
  enum class phase { blank, head, by_length, chunk_size, chunk_data, chunk_end, trailers, done };
  enum class got { line, more, refused };
  got line(const std::string& bytes);
  bool step(const std::string& bytes);
  phase phase_ = phase::blank;
  std::size_t at_ = 0;    // where the next line (or chunk data) begins
  std::size_t seen_ = 0;  // how far the line from there has been searched for its end
  int lines_ = 0;         // blank lines, header lines or trailers so far
  bool post_ = false;
  bool answered_ = false;
  http_body_framing framing_;
  std::uint64_t body_ = 0, chunk_ = 0;
  std::string line_;
};

// Fresh scans of the bytes.
call_scan scan_binary_call(const std::string& bytes, std::size_t room);
bool http_request_whole(const std::string& bytes);

}  // namespace cloud::quill
