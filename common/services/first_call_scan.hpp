// Whether the first bytes of a connection on a port without login hold its
// first call whole, judged as the worker that is handed the connection will
// read them. A call proves its connection only once it has come whole; bytes
// the worker refuses at once end the proof too (it answers them with their
// reason or status), and so does a size past the reader's own bounds.
#pragma once

#include <cstddef>
#include <string>

namespace cloud::quill {

enum class call_scan {
  more,       // the call has not come whole
  whole,      // a whole call
  malformed,  // the worker refuses it at once
  beyond,     // it announces more than the first `room` bytes can hold
};

// A call of the binary protocol: its header, then its arguments to their
// end.
call_scan scan_binary_call(const std::string& bytes, std::size_t room);

// An HTTP request: its head and a body of the length it gives, or chunks to
// the last and the end of the trailers (or an OPTIONS question, which is
// answered before the next request is read). True also where the worker
// refuses the request at once.
bool http_request_whole(const std::string& bytes);

}  // namespace cloud::quill
